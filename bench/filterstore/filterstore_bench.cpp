// Filter store figures: verifying a large signed filter, and populating a store of
// large slots while readers query it (how long a reader waits on the store lock).
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "common/signing/rsa_sign.h"

#include <benchmark/benchmark.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Measures two paths through the filter store code. One signs a payload once, then verifies the
// container again and again against the public half of a key pair made on first use. The other
// writes a temporary directory of sixteen identical slots and reloads it in the timed loop while a
// second thread keeps querying one slot. The two threads share the manager and a few atomics, and
// the reader is joined before its figures are read and before the manager and the directory go
// away.
struct KeyPair {
    std::string privatePem;
    std::string publicPem;
};

// A fresh 2048-bit key made with the process's generator (no key file needed).
const KeyPair& benchKey() {
    // The static runs this lambda once, at the first call. That call is the signing step ahead of
    // the timed loop, so key generation stays out of the figures.
    static const KeyPair pair = [] {
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        rsa_sign::RandomContext& random = rsa_sign::random_context();
        // Gives pk its RSA context, which mbedtls_pk_rsa hands to the generator below, so it must
        // come first.
        rsa_sign::check_mbedtls(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)));
        rsa_sign::check_mbedtls(
            mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), &rsa_sign::RandomContext::random, &random, 2048, 65537));
        std::vector<unsigned char> buffer(16384);
        KeyPair out;
        rsa_sign::check_mbedtls(mbedtls_pk_write_key_pem(&pk, buffer.data(), buffer.size()));
        // The PEM text ends in a null byte and the conversion stops there, so the buffer can be
        // reused below without the public key picking up leftover private key text.
        out.privatePem = reinterpret_cast<const char*>(buffer.data());
        rsa_sign::check_mbedtls(mbedtls_pk_write_pubkey_pem(&pk, buffer.data(), buffer.size()));
        out.publicPem = reinterpret_cast<const char*>(buffer.data());
        mbedtls_pk_free(&pk);
        return out;
    }();
    return pair;
}

void BM_VerifySigned10MB(benchmark::State& state) {
    const std::string payload(10 * 1024 * 1024, '\x5a');
    const std::string container = rsa_sign::sign_payload(payload, 1, benchKey().privatePem);
    const rsa_sign::SignedData view(container);
    for (auto _ : state) {
        rsa_sign::Payload p = rsa_sign::verified_payload_with_key(view, benchKey().publicPem);
        if (p.first == nullptr) {
            state.SkipWithError("container did not verify");
            break;
        }
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(container.size()));
}
BENCHMARK(BM_VerifySigned10MB)->Unit(benchmark::kMillisecond);

// A store of 16 slots, each a filter file of about 4 MB (one FIR of a million taps).
class LargeStore {
public:
    LargeStore() {
        char tmpl[] = "/tmp/vantrel-filterstore-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = tmpl;
        oxi::endpoint::FilterSlot slot;
        slot.mutable_info()->set_name("large");
        auto& section = (*slot.mutable_sections())[0];
        section.set_filter_type(oxi::endpoint::FIR_FILTER);
        auto* cell = (*section.mutable_rates())[48000].add_cells();
        auto* taps = cell->mutable_fir()->mutable_fir_taps();
        taps->Resize(1024 * 1024, 0.0f);
        for (int i = 0; i < taps->size(); ++i) {
            taps->Set(i, static_cast<float>(i % 977) * 1e-3f);
        }
        // The explicit length takes exactly 8 bytes of the magic, even if one of them is zero.
        const std::string bytes = std::string(reinterpret_cast<const char*>(filter::kFilterContainerMagic), 8) +
                                  slot.SerializeAsString();
        for (int s = 0; s < 16; ++s) {
            fs::create_directories(root_ / std::to_string(s));
            std::ofstream(root_ / std::to_string(s) / "filter.bin", std::ios::binary) << bytes;
        }
    }
    ~LargeStore() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string path() const { return root_.string(); }

private:
    fs::path root_;
};

void BM_Populate16x4MB(benchmark::State& state) {
    LargeStore store;
    filter::FilterManager fm(16, store.path(), true);
    // A first load before the reader starts, so the timed passes reload slots that were already
    // populated once.
    fm.populateFromFilterStore();

    std::atomic<bool> done{false};
    std::atomic<int64_t> maxWaitNs{0};
    std::atomic<int64_t> totalWaitNs{0};
    std::atomic<int64_t> calls{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const auto start = std::chrono::steady_clock::now();
            bool present = fm.hasSlot(7);
            auto filter = present ? fm.getFilterInSlot(7) : nullptr;
            // Covers both calls and the clock reading, so the figure is an upper bound on the time
            // spent waiting for the lock.
            const int64_t waited =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(filter);
            totalWaitNs += waited;
            ++calls;
            int64_t seen = maxWaitNs.load();
            // Raises the maximum without losing a larger value: a failed exchange refreshes seen
            // and the test runs again. With 800 stored, a wait of 1200 replaces it and one of 500
            // leaves it.
            while (waited > seen && !maxWaitNs.compare_exchange_weak(seen, waited)) {
            }
        }
    });
    for (auto _ : state) {
        fm.populateFromFilterStore();
    }
    done = true;
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 4 * 1024 * 1024);
    state.counters["reader_wait_max_us"] = static_cast<double>(maxWaitNs.load()) / 1000.0;
    state.counters["reader_wait_mean_ns"] =
        calls.load() > 0 ? static_cast<double>(totalWaitNs.load()) / static_cast<double>(calls.load()) : 0.0;
}
// Wall time counts what the main thread spends blocked, which its CPU time would miss.
BENCHMARK(BM_Populate16x4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
