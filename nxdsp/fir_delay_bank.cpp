// FIR-delay bank: per route an FIR followed by a delay line, behind a router.
#include "nxdsp/fir_delay_bank.h"

#include <algorithm>
#include <new>

namespace {

int32_t element_type_id() { return NXDSP_TYPE_FIR_DELAY; }

// Both FIR paths are reset whichever one is playing, so the idle path keeps no old samples either.
// A failure does not stop the remaining resets; the first non-zero code in the order FIR,
// convolver, delay line is returned.
int32_t element_reset(nxdsp_filter* self) {
  auto* e = reinterpret_cast<nxdsp_fir_delay*>(self);
  int32_t r = NXDSP_OK;
  if (e->filter->history) r = nxdsp_filter_reset(&e->filter->base);
  if (e->partitioned) {
    const int32_t p = nxdsp_processor_reset(&e->partitioned->base);
    if (r == NXDSP_OK) r = p;
  }
  const int32_t d = nxdsp_filter_reset(&e->delay->base);
  return r != 0 ? r : d;
}

// Works in two stages through `temp`: the FIR or the convolver overwrites it, then the delay line
// reads it and writes or adds to `out`. Accumulation belongs to the second stage alone; in the
// first it would mix in whatever the shared scratch held before.
void element_process(nxdsp_filter* self, nxdsp_status* s, const float* in, float* out, uint32_t frames,
                     int32_t accumulate) {
  auto* e = reinterpret_cast<nxdsp_fir_delay*>(self);
  // `temp` was allocated for the created block, which block_size never exceeds, so this bound also
  // keeps the first stage inside the scratch.
  if (frames > static_cast<uint32_t>(e->block_size)) {
    NXDSP_FAIL(s, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  if (e->long_cell) {
    const float* ins[1] = {in};
    float* outs[1] = {e->temp};
    nxdsp_processor_process(&e->partitioned->base, s, ins, 1, outs, 1, frames, 0);
  } else {
    nxdsp_filter_process(&e->filter->base, s, in, e->temp, frames, 0);
  }
  // After a failed first stage `temp` holds no usable block, so the delay line is not fed and this
  // element adds nothing to `out`.
  if (s->code) return;
  nxdsp_filter_process(&e->delay->base, s, e->temp, out, frames, accumulate);
}

const nxdsp_filter_ops kElementOps = {element_type_id, element_reset, element_process};

int32_t bank_type_id() { return NXDSP_TYPE_FIR_DELAY_BANK; }
// The delays set per route are not counted as latency.
int32_t bank_latency(nxdsp_processor*) { return 0; }
int32_t bank_reset(nxdsp_processor* self) {
  return nxdsp_processor_reset(&reinterpret_cast<nxdsp_fir_delay_bank*>(self)->router->base);
}
void bank_process(nxdsp_processor* self, nxdsp_status* s, const float* const* in, int32_t nin, float* const* out,
                  int32_t nout, uint32_t frames, int32_t accumulate) {
  nxdsp_processor_process(&reinterpret_cast<nxdsp_fir_delay_bank*>(self)->router->base, s, in, nin, out, nout, frames,
                          accumulate);
}

const nxdsp_processor_ops kBankOps = {bank_type_id, bank_latency, bank_reset, bank_process};

// The partitioned convolver of a long cell: one input, one output, one cell, partitions of
// the block; one bank (its cell is rewritten only while the bank is not processed).
nxdsp_fdl_config long_cell_config(int32_t taps, int32_t block_size) {
  nxdsp_fdl_config c{};
  c.double_buffered = false;
  // Twice the block lets a partition of one block be convolved with one block of input without
  // wrap-around: 64 + 64 - 1 = 127 points fit in 128.
  c.fft_size = 2 * block_size;
  c.max_taps = taps;
  c.num_inputs = 1;
  c.num_outputs = 1;
  c.max_cells = 1;
  return c;
}

// What the convolver holds at `block_size`: its partitions' limit caps the taps.
int32_t long_cell_taps(int32_t max_taps, int32_t block_size) {
  // The product is formed in 64 bits because a large block could overflow 32; the minimum with
  // max_taps then always fits the int32_t result.
  const int64_t most = static_cast<int64_t>(NXDSP_FDL_MAX_PARTITIONS) * block_size;
  return static_cast<int32_t>(std::min<int64_t>(max_taps, most));
}

// The same allocator calls are made in the sizing pass as in the real one, since the size found by
// the first has to cover the second; just the construction at the end is skipped. The parts get a
// scratch scope each, so their scratch may share memory. `out` is written last, so on failure the
// caller keeps its null.
void create_element(nxdsp_allocator* a, nxdsp_fir_delay** out, int32_t max_delay, int32_t max_taps,
                    int32_t direct_taps, int32_t block_size) {
  const bool sizing = nxdsp_allocator_is_sizing(a);
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_delay));
  // Taken before the parts' own scopes, so it never overlaps their scratch.
  auto* temp = static_cast<float*>(nxdsp_alloc_scratch(a, block_size, sizeof(float)));
  nxdsp_fir_state* state = nullptr;
  nxdsp_fir* filter = nullptr;
  nxdsp_delay_line* delay = nullptr;
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_fir_state_create(a, &state, direct_taps);
  nxdsp_scratch_pop(a, &area);
  nxdsp_scratch_push(a, &area);
  nxdsp_fir_create(a, &filter, direct_taps, block_size, false);
  nxdsp_scratch_pop(a, &area);
  nxdsp_fdl* partitioned = nullptr;
  // When both limits are equal no convolver is made and `partitioned` stays null, which reset and
  // init test for before they use it.
  if (max_taps > direct_taps) {
    const nxdsp_fdl_config c = long_cell_config(long_cell_taps(max_taps, block_size), block_size);
    nxdsp_scratch_push(a, &area);
    nxdsp_fdl_create(a, &partitioned, &c);
    nxdsp_scratch_pop(a, &area);
  }
  nxdsp_scratch_push(a, &area);
  nxdsp_delay_line_create(a, &delay, max_delay, block_size);
  nxdsp_scratch_pop(a, &area);
  if (sizing || !record || !nxdsp_allocator_ok(a)) return;
  auto* e = new (record) nxdsp_fir_delay();
  e->base.ops = &kElementOps;
  e->state = state;
  e->filter = filter;
  e->partitioned = partitioned;
  e->delay = delay;
  e->temp = temp;
  e->block_size = block_size;
  *out = e;
}

}  // namespace

