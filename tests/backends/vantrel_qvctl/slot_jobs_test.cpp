// The slot operations of the filter-control service as clients see them: the
// slot-update job (begin, progress, end, cancel), the deletion of a slot with the
// invalidation of its cached filters, and the active slot.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "HandlerFixture.h"
#include "SlotBuilder.h"
#include "common/filterconv/FilterConverter.h"
#include "tests/support/FileFaults.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace handlertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class SlotJobTest : public HandlerTest {
protected:
    std::unique_ptr<qvctl::RpcHandler> setUp(int rate = 48000) {
        auto h = make();
        h->update(rate, 256, false, false);
        fc_ = std::make_unique<orpc::Client>(url("fc"), 8000);
        return h;
    }

    Outcome begin(int slot) { return outcomeOf([&] { fc_->call(filter_control::kSlotUpdatedBegin, slot_index_msg{slot, -1}); }); }
    Outcome end() { return outcomeOf([&] { fc_->call(filter_control::kSlotUpdatedEnd); }); }
    progress_msg progress() {
        progress_msg p{-1.0f, -1};
        fc_->call(filter_control::kSlotUpdatedProgress, &p);
        return p;
    }
    // Polls (bounded) until the job reports it ended.
    progress_msg awaitDone() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        progress_msg p = progress();
        while (p.is_done == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            p = progress();
        }
        return p;
    }
    int32_t activeSlot() {
        index_msg i{};
        fc_->call(filter_control::kActiveSlotGet, &i);
        return i.index;
    }
    // Waits (bounded) until the engine has received n requests of a method.
    bool awaitRequests(const std::string& method, size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (paramsOf(method).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    fs::path idsFile(int slot) const { return storePath() / std::to_string(slot) / "filter_ids.json"; }

    std::unique_ptr<orpc::Client> fc_;
};

TEST_F(SlotJobTest, NonActiveSlotInDefaultModeEndsAtOnceWithoutTheEngine) {
    storeSlot(1, slots::fiirSlot());
    setScript(loadingEngine());
    auto h = setUp();
    const size_t before = methods().size();
    EXPECT_EQ(begin(1).status, 0);
    const progress_msg p = awaitDone();
    EXPECT_FLOAT_EQ(p.progress, 0.0f);
    EXPECT_EQ(p.is_done, 1);
    EXPECT_EQ(end().status, 0);
    EXPECT_EQ(methods().size(), before);
    // Nothing held any more: progress and end fail, a new begin is taken.
    const std::string noState = "std::future_error: No associated state";
    for (const Outcome& o : {outcomeOf([&] { progress(); }), end()}) {
        EXPECT_EQ(o.status, -99);
        EXPECT_THAT(o.text, HasSubstr(noState));
    }
    EXPECT_EQ(begin(1).status, 0);
    awaitDone();
    EXPECT_EQ(end().status, 0);
}

// Progress and end with no job held (none begun, or collected already) keep -99 and the
// library's text, and say what it means.
TEST_F(SlotJobTest, ProgressAndEndWithNoJobSayNoSlotUpdateIsInProgress) {
    storeSlot(0, slots::fiirSlot());
    setScript(loadingEngine());
    auto h = setUp();
    const auto expectNoJob = [](const Outcome& o) {
        EXPECT_EQ(o.status, -99);
        EXPECT_THAT(o.text, HasSubstr("No associated state"));
        EXPECT_THAT(o.text, HasSubstr("no slot update in progress"));
    };
    expectNoJob(end());
    expectNoJob(outcomeOf([&] { progress(); }));
    EXPECT_EQ(begin(0).status, 0);
    awaitDone();
    EXPECT_EQ(end().status, 0);
    expectNoJob(end());
    expectNoJob(outcomeOf([&] { progress(); }));
}

// Filters over the configured FIIR limits, at activation and at the update of the active
// slot: the daemon refuses them before it sends anything, and the call fails with the
// text that names the limit and its key.
TEST_F(SlotJobTest, FiltersOverTheTopologysLimitsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        slots::ep::FilterSlot slot;
        std::string says;
    };
    slots::ep::FilterSlot manySections = slots::fiirSlot();
    for (auto& cell : *(*manySections.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells())
        while (cell.fiir().iir().biquads_size() < 17) cell.mutable_fiir()->mutable_iir()->add_biquads()->set_b0(1.0f);
    const Case cases[] = {
        {"taps", slots::fiirSlot({48000}, 2, 129),
         "channel 0 has 129 FIR taps, the runtime takes at most 128 (\"topology_details.fiir.max_num_fir_taps\" in "
         "vantrel_qvctl.json)"},
        {"sections", manySections,
         "channel 0 has 17 IIR sections, the runtime takes at most 16 (\"topology_details.fiir.max_num_iir_sections\""},
        {"channels", slots::fiirSlot({48000}, 3, 8), "Filter has 3 channels, the FIIR topology takes 2"},
    };
    daemon_["topology_details.fiir.max_num_fir_taps"] = 128;
    daemon_["topology_details.fiir.max_num_iir_sections"] = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeSlot(0, slots::fiirSlot());
        storeSlot(1, c.slot);
        writeState(R"({"active_slot": 0})");
        setScript(loadingEngine());
        auto h = setUp();
        ASSERT_EQ(activeSlot(), 0);

        // Activation.
        size_t before = filterLoadCalls();
        const Outcome set = outcomeOf([&] { fc_->call(filter_control::kActiveSlotSet, index_msg{1}); });
        EXPECT_EQ(set.status, -99);
        EXPECT_THAT(set.text, HasSubstr("Slot 1 at 48000 Hz: "));
        EXPECT_THAT(set.text, HasSubstr(c.says));
        EXPECT_EQ(filterLoadCalls(), before);

        // The active slot rewritten and announced: refused at its begin, with no job; the
        // end that follows names the refusal.
        ASSERT_EQ(outcomeOf([&] { fc_->call(filter_control::kActiveSlotSet, index_msg{0}); }).status, 0);
        storeSlot(0, c.slot);
        before = filterLoadCalls();
        const Outcome begun = begin(0);
        EXPECT_EQ(begun.status, -99);
        EXPECT_THAT(begun.text, HasSubstr("Slot 0 at 48000 Hz: "));
        EXPECT_THAT(begun.text, HasSubstr(c.says));
        const Outcome ended = end();
        EXPECT_EQ(ended.status, -99);
        EXPECT_THAT(ended.text, HasSubstr("no slot update in progress; the update's begin was refused: Slot 0 at "
                                          "48000 Hz: "));
        EXPECT_THAT(ended.text, HasSubstr(c.says));
        EXPECT_EQ(filterLoadCalls(), before);
        EXPECT_EQ(activeSlot(), 0);
        h.reset();
        fc_.reset();
    }
}

