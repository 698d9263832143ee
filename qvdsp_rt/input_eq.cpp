/*
 * Filters each channel through its own biquad cascade and lets control threads retune single
 * sections during playback. A write goes into the section's mailbox and then bumps a shared
 * generation counter; at the start of a block the processing side compares that counter, copies
 * changed mailboxes into section state and marks them in two levels of bit masks, one of channels
 * and one of sections. While a mark is set, coefficients advance between short pieces of the block
 * and are pushed into the bank the filter is bound to. Creation places all memory and ends with
 * the same initialisation that can later be rerun with equal or smaller figures.
 */
#include "qvdsp_rt/input_eq.h"

#include <algorithm>
#include <new>
#include <thread>

#include "nxdsp/vec.h"

namespace {

// In the order {a1, a2, b0, b1, b2} only b0 is 1, so the output equals the input.
constexpr float kIdentity[NXDSP_BIQUAD_COEFFS] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};

// The cast relies on `base` being the first member of qvdsp_input_eq.
qvdsp_input_eq* as_eq(nxdsp_processor* p) { return reinterpret_cast<qvdsp_input_eq*>(p); }

int32_t eq_type_id() { return NXDSP_TYPE_INPUT_EQ; }

int32_t eq_latency(nxdsp_processor*) { return 0; }

// Clears filter histories only; coefficients, pending mailboxes and ramps in progress carry on.
int32_t eq_reset(nxdsp_processor* self) {
  qvdsp_input_eq* eq = as_eq(self);
  for (int32_t c = 0; c < eq->num_channels; ++c) nxdsp_filter_reset(&eq->channels[c].filter->base);
  return 0;
}

// Starts from `current`, not from the old target, so a change arriving in mid-ramp bends the path
// without a jump and restarts the full step count. Moving b0 from 1.0 to 0.5 with a ramp gives an
// increment of -0.5 / 64 = -0.0078125. Without a ramp there is one step, which step_ramps turns
// into a plain copy of the target before the block's first piece is filtered.
void start_change(qvdsp_eq_channel* ch, int32_t s, const float* target, bool ramp) {
  qvdsp_eq_section* sec = &ch->sections[s];
  const int32_t steps = ramp ? QVDSP_EQ_RAMP_STEPS : 1;
  for (int i = 0; i < NXDSP_BIQUAD_COEFFS; ++i) {
    sec->target[i] = target[i];
    sec->increment[i] = (target[i] - sec->current[i]) / static_cast<float>(steps);
  }
  sec->steps_left = steps;
  ch->ramping |= uint64_t{1} << s;
}

// Takes up every completed write since the last block.
void take_changes(qvdsp_input_eq* eq) {
  // Pairs with the release increment in qvdsp_eq_set_section: once the new count is seen, the
  // finished mailbox behind it is visible too. An unchanged count spares the scan of all sections.
  const uint32_t generation = eq->generation.load(std::memory_order_acquire);
  if (generation == eq->taken_generation) return;
  // A write still in progress bumps the generation when it ends, so it is seen next block.
  eq->taken_generation = generation;
  for (int32_t c = 0; c < eq->num_channels; ++c) {
    qvdsp_eq_channel* ch = &eq->channels[c];
    for (int32_t s = 0; s < eq->num_sos; ++s) {
      qvdsp_eq_mailbox* box = &ch->mailboxes[s];
      const uint32_t before = box->sequence.load(std::memory_order_acquire);
      // Skips a mailbox being filled (odd) and one already taken: with taken_sequence 4, 5 is
      // passed over and 6 is taken.
      if ((before & 1u) != 0 || before == ch->sections[s].taken_sequence) continue;
      float target[NXDSP_BIQUAD_COEFFS];
      // Acquire loads keep the second sequence read behind the data reads (no fence,
      // which the thread sanitizer cannot follow).
      for (int i = 0; i < NXDSP_BIQUAD_COEFFS; ++i) target[i] = box->coefficients[i].load(std::memory_order_acquire);
      const bool ramp = box->ramp.load(std::memory_order_acquire);
      // A writer got in during the copy, so the copy is dropped. taken_sequence stays as it was,
      // and that writer's own generation bump brings the scan back in a later block.
      if (box->sequence.load(std::memory_order_acquire) != before) continue;
      ch->sections[s].taken_sequence = before;
      start_change(ch, s, target, ramp);
      eq->ramping_channels |= uint64_t{1} << c;
    }
  }
}

