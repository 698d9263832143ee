// Load on a running daemon's filter-control endpoint, as scripts/load_bench.sh starts it:
// N client threads, each making one call per fresh connection (as the system's clients
// do) for a fixed time, alternating an engine-bound call (the master volume, answered by
// the engine) and a cached one (the active slot, answered by the daemon itself).
// Prints, per kind, calls per second, p50 and p99 latency in ms, and errors.
//
//   vantrel_qvctl_load_clients FILTER_CONTROL_URL [THREADS] [SECONDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orpc/Client.h"
#include "orpc/FilterControlServer.h"
#include "orpc/Messages.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Kind {
    const char* name;
    std::vector<double> latencies_ms;
    long errors = 0;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILTER_CONTROL_URL [THREADS] [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
    Kind kinds[2] = {{"engine-bound (master volume get)", {}, 0}, {"cached (active slot get)", {}, 0}};
    std::mutex mutex;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Kind local[2] = {{"", {}, 0}, {"", {}, 0}};
            for (long i = t; Clock::now() < end; ++i) {
                const int k = static_cast<int>(i % 2);
                const auto start = Clock::now();
                try {
                    orpc::Client client(url, 2000);
                    if (k == 0) {
                        gain_msg g{};
                        client.call(filter_control::kMasterVolumeGet, &g);
                    } else {
                        index_msg slot{};
                        client.call(filter_control::kActiveSlotGet, &slot);
                    }
                    local[k].latencies_ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                } catch (const std::exception&) {
                    ++local[k].errors;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (int k = 0; k < 2; ++k) {
                kinds[k].latencies_ms.insert(kinds[k].latencies_ms.end(), local[k].latencies_ms.begin(),
                                             local[k].latencies_ms.end());
                kinds[k].errors += local[k].errors;
            }
        });
    }
    for (auto& w : workers) w.join();
    long errors = 0;
    for (auto& k : kinds) {
        const double rate = static_cast<double>(k.latencies_ms.size()) / seconds;
        const double p50 = percentile(k.latencies_ms, 0.50);
        const double p99 = percentile(k.latencies_ms, 0.99);
        std::printf("%-34s %9.0f calls/s  p50 %7.2f ms  p99 %7.2f ms  errors %ld\n", k.name, rate, p50, p99,
                    k.errors);
        errors += k.errors;
    }
    return errors == 0 ? 0 : 1;
}
