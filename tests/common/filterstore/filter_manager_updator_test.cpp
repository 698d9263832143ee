// The sub-sampling updater at construction, and the derived section that setFilterSlot
// and the store members keep next to a slot's filter.
#include "common/filterstore/FilterManager.h"

#include "common/Sha256.h"
#include "common/filterconv/FilterConverter.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace filter_manager_updator_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::containerBytes;
using filterstore_test::LogCapture;
using filterstore_test::quoted;
using filterstore_test::readBytes;
using filterstore_test::Record;
using filterstore_test::setTime;
using filterstore_test::writeBytes;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;
using orvan::log::DEBUG;
using orvan::log::INFO;
using orvan::log::WARNING;

// A live FIIR filter of `channels` unit impulses: every channel can be designed for.
FilterSlot liveSlot(int channels = 2) {
    FilterSlot slot;
    slot.mutable_info()->set_name("live");
    auto& section = (*slot.mutable_sections())[0];
    section.set_disposition(oxi::endpoint::SECTION_DISPOSITION_LIVE);
    section.set_filter_type(oxi::endpoint::FIIR_FILTER);
    auto& matrix = (*section.mutable_rates())[48000];
    for (int c = 0; c < channels; ++c) {
        auto* cell = matrix.add_cells();
        cell->set_input_idx(c);
        cell->set_output_idx(c);
        cell->mutable_fiir()->mutable_fir()->add_fir_taps(1.0f);
        auto* b = cell->mutable_fiir()->mutable_iir()->add_biquads();
        b->set_a1(0.0f);
    }
    return slot;
}

// A live FIIR filter of `taps` taps per channel: its main peak half-way in, a decaying
// tail after it and a little pre-ringing before it, full band up to Nyquist.
FilterSlot longLiveSlot(int taps, int channels = 2, int peakAt = -1) {
    FilterSlot slot = liveSlot(channels);
    auto& matrix = (*slot.mutable_sections())[0].mutable_rates()->at(48000);
    for (auto& cell : *matrix.mutable_cells()) {
        auto* fir = cell.mutable_fiir()->mutable_fir();
        fir->clear_fir_taps();
        const int peak = peakAt >= 0 ? peakAt : taps / 2;
        for (int i = 0; i < taps; ++i) {
            const float d = static_cast<float>(i - peak);
            fir->add_fir_taps(i == peak ? 1.0f : i > peak ? 0.2f * std::exp(-d / 60.0f) * std::cos(0.3f * d)
                                                          : 0.02f * std::exp(d / 8.0f));
        }
    }
    return slot;
}

// The limits of a runtime configured for 2048-tap FIIR and DRFIR filters.
qvdsp_topology_details limitsOf2048Taps() {
    qvdsp_topology_details t = qvdsp_default_config()->topology_details;
    t.fiir.max_num_fir_taps = 2048;
    t.drfir.max_num_fir_taps_high = 2048;
    t.drfir.max_num_fir_taps_low = 2048;
    return t;
}

FilterSection readSection(const fs::path& path) {
    FilterSection section;
    EXPECT_TRUE(section.ParseFromString(readBytes(path))) << path;
    return section;
}

class Updater : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qvdsp_lib_init(nullptr); }

    fs::path store() const { return dir_.path() / "store"; }
    fs::path slotDir(const std::string& name) const { return store() / name; }
    fs::path derived(const std::string& name) const { return slotDir(name) / "sub_sampling_filters.bin"; }
    void writeFilter(const std::string& name, const FilterSlot& slot = liveSlot()) {
        writeBytes(slotDir(name) / "filter.bin", containerBytes(slot));
    }
    FilterManager::Config config(std::vector<int32_t> factors = {2, 4}, bool readOnly = false) const {
        FilterManager::Config c;
        c.numSlots = 4;
        c.storePath = store().string();
        c.readOnly = readOnly;
        c.subSamplingFactors = std::move(factors);
        return c;
    }
    static bool has(const std::vector<Record>& records, const Record& r) {
        for (const auto& x : records)
            if (x == r) return true;
        return false;
    }
    // A record of that level and function whose message holds `part`.
    static bool hasPart(const std::vector<Record>& records, int level, const std::string& function,
                        const std::string& part) {
        for (const auto& x : records)
            if (x.level == level && x.function == function && x.message.find(part) != std::string::npos) return true;
        return false;
    }

    testsupport::TempDir dir_;
};

