// The RPC handler on private endpoints against the scripted fake engine: configuration
// overrides and checks, the channel description, the set-up and its notice, the state
// restore, and the filter-control and stimulus operations as clients see them.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (not every compiler installs its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "HandlerFixture.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace handlertest {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives an RpcHandler, mostly through orpc clients, against a scripted engine that records the
// requests it gets. A test edits daemon_ and system_, scripts the engine's replies and builds the
// handler with make, so the edits have to come first; update then sets the DSP up. Clients reach
// the filter-control service at url("fc") and the stimulus service at url("st"), and a
// NotificationPeer at url("nt") collects the notices. Results are judged by the replies, the
// recorded methods and parameters, and the captured log.
TEST_F(HandlerTest, OverridesApplyByTopLevelKeyAndNameTables) {
    // The daemon object is merged over the fixture's properties, and check then looks at the
    // handler built from the result.
    struct Case {
        const char* name;
        json daemon;
        std::function<void(const qvctl::RpcHandler&)> check;
    };
    // FULL and DRFIR_FULL both give 2, while a live topology written as the number 2 gives 0,
    // since names are expected there. A dsp_gain of -6 is taken as decibels, 10^(-6/20) =
    // 0.501187, but 0.5 is kept as a linear factor.
    const std::vector<Case> cases = {
        {"FULL", {{"bass_control_topology", "FULL"}, {"live_topology", "DRFIR"}},
         [](const qvctl::RpcHandler& h) { EXPECT_EQ(h.config().bass_control_topology, 2); }},
        {"DRFIR_FULL", {{"bass_control_topology", "DRFIR_FULL"}, {"live_topology", "DRFIR"}},
         [](const qvctl::RpcHandler& h) { EXPECT_EQ(h.config().bass_control_topology, 2); }},
        {"iir lower case", {{"bass_control_topology", "iir"}},
         [](const qvctl::RpcHandler& h) { EXPECT_EQ(h.config().bass_control_topology, 0); }},
        {"live topology as a number", {{"live_topology", 2}},
         [](const qvctl::RpcHandler& h) { EXPECT_EQ(h.config().live_topology, 0); }},
        {"dsp_gain in dB", {{"dsp_gain", -6}},
         [](const qvctl::RpcHandler& h) { EXPECT_NEAR(h.config().dsp_gain, 0.501187, 1e-6); }},
        {"dsp_gain linear", {{"dsp_gain", 0.5}},
         [](const qvctl::RpcHandler& h) { EXPECT_FLOAT_EQ(h.config().dsp_gain, 0.5f); }},
        {"top-level dotted key", {{"topology_details.fiir.max_num_fir_taps", 2048}},
         [](const qvctl::RpcHandler& h) { EXPECT_EQ(h.config().topology_details.fiir.max_num_fir_taps, 2048); }},
        {"DRFIR tap limits",
         {{"live_topology", "DRFIR"},
          {"topology_details.drfir.max_num_fir_taps_high", 2048},
          {"topology_details.drfir.max_num_fir_taps_low", 2048}},
         [](const qvctl::RpcHandler& h) {
             // Both limits are set through flat dotted keys; the DRFIR topology also needs the
             // drfirInfo entry that the loop below adds.
             EXPECT_EQ(h.config().topology_details.drfir.max_num_fir_taps_high, 2048);
             EXPECT_EQ(h.config().topology_details.drfir.max_num_fir_taps_low, 2048);
         }},
        {"nested key ignored", {{"topology_details", {{"fiir", {{"max_num_fir_taps", 2048}}}}}},
         [](const qvctl::RpcHandler& h) {
             // The dotted name is one top-level key, so an object nested under topology_details is
             // not looked into and the library's default stays.
             EXPECT_EQ(h.config().topology_details.fiir.max_num_fir_taps,
                       qvdsp_default_config()->topology_details.fiir.max_num_fir_taps);
         }},
        {"int from boolean", {{"topology_details.mrfir.max_num_cells_low", true}},
         [](const qvctl::RpcHandler& h) { EXPECT_EQ(h.config().topology_details.mrfir.max_num_cells_low, 1); }},
        {"short float", {{"topology_details.mrfir.short_float", {{"format", "ADI"}, {"variants", {3}}}}},
         [](const qvctl::RpcHandler& h) {
             // The format name is turned into a number, ADI giving 2, and the variants are taken
             // over as listed. The next case shows that the name is case-sensitive: adi gives 0.
             EXPECT_EQ(h.shortFloatFormat(), 2);
             EXPECT_THAT(h.shortFloatVariants(), ElementsAre(3));
         }},
        {"short float lower case", {{"topology_details.mrfir.short_float", {{"format", "adi"}, {"variants", json::array()}}}},
         [](const qvctl::RpcHandler& h) { EXPECT_EQ(h.shortFloatFormat(), 0); }},
        {"defaults", json::object(),
         [](const qvctl::RpcHandler& h) {
             EXPECT_TRUE(h.config().drc_bypass_processor_enabled);
             EXPECT_EQ(h.shortFloatFormat(), 0);
             EXPECT_TRUE(h.shortFloatVariants().empty());
         }},
    };
    // Each case starts from this copy, and update replaces whole top-level keys in it. Only
    // daemon_ is put back: what the loop adds to system_ stays there for the cases that follow.
    const json base = daemon_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_ = base;
        daemon_.update(c.daemon);
        // The null default lets a case without the key, or with a number in it, compare unequal
        // instead of throwing.
        if (c.daemon.value("live_topology", json()) == "DRFIR")
            system_["topology"]["drfirInfo"] = {{{"variant", 1}, {"samplerate", 48000}}};
        // FULL needs inputInfo to be present. These cases also choose DRFIR as the live topology,
        // because FIIR refuses the cross-terms.
        if (std::string(c.name) == "FULL" || std::string(c.name) == "DRFIR_FULL")
            system_["inputInfo"] = {{{"name", "a"}}, {{"name", "b"}}};
        // Without this, a line logged by an earlier case could satisfy the checks at the end of
        // the loop.
        log_.clear();
        std::unique_ptr<qvctl::RpcHandler> h;
        try {
            h = make();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            // There is no handler to look at after a failed construction, and the checks below
            // would dereference null.
            continue;
        }
        c.check(*h);
        // The store designs sub-sampling sections against the limits this runtime runs with.
        const auto limits = filters_->getSubSamplingDesignLimits();
        // An ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(limits.has_value());
        EXPECT_EQ(limits->fiir.max_num_fir_taps, h->config().topology_details.fiir.max_num_fir_taps);
        EXPECT_EQ(limits->drfir.max_num_fir_taps_high, h->config().topology_details.drfir.max_num_fir_taps_high);
        EXPECT_EQ(limits->drfir.max_num_fir_taps_low, h->config().topology_details.drfir.max_num_fir_taps_low);
        EXPECT_EQ(limits->drfir.max_delay_high_ms, h->config().topology_details.drfir.max_delay_high_ms);
        if (std::string(c.name) == "dsp_gain linear") {
            // The linear factor is logged in decibels: 20 * log10(0.5) = -6.0206.
            EXPECT_TRUE(logged(DEBUG, "'dsp_gain' = -6.020600 dB"));
        }
        if (std::string(c.name) == "FULL") {
            EXPECT_TRUE(logged(DEBUG, "'bass_control_topology' = \"FULL\""));
        }
    }
}

