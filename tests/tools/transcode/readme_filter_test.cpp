// The README's filter-file reference as a user follows it: its example FIR-only slot and
// its recipe from raw float impulse responses go through vantrel_transcode into the
// filter store (which loads them as slots) and through the runtime's converter (the
// blob conversion that refuses a FIIR cell without its IIR part at activation), without
// a warning, and the taps that arrive are the designer's, cut only where the recipe says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/filterstore/FilterManager.h"
#include "tests/tools/transcode/Fixtures.h"

namespace {

using namespace transcode_test;
namespace fs = std::filesystem;
namespace ep = oxi::endpoint;

// The block between the README's markers, its 4-space indentation removed.
std::string readmeBlock(const std::string& marker) {
    const std::string readme = readBytes(fs::path(VANTREL_SOURCE_DIR) / "README.md");
    const std::string open = "<!-- " + marker + " -->\n";
    const size_t begin = readme.find(open);
    const size_t end = readme.find("<!-- /", begin);
    if (begin == std::string::npos || end == std::string::npos) return std::string();
    std::string block;
    size_t at = begin + open.size();
    while (at < end) {
        size_t next = readme.find('\n', at);
        std::string line = readme.substr(at, next - at);
        block += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
        at = next + 1;
    }
    return block;
}

// Runs a bash script in dir with the environment given on top of the test's.
ToolRun runScript(const fs::path& dir, const std::string& script, const std::string& environment) {
    const fs::path file = dir / "recipe.sh";
    writeBytes(file, "set -euo pipefail\ncd " + shellQuote(dir.string()) + "\n" + environment + "\n" + script);
    ToolRun run;
    utils::Process::Options options;
    options.readStdout = [&](const char* bytes, size_t n) { run.out.append(bytes, n); };
    options.readStderr = [&](const char* bytes, size_t n) { run.err.append(bytes, n); };
    {
        utils::Process process("exec bash " + shellQuote(file.string()), options);
        run.status = process.getExitStatus();
        process.waitForOutput(std::chrono::milliseconds(60000));
    }
    return run;
}

// A designer's impulse response: a delayed, decaying, ringing response with pre-ringing,
// energy some 15 ms in, as raw 32-bit floats.
std::vector<float> designedResponse(size_t taps, double seed) {
    std::vector<float> h(taps);
    for (size_t n = 0; n < taps; ++n) {
        const double t = static_cast<double>(n) - 720.0;
        h[n] = static_cast<float>(std::exp(-std::fabs(t) / 300.0) * std::cos(0.07 * t + seed) * 0.8);
    }
    return h;
}

void writeRaw(const fs::path& path, const std::vector<float>& taps) {
    writeBytes(path, std::string(reinterpret_cast<const char*>(taps.data()), taps.size() * sizeof(float)));
}

// The store's slot as loaded: each FIIR cell's taps, and one silent IIR section.
std::vector<std::vector<float>> storedCells(const fs::path& store, int32_t slot) {
    filter::FilterManager manager(2, store.string(), true);
    manager.populateFromFilterStore();
    const auto filter = manager.getFilterInSlot(slot);
    std::vector<std::vector<float>> cells;
    if (!filter) {
        ADD_FAILURE() << "the store did not load slot " << slot;
        return cells;
    }
    const ep::FilterSection& live = filter->sections().at(0);
    EXPECT_EQ(live.filter_type(), ep::FIIR_FILTER);
    for (const ep::FilterCell& cell : live.rates().at(48000).cells()) {
        EXPECT_EQ(cell.input_idx(), cell.output_idx());
        EXPECT_EQ(cell.fiir().iir().biquads_size(), 1);
        const ep::Biquad& b = cell.fiir().iir().biquads(0);
        EXPECT_TRUE(b.a1() == 0 && b.a2() == 0 && b.b0() == 0 && b.b1() == 0 && b.b2() == 0);
        cells.emplace_back(cell.fiir().fir().fir_taps().begin(), cell.fiir().fir().fir_taps().end());
    }
    return cells;
}

class ReadmeFilter : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "store" / "0");
        fs::create_directories(dir_.path() / "store" / "1");
        fs::create_directories(dir_.path() / "bin");
        // The recipe names the tool as an installed one: by name, on the PATH.
        const fs::path tool = dir_.path() / "bin" / "vantrel_transcode";
        writeBytes(tool, "#!/bin/sh\nexec " + testsupport::emulatorPrefix() + shellQuote(VANTREL_TRANSCODE_BIN) +
                             " \"$@\"\n");
        ::chmod(tool.c_str(), 0755);
    }
    // Converts a slot for the store and into runtime blobs: both without a word.
    void storeAndConvert(const fs::path& json, int32_t slot) {
        const fs::path target = dir_.path() / "store" / std::to_string(slot) / "filter.bin";
        const ToolRun stored = runTool({"-i", json.string(), "-o", target.string(), "-f", "vantrel"});
        EXPECT_EQ(stored.status, 0) << stored.err;
        EXPECT_EQ(stored.err, "");
        const ToolRun blobs =
            runTool({"-i", json.string(), "-o", (dir_.path() / ("blobs" + std::to_string(slot))).string(), "-f", "qvdsp"});
        EXPECT_EQ(blobs.status, 0) << blobs.err;
        EXPECT_EQ(blobs.err, "");
    }
    testsupport::TempDir dir_;
};

