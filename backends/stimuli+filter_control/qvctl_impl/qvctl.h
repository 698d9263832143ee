// The control library's whole interface: 62 functions with unmangled names. Each remote
// function sends one JSON-RPC 2.0 request, named after itself, to the engine process that
// the library starts as its child, and turns the reply into a status and out values.
//
// What you may rely on:
// - Every int result is a status: 0 success, the qvdsp codes of qvdsp_rt/qvdsp.h, or an
//   engine's JSON-RPC error code passed through unchanged (-32601 becomes 0x7005).
// - No function throws; failures are logged through the callback of
//   qvctl_set_log_callback (the library prints nothing itself).
// - Any function may be called from any thread. A handle must not be destroyed while
//   another thread uses it or one of its loaders; loads and loader calls of one handle
//   come from one thread at a time.
// - The library reads qvctl_impl_com.json once per process, at its first use.
#pragma once

#include <stdbool.h>

#include "qvdsp_rt/qvdsp.h"

#define QVCTL_EXPORT __attribute__((visibility("default")))

struct qvctl_impl;
typedef qvctl_impl* qvctl_handle;

struct qvctl_filter_loader_impl;
typedef qvctl_filter_loader_impl* qvctl_filter_loader;

// level: 1 TRACE, 2 DEBUG, 3 INFO, 4 WARNING, 5 ERROR and above. Runs under the
// library's log locks: it must not call back into the library.
typedef void (*qvctl_log_callback)(void* user, int level, const char* file, int line, const char* text);

// how: the engine's exit status and its last line on standard error. Runs on a thread of
// the library: it must return soon and must not call back into the library.
typedef void (*qvctl_engine_end_callback)(void* user, const char* how);

