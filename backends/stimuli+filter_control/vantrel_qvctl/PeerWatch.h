// qvctl::PeerWatch: notices that the engine ended or that the DSP host behind it no longer
// holds what the daemon set up (a host restarted by the platform comes back empty), and
// asks for the set-up again, off the request threads.
//
// What you may rely on:
// - Nothing is probed and nothing is asked for until enable(); a watch never enabled is
//   inert (the handler's tests build handlers without one).
// - An engine's end (the count given to the constructor grows) asks for a set-up with a new
//   engine. Starts are paced: the first comes at least `gap` after the previous start; an
//   engine that ended within `shortLife` of its start doubles the gap before the next one,
//   up to `longestGap`, and an engine that lived longer resets it. A crash loop therefore
//   costs one start per gap, never a spin.
// - From enable() on it probes once a period: a host restarted while nobody asks anything
//   shows only there. Fine (the set-up answers) and Away (the host not reachable, or
//   stalled) ask for nothing; SetupLost asks for the set-up again; EngineEnded is taken as
//   an end. arm() (a peer answered off-line) brings the next probe to a period from then.
// - lost() asks for the set-up again at the thread's next look, as a probe finding
//   SetupLost does; either asks at most once a period.
// - One request at a time: after asking, nothing more is asked until settled() is called
//   (the set-up ran, whatever its outcome); ends and arms seen meanwhile are kept.
// - The probe and the request run on the watch's own thread with no lock of the watch
//   held; the request must only hand the work on (to the daemon's task loop), never run it.
// - stop() (and the destructor) wakes the thread and joins it once a running probe has
//   returned; nothing is probed or asked after it.
// - Lock order: the watch's mutex is innermost; nothing is taken under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qvctl {

class PeerWatch {
public:
    enum class Finding { Fine, Away, EngineEnded, SetupLost };
    // One look at the peers; why says what was found when it is not Fine.
    using Probe = std::function<Finding(std::string& why)>;
    // Hands on a set-up again (with a new engine first when newEngine), for the reason why.
    using Request = std::function<void(bool newEngine, const std::string& why)>;

    struct Timing {
        std::chrono::milliseconds period{2000};
        std::chrono::milliseconds gap{2000};
        std::chrono::milliseconds longestGap{60000};
        std::chrono::milliseconds shortLife{10000};
    };

    PeerWatch(Probe probe, std::function<uint64_t()> engineEnds, Timing timing);
    explicit PeerWatch(Probe probe, std::function<uint64_t()> engineEnds) : PeerWatch(probe, engineEnds, Timing()) {}
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    void enable(Request request);
    bool enabled();
    // A peer answered in a way that a probe can tell apart soon (the host off-line).
    void arm(const std::string& why);
    // The set-up is known to be lost (a probe of the caller's own found it): asks for it
    // again as a probe's SetupLost would.
    void lost(const std::string& why);
    void settled();
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    void run();
    // Under the mutex: notes an engine end told since the last look.
    void noteEnds(Clock::time_point now);

    const Probe probe_;
    const std::function<uint64_t()> engine_ends_;
    const Timing timing_;

    std::mutex mutex_;
    std::condition_variable wake_;
    Request request_;
    bool stop_ = false;
    bool requested_ = false;
    bool lost_ = false;
    std::string lost_why_;
    Clock::time_point next_probe_;
    Clock::time_point last_request_;
    uint64_t ends_seen_ = 0;
    bool engine_down_ = false;
    std::string engine_why_;
    Clock::time_point last_start_;
    Clock::time_point ended_at_;
    std::chrono::milliseconds gap_;
    std::thread thread_;
};

}  // namespace qvctl
