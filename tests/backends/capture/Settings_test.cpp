// The five settings read once from vantrel_capture.json, with their fallbacks for
// missing keys, values of another kind and gains out of range.
#include <gtest/gtest.h>

#include "backends/capture/Settings.h"

namespace {

struct Case {
    const char* json;
    bool sum_channels;
    bool wait_for_fifo;
    int32_t samplerate;
    int32_t buffer_size;
    float capture_gain_db;
};

}  // namespace

TEST(CaptureSettings, ValuesAndFallbacks) {
    const Case cases[] = {
        {"{}", false, false, 0, 0, 0.0f},
        {R"({"sum_channels": true, "wait_for_fifo": true, "samplerate": 96000, "buffer_size": 256,
             "capture_gain_db": -6.5})",
         true, true, 96000, 256, -6.5f},
        // Values of another kind give the fallback, except a bool read as a number.
        {R"({"sum_channels": 1, "wait_for_fifo": "true", "samplerate": "48000", "buffer_size": [512],
             "capture_gain_db": true})",
         false, false, 0, 0, 1.0f},
        {R"({"samplerate": -1, "buffer_size": 0, "capture_gain_db": "6"})", false, false, -1, 0, 0.0f},
        {R"({"capture_gain_db": 6, "samplerate": 44100.0})", false, false, 44100, 0, 6.0f},
        {R"({"deviceName": "vmicin", "gain": {"get": {}}})", false, false, 0, 0, 0.0f},
        // A gain that would make every sample inf or zero gives 0 dB; the edges stand.
        {R"({"capture_gain_db": 1000})", false, false, 0, 0, 0.0f},
        {R"({"capture_gain_db": -1000})", false, false, 0, 0, 0.0f},
        {R"({"capture_gain_db": 120})", false, false, 0, 0, 120.0f},
        {R"({"capture_gain_db": -120})", false, false, 0, 0, -120.0f},
    };
    for (const auto& c : cases) {
        auto props = properties::createFromString(c.json);
        const capture::Settings s = capture::readSettings(*props);
        EXPECT_EQ(s.sum_channels, c.sum_channels) << c.json;
        EXPECT_EQ(s.wait_for_fifo, c.wait_for_fifo) << c.json;
        EXPECT_EQ(s.samplerate, c.samplerate) << c.json;
        EXPECT_EQ(s.buffer_size, c.buffer_size) << c.json;
        EXPECT_EQ(s.capture_gain_db, c.capture_gain_db) << c.json;
    }
}
