// Every write of a slot killed at each of its file calls in turn: the store with and
// without a backup, the description update, a section store, a delete, and the
// conversion tool's blob-directory output. One run of each is traced first to count its
// calls; then, for every call N, a child that dies at call N leaves the files, a start
// (a new manager over the store, which runs the updater, then a population) reads them,
// and what it finds must be the whole old slot or the whole new one: filter, JSON twin,
// section overrides, sub-sampling section, every file in the slot directory, and no
// temporary file or directory anywhere.
#include "common/AtomicFile.h"
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/FileCallSeam.h"
#include "tests/support/FileFaults.h"
#include "tests/support/Files.h"
#include "tests/support/Interrupt.h"
#include "tests/support/TempDir.h"
#include "tools/transcode/QvdspBlobs.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace store_kill_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;

// A live FIIR filter at each rate (two channels; FIIR has no cross cells), pre-delayed
// (its energy late in the taps), that the sub-sampling design accepts.
FilterSlot liveSlot(const std::string& name, float seed, std::vector<int> rates = {48000}) {
    FilterSlot slot;
    slot.mutable_info()->set_name(name);
    auto& section = (*slot.mutable_sections())[0];
    section.set_disposition(oxi::endpoint::SECTION_DISPOSITION_LIVE);
    section.set_filter_type(oxi::endpoint::FIIR_FILTER);
    for (int rate : rates) {
        auto& matrix = (*section.mutable_rates())[rate];
        for (int c = 0; c < 2; ++c) {
            auto* cell = matrix.add_cells();
            cell->set_input_idx(c);
            cell->set_output_idx(c);
            auto* fir = cell->mutable_fiir()->mutable_fir();
            for (int t = 0; t < 300; ++t) {
                fir->add_fir_taps(t < 200 ? 0.0f : seed * static_cast<float>(300 - t) / (100.0f + c + rate / 48000.0f));
            }
            cell->mutable_fiir()->mutable_iir()->add_biquads()->set_b0(1.0f);
        }
    }
    return slot;
}

FilterSection overrideSection(int inputs) {
    FilterSection section;
    section.set_filter_type(oxi::endpoint::IIR_FILTER);
    section.set_num_inputs(inputs);
    section.set_num_outputs(inputs);
    return section;
}

std::string bytesOf(const google::protobuf::Message& message) {
    std::string out;
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
    coded.Trim();
    return out;
}

FilterManager::Config config(const fs::path& store) { return filterstore_test::storeConfig(store, true, {2}); }

// Every file and directory below dir with its content, the JSON twin by what it holds
// (the printer's map order is not fixed), temporaries marked.
std::string filesBelow(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        const std::string relative = fs::relative(it->path(), dir).string();
        if (utils::AtomicFile::isTemporaryName(name)) {
            files[relative] = "TEMPORARY";
        } else if (it->is_directory()) {
            files[relative] = "directory";
        } else if (it->is_fifo()) {
            files[relative] = "FIFO";
        } else if (name == "filter.json") {
            FilterSlot parsed;
            files[relative] = google::protobuf::util::JsonStringToMessage(testsupport::readFile(it->path()), &parsed).ok()
                                  ? "twin of " + bytesOf(parsed)
                                  : "broken twin";
        } else {
            files[relative] = testsupport::readFile(it->path());
        }
    }
    std::string out;
    for (const auto& f : files) out += f.first + "=" + std::to_string(std::hash<std::string>()(f.second)) + "\n";
    return out;
}

// What a start finds: the slot in memory and every file of the store.
std::string startOver(const fs::path& store) {
    FilterManager fm(config(store));
    fm.populateFromFilterStore();
    std::string out;
    if (!fm.hasSlot(0)) {
        out = "no slot 0\n";
    } else {
        out = "filter " + std::to_string(std::hash<std::string>()(bytesOf(*fm.getFilterInSlot(0)))) + "\n";
        for (int s = 1; s < 4; ++s) {
            try {
                out += "section " + std::to_string(s) + " " + std::to_string(std::hash<std::string>()(bytesOf(*fm.getSection(0, s)))) + "\n";
            } catch (const std::exception&) {
            }
        }
        try {
            out += "sub-sampling " + std::to_string(std::hash<std::string>()(bytesOf(*fm.getSubSamplingSection(0)))) + "\n";
        } catch (const std::exception&) {
            out += "no sub-sampling\n";
        }
    }
    return out + filesBelow(store);
}

