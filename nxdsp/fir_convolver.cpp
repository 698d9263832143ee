// FIR convolver: time-domain cells behind a router, one shared history per input.
#include "nxdsp/fir_convolver.h"

#include <cstring>
#include <new>

#include "nxdsp/vec.h"

namespace {

nxdsp_fir_convolver* as_conv(void* p) { return static_cast<nxdsp_fir_convolver*>(p); }

struct HookContext {
  nxdsp_fir_convolver* conv;
  int32_t last_input;
};

// Runs before each route; routes are sorted by input, so the cells of one input follow
// each other and each starts from the history as the block found it.
void restore_hook(void* user, int32_t input, int32_t) {
  auto* ctx = static_cast<HookContext*>(user);
  nxdsp_fir_convolver* c = ctx->conv;
  const size_t bytes = static_cast<size_t>(c->history_length) * sizeof(float);
  if (input == ctx->last_input) {
    std::memcpy(c->history[input], c->saved_history, bytes);
  } else {
    std::memcpy(c->saved_history, c->history[input], bytes);
    ctx->last_input = input;
  }
}

int32_t conv_type_id() { return NXDSP_TYPE_FIR_CONVOLVER; }
int32_t conv_latency(nxdsp_processor*) { return 0; }

int32_t conv_reset(nxdsp_processor* self) {
  nxdsp_fir_convolver* c = reinterpret_cast<nxdsp_fir_convolver*>(self);
  nxdsp_processor_reset(&c->router->base);
  return NXDSP_OK;
}

void conv_process(nxdsp_processor* self, nxdsp_status* s, const float* const* in, int32_t nin, float* const* out,
                  int32_t nout, uint32_t frames, int32_t accumulate) {
  nxdsp_fir_convolver* c = reinterpret_cast<nxdsp_fir_convolver*>(self);
  if (frames > static_cast<uint32_t>(c->block_size)) {
    // The shared histories and the cells' scratch hold one block.
    NXDSP_FAIL(s, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  HookContext ctx{c, -1};
  const bool restore = !c->one_route_per_input.load(std::memory_order_acquire);
  nxdsp_router_set_callback(c->router, restore ? restore_hook : nullptr, restore ? &ctx : nullptr);
  nxdsp_processor_process(&c->router->base, s, in, nin, out, nout, frames, accumulate);
  if (restore) nxdsp_router_set_callback(c->router, nullptr, nullptr);
}

const nxdsp_processor_ops kConvOps = {conv_type_id, conv_latency, conv_reset, conv_process};

int32_t op_init(void* self, const void* config) {
  return nxdsp_fir_convolver_init(as_conv(self), static_cast<const nxdsp_fir_convolver_config*>(config));
}

int32_t op_begin_load(void* self) {
  nxdsp_fir_convolver* c = as_conv(self);
  c->cursor = 0;
  return nxdsp_router_begin(c->router);
}

typedef int32_t (*state_loader)(nxdsp_fir_state* state, const void* taps, int32_t count);

int32_t load_f32(nxdsp_fir_state* state, const void* taps, int32_t count) {
  return nxdsp_fir_state_set(state, static_cast<const float*>(taps), count);
}

int32_t load_f16(nxdsp_fir_state* state, const void* taps, int32_t count) {
  return nxdsp_fir_state_set_f16(state, static_cast<const uint16_t*>(taps), count);
}

int32_t add_cell(nxdsp_fir_convolver* c, int32_t in, int32_t out, const void* taps, int32_t count,
                 state_loader load) {
  if (c->cursor >= c->num_cells) return NXDSP_BAD_STATE;
  // The histories and coefficient stores were sized for these limits.
  if (in < 0 || out < 0 || in >= c->num_inputs || out >= c->num_outputs || !taps || count < 1 ||
      count > c->max_taps) {
    return NXDSP_INVALID_ARGUMENT;
  }
  nxdsp_fir_convolver_cell* cell = &c->cells[c->cursor];
  const int32_t routed = nxdsp_router_add(c->router, in, out, &cell->filter->base);
  if (routed != 0) return routed;
  ++c->cursor;
  cell->in = in;
  cell->out = out;
  int32_t r = load(cell->state, taps, count);
  if (r == 0) r = nxdsp_fir_bind(cell->filter, cell->state, c->block_size, c->history[in]);
  return r;
}

int32_t op_add_cell(void* self, int32_t in, int32_t out, const float* taps, int32_t count) {
  return add_cell(as_conv(self), in, out, taps, count, load_f32);
}

int32_t op_add_cell_f16(void* self, int32_t in, int32_t out, const uint16_t* taps, int32_t count) {
  return add_cell(as_conv(self), in, out, taps, count, load_f16);
}

// Pads the state with zero taps at its end, up to `length` taps (reversed storage: the
// stored coefficients move to the end, zeros come first).
void pad_state(nxdsp_fir_state* state, int32_t length) {
  const int32_t have = state->length;
  if (have >= length) return;
  std::memmove(state->coefficients + (length - have), state->coefficients, sizeof(float) * have);
  std::memset(state->coefficients, 0, sizeof(float) * (length - have));
  state->length = length;
}

int32_t op_commit(void* self) {
  nxdsp_fir_convolver* c = as_conv(self);
  const int32_t cells = c->cursor;
  c->cursor = 0;
  {
    bool shared = false;
    for (int32_t i = 0; i < cells; ++i) {
      int32_t longest = 0;
      int32_t users = 0;
      for (int32_t j = 0; j < cells; ++j) {
        if (c->cells[j].in != c->cells[i].in) continue;
        ++users;
        if (c->cells[j].state->length > longest) longest = c->cells[j].state->length;
      }
      if (users > 1) shared = true;
      if (c->cells[i].state->length < longest) {
        pad_state(c->cells[i].state, longest);
        nxdsp_fir_bind(c->cells[i].filter, c->cells[i].state, c->block_size, c->history[c->cells[i].in]);
      }
    }
    if (shared) c->one_route_per_input.store(false, std::memory_order_release);
  }
  return nxdsp_router_commit(c->router);
}

int32_t op_cancel(void* self) {
  nxdsp_fir_convolver* c = as_conv(self);
  c->cursor = 0;
  return nxdsp_router_cancel(c->router);
}

int32_t op_reserved(void*) { return NXDSP_OK; }

const nxdsp_convolver_ops kConvolverOps = {op_init,   op_begin_load, op_add_cell, op_add_cell_f16,
                                           op_commit, op_cancel,     op_reserved};

}  // namespace

void nxdsp_fir_convolver_create(nxdsp_allocator* a, nxdsp_fir_convolver** out,
                                const nxdsp_fir_convolver_config* config) {
  if (out) *out = nullptr;
  if (!out || !config || config->max_taps < 1 || config->block_size < 1 || config->num_inputs < 1 ||
      config->num_outputs < 1 || config->max_cells < 1) {
    nxdsp_report_error(a, "fir convolver: invalid configuration");
    return;
  }
  if (static_cast<int64_t>(config->num_inputs) * config->num_outputs < config->max_cells) {
    nxdsp_report_error(a, "fir convolver: max_num_cells (%d) error", config->max_cells);
    return;
  }
  const bool sizing = nxdsp_allocator_is_sizing(a);
  const int32_t length = config->max_taps + config->block_size;
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_convolver));
  auto** history = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, config->num_inputs, sizeof(float*)));
  for (int32_t i = 0; i < config->num_inputs; ++i) {
    auto* h = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, length, sizeof(float)));
    if (!sizing && history) history[i] = h;
  }
  auto* saved = static_cast<float*>(nxdsp_alloc_scratch(a, length, sizeof(float)));
  auto* cells = static_cast<nxdsp_fir_convolver_cell*>(
      nxdsp_alloc_persistent_zeroed(a, config->max_cells, sizeof(nxdsp_fir_convolver_cell)));
  for (int32_t i = 0; i < config->max_cells; ++i) {
    nxdsp_fir_state* state = nullptr;
    nxdsp_fir* filter = nullptr;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    nxdsp_fir_state_create(a, &state, config->max_taps);
    nxdsp_scratch_pop(a, &area);
    nxdsp_scratch_push(a, &area);
    nxdsp_fir_create(a, &filter, config->max_taps, config->block_size, true);
    nxdsp_scratch_pop(a, &area);
    if (!sizing && cells) {
      cells[i].state = state;
      cells[i].filter = filter;
    }
  }
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, config->max_cells);
  if (sizing || !record || !nxdsp_allocator_ok(a)) return;
  auto* c = new (record) nxdsp_fir_convolver();
  c->base.ops = &kConvOps;
  c->convolver_ops = &kConvolverOps;
  c->router = router;
  c->history = history;
  c->cells = cells;
  c->saved_history = saved;
  c->created = *config;
  *out = c;
}

