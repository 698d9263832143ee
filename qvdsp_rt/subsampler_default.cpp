// The sub-sampler's own high-pass path, designed at set-up from the main graph as it
// stands then, so that a decimating instance plays full band before any sub-sampler blob
// arrives.
#include <cstring>
#include <new>

#include "nxdsp/allocator.h"
#include "nxdsp/resampler.h"
#include "qvdsp_rt/subsampler.h"
#include "qvdsp_rt/subsampler_hp.h"

namespace {

int32_t design_of(int32_t d) { return d == 4 ? 1 : 0; }

// Stands in for a main graph that plays nothing yet (a room correction without bypass):
// every output is the input delayed by the graph's latency, what the graph plays once a
// room-correction filter that passes the signal is on.
struct FlatResponse {
  nxdsp_processor base;
  int32_t latency;
  int64_t position;
};

FlatResponse* as_flat(nxdsp_processor* p) { return reinterpret_cast<FlatResponse*>(p); }
int32_t flat_type_id() { return NXDSP_TYPE_PASS_THROUGH; }
int32_t flat_latency(nxdsp_processor* self) { return as_flat(self)->latency; }
int32_t flat_reset(nxdsp_processor* self) {
  as_flat(self)->position = 0;
  return NXDSP_OK;
}
// The design drives every input with one impulse at its first sample, so the response is
// the delayed impulse on every output.
void flat_process(nxdsp_processor* self, nxdsp_status*, const float* const*, int32_t, float* const* out,
                  int32_t num_out, uint32_t frames, int32_t) {
  FlatResponse* f = as_flat(self);
  for (int32_t o = 0; o < num_out; ++o) {
    std::memset(out[o], 0, frames * sizeof(float));
    const int64_t at = f->latency - f->position;
    if (at >= 0 && at < static_cast<int64_t>(frames)) out[o][at] = 1.0f;
  }
  f->position += frames;
}
const nxdsp_processor_ops kFlatOps = {flat_type_id, flat_latency, flat_reset, flat_process};

// Designs filters and delays for outputs 0..n-1 from `processor`; false when the design
// failed as a whole.
bool design(nxdsp_allocator* a, nxdsp_processor* processor, qvdsp_subsamp_processor* ss, float** filters,
            int32_t* delays, int32_t* taps) {
  for (int32_t k = 0; k < ss->num_outputs; ++k) {
    filters[k] = nullptr;
    delays[k] = -1;
  }
  const int32_t rc = nxdsp_sub_sampling_init_hp_filters(a, filters, delays, nullptr, ss->num_outputs, processor,
                                                       design_of(ss->decimation), 0, ss->num_inputs, ss->num_outputs,
                                                       ss->block_size, taps);
  return rc == NXDSP_OK;
}

}  // namespace

uint64_t qvdsp_subsamp_design_bytes(uint64_t alignment, const qvdsp_io_config* io, int32_t block_size, int32_t d) {
  if (!io || d < 2 || io->num_inputs < 1 || io->num_outputs < 1) return 0;
  if (alignment == 0) alignment = nxdsp_get_default_alignment();
  const int32_t design = design_of(d);
  const uint64_t n = static_cast<uint64_t>(io->num_outputs);
  const uint64_t taps = 16 * static_cast<uint64_t>(nxdsp_resampler_total_factor(design));
  const uint64_t one = nxdsp_sub_sampling_hp_filters_bound(alignment, io->num_outputs, design, 0, io->num_inputs,
                                                           io->num_outputs, block_size);
  if (one == 0) return 0;
  // The two designs' filter and delay tables, the first design's filters while the second
  // (the flat one) runs, and the larger of the two, which is either.
  const uint64_t tables = 4 * (8 * n + alignment);
  const uint64_t kept = 8 * n + alignment + n * (taps * sizeof(float) + alignment);
  return tables + kept + one;
}

int32_t qvdsp_subsamp_design_default(qvdsp_subsamp_processor* ss, bool graph_plays) {
  if (!ss) return NXDSP_INVALID_ARGUMENT;
  if (!ss->full_rate_switch || ss->decimation < 2) return NXDSP_OK;
  // The processor's own memory, placed at creation: a set-up, a load's open or its cancel
  // takes nothing from the heap (a device that follows its source's rate would otherwise
  // keep growing its heap with every new rate).
  nxdsp_stack_allocator stack;
  if (!ss->design_memory ||
      nxdsp_stack_allocator_init(&stack, ss->design_memory, ss->design_bytes, ss->design_alignment) != NXDSP_OK)
    return NXDSP_NO_MEMORY;
  nxdsp_allocator* a = &stack.base;
  const int32_t n = ss->num_outputs;
  auto* filters = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(float*)));
  auto* delays = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(int32_t)));
  int32_t rc = filters && delays ? NXDSP_OK : NXDSP_NO_MEMORY;
  int32_t taps = 0;
  bool designed = false;
  if (rc == NXDSP_OK && graph_plays) designed = design(a, &ss->main_graph->base, ss, filters, delays, &taps);
  bool any = false;
  for (int32_t k = 0; designed && k < n; ++k) any = any || filters[k];
  const int32_t routes = ss->num_inputs < n ? ss->num_inputs : n;
  // The flat design: what the full-rate band plays while room correction is off, and
  // the default design too unless the graph gave one of its own.
  auto* flat_filters = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(float*)));
  auto* flat_delays = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(int32_t)));
  if (rc == NXDSP_OK && (!flat_filters || !flat_delays)) rc = NXDSP_NO_MEMORY;
  int32_t flat_taps = 0;
  FlatResponse flat{{&kFlatOps}, nxdsp_processor_latency(&ss->main_graph->base), 0};
  const bool flat_designed = rc == NXDSP_OK && design(a, &flat.base, ss, flat_filters, flat_delays, &flat_taps);
  if (rc == NXDSP_OK && !any) {
    designed = flat_designed;
    taps = flat_taps;
    for (int32_t k = 0; k < n; ++k) {
      filters[k] = flat_filters[k];
      delays[k] = flat_delays[k];
    }
  }
  for (int32_t k = 0; rc == NXDSP_OK && designed && k < routes; ++k) {
    if (!filters[k]) continue;
    rc = qvdsp_subsamp_processor_set_filter(ss, k, k, delays[k], filters[k], taps);
  }
  if (rc == NXDSP_OK && designed) rc = qvdsp_subsamp_processor_commit(ss);
  // Designed at the graph's latency alone: the latency word places it, as the flat one.
  if (designed && ss->full_rate_path) ss->full_rate_path->bank_from_blob.store(false, std::memory_order_release);
  for (int32_t k = 0; rc == NXDSP_OK && flat_designed && ss->flat_bank && k < routes; ++k) {
    if (!flat_filters[k]) continue;
    rc = qvdsp_subsamp_set_bank_cell(ss, ss->flat_bank, k, k, flat_delays[k], flat_filters[k], flat_taps);
  }
  if (rc == NXDSP_OK && flat_designed && ss->flat_bank) rc = qvdsp_subsamp_commit_bank(ss, ss->flat_bank);
  if (rc == NXDSP_OK && !nxdsp_allocator_ok(a)) rc = NXDSP_NO_MEMORY;
  return rc;
}
