// Things that are not regular files where the store expects one: a FIFO, a socket, a
// device node, a link to a FIFO, in place of each file the store reads. Every reader must
// refuse them at once, as it refuses a damaged file, and say what it found: a FIFO opened
// for reading the ordinary way waits for a writer for ever. Each row runs in a child that
// a bound ends, so a reader that blocks fails its row instead of hanging the test.
#include "common/Properties.h"
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "common/filterstore/FilterStoreNames.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/Failure.h"
#include "tests/support/FileFaults.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace store_odd_files_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::LogCapture;
using filterstore_test::storeConfig;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using filterstore_test::Record;
using testsupport::failure;
using testsupport::OddFile;

constexpr std::chrono::seconds kBound{60};

bool loggedWith(const std::vector<Record>& records, int level, const std::string& text) {
    for (const Record& r : records) {
        if (r.level == level && r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

class StoreOddFiles : public filterstore_test::StoreTest {
protected:
    // Slots 0 and 1, each with a section override and a sub-sampling file.
    void fillStore() const {
        FilterManager writer(storeConfig(store()));
        for (int slot : {0, 1}) {
            writer.storeFilterSlot(slot, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("s" + std::to_string(slot))),
                                   nullptr, "");
            writer.storeSection(slot, 1,
                                std::make_shared<oxi::endpoint::FilterSection>(makeSection(oxi::endpoint::IIR_FILTER, 7)));
            FilterManager::writeMessageFile((slotDir(slot) / "sub_sampling_filters.bin").string(),
                                            makeSection(oxi::endpoint::FIR_FILTER, 3));
            filterstore_test::recordDerived(slotDir(slot));
        }
    }
};

// Rows: each odd file in place of filter.bin, sub_sampling_filters.bin and section_1.bin
// of slot 0. Population leaves out what it refused, with a line naming the path and what
// it is, and slot 1 loads as ever; the calls that read the file return too.
TEST_F(StoreOddFiles, EveryReaderRefusesWhatIsNoRegularFileAtOnce) {
    for (OddFile kind : testsupport::allOddFiles()) {
        for (const char* name : {"filter.bin", "sub_sampling_filters.bin", "section_1.bin"}) {
            SCOPED_TRACE(std::string(testsupport::nameOf(kind)) + " as " + name);
            fs::remove_all(store());
            fillStore();
            const fs::path odd = slotDir(0) / name;
            ASSERT_EQ(testsupport::makeOddFile(odd, kind), "");
            const std::string refusal = testsupport::kindTextOf(kind);
            const std::string file = name;
            const std::string problems = testsupport::runInChildWithin(kBound, [&]() -> std::string {
                std::string out;
                LogCapture log;
                FilterManager fm(storeConfig(store()));
                fm.populateFromFilterStore();
                const std::vector<Record> records = log.take();
                if (!fm.hasSlot(1) || fm.getSection(1, 1)->num_inputs() != 7 ||
                    fm.getSubSamplingSection(1)->num_inputs() != 3) {
                    out += "slot 1 not whole; ";
                }
                if (file == "filter.bin") {
                    if (fm.hasSlot(0)) out += "slot 0 populated; ";
                    if (!loggedWith(records, orvan::log::WARNING,
                                    "Failed to open input file: " + odd.string() + ": " + refusal)) {
                        out += "no WARNING naming the filter file and what it is; ";
                    }
                    // The filter file is read by the hook, the updater and the backup too.
                    const std::string loaded =
                        failure([&] { filter::makeDefaultLoadSaveHook(false, false)->load(odd.string()); });
                    if (loaded != "Failed to open input file: " + odd.string() + ": " + refusal) {
                        out += "load: " + loaded + "; ";
                    }
                    // Without a derived file the updater loads the filter to make one.
                    fs::remove(slotDir(0) / "sub_sampling_filters.bin");
                    LogCapture updaterLog;
                    FilterManager updated(storeConfig(store(), false, {2}));
                    if (!loggedWith(updaterLog.take(), orvan::log::WARNING, odd.string() + ": " + refusal)) {
                        out += "no updater WARNING; ";
                    }
                    LogCapture storeLog;
                    const std::string stored = failure([&] {
                        fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("new")), nullptr,
                                           "backup.bin");
                    });
                    if (fs::is_symlink(fs::symlink_status(odd))) {
                        // A store never writes through a link in the slot directory.
                        if (stored.find("is a symbolic link") == std::string::npos) {
                            out += "store over a link: " + stored + "; ";
                        }
                    } else {
                        if (stored != "(no exception)") out += "store with backup: " + stored + "; ";
                        if (!loggedWith(storeLog.take(), orvan::log::WARNING, "Failed to backup filter file to ")) {
                            out += "no backup WARNING; ";
                        }
                        if (!fs::is_regular_file(fs::symlink_status(odd))) out += "filter.bin not replaced; ";
                    }
                } else {
                    if (!fm.hasSlot(0)) out += "slot 0 missing; ";
                    const std::string expected = "Failed to open '" + odd.string() + "': " + refusal;
                    if (!loggedWith(records, orvan::log::WARNING, expected)) out += "no WARNING '" + expected + "'; ";
                    if (file == "section_1.bin" && fm.hasSlot(0) && fm.getSection(0, 1)->num_inputs() == 7) {
                        out += "refused override in force; ";
                    }
                    if (file == "sub_sampling_filters.bin" && fm.hasSlot(0) &&
                        failure([&] { fm.getSubSamplingSection(0); }) != "Sub-sampling section not found") {
                        out += "refused sub-sampling section held; ";
                    }
                }
                return out;
            });
            EXPECT_EQ(problems, "");
        }
    }
}