// Each broken setting must make the constructor throw. Messages are matched as substrings, so text
// that the JSON library puts around its own errors does not matter.
TEST_F(HandlerTest, ConfigurationErrorsFailConstruction) {
    struct Case {
        const char* name;
        // Gets both documents, since some errors arise only from a daemon property and a system
        // description that do not fit together.
        std::function<void(json& daemon, json& system)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"reframer as a number", [](json& d, json&) { d["use_reframer"] = 1; }, "type must be boolean, but is number"},
        {"float from text", [](json& d, json&) { d["maximum_delay_ms"] = "x"; }, "type must be number, but is string"},
        {"cross terms on FIIR",
         [](json& d, json& s) {
             // One input is present here, so the check for missing inputInfo passes and the
             // refusal comes from the cross-terms.
             d["bass_control_topology"] = "FULL";
             s["inputInfo"] = {{{"name", "a"}}};
         },
         "Invalid configuration: FIIR topology does not support cross-terms"},
        {"no drfirInfo", [](json& d, json&) { d["live_topology"] = "DRFIR"; }, "Missing 'drfirInfo' in vantrel.json"},
        {"no mrfirInfo", [](json& d, json&) { d["live_topology"] = "MRFIR"; }, "Missing 'mrfirInfo' in vantrel.json"},
        {"invalid value", [](json& d, json&) { d["input_eq_num_sos"] = -5; }, "Invalid value in qvdsp config"},
        {"IIR without inputs", [](json& d, json&) { d["bass_control_topology"] = "IIR"; },
         "Invalid configuration: When bass_control_topology is \"IIR\" or \"FULL\", the \"inputInfo\" key should be "
         "present (vantrel.json)"},
        {"associated input outside the inputs",
         [](json&, json& s) { s["speakerInfo"][1]["associated_input"] = {{"i", 2}}; },
         "Invalid configuration: speaker index 1 has associated input index 2 outside the 2 inputs"},
        {"short float without variants",
         [](json& d, json&) { d["topology_details.mrfir.short_float"] = {{"format", "ADI"}}; }, "variants"},
        {"delay without a rate",
         [](json& d, json& s) {
             // The first entry is valid, so the error has to name entry 1. A delay counted in
             // samples cannot be turned into milliseconds without that entry's rate.
             d["live_topology"] = "DRFIR";
             s["topology"]["drfirInfo"] = {{{"variant", 1}, {"samplerate", 48000}}, {{"delay_hi_max", 960}}};
         },
         "Invalid configuration: drfirInfo entry 1 has 'delay_hi_max' but no valid 'samplerate'"},
        {"unlisted speaker type", [](json&, json& s) { s["speakerInfo"][1]["type"] = 50; },
         "Invalid configuration: speaker index 1 has an unsupported type 50"},
        {"bad socket mode", [](json& d, json&) { d["ipc_socket_mode"] = "0999"; },
         "Invalid 'ipc_socket_mode' in vantrel_qvctl.json: 0999"},
    };
    // The edits touch both documents, so both are put back before each case.
    const json daemonBase = daemon_, systemBase = system_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_ = daemonBase;
        system_ = systemBase;
        c.edit(daemon_, system_);
        try {
            // The handler is dropped at once; if construction does not throw, the next line
            // reports the failure.
            make();
            ADD_FAILURE() << "constructed";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST_F(HandlerTest, ChannelDescriptionFromSpeakers) {
    // Two speakers have a group, two have none, and the last one has no associated input either.
    system_["speakerInfo"] = {
        {{"name", "FL"}, {"type", "FULLRANGE_SPEAKER"}, {"group_id", 0}, {"associated_input", {{"i", 0}}}},
        {{"name", "FR"}, {"type", "FULLRANGE_SPEAKER"}, {"group_id", 1}, {"associated_input", {{"i", 1}}}},
        {{"name", "SW"}, {"type", "SUBWOOFER_SPEAKER"}, {"associated_input", {{"i", 2}}}},
        {{"name", "H"}, {"type", "DOLBY_ATMOS_SPEAKER"}}};
    auto h = make();
    // Groups 0 and 1 give 1 and 2. The speakers without a group are numbered upwards from 0x10000,
    // so they cannot be mistaken for these small values.
    EXPECT_THAT(h->inputs(), ElementsAre(1, 2, 0x10000, 0x10001));
    // The value depends on the speaker type alone: both full-range speakers give 1, the subwoofer
    // 2 and the last type 3.
    EXPECT_THAT(h->outputs(), ElementsAre(1, 1, 2, 3));
    EXPECT_EQ(h->ioConfig().num_inputs, 4);
    // The configuration points into the handler's own vector instead of holding a copy, so the
    // pointer is good only while that vector is alive and not reallocated.
    EXPECT_EQ(h->ioConfig().inputs, h->inputs().data());
    EXPECT_EQ(h->ioConfig().num_outputs, 4);
}

// The delay in samples is turned into milliseconds and compared with the configured 10. 960 /
// 48000 is 20 ms and raises the limit; 480 / 48000 is exactly 10 ms and leaves it alone.
TEST_F(HandlerTest, DrfirDelayRaisedFromTheLongestEntry) {
    daemon_["live_topology"] = "DRFIR";
    daemon_["topology_details.drfir.max_delay_high_ms"] = 10;
    for (int delay : {960, 480}) {
        SCOPED_TRACE(delay);
        system_["topology"]["drfirInfo"] = {{{"variant", 1}, {"samplerate", 48000}, {"delay_hi_max", delay}}};
        // The second round expects the message to be absent, so the line logged by the first must
        // go.
        log_.clear();
        auto h = make();
        EXPECT_FLOAT_EQ(h->config().topology_details.drfir.max_delay_high_ms, delay == 960 ? 20.0f : 10.0f);
        EXPECT_EQ(logged(DEBUG, "'topology_details.drfir.max_delay_high_ms' = 20"), delay == 960);
    }
}

TEST_F(HandlerTest, WithoutUpdateOnStartServicesAnswerWithNoHandleAndTheWatchdogWarns) {
    // Taken before make, so the time measured includes the whole wait of the watchdog and the
    // lower bound at the end of the test holds.
    const auto made = std::chrono::steady_clock::now();
    auto h = make();
    EXPECT_FALSE(h->hasHandle());
    orpc::Client fc(url("fc"), 2000);
    filter_control_state_msg state{};
    fc.call(filter_control::kFilteringStateGet, &state);
    // The request is answered from the handler's own state, with no handle allocated for it.
    EXPECT_EQ(state.filtering, 0);
    EXPECT_THAT(methods(), ::testing::Not(::testing::Contains("qvctl_alloc")));
    const std::string warning = "No notification callback from backend within 5 seconds";
    bool warned = false;
    // Polls every 20 ms and stops as soon as the warning is there. The 30 seconds are only an
    // upper limit that leaves a slow machine room beyond the five seconds.
    for (const auto end = made + std::chrono::seconds(30); !(warned = logged(WARNING, warning)) &&
                                                            std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(warned);
    // Not before the five seconds it names.
    EXPECT_GE(std::chrono::steady_clock::now() - made, std::chrono::seconds(5));
}

TEST_F(HandlerTest, AnUpdateSilencesTheWatchdog) {
    NotificationPeer peer(url("nt"));
    auto h = make();
    h->update(48000, 256, false, false);
    // The handler is destroyed right after the update, so the check covers its shutdown too:
    // ending the wait early must not log the warning.
    h.reset();
    EXPECT_FALSE(logged(WARNING, "No notification callback from backend within 5 seconds"));
}

// Follows one complete update: requests made before it, the set-up calls in order, the notice to
// the peer, and the gains and volume sent again at the end.
TEST_F(HandlerTest, SetUpRunsInOrderThenNoticeThenRestore) {
    NotificationPeer peer(url("nt"));
    writeState(R"({"active_slot": 1, "filtering_enabled": true})");
    // The replies of an array are used in turn: the first channel's attenuation is refused with
    // 0x7003 and the second is accepted.
    setScript({{"qvctl_stimuli_set_channel_atten",
                json::array({{{"result", {{"status", 0x7003}}}}, {{"result", {{"status", 0}}}}})}});
    auto h = make();
    orpc::Client st(url("st"), 2000), fc(url("fc"), 2000);
    // Cached before any set-up: the gains of the device's two channels and the master
    // volume.
    st.call(stimuli::kStimuliGainSet, gain_msg{0, -3.0f});
    st.call(stimuli::kStimuliGainSet, gain_msg{1, -6.0f});
    // Unlike the stimulus gains, the volume goes to the engine at once, even without a handle.
    // That is why qvctl_master_gain_set also stands first in the expected list.
    fc.call(filter_control::kMasterVolumeSet, gain_msg{0, -20.0f});
    h->update(96000, 512, false, false);
    EXPECT_TRUE(h->hasHandle());
    EXPECT_EQ(h->getSampleRate(), 96000);
    EXPECT_EQ(h->getBlockSize(), 512);

    auto m = methods();
    // Slot 1 is not in the store: its activation fails and switches the processing off.
    std::vector<std::string> expected = {"qvctl_master_gain_set", "qvctl_version", "qvctl_alloc", "qvctl_init",
                                         "qvctl_drc_enable", "qvctl_delay_enable", "qvctl_gain_enable",
                                         "qvctl_sub_sampling_enable", "qvctl_stimuli_set_channel_atten",
                                         "qvctl_stimuli_set_channel_atten", "qvctl_master_gain_set"};
    // The version is checked before anything is allocated, and the cached gains and volume follow
    // after init and the enables. No qvctl_eq_enable appears, as that call is made only with input
    // EQ sections configured.
    EXPECT_EQ(m, expected);
    auto alloc = paramsOf("qvctl_alloc");
    ASSERT_EQ(alloc.size(), 1u);
    // Searches the dumped parameters, so the test does not depend on where the rate stands in
    // them.
    EXPECT_EQ(alloc[0].dump().find("96000") != std::string::npos, true);
    ASSERT_EQ(peer.notices().size(), 1u);
    EXPECT_EQ(peer.notices()[0].reserved, 0);
    EXPECT_EQ(peer.notices()[0].sample_rate, 96000);
    // Stimuli play at the base rate of the family, so 96000 is announced as 48000.
    EXPECT_EQ(peer.notices()[0].stimuli_sample_rate, 48000);
    // The refused first channel is reported and the second still sent.
    EXPECT_TRUE(loggedContaining(INFO, "channel 0"));
    auto atten = paramsOf("qvctl_stimuli_set_channel_atten");
    ASSERT_EQ(atten.size(), 2u);
    // Gains travel as attenuations with the sign turned: the -6 dB set for channel 1 is sent as 6.
    EXPECT_EQ(atten[1].dump().find("6") != std::string::npos, true);
    const auto gains = paramsOf("qvctl_master_gain_set");
    ASSERT_FALSE(gains.empty());
    // The last request carries the volume that was set before the set-up existed.
    EXPECT_NEAR(gains.back().value("gain", 0.0), -20.0, 1e-6);
}

// Rates that are multiples of 44100 give a stimulus rate of 44100, and multiples of 48000 give
// 48000; 176400, for example, is 4 * 44100.
TEST_F(HandlerTest, StimulusRateFollowsTheProcessingRate) {
    NotificationPeer peer(url("nt"));
    const std::vector<std::pair<int, int>> rates = {
        {88200, 44100}, {176400, 44100}, {96000, 48000}, {192000, 48000}, {48000, 48000}, {44100, 44100}};
    auto h = make();
    orpc::Client st(url("st"), 2000);
    for (auto [r, s] : rates) {
        SCOPED_TRACE(r);
        h->update(r, 128, false, false);
        stimuli_info_msg info{};
        // The service's reply and the notice to the peer are both checked, since clients may learn
        // the rate either way and the two must agree.
        st.call(stimuli::kStimuliInfoGet, &info);
        EXPECT_EQ(info.sample_rate, s);
        EXPECT_EQ(info.buffer_size, 128);
        ASSERT_FALSE(peer.notices().empty());
        EXPECT_EQ(peer.notices().back().stimuli_sample_rate, s);
    }
    // The old handler has to go before the next is made, because both serve the same endpoints.
    h.reset();
    daemon_["stimuli_rate_eq_fs"] = true;
    h = make();
    h->update(192000, 128, false, false);
    // With stimuli_rate_eq_fs set, the processing rate is used unchanged, where 192000 would
    // otherwise give 48000.
    EXPECT_EQ(peer.notices().back().stimuli_sample_rate, 192000);
}

TEST_F(HandlerTest, IdenticalUpdateSkipsAndEditedDescriptionForcesSetUp) {
    NotificationPeer peer(url("nt"));
    auto h = make();
    h->update(48000, 256, false, false);
    log_.clear();
    h->update(48000, 256, false, false);
    EXPECT_TRUE(logged(INFO, "Skipping init due to sample rate and block size match"));
    auto first = methods();
    // Two updates ran but only one allocation was made, so the second left the existing handle in
    // place.
    EXPECT_EQ(std::count(first.begin(), first.end(), std::string("qvctl_alloc")), 1);

    // Only the description on disk changes; the handler is not told. The next update has to notice
    // the edit itself although rate and block size are the same.
    system_["deviceInfo"]["model_name"] = "X2";
    writeSystem();
    h->update(48000, 256, false, false);
    auto m = methods();
    EXPECT_EQ(std::count(m.begin(), m.end(), std::string("qvctl_alloc")), 2);
    // Replacing the handle destroys the old one, so two allocations stand against one destroy
    // while the handler lives.
    EXPECT_EQ(std::count(m.begin(), m.end(), std::string("qvctl_destroy")), 1);
    h.reset();
    m = methods();
    // Destroying the handler releases the last handle, which brings destroys level with
    // allocations.
    EXPECT_EQ(std::count(m.begin(), m.end(), std::string("qvctl_destroy")), 2);
}

TEST_F(HandlerTest, SetUpFailures) {
    NotificationPeer peer(url("nt"));
    struct Case {
        const char* name;
        json script;
        std::string error;  // empty: update returns
    };
    const std::vector<Case> cases = {
        {"old runtime", {{"qvctl_version", json::array({{{"result", {{"status", 0}, {"version", "v7.5.0"}}}}})}},
         "QVDSP runtime version mismatch. Required version: v7.6, got: v7.5.0"},
        {"alloc refused", {{"qvctl_alloc", status(0x7002)}},
         "qvdsp alloc failed (" + statusToString(0x7002) + "), sample_rate = 48000, block_size = 256"},
        {"init refused", {{"qvctl_init", status(0x7001)}},
         "qvdsp init failed (" + statusToString(0x7001) + "), sample_rate = 48000, block_size = 256"},
    };
    // Each round's handler goes out of scope before the next is made, which frees the endpoints
    // for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setScript(c.script);
        auto h = make();
        try {
            h->update(48000, 256, false, false);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Compares the whole text, so the rate and block size in the alloc and init messages
            // are checked as well.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // A handle whose initialisation failed is replaced by the next identical update.
    setScript({{"qvctl_init", json::array({{{"result", {{"status", 0x7001}}}}, {{"result", {{"status", 0}}}}})}});
    auto h = make();
    EXPECT_THROW(h->update(48000, 256, false, false), std::runtime_error);
    // Rate and block size are the same as before, yet the skip must not apply, because the
    // existing handle never got through init.
    EXPECT_NO_THROW(h->update(48000, 256, false, false));
    auto m = methods();
    EXPECT_EQ(std::count(m.begin(), m.end(), std::string("qvctl_init")), 2);
    // The one destroy belongs to the handle whose init failed; the second handle is still in use
    // here.
    EXPECT_EQ(std::count(m.begin(), m.end(), std::string("qvctl_destroy")), 1);
}

TEST_F(HandlerTest, OffLineRuntimeLeavesNoHandleButRestoresGains) {
    // Status 0x7006 is the off-line answer. Unlike the other refusals it does not make update
    // throw; the set-up just ends before the allocation.
    setScript({{"qvctl_version", status(0x7006)}});
    auto h = make();
    orpc::Client st(url("st"), 2000);
    st.call(stimuli::kStimuliGainSet, gain_msg{0, -2.0f});
    h->update(48000, 256, false, false);
    EXPECT_TRUE(logged(INFO, "QVDSP runtime is off-line"));
    EXPECT_FALSE(h->hasHandle());
    // The gain waits in the cache (no handle), the volume was never set.
    EXPECT_EQ(methods(), std::vector<std::string>{"qvctl_version"});
    gain_msg g{};
    st.call(stimuli::kStimuliGainGet, index_msg{0}, &g);
    // With no handle the read is answered from the cache, so the client sees the gain it set.
    EXPECT_FLOAT_EQ(g.gain, -2.0f);
}

// Nobody listens at the notification endpoint, so sending the notice fails. The set-up is already
// done by then, and update must return normally with its handle kept.
TEST_F(HandlerTest, MissingNotificationPeerIsOnlyLogged) {
    auto h = make();
    h->update(48000, 256, false, false);
    EXPECT_TRUE(h->hasHandle());
    // Looks for the level alone, so the wording of the transport's error does not matter.
    bool fatal = false;
    for (const auto& r : log_.records()) fatal |= r.level == FATAL;
    EXPECT_TRUE(fatal);
}

TEST_F(HandlerTest, BrokenStateFileKeepsLastGoodContent) {
    NotificationPeer peer(url("nt"));
    writeState(R"({"filtering_enabled": true})");
    auto h = make();
    h->update(48000, 256, false, false);
    // The file is broken only after a successful update, so the handler already holds a good state
    // when the next one reads it.
    writeState("{ not json");
    h->update(48000, 256, true, false);
    bool error = false;
    for (const auto& r : log_.records()) error |= r.level == ERROR;
    // The parse failure shows up as a logged error only: update returns and the handle is there
    // afterwards.
    EXPECT_TRUE(error);
    EXPECT_TRUE(h->hasHandle());
}

TEST_F(HandlerTest, NoFilterStateFileGivesDefaults) {
    NotificationPeer peer(url("nt"));
    // The name N/A stands for no state file at all and is not used as a path.
    system_["topology"]["filterStateFilePath"] = "N/A";
    auto h = make();
    h->update(48000, 256, false, false);
    EXPECT_TRUE(h->hasHandle());
    // A relative path would be created in the working directory, so this shows that nothing was
    // written under that name.
    EXPECT_FALSE(std::filesystem::exists("N/A"));
}

TEST_F(HandlerTest, FilteringStateWithoutActiveSlotForcesEnablesOff) {
    NotificationPeer peer(url("nt"));
    // With no input EQ sections qvctl_eq_enable would be left out of the sequence checked below.
    daemon_["input_eq_num_sos"] = 2;
    auto h = make();
    h->update(48000, 256, false, false);
    shared().engine.setScript(shared().engine.requests().empty() ? json::object() : json::object());
    orpc::Client fc(url("fc"), 2000);
    // The set-up has sent enables of its own, so only requests from this point on belong to the
    // client's call.
    const size_t before = methods().size();
    fc.call(filter_control::kFilteringStateSet, filter_control_state_msg{1, 1, 1});
    EXPECT_TRUE(logged(DEBUG, "No filter active, forcing to disabled state"));
    auto m = methods();
    std::vector<std::string> sent(m.begin() + static_cast<long>(before), m.end());
    EXPECT_THAT(sent, ElementsAre("qvctl_eq_enable", "qvctl_drc_enable", "qvctl_delay_enable", "qvctl_gain_enable",
                                  "qvctl_sub_sampling_enable"));
    // Goes through all recorded requests, those of the set-up included. The default of true makes
    // a request without the flag fail the check.
    for (const auto& r : shared().engine.requests()) {
        const std::string method = r.value("method", "");
        if (method.find("_enable") != std::string::npos) {
            EXPECT_EQ(r["params"].value("should_be_enabled", true), false) << method;
        }
    }
    filter_control_state_msg state{};
    fc.call(filter_control::kFilteringStateGet, &state);
    // The state is stored as the client asked for it, although the engine was told to keep
    // everything off. A later query therefore returns the wish, not what is running.
    EXPECT_EQ(state.filtering, 1);
    EXPECT_EQ(state.delay, 1);
    EXPECT_EQ(state.gain, 1);
}

// Enables are sent one after another, and the first refusal ends the sequence, fails the client's
// call and leaves the stored state unchanged.
TEST_F(HandlerTest, FirstFailingEnableStopsTheSequence) {
    NotificationPeer peer(url("nt"));
    struct Case {
        int eq_sos;
        const char* failing;
        // Given apart from the method name because the two differ in the first case: the log says
        // qvdsp_eq_enable where the request is qvctl_eq_enable.
        const char* prefix;
    };
    for (const auto& c : {Case{2, "qvctl_eq_enable", "qvdsp_eq_enable returned: "},
                          Case{0, "qvctl_delay_enable", "qvctl_delay_enable returned: "}}) {
        SCOPED_TRACE(c.failing);
        daemon_["input_eq_num_sos"] = c.eq_sos;
        setScript({{c.failing, status(0x7001)}});
        auto h = make();
        // The script refuses the enable here as well, but during an update that does not fail the
        // set-up.
        h->update(48000, 256, false, false);
        orpc::Client fc(url("fc"), 2000);
        const size_t before = methods().size();
        EXPECT_EQ(statusOf([&] { fc.call(filter_control::kFilteringStateSet, filter_control_state_msg{1, 0, 0}); }), -99);
        EXPECT_TRUE(logged(ERROR, c.prefix + statusToString(0x7001)));
        auto m = methods();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back(), c.failing);
        // With EQ sections the refused call is the first one sent. Without them qvctl_drc_enable
        // succeeds first and the delay call is the second.
        EXPECT_EQ(m.size() - before, c.eq_sos ? 1u : 2u);
        filter_control_state_msg state{};
        fc.call(filter_control::kFilteringStateGet, &state);
        // The call asked for 1; the refused change must not be stored.
        EXPECT_EQ(state.filtering, 0);
    }
    // Off-line is success: the state is stored.
    daemon_["input_eq_num_sos"] = 0;
    // The same first call now answers off-line instead of failing, so the sequence goes on and the
    // client gets no error.
    setScript({{"qvctl_drc_enable", status(0x7006)}});
    auto h = make();
    h->update(48000, 256, false, false);
    orpc::Client fc(url("fc"), 2000);
    fc.call(filter_control::kFilteringStateSet, filter_control_state_msg{1, 0, 1});
    filter_control_state_msg state{};
    fc.call(filter_control::kFilteringStateGet, &state);
    EXPECT_EQ(state.gain, 1);
}

TEST_F(HandlerTest, MasterVolumeInfoAndSet) {
    // The unit text is longer than the message's field, to show how it is cut.
    system_["gainLimits"] = {{"speaker", {{"min_value", -60}, {"step_size", 0.5}, {"max_value", 0},
                                          {"units", "dB-with-a-very-long-unit"}}}};
    setScript({{"qvctl_master_gain_set", status(0x7001)},
               {"qvctl_master_gain_get", json::array({{{"result", {{"status", 0}, {"gain", -7.5}}}}})}});
    auto h = make();
    orpc::Client fc(url("fc"), 2000);
    gain_info_msg info{};
    fc.call(filter_control::kMasterVolumeInfoGet, &info);
    EXPECT_FLOAT_EQ(info.max_value, 0.0f);
    EXPECT_FLOAT_EQ(info.min_value, -60.0f);
    EXPECT_FLOAT_EQ(info.step_size, 0.5f);
    // Cut to 15 characters, with room left for the terminating zero.
    EXPECT_EQ(std::string(info.units), "dB-with-a-very-");
    // The limits come from the system description, so the engine is not asked.
    EXPECT_EQ(methods().size(), 0u);
    try {
        fc.call(filter_control::kMasterVolumeSet, gain_msg{0, -10.0f});
        ADD_FAILURE();
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, -99);
        EXPECT_THAT(e.what(), HasSubstr("Master gain set returned " + statusToString(0x7001)));
    }
    // The gain is kept and sent again after the next set-up.
    NotificationPeer peer(url("nt"));
    h->update(48000, 256, false, false);
    auto sets = paramsOf("qvctl_master_gain_set");
    // One request is the client's refused call, the other comes from the update. The script
    // refuses both, and update still returns.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NEAR(sets[1].value("gain", 0.0), -10.0, 1e-6);
    gain_msg g{};
    fc.call(filter_control::kMasterVolumeGet, &g);
    // The client set the volume with index 0, but the reply carries -1, as the value belongs to no
    // single channel.
    EXPECT_EQ(g.index, -1);
    // The value is the engine's scripted -7.5 and not the cached -10, so reading the volume asks
    // the engine.
    EXPECT_FLOAT_EQ(g.gain, -7.5f);
}

TEST_F(HandlerTest, QueriesOfVersionBassControlAndSections) {
    setScript({{"qvctl_version", json::array({{{"result", {{"status", 0}, {"version", std::string(40, 'v')}}}}})}});
    daemon_["bass_control_topology"] = "IIR";
    system_["inputInfo"] = {{{"name", "a"}}};
    auto h = make();
    orpc::Client fc(url("fc"), 2000);
    version_info_msg v{};
    // Fills the record with a non-zero pattern, so a terminator missing from the reply could not
    // pass for a zero that was already there.
    std::memset(&v, 0x55, sizeof v);
    fc.call(filter_control::kVersionInfoGet, &v);
    // The 40 characters are cut to 31, and the last byte of the text holds the terminator.
    EXPECT_EQ(std::string(v.version_str), std::string(31, 'v'));
    EXPECT_EQ(v.version_str[31], 0);
    filter_control_bass_control_info_msg bc{};
    fc.call(filter_control::kSectionBassControlInfoGet, &bc);
    // IIR counts as bass control but not as the full kind.
    EXPECT_TRUE(bc.bass_control_enabled);
    EXPECT_FALSE(bc.bass_control_full);
    index_msg slot{};
    fc.call(filter_control::kActiveSlotGet, &slot);
    // No slot has been activated, which is reported as -1, since 0 is a valid index.
    EXPECT_EQ(slot.index, -1);
    index_msg count{};
    fc.call(filter_control::kSectionsCountGet, &count);
    EXPECT_GT(count.index, 0);
    filter_control_section_info_msg section{};
    fc.call(filter_control::kSectionInfoGet, index_msg{0}, &section);
    EXPECT_EQ(section.num_inputs, 1);
    // The two nearest invalid indices: one below the first section and one past the last, as valid
    // ones run from 0 to count - 1.
    for (int32_t bad : {-1, count.index}) {
        try {
            fc.call(filter_control::kSectionInfoGet, index_msg{bad}, &section);
            ADD_FAILURE() << bad;
        } catch (const orpc::ClientException& e) {
            EXPECT_EQ(e.status, -95) << bad;
            // The text ends with a space after the status name, and the match includes it.
            EXPECT_THAT(e.what(), ::testing::EndsWith("STATUS_INVALID_ARGUMENT "));
        }
    }
    // Valid and refused section queries alike are answered by the handler without a request to the
    // engine.
    EXPECT_THAT(methods(), ::testing::Not(::testing::Contains("qvctl_get_section_info")));
    // An empty store: the activation fails with the store's text.
    try {
        fc.call(filter_control::kActiveSlotSet, index_msg{0});
        ADD_FAILURE() << "activated";
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, -99);
        EXPECT_THAT(e.what(), HasSubstr("Slot index 0 not populated"));
    }

    setScript({{"qvctl_version", status(0x7001)}});
    // The first handler gives up the endpoints before a second one is made for the failing version
    // query.
    h.reset();
    h = make();
    orpc::Client fc2(url("fc"), 2000);
    try {
        fc2.call(filter_control::kVersionInfoGet, &v);
        ADD_FAILURE();
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, -99);
        EXPECT_THAT(e.what(), HasSubstr("Failed getting runtime version"));
    }
}

