/*
 * Runs bass control as a chain of five routers, one per section, whose cells are biquad cascades
 * or delay-gain lines, and builds a bypass that copies channel c to channel c. Creation fixes the
 * capacities; on an allocator's sizing pass it makes the same requests but hands nothing back.
 * After that the order is configure, set the cells of each bank, then commit, and a router takes
 * up committed routes at its next block. The last part compares two processors, moves filter and
 * delay state from one to the other, and works out how long a fresh one needs to settle.
 */
#include "qvdsp_rt/bass_control.h"

#include <algorithm>
#include <cstring>

#include "nxdsp/vec.h"
#include "qvdsp_rt/topology.h"

namespace {

// Decides which of the two bank arrays holds section k: 0, 1 and 3 are in `iir`, 2 and 4 in `dg`.
// Creation, configure, commit and the state copy all branch on it, so the answer must stay the
// same for the life of a processor.
bool is_iir_section(int32_t k) { return k == 0 || k == 1 || k == 3; }

// Meant for delay sections alone: any k other than 2 gets the limit of section 4.
int32_t max_delay_of(int32_t k) { return k == 2 ? QVDSP_BC_MAX_DELAY_SECTION_2 : QVDSP_BC_MAX_DELAY_SECTION_4; }

// --- bass-control processor ---

qvdsp_bc_processor* as_bc(nxdsp_processor* p) { return reinterpret_cast<qvdsp_bc_processor*>(p); }

int32_t bc_type_id() { return NXDSP_TYPE_BASS_CONTROL_2; }
// Zero even when cells of sections 2 and 4 hold a delay; qvdsp_bc_settle_from_rest is where those
// delays are counted.
int32_t bc_latency(nxdsp_processor*) { return 0; }
int32_t bc_reset(nxdsp_processor* self) { return nxdsp_processor_reset(&as_bc(self)->chain->base); }
void bc_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_processor_process(&as_bc(self)->chain->base, status, in, num_in, out, num_out, frames, accumulate);
}

const nxdsp_processor_ops bc_ops = {bc_type_id, bc_latency, bc_reset, bc_process};

// Carries the creation arguments through the chain's untyped user pointer. It lives on the stack
// of qvdsp_bc_processor_create, so it must not be kept beyond that call.
struct section_factory_context {
  const qvdsp_config* config;
  const qvdsp_io_config* io;
  int32_t block_size;
  int32_t first_section;
  qvdsp_bc_processor* bc;  // null while sizing
};

// Chain element k: the router of section k's bank.
int32_t qvdsp_bc_make_section(nxdsp_allocator* a, nxdsp_processor** element, void* user, int32_t k,
                              int32_t* num_in, int32_t* num_out) {
  *element = nullptr;
  // An index past the last section is no error: it answers 0 with the null element set above and
  // leaves both counts untouched.
  if (k >= QVDSP_BC_NUM_SECTIONS) return 0;
  section_factory_context* ctx = static_cast<section_factory_context*>(user);
  qvdsp_section_info info{};
  // A section without cells is refused here. The cell count found now becomes the bank's capacity,
  // which later configurations can't exceed.
  if (qvdsp_get_section_info(ctx->first_section + k, ctx->config, ctx->io, &info) != QVDSP_SUCCESS ||
      info.num_cells <= 0) {
    nxdsp_report_error(a, "BC Invalid argument section %d", k);
    return NXDSP_INVALID_ARGUMENT;
  }
  nxdsp_router* router = nullptr;
  if (is_iir_section(k)) {
    qvdsp_iir_bank* bank = nullptr;
    qvdsp_iir_bank_create(a, &bank, info.num_cells, QVDSP_BC_BIQUADS_PER_CELL, ctx->block_size);
    // The bank stays null while sizing, and so does the router, which is what selects the
    // placeholder below.
    if (bank) router = bank->router;
    if (ctx->bc) ctx->bc->iir[k] = bank;
  } else {
    qvdsp_dg_bank* bank = nullptr;
    qvdsp_dg_bank_create(a, &bank, info.num_cells, max_delay_of(k), ctx->block_size);
    if (bank) router = bank->router;
    if (ctx->bc) ctx->bc->dg[k] = bank;
  }
  *num_in = info.num_inputs;
  *num_out = info.num_outputs;
  // While sizing there is no router to hand on; a stand-in keeps the chain walking.
  static nxdsp_processor sizing_placeholder = {&bc_ops};
  *element = router ? &router->base : (nxdsp_allocator_is_sizing(a) ? &sizing_placeholder : nullptr);
  // A bank that could not be made on the real pass also ends here with 0. The create function
  // notices it afterwards, by the allocator's state or because configure refuses a null bank or
  // router.
  return 0;
}

