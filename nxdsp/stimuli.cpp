// Stimulus generators (logarithmic sweep, pink noise, tone) and their sequencer.
#include "nxdsp/stimuli.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Generates test signals block by block and schedules them onto output channels. A generator is
// created, then initialised for one kind, which stores its settings and derived parameters;
// generate continues from its saved position and phase. The sequencer holds a list of timed
// entries and one generator pointer per output, and process turns the entries that fall into a
// block into samples. An entry count of zero means a single generator feeding one output without a
// timetable. Sweep phases are carried in 128-bit fixed point, so that long sweeps do not
// accumulate float error.
constexpr float kFloatZero = 1.1920929e-7f;  // 2^-23: smaller magnitudes count as 0
constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = 3.1415927f;
const double kQ46ToDouble = std::ldexp(1.0, -46);
// 2π with 46 fraction bits, to the nearest unit (442139859501777.517...).
constexpr nxdsp_u128 kTwoPiQ46 = 442139859501778u;
const double kTwoPiQ46Double = 442139859501778.0;

bool is_zero(float x) { return std::fabs(x) < kFloatZero; }

// floor((a * b + 2^62) / 2^63) for a of up to 127 bits and b below 2^64, without
// overflowing: the high half of a contributes an exact multiple of 2^63.
nxdsp_u128 mul_q63(nxdsp_u128 a, uint64_t b) {
  const nxdsp_u128 lo = static_cast<uint64_t>(a);
  const nxdsp_u128 hi = a >> 64;
  // The high half counts 2^64 per unit, hence the factor 2 after dividing by 2^63. The low product
  // is at most 2^128 - 2^65 + 1, which leaves room for the rounding term.
  return hi * b * 2 + ((lo * b + (static_cast<nxdsp_u128>(1) << 62)) >> 63);
}

// Rounds to the nearest unit. The value must not be negative, and value * 2^bits must stay below
// 2^128.
nxdsp_u128 to_fixed(double value, int bits) {
  return static_cast<nxdsp_u128>(std::floor(std::ldexp(value, bits) + 0.5));
}

// The largest whole number of turns (2π each, Q46) at or below `phase`.
nxdsp_u128 whole_turns(nxdsp_u128 phase) {
  const nxdsp_u128 turns = static_cast<nxdsp_u128>(std::floor(static_cast<double>(phase) / kTwoPiQ46Double));
  // The double quotient may be one turn off either way near a whole turn.
  nxdsp_u128 taken = turns * kTwoPiQ46;
  // This correction must come first: the test after it subtracts unsigned numbers and would wrap
  // if `taken` were still above the phase.
  if (taken > phase) taken -= kTwoPiQ46;
  if (phase - taken >= kTwoPiQ46) taken += kTwoPiQ46;
  return taken;
}

// sin of a Q46 phase in radians. The phase is reduced by whole turns while it is still
// exact, so that the sine sees the fraction of a turn at full precision however far the
// sweep has run; a float phase would lose it (at 10^5 radians its spacing is 0.008). The
// phase grows by less than half a turn a sample up to half the rate, so the turns taken
// off the last phase are found again with at most one step; anything else (a restart, a
// faster sweep) counts them afresh.
float sine_q46(nxdsp_stimuli_generator* g, nxdsp_u128 phase) {
  if (phase < g->turns_q46) {
    g->turns_q46 = whole_turns(phase);
  } else if (phase - g->turns_q46 >= kTwoPiQ46) {
    g->turns_q46 += kTwoPiQ46;
    if (phase - g->turns_q46 >= kTwoPiQ46) g->turns_q46 = whole_turns(phase);
  }
  // The rest is below one turn, under 2^49 units, so it fits 64 bits and converts to double
  // exactly.
  const uint64_t rest = static_cast<uint64_t>(phase - g->turns_q46);
  return std::sin(static_cast<float>(static_cast<double>(rest) * kQ46ToDouble));
}

