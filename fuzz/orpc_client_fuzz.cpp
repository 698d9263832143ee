// The orpc client's reply decoding: a raw in-process endpoint answers each call with the
// input's bytes, and the client receives them as a record, as text or as a bare status.
//
// Input: one byte picks how the reply is received (record, text, status only), the rest
// is the reply message.
//
// Invariants:
// - A status block the client hands out holds its text NUL-terminated at its length;
//   a text longer than the reply is only ever the client's own failure status.
// - A text result is never longer than the reply it came in.
// - The client keeps working: after the input, a call answered with a known reply
//   returns that reply's record.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "orpc/Client.h"
#include "orpc/Messages.h"

namespace {

using fuzzsupport::broken;
using fuzzsupport::expect;

const char* const kUrl = "inproc://vantrel-fuzz-client";
nng_socket peer{};

std::string word(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), 4);
}

// Takes the client's request and answers it with `reply`.
void answer(const std::string& reply) {
    void* body = nullptr;
    size_t size = 0;
    if (nng_recv(peer, &body, &size, NNG_FLAG_ALLOC) != 0) broken("the peer got no request");
    nng_free(body, size);
    if (nng_send(peer, const_cast<char*>(reply.data()), reply.size(), 0) != 0) broken("the peer cannot answer");
}

// A status block comes from the reply or, for a client failure, from the client itself.
void checkStatus(const orpc::StatusPtr& status, size_t replySize) {
    if (!status) return;
    expect(status->length <= replySize || status->status < 0, "a status text longer than the reply");
    const char* text = status->text;  // the block runs on past the declared array
    expect(text[status->length] == '\0', "a status text without its NUL");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (nng_rep0_open(&peer) != 0 || nng_listen(peer, kUrl, nullptr, 0) != 0) broken("cannot listen on " + std::string(kUrl));
    nng_setopt_ms(peer, NNG_OPT_RECVTIMEO, 10000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const int how = input.byte() % 3;
    const std::string reply = input.rest();
    try {
        orpc::Client client(kUrl, 10000);
        client.send("vantrel_fuzz_call");
        answer(reply);
        if (how == 0) {
            gain_info_msg info{};
            const orpc::StatusPtr status = client.receive(orpc::typeName<gain_info_msg>(), &info, sizeof info);
            checkStatus(status, reply.size());
            client.check(status, "vantrel_fuzz_call");
        } else if (how == 1) {
            std::string text;
            const orpc::StatusPtr status = client.receiveString(text, "vantrel_fuzz_call");
            checkStatus(status, reply.size());
            expect(text.size() <= reply.size(), "a text result longer than its reply");
        } else {
            const orpc::StatusPtr status = client.receive();
            checkStatus(status, reply.size());
            client.check(status, "vantrel_fuzz_call");
        }
    } catch (const orpc::ClientException&) {
    }

    gain_info_msg known{1.0f, -1.0f, 0.25f, "dB"};
    const std::string good = word(0) + word(0) + word(orpc_tag(orpc::typeName<gain_info_msg>().c_str())) +
                             std::string(reinterpret_cast<const char*>(&known), sizeof known);
    orpc::Client client(kUrl, 10000);
    client.send("vantrel_fuzz_call");
    answer(good);
    gain_info_msg got{};
    const orpc::StatusPtr status = client.receive(orpc::typeName<gain_info_msg>(), &got, sizeof got);
    expect(status && status->status == 0 && std::memcmp(&got, &known, sizeof got) == 0,
           "the client no longer decodes a known reply");
    return 0;
}