extern "C" {

// Life cycle
QVCTL_EXPORT void qvctl_set_config_path(const char* dir);
QVCTL_EXPORT void qvctl_lib_terminate(void);
// The process is stopping: every call waiting on an engine, and every later call that
// would go to one, fails at once with QVDSP_GENERAL_FAILURE and "JsonRPC: going down";
// no engine is started any more. Engines end as before, when their client goes. It
// cannot be undone. Safe from any thread, not from a signal handler.
QVCTL_EXPORT void qvctl_lib_going_down(void);
QVCTL_EXPORT int qvctl_version(char* buf, int size);
QVCTL_EXPORT const char* qvctl_strerror(int status);
QVCTL_EXPORT int qvctl_set_log_callback(qvctl_log_callback fn, void* user);
// Tells fn of every end of an engine the library started that the library did not cause
// (a crash, a kill, a command that could not run), learnt from the child process itself
// (its exit, reaped), whatever the log level. Null stops the telling.
QVCTL_EXPORT void qvctl_set_engine_end_callback(qvctl_engine_end_callback fn, void* user);
// The cause of the calling thread's last failed call since the last take (the text the
// library logs at ERROR for it: a time-out, an unreadable reply, the engine's end, the
// error an engine answered), whatever the log level lets through; a status a reply
// carries is no failure of the library's and leaves nothing. Copies at most size - 1
// bytes and a NUL into buf, empties the cause and returns its whole length (0: none).
QVCTL_EXPORT int qvctl_take_last_failure(char* buf, int size);
QVCTL_EXPORT int qvctl_alloc(void* reserved, qvctl_handle* out, const qvdsp_config* config, const qvdsp_io_config* io,
                             int samplerate, int stimuli_samplerate, int max_block_size);
QVCTL_EXPORT int qvctl_init(qvctl_handle handle, const qvdsp_config* config, const qvdsp_io_config* io,
                            int samplerate, int stimuli_samplerate, int max_block_size);
QVCTL_EXPORT int qvctl_destroy(qvctl_handle handle);
QVCTL_EXPORT int qvctl_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_is_enabled(qvctl_handle handle, bool* is_enabled);
// Processing runs in the engine: both return 0x7005 whatever their arguments.
QVCTL_EXPORT int qvctl_process(qvctl_handle handle, const float* const* inputs, float* const* outputs,
                               int num_frames);
QVCTL_EXPORT int qvctl_flush(qvctl_handle handle);
// The latency of the filter path in samples at the device rate (qvdsp_get_latency), or -1
// on any failure. It includes the room-correction filter's latency word and is the same
// with room correction on or off. It leaves out what plays on top of it per channel: the
// output and input delays set with the delay-gain calls and bass control's section delays.
// Stimuli do not go through the filters: they play with the reframer's frame as their only
// delay (none without a reframer).
QVCTL_EXPORT int qvctl_get_latency(qvctl_handle handle);
QVCTL_EXPORT int qvctl_runtime_parameters(qvctl_handle handle, qvdsp_runtime_params* out);

// Filter loading
QVCTL_EXPORT int qvctl_bc_load_filter(qvctl_handle handle, qvctl_filter_loader* out,
                                      const qvdsp_filter_metadata* metadata);
QVCTL_EXPORT int qvctl_bc_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_bc_is_enabled(qvctl_handle handle, bool* is_enabled);
QVCTL_EXPORT int qvctl_drc_load_filter(qvctl_handle handle, qvctl_filter_loader* out,
                                       const qvdsp_filter_metadata* metadata);
QVCTL_EXPORT int qvctl_drc_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_drc_is_enabled(qvctl_handle handle, bool* is_enabled);
QVCTL_EXPORT int qvctl_sub_sampling_load_filter(qvctl_handle handle, qvctl_filter_loader* out,
                                                const qvdsp_filter_metadata* metadata);
QVCTL_EXPORT int qvctl_sub_sampling_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_sub_sampling_is_enabled(qvctl_handle handle, bool* is_enabled);
// Sends at most the handle's max_chunk_size bytes of data; *written is the count the
// engine consumed.
QVCTL_EXPORT int qvctl_filter_loader_write(qvctl_filter_loader loader, const void* data, int size, int* written);
QVCTL_EXPORT int qvctl_filter_loader_commit(qvctl_filter_loader loader);
QVCTL_EXPORT int qvctl_filter_loader_cancel(qvctl_filter_loader loader);
QVCTL_EXPORT int qvctl_filter_loader_invalidate(qvctl_filter_loader loader);

// Processing settings (delays in ms, gains in dB)
QVCTL_EXPORT int qvctl_delay_set(qvctl_handle handle, int channel, float delay_ms);
QVCTL_EXPORT int qvctl_delay_get(qvctl_handle handle, int channel, float* delay_ms);
QVCTL_EXPORT int qvctl_delay_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_delay_is_enabled(qvctl_handle handle, bool* is_enabled);
QVCTL_EXPORT int qvctl_gain_set(qvctl_handle handle, int channel, float db_gain);
QVCTL_EXPORT int qvctl_gain_get(qvctl_handle handle, int channel, float* db_gain);
QVCTL_EXPORT int qvctl_gain_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_gain_is_enabled(qvctl_handle handle, bool* is_enabled);
QVCTL_EXPORT int qvctl_eq_set_coefficients(qvctl_handle handle, int channel, int sos_idx, bool smooth,
                                           const qvdsp_biquad_coeffs* coeffs);
QVCTL_EXPORT int qvctl_eq_get_num_sos(qvctl_handle handle, const qvdsp_config* config, int* num_sos);
QVCTL_EXPORT int qvctl_eq_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_eq_is_enabled(qvctl_handle handle, bool* is_enabled);
QVCTL_EXPORT int qvctl_input_delay_gain_set(qvctl_handle handle, int channel, float db_gain, float ms_delay);
QVCTL_EXPORT int qvctl_input_delay_gain_get(qvctl_handle handle, int channel, float* db_gain, float* ms_delay);
QVCTL_EXPORT int qvctl_input_delay_gain_enable(qvctl_handle handle, bool enable);
QVCTL_EXPORT int qvctl_input_delay_gain_is_enabled(qvctl_handle handle, bool* is_enabled);
// Delays go out rounded to 3 decimals, gains to 2.
QVCTL_EXPORT int qvctl_output_delay_gain_set(qvctl_handle handle, const int* channels, const float* delays_ms,
                                             const float* gains_db, int count);
// The master-gain functions and qvctl_measurement_mode_set accept a null handle (the
// library-wide engine) and wait exactly 2000 ms.
QVCTL_EXPORT int qvctl_master_gain_set(qvctl_handle handle, float gain);
QVCTL_EXPORT int qvctl_master_gain_get(qvctl_handle handle, float* gain);
// units: at most 15 characters, always zero-terminated and zero-filled.
QVCTL_EXPORT int qvctl_master_gain_range_get(qvctl_handle handle, qvdsp_gain_range* range);
QVCTL_EXPORT int qvctl_measurement_mode_set(qvctl_handle handle, bool in_measurement);
// Accepted and ignored: returns 0.
QVCTL_EXPORT int qvctl_crossover_info_set(qvctl_handle handle, int input, float frequency);

// Configuration queries (no handle)
QVCTL_EXPORT int qvctl_get_number_of_sections(const qvdsp_config* config, int* num_sections);
QVCTL_EXPORT int qvctl_get_channel_config_info(const qvdsp_io_config* io, qvdsp_channel_config_info* info);
QVCTL_EXPORT int qvctl_get_section_info(int section_idx, const qvdsp_config* config, const qvdsp_io_config* io,
                                        qvdsp_section_info* info);

// Stimuli; the reserved pointers are not read.
QVCTL_EXPORT int qvctl_stimuli_start(qvctl_handle handle, void* reserved1, void* reserved2, const int* channels,
                                     int count);
QVCTL_EXPORT int qvctl_stimuli_overlapped_start(qvctl_handle handle, void* reserved1, void* reserved2, int sweep_len,
                                                const int* channels, const int* offsets, int count,
                                                float start_freq);
QVCTL_EXPORT int qvctl_stimuli_level_cal_start(qvctl_handle handle, int channel);
QVCTL_EXPORT int qvctl_stimuli_watchdog(qvctl_handle handle, qvdsp_stimuli_watchdog_info* info);
QVCTL_EXPORT int qvctl_stimuli_set_channel_atten(qvctl_handle handle, int channel, float atten_db);
QVCTL_EXPORT int qvctl_stimuli_get_channel_atten(qvctl_handle handle, int channel, float* atten_db);
QVCTL_EXPORT int qvctl_stimuli_stop(qvctl_handle handle);

}  // extern "C"
