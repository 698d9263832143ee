#include "qvdsp_rt/bc_loader.h"

#include <cstring>

#include "qvdsp_rt/filter_writer.h"

namespace {

constexpr const char* kSource = "externals/nxdsp/qvdsp_rt/src/bc_load_filter";

const qvdsp_filter_loader_ops bc_loader_ops = {qvdsp_bc_loader_write, qvdsp_bc_loader_commit,
                                               qvdsp_bc_loader_cancel, nullptr};

qvdsp_bc_loader* as_bc_loader(qvdsp_filter_loader* l) { return reinterpret_cast<qvdsp_bc_loader*>(l); }

nxdsp_router* section_router(qvdsp_bc_processor* bc, int32_t k) {
  return bc->iir[k] ? bc->iir[k]->router : bc->dg[k] ? bc->dg[k]->router : nullptr;
}

// Drops whatever an earlier, unfinished load left in the target's routers.
void drop_pending_routes(qvdsp_bc_processor* bc) {
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    nxdsp_router* router = section_router(bc, k);
    if (router && router->editing) nxdsp_router_cancel(router);
  }
}

// Takes up, here on the control thread, the tables an earlier commit left waiting for the
// lane's next block. The lane is not playing (the lane rules let the load write it), and a
// lane that did not play since its commit (the group off, or no block yet) would otherwise
// refuse every edit with NXDSP_BAD_STATE.
void take_up_commits(qvdsp_bc_processor* bc) {
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    nxdsp_router* router = section_router(bc, k);
    if (!router || !router->swap_pending.load(std::memory_order_acquire)) continue;
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&router->base, &s, nullptr, 0, nullptr, 0, 0, 1);
  }
}

// Setting a cell changes the lane's own delay lines and coefficient sets, so the lane
// stops counting as filled before it; a cell the bank refuses at its argument checks (the
// ones below, made before it changes anything) leaves the lane's filter as it was.
bool dg_cell_refused(qvdsp_dg_bank* bank, int32_t cell, int32_t delay) {
  return cell < 0 || cell >= bank->num_cells || delay < 0 || delay > nxdsp_delay_line_get_max_delay(bank->cells[cell]);
}

bool iir_cell_refused(qvdsp_iir_bank* bank, int32_t cell, int32_t count) {
  return cell < 0 || cell >= bank->num_cells || count < 1 || count > bank->sections_per_cell;
}

// Before the cell reaches its bank, so the lane's filter is left as it was.
qvdsp_status refuse_non_finite(int32_t section, uint32_t cell, const char* kind) {
  qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
            "Section (%d): Non-finite coefficient in %s cell index=%d", section, kind, static_cast<int32_t>(cell));
  return QVDSP_INVALID_ARGUMENT;
}

// Gathers into `item`; true when it is complete.
bool gather(qvdsp_bc_loader* l, void* item, uint64_t item_size, const uint8_t* data, uint64_t size,
            uint64_t* consumed) {
  *consumed += qvdsp_loader_gather(item, item_size, &l->filled, data, size);
  if (l->filled < item_size) return false;
  l->filled = 0;
  return true;
}

// After a cell: the section, and then the blob, may be complete.
qvdsp_status cell_done(qvdsp_bc_loader* l, int32_t same_cell_state) {
  const uint32_t section = l->section_header[0];
  if (l->cell_index + 1u == l->section_header[2]) {
    l->section_mask |= 1u << section;
    if (l->section_mask == (1u << QVDSP_BC_NUM_SECTIONS) - 1u) {
      l->state = QVDSP_BC_LOAD_COMPLETE;
      return QVDSP_READY_TO_COMMIT;
    }
    l->state = QVDSP_BC_LOAD_SECTION_HEADER;
  } else {
    l->state = same_cell_state;
  }
  return QVDSP_LOAD_MORE;
}

}  // namespace

void qvdsp_bc_loader_init(qvdsp_bc_loader* loader, qvdsp_loader_host* host, qvdsp_bc_processor* lane0,
                          qvdsp_bc_processor* lane1) {
  if (!loader) return;
  std::memset(static_cast<void*>(loader), 0, sizeof *loader);
  loader->head.ops = &bc_loader_ops;
  loader->head.instance = host;
  loader->head.type = QVDSP_LOADER_BASS_CONTROL;
  loader->lanes[0] = lane0;
  loader->lanes[1] = lane1;
  loader->state = QVDSP_BC_LOAD_IDLE;
}

