/*
 * Plays test sweeps and noise on the audio thread while control threads prepare the next
 * programme, using three slots so that neither side waits for the other. Control calls fill the
 * back slot under a lock and exchange it into the middle; the audio thread swaps a fresh middle
 * for its front slot, then runs sequencer, shaping bank and channel gains. Progress returns
 * through a sequence-counted record tagged with the programme's generation. A watchdog left unfed
 * asks the path switch for lane 0. Create allocates, and init must succeed before anything is
 * played.
 */
#include "qvdsp_rt/stimuli_rt.h"

#include <cmath>
#include <cstring>
#include <new>

#include "nxdsp/vec.h"

namespace {

// Strips the fresh flag from middle to leave the slot index, which needs QVDSP_STIMULI_FRESH to be
// a power of two above the highest index.
constexpr int32_t kSlotMask = QVDSP_STIMULI_FRESH - 1;
constexpr int32_t kMaxChannels = 64;
constexpr int32_t kMinShapedRate = 32000;
constexpr int32_t kMaxShapedRate = 192000;

qvdsp_stimuli_processor* as_sp(nxdsp_processor* p) { return reinterpret_cast<qvdsp_stimuli_processor*>(p); }

bool plays(int32_t kind) {
  return kind == QVDSP_STIMULI_PROGRAMME_SEQUENCE || kind == QVDSP_STIMULI_PROGRAMME_CONTINUOUS;
}

// The progress of a programme as its sequencer reports it; a stopped or empty slot plays
// nothing.
nxdsp_stimuli_progress programme_progress(const qvdsp_stimuli_programme& slot) {
  nxdsp_stimuli_progress progress{0, 0.0f, 0};
  if (plays(slot.kind)) nxdsp_stimuli_get_progress(slot.sequencer, &progress);
  return progress;
}

// Every access is sequentially consistent, so a reader that sees the same even sequence
// number before and after its reads has read one whole record.
void publish_progress(qvdsp_stimuli_processor* p, const nxdsp_stimuli_progress& progress, uint32_t generation) {
  // An odd count marks a write in progress: from 4 it goes to 5, the fields follow, then it
  // becomes 6. This works with one writer at a time, which is the audio thread once init has
  // published the first record.
  const uint32_t s = p->progress_sequence.load();
  p->progress_sequence.store(s + 1);
  p->progress_generation.store(generation);
  p->progress_total.store(progress.total);
  p->progress_value.store(progress.progress);
  p->progress_mask.store(progress.channel_mask);
  p->progress_sequence.store(s + 2);
}

// Returns the generation of the programme the record belongs to.
uint32_t read_progress(qvdsp_stimuli_processor* p, nxdsp_stimuli_progress* out) {
  uint32_t generation = 0;
  // The writer publishes once a block, so a second attempt practically always succeeds;
  // the bound keeps a control thread from spinning if the audio thread is pre-empted
  // in the middle of a write.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint32_t before = p->progress_sequence.load();
    generation = p->progress_generation.load();
    out->total = p->progress_total.load();
    out->progress = p->progress_value.load();
    out->channel_mask = p->progress_mask.load();
    if ((before & 1u) == 0 && p->progress_sequence.load() == before) break;
  }
  return generation;
}

// Audio thread: takes up the newest programme handed over, if any.
void take_up(qvdsp_stimuli_processor* p) {
  // A plain look first avoids an exchange in every block. If a newer programme arrives between the
  // two, the exchange simply takes that one, since control calls never clear the flag.
  if ((p->middle.load(std::memory_order_relaxed) & QVDSP_STIMULI_FRESH) == 0) return;
  // Gives the old front slot back without the fresh flag, so the next block finds nothing new, and
  // acquires what the control side wrote into the new one.
  const int32_t taken = p->middle.exchange(p->front, std::memory_order_acq_rel);
  p->front = taken & kSlotMask;
  const qvdsp_stimuli_programme& slot = p->slots[p->front];
  p->callback = slot.callback;
  p->user = slot.user;
  // A stop skips these resets and leaves last_progress alone, so report_events can still see which
  // channels were playing and report them finished. For a new programme the cleared mask keeps the
  // old one's channels from being reported.
  if (plays(slot.kind)) {
    p->frames_since_start = 0;
    p->frames_at_last_watchdog = 0;
    p->silence_countdown = slot.silence;
    p->last_progress.channel_mask = 0;
    p->expired = false;
  }
  // Feeds given for the previous programme do not count for this one.
  p->feeds_seen = p->watchdog_feeds.load(std::memory_order_relaxed);
  publish_progress(p, programme_progress(slot), slot.generation);
}

