// Life cycle, the generic call path and the library-wide client, through the shared
// library against the fake engine.
#include <signal.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include <cmath>
#include <cstring>
#include <thread>

#include "ExportsFixture.h"
#include "tests/support/TimeScale.h"

using nlohmann::json;
using namespace qvctltest;

namespace {

// Builds a scripted reply and fills in status 0 only where the caller gave none. For example
// {"latency": 7} becomes {"result": {"latency": 7, "status": 0}}.
json okResult(json extra = json::object()) {
    if (!extra.contains("status")) extra["status"] = 0;
    return {{"result", extra}};
}

// Checks that alloc and init send the same parameters, and that "config" carries just the fields
// that differ from the default configuration. A caller who changes nothing sends no "config" at
// all.
TEST_F(ExportsTest, InitParamsAndConfigurationDifference) {
    const int32_t inputs[] = {0, 65536};
    const int32_t outputs[] = {0, 1, 2};
    struct Case {
        const char* name;
        std::function<void(qvdsp_config&)> change;
        json config;  // null: no "config" member
    };
    // The expected values are what arrives as JSON. 0.5f is exact in binary and equals 0.5, but
    // 0.1f widens to a double slightly above 0.1, so that case needs the cast. NaN compares
    // unequal even to itself, so it counts as changed, and JSON has no NaN, so it arrives as null.
    const std::vector<Case> cases = {
        {"default", [](qvdsp_config&) {}, nullptr},
        {"dsp gain", [](qvdsp_config& c) { c.dsp_gain = 0.5f; }, {{"dsp_gain", 0.5}}},
        {"nested key is one dotted name",
         [](qvdsp_config& c) { c.topology_details.mrfir.max_num_layers = 2; },
         {{"topology_details.mrfir.max_num_layers", 2}}},
        {"booleans, enums as unsigned, widened floats",
         [](qvdsp_config& c) {
             c.drc_bypass_processor_enabled = false;
             c.stimuli_only = true;
             // As an unsigned 32-bit number -1 is 4294967295, the value expected below; a signed
             // conversion would send -1.
             c.bass_control_topology = static_cast<qvdsp_bass_control_topology>(-1);
             c.topology_details.drfir.max_delay_high_ms = 0.1f;
             c.topology_details.mrfir.resampler.max_num_fir_taps = 7;
         },
         {{"drc_bypass_processor_enabled", false},
          {"stimuli_only", true},
          {"bass_control_topology", 4294967295u},
          {"topology_details.drfir.max_delay_high_ms", static_cast<double>(0.1f)},
          {"topology_details.mrfir.resampler.max_num_fir_taps", 7}}},
        {"a NaN always differs", [](qvdsp_config& c) { c.maximum_delay_ms = std::nanf(""); },
         {{"maximum_delay_ms", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy of the defaults, so a change made by one case cannot
        // turn up in the difference of the next.
        qvdsp_config config = *qvdsp_default_config();
        c.change(config);
        qvdsp_io_config io{2, inputs, 3, outputs};
        qvctl_handle h = nullptr;
        ASSERT_EQ(qvctl_alloc(nullptr, &h, &config, &io, 44100, 48000, 512), 0);
        // Listed with the fixture before the next assertion, since a failing ASSERT leaves the
        // test at once.
        handles_.push_back(h);
        json expected = {{"_instance", 0},
                         {"samplerate", 44100},
                         {"stimuli_samplerate", 48000},
                         {"max_block_size", 512},
                         {"input_groups", {0, 65536}},
                         {"output_channels", {0, 1, 2}}};
        if (!c.config.is_null()) expected["config"] = c.config;
        auto reqs = engine().requests();
        // back() on an empty list is undefined, so an engine that received nothing has to stop the
        // test here.
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back()["method"], "qvctl_alloc");
        EXPECT_EQ(reqs.back()["params"], expected);
        ASSERT_EQ(qvctl_init(h, &config, &io, 44100, 48000, 512), 0);
        EXPECT_EQ(engine().requests().back()["method"], "qvctl_init");
        EXPECT_EQ(engine().lastParams(), expected);
    }
}

TEST_F(ExportsTest, InstanceAndChannelArrays) {
    qvdsp_config config = *qvdsp_default_config();
    config.instance_index = 3;
    // Counts of 0 and -1 with null arrays are accepted, and both channel members are then left out
    // of the request rather than sent as empty arrays.
    qvdsp_io_config io{0, nullptr, -1, nullptr};
    qvctl_handle h = nullptr;
    ASSERT_EQ(qvctl_alloc(nullptr, &h, &config, &io, 48000, 48000, 256), 0);
    handles_.push_back(h);
    // The instance index travels twice: as "_instance", which addresses the instance, and inside
    // "config", because 3 differs from the default.
    EXPECT_EQ(engine().lastParams(), json({{"_instance", 3},
                                           {"samplerate", 48000},
                                           {"stimuli_samplerate", 48000},
                                           {"max_block_size", 256},
                                           {"config", {{"instance_index", 3}}}}));
    // The call passes only the handle, so the 3 in "_instance" has to come from what the handle
    // kept since alloc.
    ASSERT_EQ(qvctl_enable(h, true), 0);
    EXPECT_EQ(engine().lastParams(), json({{"_instance", 3}, {"should_be_enabled", true}}));
}

TEST_F(ExportsTest, LifeCycleRequests) {
    qvctl_handle h = handle(0);
    bool enabled = false;
    qvdsp_runtime_params rp{};
    struct Case {
        const char* method;
        std::function<int()> call;
        json params;
    };
    // The lambdas turn each outcome into 0 for success. qvctl_get_latency returns the latency
    // itself, so the scripted 7 is mapped to 0. The last case passes a null handle, which this one
    // call accepts: it then asks without an instance, and the parameters are null.
    const std::vector<Case> cases = {
        {"qvctl_enable", [&] { return qvctl_enable(h, false); }, {{"_instance", 0}, {"should_be_enabled", false}}},
        {"qvctl_is_enabled", [&] { return qvctl_is_enabled(h, &enabled); }, {{"_instance", 0}}},
        {"qvctl_get_latency", [&] { return qvctl_get_latency(h) == 7 ? 0 : 1; }, {{"_instance", 0}}},
        {"qvctl_runtime_parameters", [&] { return qvctl_runtime_parameters(h, &rp); }, {{"_instance", 0}}},
        {"qvctl_runtime_parameters", [&] { return qvctl_runtime_parameters(nullptr, &rp); }, nullptr},
    };
    restart({{"methods",
              {{"qvctl_is_enabled", {okResult({{"is_enabled", true}})}},
               {"qvctl_get_latency", {okResult({{"latency", 7}})}},
               {"qvctl_runtime_parameters",
                {okResult({{"sample_rate", 48000}, {"block_size", 256}, {"num_inputs", 2}, {"num_outputs", 3}})}}}}});
    // Allocated again on the restarted engine. The lambdas hold h by reference, so the cases built
    // above use this handle and not the first one.
    h = handle(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.call(), 0);
        auto reqs = engine().requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back()["method"], c.method);
        EXPECT_EQ(reqs.back()["params"], c.params);
    }
    EXPECT_TRUE(enabled);
    EXPECT_EQ(rp.sample_rate, 48000);
    EXPECT_EQ(rp.block_size, 256);
    EXPECT_EQ(rp.num_inputs, 2);
    EXPECT_EQ(rp.num_outputs, 3);

    ASSERT_EQ(qvctl_destroy(h), 0);
    // A handle from handle() that the test destroys itself must also be taken off the fixture's
    // list. Handles from allocHandle() are destroyed in other tests without this step.
    forget(h);
    EXPECT_EQ(engine().requests().back()["method"], "qvctl_destroy");
    EXPECT_EQ(engine().lastParams(), json({{"_instance", 0}}));
}

// Feeds one scripted reply per case through qvctl_bc_enable and checks the status and the error
// line. A numeric status passes through, with 3.9 cut to 3, and anything else as status is a
// general failure. Of the engine's error codes, -32601 becomes "not implemented" and others such
// as -32602 come back unchanged.
TEST_F(ExportsTest, ReplyStatusMustBeANumber) {
    struct Case {
        const char* name;
        json reply;
        int status;
    };
    const std::vector<Case> cases = {
        {"zero", {{"result", {{"status", 0}}}}, 0},
        {"engine status", {{"result", {{"status", 0x7008}}}}, 0x7008},
        {"fraction dropped", {{"result", {{"status", 3.9}}}}, 3},
        {"missing", {{"result", json::object()}}, QVDSP_GENERAL_FAILURE},
        {"null", {{"result", {{"status", nullptr}}}}, QVDSP_GENERAL_FAILURE},
        {"boolean", {{"result", {{"status", false}}}}, QVDSP_GENERAL_FAILURE},
        {"string", {{"result", {{"status", "0"}}}}, QVDSP_GENERAL_FAILURE},
        {"result not an object", {{"result", 0}}, QVDSP_GENERAL_FAILURE},
        {"unknown method", {{"error", {{"code", -32601}, {"message", "Method not found"}}}}, QVDSP_NOT_IMPLEMENTED},
        {"other engine error", {{"error", {{"code", -32602}, {"message", "bad %s%n"}}}}, -32602},
        {"error without code", {{"error", {{"message", "x"}}}}, QVDSP_GENERAL_FAILURE},
    };
    json actions = json::array();
    // The engine answers in the order of this array, so the loop below has to make exactly one
    // call per case and in the same order.
    for (const auto& c : cases) actions.push_back(c.reply);
    restart({{"methods", {{"qvctl_bc_enable", actions}}}});
    qvctl_handle h = handle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the count of level 5 lines belongs to this call alone.
        log().clear();
        EXPECT_EQ(qvctl_bc_enable(h, true), c.status);
        const auto errors = log().count(5);
        // A status that the engine reports in a readable reply is an answer and not logged as an
        // error, even when it is non-zero. The same goes for an unknown method. An error line is
        // expected for unreadable replies and for other engine errors.
        if (c.status == 0 || c.status == 0x7008 || c.status == 3 || c.status == QVDSP_NOT_IMPLEMENTED) {
            EXPECT_EQ(errors, 0);
        } else {
            EXPECT_EQ(errors, 1);
            EXPECT_TRUE(log().find("[qvctl_bc_enable]").has_value());
        }
    }
    // The engine's message travels as data: per-cent signs arrive unchanged.
    restart({{"methods", {{"qvctl_bc_enable", {{{"error", {{"code", -32602}, {"message", "bad %s%n"}}}}}}}}});
    h = handle();
    EXPECT_EQ(qvctl_bc_enable(h, true), -32602);
    auto line = log().find("[qvctl_bc_enable]");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->text, "[qvctl_bc_enable]jsonrpc: bad %s%n");
    EXPECT_EQ(line->level, 5);
    EXPECT_EQ(line->file, "");
    EXPECT_EQ(line->line, 0);
    // A reply that does not read says whose it was, before the library's own text.
    restart({{"methods", {{"qvctl_bc_enable", {{{"result", {{"status", nullptr}}}}}}}}});
    h = handle();
    EXPECT_EQ(qvctl_bc_enable(h, true), QVDSP_GENERAL_FAILURE);
    line = log().find("[qvctl_bc_enable]");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->text,
              "[qvctl_bc_enable]unreadable reply of the engine: [json.exception.type_error.302] type must be number, "
              "but is null");
    // Engine error codes are handed through as statuses but have no text of their own, so they get
    // the general one.
    EXPECT_STREQ(qvctl_strerror(-32602), "Unknown error");
    EXPECT_STREQ(qvctl_strerror(0x7005), "Not implemented");
    EXPECT_STREQ(qvctl_strerror(0x7065), "Ready to commit");
}

