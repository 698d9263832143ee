// The filter runtime's public records, status codes and library set-up.
//
// Every outcome of the runtime is a qvdsp_status; the same numbers travel unchanged in the
// control API's replies. The records below are plain data with fixed layouts that other
// processes mirror field by field (their JSON keys are the field names, nested fields
// written as one dotted key), so their field order must not change: the layout of
// qvdsp_config is pinned by static assertions.
//
// Library-wide state (initialised flag, parameters, log callback and threshold) is
// process-wide and unlocked: install the callback and call qvdsp_lib_init once, before
// other threads use the runtime. The log callback runs on whichever thread logs; the
// audio path never logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvdsp_log/qvdsp_log.h"

struct nxdsp_allocator;
struct nxdsp_cache;
struct nxdsp_cache_storage;


enum : int32_t {
  QVDSP_SUCCESS = 0,
  QVDSP_GENERAL_FAILURE = 0x7001,
  QVDSP_MEMORY_ERROR = 0x7002,
  QVDSP_INVALID_ARGUMENT = 0x7003,
  QVDSP_LOAD_NOT_SUPPORTED = 0x7004,
  QVDSP_NOT_IMPLEMENTED = 0x7005,
  QVDSP_OFF_LINE = 0x7006,
  QVDSP_DATA_OVERRUN = 0x7007,
  QVDSP_NOT_INITIALIZED = 0x7008,
  QVDSP_CACHE_HIT = 0x7009,
  QVDSP_LOAD_MORE = 0x7064,
  QVDSP_READY_TO_COMMIT = 0x7065,
  QVDSP_LOAD_NOT_READY = 0x7066,
  QVDSP_INVALID_HANDLE = 0x7067,
  QVDSP_INVALID_FILTER_VERSION = 0x7068,
  QVDSP_INVALID_FILTER_TYPE = 0x7069,
  QVDSP_LAYER_HEADER_ERROR = 0x706a,
  QVDSP_LAYER_INDEX_ERROR = 0x706b,
  QVDSP_CELL_HEADER_ERROR = 0x706c,
  QVDSP_CELL_INDEX_ERROR = 0x706d,
};

// Text of a status; "Unknown error" for any value not in the table (nxdsp codes included).
const char* qvdsp_status_name(int32_t status);

enum qvdsp_bass_control_topology : int32_t {
  QVDSP_BASS_CONTROL_NONE = 0,
  QVDSP_BASS_CONTROL_IIR = 1,
  QVDSP_BASS_CONTROL_IN_DRC = 2,
};

enum qvdsp_live_topology : int32_t {
  QVDSP_LIVE_TOPOLOGY_FIIR = 0,
  QVDSP_LIVE_TOPOLOGY_DRFIR = 1,
  QVDSP_LIVE_TOPOLOGY_MRFIR = 2,
};

enum qvdsp_resampler_type : int32_t {
  QVDSP_RESAMPLER_IIR = 1,
  QVDSP_RESAMPLER_FIR = 2,
};

// Creates the storage of a filter cache; `arg` is the per-cache argument of the config.
typedef nxdsp_cache_storage* (*qvdsp_cache_storage_hook)(nxdsp_allocator* allocator, nxdsp_cache* cache,
                                                         void* arg);

// The fields of each configuration record are listed once, as X(type, name) in the
// record's order: the list declares the record and drives the field-by-field comparison
// of whole configurations (qvdsp_init repeats qvdsp_alloc's), so a field added to a record
// is compared too. A field whose type is itself one of these records is compared by its
// own list.
#define QVDSP_FIIR_DETAILS_FIELDS(X) \
  X(int32_t, max_num_fir_taps)       \
  X(int32_t, max_num_iir_sections)

#define QVDSP_DRFIR_DETAILS_FIELDS(X) \
  X(int32_t, max_num_fir_taps_high)   \
  X(int32_t, max_num_fir_taps_low)    \
  X(float, max_delay_high_ms)         \
  X(int32_t, max_num_cells_low)

