// A room-correction filter transfer through the control library, the built engine and
// the stand-in DSP host: load, every chunk of "max_chunk_size" bytes (base64 on the
// wire), commit. Reported as bytes per second (target: at least 5 MB/s with 32768, the
// dispatcher's decode limit).
//
// The library reads its chunk size once per process, so without --chunk=N the program
// runs itself once for 1024 and once for 32768, passing the benchmark flags on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/stimuli+filter_control/qvctl_impl/qvctl.h"
#include "bench/vantrel_plugin/FiirBlob.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/backends/vantrel_plugin/plugins/DspHostProcess.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Set by main from --chunk=N before the Road is built, whose constructor writes it into the
// library's configuration as "max_chunk_size". It stays 0 in the parent process, which only starts
// the two child runs.
int g_chunk = 0;

// A scratch directory of this run, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/vantrel-transfer-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // The overload taking an error_code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }

private:
    std::filesystem::path path_;
};

// Every channel gets the same decaying taps, 0.5 * 0.9995^k: with 2048 taps they run from 0.5 down
// to about 0.18, so none of them is zero.
std::vector<uint8_t> fiirBlob(int channels, int taps) {
    std::vector<float> t(static_cast<size_t>(taps));
    for (size_t k = 0; k < t.size(); ++k) t[k] = 0.5f * std::pow(0.9995f, static_cast<float>(k));
    return plugin_bench::fiirBlob(channels, t);
}

// The runtime's largest FIIR cell, on as many channels as the engine's arrays hold.
constexpr int kMaxTaps = 2048;
constexpr int kChannels = 32;

// The stand-in host, the library and one allocated runtime, for the whole run.
class Road {
public:
    // The order matters: the files are written and VANTREL_CONFIG_DIR is set before the first
    // library call, and the host is started before a runtime is allocated on it. A failure of
    // alloc or init doesn't throw; its code stays in status_ for the benchmark to report.
    Road() {
        const std::string url = "ipc://" + (dir_.path() / "host.ipc").string();
        dir_.write("vantrel_log.json", "{\"level\":\"ERROR\"}");
        dir_.write("qvctl_impl_com.json", "{\"cmd\":\"exec '" + std::string(VANTREL_PLUGIN_BIN) +
                                              "'\",\"max_chunk_size\":" + std::to_string(g_chunk) + "}");
        dir_.write("vantrel_plugin.json", "{\"ladspa\":{\"url\":\"" + url + "\"}}");
        setenv("VANTREL_CONFIG_DIR", dir_.path().c_str(), 1);
        host_ = std::make_unique<testplugin::DspHostProcess>(VANTREL_DSP_HOST_SIM_BIN, "--url " + url);
        qvctl_set_config_path(dir_.path().c_str());
        qvdsp_config config = *qvdsp_default_config();
        config.topology_details.fiir.max_num_fir_taps = kMaxTaps;
        status_ = qvctl_alloc(nullptr, &handle_, &config, &io_, 48000, 48000, 256);
        // init runs only after a successful alloc, so status_ keeps the first failing code.
        if (status_ == 0) status_ = qvctl_init(handle_, &config, &io_, 48000, 48000, 256);
    }
    // The handle goes first, then the library, and the host they talk to last. dir_ is the first
    // member and so is destroyed after host_, which keeps the socket's directory in place until
    // the host is gone.
    ~Road() {
        if (handle_ != nullptr) qvctl_destroy(handle_);
        qvctl_lib_terminate();
        host_->stop();
    }
    int status() const { return status_; }
    qvctl_handle handle() const { return handle_; }

private:
    ScratchDir dir_;
    std::unique_ptr<testplugin::DspHostProcess> host_;
    // With groups set it gives 32 zeros, else the ids 0 to 31. It is static because the member
    // initialisers below call it while the object is still being built.
    static std::vector<int32_t> channelIds(bool groups) {
        std::vector<int32_t> ids(kChannels);
        for (int i = 0; i < kChannels; ++i) ids[static_cast<size_t>(i)] = groups ? 0 : i;
        return ids;
    }
    const std::vector<int32_t> inputs_ = channelIds(true);
    const std::vector<int32_t> outputs_ = channelIds(false);
    // Holds raw pointers into the two vectors above, so it must be declared after them, and they
    // must not be resized.
    const qvdsp_io_config io_{kChannels, inputs_.data(), kChannels, outputs_.data()};
    qvctl_handle handle_ = nullptr;
    int status_ = -1;
};

