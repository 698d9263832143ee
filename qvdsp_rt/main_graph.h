// The main graph (type 1001): input EQ, bass control and room correction, each a
// replaceable group behind a crossfade switch, chained in that order (the first two only
// when the configuration has them).
//
// Every group starts muted to its bypass (or to silence where it has none), in state 0
// and not enabled: after a set-up the graph passes the signal through until a group is
// enabled (the room correction's bypass with its lanes' latency, so that switching it on
// or off keeps the time base), and a group whose filter was cleared by the set-up plays its unloaded state
// until a filter is loaded again. Once per block, before the chain runs, each group takes
// up its requested on/off state (one fade at a time). Enables are written by control
// threads; nothing is locked and nothing is allocated after creation.
#pragma once

#include <cstdint>

#include "nxdsp/chain.h"
#include "nxdsp/multichannel.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/aligned_bypass.h"
#include "qvdsp_rt/bass_control.h"
#include "qvdsp_rt/drfir_rc.h"
#include "qvdsp_rt/fiir_rc.h"
#include "qvdsp_rt/mrfir_rc.h"
#include "qvdsp_rt/input_eq.h"
#include "qvdsp_rt/rc_container.h"
#include "qvdsp_rt/rc_take_over.h"
#include "qvdsp_rt/topology.h"

enum : int32_t { QVDSP_GROUP_INPUT_EQ = 3, QVDSP_MAIN_GRAPH_GROUPS = 4 };

// A stretch of memory that a lane's creation took from one region of the arena.
struct qvdsp_memory_span {
  const uint8_t* begin;
  uint64_t bytes;
};

struct qvdsp_main_graph {
  nxdsp_processor base;
  nxdsp_chain* chain;
  qvdsp_group groups[QVDSP_MAIN_GRAPH_GROUPS];  // by group index; 2 (sub-sampler) unused here
  bool has_group[QVDSP_MAIN_GRAPH_GROUPS];
  qvdsp_input_eq* eq;
  qvdsp_bc_processor* bc[2];
  qvdsp_bc_bypass* bc_bypass;
  qvdsp_rc_container* rc[2];
  nxdsp_passthrough* eq_bypass;
  qvdsp_aligned_bypass* rc_bypass;  // null without `drc_bypass_processor_enabled`; plays with the lanes' latency
  int32_t num_lanes;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t rc_inputs;
  int32_t fade_length;  // samples, whole blocks
  // Set up by a part whose own switch crosses over together with room correction's (the
  // sub-sampler's band): the least a room-correction lane brought in runs unheard before its
  // fade, in samples, asked on the audio thread as the lane comes in; null asks nothing.
  int32_t (*rc_warm_up_floor)(void* context);
  void* rc_warm_up_floor_context;
  // Where each room-correction lane's persistent memory lies (empty when the graph was not
  // placed by an arena allocator). A load writes a lane on a control thread, so the lane a
  // commit brings in is cold in this core's caches: before its crossfade starts, the audio
  // thread reads it in, `rc_warm_share` bytes per block, `rc_warmed` so far (audio thread).
  qvdsp_memory_span rc_memory[2][NXDSP_NUM_REGIONS];
  uint64_t rc_warm_share;
  uint64_t rc_warmed;
  uint64_t rc_warm_sum;  // what the reads saw, kept so that they are not left out
};

// 20 ms at `sample_rate`, rounded up to whole blocks.
int32_t qvdsp_main_graph_fade_length(int32_t sample_rate, int32_t block_size);

// The largest latency word (samples at `sample_rate`) that the room-correction bypass and
// the full-rate band can delay by: the longer of 200 ms and the longest filter a lane
// holds. A larger word plays delayed by this much only.
int32_t qvdsp_rc_max_latency_word(const qvdsp_config* config, int32_t sample_rate);
// The latency word of the room-correction lane that plays (0 without room correction).
int32_t qvdsp_main_graph_latency_word(const qvdsp_main_graph* graph);

// Failures are recorded on the allocator ("Config resampler type error", "samplerate (%d)
// not supported", ...). The graph is initialised for the figures given.
void qvdsp_main_graph_create(nxdsp_allocator* allocator, qvdsp_main_graph** graph, const qvdsp_config* config,
                             const qvdsp_io_config* io, int32_t sample_rate, int32_t block_size);
// Sets every processor up again for the figures and mutes every group (state 0, not
// enabled). Not while the audio thread runs the graph. NXDSP_INVALID_ARGUMENT (0x1003)
// when the room correction cannot map the channels.
int32_t qvdsp_main_graph_init(qvdsp_main_graph* graph, const qvdsp_config* config, const qvdsp_io_config* io,
                              int32_t sample_rate, int32_t block_size);
// The group of that index (0 bass control, 1 room correction, 3 input EQ), or null.
qvdsp_group* qvdsp_main_graph_group(qvdsp_main_graph* graph, int32_t index);
