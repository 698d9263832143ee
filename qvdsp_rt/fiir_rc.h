// FIIR room correction: the FIIR processor that a lane's room-correction container
// (rc_container.h) holds (per channel a FIR part followed by parallel second-order
// sections), and the FIIR form of the "rc" loader.
//
// The loader writes into the container of the lane that is not playing, one item of the
// blob per write, and hands the lane to the audio thread at commit. Channels may arrive in
// any order; channels of the lane that the blob leaves out are cleared at commit, so no
// part of an earlier filter plays under the new one. A refused item leaves the playing
// filter as it was; only cancel follows. A cancel after cells were written leaves that lane
// cleared (silent, and able to play), since the old filter there is no longer whole.
// Nothing here allocates after creation.
#pragma once

#include <cstdint>

#include "nxdsp/fiir.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/qvdsp.h"
#include "qvdsp_rt/rc_container.h"

// The FIIR room-correction processor (type 1008).
struct qvdsp_fiir_rc_processor {
  nxdsp_processor base;
  nxdsp_fiir* inner;
  int32_t max_taps;
  int32_t max_sections;
  int32_t num_channels;
};

// "samplerate (%d) not supported" on the allocator for a rate or block size the runtime
// does not support.
// Whether the processor can be made for `config` at this rate and block size, whatever its
// channels: the part of the creator's checks that a stream decides.
bool qvdsp_fiir_rc_stream_supported(const qvdsp_config* config, int32_t sample_rate, int32_t block_size);
void qvdsp_fiir_rc_processor_create(nxdsp_allocator* allocator, qvdsp_fiir_rc_processor** processor,
                                    const qvdsp_config* config, int32_t channels, int32_t sample_rate,
                                    int32_t block_size);
int32_t qvdsp_fiir_rc_processor_configure(qvdsp_fiir_rc_processor* processor, const qvdsp_config* config,
                                          int32_t channels, int32_t sample_rate, int32_t block_size);
// `sections`: nsos x {a1, a2, b0, b1}.
int32_t qvdsp_fiir_rc_processor_set_cell(qvdsp_fiir_rc_processor* processor, int32_t channel, const float* taps,
                                         int32_t ntaps, const float* sections, int32_t nsos);
int32_t qvdsp_fiir_rc_processor_commit(qvdsp_fiir_rc_processor* processor);

struct qvdsp_fiir_limits {
  int32_t max_taps;
  int32_t max_sections;
};

enum : int32_t {
  QVDSP_FIIR_LOAD_IDLE = 0,
  QVDSP_FIIR_LOAD_HEADER,
  QVDSP_FIIR_LOAD_CELL_HEADER,
  QVDSP_FIIR_LOAD_TAPS,
  QVDSP_FIIR_LOAD_SECTIONS,
  QVDSP_FIIR_LOAD_COMPLETE,
};

enum { QVDSP_FIIR_MAX_CELLS = 64 };

struct qvdsp_fiir_loader {
  qvdsp_filter_loader head;
  int32_t state;
  uint64_t filled;
  uint32_t header[4];       // version, type, latency, number of cells
  int32_t cell_header[3];   // channel, ntaps, nsos
  uint64_t channel_mask;
  float* taps;              // max_taps floats
  float* sections;          // max_sections x 4 floats
  qvdsp_fiir_limits created;
  qvdsp_fiir_limits limits;
  qvdsp_rc_container* lanes[2];  // inner: qvdsp_fiir_rc_processor
  qvdsp_rc_container* target;
  qvdsp_lane_load lane;
};

void qvdsp_fiir_loader_create(nxdsp_allocator* allocator, qvdsp_fiir_loader** loader, const qvdsp_fiir_limits* limits);
// Limits above those of creation: NXDSP_INVALID_ARGUMENT.
int32_t qvdsp_fiir_loader_set_limits(qvdsp_fiir_loader* loader, const qvdsp_fiir_limits* limits);
// Binds the loader to its host and the containers of the room-correction group's lanes.
void qvdsp_fiir_loader_bind(qvdsp_fiir_loader* loader, qvdsp_loader_host* host, qvdsp_rc_container* lane0,
                            qvdsp_rc_container* lane1);
// Opens a load into the idle lane (lane failures as they come), then the cache step (null
// cache: no cache).
int32_t qvdsp_fiir_loader_open(qvdsp_fiir_loader* loader, const qvdsp_filter_metadata* metadata,
                               qvdsp_filter_cache* cache, qvdsp_filter_loader** out);
qvdsp_status qvdsp_fiir_loader_write(qvdsp_filter_loader* loader, const uint8_t* data, uint64_t size,
                                     uint64_t* consumed);
qvdsp_status qvdsp_fiir_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_fiir_loader_cancel(qvdsp_filter_loader* loader);