#define QVDSP_MRFIR_RESAMPLER_DETAILS_FIELDS(X) \
  X(int32_t, max_num_iir_sections)              \
  X(int32_t, max_num_fir_taps)

#define QVDSP_MRFIR_DETAILS_FIELDS(X)        \
  X(int32_t, max_num_fir_taps)               \
  X(int32_t, max_num_cells_low)              \
  X(int32_t, max_num_layers)                 \
  X(int32_t, fdl_block_size_threshold)       \
  X(bool, cross_terms_short_float)           \
  X(qvdsp_resampler_type, resampler_type)    \
  X(qvdsp_mrfir_resampler_details, resampler)

#define QVDSP_TOPOLOGY_DETAILS_FIELDS(X) \
  X(qvdsp_fiir_details, fiir)            \
  X(qvdsp_drfir_details, drfir)          \
  X(qvdsp_mrfir_details, mrfir)

// length: seconds, 0 = generator default; start_freq, end_freq: Hz, 0 = default;
// fadeout_tail_hz: 0 = default.
#define QVDSP_LOG_SWEEP_OPTIONS_FIELDS(X) \
  X(float, length)                        \
  X(float, start_freq)                    \
  X(float, end_freq)                      \
  X(float, fadeout_tail_hz)               \
  X(bool, soft_start)

// The cache storage hook and its three arguments are never carried between processes; a
// null hook means in-memory storage.
#define QVDSP_CONFIG_FIELDS(X)                                \
  X(int32_t, instance_index)                                  \
  X(int32_t, num_lanes)                                       \
  X(qvdsp_bass_control_topology, bass_control_topology)       \
  X(bool, drc_bypass_processor_enabled)                       \
  X(bool, delay_gain_enabled)                                 \
  X(float, maximum_delay_ms)                                  \
  X(bool, input_delay_gain_enabled)                           \
  X(float, maximum_input_delay_ms)                            \
  X(bool, output_clamping_enabled)                            \
  X(float, dsp_gain)                                          \
  X(bool, use_reframer)                                       \
  X(bool, stimuli_only)                                       \
  X(qvdsp_live_topology, live_topology)                       \
  X(int32_t, input_eq_num_sos)                                \
  X(bool, lfe_add_10db_gain)                                  \
  X(int32_t, subsampling_threshold)                           \
  X(qvdsp_topology_details, topology_details)                 \
  X(qvdsp_cache_storage_hook, cache_storage_hook)             \
  X(void*, bc_cache_storage_arg)                              \
  X(void*, rc_cache_storage_arg)                              \
  X(void*, ss_cache_storage_arg)                              \
  X(qvdsp_log_sweep_options, log_sweep_options)

#define QVDSP_DECLARE_FIELD(type, name) type name;

struct qvdsp_fiir_details {
  QVDSP_FIIR_DETAILS_FIELDS(QVDSP_DECLARE_FIELD)
};

struct qvdsp_drfir_details {
  QVDSP_DRFIR_DETAILS_FIELDS(QVDSP_DECLARE_FIELD)
};

struct qvdsp_mrfir_resampler_details {
  QVDSP_MRFIR_RESAMPLER_DETAILS_FIELDS(QVDSP_DECLARE_FIELD)
};

struct qvdsp_mrfir_details {
  QVDSP_MRFIR_DETAILS_FIELDS(QVDSP_DECLARE_FIELD)
};

struct qvdsp_topology_details {
  QVDSP_TOPOLOGY_DETAILS_FIELDS(QVDSP_DECLARE_FIELD)
};

struct qvdsp_log_sweep_options {
  QVDSP_LOG_SWEEP_OPTIONS_FIELDS(QVDSP_DECLARE_FIELD)
};

struct qvdsp_config {
  QVDSP_CONFIG_FIELDS(QVDSP_DECLARE_FIELD)
};

#undef QVDSP_DECLARE_FIELD