void send(qvdsp_stimuli_processor* p, int32_t kind, int32_t channel) {
  const qvdsp_stimuli_event event{kind, channel};
  p->callback(p->user, &event);
}

// Compares the sequencer's state with that of the previous call. Progress going from negative to 0
// or more gives STARTED; init and sp_reset store -1 for that. If the mask goes from 01 to 10, the
// XOR is 11: bit 0 reports finished, bit 1 started. Channel -1 marks events for the whole
// programme.
void report_events(qvdsp_stimuli_processor* p, const nxdsp_stimuli_progress& now) {
  if (p->last_progress.progress < 0.0f && now.progress >= 0.0f) send(p, QVDSP_STIMULI_STARTED, -1);
  const uint64_t changed = now.channel_mask ^ p->last_progress.channel_mask;
  for (int32_t bit = 0; bit < 64; ++bit) {
    const uint64_t b = 1ull << bit;
    if ((changed & b) == 0) continue;
    const bool was_set = (p->last_progress.channel_mask & b) != 0;
    send(p, was_set ? QVDSP_STIMULI_CHANNEL_FINISHED : QVDSP_STIMULI_CHANNEL_STARTED, bit);
  }
  // The second condition keeps FINISHED from repeating: while progress stays at 1.0 in later
  // blocks, it no longer exceeds the last value.
  if (now.progress >= 1.0f && now.progress > p->last_progress.progress) send(p, QVDSP_STIMULI_FINISHED, -1);
  p->last_progress = now;
}

void zero_outputs(float* const* out, int32_t num_out, uint32_t frames) {
  for (int32_t c = 0; c < num_out; ++c) nxdsp_vec_zero(out[c], frames);
}

int32_t sp_type_id() { return NXDSP_TYPE_STIMULI; }

int32_t sp_latency(nxdsp_processor*) { return 0; }

// Runs where `process` runs: the path switch calls it when it brings lane 1 in.
int32_t sp_reset(nxdsp_processor* self) {
  qvdsp_stimuli_processor* p = as_sp(self);
  // Makes the next report send STARTED again, matching the rewind to the beginning below.
  p->last_progress.progress = -1.0f;
  qvdsp_stimuli_programme& slot = p->slots[p->front];
  if (plays(slot.kind)) nxdsp_stimuli_rewind(slot.sequencer);
  return 0;
}