// Moves every file below dir back by a minute, so that which section overrides count
// (not older than their filter, in whole seconds) does not hang on the clock.
void age(const fs::path& dir) {
    std::error_code ec;
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) fs::last_write_time(it->path(), past, ec);
    }
}

// A copy of a store with every file's modification time: a fresh old slot for each kill
// point without building it again.
void copyStore(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path copy = to / fs::relative(it->path(), from);
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), copy);
        } else if (it->is_directory()) {
            fs::create_directory(copy);
        } else if (it->is_fifo()) {
            ASSERT_EQ(::mkfifo(copy.c_str(), 0644), 0);
        } else {
            fs::copy_file(it->path(), copy);
        }
    }
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink()) {
            fs::last_write_time(to / fs::relative(it->path(), from), it->last_write_time());
        }
    }
}

struct Row {
    const char* what;
    std::function<void(const fs::path& store)> setUp;
    std::function<void(const fs::path& store)> write;
    std::function<std::string(const fs::path& store)> read;
    // The write is refused (its error names this entry) and the store stays the old one.
    const char* refusedFor = nullptr;
};

// Runs the write in a child armed to die at call killAt (0: never) and answers the
// number of calls it made, or -1 when it did not end as expected.
long runChild(const Row& row, const fs::path& store, uint64_t killAt) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        uint64_t calls = 0;
        try {
            testsupport::armFileCalls(killAt);
            row.write(store);
            calls = testsupport::disarmFileCalls();
        } catch (...) {
            testsupport::disarmFileCalls();
            ::_exit(3);
        }
        if (::write(fds[1], &calls, sizeof calls) != sizeof calls) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    uint64_t calls = 0;
    const bool answered = ::read(fds[0], &calls, sizeof calls) == sizeof calls;
    ::close(fds[0]);
    const int status = testsupport::waitForExit(pid);
    if (killAt == 0) return answered && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<long>(calls) : -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : -1;
}

class StoreKill : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qvdsp_lib_init(nullptr); }
    testsupport::TempDir dir_;
};

