// A slot is one set of files: what population serves, whatever an outside writer does
// to the directory meanwhile (a copy file by file, cut off anywhere; a move into it while
// the store changes it), and the store's lock and modes against other writers and users.
#include "common/filterstore/FilterManager.h"

#include "common/DirectoryUnit.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace slot_set_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::containerBytes;
using filterstore_test::LogCapture;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using filterstore_test::readBytes;
using filterstore_test::Record;
using filterstore_test::writeBytes;
using oxi::endpoint::FilterSection;

// The files of one slot, by name, as a device's store holds them.
using Set = std::map<std::string, std::string>;

// A slot whose filter and sub-sampling section tell it apart (its name; the section's
// input count), recorded as the store records them.
Set makeSet(const fs::path& scratch, const std::string& name, int32_t inputs, bool withSection) {
    fs::remove_all(scratch);
    writeBytes(scratch / "filter.bin", containerBytes(makeSlot(name, inputs)));
    if (withSection) {
        writeBytes(scratch / filter::kSubSamplingFile, makeSection(oxi::endpoint::FIR_FILTER, inputs).SerializeAsString());
    }
    filterstore_test::recordDerived(scratch);
    Set set;
    for (const auto& entry : fs::directory_iterator(scratch)) {
        set[entry.path().filename().string()] = readBytes(entry.path());
    }
    return set;
}

// What one population served for slot 0, as text: "A", "A+A" (with its own section),
// "B+A" (B's filter with A's section: the fault), "none".
std::string servedBy(FilterManager& fm) {
    if (!fm.hasSlot(0)) {
        return "none";
    }
    const auto filter = fm.getFilterInSlot(0);
    std::string out = filter->info().name();
    try {
        const auto section = fm.getSubSamplingSection(0);
        out += std::string("+") + (section->num_inputs() == 2 ? "A" : section->num_inputs() == 3 ? "B" : "?");
    } catch (const std::runtime_error&) {
    }
    return out;
}

class SlotSet : public filterstore_test::StoreTest {};

// Slot B copied over slot A file by file, as `cp` or `tar x` of one slot from another
// device does, in every order of its files, stopped after each file and inside each
// file; with and without B's sub-sampling section. A population then serves B whole, A
// whole, or one of them without a section, and never one filter with the other's section.
TEST_F(SlotSet, ACopyFileByFileCutAnywhereNeverServesASectionOfTheOtherFilter) {
    const Set a = makeSet(dir_.path() / "a", "A", 2, true);
    std::map<std::string, int> outcomes;
    for (const bool bWithSection : {true, false}) {
        const Set b = makeSet(dir_.path() / "b", "B", 3, bWithSection);
        std::vector<std::string> order;
        for (const auto& file : b) order.push_back(file.first);
        std::sort(order.begin(), order.end());
        do {
            for (size_t copied = 0; copied <= order.size(); ++copied) {
                // The file being copied when the copy stopped: not begun, or half written.
                for (const bool half : {false, true}) {
                    if (half && copied == order.size()) continue;
                    std::string trace = std::string(bWithSection ? "B with section" : "B without") + ", order";
                    for (const auto& name : order) trace += " " + name;
                    trace += ", " + std::to_string(copied) + " copied" + (half ? " and one half" : "");
                    SCOPED_TRACE(trace);
                    fs::remove_all(store());
                    for (const auto& file : a) writeBytes(slotDir(0) / file.first, file.second);
                    for (size_t i = 0; i < copied; ++i) writeBytes(slotDir(0) / order[i], b.at(order[i]));
                    if (half) {
                        const std::string& bytes = b.at(order[copied]);
                        writeBytes(slotDir(0) / order[copied], bytes.substr(0, bytes.size() / 2));
                    }
                    FilterManager fm(4, store().string(), true);
                    fm.populateFromFilterStore();
                    const std::string served = servedBy(fm);
                    ++outcomes[served];
                    EXPECT_TRUE(served == "A+A" || served == "A" || served == "B+B" || served == "B" ||
                                served == "none")
                        << served;
                    if (copied == order.size()) {
                        EXPECT_EQ(served, bWithSection ? "B+B" : "B");
                    }
                    if (copied == 0 && !half) {
                        EXPECT_EQ(served, "A+A");
                    }
                }
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
    for (const auto& outcome : outcomes) {
        std::printf("served %s: %d\n", outcome.first.c_str(), outcome.second);
    }
}

// The store's lock file removed, or replaced by another file, while a writer holds the
// lock: a second writer still waits for the first, and is refused when the wait ends.
TEST_F(SlotSet, ALockFileRemovedOrReplacedWhileHeldLetsNoSecondWriterIn) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        fs::remove_all(store());
        fs::create_directories(store());
        const int storeFd = ::open(store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(storeFd, 0);
        const fs::path lockFile = store() / filter::kLockFile;
        {
            const utils::DirectoryLock held(storeFd, filter::kLockFile, lockFile.string(), std::chrono::seconds(1));
            fs::remove(lockFile);
            if (replace) writeBytes(lockFile, "");
            EXPECT_THROW(utils::DirectoryLock(storeFd, filter::kLockFile, lockFile.string(),
                                              std::chrono::milliseconds(100)),
                         utils::LockUnavailable);
            // A whole slot change of the store waits too, and changes nothing.
            FilterManager::Config c = filterstore_test::storeConfig(store());
            c.lockWait = std::chrono::milliseconds(100);
            FilterManager fm(c);
            EXPECT_THROW(fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("second")), nullptr, ""),
                         utils::LockUnavailable);
            EXPECT_FALSE(fs::exists(slotDir(0)));
        }
        // Once the holder lets go the next writer gets in.
        EXPECT_NO_THROW(utils::DirectoryLock(storeFd, filter::kLockFile, lockFile.string(), std::chrono::seconds(1)));
        ::close(storeFd);
    }
}

