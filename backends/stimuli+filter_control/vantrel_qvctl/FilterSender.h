// Pushing one converted filter blob into one of the runtime's filter loaders, and the
// progress record that all senders of one transfer share.
//
// A FilterSender opens its loader, writes the blob in the control library's chunks
// until the runtime is ready to commit (waiting 100 ms after each "Load not ready",
// ten times at most per send), and commits. A cache hit skips the upload: one empty
// write, then the commit. Only an unexpected write answer cancels the load; every other
// failure leaves the loader as it was.
//
// What you may rely on:
// - Failures are std::runtime_error, except an off-line runtime (no handle, or the open
//   answering Off-line), which is thrown as the std::error_code 0x7006 of the
//   "qvdsp_status" category: callers catch the two apart. A loader call whose General
//   failure the control library made itself (its ERROR line on this thread: a time-out,
//   a reply it could not read, the engine's end) is a PeerFailure, whose text adds the
//   library's cause: the peer failed, the runtime refused nothing. A General failure
//   that came as a status in the engine's reply is the runtime's and stays a plain
//   std::runtime_error.
// - Every loader open and loader call is made holding the loader mutex given, for that
//   one request only, so senders of one handle take turns on the control library (which
//   accepts one loader request of a handle at a time) and never hold it while sleeping.
// - A sender started at once runs on a thread of its own; destroying it waits for that
//   thread. A deferred sender runs on the thread that calls wait(), or never.
// - CompositeProgress may be updated from several sender threads at once; its callback
//   runs outside its lock, so the callback must be safe for concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvctl_impl/qvctl.h"

namespace qvctl {

// A send that failed because the engine or the DSP host behind it stalled, ended or gave
// no readable reply.
class PeerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The mean of the last value each sender reported, handed to the transfer's callback.
class CompositeProgress {
public:
    explicit CompositeProgress(std::function<bool(float)> callback);

    // Records value as part index; returns the callback's answer for the mean of all
    // parts reported so far (true when there is no callback): false means stop.
    bool update(int index, float value);

private:
    const std::function<bool(float)> callback_;
    std::mutex mutex_;
    std::map<int, float> parts_;
};

// One of qvctl_bc_load_filter, qvctl_drc_load_filter, qvctl_sub_sampling_load_filter.
using LoaderOpener = std::function<int(qvctl_handle, qvctl_filter_loader*, const qvdsp_filter_metadata*)>;

// The loader calls a sender makes; the control library's unless a test says otherwise.
struct LoaderCalls {
    std::function<int(qvctl_filter_loader, const void*, int, int*)> write;
    std::function<int(qvctl_filter_loader)> commit;
    std::function<int(qvctl_filter_loader)> cancel;

    static LoaderCalls library();
};

class FilterSender {
public:
    // Throws std::runtime_error "data is empty (<name>)" for an empty blob.
    FilterSender(int index, std::shared_ptr<CompositeProgress> progress, qvctl_handle handle,
                 qvdsp_filter_metadata metadata, const std::string& name, std::vector<uint8_t>&& data,
                 LoaderOpener opener, bool startNow, std::mutex& loaderMutex,
                 LoaderCalls calls = LoaderCalls::library());
    ~FilterSender();
    FilterSender(const FilterSender&) = delete;
    FilterSender& operator=(const FilterSender&) = delete;

    // Waits for the send (running a deferred one now) and throws what it threw.
    void wait();

    const std::string& name() const { return name_; }
    const qvdsp_filter_metadata& metadata() const { return metadata_; }

private:
    void send(const LoaderOpener& opener);

    const int index_;
    const std::shared_ptr<CompositeProgress> progress_;
    const qvctl_handle handle_;
    const qvdsp_filter_metadata metadata_;
    const std::string name_;
    std::vector<uint8_t> data_;
    std::mutex& loader_mutex_;
    const LoaderCalls calls_;
    std::future<void> result_;
};

}  // namespace qvctl