TEST_F(Updater, CreatesTheMissingFilesOnly) {
    writeFilter("0");
    writeFilter("1");
    writeBytes(derived("1"), "damaged");  // recorded as made from its filter: kept as it is
    filterstore_test::recordDerived(slotDir("1"), {2, 4});
    writeFilter("9");    // beyond the slot count, still a slot directory
    writeFilter("007");  // processed under its own name
    writeFilter("abc");  // not a slot directory
    LogCapture log;
    FilterManager fm(config());
    EXPECT_TRUE(fm.subSamplingFiltersUpdated());
    for (const char* name : {"0", "9", "007"}) {
        SCOPED_TRACE(name);
        const FilterSection section = readSection(derived(name));
        EXPECT_EQ(section.rates_size(), 2);
        // The band of the default 1024 FIIR taps: half of them times the factor.
        EXPECT_EQ(section.rates().at(2).cells(0).fir().fir_taps_size(), 1024);
        EXPECT_EQ(section.rates().at(4).cells(0).fir().fir_taps_size(), 2048);
    }
    EXPECT_EQ(readBytes(derived("1")), "damaged");
    EXPECT_FALSE(fs::exists(derived("abc")));
    const auto records = log.take();
    EXPECT_TRUE(has(records, {INFO, "runFilterUpdator", "Sub-sampling filters has been updated"}));
    EXPECT_TRUE(has(records, {INFO, "updateSubSamplingFilters",
                              "Creating new sub-sampling filter '" + quoted(derived("0")) + "'"}));
    EXPECT_TRUE(has(records, {DEBUG, "updateSubSamplingFilters",
                              "Created sub_sampling_filters.bin in " + slotDir("007").string()}));

    // Everything is in place now: a second manager creates nothing.
    FilterManager again(config());
    EXPECT_FALSE(again.subSamplingFiltersUpdated());
    again.populateFromFilterStore();
    EXPECT_EQ(again.getSubSamplingSection(0)->rates_size(), 2);
}

// A section an earlier design made from the same filter (its cells 16 x factor taps) is
// designed again once; the new one then stays.
TEST_F(Updater, ASectionOfAnEarlierDesignIsDesignedAgain) {
    writeFilter("0");
    FilterSection old;
    {
        FilterManager designer(config());
        ASSERT_TRUE(designer.subSamplingFiltersUpdated());
        old = readSection(derived("0"));
    }
    for (auto& rate : *old.mutable_rates()) {
        for (auto& cell : *rate.second.mutable_cells()) {
            auto* taps = cell.mutable_fir()->mutable_fir_taps();
            taps->Truncate(16 * rate.first);
        }
    }
    writeBytes(derived("0"), old.SerializeAsString());
    filterstore_test::recordDerived(slotDir("0"), {2, 4});
    {
        FilterManager fm(config());
        EXPECT_TRUE(fm.subSamplingFiltersUpdated());
    }
    const FilterSection section = readSection(derived("0"));
    EXPECT_EQ(section.rates().at(2).cells(0).fir().fir_taps_size(), 1024);
    EXPECT_EQ(section.rates().at(4).cells(0).fir().fir_taps_size(), 2048);
    FilterManager again(config());
    EXPECT_FALSE(again.subSamplingFiltersUpdated());
}

