// The DSP element of the fake request node as the framework hosts it: a full control API
// dispatcher over the project's own runtime behind PUT "<dsp url>/dispatch=<text>".
//
//   FakeRequestNode::Settings s;
//   x7m::sim::RuntimeDispatch dsp;
//   s.dispatch = dsp.function();
//
// What you may rely on:
// - One request at a time reaches the dispatcher (a mutex around each), whichever threads
//   write to the node.
// - The request text is copied and terminated before the dispatcher reads it.
// - A request the dispatcher does not answer (no id, not JSON-RPC) gives an empty reply,
//   as the framework's element does.
// - The runtime library is set up once per process, on first construction.
// - The function returned by function() must not outlive this object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct qvctl_dispatch;

namespace x7m {
namespace sim {

class RuntimeDispatch {
public:
    // Throws std::runtime_error when the dispatcher cannot be made.
    RuntimeDispatch();
    ~RuntimeDispatch();
    RuntimeDispatch(const RuntimeDispatch&) = delete;
    RuntimeDispatch& operator=(const RuntimeDispatch&) = delete;

    std::string operator()(const std::string& request);
    std::function<std::string(const std::string&)> function();

private:
    std::mutex mutex_;
    qvctl_dispatch* dispatcher_ = nullptr;
};

}  // namespace sim
}  // namespace x7m
