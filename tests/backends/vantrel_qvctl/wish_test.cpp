// What the daemon wants the runtime to hold against what the runtime confirmed: flags
// asked while no slot is active, refusals that sent nothing, an activation the runtime
// answered off-line, and a set-up for a new rate that met a failed peer. Each case ends
// with what the engine was last sent (what plays), slot_get and state_get agreeing with
// the last request answered OK.
#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "FilterControlFixture.h"
#include "common/filterconv/FilterConverter.h"
#include "tests/support/TimeScale.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class WishTest : public FilterControlTest {
protected:
    WatchedHandler start() { return startWatched(); }
    Outcome setFlags(int f, int d, int g) {
        return outcomeOf([&] { fc_->call(filter_control::kFilteringStateSet, filter_control_state_msg{f, d, g}); });
    }
    int flagSum() {
        filter_control_state_msg s{};
        fc_->call(filter_control::kFilteringStateGet, &s);
        return s.filtering + s.delay + s.gain;
    }
    bool lastOn(const std::string& method) const {
        const auto all = paramsOf(method);
        return !all.empty() && all.back().value("should_be_enabled", false);
    }
    bool allOn() const {
        return lastOn("qvctl_drc_enable") && lastOn("qvctl_delay_enable") && lastOn("qvctl_gain_enable");
    }
    uint64_t recordedRc(int slot) const { return json::parse(idsOf(slot))["room_correction"].get<uint64_t>(); }
    // Index in the engine's record of the last request of method, or -1.
    long lastIndexOf(const std::string& method) const {
        const auto all = methods();
        for (long i = static_cast<long>(all.size()) - 1; i >= 0; --i)
            if (all[static_cast<size_t>(i)] == method) return i;
        return -1;
    }
};