// The largest input or output count of the five sections; -1 when one cannot be described.
int32_t widest_section(const qvdsp_config* config, const qvdsp_io_config* io, int32_t first) {
  int32_t widest = 0;
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    qvdsp_section_info info{};
    if (qvdsp_get_section_info(first + k, config, io, &info) != QVDSP_SUCCESS) return -1;
    // Inputs and outputs share one maximum because the chain is created with the same width on
    // both sides: sections of 3 in, 8 out and 8 in, 5 out give 8.
    if (info.num_inputs > widest) widest = info.num_inputs;
    if (info.num_outputs > widest) widest = info.num_outputs;
  }
  return widest;
}

// --- bypass ---

int32_t copy_type_id() { return NXDSP_TYPE_BASS_CONTROL_FILTER; }
int32_t copy_reset(nxdsp_filter*) { return 0; }
// Holds no state, so a single instance can serve every route of the bypass. Without accumulation a
// shared input and output buffer already holds the result and is left alone.
void copy_process(nxdsp_filter*, nxdsp_status*, const float* in, float* out, uint32_t frames, int32_t accumulate) {
  if (accumulate)
    nxdsp_vec_add(out, in, frames);
  else if (out != in)
    nxdsp_vec_copy(out, in, frames);
}
const nxdsp_filter_ops copy_ops = {copy_type_id, copy_reset, copy_process};

qvdsp_bc_bypass* as_bypass(nxdsp_processor* p) { return reinterpret_cast<qvdsp_bc_bypass*>(p); }
int32_t bypass_type_id() { return NXDSP_TYPE_BASS_CONTROL; }
int32_t bypass_latency(nxdsp_processor*) { return 0; }
int32_t bypass_reset(nxdsp_processor*) { return 0; }
void bypass_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                    float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_processor_process(&as_bypass(self)->router->base, status, in, num_in, out, num_out, frames, accumulate);
}
const nxdsp_processor_ops bypass_ops = {bypass_type_id, bypass_latency, bypass_reset, bypass_process};

}  // namespace

// --- biquad bank ---

void qvdsp_iir_bank_create(nxdsp_allocator* a, qvdsp_iir_bank** out, int32_t cells, int32_t sections_per_cell,
                           int32_t block_size) {
  // Cleared before any check, so each early return leaves the caller with null.
  if (out) *out = nullptr;
  if (cells < 0 || sections_per_cell <= 0 || block_size <= 0) {
    nxdsp_report_error(a, "IIR bank: invalid arguments cells=%d,sections=%d", cells, sections_per_cell);
    return;
  }
  // The sizing pass and the real pass must ask the allocator for the same things in the same
  // order, so the code below runs through all requests on both and only the storing of pointers
  // depends on this flag.
  const bool real = !nxdsp_allocator_is_sizing(a);
  qvdsp_iir_bank* bank = static_cast<qvdsp_iir_bank*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_iir_bank)));
  auto** coefficients = static_cast<nxdsp_biquad_bank**>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(cells), sizeof(nxdsp_biquad_bank*)));
  auto** filters = static_cast<nxdsp_iir_filter**>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(cells), sizeof(nxdsp_iir_filter*)));
  // With zero cells the two arrays are never indexed, so null is accepted for them.
  const bool keep = real && bank && (cells == 0 || (coefficients && filters));
  for (int32_t i = 0; i < cells; ++i) {
    nxdsp_biquad_bank* set = nullptr;
    nxdsp_iir_filter* filter = nullptr;
    nxdsp_biquad_bank_create(a, &set, sections_per_cell);
    nxdsp_iir_filter_create(a, &filter, sections_per_cell);
    if (keep) {
      coefficients[i] = set;
      filters[i] = filter;
    }
  }
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, cells);
  // Reached only after the last request, so a sizing pass has counted the cells and the router as
  // well.
  if (!keep) return;
  bank->capacity = cells;
  bank->sections_per_cell = sections_per_cell;
  bank->coefficients = coefficients;
  bank->filters = filters;
  bank->router = router;
  bank->num_cells = cells;
  if (out) *out = bank;
}

