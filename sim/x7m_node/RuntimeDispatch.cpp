/*
 * Makes a control API dispatcher callable as a function from request text to reply text.
 * Construction readies the runtime library and creates the dispatcher, each call passes one
 * request through it under the mutex, and destruction frees it.
 */
#include "sim/x7m_node/RuntimeDispatch.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"
#include "qvdsp_rt/qvdsp.h"

namespace x7m {
namespace sim {

namespace {

// As much as the framework's element hands back for one request.
constexpr size_t kReplySize = 4096;
constexpr int kMaxChannels = 64;

}  // namespace

RuntimeDispatch::RuntimeDispatch() {
    // Threads constructing at the same time wait here until the one setup is done, before creating
    // their dispatchers.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { qvdsp_lib_init(nullptr); });
    dispatcher_ = qvctl_dispatch_create(kMaxChannels);
    if (dispatcher_ == nullptr) {
        throw std::runtime_error("failed to create the control API dispatcher");
    }
}

RuntimeDispatch::~RuntimeDispatch() {
    qvctl_dispatch_destroy(dispatcher_);
}

std::string RuntimeDispatch::operator()(const std::string& request) {
    // The dispatcher's scanner reads terminated text.
    std::vector<char> text(request.begin(), request.end());
    text.push_back('\0');
    std::vector<char> reply(kReplySize, '\0');
    std::lock_guard<std::mutex> lock(mutex_);
    // The length leaves out the added zero. Offering 4095 of the 4096 zeroed reply bytes keeps a
    // final zero for the string built below.
    qvctl_dispatch_process(dispatcher_, text.data(), request.size(), reply.data(), reply.size() - 1, nullptr);
    return std::string(reply.data());
}

std::function<std::string(const std::string&)> RuntimeDispatch::function() {
    return [this](const std::string& request) { return (*this)(request); };
}

}  // namespace sim
}  // namespace x7m
