// The sub-sampling updater at start: a writable store of 8 slots, each a 2-channel live
// FIIR filter of 1024 taps, none with its sub_sampling_filters.bin yet, factors 2 and 4.
// Constructing the manager designs all 16 sections; the daemon's start waits for it.
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "qvdsp_rt/qvdsp.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Builds one live slot message, writes it as the filter file of eight slot directories, and times
// a manager's life over them. The store is deleted and rewritten before each pass with the clock
// paused, so no pass finds files derived by the one before. The flag kept from the last manager
// decides after the loop whether the run is reported as an error.
oxi::endpoint::FilterSlot liveSlot() {
    oxi::endpoint::FilterSlot slot;
    auto& section = (*slot.mutable_sections())[0];
    section.set_disposition(oxi::endpoint::SECTION_DISPOSITION_LIVE);
    section.set_filter_type(oxi::endpoint::FIIR_FILTER);
    auto& matrix = (*section.mutable_rates())[48000];
    for (int c = 0; c < 2; ++c) {
        auto* cell = matrix.add_cells();
        cell->set_input_idx(c);
        cell->set_output_idx(c);
        auto* fir = cell->mutable_fiir()->mutable_fir();
        // The first tap is 1 and the rest decay as 0.5 / i², so tap 1 is 0.5 and tap 2 is 0.125;
        // the test on i also keeps the division away from zero.
        for (int i = 0; i < 1024; ++i) fir->add_fir_taps(i == 0 ? 1.0f : 0.5f / static_cast<float>(i * i));
        cell->mutable_fiir()->mutable_iir()->add_biquads()->set_a1(0.0f);
    }
    return slot;
}

void BM_updater_8_slots_2_factors(benchmark::State& state) {
    if (!qvdsp_get_lib_params()) qvdsp_lib_init(nullptr);
    char pattern[] = "/tmp/updater_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // A subdirectory, so each pass can remove the whole store while the directory from mkdtemp
    // stays until the end.
    const fs::path store = fs::path(made) / "store";
    const std::string bytes = std::string(reinterpret_cast<const char*>(filter::kFilterContainerMagic), 8) +
                              liveSlot().SerializeAsString();
    filter::FilterManager::Config config;
    config.numSlots = 8;
    config.storePath = store.string();
    config.readOnly = false;
    config.subSamplingFactors = {2, 4};
    bool updated = false;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(store);
        for (int s = 0; s < 8; ++s) {
            fs::create_directories(store / std::to_string(s));
            std::ofstream(store / std::to_string(s) / "filter.bin", std::ios::binary) << bytes;
        }
        state.ResumeTiming();
        // The manager is destroyed at the end of the loop body with the clock running, so its
        // destruction is timed along with its construction.
        filter::FilterManager manager(config);
        updated = manager.subSamplingFiltersUpdated();
    }
    if (!updated) state.SkipWithError("the updater created nothing");
    fs::remove_all(made);
}
BENCHMARK(BM_updater_8_slots_2_factors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
