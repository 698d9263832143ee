// The stand-in for the outside DSP host: serves the orpc method "dispatch" (argument and
// reply are JSON-RPC texts under the type name "const char") from a full control API
// dispatcher over the project's own runtime, and with a record file plays the runtime in
// real time, writing every output block to the file.
//
// What you may rely on:
// - The dispatcher is entered by one thread at a time (one mutex around every request),
//   however many requests the server runs at once.
// - Every argument is copied and terminated before anything reads it, whatever its length.
// - The audio thread is started by the dispatcher's init callback and stopped and joined
//   by its destroy callback, so it never runs on a runtime that is being released. The
//   destructor closes the server first (no request left running), then destroys the
//   dispatcher (and with it the audio thread).
// - Standard output gets "audio started" once the thread runs and "audio stopped" once it
//   has been joined, each before the request that caused it is answered.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"
#include "orpc/Server.h"

namespace dsp_host {

struct Options {
    std::string url = "ipc:///tmp/orvan/vantrel/vantrel_plugin.ipc";
    std::string record;       // empty: no audio thread
    std::string request_log;  // empty: no request log
    int delay_ms = 0;         // answer this late
    int fail_status = 0;      // negative: refuse every request with it
    bool wrong_type = false;  // reply under another type name
};

class DspHost : public orpc::Server {
public:
    // Throws std::runtime_error when the dispatcher, a file or the server cannot be made.
    explicit DspHost(const Options& options);
    ~DspHost();
    DspHost(const DspHost&) = delete;
    DspHost& operator=(const DspHost&) = delete;

    // The reply text for one request text (of `length` bytes, not terminated), as
    // "dispatch" answers it; appends the request-log line. With `dispatch` false the
    // request is only logged (a refusing host) and the result is empty.
    std::string handle(const char* request, size_t length, bool dispatch = true);

private:
    static void onDispatch(void* user, const void* argument, size_t length, nng_msg* message);
    static int onInit(void* user, int instance, int sample_rate, int stimuli_sample_rate, int max_block_size,
                      int num_inputs, int num_outputs);
    static void onDestroy(void* user, int instance);

    void logRequest(const char* method, const char* request, size_t length);
    void startAudio(int instance, int sample_rate, int block_size, int num_inputs, int num_outputs);
    void stopAudio();
    void runAudio(int instance, int sample_rate, int block_size, int num_inputs, int num_outputs);

    Options options_;
    qvctl_dispatch* dispatcher_ = nullptr;
    std::mutex dispatch_mutex_;  // every use of dispatcher_
    std::FILE* request_log_ = nullptr;
    std::FILE* record_ = nullptr;
    std::thread audio_;
    std::atomic<bool> audio_stop_{false};
};

}  // namespace dsp_host
