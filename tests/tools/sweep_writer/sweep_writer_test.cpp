// nxdsp_sweep_writer run as a process: a refused setting is named with its allowed
// range and no file is left behind; settings at the ends of their ranges are written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Runs the writer as a child process for each case and checks its exit status, the text on both
// streams and the file it leaves. The messages are compared whole, so a changed limit, default or
// wording in the tool needs the same change in the tables here. Cases within a test share one
// output path, so what one run leaves behind is seen by the next.
struct WriterRun {
    int status;
    std::string out;
    std::string err;
};

// The quotes keep an output path with spaces in one piece, while args stays bare because it may
// hold several options.
WriterRun writer(const fs::path& output, const std::string& args) {
    testsupport::ChildProgram child(NXDSP_SWEEP_WRITER_BIN, "-o '" + output.string() + "' " + args);
    const int status = child.wait();
    return {status, child.out(), child.err()};
}

TEST(SweepWriter, RefusedSettingsNameTheOptionAndItsRange) {
    struct Case {
        const char* args;
        const char* message;
    };
    // Limits follow from the other settings. The start may reach half the rate, 22050 Hz at 44100,
    // and the length runs from 0.1 s to 15 s, so 4799 is one sample short at 48000 Hz and 1440001
    // one too many at 96000. Defaults are checked too: a start of 24000 meets the default end of
    // 24000, and the default tail of 300 doesn't fit a 200 Hz band.
    const std::vector<Case> cases = {
        {"-r 8000", "--rate 8000 is out of range: 22050 to 384000 Hz (0 = 48000)"},
        {"-r 400000", "--rate 400000 is out of range: 22050 to 384000 Hz (0 = 48000)"},
        {"--start -5", "--start -5 is out of range: above 0 up to 24000 Hz at 48000 Hz (0 = 10)"},
        {"-r 44100 --start 30000", "--start 30000 is out of range: above 0 up to 22050 Hz at 44100 Hz (0 = 10)"},
        {"--start 100 --end 50", "--end 50 is out of range: above the start frequency 100 Hz (0 = 24000)"},
        {"--start 24000", "--start 24000 is out of range: below the end frequency 24000 Hz"},
        {"--tail -1", "--tail -1 is out of range: 0 or more Hz (0 = 300)"},
        {"--start 1000 --end 1200", "--tail 300 is out of range: below the swept band, end minus start = 200 Hz"},
        {"-n 4799", "--length 4799 is out of range: 4800 to 720000 samples at 48000 Hz (0.1 s to 15 s; 0 = 5 s)"},
        {"-r 96000 -n 1440001",
         "--length 1440001 is out of range: 9600 to 1440000 samples at 96000 Hz (0.1 s to 15 s; 0 = 5 s)"},
    };
    testsupport::TempDir dir;
    const fs::path output = dir.path() / "sweep.f32";
    for (const Case& c : cases) {
        const WriterRun run = writer(output, c.args);
        EXPECT_EQ(run.status, 1) << c.args;
        EXPECT_EQ(run.err, std::string("sweep settings refused: ") + c.message + "\n") << c.args;
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_FALSE(fs::exists(output)) << c.args;
        // A leftover partial file under the temporary name counts as a failure too.
        EXPECT_FALSE(fs::exists(output.string() + ".tmp")) << c.args;
    }
}

TEST(SweepWriter, SettingsAtTheEndsOfTheirRangesAreWritten) {
    struct Case {
        const char* args;
        int samples;
        int rate;
    };
    // No options means 5 s at 48000 Hz, so 240000 samples; 2205 and 38400 are 0.1 s at their
    // rates. The last row has a band of 1 Hz, which a tail of 0.5 still fits.
    const std::vector<Case> cases = {
        {"", 240000, 48000},
        {"-r 22050 -n 2205", 2205, 22050},
        {"-r 384000 -n 38400 --end 192000 --tail 1", 38400, 384000},
        {"--start 24000 --end 24001 --tail 0.5", 240000, 48000},
    };
    testsupport::TempDir dir;
    const fs::path output = dir.path() / "sweep.f32";
    for (const Case& c : cases) {
        const WriterRun run = writer(output, c.args);
        ASSERT_EQ(run.status, 0) << c.args << ": " << run.err;
        EXPECT_EQ(run.out, output.string() + ": " + std::to_string(c.samples) + " samples at " +
                               std::to_string(c.rate) + " Hz\n")
            << c.args;
        // Four bytes per sample with nothing added: 240000 samples give 960000 bytes. The next run
        // must replace that file, as its 2205 samples have to give 8820.
        EXPECT_EQ(fs::file_size(output), static_cast<uintmax_t>(c.samples) * 4) << c.args;
    }
}

// A short sweep over a narrow band with a soft start leaves the generator nothing to
// grow: each setting is in range, so the refusal says what to change instead.
TEST(SweepWriter, InRangeSettingsTheGeneratorCannotMakeSayWhatToChange) {
    testsupport::TempDir dir;
    const fs::path output = dir.path() / "sweep.f32";
    // The band is 0.1 Hz, the tail of 0.05 lies below it and 4800 is the shortest length at 48000
    // Hz, so no single range check refuses the run.
    const WriterRun run = writer(output, "--start 1000 --end 1000.1 --tail 0.05 -n 4800 -s");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "sweep settings refused (status 0x1003): the band from 1000 to 1000.1 Hz is too narrow for the soft "
              "start; use a wider band, a longer --length or no --soft-start\n");
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
