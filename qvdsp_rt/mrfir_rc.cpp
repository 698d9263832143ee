/*
 * Plays and loads a multi-rate FIR room correction whose four layers run at the full rate and at a
 * quarter, a sixteenth and a sixty-fourth of it. The processor wraps one multi-rate object with a
 * convolver per layer, partitioned or time-domain; creation fixes that choice and a later
 * configuration must agree with it. The loader is a state machine that takes a blob in pieces of
 * any size: headers, resampler stages, then the layers with their cells. It opens the lane's
 * layers just before its first change, and a commit publishes the layers before the lane. A lane
 * coming in can then take over the playing lane's history.
 */
#include "qvdsp_rt/mrfir_rc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nxdsp/fdl.h"
#include "nxdsp/fir_convolver.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/rc_loader.h"
#include "qvdsp_rt/topology.h"

namespace {

constexpr const char* kSource = "externals/nxdsp/qvdsp_rt/src/mrfir/mrfir_rc_load_filter";
// Each factor is relative to the layer before it, so the running products are 1, 4, 16 and 64. A
// block of 512 becomes 512, 128, 32 and 8 samples, and a block size that is no multiple of 64 is
// refused by setup_of.
constexpr int32_t kFactors[QVDSP_MRFIR_LAYERS] = {1, 4, 4, 4};
// Start values in samples at each layer's own rate, in force until a blob's layer headers set
// others. Counted at the full rate they are 1104, 816, 1632 and 6400 samples.
constexpr int32_t kDelays[QVDSP_MRFIR_LAYERS] = {1104, 204, 102, 100};
// Highest channel index, not a count: 64 channels are also as many as the 64-bit input masks
// compared at a take-over can hold.
constexpr int32_t kMaxChannel = 63;

#define MRFIR_LOG(...) qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__, __VA_ARGS__)

// The cast needs `base` to stay the first member of the processor; as_loader relies on the same
// for the loader's `head`.
qvdsp_mrfir_rc_processor* as_mrfir(nxdsp_processor* p) { return reinterpret_cast<qvdsp_mrfir_rc_processor*>(p); }
int32_t mrfir_type_id() { return NXDSP_TYPE_MRFIR_RC; }
// The layers' delays carry the alignment; the processor adds none of its own to report.
int32_t mrfir_latency(nxdsp_processor*) { return 0; }
int32_t mrfir_reset(nxdsp_processor* self) { return nxdsp_processor_reset(&as_mrfir(self)->multi_rate->base); }
void mrfir_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                   float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_processor_process(&as_mrfir(self)->multi_rate->base, status, in, num_in, out, num_out, frames, accumulate);
}
const nxdsp_processor_ops mrfir_ops = {mrfir_type_id, mrfir_latency, mrfir_reset, mrfir_process};

// What a configuration comes to for one shape, rate and block size. Both convolver configurations
// are filled in for each layer, and `time_domain` says which of them counts. make_layer reads the
// structure through a raw pointer, so it has to outlive the creation of the multi-rate processor.
struct mrfir_setup {
  int32_t type;
  int32_t resampler_size;
  int32_t block_size;
  int32_t inputs;
  int32_t outputs;
  bool time_domain[QVDSP_MRFIR_LAYERS];
  nxdsp_fdl_config fd[QVDSP_MRFIR_LAYERS];
  nxdsp_fir_convolver_config td[QVDSP_MRFIR_LAYERS];
};

// Works out the setup without touching a processor, so it serves to answer a support question and
// to judge a new configuration before anything is changed. After a false result `s` may be partly
// filled in and must not be used.
bool setup_of(const qvdsp_config* config, int32_t inputs, int32_t outputs, int32_t rate, int32_t block_size,
              mrfir_setup* s) {
  qvdsp_rate_params params{};
  if (!config || inputs < 1 || outputs < 1 || inputs > kMaxChannel + 1 || outputs > kMaxChannel + 1 ||
      !qvdsp_samplerate_params(config, rate, block_size, &params))
    return false;
  const qvdsp_mrfir_details& d = config->topology_details.mrfir;
  s->type = d.resampler_type;
  s->resampler_size = d.resampler_type == QVDSP_RESAMPLER_IIR ? d.resampler.max_num_iir_sections
                                                              : d.resampler.max_num_fir_taps;
  s->block_size = block_size;
  s->inputs = inputs;
  s->outputs = outputs;
  // Layers above the lowest get room for one cell per input and output pair on the diagonal: 8
  // inputs and 6 outputs give 6 cells.
  const int32_t diagonal = inputs < outputs ? inputs : outputs;
  int32_t block = block_size;
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS; ++l) {
    // The block has to divide evenly at each step. A block of 96 becomes 96, 24 and 6, and then
    // fails because 6 is not a multiple of 4.
    if (block % kFactors[l] != 0) return false;
    block /= kFactors[l];
    if (block < 1) return false;
    int32_t cells = diagonal;
    // The lowest layer may connect any input to any output, so 8 by 8 channels need 64 cells. A
    // configured limit of 40 lowers that to 40, while a limit of 0 means no limit.
    if (l == QVDSP_MRFIR_LAYERS - 1) {
      cells = inputs * outputs;
      if (d.max_num_cells_low > 0 && d.max_num_cells_low < cells) cells = d.max_num_cells_low;
    }
    // The layer's own block decides, not the stream's. With a threshold of 64, a stream block of
    // 512 gives partitioned layers at 512 and 128 samples and time-domain ones at 32 and 8.
    s->time_domain[l] = block < d.fdl_block_size_threshold;
    s->fd[l] = nxdsp_fdl_config{false, 2 * block, d.max_num_fir_taps, inputs, outputs, cells};
    s->td[l] = nxdsp_fir_convolver_config{d.max_num_fir_taps, inputs, outputs, cells, block};
  }
  return true;
}

// Callback through which the multi-rate creation obtains a layer's convolver. What it hands out is
// only the base pointer: other functions cast it back to the concrete type by `time_domain`, so
// that flag and the choice made here must never disagree. `where` stays null if the convolver
// could not be created.
void make_layer(nxdsp_allocator* a, nxdsp_processor** where, void* data, int32_t layer) {
  const mrfir_setup* s = static_cast<const mrfir_setup*>(data);
  *where = nullptr;
  if (s->time_domain[layer]) {
    nxdsp_fir_convolver* fir = nullptr;
    nxdsp_fir_convolver_create(a, &fir, &s->td[layer]);
    if (fir) *where = &fir->base;
  } else {
    nxdsp_fdl* fdl = nullptr;
    nxdsp_fdl_create(a, &fdl, &s->fd[layer]);
    if (fdl) *where = &fdl->base;
  }
}

// `mp` points at `layers`, and each layer points at `s`, so both must live as long as `mp` is in
// use. Without a processor the resampler pointers are null and the caller has to fill them in.
void layer_params(const mrfir_setup& s, qvdsp_mrfir_rc_processor* p, nxdsp_multi_rate_layer_params* layers,
                  nxdsp_multi_rate_params* mp) {
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS; ++l) {
    // Layer 0 runs at the full rate with factor 1 and gets a resampler size of 0, which is why the
    // resampler updates further down start at layer 1.
    layers[l] = nxdsp_multi_rate_layer_params{make_layer, const_cast<mrfir_setup*>(&s), l == 0 ? 0 : s.resampler_size,
                                              kFactors[l], kDelays[l], p ? p->iir : nullptr, p ? p->fir : nullptr};
  }
  *mp = nxdsp_multi_rate_params{s.inputs, s.outputs, s.block_size, QVDSP_MRFIR_LAYERS, s.type, layers};
}

