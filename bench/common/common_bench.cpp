/*
 * Times four shared helpers: a log statement that is switched off, the formatting of a log event,
 * a property lookup by path and the capture of a child process's output. Inputs are built before
 * each timed loop, so only the helper itself is measured. The first and last benchmark switch the
 * process-wide log level off and do not restore it.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "common/log/Format.h"
#include "common/log/Log.h"
#include "common/utils/Exec.h"

namespace {

// A call site whose level is disabled: one comparison, nothing composed.
void BM_DisabledLogCallSite(benchmark::State& state) {
    orvan::log::setLevel(orvan::log::OFF);
    int value = 0;
    for (auto _ : state) {
        ORVAN_LOG_DEBUG("value " << value << " text " << std::string(64, 'x'));
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_DisabledLogCallSite);

void BM_FormatDefaultPattern(benchmark::State& state) {
    orvan::log::LogEvent event("a typical message of a few dozen characters, id 42", orvan::log::INFO,
                               "/work/src/common/Properties.cpp", 123, "saveDoc", "qvctl");
    const std::string pattern = orvan::log::kDefaultPattern;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvan::log::format(pattern, event));
    }
}
BENCHMARK(BM_FormatDefaultPattern);

void BM_GetInt32ThreeSegments(benchmark::State& state) {
    auto tree = properties::createFromString(
        R"({"alpha": {"beta": {"gamma": 17, "other": 1}, "x": [1, 2, 3]}, "z": "text"})");
    for (auto _ : state) {
        // The path descends through alpha and beta to gamma and finds 17; the 0 is the fallback.
        benchmark::DoNotOptimize(properties::get<int32_t>(*tree, "alpha/beta/gamma", 0));
    }
}
BENCHMARK(BM_GetInt32ThreeSegments);

// 10 MB on each of standard output and standard error, read at the same time.
void BM_ExecCommandCapture20MB(benchmark::State& state) {
    orvan::log::setLevel(orvan::log::OFF);
    // The first head runs in the background so both streams fill together, and wait keeps the
    // shell alive until it is done.
    const nlohmann::json script = "head -c 10485760 /dev/zero & head -c 10485760 /dev/zero >&2; wait";
    for (auto _ : state) {
        std::string out;
        std::string err;
        int status = utils::execCommand(script, &out, &err, {{"PATH", "/usr/bin:/bin"}}, "");
        // Twice 10,485,760 bytes is 20,971,520; anything less means output was lost.
        if (status != 0 || out.size() + err.size() != 20971520u) {
            state.SkipWithError("short capture");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 20971520);
}
BENCHMARK(BM_ExecCommandCapture20MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