static_assert(offsetof(qvdsp_config, bass_control_topology) == 8, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, drc_bypass_processor_enabled) == 12, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, delay_gain_enabled) == 13, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, maximum_delay_ms) == 16, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, input_delay_gain_enabled) == 20, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, maximum_input_delay_ms) == 24, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, output_clamping_enabled) == 28, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, dsp_gain) == 32, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, use_reframer) == 36, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, stimuli_only) == 37, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, live_topology) == 40, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, input_eq_num_sos) == 44, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, lfe_add_10db_gain) == 48, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, subsampling_threshold) == 52, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, topology_details) == 56, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, topology_details.drfir) == 64, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, topology_details.mrfir) == 80, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, topology_details.mrfir.cross_terms_short_float) == 96, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, topology_details.mrfir.resampler_type) == 100, "qvdsp_config layout");
static_assert(offsetof(qvdsp_config, topology_details.mrfir.resampler.max_num_fir_taps) == 108,
              "qvdsp_config layout");
static_assert(sizeof(void*) != 8 || offsetof(qvdsp_config, cache_storage_hook) == 112, "qvdsp_config layout");
static_assert(sizeof(void*) != 8 || offsetof(qvdsp_config, log_sweep_options) == 144, "qvdsp_config layout");
static_assert(sizeof(void*) != 8 || sizeof(qvdsp_config) == 168, "qvdsp_config layout");

// The constant built-in configuration.
const qvdsp_config* qvdsp_default_config();
// 0, or QVDSP_INVALID_ARGUMENT after logging every violation at WARN.
qvdsp_status qvdsp_validate_config(const qvdsp_config* config);
// The same check, logging nothing: its findings, in the words it logs, go to text
// (separated by "; ", cut to size, always ended) for a caller that must say why.
qvdsp_status qvdsp_config_faults(const qvdsp_config* config, char* text, size_t size);
// What the check takes for the limit of a key of the daemon's configuration
// ("topology_details.fiir.max_num_fir_taps": "128 to 2048"); null for a key it does not
// bound.
const char* qvdsp_config_range(const char* key);

// Channel description: input group ids (QVDSP_LFE_GROUP marks an LFE input) and output
// channel ids. The runtime copies what it keeps.
constexpr int32_t QVDSP_LFE_GROUP = 0x10000;

struct qvdsp_io_config {
  int32_t num_inputs;
  const int32_t* inputs;
  int32_t num_outputs;
  const int32_t* outputs;
};

struct qvdsp_filter_metadata {
  uint32_t filter_tech;
  uint64_t filter_id;  // cache key, 0 = no identity
  uint64_t legacy_id;
  uint64_t size;       // blob bytes
  bool ignore_cache;
  int32_t slot_index;
  int32_t sample_rate;
  int32_t sub_sampling_factor;
};

struct qvdsp_runtime_params {
  int32_t sample_rate;
  int32_t block_size;
  int32_t num_inputs;
  int32_t num_outputs;
};

// One second-order section of the input equaliser.
struct qvdsp_biquad_coeffs {
  float a1;
  float a2;
  float b0;
  float b1;
  float b2;
};

struct qvdsp_gain_range {
  float min;
  float max;
  float step_size;
  char units[16];  // zero-filled after the text
};

struct qvdsp_channel_config_info {
  int32_t num_pre_buses;         // distinct group ids among the non-LFE inputs
  int32_t num_buses;             // the groups plus the LFE inputs
  int32_t num_non_lfe_channels;  // non-LFE inputs
  int32_t num_sub_woofers;       // outputs with channel id 2
};

struct qvdsp_section_info {
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t num_cells;
  int32_t type;
};

struct qvdsp_stimuli_watchdog_info {
  float progress;
  uint64_t current_channel_mask;
};