// Sweep parameters from the stored settings (rate, length, frequencies, soft start).
int32_t compute_sweep(nxdsp_stimuli_generator* g) {
  const double f1 = g->start_freq, f2 = g->end_freq, f3 = g->fadeout_tail_hz;
  const double fs = g->rate;
  const int32_t n = g->length;
  const double e = std::log(f2 / f1);
  int32_t grow;
  int32_t s;
  if (g->soft_start) {
    // The soft start has phase K * (n / s)^3, which ends with slope 3K / s, while the growth
    // begins with slope K * e / grow. They match when s = 3 * grow / e, and s + grow = n gives
    // this formula. For 10 Hz to 24 kHz over 240000 samples, e is about 7.783, so grow is 173230
    // and s is 66770.
    grow = static_cast<int32_t>(std::ceil(static_cast<double>(n) / (3.0 / e + 1.0)));
    s = n - grow;
    g->fade_in_step = kPiF / (2.0f * static_cast<float>(s + 1));
  } else {
    grow = n;
    s = 0;
    g->fade_in_step = 0.0f;
  }
  // With a single growth sample, the division by grow - 1 below would be by zero.
  if (grow < 2) return NXDSP_INVALID_ARGUMENT;
  // K makes the initial slope K * e / grow equal 2π * f1 / fs, the step of a tone at f1. Without
  // soft start, 10 Hz to 24 kHz in 240000 samples at 48 kHz gives K of about 40.36 and a final
  // phase near 96900 radians.
  const double k = 2.0 * kPi * f1 * grow / (fs * e);
  // Dividing by grow - 1 puts the full factor f2 / f1 on the last growth sample. The ratio must
  // stay below 2 to fit 64 bits with 63 fraction bits.
  const double r = std::exp(e / (grow - 1));
  // The phase grows to about K * f2 / f1; beyond 126 bits of Q46 it cannot be carried.
  if (!(k * (f2 / f1) < std::ldexp(1.0, 126 - 46)) || !(r < 2.0)) return NXDSP_INVALID_ARGUMENT;
  // The fade-out begins where the sweep passes f2 - f3. With 10 Hz, 24 kHz, a 300 Hz tail and
  // 240000 growth samples, that is sample 239612, so the tail is 388 samples long.
  const int32_t tail = grow - static_cast<int32_t>(std::round(grow * std::log((f2 - f3) / f1) / e));
  g->k = k;
  g->r = r;
  g->soft_start_length = s;
  g->fade_out_start = n - tail;
  g->fade_out_step = 2.0f * kPiF / static_cast<float>(2 * tail + 1);
  g->k_q46 = to_fixed(k, 46);
  g->ratio_q63 = static_cast<uint64_t>(to_fixed(r, 63));
  g->inv_s_q63 = s > 0 ? static_cast<uint64_t>(std::floor(std::ldexp(1.0, 63) / s + 0.5)) : 0;
  // The accumulator starts at K, not 0, because it is advanced by multiplication.
  g->phase_acc = g->k_q46;
  g->turns_q46 = 0;
  return NXDSP_OK;
}

// Checks and fills in defaults field by field, where 0 selects the default, and a null config
// means defaults throughout. The generator is overwritten only after everything has succeeded, so
// a refused config leaves the previous sweep intact.
int32_t init_sweep(nxdsp_stimuli_generator* g, const nxdsp_log_sweep_config* c) {
  nxdsp_log_sweep_config d{};
  if (c) d = *c;
  if (d.reserved != 0) return NXDSP_INVALID_ARGUMENT;
  const int32_t rate = d.rate == 0 ? 48000 : d.rate;
  if (rate < 22050 || rate > 384000) return NXDSP_INVALID_ARGUMENT;
  const float nyquist = static_cast<float>(rate / 2);
  float f1 = 10.0f;
  if (!is_zero(d.start_freq)) {
    if (d.start_freq < 0.0f || d.start_freq > nyquist) return NXDSP_INVALID_ARGUMENT;
    f1 = d.start_freq;
  }
  float f2 = nyquist;
  if (!is_zero(d.end_freq)) {
    if (!(d.end_freq > f1)) return NXDSP_INVALID_ARGUMENT;
    f2 = d.end_freq;
  }
  // Also rejects a NaN start frequency, which passes both range tests above, and a start at half
  // the rate combined with the default end.
  if (!(f2 > f1)) return NXDSP_INVALID_ARGUMENT;
  float f3 = 300.0f;
  if (!is_zero(d.fadeout_tail_hz)) {
    if (d.fadeout_tail_hz < 0.0f) return NXDSP_INVALID_ARGUMENT;
    f3 = d.fadeout_tail_hz;
  }
  // The tail must leave part of the band to sweep (also for the default tail).
  if (!(f3 < f2 - f1)) return NXDSP_INVALID_ARGUMENT;
  int32_t length = 5 * rate;
  if (d.length != 0) {
    // Allows a tenth of a second up to 15 seconds: 4800 to 720000 samples at 48 kHz.
    if (d.length < rate / 10 || d.length > 15 * rate) return NXDSP_INVALID_ARGUMENT;
    length = d.length;
  }
  nxdsp_stimuli_generator t = *g;
  t.rate = rate;
  t.length = length;
  t.start_freq = f1;
  t.end_freq = f2;
  t.fadeout_tail_hz = f3;
  t.soft_start = d.soft_start != 0;
  t.position = 0;
  const int32_t r = compute_sweep(&t);
  if (r != 0) return r;
  *g = t;
  return NXDSP_OK;
}

