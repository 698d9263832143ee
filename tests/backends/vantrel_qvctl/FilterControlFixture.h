// The daemon tests that drive slots through the filter-control endpoint: their client
// calls, the wait for a slot update's job, and the designer's room-correction slot they
// store.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "HandlerFixture.h"
#include "SlotBuilder.h"
#include "tests/support/TimeScale.h"

namespace handlertest {

// A designer's room-correction slot: per cell `taps` taps of a low-pass at 0.8 of Nyquist
// (no top octave) whose main peak sits late, at tap `peak`, with the sinc's pre-ringing
// before it; the right channel's peak 7 taps later and 3 dB down (the FIIR topology of
// these tests has no cross cells). `peak` moves the peak, so two contents of one slot
// differ; `iir` false leaves the FIIR cells without their IIR part, which the converter
// refuses.
inline oxi::endpoint::FilterSlot designedSlot(const std::string& name, int peak = 160, int taps = 256,
                                              bool iir = true) {
    namespace ep = oxi::endpoint;
    ep::FilterSlot slot;
    slot.mutable_info()->set_name(name);
    slot.mutable_info()->set_filter_type_name("Orvan Clarity");
    slot.mutable_info()->set_creation_time(1700000000);
    ep::FilterSection& live = (*slot.mutable_sections())[0];
    live.set_disposition(ep::SECTION_DISPOSITION_LIVE);
    live.set_filter_type(ep::FIIR_FILTER);
    const double pi = std::acos(-1.0);
    for (int ch = 0; ch < 2; ++ch) {
        ep::FilterCell* c = slots::addCell(live, 48000, ch, ch);
        const double level = ch == 0 ? 1.0 : 0.708;
        for (int t = 0; t < taps; ++t) {
            const double x = 0.8 * (t - peak - 7 * ch);
            const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
            const double window = 0.5 - 0.5 * std::cos(2.0 * pi * t / (taps - 1));
            c->mutable_fiir()->mutable_fir()->add_fir_taps(static_cast<float>(level * 0.8 * sinc * window));
        }
        if (iir) c->mutable_fiir()->mutable_iir()->add_biquads()->set_b0(1.0f);
    }
    return slot;
}

class FilterControlTest : public HandlerTest {
protected:
    // With its peer watch, which closes what a failure left open once the engine answers.
    WatchedHandler startWatched() {
        auto h = make();
        h->update(48000, 256, false, false);
        fc_ = std::make_unique<orpc::Client>(url("fc"), 20000);
        return watched(std::move(h));
    }

    Outcome call(const char* method, const slot_index_msg& slot) {
        return outcomeOf([&] { fc_->call(method, slot); });
    }
    Outcome setActive(int slot) {
        return outcomeOf([&] { fc_->call(filter_control::kActiveSlotSet, index_msg{slot}); });
    }
    // Begins an update of slot and ends it once the job is done.
    Outcome update(int slot) {
        const Outcome begun = call(filter_control::kSlotUpdatedBegin, slot_index_msg{slot, -1});
        if (begun.status != 0) return begun;
        const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(30));
        progress_msg p{0.0f, 0};
        while (p.is_done == 0 && std::chrono::steady_clock::now() < deadline) {
            fc_->call(filter_control::kSlotUpdatedProgress, &p);
            if (p.is_done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return outcomeOf([&] { fc_->call(filter_control::kSlotUpdatedEnd); });
    }
    int32_t activeSlot() {
        index_msg i{};
        fc_->call(filter_control::kActiveSlotGet, &i);
        return i.index;
    }
    // Waits (bounded) for a log line at level containing text.
    bool awaitLog(int level, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(30));
        while (std::chrono::steady_clock::now() < deadline) {
            if (loggedContaining(level, text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string idsOf(int slot) const {
        std::ifstream in(storePath() / std::to_string(slot) / "filter_ids.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // What plays: the room-correction filter the engine committed last, the open before
    // the last commit that answered.
    uint64_t lastCommittedRc() const {
        uint64_t id = 0, open = 0;
        for (const auto& r : shared().engine.requests()) {
            const std::string m = r.value("method", "");
            if (m == "qvctl_drc_load_filter") open = r["params"].value("filter_id", uint64_t{0});
            if (m == "qvctl_filter_loader_commit" && r["params"].value("loader", "") == "rc") id = open;
        }
        return id;
    }

    std::unique_ptr<orpc::Client> fc_;
};

}  // namespace handlertest
