// Activations whose engine stalls, loses a reply, answers nothing readable or ends, beside
// ones the runtime refuses: what stays active, the filtering state, what the client is
// told, and the slot sent again once the engine answers. The loader calls of this
// program give up after 2 s (handler_main.cpp), so a stall of 4.5 s outlasts them.
#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HandlerFixture.h"
#include "SlotBuilder.h"
#include "common/filterconv/FilterConverter.h"
#include "tests/support/TimeScale.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A room-correction slot as a designer makes it: per cell 256 taps of a low-pass at 0.8
// of Nyquist (no top octave) whose main peak sits late, at tap 160, with the sinc's
// pre-ringing before it; the right channel's peak 7 taps later and 3 dB down (the FIIR
// topology of these tests has no cross cells). `peak` moves the peak, so two contents of
// one slot differ.
oxi::endpoint::FilterSlot correctionSlot(const std::string& name, int peak = 160) {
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
        {
            ep::FilterCell* c = slots::addCell(live, 48000, ch, ch);
            const double level = ch == 0 ? 1.0 : 0.708;
            for (int t = 0; t < 256; ++t) {
                const double x = 0.8 * (t - peak - 7 * ch);
                const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
                const double window = 0.5 - 0.5 * std::cos(2.0 * pi * t / 255.0);
                c->mutable_fiir()->mutable_fir()->add_fir_taps(static_cast<float>(level * 0.8 * sinc * window));
            }
            c->mutable_fiir()->mutable_iir()->add_biquads()->set_b0(1.0f);
        }
    }
    return slot;
}

size_t writesOf(const oxi::endpoint::FilterSlot& slot) {
    return (filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0).data.size() + 1023) / 1024;
}