// Every slot is judged when it is announced, active or not, against the runtime's limits
// and what its topology needs: over a limit, at it, and with a part missing (a FIR-only
// FIIR cell, a live section without cells, a type name of one's own, a key misspelt in the
// filter JSON, which the reader drops). A refused slot gets no job: begin answers -99 with
// the text naming the slot, the cell, what is missing or over and the key with the values
// it takes, the end that follows names it too, and nothing is sent or switched: slot 0 and
// its flags stay. A slot that fits is taken: as the active slot it is sent, as another
// its update ends at once.
TEST_F(SlotJobTest, EverySlotIsJudgedWhenItIsAnnounced) {
    namespace ep = slots::ep;
    struct Case {
        const char* name;
        ep::FilterSlot slot;
        std::vector<std::string> says;  // empty: the slot is taken
    };
    struct Topology {
        const char* name;
        std::function<void(json& daemon, json& system)> configure;
        ep::FilterSlot playing;  // slot 0 before each row
        std::vector<Case> cases;
    };
    const auto without = [](ep::FilterSlot slot, const std::function<void(ep::FilterCell&)>& change) {
        for (auto& [key, section] : *slot.mutable_sections())
            for (auto& [rate, matrix] : *section.mutable_rates())
                for (auto& cell : *matrix.mutable_cells()) change(cell);
        return slot;
    };
    ep::FilterSlot noCells = slots::fiirSlot();
    (*noCells.mutable_sections())[0].mutable_rates()->at(48000).clear_cells();
    // What the store holds of a filter JSON whose FIR part is spelt "fir_tap": the reader
    // drops the key, so the cell has no taps.
    ep::FilterSlot misspelt = without(slots::fiirSlot(), [](ep::FilterCell& c) { c.mutable_fiir()->clear_fir(); });
    const std::string firKey =
        "(\"topology_details.fiir.max_num_fir_taps\" in vantrel_qvctl.json), the key takes 128 to 2048";
    const std::string cell0 = "sections.0.rates.48000.cells[0] (input 0, output 0): ";
    const std::vector<Topology> topologies = {
        {"FIIR",
         [](json& d, json&) {
             d["topology_details.fiir.max_num_fir_taps"] = 1024;
             d["topology_details.fiir.max_num_iir_sections"] = 16;
         },
         slots::fiirSlot(),
         {
             {"at the tap limit", slots::fiirSlot({48000}, 2, 1024), {}},
             {"one tap over", slots::fiirSlot({48000}, 2, 1025),
              {"Filter too long for the FIIR topology: channel 0 has 1025 FIR taps, the runtime takes at most 1024 " +
               firKey}},
             {"a designer's 65536 taps", slots::fiirSlot({48000}, 1, 65536), {"channel 0 has 65536 FIR taps", firKey}},
             {"over at a second rate only", [] {
                  ep::FilterSlot s = slots::fiirSlot({48000}, 2, 8);
                  const ep::FilterSlot longer = slots::fiirSlot({96000}, 2, 1025);
                  (*(*s.mutable_sections())[0].mutable_rates())[96000] = longer.sections().at(0).rates().at(96000);
                  return s;
              }(),
              {"at 96000 Hz: Filter too long for the FIIR topology: channel 0 has 1025 FIR taps", firKey}},
             {"more channels than outputs", slots::fiirSlot({48000}, 3, 8),
              {"Filter has 3 channels, the FIIR topology takes 2, one per output (\"speakerInfo\" in vantrel.json)"}},
             {"FIR-only cells",
              without(slots::fiirSlot(), [](ep::FilterCell& c) { c.mutable_fiir()->clear_iir(); }),
              {"FIIR empty coeffs: " + cell0 + "a FIIR cell needs its IIR part, fiir.iir.biquads, and has no IIR "
               "sections; a FIR-only design takes one section whose coefficients are all 0"}},
             {"misspelt FIR key", misspelt,
              {"FIIR empty coeffs: " + cell0 + "a FIIR cell needs its FIR part, fiir.fir.fir_taps, and has no taps"}},
             {"no cells", noCells,
              {"sections.0.rates.48000: the live section has no cells at 48000 Hz, so nothing would play"}},
             {"a type name of one's own", slots::fiirSlot({48000}, 2, 8, "drc soft"),
              {"at 48000 Hz: Filter type name invalid 'drc soft' (info.filter_type_name); the type names are \"Orvan "
               "Clarity\", \"Orvan Clarity Sub Blend\", \"Orvan Clarity Low Steer\", \"Orvan Spatial Tuning\""}},
         }},
        {"DRFIR",
         [](json& d, json& s) {
             d["live_topology"] = "DRFIR";
             d["topology_details.drfir.max_num_fir_taps_low"] = 512;
             d["topology_details.drfir.max_num_fir_taps_high"] = 256;
             s["topology"]["drfirInfo"] = {{{"variant", 1}, {"samplerate", 48000}}};
         },
         slots::drfirSlot(2, 8, 8),
         {
             {"at its limits", slots::drfirSlot(2, 512, 256), {}},
             {"low band over", slots::drfirSlot(2, 513, 8),
              {"Filter too long for the DRFIR topology: cell 0 (input 0, output 0) has 513 low-band taps, the runtime "
               "takes at most 512 (\"topology_details.drfir.max_num_fir_taps_low\" in vantrel_qvctl.json), the key "
               "takes 128 to 2048"}},
             {"high band over", slots::drfirSlot(2, 8, 257),
              {"has 257 high-band taps, the runtime takes at most 256 (\"topology_details.drfir.max_num_fir_taps_high\""}},
         }},
        {"MRFIR",
         [](json& d, json& s) {
             d["live_topology"] = "MRFIR";
             s["topology"]["mrfirInfo"] = {{{"variant", 7}, {"samplerate", 48000}}};
             s["topology"]["resampleInfo"] = {{{"variant", 0}}};
         },
         slots::mrfirSlot(2, 4, 64, 0),
         {
             {"at its limits", slots::mrfirSlot(2, 4, 256, 0), {}},
             {"a cell one tap over", slots::mrfirSlot(2, 4, 257, 0),
              {"Filter too long for the MRFIR topology: layer 0 cell 0 (input 0, output 0) has 257 taps, the runtime "
               "takes at most 256 (\"topology_details.mrfir.max_num_fir_taps\" in vantrel_qvctl.json), the key takes "
               "256 only"}},
             {"fewer layers than configured", slots::mrfirSlot(2, 3, 64, 0),
              {"it has 3 layers, the runtime takes exactly 4 (\"topology_details.mrfir.max_num_layers\""}},
         }},
    };
    const json daemon = daemon_;
    const json system = system_;
    for (const Topology& t : topologies) {
        SCOPED_TRACE(t.name);
        daemon_ = daemon;
        system_ = system;
        t.configure(daemon_, system_);
        storeSlot(0, t.playing);
        writeState(R"({"active_slot": 0, "filtering_enabled": 1})");
        setScript(loadingEngine());
        auto h = setUp();
        ASSERT_EQ(activeSlot(), 0);
        filter_control_state_msg flags{};
        fc_->call(filter_control::kFilteringStateGet, &flags);
        for (const Case& c : t.cases) {
            for (const int announced : {0, 1}) {
                SCOPED_TRACE(std::string(c.name) + (announced == 0 ? ", as the active slot" : ", as another slot"));
                storeSlot(announced, c.slot);
                const size_t before = filterLoadCalls();
                const Outcome begun = begin(announced);
                if (c.says.empty()) {
                    ASSERT_EQ(begun.status, 0) << begun.text;
                    awaitDone();
                    EXPECT_EQ(end().status, 0);
                    if (announced == 0) {
                        EXPECT_GT(filterLoadCalls(), before);
                    } else {
                        EXPECT_EQ(filterLoadCalls(), before);
                    }
                } else {
                    EXPECT_EQ(begun.status, -99);
                    EXPECT_THAT(begun.text, HasSubstr("Slot " + std::to_string(announced)));
                    for (const std::string& text : c.says) EXPECT_THAT(begun.text, HasSubstr(text));
                    const Outcome ended = end();
                    EXPECT_EQ(ended.status, -99);
                    EXPECT_THAT(ended.text, HasSubstr("the update's begin was refused: "));
                    for (const std::string& text : c.says) EXPECT_THAT(ended.text, HasSubstr(text));
                    EXPECT_EQ(filterLoadCalls(), before);
                }
                EXPECT_EQ(activeSlot(), 0);
                filter_control_state_msg now{};
                fc_->call(filter_control::kFilteringStateGet, &now);
                EXPECT_EQ(now.filtering, flags.filtering);
                EXPECT_EQ(now.delay, flags.delay);
                EXPECT_EQ(now.gain, flags.gain);
                // What plays again for the next row: the slot that fits, sent or not.
                storeSlot(announced, t.playing);
            }
        }
        h.reset();
        fc_.reset();
    }
}