TEST_F(ExportsTest, BadHandlesSendNothing) {
    // Readable memory that qvctl_alloc did not make: the library can look at it without faulting
    // and has to tell that it is no handle of its own.
    uint64_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto foreign = reinterpret_cast<qvctl_handle>(other);
    bool b = false;
    float f = 0;
    const std::vector<std::pair<const char*, std::function<int(qvctl_handle)>>> calls = {
        {"qvctl_bc_enable", [](qvctl_handle h) { return qvctl_bc_enable(h, true); }},
        {"qvctl_init",
         [](qvctl_handle h) {
             qvdsp_io_config io{0, nullptr, 0, nullptr};
             return qvctl_init(h, qvdsp_default_config(), &io, 48000, 48000, 256);
         }},
        {"qvctl_is_enabled", [&](qvctl_handle h) { return qvctl_is_enabled(h, &b); }},
        {"qvctl_delay_get", [&](qvctl_handle h) { return qvctl_delay_get(h, 0, &f); }},
        {"qvctl_stimuli_stop", [](qvctl_handle h) { return qvctl_stimuli_stop(h); }},
        {"qvctl_master_gain_set", [](qvctl_handle h) { return h ? qvctl_master_gain_set(h, 1.0f) : 0x7003; }},
        {"qvctl_measurement_mode_set",
         [](qvctl_handle h) { return h ? qvctl_measurement_mode_set(h, true) : 0x7003; }},
    };
    handle();  // an engine is running, so anything sent would be logged
    // Comparing the number of frames before and after shows that the refusals happen inside the
    // library, before anything is written to the engine.
    const size_t before = engine().frames().size();
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        log().clear();
        EXPECT_EQ(call(nullptr), QVDSP_INVALID_ARGUMENT);
        // For null, these two lambdas answer 0x7003 themselves and do not enter the library, so
        // there is no line to look for. Their foreign handle does go through the library and is
        // checked below.
        if (std::string(name) != "qvctl_master_gain_set" && std::string(name) != "qvctl_measurement_mode_set") {
            EXPECT_TRUE(log().find(std::string("[") + name + "]Handle given is null").has_value());
        }
        EXPECT_EQ(call(foreign), QVDSP_INVALID_ARGUMENT);
        EXPECT_TRUE(log().find(std::string("[") + name + "]Handle given is invalid").has_value());
    }
    EXPECT_EQ(engine().frames().size(), before);
    // The return value is the latency, so there is no room for a status: failures come back as -1
    // and the reason is only in the log.
    EXPECT_EQ(qvctl_get_latency(nullptr), -1);
    EXPECT_TRUE(log().find("[qvctl_get_latency]Handle given is null").has_value());
}