TEST_F(HandlerTest, StimulusGainsRangeCacheAndAttenuation) {
    NotificationPeer peer(url("nt"));
    setScript({{"qvctl_stimuli_get_channel_atten", json::array({{{"result", {{"status", 0}, {"atten_db", 6.0}}}}})}});
    auto h = make();
    orpc::Client st(url("st"), 2000);
    // Off-line: an unset channel reads negative zero from the cache.
    gain_msg g{};
    st.call(stimuli::kStimuliGainGet, index_msg{9}, &g);
    // Negative zero equals 0.0f, so this line alone would accept either sign; the signbit check
    // below tells them apart.
    EXPECT_EQ(g.gain, 0.0f);
    EXPECT_TRUE(std::signbit(g.gain));

    h->update(48000, 256, false, false);
    // Both ends of the range are accepted.
    for (float ok : {-12.0f, 0.0f}) EXPECT_EQ(statusOf([&] { st.call(stimuli::kStimuliGainSet, gain_msg{2, ok}); }), 0);
    // NaN is neither below -12 nor above 0, so a check written as two such comparisons would let
    // it through.
    for (float bad : {-12.5f, 0.5f, std::nanf("")})
        EXPECT_EQ(statusOf([&] { st.call(stimuli::kStimuliGainSet, gain_msg{2, bad}); }), -95) << bad;
    // The update may have sent attenuations itself, so the test counts from here.
    const size_t before = paramsOf("qvctl_stimuli_set_channel_atten").size();
    st.call(stimuli::kStimuliGainSet, gain_msg{1, -6.0f});
    auto atten = paramsOf("qvctl_stimuli_set_channel_atten");
    ASSERT_EQ(atten.size(), before + 1);
    EXPECT_EQ(atten.back().value("channel", -1), 1);
    // The gain of -6 dB reaches the engine as a positive attenuation of 6.
    EXPECT_NEAR(atten.back().value("atten_db", 0.0), 6.0, 1e-6);
    st.call(stimuli::kStimuliGainGet, index_msg{1}, &g);
    EXPECT_FLOAT_EQ(g.gain, -6.0f);

    gain_info_msg info{};
    st.call(stimuli::kStimuliGainInfoGet, &info);
    EXPECT_FLOAT_EQ(info.min_value, -12.0f);
    EXPECT_FLOAT_EQ(info.step_size, 0.1f);
    EXPECT_EQ(std::string(info.units), "dB");
}