// Puts the processor's own resampler record back to its start state; the multi-rate processor is
// not told here. Callers pass the record on afterwards, through layer_params or one of the update
// functions. The FIR start state is a full set of zero taps.
int32_t reset_resampler_filter(qvdsp_mrfir_rc_processor* p) {
  if (p->resampler_type == QVDSP_RESAMPLER_IIR) return nxdsp_biquad_bank_set(p->iir, nullptr, p->resampler_size);
  std::memset(p->staging, 0, sizeof(float) * static_cast<size_t>(p->resampler_size));
  return nxdsp_sample_buffer_set(p->fir, p->staging, p->resampler_size, 4);
}

// The index check for the calls below that take a layer number: a null processor or an index
// outside the layers gives null, which they turn into NXDSP_INVALID_ARGUMENT.
nxdsp_processor* layer_of(qvdsp_mrfir_rc_processor* p, int32_t layer) {
  return p && layer >= 0 && layer < p->num_layers ? p->convolvers[layer] : nullptr;
}

}  // namespace

// Asks with one input and one output, because neither the division of the block nor the choice of
// convolver depends on the channel count. Only partitioned layers have a shape that needs a
// further check.
bool qvdsp_mrfir_rc_stream_supported(const qvdsp_config* config, int32_t sample_rate, int32_t block_size) {
  mrfir_setup s{};
  if (!config || !setup_of(config, 1, 1, sample_rate, block_size, &s) || s.resampler_size < 1) return false;
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS; ++l)
    if (!s.time_domain[l] && !nxdsp_fdl_shape_supported(&s.fd[l])) return false;
  return true;
}

// One path serves both the sizing pass and the real one, so the allocations must come in the same
// order in both and none may depend on `real`. `out` stays null after a sizing pass and after a
// failure; the error is then on the allocator.
void qvdsp_mrfir_rc_processor_create(nxdsp_allocator* a, qvdsp_mrfir_rc_processor** out, const qvdsp_config* config,
                                     int32_t inputs, int32_t outputs, int32_t sample_rate, int32_t block_size) {
  if (out) *out = nullptr;
  // Checked before setup_of, which takes any type other than IIR for FIR and so would not notice
  // an unknown one.
  if (config && config->topology_details.mrfir.resampler_type != QVDSP_RESAMPLER_IIR &&
      config->topology_details.mrfir.resampler_type != QVDSP_RESAMPLER_FIR) {
    nxdsp_report_error(a, "Resampler type %d unknown",
                       static_cast<int32_t>(config->topology_details.mrfir.resampler_type));
    return;
  }
  mrfir_setup s{};
  if (!setup_of(config, inputs, outputs, sample_rate, block_size, &s) || s.resampler_size < 1) {
    nxdsp_report_error(a, "samplerate (%d) not supported", sample_rate);
    return;
  }
  qvdsp_mrfir_rc_processor* p =
      static_cast<qvdsp_mrfir_rc_processor*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_mrfir_rc_processor)));
  nxdsp_biquad_bank* iir = nullptr;
  nxdsp_sample_buffer* fir = nullptr;
  if (s.type == QVDSP_RESAMPLER_IIR)
    nxdsp_biquad_bank_create(a, &iir, s.resampler_size);
  else
    nxdsp_sample_buffer_create(a, &fir, s.resampler_size, 4);
  // Five floats per entry make room for one biquad section each; the FIR reset uses only the first
  // `resampler_size` of them.
  float* staging = static_cast<float*>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(s.resampler_size) * 5, sizeof(float)));
  const bool real = !nxdsp_allocator_is_sizing(a) && p && staging && (iir || fir);
  if (real) {
    p->iir = iir;
    p->fir = fir;
    p->staging = staging;
    p->resampler_type = s.type;
    p->resampler_size = s.resampler_size;
    // The multi-rate processor initialises its resamplers from these at creation.
    if (reset_resampler_filter(p) != NXDSP_OK) {
      nxdsp_allocator_set_error(a, NXDSP_ERROR);
      return;
    }
  }
  nxdsp_multi_rate_layer_params layers[QVDSP_MRFIR_LAYERS];
  nxdsp_multi_rate_params mp{};
  layer_params(s, real ? p : nullptr, layers, &mp);
  if (!real) {
    // The sizing pass needs coefficient records to point at; their content is not read.
    static const nxdsp_biquad_bank no_bank{};
    static const nxdsp_sample_buffer no_taps{};
    for (auto& l : layers) {
      l.iir = &no_bank;
      l.fir = &no_taps;
    }
  }
  nxdsp_multi_rate* mr = nullptr;
  nxdsp_multi_rate_create(a, &mr, &mp);
  // In a sizing pass `p` is not memory to write to, so everything that fills it in comes after
  // this return.
  if (!real || !mr || !nxdsp_allocator_ok(a)) return;
  p->base.ops = &mrfir_ops;
  p->num_layers = QVDSP_MRFIR_LAYERS;
  p->multi_rate = mr;
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS; ++l) {
    p->convolvers[l] = mr->layers[l].processor;
    p->time_domain[l] = s.time_domain[l];
  }
  // Creation ends in the same routine as a later re-configuration, so both leave the same state.
  // It reads the resampler type and size, the convolvers, their kinds and the multi-rate pointer,
  // all of which must be set by now.
  if (qvdsp_mrfir_rc_processor_configure(p, config, inputs, outputs, sample_rate, block_size) != NXDSP_OK) {
    nxdsp_allocator_set_error(a, NXDSP_ERROR);
    return;
  }
  if (out) *out = p;
}

// Sets the existing objects up again and gets no allocator, so whatever would need other objects
// is refused before the first change. With a threshold of 64, going from blocks of 256 to 128
// takes layer 1 from 64 to 32 samples, hence from partitioned to time-domain, and fails. An error
// from a later step leaves the processor partly set up.
int32_t qvdsp_mrfir_rc_processor_configure(qvdsp_mrfir_rc_processor* p, const qvdsp_config* config, int32_t inputs,
                                           int32_t outputs, int32_t sample_rate, int32_t block_size) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  mrfir_setup s{};
  if (!setup_of(config, inputs, outputs, sample_rate, block_size, &s) || s.type != p->resampler_type ||
      s.resampler_size != p->resampler_size)
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS; ++l)
    if (s.time_domain[l] != p->time_domain[l]) return NXDSP_INVALID_ARGUMENT;
  int32_t rc = reset_resampler_filter(p);
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS && rc == NXDSP_OK; ++l) {
    rc = p->time_domain[l] ? nxdsp_fir_convolver_init(reinterpret_cast<nxdsp_fir_convolver*>(p->convolvers[l]), &s.td[l])
                           : nxdsp_fdl_init(reinterpret_cast<nxdsp_fdl*>(p->convolvers[l]), &s.fd[l]);
  }
  if (rc != NXDSP_OK) return rc;
  nxdsp_multi_rate_layer_params layers[QVDSP_MRFIR_LAYERS];
  nxdsp_multi_rate_params mp{};
  // Passes on the resampler record that was reset above, so the reset has to come before this
  // step.
  layer_params(s, p, layers, &mp);
  rc = nxdsp_multi_rate_configure(p->multi_rate, &mp);
  if (rc != NXDSP_OK) return rc;
  p->num_inputs = inputs;
  p->num_outputs = outputs;
  p->block_size = block_size;
  // No filter is loaded now: with zero committed taps layer_span counts a single tap until a layer
  // is committed.
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS; ++l) p->pending_taps[l] = p->committed_taps[l] = 0;
  return NXDSP_OK;
}