void sp_process(nxdsp_processor* self, nxdsp_status* status, const float* const*, int32_t, float* const* out,
                int32_t num_out, uint32_t frames, int32_t) {
  qvdsp_stimuli_processor* p = as_sp(self);
  if (frames > static_cast<uint32_t>(p->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  if (!out || num_out < 0) {
    NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
    return;
  }
  for (int32_t c = 0; c < num_out; ++c) {
    if (!out[c]) {
      NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
      return;
    }
  }
  if (frames == 0) return;
  take_up(p);
  const uint32_t feeds = p->watchdog_feeds.load(std::memory_order_relaxed);
  // However many feeds came since the last block, they count as one and move the deadline on from
  // the current frame position. The test is for inequality, so a counter that wraps still works.
  if (feeds != p->feeds_seen) {
    p->feeds_seen = feeds;
    p->frames_at_last_watchdog = p->frames_since_start;
  }
  const qvdsp_stimuli_programme& slot = p->slots[p->front];
  const int32_t frames32 = static_cast<int32_t>(frames);

  // Silence is counted in frames, not blocks: with 512 to go and calls of 200 frames it runs 512,
  // 312, 112, -88, so three calls are silent. Neither the sequencer nor the watchdog's frame count
  // moves during this time.
  if (p->silence_countdown > 0) {
    zero_outputs(out, num_out, frames);
    p->silence_countdown -= frames32;
  } else {
    // Taken before the sequencer runs, so events describe the state the previous block left and
    // come one block after the change.
    const nxdsp_stimuli_progress before = programme_progress(slot);
    // After a stop only a programme that had begun has channels to report finished.
    if (p->callback && (plays(slot.kind) || p->last_progress.progress >= 0.0f)) report_events(p, before);
    if (plays(slot.kind)) {
      nxdsp_stimuli_process(slot.sequencer, status, p->scratch, p->num_channels, frames32);
      if (status->code != 0) return;
      nxdsp_processor_process(&p->shaping_bank->router->base, status, p->scratch, p->num_channels, out, num_out,
                              frames, 0);
      if (status->code != 0) return;
      publish_progress(p, programme_progress(slot), slot.generation);
      p->frames_since_start += frames32;
      // Widened to 64 bits before multiplying. The limit is in played frames, so each watchdog
      // second is 48000 frames at 48000 Hz, whatever the block size.
      const int64_t limit = static_cast<int64_t>(QVDSP_STIMULI_WATCHDOG_SECONDS) * p->sample_rate;
      if (!p->watchdog_disabled && !p->expired && p->frames_since_start - p->frames_at_last_watchdog > limit) {
        // Retried every block until the switch takes it.
        const int32_t rc = p->lane_switch ? nxdsp_xfade_select_lane(p->lane_switch, 0) : 0;
        if (rc == 0) {
          // Set after the switch has accepted, which gives one event per programme and makes
          // begin_block want lane 0. With no switch set, rc is 0 and the programme expires without
          // waiting for one.
          p->expired = true;
          if (p->callback) send(p, QVDSP_STIMULI_WATCHDOG_EXPIRED, -1);
        }
      }
    } else {
      zero_outputs(out, num_out, frames);
    }
  }

  const int32_t n = num_out < p->num_channels ? num_out : p->num_channels;
  for (int32_t c = 0; c < n; ++c) {
    const float target = p->target_gain[c].load(std::memory_order_relaxed);
    const float current = p->current_gain[c];
    // Each block moves linearly from the gain it had to the one wanted, which avoids a step at
    // block edges: 1.0 to 0.5 over 64 frames changes by -0.0078125 per frame. A channel resting at
    // 1.0 is skipped; any other resting gain still needs multiplying, with a zero slope.
    if (target != current || current != 1.0f) {
      nxdsp_vec_ramp_copy(out[c], out[c], frames, current, (target - current) / static_cast<float>(frames));
    }
    p->current_gain[c] = target;
  }
}

const nxdsp_processor_ops sp_ops = {sp_type_id, sp_latency, sp_reset, sp_process};

// Two sections {a1, a2, b0, b1, b2} for an output of id 3.
void shaping_sections(int32_t sample_rate, float* s) {
  if (sample_rate == 48000) {
    static const float kAt48k[10] = {-0.085169546f, 0.63954324f, 1.00897396f, -0.19254959f, 0.45888382f,
                                     -1.2309469f,   0.60585290f, 1.0f,        -1.1234838f,  0.60585290f};
    std::memcpy(s, kAt48k, sizeof kAt48k);
    return;
  }
  // Scales the cosine angles to the rate; the values without a cosine stay as in the 48000 table.
  // At 48000 q would be 1 and s[0] about -0.0852, as in the table; at 96000 q is 0.5 and s[0]
  // about -1.161. Init refuses rates outside 32000 to 192000 when an output needs these sections.
  const double q = 48000.0 / static_cast<double>(sample_rate);
  s[0] = static_cast<float>(-1.5994289422190302 * std::cos(1.5175211571037615 * q));
  s[1] = 0.63954324f;
  s[2] = 1.00897396f;
  s[3] = static_cast<float>(-1.348780862138715 * std::cos(1.4288314129941875 * q)) * 1.00897396f;
  s[4] = 0.45888382f;
  s[5] = static_cast<float>(-1.5567310646808297 * std::cos(0.6588031617472405 * q));
  s[6] = 0.60585290f;
  s[7] = 1.0f;
  s[8] = static_cast<float>(-1.5567310646808297 * std::cos(0.7645496072754773 * q));
  s[9] = 0.60585290f;
}

// The channel sweep of a plain start, from the configuration's options.
nxdsp_log_sweep_config channel_sweep_config(const qvdsp_config* config, int32_t sample_rate, int32_t stimuli_rate) {
  const qvdsp_log_sweep_options& o = config->log_sweep_options;
  nxdsp_log_sweep_config c{};
  c.rate = sample_rate;
  const float seconds = o.length > 0.0f ? o.length : 5.0f;
  // The added 0.5 rounds to the nearest sample: 48000 Hz for 5 seconds gives 240000.5, cut to
  // 240000.
  const float samples = static_cast<float>(sample_rate) * seconds + 0.5f;
  // Beyond the integer range the generator refuses the length anyway.
  c.length = samples < 2147483520.0f ? static_cast<int32_t>(samples) : INT32_MAX;
  c.start_freq = o.start_freq > 0.0f ? o.start_freq : 10.0f;
  c.end_freq = o.end_freq > 0.0f ? o.end_freq : static_cast<float>(stimuli_rate / 2);
  c.fadeout_tail_hz = o.fadeout_tail_hz > 0.0f ? o.fadeout_tail_hz : 300.0f;
  c.soft_start = o.soft_start ? 1 : 0;
  return c;
}

nxdsp_log_sweep_config level_sweep_config(int32_t sample_rate) {
  nxdsp_log_sweep_config c{};
  c.rate = sample_rate;
  c.length = sample_rate / 2;
  c.start_freq = 5.0f;
  c.end_freq = 300.0f;
  c.fadeout_tail_hz = 30.0f;
  c.soft_start = 0;
  return c;
}

// Control side, under the lock: hands the back slot to the audio thread and takes back
// whichever slot the exchange gives up (a programme never taken up, or the one the audio
// thread has left).
void hand_over(qvdsp_stimuli_processor* p) {
  qvdsp_stimuli_programme& slot = p->slots[p->back];
  slot.generation = ++p->generation;
  // Read while the slot is still owned here; after the exchange the audio thread may be running
  // this sequencer.
  p->handed_progress = programme_progress(slot);
  p->last_callback = slot.callback;
  p->last_user = slot.user;
  // Release makes the filled slot visible to the audio thread; acquire orders that thread's last
  // use of the returned slot before the next control call rewrites it.
  const int32_t old = p->middle.exchange(p->back | QVDSP_STIMULI_FRESH, std::memory_order_acq_rel);
  p->back = old & kSlotMask;
}

void prepare_sequence(qvdsp_stimuli_programme& slot, qvdsp_stimuli_processor* p, qvdsp_stimuli_callback callback,
                      void* user) {
  slot.kind = QVDSP_STIMULI_PROGRAMME_SEQUENCE;
  slot.silence = 2 * p->block_size;
  slot.callback = callback;
  slot.user = user;
}

}  // namespace

void qvdsp_stimuli_processor_create(nxdsp_allocator* a, qvdsp_stimuli_processor** out, int32_t sample_rate,
                                    int32_t block_size, const qvdsp_config* config, const qvdsp_io_config* io) {
  if (out) *out = nullptr;
  if (!out || !config || !io || io->num_outputs < 1 || io->num_outputs > kMaxChannels || block_size <= 0 ||
      sample_rate <= 0) {
    nxdsp_report_error(a, "Stimuli: invalid arguments outputs=%d,block=%d,rate=%d", io ? io->num_outputs : -1,
                       block_size, sample_rate);
    return;
  }
  const int32_t n = io->num_outputs;
  // The allocations below are requested in the sizing pass too, in the same order, so that the two
  // passes agree. This flag guards the writes into memory that does not exist while sizing.
  const bool real = !nxdsp_allocator_is_sizing(a);
  void* mem = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_stimuli_processor));
  auto* ids = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(int32_t)));
  void* targets = nxdsp_alloc_persistent_zeroed(a, n, sizeof(std::atomic<float>));
  auto* currents = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(float)));
  auto** scratch = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(float*)));
  qvdsp_stimuli_programme slots[QVDSP_STIMULI_SLOTS] = {};
  for (qvdsp_stimuli_programme& slot : slots) {
    // Each slot has its own sequencer and generators, so a control call can set up one while the
    // audio thread plays another. The n + 2 entries cover the longest overlapped start: n + 1
    // sweeps and its closing entry.
    nxdsp_stimuli_create(a, &slot.sequencer, n, n + 2);
    slot.sweeps = static_cast<nxdsp_stimuli_generator**>(
        nxdsp_alloc_persistent_zeroed(a, n, sizeof(nxdsp_stimuli_generator*)));
    for (int32_t c = 0; c < n; ++c) {
      nxdsp_stimuli_generator* g = nullptr;
      nxdsp_stimuli_generator_create(a, &g, NXDSP_STIMULI_LOG_SWEEP);
      if (real && slot.sweeps) slot.sweeps[c] = g;
    }
    nxdsp_stimuli_generator_create(a, &slot.level_sweep, NXDSP_STIMULI_LOG_SWEEP);
    nxdsp_stimuli_generator_create(a, &slot.level_noise, NXDSP_STIMULI_PINK_NOISE);
  }
  qvdsp_iir_bank* bank = nullptr;
  qvdsp_iir_bank_create(a, &bank, n, QVDSP_STIMULI_SHAPING_SECTIONS, block_size);
  for (int32_t c = 0; c < n; ++c) {
    float* block = static_cast<float*>(nxdsp_alloc_scratch(a, block_size, sizeof(float)));
    if (real && scratch) scratch[c] = block;
  }
  if (!real || !mem || !ids || !targets || !currents || !scratch || !bank || !nxdsp_allocator_ok(a)) return;
  // Constructed in place because the record holds a mutex and atomics, which zeroed memory alone
  // does not create. The failure tests are all behind this point, so *out is either a complete
  // record or null.
  auto* p = new (mem) qvdsp_stimuli_processor();
  p->base.ops = &sp_ops;
  p->num_channels = p->created_channels = n;
  p->created_block_size = p->block_size = block_size;
  p->sample_rate = sample_rate;
  p->channel_ids = ids;
  p->target_gain = static_cast<std::atomic<float>*>(targets);
  for (int32_t c = 0; c < n; ++c) new (&p->target_gain[c]) std::atomic<float>(1.0f);
  p->current_gain = currents;
  p->scratch = scratch;
  p->shaping_bank = bank;
  for (int32_t i = 0; i < QVDSP_STIMULI_SLOTS; ++i) p->slots[i] = slots[i];
  *out = p;
}