TEST_F(Updater, ASectionNotRecordedAsMadeFromItsFilterIsDerivedAgain) {
    // Older than its filter; newer but without a record (a store from before records);
    // recorded for another filter (filter.bin replaced by a tool).
    writeFilter("0");
    writeBytes(derived("0"), "stale");
    setTime(derived("0"), 1700000000, 0);
    setTime(slotDir("0") / "filter.bin", 1700000100, 0);
    writeFilter("1");
    writeBytes(derived("1"), "stale");
    setTime(slotDir("1") / "filter.bin", 1700000000, 0);
    setTime(derived("1"), 1700000100, 0);
    writeFilter("2", liveSlot(1));
    writeBytes(derived("2"), "stale");
    filterstore_test::recordDerived(slotDir("2"));
    writeFilter("2");
    FilterManager fm(config({2}));
    EXPECT_TRUE(fm.subSamplingFiltersUpdated());
    for (const char* name : {"0", "1", "2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readSection(derived(name)).rates().at(2).cells_size(), 2);
        const std::string filter = readBytes(slotDir(name) / "filter.bin");
        EXPECT_EQ(readBytes(slotDir(name) / "derived.sha256"),
                  filter::designedRecordText(sha256_hex(filter), sha256_hex(readBytes(derived(name))),
                                             FilterManager::designInputs({2}, std::nullopt)));
    }
}

// What a slot plays after its filter.bin was replaced from outside (a tool writes a
// temporary file and renames it over filter.bin, then announces the slot): population
// never serves the old filter's section, and the updater of the announced slot designs
// the new one, rewriting or dropping the twin.
TEST_F(Updater, AFilterRewrittenFromOutsideIsNeverPlayedWithTheOldFiltersSection) {
    const FilterSlot oldFilter = liveSlot(1);
    FilterSlot newFilter = liveSlot(2);
    newFilter.mutable_info()->set_name("rewritten");
    const FilterSection newSection = filter::qvdsp_rt::getSubSamplingFilters(newFilter, {2});
    for (const bool writeJson : {true, false}) {
        SCOPED_TRACE(writeJson ? "with twins" : "without twins");
        fs::remove_all(store());
        FilterManager::Config c = config({2});
        c.writeJson = true;
        {
            FilterManager writer(c);
            writer.storeFilterSlot(0, std::make_shared<FilterSlot>(oldFilter), nullptr, "");
        }
        c.writeJson = writeJson;
        FilterManager fm(c);
        fm.populateFromFilterStore();
        ASSERT_EQ(fm.getSubSamplingSection(0)->rates().at(2).cells_size(), 1);

        writeBytes(slotDir("0") / "filter.bin.tmp", containerBytes(newFilter));
        fs::rename(slotDir("0") / "filter.bin.tmp", slotDir("0") / "filter.bin");
        {
            LogCapture log;
            fm.populateFromFilterStore();
            EXPECT_THROW(fm.getSubSamplingSection(0), std::runtime_error) << "the old filter's section is served";
            const auto records = log.take();
            EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Record& r) { return r.level == WARNING; }), 1);
        }
        EXPECT_EQ(fm.getFilterInSlot(0)->info().name(), "rewritten");

        EXPECT_TRUE(fm.refreshDerivedFiles(0));
        EXPECT_EQ(fm.getSubSamplingSection(0)->SerializeAsString(), newSection.SerializeAsString());
        EXPECT_EQ(readBytes(derived("0")), newSection.SerializeAsString());
        if (writeJson) {
            FilterSlot twin;
            ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(readBytes(slotDir("0") / "filter.json"), &twin).ok());
            EXPECT_EQ(twin.info().name(), "rewritten");
        } else {
            EXPECT_FALSE(fs::exists(slotDir("0") / "filter.json")) << "the old filter's twin stays";
        }
        EXPECT_FALSE(fm.refreshDerivedFiles(0)) << "nothing is left to design";

        // A later population (a restart) serves the same.
        FilterManager restarted(config({2}, true));
        restarted.populateFromFilterStore();
        EXPECT_EQ(restarted.getSubSamplingSection(0)->SerializeAsString(), newSection.SerializeAsString());
    }
}

TEST_F(Updater, AStoreWithoutTwinsDropsTheOldTwinAndWithoutFactorsTheOldSection) {
    FilterManager::Config c = config({2});
    c.writeJson = true;
    {
        FilterManager writer(c);
        writer.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot(1)), nullptr, "");
    }
    ASSERT_TRUE(fs::exists(slotDir("0") / "filter.json"));
    ASSERT_TRUE(fs::exists(derived("0")));
    FilterManager plain(config({}));
    plain.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot(2)), nullptr, "");
    EXPECT_FALSE(fs::exists(slotDir("0") / "filter.json"));
    EXPECT_FALSE(fs::exists(derived("0")));
    EXPECT_THROW(plain.getSubSamplingSection(0), std::runtime_error);
}