// Library-wide parameters.
struct qvdsp_lib_params {
  uint32_t cache_bank;   // memory region 0..7 of the filter caches' in-memory storage
  int32_t reserved0;
  int32_t cache_entries;  // entries of each filter cache, at most 48; <= 0 = not given
  int32_t reserved1;
  uint64_t cache_bytes;  // budget the entry count is derived from, at most 10,000,000; 0 = not given
  bool stimuli_watchdog_disabled;
  uint8_t reserved2[7];
};

// null = the built-in parameters {2, 0, 0, 0, 0, false}. 0, QVDSP_GENERAL_FAILURE when
// already initialised, QVDSP_INVALID_ARGUMENT (nothing changed) for a value out of range.
qvdsp_status qvdsp_lib_init(const qvdsp_lib_params* params);
// 0, or QVDSP_NOT_INITIALIZED.
qvdsp_status qvdsp_lib_terminate();
// The stored copy, or null before qvdsp_lib_init.
const qvdsp_lib_params* qvdsp_get_lib_params();

struct qvdsp_samplerate_limits_info {
  int32_t min_base_rate;
  int32_t max_base_rate;
  int32_t max_sample_rate;
};
const qvdsp_samplerate_limits_info* qvdsp_samplerate_limits();

// Logging: qvdsp_log, its levels and its callback (qvdsp_log/qvdsp_log.h, included above).

// ---------------------------------------------------------------------------------------
// Runtime instances.
//
// An instance is built twice through the allocator (a sizing pass, then the arena of the
// measured size) with the same arguments, then initialised with those same arguments.
// Nothing is locked, and nothing is allocated after creation. The memory belongs to the
// allocator's owner.
//
// Threads. One audio thread calls qvdsp_process (and whatever drives the processor of
// qvdsp_get_processor). The calls marked "control thread" below may run on any other
// thread while audio runs: they only write targets, flags and requests that the audio
// thread takes up at the start of a later block, and they never wait for it. Calls of
// one kind (the enables, one loader type, the stimulus calls) are made by one control
// thread at a time. No order of these calls is required: a group may be switched on
// before or after its first filter, a load may follow an enable, a refusal or another
// load at any distance, and a group whose lane holds no filter plays its empty state
// (its bypass, or silence) until a commit gives it one. "Set-up" calls run before audio
// starts, or while nothing else uses the instance. Before the first block the switches
// take control calls at once instead of handing them over, so the first qvdsp_process
// must not overlap a control call: make the calls before audio starts, or after its first
// block.

struct qvdsp;
struct nxdsp_processor;
struct qvdsp_filter_loader;
struct qvdsp_delay_gain;
struct qvdsp_input_eq;

// Most channels an instance takes on each side: the channel masks are 64 bits wide.
constexpr int32_t QVDSP_MAX_CHANNELS = 64;

// The checks qvdsp_alloc makes of a stream's sample rate and block size for config, with
// nothing allocated: QVDSP_SUCCESS exactly when qvdsp_alloc takes them (for channels it
// takes), else the status it refuses them with (QVDSP_LOAD_NOT_SUPPORTED for the rate;
// the config's own status for an invalid config; QVDSP_INVALID_ARGUMENT for a block size
// that is no power of 2, too large for the rate, not aligned to the sub-sampler's unit or
// too small for the live topology's processor at the base rate, such as an MRFIR's whose
// slowest layer needs 64 samples a block). The refusal's text is the last error.
qvdsp_status qvdsp_check_stream(const qvdsp_config* config, int32_t sample_rate, int32_t block_size);

// Failures are described in the allocator's error text. QVDSP_INVALID_ARGUMENT also for
// a null allocator, out pointer, config or io, and for more than QVDSP_MAX_CHANNELS
// inputs or outputs.
qvdsp_status qvdsp_alloc(nxdsp_allocator* allocator, qvdsp** instance, const qvdsp_config* config,
                         const qvdsp_io_config* io, int32_t sample_rate, int32_t stimuli_rate, int32_t block_size);