TEST_F(SlotJobTest, BeginIsRefusedWhileAJobIsHeldOrTheSlotIsMissing) {
    storeSlot(0, slots::fiirSlot());
    setScript(loadingEngine());
    auto h = setUp();
    EXPECT_EQ(begin(0).status, 0);
    awaitDone();
    const Outcome again = begin(0);
    EXPECT_EQ(again.status, -99);
    EXPECT_THAT(again.text, HasSubstr("Slot update in progress"));
    EXPECT_EQ(end().status, 0);

    // The store is read again at begin: a slot written meanwhile is found, one never written is not.
    const Outcome missing = begin(3);
    EXPECT_EQ(missing.status, -99);
    EXPECT_THAT(missing.text, HasSubstr("Slot index 3 not found in filter manager"));
    EXPECT_TRUE(logged(ERROR, "Slot index 3 not found in filter manager"));
    storeSlot(3, slots::fiirSlot());
    EXPECT_EQ(begin(3).status, 0);
    awaitDone();
    EXPECT_EQ(end().status, 0);
    EXPECT_EQ(outcomeOf([&] { progress(); }).status, -99);
}

TEST_F(SlotJobTest, ActiveSlotIsActivatedAgainByTheJob) {
    storeSlot(0, slots::fiirSlot());
    writeState(R"({"active_slot": 0})");
    setScript(loadingEngine());
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    const size_t opens = paramsOf("qvctl_drc_load_filter").size();
    storeSlot(0, slots::fiirSlot({48000}, 2, 16, "Orvan Clarity", "Renamed"));
    EXPECT_EQ(begin(0).status, 0);
    EXPECT_EQ(awaitDone().progress, 1.0f);
    EXPECT_EQ(end().status, 0);
    EXPECT_EQ(paramsOf("qvctl_drc_load_filter").size(), opens + 1);
    EXPECT_EQ(activeSlot(), 0);
}

