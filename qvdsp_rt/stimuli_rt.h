// The runtime stimuli processor (type 1012): plays the measurement stimuli of an instance
// (sweeps one channel after another, overlapped sweeps, level calibration), shapes each
// channel, ramps per-channel attenuation, counts a short silence before each start, runs
// the watchdog and reports events.
//
// It is lane 1 of the instance's path switch (a two-lane crossfade whose lane 0 is the
// normal processing). Playing a stimulus selects lane 1, stopping or an expired watchdog
// selects lane 0.
//
// Threads: the stimulus calls run on control threads (serialised among themselves by a
// control-side mutex), `process` and `qvdsp_stimuli_processor_begin_block` on the audio
// thread, which never locks, allocates or logs. A programme (sequencer, its generators,
// callback, silence) is built whole in a slot the audio thread does not use and handed
// over through a three-slot exchange; the audio thread takes the newest one up at the
// start of a block, so a block never plays half of one programme and half of another, and
// a refused programme leaves the playing one untouched. Lane switches are asked for only
// by the audio thread, when the switch can take them, so a start or a stop given while the
// switch is still busy with an earlier one is carried out as soon as it is free instead of
// being lost. Progress is published by the audio thread after every block; a programme
// not yet taken up reports its own starting progress. Watchdog feeds and attenuation
// targets are atomics taken up at the start of the next block.
//
// A stopped processor plays silence while the switch fades it out (a stopped sequencer
// would otherwise start its programme again from the beginning), and its callback hears the
// channels that were playing finish. Level calibration reports progress 0 with the mask of
// its channel.
//
// Events (qvdsp_stimuli_event) reach the callback on the audio thread, inside `process`.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"
#include "nxdsp/stimuli.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/bass_control.h"
#include "qvdsp_rt/qvdsp.h"

enum {
  QVDSP_STIMULI_SLOTS = 3,
  QVDSP_STIMULI_SHAPING_SECTIONS = 2,
  QVDSP_STIMULI_SHAPED_CHANNEL_ID = 3,    // output id that gets the two-section shaping filter
  QVDSP_STIMULI_SUB_WOOFER_ID = 2,        // output id calibrated with the low sweep
  QVDSP_STIMULI_WATCHDOG_SECONDS = 2,
};

enum : int32_t {
  QVDSP_STIMULI_PROGRAMME_NONE = 0,       // nothing played since init
  QVDSP_STIMULI_PROGRAMME_SEQUENCE = 1,   // start or overlapped start: ends at progress 1.0
  QVDSP_STIMULI_PROGRAMME_CONTINUOUS = 2, // level calibration: never ends
  QVDSP_STIMULI_PROGRAMME_STOP = 3,       // silence, lane 0
};

// One slot of the exchange: everything a programme plays with.
struct qvdsp_stimuli_programme {
  int32_t kind;
  int32_t silence;  // samples of silence before the first sample
  qvdsp_stimuli_callback callback;
  void* user;
  uint32_t generation;
  nxdsp_stimuli* sequencer;
  nxdsp_stimuli_generator** sweeps;  // one per channel
  nxdsp_stimuli_generator* level_sweep;
  nxdsp_stimuli_generator* level_noise;
};

struct qvdsp_stimuli_processor {
  nxdsp_processor base;  // type 1012
  int32_t num_channels;
  int32_t created_channels;
  int32_t created_block_size;
  int32_t sample_rate;
  int32_t stimuli_rate;
  int32_t block_size;
  int32_t* channel_ids;  // output ids of the channel description
  bool watchdog_disabled;
  nxdsp_xfade* lane_switch;  // null: no lane switching (always audible)
  qvdsp_iir_bank* shaping_bank;

  qvdsp_stimuli_programme slots[QVDSP_STIMULI_SLOTS];
  // Slot index, with QVDSP_STIMULI_FRESH set while it holds a programme not yet taken up.
  std::atomic<int32_t> middle;

  // Control side (under control_lock).
  std::mutex control_lock;
  int32_t back;                           // the slot being written
  nxdsp_log_sweep_config sweep_config;    // of the channel sweeps of a plain start
  qvdsp_stimuli_callback last_callback;   // of the latest programme, kept by a stop
  void* last_user;
  uint32_t generation;                    // of the latest programme handed over
  nxdsp_stimuli_progress handed_progress; // its progress before it has played

