#include "common/filterstore/FilterManager.h"
#include "common/filterstore/FilterStoreNames.h"

#include "common/AtomicFile.h"
#include "common/DirectoryUnit.h"
#include "common/RegularFile.h"
#include "common/Sha256.h"
#include "common/filterconv/FilterConverter.h"
#include "common/filterstore/FilterHooks.h"
#include "common/signing/rsa_sign.h"
#include "common/signing/rsa_sign_builtin_key.h"
#include "common/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <thread>
#include <filesystem>
#include <stdexcept>

namespace filter {

namespace fs = std::filesystem;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;

namespace {

constexpr const char* kNoHook = "No save/load callback set";

// Modification time in whole seconds (links followed). The file clock's epoch is a
// whole number of seconds away from the system clock's, so flooring keeps the seconds
// of the wall clock.
int64_t modificationSecond(const fs::path& path) {
    return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path).time_since_epoch()).count();
}

// Parses one bare FilterSection from a whole file; false when it does not decode.
bool parseSectionFile(std::istream& in, FilterSection& section) { return section.ParseFromIstream(&in); }

// Section file names: "^section_([0-9]).bin$", where the dot stands for any one byte
// but a line break; returns the section index, or -1.
int32_t sectionIndexOfName(const std::string& name) {
    static const std::string prefix = "section_";
    if (name.size() != prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0) {
        return -1;
    }
    const char digit = name[prefix.size()];
    const char any = name[prefix.size() + 1];
    if (digit < '0' || digit > '9' || any == '\n' || any == '\r' || name.compare(prefix.size() + 2, 3, "bin") != 0) {
        return -1;
    }
    return digit - '0';
}

// The system's reason a filter file did not load: the read error when reading it
// fails, else what it holds.
std::string loadCauseOf(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) > kMaxFilterFileBytes) {
        return oversizedFilterText(static_cast<uint64_t>(status.st_size));
    }
    utils::RegularFile in(file.string());
    if (!in.isOpen()) {
        return in.failure();
    }
    uint64_t size = 0;
    char buffer[65536];
    std::string head;  // enough to tell a signed container from other bytes
    while (in.stream().read(buffer, sizeof buffer) || in.stream().gcount() > 0) {
        const size_t got = static_cast<size_t>(in.stream().gcount());
        if (head.size() < rsa_sign::kPayloadOffset) {
            head.append(buffer, std::min(got, rsa_sign::kPayloadOffset - head.size()));
        }
        size += static_cast<uint64_t>(got);
    }
    if (in.readError() != 0) {
        return std::error_code(in.readError(), std::generic_category()).message();
    }
    std::string cause = "no read error; its " + std::to_string(size) + " bytes do not hold a filter";
    // A whole signed container that did not load failed its verification: say so, and
    // with which key, as a filter signed by another than the trusted key looks like this.
    const uint32_t keyId = rsa_sign::signed_key_id(rsa_sign::SignedData(head));
    if (keyId != 0) {
        cause += "; they are a signed filter (key id " + std::to_string(keyId) +
                 ") whose signature does not verify with the key the store checks with (\"key\" or \"key_data\" of "
                 "\"topology/signing\" in vantrel.json when given, else " +
                 rsa_sign::detail::builtinPublicKeyOrigin() +
                 "), most often as it was signed with another key or changed after signing, or whose payload is no "
                 "filter";
    }
    return cause;
}

// ": <the system's reason>" when reading the file failed, else nothing: the content was
// read whole and does not decode.
std::string readFailure(const utils::RegularFile& in) {
    return in.readError() != 0 ? ": " + std::error_code(in.readError(), std::generic_category()).message()
                               : std::string();
}

fs::path parentOf(const fs::path& file) {
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}


}  // namespace

std::string fileDigestAt(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    struct stat status {};
    std::string digest;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) <= kMaxFilterFileBytes) {
        sha256_context context;
        sha256_init(&context);
        uint8_t buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                sha256_update(&context, buffer, static_cast<size_t>(n));
            }
        }
        uint8_t out[32];
        sha256_final(&context, out);
        if (n == 0) {
            digest.assign(64, '0');
            bytesToHex(&digest[0], out, sizeof out);
        }
    }
    ::close(fd);
    return digest;
}

std::string oversizedFilterText(uint64_t size) {
    return "its " + std::to_string(size) + " bytes are more than the " + std::to_string(kMaxFilterFileBytes) +
           " bytes a filter file may hold";
}

std::string derivedRecordText(const std::string& digest) { return digest + "  filter.bin\n"; }

std::string recordedDigest(const std::string& text) {
    if (text.size() < 64 || (text.size() > 64 && text[64] != ' ')) {
        return std::string();
    }
    for (size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::string();
        }
    }
    return text.substr(0, 64);
}

namespace {

// The text of derived.sha256 below dirFd (its first KiB), empty when it is missing or no
// regular file.
std::string recordTextAt(int dirFd) {
    const int fd = ::openat(dirFd, kDerivedRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    struct stat status {};
    char text[1024];
    ssize_t n = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        n = ::read(fd, text, sizeof text);
    }
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

constexpr const char* kRefusedLine = "# refused: ";

}  // namespace

std::string recordedDigestAt(int dirFd) { return recordedDigest(recordTextAt(dirFd)); }

std::string refusedDesignRecordText(const std::string& digest, const std::string& inputs) {
    return derivedRecordText(digest) + kRefusedLine + inputs + "\n";
}

std::string recordedRefusalAt(int dirFd) {
    const std::string text = recordTextAt(dirFd);
    const std::string marker = std::string("\n") + kRefusedLine;
    const size_t at = text.find(marker);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t from = at + marker.size();
    const size_t end = text.find('\n', from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

bool isSlotDirectoryName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

FilterManager::FilterManager(const Config& config)
    : readOnly_(config.readOnly),
      numSlots_(config.numSlots),
      storePath_(config.storePath),
      publicKeyPem_(config.publicKeyPem),
      subSamplingFactors_(config.subSamplingFactors),
      subSamplingDesignLimits_(config.subSamplingDesignLimits),
      writeJson_(config.writeJson),
      lockWait_(config.lockWait),
      hook_(makeDefaultLoadSaveHook(config.plainProtobuf, config.writeJson)) {
    if (!publicKeyPem_.empty()) {
        hook_->setPublicKey(publicKeyPem_);
    }
    std::error_code ec;
    if (!storePath_.empty() && !readOnly_ && fs::exists(storePath_, ec)) {
        updated_ = runFilterUpdator();
    }
}

FilterManager::FilterManager(int32_t numSlots, const std::string& storePath, bool readOnly)
    : FilterManager(Config{numSlots, storePath, std::string(), readOnly, {}, false, false, std::nullopt, kLockWait}) {}

FilterManager::FilterManager(int32_t numSlots, const std::string& storePath, const std::string& publicKeyPem,
                             bool readOnly)
    : FilterManager(Config{numSlots, storePath, publicKeyPem, readOnly, {}, false, false, std::nullopt, kLockWait}) {}

int32_t FilterManager::getNumSlots() const { return numSlots_; }

int32_t FilterManager::getNumPopulatedSlots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(slots_.size());
}

bool FilterManager::isReadOnly() const { return readOnly_; }

bool FilterManager::subSamplingFiltersUpdated() const { return updated_; }

std::vector<int32_t> FilterManager::getSubSamplingFactors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subSamplingFactors_;
}

void FilterManager::setSubSamplingFactors(const std::vector<int32_t>& factors) {
    std::lock_guard<std::mutex> lock(mutex_);
    subSamplingFactors_ = factors;
}

std::optional<qvdsp_topology_details> FilterManager::getSubSamplingDesignLimits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subSamplingDesignLimits_;
}