TEST_F(ExportsTest, NullPointersAreRefusedUnsent) {
    qvctl_handle h = handle();
    qvdsp_io_config io{0, nullptr, 0, nullptr};
    // It is the count that makes a null array an error: io has null with 0 and is acceptable,
    // while this one claims two inputs that are not there.
    qvdsp_io_config bad_io{2, nullptr, 0, nullptr};
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"alloc out", [&] { return qvctl_alloc(nullptr, nullptr, qvdsp_default_config(), &io, 1, 1, 1); }},
        {"alloc config", [&] {
             qvctl_handle x;
             return qvctl_alloc(nullptr, &x, nullptr, &io, 1, 1, 1);
         }},
        {"alloc io arrays", [&] {
             qvctl_handle x;
             return qvctl_alloc(nullptr, &x, qvdsp_default_config(), &bad_io, 1, 1, 1);
         }},
        {"init io", [&] { return qvctl_init(h, qvdsp_default_config(), nullptr, 1, 1, 1); }},
        {"is_enabled", [&] { return qvctl_is_enabled(h, nullptr); }},
        {"runtime parameters", [&] { return qvctl_runtime_parameters(h, nullptr); }},
        {"delay_get", [&] { return qvctl_delay_get(h, 0, nullptr); }},
        {"gain_get", [&] { return qvctl_gain_get(h, 0, nullptr); }},
        {"eq coeffs", [&] { return qvctl_eq_set_coefficients(h, 0, 0, false, nullptr); }},
        {"eq num sos", [&] { return qvctl_eq_get_num_sos(h, nullptr, nullptr); }},
        {"eq_is_enabled", [&] { return qvctl_eq_is_enabled(h, nullptr); }},
        {"master gain get", [&] { return qvctl_master_gain_get(h, nullptr); }},
        {"master gain range", [&] { return qvctl_master_gain_range_get(nullptr, nullptr); }},
        {"output arrays", [&] { return qvctl_output_delay_gain_set(h, nullptr, nullptr, nullptr, 2); }},
        {"sections", [&] { return qvctl_get_number_of_sections(qvdsp_default_config(), nullptr); }},
        {"channel info", [&] { return qvctl_get_channel_config_info(&bad_io, nullptr); }},
        {"section info", [&] { return qvctl_get_section_info(0, nullptr, &io, nullptr); }},
        {"watchdog", [&] { return qvctl_stimuli_watchdog(h, nullptr); }},
        {"atten", [&] { return qvctl_stimuli_get_channel_atten(h, 0, nullptr); }},
        {"stimuli channels", [&] { return qvctl_stimuli_start(h, nullptr, nullptr, nullptr, 2); }},
        {"version buffer", [&] { return qvctl_version(nullptr, 8); }},
    };
    const size_t before = engine().frames().size();
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        log().clear();
        EXPECT_EQ(call(), QVDSP_INVALID_ARGUMENT);
        // One line per refusal, so a bad argument is neither silent nor reported again further up
        // the call path.
        EXPECT_EQ(log().count(5), 1);
    }
    EXPECT_EQ(engine().frames().size(), before);
}

