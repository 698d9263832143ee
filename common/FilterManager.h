// The filter store: one directory per filter slot, written by a program outside the
// system and read here into memory.
//
// Layout below the store path:
//   N/filter.bin                the slot's filter (filter container, signed container
//                               or bare FilterSlot protobuf; see FilterHooks.h)
//   N/filter.json               optional JSON twin, never read
//   N/section_D.bin             optional override of section D (one digit), a bare
//                               FilterSection; used only when not older than filter.bin
//   N/sub_sampling_filters.bin  optional sub-sampling section, a bare FilterSection
// N is the slot index in decimal. Alternatively the store path names one file called
// "filter.bin", which then is the filter of every slot; the other files live beside it.
//
// What you may rely on:
// - The manager never opens a filter file itself: its load/save hook does.
// - populateFromFilterStore() builds a new slot map without holding the store mutex and
//   swaps it in whole; a listing that fails leaves the previous map in place.
// - Every read query takes the store mutex only for the lookup and hands out shared
//   pointers or copies, so what a caller holds stays valid (and unchanged) when a later
//   population replaces the map. Filters and sections handed out are never modified.
// - The store mutex is not recursive; no member holds it while calling another member
//   that takes it, nor while calling the hook's load.
#pragma once

#include "oxi/endpoint/filter_slot.pb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace filter {

class FilterManager {
public:
    class FilterStoreHook;
    using ProgressCallback = std::function<void(float)>;

    struct Config {
        int32_t numSlots = 0;
        std::string storePath;
        std::string publicKeyPem;  // empty: the built-in key chosen by the container's key id
        bool readOnly = true;
        std::vector<int32_t> subSamplingFactors;
        bool plainProtobuf = false;  // filter files carry no 8-byte magic
        bool writeJson = false;      // every filter file written gets a filter.json twin
    };

    struct SlotEntry {
        bool loadedFromStore = false;
        bool isSigned = false;
        std::shared_ptr<oxi::endpoint::FilterSlot> filter;  // may be empty
        std::map<int32_t, std::shared_ptr<oxi::endpoint::FilterSection>> sections;  // overrides
        std::shared_ptr<oxi::endpoint::FilterSection> subSampling;  // may be empty
    };

    explicit FilterManager(const Config& config);
    FilterManager(int32_t numSlots, const std::string& storePath, bool readOnly);
    FilterManager(int32_t numSlots, const std::string& storePath, const std::string& publicKeyPem, bool readOnly);
    FilterManager(const FilterManager&) = delete;
    FilterManager& operator=(const FilterManager&) = delete;

    int32_t getNumSlots() const;
    int32_t getNumPopulatedSlots() const;
    bool isReadOnly() const;
    bool subSamplingFiltersUpdated() const;
    std::vector<int32_t> getSubSamplingFactors() const;
    void setSubSamplingFactors(const std::vector<int32_t>& factors);
    std::shared_ptr<FilterStoreHook> getFilterStoreHook() const;
    // An empty pointer is allowed: loads and stores then fail with "No save/load callback set".
    void setFilterStoreHook(std::shared_ptr<FilterStoreHook> hook);

    // Rebuilds the slot map from the store; a non-empty path becomes the store path.
    // Throws std::filesystem::filesystem_error when the store directory cannot be listed.
    void populateFromFilterStore(const std::string& path = std::string());

    // Paths of a slot. Throw std::runtime_error "slot index out of range".
    std::string getSlotFilePath(int32_t slot) const;
    std::string getSlotDirectory(int32_t slot) const;
    std::string getSectionFilePath(int32_t slot, int32_t section) const;

    // Read queries (errors as std::runtime_error unless said otherwise).
    bool hasSlot(int32_t slot) const;
    // Empty for an entry without a filter; "Slot index <slot> not populated".
    std::shared_ptr<const oxi::endpoint::FilterSlot> getFilterInSlot(int32_t slot) const;
    oxi::endpoint::SlotInfo getSlotInfo(int32_t slot) const;
    bool isSlotLoadedFromStore(int32_t slot) const;
    bool isSlotSigned(int32_t slot) const;
    // The override for the index, else the filter's own section. No entry:
    // std::out_of_range; no such section: "Section not found at index <section>".
    std::shared_ptr<const oxi::endpoint::FilterSection> getSection(int32_t slot, int32_t section) const;
    // No entry: std::out_of_range; none held: "Sub-sampling section not found".
    std::shared_ptr<const oxi::endpoint::FilterSection> getSubSamplingSection(int32_t slot) const;
    // (gain_db, delay_ms) per gain_delay entry, in list order.
    std::vector<std::pair<float, float>> getInputGainDelays(int32_t slot) const;

private:
    using SlotMap = std::map<int32_t, SlotEntry>;

    const SlotEntry& entryOrThrow(int32_t slot) const;  // caller holds mutex_

    bool updated_ = false;
    SlotMap slots_;
    bool readOnly_;
    int32_t numSlots_;
    std::string storePath_;
    std::string publicKeyPem_;
    std::vector<int32_t> subSamplingFactors_;
    mutable std::mutex mutex_;  // the store mutex
    std::shared_ptr<FilterStoreHook> hook_;
};

// How filter files are read and written. The manager calls save and saveSigned while
// holding its store mutex and load without it; implementations keep no state besides
// their settings and may be called from any thread.
class FilterManager::FilterStoreHook {
public:
    struct LoadResult {
        bool isSigned = false;
        std::shared_ptr<oxi::endpoint::FilterSlot> filter;  // never empty after a successful load
    };

    virtual ~FilterStoreHook() = default;
    virtual void setPublicKey(const std::string& publicKeyPem) = 0;
    virtual void save(const std::string& path, const oxi::endpoint::FilterSlot& slot,
                      const ProgressCallback& progress) = 0;
    virtual void saveSigned(const std::string& path, const std::string& signedBytes) = 0;
    virtual LoadResult load(const std::string& path) = 0;
};

}  // namespace filter
