// Runtime filter blob writers and the default blobs.
#include "qvdsp_rt/filter_writer.h"

#include <cstring>

#include "nxdsp/vec.h"
#include "qvdsp_rt/topology.h"

namespace {

// Stores the word lowest byte first by shifting, so the blob is little-endian on any host and p
// needs no alignment: 0x00000102 becomes 02 01 00 00.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies the bit pattern through memcpy, which avoids aliasing trouble, and shares the byte order
// of put_u32: 1.0f is 0x3f800000 and is stored as 00 00 80 3f.
void put_f32(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_u32(p, bits);
}

// Appends `bytes` zeroed bytes directly behind the previous item; null on the sizing pass
// (nothing may be written there) and when nothing was asked for.
int32_t append(nxdsp_allocator* a, size_t bytes, uint8_t** where) {
  *where = nullptr;
  // Writers that don't test the allocator themselves rely on this check for their error.
  if (!a) return NXDSP_INVALID_ARGUMENT;
  if (bytes == 0) return NXDSP_OK;
  const uint64_t alignment = a->alignment;
  // Alignment 1 makes items sit back to back, since a reader of the blob has no way to know about
  // padding. The allocator's own alignment is put back before the result is tested, so a failed
  // allocation doesn't leave it changed.
  a->alignment = 1;
  void* p = nxdsp_alloc(a, NXDSP_ALLOC_PERSISTENT, bytes, 1, NXDSP_DEFAULT_REGION, true);
  a->alignment = alignment;
  if (!p) return NXDSP_NO_MEMORY;
  // During sizing the allocation succeeds but its memory must not be touched. Callers therefore
  // see NXDSP_OK with a null pointer and have to test both.
  if (!nxdsp_allocator_is_sizing(a)) *where = static_cast<uint8_t*>(p);
  return NXDSP_OK;
}

// A null p with NXDSP_OK means sizing or count 0; either way there is nothing to store and the
// call has succeeded.
int32_t append_words(nxdsp_allocator* a, const uint32_t* words, size_t count) {
  uint8_t* p;
  const int32_t rc = append(a, count * 4, &p);
  if (rc != NXDSP_OK || !p) return rc;
  for (size_t i = 0; i < count; ++i) put_u32(p + 4 * i, words[i]);
  return NXDSP_OK;
}

// `count` f32 values, zeros for null data.
int32_t append_floats(nxdsp_allocator* a, const float* data, size_t count) {
  uint8_t* p;
  const int32_t rc = append(a, count * 4, &p);
  // Null data can stop here because append already handed out zeroed bytes, and a float of zero
  // bits is 0.0f.
  if (rc != NXDSP_OK || !p || !data) return rc;
  for (size_t i = 0; i < count; ++i) put_f32(p + 4 * i, data[i]);
  return NXDSP_OK;
}

// Negative values wrap modulo 2^32, so -1 goes into the blob as 0xffffffff and keeps its bit
// pattern when read back as int32_t.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// Guards the typed cell writers: a null writer, one without an allocator, or one opened for
// another blob type makes them return NXDSP_BAD_STATE before they append anything.
bool has_type(const qvdsp_filter_writer* w, uint32_t type) { return w && w->allocator && w->type == type; }

}  // namespace

// --- bass control ---

int32_t qvdsp_filter_writer_bc_header(nxdsp_allocator* a, int32_t num_sections) {
  const uint32_t header[2] = {1, 5};
  const int32_t rc = append_words(a, header, 2);
  if (rc != NXDSP_OK) return rc;
  // The count is judged after the header has gone out, so a count other than 5 returns an error
  // with 8 bytes already appended.
  return num_sections == 5 ? NXDSP_OK : NXDSP_INVALID_ARGUMENT;
}