// One ramp step for every ramping section; the bank follows the current coefficients.
void step_ramps(qvdsp_input_eq* eq) {
  // Iterates over a copy of the mask, because finished channels clear their bit in the member
  // inside the loop. The loop condition also keeps zero away from __builtin_ctzll, whose result is
  // undefined for it.
  uint64_t channels = eq->ramping_channels;
  while (channels) {
    const int c = __builtin_ctzll(channels);
    channels &= channels - 1;
    qvdsp_eq_channel* ch = &eq->channels[c];
    uint64_t sections = ch->ramping;
    while (sections) {
      const int s = __builtin_ctzll(sections);
      sections &= sections - 1;
      qvdsp_eq_section* sec = &ch->sections[s];
      // The last step copies the target instead of adding, so rounding from the earlier 63
      // additions does not remain in the coefficients.
      if (--sec->steps_left <= 0) {
        for (int i = 0; i < NXDSP_BIQUAD_COEFFS; ++i) sec->current[i] = sec->target[i];
        ch->ramping &= ~(uint64_t{1} << s);
      } else {
        for (int i = 0; i < NXDSP_BIQUAD_COEFFS; ++i) sec->current[i] += sec->increment[i];
      }
      nxdsp_biquad_bank_set_section(ch->bank, sec->current, s);
    }
    // The channel's mark goes only when its last section has finished; sections of one channel may
    // end at different steps.
    if (ch->ramping == 0) eq->ramping_channels &= ~(uint64_t{1} << c);
  }
}

// Filters as many channels as the EQ, the inputs and the outputs all have. A channel with a null
// output is skipped and its filter history stands still, though its ramps still advance.
void eq_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  qvdsp_input_eq* eq = as_eq(self);
  if (frames > static_cast<uint32_t>(eq->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  take_changes(eq);
  int32_t n = eq->num_channels;
  if (num_in < n) n = num_in;
  if (num_out < n) n = num_out;
  uint32_t done = 0;
  while (done < frames) {
    uint32_t piece = frames - done;
    // Checked anew for each piece: a ramping block of 40 frames runs as 16, 16 and 8 with three
    // steps, and once the last ramp ends the rest goes through in one piece. A full ramp therefore
    // spans 64 * 16 = 1024 frames when block sizes are multiples of 16, and fewer with shorter
    // blocks.
    if (eq->ramping_channels != 0) {
      if (piece > QVDSP_EQ_PIECE_FRAMES) piece = QVDSP_EQ_PIECE_FRAMES;
      step_ramps(eq);
    }
    for (int32_t c = 0; c < n; ++c) {
      if (!out[c]) continue;
      // The silence buffer is not offset by `done`: it is all zeros and holds created_block_size
      // samples, which no piece exceeds.
      const float* x = in[c] ? in[c] + done : eq->silence;
      nxdsp_filter_process(&eq->channels[c].filter->base, status, x, out[c] + done, piece, accumulate);
      if (status->code != 0) return;
    }
    done += piece;
  }
  // Outputs beyond the filtered channels are cleared, but when accumulating they keep what others
  // have mixed into them.
  if (!accumulate) {
    for (int32_t c = n; c < num_out; ++c)
      if (out[c]) nxdsp_vec_zero(out[c], frames);
  }
}

const nxdsp_processor_ops eq_ops = {eq_type_id, eq_latency, eq_reset, eq_process};

}  // namespace

