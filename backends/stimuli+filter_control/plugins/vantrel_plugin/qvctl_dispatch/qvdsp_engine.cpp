/*
 * Turns delays in milliseconds and gains in dB into calls on a runtime's delay and gain
 * processors, and adds the input-EQ coefficient setter, its section count and the version text. A
 * delay or gain call first resolves the instance to a target holding a status, the processor, the
 * sample rate and the channel count, and goes on only when that status is success. The target's
 * units() then hands these figures to the converters in qvdsp_engine, which the output and input
 * sides share. Enable calls skip the converters and pass the flag straight to the processor. The
 * target is looked up anew on each call, so no state is kept here.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvdsp_engine.h"

#include <cmath>
#include <cstring>

#include "nxdsp/vec.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/delay_gain_units.h"
#include "qvdsp_rt/delay_gain.h"
#include "qvdsp_rt/input_eq.h"

namespace {

constexpr char kVersion[] = "v7.6.16";

// The output processor with the instance's figures, or the status that refuses the call.
struct OutputTarget {
    // Check this before using anything else: on a refusal the processor can be null and the
    // figures zero.
    qvdsp_status status;
    qvdsp_delay_gain* processor;
    qvdsp_runtime_params params;
    // The braces are positional: the second figure is the rate that converts milliseconds, the
    // third the channel count that bounds the batch setter. Swapping the two integers would give
    // wrong delays and wrong limits.
    qvdsp_engine::DelayGainUnits units() const { return {processor, params.sample_rate, params.num_outputs}; }
};

// Tests run in a fixed order: null instance, configuration read, delay_gain_enabled, runtime
// parameters, then the processor. The first one that fails decides the status the client sees, so
// reordering them changes replies.
OutputTarget outputTarget(qvdsp* instance) {
    OutputTarget t{};
    if (instance == nullptr) {
        t.status = QVDSP_INVALID_ARGUMENT;
        return t;
    }
    qvdsp_config config;
    t.status = qvdsp_get_config(instance, &config);
    if (t.status != QVDSP_SUCCESS) return t;
    if (!config.delay_gain_enabled) {
        t.status = QVDSP_NOT_IMPLEMENTED;
        return t;
    }
    t.status = qvdsp_runtime_parameters(instance, &t.params);
    if (t.status != QVDSP_SUCCESS) return t;
    t.processor = qvdsp_find_output_delay_gain(instance);
    // A configuration that asks for the processor but an instance without a filter path
    // (stimuli only) has none to set.
    if (t.processor == nullptr) t.status = QVDSP_NOT_IMPLEMENTED;
    return t;
}

struct InputTarget {
    qvdsp_status status;
    qvdsp_delay_gain* processor;
    int32_t sample_rate;
    int32_t num_inputs;
    qvdsp_engine::DelayGainUnits units() const { return {processor, sample_rate, num_inputs}; }
};

// Unlike the output side, no configuration flag is consulted: the presence of the processor alone
// decides between QVDSP_NOT_IMPLEMENTED and going on.
InputTarget inputTarget(qvdsp* instance) {
    InputTarget t{};
    if (instance == nullptr) {
        t.status = QVDSP_INVALID_ARGUMENT;
        return t;
    }
    t.processor = qvdsp_find_input_delay_gain(instance);
    if (t.processor == nullptr) {
        t.status = QVDSP_NOT_IMPLEMENTED;
        return t;
    }
    qvdsp_runtime_params params;
    t.status = qvdsp_runtime_parameters(instance, &params);
    t.sample_rate = params.sample_rate;
    t.num_inputs = params.num_inputs;
    return t;
}

}  // namespace

namespace qvdsp_engine {

namespace {

// The inverse of setDelay's formula, on whole samples: 120 samples at 48000 Hz give 2.5 ms.
float samplesToMs(int32_t samples, int32_t sample_rate) {
    return static_cast<float>(samples) * 1000.0f / static_cast<float>(sample_rate);
}

}  // namespace

qvdsp_status setDelay(const DelayGainUnits& dg, int channel, float ms) {
    // A delay comes from a client's request: one that is not a number, or whose sample count
    // no int32_t holds, is refused before the conversion (which it would overflow). The
    // bounds are the floats nearest the int32_t range that convert without overflow.
    const float samples = static_cast<float>(dg.sample_rate) * ms / 1000.0f;
    if (!std::isfinite(samples) || samples < -2147483648.0f || samples >= 2147483648.0f) return QVDSP_INVALID_ARGUMENT;
    // Small negative delays truncate to 0 (-0.01 ms at 48000 Hz is -0.48 samples). Larger negative
    // ones, too long delays and the channel number are passed on for the processor to judge.
    return qvdsp_delay_gain_set_delay(dg.processor, channel, static_cast<int32_t>(samples));
}

// Reports the whole samples stored, not the value once requested: 0.03 ms set at 48000 Hz is kept
// as 1 sample and reads back as about 0.0208 ms.
qvdsp_status getDelay(const DelayGainUnits& dg, int channel, float* ms) {
    if (ms == nullptr) return QVDSP_INVALID_ARGUMENT;
    int32_t samples = 0;
    const qvdsp_status status = qvdsp_delay_gain_get_delay(dg.processor, channel, &samples);
    if (status == QVDSP_SUCCESS) *ms = samplesToMs(samples, dg.sample_rate);
    return status;
}

// The processor stores linear factors: 0 dB is passed as 1.0 and -20 dB as 0.1. No range is
// checked here, so the processor's status is the whole answer.
qvdsp_status setGain(const DelayGainUnits& dg, int channel, float db) {
    return qvdsp_delay_gain_set_gain(dg.processor, channel, nxdsp_db_to_lin(db));
}

qvdsp_status getGain(const DelayGainUnits& dg, int channel, float* db) {
    if (db == nullptr) return QVDSP_INVALID_ARGUMENT;
    float linear = 0.0f;
    const qvdsp_status status = qvdsp_delay_gain_get_gain(dg.processor, channel, &linear);
    if (status == QVDSP_SUCCESS) *db = nxdsp_lin_to_db(linear);
    return status;
}

qvdsp_status setDelaysAndGains(const DelayGainUnits& dg, const int* channels, const float* delays_ms,
                               const float* gains_db, int count) {
    if (channels == nullptr || delays_ms == nullptr || gains_db == nullptr) return QVDSP_INVALID_ARGUMENT;
    // Limits the length of the list, not its contents. Repeated channels are accepted and the
    // later entry wins; a count of zero or less skips the loop and succeeds.
    if (count > dg.num_channels) return QVDSP_INVALID_ARGUMENT;
    for (int i = 0; i < count; ++i) {
        const int channel = channels[i];
        // Checked per entry, inside the loop, so earlier entries stay applied. With 2 outputs and
        // channels {0, 5}, channel 0 gets its delay and gain before the call returns
        // QVDSP_INVALID_ARGUMENT.
        if (channel < 0 || channel >= dg.num_channels) return QVDSP_INVALID_ARGUMENT;
        qvdsp_status status = setDelay(dg, channel, delays_ms[i]);
        if (status != QVDSP_SUCCESS) return status;
        status = setGain(dg, channel, gains_db[i]);
        if (status != QVDSP_SUCCESS) return status;
    }
    return QVDSP_SUCCESS;
}

// When the delay is refused the new gain is already in place; nothing rolls it back.
qvdsp_status setGainThenDelay(const DelayGainUnits& dg, int channel, float db, float ms) {
    const qvdsp_status status = setGain(dg, channel, db);
    if (status != QVDSP_SUCCESS) return status;
    return setDelay(dg, channel, ms);
}

qvdsp_status getGainAndDelay(const DelayGainUnits& dg, int channel, float* db, float* ms) {
    if (db == nullptr || ms == nullptr) return QVDSP_INVALID_ARGUMENT;
    // Both values are collected in locals first, so a failure of the second read leaves both of
    // the caller's outputs untouched.
    float delay = 0.0f;
    qvdsp_status status = getDelay(dg, channel, &delay);
    if (status != QVDSP_SUCCESS) return status;
    float gain = 0.0f;
    status = getGain(dg, channel, &gain);
    if (status != QVDSP_SUCCESS) return status;
    *db = gain;
    *ms = delay;
    return QVDSP_SUCCESS;
}

}  // namespace qvdsp_engine

qvdsp_status qvdsp_delay_set(qvdsp* instance, int channel, float delay_ms) {
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_engine::setDelay(t.units(), channel, delay_ms);
}

qvdsp_status qvdsp_delay_get(qvdsp* instance, int channel, float* delay_ms) {
    // Tested before the target is resolved, so a null output pointer yields QVDSP_INVALID_ARGUMENT
    // even on an instance whose processor is disabled. The other getters keep the same order.
    if (delay_ms == nullptr) return QVDSP_INVALID_ARGUMENT;
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_engine::getDelay(t.units(), channel, delay_ms);
}

qvdsp_status qvdsp_delay_enable(qvdsp* instance, bool on) {
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_delay_gain_enable_delay(t.processor, on);
}

qvdsp_status qvdsp_delay_is_enabled(qvdsp* instance, bool* on) {
    if (on == nullptr) return QVDSP_INVALID_ARGUMENT;
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_delay_gain_delay_enabled(t.processor, on);
}

qvdsp_status qvdsp_gain_set(qvdsp* instance, int channel, float db) {
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_engine::setGain(t.units(), channel, db);
}

qvdsp_status qvdsp_gain_get(qvdsp* instance, int channel, float* db) {
    if (db == nullptr) return QVDSP_INVALID_ARGUMENT;
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_engine::getGain(t.units(), channel, db);
}

qvdsp_status qvdsp_gain_enable(qvdsp* instance, bool on) {
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_delay_gain_enable_gain(t.processor, on);
}

qvdsp_status qvdsp_gain_is_enabled(qvdsp* instance, bool* on) {
    if (on == nullptr) return QVDSP_INVALID_ARGUMENT;
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_delay_gain_gain_enabled(t.processor, on);
}

qvdsp_status qvdsp_output_delay_gain_set(qvdsp* instance, const int* channels, const float* delays_ms,
                                         const float* gains_db, int count) {
    // The arrays are tested here as well as in setDelaysAndGains, so that a null array is reported
    // as QVDSP_INVALID_ARGUMENT before outputTarget can answer QVDSP_NOT_IMPLEMENTED.
    if (instance == nullptr || channels == nullptr || delays_ms == nullptr || gains_db == nullptr) {
        return QVDSP_INVALID_ARGUMENT;
    }
    const OutputTarget t = outputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_engine::setDelaysAndGains(t.units(), channels, delays_ms, gains_db, count);
}

// Gain comes before delay in the arguments, the reverse of the output batch setter. Both are
// floats, so the compiler won't notice a swap.
qvdsp_status qvdsp_input_delay_gain_set(qvdsp* instance, int channel, float db_gain, float ms_delay) {
    const InputTarget t = inputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_engine::setGainThenDelay(t.units(), channel, db_gain, ms_delay);
}

qvdsp_status qvdsp_input_delay_gain_get(qvdsp* instance, int channel, float* db_gain, float* ms_delay) {
    if (db_gain == nullptr || ms_delay == nullptr) return QVDSP_INVALID_ARGUMENT;
    const InputTarget t = inputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_engine::getGainAndDelay(t.units(), channel, db_gain, ms_delay);
}

qvdsp_status qvdsp_input_delay_gain_enable(qvdsp* instance, bool on) {
    const InputTarget t = inputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    const qvdsp_status status = qvdsp_delay_gain_enable_delay(t.processor, on);
    // If the gain flag is then refused, the delay flag keeps its new value, and
    // qvdsp_input_delay_gain_is_enabled, which reads that flag alone, reports the new state.
    if (status != QVDSP_SUCCESS) return status;
    return qvdsp_delay_gain_enable_gain(t.processor, on);
}

qvdsp_status qvdsp_input_delay_gain_is_enabled(qvdsp* instance, bool* on) {
    if (on == nullptr) return QVDSP_INVALID_ARGUMENT;
    const InputTarget t = inputTarget(instance);
    if (t.status != QVDSP_SUCCESS) return t.status;
    return qvdsp_delay_gain_delay_enabled(t.processor, on);
}

qvdsp_status qvdsp_eq_set_coefficients(qvdsp* instance, int channel, int section, bool smooth,
                                       const qvdsp_biquad_coeffs* coeffs) {
    if (instance == nullptr || coeffs == nullptr) return QVDSP_INVALID_ARGUMENT;
    qvdsp_input_eq* eq = qvdsp_get_input_eq(instance);
    if (eq == nullptr) return QVDSP_NOT_IMPLEMENTED;
    // The section takes its five values by position, feedback terms a1 and a2 first, then b0 to
    // b2. Another order would load a different filter without any error.
    const float values[5] = {coeffs->a1, coeffs->a2, coeffs->b0, coeffs->b1, coeffs->b2};
    // Any non-zero result is folded into one status, so the caller can't tell a bad channel from a
    // bad section.
    return qvdsp_eq_set_section(eq, smooth, channel, section, values) != 0 ? QVDSP_GENERAL_FAILURE
                                                                          : QVDSP_SUCCESS;
}

// The instance parameter is unnamed because the answer comes from the configuration alone; a null
// instance is accepted.
qvdsp_status qvdsp_eq_get_num_sos(qvdsp*, const qvdsp_config* config, unsigned* count) {
    if (count == nullptr || config == nullptr) return QVDSP_INVALID_ARGUMENT;
    *count = static_cast<unsigned>(config->input_eq_num_sos);
    return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_version(char* buffer, int size) {
    if (buffer == nullptr || size < 1) return QVDSP_INVALID_ARGUMENT;
    const size_t room = static_cast<size_t>(size) - 1;
    // strncpy writes no terminator when the text fills the room, hence the explicit NUL after it.
    // The full text needs a size of 8; a size of 4 gives "v7." and a size of 1 an empty string.
    std::strncpy(buffer, kVersion, room);
    buffer[room] = '\0';
    return QVDSP_SUCCESS;
}
