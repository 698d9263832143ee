// Soak of the writers under kill -9: filter store writes (filter.bin, its JSON twin and
// a backup), conversion-tool writes and property saves, each killed at a random moment
// of a loop of large writes, then followed by one more write and a start (a population
// of the store, a load of the property file, a run of the tool reading its own output).
// After every round: every file holds its old or its new content, no temporary file is
// left, and every start succeeds.
//
//   filterstore_durability_soak [rounds=500] [directory]
//
// Rounds go to the three writers in turn. Prints one line per failure and a summary;
// exits 1 when any round failed. Not run by the tests (it takes minutes).
#include "common/AtomicFile.h"
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "common/Properties.h"
#include "tests/support/Files.h"
#include "tests/support/Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using oxi::endpoint::FilterSlot;
using json = nlohmann::json;
using testsupport::killWhileWriting;
using testsupport::readFile;
using testsupport::waitForExit;

// One section of one rate: the JSON printer's text is then the same every time.
FilterSlot bigSlot(const std::string& name, int taps, float seed) {
    FilterSlot slot;
    slot.mutable_info()->set_name(name);
    auto& section = (*slot.mutable_sections())[1];
    section.set_filter_type(oxi::endpoint::FIR_FILTER);
    auto& matrix = (*section.mutable_rates())[48000];
    for (int c = 0; c < 2; ++c) {
        auto* fir = matrix.add_cells()->mutable_fir();
        // With 150,000 taps a seed of 0.25 runs up to about 0.4 and one of 0.75 up to about 0.9,
        // so the soak's two slots have no tap value in common.
        for (int t = 0; t < taps; ++t) fir->add_fir_taps(seed + 1e-6f * static_cast<float>(t));
    }
    return slot;
}

// The interrupted writer, the write after it and the following start all use this one
// configuration; writeJson is what makes filter.json appear beside filter.bin.
FilterManager::Config storeConfig(const fs::path& store) {
    FilterManager::Config c;
    c.numSlots = 2;
    c.storePath = store.string();
    c.readOnly = false;
    c.writeJson = true;
    return c;
}

std::vector<std::string> temporariesBelow(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (utils::AtomicFile::isTemporaryName(it->path().filename().string())) out.push_back(it->path().string());
    }
    return out;
}