// Changes how many cells are in use, within the capacity from creation, and allocates nothing. The
// count is stored only after the router has accepted it, so a refusal leaves the old one.
int32_t qvdsp_iir_bank_set_cells(qvdsp_iir_bank* bank, int32_t n) {
  if (!bank || n < 0 || n > bank->capacity || !bank->router) return NXDSP_INVALID_ARGUMENT;
  const int32_t rc = nxdsp_router_init(bank->router, n);
  if (rc != NXDSP_OK) return rc;
  bank->num_cells = n;
  return NXDSP_OK;
}

// Loads the coefficients, binds them to the cell's filter, clears the filter and only then adds
// the route. A failure on the way adds no route, though the coefficient set may already have
// changed. The route is not played before the bank is committed.
int32_t qvdsp_iir_bank_set_cell(qvdsp_iir_bank* bank, int32_t cell, int32_t input, int32_t output,
                                const float* biquads, int32_t count) {
  if (!bank || !biquads || cell < 0 || cell >= bank->num_cells || count < 1 || count > bank->sections_per_cell)
    return NXDSP_INVALID_ARGUMENT;
  nxdsp_biquad_bank* set = bank->coefficients[cell];
  nxdsp_iir_filter* filter = bank->filters[cell];
  int32_t rc = nxdsp_biquad_bank_set(set, biquads, count);
  if (rc == NXDSP_OK) rc = nxdsp_iir_filter_bind(filter, set);
  if (rc != NXDSP_OK) return rc;
  // The cell may have run with other coefficients; its old state must not play through the new
  // ones.
  nxdsp_filter_reset(&filter->base);
  return nxdsp_router_add(bank->router, input, output, &filter->base);
}

int32_t qvdsp_iir_bank_commit(qvdsp_iir_bank* bank) {
  if (!bank) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_router_commit(bank->router);
}

// --- delay-gain bank ---

void qvdsp_dg_bank_create(nxdsp_allocator* a, qvdsp_dg_bank** out, int32_t cells, int32_t max_delay,
                          int32_t block_size) {
  if (out) *out = nullptr;
  if (cells < 0 || max_delay < 0 || block_size <= 0) {
    nxdsp_report_error(a, "DG bank: invalid arguments cells=%d,max_delay=%d", cells, max_delay);
    return;
  }
  const bool real = !nxdsp_allocator_is_sizing(a);
  qvdsp_dg_bank* bank = static_cast<qvdsp_dg_bank*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_dg_bank)));
  auto** lines = static_cast<nxdsp_delay_line**>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(cells), sizeof(nxdsp_delay_line*)));
  // As in the biquad bank, the loop and the router request below run even when nothing can be
  // kept, so that both passes request the same.
  const bool keep = real && bank && (cells == 0 || lines);
  for (int32_t i = 0; i < cells; ++i) {
    nxdsp_delay_line* line = nullptr;
    nxdsp_delay_line_create(a, &line, max_delay, block_size);
    if (keep) lines[i] = line;
  }
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, cells);
  if (!keep) return;
  bank->capacity = cells;
  bank->cells = lines;
  bank->router = router;
  // Brings the lines and the router to a usable state at full capacity. The fields set just above
  // are needed first, since configure checks the count against `capacity` and refuses a null
  // router.
  if (qvdsp_dg_bank_configure(bank, cells, max_delay, block_size) != NXDSP_OK) {
    // The function returns nothing, so the failure is recorded in the allocator, where
    // qvdsp_bc_processor_create looks for it.
    nxdsp_allocator_set_error(a, NXDSP_ERROR);
    return;
  }
  if (out) *out = bank;
}