TEST_F(SlotJobTest, AllRatesModeTransfersOtherRatesThenActivates) {
    daemon_["transfer_all_samplerates"] = true;
    system_["topology"]["subsampling"] = {2};
    storeSlot(0, slots::fiirSlot({44100, 48000}));
    // The activation's open is held back, so the progress between the two shows.
    setScript(loadingEngine({{"qvctl_drc_load_filter", json::array({{{"load", true}}, {{"load", true}, {"delay_ms", 600}}})},
                             {"qvctl_filter_loader_write",
                              json::array({{{"consume", true}, {"delay_ms", 600}}, {{"consume", true}}})}}));
    auto h = setUp();
    EXPECT_EQ(begin(0).status, 0);
    // The first transfer's first report: p = 0 scaled into [0.5, 0.75].
    ASSERT_TRUE(awaitRequests("qvctl_filter_loader_write", 1));
    EXPECT_FLOAT_EQ(progress().progress, 0.5f);
    ASSERT_TRUE(awaitRequests("qvctl_drc_load_filter", 2));
    const progress_msg between = progress();
    EXPECT_FLOAT_EQ(between.progress, 0.75f);
    EXPECT_EQ(between.is_done, 0);
    const progress_msg done = awaitDone();
    EXPECT_EQ(done.progress, 1.0f);
    EXPECT_EQ(end().status, 0);
    const auto opens = paramsOf("qvctl_drc_load_filter");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0]["sample_rate"], 44100);
    EXPECT_EQ(opens[1]["sample_rate"], 48000);
    EXPECT_TRUE(logged(orvan::log::INFO, "index = 0, sample rate = 44100, #factors = 1"));
    EXPECT_TRUE(logged(orvan::log::INFO, "index = 0, sample rate = 48000, #factors = 1"));
    // Activated although it was not the active slot.
    EXPECT_EQ(activeSlot(), 0);
}