int32_t init_noise(nxdsp_stimuli_generator* g, const nxdsp_noise_config* c) {
  nxdsp_noise_config d{};
  if (c) d = *c;
  if (d.rate < 0 || d.period < 0) return NXDSP_INVALID_ARGUMENT;
  g->rate = d.rate == 0 ? 48000 : d.rate;
  g->length = d.period;
  g->position = 0;
  // The period doubles as the seed, and generate_noise returns to it after each period, so every
  // cycle repeats the same samples. A period of 0 means endless noise from seed 1.
  g->seed = d.period > 0 ? static_cast<uint32_t>(d.period) : 1u;
  g->pink0 = g->pink1 = g->pink2 = 0.0f;
  return NXDSP_OK;
}

int32_t init_tone(nxdsp_stimuli_generator* g, const nxdsp_tone_config* c) {
  // These defaults apply only to a null config; unlike in a sweep config, a field of 0 in a given
  // one is taken literally.
  nxdsp_tone_config d{48000.0f, 0, 0, 100.0f, 0.5f, 0};
  if (c) d = *c;
  // A rate of 0 would make the step infinite and every sample NaN.
  if (!(d.rate > 0.0f) || d.reserved != 0 || (d.waveform != 0 && d.waveform != 1)) return NXDSP_INVALID_ARGUMENT;
  // Written as a negated range so that NaN fails too. The limit of half the rate also keeps the
  // step at or below 0.5, so generate_tone needs at most one wrap per sample.
  if (!(d.frequency >= 0.0f && d.frequency <= d.rate / 2.0f)) return NXDSP_INVALID_ARGUMENT;
  if (d.waveform == 1 && !(d.duty >= 0.0f && d.duty <= 1.0f)) return NXDSP_INVALID_ARGUMENT;
  g->tone_rate = d.rate;
  g->rate = static_cast<int32_t>(d.rate);
  g->waveform = d.waveform;
  g->duty = d.duty;
  g->unipolar = d.unipolar != 0;
  g->step = d.frequency / d.rate;
  g->phase = 0.0f;
  g->length = 0;
  g->position = 0;
  return NXDSP_OK;
}