TEST_F(StoreKill, EveryKilledWriteLeavesTheWholeOldOrTheWholeNewSlot) {
    const FilterSlot a = liveSlot("a", 0.5f);
    const FilterSlot b = liveSlot("b", -0.75f);
    auto storeA = [&](const fs::path& store) {
        FilterManager fm(config(store));
        fm.storeFilterSlot(0, std::make_shared<FilterSlot>(a), nullptr, "");
        fm.storeSection(0, 1, std::make_shared<FilterSection>(overrideSection(2)));
        fm.storeSection(0, 3, std::make_shared<FilterSection>(overrideSection(3)));
        age(store);
    };
    auto withManager = [](const std::function<void(FilterManager&)>& write) {
        return [write](const fs::path& store) {
            FilterManager fm(config(store));
            fm.populateFromFilterStore();
            write(fm);
        };
    };
    const fs::path blobs = "blobs";
    // A store of b into a slot that holds an entry the slot's change cannot carry over,
    // answered with the refusal.
    auto refusedStore = [&](const char* entry) {
        return withManager([&, entry](FilterManager& fm) {
            try {
                fm.storeFilterSlot(0, std::make_shared<FilterSlot>(b), nullptr, "");
            } catch (const std::exception& e) {
                if (std::string(e.what()).find(entry) != std::string::npos) return;
                throw;
            }
            throw std::runtime_error("not refused");
        });
    };
    const std::vector<Row> rows = {
        {"store beside a FIFO",
         [&](const fs::path& store) {
             storeA(store);
             ASSERT_EQ(::mkfifo((store / "0" / "notes.fifo").c_str(), 0644), 0);
         },
         refusedStore("notes.fifo"), startOver, "notes.fifo"},
        {"store beside a subdirectory",
         [&](const fs::path& store) {
             storeA(store);
             fs::create_directories(store / "0" / "extra");
             std::ofstream(store / "0" / "extra" / "kept.txt") << "the user's";
         },
         refusedStore("extra"), startOver, "extra"},
        {"store", storeA,
         withManager([&](FilterManager& fm) { fm.storeFilterSlot(0, std::make_shared<FilterSlot>(b), nullptr, ""); }),
         startOver},
        {"store with backup", storeA,
         withManager(
             [&](FilterManager& fm) { fm.storeFilterSlot(0, std::make_shared<FilterSlot>(b), nullptr, "prev.bin"); }),
         startOver},
        {"update", storeA,
         withManager([&](FilterManager& fm) {
             oxi::endpoint::SlotInfoUpdate update;
             update.set_name("renamed");
             update.set_description("after the room was measured again");
             fm.updateSlot(0, update);
         }),
         startOver},
        {"section store", storeA,
         withManager([&](FilterManager& fm) {
             fm.storeSection(0, 2, std::make_shared<FilterSection>(overrideSection(4)));
         }),
         startOver},
        {"delete", storeA, withManager([&](FilterManager& fm) { fm.deleteSlot(0); }), startOver},
        {"blob directory",
         [&](const fs::path& store) {
             fs::create_directories(store / blobs);
             transcode::writeQvdsp((store / blobs).string(), liveSlot("a", 0.5f, {44100, 48000, 96000}), false);
             std::ofstream(store / blobs / "notes.txt") << "kept";
         },
         [&](const fs::path& store) {
             transcode::writeQvdsp((store / blobs).string(), liveSlot("b", -0.75f, {44100, 48000, 96000}), false);
         },
         [&](const fs::path& store) { return filesBelow(store / blobs); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path store = dir_.path() / "store";
        const fs::path old = dir_.path() / "old";
        fs::remove_all(old);
        row.setUp(old);
        copyStore(old, store);
        const std::string before = row.read(store);
        const long calls = runChild(row, store, 0);
        ASSERT_GT(calls, 0) << "the traced run failed";
        const std::string after = row.read(store);
        if (row.refusedFor != nullptr) {
            ASSERT_EQ(before, after) << "a refused store changed the slot";
            ASSERT_NE(after.find(row.refusedFor), std::string::npos) << "the user's entry was removed";
        } else {
            ASSERT_NE(before, after);
        }
        int mixed = 0;
        for (long n = 1; n <= calls; ++n) {
            copyStore(old, store);
            ASSERT_EQ(runChild(row, store, static_cast<uint64_t>(n)), 0) << "call " << n << " of " << calls;
            const std::string found = row.read(store);
            if (found != before && found != after && ++mixed <= 3) {
                ADD_FAILURE() << "killed at call " << n << " of " << calls << ": found\n"
                              << found << "old\n" << before << "new\n" << after;
            }
        }
        EXPECT_EQ(mixed, 0) << "of " << calls << " kill points";
    }
}

// A slot's listing that fails while a store carries its files over (a full descriptor
// table at dup, a read error): the store fails with the system's reason, naming the
// slot's directory, and every file of the slot and the entry in memory are as they were.
TEST_F(StoreKill, AListingThatFailsFailsTheWriteAndChangesNothing) {
    const fs::path store = dir_.path() / "store";
    FilterManager fm(config(store));
    fm.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot("a", 0.5f)), nullptr, "");
    fm.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot("b", -0.75f)), nullptr, "prev.bin");
    fm.storeSection(0, 0, std::make_shared<FilterSection>(overrideSection(2)));
    const std::string before = filesBelow(store);
    ASSERT_NE(before.find("prev.bin"), std::string::npos);
    ASSERT_NE(before.find("section_0.bin"), std::string::npos);
    const struct {
        testsupport::ListingCall call;
        int err;
        const char* what;
    } rows[] = {
        {testsupport::ListingCall::Dup, EMFILE, "dup"},
        {testsupport::ListingCall::Fdopendir, ENOMEM, "fdopendir"},
        {testsupport::ListingCall::Readdir, EIO, "readdir"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::failNextListingCall(row.call, row.err);
        std::string error;
        try {
            fm.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot("c", 0.25f)), nullptr, "");
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_FALSE(testsupport::listingFailurePending());
        EXPECT_NE(error.find(std::error_code(row.err, std::generic_category()).message()), std::string::npos) << error;
        EXPECT_NE(error.find((store / "0").string()), std::string::npos) << error;
        EXPECT_EQ(error.find(".tmp"), std::string::npos) << error;
        EXPECT_EQ(filesBelow(store), before);
        EXPECT_EQ(fm.getFilterInSlot(0)->info().name(), "b");
    }
}

