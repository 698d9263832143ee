// One request of the framework client against the fake request node answering 5 ms
// after the write: how long the client takes beyond the answer being due (target
// under 50 µs), and how much CPU it burns per request while it spins for the answer.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/X7mCom.h"
#include "sim/x7m_node/FakeRequestNode.h"

namespace {

double threadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_X7mRequestAfter5ms(benchmark::State& state) {
    using x7m::sim::FakeRequestNode;
    auto node = std::make_shared<FakeRequestNode>();
    x7m::ScopedNodeIo seam(node);
    x7m::Com com(FakeRequestNode::Settings{}.path);
    constexpr auto kAnswerDelay = std::chrono::milliseconds(5);
    double beyond = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FakeRequestNode::Step step;
        step.answer = "loglevel=3";
        step.delay = kAnswerDelay;
        node->script(step);
        state.ResumeTiming();
        const double cpu_start = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(com.request(x7m::GET, "pipeline0/qvdsp_x7m.elt/qvdsp0", "loglevel"));
        const auto end = std::chrono::steady_clock::now();
        cpu += threadCpuSeconds() - cpu_start;
        beyond += std::chrono::duration<double>(end - start - kAnswerDelay).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["beyond_answer_us"] = beyond / n * 1e6;
    state.counters["cpu_us_per_request"] = cpu / n * 1e6;
}
BENCHMARK(BM_X7mRequestAfter5ms)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
BENCHMARK_MAIN();
