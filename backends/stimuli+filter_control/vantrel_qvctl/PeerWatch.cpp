#include "vantrel_qvctl/PeerWatch.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log/Log.h"

namespace qvctl {

namespace {

// How often the thread looks at the engine's end count between probes.
constexpr std::chrono::milliseconds kLook{100};

}  // namespace

PeerWatch::PeerWatch(Probe probe, std::function<uint64_t()> engineEnds, Timing timing)
    : probe_(std::move(probe)),
      engine_ends_(std::move(engineEnds)),
      timing_(timing),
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
        next_probe_ = std::min(next_probe_, Clock::now() + timing_.period);
    }
    ORVAN_LOG_DEBUG("Watching for the DSP host to answer again: " << why);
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
        lost_ = true;
        lost_why_ = why;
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

void PeerWatch::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        request_ = nullptr;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PeerWatch::noteEnds(Clock::time_point now) {
    if (!engine_ends_) return;
    const uint64_t ends = engine_ends_();
    if (ends == ends_seen_) return;
    ends_seen_ = ends;
    if (!engine_down_) {
        engine_down_ = true;
        ended_at_ = now;
        engine_why_ = "the engine ended";
        // An engine that served a while ago is started again at once; only a short life
        // keeps the grown gap.
        if (ended_at_ - last_start_ >= timing_.shortLife) gap_ = timing_.gap;
    }
}

void PeerWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, kLook);
        if (stop_) break;
        const auto now = Clock::now();
        noteEnds(now);
        if (!request_ || requested_) continue;
        if (engine_down_) {
            if (now < last_start_ + gap_) continue;
            const bool shortLife = ended_at_ - last_start_ < timing_.shortLife;
            engine_down_ = false;
            requested_ = true;
            last_start_ = now;
            if (shortLife) gap_ = std::min(gap_ * 2, timing_.longestGap);
            const Request request = request_;
            const std::string why = engine_why_;
            lock.unlock();
            request(true, why);
            lock.lock();
            continue;
        }
        if (lost_) {
            if (now < last_request_ + timing_.period) continue;
            lost_ = false;
            last_request_ = now;
            requested_ = true;
            const Request request = request_;
            const std::string why = lost_why_;
            lock.unlock();
            request(false, why);
            lock.lock();
            continue;
        }
        if (now < next_probe_) continue;
        lock.unlock();
        std::string why;
        Finding finding = Finding::Away;
        try {
            finding = probe_(why);
        } catch (const std::exception& e) {
            why = e.what();
        }
        lock.lock();
        if (stop_) break;
        next_probe_ = Clock::now() + timing_.period;
        switch (finding) {
            case Finding::Fine:
            case Finding::Away:
                break;
            case Finding::EngineEnded:
                if (!engine_down_) {
                    engine_down_ = true;
                    ended_at_ = Clock::now();
                    engine_why_ = why;
                    if (ended_at_ - last_start_ >= timing_.shortLife) gap_ = timing_.gap;
                }
                wake_.notify_all();
                break;
            case Finding::SetupLost: {
                requested_ = true;
                last_request_ = Clock::now();
                const Request request = request_;
                lock.unlock();
                if (request) request(false, why);
                lock.lock();
                break;
            }
        }
    }
}

}  // namespace qvctl
