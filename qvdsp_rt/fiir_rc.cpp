/*
 * Wraps an nxdsp filter of FIR taps and IIR sections per channel as a processor, and loads its
 * coefficients from a blob that arrives in pieces. The processor forwards audio, latency and reset
 * to the inner filter, which is sized from the rate parameters and the topology details. The
 * loader is a state machine: open arms it, writes collect bytes until an item is whole, a finished
 * cell goes into the target lane's convolver, and commit puts the cells into use. State, fill
 * count and channel mask carry a load from one write to the next.
 */
#include "qvdsp_rt/fiir_rc.h"

#include <cstdint>
#include <cstring>

#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/rc_loader.h"
#include "qvdsp_rt/topology.h"

namespace {

// --- FIIR processor ---

qvdsp_fiir_rc_processor* as_fiir(nxdsp_processor* p) { return reinterpret_cast<qvdsp_fiir_rc_processor*>(p); }
int32_t fiir_type_id() { return NXDSP_TYPE_FIIR_RC; }
int32_t fiir_latency(nxdsp_processor* self) { return nxdsp_processor_latency(&as_fiir(self)->inner->base); }
int32_t fiir_reset(nxdsp_processor* self) { return nxdsp_processor_reset(&as_fiir(self)->inner->base); }
void fiir_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                  float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_processor_process(&as_fiir(self)->inner->base, status, in, num_in, out, num_out, frames, accumulate);
}
const nxdsp_processor_ops fiir_ops = {fiir_type_id, fiir_latency, fiir_reset, fiir_process};

// False for a null config or a rate and block size without parameters, with `out` left as it was.
// The channel count is passed on unchecked; judging it is left to the inner filter.
bool fiir_settings(const qvdsp_config* config, int32_t channels, int32_t rate, int32_t block_size,
                   nxdsp_fiir_config* out) {
  qvdsp_rate_params params{};
  if (!config || !qvdsp_samplerate_params(config, rate, block_size, &params)) return false;
  out->fft_size = params.fft_size;
  out->max_fir_taps = config->topology_details.fiir.max_num_fir_taps;
  out->max_iir_sections = config->topology_details.fiir.max_num_iir_sections;
  out->num_channels = channels;
  out->block_size = block_size;
  return true;
}

// --- loader ---

constexpr const char* kSource = "externals/nxdsp/qvdsp_rt/src/fiir/fiir_rc_load_filter";

const qvdsp_filter_loader_ops fiir_loader_ops = {qvdsp_fiir_loader_write, qvdsp_fiir_loader_commit,
                                                 qvdsp_fiir_loader_cancel, nullptr};

// The cast relies on `head` lying at offset zero of the loader.
qvdsp_fiir_loader* as_loader(qvdsp_filter_loader* l) { return reinterpret_cast<qvdsp_fiir_loader*>(l); }

qvdsp_fiir_rc_processor* fiir_of(qvdsp_rc_container* c) { return reinterpret_cast<qvdsp_fiir_rc_processor*>(c->inner); }

// Collects one item over as many writes as it takes; `filled` keeps the progress between them.
// Three taps are 12 bytes: a write of 5 returns false with `filled` at 5, a further 7 return true
// and set it back to 0 for the next item. An item of zero bytes is complete at once.
bool gather(qvdsp_fiir_loader* l, void* item, uint64_t item_size, const uint8_t* data, uint64_t size,
            uint64_t* consumed) {
  *consumed += qvdsp_loader_gather(item, item_size, &l->filled, data, size);
  if (l->filled < item_size) return false;
  l->filled = 0;
  return true;
}

// Whether a load that did not end in a commit left cells in the lane's convolver.
bool cells_pending(qvdsp_rc_container* c) {
  return (fiir_of(c)->inner->fdl->flags.load(std::memory_order_acquire) & NXDSP_FDL_LOADING) != 0;
}

// Drops the cells of a load that did not end in a commit, so the next load starts empty.
void abandon_cells(qvdsp_rc_container* c) {
  if (cells_pending(c)) nxdsp_fdl_cancel(fiir_of(c)->inner->fdl);
}

