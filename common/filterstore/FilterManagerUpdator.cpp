// The sub-sampling updater: gives every slot directory of a writable store the
// sub_sampling_filters.bin derived from its filter when the manager is built, and one
// slot again when its caller finds the slot's derived files made from another filter.
#include "common/filterstore/FilterManager.h"
#include "common/DirectoryUnit.h"

#include "common/RegularFile.h"
#include "common/filterconv/FilterConverter.h"
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterStoreNames.h"
#include "common/log/Log.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>
#include <iomanip>
#include <memory>
#include <sstream>
#include <system_error>

namespace filter {

namespace fs = std::filesystem;

namespace {

// "Not there" answers of a status query that are no failure.
bool isAbsence(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// What the slot directory's filter.json holds is not the filter (a twin of another filter,
// or no twin at all); false for a missing file and for anything but a regular file,
// which are left as they are.
bool twinDiffers(const fs::path& twin, const oxi::endpoint::FilterSlot& filter) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(twin, ec))) {
        return false;
    }
    utils::RegularFile in(twin.string());
    if (!in.isOpen()) {
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in.stream())), std::istreambuf_iterator<char>());
    oxi::endpoint::FilterSlot held;
    return in.readError() != 0 || !google::protobuf::util::JsonStringToMessage(text, &held).ok() ||
           !google::protobuf::util::MessageDifferencer::Equals(held, filter);
}

// The updater's records keep the name of the member they came from before it served
// single slots too.
constexpr const char* kUpdate = "updateSubSamplingFilters";

// filter.bin changed while its derived files were designed: nothing is written.
struct Superseded {};