Road* g_road = nullptr;

void BM_FilterTransfer(benchmark::State& state) {
    if (g_road->status() != 0) {
        state.SkipWithError(("no runtime in the stand-in host: " + std::string(qvctl_strerror(g_road->status()))).c_str());
        return;
    }
    const std::vector<uint8_t> blob = fiirBlob(static_cast<int>(state.range(0)), kMaxTaps);
    // Static because the library may call this function several times while it settles the
    // iteration count; the ids go on rising, so no two transfers of the process share one.
    static uint64_t id = 1;
    for (auto _ : state) {
        qvdsp_filter_metadata metadata{};
        metadata.filter_tech = 1;
        metadata.filter_id = id++;
        metadata.size = blob.size();
        metadata.ignore_cache = true;
        metadata.sample_rate = 48000;
        metadata.sub_sampling_factor = 1;
        qvctl_filter_loader loader = nullptr;
        const int opened = qvctl_drc_load_filter(g_road->handle(), &loader, &metadata);
        if (opened != 0) {
            state.SkipWithError(("load refused: " + std::string(qvctl_strerror(opened))).c_str());
            break;
        }
        size_t sent = 0;
        int status = QVDSP_LOAD_MORE;
        // Each call offers the whole remainder and advances by what was taken: if 1024 of 2500
        // bytes are taken, the next call starts at offset 1024 and offers 1476.
        while (status == QVDSP_LOAD_MORE && sent < blob.size()) {
            int written = 0;
            status = qvctl_filter_loader_write(loader, blob.data() + sent, static_cast<int>(blob.size() - sent), &written);
            // Without this, a write that takes nothing but still answers QVDSP_LOAD_MORE would
            // loop forever.
            if (written <= 0) break;
            sent += static_cast<size_t>(written);
        }
        // Commit is called only once the runtime says it is ready; otherwise the last write status
        // stands in as the result and, when not 0, ends the run as an error.
        const int committed = status == QVDSP_READY_TO_COMMIT ? qvctl_filter_loader_commit(loader) : status;
        if (committed != 0) {
            state.SkipWithError(("transfer failed: " + std::string(qvctl_strerror(committed))).c_str());
            break;
        }
    }
    // Counts the blob's raw bytes, not the longer base64 text on the wire.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
    state.counters["chunk"] = g_chunk;
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
}

// A cell of the largest size on each of that many channels.
BENCHMARK(BM_FilterTransfer)->Arg(kChannels)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--chunk=", 8) == 0) {
            g_chunk = std::atoi(argv[i] + 8);
        } else {
            // Everything except --chunk is kept for benchmark::Initialize.
            args.push_back(argv[i]);
        }
    }
    if (g_chunk <= 0) {
        int rc = 0;
        for (int chunk : {1024, 32768}) {
            std::string command = std::string("'") + argv[0] + "' --chunk=" + std::to_string(chunk);
            for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
            // The codes are or-ed, so the second size still runs after a failure of the first, and
            // either failure makes the exit code 1.
            rc |= std::system(command.c_str());
        }
        return rc == 0 ? 0 : 1;
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Built after the flags are parsed and kept in main's scope, so one host and one runtime serve
    // every benchmark and are torn down when main returns.
    Road road;
    g_road = &road;
    benchmark::RunSpecifiedBenchmarks();
    g_road = nullptr;
    benchmark::Shutdown();
    return 0;
}
