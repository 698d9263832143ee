// Writers of the runtime filter blobs, the default blobs and their sizes.
//
// A blob is the content of persistent region 2 of an allocator, in allocation order; every
// writer appends its item there as zero-filled persistent memory and fills it. Run the same
// writing code on a sizing allocator (its region-2 size is the blob length) and then on an
// arena built from it (its region-2 base holds the bytes). Writers place every item with
// an alignment of 1 whatever the allocator's own alignment (they lower it for the one
// allocation and restore it), so items follow each other without padding: an odd-length
// array of packed 16-bit taps is followed directly by the next item, and the lengths the
// sizing pass records are exact. On the sizing pass nothing is copied (the allocator hands
// out its guard area).
//
// Every writer returns an nxdsp status: 0, NXDSP_NO_MEMORY, or the refusal named with it.
// Counts are refused when negative, before anything is appended. Null coefficient or tap
// pointers write zero content, except null biquads of a bass-control IIR cell, which write
// identity biquads {0, 0, 1, 0, 0}. All values are little-endian.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/qvdsp.h"

enum : uint32_t {
  QVDSP_BLOB_FIIR = 0,
  QVDSP_BLOB_DRFIR = 1,
  QVDSP_BLOB_MRFIR = 2,
};

enum : uint32_t {
  QVDSP_BC_KIND_IIR = 0,
  QVDSP_BC_KIND_DELAY_GAIN = 1,
};

// Bass-control blob.
int32_t qvdsp_filter_writer_bc_header(nxdsp_allocator* a, int32_t num_sections);
int32_t qvdsp_filter_writer_bc_section(nxdsp_allocator* a, uint32_t kind, uint32_t index, int32_t num_cells);
// `biquads`: n x {a1, a2, b0, b1, b2}.
int32_t qvdsp_filter_writer_bc_iir_cell(nxdsp_allocator* a, uint32_t cell, uint32_t input, uint32_t output,
                                        const float* biquads, int32_t n);
int32_t qvdsp_filter_writer_bc_dg_cell(nxdsp_allocator* a, uint32_t cell, uint32_t input, uint32_t output,
                                       int32_t delay, float gain);

// Sub-sampler blob (version 2).
int32_t qvdsp_filter_writer_subsamp_header(nxdsp_allocator* a, int32_t num_cells);
int32_t qvdsp_filter_writer_subsamp_cell(nxdsp_allocator* a, uint32_t input, uint32_t output, int32_t delay,
                                         const float* taps, int32_t ntaps);

// Room-correction blobs, through a writer context filled by the opening call.
struct qvdsp_filter_writer {
  nxdsp_allocator* allocator;
  uint32_t type;
  uint32_t version;
};

int32_t qvdsp_filter_writer_init(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t type, uint32_t version,
                                 uint32_t latency, int32_t num_cells);
int32_t qvdsp_filter_writer_open_rc(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t type, uint32_t latency,
                                    int32_t num_cells);
// `sections`: nsos x {a1, a2, b0, b1}.
int32_t qvdsp_filter_writer_fiir_cell(qvdsp_filter_writer* w, uint32_t channel, const float* taps, int32_t ntaps,
                                      const float* sections, int32_t nsos);
int32_t qvdsp_filter_writer_drfir_cell(qvdsp_filter_writer* w, uint32_t cell, uint32_t input, uint32_t output,
                                       int32_t high_delay, const float* low_taps, int32_t n_low,
                                       const float* high_taps, int32_t n_high);
int32_t qvdsp_filter_writer_open_mrfir_version(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t version,
                                               uint32_t latency, uint32_t num_factors, uint32_t num_layers);
int32_t qvdsp_filter_writer_open_mrfir(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t latency,
                                       uint32_t num_factors, uint32_t num_layers);
int32_t qvdsp_filter_writer_mrfir_factor(qvdsp_filter_writer* w, uint32_t factor, uint32_t kind, int32_t num_stages);
int32_t qvdsp_filter_writer_mrfir_iir_stage(qvdsp_filter_writer* w, uint32_t stage_index, uint32_t stage_factor,
                                            const float* biquads, int32_t n);
int32_t qvdsp_filter_writer_mrfir_fir_stage(qvdsp_filter_writer* w, uint32_t stage_index, uint32_t stage_factor,
                                            const float* taps, int32_t n);
int32_t qvdsp_filter_writer_mrfir_layer(qvdsp_filter_writer* w, uint32_t layer_idx, int32_t flag, int32_t delay,
                                        int32_t num_cells);
// format 0: f32 taps; 1 or 2: packed taps (version 2 writers only).
int32_t qvdsp_filter_writer_mrfir_cell(qvdsp_filter_writer* w, uint32_t cell_idx, uint32_t input, uint32_t output,
                                       int32_t cell_delay, uint32_t format, const float* taps, int32_t ntaps);

// Default blobs (the largest the configuration admits) and their sizes in bytes (0 when
// the blob cannot be written).
int32_t qvdsp_write_default_bc_filter(nxdsp_allocator* a, const qvdsp_config* config, const qvdsp_io_config* io);
int32_t qvdsp_write_default_live_filter(nxdsp_allocator* a, const qvdsp_config* config, const qvdsp_io_config* io);
int32_t qvdsp_write_default_sub_sampling_filter(nxdsp_allocator* a, void* context, const qvdsp_io_config* io,
                                                int32_t sub_sampling_factor);
uint64_t qvdsp_bc_filter_max_size(const qvdsp_config* config, const qvdsp_io_config* io);
uint64_t qvdsp_live_filter_max_size(const qvdsp_config* config, const qvdsp_io_config* io);
uint64_t qvdsp_sub_sampling_filter_max_size(const qvdsp_config* config, const qvdsp_io_config* io,
                                            int32_t sub_sampling_factor);