int32_t qvdsp_stimuli_processor_init(qvdsp_stimuli_processor* p, qvdsp*, int32_t sample_rate, int32_t stimuli_rate,
                                     int32_t block_size, const qvdsp_config* config, const qvdsp_io_config* io) {
  // The counts may not exceed what create allocated for. No lock is taken and the state of both
  // sides is rewritten below, so neither the audio thread nor another control call may be using
  // the processor.
  if (!p || !config || !io || io->num_outputs < 1 || io->num_outputs > p->created_channels || !io->outputs ||
      block_size <= 0 || block_size > p->created_block_size || sample_rate <= 0 || stimuli_rate <= 0) {
    return NXDSP_INVALID_ARGUMENT;
  }
  const int32_t n = io->num_outputs;
  for (int32_t c = 0; c < n; ++c) {
    if (io->outputs[c] == QVDSP_STIMULI_SHAPED_CHANNEL_ID &&
        (sample_rate < kMinShapedRate || sample_rate > kMaxShapedRate)) {
      return NXDSP_INVALID_ARGUMENT;
    }
  }
  const qvdsp_lib_params* lib = qvdsp_get_lib_params();
  const nxdsp_log_sweep_config sweep = channel_sweep_config(config, sample_rate, stimuli_rate);
  const nxdsp_log_sweep_config level = level_sweep_config(sample_rate);
  for (qvdsp_stimuli_programme& slot : p->slots) {
    int32_t rc = nxdsp_stimuli_init(slot.sequencer, n, n + 2);
    for (int32_t c = 0; rc == 0 && c < n; ++c) {
      rc = nxdsp_stimuli_generator_init(slot.sweeps[c], NXDSP_STIMULI_LOG_SWEEP, &sweep);
    }
    if (rc == 0) rc = nxdsp_stimuli_generator_init(slot.level_sweep, NXDSP_STIMULI_LOG_SWEEP, &level);
    if (rc == 0) rc = nxdsp_stimuli_generator_init(slot.level_noise, NXDSP_STIMULI_PINK_NOISE, nullptr);
    if (rc != 0) return rc;
    slot.kind = QVDSP_STIMULI_PROGRAMME_NONE;
    slot.silence = 0;
    slot.callback = nullptr;
    slot.user = nullptr;
    slot.generation = 0;
  }
  int32_t rc = qvdsp_iir_bank_set_cells(p->shaping_bank, n);
  for (int32_t c = 0; rc == 0 && c < n; ++c) {
    static const float kPassThrough[NXDSP_BIQUAD_COEFFS] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    float shaped[2 * NXDSP_BIQUAD_COEFFS];
    if (io->outputs[c] == QVDSP_STIMULI_SHAPED_CHANNEL_ID) {
      shaping_sections(sample_rate, shaped);
      rc = qvdsp_iir_bank_set_cell(p->shaping_bank, c, c, c, shaped, QVDSP_STIMULI_SHAPING_SECTIONS);
    } else {
      rc = qvdsp_iir_bank_set_cell(p->shaping_bank, c, c, c, kPassThrough, 1);
    }
  }
  if (rc == 0) rc = qvdsp_iir_bank_commit(p->shaping_bank);
  if (rc != 0) return rc;

  p->num_channels = n;
  p->sample_rate = sample_rate;
  p->stimuli_rate = stimuli_rate;
  p->block_size = block_size;
  // The parameters are null while the library is not initialised, which leaves the watchdog on.
  p->watchdog_disabled = lib && lib->stimuli_watchdog_disabled;
  for (int32_t c = 0; c < n; ++c) {
    p->channel_ids[c] = io->outputs[c];
    p->target_gain[c].store(1.0f, std::memory_order_relaxed);
    p->current_gain[c] = 1.0f;
  }
  // The three roles start on different slots, and each exchange keeps them distinct. Middle lacks
  // the fresh flag, so the first block takes up nothing.
  p->front = 0;
  p->middle.store(1, std::memory_order_relaxed);
  p->back = 2;
  p->sweep_config = sweep;
  p->last_callback = nullptr;
  p->last_user = nullptr;
  p->generation = 0;
  p->handed_progress = nxdsp_stimuli_progress{0, 0.0f, 0};
  p->progress_sequence.store(0);
  publish_progress(p, p->handed_progress, 0);
  p->watchdog_feeds.store(0, std::memory_order_relaxed);
  p->feeds_seen = 0;
  p->callback = nullptr;
  p->user = nullptr;
  p->frames_since_start = 0;
  p->frames_at_last_watchdog = 0;
  p->silence_countdown = 0;
  p->expired = false;
  // Progress -1 means not begun: a stop before any start then reports no events, and the first
  // programme can give STARTED.
  p->last_progress = nxdsp_stimuli_progress{0, -1.0f, 0};
  return 0;
}

