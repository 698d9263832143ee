// The conversion tool's costly paths next to their floor in the same run:
// - JSON to wire and back for an 8 x 8 dual-rate slot of 8192 taps per cell, through the
//   tool's readFilter/renderFilter and through the protobuf library's parse and print
//   calls alone (the tool should stay within 1.5 times the library);
// - the C header of a 4 MiB blob (24 MiB of text) written through writeQvdspBlob, and
//   the same text written from a ready buffer through the same file writer (the tool
//   should stay within 2 times).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <system_error>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "tools/transcode/Formats.h"
#include "tools/transcode/OutputFile.h"
#include "tools/transcode/QvdspBlobs.h"

namespace {

namespace ep = oxi::endpoint;
namespace fs = std::filesystem;
using transcode::FilterFormat;

// Times the conversion tool's routines beside the bare library or file-writing work on the same
// data. One large filter slot and one pseudo-random blob serve as input; they and the slot's JSON
// and wire forms are built on first use and then shared through function statics. Benchmarks
// therefore call these accessors before their loops, or the first iteration would pay for building
// the data. The JSON and wire pairs run in both directions, and the header pair writes into a
// scratch directory that lasts until exit.
ep::FilterSlot drfirSlot() {
    ep::FilterSlot slot;
    ep::FilterSection& s = (*slot.mutable_sections())[0];
    s.set_disposition(ep::SECTION_DISPOSITION_LIVE);
    s.set_filter_type(ep::DUAL_RATE_FILTER);
    ep::FilterMatrix& m = (*s.mutable_rates())[48000];
    uint32_t seed = 12345;
    for (int in = 0; in < 8; ++in) {
        for (int out = 0; out < 8; ++out) {
            ep::FilterCell* c = m.add_cells();
            c->set_input_idx(in);
            c->set_output_idx(out);
            ep::FIR* lo = c->mutable_drfir()->mutable_fir_lo();
            for (int t = 0; t < 8192; ++t) {
                // The seed runs on across cells, so their taps differ; 64 cells of 8192 make
                // 524288 values in [-0.5, 0.5). Only the low-rate part of each cell is filled.
                seed = seed * 1664525u + 1013904223u;
                lo->add_fir_taps(static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
            }
        }
    }
    slot.mutable_info()->set_name("bench");
    return slot;
}

const ep::FilterSlot& slot() {
    static const ep::FilterSlot s = drfirSlot();
    return s;
}

const std::string& slotJson() {
    // Rendered by the tool itself, so the tool's and the library's parsing benchmarks read exactly
    // the same text.
    static const std::string json = transcode::renderFilter(FilterFormat::Json, slot(), false);
    return json;
}

const std::string& slotWire() {
    static const std::string wire = transcode::renderFilter(FilterFormat::Wire, slot(), false);
    return wire;
}

void BM_ToolJsonToWire(benchmark::State& state) {
    slotJson();
    for (auto _ : state) {
        // The stream takes its own copy of the JSON on every iteration, and that copy counts
        // towards the tool's time; the library benchmark parses the string directly.
        std::istringstream in(slotJson());
        const ep::FilterSlot s = transcode::readFilter(in, FilterFormat::Json);
        benchmark::DoNotOptimize(transcode::renderFilter(FilterFormat::Wire, s, false));
    }
    // All four JSON and wire benchmarks count the JSON's size, whichever way they convert, so
    // their byte rates can be compared with one another.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * slotJson().size()));
}

void BM_LibraryJsonToWire(benchmark::State& state) {
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    slotJson();
    for (auto _ : state) {
        ep::FilterSlot s;
        if (!google::protobuf::util::JsonStringToMessage(slotJson(), &s, options).ok()) state.SkipWithError("parse");
        std::string wire;
        s.SerializeToString(&wire);
        benchmark::DoNotOptimize(wire);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * slotJson().size()));
}

void BM_ToolWireToJson(benchmark::State& state) {
    slotWire();
    // Not an input here: the JSON only supplies the byte count after the loop.
    slotJson();
    for (auto _ : state) {
        std::istringstream in(slotWire());
        const ep::FilterSlot s = transcode::readFilter(in, FilterFormat::Wire);
        benchmark::DoNotOptimize(transcode::renderFilter(FilterFormat::Json, s, false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * slotJson().size()));
}

void BM_LibraryWireToJson(benchmark::State& state) {
    google::protobuf::util::JsonPrintOptions options;
    // These options decide how much text is printed, through indentation, fields at their default
    // value and the spelling of field names. Changing them changes the work of the floor the tool
    // is held against.
    options.add_whitespace = true;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    slotWire();
    slotJson();
    for (auto _ : state) {
        ep::FilterSlot s;
        if (!s.ParseFromString(slotWire())) state.SkipWithError("parse");
        std::string json;
        if (!google::protobuf::util::MessageToJsonString(s, &json, options).ok()) state.SkipWithError("print");
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * slotJson().size()));
}

constexpr size_t kBlobSize = 4u << 20;

const std::vector<uint8_t>& blob() {
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kBlobSize);
        uint32_t seed = 99;
        for (uint8_t& byte : v) {
            seed = seed * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of a generator that wraps at 2^32 repeat
            // after short periods.
            byte = static_cast<uint8_t>(seed >> 24);
        }
        return v;
    }();
    return b;
}

// A scratch directory for the header files, removed at exit.
struct BenchDirectory {
    fs::path path;
    BenchDirectory() {
        std::string tmpl = (fs::temp_directory_path() / "vantrel-transcode-bench-XXXXXX").string();
        // mkdtemp writes the final name into tmpl, so path is set only afterwards. A failure ends
        // the program, as the header benchmarks have nowhere to write.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~BenchDirectory() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal without a filesystem exception,
        // which would end the program if it left a destructor.
        fs::remove_all(path, ignored);
    }
};

const fs::path& benchDirectory() {
    static const BenchDirectory dir;
    return dir.path;
}

void BM_HeaderFromBlob(benchmark::State& state) {
    const ep::FilterSlot s = slot();
    // Generates the blob outside the timed loop; the call inside then only returns a reference.
    blob();
    for (auto _ : state) {
        transcode::writeQvdspBlob(benchDirectory().string(), s, blob(), "live_filter_48000", true);
    }
    // Counts six characters of text per blob byte, so 4 MiB stands for 24 MiB. This is the nominal
    // size, while the ready-made benchmark counts its text exactly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 6 * kBlobSize));
}

void BM_HeaderTextReadyMade(benchmark::State& state) {
    // The text is formatted once ahead of the loop, leaving only the file writing to be timed. The
    // same path is written again on every iteration.
    const std::string text = transcode::qvdspHeaderText(slot(), "live_filter_48000", blob());
    const std::string path = (benchDirectory() / "ready_made.h").string();
    for (auto _ : state) {
        transcode::writeOutputFile(path, text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ToolJsonToWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryJsonToWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolWireToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryWireToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderFromBlob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderTextReadyMade)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