class PeerFailureTest : public HandlerTest {
protected:
    // With its peer watch, which closes what a failure left open once the engine answers.
    WatchedHandler setUp() {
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
        const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(30));
        progress_msg p{0.0f, 0};
        while (p.is_done == 0 && Clock::now() < deadline) {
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
    filter_control_state_msg flags() {
        filter_control_state_msg s{};
        fc_->call(filter_control::kFilteringStateGet, &s);
        return s;
    }
    // Waits (bounded) for a log line at level containing text.
    bool awaitLog(int level, const std::string& text) {
        const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(30));
        while (Clock::now() < deadline) {
            if (loggedContaining(level, text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string idsOf(int slot) const {
        std::ifstream in(storePath() / std::to_string(slot) / "filter_ids.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The id of the room-correction filter the engine committed last: the open before
    // the last commit that answered 0.
    uint64_t lastCommittedRc() const {
        uint64_t id = 0, open = 0;
        for (const auto& r : shared().engine.requests()) {
            const std::string m = r.value("method", "");
            if (m == "qvctl_drc_load_filter") open = r["params"].value("filter_id", uint64_t{0});
            if (m == "qvctl_filter_loader_commit" && r["params"].value("loader", "") == "rc") id = open;
        }
        return id;
    }
    std::vector<bool> drcEnables() const {
        std::vector<bool> out;
        for (const auto& p : paramsOf("qvctl_drc_enable")) out.push_back(p.value("should_be_enabled", false));
        return out;
    }

    std::unique_ptr<orpc::Client> fc_;
};

// One way the activation's send fails, as the engine does it, after the restore's send
// went through: the step and the action that fails, and what the client reads first.
struct Failure {
    const char* name;
    const char* step;  // "open", "write" or "commit"
    json action;
    const char* text;  // the text the client's refusal starts with
    bool peer;         // the engine failed (true) or the runtime refused (false)
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// The engine's answers: the restore's send goes through, the next send meets `f` at its
// step, and every later one goes through again.
json scriptFor(const Failure& f, size_t writes) {
    json methods = loadingEngine();
    json writeList = json::array();
    for (size_t i = 0; i < writes; ++i) writeList.push_back({{"consume", true}});
    if (std::string(f.step) == "open") {
        methods["qvctl_drc_load_filter"] = json::array({{{"load", true}}, f.action, {{"load", true}}});
    } else if (std::string(f.step) == "write") {
        writeList.push_back(f.action);
    } else {
        methods["qvctl_filter_loader_commit"] =
            json::array({{{"result", {{"status", 0}}}}, f.action, {{"result", {{"status", 0}}}}});
    }
    writeList.push_back({{"consume", true}});
    methods["qvctl_filter_loader_write"] = writeList;
    return methods;
}

const Failure kFailures[] = {
    {"EngineStallsInAWrite", "write", {{"consume", true}, {"delay_ms", 4500}},
     "send_filter_chunk: General failure (rc): the engine", true},
    {"WriteReplyIsLost", "write", {{"none", true}}, "send_filter_chunk: General failure (rc): the engine", true},
    {"WriteReplyIsUnreadable", "write", {{"result", {{"status", nullptr}}}},
     "send_filter_chunk: General failure (rc): the engine", true},
    {"OpenReplyIsUnreadable", "open", {{"result", {{"status", nullptr}}}},
     "Failed to get 'rc' loader: General failure: the engine", true},
    {"EngineStallsInTheCommit", "commit", {{"result", {{"status", 0}}}, {"delay_ms", 4500}},
     "qvdsp_filter_loader_commit(rc): General failure: the engine", true},
    {"RuntimeAnswersGeneralFailure", "write", {{"consume", true}, {"status", 0x7001}},
     "send_filter_chunk: General failure (rc)", false},
    {"RuntimeRefusesTheCells", "commit", {{"result", {{"status", 0x706c}}}},
     "qvdsp_filter_loader_commit(rc): ", false},
};

class SlotUpdateFailureTest : public PeerFailureTest, public ::testing::WithParamInterface<Failure> {};

// Slot 0 active and filtering on; slot 0 rewritten and its update begun: a failure of the
// engine keeps slot 0 and the flags, tells the client, and the new contents go once the
// engine answers; a refusal of the runtime after the send began leaves no slot active and
// the flags off in the runtime, while the flags asked stay.
TEST_P(SlotUpdateFailureTest, AfterAFailedUpdateOfTheActiveSlot) {
    const Failure& f = GetParam();
    const auto before = correctionSlot("Before");
    storeSlot(0, before);
    writeState(R"({"active_slot": 0, "filtering_enabled": true, "delay_enabled": true, "gain_enabled": true})");
    setScript(scriptFor(f, writesOf(before)));
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    const std::string oldIds = idsOf(0);
    ASSERT_FALSE(oldIds.empty());

    storeSlot(0, correctionSlot("After", 150));
    const Outcome o = update(0);
    EXPECT_EQ(o.status, -99);
    EXPECT_THAT(o.text, HasSubstr("STATUS_NACK " + std::string(f.text)));
    if (!f.peer) {
        EXPECT_THAT(o.text, ::testing::Not(HasSubstr("sent again")));
        EXPECT_EQ(activeSlot(), -1);
        const auto s = flags();
        EXPECT_EQ(s.filtering + s.delay + s.gain, 3);
        EXPECT_FALSE(drcEnables().back());
        return;
    }
    EXPECT_THAT(o.text, HasSubstr("slot 0 stays active, slot 0 is sent again once the engine answers"));
    EXPECT_EQ(activeSlot(), 0);
    auto s = flags();
    EXPECT_EQ(s.filtering + s.delay + s.gain, 3);
    EXPECT_EQ(idsOf(0), oldIds);

    ASSERT_TRUE(awaitLog(INFO, "Slot 0 sent again and active"));
    EXPECT_TRUE(loggedContaining(WARNING, "Pending until the runtime answers again: slot 0 after: " + std::string(f.text)));
    EXPECT_EQ(activeSlot(), 0);
    s = flags();
    EXPECT_EQ(s.filtering + s.delay + s.gain, 3);
    // What the runtime plays is the new contents, and filtering was never switched off.
    EXPECT_NE(idsOf(0), oldIds);
    EXPECT_EQ(json::parse(idsOf(0))["room_correction"].get<uint64_t>(), lastCommittedRc());
    for (const bool on : drcEnables()) EXPECT_TRUE(on);
}

INSTANTIATE_TEST_SUITE_P(Failures, SlotUpdateFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

// Slot 0 plays; slot 1 is asked for and the engine stalls in its send: slot 0 stays, and
// slot 1 becomes active once the engine answers.
TEST_F(PeerFailureTest, AnotherSlotAskedForGoesOnceTheEngineAnswers) {
    const auto zero = correctionSlot("Zero");
    storeSlot(0, zero);
    storeSlot(1, correctionSlot("One", 140));
    writeState(R"({"active_slot": 0, "filtering_enabled": true})");
    setScript(scriptFor({"", "write", {{"consume", true}, {"delay_ms", 4500}}, "", true}, writesOf(zero)));
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    const Outcome o = setActive(1);
    EXPECT_NE(o.status, 0);
    EXPECT_THAT(o.text, HasSubstr("the engine"));
    EXPECT_THAT(o.text, HasSubstr("slot 0 stays active, slot 1 is sent again once the engine answers"));
    EXPECT_EQ(activeSlot(), 0);
    EXPECT_EQ(flags().filtering, 1);
    ASSERT_TRUE(awaitLog(INFO, "Slot 1 sent again and active"));
    EXPECT_EQ(activeSlot(), 1);
    EXPECT_EQ(flags().filtering, 1);
    EXPECT_EQ(json::parse(idsOf(1))["room_correction"].get<uint64_t>(), lastCommittedRc());
}

// The set-up's restore meets a stalled engine: the flags of the state file are kept, and
// apply once the retry has made the slot active.
TEST_F(PeerFailureTest, ARestoreThatMeetsAStallActivatesAndEnablesLater) {
    storeSlot(0, correctionSlot("Zero"));
    writeState(R"({"active_slot": 0, "filtering_enabled": true, "gain_enabled": true})");
    json methods = loadingEngine();
    methods["qvctl_filter_loader_write"] =
        json::array({{{"consume", true}, {"delay_ms", 4500}}, {{"consume", true}}});
    setScript(methods);
    auto h = setUp();
    EXPECT_EQ(activeSlot(), -1);
    EXPECT_EQ(flags().filtering, 1);
    EXPECT_TRUE(loggedContaining(INFO, "slot 0 is sent again once the engine answers"));
    ASSERT_TRUE(awaitLog(INFO, "Slot 0 sent again and active"));
    EXPECT_EQ(activeSlot(), 0);
    const auto s = flags();
    EXPECT_EQ(s.filtering, 1);
    EXPECT_EQ(s.gain, 1);
    ASSERT_FALSE(drcEnables().empty());
    EXPECT_TRUE(drcEnables().back());
}

// A newer request takes the place of one the engine did not take: asking for slot 0 again
// while slot 1 is pending activates slot 0, and deleting slot 2 while it is pending drops
// it; what goes once the engine answers is slot 0, never 1 or 2.
TEST_F(PeerFailureTest, ANewerActivationOrADeletionTakesThePlaceOfAPendingSlot) {
    const auto zero = correctionSlot("Zero");
    storeSlot(0, zero);
    storeSlot(1, correctionSlot("One", 140));
    storeSlot(2, correctionSlot("Two", 130));
    writeState(R"({"active_slot": 0, "filtering_enabled": true})");
    // The opens of slots 1 and 2 get a reply nobody can read, at once (so no probe of the
    // peer watch comes between the requests); the rest go through.
    const json load = {{"load", true}};
    const json unreadable = {{"result", {{"status", nullptr}}}};
    setScript(loadingEngine({{"qvctl_drc_load_filter", json::array({load, unreadable, load, unreadable, load})}}));
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    const uint64_t zeroRc = lastCommittedRc();
    EXPECT_NE(setActive(1).status, 0);
    EXPECT_EQ(setActive(0).status, 0);
    EXPECT_EQ(activeSlot(), 0);
    EXPECT_NE(setActive(2).status, 0);
    EXPECT_EQ(call(filter_control::kSlotDeleted, slot_index_msg{2, -1}).status, 0);
    ASSERT_TRUE(awaitLog(INFO, "Slot 0 sent again and active"));
    EXPECT_FALSE(loggedContaining(INFO, "Slot 1 sent again"));
    EXPECT_FALSE(loggedContaining(INFO, "Slot 2 sent again"));
    EXPECT_EQ(activeSlot(), 0);
    EXPECT_EQ(flags().filtering, 1);
    EXPECT_EQ(lastCommittedRc(), zeroRc);
    EXPECT_TRUE(drcEnables().back());
}

// The engine ends in the middle of the update's send: slot 0 and the flags stay, the
// engine is started again (the daemon learns of its end from the child, with its exit
// status) and the new contents of slot 0 play on it with the flags on.
TEST_F(PeerFailureTest, AnEngineThatEndsIsStartedAgainAndTheUpdatePlays) {
    const auto zero = correctionSlot("Zero");
    storeSlot(0, zero);
    writeState(R"({"active_slot": 0, "filtering_enabled": true})");
    setScript(scriptFor({"", "write", {{"raw", ""}, {"exit", 3}}, "", true}, writesOf(zero)));
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    const std::string oldIds = idsOf(0);
    storeSlot(0, correctionSlot("After", 150));
    const Outcome o = update(0);
    EXPECT_THAT(o.text, HasSubstr("the engine"));
    EXPECT_THAT(o.text, HasSubstr("slot 0 stays active, slot 0 is sent again"));
    EXPECT_EQ(activeSlot(), 0);
    EXPECT_EQ(flags().filtering, 1);
    ASSERT_TRUE(awaitLog(INFO, "Slot 0 sent again and active"));
    EXPECT_TRUE(loggedContaining(WARNING, "Starting the engine again and setting the DSP up again after: "
                                          "the engine ended: exit status 3"));
    EXPECT_EQ(activeSlot(), 0);
    EXPECT_EQ(flags().filtering, 1);
    EXPECT_NE(idsOf(0), oldIds);
    EXPECT_EQ(json::parse(idsOf(0))["room_correction"].get<uint64_t>(), lastCommittedRc());
    EXPECT_TRUE(drcEnables().back());
}

}  // namespace
}  // namespace handlertest