// Walks through the scripted replies in order. Latencies are converted like numbers: 12.9 becomes
// 12 and true becomes 1, whereas a boolean status is refused elsewhere in these tests. A string, a
// non-zero status and an engine error give -1.
TEST_F(ExportsTest, LatencyAndRuntimeParameterConversions) {
    restart({{"methods",
              {{"qvctl_get_latency",
                {okResult({{"latency", 512}}), okResult({{"latency", 12.9}}), {{"result", {{"status", 0x7008}}}},
                 okResult({{"latency", true}}), okResult({{"latency", "5"}}),
                 {{"error", {{"code", -32000}, {"message", "x"}}}}}},
               {"qvctl_runtime_parameters",
                {{{"result", {{"status", 0}, {"sample_rate", 44100}, {"block_size", 64.7}, {"num_inputs", true}}}},
                 {{"result", {{"status", 0x7006}}}}}}}}});
    qvctl_handle h = handle();
    EXPECT_EQ(qvctl_get_latency(h), 512);
    EXPECT_EQ(qvctl_get_latency(h), 12);
    EXPECT_EQ(qvctl_get_latency(h), -1);
    EXPECT_EQ(qvctl_get_latency(h), 1);
    log().clear();
    EXPECT_EQ(qvctl_get_latency(h), -1);
    EXPECT_TRUE(log().find("[qvctl_get_latency]").has_value());
    EXPECT_EQ(qvctl_get_latency(h), -1);

    // The -1 values mark fields that were not written. The reply lacks "num_outputs", so the call
    // fails, yet the three fields before it are already filled in: after a failure the structure
    // may be partly changed.
    qvdsp_runtime_params rp{-1, -1, -1, -1};
    EXPECT_EQ(qvctl_runtime_parameters(h, &rp), QVDSP_GENERAL_FAILURE);  // no "num_outputs"
    EXPECT_EQ(rp.sample_rate, 44100);
    EXPECT_EQ(rp.block_size, 64);
    EXPECT_EQ(rp.num_inputs, 1);
    EXPECT_EQ(rp.num_outputs, -1);
    // With a non-zero status the reply's fields are not read at all, so the caller's values stay.
    qvdsp_runtime_params untouched{9, 9, 9, 9};
    EXPECT_EQ(qvctl_runtime_parameters(h, &untouched), 0x7006);
    EXPECT_EQ(untouched.sample_rate, 9);
}