// A load that ends without its commit may have rewritten cells, delays and sections of the
// lane in place, and the convolver refuses to play a half-written filter. The lane is left
// cleared instead (a silent cell on every channel, no sections), so it can play again: it
// is never heard with part of the abandoned filter, and the group stays able to process.
void clear_lane(qvdsp_rc_container* c) {
  qvdsp_fiir_rc_processor* p = fiir_of(c);
  nxdsp_fdl* fdl = p->inner->fdl;
  // No load open in the convolver means no cell was changed, as after a blob refused at its
  // header: the lane keeps its filter.
  if (!(fdl->flags.load(std::memory_order_acquire) & NXDSP_FDL_LOADING)) return;
  nxdsp_fdl_cancel(fdl);
  const float silent = 0.0f;
  for (int32_t ch = 0; ch < p->num_channels; ++ch) {
    // One zero tap and a section count of 0; the section pointer only has to point somewhere.
    if (qvdsp_fiir_rc_processor_set_cell(p, ch, &silent, 1, &silent, 0) != NXDSP_OK) {
      nxdsp_fdl_cancel(fdl);
      return;
    }
  }
  // The delay belonged to the filter just dropped; it goes back to 0 before the silent one is
  // committed.
  c->delay.store(0, std::memory_order_relaxed);
  nxdsp_processor_reset(&p->base);
  if (qvdsp_fiir_rc_processor_commit(p) != NXDSP_OK) nxdsp_fdl_cancel(fdl);
}

// Before the cell reaches the lane: a refused first cell leaves the lane's filter playable.
qvdsp_status refuse_non_finite(const qvdsp_fiir_loader* l, const char* part) {
  qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
            "Non-finite coefficient in FIIR cell channel=%d (%s)", l->cell_header[0], part);
  return QVDSP_CELL_HEADER_ERROR;
}

// One bit per channel, the lowest `cells` bits set: 6 gives 0b111111. From 64 up the shift would
// be undefined, so the full mask is returned directly.
uint64_t all_cells(uint32_t cells) { return cells >= 64 ? ~uint64_t{0} : (uint64_t{1} << cells) - 1; }

bool limits_valid(const qvdsp_fiir_limits& m) { return m.max_taps >= 0 && m.max_sections >= 0; }

// The taps and sections buffers were sized for the limits given at creation.
bool limits_fit(const qvdsp_fiir_loader& l, const qvdsp_fiir_limits& m) {
  // Compared with the creation limits, not the current ones, so limits that were lowered can be
  // raised again up to what the buffers hold.
  return m.max_taps <= l.created.max_taps && m.max_sections <= l.created.max_sections;
}

}  // namespace

// Probes with a single channel, since only the rate and block size are in question, and allocates
// nothing itself.
bool qvdsp_fiir_rc_stream_supported(const qvdsp_config* config, int32_t sample_rate, int32_t block_size) {
  nxdsp_fiir_config fc{};
  return fiir_settings(config, 1, sample_rate, block_size, &fc) && nxdsp_fiir_config_supported(&fc);
}

void qvdsp_fiir_rc_processor_create(nxdsp_allocator* a, qvdsp_fiir_rc_processor** out, const qvdsp_config* config,
                                    int32_t channels, int32_t sample_rate, int32_t block_size) {
  if (out) *out = nullptr;
  nxdsp_fiir_config fc{};
  if (!fiir_settings(config, channels, sample_rate, block_size, &fc)) {
    nxdsp_report_error(a, "samplerate (%d) not supported", sample_rate);
    return;
  }
  qvdsp_fiir_rc_processor* p =
      static_cast<qvdsp_fiir_rc_processor*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_fiir_rc_processor)));
  nxdsp_fiir* inner = nullptr;
  nxdsp_fiir_processor_create(a, &inner, &fc);
  // The allocations above run before this test so that a sizing pass counts them too. Such a pass,
  // like a failed one, stops here without touching the memory, and `*out` stays null.
  if (nxdsp_allocator_is_sizing(a) || !p || !inner || !nxdsp_allocator_ok(a)) return;
  p->base.ops = &fiir_ops;
  p->inner = inner;
  if (qvdsp_fiir_rc_processor_configure(p, config, channels, sample_rate, block_size) != NXDSP_OK) {
    nxdsp_allocator_set_error(a, NXDSP_ERROR);
    return;
  }
  if (out) *out = p;
}

