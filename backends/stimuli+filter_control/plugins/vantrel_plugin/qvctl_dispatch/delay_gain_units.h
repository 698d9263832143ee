// One delay-gain processor of a runtime in user units: delays in milliseconds and gains
// in dB at the processor's sample rate. The engine-side delay and gain functions find the
// processor and its figures through the instance and do their work here.
//
// Conversions in single precision: ms to samples truncates toward zero of
// rate x ms / 1000, samples to ms is samples x 1000 / rate, dB to linear 10^(dB/20),
// linear to dB 20 log10 (NaN below 0, -inf at 0). Statuses are the processor's own;
// getters write only on success.
#pragma once

#include <cstdint>

#include "qvdsp_rt/delay_gain.h"

namespace qvdsp_engine {

struct DelayGainUnits {
    qvdsp_delay_gain* processor;
    int32_t sample_rate;
    int32_t num_channels;
};

qvdsp_status setDelay(const DelayGainUnits& dg, int channel, float ms);
qvdsp_status getDelay(const DelayGainUnits& dg, int channel, float* ms);
qvdsp_status setGain(const DelayGainUnits& dg, int channel, float db);
qvdsp_status getGain(const DelayGainUnits& dg, int channel, float* db);
// Entry by entry, delay then gain. A count above num_channels is refused before anything;
// a channel outside [0, num_channels) or a refusal ends the call, earlier entries applied.
qvdsp_status setDelaysAndGains(const DelayGainUnits& dg, const int* channels, const float* delays_ms,
                               const float* gains_db, int count);
// The gain first, then the delay; the first refusal is returned.
qvdsp_status setGainThenDelay(const DelayGainUnits& dg, int channel, float db, float ms);
// The delay, then the gain are read; both are written only when both reads succeed.
qvdsp_status getGainAndDelay(const DelayGainUnits& dg, int channel, float* db, float* ms);

}  // namespace qvdsp_engine