int32_t generate_sweep(nxdsp_stimuli_generator* g, float* out, int32_t count) {
  const int32_t total = g->length;
  const int32_t p = g->position;
  if (total <= 0) return 0;
  // Position 0 is a fresh start, whether after init, a reset or a completed run, so the phase
  // returns to its start value.
  if (p == 0) {
    g->phase_acc = g->k_q46;
    g->turns_q46 = 0;
  }
  // A call stops at the end of the sweep and may write fewer than `count` samples; the caller
  // decides whether to go on.
  const int32_t m = total - p < count ? total - p : count;
  const int32_t s = g->soft_start_length;
  const bool soft = g->soft_start;
  for (int32_t i = 0; i < m; ++i) {
    const int32_t n = p + i;
    float sample;
    if (n < s) {
      // x is n / s with 63 fraction bits, computed from n itself, so the soft start builds up no
      // rounding error. phase_acc stays at K meanwhile, which is the phase the cubic reaches at n
      // = s.
      const uint64_t x = static_cast<uint64_t>(static_cast<nxdsp_u128>(n) * g->inv_s_q63);
      const uint64_t x2 = static_cast<uint64_t>(mul_q63(x, x));
      const uint64_t x3 = static_cast<uint64_t>(mul_q63(x2, x));
      sample = sine_q46(g, mul_q63(g->k_q46, x3));
      // The gain follows a quarter sine and reaches sin(π/2 * s / (s + 1)) on the last soft
      // sample, just under the full level that follows.
      sample *= std::sin(static_cast<float>(n + 1) * g->fade_in_step);
    } else {
      // After a soft start the phase has already reached K. Without one, K is subtracted so that
      // the first sample is sin(0). The ratio is above 1, so the accumulator never falls below K.
      sample = sine_q46(g, soft ? g->phase_acc : g->phase_acc - g->k_q46);
      g->phase_acc = mul_q63(g->phase_acc, g->ratio_q63);
    }
    if (n >= g->fade_out_start) {
      // With tail = total - fade_out_start, sample j of the fade gets the angle 2π * (tail + j +
      // 1) / (2 * tail + 1), the falling half of a raised cosine. For a tail of 388 it runs from
      // 389/777 of a turn, gain almost 1, to 776/777, gain almost 0.
      const float arg = static_cast<float>(total + n - 2 * g->fade_out_start + 1) * g->fade_out_step;
      sample *= (1.0f - std::cos(arg)) / 2.0f;
    }
    out[i] = sample;
  }
  // Wraps to 0 at the end, so the next call restarts the sweep. With 200 samples left and 512
  // requested, 200 are written and the position becomes 0.
  g->position = (p + m) % total;
  return m;
}

int32_t generate_noise(nxdsp_stimuli_generator* g, float* out, int32_t count) {
  const int32_t period = g->length;
  for (int32_t i = 0; i < count; ++i) {
    // The wrap is made before a sample rather than after one, so a finished period reports 0
    // remaining until the next call.
    if (period > 0 && g->position == period) {
      g->seed = static_cast<uint32_t>(period);
      g->pink0 = g->pink1 = g->pink2 = 0.0f;
      g->position = 0;
    }
    // The product needs 64 bits: a 31-bit seed times 16807 overflows 32. A seed of 1 becomes
    // 16807.
    g->seed = static_cast<uint32_t>((static_cast<uint64_t>(g->seed) * 16807u) % 2147483647u);
    // The seed stays below 2147483647, so the cosine argument lies between 0 and about 3.1416 and
    // `white` within ±0.1.
    const float white = 0.1f * std::cos(static_cast<float>(g->seed) * 1.4629181e-9f);
    // Three one-pole filters with different decay rates, summed with some direct white noise.
    // Their state carries over between calls, so the block size does not affect the signal.
    g->pink0 = 0.99765f * g->pink0 + 0.099046f * white;
    g->pink1 = 0.963f * g->pink1 + 0.2965164f * white;
    g->pink2 = 0.57f * g->pink2 + 1.0526913f * white;
    out[i] = g->pink0 + g->pink1 + g->pink2 + 0.1848f * white;
    if (period > 0) ++g->position;
  }
  return count;
}

int32_t generate_tone(nxdsp_stimuli_generator* g, float* out, int32_t count) {
  constexpr float two_pi = 2.0f * kPiF;
  // The phase is in radians here, but in turns from 0 to 1 for the other waveform. Init zeroes it,
  // so the two units never mix.
  if (g->waveform == 0) {
    const float advance = two_pi * g->step;
    for (int32_t i = 0; i < count; ++i) {
      out[i] = std::sin(g->phase);
      g->phase += advance;
      if (g->phase > two_pi) g->phase -= two_pi;
    }
  } else {
    const float low = g->unipolar ? 0.0f : -1.0f;
    for (int32_t i = 0; i < count; ++i) {
      out[i] = g->phase < g->duty - g->step ? 1.0f : low;
      g->phase += g->step;
      if (g->phase > 1.0f) g->phase -= 1.0f;
    }
  }
  return count;
}

}  // namespace