TEST_F(Updater, FailuresAreLoggedAndTheOthersGoOn) {
    fs::create_directories(slotDir("2"));  // no filter
    FilterSlot noLive = liveSlot();
    (*noLive.mutable_sections())[0].set_disposition(oxi::endpoint::SECTION_DISPOSITION_UNDEFINED);
    writeFilter("3", noLive);
    writeFilter("1");
    LogCapture log;
    FilterManager fm(config());
    EXPECT_TRUE(fm.subSamplingFiltersUpdated());
    EXPECT_TRUE(fs::exists(derived("1")));
    EXPECT_FALSE(fs::exists(derived("2")));
    EXPECT_FALSE(fs::exists(derived("3")));
    const auto records = log.take();
    EXPECT_TRUE(has(records, {WARNING, "processDirectories",
                              "Failed to open input file: " + (slotDir("2") / "filter.bin").string() +
                                  ": No such file or directory"}));
    // A refused design is recorded (no section, not tried again at the next start).
    EXPECT_TRUE(has(records, {WARNING, "updateSubSamplingFilters",
                              "No LIVE section in filter: " + (slotDir("3") / "filter.bin").string() +
                                  " goes without a sub-sampling section"}));
    EXPECT_TRUE(fs::exists(slotDir("3") / "derived.sha256"));
    FilterManager again(config());
    EXPECT_FALSE(again.subSamplingFiltersUpdated());
}

TEST_F(Updater, RunsOnlyOverAWritableStoreWithFactors) {
    writeFilter("0");
    {
        LogCapture log;
        FilterManager none(config({}));
        EXPECT_FALSE(none.subSamplingFiltersUpdated());
        EXPECT_TRUE(log.take().empty());
    }
    FilterManager readOnly(config({2}, true));
    EXPECT_FALSE(readOnly.subSamplingFiltersUpdated());
    FilterManager::Config missing = config({2});
    missing.storePath = (dir_.path() / "nowhere").string();
    FilterManager absent(missing);
    EXPECT_FALSE(absent.subSamplingFiltersUpdated());
    EXPECT_FALSE(fs::exists(derived("0")));

    // The single-file layout cannot be listed as a directory.
    FilterManager::Config single = config({2});
    single.storePath = (slotDir("0") / "filter.bin").string();
    EXPECT_THROW(FilterManager fm(single), fs::filesystem_error);
}

TEST_F(Updater, LinksAreNotFollowedOutOfTheStore) {
    const fs::path outside = dir_.path() / "outside";
    writeBytes(outside / "filter.bin", containerBytes(liveSlot()));
    fs::create_directories(store());
    fs::create_directory_symlink(outside, slotDir("5"));
    writeFilter("6");
    fs::create_symlink(dir_.path() / "elsewhere.bin", derived("6"));  // dangling: counts as there
    FilterManager fm(config({2}));
    EXPECT_FALSE(fm.subSamplingFiltersUpdated());
    EXPECT_FALSE(fs::exists(outside / "sub_sampling_filters.bin"));
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.bin"));
}

TEST_F(Updater, SetFilterSlotDerivesTheSection) {
    fs::create_directories(store());
    FilterManager fm(config({2}));
    fm.setFilterSlot(1, std::make_shared<FilterSlot>(liveSlot()), false);
    EXPECT_EQ(fm.getSubSamplingSection(1)->rates().count(2), 1u);
    EXPECT_EQ(readSection(derived("1")).rates().count(2), 1u);

    // A filter the design refuses gets no section: the previous filter's would play that
    // filter's top band. The refusal is one WARNING; the old file goes too.
    FilterSlot noLive = liveSlot(1);
    (*noLive.mutable_sections())[0].set_disposition(oxi::endpoint::SECTION_DISPOSITION_UNDEFINED);
    {
        LogCapture log;
        EXPECT_NO_THROW(fm.setFilterSlot(1, std::make_shared<FilterSlot>(noLive), false));
        const auto records = log.take();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, WARNING);
        EXPECT_NE(records[0].message.find("Slot 1: the sub-sampling design refused the filter"), std::string::npos);
    }
    EXPECT_EQ(fm.getFilterInSlot(1)->sections().at(0).disposition(), oxi::endpoint::SECTION_DISPOSITION_UNDEFINED);
    EXPECT_THROW(fm.getSubSamplingSection(1), std::runtime_error);
    EXPECT_FALSE(fs::exists(derived("1")));

    // storeFilterSlot writes the filter, then the file derived from it.
    fm.storeFilterSlot(2, std::make_shared<FilterSlot>(liveSlot(1)), FilterManager::ProgressCallback(), "");
    EXPECT_TRUE(fs::exists(slotDir("2") / "filter.bin"));
    EXPECT_EQ(readSection(derived("2")).rates().at(2).cells_size(), 1);
    EXPECT_LE(fs::last_write_time(slotDir("2") / "filter.bin"), fs::last_write_time(derived("2")));

    // Without factors nothing is derived or written.
    fm.setSubSamplingFactors({});
    fm.setFilterSlot(3, std::make_shared<FilterSlot>(liveSlot()), false);
    EXPECT_FALSE(fs::exists(derived("3")));
    EXPECT_THROW(fm.getSubSamplingSection(3), std::runtime_error);
}

