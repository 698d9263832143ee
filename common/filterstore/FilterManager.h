// The filter store: one directory per filter slot, read here into memory and written
// through the members below (by a program outside the system, which then announces the
// change to the control daemon).
//
// Layout below the store path:
//   N/filter.bin                the slot's filter (filter container, signed container
//                               or bare FilterSlot protobuf; see FilterHooks.h)
//   N/filter.json               optional JSON twin, never read
//   N/section_D.bin             optional override of section D (one digit), a bare
//                               FilterSection; used only when not older than filter.bin
//   N/sub_sampling_filters.bin  optional sub-sampling section, a bare FilterSection
//   N/derived.sha256            the SHA-256 of the filter.bin that sub_sampling_filters.bin
//                               and filter.json were made from, and of the section itself
//                               with the inputs it was designed with (FilterStoreNames.h)
// N is the slot index in decimal. Alternatively the store path names one file called
// "filter.bin", which then is the filter of every slot; the other files live beside it.
//
// What you may rely on:
// - Every file is read through utils::RegularFile: a FIFO, a socket or a device node in a
//   file's place is refused at once, as a damaged file is, and never blocks population.
// - A slot's filter.bin is read once per population (the hook gives the digest of the
//   bytes it decoded), and one larger than kMaxFilterFileBytes is refused unread: the
//   slot is left out with "Slot <n>: cannot load <path>: its <size> bytes are more than
//   the <bound> bytes a filter file may hold", and the other slots are served.
// - Filters are decoded and encoded only by the load/save hook. The manager reads a
//   filter file itself only to copy it to a backup and, when a load fails, to tell a
//   read error from content that holds no filter; it reads and writes the section files
//   (bare FilterSection messages) itself.
// - populateFromFilterStore() builds a new slot map without holding the store mutex and
//   swaps it in whole, except for slots a writer changed while it ran, which keep what
//   the writer made; a listing that fails leaves the previous map in place. A writable
//   store removes what interrupted writes left: temporary slot directories beside the
//   slots (not those a live writer holds), and temporary files in every numbered
//   directory, also one without filter.bin or numbered above the slots.
// - A slot changes as one whole (common/DirectoryUnit.h): every write of a slot (a store,
//   with or without a backup, an update, a section store, a derived sub-sampling file,
//   a file of the slot the store does not read)
//   builds the slot's new directory as a temporary sibling, carries the files it keeps
//   over as hard links, writes its own files there, and swaps it in with
//   renameat2(RENAME_EXCHANGE), then syncs the store directory and removes the old one; a
//   delete renames the slot directory away, syncs, then removes it. After a crash, a kill
//   or a power loss the store holds the whole old slot (filter.bin, its twin, its
//   sub-sampling file, its sections, a backup) or the whole new one, and a returned
//   store or delete is durable. A file system that refuses the exchange gets the files
//   renamed in one by one, filter.bin last (logged once). The single-file layout writes
//   its files in place, one by one.
// - Each slot change holds an advisory lock (flock) on the store's root directory itself
//   and on ".filterstore.lock" in it, so the project's writers in different processes
//   never interleave, also when the lock file is removed or replaced while held; a writer
//   outside the project is outside that promise. A change waits for the lock at most
//   Config::lockWait (a minute unless set; a second in the control daemon), then fails with utils::LockUnavailable, which names
//   the lock, the cause and the holder where the system tells it, and changes nothing.
// - Population reads a slot as one set: filter.bin, derived.sha256, the sub-sampling file
//   and the section files all come from one descriptor of the slot directory, and a slot
//   change that swaps another directory in while they are read makes the read start again
//   from the new one; a filter.bin the hook read that is not the set's does the same.
// - Population serves a slot's sub-sampling section only while derived.sha256 names the
//   SHA-256 of the filter.bin it read, the SHA-256 of the section it read, and the inputs
//   this manager designs with (factors, the runtime's limits): a section without that
//   record (written before the record named sections, copied in beside another filter,
//   or made on a device with other limits) is left out with one WARNING, and the slot
//   plays without one until a writable manager designs it again (refreshDerivedFiles(),
//   subSamplingSectionFor(), and the updater at construction), which also rewrites or
//   drops a filter.json that does not hold that filter, with or without factors. A store of the
//   manager writes the record with the filter, and drops the old section and twin when
//   it writes none of its own.
// - A filter the sub-sampling design refuses is stored without a sub-sampling section:
//   the old file goes in the same change, the entry holds none, and the store succeeds
//   with one WARNING naming the refusal.
// - Folders are made 0755 and files 0644 whatever the umask; folders and files of the
//   store that an earlier start left writable by others are narrowed when a writable
//   manager is built, each with a WARNING.
// - Writes resolve every path from the store directory's descriptor and open the slot
//   directory without following a link: a slot directory (or a filter, section or
//   sub-sampling file in it) that is a symbolic link is refused, and one swapped for a
//   link during the write cannot redirect it. Only the hook gets a path (of the new
//   directory), since its interface takes one.
// - Every read query takes the store mutex only for the lookup and hands out shared
//   pointers or copies, so what a caller holds stays valid (and unchanged) when a later
//   population replaces the map. Filters and sections handed out are never modified.
// - The store mutex is not recursive; no member holds it while calling another member
//   that takes it, nor while calling the hook's load.
// - A filter file write holds the store mutex from the backup to the entry change, so
//   two writers of one slot never interleave and memory ends holding what the file holds.
#pragma once