// Initialises only the first n lines. If one of them fails, those before it are already
// re-initialised while `num_cells` and `max_delay` keep their former values, so a failed bank
// needs another configure before use.
int32_t qvdsp_dg_bank_configure(qvdsp_dg_bank* bank, int32_t n, int32_t max_delay, int32_t block_size) {
  if (!bank || n < 0 || n > bank->capacity || !bank->router) return NXDSP_INVALID_ARGUMENT;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t rc = nxdsp_delay_line_init(bank->cells[i], max_delay, block_size);
    if (rc != NXDSP_OK) return rc;
  }
  const int32_t rc = nxdsp_router_init(bank->router, n);
  if (rc != NXDSP_OK) return rc;
  bank->num_cells = n;
  bank->max_delay = max_delay;
  return NXDSP_OK;
}

int32_t qvdsp_dg_bank_set_cell(qvdsp_dg_bank* bank, int32_t cell, int32_t input, int32_t output, int32_t delay,
                               float gain) {
  if (!bank || cell < 0 || cell >= bank->num_cells) return NXDSP_INVALID_ARGUMENT;
  nxdsp_delay_line* line = bank->cells[cell];
  // The limit is the line's own, set by the last configure, and is inclusive: a maximum of 480
  // accepts 0 to 480.
  if (delay < 0 || delay > nxdsp_delay_line_get_max_delay(line)) return NXDSP_INVALID_ARGUMENT;
  nxdsp_delay_line_set_delay(line, delay);
  nxdsp_delay_line_set_gain(line, gain);
  return nxdsp_router_add(bank->router, input, output, &line->base);
}

int32_t qvdsp_dg_bank_commit(qvdsp_dg_bank* bank) {
  if (!bank) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_router_commit(bank->router);
}

// --- bass-control processor ---

void qvdsp_bc_processor_create(nxdsp_allocator* a, qvdsp_bc_processor** out, const qvdsp_config* config,
                               const qvdsp_io_config* io, int32_t block_size) {
  if (out) *out = nullptr;
  const int32_t first = qvdsp_find_section_by_type(config, io, QVDSP_SECTION_IIR);
  if (first < 0) {
    nxdsp_report_error(a, "BC not supported");
    return;
  }
  const int32_t widest = widest_section(config, io, first);
  // Catches both the -1 of a section that can't be described and a layout with no channels.
  if (widest <= 0 || block_size <= 0) {
    nxdsp_report_error(a, "BC Invalid argument section %d", 0);
    return;
  }
  const bool real = !nxdsp_allocator_is_sizing(a);
  qvdsp_bc_processor* bc =
      static_cast<qvdsp_bc_processor*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_bc_processor)));
  // `bc` is passed on only on the real pass; it lets the factory store each bank in the processor
  // while the chain is being built.
  section_factory_context ctx{config, io, block_size, first, real ? bc : nullptr};
  nxdsp_chain* chain = nullptr;
  nxdsp_chain_processor_create(a, &chain, widest, widest, static_cast<uint32_t>(block_size), qvdsp_bc_make_section,
                               &ctx);
  // The sizing pass ends here, once the chain has walked all its sections.
  if (!real || !bc || !nxdsp_allocator_ok(a) || !chain) return;
  bc->base.ops = &bc_ops;
  bc->chain = chain;
  bc->first_section = first;
  if (qvdsp_bc_processor_configure(bc, config, io, block_size) != NXDSP_OK) {
    nxdsp_report_error(a, "BC Invalid argument section %d", 0);
    return;
  }
  if (out) *out = bc;
}