void nxdsp_stimuli_generator_create(nxdsp_allocator* a, nxdsp_stimuli_generator** out, int32_t kind) {
  if (out) *out = nullptr;
  if (kind == NXDSP_STIMULI_FD_LOG_SWEEP) {
    nxdsp_report_error(a, "Stimuli: FD logsweep not supported yet");
    return;
  }
  if (kind < 0 || kind > NXDSP_STIMULI_TONE) {
    nxdsp_report_error(a, "Stimuli: Stimuli type not supported");
    return;
  }
  void* mem = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_stimuli_generator));
  // The null test on `out` comes after the allocation, so a sizing pass needs no result pointer to
  // count the block.
  if (nxdsp_allocator_is_sizing(a) || !mem || !out) return;
  auto* g = new (mem) nxdsp_stimuli_generator();
  g->kind = kind;
  *out = g;
}

// A generator can be given another kind than it was created with, since the same struct serves all
// of them. On a refused config the kind stays as it was.
int32_t nxdsp_stimuli_generator_init(nxdsp_stimuli_generator* g, int32_t kind, const void* config) {
  if (!g) return NXDSP_INVALID_ARGUMENT;
  switch (kind) {
    case NXDSP_STIMULI_LOG_SWEEP: {
      const int32_t r = init_sweep(g, static_cast<const nxdsp_log_sweep_config*>(config));
      if (r == 0) g->kind = kind;
      return r;
    }
    case NXDSP_STIMULI_FD_LOG_SWEEP:
      // The kind is stored although the call fails, so generate then returns 0 and reset answers
      // NXDSP_NOT_AVAILABLE.
      g->kind = kind;
      return NXDSP_NOT_AVAILABLE;
    case NXDSP_STIMULI_PINK_NOISE: {
      const int32_t r = init_noise(g, static_cast<const nxdsp_noise_config*>(config));
      if (r == 0) g->kind = kind;
      return r;
    }
    case NXDSP_STIMULI_TONE: {
      const int32_t r = init_tone(g, static_cast<const nxdsp_tone_config*>(config));
      if (r == 0) g->kind = kind;
      return r;
    }
    default:
      return NXDSP_INVALID_ARGUMENT;
  }
}

int32_t nxdsp_stimuli_generator_reset(nxdsp_stimuli_generator* g) {
  if (!g) return NXDSP_INVALID_ARGUMENT;
  switch (g->kind) {
    case NXDSP_STIMULI_LOG_SWEEP:
      g->position = 0;
      // Without a length there is no sweep to work out, and this is not treated as an error.
      if (g->length <= 0) return NXDSP_OK;
      return compute_sweep(g);
    case NXDSP_STIMULI_PINK_NOISE:
      g->position = 0;
      g->pink0 = g->pink1 = g->pink2 = 0.0f;
      g->seed = g->length > 0 ? static_cast<uint32_t>(g->length) : 1u;
      return NXDSP_OK;
    case NXDSP_STIMULI_TONE:
      g->position = 0;
      return NXDSP_INVALID_ARGUMENT;  // a tone keeps its phase
    default:
      return NXDSP_NOT_AVAILABLE;
  }
}

int32_t nxdsp_stimuli_generator_length(const nxdsp_stimuli_generator* g) { return g ? g->length : 0; }

int32_t nxdsp_stimuli_generator_remaining(const nxdsp_stimuli_generator* g) {
  // Endless noise and tones have length and position 0, so this gives 0 for them although they
  // never run out.
  return g ? g->length - g->position : 0;
}

int32_t nxdsp_stimuli_generator_generate(nxdsp_stimuli_generator* g, float* out, int32_t count) {
  if (!g || !out || count < 0) return 0;
  switch (g->kind) {
    case NXDSP_STIMULI_LOG_SWEEP: return generate_sweep(g, out, count);
    case NXDSP_STIMULI_PINK_NOISE: return generate_noise(g, out, count);
    case NXDSP_STIMULI_TONE: return generate_tone(g, out, count);
    default: return 0;
  }
}

// ---- sequencer --------------------------------------------------------------------------

