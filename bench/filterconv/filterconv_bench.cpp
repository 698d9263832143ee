/*
 * Measures how long live filters take to convert for the DSP runtime and how long a large filter
 * takes to store. Two builders make 8 x 8 slots once, outside the timing, and the conversion
 * benchmarks pass them repeatedly to convertLiveFilter and report the size of the result. The
 * store benchmark writes one slot again and again into a temporary directory and reads the file's
 * size at the end.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "common/filterconv/FilterConverter.h"
#include "common/filterstore/FilterManager.h"
#include "tests/support/TempDir.h"

namespace {

namespace ep = oxi::endpoint;

constexpr int kChannels = 8;
constexpr int kTaps = 4096;

// Appends n taps falling as 1, 1/2, 1/3 and so on, without clearing what the filter already holds.
void fillTaps(ep::FIR* fir, int n) {
  for (int i = 0; i < n; ++i) fir->add_fir_taps(1.0f / static_cast<float>(i + 1));
}

// Layer 1 is filled in all 64 cells but layer 0 only in the 8 where input equals output, so the
// matrix carries (64 + 8) * 4096 = 294,912 taps.
ep::FilterSlot multiRateSlot() {
  ep::FilterSlot slot;
  ep::ResampleCoeffsCommon* r = slot.add_common()->mutable_resample();
  r->set_type(ep::RESAMPLE_TYPE_FIR);
  ep::ResampleStage* stage = r->add_stages();
  stage->set_factor(4);
  fillTaps(stage->mutable_fir(), 64);
  ep::FilterSection& s = (*slot.mutable_sections())[0];
  s.set_disposition(ep::SECTION_DISPOSITION_LIVE);
  s.set_filter_type(ep::MULTI_RATE_FILTER);
  ep::FilterMatrix& m = (*s.mutable_rates())[48000];
  for (int in = 0; in < kChannels; ++in) {
    for (int out = 0; out < kChannels; ++out) {
      ep::FilterCell* c = m.add_cells();
      c->set_input_idx(in);
      c->set_output_idx(out);
      ep::MRFIR* mr = c->mutable_mrfir();
      mr->mutable_info()->set_variant(1);
      // Two layer descriptions go into the info, one for each of the two layers added below.
      mr->mutable_info()->add_layers();
      mr->mutable_info()->add_layers();
      ep::MRFIRLayer* l0 = mr->add_layers();
      ep::MRFIRLayer* l1 = mr->add_layers();
      if (in == out) fillTaps(l0->mutable_fir(), kTaps);
      fillTaps(l1->mutable_fir(), kTaps);
    }
  }
  return slot;
}

// Low-band taps go into all 64 cells and high-band taps only into the 8 diagonal ones, which gives
// the same 294,912 taps as the multi-rate slot.
ep::FilterSlot dualRateSlot() {
  ep::FilterSlot slot;
  ep::FilterSection& s = (*slot.mutable_sections())[0];
  s.set_disposition(ep::SECTION_DISPOSITION_LIVE);
  s.set_filter_type(ep::DUAL_RATE_FILTER);
  ep::FilterMatrix& m = (*s.mutable_rates())[48000];
  for (int in = 0; in < kChannels; ++in) {
    for (int out = 0; out < kChannels; ++out) {
      ep::FilterCell* c = m.add_cells();
      c->set_input_idx(in);
      c->set_output_idx(out);
      fillTaps(c->mutable_drfir()->mutable_fir_lo(), kTaps);
      if (in == out) fillTaps(c->mutable_drfir()->mutable_fir_hi(), kTaps);
    }
  }
  return slot;
}

void BM_ConvertMultiRate8x8(benchmark::State& state) {
  const ep::FilterSlot slot = multiRateSlot();
  const filter::qvdsp_rt::ShortFloatSettings settings{static_cast<int32_t>(state.range(0)), {1}};
  size_t bytes = 0;
  // The converted blob is destroyed at the end of each pass, so freeing it is part of the measured
  // time.
  for (auto _ : state) {
    auto converted = filter::qvdsp_rt::convertLiveFilter(slot, &settings, 48000, 0);
    bytes = converted.data.size();
    benchmark::DoNotOptimize(converted.data.data());
  }
  state.counters["blob_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConvertMultiRate8x8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConvertDualRate8x8(benchmark::State& state) {
  const ep::FilterSlot slot = dualRateSlot();
  size_t bytes = 0;
  for (auto _ : state) {
    auto converted = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0);
    bytes = converted.data.size();
    benchmark::DoNotOptimize(converted.data.data());
  }
  state.counters["blob_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConvertDualRate8x8)->Unit(benchmark::kMillisecond);

// The store mutex is held for the whole filter-file write, so the time of a store is the
// time other readers of the store wait.
void BM_StoreLockHold4MB(benchmark::State& state) {
  testsupport::TempDir dir;
  filter::FilterManager manager(1, (dir.path() / "store").string(), false);
  ep::FilterSlot slot;
  ep::FilterSection& s = (*slot.mutable_sections())[0];
  fillTaps((*s.mutable_rates())[48000].add_cells()->mutable_fir(), 1 << 20);  // 4 MB of taps
  // Each pass stores to slot 0 again, so the size read below is that of one filter, however many
  // passes ran.
  for (auto _ : state) manager.storeFilterSlotFile(0, slot, nullptr, "");
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(dir.path() / "store" / "0" / "filter.bin"));
}
BENCHMARK(BM_StoreLockHold4MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