void FilterManager::setSubSamplingDesignLimits(const std::optional<qvdsp_topology_details>& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    subSamplingDesignLimits_ = limits;
}

std::shared_ptr<FilterManager::FilterStoreHook> FilterManager::getFilterStoreHook() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hook_;
}

void FilterManager::setFilterStoreHook(std::shared_ptr<FilterStoreHook> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

namespace {

using Slots = std::map<int32_t, FilterManager::SlotEntry>;
using StoreHook = FilterManager::FilterStoreHook;

// The population's records keep the names they had before it was split into steps: the
// slot loader was a lambda.
constexpr const char* kPopulate = "populateFromFilterStore";
constexpr const char* kSlotLoader = "operator()";

// sub_sampling_filters.bin of the slot directory; empty when it is missing or does not
// decode (logged).
std::shared_ptr<FilterSection> readSubSamplingSection(const fs::path& slotDirectory) {
    const fs::path file = slotDirectory / kSubSamplingFile;
    utils::RegularFile in(file.string());
    if (!in.isOpen()) {
        // A file that does not open is passed over; one that is no file at all (a FIFO,
        // a device) is refused as a damaged one is.
        if (in.notRegular()) {
            ORVAN_LOG_AS(::orvan::log::WARNING, kSlotLoader, "Failed to open '" << file.string() << "': " << in.failure());
        }
        return nullptr;
    }
    auto section = std::make_shared<FilterSection>();
    if (!parseSectionFile(in.stream(), *section)) {
        ORVAN_LOG_AS(::orvan::log::WARNING, kSlotLoader, "Failed to parse section '" << file.string() << "'"
                                                                                    << readFailure(in));
        return nullptr;
    }
    return section;
}

// The section_D.bin overrides of the slot directory that are not older than its filter
// (in whole seconds); those that cannot be read or decoded are logged and skipped.
std::map<int32_t, std::shared_ptr<FilterSection>> readSectionOverrides(const fs::path& slotDirectory,
                                                                       int64_t filterSecond) {
    std::map<int32_t, std::shared_ptr<FilterSection>> sections;
    for (const fs::directory_entry& file : fs::directory_iterator(slotDirectory)) {
        const int32_t index = sectionIndexOfName(file.path().filename().string());
        if (index < 0) {
            continue;
        }
        // Links followed; examining never blocks, opening below neither.
        std::error_code statusError;
        const fs::file_status status = fs::status(file.path(), statusError);
        if (statusError || fs::is_directory(status)) {
            continue;
        }
        if (!fs::is_regular_file(status)) {
            ORVAN_LOG_AS(::orvan::log::WARNING, kSlotLoader, "Failed to open '" << file.path().string() << "': "
                                                                                << utils::RegularFile(file.path().string()).failure());
            continue;
        }
        if (modificationSecond(file.path()) < filterSecond) {
            continue;  // written for an earlier filter
        }
        utils::RegularFile in(file.path().string());
        if (!in.isOpen()) {
            ORVAN_LOG_AS(::orvan::log::WARNING, kSlotLoader, "Failed to open '" << file.path().string() << "': "
                                                                                << in.failure());
            continue;
        }
        auto section = std::make_shared<FilterSection>();
        if (!parseSectionFile(in.stream(), *section)) {
            ORVAN_LOG_AS(::orvan::log::WARNING, kSlotLoader, "Failed to parse section '" << file.path().string() << "'"
                                                                                        << readFailure(in));
            continue;
        }
        sections.emplace(index, section);
    }
    return sections;
}

// One slot: its filter through the hook, then the sub-sampling section and the section
// overrides beside it. A writable store first removes what interrupted writes (a killed
// writer) left in the directory; a write in progress holds its temporary file and keeps it.
FilterManager::SlotEntry loadSlot(const std::shared_ptr<StoreHook>& hook, bool writable, const fs::path& slotDirectory,
                                  const fs::path& filterFile) {
    if (!hook) {
        throw std::runtime_error(kNoHook);
    }
    if (writable) {
        utils::AtomicFile::removeStaleTemporaries(slotDirectory.string());
    }
    StoreHook::LoadResult loaded = hook->load(filterFile.string());
    FilterManager::SlotEntry entry;
    entry.loadedFromStore = true;
    entry.isSigned = loaded.isSigned;
    entry.filter = loaded.filter;
    const int64_t filterSecond = modificationSecond(filterFile);
    entry.sourceDigest = loaded.digest.empty() ? fileDigestAt(AT_FDCWD, filterFile.string()) : loaded.digest;
    std::string recorded;
    {
        const int slotFd = ::open(slotDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (slotFd >= 0) {
            recorded = recordedDigestAt(slotFd);
            ::close(slotFd);
        }
    }
    entry.derivedStale = entry.sourceDigest.empty() || recorded != entry.sourceDigest;
    entry.subSampling = readSubSamplingSection(slotDirectory);
    if (entry.subSampling && entry.derivedStale) {
        // Designed for another filter, it would play that filter's top band.
        ORVAN_LOG_AS(::orvan::log::WARNING, kSlotLoader,
                     "'" << (slotDirectory / kSubSamplingFile).string() << "' was not made from '" << filterFile.string()
                         << "' (" << kDerivedRecord << (recorded.empty() ? " names no filter" : " names another filter")
                         << "); the slot plays without a sub-sampling section until it is designed again");
        entry.subSampling.reset();
    }
    entry.sections = readSectionOverrides(slotDirectory, filterSecond);
    return entry;
}

// The single-file layout: every slot from the one filter.bin, up to the first that fails.
Slots loadEverySlotFromFile(const std::shared_ptr<StoreHook>& hook, bool writable, const fs::path& store,
                            int32_t numSlots) {
    ORVAN_LOG_AS(::orvan::log::INFO, kPopulate, "Populating all slots from '" << store.string() << "'...");
    Slots slots;
    for (int32_t slot = 0; slot < numSlots; ++slot) {
        try {
            slots.emplace(slot, loadSlot(hook, writable, parentOf(store), store));
        } catch (const std::exception& e) {
            ORVAN_LOG_AS(::orvan::log::ERROR, kPopulate, e.what());
            ORVAN_LOG_AS(::orvan::log::ERROR, kPopulate, "Slot " << slot << ": cannot load " << store.string() << ": " << loadCauseOf(store));
            break;
        }
    }
    return slots;
}

// The directory layout: every numbered slot directory below numSlots that holds a
// filter.bin; a slot that fails is logged and left out. Listing errors propagate.
Slots loadSlotDirectories(const std::shared_ptr<StoreHook>& hook, bool writable, const fs::path& store,
                          int32_t numSlots) {
    ORVAN_LOG_AS(::orvan::log::DEBUG, kPopulate, "Populating from filter store at '" << store.string() << "'...");
    Slots slots;
    if (!fs::exists(store)) {
        ORVAN_LOG_AS(::orvan::log::INFO, kPopulate, "Filter store contains no filters");
        return slots;
    }
    if (writable) {
        // What interrupted slot changes left beside the slot directories: a new set that
        // was never swapped in, or an old one swapped out or renamed away by a delete.
        const int storeFd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (storeFd >= 0) {
            utils::removeStaleDirectories(storeFd);
            ::close(storeFd);
        }
    }
    for (const fs::directory_entry& dir : fs::directory_iterator(store)) {
        const std::string name = dir.path().filename().string();
        if (!fs::is_directory(dir.symlink_status()) || !isSlotDirectoryName(name)) {
            continue;
        }
        if (writable) {
            // Also in directories that are not read: one without filter.bin (a first store
            // that was killed) or numbered above the slots.
            utils::AtomicFile::removeStaleTemporaries(dir.path().string());
        }
        try {
            const int32_t slot = std::stoi(name);
            if (slot >= numSlots) {
                ORVAN_LOG_AS(::orvan::log::INFO, kPopulate, "Slot index " << slot << " not supported");
                continue;
            }
            const fs::path slotDirectory = store / std::to_string(slot);
            const fs::path filterFile = slotDirectory / "filter.bin";
            // A path streams quoted, with '"' and '\' escaped.
            ORVAN_LOG_AS(::orvan::log::DEBUG, kPopulate, "Loading slot " << slot << " data from " << filterFile);
            if (!fs::exists(filterFile)) {
                ORVAN_LOG_AS(::orvan::log::WARNING, kPopulate, "File not found: " << filterFile);
                continue;
            }
            if (!hook) {
                throw std::runtime_error(kNoHook);
            }
            try {
                slots.emplace(slot, loadSlot(hook, false, slotDirectory, filterFile));
            } catch (const std::exception& e) {
                ORVAN_LOG_AS(::orvan::log::WARNING, kPopulate, e.what());
                ORVAN_LOG_AS(::orvan::log::ERROR, kPopulate, "Slot " << slot << ": cannot load " << filterFile.string() << ": "
                                        << loadCauseOf(filterFile));
            }
        } catch (const std::exception& e) {
            ORVAN_LOG_AS(::orvan::log::WARNING, kPopulate, e.what());
        }
    }
    return slots;
}

}  // namespace

void FilterManager::populateFromFilterStore(const std::string& path) {
    std::string storePath;
    int32_t numSlots;
    std::shared_ptr<FilterStoreHook> hook;
    uint64_t startedAt;
    bool writable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!path.empty()) {
            storePath_ = path;
        }
        storePath = storePath_;
        numSlots = numSlots_;
        hook = hook_;
        startedAt = entryChanges_;
        writable = !readOnly_;
    }
    if (!path.empty()) {
        ORVAN_LOG_INFO("Filter store path updated: " << storePath);
    }
    if (storePath.empty()) {
        ORVAN_LOG_WARNING("Filter store path is empty");
        return;
    }

    const fs::path store(storePath);
    std::error_code ec;
    SlotMap slots = fs::is_regular_file(store, ec) && store.filename() == "filter.bin"
                        ? loadEverySlotFromFile(hook, writable, store, numSlots)
                        : loadSlotDirectories(hook, writable, store, numSlots);
    swapInPopulation(slots, startedAt);
}