int32_t qvdsp_fiir_rc_processor_configure(qvdsp_fiir_rc_processor* p, const qvdsp_config* config, int32_t channels,
                                          int32_t sample_rate, int32_t block_size) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  nxdsp_fiir_config fc{};
  if (!fiir_settings(config, channels, sample_rate, block_size, &fc)) return NXDSP_INVALID_ARGUMENT;
  // The fields below change only once the inner filter has accepted the new figures; after a
  // refusal they still hold the previous ones.
  const int32_t rc = nxdsp_fiir_processor_init(p->inner, &fc);
  if (rc != NXDSP_OK) return rc;
  p->max_taps = fc.max_fir_taps;
  p->max_sections = fc.max_iir_sections;
  p->num_channels = channels;
  return NXDSP_OK;
}

int32_t qvdsp_fiir_rc_processor_set_cell(qvdsp_fiir_rc_processor* p, int32_t channel, const float* taps,
                                         int32_t ntaps, const float* sections, int32_t nsos) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_fiir_set_channel(p->inner, channel, taps, ntaps, sections, nsos);
}

int32_t qvdsp_fiir_rc_processor_commit(qvdsp_fiir_rc_processor* p) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_fiir_commit(p->inner);
}

void qvdsp_fiir_loader_create(nxdsp_allocator* a, qvdsp_fiir_loader** out, const qvdsp_fiir_limits* limits) {
  if (out) *out = nullptr;
  if (!limits || !limits_valid(*limits)) {
    nxdsp_report_error(a, "FIIR loader: invalid limits");
    return;
  }
  qvdsp_fiir_loader* l = static_cast<qvdsp_fiir_loader*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_fiir_loader)));
  // One spare float each, so that a cell of no taps or sections still has a buffer to point to.
  float* taps = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(limits->max_taps) + 1, sizeof(float)));
  // Four floats a section: a limit of 10 sections makes 41 floats, the spare one included.
  float* sections = static_cast<float*>(
      nxdsp_alloc_persistent_zeroed(a, 4 * static_cast<size_t>(limits->max_sections) + 1, sizeof(float)));
  if (nxdsp_allocator_is_sizing(a) || !l || !taps || !sections) return;
  l->head.ops = &fiir_loader_ops;
  l->head.type = QVDSP_LOADER_ROOM_CORRECTION;
  l->taps = taps;
  l->sections = sections;
  // `created` stays as the measure of the buffers, while `limits` is what the blob's cells are
  // checked against.
  l->created = *limits;
  l->limits = *limits;
  l->state = QVDSP_FIIR_LOAD_IDLE;
  if (out) *out = l;
}

int32_t qvdsp_fiir_loader_set_limits(qvdsp_fiir_loader* l, const qvdsp_fiir_limits* limits) {
  return qvdsp_rc::set_limits(l, limits, limits_valid, limits_fit);
}

void qvdsp_fiir_loader_bind(qvdsp_fiir_loader* l, qvdsp_loader_host* host, qvdsp_rc_container* lane0,
                            qvdsp_rc_container* lane1) {
  qvdsp_rc::bind(l, host, lane0, lane1);
}

int32_t qvdsp_fiir_loader_open(qvdsp_fiir_loader* l, const qvdsp_filter_metadata* metadata, qvdsp_filter_cache* cache,
                               qvdsp_filter_loader** out) {
  // The mask starts empty for each blob; bits left from an earlier one would make its channels
  // look like duplicates.
  return qvdsp_rc::open(l, metadata, cache, out, QVDSP_FIIR_LOAD_HEADER,
                        [](qvdsp_fiir_loader* loader) { loader->channel_mask = 0; });
}