TEST_F(SlotJobTest, AllRatesModeOffLineFailsWithTheErrorCodeText) {
    daemon_["transfer_all_samplerates"] = true;
    storeSlot(0, slots::fiirSlot({44100, 48000}));
    setScript({{"qvctl_version", status(0x7006)}});
    auto h = setUp();
    EXPECT_EQ(begin(0).status, 0);
    awaitDone();
    const Outcome o = end();
    EXPECT_EQ(o.status, -99);
    EXPECT_THAT(o.text, HasSubstr("Error code: Off-line"));
}

TEST_F(SlotJobTest, EndDuringALongTransferCancelsIt) {
    const auto slot = slots::fiirSlot({48000}, 2, 400);
    const size_t writes = (filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0).data.size() + 1023) / 1024;
    ASSERT_GE(writes, 2u);
    storeSlot(0, slot);
    writeState(R"({"active_slot": 0, "filtering_enabled": true})");
    // The restore's activation goes at once; the job's first write is held back 2.5 s.
    json list = json::array();
    for (size_t i = 0; i < writes; ++i) list.push_back({{"consume", true}});
    list.push_back({{"consume", true}, {"delay_ms", 2500}});
    list.push_back({{"consume", true}});
    setScript(loadingEngine({{"qvctl_filter_loader_write", list}}));
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    EXPECT_EQ(begin(0).status, 0);
    ASSERT_TRUE(awaitRequests("qvctl_filter_loader_write", writes + 1));
    const auto started = std::chrono::steady_clock::now();
    const Outcome first = end();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(first.status, -99);
    EXPECT_THAT(first.text, HasSubstr("Slot update not completed"));
    // Still held: begin is refused until the job is collected.
    EXPECT_THAT(begin(0).text, HasSubstr("Slot update in progress"));
    awaitDone();
    const Outcome second = end();
    EXPECT_EQ(second.status, -99);
    EXPECT_THAT(second.text, HasSubstr("Interrupted sending rc filter"));
    EXPECT_TRUE(logged(orvan::log::INFO, "Interrupted sending rc filter!"));
    // The interrupted activation leaves no slot active and filtering off in the runtime;
    // the flags asked stay for the next activation.
    EXPECT_EQ(activeSlot(), -1);
    filter_control_state_msg state{};
    fc_->call(filter_control::kFilteringStateGet, &state);
    EXPECT_EQ(state.filtering, 1);
    ASSERT_FALSE(paramsOf("qvctl_drc_enable").empty());
    EXPECT_EQ(paramsOf("qvctl_drc_enable").back()["should_be_enabled"], false);
    EXPECT_EQ(paramsOf("qvctl_filter_loader_commit").size(), 1u);
}

