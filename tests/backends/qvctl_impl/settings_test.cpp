// Processing settings, configuration queries and stimuli through the shared library:
// the params each export sends, and how each reads its result.
#include <cstring>

#include "ExportsFixture.h"

using nlohmann::json;
using namespace qvctltest;

namespace {

// Drives the library's exports against a scripted engine and checks both directions: the JSON
// params a call sends, and how the fields of a reply become output arguments and return codes. A
// test that needs its own replies sets them first with restart, then runs its calls, often as a
// table handed to expectRequests, and then checks the values left in its locals. Replies listed
// under one method are used up in call order, so a test's calls and its reply lists must stay in
// step. Refused calls are checked through the return code, the log and the engine's frame count.
struct RequestCase {
    const char* method;
    // The lambdas stored here capture the test's locals by reference, so a case must run while
    // those locals are alive. Output values are checked by the test after the whole table has run.
    std::function<int()> call;
    // The whole params value is compared, so an extra key fails the case just as a missing one
    // does. Null stands for a request without parameters.
    json params;
};

// Runs the cases in order and compares the newest request after each call. This works because the
// exports wait for their reply: when a call returns 0, its request is already the last one
// recorded.
void expectRequests(EngineFiles& engine, const std::vector<RequestCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.call(), 0);
        auto reqs = engine.requests();
        // Guards back() on an empty list. A failed ASSERT returns from this helper only; the
        // calling test goes on with its own checks.
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back()["method"], c.method);
        // Indexing a non-const JSON object with an absent key yields null, so a null expectation
        // matches both a request without "params" and one where it is null.
        EXPECT_EQ(reqs.back()["params"], c.params);
    }
}