TEST_F(HandlerTest, StimulusStartByType) {
    NotificationPeer peer(url("nt"));
    auto h = make();
    h->update(48000, 256, false, false);
    orpc::Client st(url("st"), 2000);
    // Laid out like an entry of the message, two 32-bit integers without padding, so that a whole
    // vector can be copied in one go.
    struct Entry {
        int32_t channel, offset;
    };
    auto start = [&](int32_t type, std::vector<Entry> entries) {
        // The message is a 28-byte head followed by 8 bytes per entry, so two entries make 44
        // bytes. The type is at offset 0, the start frequency at 16, the length at 20 and the
        // entry count at 24.
        std::vector<uint8_t> bytes(28 + 8 * entries.size(), 0);
        std::memcpy(bytes.data(), &type, 4);
        const float freq = 20.0f;
        const int32_t len = 65536, count = static_cast<int32_t>(entries.size());
        std::memcpy(bytes.data() + 16, &freq, 4);
        std::memcpy(bytes.data() + 20, &len, 4);
        std::memcpy(bytes.data() + 24, &count, 4);
        std::memcpy(bytes.data() + 28, entries.data(), 8 * entries.size());
        return statusOf([&] {
            // The size is passed along because the entries lie behind the fixed part of the
            // message.
            st.call(stimuli::kStimuliStart, *reinterpret_cast<const start_stimuli_msg*>(bytes.data()), bytes.size());
        });
    };
    EXPECT_EQ(start(0, {{0, 0}, {1, 0}}), 0);
    EXPECT_TRUE(logged(DEBUG, "stimuli, channels = [0,1]"));
    // Level calibration plays on one channel: the first entry, 5, is used and the second is
    // ignored.
    EXPECT_EQ(start(2, {{5, 0}, {7, 0}}), 0);
    EXPECT_TRUE(logged(DEBUG, "level calibration, channel = 5, type = 2"));
    const auto cal = paramsOf("qvctl_stimuli_level_cal_start");
    ASSERT_FALSE(cal.empty());
    EXPECT_EQ(cal.back().value("channel", -1), 5);
    // Only this type uses the offsets, and the log shows each channel paired with its own.
    EXPECT_EQ(start(3, {{0, 0}, {1, 4800}}), 0);
    EXPECT_TRUE(logged(DEBUG, "overlapped stimuli, channels:offsets = [(0:0),(1:4800)]"));
    const size_t before = methods().size();
    for (int32_t type : {4, -1}) EXPECT_EQ(start(type, {{0, 0}}), -99) << type;
    // An unknown type is refused by the handler itself, so the number of engine requests does not
    // change.
    EXPECT_EQ(methods().size(), before);
    // Stop answers 0 whatever the engine says.
    setScript({{"qvctl_stimuli_stop", status(0x7001)}});
    h.reset();
    h = make();
    h->update(48000, 256, false, false);
    orpc::Client st2(url("st"), 2000);
    EXPECT_EQ(statusOf([&] { st2.call(stimuli::kStimuliStop); }), 0);
}