// Unlike the latency, this field is not converted: the number 1 and a missing member are both
// general failures. A non-zero status comes first and is returned even though that reply holds a
// proper boolean.
TEST_F(ExportsTest, IsEnabledNeedsABoolean) {
    restart({{"methods",
              {{"qvctl_is_enabled",
                {okResult({{"is_enabled", true}}), okResult({{"is_enabled", 1}}), okResult(),
                 {{"result", {{"status", 0x7001}, {"is_enabled", false}}}}}}}}});
    qvctl_handle h = handle();
    bool b = false;
    EXPECT_EQ(qvctl_is_enabled(h, &b), 0);
    EXPECT_TRUE(b);
    // Reset after the good reply, so that the last check would notice if the number 1 had been
    // stored as true.
    b = false;
    EXPECT_EQ(qvctl_is_enabled(h, &b), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvctl_is_enabled(h, &b), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvctl_is_enabled(h, &b), 0x7001);
    EXPECT_FALSE(b);
}

TEST_F(ExportsTest, AllocFailuresFreeTheNewHandle) {
    restart({{"methods",
              {{"qvctl_alloc",
                {{{"result", {{"status", 28673}, {"message", "no %s room"}}}},
                 {{"error", {{"code", -32602}, {"message", "Invalid params"}}}},
                 {{"result", {{"status", 0}, {"message", "fine"}}}}}}}}});
    qvdsp_io_config io{0, nullptr, 0, nullptr};
    // An address that is only compared and never followed. If it is still in h after a failed
    // alloc, the output was left untouched.
    auto sentinel = reinterpret_cast<qvctl_handle>(0x1234);
    qvctl_handle h = sentinel;
    // The reply's status 28673 is 0x7001 in decimal, so the engine's own status comes back.
    EXPECT_EQ(qvctl_alloc(nullptr, &h, qvdsp_default_config(), &io, 48000, 48000, 256), 0x7001);
    EXPECT_EQ(h, sentinel);
    // The engine's remark is logged as a warning, level 4, next to the status. The name in
    // brackets is operator(), as it is for a line logged inside a lambda, so a search for
    // "[qvctl_alloc]" would not find it.
    auto warn = log().find("[operator()]qvctl_alloc message: ");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->text, "[operator()]qvctl_alloc message: no %s room");
    EXPECT_EQ(warn->level, 4);
    EXPECT_EQ(qvctl_alloc(nullptr, &h, qvdsp_default_config(), &io, 48000, 48000, 256), -32602);
    EXPECT_EQ(h, sentinel);
    EXPECT_EQ(qvctl_alloc(nullptr, &h, qvdsp_default_config(), &io, 48000, 48000, 256), 0);
    // Checked before the handle is listed, so that the made-up address can never get into the
    // fixture's list.
    ASSERT_NE(h, sentinel);
    handles_.push_back(h);
    // The leak checker at exit shows that the refused handles were freed.
}