// Set-up. Needs the arguments given to qvdsp_alloc (QVDSP_INVALID_ARGUMENT otherwise); not
// while the audio thread runs the instance.
qvdsp_status qvdsp_init(qvdsp* instance, const qvdsp_config* config, const qvdsp_io_config* io,
                        int32_t sample_rate, int32_t stimuli_rate, int32_t block_size);
// Set-up, after the audio thread has stopped for good.
qvdsp_status qvdsp_destroy(qvdsp* instance);

// The user pointer is a plain field: set it at set-up; any thread may read it afterwards.
qvdsp_status qvdsp_set_user_data(qvdsp* instance, void* user);
qvdsp_status qvdsp_get_user_data(qvdsp* instance, void** user);
// Any thread: they read what the set-up fixed.
qvdsp_status qvdsp_runtime_parameters(qvdsp* instance, qvdsp_runtime_params* params);
qvdsp_status qvdsp_get_config(qvdsp* instance, qvdsp_config* config);
// The processor qvdsp_process drives (the reframer, when configured, else the instance);
// whoever processes it is the audio thread.
nxdsp_processor* qvdsp_get_processor(qvdsp* instance);

// Audio thread. One block: the nxdsp status code (0 = OK). A frame count other than the
// block size is refused (NXDSP_BLOCK_SIZE_ERROR) and leaves the outputs untouched; null
// arrays or entries read silence and write nowhere. A block that fails inside leaves
// silence. Requests of the control threads (enables, commits, a reset) are taken up at its
// start. With `output_clamping_enabled` every output sample is limited to [-1, 1] after
// `dsp_gain`, and a NaN or infinite sample becomes 0.
int32_t qvdsp_process(qvdsp* instance, const float* const* inputs, float* const* outputs, int32_t frames);
// Any thread; while audio runs, the figure as last published. Samples from an input to the
// output it becomes through the filter path: the reframer's frame, the sub-sampler's
// resampling, the room-correction lanes' processing and the latency word of the filter that
// plays (times the sub-sampling factor); the same figure with room correction on or off
// (its bypass delays by the lanes' latency and that word, and so does the full-rate band at
// 96 and 192 kHz). The word reports a delay the filter's taps hold; it adds none. In the
// full-rate band it counts once: a sub-sampler blob's cell delays, designed from the
// filter's own response, hold that delay already and the word is not added to them; the
// flat band (room correction off, or an instance not given a sub-sampler blob yet) is
// placed by the word. 0 while the instance is disabled and has no reframer.
// The figure leaves out the delays a caller sets per channel, which play on top of it: the
// output and input delay-gain processors' delays (qvdsp_delay_gain_set_delay, while their
// delay part is enabled) and bass control's section delays (the delay cells of its blob);
// a measuring application adds those of the channel it measures. The stimuli path does not
// go through the filters: while stimuli play, an output carries the generator's samples
// delayed by the reframer's frame only (0 without a reframer), whatever this figure says.
int32_t qvdsp_get_latency(qvdsp* instance);
// Control thread or audio thread: clears the signal state (histories, delay lines) below
// the instance switch. The work is handed to the audio thread, which does it at the start
// of its next block, before that block is processed; the crossfades' states are left as
// they are. 0 (QVDSP_INVALID_ARGUMENT for a null instance).
qvdsp_status qvdsp_reset(qvdsp* instance);