// A hook whose save makes another writer's move into the slot directory while the store
// builds the slot's new set: an `mv` of a file of its own, of a file under a name the
// change writes, and of one over a name the change carries over.
class MovingHook : public FilterManager::FilterStoreHook {
public:
    MovingHook(std::shared_ptr<FilterManager::FilterStoreHook> inner, fs::path slot, fs::path staging)
        : inner_(std::move(inner)), slot_(std::move(slot)), staging_(std::move(staging)) {}
    void setPublicKey(const std::string& key) override { inner_->setPublicKey(key); }
    void save(const std::string& path, const oxi::endpoint::FilterSlot& slot,
              const FilterManager::ProgressCallback& progress) override {
        for (const auto& entry : fs::directory_iterator(staging_)) {
            fs::rename(entry.path(), slot_ / entry.path().filename());
        }
        inner_->save(path, slot, progress);
    }
    void saveSigned(const std::string& path, const std::string& bytes) override { inner_->saveSigned(path, bytes); }
    LoadResult load(const std::string& path) override { return inner_->load(path); }

private:
    std::shared_ptr<FilterManager::FilterStoreHook> inner_;
    fs::path slot_;
    fs::path staging_;
};

TEST_F(SlotSet, AFileMovedIntoTheSlotWhileItChangesIsKept) {
    FilterManager fm(filterstore_test::storeConfig(store()));
    fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("old")), nullptr, "");
    writeBytes(slotDir(0) / "notes.txt", "old notes");
    const fs::path staging = dir_.path() / "staging";
    writeBytes(staging / "calibration.txt", "moved in");      // a name the slot did not hold
    writeBytes(staging / "notes.txt", "new notes");           // over a name carried over
    writeBytes(staging / "filter.bin", "an outsider's filter");  // under a name the change writes
    fm.setFilterStoreHook(std::make_shared<MovingHook>(fm.getFilterStoreHook(), slotDir(0), staging));
    LogCapture log;
    fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("new")), nullptr, "");
    EXPECT_EQ(readBytes(slotDir(0) / "calibration.txt"), "moved in");
    EXPECT_EQ(readBytes(slotDir(0) / "notes.txt"), "new notes");
    // The store's own write is the later one, and says what it kept.
    FilterManager reader(4, store().string(), true);
    reader.populateFromFilterStore();
    const std::vector<Record> records = log.take();
    ASSERT_TRUE(reader.hasSlot(0)) << ::testing::PrintToString(records);
    EXPECT_EQ(reader.getFilterInSlot(0)->info().name(), "new");
    bool told = false;
    for (const Record& r : records) {
        told = told || (r.level == orvan::log::WARNING &&
                        r.message.find((slotDir(0) / "filter.bin").string()) != std::string::npos &&
                        r.message.find("is kept") != std::string::npos);
    }
    EXPECT_TRUE(told);
    // Nothing of the old set is left beside the slot.
    for (const auto& entry : fs::directory_iterator(store())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "0" || name == filter::kLockFile) << name;
    }
}

// Under a umask of 000 the store still makes its folders 0755 and its files 0644, and a
// store an earlier start made wider is narrowed when the next manager starts.
TEST_F(SlotSet, FoldersAndFilesAreNeverWritableByOthersWhateverTheUmask) {
    const mode_t saved = ::umask(0);
    {
        FilterManager fm(filterstore_test::storeConfig(store() / "deeper"));
        fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("s")), nullptr, "");
        fm.storeSection(0, 1, std::make_shared<FilterSection>(makeSection(oxi::endpoint::IIR_FILTER, 2)));
        fm.storeSlotFile(0, "filter_ids.json", "{}");
    }
    for (const fs::path& path : {store(), store() / "deeper", store() / "deeper" / "0"}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << path;
    }
    for (const auto& entry : fs::directory_iterator(store() / "deeper" / "0")) {
        struct stat status {};
        ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 022, 0u) << entry.path();
    }

    // What an older start left writable by all; the state file beside the slots is the
    // integrator's and keeps its mode.
    writeBytes(store() / "deeper" / "state.json", "{}");
    ::chmod((store() / "deeper" / "state.json").c_str(), 0666);
    ::chmod((store() / "deeper").c_str(), 0777);
    ::chmod((store() / "deeper" / "0").c_str(), 0777);
    ::chmod((store() / "deeper" / "0" / "filter.bin").c_str(), 0666);
    {
        LogCapture log;
        FilterManager fm(filterstore_test::storeConfig(store() / "deeper"));
        size_t named = 0;
        for (const Record& r : log.take()) {
            named += r.level == orvan::log::WARNING && r.message.find("could be written by other users") != std::string::npos;
        }
        EXPECT_EQ(named, 3u);
    }
    ::umask(saved);
    {
        struct stat status {};
        ASSERT_EQ(::stat((store() / "deeper" / "state.json").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0666u);
    }
    for (const fs::path& path : {store() / "deeper", store() / "deeper" / "0", store() / "deeper" / "0" / "filter.bin"}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_mode & 022, 0u) << path;
    }
}

}  // namespace

}  // namespace slot_set_test
