// The store under failed and interrupted writes: a full disk, writes killed at many
// points, symbolic links that lead out of the store, and a population that overlaps a
// write. After each, every file holds its old or its new content, memory agrees with
// the disk, and no temporary file stays behind once the store is read again.
#include "common/AtomicFile.h"
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/Failure.h"
#include "tests/support/Files.h"
#include "tests/support/Interrupt.h"
#include "tests/support/TempDir.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>

namespace store_durability_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::LogCapture;
using filterstore_test::storeConfig;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using filterstore_test::Record;
using google::protobuf::util::MessageDifferencer;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;
using testsupport::failure;
using testsupport::readFile;

// A slot with one FIR of `taps` taps per channel: large enough that its files take many
// write calls, and its JSON twin several times the size of its filter file. One section
// of one rate: no map with two members, so the JSON printer's text is the same each time.
FilterSlot bigSlot(const std::string& name, int taps, float seed) {
    FilterSlot slot;
    slot.mutable_info()->set_name(name);
    auto& section = (*slot.mutable_sections())[1];
    section.set_filter_type(oxi::endpoint::FIR_FILTER);
    auto& matrix = (*section.mutable_rates())[48000];
    for (int c = 0; c < 2; ++c) {
        auto* fir = matrix.add_cells()->mutable_fir();
        for (int t = 0; t < taps; ++t) {
            fir->add_fir_taps(seed + 0.001f * static_cast<float>(t % 997) + 1e-7f * static_cast<float>(t));
        }
    }
    return slot;
}

// A live slot the sub-sampling design accepts.
FilterSlot liveSlot() {
    FilterSlot slot;
    slot.mutable_info()->set_name("live");
    auto& section = (*slot.mutable_sections())[0];
    section.set_disposition(oxi::endpoint::SECTION_DISPOSITION_LIVE);
    section.set_filter_type(oxi::endpoint::FIIR_FILTER);
    auto* cell = (*section.mutable_rates())[48000].add_cells();
    cell->mutable_fiir()->mutable_fir()->add_fir_taps(1.0f);
    cell->mutable_fiir()->mutable_iir()->add_biquads();
    return slot;
}

std::shared_ptr<FilterSlot> shared(const FilterSlot& slot) { return std::make_shared<FilterSlot>(slot); }

// True when the text is a whole JSON twin of the slot (the printer's member order of
// maps is not fixed, so twins are compared by what they hold).
bool isTwinOf(const std::string& text, const FilterSlot& slot) {
    FilterSlot parsed;
    return google::protobuf::util::JsonStringToMessage(text, &parsed).ok() && MessageDifferencer::Equals(parsed, slot);
}