// Returns at once with the child's pid; the caller has to wait for it. The child's output goes to
// /dev/null so that it does not mix with the soak's report.
pid_t startTool(const std::string& tool, const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execv wants pointers to writable, null-terminated strings. The copies provide them and
        // stay alive until the program image is replaced.
        std::vector<std::string> copies = args;
        std::vector<char*> argv{const_cast<char*>(tool.c_str())};
        for (auto& a : copies) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Folds both ways of ending into one number, as a shell does: the exit code, or 128 plus the
// signal, so SIGKILL gives 137. A tool that could not be executed gives 127.
int runTool(const std::string& tool, const std::vector<std::string>& args) {
    const int status = waitForExit(startTool(tool, args));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Index 0 or 1 names the same content across slots, bins, jsons, documents and toolOutputs. A
// round passes only if each file on disk equals one of its two references byte for byte, so
// prepare must fill these before the first round.
struct Soak {
    fs::path root;
    std::string tool;
    // The fixed seed repeats the same sequence of delays and choices in every run; where in a
    // write a kill lands still depends on timing.
    std::mt19937 random{20261216};
    int failures = 0;
    int rounds[3] = {0, 0, 0};

    FilterSlot slots[2] = {bigSlot("a", 150000, 0.25f), bigSlot("b", 150000, 0.75f)};
    std::string bins[2];
    std::string jsons[2];
    std::string documents[2];
    std::string toolOutputs[2];

    // Counts failed checks, not failed rounds: one round can add several.
    void fail(const std::string& what, int round) {
        ++failures;
        std::cout << "round " << round << ": " << what << std::endl;
    }

    // For upToMs = 400 the delay lies between 2,000 and 401,999 microseconds. upToMs must be above
    // zero, as it is the divisor of the remainder.
    std::chrono::microseconds killPoint(int upToMs) {
        return std::chrono::microseconds(2000 + random() % (static_cast<unsigned>(upToMs) * 1000));
    }

    // The references come from uninterrupted runs of the writers and the tool, in scratch places
    // apart from the ones under test; only the property documents are composed here. The props and
    // tool directories must already exist.
    void prepare() {
        for (int i = 0; i < 2; ++i) {
            const fs::path scratch = root / ("scratch-" + std::to_string(i));
            FilterManager fm(storeConfig(scratch));
            fm.storeFilterSlot(0, std::make_shared<FilterSlot>(slots[i]), nullptr, "");
            bins[i] = readFile(scratch / "0" / "filter.bin");
            jsons[i] = readFile(scratch / "0" / "filter.json");
            json doc = json::object();
            // Member 5 is 5 in the first document and 10 in the second. Apart from member 0, every
            // member differs, so a mixture of the two would not pass as either.
            for (int m = 0; m < 20000; ++m) doc["member-" + std::to_string(m)] = m * (i + 1);
            // The comparison is by bytes, so the indent of 2 and the final newline have to match
            // what a property save writes.
            documents[i] = json{{"doc", doc}}.dump(2) + "\n";
            // The stream is a temporary that closes at the end of the statement, so the tool
            // started below finds the complete file.
            std::ofstream(root / ("in-" + std::to_string(i) + ".bin")) << bins[i];
            const fs::path out = root / ("tool-" + std::to_string(i) + ".json");
            if (runTool(tool, {"-i", (root / ("in-" + std::to_string(i) + ".bin")).string(), "--in-fmt", "vantrel", "-o",
                               out.string()}) != 0) {
                throw std::runtime_error("the tool does not run");
            }
            toolOutputs[i] = readFile(out);
        }
        // All three targets start out with content 0, so a kill that comes before the first write
        // has finished still finds a valid old file.
        FilterManager fm(storeConfig(root / "store"));
        fm.storeFilterSlot(0, std::make_shared<FilterSlot>(slots[0]), nullptr, "");
        std::ofstream(root / "props" / "p.json") << documents[0];
        std::ofstream(root / "tool" / "filter.json") << toolOutputs[0];
    }

    void storeRound(int round) {
        const fs::path store = root / "store";
        killWhileWriting(
            [&] {
                FilterManager fm(storeConfig(store));
                // This loop has no exit and ends only with the kill. Alternating the two slots
                // makes each write a real change, and round and pass together give each backup a
                // name of its own.
                for (int i = 0;; ++i) {
                    fm.storeFilterSlot(0, std::make_shared<FilterSlot>(slots[i % 2]), nullptr,
                                       "backup-" + std::to_string(round) + "-" + std::to_string(i));
                }
            },
            killPoint(400));
        const std::string bin = readFile(store / "0" / "filter.bin");
        const std::string twin = readFile(store / "0" / "filter.json");
        // The two files are checked separately: a kill between their writes may leave filter.bin
        // of one slot beside filter.json of the other, and that passes.
        if (bin != bins[0] && bin != bins[1]) fail("filter.bin of " + std::to_string(bin.size()) + " bytes", round);
        if (twin != jsons[0] && twin != jsons[1]) fail("filter.json of " + std::to_string(twin.size()) + " bytes", round);
        for (const auto& e : fs::directory_iterator(store / "0")) {
            if (e.path().filename().string().rfind("backup-", 0) != 0) continue;
            const std::string backup = readFile(e.path());
            if (backup != bins[0] && backup != bins[1]) fail("partial backup " + e.path().string(), round);
            // Removing checked backups means each round looks only at its own and the store does
            // not grow over hundreds of rounds.
            fs::remove(e.path());
        }
        // One more write, then a start.
        FilterManager fm(storeConfig(store));
        fm.populateFromFilterStore();
        const int next = static_cast<int>(random() % 2);
        fm.storeFilterSlot(0, std::make_shared<FilterSlot>(slots[next]), nullptr, "");
        // A second manager is needed here: fm already holds the filter in memory, whereas this one
        // can only have it from disk.
        FilterManager started(storeConfig(store));
        started.populateFromFilterStore();
        if (!started.hasSlot(0) ||
            !google::protobuf::util::MessageDifferencer::Equals(*started.getFilterInSlot(0), slots[next])) {
            fail("the store does not start with the last filter written", round);
        }
        // Temporaries are looked for last, after the further write and the start, so one that the
        // kill left behind counts only if it outlives those steps.
        for (const auto& t : temporariesBelow(store)) fail("temporary left: " + t, round);
    }

    void propertyRound(int round) {
        const fs::path file = root / "props" / "p.json";
        killWhileWriting(
            [&] {
                auto tree = properties::createFromPath(file.string());
                for (int i = 0;; ++i) {
                    // The writer is made anew in each pass and destroyed at its end, so the kill
                    // may land in any part of that cycle.
                    auto w = tree->getWriter();
                    properties::set<json>(*w, "doc", json::parse(documents[i % 2]).at("doc"));
                }
            },
            killPoint(150));
        const std::string text = readFile(file);
        if (text != documents[0] && text != documents[1]) fail("p.json of " + std::to_string(text.size()) + " bytes", round);
        // An exception while loading or saving is recorded as a failure of this round, and the
        // soak goes on.
        try {
            auto tree = properties::createFromPath(file.string());
            const int next = static_cast<int>(random() % 2);
            {
                // The block ends the writer before the file is opened again and compared below.
                auto w = tree->getWriter();
                properties::set<json>(*w, "doc", json::parse(documents[next]).at("doc"));
            }
            auto started = properties::createFromPath(file.string());
            if (readFile(file) != documents[next]) fail("the last save is not in the file", round);
        } catch (const std::exception& e) {
            fail(std::string("the property file does not load: ") + e.what(), round);
        }
        for (const auto& t : temporariesBelow(root / "props")) fail("temporary left: " + t, round);
    }

    // Unlike the other two rounds, this one interrupts a single run of a separate program, not a
    // loop of writes, so the tool may already have finished when the signal is sent.
    void toolRound(int round) {
        const fs::path output = root / "tool" / "filter.json";
        const auto args = [&](int i) {
            return std::vector<std::string>{"-i", (root / ("in-" + std::to_string(i) + ".bin")).string(), "--in-fmt",
                                            "vantrel", "-o", output.string()};
        };
        // One run of the tool, killed at a random moment of its life.
        const pid_t pid = startTool(tool, args(static_cast<int>(random() % 2)));
        std::this_thread::sleep_for(killPoint(300));
        ::kill(pid, SIGKILL);
        // Until this wait collects the child its pid cannot be reused, so the kill above cannot
        // hit another process even if the tool ended early.
        waitForExit(pid);
        const std::string text = readFile(output);
        if (text != toolOutputs[0] && text != toolOutputs[1]) {
            fail("tool output of " + std::to_string(text.size()) + " bytes", round);
        }
        const int next = static_cast<int>(random() % 2);
        if (runTool(tool, args(next)) != 0) fail("the tool's next write fails", round);
        if (readFile(output) != toolOutputs[next]) fail("the tool's next write is not in its output", round);
        // The output now serves as input, without --in-fmt. The result goes beside the tool
        // directory, not into it, and so stays out of the search for temporaries.
        if (runTool(tool, {"-i", output.string(), "-o", (root / "readback.json").string()}) != 0) {
            fail("the tool cannot read its output", round);
        }
        for (const auto& t : temporariesBelow(root / "tool")) fail("temporary left: " + t, round);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 500;
    Soak soak;
    soak.tool = VANTREL_TRANSCODE_BIN;
    // The default directory carries the process id, so soaks running at the same time do not share
    // files.
    soak.root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("durability-soak-" + std::to_string(::getpid()));
    fs::create_directories(soak.root / "props");
    fs::create_directories(soak.root / "tool");
    soak.prepare();
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < total; ++round) {
        // With the default of 500 rounds the store and the property file get 167 each and the tool
        // gets 166.
        switch (round % 3) {
            case 0: soak.storeRound(round); break;
            case 1: soak.propertyRound(round); break;
            default: soak.toolRound(round); break;
        }
        ++soak.rounds[round % 3];
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::cout << "kill -9 rounds: " << total << " (store " << soak.rounds[0] << ", property files " << soak.rounds[1]
              << ", conversion tool " << soak.rounds[2] << "), failures: " << soak.failures << ", " << seconds << " s"
              << std::endl;
    // A directory named on the command line is kept for inspection; the default one is deleted
    // even when rounds failed.
    if (argc <= 2) fs::remove_all(soak.root);
    return soak.failures == 0 ? 0 : 1;
}