TEST_F(HandlerTest, UpdateOnStartSetsUpDuringConstruction) {
    // The peer must be listening before make, because the notice is sent from within the
    // constructor.
    NotificationPeer peer(url("nt"));
    daemon_["update_on_start"] = true;
    daemon_["transfer_slots_on_startup"] = true;
    daemon_["samplerate"] = 44100;
    daemon_["block_size"] = 64;
    // No call to update follows; rate and block size come from the daemon properties set above.
    auto h = make();
    EXPECT_TRUE(h->hasHandle());
    EXPECT_EQ(h->getSampleRate(), 44100);
    EXPECT_EQ(h->getBlockSize(), 64);
    ASSERT_EQ(peer.notices().size(), 1u);
    EXPECT_EQ(peer.notices()[0].stimuli_sample_rate, 44100);
    EXPECT_TRUE(logged(DEBUG, "Transferring populated filter slots to backend..."));
}

TEST_F(HandlerTest, SocketModeComesFromTheDaemonProperties) {
    // The mode is a string of octal digits, so 0600 means read and write for the owner only.
    daemon_["ipc_socket_mode"] = "0600";
    auto h = make();
    for (const char* name : {"fc", "st"}) {
        struct stat st {};
        ASSERT_EQ(::stat(url(name).substr(6).c_str(), &st), 0) << name;
        // The mask leaves out the file type bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(HandlerTest, ServiceThatCannotStartIsOnlyLogged) {
    // Takes the endpoint before the handler is made and keeps it for the whole test. The handler's
    // own service then cannot start, but construction must still succeed.
    orpc::Server squatter(url("fc"));
    squatter.startServer();
    auto h = make();
    EXPECT_TRUE(loggedContaining(ERROR, "Failed to start orpc server"));
}

TEST_F(HandlerTest, ProgressRecordAndFailedPoll) {
    NotificationPeer peer(url("nt"));
    // The failed second reply carries progress 0.5 and mask 3, so copying its values despite the
    // status would be noticed.
    setScript({{"qvctl_stimuli_watchdog",
                json::array({{{"result", {{"status", 0}, {"progress", 0.25}, {"current_channel_mask", 5}}}},
                             {{"result", {{"status", 0x7001}, {"progress", 0.5}, {"current_channel_mask", 3}}}}})}});
    auto h = make();
    h->update(48000, 256, false, false);
    orpc::Client st(url("st"), 2000);
    // The record is read as raw bytes to see its layout: a float at 0, four bytes of padding at 4
    // and the 64-bit mask at 8.
    uint8_t raw[16];
    // The pattern shows whether the padding was really sent as zero or just left untouched.
    std::memset(raw, 0xAA, sizeof raw);
    st.call(stimuli::kStimuliProgressGet, reinterpret_cast<stimuli_progress_msg*>(raw));
    float progress;
    uint64_t mask;
    uint32_t padding;
    std::memcpy(&progress, raw, 4);
    std::memcpy(&padding, raw + 4, 4);
    std::memcpy(&mask, raw + 8, 8);
    EXPECT_FLOAT_EQ(progress, 0.25f);
    EXPECT_EQ(padding, 0u);
    EXPECT_EQ(mask, 5u);
    stimuli_progress_msg p{};
    st.call(stimuli::kStimuliProgressGet, &p);
    // A failed poll is no error for the client; it gets a record of zeros.
    EXPECT_EQ(p.progress, 0.0f);
    EXPECT_EQ(p.channel_mask, 0u);
}


// Arguments no device can take are refused with -95 before anything reaches the engine:
// a stimulus start with more entries than the device has outputs (enough of them would
// make a request longer than the engine takes), overlapped sweeps from a start frequency
// and a master volume that are no number.
TEST_F(HandlerTest, ArgumentsNoDeviceTakesAreRefusedBeforeTheEngine) {
    NotificationPeer peer(url("nt"));
    auto h = make();
    h->update(48000, 256, false, false);
    orpc::Client st(url("st"), 2000);
    orpc::Client fc(url("fc"), 2000);
    // Builds the same message layout as the start test above, with channels 0 to count - 1 and
    // with length and offsets left at zero.
    auto start = [&](int32_t type, int32_t count, float startFreq = 20.0f) {
        std::vector<uint8_t> bytes(28 + 8 * static_cast<size_t>(count), 0);
        std::memcpy(bytes.data(), &type, 4);
        std::memcpy(bytes.data() + 16, &startFreq, 4);
        std::memcpy(bytes.data() + 24, &count, 4);
        // Writes only the channel of each entry, 8 bytes apart; the offset behind it stays zero.
        for (int32_t i = 0; i < count; ++i) std::memcpy(bytes.data() + 28 + 8 * i, &i, 4);
        return statusOf([&] {
            st.call(stimuli::kStimuliStart, *reinterpret_cast<const start_stimuli_msg*>(bytes.data()), bytes.size());
        });
    };
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t status;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Returns a callable to be run later, so gain is captured by value: a reference to the
    // parameter would dangle once this lambda has returned.
    const auto volume = [&](float gain) {
        return [&fc, gain] { return statusOf([&] { fc.call(filter_control::kMasterVolumeSet, gain_msg{0, gain}); }); };
    };
    // The device has two outputs, so three entries are the smallest count that is too many. 10000
    // entries make a message of 28 + 80000 bytes.
    const Case cases[] = {
        {"sweep on one output more than the device has", [&] { return start(0, 3); }, -95},
        {"overlapped sweeps on one output more", [&] { return start(3, 3); }, -95},
        {"sweep with 10000 entries", [&] { return start(0, 10000); }, -95},
        {"overlapped sweeps from NaN Hz", [&] { return start(3, 2, nan); }, -95},
        {"overlapped sweeps from +inf Hz", [&] { return start(3, 2, inf); }, -95},
        {"master volume NaN", volume(nan), -95},
        {"master volume +inf", volume(inf), -95},
        {"master volume -inf", volume(-inf), -95},
    };
    const size_t before = methods().size();
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.status) << c.name;
    // Compared once after the loop: had any case reached the engine, the count would have grown.
    EXPECT_EQ(methods().size(), before);
    // Every output once is a start the engine gets.
    EXPECT_EQ(start(0, 2), 0);
    // Two sweeps started together are a single request.
    EXPECT_EQ(methods().size(), before + 1);
}