// Passing max_taps as the direct limit too means that no cell can exceed it, so every cell runs in
// the time domain.
void nxdsp_fir_delay_bank_create(nxdsp_allocator* a, nxdsp_fir_delay_bank** out, int32_t max_delay, int32_t max_taps,
                                 int32_t channels, int32_t block_size) {
  nxdsp_fir_delay_bank_create_partitioned(a, out, max_delay, max_taps, max_taps, channels, block_size);
}

void nxdsp_fir_delay_bank_create_partitioned(nxdsp_allocator* a, nxdsp_fir_delay_bank** out, int32_t max_delay,
                                             int32_t max_taps, int32_t direct_taps, int32_t channels,
                                             int32_t block_size) {
  // Cleared before the checks, so the caller sees null after a failure and also after the sizing
  // pass.
  if (out) *out = nullptr;
  if (!out || max_delay < 0 || max_taps < 1 || direct_taps < 1 || direct_taps > max_taps || channels < 1 ||
      block_size < 1) {
    nxdsp_report_error(a, "fir delay bank: invalid configuration");
    return;
  }
  const bool sizing = nxdsp_allocator_is_sizing(a);
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_delay_bank));
  auto** elements = static_cast<nxdsp_fir_delay**>(nxdsp_alloc_persistent_zeroed(a, channels, sizeof(void*)));
  for (int32_t i = 0; i < channels; ++i) {
    nxdsp_fir_delay* e = nullptr;
    nxdsp_scratch_area area;
    // A scope around each element lets the elements reuse the same scratch, `temp` included: it is
    // filled and read within one element_process call and carries nothing over to the next.
    nxdsp_scratch_push(a, &area);
    create_element(a, &e, max_delay, max_taps, direct_taps, block_size);
    nxdsp_scratch_pop(a, &area);
    if (!sizing && elements) elements[i] = e;
  }
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, channels);
  if (sizing || !record || !nxdsp_allocator_ok(a)) return;
  auto* b = new (record) nxdsp_fir_delay_bank();
  b->base.ops = &kBankOps;
  b->router = router;
  b->elements = elements;
  b->direct_taps = direct_taps;
  // Kept apart from max_taps, which init lowers for a smaller block; from this figure a later init
  // with a larger block can raise it again.
  b->created_max_taps = max_taps > direct_taps ? long_cell_taps(max_taps, block_size) : max_taps;
  b->max_taps = b->created_max_taps;
  b->created_channels = channels;
  b->created_max_delay = max_delay;
  b->created_block_size = block_size;
  *out = b;
}

