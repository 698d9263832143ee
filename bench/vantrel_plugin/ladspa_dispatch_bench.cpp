// The DSP-host back end's dispatchMessage of qvctl_version against a bare orpc
// "dispatch" call on the same endpoint, in the same run: both dial per call, so the
// difference is the back end's own work (peer check, method look-up, reply copy).
// Target: within 1.1 times at the median and at the 99th percentile ("median_us",
// "p99_us" of each).
//
// The host is a server of this program that answers "dispatch" with the full control
// API dispatcher, as the stand-in host does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_ladspa.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"
#include "common/Properties.h"
#include "orpc/Server.h"

namespace {

const std::string kRequest = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":{}}";

class Host : public orpc::Server {
public:
    explicit Host(const std::string& url) : orpc::Server(url), dispatcher_(qvctl_dispatch_create(64)) {
        orpc_server_set_handler_with_arg(server, "dispatch", "const char", &Host::onDispatch, this);
        startServer();
    }
    ~Host() {
        stop();
        qvctl_dispatch_destroy(dispatcher_);
    }

private:
    static void onDispatch(void* user, const void* argument, size_t length, nng_msg* reply) {
        auto* self = static_cast<Host*>(user);
        char text[512] = {};
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            qvctl_dispatch_process(self->dispatcher_, static_cast<const char*>(argument), length, text, sizeof text,
                                   nullptr);
        }
        orpc_msg_append_status(reply, 0, nullptr);
        orpc_msg_append_typed(reply, "const char", text, std::strlen(text));
    }

    std::mutex mutex_;
    qvctl_dispatch* dispatcher_;
};

std::string endpoint() {
    static const std::string url = "ipc:///tmp/vantrel-bench-" + std::to_string(::getpid()) + "/host.ipc";
    return url;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename Call>
void timeCalls(benchmark::State& state, Call call) {
    std::vector<double> micros;
    micros.reserve(100000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(call());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, micros);
}

void BM_BareOrpcDispatch(benchmark::State& state) {
    Host host(endpoint());
    timeCalls(state, [] { return plugin::dispatchToHost(endpoint(), 2000, kRequest.data(), kRequest.size()); });
}

void BM_LadspaDispatchMessage(benchmark::State& state) {
    Host host(endpoint());
    plugin::plugin_ladspa backend(properties::createFromString("{\"url\":\"" + endpoint() + "\"}"), "",
                                  oaudio::AudioDevice());
    timeCalls(state, [&backend] { return backend.dispatchMessage(kRequest.data(), kRequest.size()); });
}

BENCHMARK(BM_BareOrpcDispatch)->Iterations(5000);
BENCHMARK(BM_LadspaDispatchMessage)->Iterations(5000);
BENCHMARK(BM_BareOrpcDispatch)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