int32_t qvdsp_stimuli_processor_set_switch(qvdsp_stimuli_processor* p, nxdsp_xfade* lane_switch) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  p->lane_switch = lane_switch;
  return 0;
}

void qvdsp_stimuli_processor_begin_block(qvdsp_stimuli_processor* p) {
  if (!p) return;
  // Taken up here as well as in sp_process, because the choice of lane depends on the new
  // programme, and sp_process may not be running while the other lane plays.
  take_up(p);
  nxdsp_xfade* x = p->lane_switch;
  if (!x) return;
  const int32_t wanted = plays(p->slots[p->front].kind) && !p->expired ? 1 : 0;
  int32_t active = 0;
  nxdsp_xfade_get_active_lane(x, &active);
  // A switch busy with a fade or holding a request takes this up at a later block.
  if (active != wanted && nxdsp_xfade_get_request(x) == NXDSP_XFADE_REQUEST_NONE &&
      nxdsp_xfade_get_state(x) == NXDSP_XFADE_ACTIVE) {
    nxdsp_xfade_select_lane(x, wanted);
  }
}

qvdsp_status qvdsp_stimuli_processor_start(qvdsp_stimuli_processor* p, qvdsp_stimuli_callback callback, void* user,
                                           const int32_t* channels, int32_t count) {
  if (!p) return QVDSP_OFF_LINE;
  std::lock_guard<std::mutex> hold(p->control_lock);
  qvdsp_stimuli_programme& slot = p->slots[p->back];
  int32_t every[kMaxChannels + 1];
  if (!channels) {
    for (int32_t c = 0; c < p->num_channels; ++c) every[c] = c;
    // Channel 0 comes a second time at the end: with 2 channels the order is 0, 1, 0.
    every[p->num_channels] = 0;
    channels = every;
    count = p->num_channels + 1;
  }
  if (nxdsp_stimuli_generator_init(slot.sweeps[0], NXDSP_STIMULI_LOG_SWEEP, &p->sweep_config) != 0)
    return QVDSP_GENERAL_FAILURE;
  if (nxdsp_stimuli_set_sequence(slot.sequencer, slot.sweeps[0], channels, count, 1, p->sample_rate / 2) != 0)
    return QVDSP_GENERAL_FAILURE;
  prepare_sequence(slot, p, callback, user);
  hand_over(p);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_stimuli_processor_overlapped_start(qvdsp_stimuli_processor* p, qvdsp_stimuli_callback callback,
                                                      void* user, int32_t sweep_len, const int32_t* channels,
                                                      const int32_t* offsets, int32_t count, float start_freq) {
  if (!p) return QVDSP_OFF_LINE;
  if (!channels || !offsets) return QVDSP_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(p->control_lock);
  if (count < 1 || count > p->num_channels + 1) return QVDSP_GENERAL_FAILURE;
  nxdsp_log_sweep_config sweep{};
  sweep.rate = p->sample_rate;
  sweep.length = sweep_len < 1 ? 5 * p->sample_rate : sweep_len;
  sweep.start_freq = start_freq > 0.0f ? start_freq : 20.0f;
  sweep.end_freq = static_cast<float>(p->sample_rate / 2);
  sweep.fadeout_tail_hz = 150.0f;
  sweep.soft_start = 1;
  qvdsp_stimuli_programme& slot = p->slots[p->back];
  for (int32_t c = 0; c < p->num_channels; ++c) {
    // A length or start frequency the sweep cannot take is the caller's.
    if (nxdsp_stimuli_generator_init(slot.sweeps[c], NXDSP_STIMULI_LOG_SWEEP, &sweep) != 0)
      return QVDSP_INVALID_ARGUMENT;
  }
  int32_t outputs[kMaxChannels + 2];
  int32_t starts[kMaxChannels + 2];
  int64_t last = 0;
  for (int32_t i = 0; i < count; ++i) {
    outputs[i] = channels[i];
    starts[i] = offsets[i];
    if (offsets[i] > last) last = offsets[i];
  }
  // In 64 bits, so the sum cannot overflow before the test. Offsets 0 and 48000 with a sweep of
  // 240000 at 48000 Hz end at 48000 + 240000 + 24000 = 312000, half a second after the last sweep.
  const int64_t end = last + sweep.length + p->sample_rate / 2;
  if (end > INT32_MAX) return QVDSP_GENERAL_FAILURE;
  outputs[count] = -1;
  starts[count] = static_cast<int32_t>(end);
  if (nxdsp_stimuli_set_overlapped(slot.sequencer, slot.sweeps, outputs, starts, count + 1) != 0)
    return QVDSP_GENERAL_FAILURE;
  // Later plain starts sweep as this one did.
  p->sweep_config = sweep;
  prepare_sequence(slot, p, callback, user);
  hand_over(p);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_stimuli_processor_level_cal_start(qvdsp_stimuli_processor* p, int32_t channel) {
  if (!p) return QVDSP_OFF_LINE;
  std::lock_guard<std::mutex> hold(p->control_lock);
  if (channel < 0 || channel >= p->num_channels) return QVDSP_GENERAL_FAILURE;
  qvdsp_stimuli_programme& slot = p->slots[p->back];
  nxdsp_stimuli_generator* g =
      p->channel_ids[channel] == QVDSP_STIMULI_SUB_WOOFER_ID ? slot.level_sweep : slot.level_noise;
  // Stopped first, so the progress of continuous play is 0 with this channel's mask
  // whichever programme the slot held before.
  nxdsp_stimuli_stop(slot.sequencer);
  if (nxdsp_stimuli_set_single(slot.sequencer, g, channel) != 0) return QVDSP_GENERAL_FAILURE;
  // Continuous play has no callback; hand_over remembers that null too, so a later stop has nobody
  // to report to.
  slot.kind = QVDSP_STIMULI_PROGRAMME_CONTINUOUS;
  slot.silence = p->block_size;
  slot.callback = nullptr;
  slot.user = nullptr;
  hand_over(p);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_stimuli_processor_watchdog(qvdsp_stimuli_processor* p, qvdsp_stimuli_watchdog_info* info) {
  if (!p) return QVDSP_OFF_LINE;
  if (!info) return QVDSP_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(p->control_lock);
  nxdsp_stimuli_progress progress{};
  // Until the audio thread has played the latest programme, its own starting progress
  // stands, not the end of the one before.
  if (read_progress(p, &progress) != p->generation) progress = p->handed_progress;
  info->progress = progress.progress;
  info->current_channel_mask = progress.channel_mask;
  // Each successful query also feeds the watchdog, so a client that keeps asking for progress
  // keeps the programme alive.
  p->watchdog_feeds.fetch_add(1, std::memory_order_relaxed);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_stimuli_processor_set_channel_atten(qvdsp_stimuli_processor* p, int32_t channel, float atten_db) {
  if (!p) return QVDSP_OFF_LINE;
  if (channel < 0 || channel >= p->num_channels || !(atten_db >= 0.0f && atten_db <= 100.0f))
    return QVDSP_INVALID_ARGUMENT;
  // 0 dB gives 1.0, 20 dB gives 0.1 and the limit of 100 dB gives 0.00001, so the gain never
  // reaches 0 and the logarithm in the getter stays finite. sp_process ramps to the new value in
  // its next block.
  const float gain = static_cast<float>(std::pow(10.0, -static_cast<double>(atten_db) / 20.0));
  p->target_gain[channel].store(gain, std::memory_order_relaxed);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_stimuli_processor_get_channel_atten(qvdsp_stimuli_processor* p, int32_t channel, float* atten_db) {
  if (!p) return QVDSP_OFF_LINE;
  if (!atten_db || channel < 0 || channel >= p->num_channels) return QVDSP_INVALID_ARGUMENT;
  // Reads the wanted gain, not the one the ramp has reached. At gain 1.0 the product below is
  // -0.0, and adding 0.0f makes it a plain 0.
  const float gain = p->target_gain[channel].load(std::memory_order_relaxed);
  *atten_db = static_cast<float>(-20.0 * std::log10(static_cast<double>(gain))) + 0.0f;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_stimuli_processor_stop(qvdsp_stimuli_processor* p) {
  if (!p) return QVDSP_OFF_LINE;
  std::lock_guard<std::mutex> hold(p->control_lock);
  qvdsp_stimuli_programme& slot = p->slots[p->back];
  // A stop travels as a programme of its own, so it replaces one still waiting in the middle slot
  // and takes effect when the audio thread next takes up.
  slot.kind = QVDSP_STIMULI_PROGRAMME_STOP;
  slot.silence = 0;
  // A stop keeps the callback, which hears the playing channels finish.
  slot.callback = p->last_callback;
  slot.user = p->last_user;
  hand_over(p);
  return QVDSP_SUCCESS;
}
