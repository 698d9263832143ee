// The runtime's shared description of its processing: channel figures, the section list,
// supported rates with the parameters that size the room-correction processors, and the
// record of a replaceable filter group with its once-per-block update.
//
// The queries are pure functions of their arguments. An input is LFE exactly when its
// group id equals QVDSP_LFE_GROUP (ids such as 0x10001 are ordinary groups). A group's
// `enabled` flag is written by control threads and read by the audio thread at its next
// update (release/acquire); `state` belongs to the audio thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/processor.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/qvdsp.h"

constexpr int32_t QVDSP_SUBWOOFER_OUTPUT = 2;

enum : int32_t {
  QVDSP_SECTION_IIR = 1,
  QVDSP_SECTION_DELAY_GAIN = 2,
  QVDSP_SECTION_ROOM_CORRECTION = 3,
  QVDSP_SECTION_INPUT_EQ = 4,
  QVDSP_SECTION_INPUT_DELAY_GAIN = 5,
};

// Lane groups of an instance, by number.
enum : int32_t {
  QVDSP_GROUP_BASS_CONTROL = 0,
  QVDSP_GROUP_ROOM_CORRECTION = 1,
  QVDSP_GROUP_SUB_SAMPLER = 2,
};

struct qvdsp_rate_params {
  int32_t fft_size;          // next power of two at or above 2 x block size
  int32_t num_taps[2];       // DRFIR: low, high; FIIR and MRFIR: fiir.max_num_fir_taps twice
  int32_t num_iir_sections;  // fiir.max_num_iir_sections
  int32_t base_rate_div_50;  // base rate / 50
  int32_t decimation;        // d: sample rate / d is the base rate
  int32_t base_rate;
  bool supported;            // rate and block size both supported
};

// Fills `params` (when given) and answers whether the rate and block size are supported:
// 32 to 48 kHz, 64 to 96 kHz and 128 to 192 kHz, blocks a power of two up to 8192 x d.
bool qvdsp_samplerate_params(const qvdsp_config* config, int32_t sample_rate, int32_t block_size,
                             qvdsp_rate_params* params);

qvdsp_status qvdsp_get_channel_config_info(const qvdsp_io_config* io, qvdsp_channel_config_info* info);
qvdsp_status qvdsp_get_number_of_sections(const qvdsp_config* config, int32_t* n);
qvdsp_status qvdsp_get_section_info(int32_t index, const qvdsp_config* config, const qvdsp_io_config* io,
                                    qvdsp_section_info* info);
// Index of the first section of `type`, or -1.
int32_t qvdsp_find_section_by_type(const qvdsp_config* config, const qvdsp_io_config* io, int32_t type);

// The taps of a band cell the design cuts at `sample_rate` and the loaded bank holds: half
// the full-rate span of the live topology's filter (the FIIR taps, a DRFIR cell's full-rate
// taps, four times an MRFIR layer's taps; at most 2048) times the decimation, at least 16
// x it: 1024 x decimation for 2048 taps, 512 x decimation for MRFIR layers of 256, what a
// real correction filter's band needs to follow the filter within 0.5 dB up to 20 kHz. 0 at base rates and rates the runtime does not support.
int32_t qvdsp_subsamp_band_taps(const qvdsp_config* config, int32_t sample_rate);
// The same at decimation `d` (2 or 4).
int32_t qvdsp_subsamp_band_taps_at(const qvdsp_config* config, int32_t d);

// A replaceable filter group: lanes behind a crossfade switch.
struct qvdsp_group {
  nxdsp_processor* lanes[2];
  nxdsp_xfade* xfade;
  nxdsp_processor* extra;  // e.g. the bass-control group's bypass processor
  std::atomic<uint32_t> state;  // 0..4
  std::atomic<bool> enabled;
  // Groups whose lanes are loaded with filters: a lane without a filter (never loaded, or
  // being rewritten, or left by a load that did not commit) is never faded in; the group
  // plays its empty state (its bypass, or silence) until a commit fills its active lane.
  // `filled` has one bit per lane; the loaders write it on a control thread, the group
  // update reads it on the audio thread.
  bool needs_filter;
  std::atomic<uint32_t> filled;
  // One lane: a load that muted the switch has committed. Set by the loader on a control
  // thread, taken (exchanged) by the group update on the audio thread, which fades the lane
  // in once it is muted and holds its filter while the group is on (also when the group
  // was switched off and on again before its update saw the commit).
  std::atomic<bool> resume;
};

enum : uint32_t {
  QVDSP_GROUP_STATE_START = 0,
  QVDSP_GROUP_STATE_OFF = 1,
  QVDSP_GROUP_STATE_TURNING_ON = 2,
  QVDSP_GROUP_STATE_TURNING_OFF = 3,
  QVDSP_GROUP_STATE_ON = 4,
};

void qvdsp_group_init(qvdsp_group* group, nxdsp_xfade* xfade, uint32_t state, bool enabled);
void qvdsp_group_set_enabled(qvdsp_group* group, bool enabled);
// Marks the group as one whose lanes need a filter before they play; none has one yet.
// At set-up, before audio runs.
void qvdsp_group_expect_filters(qvdsp_group* group);
// Control side: whether `lane` holds a filter that may play.
void qvdsp_group_set_lane_filled(qvdsp_group* group, int32_t lane, bool filled);
// Whether the lane may play: true for groups that do not need filters.
bool qvdsp_group_lane_filled(const qvdsp_group* group, int32_t lane);
bool qvdsp_group_is_enabled(const qvdsp_group* group);
// Control side, one lane: a load committed; the group plays the lane when it is on (see
// `resume`). `on` false withdraws that (a new load is opening).
void qvdsp_group_resume(qvdsp_group* group, bool on);
// Once per block on the audio thread, before the group's processing: starts at most one
// fade towards the requested on/off; a request the switch refuses is retried next block.
void qvdsp_group_update(qvdsp_group* group);
