// qvctl::PeerWatch: notices that the engine ended, that the DSP host behind it no longer
// holds what the daemon set up (a host restarted by the platform comes back empty), or
// that the peers answer again while the runtime does not yet hold what the daemon wants,
// and asks for the work that closes the gap, off the request threads.
//
// What you may rely on:
// - Nothing is probed and nothing is asked for until enable(); a watch never enabled is
//   inert (the handler's tests build handlers without one).
// - An engine's end (the count given to the constructor grows) asks for a set-up with a new
//   engine (Ask::NewEngine); a set-up found lost (a probe finding SetupLost, or lost())
//   asks for a set-up again (Ask::SetUp). Both are paced alike: the request comes at least
//   `gap` after the previous one of the two; one whose cause came within `shortLife` of
//   the previous request doubles the gap before the next, up to `longestGap`, and a cause
//   after a longer quiet resets it. A crash loop, or a peer that fails every set-up,
//   therefore costs one request per gap, never a spin.
// - From enable() on it probes once a period: a host restarted while nobody asks anything
//   shows only there. Fine and Away (the host not reachable, or stalled) ask for nothing;
//   Behind (the peers answer and the runtime lacks something wanted) asks at once for the
//   catch-up (Ask::CatchUp); EngineEnded is taken as an end. arm() (a peer failed or
//   answered off-line) brings the next probe to `armedPeriod` from then, and probes come
//   that often until one finds the peers answering. Catch-ups come at most once a period.
// - One request at a time: after asking, nothing more is asked until settled() is called
//   (the work ran, whatever its outcome); ends, losses and arms seen meanwhile are kept.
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
    enum class Finding { Fine, Away, EngineEnded, SetupLost, Behind };
    enum class Ask { NewEngine, SetUp, CatchUp };
    // One look at the peers; why says what was found when it is not Fine.
    using Probe = std::function<Finding(std::string& why)>;
    // Hands on the work asked for, for the reason why.
    using Request = std::function<void(Ask ask, const std::string& why)>;
    // The text of the engine's last end (how it ended), for the reason of a new engine.
    using EndText = std::function<std::string()>;

    struct Timing {
        std::chrono::milliseconds period{2000};
        std::chrono::milliseconds gap{2000};
        std::chrono::milliseconds longestGap{60000};
        std::chrono::milliseconds shortLife{10000};
        // The period while armed (a peer failed and has not been found answering since):
        // the catch-up follows a peer's return closely.
        std::chrono::milliseconds armedPeriod{500};
    };

    PeerWatch(Probe probe, std::function<uint64_t()> engineEnds, Timing timing, EndText endText = {});
    explicit PeerWatch(Probe probe, std::function<uint64_t()> engineEnds) : PeerWatch(probe, engineEnds, Timing()) {}
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    void enable(Request request);
    bool enabled();
    // A peer failed or answered in a way that a probe can tell apart soon.
    void arm(const std::string& why);
    // The set-up is known to be lost (a probe of the caller's own found it): asks for it
    // again as a probe's SetupLost would.
    void lost(const std::string& why);
    void settled();
    void stop();
    // The least time from the last set-up asked for to the next one, as the pacing stands
    // now: what a set-up that has just failed tells of the next attempt.
    std::chrono::milliseconds nextGap();

private:
    using Clock = std::chrono::steady_clock;
    void run();
    // Under the mutex: notes an engine end told since the last look.
    void noteEnds(Clock::time_point now);
    // Under the mutex: a cause of a set-up (again), paced with the engine starts.
    void noteDown(Ask ask, const std::string& why, Clock::time_point now);

    const Probe probe_;
    const std::function<uint64_t()> engine_ends_;
    const Timing timing_;
    const EndText end_text_;

    std::mutex mutex_;
    std::condition_variable wake_;
    Request request_;
    bool stop_ = false;
    bool requested_ = false;
    bool armed_ = false;
    Clock::time_point next_probe_;
    // Catch-ups come at most once a period, however often a probe finds the peers behind.
    Clock::time_point last_catch_up_{};
    uint64_t ends_seen_ = 0;
    // A set-up is owed: with a new engine (NewEngine) or on the one there is (SetUp).
    bool down_ = false;
    Ask down_ask_ = Ask::SetUp;
    std::string down_why_;
    Clock::time_point last_start_;
    Clock::time_point down_at_;
    std::chrono::milliseconds gap_;
    std::thread thread_;
};

}  // namespace qvctl
