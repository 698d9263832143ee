// The ALSA audio thread over libasound's "null" plug-in, which never waits: a duplex
// device of 8 channels each way with an empty callback runs as many cycles as the layer
// allows. Reports cycles per second and the time the layer spends per cycle (64 frames,
// 8 channels each way, float samples).
//
// Run with ALSA_CONFIG_PATH unset (the system configuration defines "null"), or set to a
// configuration that does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "oaudio/devices/Alsa.h"

namespace {

void NullDuplexCycle(benchmark::State& state) {
    dminternal::AlsaSoundcard card;
    card.pcmName = "null";
    card.hasCapture = card.hasPlayback = true;
    card.info = oaudio::AudioDevice(card.pcmName, oaudio::ALSA, -1, -1, false);
    auto device = std::make_shared<dminternal::AlsaDevice>(card);
    device->init();
    std::atomic<long> cycles{0};
    auto token = device->addCallback(
        [&](const oaudio::AudioBufferView<const float>&, oaudio::AudioBufferView<float>&) { ++cycles; });
    const oaudio::ActiveChannels eight{std::vector<bool>(8, true)};
    long total = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long before = cycles;
        const auto t0 = std::chrono::steady_clock::now();
        device->open(48000, int(state.range(0)), eight, eight);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        device->close();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += cycles - before;
    }
    state.counters["cycles_per_s"] = double(total) / seconds;
    state.counters["ns_per_cycle"] = seconds * 1e9 / double(total);
}

}  // namespace

BENCHMARK(NullDuplexCycle)->Arg(64)->Arg(512)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
