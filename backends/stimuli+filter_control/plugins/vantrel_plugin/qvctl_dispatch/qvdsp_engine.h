// Runtime functions that exist on the engine's side only: per-channel output and input
// delay and gain in user units (milliseconds, dB), the input-EQ coefficient setter, the
// version text, and the master-gain and measurement-mode functions that the engine
// answers itself (here they do nothing and succeed).
//
// What you may rely on: statuses only (0, QVDSP_INVALID_ARGUMENT, QVDSP_NOT_IMPLEMENTED,
// QVDSP_GENERAL_FAILURE, or a processor's own status), no messages, no allocation. Getters
// write their outputs only on success; a failed setter leaves earlier settings in place.
// Conversions are in single precision: ms to samples truncates toward zero, dB to linear
// is 10^(dB/20) and linear to dB 20 log10 (NaN below 0, -inf at 0).
#pragma once

#include <cstdint>

#include "qvdsp_rt/qvdsp.h"

// The output delay-gain processor behind the main processor. QVDSP_INVALID_ARGUMENT for a
// null instance or out pointer, QVDSP_NOT_IMPLEMENTED when the instance was configured
// with delay_gain_enabled false.
qvdsp_status qvdsp_delay_set(qvdsp* instance, int channel, float delay_ms);
qvdsp_status qvdsp_delay_get(qvdsp* instance, int channel, float* delay_ms);
qvdsp_status qvdsp_delay_enable(qvdsp* instance, bool on);
qvdsp_status qvdsp_delay_is_enabled(qvdsp* instance, bool* on);
qvdsp_status qvdsp_gain_set(qvdsp* instance, int channel, float db);
qvdsp_status qvdsp_gain_get(qvdsp* instance, int channel, float* db);
qvdsp_status qvdsp_gain_enable(qvdsp* instance, bool on);
qvdsp_status qvdsp_gain_is_enabled(qvdsp* instance, bool* on);
// Entry by entry: delay, then gain. A count above the number of outputs is refused before
// anything is applied; a channel out of range, or a processor refusal, ends the call with
// the entries before it applied.
qvdsp_status qvdsp_output_delay_gain_set(qvdsp* instance, const int* channels, const float* delays_ms,
                                         const float* gains_db, int count);

// The input delay-gain processor at the head of the chain. QVDSP_INVALID_ARGUMENT for a
// null instance or out pointer, QVDSP_NOT_IMPLEMENTED when the instance has none.
// Gain first, then delay; the first refusal is returned.
qvdsp_status qvdsp_input_delay_gain_set(qvdsp* instance, int channel, float db_gain, float ms_delay);
qvdsp_status qvdsp_input_delay_gain_get(qvdsp* instance, int channel, float* db_gain, float* ms_delay);
// The delay flag, then (when that succeeded) the gain flag.
qvdsp_status qvdsp_input_delay_gain_enable(qvdsp* instance, bool on);
// The delay flag.
qvdsp_status qvdsp_input_delay_gain_is_enabled(qvdsp* instance, bool* on);

// One input-EQ biquad; `smooth` ramps to it. QVDSP_INVALID_ARGUMENT for a null instance or
// coefficients, QVDSP_NOT_IMPLEMENTED without an input EQ, QVDSP_GENERAL_FAILURE when the
// section is refused.
qvdsp_status qvdsp_eq_set_coefficients(qvdsp* instance, int channel, int section, bool smooth,
                                       const qvdsp_biquad_coeffs* coeffs);
// The configuration's input_eq_num_sos; the instance is not consulted.
qvdsp_status qvdsp_eq_get_num_sos(qvdsp* instance, const qvdsp_config* config, unsigned* count);

// "v7.6.16", cut to size - 1 characters; the rest of the buffer up to size - 1 is filled
// with NUL and buffer[size - 1] is always NUL. QVDSP_INVALID_ARGUMENT for a null buffer or
// a size below 1.
qvdsp_status qvdsp_version(char* buffer, int size);

// The handle is the dispatcher method's context when one is set, else a runtime instance.
qvdsp_status qvdsp_master_gain_set(void* handle, float gain);
qvdsp_status qvdsp_master_gain_get(void* handle, float* gain);
qvdsp_status qvdsp_master_gain_range_get(void* handle, qvdsp_gain_range* range);
qvdsp_status qvdsp_measurement_mode_set(void* handle, bool in_measurement);