void FilterManager::swapInPopulation(SlotMap& slots, uint64_t startedAt) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A slot a writer changed after this population began keeps what the writer made:
    // the files read here may be older than that write.
    for (const auto& change : lastChange_) {
        if (change.second <= startedAt) {
            continue;
        }
        auto current = slots_.find(change.first);
        if (current == slots_.end()) {
            slots.erase(change.first);
        } else {
            slots[change.first] = current->second;
        }
    }
    slots_.swap(slots);
}

void FilterManager::entryChanged(int32_t slot) { lastChange_[slot] = ++entryChanges_; }

std::string FilterManager::getSlotFilePath(int32_t slot) const {
    std::string storePath;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        storePath = storePath_;
    }
    if (storePath.find("filter.bin") != std::string::npos) {
        return storePath;
    }
    if (slot < 0 || slot >= numSlots_) {
        throw std::runtime_error("slot index out of range");
    }
    return (fs::path(storePath) / std::to_string(slot) / "filter.bin").string();
}

std::string FilterManager::getSlotDirectory(int32_t slot) const {
    return parentOf(fs::path(getSlotFilePath(slot))).string();
}

std::string FilterManager::getSectionFilePath(int32_t slot, int32_t section) const {
    return getSlotDirectory(slot) + "/section_" + std::to_string(section) + ".bin";
}

const FilterManager::SlotEntry& FilterManager::entryOrThrow(int32_t slot) const {
    auto it = slots_.find(slot);
    if (it == slots_.end()) {
        throw std::runtime_error("slot index " + std::to_string(slot) + " does not exist");
    }
    return it->second;
}

