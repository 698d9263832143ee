/*
 * One thread turns engine ends, lost set-ups and probe findings into paced calls of the request
 * function. The public calls change state under mutex_ and wake the thread; run() does the probing
 * and the asking, with mutex_ released around both. A cause of a set-up waits in down_ until the
 * gap since last_start_ has passed, and requested_ then holds back further requests until
 * settled(). While a set-up is owed or a request is open, no probe runs.
 */
#include "vantrel_qvctl/PeerWatch.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log/Log.h"

namespace qvctl {

namespace {

// How often the thread looks at the engine's end count between probes.
constexpr std::chrono::milliseconds kLook{100};
// run() compares the reason with these words by text: a reason that is just this gets the end text
// appended, while a probe's longer reason, which already says how the engine ended, is left alone.
const char* const kEngineEnded = "the engine ended";

}  // namespace

// The thread starts in the last initialiser, once the state it reads is in place. Ends counted
// before construction are taken as seen. last_start_ begins at now, so a cause soon after
// construction is paced as if a set-up had just been asked for.
PeerWatch::PeerWatch(Probe probe, std::function<uint64_t()> engineEnds, Timing timing, EndText endText)
    : probe_(std::move(probe)),
      engine_ends_(std::move(engineEnds)),
      timing_(timing),
      end_text_(std::move(endText)),
      ends_seen_(engine_ends_ ? engine_ends_() : 0),
      last_start_(Clock::now()),
      gap_(timing.gap),
      thread_([this] { run(); }) {}

PeerWatch::~PeerWatch() { stop(); }

void PeerWatch::enable(Request request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        request_ = std::move(request);
        next_probe_ = Clock::now() + timing_.period;
    }
    wake_.notify_all();
}

void PeerWatch::arm(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || !request_) return;
        armed_ = true;
        // The minimum keeps a nearer probe: with the default timing one due in 2000 ms moves to
        // 500 ms, one due in 300 ms stays.
        next_probe_ = std::min(next_probe_, Clock::now() + timing_.armedPeriod);
    }
    ORVAN_LOG_DEBUG("Watching for the peers to answer again: " << why);
    wake_.notify_all();
}

bool PeerWatch::enabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !stop_ && request_ != nullptr;
}

void PeerWatch::lost(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || !request_) return;
        noteDown(Ask::SetUp, why, Clock::now());
    }
    wake_.notify_all();
}

void PeerWatch::settled() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = false;
    }
    wake_.notify_all();
}

std::chrono::milliseconds PeerWatch::nextGap() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gap_;
}

void PeerWatch::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        request_ = nullptr;
    }
    wake_.notify_all();
    // Joins the watch's thread, so it must not be called from the probe or the request. A second
    // call finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

void PeerWatch::noteDown(Ask ask, const std::string& why, Clock::time_point now) {
    if (!down_) {
        down_ = true;
        down_at_ = now;
        down_ask_ = ask;
        down_why_ = why;
        // A peer that served a while ago is set up again at once; only a failure soon
        // after the last set-up keeps the grown gap.
        if (down_at_ - last_start_ >= timing_.shortLife) gap_ = timing_.gap;
        return;
    }
    // An engine's end outranks a lost set-up: the set-up needs the new engine.
    if (ask == Ask::NewEngine && down_ask_ != Ask::NewEngine) {
        down_ask_ = ask;
        down_why_ = why;
    }
}

void PeerWatch::noteEnds(Clock::time_point now) {
    if (!engine_ends_) return;
    // Called with mutex_ held, so the counter must not call back into the watch.
    const uint64_t ends = engine_ends_();
    if (ends == ends_seen_) return;
    ends_seen_ = ends;
    noteDown(Ask::NewEngine, kEngineEnded, now);
}

void PeerWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, kLook);
        if (stop_) break;
        const auto now = Clock::now();
        noteEnds(now);
        if (!request_ || requested_) continue;
        if (down_) {
            if (now < last_start_ + gap_) continue;
            // The gap grows for the next request, not this one. With the defaults, a cause 3 s
            // after the last request is served at once and raises the gap from 2 s to 4 s; further
            // short lives give 8, 16, 32 and then 60 s.
            const bool shortLife = down_at_ - last_start_ < timing_.shortLife;
            down_ = false;
            requested_ = true;
            last_start_ = now;
            if (shortLife) gap_ = std::min(gap_ * 2, timing_.longestGap);
            // Copied because enable() or stop() may replace request_ while the lock is released.
            const Request request = request_;
            const Ask ask = down_ask_;
            std::string why = down_why_;
            lock.unlock();
            // Read with no lock of the watch held: how the engine ended.
            if (why == kEngineEnded && end_text_) {
                const std::string how = end_text_();
                if (!how.empty()) why += ": " + how;
            }
            request(ask, why);
            lock.lock();
            continue;
        }
        if (now < next_probe_) continue;
        lock.unlock();
        std::string why;
        // A probe that throws counts as Away and asks for nothing.
        Finding finding = Finding::Away;
        try {
            finding = probe_(why);
        } catch (const std::exception& e) {
            why = e.what();
        }
        lock.lock();
        if (stop_) break;
        if (finding == Finding::Fine || finding == Finding::Behind) armed_ = false;
        next_probe_ = Clock::now() + (armed_ ? timing_.armedPeriod : timing_.period);
        switch (finding) {
            case Finding::Fine:
            case Finding::Away:
                break;
            case Finding::EngineEnded:
                noteDown(Ask::NewEngine, why, Clock::now());
                wake_.notify_all();
                break;
            case Finding::SetupLost:
                noteDown(Ask::SetUp, why, Clock::now());
                wake_.notify_all();
                break;
            case Finding::Behind: {
                // lost() may have come in during the probe; the set-up then owed covers the
                // catch-up.
                if (!request_ || down_) break;
                const auto at = Clock::now();
                // A time point still at the clock's epoch means no catch-up yet; it must not be
                // measured against, since the steady clock may itself be near its epoch.
                if (last_catch_up_ != Clock::time_point{} && at < last_catch_up_ + timing_.period) break;
                last_catch_up_ = at;
                requested_ = true;
                const Request request = request_;
                lock.unlock();
                request(Ask::CatchUp, why);
                lock.lock();
                break;
            }
        }
    }
}

}  // namespace qvctl