// Lists the store and runs the update of every numbered slot directory. A link is never
// followed, so the updater writes nothing outside the store.
bool processDirectories(FilterManager& manager, const std::string& storePath) {
    bool any = false;
    std::error_code ec;
    fs::directory_iterator it(storePath, ec);
    if (ec) {
        throw fs::filesystem_error("cannot list the filter store", fs::path(storePath), ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        const fs::file_status status = entry.symlink_status(statusError);
        if (statusError) {
            if (isAbsence(statusError)) {
                continue;
            }
            throw fs::filesystem_error("cannot examine a filter store entry", entry.path(), statusError);
        }
        if (!fs::is_directory(status) || !isSlotDirectoryName(entry.path().filename().string())) {
            continue;
        }
        try {
            any = manager.updateSubSamplingFilters(entry.path().string()) || any;
        } catch (const utils::LockUnavailable& e) {
            // Every later slot would wait as long again: the start goes on with what is
            // on disk, and a slot left out is designed at its next update.
            ORVAN_LOG_WARNING("The filter store's lock is held by another writer (" << e.what()
                                  << "); the sub-sampling sections left to design are designed when their slots are "
                                     "next updated");
            break;
        } catch (const std::exception& e) {
            ORVAN_LOG_WARNING(e.what());
        }
    }
    if (ec) {
        throw fs::filesystem_error("cannot list the filter store", fs::path(storePath), ec);
    }
    return any;
}

// The sub-sampling design's version, raised whenever the same filter and inputs can come
// out otherwise: a refusal recorded by an earlier design is then tried again. 2: the band
// reaches as far as the limits let a filter put its full-rate energy, not 30 ms only. 3: a
// channel the design cuts no band for gets the flat band at its delay, and a factor
// without bands keeps its empty matrix. 4: the band's cells are as long as the playing
// runtime's band for the limits (half the full-rate taps x factor), and a cut longer than
// the filter's delay starts at the validation instance's latency. 5: the band is placed
// at the channel's full-rate content (where its band from 15 kHz up is loudest), not at the
// response's largest sample, and an MRFIR's cells hold twice its layer's taps times the
// factor. A section an earlier version designed is designed again too (sectionIsCurrent).
constexpr int kDesignVersion = 5;

// Whether the slot's stored section is what today's design makes of its filter with these
// limits, as far as its form tells (qvdsp_rt::subSamplingSectionIsCurrent). A section or a
// filter that cannot be read is left to the paths that read them.
bool sectionIsCurrent(const fs::path& slotDirectory, const fs::path& filterFile,
                      const std::shared_ptr<FilterManager::FilterStoreHook>& hook,
                      const std::optional<qvdsp_topology_details>& limits) {
    if (!hook) {
        return true;
    }
    try {
        utils::RegularFile in((slotDirectory / kSubSamplingFile).string());
        if (!in.isOpen()) {
            return true;
        }
        oxi::endpoint::FilterSection section;
        if (!section.ParseFromIstream(&in.stream())) {
            return true;
        }
        const FilterManager::FilterStoreHook::LoadResult loaded = hook->load(filterFile.string());
        return !loaded.filter ||
               qvdsp_rt::subSamplingSectionIsCurrent(*loaded.filter, section, limits ? &*limits : nullptr);
    } catch (const std::exception&) {
        return true;
    }
}

// Whether the slot's derived files were made from this filter.bin (digest `source`, empty
// when it cannot be read) with today's `inputs`: the section the record names, of today's
// design, or a refusal. Without factors only the twin follows, which this does not judge.
bool derivedFilesCurrent(const fs::path& slotDirectory, const fs::path& filterFile, const std::string& source,
                         const std::string& inputs, const std::vector<int32_t>& factors,
                         const std::shared_ptr<FilterManager::FilterStoreHook>& hook,
                         const std::optional<qvdsp_topology_details>& limits) {
    if (source.empty()) {
        return false;
    }
    const int slotFd = ::open(slotDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const DerivedRecord record = slotFd >= 0 ? derivedRecordAt(slotFd) : DerivedRecord();
    const std::string section = slotFd >= 0 ? fileDigestAt(slotFd, kSubSamplingFile) : std::string();
    if (slotFd >= 0) {
        ::close(slotFd);
    }
    return record.filter == source &&
           (factors.empty() ||
            (record.refused.empty()
                 ? !record.section.empty() && record.section == section && record.designed == inputs &&
                       sectionIsCurrent(slotDirectory, filterFile, hook, limits)
                 : record.refused == inputs));
}

// A slot change that finds the slot's filter.bin other than the one designed from (or
// none) writes nothing.
void throwIfSuperseded(const FilterManager::SlotFiles& files, const std::string& source) {
    if (files.currentFd < 0 || source.empty() || fileDigestAt(files.currentFd, "filter.bin") != source) {
        throw Superseded();
    }
}

// Writes the designed section (none for a refusal) and the record of what it was derived
// from into the slot change's new set.
void writeSectionAndRecord(const FilterManager::SlotFiles& files, const oxi::endpoint::FilterSection* section,
                           const std::string& source, const std::string& inputs, const fs::path& target,
                           const fs::path& slotDirectory) {
    bool opened = false;
    const std::string bytes = section ? section->SerializeAsString() : std::string();
    int err = section ? utils::writeNewFileAt(files.fd, kSubSamplingFile, bytes, opened) : 0;
    if (err != 0) {
        throw fs::filesystem_error(opened ? "failed to write section to" : "failed to open file for writing:", target,
                                   std::error_code(err, std::generic_category()));
    }
    err = utils::writeNewFileAt(files.fd, kDerivedRecord,
                                section ? designedRecordText(source, sha256Text(bytes), inputs)
                                        : refusedDesignRecordText(source, inputs),
                                opened);
    if (err != 0) {
        throw fs::filesystem_error(opened ? "cannot write" : "cannot create", slotDirectory / kDerivedRecord,
                                   std::error_code(err, std::generic_category()));
    }
}

}  // namespace

// The runtime's limits (or its defaults) are part of it: a section designed for a runtime
// that takes more taps fails to load into one that takes fewer.
std::string FilterManager::designInputs(const std::vector<int32_t>& factors,
                                        const std::optional<qvdsp_topology_details>& limits) {
    std::ostringstream s;
    s << "design " << kDesignVersion << " factors";
    for (const int32_t f : factors) {
        s << ' ' << f;
    }
    if (!limits) {
        s << " limits default";
        return s.str();
    }
    const qvdsp_topology_details& t = *limits;
    s << " fiir " << t.fiir.max_num_fir_taps << ' ' << t.fiir.max_num_iir_sections << " drfir "
      << t.drfir.max_num_fir_taps_high << ' ' << t.drfir.max_num_fir_taps_low << ' ' << t.drfir.max_delay_high_ms << ' '
      << t.drfir.max_num_cells_low << " mrfir " << t.mrfir.max_num_fir_taps << ' ' << t.mrfir.max_num_cells_low << ' '
      << t.mrfir.max_num_layers << ' ' << t.mrfir.fdl_block_size_threshold << ' ' << t.mrfir.cross_terms_short_float
      << ' ' << static_cast<int>(t.mrfir.resampler_type) << ' ' << t.mrfir.resampler.max_num_iir_sections << ' '
      << t.mrfir.resampler.max_num_fir_taps;
    return s.str();
}

bool FilterManager::runFilterUpdator() {
    std::string storePath;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        storePath = storePath_;
    }
    // Each slot is designed without the store's lock and written under it, after a check
    // that its filter.bin is still the one designed from: a slot another process swaps in
    // meanwhile never gets a section designed from the filter it replaced.
    const bool any = processDirectories(*this, storePath);
    if (any) {
        ORVAN_LOG_INFO("Sub-sampling filters has been updated");
    }
    return any;
}

