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

#include "FilterControlFixture.h"
#include "common/filterconv/FilterConverter.h"
#include "tests/support/TimeScale.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t writesOf(const oxi::endpoint::FilterSlot& slot) {
    return (filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0).data.size() + 1023) / 1024;
}

class PeerFailureTest : public FilterControlTest {
protected:
    WatchedHandler setUp() { return startWatched(); }

    filter_control_state_msg flags() {
        filter_control_state_msg s{};
        fc_->call(filter_control::kFilteringStateGet, &s);
        return s;
    }
    // The methods the engine received after the last one named method.
    std::vector<std::string> methods_after_last(const std::string& method) const {
        const auto all = methods();
        size_t from = 0;
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == method) from = i + 1;
        return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
    }
    std::vector<bool> drcEnables() const {
        std::vector<bool> out;
        for (const auto& p : paramsOf("qvctl_drc_enable")) out.push_back(p.value("should_be_enabled", false));
        return out;
    }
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
    const auto before = designedSlot("Before");
    storeSlot(0, before);
    writeState(R"({"active_slot": 0, "filtering_enabled": true, "delay_enabled": true, "gain_enabled": true})");
    setScript(scriptFor(f, writesOf(before)));
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    const std::string oldIds = idsOf(0);
    ASSERT_FALSE(oldIds.empty());

    storeSlot(0, designedSlot("After", 150));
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
    const auto zero = designedSlot("Zero");
    storeSlot(0, zero);
    storeSlot(1, designedSlot("One", 140));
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

// After a stall the catch-up asks the runtime what it holds (its *_is_enabled queries)
// and sends a flag only where the answer differs from what is wanted, or where the
// runtime cannot answer: requests the engine still had queued may have changed it.
TEST_F(PeerFailureTest, AfterAStallTheCatchUpSendsOnlyTheFlagsTheRuntimeHoldsOtherwise) {
    const json on = {{"result", {{"status", 0}, {"is_enabled", true}}}};
    const json off = {{"result", {{"status", 0}, {"is_enabled", false}}}};
    const json broken = {{"error", {{"code", -32000}, {"message", "broken"}}}};
    struct Case {
        const char* name;
        json drc, delay, gain;
        std::vector<std::string> sent;  // the enables the catch-up sends
    };
    const Case cases[] = {
        {"the runtime holds every flag asked", on, on, on, {}},
        {"a queued request switched room correction off", off, on, on,
         {"qvctl_drc_enable", "qvctl_delay_enable", "qvctl_gain_enable", "qvctl_sub_sampling_enable"}},
        {"the gain cannot be asked", on, on, broken,
         {"qvctl_drc_enable", "qvctl_delay_enable", "qvctl_gain_enable", "qvctl_sub_sampling_enable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const auto zero = designedSlot("Zero");
        storeSlot(0, zero);
        storeSlot(1, designedSlot("One", 140));
        writeState(R"({"active_slot": 0, "filtering_enabled": true, "delay_enabled": true, "gain_enabled": true})");
        json methods = scriptFor({"", "write", {{"consume", true}, {"delay_ms", 4500}}, "", true}, writesOf(zero));
        methods["qvctl_drc_is_enabled"] = json::array({c.drc});
        methods["qvctl_delay_is_enabled"] = json::array({c.delay});
        methods["qvctl_gain_is_enabled"] = json::array({c.gain});
        setScript(methods);
        auto h = setUp();
        ASSERT_EQ(activeSlot(), 0);
        EXPECT_NE(setActive(1).status, 0);
        ASSERT_TRUE(awaitLog(INFO, "Slot 1 sent again and active"));
        EXPECT_EQ(activeSlot(), 1);
        const auto s = flags();
        EXPECT_EQ(s.filtering + s.delay + s.gain, 3);
        // What the catch-up sent after its last load's commit.
        const auto all = methods_after_last("qvctl_filter_loader_commit");
        std::vector<std::string> asked, sent;
        for (const auto& m : all) {
            if (m.find("_is_enabled") != std::string::npos) asked.push_back(m);
            if (m.size() > 7 && m.compare(m.size() - 7, 7, "_enable") == 0) sent.push_back(m);
        }
        // Asked before anything is sent; the first answer that differs ends the asking.
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), "qvctl_drc_is_enabled");
        if (c.sent.empty()) {
            EXPECT_EQ(asked, (std::vector<std::string>{"qvctl_drc_is_enabled", "qvctl_delay_is_enabled",
                                                       "qvctl_gain_is_enabled", "qvctl_sub_sampling_is_enabled"}));
        }
        EXPECT_EQ(sent, c.sent);
        if (!c.sent.empty()) {
            EXPECT_TRUE(drcEnables().back());
        }
        fc_.reset();
        h.reset();
    }
}

// The set-up's restore meets a stalled engine: the flags of the state file are kept, and
// apply once the retry has made the slot active.
TEST_F(PeerFailureTest, ARestoreThatMeetsAStallActivatesAndEnablesLater) {
    storeSlot(0, designedSlot("Zero"));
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
    const auto zero = designedSlot("Zero");
    storeSlot(0, zero);
    storeSlot(1, designedSlot("One", 140));
    storeSlot(2, designedSlot("Two", 130));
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
    const auto zero = designedSlot("Zero");
    storeSlot(0, zero);
    writeState(R"({"active_slot": 0, "filtering_enabled": true})");
    setScript(scriptFor({"", "write", {{"raw", ""}, {"exit", 3}}, "", true}, writesOf(zero)));
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    const std::string oldIds = idsOf(0);
    storeSlot(0, designedSlot("After", 150));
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
