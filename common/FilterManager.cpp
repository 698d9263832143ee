/*
 * Loads per-slot filters from disk into an in-memory map and answers queries on it. A population
 * copies the store path, slot count and hook under the mutex, reads the files unlocked into a
 * local map, then swaps that map in. Each slot's filter comes through the hook, while section
 * files are parsed directly and kept beside it as overrides. Queries look up a slot under the same
 * mutex and work on shared pointers or copies after that. The constructors load nothing, so the
 * map stays empty until populateFromFilterStore runs.
 */
#include "common/FilterManager.h"

#include "common/FilterHooks.h"
#include "common/log/Log.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace filter {

namespace fs = std::filesystem;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;

namespace {

// Thrown inside a population and caught there, so a missing hook shows up as a log line and
// unpopulated slots, not as an exception to the caller.
constexpr const char* kNoHook = "No save/load callback set";

// Modification time in whole seconds (links followed). The file clock's epoch is a
// whole number of seconds away from the system clock's, so flooring keeps the seconds
// of the wall clock.
int64_t modificationSecond(const fs::path& path) {
    // Times of 10.2 s and 10.9 s both give 10, so a section written within the same second as its
    // filter does not count as older. Throws filesystem_error when the time cannot be read.
    return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path).time_since_epoch()).count();
}

// Parses one bare FilterSection from a whole file; false when it does not decode.
bool parseSectionFile(std::ifstream& in, FilterSection& section) { return section.ParseFromIstream(&in); }