bool FilterManager::updateSubSamplingFilters(const std::string& slotDirectory) {
    const fs::path directory(slotDirectory);
    std::shared_ptr<oxi::endpoint::FilterSection> designed;
    std::string digest;
    return redesignDerivedFiles(directory.parent_path().empty() ? std::string(".") : directory.parent_path().string(),
                                directory.filename().string(), designed, digest);
}

bool FilterManager::redesignDerivedFiles(const std::string& store, const std::string& name,
                                         std::shared_ptr<oxi::endpoint::FilterSection>& designed,
                                         std::string& digest) {
    const fs::path slotDirectory = fs::path(store) / name;
    const fs::path target = slotDirectory / kSubSamplingFile;
    const fs::path filterFile = slotDirectory / "filter.bin";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec && !isAbsence(ec)) {
        throw fs::filesystem_error("cannot examine the sub-sampling filter file", target, ec);
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        return false;  // a link or anything else in its place is left as it is
    }
    std::shared_ptr<FilterStoreHook> hook;
    std::vector<int32_t> factors;
    std::optional<qvdsp_topology_details> limits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = hook_;
        factors = subSamplingFactors_;
        limits = subSamplingDesignLimits_;
    }
    const std::string inputs = designInputs(factors, limits);
    const std::string source = fileDigestAt(AT_FDCWD, filterFile.string());
    if (derivedFilesCurrent(slotDirectory, filterFile, source, inputs, factors, hook, limits)) {
        return false;
    }
    if (!hook) {
        throw std::runtime_error("No save/load callback set");
    }
    if (factors.empty()) {
        refreshJsonTwin(name, slotDirectory.string(), source, *hook);
        return false;
    }
    std::ostringstream quoted;
    quoted << std::quoted(target.string());
    ORVAN_LOG_AS(::orvan::log::INFO, kUpdate, "Creating new sub-sampling filter '" << quoted.str() << "'");

    const FilterStoreHook::LoadResult loaded = hook->load(filterFile.string());
    if (!loaded.filter) {
        throw std::runtime_error("no filter in " + filterFile.string());
    }
    std::string refusal;
    const std::shared_ptr<oxi::endpoint::FilterSection> section =
        designSection(*loaded.filter, factors, limits, refusal);
    if (!section) {
        // The old section must not stay beside a filter it was not designed for.
        ORVAN_LOG_AS(::orvan::log::WARNING, kUpdate,
                     refusal << ": " << filterFile.string() << " goes without a sub-sampling section");
    }
    if (!writeDerivedFiles(name, slotDirectory.string(), source, inputs, *loaded.filter, section.get())) {
        ORVAN_LOG_AS(::orvan::log::DEBUG, kUpdate,
                     filterFile.string() << " changed while its sub-sampling section was designed; not written");
        return false;
    }
    ORVAN_LOG_AS(::orvan::log::DEBUG, kUpdate, "Created " << kSubSamplingFile << " in " << slotDirectory.string());
    designed = section;
    digest = source;
    return true;
}

