// The orpc servers' request decoding: the stimulus, filter-control and capture services
// on in-process endpoints, each request sent raw (method tag, type tag, record bytes).
//
// Input: one byte picks the service, the rest is the request message.
//
// Invariants:
// - Every request of four bytes or more gets one well-formed reply: status, text length
//   n, n text bytes, then nothing or a type tag and its record.
// - A start request's channel entries all lie inside the bytes that arrived.
// - The service keeps serving: after the input, a known request gets its known reply.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "orpc/CaptureServer.h"
#include "orpc/FilterControlServer.h"
#include "orpc/Messages.h"
#include "orpc/StimuliServer.h"

namespace {

using fuzzsupport::broken;
using fuzzsupport::expect;

// Answers what the stimulus service's decoding hands on, touching every channel entry.
class Stimuli final : public stimuli::StimuliServer {
public:
    using StimuliServer::StimuliServer;
    ~Stimuli() override { stop(); }

protected:
    gain_info_msg getStimuliGainInfo() const override { return gain_info_msg{-60.0f, 0.0f, 0.5f, "dB"}; }
    void startStimuli(const start_stimuli_msg& start) override {
        uint32_t sum = 0;
        // Sweeps carry `count` entries, level calibration one channel; other types none.
        const int32_t n = start.type == 0 || start.type == 3 ? start.count : start.type == 1 || start.type == 2 ? 1 : 0;
        for (int32_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(start.channels[i].channel);  // only the channel of a level entry
        touched = sum;
    }
    volatile uint32_t touched = 0;
};

struct Endpoint {
    std::string url;
    std::shared_ptr<orpc::Server> server;  // made as the service type, which it deletes as
    nng_socket socket{};
};

std::vector<Endpoint> endpoints;

std::vector<uint8_t> exchange(Endpoint& e, const std::string& request, bool* answered) {
    if (nng_send(e.socket, const_cast<char*>(request.data()), request.size(), 0) != 0) broken("send failed");
    // Shorter than a method tag: the server drops it without a reply.
    *answered = request.size() >= 4;
    if (!*answered) return {};
    void* body = nullptr;
    size_t size = 0;
    const int rv = nng_recv(e.socket, &body, &size, NNG_FLAG_ALLOC);
    if (rv != 0) broken(e.url + ": no reply: " + nng_strerror(rv));
    std::vector<uint8_t> reply(static_cast<uint8_t*>(body), static_cast<uint8_t*>(body) + size);
    nng_free(body, size);
    return reply;
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + at, 4);
    return ntohl(w);
}

void checkReply(const std::vector<uint8_t>& reply) {
    expect(reply.size() >= 8, "a reply shorter than its header");
    const uint32_t n = wordAt(reply, 4);
    expect(n <= 1023 && 8 + n <= reply.size(), "a reply whose text runs past it");
    const size_t rest = reply.size() - 8 - n;
    expect(rest == 0 || rest >= 4, "a reply with a cut type tag");
}

std::string word(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orpc_set_log_level(5);
    const char* names[] = {"stimuli", "filter-control", "capture"};
    for (int i = 0; i < 3; ++i) {
        Endpoint e;
        e.url = std::string("inproc://vantrel-fuzz-") + names[i];
        switch (i) {
            case 0: e.server = std::make_shared<Stimuli>(e.url); break;
            case 1: e.server = std::make_shared<filter_control::FilterControlServer>(e.url); break;
            default: e.server = std::make_shared<capture::CaptureServer>(e.url); break;
        }
        e.server->startServer();
        if (nng_req0_open(&e.socket) != 0 || nng_dial(e.socket, e.url.c_str(), nullptr, 0) != 0)
            broken("cannot reach " + e.url);
        nng_setopt_ms(e.socket, NNG_OPT_RECVTIMEO, 10000);
        endpoints.push_back(std::move(e));
    }
    // The servers registered the messaging library's shut-down at exit; this runs before
    // it, so nothing is closed after the library is gone.
    std::atexit([] {
        for (Endpoint& e : endpoints) nng_close(e.socket);
        endpoints.clear();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    Endpoint& e = endpoints[input.byte() % endpoints.size()];
    bool answered = false;
    const std::vector<uint8_t> reply = exchange(e, input.rest(), &answered);
    if (answered) checkReply(reply);

    // An unknown method is answered -98 with no text by every service.
    const std::vector<uint8_t> known = exchange(e, word(orpc_tag("vantrel_fuzz_no_such_method")), &answered);
    expect(known.size() == 8 && static_cast<int32_t>(wordAt(known, 0)) == STATUS_UNIMPLEMENTED &&
               wordAt(known, 4) == 0,
           e.url + " stopped serving");
    return 0;
}
