// A 1 MiB room-correction slot sent through the control library to a fake engine that
// answers at once:
// - BM_TransferSlot: wall time of transferFilterSlot; counters: requests per blob
//   (expected ceil(size / 1024) + 2), the ratio of the wall time to the sum of the same
//   requests' round trips measured one by one (target under 1.1), and the peak of extra
//   heap bytes during the transfer over the blob's size (target under 2).
// - BM_TransferCacheHit: the same with the runtime answering "Cache hit" (3 requests).
// - BM_ActiveSlotSetBehindJob: how long a vantrel_active_slot_set waits behind a running
//   slot-update job of that slot, against the clients' 2000 ms.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "HandlerBench.h"
#include "common/filterconv/FilterConverter.h"
#include "common/filterstore/FilterManager.h"
#include "common/Properties.h"
#include "common/ServerInfo.h"
#include "common/log/Log.h"
#include "orpc/Client.h"
#include "tests/support/TempDir.h"
#include "vantrel_qvctl/RpcHandler.h"

// Heap bytes in use and their peak since the last reset, over every operator new.
namespace heap {
std::atomic<int64_t> in_use{0};
std::atomic<int64_t> peak{0};
void reset() { peak = in_use.load(); }
}  // namespace heap

namespace heap {
void* take(void* p) {
    if (p == nullptr) return nullptr;
    const int64_t now = in_use += static_cast<int64_t>(malloc_usable_size(p));
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}
void give(void* p) {
    if (p == nullptr) return;
    in_use -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}
void* aligned(size_t size, std::align_val_t a) {
    const size_t align = static_cast<size_t>(a);
    return take(std::aligned_alloc(align, (size + align - 1) / align * align));
}
}  // namespace heap

// Every form, so that whatever allocates, the same free releases it.
void* operator new(size_t size) {
    if (void* p = heap::take(std::malloc(size ? size : 1))) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return heap::take(std::malloc(size ? size : 1)); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return heap::take(std::malloc(size ? size : 1)); }