// Opens one layer for loading and is the first step of begin, load cells, commit or cancel. It can
// be called on a layer that an abandoned load left open, since it cancels that load first.
int32_t qvdsp_mrfir_rc_processor_begin_layer(qvdsp_mrfir_rc_processor* p, int32_t layer) {
  nxdsp_processor* c = layer_of(p, layer);
  if (!c) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_convolver_ops* ops = nxdsp_convolver_get_ops(c);
  ops->cancel(c);  // refused when nothing is loading: nothing to drop
  // A lane that has not been playing has had no block in which to take up its last commit, so that
  // is done here before a new load begins.
  qvdsp_rc_take_up_commit(c);
  p->pending_cells[layer] = 0;
  p->pending_taps[layer] = 0;
  return ops->begin_load(c);
}

// Hands one cell to the layer's convolver and keeps the longest cell's length, which the settling
// times are later worked out from: cells of 300, 1200 and 800 taps leave 1200. A refused cell
// counts for nothing, so a layer with refused cells only still counts as empty at its commit.
int32_t qvdsp_mrfir_rc_processor_load_cell(qvdsp_mrfir_rc_processor* p, int32_t layer, int32_t input, int32_t output,
                                           const float* taps, int32_t n) {
  nxdsp_processor* c = layer_of(p, layer);
  if (!c) return NXDSP_INVALID_ARGUMENT;
  const int32_t rc = nxdsp_convolver_get_ops(c)->add_cell(c, input, output, taps, n);
  if (rc == NXDSP_OK) {
    ++p->pending_cells[layer];
    if (n > p->pending_taps[layer]) p->pending_taps[layer] = n;
  }
  return rc;
}

// The same bookkeeping as for float cells; the 16-bit taps go to the convolver as they are, which
// unpacks them.
int32_t qvdsp_mrfir_rc_processor_load_cell_packed(qvdsp_mrfir_rc_processor* p, int32_t layer, int32_t input,
                                                  int32_t output, const uint16_t* taps, int32_t n) {
  nxdsp_processor* c = layer_of(p, layer);
  if (!c) return NXDSP_INVALID_ARGUMENT;
  const int32_t rc = nxdsp_convolver_get_ops(c)->add_cell_f16(c, input, output, taps, n);
  if (rc == NXDSP_OK) {
    ++p->pending_cells[layer];
    if (n > p->pending_taps[layer]) p->pending_taps[layer] = n;
  }
  return rc;
}

// Writes sections 0 to n - 1 of the shared record, five coefficients each, then copies the record
// to the resamplers of layers 1 and up, so all of them run the same cascade. Sections from n on
// keep what they held. An error partway leaves the sections written so far in place.
int32_t qvdsp_mrfir_rc_processor_update_iir_resampler(qvdsp_mrfir_rc_processor* p, const float* biquads, int32_t n) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  if (p->resampler_type != QVDSP_RESAMPLER_IIR) return NXDSP_BAD_STATE;
  int32_t sections = 0;
  if (n < 0 || (n > 0 && !biquads) || nxdsp_biquad_bank_get_count(p->iir, &sections) != NXDSP_OK || n > sections)
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t rc = nxdsp_biquad_bank_set_section(p->iir, biquads + 5 * i, i);
    if (rc != NXDSP_OK) return rc;
  }
  for (int32_t l = 1; l < p->num_layers; ++l) {
    const int32_t rc = nxdsp_multi_rate_update_iir(p->multi_rate, l, p->iir);
    if (rc != NXDSP_OK) return rc;
  }
  return NXDSP_OK;
}

// The FIR counterpart: the record takes the taps with their stage factor, and the resamplers of
// layers 1 and up are updated from it until one refuses.
int32_t qvdsp_mrfir_rc_processor_update_fir_resampler(qvdsp_mrfir_rc_processor* p, const float* taps, int32_t n,
                                                      int32_t stage_factor) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  if (p->resampler_type != QVDSP_RESAMPLER_FIR) return NXDSP_BAD_STATE;
  int32_t rc = nxdsp_sample_buffer_set(p->fir, taps, n, stage_factor);
  for (int32_t l = 1; l < p->num_layers && rc == NXDSP_OK; ++l) rc = nxdsp_multi_rate_update_fir(p->multi_rate, l, p->fir);
  return rc;
}

// `delay` counts samples at the layer's own rate: 100 on layer 3 is 6400 samples at the full rate.
// Only the layer index is checked here; the multi-rate processor judges the delay.
int32_t qvdsp_mrfir_rc_processor_set_delay(qvdsp_mrfir_rc_processor* p, int32_t layer, int32_t delay) {
  if (!layer_of(p, layer)) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_multi_rate_set_delay(p->multi_rate, layer, delay);
}

// Publishes the cells loaded since begin_layer. An empty layer must be committed as well, since
// its convolver may still hold an earlier filter.
int32_t qvdsp_mrfir_rc_processor_commit_layer(qvdsp_mrfir_rc_processor* p, int32_t layer) {
  nxdsp_processor* c = layer_of(p, layer);
  if (!c) return NXDSP_INVALID_ARGUMENT;
  if (p->pending_cells[layer] == 0) {
    // A layer without cells is silent: whatever this lane played on it before must not
    // play under the new filter.
    const float silent = 0.0f;
    const int32_t rc = nxdsp_convolver_get_ops(c)->add_cell(c, 0, 0, &silent, 1);
    if (rc != NXDSP_OK) return rc;
    p->pending_taps[layer] = 1;
  }
  p->pending_cells[layer] = 0;
  const int32_t rc = nxdsp_convolver_get_ops(c)->commit(c);
  // Changed only after a successful commit, so that layer_span keeps describing the filter the
  // convolver really has and not one that was refused.
  if (rc == NXDSP_OK) p->committed_taps[layer] = p->pending_taps[layer];
  return rc;
}

// Forgets the cells counted so far and returns the convolver's answer, which is a refusal if no
// load was open. Committed taps stay, as the committed filter does.
int32_t qvdsp_mrfir_rc_processor_cancel_layer(qvdsp_mrfir_rc_processor* p, int32_t layer) {
  nxdsp_processor* c = layer_of(p, layer);
  if (!c) return NXDSP_INVALID_ARGUMENT;
  p->pending_cells[layer] = 0;
  p->pending_taps[layer] = 0;
  return nxdsp_convolver_get_ops(c)->cancel(c);
}