// Enable switches; each QVDSP_INVALID_ARGUMENT for a null instance or out pointer.
// Control thread. An enable records the state asked for and returns; the audio thread
// starts the fade towards it at its next block (a refused request is retried at the
// blocks after), so switching off and on again before a block does not fade at all.
// Room correction and bass control fade in only a lane that holds a filter; before the
// first commit an enabled group plays its empty state and fades the filter in when it
// arrives. Room correction's lanes are not fed while it is off, so an enable (or the
// commit that fades its single lane in) takes over nothing: the lane starts from rest and
// runs unheard for its filter's whole memory of the input (its taps and delays, its IIR
// sections' decay, its resamplers), at most 25 fades (about half a second), before the
// fade starts; the fade is then the crossfade of the bypass's (or silence's) steady output
// and the filter's (with two lanes a load made meanwhile waits for it). At 96 and 192 kHz
// the band above the base band takes the same fade: it moves between the flat band (the
// bypass's) and the sub-sampler blob's band (the filter's) sample by sample with the
// room-correction fade's gain, placed where the resampling puts the base band's samples,
// so the whole output is that crossfade, and it ends with the steady band's samples. The
// same holds for every fade between room correction's lanes and its bypass (a
// single-lane reload's fade-out and fade-in). Bass control and the input EQ come in the
// same way: a lane faded in from its bypass starts from rest and runs unheard until its
// sections have settled on the input (the slowest pole's decay, its delays), within the
// same bound. The filter path
// comes back in the same way when the instance is switched on (qvdsp_enable) or a
// stimulus ends: it is not fed meanwhile, and it runs unheard until its groups (input EQ,
// bass control, and the room-correction lane or that group's bypass, in series) and the
// sub-sampler's resampling and band have settled; an instance off from its first block
// first takes up, unheard, the enables its groups were given, so the warm-up is that of
// what will play. The sub-sampler's switch is driven at once (it answers
// QVDSP_GENERAL_FAILURE without a sub-sampler); switched on again, its band runs unheard
// for its cells' memory before its fade. The queries answer the state asked for (the
// sub-sampler's: whether it is, or is going, un-muted).
qvdsp_status qvdsp_enable(qvdsp* instance, bool on);
qvdsp_status qvdsp_is_enabled(qvdsp* instance, bool* on);
qvdsp_status qvdsp_drc_enable(qvdsp* instance, bool on);
qvdsp_status qvdsp_drc_is_enabled(qvdsp* instance, bool* on);
qvdsp_status qvdsp_eq_enable(qvdsp* instance, bool on);
qvdsp_status qvdsp_eq_is_enabled(qvdsp* instance, bool* on);
qvdsp_status qvdsp_bc_enable(qvdsp* instance, bool on);
qvdsp_status qvdsp_bc_is_enabled(qvdsp* instance, bool* on);
qvdsp_status qvdsp_sub_sampling_enable(qvdsp* instance, bool on);
qvdsp_status qvdsp_sub_sampling_is_enabled(qvdsp* instance, bool* on);

// The delay-gain processors around the main graph and the input EQ processor, or null
// when the configuration has none (or the instance has no filter path). Any thread; their
// setters are control-thread calls (their headers say how they reach the audio thread).
qvdsp_delay_gain* qvdsp_find_output_delay_gain(qvdsp* instance);
qvdsp_delay_gain* qvdsp_find_input_delay_gain(qvdsp* instance);
qvdsp_input_eq* qvdsp_get_input_eq(qvdsp* instance);

