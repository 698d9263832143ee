// The chain processor.
#include "nxdsp/chain.h"

#include "nxdsp/vec.h"

namespace {

int32_t chain_type_id() { return NXDSP_TYPE_CHAIN; }

// The elements run in series, so their latencies add up; an empty chain has 0.
int32_t chain_latency(nxdsp_processor* self) {
  const nxdsp_chain* c = reinterpret_cast<const nxdsp_chain*>(self);
  int32_t total = 0;
  for (const nxdsp_chain_node* n = c->first; n; n = n->next) total += nxdsp_processor_latency(n->processor);
  return total;
}

// Resets every element; their return codes are not passed on.
int32_t chain_reset(nxdsp_processor* self) {
  const nxdsp_chain* c = reinterpret_cast<const nxdsp_chain*>(self);
  for (const nxdsp_chain_node* n = c->first; n; n = n->next) nxdsp_processor_reset(n->processor);
  return 0;
}

// Passes the signal along the list, using two buffer sets in turn. With three elements the path is
// in, buffers_a, buffers_b, out.
void chain_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                   float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  const nxdsp_chain* c = reinterpret_cast<const nxdsp_chain*>(self);
  if (!c->first) {
    // Checked before any input is read: an input array shorter than the outputs is never
    // walked past its end.
    if (num_in != num_out) {
      NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
      return;
    }
    if (accumulate == 0) {
      for (int32_t i = 0; i < num_out; ++i) nxdsp_vec_copy(out[i], in[i], frames);
    }
    return;
  }
  // Only intermediate buffers limit the block length. A single element reads and writes the
  // caller's arrays directly, so it may get more frames.
  if (frames > c->frames && c->count > 1) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  const float* const* current = in;
  int32_t channels = num_in;
  bool use_a = true;
  for (const nxdsp_chain_node* n = c->first; n; n = n->next) {
    if (channels != n->num_in) {
      NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
      return;
    }
    if (n->next) {
      // Switching sets after each element keeps it from writing over the input it is still
      // reading.
      float* const* target = use_a ? c->buffers_a : c->buffers_b;
      // Intermediate results always overwrite, because scratch buffers hold leftovers; the
      // caller's accumulate applies to the last element alone.
      nxdsp_processor_process(n->processor, status, current, channels, target, n->num_out, frames, 0);
      // A failure here ends the call before the last element has touched the caller's outputs.
      if (status->code != 0) return;
      current = target;
      channels = n->num_out;
      use_a = !use_a;
    } else {
      if (num_out != n->num_out) {
        NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
        return;
      }
      nxdsp_processor_process(n->processor, status, current, channels, out, num_out, frames, accumulate);
      return;
    }
  }
}

const nxdsp_processor_ops chain_ops = {chain_type_id, chain_latency, chain_reset, chain_process};

}  // namespace

// Runs in the sizing pass and in the real one, and must request the same memory in both, so
// allocations do not depend on `sizing`; only the storing of pointers does.
void nxdsp_chain_processor_create(nxdsp_allocator* a, nxdsp_chain** out, int32_t max_in, int32_t max_out,
                                  uint32_t frames, nxdsp_chain_element_factory factory, void* user) {
  const bool sizing = nxdsp_allocator_is_sizing(a);
  nxdsp_chain* c = static_cast<nxdsp_chain*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_chain)));
  if (out) *out = nullptr;
  if (!c) return;
  // Either set may carry any element's outputs, so both get as many channels as the larger side
  // allows.
  const int32_t limit = max_in > max_out ? max_in : max_out;
  const size_t n = limit > 0 ? static_cast<size_t>(limit) : 0;
  float** a_set = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(float*)));
  float** b_set = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(float*)));
  for (int s = 0; s < 2; ++s) {
    float** set = s == 0 ? a_set : b_set;
    // These buffers are taken before any element's scratch scope opens, so they stay reserved
    // while the elements run.
    for (size_t i = 0; i < n; ++i) {
      float* buffer = static_cast<float*>(nxdsp_alloc(a, NXDSP_ALLOC_SCRATCH, frames, sizeof(float), NXDSP_DEFAULT_REGION, false));
      if (!sizing && set) set[i] = buffer;
    }
  }
  nxdsp_chain local = {};
  nxdsp_chain* chain = sizing ? &local : c;  // nothing is kept in the guard area
  chain->base.ops = &chain_ops;
  chain->buffers_a = a_set;
  chain->buffers_b = b_set;
  chain->limit = limit;
  chain->frames = frames;
  nxdsp_chain_node* last = nullptr;
  int32_t count = 0;
  int32_t previous_out = 0;
  if (factory) {
    // Asks for elements 0, 1, 2 and so on until the factory leaves `element` null.
    for (int32_t index = 0;; ++index) {
      nxdsp_processor* element = nullptr;
      int32_t num_in = 0;
      int32_t num_out = 0;
      nxdsp_scratch_area area;
      // Each element has its own scratch scope, closed before the next one is built.
      nxdsp_scratch_push(a, &area);
      factory(a, &element, user, index, &num_in, &num_out);
      nxdsp_scratch_pop(a, &area);
      if (!element) break;
      // On this and the following errors *out stays null, as set at the top, and the error is
      // recorded on the allocator.
      if (num_in <= 0 || num_in > limit) {
        nxdsp_report_error(a, "chain: #in error, index = %d", index);
        return;
      }
      if (num_out <= 0 || num_out > limit) {
        nxdsp_report_error(a, "chain: #out error, index = %d", index);
        return;
      }
      // An element with 2 outputs cannot be followed by one with 6 inputs. The first element has
      // no predecessor to match.
      if (index > 0 && num_in != previous_out) {
        nxdsp_report_error(a, "chain: #in != #out, index = %d", index);
        return;
      }
      nxdsp_chain_node* node =
          static_cast<nxdsp_chain_node*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_chain_node)));
      if (!sizing && node) {
        node->processor = element;
        node->num_in = num_in;
        node->num_out = num_out;
        if (last) {
          last->next = node;
        } else {
          chain->first = node;
        }
        last = node;
      }
      previous_out = num_out;
      ++count;
    }
  }
  chain->count = count;
  if (!sizing && out) *out = c;
  if (sizing && out) *out = c;
}

// Only records the values. Elements are not initialised here, and chain_process checks block
// lengths against the `frames` given at creation.
int32_t nxdsp_chain_processor_init(nxdsp_chain* chain, int32_t num_in, int32_t num_out, int32_t block_size) {
  if (!chain) return NXDSP_INVALID_ARGUMENT;
  chain->block_size = block_size;
  chain->max_channels = num_in > num_out ? num_in : num_out;
  return NXDSP_OK;
}

int32_t nxdsp_chain_get_count(const nxdsp_chain* chain) { return chain ? chain->count : 0; }

// Walks the list from the start, so the cost grows with the index; an index out of range gives
// null.
nxdsp_processor* nxdsp_chain_get_element(const nxdsp_chain* chain, int32_t index) {
  if (!chain || index < 0 || index >= chain->count) return nullptr;
  const nxdsp_chain_node* n = chain->first;
  for (int32_t i = 0; i < index && n; ++i) n = n->next;
  return n ? n->processor : nullptr;
}