// Bytes of the process's heap in use (the sanitizers' allocators keep their own count).
long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    // mallinfo2 has size_t fields, so the count does not wrap as the int fields of mallinfo can.
    // The signed result lets a difference be negative when memory was freed.
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}

// The stimulus operations without the server between: a hundred thousand calls run in
// a moment. (They are protected; a derived class may name them for any handler.)
struct StimulusGains : qvctl::RpcHandler {
    // Naming the protected member through the derived class passes the access check, and the
    // resulting pointer is to a member of RpcHandler, so it works on a handler that is no
    // StimulusGains.
    static void set(qvctl::RpcHandler& h, gain_msg gain) { (h.*&StimulusGains::setStimuliGain)(gain); }
    static gain_msg get(const qvctl::RpcHandler& h, index_msg channel) {
        return (h.*&StimulusGains::getStimuliGain)(channel);
    }
};

TEST_F(HandlerTest, StimulusGainsAreKeptForTheDevicesChannelsOnly) {
    NotificationPeer peer(url("nt"));
    auto h = make();
    // Off-line, the device's two channels keep their values; a channel outside them is
    // answered as before (accepted, read as negative zero) and leaves nothing behind.
    StimulusGains::set(*h, gain_msg{1, -4.5f});
    EXPECT_FLOAT_EQ(StimulusGains::get(*h, index_msg{1}).gain, -4.5f);
    // This read matters later: it puts channel 0 into the cache, so the update sends that channel
    // too.
    EXPECT_FLOAT_EQ(StimulusGains::get(*h, index_msg{0}).gain, 0.0f);
    // Covers the first index past the two channels, a negative one and both ends of the 32-bit
    // range, where careless index arithmetic would overflow.
    for (int32_t outside : {2, 7, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        EXPECT_NO_THROW(StimulusGains::set(*h, gain_msg{outside, -3.0f})) << outside;
        const gain_msg g = StimulusGains::get(*h, index_msg{outside});
        EXPECT_EQ(g.index, outside);
        EXPECT_EQ(g.gain, 0.0f) << outside;
        EXPECT_TRUE(std::signbit(g.gain)) << outside;
    }

    // 100,000 distinct indices outside the device leave the heap where it was (the cache
    // used to keep some 50 bytes for each).
    orvan::log::setLevel(orvan::log::ERROR);
    // Warms up before the measurement, so allocations made only once are not counted as growth.
    for (int32_t i = 0; i < 1000; ++i) StimulusGains::get(*h, index_msg{1000000 + i});
    const long long before = heapInUse();
    // Each round uses two new indices, 2 + i for the set and -2 - i for the read, which makes
    // 100,000 in all, none of them a channel of the device.
    for (int32_t i = 0; i < 50000; ++i) {
        StimulusGains::set(*h, gain_msg{2 + i, -1.0f});
        StimulusGains::get(*h, index_msg{-2 - i});
    }
    const long long grown = heapInUse() - before;
    // Debug messages were held back during the loop, because the captured records would themselves
    // have grown the heap.
    orvan::log::setLevel(orvan::log::DEBUG);
    // The limit of 262144 bytes is under 3 bytes per index, while 50 bytes kept for each would
    // come to about 5 MB.
    EXPECT_LT(grown, 256 * 1024) << grown << " bytes kept";

    // Once set up, the gains restored are those of the device (channel 0 was read, and
    // a read is kept too).
    h->update(48000, 256, false, false);
    std::vector<int> restored;
    for (const auto& p : paramsOf("qvctl_stimuli_set_channel_atten")) restored.push_back(p.value("channel", -1));
    // Exactly the device's two channels are sent, in rising order, and none of the indices tried
    // outside them.
    EXPECT_EQ(restored, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace handlertest
