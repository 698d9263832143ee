// The DSP host stand-in as a program: the project's runtime behind orpc "dispatch" on a
// local endpoint, with fault modes for the engine's tests. Prints "listening <url>" once
// it serves; SIGINT or SIGTERM end it with status 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/mman.h>

#include <CLI/CLI.hpp>

#include "common/Logging.h"
#include "common/log/Log.h"
#include "common/utils/Signals.h"
#include "nxdsp/allocator.h"
#include "orpc/ServerCore.h"
#include "qvdsp_rt/qvdsp.h"
#include "sim/dsp_host/DspHost.h"

namespace {

// Runtime levels 1 TRACE .. 5 ERROR onto the log core's.
void runtimeLog(void*, int32_t level, const char*, int32_t, const char* message) {
    if (level < 1 || level > 5) return;
    const int mapped = level - 1;
    try {
        if (orvan::log::getLevel() <= mapped) {
            orvan::log::log(mapped, __FILE__, __LINE__, "qvdsp", "%s", message != nullptr ? message : "");
        }
    } catch (...) {
    }
}

// The runtime's memory, as a host that follows its source's rate needs it: blocks of 128
// KiB and more (an instance's arena regions) are mapped one by one and given back whole
// when freed, the rest comes from the heap. From the heap alone, a region one set-up frees
// stays resident for the next (the heap keeps what it is given back and, after each
// mapped block it frees, maps only larger ones), so the host would hold every rate's arena
// at once. The sanitizer builds keep the heap, whose guard zones catch a write past a
// region's end.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMapRegions = false;
#else
constexpr bool kMapRegions = true;
#endif
constexpr size_t kMappedBlock = size_t{128} << 10;
constexpr size_t kBlockHeader = 16;  // the length of the block's mapping, or 0 for a heap block

void* mappedMalloc(void*, size_t size) {
    if (size > SIZE_MAX - kBlockHeader) return nullptr;
    const size_t total = size + kBlockHeader;
    uint8_t* raw = nullptr;
    size_t mapped = 0;
    if (total >= kMappedBlock) {
        void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        raw = static_cast<uint8_t*>(m);
        mapped = total;
    } else {
        raw = static_cast<uint8_t*>(std::malloc(total));
        if (raw == nullptr) return nullptr;
    }
    std::memcpy(raw, &mapped, sizeof mapped);
    return raw + kBlockHeader;
}

void mappedFree(void*, void* pointer) {
    if (pointer == nullptr) return;
    uint8_t* raw = static_cast<uint8_t*>(pointer) - kBlockHeader;
    size_t mapped = 0;
    std::memcpy(&mapped, raw, sizeof mapped);
    if (mapped > 0) {
        munmap(raw, mapped);
    } else {
        std::free(raw);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("DSP host stand-in: the runtime served over orpc \"dispatch\"");
    dsp_host::Options options;
    app.add_option("--url", options.url, "Endpoint to serve")
        ->check([](const std::string& url) {
            return url.size() > ORPC_MAX_URL ? "at most " + std::to_string(ORPC_MAX_URL) + " characters" : "";
        })
        ->capture_default_str();
    app.add_option("--record", options.record, "Play the runtime in real time and append its outputs here");
    app.add_option("--request-log", options.request_log, "Append one line per request here");
    app.add_option("--delay-ms", options.delay_ms, "Answer this many milliseconds late")->check(CLI::NonNegativeNumber);
    app.add_option("--fail-status", options.fail_status, "Refuse every request with this negative status")
        ->check(CLI::Range(-1000, -1));
    app.add_flag("--wrong-type", options.wrong_type, "Send the reply under another type name");
    int cacheEntries = 0;
    app.add_option("--cache-entries", cacheEntries, "Entries of each filter cache of the runtime (0: no cache)")
        ->check(CLI::Range(0, 48));
    CLI11_PARSE(app, argc, argv);

    logging::LogConfig config;
    config.name = "dsp_host";
    config.level = "WARNING";
    config.stderr = true;
    int rc = 0;
    orpc_server_init();
    try {
        logging::Logger logger(config);
        utils::setupSignalHandlers();
        qvdsp_set_log_callback(&runtimeLog, nullptr);
        if (kMapRegions) nxdsp_set_memory_callbacks(mappedMalloc, mappedFree, nullptr);
        if (cacheEntries > 0) {
            // The built-in parameters with filter caches, so an unchanged filter sent again is a cache hit.
            qvdsp_lib_params params{2, 0, cacheEntries, 0, 0, false, {}};
            if (qvdsp_lib_init(&params) != 0) throw std::runtime_error("qvdsp_lib_init refused the cache size");
        } else {
            qvdsp_lib_init(nullptr);
        }
        {
            dsp_host::DspHost host(options);
            host.startServer();
            std::printf("listening %s\n", options.url.c_str());
            std::fflush(stdout);
            utils::waitForStop();
        }
        qvdsp_set_log_callback(nullptr, nullptr);
    } catch (const std::exception& e) {
        std::cerr << "FATAL: " << e.what() << std::endl;
        rc = 1;
    }
    orpc_server_fini();
    return rc;
}