int32_t nxdsp_fir_convolver_init(nxdsp_fir_convolver* c, const nxdsp_fir_convolver_config* config) {
  if (!c || !config) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_fir_convolver_config& m = c->created;
  if (config->max_taps < 1 || config->max_taps > m.max_taps || config->block_size < 1 ||
      config->block_size > m.block_size || config->num_inputs < 1 || config->num_inputs > m.num_inputs ||
      config->num_outputs < 1 || config->num_outputs > m.num_outputs || config->max_cells < 1 ||
      config->max_cells > m.max_cells) {
    return NXDSP_INVALID_ARGUMENT;
  }
  c->num_cells = config->max_cells;
  c->block_size = config->block_size;
  c->max_taps = config->max_taps;
  c->num_inputs = config->num_inputs;
  c->num_outputs = config->num_outputs;
  c->history_length = config->max_taps + config->block_size;
  c->cursor = 0;
  const int32_t smaller = config->num_inputs < config->num_outputs ? config->num_inputs : config->num_outputs;
  c->one_route_per_input.store(c->num_cells == smaller, std::memory_order_release);
  for (int32_t i = 0; i < config->num_inputs; ++i) {
    std::memset(c->history[i], 0, sizeof(float) * c->history_length);
  }
  return nxdsp_router_init(c->router, c->num_cells);
}
