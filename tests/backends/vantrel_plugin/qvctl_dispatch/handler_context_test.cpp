// This program brings its own master-gain and measurement-mode functions, in place of the
// dispatcher's do-nothing ones, to see which handle each method passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvdsp_engine.h"
#include "tests/backends/vantrel_plugin/qvctl_dispatch/DispatchFixture.h"

namespace {
std::vector<void*> g_handles;
// The units text the range getter reports: its first 16 bytes, unterminated at 16.
const std::string kUnits = std::string("dB\"\\") + std::string(12, 'x');
std::string g_units = kUnits;
}  // namespace

qvdsp_status qvdsp_master_gain_set(void* handle, float) {
    g_handles.push_back(handle);
    return 3;
}
qvdsp_status qvdsp_master_gain_get(void* handle, float* gain) {
    g_handles.push_back(handle);
    *gain = -12.5f;
    return QVDSP_SUCCESS;
}
qvdsp_status qvdsp_master_gain_range_get(void* handle, qvdsp_gain_range* range) {
    g_handles.push_back(handle);
    range->min = -50.0f;
    range->step_size = 0.5f;
    std::memset(range->units, 0, sizeof range->units);
    std::memcpy(range->units, g_units.data(), std::min(g_units.size(), sizeof range->units));
    return QVDSP_SUCCESS;
}
qvdsp_status qvdsp_measurement_mode_set(void* handle, bool) {
    g_handles.push_back(handle);
    return QVDSP_SUCCESS;
}

namespace {

class HandlerContext : public dispatch_test::DispatchTest {};

TEST_F(HandlerContext, AMethodContextReplacesTheRuntimeAsHandle) {
    ASSERT_EQ(call("qvctl_alloc", allocParams({0}, {0})), "{\"status\":0}");
    qvdsp* runtime = qvctl_dispatch_get_runtime(dispatcher_, 0);
    int context = 0;
    ASSERT_EQ(qvctl_dispatch_set_handler_context(dispatcher_, "qvctl_master_gain_get", &context), 0);
    EXPECT_EQ(qvctl_dispatch_set_handler_context(dispatcher_, "qvctl_no_such_method", &context), 1);

    EXPECT_EQ(call("qvctl_master_gain_set", "{\"gain\":-10}"), "{\"status\":3}");
    EXPECT_EQ(call("qvctl_master_gain_get"), "{\"status\":0,\"gain\":-12.500000}");
    // A units text of all 16 characters has no terminator; quotes and backslashes are escaped.
    EXPECT_EQ(call("qvctl_master_gain_range_get"),
              "{\"status\":0,\"max\":0.000000,\"min\":-50.000000,\"step_size\":0.500000,"
              "\"units\":\"dB\\\"\\\\xxxxxxxxxxxx\"}");
    EXPECT_EQ(call("qvctl_measurement_mode_set", "{\"in_measurement\":false}"), "{\"status\":0}");
    EXPECT_EQ(g_handles, (std::vector<void*>{runtime, &context, runtime, runtime}));

    g_handles.clear();
    ASSERT_EQ(qvctl_dispatch_set_handler_context(dispatcher_, "*", &context), 0);
    call("qvctl_master_gain_set", "{\"gain\":-10}");
    call("qvctl_master_gain_range_get");
    call("qvctl_measurement_mode_set", "{\"in_measurement\":true}");
    EXPECT_EQ(g_handles, (std::vector<void*>{&context, &context, &context}));
}

// Each character a JSON string must escape (every control character, the quote, the
// backslash) comes back from a JSON parser as it went in: alone between two letters, and
// sixteen of it, the longest units text (96 characters escaped, no terminator). A NUL
// ends the text.
TEST_F(HandlerContext, EveryCharacterJsonEscapesComesBackThroughTheUnitsText) {
    struct Restore {
        ~Restore() {
            g_units = kUnits;
            g_handles.clear();
        }
    } restore;
    ASSERT_EQ(call("qvctl_alloc", allocParams({0}, {0})), "{\"status\":0}");
    std::vector<char> escaped;
    for (int c = 0; c < 0x20; ++c) escaped.push_back(static_cast<char>(c));
    escaped.push_back('"');
    escaped.push_back('\\');
    for (const char c : escaped) {
        char name[8];
        std::snprintf(name, sizeof name, "0x%02x", static_cast<unsigned char>(c));
        for (const std::string& units : {std::string("a") + c + "b", std::string(16, c)}) {
            SCOPED_TRACE(std::string(name) + " in a text of " + std::to_string(units.size()));
            g_units = units;
            const std::string reply = call("qvctl_master_gain_range_get");
            const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
            ASSERT_FALSE(parsed.is_discarded()) << reply;
            ASSERT_TRUE(parsed.contains("units")) << reply;
            EXPECT_EQ(parsed["units"], units.substr(0, units.find('\0'))) << reply;
        }
    }
}

}  // namespace