bool FilterManager::hasSlot(int32_t slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.count(slot) != 0;
}

std::shared_ptr<const FilterSlot> FilterManager::getFilterInSlot(int32_t slot) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(slot);
        if (it != slots_.end()) {
            return it->second.filter;
        }
    }
    ORVAN_LOG_WARNING(__func__ << ": Filter slot not found: " << slot);
    throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
}

oxi::endpoint::SlotInfo FilterManager::getSlotInfo(int32_t slot) const {
    std::shared_ptr<const FilterSlot> filter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        filter = entryOrThrow(slot).filter;
    }
    if (!filter) {
        throw std::runtime_error("slot index " + std::to_string(slot) + " has no filter");
    }
    return filter->info();
}

bool FilterManager::isSlotLoadedFromStore(int32_t slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryOrThrow(slot).loadedFromStore;
}

bool FilterManager::isSlotSigned(int32_t slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entryOrThrow(slot).isSigned;
}

std::shared_ptr<const FilterSection> FilterManager::getSection(int32_t slot, int32_t section) const {
    std::shared_ptr<const FilterSlot> filter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const SlotEntry& entry = slots_.at(slot);
        auto override = entry.sections.find(section);
        if (override != entry.sections.end()) {
            return override->second;
        }
        filter = entry.filter;
    }
    if (filter) {
        auto own = filter->sections().find(section);
        if (own != filter->sections().end()) {
            // Shares ownership of the filter, which is never changed once handed out.
            return std::shared_ptr<const FilterSection>(filter, &own->second);
        }
    }
    throw std::runtime_error("Section not found at index " + std::to_string(section));
}

std::shared_ptr<const FilterSection> FilterManager::getSubSamplingSection(int32_t slot) const {
    std::shared_ptr<const FilterSection> section;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        section = slots_.at(slot).subSampling;
    }
    if (!section) {
        throw std::runtime_error("Sub-sampling section not found");
    }
    return section;
}

std::vector<std::pair<float, float>> FilterManager::getInputGainDelays(int32_t slot) const {
    std::shared_ptr<const FilterSlot> filter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        filter = entryOrThrow(slot).filter;
    }
    std::vector<std::pair<float, float>> out;
    if (filter) {
        out.reserve(static_cast<size_t>(filter->gain_delay_size()));
        for (const auto& gd : filter->gain_delay()) {
            out.emplace_back(gd.gain_db(), gd.delay_ms());
        }
    }
    return out;
}


namespace {

// Section files population reads back: one decimal digit.
bool isReadableSectionIndex(int32_t section) { return section >= 0 && section <= 9; }

void checkBackupName(const std::string& name) {
    const fs::path path(name);
    if (name == "." || name == ".." || name.find('/') != std::string::npos || path.is_absolute() ||
        name.find('\0') != std::string::npos) {
        throw std::runtime_error("invalid backup name: " + name);
    }
}

fs::filesystem_error fileError(const std::string& what, const fs::path& path, int errnum) {
    return fs::filesystem_error(what, path, std::error_code(errnum, std::generic_category()));
}

std::string systemError(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

// The file a failed write failed on: the twin when it was filter.json's write that failed,
// the file a filesystem error names, else the filter file.
std::string failedFileOf(const std::exception& e, const std::string& target) {
    if (const auto* write = dynamic_cast<const FilterWriteError*>(&e)) {
        return write->path();
    }
    if (const auto* system = dynamic_cast<const fs::filesystem_error*>(&e)) {
        if (!system->path1().empty()) {
            return system->path1().string();
        }
    }
    return target;
}

// The system's reason for a failed write, for the log line that follows it.
std::string causeOf(const std::exception& e) {
    if (const auto* write = dynamic_cast<const FilterWriteError*>(&e)) {
        return write->cause().message();
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        return system->code().message();
    }
    return e.what();
}

// The path a file of a slot's new directory will have once the directory is swapped in:
// users know the slot's files by those names, never by the temporary directory's.
std::string slotPathOf(const std::string& path, const std::string& newDirectory, const std::string& slotDirectory) {
    const std::string prefix = newDirectory + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        return (fs::path(slotDirectory) / path.substr(prefix.size())).string();
    }
    return path;
}

// A failed write of a slot's new directory, thrown again naming the file by its slot path.
[[noreturn]] void rethrowInSlot(const std::exception& e, const std::string& newDirectory,
                                const std::string& slotDirectory) {
    if (const auto* write = dynamic_cast<const FilterWriteError*>(&e)) {
        const std::string mapped = slotPathOf(write->path(), newDirectory, slotDirectory);
        const std::string tail = ": " + write->path() + ": " + write->cause().message();
        const std::string text = write->what();
        if (mapped != write->path() && text.size() >= tail.size() &&
            text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
            throw FilterWriteError(text.substr(0, text.size() - tail.size()), mapped, write->cause());
        }
    }
    throw;
}

bool isSingleFileLayout(const std::string& storePath) { return storePath.find("filter.bin") != std::string::npos; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The directory `path`, created with its missing ancestors, each new entry synced into
// its parent. -1 when it does not exist and create is false.
int openStoreDirectory(const fs::path& path, bool create) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create) {
        if (fd < 0 && errno != ENOENT) {
            throw fileError("cannot open the filter store", path, errno);
        }
        return fd;
    }
    const fs::path parent = parentOf(path);
    if (parent != path) {
        ::close(openStoreDirectory(parent, true));
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        throw fileError("cannot create directory", path, errno);
    }
    const Descriptor parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() >= 0) {
        utils::syncDirectory(parentFd.get(), parent.string());
    }
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw fileError("cannot open the filter store", path, errno);
    }
    return fd;
}

// Writes the message, bare, as the new file `name` of a slot's new directory; messages
// name the file by the path it will have.
void writeMessageAt(int dirFd, const std::string& name, const google::protobuf::Message& message,
                    const std::string& path) {
    bool opened = false;
    const int err = utils::writeNewFileAt(dirFd, name, message.SerializeAsString(), opened);
    if (err != 0) {
        throw std::runtime_error((opened ? "failed to write section to " : "failed to open file for writing: ") + path +
                                 ": " + systemError(err));
    }
}

// derived.sha256 of a slot's new directory, naming the filter.bin of that digest.
void writeRecordAt(int dirFd, const std::string& digest, const std::string& path) {
    bool opened = false;
    const int err = utils::writeNewFileAt(dirFd, kDerivedRecord, derivedRecordText(digest), opened);
    if (err != 0) {
        throw fileError(opened ? "cannot write" : "cannot create", path, err);
    }
}

