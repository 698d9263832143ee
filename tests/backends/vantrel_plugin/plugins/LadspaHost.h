// A scripted DSP host for the tests of the DSP-host back end: an orpc server on a
// private endpoint that answers "dispatch" with canned replies and records the request
// texts it was sent.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "orpc/Server.h"

namespace testplugin {

class LadspaHost {
public:
    struct Script {
        std::string reply = "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0}}";
        int delayMs = 0;       // before the reply
        int status = 0;        // a negative one is a refusal
        bool wrongType = false;  // the reply text travels under another type name
    };

    explicit LadspaHost(const std::string& url);
    ~LadspaHost();

    void setScript(const Script& script);
    std::vector<std::string> requests() const;

private:
    class Core : public orpc::Server {
    public:
        using orpc::Server::Server;
        orpc_server_t* core() { return server; }
    };

    static void onDispatch(void* user, const void* argument, size_t length, nng_msg* reply);

    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::string> requests_;
    Core server_;
};

}  // namespace testplugin