TEST_F(SlotJobTest, DeletedSlotInvalidatesEveryRecordedIdAndRemovesTheFile) {
    storeSlot(1, slots::fiirSlot());
    setScript({{"qvctl_sub_sampling_load_filter", json::array({status(0)[0], status(0x7009)[0]})},
               {"qvctl_filter_loader_invalidate",
                json::array({status(0)[0], status(0x7004)[0], status(0x7001)[0], status(0)[0]})}});
    auto h = setUp();
    std::ofstream(idsFile(1)) << R"({"bass_control":1,"room_correction":2,"sub_sampling":[null,null,3,null,4]})";
    EXPECT_EQ(outcomeOf([&] { fc_->call(filter_control::kSlotDeleted, slot_index_msg{1, -1}); }).status, 0);
    const auto m = methods();
    const auto first = std::find(m.begin(), m.end(), "qvctl_bc_load_filter");
    ASSERT_NE(first, m.end());
    EXPECT_EQ(std::vector<std::string>(first, m.end()),
              (std::vector<std::string>{"qvctl_bc_load_filter", "qvctl_filter_loader_invalidate",
                                        "qvctl_drc_load_filter", "qvctl_filter_loader_invalidate",
                                        "qvctl_sub_sampling_load_filter", "qvctl_filter_loader_invalidate",
                                        "qvctl_sub_sampling_load_filter", "qvctl_filter_loader_invalidate"}));
    const auto ss = paramsOf("qvctl_sub_sampling_load_filter");
    EXPECT_EQ(ss[0]["filter_id"], 3);
    EXPECT_EQ(ss[1]["filter_id"], 4);
    EXPECT_EQ(ss[1]["slot_index"], 1);
    EXPECT_EQ(ss[1]["size"], 0);
    EXPECT_EQ(paramsOf("qvctl_drc_load_filter").at(0)["filter_id"], 2);
    // Unsupported is no failure; another status is reported and the walk goes on.
    EXPECT_TRUE(logged(WARNING, "Error invalidating sub_sampling filter (id=3): " + statusToString(0x7001)));
    EXPECT_FALSE(loggedContaining(WARNING, "(id=2)"));
    EXPECT_FALSE(fs::exists(idsFile(1)));
}