// Whatever destroy returns, the handle is gone: an engine error, an unknown method, a refusal and
// a time-out each use up a new handle. A caller must not try again with the same one after a
// non-zero status.
TEST_F(ExportsTest, DestroyAlwaysFreesAValidHandle) {
    restart({{"methods",
              {{"qvctl_destroy",
                {{{"error", {{"code", -32000}, {"message", "busy"}}}},
                 {{"error", {{"code", -32601}, {"message", "no"}}}},
                 {{"result", {{"status", 0x7008}}}},
                 {{"none", true}}}}}}});
    EXPECT_EQ(qvctl_destroy(allocHandle()), -32000);
    EXPECT_TRUE(log().find("[qvctl_destroy]jsonrpc: busy").has_value());
    EXPECT_EQ(qvctl_destroy(allocHandle()), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvctl_destroy(allocHandle()), 0x7008);
    log().clear();
    EXPECT_EQ(qvctl_destroy(allocHandle()), QVDSP_GENERAL_FAILURE);  // time-out
    auto warn = log().find("[operator()]JsonRPC: Timeout calling method qvctl_destroy");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->level, 4);
    log().clear();
    // Null is a general failure here, not the invalid argument that other calls return.
    EXPECT_EQ(qvctl_destroy(nullptr), QVDSP_GENERAL_FAILURE);
    EXPECT_TRUE(log().find("[operator()]Handle given is null").has_value());
}