// Refits the existing chain and banks to a configuration without allocating, so it must fit what
// creation reserved. Errors return at once and sections already handled stay changed. Set the
// cells and commit afterwards.
int32_t qvdsp_bc_processor_configure(qvdsp_bc_processor* bc, const qvdsp_config* config, const qvdsp_io_config* io,
                                     int32_t block_size) {
  if (!bc || !config || !io) return NXDSP_INVALID_ARGUMENT;
  const int32_t first = qvdsp_find_section_by_type(config, io, QVDSP_SECTION_IIR);
  if (first < 0) return NXDSP_NOT_AVAILABLE;
  qvdsp_channel_config_info figures{};
  if (qvdsp_get_channel_config_info(io, &figures) != QVDSP_SUCCESS) return NXDSP_INVALID_ARGUMENT;
  // `frames` of the chain is the bound: a block may be smaller than at creation but not larger.
  if (block_size <= 0 || static_cast<uint32_t>(block_size) > bc->chain->frames) return NXDSP_INVALID_ARGUMENT;
  // For example, 1 subwoofer and 5 non-LFE channels give 1 + 2 * 5 = 11 channels on each side of
  // the chain.
  const int32_t channels = figures.num_sub_woofers + 2 * figures.num_non_lfe_channels;
  int32_t rc = nxdsp_chain_processor_init(bc->chain, channels, channels, block_size);
  if (rc != NXDSP_OK) return rc;
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    qvdsp_section_info info{};
    if (qvdsp_get_section_info(first + k, config, io, &info) != QVDSP_SUCCESS) return NXDSP_INVALID_ARGUMENT;
    rc = is_iir_section(k) ? qvdsp_iir_bank_set_cells(bc->iir[k], info.num_cells)
                           : qvdsp_dg_bank_configure(bc->dg[k], info.num_cells, max_delay_of(k), block_size);
    if (rc != NXDSP_OK) return rc;
    // Covers the whole capacity, not just info.num_cells, so that a cell brought back by a later,
    // larger configuration starts at rest too.
    if (is_iir_section(k)) {
      // Old cells must not ring into the next filter.
      for (int32_t i = 0; i < bc->iir[k]->capacity; ++i) nxdsp_filter_reset(&bc->iir[k]->filters[i]->base);
    }
  }
  bc->first_section = first;
  return NXDSP_OK;
}

// Commits section by section and stops at the first error: a failure in section 2 leaves 0 and 1
// committed.
int32_t qvdsp_bc_processor_commit(qvdsp_bc_processor* bc) {
  if (!bc) return NXDSP_INVALID_ARGUMENT;
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    const int32_t rc = is_iir_section(k) ? qvdsp_iir_bank_commit(bc->iir[k]) : qvdsp_dg_bank_commit(bc->dg[k]);
    if (rc != NXDSP_OK) return rc;
  }
  return NXDSP_OK;
}

// Gives null for sections 2 and 4 as well: their slots here are never filled and the processor's
// memory starts zeroed.
qvdsp_iir_bank* qvdsp_bc_iir_bank(qvdsp_bc_processor* bc, int32_t section) {
  if (!bc || section < 0 || section >= QVDSP_BC_NUM_SECTIONS) return nullptr;
  return bc->iir[section];
}

// Gives null for sections 0, 1 and 3, which have no delay-gain bank.
qvdsp_dg_bank* qvdsp_bc_dg_bank(qvdsp_bc_processor* bc, int32_t section) {
  if (!bc || section < 0 || section >= QVDSP_BC_NUM_SECTIONS) return nullptr;
  return bc->dg[section];
}

// --- bypass ---

void qvdsp_bc_bypass_create(nxdsp_allocator* a, qvdsp_bc_bypass** out, int32_t channels) {
  if (out) *out = nullptr;
  if (channels < 0) channels = 0;
  qvdsp_bc_bypass* bypass = static_cast<qvdsp_bc_bypass*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_bc_bypass)));
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, channels);
  if (nxdsp_allocator_is_sizing(a) || !bypass || !router) return;
  bypass->base.ops = &bypass_ops;
  bypass->copy.ops = &copy_ops;
  bypass->router = router;
  bypass->capacity = channels;
  if (out) *out = bypass;
}

// Routes each of the n channels to itself through the one shared copy filter. The loop stops at
// the first route refused, and the commit follows only when all were taken; with n of 0 there is
// no commit and the result of the init stands.
int32_t qvdsp_bc_bypass_configure(qvdsp_bc_bypass* bypass, int32_t n) {
  if (!bypass || n < 0 || n > bypass->capacity) return NXDSP_INVALID_ARGUMENT;
  int32_t rc = nxdsp_router_init(bypass->router, n);
  for (int32_t c = 0; rc == NXDSP_OK && c < n; ++c) rc = nxdsp_router_add(bypass->router, c, c, &bypass->copy);
  if (rc == NXDSP_OK) rc = n > 0 ? nxdsp_router_commit(bypass->router) : static_cast<int32_t>(NXDSP_OK);
  return rc;
}