namespace {

// The inputs the filter the convolver plays from its next block (a pending commit's) uses.
uint64_t fdl_inputs_played(const nxdsp_fdl* f) {
  const uint32_t flags = f->flags.load(std::memory_order_acquire);
  if (!(flags & NXDSP_FDL_HAS_FILTER) || !f->banks) return 0;
  const bool switching = (flags & NXDSP_FDL_SWITCH_PENDING) && f->bank_count == 2;
  // A pending switch means that the next block plays the other bank: with bank 1 active and a
  // switch pending, this looks at bank 0. With a single bank there is no other one to look at.
  const nxdsp_fdl_bank& bank = f->banks[((flags & NXDSP_FDL_ACTIVE_BANK) ? 1 : 0) ^ (switching ? 1 : 0)];
  if (!f->one_to_one) return bank.input_mask;
  uint64_t mask = 0;
  // In one-to-one mode cell i belongs to input i, and a cell without partitions holds no filter,
  // so its input does not count as used.
  for (int32_t i = 0; i < f->num_inputs && i < 64; ++i)
    if (bank.cells[i].num_partitions > 0) mask |= uint64_t{1} << i;
  return mask;
}

// Compared channel by channel; a single differing delay means that the two convolvers have been
// fed different samples.
bool same_delays(const nxdsp_multi_rate_layer& a, const nxdsp_multi_rate_layer& b, int32_t inputs) {
  for (int32_t c = 0; c < inputs; ++c)
    if (a.delays[c]->delay != b.delays[c]->delay) return false;
  return true;
}

// Whether layer `l`'s convolver can continue the playing lane's; false when it must start
// at rest. Both take-overs need the two convolvers to get bit-identical inputs at every
// block from now on: the layers' decimated inputs are (the decimators were found alike),
// and equal delays keep them so. An input only the new filter reads has no history to
// take. Changes nothing, so every layer is judged before any is handed over: what a
// take-over hands over may be the playing convolver's own, not for resetting afterwards.
bool layer_continues(const qvdsp_mrfir_rc_processor* to, const qvdsp_mrfir_rc_processor* from, int32_t l) {
  if (!same_delays(to->multi_rate->layers[l], from->multi_rate->layers[l], to->num_inputs)) return false;
  if (to->time_domain[l]) {
    const auto* a = reinterpret_cast<const nxdsp_fir_convolver*>(to->convolvers[l]);
    const auto* b = reinterpret_cast<const nxdsp_fir_convolver*>(from->convolvers[l]);
    // No bit may remain after taking away the playing lane's inputs. If the new filter reads
    // inputs 0, 1 and 2 (mask 7) and the playing one 0 and 1 (mask 3), bit 2 remains and the layer
    // starts at rest.
    return (nxdsp_fir_convolver_inputs(a) & ~nxdsp_fir_convolver_inputs(b)) == 0 &&
           nxdsp_fir_convolver_same_shape(a, b);
  }
  const auto* a = reinterpret_cast<const nxdsp_fdl*>(to->convolvers[l]);
  const auto* b = reinterpret_cast<const nxdsp_fdl*>(from->convolvers[l]);
  return (fdl_inputs_played(a) & ~fdl_inputs_played(b)) == 0 && nxdsp_fdl_same_shape(a, b);
}

// Hands over a layer that layer_continues found able to; false if it still could not.
bool take_layer(qvdsp_mrfir_rc_processor* to, qvdsp_mrfir_rc_processor* from, int32_t l) {
  if (to->time_domain[l])
    return nxdsp_fir_convolver_take_history(reinterpret_cast<nxdsp_fir_convolver*>(to->convolvers[l]),
                                            reinterpret_cast<nxdsp_fir_convolver*>(from->convolvers[l])) == NXDSP_OK;
  return nxdsp_fdl_take_history(reinterpret_cast<nxdsp_fdl*>(to->convolvers[l]),
                                reinterpret_cast<nxdsp_fdl*>(from->convolvers[l])) == NXDSP_OK;
}

// Samples at the layer's rate a convolver started at rest needs before its output is
// steady: its longest cell, in whole blocks for a partitioned one.
int32_t layer_span(const qvdsp_mrfir_rc_processor* p, int32_t l) {
  // A layer that is silent or not yet committed still counts as one tap, so the span is never
  // zero.
  const int32_t taps = p->committed_taps[l] > 1 ? p->committed_taps[l] : 1;
  if (p->time_domain[l]) return taps;
  const int32_t block = reinterpret_cast<const nxdsp_fdl*>(p->convolvers[l])->block_size;
  // Rounded up to whole blocks: 1000 taps with a block of 128 give 1024 samples, while a
  // time-domain layer of 1000 taps gives 1000.
  return block > 0 ? (taps + block - 1) / block * block : taps;
}

}  // namespace

// Lets the lane coming in go on from the playing lane's state. On success `warm_up` is the number
// of full-rate samples for which it must run unheard before its output is steady, which is just
// the resamplers' share if all layers continue. On an error `warm_up` is 0 and the caller has to
// start the lane from rest.
int32_t qvdsp_mrfir_rc_take_history(qvdsp_mrfir_rc_processor* to, qvdsp_mrfir_rc_processor* from, int32_t* warm_up) {
  if (warm_up) *warm_up = 0;
  if (!to || !from || to == from || to->num_layers != from->num_layers ||
      !nxdsp_multi_rate_same_shape(to->multi_rate, from->multi_rate))
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t l = 0; l < to->num_layers; ++l)
    if (to->time_domain[l] != from->time_domain[l] || !to->convolvers[l] || !from->convolvers[l])
      return NXDSP_INVALID_ARGUMENT;
  // Everything is judged before anything is handed over, so a refused lane shares nothing
  // with the one that plays.
  int32_t settle = 0;
  int32_t rc = nxdsp_multi_rate_check_input_history(to->multi_rate, from->multi_rate, &settle);
  if (rc != NXDSP_OK) return rc;
  bool continues[QVDSP_MRFIR_LAYERS] = {};
  int64_t cold = 0;
  int64_t scale = 1;
  for (int32_t l = 0; l < to->num_layers; ++l) {
    scale *= kFactors[l];
    continues[l] = layer_continues(to, from, l);
    // Spans are at the layer's rate, so `scale` brings them to the full rate: a time-domain layer
    // 2 with 300 taps needs 300 * 16 = 4800 samples. The layers settle side by side, hence the
    // longest one and not the sum.
    if (!continues[l]) cold = std::max(cold, static_cast<int64_t>(layer_span(to, l)) * scale);
  }
  // A layer that starts at rest is steady after its span, and the interpolators above it
  // after theirs on top.
  const int64_t total = cold + settle;
  // Half the range leaves callers room to add to the figure without overflow. Refused here, before
  // the take-over, so that both lanes are still untouched.
  if (total > INT32_MAX / 2) return NXDSP_NOT_AVAILABLE;
  rc = nxdsp_multi_rate_take_input_history(to->multi_rate, from->multi_rate, &settle);
  if (rc != NXDSP_OK) return rc;
  for (int32_t l = 0; l < to->num_layers; ++l) {
    // layer_continues judged the filter of a pending commit, so that commit has to be in force
    // before the history is taken. A layer that cannot continue is reset, as old samples of its
    // own would otherwise sound under the new filter.
    qvdsp_rc_take_up_commit(to->convolvers[l]);
    if (!continues[l] || !take_layer(to, from, l)) nxdsp_processor_reset(to->convolvers[l]);
  }
  if (warm_up) *warm_up = static_cast<int32_t>(total);
  return NXDSP_OK;
}