// A FIFO, a socket or a device node named filter_ids.json is unreadable like a damaged
// file, and that at once: an activation replaces it, a deletion ignores and removes it. (A
// FIFO read the ordinary way waits for a writer: the reply would time out.)
TEST_F(SlotJobTest, AFilterIdsFileThatIsNoRegularFileIsRefusedAtOnce) {
    storeSlot(0, slots::fiirSlot());
    storeSlot(1, slots::fiirSlot());
    setScript(loadingEngine());
    auto h = setUp();
    int slot = 0;
    // The FIFO a link reaches stands outside the slot: a FIFO inside the slot is an entry a
    // slot change cannot carry over, and refuses every write of the slot.
    auto plant = [&](const fs::path& path, testsupport::OddFile kind) {
        if (kind != testsupport::OddFile::LinkToFifo) return testsupport::makeOddFile(path, kind);
        const fs::path fifo = storePath().parent_path() / (path.parent_path().filename().string() + "-ids.fifo");
        std::error_code ec;
        fs::remove(path, ec);
        fs::remove(fifo, ec);
        if (::mkfifo(fifo.c_str(), 0644) != 0) return "mkfifo: " + std::string(std::strerror(errno));
        return ::symlink(fifo.c_str(), path.c_str()) == 0 ? std::string() : "symlink: " + std::string(std::strerror(errno));
    };
    for (testsupport::OddFile kind : testsupport::allOddFiles()) {
        SCOPED_TRACE(testsupport::nameOf(kind));
        const std::string refusal = ": " + testsupport::kindTextOf(kind);
        // Each round activates the slot that is not active, so its transfer runs.
        ASSERT_EQ(plant(idsFile(slot), kind), "");
        const Outcome set = outcomeOf([&] { fc_->call(filter_control::kActiveSlotSet, index_msg{slot}); });
        testsupport::releaseFifoReaders(idsFile(slot));
        EXPECT_EQ(set.status, 0) << set.text;
        EXPECT_TRUE(loggedContaining(WARNING, "Replacing unreadable " + idsFile(slot).string() + refusal));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(idsFile(slot))));
        EXPECT_EQ(activeSlot(), slot);

        const int other = 1 - slot;
        ASSERT_EQ(plant(idsFile(other), kind), "");
        const Outcome deleted = outcomeOf([&] { fc_->call(filter_control::kSlotDeleted, slot_index_msg{other, -1}); });
        testsupport::releaseFifoReaders(idsFile(other));
        EXPECT_EQ(deleted.status, 0) << deleted.text;
        EXPECT_TRUE(loggedContaining(WARNING, "Ignoring unreadable " + idsFile(other).string() + refusal));
        EXPECT_FALSE(fs::exists(fs::symlink_status(idsFile(other))));
        slot = other;
    }
}