int32_t qvdsp_bc_loader_open(qvdsp_bc_loader* loader, const qvdsp_filter_metadata* metadata,
                             qvdsp_filter_cache* cache, qvdsp_filter_loader** out) {
  if (!loader || !out || !metadata) return QVDSP_INVALID_ARGUMENT;
  qvdsp_loader_host* host = loader->head.instance;
  if (!host || !host->groups[QVDSP_GROUP_BASS_CONTROL] || !loader->lanes[0]) return QVDSP_NOT_IMPLEMENTED;
  const qvdsp_status st = qvdsp_lane_open(host, QVDSP_GROUP_BASS_CONTROL, &loader->lane);
  if (st != QVDSP_SUCCESS) return st;
  loader->head.metadata = *metadata;
  loader->target = nullptr;
  loader->filled = 0;
  loader->section_mask = 0;
  loader->state = QVDSP_BC_LOAD_HEADER;
  return qvdsp_loader_open_cached(cache, out, &loader->head);
}

qvdsp_status qvdsp_bc_loader_write(qvdsp_filter_loader* self, const uint8_t* data, uint64_t size,
                                   uint64_t* consumed) {
  qvdsp_bc_loader* l = as_bc_loader(self);
  *consumed = 0;
  if (l->state == QVDSP_BC_LOAD_IDLE) return QVDSP_GENERAL_FAILURE;
  if (l->state == QVDSP_BC_LOAD_COMPLETE) return QVDSP_READY_TO_COMMIT;
  if (!qvdsp_lane_ready(&l->lane)) return QVDSP_LOAD_NOT_READY;
  if (!l->target) {
    qvdsp_bc_processor* target = l->lanes[l->lane.lane == 1 ? 1 : 0];
    if (!target) return QVDSP_GENERAL_FAILURE;
    take_up_commits(target);
    drop_pending_routes(target);
    l->target = target;
  }
  switch (l->state) {
    case QVDSP_BC_LOAD_HEADER:
      if (!gather(l, l->blob_header, sizeof l->blob_header, data, size, consumed)) return QVDSP_LOAD_MORE;
      if (l->blob_header[0] != 1) return QVDSP_INVALID_FILTER_VERSION;
      l->section_mask = 0;
      l->state = QVDSP_BC_LOAD_SECTION_HEADER;
      return QVDSP_LOAD_MORE;

    case QVDSP_BC_LOAD_SECTION_HEADER: {
      if (!gather(l, l->section_header, sizeof l->section_header, data, size, consumed)) return QVDSP_LOAD_MORE;
      const uint32_t index = l->section_header[0];
      const uint32_t kind = l->section_header[1];
      const uint32_t cells = l->section_header[2];
      // A section of no cells (or a count that is negative as a signed word) would never
      // complete.
      if (index >= QVDSP_BC_NUM_SECTIONS || (l->section_mask & (1u << index)) != 0 || cells == 0 ||
          cells > 0x7fffffffu)
        return QVDSP_INVALID_ARGUMENT;
      if (kind == QVDSP_BC_KIND_IIR)
        l->state = QVDSP_BC_LOAD_IIR_CELL_HEADER;
      else if (kind == QVDSP_BC_KIND_DELAY_GAIN)
        l->state = QVDSP_BC_LOAD_DG_CELL;
      else
        return QVDSP_INVALID_ARGUMENT;
      return QVDSP_LOAD_MORE;
    }

    case QVDSP_BC_LOAD_DG_CELL: {
      if (!gather(l, l->cell, 20, data, size, consumed)) return QVDSP_LOAD_MORE;
      uint32_t w[4];
      float gain;
      std::memcpy(w, l->cell, 16);
      std::memcpy(&gain, l->cell + 16, 4);
      const int32_t section = static_cast<int32_t>(l->section_header[0]);
      qvdsp_dg_bank* bank = qvdsp_bc_dg_bank(l->target, section);
      if (!bank) return QVDSP_INVALID_ARGUMENT;
      if (!qvdsp_loader_all_finite(&gain, 1)) return refuse_non_finite(section, w[0], "DelayGain");
      if (!dg_cell_refused(bank, static_cast<int32_t>(w[0]), static_cast<int32_t>(w[3]))) qvdsp_lane_touch(&l->lane);
      const int32_t rc = qvdsp_dg_bank_set_cell(bank, static_cast<int32_t>(w[0]), static_cast<int32_t>(w[1]),
                                                static_cast<int32_t>(w[2]), static_cast<int32_t>(w[3]), gain);
      if (rc != NXDSP_OK) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
                  "Section (%d): Error setting DelayGain cell index=%d,in=%d,out=%d", section,
                  static_cast<int32_t>(w[0]), static_cast<int32_t>(w[1]), static_cast<int32_t>(w[2]));
        return rc;
      }
      l->cell_index = w[0];
      return cell_done(l, QVDSP_BC_LOAD_DG_CELL);
    }

    case QVDSP_BC_LOAD_IIR_CELL_HEADER: {
      if (!gather(l, l->cell, 16, data, size, consumed)) return QVDSP_LOAD_MORE;
      int32_t n;
      std::memcpy(&n, l->cell + 12, 4);
      // More biquads than a cell holds are refused before any is gathered, so nothing is
      // written past the coefficient buffer or a cell's cascade.
      if (n < 1 || n > QVDSP_BC_BIQUADS_PER_CELL) return QVDSP_INVALID_ARGUMENT;
      l->state = QVDSP_BC_LOAD_BIQUADS;
      return QVDSP_LOAD_MORE;
    }

    case QVDSP_BC_LOAD_BIQUADS: {
      uint32_t w[4];
      std::memcpy(w, l->cell, 16);
      const int32_t n = static_cast<int32_t>(w[3]);  // checked with the header
      if (!gather(l, l->coefficients, 20ull * static_cast<uint64_t>(n), data, size, consumed))
        return QVDSP_LOAD_MORE;
      const int32_t section = static_cast<int32_t>(l->section_header[0]);
      qvdsp_iir_bank* bank = qvdsp_bc_iir_bank(l->target, section);
      if (!bank) return QVDSP_INVALID_ARGUMENT;
      if (!qvdsp_loader_all_finite(l->coefficients, 5ull * static_cast<uint64_t>(n)))
        return refuse_non_finite(section, w[0], "IIR");
      if (!iir_cell_refused(bank, static_cast<int32_t>(w[0]), n)) qvdsp_lane_touch(&l->lane);
      const int32_t rc = qvdsp_iir_bank_set_cell(bank, static_cast<int32_t>(w[0]), static_cast<int32_t>(w[1]),
                                                 static_cast<int32_t>(w[2]), l->coefficients, n);
      if (rc != NXDSP_OK) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
                  "Section (%d): Error setting IIR cell index=%d,in=%d,out=%d", section, static_cast<int32_t>(w[0]),
                  static_cast<int32_t>(w[1]), static_cast<int32_t>(w[2]));
        return rc;
      }
      l->cell_index = w[0];
      return cell_done(l, QVDSP_BC_LOAD_IIR_CELL_HEADER);
    }

    default:
      break;
  }
  return QVDSP_GENERAL_FAILURE;
}

qvdsp_status qvdsp_bc_loader_commit(qvdsp_filter_loader* self) {
  qvdsp_bc_loader* l = as_bc_loader(self);
  if (l->state != QVDSP_BC_LOAD_COMPLETE || !l->target) return QVDSP_GENERAL_FAILURE;
  l->state = QVDSP_BC_LOAD_IDLE;
  nxdsp_processor_reset(&l->target->base);
  const int32_t rc = qvdsp_bc_processor_commit(l->target);
  // Half-committed routers must not be heard: the lanes switch only after all five.
  if (rc != NXDSP_OK) {
    qvdsp_lane_release(&l->lane);
    return rc;
  }
  return qvdsp_lane_commit(&l->lane);
}

qvdsp_status qvdsp_bc_loader_cancel(qvdsp_filter_loader* self) {
  qvdsp_bc_loader* l = as_bc_loader(self);
  l->state = QVDSP_BC_LOAD_IDLE;
  qvdsp_lane_release(&l->lane);
  return QVDSP_SUCCESS;
}
