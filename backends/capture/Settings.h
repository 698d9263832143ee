// The five settings of the capture daemon that are read once, when its request handler
// is made, from the property tree of vantrel_capture.json. A key that is missing or
// holds a value of another kind gives the setting's fallback, and a gain outside -120 to
// 120 dB gives 0 dB; each such value is named in a WARNING. Reading never throws.
#pragma once

#include <cstdint>

#include "common/Properties.h"

namespace capture {

struct Settings {
    bool sum_channels = false;     // "sum_channels": deliver the sum of every input as one channel
    bool wait_for_fifo = false;    // "wait_for_fifo": the audio callback waits for the reader; a queue of one block
    int32_t samplerate = 0;        // "samplerate": reported rate; 0 or less: the device's default
    int32_t buffer_size = 0;       // "buffer_size": reported block size; 0 or less: the device's default
    float capture_gain_db = 0.0f;  // "capture_gain_db": fixed gain applied to every delivered sample
};

Settings readSettings(properties::Props& props);

}  // namespace capture