TEST_F(ExportsTest, ProcessFlushAndCrossoverSendNothing) {
    qvctl_handle h = handle();
    const size_t before = engine().frames().size();
    // Process and flush answer from the library itself and do not look at their arguments first:
    // null buffers and a null handle get the same status as a valid handle.
    EXPECT_EQ(qvctl_process(h, nullptr, nullptr, 64), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvctl_process(nullptr, nullptr, nullptr, 0), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvctl_flush(h), QVDSP_NOT_IMPLEMENTED);
    // The crossover call reports success for a null handle too, so its 0 does not mean that the
    // engine was told anything.
    EXPECT_EQ(qvctl_crossover_info_set(nullptr, 3, 80.0f), 0);
    EXPECT_EQ(qvctl_crossover_info_set(h, 0, 0.0f), 0);
    EXPECT_EQ(engine().frames().size(), before);
}

TEST_F(ExportsTest, VersionTextIsCutAndTerminated) {
    const std::string v40(40, 'v');
    restart({{"methods",
              {{"qvctl_version",
                {okResult({{"version", v40}}), okResult({{"version", "1.2.3-rc.4"}}),
                 {{"result", {{"status", 0x7006}, {"version", "x"}}}}, okResult({{"version", 3}})}}}}});
    // The buffer is larger than the 32 bytes announced, which makes a write past the given size
    // visible in the marker bytes behind it.
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(qvctl_version(buf, 32), 0);
    // Of the 40 characters, 31 fit in front of the terminating zero at index 31; index 32 is the
    // first byte the library must not touch.
    EXPECT_EQ(std::string(buf), std::string(31, 'v'));
    EXPECT_EQ(buf[32], '#');
    // The id is 0 because this is the first request to the restarted engine; no handle was
    // allocated before it. The parameters are null because the version belongs to no instance. The
    // members appear in alphabetical order because nlohmann::json sorts keys by default.
    EXPECT_EQ(engine().requests().back().dump(),
              R"({"id":0,"jsonrpc":"2.0","method":"qvctl_version","params":null})");
    ASSERT_EQ(qvctl_version(buf, 32), 0);
    EXPECT_EQ(std::string(buf), "1.2.3-rc.4");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(qvctl_version(buf, 32), 0x7006);
    // On a non-zero status the buffer is left as it was, even though the reply carries a version.
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(qvctl_version(buf, 32), QVDSP_GENERAL_FAILURE);
}

TEST_F(ExportsTest, TerminateEndsTheEngineAndHandlesKeepTheirOwn) {
    // The fake engine puts its own process id in as the latency, so each latency call tells which
    // process answered. The reply is raw and has to bring its own framing bytes, 0x02 and 0x03.
    // The first escape ends at the brace, which is no hexadecimal digit.
    const json pid_latency = {{"raw", "\x02{\"id\":{id},\"result\":{\"status\":0,\"latency\":{pid}}}\x03"}};
    restart({{"starts", (engine().dir() / "starts.log").string()},
             {"methods", {{"qvctl_get_latency", {pid_latency}}}}});
    qvctl_handle before = handle();
    const int pid_before = qvctl_get_latency(before);
    qvctl_lib_terminate();  // the handle still holds the engine
    ASSERT_FALSE(engine().frames().empty());
    // The engine would log "<eof>" when its input is closed, so its absence shows that terminate
    // did not cut off an engine still in use.
    EXPECT_NE(engine().frames().back(), "<eof>");
    qvctl_handle after = handle();
    const int pid_after = qvctl_get_latency(after);
    EXPECT_GT(pid_before, 0);
    EXPECT_GT(pid_after, 0);
    // After terminate, a new handle starts a new process, while the old handle goes on talking to
    // the first one, as the next check shows.
    EXPECT_NE(pid_before, pid_after);
    EXPECT_EQ(qvctl_get_latency(before), pid_before);
    ASSERT_EQ(qvctl_destroy(before), 0);
    forget(before);
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
    // nobody has waited for still exists, so -1 also means that the library has reaped it.
    EXPECT_EQ(::kill(pid_before, 0), -1);  // the last handle took the first engine with it
    EXPECT_EQ(::kill(pid_after, 0), 0);
    ASSERT_EQ(qvctl_destroy(after), 0);
    forget(after);
    // The reverse order for the second engine: the handle goes first and the library's own hold
    // last, and now the engine sees the end of its input.
    qvctl_lib_terminate();
    EXPECT_EQ(engine().frames().back(), "<eof>");
    EXPECT_EQ(::kill(pid_after, 0), -1);
}

