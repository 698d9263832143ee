/*
 * Delays and scales each channel block by block, moving from the settings last heard to those now
 * asked for. The setters leave targets and switches in atomics; `dg_process` loads them once per
 * block, compares them with what the previous block applied, and picks a steady path, a crossfade
 * or a ramp for each part. The delay part works into a scratch buffer, the gain part then works on
 * that buffer, and only the result reaches the output. Creation ends in init; both init and reset
 * clear `primed`, so the next block adopts the targets directly.
 */
#include "qvdsp_rt/delay_gain.h"

#include <new>

#include "nxdsp/vec.h"

namespace {

// Valid because `base` is the first member of `qvdsp_delay_gain`; it must stay there.
qvdsp_delay_gain* as_dg(nxdsp_processor* p) { return reinterpret_cast<qvdsp_delay_gain*>(p); }

int32_t dg_type_id() { return NXDSP_TYPE_DELAY_GAIN; }

// The settable delay is deliberate signal delay and is not reported as latency.
int32_t dg_latency(nxdsp_processor*) { return 0; }

// Keeps the targets and switches and clears only the histories. With `primed` false, the next
// block copies the targets into the current values, so nothing fades from a state whose history is
// gone. It writes audio-thread fields without synchronisation, so it must not overlap
// `dg_process`.
int32_t dg_reset(nxdsp_processor* self) {
  qvdsp_delay_gain* dg = as_dg(self);
  for (int32_t c = 0; c < dg->num_channels; ++c) nxdsp_filter_reset(&dg->channels[c].line->base);
  dg->primed = false;
  return 0;
}

// out[k] = a[k] (1 - k/n) + b[k] k/n; out may be a or b.
void crossfade(float* out, const float* a, const float* b, uint32_t n) {
  // The weight of `b` starts at 0 and stops one step short of 1: for n = 4 it is 0, 0.25, 0.5,
  // 0.75. The following block, wholly at the new setting, supplies the 1. Each sample is read
  // before it is written, which is what lets `out` alias an input.
  const float fn = static_cast<float>(n);
  for (uint32_t k = 0; k < n; ++k) {
    const float w = static_cast<float>(k) / fn;
    out[k] = a[k] * (1.0f - w) + b[k] * w;
  }
}

// x[k] *= from + k (to - from) / n
void ramp(float* x, uint32_t n, float from, float to) {
  // From 1.0 to 2.0 over 4 frames the factors are 1.0, 1.25, 1.5, 1.75; the next block goes on at
  // a constant 2.0.
  const float step = (to - from) / static_cast<float>(n);
  for (uint32_t k = 0; k < n; ++k) x[k] *= from + static_cast<float>(k) * step;
}

void dg_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  qvdsp_delay_gain* dg = as_dg(self);
  // The scratch buffers and the delay lines are sized for `block_size` frames, so a longer block
  // is refused before anything is touched.
  if (frames > static_cast<uint32_t>(dg->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  if (frames == 0) return;  // an empty call must not use up a pending change
  const bool delay_on = dg->delay_enabled.load(std::memory_order_acquire);
  const bool gain_on = dg->gain_enabled.load(std::memory_order_acquire);
  // Making old and new state equal here, and per channel below, sends the first block down the
  // steady paths.
  if (!dg->primed) {
    dg->delay_applied = delay_on;
    dg->gain_applied = gain_on;
  }
  // Only channels that have both an input and an output slot are processed.
  int32_t n = dg->num_channels;
  if (num_in < n) n = num_in;
  if (num_out < n) n = num_out;
  float* delayed = dg->scratch_delayed;
  float* other = dg->scratch_other;
  for (int32_t c = 0; c < n; ++c) {
    qvdsp_delay_gain_channel* ch = &dg->channels[c];
    const int32_t target_delay = ch->target_delay.load(std::memory_order_relaxed);
    const float target_gain = ch->target_gain.load(std::memory_order_relaxed);
    if (!dg->primed) {
      ch->current_delay = target_delay;
      ch->current_gain = target_gain;
    }
    const float* x = in[c];
    float* y = out[c];
    if (!y) continue;
    if (!x) x = dg->silence;  // the line is fed silence so its history stays in step
    // The line is always fed, so that switching the delay part on finds a full history.
    nxdsp_delay_line_set_delay(ch->line, ch->current_delay);
    nxdsp_filter_process(&ch->line->base, status, x, delayed, frames, 0);
    if (status->code != 0) return;
    const bool delay_changed = target_delay != ch->current_delay;
    // The block delayed by the target delay, read again from the history.
    auto reread = [&](float* dst) {
      // Works only after the line was fed this block. It leaves the line at the target delay,
      // which is also where the next block starts, since `current_delay` takes that value below.
      nxdsp_delay_line_set_delay(ch->line, target_delay);
      nxdsp_filter_process(&ch->line->base, status, nullptr, dst, frames, 0);
    };
    // Unchanged switch: with the part off the output is the plain input; with it on and the delay
    // going from 10 to 14, `delayed` holds the signal 10 samples late, `other` the one 14 late,
    // and the two are crossfaded.
    if (delay_on == dg->delay_applied) {
      if (!delay_on) {
        nxdsp_vec_copy(delayed, x, frames);
      } else if (delay_changed) {
        reread(other);
        if (status->code != 0) return;
        crossfade(delayed, delayed, other, frames);
      }
    } else if (delay_on) {
      // Switched on: from the input to the signal at the delay now asked for.
      if (delay_changed) {
        // The old delay was not being heard, so its signal can be overwritten and no second
        // scratch buffer is needed.
        reread(delayed);
        if (status->code != 0) return;
      }
      crossfade(delayed, x, delayed, frames);
    } else {
      // Switched off: from the signal at the old delay to the input.
      crossfade(delayed, delayed, x, frames);
    }
    if (gain_on == dg->gain_applied) {
      if (gain_on) {
        // Exact comparison is sound, as `current_gain` is a copy of an earlier target. Unity gain
        // needs no multiplication.
        if (target_gain == ch->current_gain) {
          if (target_gain != 1.0f) nxdsp_vec_scale(delayed, frames, target_gain);
        } else {
          ramp(delayed, frames, ch->current_gain, target_gain);
        }
      }
    } else if (gain_on) {
      // A gain part that is off counts as 1.0, so switching on ramps from 1.0 and switching off
      // ramps back to it.
      ramp(delayed, frames, 1.0f, target_gain);
    } else {
      ramp(delayed, frames, ch->current_gain, 1.0f);
    }
    if (accumulate)
      nxdsp_vec_add(y, delayed, frames);
    else
      nxdsp_vec_copy(y, delayed, frames);
    // Updated even while a part is off, so a target changed meanwhile is not taken for a fresh
    // change later.
    ch->current_delay = target_delay;
    ch->current_gain = target_gain;
  }
  // Outputs without a processed channel must not keep stale samples; when accumulating, adding
  // nothing already leaves them right.
  if (!accumulate) {
    for (int32_t c = n; c < num_out; ++c)
      if (out[c]) nxdsp_vec_zero(out[c], frames);
  }
  // Stored after the loop, because every channel must compare against the same old switch state.
  dg->delay_applied = delay_on;
  dg->gain_applied = gain_on;
  dg->primed = true;
}

const nxdsp_processor_ops dg_ops = {dg_type_id, dg_latency, dg_reset, dg_process};

// Checks against the channels configured by init, which may be fewer than were created.
bool channel_ok(const qvdsp_delay_gain* dg, int32_t channel) {
  return dg && channel >= 0 && channel < dg->num_channels;
}

}  // namespace

// `*out` stays null unless everything, init included, succeeded. All requests to the allocator are
// made in the sizing pass too, so that it sees the same demand as the real one.
void qvdsp_delay_gain_create(nxdsp_allocator* allocator, qvdsp_delay_gain** out, int32_t channels,
                             int32_t max_delay_samples, int32_t block_size) {
  if (out) *out = nullptr;
  if (channels < 0 || max_delay_samples < 0 || block_size <= 0) {
    nxdsp_report_error(allocator, "DG: invalid arguments channels=%d,max_delay=%d,block=%d", channels,
                       max_delay_samples, block_size);
    return;
  }
  void* record = nxdsp_alloc_persistent_zeroed(allocator, 1, sizeof(qvdsp_delay_gain));
  void* chans = nxdsp_alloc_persistent_zeroed(allocator, static_cast<size_t>(channels),
                                              sizeof(qvdsp_delay_gain_channel));
  // One allocation cut into three: for 256 frames, `delayed` starts at 0, `other` at 256 and
  // `silence` at 512. The last relies on the zeroed allocation and is never written.
  float* scratch = static_cast<float*>(
      nxdsp_alloc_persistent_zeroed(allocator, 3 * static_cast<size_t>(block_size), sizeof(float)));
  const bool real = !nxdsp_allocator_is_sizing(allocator);
  qvdsp_delay_gain* dg = nullptr;
  qvdsp_delay_gain_channel* ch = nullptr;
  if (real && record && (chans || channels == 0) && scratch) {
    dg = new (record) qvdsp_delay_gain();
    ch = channels > 0 ? new (chans) qvdsp_delay_gain_channel[channels]() : nullptr;
    dg->base.ops = &dg_ops;
    dg->channels = ch;
    dg->scratch_delayed = scratch;
    dg->scratch_other = scratch + block_size;
    dg->silence = scratch + 2 * static_cast<size_t>(block_size);
    dg->created_channels = channels;
    dg->created_max_delay = max_delay_samples;
    dg->created_block_size = block_size;
  }
  // Runs even without a record, so the delay lines are requested in the sizing pass as well.
  for (int32_t c = 0; c < channels; ++c) {
    nxdsp_delay_line* line = nullptr;
    nxdsp_delay_line_create(allocator, &line, max_delay_samples, block_size);
    if (ch) ch[c].line = line;
  }
  if (!real || !nxdsp_allocator_ok(allocator) || !dg) return;
  if (qvdsp_delay_gain_init(dg, channels, max_delay_samples, block_size) != QVDSP_SUCCESS) {
    nxdsp_allocator_set_error(allocator, NXDSP_ERROR);
    return;
  }
  if (out) *out = dg;
}

// Can be called again with smaller figures, bounded by the created ones rather than the last
// configured. It rewrites audio-thread fields, so it must not overlap `dg_process`.
qvdsp_status qvdsp_delay_gain_init(qvdsp_delay_gain* dg, int32_t channels, int32_t max_delay_samples,
                                   int32_t block_size) {
  if (!dg || channels < 0 || channels > dg->created_channels || max_delay_samples < 0 ||
      max_delay_samples > dg->created_max_delay || block_size <= 0 || block_size > dg->created_block_size)
    return QVDSP_INVALID_ARGUMENT;
  for (int32_t c = 0; c < channels; ++c) {
    qvdsp_delay_gain_channel* ch = &dg->channels[c];
    if (nxdsp_delay_line_init(ch->line, max_delay_samples, block_size) != NXDSP_OK) return QVDSP_INVALID_ARGUMENT;
    ch->target_delay.store(0, std::memory_order_relaxed);
    ch->target_gain.store(1.0f, std::memory_order_relaxed);
    ch->current_delay = 0;
    ch->current_gain = 1.0f;
  }
  dg->num_channels = channels;
  dg->max_delay = max_delay_samples;
  dg->block_size = block_size;
  dg->delay_enabled.store(false, std::memory_order_relaxed);
  dg->gain_enabled.store(false, std::memory_order_relaxed);
  dg->delay_applied = false;
  dg->gain_applied = false;
  dg->primed = false;
  return QVDSP_SUCCESS;
}

// The bound is the maximum given to the last init, not the one from creation.
qvdsp_status qvdsp_delay_gain_set_delay(qvdsp_delay_gain* dg, int32_t channel, int32_t samples) {
  if (!channel_ok(dg, channel) || samples < 0 || samples > dg->max_delay) return QVDSP_INVALID_ARGUMENT;
  dg->channels[channel].target_delay.store(samples, std::memory_order_release);
  return QVDSP_SUCCESS;
}

// Answers the delay asked for, which the audio may not have reached until its next block.
qvdsp_status qvdsp_delay_gain_get_delay(const qvdsp_delay_gain* dg, int32_t channel, int32_t* samples) {
  if (!channel_ok(dg, channel) || !samples) return QVDSP_INVALID_ARGUMENT;
  *samples = dg->channels[channel].target_delay.load(std::memory_order_acquire);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_delay_gain_set_gain(qvdsp_delay_gain* dg, int32_t channel, float gain) {
  // Written so that NaN fails too.
  if (!channel_ok(dg, channel) || !(gain >= 0.0f && gain <= static_cast<float>(QVDSP_DELAY_GAIN_MAX_GAIN)))
    return QVDSP_INVALID_ARGUMENT;
  dg->channels[channel].target_gain.store(gain, std::memory_order_release);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_delay_gain_get_gain(const qvdsp_delay_gain* dg, int32_t channel, float* gain) {
  if (!channel_ok(dg, channel) || !gain) return QVDSP_INVALID_ARGUMENT;
  *gain = dg->channels[channel].target_gain.load(std::memory_order_acquire);
  return QVDSP_SUCCESS;
}

// Only the state found at the next block counts: switching on and off again between two blocks has
// no audible effect.
qvdsp_status qvdsp_delay_gain_enable_delay(qvdsp_delay_gain* dg, bool on) {
  if (!dg) return QVDSP_INVALID_ARGUMENT;
  dg->delay_enabled.store(on, std::memory_order_release);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_delay_gain_delay_enabled(const qvdsp_delay_gain* dg, bool* on) {
  if (!dg || !on) return QVDSP_INVALID_ARGUMENT;
  *on = dg->delay_enabled.load(std::memory_order_acquire);
  return QVDSP_SUCCESS;
}

// The target gain is kept while the part is off and is ramped to when it is switched on.
qvdsp_status qvdsp_delay_gain_enable_gain(qvdsp_delay_gain* dg, bool on) {
  if (!dg) return QVDSP_INVALID_ARGUMENT;
  dg->gain_enabled.store(on, std::memory_order_release);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_delay_gain_gain_enabled(const qvdsp_delay_gain* dg, bool* on) {
  if (!dg || !on) return QVDSP_INVALID_ARGUMENT;
  *on = dg->gain_enabled.load(std::memory_order_acquire);
  return QVDSP_SUCCESS;
}