// A full disk at the creation of one file of a store (the filter file or its twin): the
// store fails with a text that names the slot's own path of that file once, with the
// system's reason once, logs the same at ERROR, and changes nothing.
TEST_F(StoreKill, AFileThatCannotBeCreatedIsNamedOnceByItsSlotPath) {
    const fs::path store = dir_.path() / "store";
    FilterManager fm(config(store));
    fm.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot("a", 0.5f)), nullptr, "");
    const std::string before = filesBelow(store);
    const std::string full = std::error_code(ENOSPC, std::generic_category()).message();
    for (const char* file : {"filter.json", "filter.bin"}) {
        SCOPED_TRACE(file);
        const std::string path = (store / "0" / file).string();
        filterstore_test::LogCapture log;
        testsupport::failNextCreatingOpen((std::string(".") + file + ".tmp").c_str(), ENOSPC);
        std::string error;
        try {
            fm.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot("b", -0.75f)), nullptr, "");
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_FALSE(testsupport::creatingOpenFailurePending());
        EXPECT_EQ(error, "Failed to open output file: " + path + ": " + full);
        bool logged = false;
        for (const filterstore_test::Record& r : log.take()) {
            logged = logged || (r.level == orvan::log::ERROR && r.message == "Slot 0: cannot write " + path + ": " + full);
        }
        EXPECT_TRUE(logged);
        EXPECT_EQ(filesBelow(store), before);
        EXPECT_EQ(fm.getFilterInSlot(0)->info().name(), "a");
    }
}

// A delete the store refuses changes nothing: the slot stays in memory and on disk.
// Rows: locks refused (ENOLCK, as on a file system without them) and a read-only store
// (in a child, whose mount namespace goes with it; skipped where it cannot mount).
TEST_F(StoreKill, ARefusedDeleteChangesNothing) {
    const fs::path store = dir_.path() / "store";
    {
        FilterManager writer(config(store));
        writer.storeFilterSlot(0, std::make_shared<FilterSlot>(liveSlot("a", 0.5f)), nullptr, "");
    }
    const std::string before = filesBelow(store);
    auto refusedDelete = [&](const std::function<void()>& refuse) -> std::string {
        FilterManager fm(config(store));
        fm.populateFromFilterStore();
        refuse();
        std::string error;
        try {
            fm.deleteSlot(0);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::string problems;
        if (error.empty()) problems += "the delete did not fail; ";
        if (!fm.hasSlot(0)) problems += "memory has no slot 0; ";
        if (filesBelow(store) != before) problems += "the files changed; ";
        fm.populateFromFilterStore();
        if (!fm.hasSlot(0)) problems += "a population finds no slot 0; ";
        return problems.empty() ? std::string() : problems + "(" + error + ")";
    };
    EXPECT_EQ(refusedDelete([] { testsupport::failNextListingCall(testsupport::ListingCall::Flock, ENOLCK); }), "");
    EXPECT_FALSE(testsupport::listingFailurePending());

    const std::string readOnly = testsupport::runInChild([&]() -> std::string {
        if (!testsupport::mountReadOnly(store)) return "skip";
        return refusedDelete([] {});
    });
    if (readOnly == "skip") {
        std::cout << "read-only row skipped: this process may not mount\n";
    } else {
        EXPECT_EQ(readOnly, "");
    }
}

}  // namespace

}  // namespace store_kill_test
