#include "backends/capture/Settings.h"

#include <nlohmann/json.hpp>

#include "common/log/Log.h"

namespace capture {

namespace {

using json = nlohmann::json;

// Beyond this a fixed gain leaves no usable signal: a full-scale sample overflows to inf,
// or every sample rounds to zero.
constexpr float kMaxGainDb = 120.0f;

// A value the setting cannot take falls back without stopping the daemon; the WARNING says
// what was given, where, and what is taken instead.
void warnFallback(properties::Props& props, const std::string& key, const std::string& range,
                  const std::string& taken) {
    ORVAN_LOG_WARNING("Invalid value " << properties::get<json>(props, key, json()).dump() << " of key '" << key
                                       << "' in " << properties::fileOf(props) << ": expected " << range << ", so "
                                       << taken << " is taken");
}

// A boolean reads as a number (true: 1), as every numeric setting of a tree does.
bool holdsNumber(properties::Props& props, const std::string& key) {
    const json value = properties::get<json>(props, key, json());
    return value.is_number() || value.is_boolean();
}

bool holdsBoolean(properties::Props& props, const std::string& key) {
    return properties::get<json>(props, key, json()).is_boolean();
}

}  // namespace

Settings readSettings(properties::Props& props) {
    const Settings fallback;
    Settings s;
    for (const char* key : {"sum_channels", "wait_for_fifo"}) {
        if (properties::has(props, key) && !holdsBoolean(props, key)) warnFallback(props, key, "true or false", "false");
    }
    s.sum_channels = properties::get<bool>(props, "sum_channels", fallback.sum_channels);
    s.wait_for_fifo = properties::get<bool>(props, "wait_for_fifo", fallback.wait_for_fifo);
    s.samplerate = properties::get<int32_t>(props, "samplerate", fallback.samplerate);
    s.buffer_size = properties::get<int32_t>(props, "buffer_size", fallback.buffer_size);
    const struct {
        const char* key;
        const char* range;
        const char* taken;
    } counts[] = {{"samplerate", "a number of Hz above 0 (0: the device's default)", "the device's default rate"},
                  {"buffer_size", "a number of frames above 0 (0: the device's default)", "the device's default size"}};
    for (const auto& count : counts) {
        if (!properties::has(props, count.key)) continue;
        if (!holdsNumber(props, count.key) || properties::get<float>(props, count.key, 0.0f) < 0.0f) {
            warnFallback(props, count.key, count.range, count.taken);
        }
    }
    s.capture_gain_db = properties::get<float>(props, "capture_gain_db", fallback.capture_gain_db);
    if (properties::has(props, "capture_gain_db")) {
        const bool number = holdsNumber(props, "capture_gain_db");
        const float given = properties::get<float>(props, "capture_gain_db", 0.0f);
        if (!number || !(given >= -kMaxGainDb && given <= kMaxGainDb)) {
            warnFallback(props, "capture_gain_db", "a gain in dB from -120 to 120", "0 dB");
            s.capture_gain_db = fallback.capture_gain_db;
        }
    }
    return s;
}

}  // namespace capture
