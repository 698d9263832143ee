/*
 * Raises the calling thread to real-time scheduling, waits out short intervals precisely, and
 * trims or lowercases strings. The wait gives up the processor in 1 ms sleeps while their measured
 * cost fits into what is left, then yields until the time has passed. The functions share no
 * state.
 */
#include "oaudio/threadutil.h"

#include <sched.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "common/log/Log.h"

namespace dminternal {

void setSchedulerHighPrio() {
    sched_param param{};
    // On Linux pid 0 addresses the calling thread, so the thread to be raised has to make this
    // call itself.
    if (sched_getparam(0, &param) != 0) {
        ORVAN_LOG_WARNING("Scheduler getparam failed");
        return;
    }
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (sched_setscheduler(0, SCHED_RR, &param) != 0) {
        ORVAN_LOG_INFO("!!!Scheduler set to Round Robin with priority " << param.sched_priority
                                                                         << " FAILED!");
    } else {
        ORVAN_LOG_DEBUG("Scheduler set to Round Robin with priority " << param.sched_priority);
    }
}

void preciseSleep(int64_t ns) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    double remaining = ns > 0 ? static_cast<double>(ns) / 1e9 : 0.0;
    if (remaining > 0.005) {
        // Welford estimate of a 1 ms sleep's real length; the 5 ms guess counts as the
        // first observation so that the first comparison is against 5 ms.
        double mean = 0.005;
        double m2 = 0.0;
        long count = 1;
        do {
            const auto t0 = Clock::now();
            timespec request{0, 1000000};
            timespec left{};
            while (nanosleep(&request, &left) != 0 && errno == EINTR) request = left;
            const double observed = seconds(Clock::now() - t0);
            remaining -= observed;
            // delta needs the mean before this sample and m2 the mean after it, so the order
            // matters. After a first sleep of 1.1 ms, delta is -3.9, the mean 3.05 and m2 about
            // 7.6, so sleeping goes on while more than about 5.8 ms remain.
            const double delta = observed - mean;
            ++count;
            mean += delta / static_cast<double>(count);
            m2 += (observed - mean) * delta;
        } while (remaining > mean + std::sqrt(m2 / static_cast<double>(count - 1)));
    }
    // The rest is timed from a fresh start; a negative rest, or ns of 0 or less, ends at once.
    const auto t0 = Clock::now();
    while (remaining > seconds(Clock::now() - t0)) sched_yield();
}

// characters is a set, not a prefix; text made up only of them gives an empty string.
std::string trimLeft(const std::string& text, const std::string& characters) {
    const auto first = text.find_first_not_of(characters);
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string trimRight(const std::string& text, const std::string& characters) {
    const auto last = text.find_last_not_of(characters);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string trim(const std::string& text, const std::string& characters) {
    return trimLeft(trimRight(text, characters), characters);
}

std::string toLower(const std::string& text) {
    std::string result(text);
    // tolower is undefined for negative values other than EOF, hence the detour through unsigned
    // char.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace dminternal