#include "common/filterstore/FilterStoreNames.h"
#include "oxi/endpoint/filter_slot.pb.h"
#include "oxi/endpoint/filter_slot_info.pb.h"
#include "qvdsp_rt/qvdsp.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
        // The topology limits of the runtime that plays the store's filters (its tap
        // counts, cells, delays and layers): the sub-sampling design validates each
        // filter against them. Empty: the runtime's default configuration.
        std::optional<qvdsp_topology_details> subSamplingDesignLimits;
        // How long a slot change waits for the store's lock (FilterStoreNames.h): a
        // tool's minute unless set; the control daemon, whose changes a client or its
        // start waits for, sets kStoreLockWait.
        std::chrono::milliseconds lockWait = kLockWait;
    };

    struct SlotEntry {
        bool loadedFromStore = false;
        bool isSigned = false;
        std::shared_ptr<oxi::endpoint::FilterSlot> filter;  // may be empty
        std::map<int32_t, std::shared_ptr<oxi::endpoint::FilterSection>> sections;  // overrides
        std::shared_ptr<oxi::endpoint::FilterSection> subSampling;  // may be empty
        // Changes whenever the entry takes another filter, but not when the slot's info of
        // the same filter is updated: the sub-sampling section follows the sections, not
        // the name. 0 for entries read from the store.
        uint64_t version = 0;
        // The SHA-256 of the filter.bin the entry was read from (empty for entries set in
        // memory), and whether the slot's derived files on disk were not made from it.
        std::string sourceDigest;
        bool derivedStale = false;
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
    // What later designs take (Config::subSamplingDesignLimits); sections already
    // designed stay as they are.
    std::optional<qvdsp_topology_details> getSubSamplingDesignLimits() const;
    void setSubSamplingDesignLimits(const std::optional<qvdsp_topology_details>& limits);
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

    // Writing. Every slot change is one unit (see the top of this file), and an entry
    // changes only after the write it depends on succeeded; a read-only
    // manager or an empty store path writes nothing and changes only the entry.
    //
    // Writes the slot's filter file through the hook's save. A non-empty backup name is a
    // plain file name in the slot's directory (no separators, no ".."): the file it
    // replaces is first copied there through the atomic writer, so the backup appears
    // whole or not at all and an existing one is never overwritten
    // (std::filesystem::filesystem_error, "File exists"). Errors: "slot index out of
    // range", "No save/load callback set", "invalid backup name: <name>", refusals of a
    // slot directory or file that is a link, the hook's (also logged at ERROR with the
    // slot, the path and the system's reason).
    void storeFilterSlotFile(int32_t slot, const oxi::endpoint::FilterSlot& filter,
                             const ProgressCallback& progress, const std::string& backup);
    // The same with the signed container bytes written as received.
    void storeFilterSlotFileSigned(int32_t slot, const std::string& signedBytes, const std::string& backup);
    // Writes the filter file, then puts the filter into the slot's entry (not signed).
    void storeFilterSlot(int32_t slot, std::shared_ptr<oxi::endpoint::FilterSlot> filter,
                         const ProgressCallback& progress, const std::string& backup);
    // Verifies the container with the key loading uses and refuses one that loading would
    // not accept as signed (filter::FilterValidationFailed), writes it, then sets the entry.
    void storeFilterSlotSigned(int32_t slot, const std::string& signedBytes, const std::string& backup);
    // Puts the filter into the slot's entry; "slot index <slot> out of range". With
    // sub-sampling factors it then derives the slot's sub-sampling section and writes it
    // as sub_sampling_filters.bin (kept in memory only for a read-only store or an empty
    // store path); a write failure is raised with the filter already set. A refused
    // design leaves the entry, and the slot directory, without a section (one WARNING).
    // The store* members derive before they write and put the section in the same unit.
    void setFilterSlot(int32_t slot, std::shared_ptr<oxi::endpoint::FilterSlot> filter, bool isSigned);
    // New name, filter type name and description (each even when empty); rewrites the
    // filter file. "Slot index <slot> does not exist", "Update not possible for signed filters".
    void updateSlot(int32_t slot, const oxi::endpoint::SlotInfoUpdate& update);
    // Writes section_<section>.bin. Refusals are logged as WARNINGs and write nothing:
    // a slot out of range, an empty store path, a read-only store, and a section index
    // that population cannot read back (outside 0 to 9).
    void storeFilterSectionFile(int32_t slot, int32_t section, const oxi::endpoint::FilterSection& value);
    // storeFilterSectionFile, then the section becomes the slot's override for that index;
    // no override is recorded when the write fails or the index cannot be read back.
    void storeSection(int32_t slot, int32_t section, std::shared_ptr<oxi::endpoint::FilterSection> value);
    // Writes bytes as the file `name` of the slot's existing directory, a file the store
    // does not read (such as a record of what was sent from the slot), as one slot change
    // under the store mutex and lock, so a store of the slot at the same time (here or in
    // another process) neither drops it nor has it written into the replaced directory.
    // In the single-file layout the file lives beside filter.bin. A read-only manager
    // writes it too (it writes no filter, but this file is not one). Errors: "slot index
    // out of range", "not a slot file name: <name>" (a store file, a temporary, a path),
    // "Cannot write <name>: the filter store has no path", a slot directory that is
    // missing or a link, the write's (each naming the path and the system's error).
    void storeSlotFile(int32_t slot, const std::string& name, const std::string& bytes);
    // When the slot has an entry, removes its directory (as one unit), then erases the
    // entry; a removal that fails (a lock refused, a read-only file system) is raised and
    // leaves both as they were.
    void deleteSlot(int32_t slot);
    // Removes the slot directory with everything below it. In the single-file layout every
    // slot shares one directory, so nothing is removed there.
    void removeSlotDirectory(int32_t slot);
    // Every slot gets its own copy of the template (loaded from store, not signed).
    void initEmptySlots(const oxi::endpoint::FilterSlot& templateSlot);

    // Section queries over the filter's own sections and the overrides. Own sections are
    // searched in ascending index.
    bool hasSectionWithDisposition(int32_t slot, oxi::endpoint::SectionDisposition disposition) const;
    // No entry: std::out_of_range; none: "Section not found".
    std::pair<int32_t, std::shared_ptr<const oxi::endpoint::FilterSection>>
    findSectionByDisposition(int32_t slot, oxi::endpoint::SectionDisposition disposition) const;
    bool liveSectionHasCrossTerms(int32_t slot) const;

    // The sub-sampling updater, run by the constructor over a writable store with
    // sub-sampling factors: every numbered slot directory (symbolic links are not
    // followed) whose sub_sampling_filters.bin is missing, or older than its filter.bin,
    // gets one derived from its filter. A slot that fails is logged at WARNING and
    // skipped; a store lock held past Config::lockWait ends the run with one WARNING
    // naming the lock, its cause and its holder (the slots left are designed by
    // refreshDerivedFiles() at their next update); a store path that cannot be listed as a directory raises
    // std::filesystem::filesystem_error. True when at least one file was written.
    bool runFilterUpdator();
    // One slot directory: false when its sub_sampling_filters.bin is something other than
    // a regular file (kept as it is), or when derived.sha256 names the SHA-256 of its
    // filter.bin; else designs the section from the filter (a refused design: none, one
    // WARNING), rewrites or drops a filter.json that does not hold the filter, writes the
    // record, all as one change of the slot under the store's lock, and answers true.
    // Nothing is written when filter.bin changed while the design ran. Raises the errors
    // of loading and writing.
    bool updateSubSamplingFilters(const std::string& slotDirectory);
    // The updater for one slot, for a caller to run after a population and outside any
    // wait it answers (the control daemon's slot update job): when the slot's entry was
    // read from a filter.bin its derived files were not made from, designs them again as
    // updateSubSamplingFilters() does and gives the entry the new section. False when
    // there was nothing to do, the manager may not write, or it failed (logged at
    // WARNING); never throws.
    bool refreshDerivedFiles(int32_t slot);

    // What a sub-sampling design is tried with besides the filter (the design's version,
    // the factors and the runtime's limits), as the one line derived.sha256 records.
    static std::string designInputs(const std::vector<int32_t>& factors,
                                    const std::optional<qvdsp_topology_details>& limits);
    // The slot's sub-sampling section for a transfer: the one held; else, where the store
    // may write, the one designed again into the store (refreshDerivedFiles()); else one
    // designed from the slot's filter for this use only. The same design every store
    // write makes. Empty (one WARNING) when the design refuses the filter or the slot has
    // none. "Slot index <slot> not populated" for a slot without a filter.
    std::shared_ptr<const oxi::endpoint::FilterSection> subSamplingSectionFor(int32_t slot);
    // The one sub-sampling design of the store (every write, the updater, a transfer):
    // empty, with the design's reason in `refusal`, when it refuses the filter.
    static std::shared_ptr<oxi::endpoint::FilterSection> designSection(
        const oxi::endpoint::FilterSlot& filter, const std::vector<int32_t>& factors,
        const std::optional<qvdsp_topology_details>& limits, std::string& refusal);

    // Writes the message, bare, creating missing parent directories.
    // "failed to open file for writing: <path>", "failed to write section to <path>",
    // each followed by ": " and the system's reason.
    static void writeMessageFile(const std::string& path, const google::protobuf::Message& message);

private:
    using SlotMap = std::map<int32_t, SlotEntry>;

    const SlotEntry& entryOrThrow(int32_t slot) const;  // caller holds mutex_
    void removeSlotDirectoryLocked(int32_t slot);       // caller holds mutex_
    void checkSlotIndex(int32_t slot) const;  // "slot index <slot> out of range"
    // Makes filter the entry's, with a new version, which it returns. Caller holds mutex_.
    uint64_t setEntryFilter(int32_t slot, std::shared_ptr<oxi::endpoint::FilterSlot> filter, bool isSigned);
public:
    // What a slot change writes into: the new set's directory (path and descriptor), the
    // current slot directory (-1 when there is none) and the slot directory's path.
    struct SlotFiles {
        std::string directory;
        int fd;
        int currentFd;
        std::string slotDirectory;
    };

private:
    using SaveFunction = std::function<void(FilterStoreHook& hook, const std::string& target)>;
    // The writes, with `written` run under the same hold of the store mutex once the files
    // are in place (or at once when the store writes nothing). `derived`: the sub-sampling
    // section that goes into the same slot change (pointing to an empty pointer: the old
    // file is dropped), or null to carry the old file over.
    void storeFilterSlotFile(int32_t slot, const oxi::endpoint::FilterSlot& filter, const ProgressCallback& progress,
                             const std::string& backup, const std::function<void()>& written,
                             const std::shared_ptr<oxi::endpoint::FilterSection>* derived);
    void storeFilterSlotFileSigned(int32_t slot, const std::string& signedBytes, const std::string& backup,
                                   const std::function<void()>& written,
                                   const std::shared_ptr<oxi::endpoint::FilterSection>* derived);
    // What both share: holding the store mutex, one slot change with the backup, `save`
    // (the hook and the target in the new set) and the derived section, then `written`.
    // Its log records name `function`, the caller.
    // `sameSections`: the new filter has the old one's sections (a description update),
    // so a carried sub-sampling section that belonged to the old filter belongs to it.
    void writeFilterFile(const char* function, int32_t slot, const std::string& backup,
                         const std::function<void()>& written, const SaveFunction& save,
                         const std::shared_ptr<oxi::endpoint::FilterSection>* derived,
                         bool sameSections = false);
    // The single-file layout's write: the files in place one by one. Caller holds mutex_.
    void writeSingleFile(const char* function, int32_t slot, const std::string& backup, const SaveFunction& save,
                         const std::shared_ptr<oxi::endpoint::FilterSection>* derived);
    // One change of a slot directory as a unit (see the top of this file), under the
    // store's lock; `names` are the entries it writes or drops, in the order the fallback
    // renames them, and `write` writes the new ones. Refuses a slot directory that is a
    // link, and a name to be written that is a directory or (but filter.json) a link.
    // Caller holds mutex_; directory layout only.
    void changeSlotFiles(int32_t slot, const std::vector<std::string>& names,
                         const std::function<void(const SlotFiles&)>& write);
    // The same for the slot directory of that name below the store (leading zeros kept).
    void changeSlotFiles(const std::string& name, const std::vector<std::string>& names,
                         const std::function<void(const SlotFiles&)>& write);
    // updateSubSamplingFilters() for the directory `name` of the store; `designed` gets the
    // section written and `digest` the filter.bin's SHA-256 when it answers true.
    bool redesignDerivedFiles(const std::string& store, const std::string& name,
                              std::shared_ptr<oxi::endpoint::FilterSection>& designed, std::string& digest);
    // Without factors nothing is designed: only a filter.json twin that no longer holds the
    // slot's filter is written again, unless the slot's filter.bin changed from `source`.
    void refreshJsonTwin(const std::string& name, const std::string& slotDirectory, const std::string& source,
                         FilterStoreHook& hook);
    // The slot change that writes a design of `filter` (`section`, or null for a refusal),
    // its record and, when it changes, the twin; false, with nothing written, when the
    // slot's filter.bin is no longer the one of digest `source`.
    bool writeDerivedFiles(const std::string& name, const std::string& slotDirectory, const std::string& source,
                           const std::string& inputs, const oxi::endpoint::FilterSlot& filter,
                           const oxi::endpoint::FilterSection* section);
    // Designs the slot's sub-sampling section from the filter: false (and no section)
    // without factors; a refused design is logged at WARNING and leaves `section` empty.
    bool designSubSampling(int32_t slot, const oxi::endpoint::FilterSlot& filter,
                           std::shared_ptr<oxi::endpoint::FilterSection>& section) const;
    // setFilterSlot's derivation: designs without the mutex, then, holding it, writes the
    // section where the store writes (as its own slot change) and makes it the entry's,
    // unless the entry took another filter since `filter` became its filter as `version`.
    void deriveSubSampling(int32_t slot, const oxi::endpoint::FilterSlot& filter, uint64_t version);

    // The end of a population: takes the store mutex and makes `slots` the slot map, but a
    // slot a writer changed after the count `startedAt` keeps what the writer made.
    void swapInPopulation(SlotMap& slots, uint64_t startedAt);
    // Records a change of the slot's entry by a writer (caller holds mutex_).
    void entryChanged(int32_t slot);

    bool updated_ = false;
    SlotMap slots_;
    // Entry changes made by writers, counted, and the count at each slot's last one: a
    // population keeps the entries changed after it started.
    uint64_t entryChanges_ = 0;
    std::map<int32_t, uint64_t> lastChange_;
    bool readOnly_;
    int32_t numSlots_;
    std::string storePath_;
    std::string publicKeyPem_;
    std::vector<int32_t> subSamplingFactors_;
    std::optional<qvdsp_topology_details> subSamplingDesignLimits_;
    bool writeJson_;
    std::chrono::milliseconds lockWait_;
    mutable std::mutex mutex_;  // the store mutex
    uint64_t lastVersion_ = 0;  // the newest SlotEntry::version given; under mutex_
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
        // The SHA-256 of the bytes the filter was decoded from (as fileDigestAt() gives
        // it), so that the file is read once; empty when the hook does not tell, and the
        // manager then reads the file again for it.
        std::string digest;
    };

    virtual ~FilterStoreHook() = default;
    virtual void setPublicKey(const std::string& publicKeyPem) = 0;
    virtual void save(const std::string& path, const oxi::endpoint::FilterSlot& slot,
                      const ProgressCallback& progress) = 0;
    virtual void saveSigned(const std::string& path, const std::string& signedBytes) = 0;
    virtual LoadResult load(const std::string& path) = 0;
};

}  // namespace filter