// The store designs against the limits its caller hands over: a filter the runtime is
// configured to play, longer than the runtime's default, gets its section at start-up and
// when it is stored. Without limits the default configuration refuses it.
TEST_F(Updater, TheDesignTakesTheLimitsTheCallerHandsOver) {
    writeFilter("0", longLiveSlot(2048));
    {
        LogCapture log;
        FilterManager fm(config({2}));
        EXPECT_FALSE(fs::exists(derived("0")));
        EXPECT_TRUE(hasPart(log.take(), WARNING, "updateSubSamplingFilters", "Filter write failed with error value 28673"));
    }
    {
        // The refusal is recorded: the same inputs do not try it again at the next start.
        LogCapture log;
        FilterManager fm(config({2}));
        EXPECT_FALSE(fm.subSamplingFiltersUpdated());
        EXPECT_FALSE(hasPart(log.take(), WARNING, "updateSubSamplingFilters", "28673"));
    }
    // Raised limits (or other factors) are other inputs: the design is tried again.
    FilterManager::Config c = config({2, 4});
    c.subSamplingDesignLimits = limitsOf2048Taps();
    FilterManager fm(c);
    EXPECT_TRUE(fm.subSamplingFiltersUpdated());
    const FilterSection section = readSection(derived("0"));
    EXPECT_EQ(section.rates().at(2).cells_size(), 2);
    EXPECT_EQ(section.rates().at(4).cells_size(), 2);

    fm.setFilterSlot(1, std::make_shared<FilterSlot>(longLiveSlot(2048, 1)), false);
    EXPECT_EQ(fm.getSubSamplingSection(1)->rates().at(2).cells_size(), 1);
    // Limits set later count for the designs after them; none again: the defaults.
    fm.setSubSamplingDesignLimits(std::nullopt);
    {
        LogCapture log;
        fm.setFilterSlot(2, std::make_shared<FilterSlot>(longLiveSlot(2048, 1)), false);
        EXPECT_THROW(fm.getSubSamplingSection(2), std::runtime_error);
    }
    fm.setSubSamplingDesignLimits(limitsOf2048Taps());
    fm.setFilterSlot(2, std::make_shared<FilterSlot>(longLiveSlot(2048, 1)), false);
    EXPECT_EQ(fm.getSubSamplingSection(2)->rates().at(2).cells_size(), 1);
}