void qvdsp_eq_create(nxdsp_allocator* allocator, qvdsp_input_eq** out, int32_t channels, int32_t num_sos,
                     int32_t block_size) {
  if (out) *out = nullptr;
  if (channels < 0 || channels > QVDSP_EQ_MAX_CHANNELS || num_sos < 0 || num_sos > QVDSP_EQ_MAX_SECTIONS ||
      block_size <= 0) {
    nxdsp_report_error(allocator, "EQ: invalid arguments channels=%d,sections=%d,block=%d", channels, num_sos,
                       block_size);
    return;
  }
  // The sizing pass must make the same allocations in the same order as the real one, so the
  // requests below run in both, while construction and pointer set-up happen only on real memory.
  const bool real = !nxdsp_allocator_is_sizing(allocator);
  void* record = nxdsp_alloc_persistent_zeroed(allocator, 1, sizeof(qvdsp_input_eq));
  void* chans = nxdsp_alloc_persistent_zeroed(allocator, static_cast<size_t>(channels), sizeof(qvdsp_eq_channel));
  const float* silence =
      static_cast<const float*>(nxdsp_alloc_persistent_zeroed(allocator, static_cast<size_t>(block_size), sizeof(float)));
  qvdsp_input_eq* eq = nullptr;
  qvdsp_eq_channel* ch = nullptr;
  if (real && record && (chans || channels == 0) && silence) {
    eq = new (record) qvdsp_input_eq();
    ch = channels > 0 ? new (chans) qvdsp_eq_channel[channels]() : nullptr;
    eq->base.ops = &eq_ops;
    eq->channels = ch;
    eq->silence = silence;
    eq->created_channels = channels;
    eq->created_sos = num_sos;
    eq->created_block_size = block_size;
  }
  for (int32_t c = 0; c < channels; ++c) {
    void* sections = nxdsp_alloc_persistent_zeroed(allocator, static_cast<size_t>(num_sos), sizeof(qvdsp_eq_section));
    void* boxes = nxdsp_alloc_persistent_zeroed(allocator, static_cast<size_t>(num_sos), sizeof(qvdsp_eq_mailbox));
    nxdsp_biquad_bank* bank = nullptr;
    nxdsp_iir_filter* filter = nullptr;
    nxdsp_biquad_bank_create(allocator, &bank, num_sos);
    nxdsp_iir_filter_create(allocator, &filter, num_sos);
    if (ch && (num_sos == 0 || (sections && boxes))) {
      ch[c].sections = num_sos > 0 ? new (sections) qvdsp_eq_section[num_sos]() : nullptr;
      ch[c].mailboxes = num_sos > 0 ? new (boxes) qvdsp_eq_mailbox[num_sos]() : nullptr;
      ch[c].bank = bank;
      ch[c].filter = filter;
    }
  }
  if (!real || !nxdsp_allocator_ok(allocator) || !eq) return;
  // Until this succeeds `*out` stays null, so a caller never gets a half-built processor.
  if (qvdsp_eq_init(eq, channels, num_sos, block_size) != NXDSP_OK) {
    nxdsp_allocator_set_error(allocator, NXDSP_ERROR);
    return;
  }
  if (out) *out = eq;
}