// --- take-over and warm-up ---

namespace {

// The routing a router plays from its next block on: a committed one not taken up yet,
// else the live one. While a swap is pending the editor leaves the tables alone.
const nxdsp_route_table& coming_table(const nxdsp_router* r) {
  // The two tables swap roles: with table 0 live and a swap pending the answer is table 1. The
  // acquire load keeps the table reads after the flag's.
  const int32_t live = r->live.load(std::memory_order_relaxed);
  return r->tables[r->swap_pending.load(std::memory_order_acquire) ? 1 - live : live];
}

// Audio thread, on a lane it holds: takes up a committed routing now rather than at the
// lane's next block, whose swap would clear the state handed over to it.
void take_up_routing(nxdsp_router* r) {
  if (!r || !r->swap_pending.load(std::memory_order_acquire)) return;
  nxdsp_status s;
  nxdsp_status_init(&s);
  // A block of zero frames and no channels makes the router do its swap without producing sound;
  // accumulate is 1 so that no output is to be cleared.
  nxdsp_processor_process(&r->base, &s, nullptr, 0, nullptr, 0, 0, 1);
}

nxdsp_router* router_of(const qvdsp_bc_processor* bc, int32_t k) {
  if (is_iir_section(k)) return bc->iir[k] ? bc->iir[k]->router : nullptr;
  return bc->dg[k] ? bc->dg[k]->router : nullptr;
}

// Exact comparison on purpose of equality: state is only meaningful under the very same
// coefficients. The count is also held against both capacities because copy_state later copies two
// floats for each biquad. Two unbound filters count as equal.
bool same_biquads(const nxdsp_iir_filter* a, const nxdsp_iir_filter* b) {
  if (!a->bank || !b->bank) return a->bank == b->bank;
  const int32_t n = a->bank->count;
  if (n != b->bank->count || n > a->capacity || n > b->capacity || a->bank->total_gain != b->bank->total_gain)
    return false;
  for (int32_t i = 0; i < NXDSP_BIQUAD_COEFFS * n; ++i)
    if (a->bank->sections[i] != b->bank->sections[i]) return false;
  return true;
}

// Lengths must match because copy_state moves the whole buffer and the write index unchanged; an
// index is only valid in a ring of the same length.
bool same_delay(const nxdsp_delay_line* a, const nxdsp_delay_line* b) {
  return a->delay == b->delay && a->gain == b->gain && a->length == b->length && a->max_delay == b->max_delay &&
         (a->length == 0 || (a->buffer && b->buffer));
}

// Compares route by route in table order. Two sections with the same cells added in a different
// order count as different, which is needed since the state is later copied by index. `iir` must
// fit the section, as it picks the type the elements are cast to.
bool same_section(const nxdsp_route_table& a, const nxdsp_route_table& b, bool iir) {
  if (a.count != b.count) return false;
  for (int32_t i = 0; i < a.count; ++i) {
    const nxdsp_route& x = a.routes[i];
    const nxdsp_route& y = b.routes[i];
    if (x.input != y.input || x.output != y.output || !x.element || !y.element) return false;
    const bool same = iir ? same_biquads(reinterpret_cast<const nxdsp_iir_filter*>(x.element),
                                         reinterpret_cast<const nxdsp_iir_filter*>(y.element))
                          : same_delay(reinterpret_cast<const nxdsp_delay_line*>(x.element),
                                       reinterpret_cast<const nxdsp_delay_line*>(y.element));
    if (!same) return false;
  }
  return true;
}

// Relies on same_section having accepted the pair and checks no sizes itself. A cascade of two
// biquads copies 2 * 2 = 4 floats and its offset; a delay line copies its full buffer along with
// the write index and the reset flag.
void copy_state(nxdsp_filter* to, const nxdsp_filter* from, bool iir) {
  if (iir) {
    auto* a = reinterpret_cast<nxdsp_iir_filter*>(to);
    const auto* b = reinterpret_cast<const nxdsp_iir_filter*>(from);
    const int32_t n = a->bank ? a->bank->count : 0;
    if (n > 0) std::memcpy(a->state, b->state, 2 * static_cast<size_t>(n) * sizeof(float));
    a->offset = b->offset;
    return;
  }
  auto* a = reinterpret_cast<nxdsp_delay_line*>(to);
  const auto* b = reinterpret_cast<const nxdsp_delay_line*>(from);
  if (a->length > 0) std::memcpy(a->buffer, b->buffer, static_cast<size_t>(a->length) * sizeof(float));
  a->write_index = b->write_index;
  a->reset_done = b->reset_done;
}

// Samples a cascade started at rest needs to come within 1e-9 of its steady output; -1 never.
int32_t cascade_settle(const nxdsp_iir_filter* f) {
  if (!f->bank) return 0;
  double slowest = 0.0;
  for (int32_t s = 0; s < f->bank->count; ++s) {
    const float* c = f->bank->sections + NXDSP_BIQUAD_COEFFS * s;
    // Stored as {-a1, -a2, ...}.
    slowest = std::max(slowest, nxdsp_pole_radius(-c[0], -c[1]));
  }
  // The pole nearest the unit circle sets the decay, and each biquad adds two samples: 30 samples
  // of decay in a cascade of two give 34.
  const int32_t n = nxdsp_decay_samples(slowest, 1e-9);
  return n < 0 ? -1 : n + 2 * f->bank->count;
}

}  // namespace