void* operator new(size_t size, std::align_val_t a) {
    if (void* p = heap::aligned(size, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t a) { return operator new(size, a); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, size_t) noexcept { heap::give(p); }
void operator delete[](void* p, size_t) noexcept { heap::give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap::give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap::give(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { heap::give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { heap::give(p); }

namespace {

using nlohmann::json;
namespace ep = oxi::endpoint;

constexpr int kChannels = 2;
constexpr int kTaps = 131072;  // 2 x 131072 taps of 4 bytes: about 1 MiB of blob

ep::FilterSlot bigSlot() {
    ep::FilterSlot slot;
    slot.mutable_info()->set_name("Bench");
    slot.mutable_info()->set_filter_type_name("Orvan Clarity");
    ep::FilterSection& live = (*slot.mutable_sections())[0];
    live.set_disposition(ep::SECTION_DISPOSITION_LIVE);
    live.set_filter_type(ep::FIIR_FILTER);
    for (int ch = 0; ch < kChannels; ++ch) {
        ep::FilterCell* c = (*live.mutable_rates())[48000].add_cells();
        c->set_input_idx(ch);
        c->set_output_idx(ch);
        for (int t = 0; t < kTaps; ++t) c->mutable_fiir()->mutable_fir()->add_fir_taps(1.0f / (1 + t));
        c->mutable_fiir()->mutable_iir()->add_biquads()->set_b0(1.0f);
    }
    return slot;
}

struct Setup {
    testsupport::TempDir dir;
    std::unique_ptr<qvctl::RpcHandler> handler;
    size_t blob_size = 0;

    std::string url(const std::string& name) const { return qvctlbench::ipcUrl(dir, name); }

    void writeScript(bool cacheHit, bool logPayloads) {
        json methods = {
            {"qvctl_version", json::array({{{"result", {{"status", 0}, {"version", "v7.6.0"}}}}})},
            {"qvctl_drc_load_filter", json::array({{{"load", true}, {"status", cacheHit ? 0x7009 : 0}}})},
            {"qvctl_filter_loader_write", json::array({{{"consume", true}}})}};
        json script = {{"methods", methods}};
        std::filesystem::remove(dir.path() / "payloads.log");
        if (logPayloads) script["payloads"] = (dir.path() / "payloads.log").string();
        dir.write("script.json", script.dump());
    }

    // A new handler restarts the engine with the script written last.
    void start(bool cacheHit, bool logPayloads, const json& daemon = json::object()) {
        handler.reset();
        writeScript(cacheHit, logPayloads);
        auto systemProps = properties::createFromPath((dir.path() / "vantrel.json").string());
        auto info = std::make_shared<ServerInfo>(systemProps);
        auto filters = std::make_shared<filter::FilterManager>(4, info->getFilterStorePath(), true);
        filters->populateFromFilterStore();
        json props = {{"samplerate", 48000}, {"block_size", 256}};
        props.update(daemon);
        handler = std::make_unique<qvctl::RpcHandler>(properties::createFromString(props.dump()), systemProps, info,
                                                      filters, dir.path().string(), 48000, 256);
        handler->update(48000, 256, false, false);
    }

    Setup() {
        qvctlbench::configureLibrary(dir, {{"timeout", {{"*", 10000}}}});
        qvctlbench::writeSystem(dir, {{"filter_control", url("fc")}, {"stimuli", url("st")}});
        const ep::FilterSlot slot = bigSlot();
        blob_size = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0).data.size();
        filter::FilterManager writer(4, (dir.path() / "store").string(), false);
        writer.storeFilterSlot(0, std::make_shared<ep::FilterSlot>(slot), {}, "");
    }

    size_t loggedRequests() const {
        std::ifstream in(dir.path() / "payloads.log");
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("qvctl_drc_load_filter") != std::string::npos ||
                line.find(R"("loader":"rc")") != std::string::npos)
                ++n;
        return n;
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The round trips of one open, the blob's writes and one commit, each request alone, on
// a handle of our own beside the handler's.
double requestsAlone(size_t blobSize, bool cacheHit) {
    qvctl_handle handle = nullptr;
    const qvdsp_config* config = qvdsp_default_config();
    int32_t inputs[2] = {1, 2}, outputs[2] = {1, 1};
    qvdsp_io_config io{2, inputs, 2, outputs};
    if (qvctl_alloc(nullptr, &handle, config, &io, 48000, 48000, 256) != 0) return 0.0;
    std::vector<uint8_t> chunk(1024, 0x33);
    qvdsp_filter_metadata metadata{};
    metadata.size = blobSize;
    const size_t writes = cacheHit ? 1 : (blobSize + 1023) / 1024;
    double total = 0.0;
    qvctl_filter_loader loader = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    qvctl_drc_load_filter(handle, &loader, &metadata);
    total += seconds(std::chrono::steady_clock::now() - t0);
    int written = 0;
    for (size_t i = 0; i < writes; ++i) {
        const int size = cacheHit ? 0 : static_cast<int>(std::min<size_t>(1024, blobSize - 1024 * i));
        t0 = std::chrono::steady_clock::now();
        qvctl_filter_loader_write(loader, chunk.data(), size, &written);
        total += seconds(std::chrono::steady_clock::now() - t0);
    }
    t0 = std::chrono::steady_clock::now();
    qvctl_filter_loader_commit(loader);
    total += seconds(std::chrono::steady_clock::now() - t0);
    qvctl_destroy(handle);
    return total;
}

void transfer(benchmark::State& state, bool cacheHit) {
    Setup& s = setup();
    // One counted pass with the engine logging each request, then the timed ones without.
    s.start(cacheHit, true);
    s.handler->transferFilterSlot(0, 48000, {1}, {});
    const size_t requests = s.loggedRequests();
    s.start(cacheHit, false);
    double wall = 0.0, alone = 0.0;
    int64_t peakExtra = 0;
    for (auto _ : state) {
        heap::reset();
        const int64_t base = heap::in_use.load();
        const auto t0 = std::chrono::steady_clock::now();
        s.handler->transferFilterSlot(0, 48000, {1}, {});
        const double w = seconds(std::chrono::steady_clock::now() - t0);
        wall += w;
        peakExtra = std::max<int64_t>(peakExtra, heap::peak.load() - base);
        state.PauseTiming();
        alone += requestsAlone(s.blob_size, cacheHit);
        state.ResumeTiming();
    }
    state.counters["blob_bytes"] = static_cast<double>(s.blob_size);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["requests_expected"] = static_cast<double>(cacheHit ? 3 : (s.blob_size + 1023) / 1024 + 2);
    state.counters["wall_over_round_trips"] = alone > 0.0 ? wall / alone : 0.0;
    state.counters["peak_extra_over_blob"] = static_cast<double>(peakExtra) / static_cast<double>(s.blob_size);
}

void BM_TransferSlot(benchmark::State& state) { transfer(state, false); }
void BM_TransferCacheHit(benchmark::State& state) { transfer(state, true); }

void BM_ActiveSlotSetBehindJob(benchmark::State& state) {
    Setup& s = setup();
    // All-rates mode: the job transfers and activates the slot whatever the active one is.
    s.start(false, false, {{"transfer_all_samplerates", true}});
    orpc::Client fc(s.url("fc"), 10000);
    double worstMs = 0.0;
    for (auto _ : state) {
        fc.call(filter_control::kSlotUpdatedBegin, slot_index_msg{0, -1});
        const auto t0 = std::chrono::steady_clock::now();
        fc.call(filter_control::kActiveSlotSet, index_msg{0});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        worstMs = std::max(worstMs, ms);
        state.PauseTiming();
        progress_msg p{0.0f, 0};
        while (p.is_done == 0) fc.call(filter_control::kSlotUpdatedProgress, &p);
        fc.call(filter_control::kSlotUpdatedEnd);
        // Back to no active slot, so the next activation sends again.
        fc.call(filter_control::kSlotDeleted, slot_index_msg{0, -1});
        state.ResumeTiming();
    }
    state.counters["worst_wait_ms"] = worstMs;
    state.counters["client_timeout_ms"] = 2000;
}

BENCHMARK(BM_TransferSlot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TransferCacheHit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ActiveSlotSetBehindJob)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