TEST_F(ExportsTest, ConcurrentFirstCallsStartOneEngine) {
    const std::string starts = (engine().dir() / "starts.log").string();
    // The engine adds to this file at each start, so lines from an earlier start have to go before
    // the count means anything.
    std::remove(starts.c_str());
    restart({{"starts", starts}, {"methods", {{"qvctl_version", {okResult({{"version", "1"}})}}}}});
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // Eight threads race for the first call, each with its own buffer; the atomic counter adds
        // 1 for each status of 0.
        threads.emplace_back([&] {
            char buf[8];
            ok += qvctl_version(buf, sizeof buf) == 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
    qvctl_lib_terminate();
    const std::string text = testsupport::readFile(starts);
    // One line per start: if the threads had each started an engine, there would be up to eight.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace

namespace {
// Shared between the test and the callback, which can run on another thread while the test waits;
// hows is read and written only under the mutex. It is reached through a global because the test
// registers the callback with a null user pointer.
struct EndsTold {
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> hows;
};
EndsTold g_ends;
void noteEnd(void*, const char* how) {
    std::lock_guard<std::mutex> lock(g_ends.mutex);
    // A std::string must not be built from a null pointer, so a missing text is stored as an empty
    // one and the call still counts.
    g_ends.hows.push_back(how ? how : "");
    g_ends.told.notify_all();
}
}  // namespace

// An engine that ends by itself (here: killed) is told through the engine-end callback,
// from the child's exit and with its exit status; one that the library ends itself is not.
TEST_F(ExportsTest, AnEngineThatEndsByItselfIsToldThroughTheEndCallback) {
    const json pid_latency = {{"raw", "\x02{\"id\":{id},\"result\":{\"status\":0,\"latency\":{pid}}}\x03"}};
    restart({{"methods", {{"qvctl_get_latency", {pid_latency}}}}});
    {
        // The lock is held just for the clearing; noteEnd needs the same mutex and would block if
        // the test kept it.
        std::lock_guard<std::mutex> lock(g_ends.mutex);
        g_ends.hows.clear();
    }
    // Registered before the process is killed, so its end cannot slip by unnoticed.
    qvctl_set_engine_end_callback(&noteEnd, nullptr);
    qvctl_handle h = handle();
    const int pid = qvctl_get_latency(h);
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the engine has no chance to say goodbye and the library must
    // notice the exit by itself.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    {
        std::unique_lock<std::mutex> lock(g_ends.mutex);
        // The predicate covers an end told before the wait begins, as well as spurious wake-ups.
        // The time limit is scaled for slow runs.
        ASSERT_TRUE(g_ends.told.wait_for(lock, testsupport::scaled(std::chrono::seconds(20)),
                                         [] { return !g_ends.hows.empty(); }));
        EXPECT_THAT(g_ends.hows[0], ::testing::HasSubstr("exit status"));
    }
    ASSERT_NE(qvctl_destroy(h), 0);  // the engine is gone
    forget(h);
    // A new engine that the library ends itself at terminate is not told.
    qvctl_lib_terminate();
    // The terminate above made the library let go of the dead engine, so this handle starts a new
    // one; the latency, again a process id, proves that it answers.
    qvctl_handle again = handle();
    EXPECT_GT(qvctl_get_latency(again), 0);
    EXPECT_EQ(qvctl_destroy(again), 0);
    forget(again);
    qvctl_lib_terminate();
    // Taken out before the test ends, because the callback belongs to the whole library and would
    // otherwise go on filling g_ends from later tests.
    qvctl_set_engine_end_callback(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_ends.mutex);
    // Still the one entry from the kill. Had the last terminate been reported as well, there would
    // be two.
    EXPECT_EQ(g_ends.hows.size(), 1u);
}