TEST_F(ReadmeFilter, ExampleSlotConvertsAndLoadsIntoTheStore) {
    const std::string example = readmeBlock("example:fir-only-slot");
    ASSERT_FALSE(example.empty()) << "README.md has no example:fir-only-slot block";
    const fs::path json = dir_.path() / "example.json";
    writeBytes(json, example);
    storeAndConvert(json, 0);
    const auto cells = storedCells(dir_.path() / "store", 0);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0], (std::vector<float>{0.9f, 0.05f, -0.02f, 0.01f}));
    EXPECT_EQ(cells[1], (std::vector<float>{0.85f, 0.07f, -0.03f, 0.0f}));
}

TEST_F(ReadmeFilter, RecipeTakesRawImpulseResponsesIntoTheStore) {
    const std::string recipe = readmeBlock("recipe:fir-only-from-raw");
    ASSERT_FALSE(recipe.empty()) << "README.md has no recipe:fir-only-from-raw block";
    const std::vector<float> left = designedResponse(2048, 0.0);
    const std::vector<float> right = designedResponse(1500, 1.0);
    const std::vector<float> longer = designedResponse(3000, 2.0);
    writeRaw(dir_.path() / "left.raw", left);
    writeRaw(dir_.path() / "right.raw", right);
    writeRaw(dir_.path() / "long.raw", longer);
    const std::string path = "export PATH=" + shellQuote((dir_.path() / "bin").string()) + ":\"$PATH\"";

    // Within the limit: every tap as designed, bit for bit.
    ToolRun run = runScript(dir_.path(), recipe, path + "\nIR_FILES='left.raw right.raw' RATE=48000 MAX_TAPS=2048");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    fs::rename(dir_.path() / "room.bin", dir_.path() / "store" / "0" / "filter.bin");
    storeAndConvert(dir_.path() / "room.json", 1);
    const auto cells = storedCells(dir_.path() / "store", 0);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0], left);
    EXPECT_EQ(cells[1], right);

    // Beyond it: cut to the limit, and said so.
    run = runScript(dir_.path(), recipe, path + "\nIR_FILES='long.raw' RATE=48000 MAX_TAPS=1024");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "long.raw: 3000 taps, cut to 1024\n");
    fs::rename(dir_.path() / "room.bin", dir_.path() / "store" / "1" / "filter.bin");
    const auto cut = storedCells(dir_.path() / "store", 1);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], std::vector<float>(longer.begin(), longer.begin() + 1024));
}

}  // namespace