void FilterManager::refreshJsonTwin(const std::string& name, const std::string& slotDirectory,
                                    const std::string& source, FilterStoreHook& hook) {
    const fs::path twin = fs::path(slotDirectory) / kJsonTwinFile;
    // A slot without a twin costs no load.
    std::error_code twinError;
    if (!source.empty() && !fs::is_regular_file(fs::symlink_status(twin, twinError))) {
        return;
    }
    const FilterStoreHook::LoadResult loaded = hook.load((fs::path(slotDirectory) / "filter.bin").string());
    if (!loaded.filter || !twinDiffers(twin, *loaded.filter)) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        changeSlotFiles(name, {kJsonTwinFile}, [&](const SlotFiles& files) {
            throwIfSuperseded(files, source);
            if (writeJson_) {
                writeFilterJson(files.directory, *loaded.filter);
            }
        });
    } catch (const Superseded&) {
    }
}

bool FilterManager::writeDerivedFiles(const std::string& name, const std::string& slotDirectory,
                                      const std::string& source, const std::string& inputs,
                                      const oxi::endpoint::FilterSlot& filter,
                                      const oxi::endpoint::FilterSection* section) {
    const fs::path directory(slotDirectory);
    const bool twinChanges = twinDiffers(directory / kJsonTwinFile, filter);
    std::vector<std::string> names;
    if (twinChanges) {
        names.push_back(kJsonTwinFile);
    }
    names.push_back(kSubSamplingFile);
    names.push_back(kDerivedRecord);  // last: the fallback records the files once they are in
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        changeSlotFiles(name, names, [&](const SlotFiles& files) {
            throwIfSuperseded(files, source);
            if (twinChanges && writeJson_) {
                writeFilterJson(files.directory, filter);
            }
            writeSectionAndRecord(files, section, source, inputs, directory / kSubSamplingFile, directory);
        });
    } catch (const Superseded&) {
        return false;
    }
    return true;
}

bool FilterManager::refreshDerivedFiles(int32_t slot) {
    std::string store;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(slot);
        if (readOnly_ || storePath_.empty() || storePath_.find("filter.bin") != std::string::npos ||
            it == slots_.end() || !it->second.derivedStale ||
            it->second.sourceDigest.empty()) {
            return false;
        }
        store = storePath_;
    }
    try {
        std::shared_ptr<oxi::endpoint::FilterSection> designed;
        std::string digest;
        if (!redesignDerivedFiles(store, std::to_string(slot), designed, digest)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Only an entry read from the filter.bin designed from takes the section.
        auto it = slots_.find(slot);
        if (it != slots_.end() && it->second.sourceDigest == digest) {
            it->second.subSampling = designed;
            it->second.derivedStale = false;
            entryChanged(slot);
        }
        return true;
    } catch (const std::exception& e) {
        ORVAN_LOG_WARNING("Slot " << slot << ": cannot design its sub-sampling section again: " << e.what());
        return false;
    }
}

std::shared_ptr<oxi::endpoint::FilterSection> FilterManager::designSection(
    const oxi::endpoint::FilterSlot& filter, const std::vector<int32_t>& factors,
    const std::optional<qvdsp_topology_details>& limits, std::string& refusal) {
    try {
        return std::make_shared<oxi::endpoint::FilterSection>(qvdsp_rt::getSubSamplingFilters(
            filter, std::vector<int>(factors.begin(), factors.end()), limits ? &*limits : nullptr));
    } catch (const std::exception& e) {
        refusal = e.what();
        return nullptr;
    }
}

std::shared_ptr<const oxi::endpoint::FilterSection> FilterManager::subSamplingSectionFor(int32_t slot) {
    std::shared_ptr<const oxi::endpoint::FilterSlot> filter;
    std::vector<int32_t> factors;
    std::optional<qvdsp_topology_details> limits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(slot);
        if (it == slots_.end() || !it->second.filter) {
            throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
        }
        if (it->second.subSampling) {
            return it->second.subSampling;
        }
        filter = it->second.filter;
        factors = subSamplingFactors_;
        limits = subSamplingDesignLimits_;
    }
    if (refreshDerivedFiles(slot)) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(slot);
        if (it != slots_.end() && it->second.filter == filter && it->second.subSampling) {
            return it->second.subSampling;
        }
    }
    if (factors.empty()) {
        return nullptr;
    }
    std::string refusal;
    auto section = designSection(*filter, factors, limits, refusal);
    if (!section) {
        ORVAN_LOG_WARNING("Slot " << slot << ": the sub-sampling design refused the filter (" << refusal
                                  << "); it plays without a sub-sampling section");
    }
    return section;
}

}  // namespace filter
