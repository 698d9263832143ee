// The runtime instance record (processor type 1003) behind the public qvdsp API.
//
// From the top: the reframer (when configured), the instance processor with the block
// rules of qvdsp_process (frame count, missing buffers, LFE gain, output gain, clamping),
// the instance switch (one lane, pass-through bypass, one-block fade) held in a group
// record, the path switch (lane 0 the filter path or, for a stimuli-only instance,
// silence; lane 1 the stimuli), then the filter path itself. The instance owns one loader
// per type and their caches, and answers the loaders' group lookups as their host.
//
// Everything is placed by qvdsp_alloc (twice, sizing then arena) and set up by
// qvdsp_init; the audio thread runs qvdsp_process without allocating, locking or logging.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/multichannel.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/bc_loader.h"
#include "qvdsp_rt/drfir_rc.h"
#include "qvdsp_rt/fiir_rc.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/main_graph.h"
#include "qvdsp_rt/mrfir_rc.h"
#include "qvdsp_rt/qvdsp.h"
#include "qvdsp_rt/stimuli_rt.h"
#include "qvdsp_rt/subsampler.h"
#include "qvdsp_rt/topology.h"

// +10 dB, the gain of an LFE input when `lfe_add_10db_gain` is on.
constexpr float QVDSP_LFE_GAIN = 3.1622777f;

struct qvdsp {
  nxdsp_processor base;  // type 1003
  qvdsp_config config;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t sample_rate;
  int32_t block_size;
  float* zero;   // block_size zeros, read in place of a missing input
  float* spare;  // block_size floats, written in place of a missing output
  uint64_t lfe_mask;  // bit i: input i is LFE and raised by 10 dB
  const float** in_ptrs;
  float** out_ptrs;
  float** lfe_buffers;  // per input; null for an input that is not raised

  nxdsp_passthrough* silence;  // lane 0 of the path switch with `stimuli_only`
  qvdsp_subsamp_processor* subsampler;  // the filter path; null with `stimuli_only`
  qvdsp_main_graph* graph;              // the sub-sampler's; null with `stimuli_only`
  qvdsp_stimuli_processor* stimuli;  // lane 1 of the path switch
  nxdsp_xfade* path_switch;
  nxdsp_xfade* instance_switch;
  nxdsp_passthrough* bypass;
  qvdsp_group instance_group;
  nxdsp_processor* reframer;  // null without `use_reframer`
  nxdsp_processor* top;

  qvdsp_loader_host host;
  qvdsp_bc_loader* bc_loader;       // with bass_control_topology 1
  qvdsp_fiir_loader* fiir_loader;   // by live_topology, one of the three
  qvdsp_drfir_loader* drfir_loader;
  qvdsp_mrfir_loader* mrfir_loader;
  qvdsp_subsamp_loader* ss_loader;  // null with `stimuli_only`
  qvdsp_filter_cache* caches[QVDSP_NUM_LOADER_TYPES];  // null = no cache of that type
  int32_t cache_entries[QVDSP_NUM_LOADER_TYPES];
  uint64_t cache_entry_size[QVDSP_NUM_LOADER_TYPES];

  void* user;
  // Set by qvdsp_reset on any thread; the audio thread resets the graph below the instance
  // switch at the start of its next block (the lanes' histories are its own).
  std::atomic<bool> reset_pending;

  // The creation arguments, which qvdsp_init must repeat.
  int32_t stimuli_rate;
  int32_t input_ids[QVDSP_MAX_CHANNELS];
  int32_t output_ids[QVDSP_MAX_CHANNELS];
};

// The rate factor between the instance and its main graph (1, 2 or 4).
int32_t qvdsp_instance_decimation(const qvdsp* instance);