std::vector<std::string> temporariesBelow(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (utils::AtomicFile::isTemporaryName(it->path().filename().string())) {
            out.push_back(it->path().string());
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
}

// The files a slot's store leaves: written once to a scratch store.
struct SlotFiles {
    std::string bin;
    std::string json;
};

SlotFiles filesOf(const FilterSlot& slot, const fs::path& scratch, bool writeJson) {
    FilterManager fm(storeConfig(scratch, writeJson));
    fm.storeFilterSlot(0, shared(slot), nullptr, "");
    return {readFile(scratch / "0" / "filter.bin"),
            writeJson ? readFile(scratch / "0" / "filter.json") : std::string()};
}

class StoreDurability : public filterstore_test::StoreTest {
protected:
    static void SetUpTestSuite() { qvdsp_lib_init(nullptr); }
};

// A failed store changes nothing: neither file, nor the slot in memory. Rows: a full disk
// where the new filter file fits but its JSON twin does not; a directory in the twin's
// place (its rename fails after the filter file is complete); a directory in the filter
// file's place (its rename fails after the twin's, which is then put back).
TEST_F(StoreDurability, AFailedStoreLeavesFilesAndMemoryAsTheyWere) {
    const FilterSlot oldSlot = makeSlot("old");
    const FilterSlot newSlot = bigSlot("new", 20000, 0.5f);
    const SlotFiles oldFiles = filesOf(oldSlot, dir_.path() / "scratch-old", true);
    const SlotFiles newFiles = filesOf(newSlot, dir_.path() / "scratch-new", true);
    ASSERT_LT(newFiles.bin.size() * 2, newFiles.json.size());

    // Full disk, in a child: the mount (or the size limit) goes with it.
    fs::create_directories(store());
    const std::string fullDisk = testsupport::runInChild([&]() -> std::string {
        testsupport::SmallDisk disk(store(), 4 << 20);
        FilterManager fm(storeConfig(store(), true));
        fm.storeFilterSlot(0, shared(oldSlot), nullptr, "");
        fm.populateFromFilterStore();
        const size_t room = newFiles.bin.size() + newFiles.bin.size() / 2;
        if (std::string e = disk.leaveFree(room); !e.empty()) return e;
        LogCapture log;
        const std::string thrown = failure([&] { fm.storeFilterSlot(0, shared(newSlot), nullptr, ""); });
        std::string problems;
        // The twin is the file that does not fit: it is the one named.
        const std::string twin = (slotDir(0) / "filter.json").string();
        const std::string cause = disk.mounted() ? std::error_code(ENOSPC, std::generic_category()).message()
                                                 : std::error_code(EFBIG, std::generic_category()).message();
        if (thrown != "Failed to serialize filter to stream: " + twin + ": " + cause) problems += "thrown: " + thrown + "; ";
        if (readFile(slotDir(0) / "filter.bin") != oldFiles.bin) problems += "filter.bin changed; ";
        if (!isTwinOf(readFile(slotDir(0) / "filter.json"), oldSlot)) problems += "filter.json changed; ";
        if (!MessageDifferencer::Equals(*fm.getFilterInSlot(0), oldSlot)) problems += "memory changed; ";
        if (!temporariesBelow(store()).empty()) problems += "temporaries: " + joined(temporariesBelow(store()));
        bool logged = false;
        for (const Record& r : log.take()) {
            logged = logged || (r.level == orvan::log::ERROR &&
                                r.message == "Slot 0: cannot write " + twin + ": " + cause);
        }
        if (!logged) problems += "no ERROR line naming the slot, the path and '" + cause + "'; ";
        return problems.empty() ? std::string() : disk.kind() + ": " + problems;
    });
    EXPECT_EQ(fullDisk, "");

    struct Row {
        const char* what;
        const char* blocked;  // the file name a directory stands in for
    };
    for (const Row& row : {Row{"directory named filter.json", "filter.json"},
                           Row{"directory named filter.bin", "filter.bin"}}) {
        SCOPED_TRACE(row.what);
        fs::remove_all(store());
        FilterManager fm(storeConfig(store(), true));
        fm.storeFilterSlot(0, shared(oldSlot), nullptr, "");
        const fs::path blocked = slotDir(0) / row.blocked;
        fs::remove(blocked);
        fs::create_directories(blocked / "keep");
        EXPECT_NE(failure([&] { fm.storeFilterSlot(0, shared(newSlot), nullptr, ""); }), "(no exception)");
        if (std::string(row.blocked) != "filter.bin") {
            EXPECT_TRUE(readFile(slotDir(0) / "filter.bin") == oldFiles.bin);
        }
        if (std::string(row.blocked) != "filter.json") {
            EXPECT_TRUE(isTwinOf(readFile(slotDir(0) / "filter.json"), oldSlot));
        }
        EXPECT_TRUE(fs::is_directory(blocked));
        EXPECT_TRUE(MessageDifferencer::Equals(*fm.getFilterInSlot(0), oldSlot));
        EXPECT_EQ(joined(temporariesBelow(store())), "");
    }
}

// No write leaves the store through a link: a slot directory that is a symbolic link, or
// a file in a slot directory that is one, is refused with an error naming it, for the
// filter file, a section file and the derived sub-sampling file alike.
TEST_F(StoreDurability, WritesRefuseLinksOutOfTheStore) {
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(store());
    fs::create_directory_symlink(outside, slotDir(0));
    fs::create_directories(slotDir(1));
    const fs::path outsideFile = outside / "victim.bin";
    filterstore_test::writeBytes(outsideFile, "victim");
    fs::create_symlink(outsideFile, slotDir(1) / "sub_sampling_filters.bin");
    fs::create_directories(slotDir(2));
    fs::create_symlink(outsideFile, slotDir(2) / "section_3.bin");

    FilterManager plain(storeConfig(store(), true));
    FilterManager derived(storeConfig(store(), false, {2}));
    const std::string linkedDir = slotDir(0).string();
    struct Row {
        const char* what;
        std::function<void()> write;
        std::string named;  // what the error must name
    };
    const std::vector<Row> rows = {
        {"filter file", [&] { plain.storeFilterSlot(0, shared(makeSlot("a")), nullptr, ""); }, linkedDir},
        {"filter file alone", [&] { plain.storeFilterSlotFile(0, makeSlot("b"), nullptr, ""); }, linkedDir},
        {"section file", [&] { plain.storeSection(0, 1, std::make_shared<FilterSection>(makeSection(oxi::endpoint::FIR_FILTER, 2))); },
         linkedDir},
        {"derivation into a linked slot", [&] { derived.setFilterSlot(0, shared(liveSlot()), false); }, linkedDir},
        {"derived file that is a link", [&] { derived.setFilterSlot(1, shared(liveSlot()), false); },
         (slotDir(1) / "sub_sampling_filters.bin").string()},
        {"section file that is a link",
         [&] { plain.storeSection(2, 3, std::make_shared<FilterSection>(makeSection(oxi::endpoint::FIR_FILTER, 2))); },
         (slotDir(2) / "section_3.bin").string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string text = failure(row.write);
        EXPECT_NE(text.find(row.named), std::string::npos) << text;
        EXPECT_NE(text.find("symbolic link"), std::string::npos) << text;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
        EXPECT_EQ(joined(names), "victim.bin ");
        EXPECT_EQ(readFile(outsideFile), "victim");
    }
}

// Filter stores killed at many points of large writes: each file holds its old or its
// new content, and the next population of a writable store removes every temporary file
// the killed writers left (a read-only store leaves them alone), while the temporary
// file of a write still in progress is kept.
TEST_F(StoreDurability, KilledStoresLeaveWholeFilesAndPopulationRemovesTheirTemporaries) {
    const FilterSlot a = bigSlot("a", 60000, 0.25f);
    const FilterSlot b = bigSlot("b", 60000, 0.75f);
    const SlotFiles fa = filesOf(a, dir_.path() / "scratch-a", true);
    const SlotFiles fb = filesOf(b, dir_.path() / "scratch-b", true);
    {
        FilterManager fm(storeConfig(store(), true));
        fm.storeFilterSlot(0, shared(a), nullptr, "");
    }
    std::mt19937 random(38);
    int killed = 0;
    for (int point = 0; point < 24; ++point) {
        // Killed a while after its first store landed, so the kill falls in a later one.
        const auto after = std::chrono::microseconds(random() % 150000);
        killed += testsupport::killWhileWriting(
            [&] {
                FilterManager fm(storeConfig(store(), true));
                for (int i = 0;; ++i) fm.storeFilterSlot(0, shared(i % 2 ? a : b), nullptr, "");
            },
            after, testsupport::fileChanged(slotDir(0) / "filter.bin"));
        const std::string bin = readFile(slotDir(0) / "filter.bin");
        const std::string json = readFile(slotDir(0) / "filter.json");
        ASSERT_TRUE(bin == fa.bin || bin == fb.bin) << "kill point " << point << ": filter.bin of " << bin.size();
        ASSERT_TRUE(json == fa.json || json == fb.json) << "kill point " << point << ": filter.json of " << json.size();
    }
    EXPECT_GT(killed, 0);

    // A held temporary file (a write in progress) survives a population.
    utils::AtomicFile inProgress((slotDir(1) / "filter.bin").string());
    fs::create_directories(slotDir(1));
    ASSERT_TRUE(inProgress.open());
    const std::string heldName = inProgress.temporaryPath();
    filterstore_test::writeBytes(slotDir(0) / ".filter.bin.tmp-abcdefgh", "left by a killed writer");

    FilterManager readOnly(4, store().string(), true);
    readOnly.populateFromFilterStore();
    EXPECT_TRUE(fs::exists(slotDir(0) / ".filter.bin.tmp-abcdefgh")) << "a read-only store removes nothing";

    FilterManager fm(storeConfig(store(), true));
    fm.populateFromFilterStore();
    EXPECT_EQ(joined(temporariesBelow(store())), heldName + " ");
    inProgress.abandon();
    EXPECT_TRUE(fm.hasSlot(0));
    EXPECT_NO_THROW(fm.storeFilterSlot(0, shared(b), nullptr, ""));
    EXPECT_TRUE(readFile(slotDir(0) / "filter.bin") == fb.bin);
}

// Backups killed at many points: a backup name holds the whole old filter file or
// nothing, so a later store with that name never meets a partial backup.
TEST_F(StoreDurability, KilledBackupsAreWholeOrAbsent) {
    const FilterSlot a = bigSlot("a", 250000, 0.25f);
    const FilterSlot b = bigSlot("b", 250000, 0.75f);
    const SlotFiles fa = filesOf(a, dir_.path() / "scratch-a", false);
    const SlotFiles fb = filesOf(b, dir_.path() / "scratch-b", false);
    {
        FilterManager fm(storeConfig(store(), false));
        fm.storeFilterSlot(0, shared(a), nullptr, "");
    }
    std::mt19937 random(6);
    for (int point = 0; point < 20; ++point) {
        // Killed a while after its first backup landed, so the kill falls in a later one.
        const auto after = std::chrono::microseconds(random() % 300000);
        const fs::path first = slotDir(0) / ("backup-" + std::to_string(point) + "-0");
        testsupport::killWhileWriting(
            [&, point] {
                FilterManager fm(storeConfig(store(), false));
                for (int i = 0;; ++i) {
                    fm.storeFilterSlot(0, shared(i % 2 ? a : b), nullptr,
                                       "backup-" + std::to_string(point) + "-" + std::to_string(i));
                }
            },
            after, [first] { return fs::exists(first); });
    }
    int backups = 0;
    for (const auto& e : fs::directory_iterator(slotDir(0))) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, 7, "backup-") != 0) continue;
        ++backups;
        const std::string bytes = readFile(e.path());
        EXPECT_TRUE(bytes == fa.bin || bytes == fb.bin) << name << " holds " << bytes.size() << " bytes";
    }
    EXPECT_GT(backups, 0);
    FilterManager fm(storeConfig(store(), false));
    fm.populateFromFilterStore();
    EXPECT_EQ(joined(temporariesBelow(store())), "");
}

