// The daemon's task state: the RPC handler slot and the queue of tasks that replace or
// change it. Requests of the command-line endpoint (on the endpoint's threads) queue a
// task and wait for it; the daemon's main thread alone pops and runs tasks, so the
// handler is created, replaced and destroyed on one thread only.
//
// What you may rely on:
// - Tasks run one at a time, in the order queued, on the thread that calls run().
// - A wait is bounded (5 s unless the state is made with another bound): past it the
//   request fails with "Failed to wait for update data" or "... reload" while the task
//   still runs later.
// - A shutdown is answered as soon as it is queued, never after a wait on a peer: its
//   task goes ahead of every task still queued, the shutdown hook (onShutdownAsked) runs
//   before the answer, and a task that throws once a shutdown was asked (the hook cut its
//   calls off) is only logged; the shutdown task then runs, and nothing after it.
// - A task that throws leaves its text in its promise, so the waiting request fails
//   with that text (-99); run() then lets the exception itself leave, so the daemon ends.
//   A task that throws once stopped() is true (a stop cut it off) is only logged, and
//   run() returns as for the stop.
// - Once run() has returned or thrown, every request waiting on a task is released at
//   once; destroying the endpoint then answers the requests it holds (orpc's close waits
//   for their replies).
// - An update to a sample rate or block size the runtime does not support
//   (qvdsp_check_stream) is refused before the handler is touched: the request fails with
//   -95 and "sample_rate = R, block_size = B refused by the runtime (<status>)", and the
//   daemon goes on as it was.
// - A reload first runs the configuration check it was given (checkReloadConfiguration,
//   HandlerFactory.h): a configuration it refuses changes nothing, the request fails with
//   -95 and the check's text (file, key, value, range), and the daemon serves on with the
//   handler it has. Only then does the reload destroy the old handler before the factory
//   builds the new one: two never exist at once (they would claim the same endpoints and
//   the same control library). A factory that still fails ends the daemon.
// - Each handler made here watches its peers (RpcHandler::watchPeers): the set-up it asks
//   for again is a task of this loop, run only while that handler is still the one held.
// - Tasks still queued when run() ends are dropped there, never run; their requesters
//   are answered at once with a broken promise (-99) instead of waiting out the bound,
//   and so is every request that comes after, until the endpoint has closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "orpc/Messages.h"
#include "vantrel_qvctl/RpcHandler.h"

namespace qvctl {

class server_state_t {
public:
    using Factory = std::function<std::unique_ptr<RpcHandler>()>;
    // Throws why a reload would fail, before anything is torn down; empty: none.
    using ReloadCheck = std::function<void()>;

    explicit server_state_t(Factory factory, std::chrono::milliseconds waitBound = std::chrono::seconds(5),
                            ReloadCheck reloadCheck = {});
    ~server_state_t();
    server_state_t(const server_state_t&) = delete;
    server_state_t& operator=(const server_state_t&) = delete;

    // Builds the first handler with the factory (main thread; its exceptions leave).
    void createHandler();

    std::future<void> enqueue(std::function<void()> task);

    // Request side: queue the task and wait for it (see above for the failures).
    void update_data(const vantrel_qvctl_cli::do_update_data& update);
    void wait_for_reload();
    void wait_for_shutdown();

    // Runs on the requesting thread when a shutdown is asked, before the request is
    // answered (the daemon cuts off every call waiting on a peer there). Set before run().
    void onShutdownAsked(std::function<void()> hook);

    // Main-thread side: runs queued tasks until stopped() is true or a shutdown task has
    // run, looking at stopped() at least every 100 ms.
    void run(const std::function<bool()>& stopped);

    bool isShutdown() const;
    // Tasks queued and not yet taken by the loop.
    size_t pending() const;

private:
    // A rate or block size the runtime does not support is refused here, before
    // anything is torn down: the refusal's text goes to *refused and the task succeeds,
    // so the daemon goes on with what it had.
    void updateTask(const vantrel_qvctl_cli::do_update_data& update, std::string* refused);
    void reloadTask(std::string* refused);
    void shutdownTask();
    void closeHandler();
    void waitFor(std::future<void> done, const char* what);
    // Once the loop has ended: drops the queue and releases the requests waiting on it.
    void releaseRequests();

    Factory factory_;
    const std::chrono::milliseconds wait_bound_;
    ReloadCheck reload_check_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool shutdown_ = false;
    bool shutdown_asked_ = false;  // the shutdown task is queued
    std::function<void()> shutdown_hook_;
    bool closed_ = false;  // run() has ended: tasks queued from now on are dropped
    std::unique_ptr<RpcHandler> handler_;
    // Counts the handlers made, so a task that one asked for never reaches the next.
    uint64_t generation_ = 0;
};

}  // namespace qvctl