// The backup of a slot's filter file: a second link to it in the new set, under the
// backup name. False when the filter file is not a regular file (nothing is backed up).
bool backUpInto(const FilterManager::SlotFiles& files, const std::string& backup, const fs::path& target) {
    const fs::path backupPath = fs::path(files.slotDirectory) / backup;
    struct stat status {};
    if (files.currentFd < 0 || ::fstatat(files.currentFd, "filter.bin", &status, 0) != 0) {
        throw fileError("cannot back up filter file", target, files.currentFd < 0 ? ENOENT : errno);
    }
    struct stat existing {};
    if (::fstatat(files.currentFd, backup.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        throw fileError("cannot create backup", backupPath, EEXIST);
    }
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    utils::carryFile(files.currentFd, "filter.bin", files.fd, backup, backupPath.string());
    return true;
}

}  // namespace

void FilterManager::storeFilterSlotFile(int32_t slot, const FilterSlot& filter, const ProgressCallback& progress,
                                        const std::string& backup) {
    storeFilterSlotFile(slot, filter, progress, backup, std::function<void()>(), nullptr);
}

void FilterManager::storeFilterSlotFileSigned(int32_t slot, const std::string& signedBytes,
                                              const std::string& backup) {
    storeFilterSlotFileSigned(slot, signedBytes, backup, std::function<void()>(), nullptr);
}

void FilterManager::storeFilterSlotFile(int32_t slot, const FilterSlot& filter, const ProgressCallback& progress,
                                        const std::string& backup, const std::function<void()>& written,
                                        const std::shared_ptr<FilterSection>* derived) {
    writeFilterFile(
        __func__, slot, backup, written,
        [&](FilterStoreHook& hook, const std::string& target) { hook.save(target, filter, progress); }, derived);
}

void FilterManager::storeFilterSlotFileSigned(int32_t slot, const std::string& signedBytes, const std::string& backup,
                                              const std::function<void()>& written,
                                              const std::shared_ptr<FilterSection>* derived) {
    writeFilterFile(
        __func__, slot, backup, written,
        [&](FilterStoreHook& hook, const std::string& target) { hook.saveSigned(target, signedBytes); }, derived);
}

void FilterManager::changeSlotFiles(int32_t slot, const std::vector<std::string>& names,
                                    const std::function<void(const SlotFiles&)>& write) {
    changeSlotFiles(std::to_string(slot), names, write);
}

