// Parsing and serialising a large FIR slot: one section of 8x8 cells with 65536
// taps each (16 MiB of coefficients), as a filter file of that size is read at
// start-up and written on every slot update.
#include "oxi/endpoint/filter_slot.pb.h"
#include "oxi/endpoint/wire.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace ep = oxi::endpoint;

// Builds one deterministic filter slot and times turning it into wire bytes and back. The slot is
// made on the first call to largeFirSlot and shared read-only by both benchmarks; the parse
// benchmark serialises it once before its loop to get its input. Both rates count wire bytes, so
// they can be compared directly.
constexpr int kChannels = 8;
constexpr int kTaps = 65536;

// Both callers fetch the slot ahead of their timed loops, so the cost of building it stays out of
// the results.
const ep::FilterSlot& largeFirSlot() {
    static const ep::FilterSlot slot = [] {
        ep::FilterSlot s;
        s.mutable_info()->set_slot_index(1);
        s.mutable_info()->set_num_inputs(kChannels);
        s.mutable_info()->set_num_outputs(kChannels);
        ep::FilterSection& section = (*s.mutable_sections())[0];
        section.set_disposition(ep::SECTION_DISPOSITION_LIVE);
        section.set_filter_type(ep::FIR_FILTER);
        section.set_num_inputs(kChannels);
        section.set_num_outputs(kChannels);
        ep::FilterMatrix& matrix = (*section.mutable_rates())[48000];
        for (int in = 0; in < kChannels; ++in) {
            for (int out = 0; out < kChannels; ++out) {
                ep::FilterCell* cell = matrix.add_cells();
                cell->set_input_idx(in);
                cell->set_output_idx(out);
                ep::FIR* fir = cell->mutable_fir();
                fir->mutable_info()->set_num_fir_taps(kTaps);
                auto* taps = fir->mutable_fir_taps();
                taps->Reserve(kTaps);
                for (int t = 0; t < kTaps; ++t) {
                    // Values stay within 0 to 0.999: t = 200, in = 1, out = 2 gives 1405 % 1000 =
                    // 405, so 0.405.
                    taps->Add(static_cast<float>((t * 7 + in * 3 + out) % 1000) * 1e-3f);
                }
            }
        }
        return s;
    }();
    return slot;
}

void BM_SerialiseLargeFirSlot(benchmark::State& state) {
    const ep::FilterSlot& slot = largeFirSlot();
    size_t size = 0;
    for (auto _ : state) {
        std::string bytes = ep::wire::serialize(slot);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_SerialiseLargeFirSlot)->Unit(benchmark::kMillisecond);

void BM_ParseLargeFirSlot(benchmark::State& state) {
    const std::string bytes = ep::wire::serialize(largeFirSlot());
    for (auto _ : state) {
        // A new message per pass keeps data from an earlier parse and its already allocated
        // storage out of the measurement; freeing it is timed too.
        ep::FilterSlot parsed;
        if (!ep::wire::parse(bytes, parsed)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(parsed.sections().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseLargeFirSlot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