void nxdsp_stimuli_create(nxdsp_allocator* a, nxdsp_stimuli** out, int32_t num_outputs, int32_t max_entries) {
  if (!out) {
    nxdsp_report_error(a, "Stimuli: ptr_me == NULL");
    return;
  }
  *out = nullptr;
  if (num_outputs < 1) {
    nxdsp_report_error(a, "Stimuli: No outputs defined");
    return;
  }
  if (max_entries < 1) {
    nxdsp_report_error(a, "Stimuli: No sequences defined");
    return;
  }
  void* mem = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_stimuli));
  // Both arrays are requested before any result is tested, so that a sizing pass sees them.
  auto** outputs = static_cast<nxdsp_stimuli_generator**>(
      nxdsp_alloc_persistent_zeroed(a, num_outputs, sizeof(nxdsp_stimuli_generator*)));
  auto* entries =
      static_cast<nxdsp_stimuli_entry*>(nxdsp_alloc_persistent_zeroed(a, max_entries, sizeof(nxdsp_stimuli_entry)));
  if (nxdsp_allocator_is_sizing(a) || !mem || !nxdsp_allocator_ok(a)) return;
  auto* seq = new (mem) nxdsp_stimuli();
  seq->outputs = outputs;
  seq->entries = entries;
  // The created sizes stay fixed as the upper limits for init, which may choose smaller working
  // sizes.
  seq->num_outputs = seq->created_outputs = num_outputs;
  seq->max_entries = seq->created_entries = max_entries;
  *out = seq;
}

int32_t nxdsp_stimuli_init(nxdsp_stimuli* seq, int32_t num_outputs, int32_t max_entries) {
  // The limit of 64 outputs comes from channel_mask, which has one bit per output.
  if (!seq || num_outputs < 1 || max_entries < 1 || num_outputs > seq->created_outputs || num_outputs > 64 ||
      max_entries > seq->created_entries) {
    return NXDSP_INVALID_ARGUMENT;
  }
  seq->num_outputs = num_outputs;
  seq->max_entries = max_entries;
  // Clears by the created sizes, not the new ones, so nothing stale survives beyond a smaller
  // setting.
  std::memset(seq->entries, 0, sizeof(nxdsp_stimuli_entry) * seq->created_entries);
  for (int32_t i = 0; i < seq->created_outputs; ++i) seq->outputs[i] = nullptr;
  seq->position = 0;
  seq->total = 0;
  seq->channel_mask = 0;
  seq->entry_count = 0;
  return NXDSP_OK;
}

// Plays one generator on the listed outputs in turn. Length 4800, gap 200 and outputs {0, 1} give
// entries at 0 to 5000 and 5000 to 10000, then an end marker with output -1 at 10000, which is
// also the total. The marker takes an entry of its own, so `count` must be below max_entries.
int32_t nxdsp_stimuli_set_sequence(nxdsp_stimuli* seq, nxdsp_stimuli_generator* generator, const int32_t* outputs,
                                   int32_t count, int32_t repeat, int32_t gap) {
  if (!seq || !generator || !outputs || count <= 0 || count >= seq->max_entries || gap < 0 || repeat != 1) {
    return NXDSP_INVALID_ARGUMENT;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (outputs[i] < 0 || outputs[i] >= seq->num_outputs) return NXDSP_INVALID_ARGUMENT;
  }
  const int64_t step = static_cast<int64_t>(nxdsp_stimuli_generator_length(generator)) + gap;
  // Testing count + 1 steps in 64 bits covers the end marker too, so the casts below cannot
  // overflow.
  if (step * (count + 1) > INT32_MAX) return NXDSP_INVALID_ARGUMENT;
  for (int32_t i = 0; i < count; ++i) {
    seq->entries[i] = nxdsp_stimuli_entry{static_cast<int32_t>(i * step), static_cast<int32_t>((i + 1) * step),
                                          outputs[i], 0, 0};
  }
  seq->entries[count] = nxdsp_stimuli_entry{static_cast<int32_t>(count * step), static_cast<int32_t>((count + 1) * step),
                                            -1, 0, 0};
  // All outputs can share the generator because the entries do not overlap in time; process resets
  // it as each one starts.
  for (int32_t o = 0; o < seq->num_outputs; ++o) seq->outputs[o] = generator;
  nxdsp_stimuli_generator_reset(generator);
  seq->entry_count = count + 1;
  seq->total = static_cast<int32_t>(count * step);
  seq->position = 0;
  seq->channel_mask = 0;
  return NXDSP_OK;
}