// A refusal recorded by an earlier design is tried again once: a filter whose band lay
// beyond 30 ms (its main peak 1600 samples into 2048 taps) designs now, so the inputs
// recorded with it are not today's.
TEST_F(Updater, ARefusalAnEarlierDesignRecordedIsTriedAgain) {
    writeFilter("0", longLiveSlot(2048, 2, 1600));
    const std::string digest = filter::fileDigestAt(AT_FDCWD, (slotDir("0") / "filter.bin").string());
    ASSERT_FALSE(digest.empty());
    // What the earlier design wrote, the same factors and limits.
    writeBytes(slotDir("0") / filter::kDerivedRecord,
               filter::refusedDesignRecordText(digest, "factors 2 fiir 2048 32 drfir 2048 2048 10 0 mrfir 256 0 4 64 0 1 3 0"));
    FilterManager::Config c = config({2});
    c.subSamplingDesignLimits = limitsOf2048Taps();
    {
        FilterManager fm(c);
        EXPECT_TRUE(fm.subSamplingFiltersUpdated());
    }
    const FilterSection section = readSection(derived("0"));
    ASSERT_EQ(section.rates().count(2), 1u);
    ASSERT_EQ(section.rates().at(2).cells_size(), 2);
    // Its band reaches beyond 30 ms.
    const auto& cell = section.rates().at(2).cells(0);
    EXPECT_GT(cell.cell_delay() + cell.fir().fir_taps_size(), 2 * 48 * 30);
    const int slotFd = ::open(slotDir("0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(slotFd, 0);
    EXPECT_EQ(filter::recordedDigestAt(slotFd), digest);
    EXPECT_EQ(filter::recordedRefusalAt(slotFd), "");
    ::close(slotFd);
    FilterManager again(c);
    EXPECT_FALSE(again.subSamplingFiltersUpdated());
}

TEST_F(Updater, ConcurrentWritersOfOneSlotEndWithTheLastFiltersSection) {
    fs::create_directories(store());
    FilterManager fm(config({2}));
    auto writer = [&](int channels) {
        for (int i = 0; i < 4; ++i) fm.setFilterSlot(0, std::make_shared<FilterSlot>(liveSlot(channels)), false);
    };
    std::thread one(writer, 1);
    std::thread two(writer, 2);
    one.join();
    two.join();
    const int channels = fm.getFilterInSlot(0)->sections().at(0).rates().at(48000).cells_size();
    EXPECT_EQ(fm.getSubSamplingSection(0)->rates().at(2).cells_size(), channels);
    EXPECT_EQ(readSection(derived("0")).rates().at(2).cells_size(), channels);
}

TEST_F(Updater, AReadOnlyStoreKeepsTheDerivedSectionInMemoryOnly) {
    fs::create_directories(store());
    FilterManager fm(config({4}, true));
    fm.setFilterSlot(0, std::make_shared<FilterSlot>(liveSlot()), false);
    EXPECT_EQ(fm.getSubSamplingSection(0)->rates().count(4), 1u);
    EXPECT_FALSE(fs::exists(slotDir("0")));
}

// The store's lock held by another writer (a tool stopped in a terminal, say) through a
// descriptor of its own, as a process of its own holds it.
class HeldStoreLock {
public:
    explicit HeldStoreLock(const fs::path& store)
        : fd_(::open((store / ".filterstore.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldStoreLock() { release(); }
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

std::string thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// A held lock costs the daemon's start and each of its changes their bound (a second),
// never the minute a tool waits: the start goes on with one WARNING and serves the slots as they are on
// disk, each change fails naming the lock, its cause and its holder and changes nothing,
// and the slot's update designs what the start left out once the lock is free.
TEST_F(Updater, AHeldStoreLockBoundsTheStartAndEachChange) {
    for (int slot = 0; slot < 3; ++slot) {
        FilterSlot filter = longLiveSlot(400 + 100 * slot, 2);
        filter.mutable_info()->set_name("slot " + std::to_string(slot));
        writeFilter(std::to_string(slot), filter);
    }
    const fs::path lock = store() / ".filterstore.lock";
    const std::string holder = "held by process " + std::to_string(::getpid());
    // Generous against the bound, far below the minute of a tool's wait.
    const auto bound = std::chrono::seconds(20);
    HeldStoreLock held(store());
    LogCapture log;
    FilterManager::Config daemon = config({2});
    daemon.lockWait = filter::kStoreLockWait;
    auto started = std::chrono::steady_clock::now();
    FilterManager fm(daemon);
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
    EXPECT_FALSE(fm.subSamplingFiltersUpdated());
    int warnings = 0;
    for (const Record& r : log.take()) {
        if (r.level == WARNING && r.message.find(lock.string()) != std::string::npos) {
            ++warnings;
            EXPECT_NE(r.message.find("cannot lock: Resource temporarily unavailable"), std::string::npos) << r;
            EXPECT_NE(r.message.find(holder), std::string::npos) << r;
        }
    }
    EXPECT_EQ(warnings, 1);
    fm.populateFromFilterStore();
    for (int slot = 0; slot < 3; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(fs::exists(derived(std::to_string(slot))));
        ASSERT_TRUE(fm.hasSlot(slot));
        EXPECT_EQ(fm.getFilterInSlot(slot)->info().name(), "slot " + std::to_string(slot));
        EXPECT_THROW(fm.getSubSamplingSection(slot), std::runtime_error);
    }

    oxi::endpoint::SlotInfoUpdate rename;
    rename.set_name("renamed");
    const struct {
        const char* change;
        int slot;
        std::function<void()> call;
    } changes[] = {
        {"store", 0, [&] { fm.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot(2)), nullptr, ""); }},
        {"store signed", 0, [&] { fm.storeFilterSlotFileSigned(0, "not verified", ""); }},
        {"slot file", 1, [&] { fm.storeSlotFile(1, "filter_ids.json", "{}"); }},
        {"section", 2, [&] { fm.storeSection(2, 3, std::make_shared<FilterSection>(filterstore_test::makeSection(oxi::endpoint::FIR_FILTER, 2))); }},
        {"delete", 1, [&] { fm.deleteSlot(1); }},
        {"update", 2, [&] { fm.updateSlot(2, rename); }},
    };
    for (const auto& row : changes) {
        SCOPED_TRACE(row.change);
        const std::string before = readBytes(slotDir(std::to_string(row.slot)) / "filter.bin");
        started = std::chrono::steady_clock::now();
        const std::string text = thrownBy(row.call);
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
        EXPECT_NE(text.find("cannot lock: Resource temporarily unavailable [" + lock.string() + "]; " + holder),
                  std::string::npos)
            << text;
        EXPECT_EQ(readBytes(slotDir(std::to_string(row.slot)) / "filter.bin"), before);
        EXPECT_FALSE(fs::exists(slotDir(std::to_string(row.slot)) / "filter_ids.json"));
        EXPECT_FALSE(fs::exists(slotDir(std::to_string(row.slot)) / "section_3.bin"));
        ASSERT_TRUE(fm.hasSlot(row.slot));
        EXPECT_EQ(fm.getFilterInSlot(row.slot)->info().name(), "slot " + std::to_string(row.slot));
    }
    EXPECT_FALSE(fm.refreshDerivedFiles(0));
    EXPECT_TRUE(hasPart(log.take(), WARNING, "refreshDerivedFiles", holder));

    held.release();
    EXPECT_TRUE(fm.refreshDerivedFiles(0));
    EXPECT_EQ(fm.getSubSamplingSection(0)->rates().at(2).cells_size(), 2);
    EXPECT_TRUE(fs::exists(derived("0")));
}

// A writer that holds the lock for a moment only is waited for, at the daemon's start and
// at its change.
TEST_F(Updater, AWriterThatIsOnlySlowGetsItsTurn) {
    writeFilter("0");
    writeFilter("1");
    FilterManager::Config daemon = config({2});
    daemon.lockWait = filter::kStoreLockWait;
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "start" : "store");
        std::unique_ptr<FilterManager> fm;
        if (!atStart) {
            fm = std::make_unique<FilterManager>(daemon);
        }
        auto held = std::make_unique<HeldStoreLock>(store());
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held->release();
        });
        if (atStart) {
            fs::remove(derived("0"));
            fs::remove(derived("1"));
            fm = std::make_unique<FilterManager>(daemon);
            EXPECT_TRUE(fs::exists(derived("0")));
            EXPECT_TRUE(fs::exists(derived("1")));
        } else {
            EXPECT_NO_THROW(fm->storeFilterSlot(1, std::make_shared<FilterSlot>(liveSlot(1)), nullptr, ""));
            EXPECT_EQ(readSection(derived("1")).rates().at(2).cells_size(), 1);
        }
        releaser.join();
    }
}