// Takes at most one non-empty item a call. `*consumed` says how far it read, and the caller offers
// the remaining bytes again after QVDSP_LOAD_MORE, which is returned both for an unfinished item
// and for a finished one with more to follow.
qvdsp_status qvdsp_fiir_loader_write(qvdsp_filter_loader* self, const uint8_t* data, uint64_t size,
                                     uint64_t* consumed) {
  qvdsp_fiir_loader* l = as_loader(self);
  *consumed = 0;
  if (l->state == QVDSP_FIIR_LOAD_IDLE || l->state == QVDSP_FIIR_LOAD_COMPLETE) return QVDSP_GENERAL_FAILURE;
  // Nothing is consumed yet, so the same bytes can be offered again later.
  if (!qvdsp_lane_ready(&l->lane)) return QVDSP_LOAD_NOT_READY;
  // The lane is picked at the first write that finds it ready, and kept for the rest of the load.
  if (!l->target) {
    l->target = l->lanes[l->lane.lane == 1 ? 1 : 0];
    if (!l->target) return QVDSP_GENERAL_FAILURE;
    // The touch comes before the cells are dropped, and is left out when there is nothing to drop.
    if (cells_pending(l->target)) qvdsp_rc_touch(&l->lane, l->target);
    abandon_cells(l->target);
  }
  switch (l->state) {
    case QVDSP_FIIR_LOAD_HEADER:
      if (!gather(l, l->header, sizeof l->header, data, size, consumed)) return QVDSP_LOAD_MORE;
      // The header words are version, type, latency and cell count; the type is checked first, as
      // the version only means something for the right type.
      if (l->header[1] != QVDSP_BLOB_FIIR) return QVDSP_INVALID_FILTER_TYPE;
      if (l->header[0] != 1 && l->header[0] != 2) return QVDSP_INVALID_FILTER_VERSION;
      if (qvdsp_rc_check_latency(l->head.instance, l->header[2]) != QVDSP_SUCCESS) return QVDSP_LOAD_NOT_SUPPORTED;
      // A blob of no cells, or of more channels than the lane has, could never complete.
      if (l->header[3] == 0 || l->header[3] > static_cast<uint32_t>(fiir_of(l->target)->num_channels))
        return QVDSP_GENERAL_FAILURE;
      l->state = QVDSP_FIIR_LOAD_CELL_HEADER;
      return QVDSP_LOAD_MORE;

    case QVDSP_FIIR_LOAD_CELL_HEADER: {
      if (!gather(l, l->cell_header, sizeof l->cell_header, data, size, consumed)) return QVDSP_LOAD_MORE;
      const int32_t channel = l->cell_header[0];
      const int32_t ntaps = l->cell_header[1];
      const int32_t nsos = l->cell_header[2];
      // These bounds also cap the byte counts gathered in the next two states, which keeps them
      // within the taps and sections buffers.
      if (ntaps < 0 || nsos < 0 || ntaps > l->limits.max_taps || nsos > l->limits.max_sections)
        return QVDSP_GENERAL_FAILURE;
      // Channels may come in any order, but each only once. With 6 cells and channels 0 and 2 done
      // (mask 0b101), channel 1 is accepted, 2 is a duplicate and 6 is out of range. The range
      // test must come first: a negative shift count is undefined.
      if (channel < 0 || static_cast<uint32_t>(channel) >= l->header[3] ||
          (l->channel_mask & (uint64_t{1} << channel)) != 0)
        return QVDSP_CELL_INDEX_ERROR;
      l->state = QVDSP_FIIR_LOAD_TAPS;
      // `data` still points at the header bytes just read, so real taps have to wait for the next
      // call.
      if (ntaps > 0) return QVDSP_LOAD_MORE;
      // Empty items are taken at once, so that a blob ending in one completes.
      [[fallthrough]];
    }

    case QVDSP_FIIR_LOAD_TAPS:
      if (!gather(l, l->taps, 4ull * static_cast<uint64_t>(l->cell_header[1]), data, size, consumed))
        return QVDSP_LOAD_MORE;
      if (!qvdsp_loader_all_finite(l->taps, static_cast<uint64_t>(l->cell_header[1])))
        return refuse_non_finite(l, "taps");
      l->state = QVDSP_FIIR_LOAD_SECTIONS;
      // Sections wait for another write for the same reason: falling through would read bytes
      // already consumed as taps a second time.
      if (l->cell_header[2] > 0) return QVDSP_LOAD_MORE;
      // A cell without sections ends here, without waiting for another write.
      [[fallthrough]];

    case QVDSP_FIIR_LOAD_SECTIONS: {
      // 16 bytes a section, four floats. Without sections the gather is skipped and the check
      // below runs over zero values.
      if (l->cell_header[2] > 0 &&
          !gather(l, l->sections, 16ull * static_cast<uint64_t>(l->cell_header[2]), data, size, consumed))
        return QVDSP_LOAD_MORE;
      if (!qvdsp_loader_all_finite(l->sections, 4ull * static_cast<uint64_t>(l->cell_header[2])))
        return refuse_non_finite(l, "sections");
      const int32_t channel = l->cell_header[0];
      // Up to here the cell lived only in the loader's buffers. The lane is touched just before
      // its first change, when taps and sections are both whole and finite.
      qvdsp_rc_touch(&l->lane, l->target);
      const int32_t rc = qvdsp_fiir_rc_processor_set_cell(fiir_of(l->target), channel, l->taps, l->cell_header[1],
                                                          l->sections, l->cell_header[2]);
      if (rc != NXDSP_OK) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
                  "Error setting FIIR cell channel=%d -> %d", channel, rc);
        return rc;
      }
      // Marked only after the convolver took the cell, so a refused one never counts towards
      // completion.
      l->channel_mask |= uint64_t{1} << channel;
      // With 2 cells, channel 1 arriving first gives 0b10, which is not 0b11, and another cell
      // header is awaited; channel 0 then completes the blob.
      if (l->channel_mask == all_cells(l->header[3])) {
        l->state = QVDSP_FIIR_LOAD_COMPLETE;
        return QVDSP_READY_TO_COMMIT;
      }
      l->state = QVDSP_FIIR_LOAD_CELL_HEADER;
      return QVDSP_LOAD_MORE;
    }

    default:
      return QVDSP_GENERAL_FAILURE;
  }
}