int32_t nxdsp_fir_delay_bank_init(nxdsp_fir_delay_bank* b, int32_t max_delay, int32_t count, int32_t block_size) {
  // The memory was placed for the created sizes, so init may shrink the bank but not grow it
  // beyond them.
  if (!b || max_delay < 0 || max_delay > b->created_max_delay || count < 0 || count > b->created_channels ||
      block_size < 1 || block_size > b->created_block_size) {
    return NXDSP_INVALID_ARGUMENT;
  }
  // Long cells: as many taps as the partitions made at creation hold at this block.
  int32_t taps = b->created_max_taps;
  if (taps > b->direct_taps) {
    // Rounded up: 1000 taps at a created block of 64 take 16 partitions, which hold 512 taps at a
    // block of 32. Were direct_taps 600, the limit would go back up to 600, since the time-domain
    // FIR does not depend on partitions.
    const int64_t partitions = (static_cast<int64_t>(taps) + b->created_block_size - 1) / b->created_block_size;
    taps = static_cast<int32_t>(std::min<int64_t>(taps, partitions * block_size));
    if (taps < b->direct_taps) taps = b->direct_taps;
  }
  b->max_delay = max_delay;
  b->count = count;
  b->block_size = block_size;
  b->max_taps = taps;
  int32_t r = nxdsp_router_init(b->router, count);
  if (r) return r;
  for (int32_t i = 0; i < count; ++i) {
    nxdsp_fir_delay* e = b->elements[i];
    e->block_size = block_size;
    e->filter->state = nullptr;  // silent until a filter is set
    e->long_cell = false;
    if (e->partitioned && taps > b->direct_taps) {
      const nxdsp_fdl_config c = long_cell_config(taps, block_size);
      if ((r = nxdsp_fdl_init(e->partitioned, &c)) != 0) return r;
    }
    if ((r = nxdsp_delay_line_init(e->delay, max_delay, block_size)) != 0) return r;
    if ((r = nxdsp_delay_line_set_delay(e->delay, max_delay)) != 0) return r;
    if ((r = nxdsp_router_add(b->router, i, i, &e->base)) != 0) return r;
  }
  if (count == 0) return NXDSP_OK;
  if ((r = nxdsp_router_commit(b->router)) != 0) return r;
  // Nothing processes the bank yet: take the initial routes up now, so that filters can
  // be set before the first block.
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_processor_process(&b->router->base, &s, nullptr, 0, nullptr, 0, 0, 1);
  return static_cast<int32_t>(s.code);
}

int32_t nxdsp_fir_delay_bank_set_filter(nxdsp_fir_delay_bank* b, int32_t in, int32_t out, int32_t delay,
                                        const float* taps, int32_t count) {
  if (!b || delay < 0 || delay > b->max_delay) return NXDSP_INVALID_ARGUMENT;
  // The number of routes already pending picks the element, so the first call of an edit writes
  // element 0, the next one element 1. Once b->count routes are pending there is no element left
  // and the call fails.
  const int32_t index = nxdsp_router_count_pending(b->router);
  if (index < 0 || index >= b->count) return NXDSP_ERROR;
  if (in < 0 || out < 0) return NXDSP_INVALID_ARGUMENT;
  nxdsp_fir_delay* e = b->elements[index];
  int32_t r;
  if (taps) {
    // The limit is the one init derived for the current block, which can be lower than the one at
    // creation.
    if (count < 1 || count > b->max_taps) return NXDSP_INVALID_ARGUMENT;
    if (count > b->direct_taps) {
      // Nothing plays the element now: its one bank is rewritten in place.
      nxdsp_fdl* f = e->partitioned;
      if ((r = nxdsp_fdl_begin_load(f)) != 0) return r;
      if ((r = nxdsp_fdl_add_cell(f, 0, 0, taps, count)) != 0 || (r = nxdsp_fdl_commit(f)) != 0) {
        nxdsp_fdl_cancel(f);
        e->long_cell = false;
        e->filter->state = nullptr;  // neither filter is whole: silent
        return r;
      }
      e->long_cell = true;
    } else {
      if ((r = nxdsp_fir_state_set(e->state, taps, count)) != 0) return r;
      if ((r = nxdsp_fir_bind(e->filter, e->state, b->block_size, nullptr)) != 0) return r;
      // The convolver may still hold an earlier long cell; clearing the flag keeps element_process
      // from playing it.
      e->long_cell = false;
    }
  }
  // Reached with null taps as well, so a call can change the route and delay while the element at
  // this index keeps its coefficients.
  if ((r = nxdsp_delay_line_init(e->delay, delay, b->block_size)) != 0) return r;
  if ((r = nxdsp_delay_line_set_delay(e->delay, delay)) != 0) return r;
  return nxdsp_router_add(b->router, in, out, &e->base);
}

// Publishes the routes added by set_filter. The coefficients and delays need no publishing, as
// they were already written into the elements.
int32_t nxdsp_fir_delay_bank_commit(nxdsp_fir_delay_bank* b) {
  if (!b) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_router_commit(b->router);
}