// Flags switched on while no slot is active take effect when a slot becomes active, in
// each way a device comes to have no active slot.
TEST_F(WishTest, FlagsAskedWithNoSlotActiveApplyWhenASlotBecomesActive) {
    struct Case {
        const char* name;
        const char* state;
        bool deleteFirst;  // the active slot is deleted first
    };
    const Case cases[] = {
        {"fresh state file", "{}", false},
        {"after the active slot's deletion", R"({"active_slot": 1})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeSlot(0, designedSlot("Zero", 160));
        storeSlot(1, designedSlot("One", 140));
        writeState(c.state);
        setScript(loadingEngine());
        auto h = start();
        if (c.deleteFirst) {
            ASSERT_EQ(activeSlot(), 1);
            ASSERT_EQ(call(filter_control::kSlotDeleted, slot_index_msg{1, -1}).status, 0);
        }
        ASSERT_EQ(activeSlot(), -1);
        ASSERT_EQ(setFlags(1, 1, 1).status, 0);
        EXPECT_FALSE(lastOn("qvctl_drc_enable"));  // forced off: nothing plays to filter with
        ASSERT_EQ(setActive(0).status, 0);
        EXPECT_EQ(activeSlot(), 0);
        EXPECT_EQ(flagSum(), 3);
        EXPECT_EQ(lastCommittedRc(), recordedRc(0));
        EXPECT_TRUE(allOn());
        EXPECT_GT(lastIndexOf("qvctl_drc_enable"), lastIndexOf("qvctl_drc_load_filter"));
        fc_.reset();
        h.reset();
    }
}

// Refusals made before anything reached the runtime change nothing: slot 0 plays on with
// its flags; storing the good file again and activating it plays it with the flags asked.
TEST_F(WishTest, ARefusalThatSentNothingChangesNothing) {
    struct Case {
        const char* name;
        bool update;                    // a new version of slot 0 is stored and announced
        oxi::endpoint::FilterSlot bad;  // what is stored then
        int slot;                       // else: the index asked for
        const char* text;
    };
    daemon_["topology_details.fiir.max_num_fir_taps"] = 512;
    const Case cases[] = {
        {"FIIR cells without their IIR part", true, designedSlot("NoIir", 150, 256, false), 0, ""},
        {"over the tap limit", true, designedSlot("Long", 600, 1024), 0, "topology_details.fiir.max_num_fir_taps"},
        {"an index not populated", false, {}, 3, "Slot index 3 not populated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeSlot(0, designedSlot("Zero", 160));
        writeState(R"({"active_slot": 0, "filtering_enabled": true, "delay_enabled": true, "gain_enabled": true})");
        setScript(loadingEngine());
        auto h = start();
        ASSERT_EQ(activeSlot(), 0);
        const uint64_t before = lastCommittedRc();
        ASSERT_EQ(before, recordedRc(0));
        const size_t requestsBefore = methods().size();
        Outcome o{0, ""};
        if (c.update) {
            storeSlot(0, c.bad);
            o = update(0);
        } else {
            o = setActive(c.slot);
        }
        EXPECT_NE(o.status, 0);
        EXPECT_THAT(o.text, HasSubstr(c.text));
        EXPECT_EQ(activeSlot(), 0);
        EXPECT_EQ(flagSum(), 3);
        // Nothing reached the engine.
        const auto all = methods();
        for (size_t i = requestsBefore; i < all.size(); ++i) {
            EXPECT_NE(all[i], "qvctl_drc_load_filter");
            EXPECT_NE(all[i], "qvctl_drc_enable");
        }
        EXPECT_EQ(lastCommittedRc(), before);
        EXPECT_TRUE(allOn());

        const auto good = designedSlot("Good", 150);
        storeSlot(0, good);
        ASSERT_EQ(update(0).status, 0);
        ASSERT_EQ(setActive(0).status, 0);
        EXPECT_EQ(activeSlot(), 0);
        EXPECT_EQ(flagSum(), 3);
        EXPECT_NE(lastCommittedRc(), before);
        EXPECT_EQ(lastCommittedRc(), recordedRc(0));
        EXPECT_TRUE(allOn());
        // Asked again while it plays as stored: answered at once, nothing sent.
        const size_t settled = methods().size();
        ASSERT_EQ(setActive(0).status, 0);
        EXPECT_EQ(methods().size(), settled);
        fc_.reset();
        h.reset();
    }
}

// A slot the runtime answered off-line for is recorded (OK) and sent once it answers:
// one WARNING names it while pending, one INFO when it plays, with the flags on.
TEST_F(WishTest, AnOffLineActivationPlaysOnceTheRuntimeAnswers) {
    storeSlot(0, designedSlot("Zero", 160));
    storeSlot(1, designedSlot("One", 140));
    writeState(R"({"active_slot": 0, "filtering_enabled": true, "delay_enabled": true, "gain_enabled": true})");
    const json load = {{"load", true}};
    const json offLine = {{"result", {{"status", 0x7006}}}};
    setScript(loadingEngine({{"qvctl_drc_load_filter", json::array({load, offLine, load})}}));
    auto h = start();
    ASSERT_EQ(activeSlot(), 0);
    EXPECT_EQ(setActive(1).status, 0);
    EXPECT_EQ(activeSlot(), 1);
    ASSERT_TRUE(awaitLog(INFO, "Slot 1 sent again and active"));
    EXPECT_TRUE(loggedContaining(WARNING, "Pending until the runtime answers again: slot 1 recorded while the runtime is off-line"));
    EXPECT_EQ(activeSlot(), 1);
    EXPECT_EQ(flagSum(), 3);
    EXPECT_EQ(lastCommittedRc(), recordedRc(1));
    EXPECT_TRUE(allOn());
    size_t warnings = 0;
    for (const auto& r : log_.records())
        if (r.level == WARNING && r.message.find("Pending until the runtime answers again") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1u);
}

// A set-up for a new rate that meets an engine not answering is made again, for the new
// rate, once the engine answers: never the set-up of the rate before.
TEST_F(WishTest, ARateChangeThatMeetsAFailedPeerIsSetUpForTheNewRate) {
    const json version = {{"result", {{"status", 0}, {"version", "v7.6.2"}}}};
    setScript({{"qvctl_version", json::array({version, {{"none", true}}, version})}});
    auto h = start();
    h->update(96000, 256, false, false);
    EXPECT_FALSE(h->hasHandle());
    EXPECT_EQ(h->getSampleRate(), 96000);
    const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(30));
    while (Clock::now() < deadline && !(h->hasHandle() && paramsOf("qvctl_alloc").size() >= 2))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(h->hasHandle());
    const auto allocs = paramsOf("qvctl_alloc");
    ASSERT_GE(allocs.size(), 2u);
    EXPECT_EQ(allocs.back()["samplerate"], 96000);
    EXPECT_EQ(h->getSampleRate(), 96000);
    EXPECT_TRUE(loggedContaining(WARNING, "Setting the DSP up again after"));
}

// An engine that answers every request with an error is named as the engine, not the DSP
// host, both where the daemon sets up again and in the version a client asks for; each
// attempt to set up again is paced and writes one line: the set-up's own text with the
// engine's error, what the attempt was for, and when the next comes.
TEST_F(WishTest, AnEngineThatAnswersEveryRequestWithAnErrorIsNamed) {
    const json version = {{"result", {{"status", 0}, {"version", "v7.6.2"}}}};
    const json broken = {{"error", {{"code", -32000}, {"message", "broken"}}}};
    setScript({{"qvctl_version", json::array({version, broken})},
               {"qvctl_runtime_parameters", json::array({broken})}});
    auto h = start();
    const std::string attempt = "Setting the DSP up again after: the engine answers";
    auto attempts = [&] {
        std::vector<std::string> lines;
        for (const auto& r : log_.records())
            if (r.message.find(attempt) != std::string::npos) lines.push_back(r.message);
        return lines;
    };
    const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(30));
    while (Clock::now() < deadline && attempts().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto lines = attempts();
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("qvctl_version: ", 0), 0u) << line;
        EXPECT_THAT(line, HasSubstr("jsonrpc: broken"));
        EXPECT_THAT(line, HasSubstr("; the next attempt in "));
    }
    EXPECT_THAT(lines[0], HasSubstr("the next attempt in 4 s"));
    EXPECT_THAT(lines[1], HasSubstr("the next attempt in 8 s"));
    // Nothing else an attempt writes: no WARNING of its own, no library line of its failed
    // version read, no configuration line repeated at INFO.
    size_t configurations = 0;
    for (const auto& r : log_.records()) {
        EXPECT_FALSE(r.level == WARNING && r.message.find("Setting the DSP up again") != std::string::npos) << r.message;
        EXPECT_NE(r.function, "qvclt_impl:qvctl_version") << r.message;
        configurations += r.level == INFO && r.message.rfind("QVCTL configuration: ", 0) == 0;
    }
    EXPECT_EQ(configurations, 1u);
    EXPECT_FALSE(loggedContaining(WARNING, "the DSP host answers"));
    EXPECT_FALSE(loggedContaining(ERROR, "the DSP host answers"));
    const Outcome o = outcomeOf([&] {
        version_info_msg v{};
        fc_->call(filter_control::kVersionInfoGet, &v);
    });
    EXPECT_NE(o.status, 0);
    EXPECT_THAT(o.text, HasSubstr("Failed getting runtime version: "));
    EXPECT_THAT(o.text, HasSubstr("jsonrpc: broken"));
}

}  // namespace
}  // namespace handlertest