TEST_F(ExportsTest, SettingsRequests) {
    // One default reply carries the fields of all the getters below, so each finds its own by name
    // and no per-method script is needed. Setters succeed on the same reply.
    restart({{"default",
              ok({{"delay_ms", 1.5}, {"db_gain", -6}, {"ms_delay", 2}, {"is_enabled", true}, {"num_sos", 2},
                  {"gain", -10}, {"min", -50}, {"max", 0}, {"step_size", 1}, {"units", "dB"}})}});
    // The argument is the number expected back as "_instance" in the requests made with this
    // handle.
    qvctl_handle h = handle(0);
    float f = 0, g = 0, master = 0;
    bool b = false;
    int n = 0;
    qvdsp_gain_range range;
    const qvdsp_biquad_coeffs coeffs{-1.9f, 0.9f, 1.0f, -1.9f, 0.9f};
    // A copy of the default with one field changed. The request is expected to carry just that
    // difference, {"input_eq_num_sos": 4}, while the unchanged default config adds no "config" key
    // at all.
    qvdsp_config live = *qvdsp_default_config();
    live.input_eq_num_sos = 4;
    const int channels[] = {0, 1};
    // The list export rounds delays to three decimals: 1.23456 becomes 1.235. 0.0625 is exact in
    // binary and so a true tie; 0.063 is expected, where rounding half to even would give 0.062.
    const float delays[] = {1.23456f, 0.0625f};
    // Gains are rounded to two decimals: -3.14159 becomes -3.14, and the exact tie 0.125 becomes
    // 0.13. The single-channel setters do not round, see the -3.3f case.
    const float gains[] = {-3.14159f, 0.125f};
    // Covers the negative tie, -0.125 to -0.13, so ties go away from zero on both sides. The
    // second element is not expected in the request, because that call passes a count of 1.
    const float neg[] = {-0.125f, 0.0f};
    // Single values go out as floats widened to double, and 0.1f widened is not equal to the
    // double 0.1. Expected values need the same widening unless they are exact in binary, such as
    // 1.5 or 2.25.
    auto w = [](float v) { return static_cast<double>(v); };
    expectRequests(
        engine(),
        {
            {"qvctl_delay_set", [&] { return qvctl_delay_set(h, 2, 1.5f); },
             {{"_instance", 0}, {"channel", 2}, {"delay_ms", 1.5}}},
            {"qvctl_delay_set", [&] { return qvctl_delay_set(h, 0, 0.1f); },
             {{"_instance", 0}, {"channel", 0}, {"delay_ms", w(0.1f)}}},
            {"qvctl_delay_get", [&] { return qvctl_delay_get(h, 3, &f); }, {{"_instance", 0}, {"channel", 3}}},
            {"qvctl_delay_enable", [&] { return qvctl_delay_enable(h, true); },
             {{"_instance", 0}, {"should_be_enabled", true}}},
            {"qvctl_delay_is_enabled", [&] { return qvctl_delay_is_enabled(h, &b); }, {{"_instance", 0}}},
            {"qvctl_gain_set", [&] { return qvctl_gain_set(h, 1, -3.3f); },
             {{"_instance", 0}, {"channel", 1}, {"db_gain", w(-3.3f)}}},
            {"qvctl_gain_get", [&] { return qvctl_gain_get(h, 1, &g); }, {{"_instance", 0}, {"channel", 1}}},
            {"qvctl_gain_enable", [&] { return qvctl_gain_enable(h, false); },
             {{"_instance", 0}, {"should_be_enabled", false}}},
            {"qvctl_gain_is_enabled", [&] { return qvctl_gain_is_enabled(h, &b); }, {{"_instance", 0}}},
            {"qvctl_eq_set_coefficients", [&] { return qvctl_eq_set_coefficients(h, 1, 3, true, &coeffs); },
             {{"_instance", 0},
              {"channel", 1},
              {"sos_idx", 3},
              {"smooth", true},
              {"coeffs", {{"a1", w(-1.9f)}, {"a2", w(0.9f)}, {"b0", 1.0}, {"b1", w(-1.9f)}, {"b2", w(0.9f)}}}}},
            {"qvctl_eq_get_num_sos", [&] { return qvctl_eq_get_num_sos(h, qvdsp_default_config(), &n); },
             {{"_instance", 0}}},
            {"qvctl_eq_get_num_sos", [&] { return qvctl_eq_get_num_sos(h, &live, &n); },
             {{"_instance", 0}, {"config", {{"input_eq_num_sos", 4}}}}},
            {"qvctl_eq_enable", [&] { return qvctl_eq_enable(h, true); },
             {{"_instance", 0}, {"should_be_enabled", true}}},
            {"qvctl_eq_is_enabled", [&] { return qvctl_eq_is_enabled(h, &b); }, {{"_instance", 0}}},
            {"qvctl_input_delay_gain_set", [&] { return qvctl_input_delay_gain_set(h, 4, -1.5f, 2.25f); },
             {{"_instance", 0}, {"channel", 4}, {"db_gain", -1.5}, {"ms_delay", 2.25}}},
            {"qvctl_input_delay_gain_get", [&] { return qvctl_input_delay_gain_get(h, 4, &g, &f); },
             {{"_instance", 0}, {"channel", 4}}},
            {"qvctl_input_delay_gain_enable", [&] { return qvctl_input_delay_gain_enable(h, true); },
             {{"_instance", 0}, {"should_be_enabled", true}}},
            {"qvctl_input_delay_gain_is_enabled", [&] { return qvctl_input_delay_gain_is_enabled(h, &b); },
             {{"_instance", 0}}},
            {"qvctl_output_delay_gain_set", [&] { return qvctl_output_delay_gain_set(h, channels, delays, gains, 2); },
             {{"_instance", 0}, {"channels", {0, 1}}, {"delays_ms", {1.235, 0.063}}, {"gains_db", {-3.14, 0.13}}}},
            {"qvctl_output_delay_gain_set", [&] { return qvctl_output_delay_gain_set(h, channels, delays, neg, 1); },
             {{"_instance", 0}, {"channels", {0}}, {"delays_ms", {1.235}}, {"gains_db", {-0.13}}}},
            {"qvctl_output_delay_gain_set", [&] { return qvctl_output_delay_gain_set(h, nullptr, nullptr, nullptr, 0); },
             {{"_instance", 0}, {"channels", json::array()}, {"delays_ms", json::array()}, {"gains_db", json::array()}}},
            {"qvctl_master_gain_set", [&] { return qvctl_master_gain_set(nullptr, -10.0f); }, {{"gain", -10.0}}},
            {"qvctl_master_gain_set", [&] { return qvctl_master_gain_set(h, 0.5f); }, {{"gain", 0.5}}},
            {"qvctl_master_gain_get", [&] { return qvctl_master_gain_get(h, &master); }, nullptr},
            {"qvctl_master_gain_range_get", [&] { return qvctl_master_gain_range_get(nullptr, &range); }, nullptr},
            {"qvctl_measurement_mode_set", [&] { return qvctl_measurement_mode_set(nullptr, true); },
             {{"in_measurement", true}}},
            {"qvctl_measurement_mode_set", [&] { return qvctl_measurement_mode_set(h, false); },
             {{"_instance", 0}, {"in_measurement", false}}},
        });
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(b);
    // Both qvctl_gain_get and qvctl_input_delay_gain_get write g, and both read "db_gain".
    EXPECT_FLOAT_EQ(g, -6.0f);
    // qvctl_delay_get first stored 1.5 here; the later qvctl_input_delay_gain_get overwrote it
    // with "ms_delay". Reordering the table would change the expected value.
    EXPECT_FLOAT_EQ(f, 2.0f);
    EXPECT_FLOAT_EQ(master, -10.0f);
    EXPECT_EQ(range.min, -50.0f);
    EXPECT_EQ(range.max, 0.0f);
    EXPECT_EQ(range.step_size, 1.0f);
    // All 16 bytes are compared. range has no initialiser, so the call itself has to fill the rest
    // of the array with zeros after "dB".
    EXPECT_EQ(std::memcmp(range.units, "dB\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

// Pins down which JSON types each getter accepts and what is left in the outputs when a reply is
// refused. The replies for one method are consumed top to bottom by the calls below.
TEST_F(ExportsTest, SettingsResultConversions) {
    restart({{"methods",
              {{"qvctl_delay_get", {ok({{"delay_ms", true}}), ok({{"delay_ms", "1"}}), ok({{"delay_ms", 7}})}},
               {"qvctl_gain_is_enabled", {ok({{"is_enabled", 1}})}},
               {"qvctl_input_delay_gain_get", {ok({{"db_gain", -6}})}},
               {"qvctl_master_gain_range_get",
                {ok({{"max", 1}, {"min", 2}, {"step_size", 3}, {"units", "a units text longer than 16"}}),
                 ok({{"max", 1}, {"min", 2}, {"step_size", 3}, {"units", 5}})}}}}});
    qvctl_handle h = handle();
    float f = -1;
    EXPECT_EQ(qvctl_delay_get(h, 0, &f), 0);
    // A JSON boolean counts as a number here: true is read as 1.
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(qvctl_delay_get(h, 0, &f), QVDSP_GENERAL_FAILURE);
    // The string "1" is not converted, and the refused reply leaves the earlier value in place.
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(qvctl_delay_get(h, 0, &f), 0);
    EXPECT_EQ(f, 7.0f);
    bool b = false;
    // The reverse conversion is not made: the number 1 is refused where a boolean is expected.
    EXPECT_EQ(qvctl_gain_is_enabled(h, &b), QVDSP_GENERAL_FAILURE);
    float g = 0, d = 99;
    EXPECT_EQ(qvctl_input_delay_gain_get(h, 0, &g, &d), QVDSP_GENERAL_FAILURE);
    // The reply has no "ms_delay". The gain is stored before that is noticed, so a failed call can
    // leave its outputs half updated: g is new, d keeps its 99.
    EXPECT_EQ(g, -6.0f);
    EXPECT_EQ(d, 99.0f);
    qvdsp_gain_range r;
    // Fills the struct with non-zero bytes, so the terminator checked below must have been written
    // by the call.
    std::memset(&r, 0x7f, sizeof r);
    EXPECT_EQ(qvctl_master_gain_range_get(h, &r), 0);
    EXPECT_EQ(std::string(r.units), "a units text lo");  // 15 characters and the terminator
    EXPECT_EQ(qvctl_master_gain_range_get(h, &r), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(r.step_size, 3.0f);
}

// Each call in the table passes a null output together with a handle that no alloc returned. The
// logged text names the pointer argument, which shows that it is checked before the handle is
// used.
TEST_F(ExportsTest, CheckedPointersComeBeforeTheHandle) {
    uint64_t junk[8] = {};
    auto bad = reinterpret_cast<qvctl_handle>(junk);
    handle();
    // Taken after the first handle() so that its alloc is already counted.
    const size_t before = engine().frames().size();
    const std::vector<std::pair<std::string, std::function<int()>>> calls = {
        {"[qvctl_delay_is_enabled]is_enabled", [&] { return qvctl_delay_is_enabled(bad, nullptr); }},
        {"[qvctl_gain_is_enabled]is_enabled", [&] { return qvctl_gain_is_enabled(bad, nullptr); }},
        {"[qvctl_input_delay_gain_is_enabled]is_enabled",
         [&] { return qvctl_input_delay_gain_is_enabled(bad, nullptr); }},
        {"[qvctl_input_delay_gain_get]db_gain OR ms_delay",
         [&] {
             // One valid pointer and one null: a single missing output is enough for refusal, and
             // the message names both arguments.
             float x;
             return qvctl_input_delay_gain_get(bad, 0, &x, nullptr);
         }},
    };
    for (const auto& [text, call] : calls) {
        SCOPED_TRACE(text);
        // Without this, a line from an earlier call could satisfy the search.
        log().clear();
        EXPECT_EQ(call(), QVDSP_INVALID_ARGUMENT);
        EXPECT_TRUE(log().find(text).has_value());
    }
    log().clear();
    // A negative count is refused even with a valid handle, with a general failure instead of an
    // invalid argument, and leaves a single line at level 5, the error level.
    EXPECT_EQ(qvctl_output_delay_gain_set(handle(), nullptr, nullptr, nullptr, -1), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(log().count(5), 1);
    EXPECT_EQ(engine().frames().size(), before + 1);  // only the alloc of the second handle
}

// The test never calls handle(): these exports take no handle and their requests carry no
// "_instance".
TEST_F(ExportsTest, QueriesAreHandleLess) {
    restart({{"methods",
              {{"qvctl_get_number_of_sections",
                {ok({{"num_sections", 7}}), ok({{"num_sections", 7.9}}), ok(), {{"result", {{"status", 0x7003}}}}}},
               {"qvctl_get_channel_config_info",
                {ok({{"num_pre_buses", 1}, {"num_buses", 2}, {"num_non_lfe_channels", 3}, {"num_sub_woofers", 4}})}},
               {"qvctl_get_section_info",
                {ok({{"num_inputs", 2}, {"num_outputs", 3}, {"num_cells", 4}, {"type", 1}}),
                 ok({{"num_inputs", 2}, {"num_outputs", 2}, {"num_cells", 4}})}}}}});
    qvdsp_config live = *qvdsp_default_config();
    live.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
    // 65536 does not fit in 16 bits, so the exact comparison below also shows that group values
    // are not narrowed on the way.
    const int32_t in3[] = {0, 0, 65536};
    const int32_t out3[] = {0, 1, 2};
    const qvdsp_io_config io{3, in3, 3, out3};
    const qvdsp_io_config none{0, nullptr, 0, nullptr};
    int sections = -1;
    qvdsp_channel_config_info cci{};
    qvdsp_section_info si{};
    expectRequests(engine(), {
        {"qvctl_get_number_of_sections", [&] { return qvctl_get_number_of_sections(qvdsp_default_config(), &sections); },
         nullptr},
        {"qvctl_get_number_of_sections", [&] { return qvctl_get_number_of_sections(&live, &sections); },
         {{"config", {{"live_topology", 1}}}}},
    });
    // Holds the second reply, 7.9, cut to 7 rather than rounded to 8. The two table cases used up
    // the first two replies; the next two calls take the remaining ones.
    EXPECT_EQ(sections, 7);
    EXPECT_EQ(qvctl_get_number_of_sections(&live, &sections), QVDSP_GENERAL_FAILURE);
    // A non-zero status from the engine is returned unchanged. Neither this call nor the one
    // before it, whose reply had no "num_sections", touches the output.
    EXPECT_EQ(qvctl_get_number_of_sections(&live, &sections), 0x7003);
    EXPECT_EQ(sections, 7);

    expectRequests(engine(), {
        {"qvctl_get_channel_config_info", [&] { return qvctl_get_channel_config_info(&io, &cci); },
         {{"input_groups", {0, 0, 65536}}, {"output_channels", {0, 1, 2}}}},
        {"qvctl_get_section_info", [&] { return qvctl_get_section_info(2, &live, &io, &si); },
         {{"section_idx", 2},
          {"input_groups", {0, 0, 65536}},
          {"output_channels", {0, 1, 2}},
          {"config", {{"live_topology", 1}}}}},
    });
    EXPECT_EQ(cci.num_pre_buses, 1);
    EXPECT_EQ(cci.num_buses, 2);
    EXPECT_EQ(cci.num_non_lfe_channels, 3);
    EXPECT_EQ(cci.num_sub_woofers, 4);
    EXPECT_EQ(si.num_inputs, 2);
    EXPECT_EQ(si.num_outputs, 3);
    EXPECT_EQ(si.num_cells, 4);
    EXPECT_EQ(si.type, 1);
    // Cleared so that the values checked after the failing call can only come from that call.
    si = {};
    EXPECT_EQ(qvctl_get_section_info(0, qvdsp_default_config(), &none, &si), QVDSP_GENERAL_FAILURE);
    // The default config and the zero channel counts drop out of the request, leaving the index
    // alone.
    EXPECT_EQ(engine().lastParams(), json({{"section_idx", 0}}));
    EXPECT_EQ(si.num_cells, 4);
    EXPECT_EQ(si.num_outputs, 2);
    // The reply has no "type", which makes the call fail, yet the fields read before it are
    // already stored.
    EXPECT_EQ(si.type, 0);
    // Both counts zero: no parameters at all.
    EXPECT_EQ(qvctl_get_channel_config_info(&none, &cci), 0);
    EXPECT_EQ(engine().lastParams(), nullptr);
}

TEST_F(ExportsTest, StimuliRequests) {
    restart({{"methods",
              {{"qvctl_stimuli_watchdog",
                {ok({{"progress", 0.5}, {"current_channel_mask", 5}}),
                 ok({{"progress", 1}, {"current_channel_mask", 4294967296ull}}),
                 ok({{"progress", true}, {"current_channel_mask", 3.7}}),
                 ok({{"progress", 0.1}, {"current_channel_mask", true}}),
                 ok({{"current_channel_mask", 9}})}},
               {"qvctl_stimuli_get_channel_atten", {ok({{"atten_db", 12}})}}}}});
    qvctl_handle h = handle(2);
    const int ch[] = {0, 2};
    const int ch2[] = {0, 1};
    const int offsets[] = {0, 24000};
    // Passed for the two reserved arguments in one case and null in another; the request has the
    // same form either way.
    int reserved = 0;
    qvdsp_stimuli_watchdog_info info{};
    float atten = 0;
    expectRequests(engine(), {
        {"qvctl_stimuli_start", [&] { return qvctl_stimuli_start(h, nullptr, nullptr, ch, 2); },
         {{"_instance", 2}, {"channels", {0, 2}}}},
        {"qvctl_stimuli_start", [&] { return qvctl_stimuli_start(h, &reserved, &reserved, ch, 0); },
         {{"_instance", 2}, {"channels", json::array()}}},
        {"qvctl_stimuli_overlapped_start",
         [&] { return qvctl_stimuli_overlapped_start(h, nullptr, nullptr, 65536, ch2, offsets, 2, 20.0f); },
         {{"_instance", 2}, {"channels", {0, 1}}, {"offsets", {0, 24000}}, {"start_freq", 20.0}, {"sweep_len", 65536}}},
        {"qvctl_stimuli_level_cal_start", [&] { return qvctl_stimuli_level_cal_start(h, 3); },
         {{"_instance", 2}, {"channel", 3}}},
        {"qvctl_stimuli_watchdog", [&] { return qvctl_stimuli_watchdog(h, &info); }, {{"_instance", 2}}},
        {"qvctl_stimuli_set_channel_atten", [&] { return qvctl_stimuli_set_channel_atten(h, 1, 12.5f); },
         {{"_instance", 2}, {"channel", 1}, {"atten_db", 12.5}}},
        {"qvctl_stimuli_get_channel_atten", [&] { return qvctl_stimuli_get_channel_atten(h, 1, &atten); },
         {{"_instance", 2}, {"channel", 1}}},
        {"qvctl_stimuli_stop", [&] { return qvctl_stimuli_stop(h); }, {{"_instance", 2}}},
    });
    EXPECT_EQ(info.progress, 0.5f);
    EXPECT_EQ(info.current_channel_mask, 5u);
    EXPECT_EQ(atten, 12.0f);
    EXPECT_EQ(qvctl_stimuli_watchdog(h, &info), 0);
    // 4294967296 is 2 to the power 32. A 32-bit mask anywhere on the path would turn it into 0.
    EXPECT_EQ(info.current_channel_mask, 4294967296ull);
    EXPECT_EQ(qvctl_stimuli_watchdog(h, &info), 0);
    // A fractional mask is cut, 3.7 to 3. The same reply has true for progress, which is accepted
    // as 1, whereas a boolean mask is refused in the next call.
    EXPECT_EQ(info.current_channel_mask, 3u);
    EXPECT_EQ(info.progress, 1.0f);
    EXPECT_EQ(qvctl_stimuli_watchdog(h, &info), QVDSP_GENERAL_FAILURE);  // a boolean mask
    EXPECT_EQ(qvctl_stimuli_watchdog(h, &info), QVDSP_GENERAL_FAILURE);  // mask stored, progress missing
    // Shows the reading order: the mask is stored first and stays stored when progress then fails.
    EXPECT_EQ(info.current_channel_mask, 9u);

    const size_t before = engine().frames().size();
    EXPECT_EQ(qvctl_stimuli_start(h, nullptr, nullptr, ch, -1), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvctl_stimuli_overlapped_start(h, nullptr, nullptr, 1, ch, offsets, -1, 1.0f), QVDSP_GENERAL_FAILURE);
    // Negative counts are refused before anything goes to the engine, unlike a count of 0, which
    // sends an empty "channels" array.
    EXPECT_EQ(engine().frames().size(), before);
}

}  // namespace