// Works in two passes so that it is all or nothing: every section is compared before any state is
// written, and a mismatch leaves `to` as it was. `from` is only read.
int32_t qvdsp_bc_take_history(qvdsp_bc_processor* to, const qvdsp_bc_processor* from) {
  if (!to || !from) return NXDSP_INVALID_ARGUMENT;
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    nxdsp_router* a = router_of(to, k);
    const nxdsp_router* b = router_of(from, k);
    if (!a || !b) return NXDSP_NOT_AVAILABLE;
    if (!same_section(coming_table(a), coming_table(b), is_iir_section(k))) return NXDSP_NOT_AVAILABLE;
  }
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    nxdsp_router* a = router_of(to, k);
    const nxdsp_router* b = router_of(from, k);
    if (!a || !b) continue;  // never: both were looked at above
    // Must come before the copy, and before `live` is read below: afterwards the table compared in
    // the first pass is the live one.
    take_up_routing(a);
    const nxdsp_route_table& ta = a->tables[a->live.load(std::memory_order_relaxed)];
    const nxdsp_route_table& tb = coming_table(b);
    for (int32_t i = 0; i < ta.count; ++i) copy_state(ta.routes[i].element, tb.routes[i].element, is_iir_section(k));
  }
  return NXDSP_OK;
}

// Cells within a section run side by side, so the slowest counts; the sections run one after
// another, so their figures add up. Longest times of 100, 80, 20, 60 and 0 give 260.
int32_t qvdsp_bc_settle_from_rest(const qvdsp_bc_processor* bc) {
  if (!bc) return 0;
  int64_t total = 0;
  for (int32_t k = 0; k < QVDSP_BC_NUM_SECTIONS; ++k) {
    const nxdsp_router* r = router_of(bc, k);
    if (!r) continue;
    const nxdsp_route_table& t = coming_table(r);
    int32_t longest = 0;
    for (int32_t i = 0; i < t.count; ++i) {
      if (!t.routes[i].element) continue;
      const int32_t n = is_iir_section(k) ? cascade_settle(reinterpret_cast<const nxdsp_iir_filter*>(t.routes[i].element))
                                          : reinterpret_cast<const nxdsp_delay_line*>(t.routes[i].element)->delay;
      // One cascade that never settles decides the whole answer, and INT32_MAX stands for never.
      if (n < 0) return INT32_MAX;
      longest = std::max(longest, n);
    }
    total += longest;
  }
  // The sum is kept in 64 bits, as five large figures could overflow 32, and is limited only here.
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}
