#include "backends/capture/Settings.h"

namespace capture {

Settings readSettings(properties::Props& props) {
    const Settings fallback;
    Settings s;
    s.sum_channels = properties::get<bool>(props, "sum_channels", fallback.sum_channels);
    s.wait_for_fifo = properties::get<bool>(props, "wait_for_fifo", fallback.wait_for_fifo);
    s.samplerate = properties::get<int32_t>(props, "samplerate", fallback.samplerate);
    s.buffer_size = properties::get<int32_t>(props, "buffer_size", fallback.buffer_size);
    s.capture_gain_db = properties::get<float>(props, "capture_gain_db", fallback.capture_gain_db);
    return s;
}

}  // namespace capture