// Loader openers: 0, or QVDSP_CACHE_HIT with a loader in `*loader` (then write with no
// bytes until QVDSP_READY_TO_COMMIT, and commit). The loader belongs to the instance.
// Control thread, one per loader type at a time (an open while a load of the same type is
// in progress starts over). While audio runs a load never writes a lane that plays: with
// two lanes it writes the idle lane, with one lane the open asks the lane to fade out
// (at once during a fade-in, which turns round) and writes answer QVDSP_LOAD_NOT_READY,
// taking nothing, until it is muted, which takes at most a fade (20 ms rounded up to whole
// blocks) and a block after the switch is free. A switch still busy with a request (a
// commit or an enable no block has taken up yet) never refuses an open: the writes wait.
// A commit hands the switch to the audio thread (a crossfade, or the single lane's
// fade-in when the group is switched on) and returns without waiting for it; a cancel or
// a refused blob leaves the playing filter in its lane. With two lanes it plays on. With
// one lane the group the open faded out stays muted (its bypass, or silence) until its
// enable switch changes or a commit; room correction's bypass over a lane that still
// holds its filter keeps that filter's latency word, so the figure does not move. A lane
// the load had begun to rewrite plays the group's empty state until the next commit.
// Bass control with two lanes: a lane whose cells are those of the lane that plays (a
// reload of the same blob) continues its state, so the reload changes nothing; a lane of
// other cells runs unheard from rest until its sections have settled before the crossfade.
// Room correction with two lanes: the lane a commit brings in continues the input history
// of the lane that plays (FIIR, DRFIR and MRFIR alike), so a reload of the same filter
// changes nothing and a switch is the crossfade of the two filters' steady outputs. Parts
// whose state follows the incoming filter itself (the resamplers' interpolators after a
// DRFIR or MRFIR filter, IIR sections other than the playing ones, a full-rate DRFIR path
// whose input delays differ, an MRFIR layer whose delays differ) first run unheard until
// they settle, at most 25 fades (about half a second); a load made meanwhile waits for the
// switch. Two exceptions: an MRFIR lane whose resampler differs from the playing one's
// takes nothing over and comes in from rest, as after an enable; an input that the playing
// filter did not use starts from silence.
// A blob with a NaN or infinite coefficient (a tap, a section, a biquad, a gain, a
// resampler stage's coefficient, as scaled by its stage factor) is refused as a whole
// before the value reaches a processor, as any refused blob: QVDSP_CELL_HEADER_ERROR
// for room correction, QVDSP_INVALID_ARGUMENT for bass control and QVDSP_GENERAL_FAILURE
// for the sub-sampler, the statuses each gives other bad cell data. Finite values of any
// size load (16-bit packed taps always decode to finite values). A latency word above
// INT32_MAX is refused with QVDSP_LOAD_NOT_SUPPORTED, as one beyond the sub-sampler's
// delays is.
qvdsp_status qvdsp_bc_load_filter(qvdsp* instance, qvdsp_filter_loader** loader,
                                  const qvdsp_filter_metadata* metadata);
qvdsp_status qvdsp_drc_load_filter(qvdsp* instance, qvdsp_filter_loader** loader,
                                   const qvdsp_filter_metadata* metadata);
// The sub-sampler blob (at 96 and 192 kHz) is the band above the base band for the room
// correction that plays: one cell per channel, designed by the filter store from the
// filter's own response, its delay included. The base band ends near 15 kHz (the
// resampling's edge); the band carries the filter from there up, as long cells: half the
// configured full-rate taps of the live topology times the sub-sampling factor (1024 x the
// factor for 2048 FIIR taps, 2048 at 96 kHz and 4096 at 192 kHz; twice an MRFIR layer's
// 256 taps times the factor, 1024 and 2048), within 0.5 dB of the filter up to 20 kHz for a
// real correction filter at 2048 taps or in layers of 256. The design places each cell at
// the channel's full-rate content (where the filter's band from 15 kHz up is loudest),
// not at the response's largest sample, which a multi-rate filter's low layers can hold. The instance plays such a
// cell by zero-latency partitioned convolution in partitions of its block (at most 128 of
// them: a block shorter than a 128th of the band, below 32 for 4096 taps, holds 128 blocks
// of taps, and a longer cell is refused); a cell of up to 32 x the factor taps plays in the
// time domain, as before. A cell may carry up to 4096 taps, at most what the instance
// holds; the unheard warm-up of the instance's processing brought back in (after the
// stimuli, say) counts the longest cell the band holds. An instance never given one plays a flat
// band there (0 dB, placed by the playing filter's latency word), which follows no filter
// above the base band's edge: whoever loads a room-correction filter at these rates loads
// the sub-sampler blob designed for it too. A channel without a cell in the blob plays no
// band above the base band (a silent filter there), and a blob without cells (the blob the
// store converts for a filter silent there on every channel) empties the band. The band
// has two lanes of its own, whatever the groups have: a load writes the one that does not
// play (its writes answer QVDSP_LOAD_NOT_READY while a commit's crossfade still holds
// both), and its commit crosses the band over to it along a fade as long as room
// correction's, after the lane has run unheard for its cells' memory, so the band never
// drops and a reload of the same blob changes nothing. A cancelled, cut short or refused
// load leaves the band that plays playing. Once a blob is committed the flat default does
// not come back by itself.
qvdsp_status qvdsp_sub_sampling_load_filter(qvdsp* instance, qvdsp_filter_loader** loader,
                                            const qvdsp_filter_metadata* metadata);
