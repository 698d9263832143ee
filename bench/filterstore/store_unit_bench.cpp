// A slot store's cost: the time and the peak memory of one store of a filter with its
// JSON twin, as the store makes it now (the new slot built beside the old one and swapped
// in whole) and as it was made before (the hook writing the files in place in the slot
// directory). Two filters: one whose filter file is about 1 MiB, and one of 3,000,000
// taps (a twin of about 100 MB). Peak memory is measured in a child per store: its
// highest resident size above what it held when it began.
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "qvdsp_rt/qvdsp.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using oxi::endpoint::FilterSlot;

std::shared_ptr<FilterSlot> slotOfTaps(int taps, float seed) {
    auto slot = std::make_shared<FilterSlot>();
    slot->mutable_info()->set_name("bench");
    auto& section = (*slot->mutable_sections())[1];
    section.set_filter_type(oxi::endpoint::FIR_FILTER);
    auto* fir = (*section.mutable_rates())[48000].add_cells()->mutable_fir();
    for (int t = 0; t < taps; ++t) {
        fir->add_fir_taps(seed * static_cast<float>((t * 7919) % 1000) / 997.0f);
    }
    return slot;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

fs::path scratch() {
    const char* base = std::getenv("TMPDIR");
    return fs::path(base != nullptr ? base : "/tmp") / ("vantrel-store-bench-" + std::to_string(::getpid()));
}

FilterManager::Config config(const fs::path& store) {
    FilterManager::Config c;
    c.numSlots = 2;
    c.storePath = store.string();
    c.readOnly = false;
    c.writeJson = true;
    return c;
}

// One measured run in a child: its seconds and its peak resident growth in KiB, and the
// size of the file the run names (the twin a store wrote, the filter file a start read).
struct Figures {
    double seconds = 0;
    long peakKiB = 0;
    long fileBytes = 0;
};

// Runs `work` on a filter manager of the store in a forked child; the manager is made
// before the measured part, as a running daemon holds one. `work` answers false when the
// run did not do its job.
template <typename Work>
Figures measureInChild(const fs::path& store, const fs::path& measuredFile, Work&& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        FilterManager fm(config(store));
        const long before = residentKiB();
        const auto start = std::chrono::steady_clock::now();
        const bool done = work(fm);
        Figures out;
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        out.peakKiB = usage.ru_maxrss - before;
        out.fileBytes = static_cast<long>(fs::file_size(measuredFile));
        if (!done || ::write(fds[1], &out, sizeof out) != sizeof out) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    Figures out;
    if (::read(fds[0], &out, sizeof out) != sizeof out) out = Figures{};
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

Figures storeInChild(bool asUnit, const FilterSlot& filter, const fs::path& store) {
    return measureInChild(store, store / "0" / "filter.json", [&](FilterManager& fm) {
        if (asUnit) {
            fm.storeFilterSlotFile(0, filter, nullptr, "");
        } else {
            fs::create_directories(store / "0");
            fm.getFilterStoreHook()->save((store / "0" / "filter.bin").string(), filter, nullptr);
        }
        return true;
    });
}

void BM_Store(benchmark::State& state) {
    const bool asUnit = state.range(0) != 0;
    const int taps = static_cast<int>(state.range(1));
    const auto filter = slotOfTaps(taps, 0.5f);
    const fs::path store = scratch();
    fs::remove_all(store);
    {
        FilterManager fm(config(store));
        fm.storeFilterSlotFile(0, *slotOfTaps(taps, 0.25f), nullptr, "");
        fm.storeSection(0, 1, std::make_shared<oxi::endpoint::FilterSection>());
    }
    Figures last;
    for (auto _ : state) {
        last = storeInChild(asUnit, *filter, store);
        state.SetIterationTime(last.seconds);
    }
    state.counters["peak_MiB"] = static_cast<double>(last.peakKiB) / 1024.0;
    state.counters["twin_MiB"] = static_cast<double>(last.fileBytes) / (1024.0 * 1024.0);
    state.counters["peak_per_twin"] = last.fileBytes > 0 ? last.peakKiB * 1024.0 / last.fileBytes : 0.0;
    state.SetLabel(asUnit ? "slot swapped in whole" : "files in place (before)");
    fs::remove_all(store);
}

// The reading side: a start's population of a store holding that slot (filter.bin read,
// the twin never), its seconds and peak memory in a child, beside the filter file's size.
void BM_Populate(benchmark::State& state) {
    const int taps = static_cast<int>(state.range(0));
    const fs::path store = scratch();
    fs::remove_all(store);
    {
        FilterManager fm(config(store));
        fm.storeFilterSlotFile(0, *slotOfTaps(taps, 0.25f), nullptr, "");
    }
    Figures last;
    for (auto _ : state) {
        last = measureInChild(store, store / "0" / "filter.bin", [](FilterManager& fm) {
            fm.populateFromFilterStore();
            return fm.hasSlot(0);
        });
        state.SetIterationTime(last.seconds);
    }
    state.counters["peak_MiB"] = static_cast<double>(last.peakKiB) / 1024.0;
    state.counters["filter_MiB"] = static_cast<double>(last.fileBytes) / (1024.0 * 1024.0);
    fs::remove_all(store);
}

BENCHMARK(BM_Populate)->Arg(262144)->Arg(3000000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 1 MiB of filter file is 262,144 taps; 3,000,000 taps make a twin of about 100 MB.
BENCHMARK(BM_Store)
    ->ArgsProduct({{0, 1}, {262144, 3000000}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