// A hook whose load of one file waits until the test lets it go.
class GatedHook : public FilterManager::FilterStoreHook {
public:
    GatedHook(std::shared_ptr<FilterManager::FilterStoreHook> inner, std::string gated)
        : inner_(std::move(inner)), gated_(std::move(gated)) {}
    void setPublicKey(const std::string& key) override { inner_->setPublicKey(key); }
    void save(const std::string& path, const FilterSlot& slot, const FilterManager::ProgressCallback& p) override {
        inner_->save(path, slot, p);
    }
    void saveSigned(const std::string& path, const std::string& bytes) override { inner_->saveSigned(path, bytes); }
    LoadResult load(const std::string& path) override {
        LoadResult result = inner_->load(path);
        if (path != gated_) {
            return result;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        loaded_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        return result;
    }
    bool waitLoaded() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return loaded_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<FilterManager::FilterStoreHook> inner_;
    std::string gated_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loaded_ = false;
    bool released_ = false;
};

// A population that read a slot's old file before a write replaced it keeps the
// written filter in memory, not the one it read.
TEST_F(StoreDurability, APopulationOverlappingAWriteKeepsTheWrittenFilter) {
    FilterManager fm(storeConfig(store(), false));
    fm.storeFilterSlot(0, shared(makeSlot("old")), nullptr, "");
    fm.storeFilterSlot(1, shared(makeSlot("other")), nullptr, "");
    auto gate = std::make_shared<GatedHook>(fm.getFilterStoreHook(), (slotDir(0) / "filter.bin").string());
    fm.setFilterStoreHook(gate);
    std::thread population([&] { fm.populateFromFilterStore(); });
    ASSERT_TRUE(gate->waitLoaded());
    fm.storeFilterSlot(0, shared(makeSlot("new")), nullptr, "");
    gate->release();
    population.join();
    EXPECT_EQ(fm.getSlotInfo(0).name(), "new");
    EXPECT_EQ(fm.getSlotInfo(1).name(), "other");
    fm.populateFromFilterStore();
    EXPECT_EQ(fm.getSlotInfo(0).name(), "new") << "the file holds the written filter too";
}

}  // namespace

}  // namespace store_durability_test