// Each output has its own generator, so entries on different outputs may overlap. `generators` is
// indexed by output and must hold num_outputs pointers, whereas `outputs` and `offsets` are
// indexed by entry. The last entry must have output -1, and its offset is the length of the
// programme. All checks come before the first write, so a refused call changes nothing.
int32_t nxdsp_stimuli_set_overlapped(nxdsp_stimuli* seq, nxdsp_stimuli_generator* const* generators,
                                     const int32_t* outputs, const int32_t* offsets, int32_t count) {
  if (!seq || !generators || !outputs || !offsets || count < 2 || count > seq->max_entries ||
      outputs[count - 1] != -1) {
    return NXDSP_INVALID_ARGUMENT;
  }
  const int32_t end_of_programme = offsets[count - 1];
  if (end_of_programme < 0) return NXDSP_INVALID_ARGUMENT;
  for (int32_t i = 0; i + 1 < count; ++i) {
    const int32_t o = outputs[i];
    if (o < 0 || o >= seq->num_outputs || !generators[o] || offsets[i] < 0) return NXDSP_INVALID_ARGUMENT;
    const int64_t end = static_cast<int64_t>(offsets[i]) + nxdsp_stimuli_generator_length(generators[o]);
    // No sweep may run past the end of the programme.
    if (end > end_of_programme) return NXDSP_INVALID_ARGUMENT;
    for (int32_t j = 0; j < i; ++j) {
      // Process walks the entries in array order, so those on the same output must be listed by
      // ascending start.
      if (outputs[j] == o && offsets[i] < offsets[j]) return NXDSP_INVALID_ARGUMENT;
    }
  }
  for (int32_t a = 0; a < seq->num_outputs; ++a) {
    for (int32_t b = a + 1; b < seq->num_outputs; ++b) {
      // Two outputs drawing on the same generator would each advance its position and steal
      // samples from the other. Null pointers may repeat, for outputs that are not used.
      if (generators[a] && generators[a] == generators[b]) return NXDSP_INVALID_ARGUMENT;
    }
  }
  for (int32_t i = 0; i + 1 < count; ++i) {
    const int32_t o = outputs[i];
    seq->entries[i] = nxdsp_stimuli_entry{offsets[i], offsets[i] + nxdsp_stimuli_generator_length(generators[o]), o,
                                          0, 0};
  }
  seq->entries[count - 1] = nxdsp_stimuli_entry{end_of_programme, end_of_programme, -1, 0, 0};
  for (int32_t o = 0; o < seq->num_outputs; ++o) {
    seq->outputs[o] = generators[o];
    if (generators[o]) nxdsp_stimuli_generator_reset(generators[o]);
  }
  seq->entry_count = count;
  seq->total = end_of_programme;
  seq->position = 0;
  seq->channel_mask = 0;
  return NXDSP_OK;
}

int32_t nxdsp_stimuli_set_single(nxdsp_stimuli* seq, nxdsp_stimuli_generator* generator, int32_t output) {
  if (!seq || !generator || output < 0 || output >= seq->num_outputs) return NXDSP_INVALID_ARGUMENT;
  nxdsp_stimuli_generator_reset(generator);
  for (int32_t o = 0; o < seq->created_outputs; ++o) seq->outputs[o] = nullptr;
  seq->entries[0] = nxdsp_stimuli_entry{0, 0, output, 0, 0};
  // In this mode the generator sits in slot 0 whatever the output is; entries[0] holds the real
  // output. Entry count 0 is what tells process to read them this way.
  seq->outputs[0] = generator;
  seq->channel_mask = 1ull << output;
  seq->entry_count = 0;
  return NXDSP_OK;
}

