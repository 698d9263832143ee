/*
 * Runs a scripted orpc server for a test: the constructor registers the handler and starts
 * serving, each dispatch is recorded and answered from the current script, and the destructor
 * stops the server. The test and the handler share the script and the request list under one
 * mutex.
 */
#include "tests/backends/vantrel_plugin/plugins/LadspaHost.h"

#include <chrono>
#include <thread>

namespace testplugin {

LadspaHost::LadspaHost(const std::string& url) : server_(url) {
    orpc_server_set_handler_with_arg(server_.core(), "dispatch", "const char", &LadspaHost::onDispatch, this);
    server_.startServer();
}

LadspaHost::~LadspaHost() { server_.stop(); }

void LadspaHost::setScript(const Script& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
}

std::vector<std::string> LadspaHost::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LadspaHost::onDispatch(void* user, const void* argument, size_t length, nng_msg* reply) {
    auto* self = static_cast<LadspaHost*>(user);
    Script script;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->requests_.emplace_back(static_cast<const char*>(argument), length);
        // Copied under the lock, so that the delay and the reply run without it and setScript() or
        // requests() need not wait out a slow script.
        script = self->script_;
    }
    if (script.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
    }
    orpc_msg_append_status(reply, script.status, script.status < 0 ? "refused" : nullptr);
    if (script.status >= 0) {
        orpc_msg_append_typed(reply, script.wrongType ? "int" : "const char", script.reply.data(), script.reply.size());
    }
}

}  // namespace testplugin