namespace store_durability_test {

namespace {

// The store with too few descriptors, or on a file system with too few inodes left, for
// every step of a store: at each scarcity the store commits the whole new slot and says
// so, or fails naming the file and the system's error and leaves the whole old slot.
// Some scarcity must hit the JSON twin's temporary file, which used to be skipped while
// the store answered success.
TEST_F(StoreDurability, AStoreShortOfDescriptorsOrInodesCommitsAllOrNothing) {
    const FilterSlot oldSlot = makeSlot("old");
    const FilterSlot newSlot = makeSlot("new", 3);
    const SlotFiles oldFiles = filesOf(oldSlot, dir_.path() / "scratch-old", true);
    const SlotFiles newFiles = filesOf(newSlot, dir_.path() / "scratch-new", true);
    struct Row {
        const char* what;
        // Makes `level` of the resource scarce in the child; "skip" when it cannot.
        std::function<std::string(int level)> scarce;
    };
    const std::vector<Row> rows = {
        {"RLIMIT_NOFILE",
         [](int level) {
             // The lowest free descriptor, then `level` more.
             const int probe = ::open("/", O_RDONLY | O_CLOEXEC);
             ::close(probe);
             struct rlimit limit {};
             ::getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = static_cast<rlim_t>(probe + level);
             return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::string() : std::string("setrlimit failed");
         }},
        {"tmpfs out of inodes",
         [this](int level) -> std::string {
             // Files of the filler take every inode but `level`.
             const fs::path filler = store() / "filler";
             fs::create_directories(filler);
             std::vector<fs::path> made;
             for (int i = 0;; ++i) {
                 const fs::path f = filler / std::to_string(i);
                 const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                 if (fd < 0) break;
                 ::close(fd);
                 made.push_back(f);
             }
             for (int i = 0; i < level && !made.empty(); ++i) {
                 fs::remove(made.back());
                 made.pop_back();
             }
             return std::string();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        bool twinRefused = false;
        bool committed = false;
        for (int level = 0; level < 12; ++level) {
            const std::string result = testsupport::runInChild([&]() -> std::string {
                fs::remove_all(store());
                fs::create_directories(store());
                if (std::string(row.what) == "tmpfs out of inodes") {
                    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount("tmpfs", store().c_str(), "tmpfs", 0, "size=8m,nr_inodes=64") != 0) {
                        return "skip";
                    }
                }
                FilterManager fm(storeConfig(store(), true));
                fm.storeFilterSlot(0, shared(oldSlot), nullptr, "");
                fm.populateFromFilterStore();
                // A sanitizer's first type check of each exception type takes a pipe for
                // a moment; made here, before descriptors become scarce, it is remembered.
                failure([] { throw std::runtime_error("warm-up"); });
                failure([] { throw fs::filesystem_error("warm-up", std::error_code()); });
                failure([] { throw filter::FilterWriteError("warm-up", "", {}); });
                if (std::string e = row.scarce(level); !e.empty()) return e;
                const std::string thrown = failure([&] { fm.storeFilterSlot(0, shared(newSlot), nullptr, ""); });
                struct rlimit limit {};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = limit.rlim_max;
                ::setrlimit(RLIMIT_NOFILE, &limit);
                const std::string bin = readFile(slotDir(0) / "filter.bin");
                const std::string json = readFile(slotDir(0) / "filter.json");
                const FilterSlot held = *fm.getFilterInSlot(0);
                if (thrown == "(no exception)") {
                    if (bin != newFiles.bin || !isTwinOf(json, newSlot) || !MessageDifferencer::Equals(held, newSlot)) {
                        return "answered success without the whole new slot";
                    }
                    return "committed";
                }
                if (bin != oldFiles.bin || !isTwinOf(json, oldSlot) || !MessageDifferencer::Equals(held, oldSlot)) {
                    return "failed (" + thrown + ") but changed the slot";
                }
                const bool named = thrown.find('/') != std::string::npos || thrown == "Failed to serialize filter to stream";
                if (!named) return "failed without naming the file: " + thrown;
                return thrown.find("filter.json") != std::string::npos ? "twin refused" : "refused";
            });
            if (result == "skip") {
                GTEST_SKIP() << "may not mount a tmpfs here";
            }
            twinRefused = twinRefused || result == "twin refused";
            committed = committed || result == "committed";
            EXPECT_TRUE(result == "committed" || result == "refused" || result == "twin refused")
                << "level " << level << ": " << result;
        }
        EXPECT_TRUE(twinRefused) << "no level hit the twin's temporary file";
        EXPECT_TRUE(committed) << "no level left room for the store";
    }
}

// A filter the sub-sampling design refuses (more than 1024 taps) replaces one it
// accepted: the store answers success with one WARNING naming the refusal, and disk and
// memory, also after a start, hold the new filter without a sub-sampling section.
TEST_F(StoreDurability, ARefusedSubSamplingDesignStoresTheFilterWithoutASection) {
    auto taps = [](int count) {
        FilterSlot slot = liveSlot();
        auto* fir = (*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(0)->mutable_fiir()->mutable_fir();
        fir->clear_fir_taps();
        for (int t = 0; t < count; ++t) fir->add_fir_taps(t == count / 2 ? 1.0f : 0.0f);
        return slot;
    };
    FilterManager fm(storeConfig(store(), false, {2}));
    fm.storeFilterSlot(0, shared(taps(1000)), nullptr, "");
    ASSERT_TRUE(fs::exists(slotDir(0) / "sub_sampling_filters.bin"));
    LogCapture log;
    EXPECT_NO_THROW(fm.storeFilterSlot(0, shared(taps(1200)), nullptr, ""));
    const std::vector<Record> records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, orvan::log::WARNING);
    EXPECT_NE(records[0].message.find("Slot 0: the sub-sampling design refused the filter"), std::string::npos)
        << records[0].message;
    EXPECT_FALSE(fs::exists(slotDir(0) / "sub_sampling_filters.bin"));
    EXPECT_EQ(failure([&] { fm.getSubSamplingSection(0); }), "Sub-sampling section not found");
    FilterManager started(storeConfig(store(), false, {2}));
    started.populateFromFilterStore();
    EXPECT_TRUE(MessageDifferencer::Equals(*started.getFilterInSlot(0), taps(1200)));
    EXPECT_EQ(failure([&] { started.getSubSamplingSection(0); }), "Sub-sampling section not found");
}

// Whatever interrupted writes leave is removed by a start over a writable store: a
// temporary file in a slot directory without filter.bin (a first store killed) and in
// one numbered above the slot count, and the temporary sibling directories of a slot
// change or a delete that was killed. A sibling a live writer holds stays.
TEST_F(StoreDurability, AStartRemovesEveryLeftoverOfInterruptedChanges) {
    {
        FilterManager fm(storeConfig(store(), true));
        fm.storeFilterSlot(0, shared(makeSlot("kept")), nullptr, "");
    }
    filterstore_test::writeBytes(slotDir(1) / ".filter.bin.tmp-abcdefgh", "first store, killed");
    filterstore_test::writeBytes(slotDir(9) / ".filter.json.tmp-abcdefgh", "above the slot count");
    filterstore_test::writeBytes(store() / ".2.tmp-abcdefgh" / "filter.bin", "new set never swapped in");
    filterstore_test::writeBytes(store() / ".0.tmp-zyxwvuts" / "filter.bin", "old set swapped out");
    fs::create_directories(store() / ".3.tmp-held0000");
    const int held = ::open((store() / ".3.tmp-held0000").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        FilterManager fm(storeConfig(store(), true));
        fm.populateFromFilterStore();
        EXPECT_TRUE(fm.hasSlot(0));
        EXPECT_FALSE(fm.hasSlot(1));
    }
    ::close(held);
    EXPECT_EQ(joined(temporariesBelow(store())), (store() / ".3.tmp-held0000").string() + " ");
}

}  // namespace

}  // namespace store_durability_test