TEST_F(SlotJobTest, DeletionWithBadIdsOrNoLoaderStillSucceeds) {
    setScript({{"qvctl_bc_load_filter", status(0x7001)}});
    auto h = setUp();
    fs::create_directories(idsFile(2).parent_path());
    std::ofstream(idsFile(2)) << R"({"bass_control":1,"mystery":9,"room_correction":"x","sub_sampling":[5]})";
    EXPECT_EQ(outcomeOf([&] { fc_->call(filter_control::kSlotDeleted, slot_index_msg{2, -1}); }).status, 0);
    EXPECT_TRUE(logged(WARNING, "Failed to create loader for 'bass_control'"));
    EXPECT_TRUE(loggedContaining(WARNING, "unknown key 'mystery'"));
    EXPECT_TRUE(loggedContaining(WARNING, "'room_correction'"));
    EXPECT_EQ(paramsOf("qvctl_sub_sampling_load_filter").at(0)["filter_id"], 5);
    EXPECT_TRUE(paramsOf("qvctl_drc_load_filter").empty());
    EXPECT_FALSE(fs::exists(idsFile(2)));

    std::ofstream(idsFile(2)) << "[1,2";
    EXPECT_EQ(outcomeOf([&] { fc_->call(filter_control::kSlotDeleted, slot_index_msg{2, -1}); }).status, 0);
    EXPECT_TRUE(loggedContaining(WARNING, "Ignoring unreadable " + idsFile(2).string()));
    EXPECT_FALSE(fs::exists(idsFile(2)));

    // Without the file there is nothing to do; outside the store's range is an error.
    EXPECT_EQ(outcomeOf([&] { fc_->call(filter_control::kSlotDeleted, slot_index_msg{2, -1}); }).status, 0);
    const Outcome outside = outcomeOf([&] { fc_->call(filter_control::kSlotDeleted, slot_index_msg{9, -1}); });
    EXPECT_EQ(outside.status, -99);
    EXPECT_THAT(outside.text, HasSubstr("slot index out of range"));
    EXPECT_TRUE(logged(ERROR, "slot index out of range"));
}

TEST_F(SlotJobTest, DeletingTheActiveSlotLeavesNoneActiveAndFilteringOff) {
    storeSlot(0, slots::fiirSlot());
    writeState(R"({"active_slot": 0, "filtering_enabled": true, "gain_enabled": true})");
    setScript(loadingEngine());
    auto h = setUp();
    ASSERT_EQ(activeSlot(), 0);
    ASSERT_TRUE(fs::exists(idsFile(0)));
    fs::remove_all(storePath() / "0" / "filter.bin");
    EXPECT_EQ(outcomeOf([&] { fc_->call(filter_control::kSlotDeleted, slot_index_msg{0, -1}); }).status, 0);
    EXPECT_EQ(activeSlot(), -1);
    filter_control_state_msg state{9, 9, 9};
    fc_->call(filter_control::kFilteringStateGet, &state);
    EXPECT_EQ(state.filtering, 0);
    EXPECT_EQ(state.gain, 0);
    ASSERT_FALSE(paramsOf("qvctl_drc_enable").empty());
    EXPECT_EQ(paramsOf("qvctl_drc_enable").back()["should_be_enabled"], false);
    EXPECT_EQ(paramsOf("qvctl_filter_loader_invalidate").size(), 1u);
}

// Another writer holds the store's lock (a tool stopped in a terminal): the record of what
// was sent cannot be written, which is logged with the lock's cause, and the activation
// and the slot's update still answer within the clients' default time-out.
TEST_F(SlotJobTest, AHeldStoreLockFailsOnlyTheRecordAndRequestsAnswerWithinTheClientsTimeOut) {
    storeSlot(0, slots::fiirSlot());
    setScript(loadingEngine());
    auto h = setUp();
    const int held = ::open((storePath() / ".filterstore.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    orpc::Client client(url("fc"), 2000);  // the project's clients' default
    const Outcome set = outcomeOf([&] { client.call(filter_control::kActiveSlotSet, index_msg{0}); });
    EXPECT_EQ(set.status, 0) << set.text;
    EXPECT_EQ(activeSlot(), 0);
    EXPECT_TRUE(loggedContaining(WARNING, "Failed to write " + idsFile(0).string()));
    EXPECT_TRUE(loggedContaining(WARNING, "cannot lock: Resource temporarily unavailable [" +
                                              (storePath() / ".filterstore.lock").string() + "]"));
    const Outcome update = outcomeOf([&] { client.call(filter_control::kSlotUpdatedBegin, slot_index_msg{0, -1}); });
    EXPECT_EQ(update.status, 0) << update.text;
    EXPECT_EQ(awaitDone().progress, 1.0f);
    EXPECT_EQ(end().status, 0);
    EXPECT_FALSE(fs::exists(idsFile(0)));
    ::close(held);
}

}  // namespace
}  // namespace handlertest