// May shrink the EQ but not grow it past the created figures, since sections, mailboxes, banks and
// the silence buffer were sized then. The active figures are stored only after every channel has
// been set up.
int32_t qvdsp_eq_init(qvdsp_input_eq* eq, int32_t channels, int32_t num_sos, int32_t block_size) {
  if (!eq || channels < 0 || channels > eq->created_channels || num_sos < 0 || num_sos > eq->created_sos ||
      block_size <= 0 || block_size > eq->created_block_size)
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t c = 0; c < channels; ++c) {
    qvdsp_eq_channel* ch = &eq->channels[c];
    for (int32_t s = 0; s < num_sos; ++s) {
      qvdsp_eq_section* sec = &ch->sections[s];
      for (int i = 0; i < NXDSP_BIQUAD_COEFFS; ++i) {
        sec->target[i] = kIdentity[i];
        sec->current[i] = kIdentity[i];
        sec->increment[i] = 0.0f;
      }
      sec->steps_left = 0;
      // Writes made before this set-up are dropped.
      sec->taken_sequence = ch->mailboxes[s].sequence.load(std::memory_order_acquire) & ~1u;
    }
    ch->ramping = 0;
    if (nxdsp_biquad_bank_set(ch->bank, nullptr, num_sos) != NXDSP_OK ||
        nxdsp_iir_filter_bind(ch->filter, ch->bank) != NXDSP_OK)
      return NXDSP_INVALID_ARGUMENT;
    nxdsp_filter_reset(&ch->filter->base);
  }
  eq->num_channels = channels;
  eq->num_sos = num_sos;
  eq->block_size = block_size;
  eq->ramping_channels = 0;
  eq->taken_generation = eq->generation.load(std::memory_order_acquire);
  return NXDSP_OK;
}

// Claims the mailbox by moving its sequence from even to odd, fills it, then publishes the next
// even number, for example 4, 5, 6. It can wait for another writer to the same section, so it
// belongs on control threads. Ranges are checked against the active figures, not the created ones.
int32_t qvdsp_eq_set_section(qvdsp_input_eq* eq, bool ramp, int32_t channel, int32_t section,
                             const float* coefficients) {
  if (!eq || !coefficients || channel < 0 || channel >= eq->num_channels || section < 0 || section >= eq->num_sos)
    return NXDSP_INVALID_ARGUMENT;
  qvdsp_eq_mailbox* box = &eq->channels[channel].mailboxes[section];
  uint32_t sequence = box->sequence.load(std::memory_order_relaxed);
  for (;;) {
    // The weak exchange may also fail without a rival, which the loop absorbs by reloading and
    // trying again.
    if ((sequence & 1u) == 0 &&
        box->sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
      break;
    std::this_thread::yield();
    sequence = box->sequence.load(std::memory_order_relaxed);
  }
  // Release stores: a reader that sees any new value then also sees the odd sequence
  // and retries, so it never takes a mix of two sets.
  for (int i = 0; i < NXDSP_BIQUAD_COEFFS; ++i) box->coefficients[i].store(coefficients[i], std::memory_order_release);
  box->ramp.store(ramp, std::memory_order_release);
  box->sequence.store(sequence + 2, std::memory_order_release);
  // Must follow the even sequence store; bumped earlier, the count could be consumed while the
  // mailbox still reads odd, and the change would wait for some later write.
  eq->generation.fetch_add(1, std::memory_order_release);
  return NXDSP_OK;
}

// Takes the largest pole radius over current, target and mailbox coefficients, as the slowest pole
// governs the decay.
int32_t qvdsp_eq_settle_from_rest(const qvdsp_input_eq* eq) {
  if (!eq) return 0;
  double slowest = 0.0;
  for (int32_t c = 0; c < eq->num_channels; ++c) {
    const qvdsp_eq_channel& ch = eq->channels[c];
    for (int32_t s = 0; s < eq->num_sos; ++s) {
      // {a1, a2, ...}: what plays, where a ramp goes, and a change not taken up yet.
      slowest = std::max(slowest, nxdsp_pole_radius(ch.sections[s].current[0], ch.sections[s].current[1]));
      slowest = std::max(slowest, nxdsp_pole_radius(ch.sections[s].target[0], ch.sections[s].target[1]));
      slowest = std::max(slowest, nxdsp_pole_radius(ch.mailboxes[s].coefficients[0].load(std::memory_order_relaxed),
                                                    ch.mailboxes[s].coefficients[1].load(std::memory_order_relaxed)));
    }
  }
  const int32_t n = nxdsp_decay_samples(slowest, 1e-9);
  // A negative decay count is reported as INT32_MAX. Otherwise each section adds two samples, the
  // reach of its b2 term: 10 sections add 20.
  return n < 0 ? INT32_MAX : n + 2 * eq->num_sos;
}