  // Published by the audio thread (seqlock: odd while written).
  std::atomic<uint32_t> progress_sequence;
  std::atomic<uint32_t> progress_generation;
  std::atomic<int32_t> progress_total;
  std::atomic<float> progress_value;
  std::atomic<uint64_t> progress_mask;

  std::atomic<uint32_t> watchdog_feeds;   // counted up by each watchdog call
  std::atomic<float>* target_gain;        // per channel

  // Audio thread only.
  int32_t front;  // the slot playing
  uint32_t feeds_seen;
  qvdsp_stimuli_callback callback;
  void* user;
  int64_t frames_since_start;  // 64 bits: a fed calibration may play for days
  int64_t frames_at_last_watchdog;
  int32_t silence_countdown;
  bool expired;   // the watchdog has switched the stimulus off
  float* current_gain;  // per channel
  nxdsp_stimuli_progress last_progress;  // progress starts at -1.0
  float** scratch;  // one block per channel (scratch memory)
};

constexpr int32_t QVDSP_STIMULI_FRESH = 0x100;

// Both allocator passes; failures are recorded on the allocator. The figures are the
// largest the processor will be initialised with (outputs of `io`, at most 64).
void qvdsp_stimuli_processor_create(nxdsp_allocator* allocator, qvdsp_stimuli_processor** out,
                                    int32_t sample_rate, int32_t block_size, const qvdsp_config* config,
                                    const qvdsp_io_config* io);
// Not while the audio thread runs the processor. `instance` is kept for nothing but
// symmetry with the instance's other parts and may be null; the path switch is given with
// qvdsp_stimuli_processor_set_switch. Returns 0, NXDSP_INVALID_ARGUMENT (bad figures, a
// shaped channel at a rate outside 32000..192000, a sweep option the generator refuses)
// or the failure of a generator or the sequencer. Idle afterwards: nothing plays, no
// callback, attenuation 0 dB, progress 0.
int32_t qvdsp_stimuli_processor_init(qvdsp_stimuli_processor* p, qvdsp* instance, int32_t sample_rate,
                                     int32_t stimuli_rate, int32_t block_size, const qvdsp_config* config,
                                     const qvdsp_io_config* io);
// The crossfade whose lane 1 is this processor (null = none). Set before processing starts.
int32_t qvdsp_stimuli_processor_set_switch(qvdsp_stimuli_processor* p, nxdsp_xfade* lane_switch);
// Audio thread, at the start of every block of the instance, before the path switch is
// processed: takes up a new programme and asks the switch for the lane it should play.
// Without it no lane is ever switched (process alone still takes programmes up).
void qvdsp_stimuli_processor_begin_block(qvdsp_stimuli_processor* p);

// The stimulus calls: each answers QVDSP_OFF_LINE for a null processor,
// QVDSP_INVALID_ARGUMENT for bad arguments and QVDSP_GENERAL_FAILURE for a programme the
// sequencer refuses (the playing programme then goes on unchanged).
qvdsp_status qvdsp_stimuli_processor_start(qvdsp_stimuli_processor* p, qvdsp_stimuli_callback callback, void* user,
                                           const int32_t* channels, int32_t count);
qvdsp_status qvdsp_stimuli_processor_overlapped_start(qvdsp_stimuli_processor* p, qvdsp_stimuli_callback callback,
                                                      void* user, int32_t sweep_len, const int32_t* channels,
                                                      const int32_t* offsets, int32_t count, float start_freq);
qvdsp_status qvdsp_stimuli_processor_level_cal_start(qvdsp_stimuli_processor* p, int32_t channel);
qvdsp_status qvdsp_stimuli_processor_watchdog(qvdsp_stimuli_processor* p, qvdsp_stimuli_watchdog_info* info);
qvdsp_status qvdsp_stimuli_processor_set_channel_atten(qvdsp_stimuli_processor* p, int32_t channel, float atten_db);
qvdsp_status qvdsp_stimuli_processor_get_channel_atten(qvdsp_stimuli_processor* p, int32_t channel, float* atten_db);
qvdsp_status qvdsp_stimuli_processor_stop(qvdsp_stimuli_processor* p);
