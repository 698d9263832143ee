/*
 * Serves JSON-RPC texts through a control API dispatcher and, when a record file is set, plays the
 * dispatcher's runtime from a thread that writes the output to that file. A request arrives in
 * onDispatch, goes through handle, which processes and logs it under dispatch_mutex_, and leaves
 * as a status plus a typed reply. While a request is processed the dispatcher calls onInit and
 * onDestroy, which start and join the audio thread. That thread must therefore never wait for
 * dispatch_mutex_, since the request that joins it holds the mutex.
 */
#include "sim/dsp_host/DspHost.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/base64.h"
#include "common/log/Log.h"

namespace dsp_host {

namespace {

constexpr size_t kReplySize = 4096;
// The type name a reply goes under with --wrong-type.
constexpr char kWrongType[] = "std::string";

// The "data" of a qvctl_filter_loader_write request decodes to this many bytes; -1 when
// the request has none.
long decodedDataSize(const char* request, size_t length) {
    std::vector<jsonrpc_token> tokens(512);
    const int n = jsonrpc_tokenize(request, length, tokens.data(), static_cast<int>(tokens.size()));
    if (n <= 0) return -1;
    const jsonrpc_request req{request, tokens.data(), n};
    const jsonrpc_token* data = nullptr;
    if (jsonrpc_scan_params(&req, "data:t", &data) != 1 || data == nullptr || data->kind != JSONRPC_STRING) return -1;
    return static_cast<long>(
        nxdsp_base64_decode(request + data->start, static_cast<size_t>(data->end - data->start), nullptr));
}

// Leaves `method` untouched when the text does not tokenize, so the caller passes a zeroed buffer
// and an unreadable request is logged as "-".
void methodOf(const char* request, size_t length, char* method, size_t size) {
    std::vector<jsonrpc_token> tokens(512);
    const int n = jsonrpc_tokenize(request, length, tokens.data(), static_cast<int>(tokens.size()));
    if (n <= 0) return;
    const jsonrpc_request req{request, tokens.data(), n};
    char format[32];
    std::snprintf(format, sizeof format, "method:%zus", size);
    jsonrpc_scan(&req, nullptr, format, method);
}

}  // namespace

DspHost::DspHost(const Options& options) : orpc::Server(options.url), options_(options) {
    dispatcher_ = qvctl_dispatch_create(64);
    if (dispatcher_ == nullptr) throw std::runtime_error("Cannot create the control API dispatcher");
    qvctl_dispatch_set_callbacks(dispatcher_, nullptr, &DspHost::onInit, &DspHost::onDestroy, this);
    if (!options_.request_log.empty()) {
        request_log_ = std::fopen(options_.request_log.c_str(), "a");
        if (request_log_ == nullptr) throw std::runtime_error("Cannot open " + options_.request_log);
    }
    if (!options_.record.empty()) {
        record_ = std::fopen(options_.record.c_str(), "ab");
        if (record_ == nullptr) throw std::runtime_error("Cannot open " + options_.record);
    }
    orpc_server_set_handler_with_arg(server, "dispatch", "const char", &DspHost::onDispatch, this);
}

DspHost::~DspHost() {
    stop();
    if (dispatcher_ != nullptr) {
        // The destroy callback joins the audio thread while this lock is held; runAudio takes no
        // lock, so the join cannot deadlock.
        std::lock_guard<std::mutex> lock(dispatch_mutex_);
        qvctl_dispatch_destroy(dispatcher_);
        dispatcher_ = nullptr;
    }
    // Does nothing if the destroy callback has already joined the thread. The record file may be
    // closed only after the join, because runAudio writes to it.
    stopAudio();
    if (record_ != nullptr) std::fclose(record_);
    if (request_log_ != nullptr) std::fclose(request_log_);
}

std::string DspHost::handle(const char* request, size_t length, bool dispatch) {
    // The scanner reads up to a NUL: the argument is never read in place.
    std::vector<char> text(length + 1);
    if (length > 0) std::memcpy(text.data(), request, length);
    text[length] = '\0';
    std::vector<char> reply(kReplySize, '\0');
    std::lock_guard<std::mutex> lock(dispatch_mutex_);
    if (dispatch) {
        qvctl_dispatch_process(dispatcher_, text.data(), length, reply.data(), reply.size(), nullptr);
        // Read after processing and under the same lock, so the name belongs to this request and
        // not to a concurrent one.
        logRequest(dispatcher_->table->method, text.data(), length);
    } else {
        char method[JSONRPC_MAX_METHOD_NAME + 1] = {0};
        methodOf(text.data(), length, method, sizeof method);
        logRequest(method, text.data(), length);
    }
    return std::string(reply.data());
}

// Called with dispatch_mutex_ held, which keeps the lines of parallel requests apart. A loader
// write carrying the base64 text "AAEC" logs "qvctl_filter_loader_write 3", and one without string
// data logs -1 as the size.
void DspHost::logRequest(const char* method, const char* request, size_t length) {
    if (request_log_ == nullptr) return;
    if (std::strcmp(method, "qvctl_filter_loader_write") == 0) {
        std::fprintf(request_log_, "%s %ld\n", method, decodedDataSize(request, length));
    } else {
        std::fprintf(request_log_, "%s\n", method[0] != '\0' ? method : "-");
    }
    std::fflush(request_log_);
}

void DspHost::onDispatch(void* user, const void* argument, size_t length, nng_msg* message) {
    auto* self = static_cast<DspHost*>(user);
    std::string reply;
    try {
        // A negative fail_status still passes through handle, so refused requests appear in the
        // request log too.
        reply = self->handle(static_cast<const char*>(argument), length, self->options_.fail_status >= 0);
    } catch (const std::exception& e) {
        orpc_msg_append_status(message, STATUS_NACK, "%s", e.what());
        return;
    }
    // handle has released the mutex by now, so a delayed answer does not hold up other requests;
    // refusals are delayed as well.
    if (self->options_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(self->options_.delay_ms));
    if (self->options_.fail_status < 0) {
        orpc_msg_append_status(message, self->options_.fail_status, "refused by the stand-in");
        return;
    }
    orpc_msg_append_status(message, STATUS_ACK, nullptr);
    orpc_msg_append_typed(message, self->options_.wrong_type ? kWrongType : "const char", reply.data(), reply.size());
}

int DspHost::onInit(void* user, int instance, int sample_rate, int, int max_block_size, int num_inputs,
                    int num_outputs) {
    auto* self = static_cast<DspHost*>(user);
    // Only over a runtime: the runtime pointer of an empty instance changes without a
    // destroy callback when it is allocated, which would be under a running thread.
    if (self->record_ != nullptr && qvctl_dispatch_is_allocated(self->dispatcher_, instance)) {
        self->startAudio(instance, sample_rate, max_block_size, num_inputs, num_outputs);
    } else {
        self->stopAudio();
    }
    return 0;
}

void DspHost::onDestroy(void* user, int) { static_cast<DspHost*>(user)->stopAudio(); }

void DspHost::startAudio(int instance, int sample_rate, int block_size, int num_inputs, int num_outputs) {
    // stopAudio leaves audio_stop_ set, so the flag is cleared below before the new thread can
    // read it. Figures out of range end with no thread running.
    stopAudio();
    if (sample_rate <= 0 || block_size <= 0 || num_inputs < 0 || num_outputs < 0) return;
    audio_stop_ = false;
    audio_ = std::thread([=] { runAudio(instance, sample_rate, block_size, num_inputs, num_outputs); });
    // The rate is what a row checks the set-up by: the record itself holds frames only.
    std::printf("audio started at %d Hz, %d frames a block\n", sample_rate, block_size);
    std::fflush(stdout);
}

// Can be called repeatedly and with no thread running. The loop checks the flag once per block, so
// the join can wait for about one block period.
void DspHost::stopAudio() {
    audio_stop_ = true;
    if (!audio_.joinable()) return;
    audio_.join();
    std::printf("audio stopped\n");
    std::fflush(stdout);
}

// Runs under the dispatcher's rule: started by the init callback and joined by the
// destroy callback, both inside a request, so the runtime lives as long as this loop.
void DspHost::runAudio(int instance, int sample_rate, int block_size, int num_inputs, int num_outputs) {
    const size_t frames = static_cast<size_t>(block_size);
    std::vector<std::vector<float>> inputs(static_cast<size_t>(num_inputs), std::vector<float>(frames));
    std::vector<std::vector<float>> outputs(static_cast<size_t>(num_outputs), std::vector<float>(frames));
    std::vector<float*> in_ptrs;
    std::vector<float*> out_ptrs;
    for (auto& c : inputs) in_ptrs.push_back(c.data());
    for (auto& c : outputs) out_ptrs.push_back(c.data());
    std::vector<float> interleaved(frames * static_cast<size_t>(num_outputs));

    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(block_size) / sample_rate));
    // Each deadline is derived from the previous deadline, not from the time of waking, so a late
    // block does not shift the ones after it. 480 frames at 48000 Hz give a period of 10 ms.
    auto next = std::chrono::steady_clock::now();
    uint64_t position = 0;  // frames played
    while (!audio_stop_) {
        for (auto& c : inputs) {
            std::fill(c.begin(), c.end(), 0.0f);
            // Puts a unit impulse on every input at whole seconds of played frames, starting with
            // frame 0. At 48000 Hz with 512-frame blocks, block 93 starts at frame 47616, so
            // to_next is 384 and the impulse lands on frame 48000.
            const uint64_t into_second = position % static_cast<uint64_t>(sample_rate);
            const uint64_t to_next = into_second == 0 ? 0 : static_cast<uint64_t>(sample_rate) - into_second;
            if (to_next < frames) c[to_next] = 1.0f;
        }
        const int status = qvctl_dispatch_process_audio(dispatcher_, instance, in_ptrs.data(), out_ptrs.data(),
                                                        block_size);
        if (status != 0) {
            // A failed block is recorded as silence, so the file keeps its length and later
            // impulses stay at their positions.
            for (auto& c : outputs) std::fill(c.begin(), c.end(), 0.0f);
        }
        for (size_t f = 0; f < frames; ++f) {
            for (size_t ch = 0; ch < outputs.size(); ++ch) interleaved[f * outputs.size() + ch] = outputs[ch][f];
        }
        std::fwrite(interleaved.data(), sizeof(float), interleaved.size(), record_);
        std::fflush(record_);
        position += frames;
        next += period;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace dsp_host
