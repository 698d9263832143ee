/*
 * Drives the dispatcher as a client would: JSON-RPC text goes in, and the exact reply text, the
 * callbacks and the state of the instance are compared. Creation and the method table come first,
 * then qvctl_alloc and the callbacks around a runtime's life. Filter loading is tested twice, on a
 * scripted loader that shows each call it gets, and on a real runtime whose audio output must
 * match the loaded filter. The last tests cover the enable, stimuli and hook methods and count
 * allocations. Methods that work on a runtime need a successful qvctl_alloc before them.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/topology.h"
#include "tests/backends/vantrel_plugin/AllocationCounter.h"
#include "tests/backends/vantrel_plugin/TestAllocator.h"
#include "tests/backends/vantrel_plugin/qvctl_dispatch/DispatchFixture.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

namespace {

using dispatch_test::DispatchTest;

// The 52 methods that a dispatcher with all flags registers. Two tests walk this list, so a new
// method must be added here as well as to the counts in the flag tests, or it goes without the
// lookup and instance checks.
const char* const kAllMethods[] = {
    "qvctl_runtime_parameters", "qvctl_version", "qvctl_alloc", "qvctl_init", "qvctl_destroy", "qvctl_get_latency",
    "qvctl_enable", "qvctl_is_enabled", "qvctl_bc_load_filter", "qvctl_drc_load_filter",
    "qvctl_sub_sampling_load_filter", "qvctl_filter_loader_write", "qvctl_filter_loader_commit",
    "qvctl_filter_loader_cancel", "qvctl_filter_loader_invalidate", "qvctl_get_number_of_sections",
    "qvctl_get_channel_config_info", "qvctl_get_section_info", "qvctl_bc_enable", "qvctl_bc_is_enabled",
    "qvctl_delay_set", "qvctl_delay_get", "qvctl_delay_enable", "qvctl_delay_is_enabled", "qvctl_drc_enable",
    "qvctl_drc_is_enabled", "qvctl_eq_set_coefficients", "qvctl_eq_get_num_sos", "qvctl_eq_enable",
    "qvctl_eq_is_enabled", "qvctl_input_delay_gain_set", "qvctl_input_delay_gain_get",
    "qvctl_input_delay_gain_enable", "qvctl_input_delay_gain_is_enabled", "qvctl_gain_set", "qvctl_gain_get",
    "qvctl_gain_enable", "qvctl_gain_is_enabled", "qvctl_master_gain_set", "qvctl_master_gain_get",
    "qvctl_master_gain_range_get", "qvctl_measurement_mode_set", "qvctl_stimuli_start",
    "qvctl_stimuli_overlapped_start", "qvctl_stimuli_level_cal_start", "qvctl_stimuli_watchdog",
    "qvctl_stimuli_set_channel_atten", "qvctl_stimuli_get_channel_atten", "qvctl_stimuli_stop",
    "qvctl_sub_sampling_enable", "qvctl_sub_sampling_is_enabled", "qvctl_output_delay_gain_set",
};

int numHandlers(const qvctl_dispatch* d) { return d->table->num_handlers; }

std::string boolText(bool b) { return b ? "true" : "false"; }

// --- creation and teardown ------------------------------------------------------------

TEST(DispatchLifeCycle, FlagsChooseTheMethodsRegistered) {
    dispatch_test::initLibrary();
    struct Case {
        int flags;
        int methods;
    };
    // Each flag bit adds its own group of methods: 3 for 1, 45 for 2, 3 for 4 and 1 for 8. The
    // groups do not overlap, so 15 gives 3 + 45 + 3 + 1 = 52 and 11 gives 3 + 45 + 1 = 49. Flags
    // of 0 still make a valid dispatcher, with an empty table.
    for (const Case c : {Case{15, 52}, Case{1, 3}, Case{2, 45}, Case{4, 3}, Case{8, 1}, Case{11, 49}, Case{0, 0}}) {
        qvctl_dispatch* d = qvctl_dispatch_create_ext(4, 2, c.flags);
        ASSERT_NE(d, nullptr) << c.flags;
        EXPECT_EQ(d->magic, QVCTL_DISPATCH_MAGIC);
        EXPECT_EQ(d->num_instances, 2);
        EXPECT_EQ(d->max_channels, 4);
        EXPECT_EQ(d->decode_buffer_size, 0x8000u);
        EXPECT_EQ(d->table->max_tokens, 256);
        EXPECT_EQ(numHandlers(d), c.methods) << c.flags;
        EXPECT_EQ(qvctl_dispatch_destroy(d), 0);
    }
    // The short form takes just the channel count and stands for one instance with all methods.
    qvctl_dispatch* d = qvctl_dispatch_create(64);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->num_instances, 1);
    EXPECT_EQ(numHandlers(d), 52);
    EXPECT_EQ(qvctl_dispatch_destroy(d), 0);
    // Zero channels or zero instances are refused with a null dispatcher, so there is nothing to
    // destroy.
    EXPECT_EQ(qvctl_dispatch_create_ext(0, 1, 15), nullptr);
    EXPECT_EQ(qvctl_dispatch_create_ext(4, 0, 15), nullptr);
}

TEST(DispatchLifeCycle, DestroyRefusesNullAndAWrongMagicAndFreesNothing) {
    testsupport_dsp::LogCapture log;
    EXPECT_EQ(qvctl_dispatch_destroy(nullptr), -1);

    // A record whose instance array the test owns: a dispatcher that freed it would be
    // caught by the address sanitizer when the test frees it again.
    qvctl_dispatch record;
    // Zeroing first leaves the other pointers of the record null, so the magic number is the one
    // thing that decides the refusal.
    std::memset(&record, 0, sizeof record);
    record.magic = 1234;
    record.num_instances = 1;
    record.instances = new qvctl_dispatch_instance[1]();
    EXPECT_EQ(qvctl_dispatch_destroy(&record), -1);
    delete[] record.instances;

    // One line for each refused call, in call order. The second quotes the wrong magic number,
    // 1234, next to the expected one, and the comparison is on the whole text, spelling included.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "Failure in qvctl_dispatch_destroy(). The qvctl_dispatch me is NULL");
    EXPECT_EQ(log.lines()[1], "Failure in qvctl_dispatch_destroy(). me->magik is 1234, not 551185782 as expected.");
}

TEST(DispatchLifeCycle, InPlaceDispatcherRegistersOnInitByRuntime) {
    dispatch_test::initLibrary();
    struct Case {
        bool with_runtime;
        int methods;
    };
    // With a runtime handed in, three methods fewer are registered: 49 in place of 52, the same
    // count as flags 11 give in the test above.
    for (const Case c : {Case{false, 52}, Case{true, 49}}) {
        testsupport_dsp::TestAllocator allocator;
        // The allocator's user data is set before creation because the dispatcher picks it up
        // then; the check on allocator_user below compares against this same address.
        nxdsp_allocator_set_user_data(allocator.get(), &allocator);
        qvctl_dispatch* d = nullptr;
        ASSERT_EQ(qvctl_dispatch_create_in_place(allocator.get(), &d), 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->magic, QVCTL_DISPATCH_IN_PLACE_MAGIC);
        EXPECT_EQ(d->max_channels, 64);
        EXPECT_EQ(d->num_instances, 1);
        EXPECT_EQ(d->allocator_user, &allocator);
        EXPECT_EQ(numHandlers(d), 0) << "nothing before qvctl_dispatch_init";
        // Any non-null pointer stands for a runtime here: only its presence is read.
        auto* runtime = c.with_runtime ? reinterpret_cast<qvdsp*>(&allocator) : nullptr;
        EXPECT_EQ(qvctl_dispatch_init(d, runtime), 0);
        EXPECT_EQ(numHandlers(d), c.methods);
        EXPECT_EQ(qvctl_dispatch_get_runtime(d, 0), runtime);
        EXPECT_EQ(qvctl_dispatch_destroy(d), -1) << "its memory belongs to the allocator";
    }
    // A dispatcher from qvctl_dispatch_create_ext has its methods from the start.
    // qvctl_dispatch_init refuses it with 0x1003 and leaves the three methods of flag 1 as they
    // were.
    qvctl_dispatch* ext = qvctl_dispatch_create_ext(2, 1, 1);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(qvctl_dispatch_init(ext, nullptr), 0x1003);
    EXPECT_EQ(numHandlers(ext), 3);
    EXPECT_EQ(qvctl_dispatch_destroy(ext), 0);
}

TEST(DispatchLifeCycle, InPlaceDispatcherIsMeasuredBySizingAndPlacedInTheArena) {
    // The same create call runs twice. Against the sizing allocator it measures the memory and
    // leaves the pointer null, yet still returns 0; against the arena made from that measurement
    // it places the dispatcher. The sizing pass must be finished before its total is read and
    // before the arena is initialised from it.
    nxdsp_sizing_allocator sizing;
    ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), 0);
    qvctl_dispatch* d = nullptr;
    EXPECT_EQ(qvctl_dispatch_create_in_place(&sizing.base, &d), 0);
    EXPECT_EQ(d, nullptr);
    nxdsp_sizing_allocator_finish(&sizing);
    EXPECT_TRUE(nxdsp_allocator_ok(&sizing.base));
    EXPECT_GT(nxdsp_sizing_get_total(&sizing), 0x8000u);
    nxdsp_arena_allocator arena;
    ASSERT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), 0);
    EXPECT_EQ(qvctl_dispatch_create_in_place(&arena.base, &d), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(nxdsp_allocator_ok(&arena.base));
    EXPECT_EQ(qvctl_dispatch_init(d, nullptr), 0);
    char out[256];
    // A request answered from the arena shows that the placed dispatcher works after
    // qvctl_dispatch_init and does not just exist.
    const std::string text = dispatch_test::request(1, "qvctl_version", "null");
    qvctl_dispatch_process(d, text.c_str(), text.size(), out, sizeof out, nullptr);
    EXPECT_EQ(dispatch_test::resultOf(out), "{\"status\":0,\"version\":\"v7.6.16\"}");
    // Releasing the arena is what ends this dispatcher, so it comes after the last use of d.
    // qvctl_dispatch_destroy is not called, because it refuses in-place dispatchers.
    nxdsp_arena_allocator_release(&arena);
}

// --- the table --------------------------------------------------------------------------

TEST_F(DispatchTest, EveryMethodIsFoundByNameAndReportedByItsHandledNumber) {
    // Null parameters reach every method. A method may refuse them, but it must do so with a
    // status in its result; a JSON-RPC error would mean that the name was not found or the request
    // not handled.
    for (const char* method : kAllMethods) {
        int handled = 0;
        const std::string result = call(method, "null", &handled);
        EXPECT_EQ(result.find("\"error\""), std::string::npos) << method << ": " << result;
        EXPECT_EQ(result.rfind("{\"status\":", 0), 0u) << method << ": " << result;
        // The handled number counts from 1 and is the same index that qvctl_dispatch_get_handler
        // takes, which lets a host tell which method ran without comparing names.
        const jsonrpc_handler_entry* entry = qvctl_dispatch_get_handler(dispatcher_, handled);
        ASSERT_NE(entry, nullptr) << method;
        EXPECT_STREQ(entry->name, method);
    }
    // Neighbours must be in strictly rising strcmp order, the order a binary search by name relies
    // on. Strictly also rules out a name registered twice. The loop starts at 1 and stops one
    // short of the count because handler numbers start at 1 and each step reads i + 1.
    for (int i = 1; i < numHandlers(dispatcher_); ++i) {
        EXPECT_LT(std::strcmp(qvctl_dispatch_get_handler(dispatcher_, i)->name,
                              qvctl_dispatch_get_handler(dispatcher_, i + 1)->name),
                  0);
    }
}

TEST_F(DispatchTest, ConfigurationQueriesOfAFlagOneDispatcher) {
    // Flag 1 registers just the three configuration queries. They compute from their parameters
    // and need no runtime, so this dispatcher never gets a qvctl_alloc.
    qvctl_dispatch* queries = qvctl_dispatch_create_ext(64, 1, 1);
    ASSERT_NE(queries, nullptr);
    EXPECT_EQ(callOn(queries, "qvctl_get_number_of_sections", "null"), "{\"status\":0,\"num_sections\":1}");

    // The expected values come from calling the library directly with the same configuration. A
    // difference therefore points at the reading of the JSON or the writing of the reply, not at
    // the figures themselves.
    qvdsp_config config = *qvdsp_default_config();
    config.input_delay_gain_enabled = true;
    config.input_eq_num_sos = 2;
    int32_t expected = 0;
    ASSERT_EQ(qvdsp_get_number_of_sections(&config, &expected), 0);
    EXPECT_EQ(callOn(queries, "qvctl_get_number_of_sections",
                     "{\"config\":{\"input_delay_gain_enabled\":true,\"input_eq_num_sos\":2}}"),
              "{\"status\":0,\"num_sections\":" + std::to_string(expected) + "}");

    // The same three groups and three channels are sent as JSON below, so the two routes must
    // agree on all four counts.
    const int32_t inputs[] = {0, 0, 65536};
    const int32_t outputs[] = {0, 1, 2};
    const qvdsp_io_config io{3, inputs, 3, outputs};
    qvdsp_channel_config_info info{};
    ASSERT_EQ(qvdsp_get_channel_config_info(&io, &info), 0);
    EXPECT_EQ(callOn(queries, "qvctl_get_channel_config_info",
                     "{\"input_groups\":[0,0,65536],\"output_channels\":[0,1,2]}"),
              "{\"status\":0,\"num_pre_buses\":" + std::to_string(info.num_pre_buses) +
                  ",\"num_buses\":" + std::to_string(info.num_buses) + ",\"num_non_lfe_channels\":" +
                  std::to_string(info.num_non_lfe_channels) + ",\"num_sub_woofers\":" +
                  std::to_string(info.num_sub_woofers) + "}");

    qvdsp_section_info section{};
    ASSERT_EQ(qvdsp_get_section_info(0, &config, &io, &section), 0);
    EXPECT_EQ(callOn(queries, "qvctl_get_section_info",
                     "{\"config\":{\"input_delay_gain_enabled\":true,\"input_eq_num_sos\":2},"
                     "\"input_groups\":[0,0,65536],\"output_channels\":[0,1,2],\"section_idx\":0}"),
              "{\"status\":0,\"num_inputs\":" + std::to_string(section.num_inputs) + ",\"num_outputs\":" +
                  std::to_string(section.num_outputs) + ",\"num_cells\":" + std::to_string(section.num_cells) +
                  ",\"type\":5}");
    EXPECT_EQ(callOn(queries, "qvctl_get_section_info",
                     "{\"input_groups\":[0],\"output_channels\":[0],\"section_idx\":7}"),
              "{\"status\":28675}")
        << "an index past the list is the runtime's refusal, with no values";
    // A missing section_idx is refused like one past the end; it does not fall back to section 0.
    EXPECT_EQ(callOn(queries, "qvctl_get_section_info", "{\"input_groups\":[0],\"output_channels\":[0]}"),
              "{\"status\":28675}");
    EXPECT_EQ(callOn(queries, "qvctl_get_channel_config_info", "null"), "{\"status\":28675}");

    // An unregistered method gets a JSON-RPC error, -32601 in that standard, and not a result with
    // a status. The helper then returns the whole reply, so the id and the method name can be
    // checked as well.
    const std::string not_found = callOn(queries, "qvctl_version", "null");
    EXPECT_EQ(not_found,
              "{\"id\":" + std::to_string(id_) +
                  ",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found: qvctl_version\"}}");
    EXPECT_EQ(qvctl_dispatch_destroy(queries), 0);
}

// --- qvctl_alloc --------------------------------------------------------------------------

struct Captured {
    // Counts the runs of the callback, so a test can tell that it ran exactly once.
    int calls = 0;
    qvdsp_config config{};
    // The -1 is a count no request can produce, so a callback that did not run cannot pass for one
    // that saw zero channels.
    int num_inputs = -1;
    int num_outputs = -1;
    // The value the callback returns. Any value but 0 makes qvctl_alloc stop and reply with it as
    // the status.
    int result = 0;
};

// Keeps a copy of the configuration and the two channel counts, not the pointers it is given, so
// that the test can look at them after the call has returned. What it returns decides whether
// qvctl_alloc goes on.
int capturePreInit(void* user, qvdsp_config* config, qvdsp_io_config* io) {
    auto* c = static_cast<Captured*>(user);
    ++c->calls;
    c->config = *config;
    c->num_inputs = io->num_inputs;
    c->num_outputs = io->num_outputs;
    return c->result;
}

TEST_F(DispatchTest, AllocRefusals) {
    // The user pointer is null here and capturePreInit writes through it, so a case belongs in
    // this table only if qvctl_alloc refuses it before the callback.
    qvctl_dispatch_set_callbacks(dispatcher_, capturePreInit, nullptr, nullptr, nullptr);
    struct Case {
        std::string params;
        std::string reply;
    };
    // Each case breaks one thing: no parameters, an instance past the end or negative, a missing
    // stimuli_samplerate, unequal channel counts without bass control, nine inputs, and a number
    // where an array belongs. An instance that is too high gets a message with its status, a
    // negative one gets the status alone.
    const std::vector<Case> cases = {
        {"null", "{\"status\":28675}"},
        {"{\"_instance\":1,\"input_groups\":[0],\"max_block_size\":256,\"output_channels\":[0],"
         "\"samplerate\":48000,\"stimuli_samplerate\":48000}",
         "{\"status\":28675,\"message\":\"instance >= max_num_instances\"}"},
        {"{\"_instance\":-1,\"input_groups\":[0],\"max_block_size\":256,\"output_channels\":[0],"
         "\"samplerate\":48000,\"stimuli_samplerate\":48000}",
         "{\"status\":28675}"},
        {"{\"_instance\":0,\"input_groups\":[0],\"max_block_size\":256,\"output_channels\":[0],\"samplerate\":48000}",
         "{\"status\":28675}"},
        {allocParams({0, 0}, {0, 1, 2}), "{\"status\":28675,\"message\":\"#in(2)!=#out(3)\"}"},
        {allocParams({0, 0, 0, 0, 0, 0, 0, 0, 0}, {0}), "{\"status\":28675}"},  // above the 8 channels
        {"{\"input_groups\":5,\"max_block_size\":256,\"output_channels\":[0],\"samplerate\":48000,"
         "\"stimuli_samplerate\":48000}",
         "{\"status\":28675}"},
    };
    for (const Case& c : cases) EXPECT_EQ(call("qvctl_alloc", c.params), c.reply) << c.params;
    EXPECT_FALSE(qvctl_dispatch_is_allocated(dispatcher_, 0));
}

TEST_F(DispatchTest, AllocHandsThePreInitCallbackTheConfigurationAndReportsItsRefusal) {
    Captured captured;
    // Any value but 0 would do; 7 is easy to recognise in the reply. It also stops the allocation,
    // which is why no runtime exists at the end.
    captured.result = 7;
    qvctl_dispatch_set_callbacks(dispatcher_, capturePreInit, nullptr, nullptr, &captured);
    EXPECT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1, 2}, "{\"bass_control_topology\":1}")),
              "{\"status\":7,\"message\":\"pre-init cb error\"}")
        << "unequal counts are allowed with bass control";
    EXPECT_EQ(captured.num_inputs, 2);
    EXPECT_EQ(captured.num_outputs, 3);
    EXPECT_EQ(captured.config.bass_control_topology, QVDSP_BASS_CONTROL_IIR);
    EXPECT_FALSE(qvctl_dispatch_is_allocated(dispatcher_, 0));
}

TEST_F(DispatchTest, EveryConfigurationKeyReachesItsField) {
    Captured captured;
    // A result of 1 stops qvctl_alloc right after the callback. The values below are chosen to
    // differ from the defaults, not to work together, and so no runtime is ever built from them.
    captured.result = 1;
    qvctl_dispatch_set_callbacks(dispatcher_, capturePreInit, nullptr, nullptr, &captured);
    qvdsp_config expected = *qvdsp_default_config();
    std::string object;
    // Appends one key to the JSON text. Each line below pairs it, through the comma operator, with
    // the same change to the expected structure, so text and structure stay in step. The opening
    // brace comes with the first key and the closing one after the last.
    auto add = [&](const std::string& key, const std::string& value) {
        object += (object.empty() ? "{" : ",") + ("\"" + key + "\":") + value;
    };
    // Every value differs from the default, so a key that misses its field shows.
    add("bass_control_topology", "1"), expected.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
    add("input_eq_num_sos", "3"), expected.input_eq_num_sos = 3;
    add("instance_index", "5"), expected.instance_index = 5;
    add("live_topology", "2"), expected.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
    add("num_lanes", "2"), expected.num_lanes = 2;
    add("subsampling_threshold", "96000"), expected.subsampling_threshold = 96000;
    // Flipping the default, in the text and with ^= in the structure, keeps the value different
    // from the default even if that default changes.
    add("delay_gain_enabled", boolText(!expected.delay_gain_enabled)), expected.delay_gain_enabled ^= true;
    add("drc_bypass_processor_enabled", boolText(!expected.drc_bypass_processor_enabled)),
        expected.drc_bypass_processor_enabled ^= true;
    add("input_delay_gain_enabled", boolText(!expected.input_delay_gain_enabled)),
        expected.input_delay_gain_enabled ^= true;
    add("output_clamping_enabled", boolText(!expected.output_clamping_enabled)),
        expected.output_clamping_enabled ^= true;
    add("stimuli_only", boolText(!expected.stimuli_only)), expected.stimuli_only ^= true;
    add("lfe_add_10db_gain", boolText(!expected.lfe_add_10db_gain)), expected.lfe_add_10db_gain ^= true;
    add("use_reframer", boolText(!expected.use_reframer)), expected.use_reframer ^= true;
    // These fractions, like 12.5 and 7.25 below, are exact in binary, so the parsed float has the
    // same bits and the byte comparison at the end can hold.
    add("dsp_gain", "0.75"), expected.dsp_gain = 0.75f;
    add("maximum_delay_ms", "12.5"), expected.maximum_delay_ms = 12.5f;
    add("maximum_input_delay_ms", "7.25"), expected.maximum_input_delay_ms = 7.25f;
    // A reference into expected, not a copy: changes made through t are changes to the structure
    // compared below.
    qvdsp_topology_details& t = expected.topology_details;
    add("topology_details.fiir.max_num_fir_taps", "2048"), t.fiir.max_num_fir_taps = 2048;
    add("topology_details.fiir.max_num_iir_sections", "11"), t.fiir.max_num_iir_sections = 11;
    add("topology_details.drfir.max_num_fir_taps_high", "111"), t.drfir.max_num_fir_taps_high = 111;
    add("topology_details.drfir.max_num_fir_taps_low", "222"), t.drfir.max_num_fir_taps_low = 222;
    add("topology_details.drfir.max_delay_high_ms", "3.5"), t.drfir.max_delay_high_ms = 3.5f;
    add("topology_details.drfir.max_num_cells_low", "9"), t.drfir.max_num_cells_low = 9;
    add("topology_details.mrfir.max_num_fir_taps", "333"), t.mrfir.max_num_fir_taps = 333;
    add("topology_details.mrfir.max_num_cells_low", "13"), t.mrfir.max_num_cells_low = 13;
    add("topology_details.mrfir.max_num_layers", "3"), t.mrfir.max_num_layers = 3;
    add("topology_details.mrfir.fdl_block_size_threshold", "128"), t.mrfir.fdl_block_size_threshold = 128;
    add("topology_details.mrfir.cross_terms_short_float", boolText(!t.mrfir.cross_terms_short_float)),
        t.mrfir.cross_terms_short_float ^= true;
    add("topology_details.mrfir.resampler_type", "2"), t.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
    add("topology_details.mrfir.resampler.max_num_iir_sections", "6"), t.mrfir.resampler.max_num_iir_sections = 6;
    add("topology_details.mrfir.resampler.max_num_fir_taps", "44"), t.mrfir.resampler.max_num_fir_taps = 44;
    add("log_sweep_options.length", "1.5"), expected.log_sweep_options.length = 1.5f;
    add("log_sweep_options.start_freq", "20.5"), expected.log_sweep_options.start_freq = 20.5f;
    add("log_sweep_options.end_freq", "20000"), expected.log_sweep_options.end_freq = 20000.0f;
    add("log_sweep_options.fadeout_tail_hz", "5"), expected.log_sweep_options.fadeout_tail_hz = 5.0f;
    add("log_sweep_options.soft_start", boolText(!expected.log_sweep_options.soft_start)),
        expected.log_sweep_options.soft_start ^= true;
    // A key the dispatcher does not know is skipped without an error, and the keys after it are
    // still handled.
    add("unknown_key", "1");
    add("topology_details", "{\"fiir\":{\"max_num_fir_taps\":1}}");  // nested objects are not read
    object += "}";

    EXPECT_EQ(call("qvctl_alloc", allocParams({0}, {0}, object)), "{\"status\":1,\"message\":\"pre-init cb error\"}");
    ASSERT_EQ(captured.calls, 1);
    // Comparing raw bytes up to cache_storage_hook also catches a key that lands in the wrong
    // field of that range, which a check of each field by itself could miss. log_sweep_options is
    // compared separately.
    EXPECT_EQ(std::memcmp(&captured.config, &expected, offsetof(qvdsp_config, cache_storage_hook)), 0);
    EXPECT_EQ(std::memcmp(&captured.config.log_sweep_options, &expected.log_sweep_options,
                          sizeof expected.log_sweep_options),
              0);
    // The nested object came last and carried a 1 for the same field. That 2048 is still there
    // shows that just the dotted key is read.
    EXPECT_EQ(captured.config.topology_details.fiir.max_num_fir_taps, 2048);
}

TEST_F(DispatchTest, AllocReportsTheAllocatorsErrorText) {
    EXPECT_EQ(call("qvctl_alloc", allocParams({0}, {0}, "", 12345)),
              "{\"status\":28676,\"message\":\"Samplerate (12345) not supported\"}");
    // Just the start of this reply is compared: the status is fixed and a message must follow it,
    // but its wording is left free.
    EXPECT_EQ(call("qvctl_alloc", allocParams({0}, {0}, "", 48000, 1000)).rfind("{\"status\":28675,\"message\":\"", 0),
              0u);
    EXPECT_FALSE(qvctl_dispatch_is_allocated(dispatcher_, 0));
}

// Clients align their measurements with this figure: it includes the reframer's frame.
TEST_F(DispatchTest, LatencyIsTheDelayTheRuntimePlaysWithItsReframer) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1}, "{\"use_reframer\":true}")), "{\"status\":0}");
    qvdsp* runtime = qvctl_dispatch_get_runtime(dispatcher_, 0);
    ASSERT_NE(runtime, nullptr);
    // The runtime's own figure is pinned first. The reply must then repeat it, so the dispatcher
    // may neither leave out nor add a block of 256 samples.
    EXPECT_EQ(qvdsp_get_latency(runtime), 256);
    EXPECT_EQ(call("qvctl_get_latency", "{\"_instance\":0}"), "{\"status\":0,\"latency\":256}");
}

TEST_F(DispatchTest, AllocBuildsTheRuntimeAndTheInstanceIsFoundFromIt) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    ASSERT_TRUE(qvctl_dispatch_is_allocated(dispatcher_, 0));
    qvdsp* runtime = qvctl_dispatch_get_runtime(dispatcher_, 0);
    ASSERT_NE(runtime, nullptr);
    // The way back from a runtime pointer to its instance number, which code holding just the
    // runtime depends on.
    EXPECT_EQ(qvctl_dispatch_get_instance_index(runtime), 0);
    // The lookups accept an index outside the dispatcher and answer null or false, so a host may
    // probe without knowing the number of instances.
    EXPECT_EQ(qvctl_dispatch_get_runtime(dispatcher_, 1), nullptr);
    EXPECT_FALSE(qvctl_dispatch_is_allocated(dispatcher_, -1));
    EXPECT_EQ(call("qvctl_runtime_parameters", "{\"_instance\":0}"),
              "{\"status\":0,\"sample_rate\":48000,\"block_size\":256,\"num_inputs\":2,\"num_outputs\":2}");
    // Just the form of the reply is checked here; the latency itself is pinned in the test above,
    // where the reframer is on.
    EXPECT_EQ(call("qvctl_get_latency", "{\"_instance\":0}").rfind("{\"status\":0,\"latency\":", 0), 0u);
    EXPECT_EQ(call("qvctl_init", allocParams({0, 0}, {0, 1})), "{\"status\":0}") << "no init callback";

    // A second alloc releases the first runtime before building the new one.
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0, 0}, {0, 1, 2})), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_runtime_parameters", "{\"_instance\":0}"),
              "{\"status\":0,\"sample_rate\":48000,\"block_size\":256,\"num_inputs\":3,\"num_outputs\":3}");
    EXPECT_EQ(call("qvctl_destroy", "{\"_instance\":0}"), "{\"status\":0}");
    EXPECT_FALSE(qvctl_dispatch_is_allocated(dispatcher_, 0));
    // A second destroy is not silent: with no runtime left it replies 28673, as qvctl_get_latency
    // does. qvctl_runtime_parameters answers the same state with 28675, so clients cannot treat
    // one status as the sign of a missing runtime.
    EXPECT_EQ(call("qvctl_destroy", "{\"_instance\":0}"), "{\"status\":28673}");
    EXPECT_EQ(call("qvctl_get_latency", "{\"_instance\":0}"), "{\"status\":28673}");
    EXPECT_EQ(call("qvctl_runtime_parameters", "{\"_instance\":0}"), "{\"status\":28675}");
}

struct Events {
    // One line of text for each callback, in the order they ran, so that a single comparison
    // covers both the arguments and the order.
    std::vector<std::string> seen;
    int init_result = 0;
    // recordDestroy looks the runtime up through this pointer, so it must be set before the
    // callbacks are registered.
    qvctl_dispatch* dispatcher = nullptr;
};

// Writes its six numbers into one line, so two swapped arguments show in the text as long as their
// values differ. The return value becomes the status of qvctl_init.
int recordInit(void* user, int instance, int rate, int stimuli_rate, int block, int ins, int outs) {
    auto* e = static_cast<Events*>(user);
    e->seen.push_back("init " + std::to_string(instance) + " " + std::to_string(rate) + " " +
                      std::to_string(stimuli_rate) + " " + std::to_string(block) + " " + std::to_string(ins) + " " +
                      std::to_string(outs));
    return e->init_result;
}

// Besides noting the release, it asks the dispatcher for the runtime at that moment. A dispatcher
// that cleared the instance before calling back would add "(already gone)" to the line and fail
// the comparison.
void recordDestroy(void* user, int instance) {
    auto* e = static_cast<Events*>(user);
    // The runtime is still there while the host stops using it.
    const bool alive = qvctl_dispatch_get_runtime(e->dispatcher, instance) != nullptr;
    e->seen.push_back("destroy " + std::to_string(instance) + (alive ? "" : " (already gone)"));
}

TEST_F(DispatchTest, CallbacksSeeInitAndEveryReleaseOfARuntime) {
    Events events;
    events.init_result = 42;
    events.dispatcher = dispatcher_;
    qvctl_dispatch_set_callbacks(dispatcher_, nullptr, recordInit, recordDestroy, &events);
    EXPECT_EQ(qvctl_dispatch_get_user_data(dispatcher_), &events);
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    // The host's 42 is passed on unchanged as the status. The runtime stays allocated all the
    // same, as the filter load that follows needs it.
    EXPECT_EQ(call("qvctl_init", allocParams({0, 0}, {0, 1})), "{\"status\":42}");
    // Opens a loader on the first runtime. No _instance is given, and the request goes to instance
    // 0.
    ASSERT_EQ(call("qvctl_drc_load_filter", "{\"filter_id\":1,\"filter_tech\":1,\"ignore_cache\":true,"
                                            "\"legacy_id\":0,\"sample_rate\":48000,\"size\":100,\"slot_index\":0,"
                                            "\"sub_sampling_factor\":1}"),
              "{\"status\":0}");
    ASSERT_NE(dispatcher_->instances[0].rc_loader, nullptr);
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    EXPECT_EQ(dispatcher_->instances[0].rc_loader, nullptr) << "the old runtime's loader is forgotten with it";
    EXPECT_EQ(call("qvctl_filter_loader_write", "{\"data\":\"AAAA\",\"loader\":\"rc\"}"), "{\"status\":28673}");
    // The runtime is released in three ways: by a second qvctl_alloc, by qvctl_destroy here, and
    // by destroying the dispatcher while a runtime is alive. Each one must call recordDestroy
    // once, which makes the three "destroy 0" lines expected below.
    EXPECT_EQ(call("qvctl_destroy", "{\"_instance\":0}"), "{\"status\":0}");
    ASSERT_EQ(call("qvctl_alloc", allocParams({0}, {0})), "{\"status\":0}");
    EXPECT_EQ(qvctl_dispatch_destroy(dispatcher_), 0);
    // The dispatcher is gone, so the fixture must not be left with a pointer to it.
    dispatcher_ = nullptr;
    const std::vector<std::string> expected = {"init 0 48000 48000 256 2 2", "destroy 0", "destroy 0", "destroy 0"};
    EXPECT_EQ(events.seen, expected);
}

// --- loaders on a stand-in loader --------------------------------------------------------

// Takes at most `take` bytes a call and answers from a script of statuses.
struct ScriptedLoader {
    // Must stay the first member: the dispatcher holds a pointer to head, and of() casts that
    // pointer back to the whole structure.
    qvdsp_filter_loader head;
    // The answer for each write by its position. Once the script has run out, the loader answers
    // QVDSP_LOAD_MORE.
    std::vector<qvdsp_status> statuses;
    // At 0 the loader accepts calls but takes no bytes, which is how the tests imitate one that
    // makes no progress.
    uint64_t take = 0;
    std::vector<uint64_t> sizes;
    std::vector<bool> null_data;
    std::vector<uint8_t> bytes;
    int commits = 0;
    int cancels = 0;
    int invalidates = 0;

    static ScriptedLoader* of(qvdsp_filter_loader* l) { return reinterpret_cast<ScriptedLoader*>(l); }
    // Records what was offered, takes at most take bytes and answers from the script. The position
    // in the script is the length of sizes less one, so clearing sizes starts the script again;
    // the tests do this between their steps. A null pointer is noted and not read from.
    static qvdsp_status write(qvdsp_filter_loader* l, const uint8_t* data, uint64_t size, uint64_t* taken) {
        ScriptedLoader* s = of(l);
        s->sizes.push_back(size);
        s->null_data.push_back(data == nullptr);
        *taken = std::min(size, s->take);
        if (data != nullptr) s->bytes.insert(s->bytes.end(), data, data + *taken);
        const size_t call = s->sizes.size() - 1;
        return call < s->statuses.size() ? s->statuses[call] : QVDSP_LOAD_MORE;
    }
    // Each of these three counts its call and returns a status of its own, 11, 12 or 13. The reply
    // then shows which function the dispatcher really called.
    static qvdsp_status commit(qvdsp_filter_loader* l) { return ++of(l)->commits, 11; }
    static qvdsp_status cancel(qvdsp_filter_loader* l) { return ++of(l)->cancels, 12; }
    static qvdsp_status invalidate(qvdsp_filter_loader* l) { return ++of(l)->invalidates, 13; }
};

// The entries are filled by position, and the last three have the same signature, so a swap would
// compile. The different statuses of the loader would show it.
const qvdsp_filter_loader_ops kScriptedOps = {ScriptedLoader::write, ScriptedLoader::commit, ScriptedLoader::cancel,
                                               ScriptedLoader::invalidate};

// Puts the scripted loader straight into the rc slot of instance 0, without qvctl_alloc or a load
// request. These tests therefore run with no runtime at all and see just what the dispatcher does
// with a loader.
class LoaderTest : public DispatchTest {
protected:
    void SetUp() override {
        // The base fixture comes first, because the slot below belongs to the dispatcher it
        // creates.
        DispatchTest::SetUp();
        loader_.head.ops = &kScriptedOps;
        dispatcher_->instances[0].rc_loader = &loader_.head;
    }

    // The data goes into the request as it stands, so the caller supplies the quotes of a JSON
    // string.
    std::string write(const std::string& data, const std::string& name = "rc") {
        return call("qvctl_filter_loader_write", "{\"_instance\":0,\"data\":" + data + ",\"loader\":\"" + name + "\"}");
    }

    ScriptedLoader loader_;
};

TEST_F(LoaderTest, WritesRepeatWhileTheLoaderAsksForMore) {
    std::vector<uint8_t> raw(1000);
    // Since 7 and 256 have no common factor, the pattern repeats only after 256 bytes. Steps of
    // 300 never line up with it, so a chunk sent again or skipped changes the recorded bytes.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
    loader_.take = 300;
    loader_.statuses = {QVDSP_LOAD_MORE, QVDSP_LOAD_MORE, QVDSP_READY_TO_COMMIT};
    // The loader takes 300 bytes a call: it is offered 1000, then 700, then 400. The third answer
    // is QVDSP_READY_TO_COMMIT, which ends the loop with 900 bytes written and the last 100 never
    // offered again. The reply carries the last status and the sum.
    EXPECT_EQ(write("\"" + dispatch_test::base64(raw, 0, raw.size()) + "\""),
              "{\"status\":28773,\"bytes_written\":900}");
    EXPECT_EQ(loader_.sizes, (std::vector<uint64_t>{1000, 700, 400}));
    EXPECT_EQ(loader_.bytes, std::vector<uint8_t>(raw.begin(), raw.begin() + 900));

    // Clearing sizes sets the script back to its first status for the next write.
    loader_.sizes.clear();
    loader_.statuses = {QVDSP_LOAD_MORE, QVDSP_LOAD_MORE, QVDSP_LOAD_MORE, QVDSP_LOAD_MORE};
    // 500 bytes go as 300 and 200. The loader still asks for more, but nothing is left, so the
    // loop ends after two calls and that status goes back to the client, which has to send the
    // next piece.
    EXPECT_EQ(write("\"" + dispatch_test::base64(raw, 0, 500) + "\""), "{\"status\":28772,\"bytes_written\":500}")
        << "the data ran out";
    EXPECT_EQ(loader_.sizes, (std::vector<uint64_t>{500, 200}));

    loader_.sizes.clear();
    loader_.statuses = {QVDSP_LOAD_NOT_READY};
    loader_.take = 0;
    // A status other than QVDSP_LOAD_MORE ends the loop at once, and the client gets it with a
    // count of 0.
    EXPECT_EQ(write("\"" + dispatch_test::base64(raw, 0, 10) + "\""), "{\"status\":28774,\"bytes_written\":0}");
    loader_.statuses = {QVDSP_LOAD_MORE};
    loader_.sizes.clear();
    // The loader asks for more while taking nothing. Without the check for progress the same 10
    // bytes would be offered for ever, since neither the status nor the remaining size would
    // change.
    EXPECT_EQ(write("\"" + dispatch_test::base64(raw, 0, 10) + "\""), "{\"status\":28772,\"bytes_written\":0}")
        << "a loader that takes nothing ends the loop";
    EXPECT_EQ(loader_.sizes.size(), 1u);
}

TEST_F(LoaderTest, EmptyDataIsOneWriteOfNothing) {
    loader_.take = 100;
    loader_.statuses = {QVDSP_READY_TO_COMMIT};
    // An empty string is not an error: the loader gets one call with a null pointer and size 0,
    // and its answer is passed on. A client can use this to ask for the loader's state without
    // sending data.
    EXPECT_EQ(write("\"\""), "{\"status\":28773,\"bytes_written\":0}");
    EXPECT_EQ(loader_.sizes, std::vector<uint64_t>{0});
    EXPECT_EQ(loader_.null_data, std::vector<bool>{true});
}

TEST_F(LoaderTest, RefusedWrites) {
    testsupport_dsp::LogCapture log;
    // 43704 characters are 10926 groups of four, and 3 bytes from each make 32778, which is 10
    // more than the 32768 of the decode buffer.
    const std::string big(43704, 'A');  // 32778 bytes decoded
    struct Case {
        std::string params;
        std::string reply;
    };
    // The statuses tell the causes apart: 28673 when the name leads to no loader, 28679 when the
    // decoded data would not fit, and 28675 for parameters or text that cannot be used.
    const std::vector<Case> cases = {
        {"{\"_instance\":0,\"data\":\"AAAA\",\"loader\":\"xx\"}", "{\"status\":28673}"},
        {"{\"_instance\":0,\"data\":\"AAAA\",\"loader\":\"bc\"}", "{\"status\":28673}"},  // no open loader
        {"{\"_instance\":0,\"data\":\"" + big + "\",\"loader\":\"rc\"}", "{\"status\":28679}"},
        {"{\"_instance\":0,\"data\":\"AAA\",\"loader\":\"rc\"}", "{\"status\":28675}"},
        {"{\"_instance\":0,\"data\":\"\\n\",\"loader\":\"rc\"}", "{\"status\":28675}"},
        {"{\"_instance\":0,\"data\":12,\"loader\":\"rc\"}", "{\"status\":28675}"},
        {"{\"_instance\":0,\"loader\":\"rc\"}", "{\"status\":28675}"},
        {"{\"_instance\":3,\"data\":\"AAAA\",\"loader\":\"rc\"}", "{\"status\":28675}"},
        {"null", "{\"status\":28675}"},
    };
    for (const Case& c : cases) EXPECT_EQ(call("qvctl_filter_loader_write", c.params), c.reply) << c.params;
    EXPECT_TRUE(loader_.sizes.empty()) << "no refused write reaches the loader";
    const std::vector<std::string>& lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Filter loader is NULL for 'xx'"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Filter loader is NULL for 'bc'"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "rpc_qvctl_filter_loader_write() decoded_size > me->base64_buffer_size"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "rpc_qvctl_filter_loader_write() fail with error code 1"),
              lines.end());

    // Exactly the buffer is accepted.
    loader_.take = 1 << 20;
    loader_.statuses = {QVDSP_READY_TO_COMMIT};
    // Unpadded text decodes to whole groups of 3 bytes, so 32766 is the most it can give within
    // 32768. One more group, 43692 characters, makes 32769.
    EXPECT_EQ(write("\"" + std::string(43688, 'A') + "\""), "{\"status\":28773,\"bytes_written\":32766}");
    EXPECT_EQ(write("\"" + std::string(43692, 'A') + "\""), "{\"status\":28679}") << "one byte more";
}

TEST_F(LoaderTest, CommitCancelAndInvalidateByName) {
    // The three calls use the same slot one after another. Commit and cancel leave the loader in
    // place, or the next call by name would not find it.
    EXPECT_EQ(call("qvctl_filter_loader_commit", "{\"_instance\":0,\"loader\":\"rc\"}"), "{\"status\":11}");
    EXPECT_EQ(call("qvctl_filter_loader_cancel", "{\"_instance\":0,\"loader\":\"rc\"}"), "{\"status\":12}");
    // Sent without _instance, which again means instance 0.
    EXPECT_EQ(call("qvctl_filter_loader_invalidate", "{\"loader\":\"rc\"}"), "{\"status\":13}");
    EXPECT_EQ(loader_.commits + loader_.cancels + loader_.invalidates, 3);
    for (const char* method : {"qvctl_filter_loader_commit", "qvctl_filter_loader_cancel",
                               "qvctl_filter_loader_invalidate"}) {
        // For these methods a slot with no open loader and an unknown name both give 28675, while
        // qvctl_filter_loader_write answers 28673 to the same mistakes.
        EXPECT_EQ(call(method, "{\"_instance\":0,\"loader\":\"ss\"}"), "{\"status\":28675}") << method;
        EXPECT_EQ(call(method, "{\"_instance\":0,\"loader\":\"zz\"}"), "{\"status\":28675}") << method;
        EXPECT_EQ(call(method, "null"), "{\"status\":28675}") << method;
        EXPECT_EQ(call(method, "{\"_instance\":1,\"loader\":\"rc\"}"), "{\"status\":28675}") << method;
    }
    // Still 3, so none of the refused calls got as far as the loader.
    EXPECT_EQ(loader_.commits + loader_.cancels + loader_.invalidates, 3);
}

TEST_F(DispatchTest, LoadFilterNeedsEveryMetadataKeyAndTheSize) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    // All metadata keys except size, so the first check below fails on that one key alone. The
    // same text with a size added is used for the checks that must fail for another reason.
    const std::string full =
        "\"filter_id\":1,\"filter_tech\":1,\"ignore_cache\":true,\"legacy_id\":0,\"sample_rate\":48000,"
        "\"slot_index\":0,\"sub_sampling_factor\":1";
    for (const char* method : {"qvctl_bc_load_filter", "qvctl_drc_load_filter", "qvctl_sub_sampling_load_filter"}) {
        EXPECT_EQ(call(method, "{\"_instance\":0," + full + "}"), "{\"status\":28675}") << method << " without size";
        EXPECT_EQ(call(method, "null"), "{\"status\":28675}") << method;
        EXPECT_EQ(call(method, "{\"_instance\":2," + full + ",\"size\":10}"), "{\"status\":28675}") << method;
    }
    // No bass control in this configuration: the runtime's own answer.
    EXPECT_EQ(call("qvctl_bc_load_filter", "{\"_instance\":0," + full + ",\"size\":10}"), "{\"status\":28677}");
}

// --- the road on a real instance ---------------------------------------------------------

struct CommitSeen {
    // Counts the commits, so a callback that runs twice for one commit is noticed.
    int commits = 0;
    uint64_t filter_id = 0;
    // Starts at a value the test does not expect, so the check for type 1 cannot pass without the
    // callback.
    uint32_t type = 99;
};

// Runs when the runtime commits a filter, and keeps the id, the one metadata field the test sent
// with a value of its own.
void noteCommit(void* user, uint32_t type, const qvdsp_filter_metadata* metadata) {
    auto* seen = static_cast<CommitSeen*>(user);
    ++seen->commits;
    seen->type = type;
    seen->filter_id = metadata->filter_id;
}

// A decaying response of 600 taps, longer than two blocks of 256. The channels differ in sign and
// size, so swapped channels show at once. The last tap of channel 0 is still about 0.0012, far
// above the tolerance of 1e-5, so a lost tail shows too.
std::vector<float> responseTaps(int channel) {
    std::vector<float> taps(600);
    for (size_t k = 0; k < taps.size(); ++k) {
        taps[k] = (channel == 0 ? 0.5f : -0.25f) * std::pow(0.99f, static_cast<float>(k));
    }
    return taps;
}

// Writes one cell for each of the two channels, with the same taps that the test later expects in
// the output. Both sides call responseTaps, so changing the response there keeps them in step.
std::vector<uint8_t> fiirBlob() {
    return qvdsp_test::written([](nxdsp_allocator* a) {
        qvdsp_filter_writer w;
        qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 0, 2);
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<float> taps = responseTaps(ch);
            qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(ch), taps.data(), static_cast<int32_t>(taps.size()),
                                          nullptr, 0);
        }
    });
}

TEST_F(DispatchTest, FilterRoadOnARealInstanceGivesTheFiltersResponse) {
    constexpr int kBlock = 256;
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    ASSERT_EQ(call("qvctl_init", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    qvdsp* runtime = qvctl_dispatch_get_runtime(dispatcher_, 0);
    CommitSeen seen;
    ASSERT_EQ(qvdsp_set_commit_callback(runtime, noteCommit, &seen), 0);

    const std::vector<uint8_t> blob = fiirBlob();
    // Two channels of 600 floats are 4800 bytes of taps alone, so the blob needs at least five
    // chunks of 1024 and the loop below really repeats.
    ASSERT_GT(blob.size(), 4096u);
    // 2^32 + 77 is 4294967373. An id cut to 32 bits anywhere on the way would arrive at the
    // callback as 77.
    const uint64_t id = (uint64_t{1} << 32) + 77;  // above 32 bits
    ASSERT_EQ(call("qvctl_drc_load_filter", "{\"_instance\":0,\"filter_id\":" + std::to_string(id) +
                                                ",\"filter_tech\":1,\"ignore_cache\":false,\"legacy_id\":0,"
                                                "\"sample_rate\":48000,\"size\":" + std::to_string(blob.size()) +
                                                ",\"slot_index\":0,\"sub_sampling_factor\":1}"),
              "{\"status\":0}");
    size_t sent = 0;
    std::string reply;
    // The loader was told the full size when it was opened. It asks for more until that many bytes
    // have arrived and reports QVDSP_READY_TO_COMMIT with the last chunk, which may be shorter. A
    // chunk of 1024 bytes is 341 groups of three and one byte over, so it ends in its own padding
    // and is decoded by itself.
    while (sent < blob.size()) {
        const size_t chunk = std::min<size_t>(1024, blob.size() - sent);
        reply = call("qvctl_filter_loader_write", "{\"_instance\":0,\"data\":\"" +
                                                      dispatch_test::base64(blob, sent, chunk) + "\",\"loader\":\"rc\"}");
        const bool last = sent + chunk == blob.size();
        ASSERT_EQ(reply, "{\"status\":" + std::to_string(last ? QVDSP_READY_TO_COMMIT : QVDSP_LOAD_MORE) +
                             ",\"bytes_written\":" + std::to_string(chunk) + "}");
        sent += chunk;
    }
    EXPECT_EQ(call("qvctl_filter_loader_commit", "{\"_instance\":0,\"loader\":\"rc\"}"), "{\"status\":0}");
    EXPECT_EQ(seen.commits, 1);
    EXPECT_EQ(seen.type, 1u);
    EXPECT_EQ(seen.filter_id, id);
    // Loading and committing a filter does not switch it on. The response can be heard only after
    // this call, so it stands before any audio is processed.
    EXPECT_EQ(call("qvctl_drc_enable", "{\"_instance\":0,\"should_be_enabled\":true}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_drc_is_enabled", "{\"_instance\":0}"), "{\"status\":0,\"is_enabled\":true}");

    std::vector<float> in0(kBlock), in1(kBlock), out0(kBlock), out1(kBlock);
    float* inputs[] = {in0.data(), in1.data()};
    float* outputs[] = {out0.data(), out1.data()};
    // Eight silent blocks, 2048 samples, run before the impulse, so whatever the switch to the new
    // filter does to the output lies outside the compared samples.
    for (int b = 0; b < 8; ++b) ASSERT_EQ(qvctl_dispatch_process_audio(dispatcher_, 0, inputs, outputs, kBlock), 0);
    const float gain = qvdsp_default_config()->dsp_gain;
    std::vector<float> got0, got1;
    for (int b = 0; b < 3; ++b) {
        // The inputs are cleared for each block, so the impulse is in the first one alone. Without
        // this the 1.0 at index 0 would be played again every 256 samples and the responses would
        // overlap.
        std::fill(in0.begin(), in0.end(), 0.0f);
        std::fill(in1.begin(), in1.end(), 0.0f);
        if (b == 0) in0[0] = in1[0] = 1.0f;
        ASSERT_EQ(qvctl_dispatch_process_audio(dispatcher_, 0, inputs, outputs, kBlock), 0);
        got0.insert(got0.end(), out0.begin(), out0.end());
        got1.insert(got1.end(), out1.begin(), out1.end());
    }
    const std::vector<float> taps0 = responseTaps(0), taps1 = responseTaps(1);
    // An impulse of 1.0 makes the output equal to the taps, scaled by the default dsp_gain. Sample
    // k is compared with tap k without an offset, so this configuration must add no delay.
    for (size_t k = 0; k < taps0.size(); ++k) {
        ASSERT_NEAR(got0[k], taps0[k] * gain, 1e-5f) << k;
        ASSERT_NEAR(got1[k], taps1[k] * gain, 1e-5f) << k;
    }
    // Three blocks give 768 samples for 600 taps. The remaining 168 must be silent, or the filter
    // would be longer than the one loaded.
    for (size_t k = taps0.size(); k < got0.size(); ++k) ASSERT_NEAR(got0[k], 0.0f, 1e-5f) << k;
    EXPECT_EQ(qvctl_dispatch_process_audio(dispatcher_, 1, inputs, outputs, kBlock), -1);
    qvctl_dispatch_reset(dispatcher_);
}

// --- families and sound forms -------------------------------------------------------------

TEST_F(DispatchTest, EnableFamilyAndExactIsEnabledReplies) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_is_enabled", "{\"_instance\":0}"), "{\"status\":0,\"is_enabled\":true}");
    EXPECT_EQ(call("qvctl_enable", "{\"_instance\":0}"), "{\"status\":0}") << "a missing flag reads as false";
    EXPECT_EQ(call("qvctl_is_enabled", "{\"_instance\":0}"), "{\"status\":0,\"is_enabled\":false}");
    EXPECT_EQ(call("qvctl_enable", "{\"should_be_enabled\":true}"), "{\"status\":0}");
    // The query accepts null parameters and then reads instance 0.
    EXPECT_EQ(call("qvctl_is_enabled", "null"), "{\"status\":0,\"is_enabled\":true}");
    EXPECT_EQ(call("qvctl_enable", "null"), "{\"status\":28675}");
    // An empty object is refused like null, although an object holding just _instance was accepted
    // above and read as a request to switch off.
    EXPECT_EQ(call("qvctl_enable", "{}"), "{\"status\":28675}");
    // The runtime's refusal is replied without a value.
    EXPECT_EQ(call("qvctl_eq_is_enabled", "{\"_instance\":0}"), "{\"status\":28677}");
    // A runtime without bass control refuses to enable it with the same 28677 that the EQ query
    // gets.
    EXPECT_EQ(call("qvctl_bc_enable", "{\"_instance\":0,\"should_be_enabled\":true}"), "{\"status\":28677}");
}

TEST_F(DispatchTest, AnInstanceOutsideTheDispatcherIsRefusedByEveryMethod) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    for (const char* method : kAllMethods) {
        const std::string name = method;
        if (name == "qvctl_version" || name.find("get_number_of_sections") != std::string::npos ||
            name.find("channel_config_info") != std::string::npos || name.find("section_info") != std::string::npos) {
            continue;  // these read no instance
        }
        // Parameters that satisfy each method's own scan, so only the index can refuse.
        const std::string common =
            "\"channel\":0,\"channels\":[0],\"offsets\":[0],\"gains_db\":[0],\"delays_ms\":[0],\"data\":\"\","
            "\"loader\":\"rc\",\"should_be_enabled\":true,\"delay_ms\":1,\"db_gain\":0,\"ms_delay\":0,\"gain\":0,"
            "\"in_measurement\":true,\"atten_db\":0,\"coeffs\":{\"a1\":0,\"a2\":0,\"b0\":1,\"b1\":0,\"b2\":0},"
            "\"smooth\":false,\"sos_idx\":0,\"filter_id\":1,\"filter_tech\":1,\"ignore_cache\":true,\"legacy_id\":0,"
            "\"sample_rate\":48000,\"size\":10,\"slot_index\":0,\"sub_sampling_factor\":1,"
            "\"input_groups\":[0],\"output_channels\":[0],\"max_block_size\":256,\"samplerate\":48000,"
            "\"stimuli_samplerate\":48000";
        // The first index past the single instance, a negative one, and one far outside. Each must
        // be caught before it is used to reach into the instance array.
        for (int index : {1, -1, 1000}) {
            // The 15 characters end right after 28675 and before what follows it, because
            // qvctl_alloc adds a message to its refusal and the other methods may not.
            EXPECT_EQ(call(method, "{\"_instance\":" + std::to_string(index) + "," + common + "}").substr(0, 15),
                      "{\"status\":28675")
                << method << " " << index;
        }
    }
    // The list includes qvctl_destroy, so an index that fell back to 0 would have released this
    // runtime.
    EXPECT_TRUE(qvctl_dispatch_is_allocated(dispatcher_, 0)) << "nothing reached instance 0";
}

TEST_F(DispatchTest, ArraysAboveSixtyFourEntriesAreRefused) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    // One entry above the limit of 64. The limit holds whatever the number of channels of the
    // runtime, which has just two here.
    std::vector<int> many(65, 0);
    const std::string a = dispatch_test::intArray(many);
    EXPECT_EQ(call("qvctl_stimuli_start", "{\"_instance\":0,\"channels\":" + a + "}"), "{\"status\":28675}");
    EXPECT_EQ(call("qvctl_stimuli_overlapped_start", "{\"channels\":" + a + ",\"offsets\":" + a + "}"),
              "{\"status\":28675}");
    EXPECT_EQ(call("qvctl_output_delay_gain_set",
                   "{\"channels\":" + a + ",\"gains_db\":" + a + ",\"delays_ms\":" + a + "}"),
              "{\"status\":28675}");
    EXPECT_EQ(call("qvctl_output_delay_gain_set", "{\"channels\":[0,1],\"gains_db\":[0],\"delays_ms\":[0,0]}"),
              "{\"status\":28675}")
        << "unequal lengths";
    EXPECT_EQ(call("qvctl_stimuli_overlapped_start", "{\"channels\":[0,1],\"offsets\":[0]}"), "{\"status\":28675}");
    EXPECT_EQ(call("qvctl_stimuli_start", "{\"channels\":3}"), "{\"status\":28675}") << "not an array";
    // The limit also holds for the queries that read arrays without any runtime.
    qvctl_dispatch* queries = qvctl_dispatch_create_ext(64, 1, 1);
    ASSERT_NE(queries, nullptr);
    EXPECT_EQ(callOn(queries, "qvctl_get_channel_config_info", "{\"input_groups\":" + a + ",\"output_channels\":[0]}"),
              "{\"status\":28675}");
    EXPECT_EQ(qvctl_dispatch_destroy(queries), 0);
}

TEST_F(DispatchTest, ASixtyFourChannelRequestFitsTheTokenArray) {
    qvctl_dispatch* wide = qvctl_dispatch_create(64);
    ASSERT_NE(wide, nullptr);
    std::vector<int> channels(64);
    for (int i = 0; i < 64; ++i) channels[i] = i;
    const std::string a = dispatch_test::intArray(channels);
    // 1 + 2 x 64-entry arrays + every configuration key: the largest alloc the library sends.
    std::string config = "{\"instance_index\":0";
    // With instance_index these make 35 keys. Their 70 keys and values and the 128 channel numbers
    // are 198 entries, before the rest of the request is counted, against a table of 256 tokens.
    // Raising the number of channels or keys has to be weighed against that size.
    for (int k = 0; k < 34; ++k) config += ",\"topology_details.unused_key_" + std::to_string(k) + "\":1";
    config += "}";
    const std::string alloc = callOn(wide, "qvctl_alloc", allocParams(channels, channels, config));
    // Just the absence of an error is checked, which shows that the request was parsed. Whether
    // the runtime accepts 64 channels is left open here.
    EXPECT_EQ(alloc.find("\"error\""), std::string::npos) << alloc;
    // Three arrays of 64 numbers, 192 in all, in one request. It must parse even if the runtime
    // then refuses the values, so again just the error is looked for.
    const std::string set = callOn(wide, "qvctl_output_delay_gain_set",
                                   "{\"_instance\":0,\"channels\":" + a + ",\"delays_ms\":" + a + ",\"gains_db\":" + a + "}");
    EXPECT_EQ(set.find("\"error\""), std::string::npos) << set;
    EXPECT_EQ(qvctl_dispatch_destroy(wide), 0);
}

TEST_F(DispatchTest, StimuliOnTheRealRuntime) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1}, "{\"log_sweep_options.length\":0.1}")), "{\"status\":0}");
    // Before any start the progress is 0 and no channel is marked, which gives the later reply
    // something to differ from.
    EXPECT_EQ(call("qvctl_stimuli_watchdog", "{\"_instance\":0}"),
              "{\"status\":0,\"progress\":0.000000,\"current_channel_mask\":0}");
    EXPECT_EQ(call("qvctl_stimuli_start", "{\"_instance\":0,\"channels\":[1]}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_stimuli_set_channel_atten", "{\"_instance\":0,\"atten_db\":6.5,\"channel\":1}"),
              "{\"status\":0}");
    EXPECT_EQ(call("qvctl_stimuli_get_channel_atten", "{\"_instance\":0,\"channel\":1}"),
              "{\"status\":0,\"atten_db\":6.500000}");
    // Channel 9 does not exist in a runtime with two outputs, and the refusal carries no value.
    EXPECT_EQ(call("qvctl_stimuli_get_channel_atten", "{\"_instance\":0,\"channel\":9}"), "{\"status\":28675}");
    // One buffer split into four parts of 256 samples: the first two are the inputs, the last two
    // the outputs.
    std::vector<float> buffer(256 * 4);
    float* inputs[] = {buffer.data(), buffer.data() + 256};
    float* outputs[] = {buffer.data() + 512, buffer.data() + 768};
    // The stimulus advances with the audio, so blocks must be processed before the watchdog can
    // report the channel being played.
    for (int b = 0; b < 4; ++b) ASSERT_EQ(qvctl_dispatch_process_audio(dispatcher_, 0, inputs, outputs, 256), 0);
    const std::string watchdog = call("qvctl_stimuli_watchdog", "{\"_instance\":0}");
    EXPECT_EQ(watchdog.rfind("{\"status\":0,\"progress\":", 0), 0u) << watchdog;
    // The mask has one bit for each channel: channel 1 gives 1 << 1 = 2. The progress before it is
    // not compared, since it depends on how far the sweep has come.
    EXPECT_NE(watchdog.find(",\"current_channel_mask\":2}"), std::string::npos) << watchdog;
    EXPECT_EQ(call("qvctl_stimuli_stop", "{\"_instance\":0}"), "{\"status\":0}");
    // Each kind of stimulus is stopped before the next one starts, so every start is tested from
    // the idle state.
    EXPECT_EQ(call("qvctl_stimuli_level_cal_start", "{\"_instance\":0,\"channel\":0}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_stimuli_stop", "{\"_instance\":0}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_stimuli_overlapped_start",
                   "{\"_instance\":0,\"channels\":[0,1],\"offsets\":[0,4800],\"start_freq\":20.0,\"sweep_len\":9600}"),
              "{\"status\":0}");
    EXPECT_EQ(call("qvctl_stimuli_stop", "{\"_instance\":0}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_stimuli_level_cal_start", "null"), "{\"status\":28675}");
}

struct HookSeen {
    qvdsp* runtime = nullptr;
    // Starts as false while the request sends true, so the check below proves that the flag was
    // handed over.
    bool enable = false;
    int calls = 0;
};

// Notes what it was given and returns a status that no other test expects, so the reply can have
// come from nowhere else.
int drcHook(void* user, qvdsp* runtime, bool enable) {
    auto* seen = static_cast<HookSeen*>(user);
    ++seen->calls;
    seen->runtime = runtime;
    seen->enable = enable;
    return 1234;
}

TEST_F(DispatchTest, TheDrcEnableHookAnswersInPlaceOfTheRuntime) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1})), "{\"status\":0}");
    HookSeen seen;
    // The call takes no dispatcher, so the hook is not tied to the one of this test. It is removed
    // straight after the request, or it would go on answering qvctl_drc_enable in later tests.
    qvctl_dispatch_set_drc_enable_hook(drcHook, &seen);
    EXPECT_EQ(call("qvctl_drc_enable", "{\"_instance\":0,\"should_be_enabled\":true}"), "{\"status\":1234}");
    qvctl_dispatch_set_drc_enable_hook(nullptr, nullptr);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.runtime, qvctl_dispatch_get_runtime(dispatcher_, 0));
    EXPECT_TRUE(seen.enable);
    // The hook said nothing to the runtime, which is therefore still disabled although the request
    // asked for enabling. With a hook in place, switching the runtime is the hook's task.
    EXPECT_EQ(call("qvctl_drc_is_enabled", "{\"_instance\":0}"), "{\"status\":0,\"is_enabled\":false}");
    // With the hook gone the same request is answered by the runtime again.
    EXPECT_EQ(call("qvctl_drc_enable", "{\"_instance\":0,\"should_be_enabled\":true}"), "{\"status\":0}");
}

TEST_F(DispatchTest, VersionMasterGainAndMeasurementModeWithoutARuntime) {
    EXPECT_EQ(call("qvctl_version"), "{\"status\":0,\"version\":\"v7.6.16\"}");
    // No qvctl_alloc comes before these calls, so they must not depend on a runtime. The built-in
    // gain functions accept the value without keeping it: after setting -10 the getter still gives
    // 0.
    EXPECT_EQ(call("qvctl_master_gain_set", "{\"gain\":-10.0}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_master_gain_set", "null"), "{\"status\":28675}");
    EXPECT_EQ(call("qvctl_master_gain_get"), "{\"status\":0,\"gain\":0.000000}");
    EXPECT_EQ(call("qvctl_master_gain_range_get"),
              "{\"status\":0,\"max\":0.000000,\"min\":0.000000,\"step_size\":0.000000,\"units\":\"\"}");
    EXPECT_EQ(call("qvctl_measurement_mode_set", "{\"in_measurement\":true}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_measurement_mode_set", "null"), "{\"status\":28675}");
}

TEST_F(DispatchTest, NoHandlerButAllocAllocates) {
    // The two EQ sections let the EQ methods below reach working code, as sos_idx 1 needs a second
    // section. This is the one request allowed to allocate, so it runs before the counter exists.
    ASSERT_EQ(call("qvctl_alloc", allocParams({0, 0}, {0, 1}, "{\"input_eq_num_sos\":2}")), "{\"status\":0}");
    const std::vector<uint8_t> blob = fiirBlob();
    const std::string meta = "\"filter_id\":99,\"filter_tech\":1,\"ignore_cache\":false,\"legacy_id\":0,"
                             "\"sample_rate\":48000,\"size\":" + std::to_string(blob.size()) +
                             ",\"slot_index\":0,\"sub_sampling_factor\":1";
    // The order matters: the load request opens the loader, the chunks fill it and the commit
    // follows, so the counted calls include a complete filter load and not just refusals.
    std::vector<std::pair<std::string, std::string>> calls = {
        {"qvctl_init", allocParams({0, 0}, {0, 1})},
        {"qvctl_drc_load_filter", "{\"_instance\":0," + meta + "}"},
    };
    for (size_t sent = 0; sent < blob.size(); sent += 1024) {
        calls.push_back({"qvctl_filter_loader_write",
                         "{\"_instance\":0,\"data\":\"" +
                             dispatch_test::base64(blob, sent, std::min<size_t>(1024, blob.size() - sent)) +
                             "\",\"loader\":\"rc\"}"});
    }
    const std::vector<std::pair<std::string, std::string>> more = {
        {"qvctl_filter_loader_commit", "{\"_instance\":0,\"loader\":\"rc\"}"},
        {"qvctl_filter_loader_cancel", "{\"_instance\":0,\"loader\":\"rc\"}"},
        {"qvctl_filter_loader_invalidate", "{\"_instance\":0,\"loader\":\"rc\"}"},
        {"qvctl_filter_loader_write", "{\"_instance\":0,\"data\":\"\",\"loader\":\"xx\"}"},
        {"qvctl_bc_load_filter", "{\"_instance\":0," + meta + "}"},
        {"qvctl_sub_sampling_load_filter", "{\"_instance\":0," + meta + "}"},
        {"qvctl_runtime_parameters", "{\"_instance\":0}"},
        {"qvctl_version", "null"},
        {"qvctl_get_latency", "{\"_instance\":0}"},
        {"qvctl_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_is_enabled", "{\"_instance\":0}"},
        {"qvctl_get_number_of_sections", "{\"config\":{\"input_eq_num_sos\":2,\"topology_details.fiir.max_num_fir_taps\":512}}"},
        {"qvctl_get_channel_config_info", "{\"input_groups\":[0,0,65536],\"output_channels\":[0,1,2]}"},
        {"qvctl_get_section_info", "{\"input_groups\":[0,0],\"output_channels\":[0,1],\"section_idx\":0}"},
        {"qvctl_bc_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_bc_is_enabled", "{\"_instance\":0}"},
        {"qvctl_delay_set", "{\"_instance\":0,\"channel\":0,\"delay_ms\":1.5}"},
        {"qvctl_delay_get", "{\"_instance\":0,\"channel\":0}"},
        {"qvctl_delay_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_delay_is_enabled", "{\"_instance\":0}"},
        {"qvctl_drc_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_drc_is_enabled", "{\"_instance\":0}"},
        {"qvctl_eq_set_coefficients", "{\"_instance\":0,\"channel\":0,\"coeffs\":{\"a1\":0,\"a2\":0,\"b0\":1,"
                                      "\"b1\":0,\"b2\":0},\"smooth\":true,\"sos_idx\":1}"},
        {"qvctl_eq_get_num_sos", "{\"_instance\":0}"},
        {"qvctl_eq_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_eq_is_enabled", "{\"_instance\":0}"},
        {"qvctl_input_delay_gain_set", "{\"_instance\":0,\"channel\":0,\"db_gain\":-3,\"ms_delay\":1}"},
        {"qvctl_input_delay_gain_get", "{\"_instance\":0,\"channel\":0}"},
        {"qvctl_input_delay_gain_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_input_delay_gain_is_enabled", "{\"_instance\":0}"},
        {"qvctl_gain_set", "{\"_instance\":0,\"channel\":0,\"db_gain\":-6}"},
        {"qvctl_gain_get", "{\"_instance\":0,\"channel\":0}"},
        {"qvctl_gain_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_gain_is_enabled", "{\"_instance\":0}"},
        {"qvctl_master_gain_set", "{\"gain\":-10}"},
        {"qvctl_master_gain_get", "null"},
        {"qvctl_master_gain_range_get", "null"},
        {"qvctl_measurement_mode_set", "{\"in_measurement\":true}"},
        {"qvctl_stimuli_start", "{\"_instance\":0,\"channels\":[0,1]}"},
        {"qvctl_stimuli_watchdog", "{\"_instance\":0}"},
        {"qvctl_stimuli_set_channel_atten", "{\"_instance\":0,\"atten_db\":3,\"channel\":0}"},
        {"qvctl_stimuli_get_channel_atten", "{\"_instance\":0,\"channel\":0}"},
        {"qvctl_stimuli_stop", "{\"_instance\":0}"},
        {"qvctl_stimuli_overlapped_start", "{\"_instance\":0,\"channels\":[0,1],\"offsets\":[0,4800],"
                                           "\"start_freq\":20.0,\"sweep_len\":9600}"},
        {"qvctl_stimuli_stop", "{\"_instance\":0}"},
        {"qvctl_stimuli_level_cal_start", "{\"_instance\":0,\"channel\":1}"},
        {"qvctl_stimuli_stop", "{\"_instance\":0}"},
        {"qvctl_sub_sampling_enable", "{\"_instance\":0,\"should_be_enabled\":true}"},
        {"qvctl_sub_sampling_is_enabled", "{\"_instance\":0}"},
        {"qvctl_output_delay_gain_set", "{\"_instance\":0,\"channels\":[0,1],\"delays_ms\":[1,2],\"gains_db\":[0,-1]}"},
        {"qvctl_no_such_method", "null"},
        {"qvctl_destroy", "{\"_instance\":0}"},
    };
    // qvctl_destroy is the last entry, since nearly all the calls before it need the runtime.
    calls.insert(calls.end(), more.begin(), more.end());
    // Requests and reply buffers are all made before the counter starts. Strings or vectors
    // created inside the counted loop would be charged to the handlers.
    std::vector<std::string> requests;
    for (const auto& c : calls) requests.push_back(dispatch_test::request(1000 + static_cast<int>(requests.size()), c.first, c.second));
    std::vector<std::vector<char>> replies(requests.size(), std::vector<char>(4096));
    size_t allocations = 0;
    {
        testsupport_dsp::AllocationCounter counter;
        for (size_t i = 0; i < requests.size(); ++i) {
            qvctl_dispatch_process(dispatcher_, requests[i].c_str(), requests[i].size(), replies[i].data(),
                                   replies[i].size(), nullptr);
        }
        // The count is stored before the probe below adds to it.
        allocations = counter.count();
        // A count of 0 could also mean that the counter does not see the library's allocations at
        // all. This deliberate allocation must raise it, which gives the 0 its meaning.
        void* probe = nxdsp_aligned_malloc(16, 64);
        EXPECT_GT(counter.count(), allocations) << "the counter sees the library's allocations";
        nxdsp_aligned_free(probe);
    }
    EXPECT_EQ(allocations, 0u);
    // The replies are examined after the counter is gone, because building the result strings
    // allocates. The unknown method is left out, as it gets an error without a status.
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string result = dispatch_test::resultOf(replies[i].data());
        if (calls[i].first == "qvctl_no_such_method") continue;
        EXPECT_EQ(result.rfind("{\"status\":", 0), 0u) << calls[i].first << ": " << result;
    }
    // The last request is qvctl_destroy, and its status 0 means that a runtime was still there to
    // release after all the other calls.
    EXPECT_EQ(dispatch_test::resultOf(replies[requests.size() - 1].data()), "{\"status\":0}");
}

}  // namespace
