// Real-time behaviour of one open loopback device at 48000 Hz and 512 frames: how late
// its cycles start against the ideal schedule (99th percentile) and how much processor
// time its pacing thread takes (a fraction of one core).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "oaudio/devices/Loopback.h"

namespace {

// Counts the calling thread only, so it has to be called on the thread being measured.
int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The callback records when each cycle starts and sets done once it has enough; this thread polls
// done, closes the device and only then works out the figures.
void LoopbackPacing(benchmark::State& state) {
    const int cycles = int(state.range(0));
    std::vector<double> lateness;
    double cpuShare = 0.0;
    for (auto _ : state) {
        auto device = std::make_shared<dminternal::Loopback>(1, 2, 2);
        std::vector<int64_t> starts;
        // Reserved up front so that push_back doesn't allocate inside the callback and disturb the
        // timing it records.
        starts.reserve(size_t(cycles));
        int64_t cpuFirst = 0;
        int64_t cpuLast = 0;
        std::atomic<bool> done{false};
        auto token = device->addCallback(
            [&](const oaudio::AudioBufferView<const float>& in, oaudio::AudioBufferView<float>& out) {
                // Callbacks that arrive after the last wanted cycle, before close, still copy
                // audio but leave the records alone.
                if (starts.size() < size_t(cycles)) {
                    starts.push_back(monotonicNs());
                    if (starts.size() == 1) cpuFirst = threadCpuNs();
                    if (starts.size() == size_t(cycles)) {
                        // Both CPU readings are taken inside the callback, because the clock
                        // belongs to the thread that reads it. They are written before done, so
                        // the waiting thread sees them once it sees done.
                        cpuLast = threadCpuNs();
                        done = true;
                    }
                }
                for (size_t c = 0; c < out.channels.size(); ++c) {
                    std::copy(in.channels[c].begin(), in.channels[c].end(), out.channels[c].begin());
                }
                out.silent = false;
            });
        device->open(48000, 512, oaudio::ActiveChannels{{true, true}}, oaudio::ActiveChannels{{true, true}});
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        device->close();
        const int64_t period = device->getPeriodNs();
        // The ideal schedule is anchored at the first cycle, whose lateness is therefore 0. With a
        // period of 10.667 ms, cycle 3 is due 32 ms after it; a start at 32.05 ms counts as 50 us
        // late, and an early start gives a negative value.
        for (size_t k = 0; k < starts.size(); ++k) {
            lateness.push_back(double(starts[k] - (starts[0] + int64_t(k) * period)) / 1000.0);
        }
        // CPU time and wall time span the same cycles, first to last, so opening and closing the
        // device are left out.
        cpuShare = double(cpuLast - cpuFirst) / double(starts.back() - starts.front());
    }
    std::sort(lateness.begin(), lateness.end());
    // The index is rounded down: of 200 values it is 199 x 0.99 = 197, the third largest.
    state.counters["late_p99_us"] = lateness[size_t(double(lateness.size() - 1) * 0.99)];
    state.counters["late_max_us"] = lateness.back();
    state.counters["cpu_share_per_device"] = cpuShare;
}

}  // namespace

// 200 cycles: a little over two seconds of audio.
BENCHMARK(LoopbackPacing)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