void FilterManager::changeSlotFiles(const std::string& name, const std::vector<std::string>& names,
                                    const std::function<void(const SlotFiles&)>& write) {
    const fs::path store(storePath_);
    const std::string slotDirectory = (store / name).string();
    const Descriptor storeFd(openStoreDirectory(store, true));
    const utils::DirectoryLock lock(storeFd.get(), kLockFile, (store / kLockFile).string(), lockWait_);
    const std::string first = (fs::path(slotDirectory) / names.front()).string();
    const int current = utils::openDirectoryAt(storeFd.get(), name);
    if (current < 0 && errno != ENOENT) {
        const int err = errno;
        struct stat status {};
        if (::fstatat(storeFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            throw std::runtime_error("Refusing to write " + first + ": the slot directory " + slotDirectory +
                                     " is a symbolic link");
        }
        throw fileError("cannot open slot directory", slotDirectory, err);
    }
    // A name the change writes that is taken by a directory, or a store file taken by a
    // link, is refused before anything is made.
    for (const std::string& entry : names) {
        struct stat status {};
        if (current < 0 || ::fstatat(current, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string path = (fs::path(slotDirectory) / entry).string();
        if (S_ISDIR(status.st_mode)) {
            ::close(current);
            throw fileError("cannot replace", path, EISDIR);
        }
        if (S_ISLNK(status.st_mode) &&
            (entry == "filter.bin" || entry == kSubSamplingFile || sectionIndexOfName(entry) >= 0)) {
            ::close(current);
            throw std::runtime_error("Refusing to write " + path + ": it is a symbolic link");
        }
    }
    utils::DirectoryReplacement unit(storeFd.get(), name, slotDirectory, current, names);
    write(SlotFiles{unit.newPath(), unit.newFd(), unit.currentFd(), slotDirectory});
    unit.commit();
}

void FilterManager::writeFilterFile(const char* function, int32_t slot, const std::string& backup,
                                    const std::function<void()>& written, const SaveFunction& save,
                                    const std::shared_ptr<FilterSection>* derived, bool sameSections) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!storePath_.empty() && !readOnly_) {
        if (!backup.empty()) {
            checkBackupName(backup);
        }
        if (!isSingleFileLayout(storePath_)) {
            checkSlotIndex(slot);
        }
        if (!hook_) {
            throw std::runtime_error(kNoHook);
        }
        if (isSingleFileLayout(storePath_)) {
            writeSingleFile(function, slot, backup, save, derived);
        } else {
            const std::string target = (fs::path(storePath_) / std::to_string(slot) / "filter.bin").string();
            // The old twin goes with the old filter: a manager without twins writes none.
            std::vector<std::string> names{kJsonTwinFile};
            if (!backup.empty()) {
                names.push_back(backup);
            }
            if (derived != nullptr) {
                names.push_back(kSubSamplingFile);
            }
            names.push_back(kDerivedRecord);
            // Last, so that the one-by-one fallback keeps the old order: the filter file
            // after everything derived from it.
            names.push_back("filter.bin");
            {
                changeSlotFiles(slot, names, [&](const SlotFiles& files) {
                    if (!backup.empty()) {
                        ORVAN_LOG_AS(::orvan::log::INFO, function, "Backing up filter file " << target);
                        if (!backUpInto(files, backup, target)) {
                            ORVAN_LOG_AS(::orvan::log::WARNING, function, "Failed to backup filter file to "
                                                                              << (fs::path(files.slotDirectory) / backup).string()
                                                                              << ": " << target << " is not a regular file");
                        }
                    }
                    try {
                        save(*hook_, (fs::path(files.directory) / "filter.bin").string());
                    } catch (const std::exception& e) {
                        ORVAN_LOG_AS(::orvan::log::ERROR, function,
                                     "Slot " << slot << ": cannot write "
                                             << slotPathOf(failedFileOf(e, target), files.directory, files.slotDirectory)
                                             << ": " << causeOf(e));
                        rethrowInSlot(e, files.directory, files.slotDirectory);
                    }
                    struct stat status {};
                    if (::fstatat(files.fd, "filter.bin", &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
                        throw std::runtime_error("the save/load callback wrote no filter file: " + target);
                    }
                    if (derived != nullptr && *derived) {
                        writeMessageAt(files.fd, kSubSamplingFile, **derived,
                                       (fs::path(files.slotDirectory) / kSubSamplingFile).string());
                    }
                    // A section carried over belongs to the new filter only when the
                    // change keeps the filter's sections and the old one belonged to the
                    // old filter; otherwise it is left unrecorded, for the updater.
                    const std::string digest = fileDigestAt(files.fd, "filter.bin");
                    const std::string carried = files.currentFd >= 0 ? recordedDigestAt(files.currentFd) : std::string();
                    const bool belongs = derived != nullptr ||
                                         (sameSections && !carried.empty() &&
                                          carried == fileDigestAt(files.currentFd, "filter.bin"));
                    if (belongs && !digest.empty()) {
                        writeRecordAt(files.fd, digest, (fs::path(files.slotDirectory) / kDerivedRecord).string());
                    }
                });
            }
        }
    }
    if (written) {
        written();
    }
}

void FilterManager::writeSingleFile(const char* function, int32_t slot, const std::string& backup,
                                    const SaveFunction& save, const std::shared_ptr<FilterSection>* derived) {
    const std::string target = storePath_;
    const fs::path directory = parentOf(fs::path(target));
    const Descriptor directoryFd(openStoreDirectory(directory, true));
    const utils::DirectoryLock lock(directoryFd.get(), kLockFile, (directory / kLockFile).string(), lockWait_);
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        throw std::runtime_error("Refusing to write " + target + ": it is a symbolic link");
    }
    if (!backup.empty()) {
        // The backup is made under its own name first; the filter file is replaced after.
        ORVAN_LOG_AS(::orvan::log::INFO, function, "Backing up filter file " << target);
        const fs::path backupPath = directory / backup;
        struct stat existing {};
        if (::stat(target.c_str(), &status) != 0) {
            throw fileError("cannot back up filter file", target, errno);
        }
        if (::fstatat(directoryFd.get(), backup.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            throw fileError("cannot create backup", backupPath, EEXIST);
        }
        if (!S_ISREG(status.st_mode)) {
            ORVAN_LOG_AS(::orvan::log::WARNING, function, "Failed to backup filter file to " << backupPath.string()
                                                              << ": " << target << " is not a regular file");
        } else {
            utils::carryFile(directoryFd.get(), fs::path(target).filename().string(), directoryFd.get(), backup,
                             backupPath.string());
            utils::syncDirectory(directoryFd.get(), directory.string());
        }
    }
    try {
        save(*hook_, target);
    } catch (const std::exception& e) {
        ORVAN_LOG_AS(::orvan::log::ERROR, function, "Slot " << slot << ": cannot write " << target << ": " << causeOf(e));
        throw;
    }
    if (!writeJson_ && ::unlinkat(directoryFd.get(), kJsonTwinFile, 0) == 0) {
        utils::syncDirectory(directoryFd.get(), directory.string());
    }
    if (derived != nullptr) {
        const std::string subSampling = (directory / kSubSamplingFile).string();
        if (*derived) {
            writeMessageFile(subSampling, **derived);
        } else if (::unlinkat(directoryFd.get(), kSubSamplingFile, 0) == 0) {
            utils::syncDirectory(directoryFd.get(), directory.string());
        }
        const std::string digest = fileDigestAt(AT_FDCWD, target);
        if (!digest.empty()) {
            utils::writeFileAtomically((directory / kDerivedRecord).string(), derivedRecordText(digest));
            return;
        }
    }
    if (::unlinkat(directoryFd.get(), kDerivedRecord, 0) == 0) {
        utils::syncDirectory(directoryFd.get(), directory.string());
    }
}

uint64_t FilterManager::setEntryFilter(int32_t slot, std::shared_ptr<FilterSlot> filter, bool isSigned) {
    SlotEntry& entry = slots_[slot];
    entry.filter = std::move(filter);
    entry.isSigned = isSigned;
    entry.version = ++lastVersion_;
    entryChanged(slot);
    return entry.version;
}

void FilterManager::checkSlotIndex(int32_t slot) const {
    if (slot < 0 || slot >= numSlots_) {
        throw std::runtime_error("slot index " + std::to_string(slot) + " out of range");
    }
}

bool FilterManager::designSubSampling(int32_t slot, const FilterSlot& filter,
                                      std::shared_ptr<FilterSection>& section) const {
    std::vector<int32_t> factors;
    std::optional<qvdsp_topology_details> limits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        factors = subSamplingFactors_;
        limits = subSamplingDesignLimits_;
    }
    section.reset();
    if (factors.empty()) {
        return false;
    }
    try {
        section = std::make_shared<FilterSection>(
            qvdsp_rt::getSubSamplingFilters(filter, std::vector<int>(factors.begin(), factors.end()),
                                            limits ? &*limits : nullptr));
    } catch (const std::exception& e) {
        // A section designed for another filter would play that filter's top band: the
        // slot goes without one, on disk and in memory.
        ORVAN_LOG_WARNING("Slot " << slot << ": the sub-sampling design refused the filter (" << e.what()
                                  << "); it is stored without a sub-sampling section");
    }
    return true;
}

void FilterManager::storeFilterSlot(int32_t slot, std::shared_ptr<FilterSlot> filter, const ProgressCallback& progress,
                                    const std::string& backup) {
    checkSlotIndex(slot);
    if (!filter) {
        throw std::runtime_error("no filter to store");
    }
    // The sub-sampling section is designed first, without the store mutex, and goes into
    // the same slot change as the filter it was designed from. The entry changes under
    // the same hold of the store mutex as the write, so that two writers of one slot leave
    // memory and disk holding the same filter.
    // Without factors no section is designed, and the old one goes with the old filter.
    std::shared_ptr<FilterSection> section;
    designSubSampling(slot, *filter, section);
    storeFilterSlotFile(
        slot, *filter, progress, backup,
        [&] {
            setEntryFilter(slot, filter, false);
            slots_[slot].subSampling = section;
        },
        &section);
}

void FilterManager::storeFilterSlotSigned(int32_t slot, const std::string& signedBytes, const std::string& backup) {
    checkSlotIndex(slot);
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key = publicKeyPem_;
    }
    // Loading counts a container as signed only for key id 1; anything else would be read
    // back as a bare protobuf, fail, and the slot would vanish at the next population.
    const rsa_sign::SignedData container(signedBytes);
    const uint32_t keyId =
        key.empty() ? rsa_sign::verified_key_id_builtin(container) : rsa_sign::verified_key_id_with_key(container, key);
    if (keyId != 1) {
        throw FilterValidationFailed();
    }
    std::shared_ptr<FilterSlot> filter = parseSignedFilter(signedBytes, key);
    std::shared_ptr<FilterSection> section;
    designSubSampling(slot, *filter, section);
    storeFilterSlotFileSigned(
        slot, signedBytes, backup,
        [&] {
            setEntryFilter(slot, filter, true);
            slots_[slot].subSampling = section;
        },
        &section);
}