// The section's index fixes its kind: 2 and 4 hold delay/gain cells, 0, 1 and 3 hold IIR cells. A
// mismatch is refused before anything is written. The caller must then append exactly num_cells
// cells, as nothing here counts them.
int32_t qvdsp_filter_writer_bc_section(nxdsp_allocator* a, uint32_t kind, uint32_t index, int32_t num_cells) {
  if (index > 4 || num_cells < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t expected = (index == 2 || index == 4) ? QVDSP_BC_KIND_DELAY_GAIN : QVDSP_BC_KIND_IIR;
  if (kind != expected) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[3] = {index, kind, u(num_cells)};
  return append_words(a, header, 3);
}

// Four header words are followed by n biquads of 5 floats, 20 bytes per biquad. Null biquads
// produce pass-through filters and not zeros, because a biquad of zeros would silence the path.
int32_t qvdsp_filter_writer_bc_iir_cell(nxdsp_allocator* a, uint32_t cell, uint32_t input, uint32_t output,
                                        const float* biquads, int32_t n) {
  if (n < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[4] = {cell, input, output, u(n)};
  int32_t rc = append_words(a, header, 4);
  if (rc != NXDSP_OK) return rc;
  if (biquads) return append_floats(a, biquads, 5 * static_cast<size_t>(n));
  uint8_t* p;
  rc = append(a, 20 * static_cast<size_t>(n), &p);
  if (rc != NXDSP_OK || !p) return rc;
  // The feedback pair takes the first 8 bytes of a biquad, so b0 is its third float. With n = 4
  // the ones land at bytes 8, 28, 48 and 68 of the 80, and the rest stays zero.
  for (int32_t i = 0; i < n; ++i) put_f32(p + 20 * i + 8, 1.0f);  // b0 of the identity
  return NXDSP_OK;
}

// The cell is a fixed 20 bytes, so it is taken in one allocation and filled by offset: four words,
// then the gain as a float at byte 16.
int32_t qvdsp_filter_writer_bc_dg_cell(nxdsp_allocator* a, uint32_t cell, uint32_t input, uint32_t output,
                                       int32_t delay, float gain) {
  uint8_t* p;
  const int32_t rc = append(a, 20, &p);
  if (rc != NXDSP_OK || !p) return rc;
  put_u32(p, cell);
  put_u32(p + 4, input);
  put_u32(p + 8, output);
  put_u32(p + 12, u(delay));
  put_f32(p + 16, gain);
  return NXDSP_OK;
}

// --- sub-sampler ---

int32_t qvdsp_filter_writer_subsamp_header(nxdsp_allocator* a, int32_t num_cells) {
  if (num_cells < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[2] = {2, u(num_cells)};
  return append_words(a, header, 2);
}

// A cell takes 16 + 4 * ntaps bytes, 272 for 64 taps. Null taps give a cell of the same length
// filled with zeros, which is what the size measurement and the default blob use.
int32_t qvdsp_filter_writer_subsamp_cell(nxdsp_allocator* a, uint32_t input, uint32_t output, int32_t delay,
                                         const float* taps, int32_t ntaps) {
  if (ntaps < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[4] = {input, output, u(delay), u(ntaps)};
  const int32_t rc = append_words(a, header, 4);
  if (rc != NXDSP_OK) return rc;
  return append_floats(a, taps, static_cast<size_t>(ntaps));
}

// --- room correction ---

int32_t qvdsp_filter_writer_init(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t type, uint32_t version,
                                 uint32_t latency, int32_t num_cells) {
  if (!a || !w || num_cells < 0) return NXDSP_INVALID_ARGUMENT;
  // The writer keeps the allocator pointer for later cells, so the allocator must outlive the
  // writer's use. These fields are set before the header is appended and stay set if that append
  // fails.
  w->allocator = a;
  w->type = type;
  w->version = version;
  // The word order is the one the FIIR loader's header field describes: version, type, latency,
  // number of cells. The number is only announced here; the caller has to append that many cells.
  const uint32_t header[4] = {version, type, latency, u(num_cells)};
  return append_words(a, header, 4);
}

// Fixes the version at 2. Other versions go through qvdsp_filter_writer_init directly.
int32_t qvdsp_filter_writer_open_rc(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t type, uint32_t latency,
                                    int32_t num_cells) {
  return qvdsp_filter_writer_init(a, w, type, 2, latency, num_cells);
}

// Writes the parts in the order of the FIIR loader's states: cell header, taps, sections. A
// section is four floats {a1, a2, b0, b1}, not the five of a biquad, so 2 taps and 3 sections take
// 12 + 8 + 48 = 68 bytes. After a failed append the remaining parts are skipped and the first
// error is returned.
int32_t qvdsp_filter_writer_fiir_cell(qvdsp_filter_writer* w, uint32_t channel, const float* taps, int32_t ntaps,
                                      const float* sections, int32_t nsos) {
  if (!has_type(w, QVDSP_BLOB_FIIR)) return NXDSP_BAD_STATE;
  if (ntaps < 0 || nsos < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[3] = {channel, u(ntaps), u(nsos)};
  int32_t rc = append_words(w->allocator, header, 3);
  if (rc == NXDSP_OK) rc = append_floats(w->allocator, taps, static_cast<size_t>(ntaps));
  if (rc == NXDSP_OK) rc = append_floats(w->allocator, sections, 4 * static_cast<size_t>(nsos));
  return rc;
}

// Both lengths stand in the 24-byte header ahead of the data, and the low taps come before the
// high ones. Either count may be 0, in which case that part adds no bytes.
int32_t qvdsp_filter_writer_drfir_cell(qvdsp_filter_writer* w, uint32_t cell, uint32_t input, uint32_t output,
                                       int32_t high_delay, const float* low_taps, int32_t n_low,
                                       const float* high_taps, int32_t n_high) {
  if (!has_type(w, QVDSP_BLOB_DRFIR)) return NXDSP_BAD_STATE;
  if (n_low < 0 || n_high < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[6] = {cell, input, output, u(high_delay), u(n_low), u(n_high)};
  int32_t rc = append_words(w->allocator, header, 6);
  if (rc == NXDSP_OK) rc = append_floats(w->allocator, low_taps, static_cast<size_t>(n_low));
  if (rc == NXDSP_OK) rc = append_floats(w->allocator, high_taps, static_cast<size_t>(n_high));
  return rc;
}

// The fourth word of the common header is 0 for this type; the two counts appended behind it
// describe the blob instead, making 24 bytes in all. The version is kept in the writer because it
// decides the layout of later cells.
int32_t qvdsp_filter_writer_open_mrfir_version(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t version,
                                               uint32_t latency, uint32_t num_factors, uint32_t num_layers) {
  const int32_t rc = qvdsp_filter_writer_init(a, w, QVDSP_BLOB_MRFIR, version, latency, 0);
  if (rc != NXDSP_OK) return rc;
  const uint32_t header[2] = {num_factors, num_layers};
  return append_words(a, header, 2);
}

int32_t qvdsp_filter_writer_open_mrfir(nxdsp_allocator* a, qvdsp_filter_writer* w, uint32_t latency,
                                       uint32_t num_factors, uint32_t num_layers) {
  return qvdsp_filter_writer_open_mrfir_version(a, w, 2, latency, num_factors, num_layers);
}

// Just the low byte of kind is stored, widened to a word. The num_stages stages announced here
// have to be appended next.
int32_t qvdsp_filter_writer_mrfir_factor(qvdsp_filter_writer* w, uint32_t factor, uint32_t kind, int32_t num_stages) {
  if (!has_type(w, QVDSP_BLOB_MRFIR)) return NXDSP_BAD_STATE;
  if (num_stages < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[3] = {factor, kind & 0xffu, u(num_stages)};
  return append_words(w->allocator, header, 3);
}

namespace {

// One stage of an MRFIR's resampler: its index, factor and count n, then n items of
// `floats_per_item` floats each.
int32_t append_mrfir_stage(qvdsp_filter_writer* w, uint32_t stage_index, uint32_t stage_factor, const float* items,
                           int32_t n, size_t floats_per_item) {
  if (!has_type(w, QVDSP_BLOB_MRFIR)) return NXDSP_BAD_STATE;
  if (n < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[3] = {stage_index, stage_factor, u(n)};
  const int32_t rc = append_words(w->allocator, header, 3);
  if (rc != NXDSP_OK) return rc;
  // The header holds the number of items, while the data length is items times floats: 3 biquads
  // announce 3 and add 15 floats.
  return append_floats(w->allocator, items, floats_per_item * static_cast<size_t>(n));
}

}  // namespace

// Null biquads are written as plain zeros here, unlike in qvdsp_filter_writer_bc_iir_cell, which
// writes the identity.
int32_t qvdsp_filter_writer_mrfir_iir_stage(qvdsp_filter_writer* w, uint32_t stage_index, uint32_t stage_factor,
                                            const float* biquads, int32_t n) {
  return append_mrfir_stage(w, stage_index, stage_factor, biquads, n, 5);
}

int32_t qvdsp_filter_writer_mrfir_fir_stage(qvdsp_filter_writer* w, uint32_t stage_index, uint32_t stage_factor,
                                            const float* taps, int32_t n) {
  return append_mrfir_stage(w, stage_index, stage_factor, taps, n, 1);
}

// A flag or delay below zero is accepted and stored by bit pattern; the default blob passes -1 as
// the first layer's flag.
int32_t qvdsp_filter_writer_mrfir_layer(qvdsp_filter_writer* w, uint32_t layer_idx, int32_t flag, int32_t delay,
                                        int32_t num_cells) {
  if (!has_type(w, QVDSP_BLOB_MRFIR)) return NXDSP_BAD_STATE;
  if (num_cells < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[4] = {layer_idx, u(flag), u(delay), u(num_cells)};
  return append_words(w->allocator, header, 4);
}

int32_t qvdsp_filter_writer_mrfir_cell(qvdsp_filter_writer* w, uint32_t cell_idx, uint32_t input, uint32_t output,
                                       int32_t cell_delay, uint32_t format, const float* taps, int32_t ntaps) {
  if (!has_type(w, QVDSP_BLOB_MRFIR)) return NXDSP_BAD_STATE;
  const bool v1 = w->version == 1;
  // A version 1 cell has no word to carry a format, so anything but plain floats cannot be
  // expressed in it.
  if (v1 && format != 0) return NXDSP_BAD_STATE;
  if (ntaps < 0) return NXDSP_INVALID_ARGUMENT;
  const uint32_t header[6] = {cell_idx, input, output, u(cell_delay), u(ntaps), format};
  // The format comes last in the array so that version 1 can simply drop it: 5 words (20 bytes)
  // against 6 (24 bytes).
  int32_t rc = append_words(w->allocator, header, v1 ? 5 : 6);
  if (rc != NXDSP_OK) return rc;
  if (format == 0) return append_floats(w->allocator, taps, static_cast<size_t>(ntaps));
  // The encoder is looked up on the sizing pass too, so an unavailable format already fails there
  // and the measured size becomes 0. The cell's header has been appended by this point.
  const nxdsp_packed_encoder_fn encode = nxdsp_packed_encoder(static_cast<int32_t>(format));
  if (!encode) return NXDSP_NOT_AVAILABLE;
  uint8_t* p;
  // Packed taps take 2 bytes each with no padding after them. An odd count, say 3 taps in 6 bytes,
  // leaves the next item off a 4-byte boundary, which the byte-wise stores tolerate.
  rc = append(w->allocator, 2 * static_cast<size_t>(ntaps), &p);
  if (rc != NXDSP_OK || !p || !taps) return rc;
  for (int32_t i = 0; i < ntaps; ++i) {
    const uint16_t v = encode(taps[i]);
    p[2 * i] = static_cast<uint8_t>(v);
    p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return NXDSP_OK;
}

// --- default blobs ---

int32_t qvdsp_write_default_bc_filter(nxdsp_allocator* a, const qvdsp_config* config, const qvdsp_io_config* io) {
  if (!a || !config || !io) return NXDSP_INVALID_ARGUMENT;
  const int32_t first = qvdsp_find_section_by_type(config, io, QVDSP_SECTION_IIR);
  if (config->bass_control_topology != QVDSP_BASS_CONTROL_IIR || first < 0) return NXDSP_UNSUPPORTED;
  int32_t rc = qvdsp_filter_writer_bc_header(a, 5);
  // The five sections are taken as consecutive, starting at the first IIR one. The section's
  // position k in that run, not its index in the configuration, goes into the blob.
  for (uint32_t k = 0; k < 5 && rc == NXDSP_OK; ++k) {
    qvdsp_section_info info;
    if (qvdsp_get_section_info(first + static_cast<int32_t>(k), config, io, &info) != QVDSP_SUCCESS)
      return NXDSP_UNSUPPORTED;
    // Must agree with the kinds qvdsp_filter_writer_bc_section expects for indexes 2 and 4, or the
    // section is refused.
    const bool delay_gain = k == 2 || k == 4;
    rc = qvdsp_filter_writer_bc_section(a, delay_gain ? QVDSP_BC_KIND_DELAY_GAIN : QVDSP_BC_KIND_IIR, k,
                                        info.num_cells);
    for (int32_t c = 0; c < info.num_cells && rc == NXDSP_OK; ++c) {
      // Delay/gain cells get gain 0, while IIR cells get identity biquads through the null
      // pointer: 3 in section 3, 4 in the others. An IIR cell is thus 76 or 96 bytes long.
      rc = delay_gain ? qvdsp_filter_writer_bc_dg_cell(a, u(c), 0, 0, 0, 0.0f)
                      : qvdsp_filter_writer_bc_iir_cell(a, u(c), 0, 0, nullptr, k == 3 ? 3 : 4);
    }
  }
  return rc;
}

int32_t qvdsp_write_default_live_filter(nxdsp_allocator* a, const qvdsp_config* config, const qvdsp_io_config* io) {
  if (!a || !config || !io) return NXDSP_INVALID_ARGUMENT;
  const qvdsp_topology_details& t = config->topology_details;
  qvdsp_filter_writer w;
  // This form needs no section lookup: it writes one cell per output, with zero coefficients at
  // the configured maximum lengths.
  if (config->live_topology == QVDSP_LIVE_TOPOLOGY_FIIR) {
    int32_t rc = qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 0, io->num_outputs);
    for (int32_t c = 0; c < io->num_outputs && rc == NXDSP_OK; ++c)
      rc = qvdsp_filter_writer_fiir_cell(&w, u(c), nullptr, t.fiir.max_num_fir_taps, nullptr, t.fiir.max_num_iir_sections);
    return rc;
  }
  const int32_t live = qvdsp_find_section_by_type(config, io, QVDSP_SECTION_ROOM_CORRECTION);
  qvdsp_section_info info;
  if (live < 0 || qvdsp_get_section_info(live, config, io, &info) != QVDSP_SUCCESS) return NXDSP_UNSUPPORTED;
  // With bass control inside the room correction, cells may join any input to any output;
  // otherwise just equal input and output indexes are paired.
  const bool all_pairs = config->bass_control_topology == QVDSP_BASS_CONTROL_IN_DRC;
  if (config->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR) {
    int32_t rc = qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, 0, info.num_cells);
    int32_t index = 0;
    // Pairs are walked input by input and cut off at num_cells. With 2 inputs, 3 outputs and 4
    // cells, the all-pairs case gives (0,0), (0,1), (0,2), (1,0).
    for (int32_t i = 0; i < info.num_inputs && rc == NXDSP_OK && index < info.num_cells; ++i) {
      for (int32_t o = 0; o < info.num_outputs && rc == NXDSP_OK && index < info.num_cells; ++o) {
        if (!all_pairs && i != o) continue;
        // Cross pairs get a high part of length 0, so just the low band can mix between channels.
        rc = qvdsp_filter_writer_drfir_cell(&w, u(index), u(i), u(o), 0, nullptr, t.drfir.max_num_fir_taps_low, nullptr,
                                            i == o ? t.drfir.max_num_fir_taps_high : 0);
        ++index;
      }
    }
    return rc;
  }
  // Any other topology succeeds with nothing appended, so its measured size is 0.
  if (config->live_topology != QVDSP_LIVE_TOPOLOGY_MRFIR) return NXDSP_OK;
  const int32_t layers = t.mrfir.max_num_layers;
  int32_t rc = qvdsp_filter_writer_open_mrfir(a, &w, 0, 1, u(layers));
  if (rc != NXDSP_OK) return rc;
  // The resampler type selects both the kind word and the stage layout, and the two must stay
  // matched: 1 with biquads, 0 with FIR taps. Both cases use one stage of factor 4.
  if (t.mrfir.resampler_type == QVDSP_RESAMPLER_IIR) {
    rc = qvdsp_filter_writer_mrfir_factor(&w, 4, 1, 1);
    if (rc == NXDSP_OK) rc = qvdsp_filter_writer_mrfir_iir_stage(&w, 0, 4, nullptr, t.mrfir.resampler.max_num_iir_sections);
  } else if (t.mrfir.resampler_type == QVDSP_RESAMPLER_FIR) {
    rc = qvdsp_filter_writer_mrfir_factor(&w, 4, 0, 1);
    if (rc == NXDSP_OK) rc = qvdsp_filter_writer_mrfir_fir_stage(&w, 0, 4, nullptr, t.mrfir.resampler.max_num_fir_taps);
  }
  const int32_t diagonal = info.num_inputs < info.num_outputs ? info.num_inputs : info.num_outputs;
  for (int32_t l = 0; l < layers && rc == NXDSP_OK; ++l) {
    // Cross terms are confined to the last layer. With 3 layers, layers 0 and 1 hold the diagonal
    // and layer 2 may hold all pairs.
    const bool cross = l == layers - 1 && all_pairs;
    int32_t cells = diagonal;
    if (cross) {
      const int32_t pairs = info.num_inputs * info.num_outputs;
      // A positive configured limit wins over the product of the I/O counts. For 2 inputs and 6
      // outputs in the section, a limit of 8 gives 8 cells, and a limit of 20 is cut to the 12
      // pairs that exist.
      cells = t.mrfir.max_num_cells_low > 0 ? t.mrfir.max_num_cells_low : io->num_inputs * io->num_outputs;
      if (cells > pairs) cells = pairs;  // the header announces only the cells that follow
    }
    rc = qvdsp_filter_writer_mrfir_layer(&w, u(l), l == 0 ? -1 : 0, 0, cells);
    int32_t index = 0;
    for (int32_t i = 0; i < info.num_inputs && rc == NXDSP_OK && index < cells; ++i) {
      for (int32_t o = 0; o < info.num_outputs && rc == NXDSP_OK && index < cells; ++o) {
        if (!cross && i != o) continue;
        // Off-diagonal cells may use the 2-byte format 1: at 100 taps such a cell takes 24 + 200
        // bytes, where a float cell takes 24 + 400. Diagonal cells stay in floats.
        const uint32_t format = (cross && i != o && t.mrfir.cross_terms_short_float) ? 1 : 0;
        rc = qvdsp_filter_writer_mrfir_cell(&w, u(index), u(i), u(o), 0, format, nullptr, t.mrfir.max_num_fir_taps);
        ++index;
      }
    }
  }
  return rc;
}

int32_t qvdsp_write_default_sub_sampling_filter(nxdsp_allocator* a, void* context, const qvdsp_io_config* io,
                                                int32_t sub_sampling_factor) {
  (void)context;
  if (!a || !io) return NXDSP_INVALID_ARGUMENT;
  const int32_t n = io->num_inputs < io->num_outputs ? io->num_inputs : io->num_outputs;
  // A negative channel count is written as 0 cells, and the loop below then doesn't run. The
  // header precedes the factor check, so an unsupported factor returns its error with 8 bytes
  // already appended.
  int32_t rc = qvdsp_filter_writer_subsamp_header(a, n < 0 ? 0 : n);
  if (rc != NXDSP_OK) return rc;
  if (sub_sampling_factor != 2 && sub_sampling_factor != 4) return NXDSP_INVALID_ARGUMENT;
  // That is 32 taps per unit of the factor, the same length qvdsp_sub_sampling_filter_max_size
  // compares the band against; change both together.
  const int32_t taps = sub_sampling_factor == 2 ? 64 : 128;
  for (int32_t c = 0; c < n && rc == NXDSP_OK; ++c) rc = qvdsp_filter_writer_subsamp_cell(a, u(c), u(c), 0, nullptr, taps);
  return rc;
}

namespace {

// Runs a writer against a sizing allocator, so the size comes from the very code that later fills
// the blob and the two cannot drift apart. Any failure, of the writer or of the allocator itself,
// gives 0. The size is read before the allocator is finished.
template <typename Write>
uint64_t measure(Write write) {
  nxdsp_sizing_allocator sizing;
  if (nxdsp_sizing_allocator_init(&sizing, 0) != NXDSP_OK) return 0;
  const int32_t rc = write(&sizing.base);
  const uint64_t size = (rc == NXDSP_OK && nxdsp_allocator_ok(&sizing.base))
                            ? nxdsp_sizing_get_region_size(&sizing, NXDSP_ALLOC_PERSISTENT, NXDSP_DEFAULT_REGION)
                            : 0;
  nxdsp_sizing_allocator_finish(&sizing);
  return size;
}

}  // namespace

// Null arguments are left to the writer, whose refusal turns into size 0.
uint64_t qvdsp_bc_filter_max_size(const qvdsp_config* config, const qvdsp_io_config* io) {
  return measure([&](nxdsp_allocator* a) { return qvdsp_write_default_bc_filter(a, config, io); });
}

uint64_t qvdsp_live_filter_max_size(const qvdsp_config* config, const qvdsp_io_config* io) {
  return measure([&](nxdsp_allocator* a) { return qvdsp_write_default_live_filter(a, config, io); });
}

// The default blob's cells, or as many as the instance's band holds for the configuration
// (a designed band's cells), whichever is longer.
uint64_t qvdsp_sub_sampling_filter_max_size(const qvdsp_config* config, const qvdsp_io_config* io,
                                            int32_t sub_sampling_factor) {
  // A null config or a factor other than 2 or 4 gives 0, which leads to the default-blob branch;
  // that branch refuses such a factor and so yields 0.
  const int32_t band =
      config && (sub_sampling_factor == 2 || sub_sampling_factor == 4)
          ? qvdsp_subsamp_band_taps(config, 48000 * sub_sampling_factor)
          : 0;
  // Both branches write the same number of cells, so comparing taps per cell is enough to find the
  // longer blob. At factor 2 a band of 80 taps exceeds 64, and a cell grows from 272 to 336 bytes.
  if (band <= 32 * sub_sampling_factor)
    return measure(
        [&](nxdsp_allocator* a) { return qvdsp_write_default_sub_sampling_filter(a, nullptr, io, sub_sampling_factor); });
  return measure([&](nxdsp_allocator* a) {
    // This branch reads io itself, so it needs its own null test. The cast gives both returns of
    // the lambda one type, as return type deduction requires.
    if (!io) return static_cast<int32_t>(NXDSP_INVALID_ARGUMENT);
    const int32_t n = io->num_inputs < io->num_outputs ? io->num_inputs : io->num_outputs;
    int32_t rc = qvdsp_filter_writer_subsamp_header(a, n < 0 ? 0 : n);
    for (int32_t c = 0; c < n && rc == NXDSP_OK; ++c)
      rc = qvdsp_filter_writer_subsamp_cell(a, u(c), u(c), 0, nullptr, band);
    return rc;
  });
}