// The loader operations (qvdsp_rt/loader.h declares them too), on the opening thread.
qvdsp_status qvdsp_filter_loader_write(qvdsp_filter_loader* loader, const void* data, uint64_t size,
                                       uint64_t* consumed);
qvdsp_status qvdsp_filter_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_filter_loader_cancel(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_filter_loader_invalidate(qvdsp_filter_loader* loader);

// Called on the committing thread after every successful commit; `type` 0 bass control,
// 1 room correction, 2 sub-sampler. Set it at set-up, before loads are made.
typedef void (*qvdsp_commit_callback)(void* user, uint32_t type, const qvdsp_filter_metadata* metadata);
qvdsp_status qvdsp_set_commit_callback(qvdsp* instance, qvdsp_commit_callback fn, void* user);

// The filter caches, by loader type (0..2): QVDSP_INVALID_ARGUMENT for another type,
// QVDSP_LOAD_NOT_SUPPORTED when that type has no cache. Control thread, never during a
// load of the same type (they share its cache); the audio thread does not use the caches.
qvdsp_status qvdsp_cache_validate(qvdsp* instance, uint32_t type);
qvdsp_status qvdsp_cache_get_num_entries(qvdsp* instance, uint32_t type, int32_t* n);
qvdsp_status qvdsp_cache_store(qvdsp* instance, uint32_t type, int32_t slot, uint64_t id, const void* data,
                               uint64_t size);

// Stimuli. Events reach the callback on the audio thread, inside qvdsp_process.
enum : int32_t {
  QVDSP_STIMULI_STARTED = 0,
  QVDSP_STIMULI_FINISHED = 1,
  QVDSP_STIMULI_CHANNEL_STARTED = 2,
  QVDSP_STIMULI_CHANNEL_FINISHED = 3,
  QVDSP_STIMULI_WATCHDOG_EXPIRED = 4,
};

struct qvdsp_stimuli_event {
  int32_t kind;
  int32_t channel;  // -1 when not about one channel
};

typedef void (*qvdsp_stimuli_callback)(void* user, const qvdsp_stimuli_event* event);

// Control thread. A programme handed over is taken up whole at the start of the next
// block; stop and the attenuations likewise take effect at a block boundary.
// Each answers QVDSP_OFF_LINE for a null instance, QVDSP_INVALID_ARGUMENT for bad
// arguments and QVDSP_GENERAL_FAILURE when the programme or the path switch is refused.
// `channels` null = every output in order, then output 0 once more.
qvdsp_status qvdsp_stimuli_start(qvdsp* instance, qvdsp_stimuli_callback callback, void* user,
                                 const int32_t* channels, int32_t count);
qvdsp_status qvdsp_stimuli_overlapped_start(qvdsp* instance, qvdsp_stimuli_callback callback, void* user,
                                            int32_t sweep_len, const int32_t* channels, const int32_t* offsets,
                                            int32_t count, float start_freq);
qvdsp_status qvdsp_stimuli_level_cal_start(qvdsp* instance, int32_t channel);
qvdsp_status qvdsp_stimuli_watchdog(qvdsp* instance, qvdsp_stimuli_watchdog_info* info);
qvdsp_status qvdsp_stimuli_set_channel_atten(qvdsp* instance, int32_t channel, float atten_db);
qvdsp_status qvdsp_stimuli_get_channel_atten(qvdsp* instance, int32_t channel, float* atten_db);
qvdsp_status qvdsp_stimuli_stop(qvdsp* instance);