void FilterManager::setFilterSlot(int32_t slot, std::shared_ptr<FilterSlot> filter, bool isSigned) {
    checkSlotIndex(slot);
    std::shared_ptr<FilterSlot> kept = filter;
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        version = setEntryFilter(slot, std::move(filter), isSigned);
    }
    if (kept) {
        deriveSubSampling(slot, *kept, version);
    }
}

void FilterManager::deriveSubSampling(int32_t slot, const FilterSlot& filter, uint64_t version) {
    std::shared_ptr<FilterSection> section;
    if (!designSubSampling(slot, filter, section)) {
        return;
    }
    // Written and recorded under one hold of the store mutex, and only while the slot still
    // holds the filter it was designed from (renamed or not): a writer that set a newer
    // filter meanwhile derives its own, so memory and disk end with the newest filter's
    // section.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(slot);
    if (it == slots_.end() || it->second.version != version) {
        return;
    }
    if (!storePath_.empty() && !readOnly_) {
        if (isSingleFileLayout(storePath_)) {
            const fs::path target = parentOf(fs::path(storePath_)) / kSubSamplingFile;
            if (fs::is_symlink(fs::symlink_status(target))) {
                throw std::runtime_error("Refusing to write " + target.string() + ": it is a symbolic link");
            }
            if (section) {
                writeMessageFile(target.string(), *section);
            } else {
                std::error_code ec;
                fs::remove(target, ec);
            }
            std::error_code ec;
            fs::remove(parentOf(fs::path(storePath_)) / kDerivedRecord, ec);
        } else {
            // Designed from the filter in memory, which need not be the slot's filter.bin:
            // the record goes, and the updater checks the section against the file.
            changeSlotFiles(slot, {kSubSamplingFile, kDerivedRecord}, [&](const SlotFiles& files) {
                if (section) {
                    writeMessageAt(files.fd, kSubSamplingFile, *section,
                                   (fs::path(files.slotDirectory) / kSubSamplingFile).string());
                }
            });
        }
    }
    it->second.subSampling = std::move(section);
    entryChanged(slot);
}

void FilterManager::updateSlot(int32_t slot, const oxi::endpoint::SlotInfoUpdate& update) {
    // The renamed copy is made from the filter the slot holds under the write's hold of the
    // store mutex, so a filter another writer stored meanwhile is the one renamed, never
    // replaced by the older one; memory then holds what the file holds. The entry keeps
    // its version: the sections, and so the sub-sampling section, are the same.
    // The slot's filter, refused when there is none or it is signed. Holds mutex_.
    auto renamable = [&]() -> const FilterSlot& {
        auto it = slots_.find(slot);
        if (it == slots_.end() || !it->second.filter) {
            ORVAN_LOG_TRACE("updateSlot: Unable to update filter slot, not found: " << slot);
            throw std::runtime_error("Slot index " + std::to_string(slot) + " does not exist");
        }
        if (it->second.isSigned) {
            throw std::runtime_error("Update not possible for signed filters");
        }
        return *it->second.filter;
    };
    std::shared_ptr<FilterSlot> updated;
    auto renameCurrent = [&] {  // holds mutex_
        if (updated) {
            return;
        }
        updated = std::make_shared<FilterSlot>(renamable());
        oxi::endpoint::SlotInfo* info = updated->mutable_info();
        info->set_name(update.name());
        info->set_filter_type_name(update.filter_type_name());
        info->set_description(update.description());
    };
    {
        // The refusals come before anything is written or backed up.
        std::lock_guard<std::mutex> lock(mutex_);
        renamable();
    }
    writeFilterFile(
        "storeFilterSlotFile", slot, std::string(),
        [&] {
            renameCurrent();
            slots_[slot].filter = updated;
            entryChanged(slot);
        },
        [&](FilterStoreHook& hook, const std::string& target) {
            renameCurrent();
            hook.save(target, *updated, ProgressCallback());
        },
        nullptr, true);
}

