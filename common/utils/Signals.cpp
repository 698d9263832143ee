/*
 * Turns SIGINT and SIGTERM into one process-wide flag that is never cleared, so a late waiter
 * returns at once.
 */
#include "common/utils/Signals.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace utils {

namespace {

volatile sig_atomic_t stopFlag = 0;
std::atomic<bool> installed{false};

extern "C" void onStopSignal(int) { stopFlag = 1; }

}  // namespace

void setupSignalHandlers() {
    if (installed.exchange(true)) return;
    // Zeroed flags leave out SA_RESTART, so a stop signal can interrupt blocking calls with EINTR.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool isStopped() { return stopFlag != 0; }

void requestStop() { stopFlag = 1; }

// Polls because a signal handler cannot safely notify a condition variable.
void waitForStop() {
    while (!isStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace utils