void nxdsp_stimuli_process(nxdsp_stimuli* seq, nxdsp_status* status, float* const* out, int32_t num_out,
                           int32_t frames) {
  if (!seq || !out || !seq->outputs[0] || frames < 0 || num_out != seq->num_outputs) {
    NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
    return;
  }
  if (frames == 0) return;
  // All pointers are checked before any buffer is cleared, so a failing call leaves the outputs
  // untouched.
  for (int32_t o = 0; o < num_out; ++o) {
    if (!out[o]) {
      NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
      return;
    }
  }
  for (int32_t o = 0; o < num_out; ++o) std::memset(out[o], 0, sizeof(float) * frames);

  if (seq->entry_count == 0) {
    float* dst = out[seq->entries[0].output];
    int32_t written = 0;
    // A sweep that ends inside the block returns short and starts over on the next turn, so it
    // repeats without a gap.
    while (written < frames) {
      const int32_t n = nxdsp_stimuli_generator_generate(seq->outputs[0], dst + written, frames - written);
      if (n <= 0) break;  // a generator with nothing to give leaves the rest silent
      written += n;
    }
    return;
  }

  const int64_t end64 = static_cast<int64_t>(seq->position) + frames;
  // The position saturates instead of overflowing when processing goes on long after the programme
  // has ended.
  const int32_t end = end64 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end64);
  uint64_t mask = 0;
  for (int32_t e = 0; e < seq->entry_count; ++e) {
    nxdsp_stimuli_entry* entry = &seq->entries[e];
    if (entry->output < 0 || entry->finished || entry->start >= end) continue;
    nxdsp_stimuli_generator* g = seq->outputs[entry->output];
    if (!g) continue;
    // Resetting at the actual start matters in a sequence, where the previous entry has just used
    // the same generator.
    if (!entry->started) {
      nxdsp_stimuli_generator_reset(g);
      entry->started = 1;
    }
    // Sample offset of the start within this block. At position 4608 with 512 frames, an entry
    // that starts at 5000 is written from sample 392 on, 120 samples in all. An entry already
    // running gets 0.
    const int32_t o = entry->start > seq->position ? entry->start - seq->position : 0;
    if (o >= frames) continue;
    // Must be read before generating: a sweep that reaches its end wraps its position to 0 and
    // would then report its full length as remaining.
    const int32_t left = nxdsp_stimuli_generator_remaining(g);
    const int32_t wrote = nxdsp_stimuli_generator_generate(g, out[entry->output] + o, frames - o);
    if (wrote >= left) entry->finished = 1;
    // An entry that finishes in this block still counts as active for it.
    mask |= 1ull << entry->output;
  }
  seq->channel_mask = mask;
  seq->position = end;
}

int32_t nxdsp_stimuli_rewind(nxdsp_stimuli* seq) {
  if (!seq) return NXDSP_INVALID_ARGUMENT;
  seq->position = 0;
  for (int32_t e = 0; e < seq->created_entries; ++e) {
    // With the flags cleared, process resets each generator again when its entry comes up.
    seq->entries[e].started = 0;
    seq->entries[e].finished = 0;
  }
  int32_t result = NXDSP_OK;
  for (int32_t o = 0; o < seq->num_outputs; ++o) {
    if (!seq->outputs[o]) continue;
    const int32_t r = nxdsp_stimuli_generator_reset(seq->outputs[o]);
    // Keeps the first error but still resets the remaining generators. A tone reports
    // NXDSP_INVALID_ARGUMENT on reset, so that result also appears here.
    if (result == NXDSP_OK) result = r;
  }
  return result;
}

int32_t nxdsp_stimuli_stop(nxdsp_stimuli* seq) {
  if (!seq) return NXDSP_INVALID_ARGUMENT;
  // Rewind leaves the total alone, so get_progress reports 0 from here until another sequence is
  // set.
  seq->total = 0;
  seq->channel_mask = 0;
  return nxdsp_stimuli_rewind(seq);
}

int32_t nxdsp_stimuli_get_progress(const nxdsp_stimuli* seq, nxdsp_stimuli_progress* out) {
  if (!seq || !out) return NXDSP_INVALID_ARGUMENT;
  out->total = seq->total;
  // Three cases: running, ended and no total. Position 2500 of 10000 gives 0.25; once the end is
  // reached, the progress is 1 with an empty mask. With no total, as for a single generator set
  // after init, progress stays 0 and the mask still shows the active output.
  if (seq->total > 0 && seq->position < seq->total) {
    out->progress = static_cast<float>(seq->position) / static_cast<float>(seq->total);
    out->channel_mask = seq->channel_mask;
  } else if (seq->total > 0) {
    out->progress = 1.0f;
    out->channel_mask = 0;
  } else {
    out->progress = 0.0f;
    out->channel_mask = seq->channel_mask;
  }
  return NXDSP_OK;
}