void FilterManager::storeFilterSectionFile(int32_t slot, int32_t section, const FilterSection& value) {
    if (slot < 0 || slot >= numSlots_) {
        ORVAN_LOG_WARNING("Cannot store sections file. Slot index out of range: " << slot);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (storePath_.empty()) {
        ORVAN_LOG_WARNING("Cannot store sections file. Empty path detected");
        return;
    }
    if (readOnly_) {
        ORVAN_LOG_WARNING("Cannot store sections file to read only disk area");
        return;
    }
    if (!isReadableSectionIndex(section)) {
        ORVAN_LOG_WARNING("Cannot store sections file. Section index out of range: " << section);
        return;
    }
    const std::string name = "section_" + std::to_string(section) + ".bin";
    if (isSingleFileLayout(storePath_)) {
        const fs::path target = parentOf(fs::path(storePath_)) / name;
        if (fs::is_symlink(fs::symlink_status(target))) {
            throw std::runtime_error("Refusing to write " + target.string() + ": it is a symbolic link");
        }
        writeMessageFile(target.string(), value);
        return;
    }
    changeSlotFiles(slot, {name}, [&](const SlotFiles& files) {
        writeMessageAt(files.fd, name, value, (fs::path(files.slotDirectory) / name).string());
    });
}

void FilterManager::storeSlotFile(int32_t slot, const std::string& name, const std::string& bytes) {
    checkSlotIndex(slot);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name == "filter.bin" ||
        name == kSubSamplingFile || name == kDerivedRecord || name == kLockFile || sectionIndexOfName(name) >= 0 ||
        utils::AtomicFile::isTemporaryName(name)) {
        throw std::runtime_error("not a slot file name: " + name);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const fs::path slotDirectory = isSingleFileLayout(storePath_) ? parentOf(fs::path(storePath_))
                                                                   : fs::path(storePath_) / std::to_string(slot);
    const std::string path = (slotDirectory / name).string();
    // A read-only manager writes no filter, but the record of what was sent from a slot
    // is the reader's own.
    if (storePath_.empty()) {
        throw std::runtime_error("Cannot write " + name + ": the filter store has no path");
    }
    if (isSingleFileLayout(storePath_)) {
        const Descriptor directoryFd(openStoreDirectory(slotDirectory, false));
        if (directoryFd.get() < 0) {
            throw fileError("cannot write", path, ENOENT);
        }
        const utils::DirectoryLock storeLock(directoryFd.get(), kLockFile, (slotDirectory / kLockFile).string(),
                                             lockWait_);
        utils::writeFileAtomically(path, bytes);
        return;
    }
    changeSlotFiles(slot, {name}, [&](const SlotFiles& files) {
        // A slot without a directory gets none for this file alone.
        if (files.currentFd < 0) {
            throw fileError("cannot write", path, ENOENT);
        }
        bool opened = false;
        const int err = utils::writeNewFileAt(files.fd, name, bytes, opened);
        if (err != 0) {
            throw fileError(opened ? "cannot write" : "cannot create", path, err);
        }
    });
}

void FilterManager::storeSection(int32_t slot, int32_t section, std::shared_ptr<FilterSection> value) {
    if (!value) {
        throw std::runtime_error("no section to store");
    }
    // An index population cannot read back would leave memory and disk disagreeing.
    if (!isReadableSectionIndex(section)) {
        ORVAN_LOG_WARNING("Cannot store sections file. Section index out of range: " << section);
        return;
    }
    storeFilterSectionFile(slot, section, *value);
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot].sections[section] = std::move(value);
    entryChanged(slot);
}

void FilterManager::deleteSlot(int32_t slot) {
    // The directory goes first, and the entry only once it is gone: a delete the store
    // refuses (no lock, a read-only file system) changes nothing, in memory or on disk.
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_.count(slot) == 0) {
        return;
    }
    removeSlotDirectoryLocked(slot);
    slots_.erase(slot);
    entryChanged(slot);
}

void FilterManager::removeSlotDirectory(int32_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    removeSlotDirectoryLocked(slot);
}

void FilterManager::removeSlotDirectoryLocked(int32_t slot) {
    if (storePath_.empty() || readOnly_) {
        return;
    }
    const std::string storePath = storePath_;
    // The single-file layout: the directory holds every slot's filter.
    if (isSingleFileLayout(storePath)) {
        return;
    }
    if (slot < 0 || slot >= numSlots_) {
        throw std::runtime_error("slot index out of range");
    }
    const fs::path file = fs::path(storePath) / std::to_string(slot) / "filter.bin";
    const fs::path store(storePath);
    const Descriptor storeFd(openStoreDirectory(store, false));
    if (storeFd.get() < 0) {
        return;
    }
    const utils::DirectoryLock storeLock(storeFd.get(), kLockFile, (store / kLockFile).string(), lockWait_);
    utils::removeDirectoryUnit(storeFd.get(), std::to_string(slot), parentOf(file).string());
}

void FilterManager::initEmptySlots(const FilterSlot& templateSlot) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int32_t slot = 0; slot < numSlots_; ++slot) {
        SlotEntry& entry = slots_[slot];
        entry.filter = std::make_shared<FilterSlot>(templateSlot);
        entry.version = ++lastVersion_;
        entry.loadedFromStore = true;
        entry.isSigned = false;
        entryChanged(slot);
    }
}

bool FilterManager::hasSectionWithDisposition(int32_t slot, oxi::endpoint::SectionDisposition disposition) const {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(slot);
        if (it == slots_.end()) {
            return false;
        }
        if (it->second.filter) {
            for (const auto& own : it->second.filter->sections()) {
                if (own.second.disposition() == disposition) {
                    return true;
                }
            }
        }
        for (const auto& override : it->second.sections) {
            if (override.second && override.second->disposition() == disposition) {
                return true;
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

std::pair<int32_t, std::shared_ptr<const FilterSection>>
FilterManager::findSectionByDisposition(int32_t slot, oxi::endpoint::SectionDisposition disposition) const {
    std::shared_ptr<const FilterSlot> filter;
    std::map<int32_t, std::shared_ptr<FilterSection>> overrides;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const SlotEntry& entry = slots_.at(slot);
        filter = entry.filter;
        overrides = entry.sections;
    }
    if (filter) {
        std::vector<int32_t> keys;
        for (const auto& own : filter->sections()) {
            if (own.second.disposition() == disposition) {
                keys.push_back(own.first);
            }
        }
        if (!keys.empty()) {
            const int32_t key = *std::min_element(keys.begin(), keys.end());
            auto override = overrides.find(key);
            if (override != overrides.end() && override->second) {
                return {key, override->second};
            }
            return {key, std::shared_ptr<const FilterSection>(filter, &filter->sections().at(key))};
        }
    }
    for (const auto& override : overrides) {
        if (override.second && override.second->disposition() == disposition) {
            return {override.first, override.second};
        }
    }
    throw std::runtime_error("Section not found");
}

bool FilterManager::liveSectionHasCrossTerms(int32_t slot) const {
    const auto live = findSectionByDisposition(slot, oxi::endpoint::SECTION_DISPOSITION_LIVE);
    for (const auto& rate : live.second->rates()) {
        for (const auto& cell : rate.second.cells()) {
            if (cell.input_idx() != cell.output_idx()) {
                return true;
            }
        }
    }
    return false;
}

void FilterManager::writeMessageFile(const std::string& path, const google::protobuf::Message& message) {
    const fs::path parent = parentOf(fs::path(path));
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) {
            throw fs::filesystem_error("cannot create directory", parent, ec);
        }
    }
    utils::AtomicFile file(path);
    if (!file.open()) {
        throw std::runtime_error("failed to open file for writing: " + path + ": " + file.error().message());
    }
    if (!message.SerializeToOstream(&file.stream()) || !file.stream()) {
        // The system's reason is the temporary file's write error, when there was one.
        std::string cause = "the message does not serialise";
        try {
            file.complete();
        } catch (const fs::filesystem_error& e) {
            cause = e.code().message();
        }
        file.abandon();
        throw std::runtime_error("failed to write section to " + path + ": " + cause);
    }
    file.commit();
}

}  // namespace filter
