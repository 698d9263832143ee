// The engine's JSON-RPC core and the control-API dispatcher over it, fed requests in
// buffers of exactly their length (nothing readable behind them).
//
// Input: one byte picks the server (even: a table whose handler scans every value type
// of the scanner, nested objects included; odd: the control-API dispatcher with a
// runtime instance), the rest is the request.
//
// Invariants:
// - The tokenizer's tokens lie inside the request and each token's parent comes before
//   it; the count is within the capacity.
// - Every reply is a NUL-terminated envelope {"id":...} inside the reply buffer.
// - The server keeps serving: after the input, a known request gets its known reply.
#include <cstring>
#include <memory>
#include <string>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"
#include "fuzz/FuzzSupport.h"
#include "nxdsp/allocator.h"

namespace {

using fuzzsupport::broken;
using fuzzsupport::expect;

constexpr int kTokens = 128;

jsonrpc_server* server = nullptr;
qvctl_dispatch* dispatcher = nullptr;

int scanning(int id, void*, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    int d = 0;
    long long lld = 0;
    unsigned u = 0;
    unsigned long long llu = 0;
    float f = 0;
    double lf = 0;
    bool b = false;
    char s[16];
    const jsonrpc_token* t = nullptr;
    int optional = 0;
    const int stored = jsonrpc_scan_params(req, "d:d,lld:lld,u:u,llu:llu,f:f,lf:lf,b:b,s:16s,t:t,o:?d", &d, &lld, &u,
                                           &llu, &f, &lf, &b, s, &t, &optional);
    int nested = 0;
    if (t != nullptr && t->kind == JSONRPC_OBJECT) jsonrpc_scan(req, t, "d:d,s:16s", &nested, s);
    expect(jsonrpc_token_length(t) == -1 || t->kind == JSONRPC_STRING || t->kind == JSONRPC_PRIMITIVE,
           "a token length for a container");
    return jsonrpc_write_result(id, out, out_size, "{\"stored\":%d,\"d\":%d}", stored, d);
}

std::string process(bool toDispatcher, const char* text, size_t length) {
    char out[4096];
    std::memset(out, 'x', sizeof out);
    if (toDispatcher) {
        qvctl_dispatch_process(dispatcher, text, length, out, sizeof out, nullptr);
    } else {
        jsonrpc_process(server, text, length, out, sizeof out, nullptr);
    }
    const void* end = std::memchr(out, '\0', sizeof out);
    expect(end != nullptr, "a reply without its NUL inside the buffer");
    const std::string reply(out);
    expect(reply.rfind("{\"id\":", 0) == 0 && reply.back() == '}', "a reply that is no envelope: " + reply);
    return reply;
}

std::string processExact(bool toDispatcher, const std::string& request) {
    const std::unique_ptr<char[]> exact(new char[request.size() ? request.size() : 1]);
    std::memcpy(exact.get(), request.data(), request.size());
    return process(toDispatcher, exact.get(), request.size());
}

void checkTokens(const char* text, size_t length) {
    jsonrpc_token tokens[kTokens];
    const int n = jsonrpc_tokenize(text, length, tokens, kTokens);
    expect(n >= -3 && n <= kTokens, "a token count outside the capacity");
    for (int i = 0; i < n; ++i) {
        const jsonrpc_token& t = tokens[i];
        expect(t.kind >= JSONRPC_OBJECT && t.kind <= JSONRPC_PRIMITIVE, "a token of no kind");
        expect(t.start >= 0 && t.end >= t.start && static_cast<size_t>(t.end) <= length, "a token outside the text");
        expect(t.parent >= -1 && t.parent < i, "a token whose parent is not before it");
    }
}

const std::string kAlloc =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_alloc\",\"params\":{\"_instance\":0,\"input_groups\":[0,0],"
    "\"max_block_size\":256,\"output_channels\":[0,1],\"samplerate\":48000,\"stimuli_samplerate\":48000}}";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qvdsp_lib_init(nullptr);
    static nxdsp_malloc_allocator heap;
    if (nxdsp_malloc_allocator_init(0, &heap) != NXDSP_OK) broken("allocator");
    if (jsonrpc_init(&heap.base, &server, 4, kTokens) != 0) broken("jsonrpc_init");
    jsonrpc_add_rpc_handler(server, "scan", scanning, nullptr);
    dispatcher = qvctl_dispatch_create(8);
    if (dispatcher == nullptr) broken("qvctl_dispatch_create");
    if (processExact(true, kAlloc).find("\"status\":0") == std::string::npos) broken("the dispatcher's runtime");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const bool toDispatcher = input.byte() & 1;
    const std::string request = input.rest();
    {
        const std::unique_ptr<char[]> exact(new char[request.size() ? request.size() : 1]);
        std::memcpy(exact.get(), request.data(), request.size());
        checkTokens(exact.get(), request.size());
    }
    processExact(toDispatcher, request);

    if (toDispatcher) {
        // The id only has to grow for the log's sake; the version answer is fixed.
        const std::string version =
            processExact(true, "{\"id\":2147483647,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":{}}");
        expect(version.find("\"result\":") != std::string::npos, "the dispatcher stopped serving: " + version);
        if (!qvctl_dispatch_is_allocated(dispatcher, 0)) processExact(true, kAlloc);
    } else {
        const std::string reply = processExact(
            false, "{\"id\":2147483647,\"jsonrpc\":\"2.0\",\"method\":\"scan\",\"params\":{\"d\":7,\"lld\":1,\"u\":1,"
                   "\"llu\":1,\"f\":1,\"lf\":1,\"b\":true,\"s\":\"x\",\"t\":{}}}");
        expect(reply == "{\"id\":2147483647,\"jsonrpc\":\"2.0\",\"result\":{\"stored\":9,\"d\":7}}",
               "the server stopped serving: " + reply);
    }
    return 0;
}