// The filter state file beside the store is read as a property file: refused the same way.
TEST_F(StoreOddFiles, AStateFileThatIsNoRegularFileIsRefused) {
    fs::create_directories(store());
    const fs::path state = store() / "state.json";
    for (OddFile kind : testsupport::allOddFiles()) {
        SCOPED_TRACE(testsupport::nameOf(kind));
        ASSERT_EQ(testsupport::makeOddFile(state, kind), "");
        const std::string thrown = testsupport::runInChildWithin(
            kBound, [&] { return failure([&] { properties::createFromPath(state.string()); }); });
        EXPECT_EQ(thrown, "Failed to open property file " + state.string() + ": " + testsupport::kindTextOf(kind));
    }
}

// A filter.bin far beyond any filter (1 GiB, sparse) in slot 1: the start refuses it
// unread, naming the slot, the size and the bound, serves the other slots, and neither
// takes minutes nor holds the file in memory; the updater pays for it no more than the
// population does.
TEST_F(StoreOddFiles, AHugeFilterFileIsRefusedUnreadAndTheOtherSlotsServed) {
    fillStore();
    const fs::path huge = slotDir(1) / "filter.bin";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
    }
    const std::string refusal = "Slot 1: cannot load " + huge.string() +
                                ": its 1073741824 bytes are more than the 268435456 bytes a filter file may hold";
    const auto bound = std::chrono::seconds(20);  // generous; reading it took minutes
    for (const std::vector<int32_t>& factors : {std::vector<int32_t>{}, std::vector<int32_t>{2}}) {
        SCOPED_TRACE(factors.empty() ? "without factors" : "with the updater");
        LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        FilterManager fm(storeConfig(store(), false, factors));
        fm.populateFromFilterStore();
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
        EXPECT_TRUE(fm.hasSlot(0));
        EXPECT_FALSE(fm.hasSlot(1));
        EXPECT_EQ(fm.getFilterInSlot(0)->info().name(), "s0");
        const std::vector<Record> records = log.take();
        EXPECT_TRUE(loggedWith(records, orvan::log::ERROR, refusal)) << ::testing::PrintToString(records);
        EXPECT_EQ(fs::file_size(huge), uint64_t(1) << 30);

        // The peak of a child that starts over the store, against its parent's resident
        // size at the fork: the file's gigabyte must never be in memory.
        long parentKiB = 0;
        {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmRSS:", 0) == 0) parentKiB = std::stol(line.substr(6));
            }
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(120);
            FilterManager started(storeConfig(store(), false, factors));
            started.populateFromFilterStore();
            ::_exit(started.hasSlot(0) && !started.hasSlot(1) ? 0 : 1);
        }
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_LT(usage.ru_maxrss - parentKiB, 256L * 1024) << "peak " << usage.ru_maxrss << " KiB, parent "
                                                            << parentKiB << " KiB";
    }
}

// A filter.bin of exactly the bound is a file the readers take in (its bytes are read and
// judged), and one byte more is refused unread by each of them: the load hook, the
// population's account of why a load failed, and the digest the updater compares. The
// files are sparse, so only the hook's reads (its own and the population's), which hold
// the bound's bytes, cost memory, and that only for the moment.
TEST_F(StoreOddFiles, AFilterFileOfExactlyTheBoundIsReadAndOneByteMoreIsNot) {
    fillStore();
    const fs::path file = slotDir(1) / "filter.bin";
    const std::string oversized = "bytes a filter file may hold";
    struct Row {
        uint64_t size;
        bool refused;
    };
    for (const Row& row : {Row{filter::kMaxFilterFileBytes, false}, Row{filter::kMaxFilterFileBytes + 1, true}}) {
        SCOPED_TRACE(testing::Message() << row.size << " bytes");
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(row.size)), 0);
            ::close(fd);
        }
        const std::string size = std::to_string(row.size);
        const std::string refusal = "its " + size + " bytes are more than the 268435456 " + oversized;

        // Zeros hold no filter either way; what differs is whether they were read.
        std::string thrown = "<nothing thrown>";
        try {
            filter::makeDefaultLoadSaveHook(false, false)->load(file.string());
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        if (row.refused) {
            EXPECT_EQ(thrown, file.string() + ": " + refusal);
        } else {
            EXPECT_EQ(thrown.find(oversized), std::string::npos) << thrown;
            EXPECT_NE(thrown, "<nothing thrown>");
        }

        LogCapture log;
        FilterManager fm(storeConfig(store()));
        fm.populateFromFilterStore();
        EXPECT_TRUE(fm.hasSlot(0));
        EXPECT_FALSE(fm.hasSlot(1));
        const std::string cause = row.refused ? refusal : "no read error; its " + size + " bytes do not hold a filter";
        const std::vector<Record> records = log.take();
        EXPECT_TRUE(loggedWith(records, orvan::log::ERROR, "Slot 1: cannot load " + file.string() + ": " + cause))
            << ::testing::PrintToString(records);

        EXPECT_EQ(filter::fileDigestAt(AT_FDCWD, file.string()).size(), row.refused ? 0u : 64u);
    }
}

}  // namespace

}  // namespace store_odd_files_test