qvdsp_status qvdsp_fiir_loader_commit(qvdsp_filter_loader* self) {
  qvdsp_fiir_loader* l = as_loader(self);
  if (l->state != QVDSP_FIIR_LOAD_COMPLETE || !l->target) return QVDSP_GENERAL_FAILURE;
  // Idle from here on: a second commit is refused, and a later cancel does not clear the lane.
  l->state = QVDSP_FIIR_LOAD_IDLE;
  qvdsp_fiir_rc_processor* p = fiir_of(l->target);
  nxdsp_processor_reset(&p->base);
  // Channels the blob left out must not keep the sections and delay of an earlier filter.
  const float silent = 0.0f;
  // A blob of 6 cells on a lane of 8 channels gives channels 6 and 7 a single zero tap and no
  // sections.
  for (int32_t c = static_cast<int32_t>(l->header[3]); c < p->num_channels && c < QVDSP_FIIR_MAX_CELLS; ++c) {
    const int32_t rc = qvdsp_fiir_rc_processor_set_cell(p, c, &silent, 1, l->sections, 0);
    if (rc != NXDSP_OK) {
      qvdsp_lane_release(&l->lane);
      return rc;
    }
  }
  const int32_t rc = qvdsp_fiir_rc_processor_commit(p);
  if (rc != NXDSP_OK) {
    qvdsp_lane_release(&l->lane);
    return rc;
  }
  // The latency is set only after the convolver has accepted the commit, and the lane is committed
  // last, when filter and latency belong together.
  qvdsp_rc_set_latency(l->target, l->header[2]);
  return qvdsp_lane_commit(&l->lane);
}

qvdsp_status qvdsp_fiir_loader_cancel(qvdsp_filter_loader* self) {
  qvdsp_fiir_loader* l = as_loader(self);
  // Read before the state is overwritten: a completed but uncommitted load still counts as loading
  // and is cleared. The lane is released in either case.
  const bool loading = l->state != QVDSP_FIIR_LOAD_IDLE;
  l->state = QVDSP_FIIR_LOAD_IDLE;
  if (loading && l->target) clear_lane(l->target);
  qvdsp_lane_release(&l->lane);
  return QVDSP_SUCCESS;
}