// The settling time in full-rate samples when nothing is taken over. Unlike the warm-up of a
// take-over it includes the layers' delays, since empty delay lines must fill first. INT32_MAX
// stands for a time that is unknown or too long to express.
int32_t qvdsp_mrfir_rc_settle_from_rest(qvdsp_mrfir_rc_processor* p) {
  if (!p || !p->multi_rate) return 0;
  const int32_t resamplers = nxdsp_multi_rate_resampler_settle(p->multi_rate);
  if (resamplers < 0) return INT32_MAX;
  int64_t longest = 0;
  int64_t scale = 1;
  for (int32_t l = 0; l < p->num_layers; ++l) {
    scale *= kFactors[l];
    const nxdsp_multi_rate_layer& layer = p->multi_rate->layers[l];
    int64_t delay = 0;
    for (int32_t c = 0; c < p->num_inputs; ++c)
      if (layer.delays[c] && layer.delays[c]->delay > delay) delay = layer.delays[c]->delay;
    // Delay and span are both at the layer's rate. A time-domain layer 3 with a delay of 100 and
    // 200 taps needs (100 + 200) * 64 = 19200 samples, more than layer 0 with a delay of 1104 and
    // 4096 taps, which needs 5200.
    const int64_t n = (delay + layer_span(p, l)) * scale;
    if (n > longest) longest = n;
  }
  const int64_t total = longest + resamplers;
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

// --- loader ---

namespace {

const qvdsp_filter_loader_ops mrfir_loader_ops = {qvdsp_mrfir_loader_write, qvdsp_mrfir_loader_commit,
                                                  qvdsp_mrfir_loader_cancel, nullptr};

qvdsp_mrfir_loader* as_loader(qvdsp_filter_loader* l) { return reinterpret_cast<qvdsp_mrfir_loader*>(l); }
// Only for a container whose inner processor is of this type, as the cast does not check it.
qvdsp_mrfir_rc_processor* mrfir_of(qvdsp_rc_container* c) { return as_mrfir(c->inner); }

// The bytes of one write and how many of them the items so far have taken.
struct Input {
  const uint8_t* data;
  uint64_t size;
  // The caller's own counter: it runs on over the items of one write, so the next item starts
  // reading at this offset.
  uint64_t* consumed;
};

// Collects one item across as many writes as it takes; `filled` remembers how far it got. A
// 24-byte cell header may come as 10 bytes and then 14. True means complete, with `filled` back at
// 0 for the next item. An item of size 0 is complete at once.
bool gather(qvdsp_mrfir_loader* l, void* item, uint64_t item_size, const Input& in) {
  *in.consumed += qvdsp_loader_gather(item, item_size, &l->filled, in.data + *in.consumed, in.size - *in.consumed);
  if (l->filled < item_size) return false;
  l->filled = 0;
  return true;
}

// The layer count must lie between 1 and what the arrays of this topology hold. The other limits
// may be 0, but a negative one would turn into a huge size in buffer_bytes.
bool limits_valid(const qvdsp_mrfir_limits& m) {
  return m.max_num_fir_taps >= 0 && m.max_num_cells_low >= 0 && m.max_num_layers >= 1 &&
         m.max_num_layers <= QVDSP_MRFIR_LAYERS && m.resampler_fir_taps >= 0 && m.resampler_iir_sections >= 0;
}

// The buffer holds one item at a time, so it needs the size of the largest: 4 bytes per tap or 20
// per biquad section. With 4096 filter taps and 8 sections that is 16384 against 160 bytes. Each
// limit is widened to 64 bits before it is multiplied, so the product cannot overflow.
uint64_t buffer_bytes(const qvdsp_mrfir_limits& m) {
  uint64_t b = 4ull * static_cast<uint64_t>(m.max_num_fir_taps);
  if (4ull * static_cast<uint64_t>(m.resampler_fir_taps) > b) b = 4ull * static_cast<uint64_t>(m.resampler_fir_taps);
  if (20ull * static_cast<uint64_t>(m.resampler_iir_sections) > b)
    b = 20ull * static_cast<uint64_t>(m.resampler_iir_sections);
  return b;
}

// The buffer was sized for the limits given at creation: every item must still fit it.
bool limits_fit(const qvdsp_mrfir_loader& l, const qvdsp_mrfir_limits& m) { return buffer_bytes(m) <= l.buffer_size; }

void drop_layers(qvdsp_mrfir_loader* l) {
  // The results are ignored on purpose: a layer that is not loading merely refuses the cancel.
  qvdsp_mrfir_rc_processor* p = mrfir_of(l->target);
  for (int32_t layer = 0; layer < p->num_layers; ++layer) qvdsp_mrfir_rc_processor_cancel_layer(p, layer);
}

// Opens the target's layers just before the load first changes the lane (its resampler
// stages or layers): a blob refused at its headers leaves the lane's filter as it was.
int32_t begin_layers(qvdsp_mrfir_loader* l) {
  // Called before each change to the lane, but only the first call of a load does the work;
  // opening the layers again would drop the cells loaded so far.
  if (l->begun) return NXDSP_OK;
  qvdsp_mrfir_rc_processor* p = mrfir_of(l->target);
  qvdsp_rc_touch(&l->lane, l->target);  // opening the layers drops the lane's filter
  for (int32_t layer = 0; layer < p->num_layers; ++layer) {
    const int32_t rc = qvdsp_mrfir_rc_processor_begin_layer(p, layer);
    if (rc != NXDSP_OK) return rc;
  }
  // The blob's stages build the IIR cascade from the one a fresh instance has: sections an
  // earlier load stored, a refused one among them (which may have read the layer headers
  // after its stage as coefficients, NaN among them), must not stay under this filter.
  // A FIR stage replaces all of its taps anyway.
  if (p->resampler_type == QVDSP_RESAMPLER_IIR) {
    const int32_t rc = reset_resampler_filter(p);
    if (rc != NXDSP_OK) return rc;
  }
  l->begun = true;
  return NXDSP_OK;
}

// Chooses the next item once a factor header or a stage is complete: remaining stages of this
// factor first, then the next factor, then the layers. A factor with 0 stages passes straight on.
qvdsp_status after_stage(qvdsp_mrfir_loader* l) {
  if (l->stages_done < l->factor_header[2]) {
    l->state = QVDSP_MRFIR_LOAD_STAGE_HEADER;
  } else if (l->factors_done < l->mrfir_header[0]) {
    l->state = QVDSP_MRFIR_LOAD_FACTOR_HEADER;
  } else {
    l->layers_done = 0;
    l->state = QVDSP_MRFIR_LOAD_LAYER_HEADER;
  }
  return QVDSP_LOAD_MORE;
}

// Chooses the next item after a layer header or a cell. A layer with 0 cells goes straight to the
// next layer header, or to the end if it was the last, and its commit makes it silent. The cast is
// sound because read_layer_header has refused negative counts.
qvdsp_status after_cell(qvdsp_mrfir_loader* l) {
  if (l->cells_done < static_cast<uint32_t>(l->layer_header[3])) {
    l->state = l->header[0] == 2 ? QVDSP_MRFIR_LOAD_CELL_HEADER_V2 : QVDSP_MRFIR_LOAD_CELL_HEADER_V1;
    return QVDSP_LOAD_MORE;
  }
  if (l->layers_done < l->mrfir_header[1]) {
    l->state = QVDSP_MRFIR_LOAD_LAYER_HEADER;
    return QVDSP_LOAD_MORE;
  }
  l->state = QVDSP_MRFIR_LOAD_COMPLETE;
  return QVDSP_READY_TO_COMMIT;
}

// The items of the blob, one reader each. Every reader gathers its item (QVDSP_LOAD_MORE
// while it is incomplete), checks it, hands it on and sets the state of the next item.

qvdsp_status read_header(qvdsp_mrfir_loader* l, const Input& in) {
  if (!gather(l, l->header, sizeof l->header, in)) return QVDSP_LOAD_MORE;
  if (l->header[1] != QVDSP_BLOB_MRFIR) return QVDSP_INVALID_FILTER_TYPE;
  if (l->header[0] != 1 && l->header[0] != 2) return QVDSP_INVALID_FILTER_VERSION;
  // The latency word is judged while the lane is still untouched, so a blob refused for it does
  // not disturb the loaded filter.
  if (qvdsp_rc_check_latency(l->head.instance, l->header[2]) != QVDSP_SUCCESS) return QVDSP_LOAD_NOT_SUPPORTED;
  l->state = QVDSP_MRFIR_LOAD_MRFIR_HEADER;
  return QVDSP_LOAD_MORE;
}

qvdsp_status read_mrfir_header(qvdsp_mrfir_loader* l, const Input& in) {
  if (!gather(l, l->mrfir_header, sizeof l->mrfir_header, in)) return QVDSP_LOAD_MORE;
  // Read as signed, so a count of 2^31 or more turns negative and is caught by the test for less
  // than 1.
  const int32_t factors = static_cast<int32_t>(l->mrfir_header[0]);
  const int32_t layers = static_cast<int32_t>(l->mrfir_header[1]);
  if (factors < 1) {
    MRFIR_LOG("num_factors %i < 1 - load failed", factors);
    return QVDSP_GENERAL_FAILURE;
  }
  if (factors > 3) {
    MRFIR_LOG("num_factors %i > 3 - load failed", factors);
    return QVDSP_GENERAL_FAILURE;
  }
  // The count has to match exactly; a blob with fewer layers is refused as well.
  if (layers != l->limits.max_num_layers) {
    MRFIR_LOG("num_layers %i does not match max_num_layers %i - load failed", layers, l->limits.max_num_layers);
    return QVDSP_GENERAL_FAILURE;
  }
  l->factors_done = 0;
  l->state = QVDSP_MRFIR_LOAD_FACTOR_HEADER;
  return QVDSP_LOAD_MORE;
}

qvdsp_status read_factor_header(qvdsp_mrfir_loader* l, const Input& in) {
  if (!gather(l, l->factor_header, sizeof l->factor_header, in)) return QVDSP_LOAD_MORE;
  const uint32_t f = l->factor_header[0];
  // A power of two has a single bit set: 8 & 7 is 0 and passes, 12 & 11 is 8 and fails. Zero would
  // pass that test and is therefore asked for separately.
  if (f == 0 || (f & (f - 1)) != 0) {
    MRFIR_LOG("RC_READ_MRFIR_FACTOR: current_factor.factor %i is not a power of 2 - load failed",
              static_cast<int32_t>(f));
    return QVDSP_GENERAL_FAILURE;
  }
  if (l->factor_header[2] > 3) {
    MRFIR_LOG("RC_READ_MRFIR_FACTOR: num_stages %i > 3 - load failed", static_cast<int32_t>(l->factor_header[2]));
    return QVDSP_GENERAL_FAILURE;
  }
  ++l->factors_done;
  l->stages_done = 0;
  return after_stage(l);
}

qvdsp_status read_stage_header(qvdsp_mrfir_loader* l, const Input& in) {
  if (!gather(l, l->stage_header, sizeof l->stage_header, in)) return QVDSP_LOAD_MORE;
  if (l->stage_header[0] != l->stages_done) {
    MRFIR_LOG("RC_READ_MRFIR_FACTOR_STAGE: current_stage_index %i does not match current_stage.stage_index %i - "
              "load failed",
              static_cast<int32_t>(l->stages_done), static_cast<int32_t>(l->stage_header[0]));
    return QVDSP_GENERAL_FAILURE;
  }
  // Counted at the header already, so that after_stage, called once the data is in, sees this
  // stage as done.
  ++l->stages_done;
  const int32_t n = static_cast<int32_t>(l->stage_header[2]);
  // The factor header's second word decides for all stages of the factor whether their data are
  // biquads (20 bytes a section) or taps (4 bytes each).
  const bool iir = l->factor_header[1] != 0;
  // Counts the processor would refuse reach it; only what cannot be held is stopped here.
  if (n < 0 || static_cast<uint64_t>(n) * (iir ? 20u : 4u) > l->buffer_size) return QVDSP_GENERAL_FAILURE;
  l->state = iir ? QVDSP_MRFIR_LOAD_IIR_STAGE : QVDSP_MRFIR_LOAD_FIR_STAGE;
  return QVDSP_LOAD_MORE;
}

qvdsp_status read_iir_stage(qvdsp_mrfir_loader* l, const Input& in) {
  const int32_t n = static_cast<int32_t>(l->stage_header[2]);
  if (!gather(l, l->buffer, 20ull * static_cast<uint64_t>(n), in)) return QVDSP_LOAD_MORE;
  float* b = reinterpret_cast<float*>(l->buffer);
  const float scale = std::sqrt(static_cast<float>(l->stage_header[1]));
  // Only the first section is scaled, so the gain enters the cascade once and not once per
  // section: a stage factor of 4 doubles these three coefficients. With no sections nothing was
  // gathered, and the buffer is left alone.
  if (n > 0)
    for (int32_t k = 2; k < 5; ++k) b[k] *= scale;
  // Checked as scaled: a huge stage factor can make a finite coefficient infinite.
  if (!qvdsp_loader_all_finite(b, 5ull * static_cast<uint64_t>(n))) {
    MRFIR_LOG("RC_READ_MRFIR_FACTOR_STAGE_DATA_IIR: non-finite coefficient - load failed");
    return QVDSP_CELL_HEADER_ERROR;
  }
  // Opened only after the coefficients have passed their check, so a first stage with a bad one
  // leaves the lane as it was.
  int32_t rc = begin_layers(l);
  if (rc == NXDSP_OK) rc = qvdsp_mrfir_rc_processor_update_iir_resampler(mrfir_of(l->target), b, n);
  if (rc != NXDSP_OK) {
    MRFIR_LOG("qvdsp_mrfir_rc_processor_update_iir_resampler returned error code %i - load failed", rc);
    return rc;
  }
  return after_stage(l);
}

qvdsp_status read_fir_stage(qvdsp_mrfir_loader* l, const Input& in) {
  const int32_t n = static_cast<int32_t>(l->stage_header[2]);
  if (!gather(l, l->buffer, 4ull * static_cast<uint64_t>(n), in)) return QVDSP_LOAD_MORE;
  float* t = reinterpret_cast<float*>(l->buffer);
  const float scale = std::sqrt(static_cast<float>(l->stage_header[1]));
  // Here each tap takes the factor, which scales the filter's gain by the same root: a stage
  // factor of 4 doubles them all.
  for (int32_t k = 0; k < n; ++k) t[k] *= scale;
  if (!qvdsp_loader_all_finite(t, static_cast<uint64_t>(n))) {
    MRFIR_LOG("RC_READ_MRFIR_FACTOR_STAGE_DATA_FIR: non-finite tap - load failed");
    return QVDSP_CELL_HEADER_ERROR;
  }
  int32_t rc = begin_layers(l);
  // Error codes of the processor are returned as the load's status unchanged, here and in the
  // other readers.
  if (rc == NXDSP_OK) rc = qvdsp_mrfir_rc_processor_update_fir_resampler(mrfir_of(l->target), t, n,
                                                                   static_cast<int32_t>(l->stage_header[1]));
  if (rc != NXDSP_OK) {
    MRFIR_LOG("RC_READ_MRFIR_FACTOR_STAGE_DATA_FIR: qvdsp_mrfir_rc_processor_update_iir_resampler returned error "
              "code %i - load failed",
              rc);
    return rc;
  }
  return after_stage(l);
}

qvdsp_status read_layer_header(qvdsp_mrfir_loader* l, const Input& in) {
  if (!gather(l, l->layer_header, sizeof l->layer_header, in)) return QVDSP_LOAD_MORE;
  const int32_t* h = l->layer_header;
  // The second word may be anything on layer 0, but must not be -1 on the layers below it.
  const bool flag_ok = h[0] == 0 ? true : h[1] != -1;
  // The unsigned comparison also catches a negative index, which turns into a very large number.
  if (static_cast<uint32_t>(h[0]) >= static_cast<uint32_t>(l->limits.max_num_layers) || !flag_ok) {
    MRFIR_LOG("RC_READ_MRFIR_LAYER_HEADER: current_layer_header() failed - load failed");
    return QVDSP_LAYER_HEADER_ERROR;
  }
  // Layers must come in order without gaps. Together with the exact layer count this means that
  // each one is set once before the load can complete.
  if (static_cast<uint32_t>(h[0]) != l->layers_done) {
    MRFIR_LOG("RC_READ_MRFIR_LAYER_HEADER: current_layer_index %i does not match current_layer_header.layer_idx %i "
              "- load failed",
              static_cast<int32_t>(l->layers_done), h[0]);
    return QVDSP_LAYER_INDEX_ERROR;
  }
  // A negative count is no count: refused as a malformed layer header.
  if (h[3] < 0) return QVDSP_LAYER_HEADER_ERROR;
  // A blob may have factors without stages, in which case this is the first change to the lane.
  int32_t rc = begin_layers(l);
  if (rc == NXDSP_OK) rc = qvdsp_mrfir_rc_processor_set_delay(mrfir_of(l->target), h[0], h[2]);
  if (rc != NXDSP_OK) {
    MRFIR_LOG("RC_READ_MRFIR_LAYER_HEADER: could not set delay qvdsp_mrfir_rc_processor_set_delay() returned %i - "
              "load failed",
              rc);
    return rc;
  }
  ++l->layers_done;
  l->cells_done = 0;
  // Not simply a step to the cell state: a layer without cells has no cell header to wait for.
  return after_cell(l);
}

qvdsp_status read_cell_taps(qvdsp_mrfir_loader* l, const Input& in);

// Both forms: version 1 cells have no format word (their taps are floats).
qvdsp_status read_cell_header(qvdsp_mrfir_loader* l, const Input& in) {
  const bool v2 = l->header[0] == 2;
  const uint64_t bytes = v2 ? 24 : 20;
  if (!gather(l, l->cell_header, bytes, in)) return QVDSP_LOAD_MORE;
  int32_t* h = l->cell_header;
  // Version 1 headers end before this word, so it would still hold what an earlier load left and
  // could pick the packed form by mistake.
  if (!v2) h[5] = 0;
  const char* form = v2 ? "V2" : "V1";
  // A limit of 0 means no limit, so all indexes but the largest 32-bit value pass. The limit
  // applies to the cells of each layer, not just the lowest.
  const uint32_t limit = l->limits.max_num_cells_low > 0 ? static_cast<uint32_t>(l->limits.max_num_cells_low)
                                                         : 0xffffffffu;
  // The unsigned casts refuse negative indexes together with too large ones. The bound on the tap
  // count also keeps the cell's data within the buffer, which was sized for that many floats.
  if (static_cast<uint32_t>(h[0]) >= limit || static_cast<uint32_t>(h[1]) > kMaxChannel ||
      static_cast<uint32_t>(h[2]) > kMaxChannel || h[4] < 0 || h[4] > l->limits.max_num_fir_taps) {
    MRFIR_LOG("RC_READ_MRFIR_CELL_HEADER_%s: check_cell_header() returned false - load failed", form);
    return QVDSP_CELL_HEADER_ERROR;
  }
  if (static_cast<uint32_t>(h[0]) != l->cells_done) {
    if (v2)
      MRFIR_LOG("RC_READ_MRFIR_CELL_HEADER_V2: current_cell_index %i does not match "
                "current_cell_header.v1.cell_idx() %i - load failed",
                static_cast<int32_t>(l->cells_done), h[0]);
    else
      MRFIR_LOG("RC_READ_MRFIR_CELL_HEADER_V1: current_cell_index %i does not match "
                "me->current_cell_header.v1.cell_idx %i - load failed",
                static_cast<int32_t>(l->cells_done), h[0]);
    return QVDSP_CELL_INDEX_ERROR;
  }
  if (h[3] != 0) {
    MRFIR_LOG("RC_READ_MRFIR_CELL_HEADER_%s: current_cell_header.v1.cell_delay %i is not 0 - returning "
              "QVDSP_LOAD_NOT_SUPPORTED",
              form, h[3]);
    return QVDSP_LOAD_NOT_SUPPORTED;
  }
  ++l->cells_done;
  // Set before the taps are read, because read_cell_taps tells the form of the data by the state,
  // also when it is called directly below.
  l->state = h[5] != 0 ? QVDSP_MRFIR_LOAD_PACKED_TAPS : QVDSP_MRFIR_LOAD_F32_TAPS;
  // An empty tap array is taken at once: a blob ending in one would otherwise wait for a
  // write that has no bytes to give.
  if (h[4] == 0) return read_cell_taps(l, in);
  return QVDSP_LOAD_MORE;
}

// The cell's taps, as floats or packed in 16 bits.
qvdsp_status read_cell_taps(qvdsp_mrfir_loader* l, const Input& in) {
  const int32_t* h = l->cell_header;
  const bool packed = l->state == QVDSP_MRFIR_LOAD_PACKED_TAPS;
  if (!gather(l, l->buffer, (packed ? 2ull : 4ull) * static_cast<uint64_t>(h[4]), in)) return QVDSP_LOAD_MORE;
  qvdsp_mrfir_rc_processor* p = mrfir_of(l->target);
  // The index from the last layer header, checked there against the order; `layers_done` is
  // already one further.
  const int32_t layer = l->layer_header[0];
  if (packed) {
    const int32_t rc = qvdsp_mrfir_rc_processor_load_cell_packed(p, layer, h[1], h[2],
                                                                 reinterpret_cast<const uint16_t*>(l->buffer), h[4]);
    if (rc != NXDSP_OK) {
      MRFIR_LOG("RC_READ_MRFIR_CELL_DATA_PACKED: qvdsp_mrfir_rc_processor_load_cell_packed() returned error code "
                "%i - load failed",
                rc);
      return rc;
    }
  } else {
    // Packed taps need no such check: every 16-bit pattern decodes to a finite value.
    if (!qvdsp_loader_all_finite(l->buffer, static_cast<uint64_t>(h[4]))) {
      MRFIR_LOG("RC_READ_MRFIR_CELL_DATA: non-finite tap in layer %i cell %i - load failed", layer, h[0]);
      return QVDSP_CELL_HEADER_ERROR;
    }
    const int32_t rc =
        qvdsp_mrfir_rc_processor_load_cell(p, layer, h[1], h[2], reinterpret_cast<const float*>(l->buffer), h[4]);
    if (rc != NXDSP_OK) {
      MRFIR_LOG("RC_READ_MRFIR_CELL_DATA: qvdsp_mrfir_rc_processor_load_cell() returned error code %i - load failed",
                rc);
      return rc;
    }
  }
  return after_cell(l);
}

// One item of the blob; `consumed` grows by what the item took.
qvdsp_status step(qvdsp_mrfir_loader* l, const Input& in) {
  switch (l->state) {
    case QVDSP_MRFIR_LOAD_HEADER:
      return read_header(l, in);
    case QVDSP_MRFIR_LOAD_MRFIR_HEADER:
      return read_mrfir_header(l, in);
    case QVDSP_MRFIR_LOAD_FACTOR_HEADER:
      return read_factor_header(l, in);
    case QVDSP_MRFIR_LOAD_STAGE_HEADER:
      return read_stage_header(l, in);
    case QVDSP_MRFIR_LOAD_IIR_STAGE:
      return read_iir_stage(l, in);
    case QVDSP_MRFIR_LOAD_FIR_STAGE:
      return read_fir_stage(l, in);
    case QVDSP_MRFIR_LOAD_LAYER_HEADER:
      return read_layer_header(l, in);
    case QVDSP_MRFIR_LOAD_CELL_HEADER_V1:
    case QVDSP_MRFIR_LOAD_CELL_HEADER_V2:
      return read_cell_header(l, in);
    case QVDSP_MRFIR_LOAD_F32_TAPS:
    case QVDSP_MRFIR_LOAD_PACKED_TAPS:
      return read_cell_taps(l, in);
    // Reached in the idle and complete states, in which no item is expected.
    default:
      return QVDSP_GENERAL_FAILURE;
  }
}

}  // namespace

// Fills `out` even if the limits turn out to be invalid, so the result has to be checked before
// they are used.
int32_t qvdsp_mrfir_limits_of(const qvdsp_config* config, qvdsp_mrfir_limits* out) {
  if (!config || !out) return NXDSP_INVALID_ARGUMENT;
  const qvdsp_mrfir_details& d = config->topology_details.mrfir;
  *out = qvdsp_mrfir_limits{d.max_num_fir_taps, d.max_num_cells_low, d.max_num_layers, d.resampler.max_num_fir_taps,
                            d.resampler.max_num_iir_sections};
  return limits_valid(*out) ? NXDSP_OK : NXDSP_INVALID_ARGUMENT;
}

void qvdsp_mrfir_loader_create(nxdsp_allocator* a, qvdsp_mrfir_loader** out, const qvdsp_mrfir_limits* limits) {
  if (out) *out = nullptr;
  const uint64_t bytes = limits && limits_valid(*limits) ? buffer_bytes(*limits) : 0;
  // Floats: the buffer is read as taps and biquads in place.
  float* buffer = nullptr;
  // One float more than the limits ask for, so that limits of 0 still give a buffer to point at.
  // `buffer_size` below leaves it out, and the checks on item sizes go by that figure.
  qvdsp_mrfir_loader* l = qvdsp_rc::create<qvdsp_mrfir_loader>(a, limits, limits_valid,
                                                               static_cast<size_t>(bytes / 4) + 1, "MRFIR", &buffer);
  if (!l) return;
  l->head.ops = &mrfir_loader_ops;
  l->buffer = reinterpret_cast<uint8_t*>(buffer);
  l->buffer_size = bytes;
  if (out) *out = l;
}

// New limits are checked twice: that they are valid, and that their largest item fits the existing
// buffer. A loader made for 4096 taps can take 2048, but not 8192.
int32_t qvdsp_mrfir_loader_set_limits(qvdsp_mrfir_loader* l, const qvdsp_mrfir_limits* limits) {
  return qvdsp_rc::set_limits(l, limits, limits_valid, limits_fit);
}

void qvdsp_mrfir_loader_bind(qvdsp_mrfir_loader* l, qvdsp_loader_host* host, qvdsp_rc_container* lane0,
                             qvdsp_rc_container* lane1) {
  qvdsp_rc::bind(l, host, lane0, lane1);
}

int32_t qvdsp_mrfir_loader_open(qvdsp_mrfir_loader* l, const qvdsp_filter_metadata* metadata,
                                qvdsp_filter_cache* cache, qvdsp_filter_loader** out) {
  // Starts at the blob's first header with the counts at 0. No lane is chosen yet; that happens at
  // the first write.
  return qvdsp_rc::open(l, metadata, cache, out, QVDSP_MRFIR_LOAD_HEADER, [](qvdsp_mrfir_loader* loader) {
    loader->factors_done = loader->stages_done = loader->layers_done = loader->cells_done = 0;
  });
}

qvdsp_status qvdsp_mrfir_loader_write(qvdsp_filter_loader* self, const uint8_t* data, uint64_t size,
                                      uint64_t* consumed) {
  qvdsp_mrfir_loader* l = as_loader(self);
  *consumed = 0;
  qvdsp_rc_container* target = nullptr;
  const qvdsp_status ready = qvdsp_rc::begin_write(l, QVDSP_MRFIR_LOAD_IDLE, QVDSP_MRFIR_LOAD_COMPLETE, &target);
  if (ready != QVDSP_LOAD_MORE) return ready;
  // The lane found at the first write is kept for the whole load, until a commit or cancel clears
  // it. `begun` starts anew with it, so the layers are opened once per load.
  if (!l->target) {
    l->target = target;
    l->begun = false;
  }
  // Items follow each other within one write; every item's result but the last is "more".
  qvdsp_status st = QVDSP_LOAD_MORE;
  const Input in{data, size, consumed};
  while (*consumed < size && st == QVDSP_LOAD_MORE) st = step(l, in);
  // Stops at the first result other than "more". Bytes behind the blob's end are not taken, and
  // the caller can tell from `consumed`. After an error the layers may still be open; cancelling
  // closes them.
  return st;
}

// Publishes a completely read blob. On any error the lane is released instead of committed, and
// the loader is idle with no target, so the blob must be loaded from its start again.
qvdsp_status qvdsp_mrfir_loader_commit(qvdsp_filter_loader* self) {
  qvdsp_mrfir_loader* l = as_loader(self);
  if (l->state != QVDSP_MRFIR_LOAD_COMPLETE || !l->target) return QVDSP_GENERAL_FAILURE;
  l->state = QVDSP_MRFIR_LOAD_IDLE;
  qvdsp_mrfir_rc_processor* p = mrfir_of(l->target);
  const int32_t begun = begin_layers(l);
  if (begun != NXDSP_OK) {
    l->target = nullptr;
    qvdsp_lane_release(&l->lane);
    return begun;
  }
  // Clears the samples left from the lane's earlier filter before the new one is committed, so the
  // lane begins at rest.
  nxdsp_processor_reset(&p->base);
  for (int32_t layer = 0; layer < static_cast<int32_t>(l->mrfir_header[1]); ++layer) {
    const int32_t rc = qvdsp_mrfir_rc_processor_commit_layer(p, layer);
    if (rc != NXDSP_OK) {
      // Closes the layers that are still open; those already committed keep their new filter, but
      // the lane is not committed.
      drop_layers(l);
      l->target = nullptr;
      qvdsp_lane_release(&l->lane);
      return rc;
    }
  }
  // Set before the lane is committed, as from then on the lane may be brought in and must already
  // carry its own latency word.
  qvdsp_rc_set_latency(l->target, l->header[2]);
  l->target = nullptr;
  return qvdsp_lane_commit(&l->lane);
}

// May be called in any state and more than once: when nothing is loading it only lets go of the
// lane.
qvdsp_status qvdsp_mrfir_loader_cancel(qvdsp_filter_loader* self) {
  qvdsp_mrfir_loader* l = as_loader(self);
  const bool loading = l->state != QVDSP_MRFIR_LOAD_IDLE;
  l->state = QVDSP_MRFIR_LOAD_IDLE;
  // Layers are dropped only if this load opened them; a blob refused at its headers has changed
  // nothing that would need undoing.
  if (loading && l->target && l->begun) drop_layers(l);
  l->target = nullptr;
  qvdsp_lane_release(&l->lane);
  return QVDSP_SUCCESS;
}