// Slot directory names: "^([0-9]+)$".
bool isSlotDirectoryName(const std::string& name) {
    // The loop below would accept an empty name, because it finds no wrong character in it.
    if (name.empty()) {
        return false;
    }
    // The whole name must be digits because std::stoi, applied later, would read "1a" as 1 and
    // "-1" as a negative slot.
    for (char c : name) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Section file names: "^section_([0-9]).bin$", where the dot stands for any one byte
// but a line break; returns the section index, or -1.
int32_t sectionIndexOfName(const std::string& name) {
    static const std::string prefix = "section_";
    // The exact length of 13 (8 for the prefix, 5 for digit, separator and "bin") is checked
    // first, so the fixed positions read below exist. "section_3.bin" passes, while
    // "section_12.bin" has 14 characters and gives -1.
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

fs::path parentOf(const fs::path& file) {
    // A bare "filter.bin" has an empty parent, which cannot be listed as a directory; "." names
    // the same place and can.
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

FilterManager::FilterManager(const Config& config)
    : readOnly_(config.readOnly),
      numSlots_(config.numSlots),
      storePath_(config.storePath),
      publicKeyPem_(config.publicKeyPem),
      subSamplingFactors_(config.subSamplingFactors),
      hook_(makeDefaultLoadSaveHook(config.plainProtobuf, config.writeJson)) {
    // The key goes only to the default hook built here. setFilterStoreHook does not pass it on, so
    // a replacement hook must get its key from whoever installs it.
    if (!publicKeyPem_.empty()) {
        hook_->setPublicKey(publicKeyPem_);
    }
}

FilterManager::FilterManager(int32_t numSlots, const std::string& storePath, bool readOnly)
    : FilterManager(Config{numSlots, storePath, std::string(), readOnly, {}, false, false}) {}

FilterManager::FilterManager(int32_t numSlots, const std::string& storePath, const std::string& publicKeyPem,
                             bool readOnly)
    : FilterManager(Config{numSlots, storePath, publicKeyPem, readOnly, {}, false, false}) {}

// Needs no lock, since no member changes numSlots_ after construction.
int32_t FilterManager::getNumSlots() const { return numSlots_; }

int32_t FilterManager::getNumPopulatedSlots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts map entries, including one whose filter pointer is empty, so the result can differ
    // from numSlots_.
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

std::shared_ptr<FilterManager::FilterStoreHook> FilterManager::getFilterStoreHook() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hook_;
}

void FilterManager::setFilterStoreHook(std::shared_ptr<FilterStoreHook> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A population already running keeps the hook it copied at its start; the new one is used from
    // the next population on.
    hook_ = std::move(hook);
}

void FilterManager::populateFromFilterStore(const std::string& path) {
    std::string storePath;
    int32_t numSlots;
    std::shared_ptr<FilterStoreHook> hook;
    {
        // The copies let the slow file reading run unlocked and keep the hook alive even if it is
        // replaced meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!path.empty()) {
            // The new path stays in force even if the population that follows fails.
            storePath_ = path;
        }
        storePath = storePath_;
        numSlots = numSlots_;
        hook = hook_;
    }
    if (!path.empty()) {
        ORVAN_LOG_INFO("Filter store path updated: " << storePath);
    }
    if (storePath.empty()) {
        ORVAN_LOG_WARNING("Filter store path is empty");
        // Leaves before the swap, so the slots loaded earlier stay available.
        return;
    }

    // Reads one slot: its filter through the hook, then the sub-sampling section and
    // the section overrides beside it.
    auto loadSlot = [&hook](const fs::path& slotDirectory, const fs::path& filterFile) {
        if (!hook) {
            throw std::runtime_error(kNoHook);
        }
        // The filter is loaded first, and an exception here or further down discards the whole
        // entry, so no slot is published half read.
        FilterStoreHook::LoadResult loaded = hook->load(filterFile.string());
        SlotEntry entry;
        entry.loadedFromStore = true;
        entry.isSigned = loaded.isSigned;
        entry.filter = loaded.filter;
        const int64_t filterSecond = modificationSecond(filterFile);

        const fs::path subSamplingFile = slotDirectory / "sub_sampling_filters.bin";
        std::ifstream subSamplingIn(subSamplingFile, std::ios::binary);
        // The file is optional, so its absence is silent. Unlike the section overrides, it is not
        // compared with the filter's age.
        if (subSamplingIn) {
            auto section = std::make_shared<FilterSection>();
            if (parseSectionFile(subSamplingIn, *section)) {
                entry.subSampling = section;
            } else {
                ORVAN_LOG_WARNING("Failed to parse section '" << subSamplingFile.string() << "'");
            }
        }

        for (const fs::directory_entry& file : fs::directory_iterator(slotDirectory)) {
            const int32_t index = sectionIndexOfName(file.path().filename().string());
            if (index < 0 || !file.is_regular_file()) {
                continue;
            }
            if (modificationSecond(file.path()) < filterSecond) {
                continue;  // written for an earlier filter
            }
            std::ifstream in(file.path(), std::ios::binary);
            if (!in) {
                ORVAN_LOG_WARNING("Failed to open '" << file.path().string() << "'");
                continue;
            }
            auto section = std::make_shared<FilterSection>();
            if (!parseSectionFile(in, *section)) {
                ORVAN_LOG_WARNING("Failed to parse section '" << file.path().string() << "'");
                continue;
            }
            // The first file seen for an index wins. "section_3.bin" and "section_3_bin" both give
            // index 3, and the directory order between them is unspecified.
            entry.sections.emplace(index, section);
        }
        return entry;
    };

    SlotMap slots;
    const fs::path store(storePath);
    std::error_code ec;
    // The error_code form reports a missing path as false instead of throwing. The file name must
    // match exactly; a regular file with another name goes to the directory branch, where listing
    // it throws.
    if (fs::is_regular_file(store, ec) && store.filename() == "filter.bin") {
        ORVAN_LOG_INFO("Populating all slots from '" << storePath << "'...");
        for (int32_t slot = 0; slot < numSlots; ++slot) {
            try {
                // The file is loaded anew for every slot, so the slots do not share one filter
                // object through this code.
                slots.emplace(slot, loadSlot(parentOf(store), store));
            } catch (const std::exception& e) {
                ORVAN_LOG_ERROR(e.what());
                // The remaining slots would read the same file, so the loop stops; slots loaded
                // before the failure are still swapped in.
                break;
            }
        }
    } else {
        ORVAN_LOG_DEBUG("Populating from filter store at '" << storePath << "'...");
        if (!fs::exists(store)) {
            // A missing store is not an error: the empty map is still swapped in, which drops the
            // slots held before.
            ORVAN_LOG_INFO("Filter store contains no filters");
        } else {
            // Listing errors leave this function before the map is touched.
            for (const fs::directory_entry& dir : fs::directory_iterator(store)) {
                const std::string name = dir.path().filename().string();
                // symlink_status does not follow links, so a symbolic link to a slot directory is
                // skipped.
                if (!fs::is_directory(dir.symlink_status()) || !isSlotDirectoryName(name)) {
                    continue;
                }
                try {
                    // A digit string too large for int, such as "99999999999", makes std::stoi
                    // throw; the catch below logs it and the loop goes on.
                    const int32_t slot = std::stoi(name);
                    if (slot >= numSlots) {
                        ORVAN_LOG_INFO("Slot index " << slot << " not supported");
                        continue;
                    }
                    // The path is rebuilt from the number, so a directory named "007" leads to
                    // slot 7 and to the files under "7". If both names exist, the second emplace
                    // leaves the first entry in place.
                    const fs::path slotDirectory = store / std::to_string(slot);
                    const fs::path filterFile = slotDirectory / "filter.bin";
                    // A path streams quoted, with '"' and '\' escaped.
                    ORVAN_LOG_DEBUG("Loading slot " << slot << " data from " << filterFile);
                    if (!fs::exists(filterFile)) {
                        ORVAN_LOG_WARNING("File not found: " << filterFile);
                        continue;
                    }
                    if (!hook) {
                        throw std::runtime_error(kNoHook);
                    }
                    slots.emplace(slot, loadSlot(slotDirectory, filterFile));
                } catch (const std::exception& e) {
                    // A failure costs only this slot; the other directories are still loaded.
                    ORVAN_LOG_WARNING(e.what());
                }
            }
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is destroyed before the local map, so the old entries are released after the mutex
    // is free.
    slots_.swap(slots);
}

std::string FilterManager::getSlotFilePath(int32_t slot) const {
    std::string storePath;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        storePath = storePath_;
    }
    // A path containing "filter.bin" is returned as it is for every slot number, before the range
    // check.
    if (storePath.find("filter.bin") != std::string::npos) {
        return storePath;
    }
    if (slot < 0 || slot >= numSlots_) {
        throw std::runtime_error("slot index out of range");
    }
    return (fs::path(storePath) / std::to_string(slot) / "filter.bin").string();
}

std::string FilterManager::getSlotDirectory(int32_t slot) const {
    // With store path "/data", slot 2 gives "/data/2". getSlotFilePath takes the mutex, so it must
    // not be held here.
    return parentOf(fs::path(getSlotFilePath(slot))).string();
}

std::string FilterManager::getSectionFilePath(int32_t slot, int32_t section) const {
    // Any section number is accepted, but population picks up only names with a single digit, 0 to
    // 9.
    return getSlotDirectory(slot) + "/section_" + std::to_string(section) + ".bin";
}

const FilterManager::SlotEntry& FilterManager::entryOrThrow(int32_t slot) const {
    auto it = slots_.find(slot);
    if (it == slots_.end()) {
        throw std::runtime_error("slot index " + std::to_string(slot) + " does not exist");
    }
    // The reference points into slots_ and is good only while the mutex is held, so callers copy
    // what they need before unlocking.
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
    // Reached after the lock's scope has ended, so logging does not hold up other threads.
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
    // Returned by value, so the result does not depend on the filter staying alive.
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
        // Overrides are searched first, so a section file beside the filter replaces the section
        // of the same index inside it.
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
    // An entry without a filter yields an empty list here, whereas getSlotInfo throws for it.
    if (filter) {
        out.reserve(static_cast<size_t>(filter->gain_delay_size()));
        for (const auto& gd : filter->gain_delay()) {
            out.emplace_back(gd.gain_db(), gd.delay_ms());
        }
    }
    return out;
}

}  // namespace filter