// A slot copied whole from a device whose runtime takes other limits (its record and
// section match its filter.bin, but were designed for other limits): its section is never
// served, and a writable store designs it again at once, for this runtime, without a
// restart. The same for a record of another design's inputs and for an older record that
// names no section.
TEST_F(Updater, ASectionDesignedForOtherLimitsIsLeftOutAndDesignedAgainForTheRuntimesOwn) {
    const qvdsp_topology_details ours = limitsOf2048Taps();
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> record;
    };
    const std::vector<Row> rows = {
        {"the library's default limits", [](const fs::path& dir) { filterstore_test::recordDerived(dir, {2}); }},
        {"other factors", [&](const fs::path& dir) { filterstore_test::recordDerived(dir, {2, 4}, ours); }},
        {"a record naming no section",
         [](const fs::path& dir) {
             writeBytes(dir / "derived.sha256",
                        filter::derivedRecordText(filter::fileDigestAt(AT_FDCWD, (dir / "filter.bin").string())));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(store());
        writeFilter("0", longLiveSlot(1000));
        // Made where it was copied from: a readable section of that device's design.
        {
            std::string refusal;
            const auto other = FilterManager::designSection(longLiveSlot(1000), {2}, std::nullopt, refusal);
            ASSERT_TRUE(other) << refusal;
            writeBytes(derived("0"), other->SerializeAsString());
        }
        row.record(slotDir("0"));
        const std::string copied = readBytes(derived("0"));

        // Announced to a running daemon: its population leaves the section out.
        FilterManager::Config c = config({2});
        c.subSamplingDesignLimits = ours;
        c.readOnly = true;  // no updater at construction: the daemon was running already
        FilterManager running(c);
        LogCapture log;
        running.populateFromFilterStore();
        EXPECT_FALSE(running.getFilterInSlot(0) == nullptr);
        EXPECT_THROW(running.getSubSamplingSection(0), std::runtime_error);
        bool named = false;
        for (const Record& r : log.take())
            named = named || (r.level == WARNING && r.message.find("was not made from") != std::string::npos);
        EXPECT_TRUE(named);

        // A writable store designs it again for this runtime and serves it at once.
        c.readOnly = false;
        FilterManager writable(c);
        writable.populateFromFilterStore();
        const auto section = writable.getSubSamplingSection(0);
        ASSERT_TRUE(section);
        EXPECT_NE(readBytes(derived("0")), copied);
        const int slotFd = ::open(slotDir("0").c_str(), O_RDONLY | O_DIRECTORY);
        const filter::DerivedRecord record = filter::derivedRecordAt(slotFd);
        ::close(slotFd);
        EXPECT_EQ(record.designed, FilterManager::designInputs({2}, ours));
        EXPECT_EQ(record.section, filter::fileDigestAt(AT_FDCWD, derived("0").string()));
    }
}

// On a device without sub-sampling factors the twin still follows filter.bin: a filter.json
// of another filter is rewritten (a store with twins) or dropped (one without), at start
// and when the slot is announced; a twin of the filter stays as it is.
TEST_F(Updater, TheTwinFollowsFilterBinOnADeviceWithoutFactors) {
    FilterSlot other = liveSlot();
    other.mutable_info()->set_name("other");
    for (const bool writeJson : {false, true}) {
        for (const bool atStart : {true, false}) {
            SCOPED_TRACE(std::string(writeJson ? "twins" : "no twins") + (atStart ? ", at start" : ", announced"));
            fs::remove_all(store());
            writeFilter("0");
            filter::writeFilterJson(slotDir("0").string(), other);
            FilterManager::Config c = config({});
            c.writeJson = writeJson;
            std::unique_ptr<FilterManager> fm;
            if (!atStart) {
                fm = std::make_unique<FilterManager>(c);  // before the outside write
                writeFilter("1");
                filter::writeFilterJson(slotDir("1").string(), other);
            }
            if (atStart) fm = std::make_unique<FilterManager>(c);
            fm->populateFromFilterStore();
            for (int slot = 0; slot < (atStart ? 1 : 2); ++slot) {
                fm->refreshDerivedFiles(slot);
                const fs::path twin = slotDir(std::to_string(slot)) / "filter.json";
                EXPECT_FALSE(fs::exists(slotDir(std::to_string(slot)) / "sub_sampling_filters.bin"));
                if (!writeJson) {
                    EXPECT_FALSE(fs::exists(twin)) << slot;
                    continue;
                }
                FilterSlot held;
                ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(readBytes(twin), &held).ok());
                EXPECT_EQ(held.info().name(), "live") << slot;
            }
        }
    }
}

}  // namespace

}  // namespace filter_manager_updator_test
