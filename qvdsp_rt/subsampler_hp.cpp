#include "qvdsp_rt/subsampler_hp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nxdsp/fft.h"
#include "nxdsp/filters.h"
#include "nxdsp/resampler.h"
#include "nxdsp/vec.h"
#include "qvdsp_rt/qvdsp.h"

namespace {

constexpr const char* kSource = "externals/nxdsp/qvdsp_rt/src/qvdsp_rt_util";
constexpr uint32_t kLength = NXDSP_SUB_SAMPLING_RESPONSE_LENGTH;
constexpr uint32_t kFftSize = NXDSP_SUB_SAMPLING_FFT_SIZE;
constexpr uint32_t kNyquistBin = kFftSize / 2;
constexpr uint32_t kLevelBins = 11;  // bins 16374 to 16384
constexpr uint32_t kContentBin = kNyquistBin / 8 * 5;  // 5/8 of the base Nyquist frequency
constexpr double kTwoPi = 6.2831854820251465;  // 2 pi as a float, widened
constexpr float kPi = 3.1415927f;
constexpr uint32_t kDecimatorBlock = 256;
constexpr float kTieTolerance = 1e-5f;  // relative: moving sums this close to the largest tie

bool failed(const nxdsp_allocator* a) { return !nxdsp_allocator_ok(a); }

float* alloc_floats(nxdsp_allocator* a, size_t count, bool zero) {
  return static_cast<float*>(zero ? nxdsp_alloc_persistent_zeroed(a, count, sizeof(float))
                                  : nxdsp_alloc_persistent(a, count, sizeof(float)));
}

// Loads the complement of `design` into a FIR coefficient state, taps reversed first.
int32_t complement_state(nxdsp_allocator* a, int32_t design, nxdsp_fir_state** state, int32_t* count) {
  float* taps = nullptr;
  int32_t n = 0;
  int32_t rc = nxdsp_resampler_highpass_design(a, &taps, &n, design);
  if (rc != NXDSP_OK) return rc;
  nxdsp_fir_state_create(a, state, n);
  if (!*state || failed(a)) return NXDSP_NO_MEMORY;
  nxdsp_vec_reverse(taps, static_cast<uint32_t>(n));
  rc = nxdsp_fir_state_set(*state, taps, n);
  *count = n;
  return rc;
}

// Runs `count` samples of `in` through a FIR of `state` (blocks of `block`) into `out`.
int32_t filter_through(nxdsp_allocator* a, const nxdsp_fir_state* state, int32_t taps, int32_t block,
                       const float* in, float* out, uint32_t count) {
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_fir* fir = nullptr;
  nxdsp_fir_create(a, &fir, taps, block, false);
  int32_t rc = NXDSP_OK;
  if (!fir || failed(a)) {
    rc = NXDSP_NO_MEMORY;
  } else {
    rc = nxdsp_fir_bind(fir, state, block, nullptr);
    if (rc == NXDSP_OK)
      rc = static_cast<int32_t>(nxdsp_filter_process_chunked(&fir->base, in, out, count, static_cast<uint32_t>(block)));
  }
  nxdsp_scratch_pop(a, &area);
  return rc;
}

int32_t real_fft(nxdsp_allocator* a, int32_t n, bool inverse, const float* in, float* out) {
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_fft* fft = nullptr;
  nxdsp_fft_create(a, &fft, n, inverse ? 1 : 0, NXDSP_FFT_REAL);
  int32_t rc = NXDSP_OK;
  if (!fft || failed(a)) {
    rc = NXDSP_NO_MEMORY;
  } else {
    rc = nxdsp_fft_init(fft, n, inverse ? 1 : 0, NXDSP_FFT_REAL);
    if (rc == NXDSP_OK) rc = inverse ? nxdsp_fft_rinverse(fft, in, out) : nxdsp_fft_rforward(fft, in, out);
  }
  nxdsp_scratch_pop(a, &area);
  return rc;
}

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 64; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// The sample at which the response's band above the base band's edge (bins from
// kContentBin up to Nyquist, 15 to 24 kHz at a base rate of 48 kHz) is loudest: where the
// filter puts what the band above the base rate carries on from. The response's largest
// sample can lie elsewhere (a multi-rate filter's low layers outweigh its short full-rate
// layer); extending the spectrum with that sample's delay would put the extension, and
// with it the cut, where none of the filter's full-rate content is. The band's envelope
// (the band and its Hilbert transform) peaks once, so a response one sample later has its
// peak one sample later.
int32_t full_rate_content_peak(nxdsp_allocator* a, const float* r, uint32_t m, uint32_t* peak) {
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  const size_t bins = kNyquistBin + 1;
  float* buffer = static_cast<float*>(nxdsp_alloc_scratch(a, kFftSize, sizeof(float)));
  float* spectrum = static_cast<float*>(nxdsp_alloc_scratch(a, 2 * bins, sizeof(float)));
  float* quadrature = static_cast<float*>(nxdsp_alloc_scratch(a, 2 * bins, sizeof(float)));
  float* band = static_cast<float*>(nxdsp_alloc_scratch(a, kFftSize, sizeof(float)));
  int32_t rc = NXDSP_NO_MEMORY;
  if (buffer && spectrum && quadrature && band && !failed(a)) {
    nxdsp_vec_zero(buffer, kFftSize);
    nxdsp_vec_copy(buffer, r, m);
    rc = real_fft(a, static_cast<int32_t>(kFftSize), false, buffer, spectrum);
  }
  if (rc == NXDSP_OK) {
    for (size_t j = 0; j < bins; ++j) {
      const bool kept = j >= kContentBin;
      const float re = kept ? spectrum[2 * j] : 0.0f;
      const float im = kept ? spectrum[2 * j + 1] : 0.0f;
      spectrum[2 * j] = re;
      spectrum[2 * j + 1] = im;
      quadrature[2 * j] = im;  // -j x the band
      quadrature[2 * j + 1] = -re;
    }
    quadrature[2 * kNyquistBin] = 0.0f;
    quadrature[2 * kNyquistBin + 1] = 0.0f;
    rc = real_fft(a, static_cast<int32_t>(kFftSize), true, spectrum, band);
    if (rc == NXDSP_OK) rc = real_fft(a, static_cast<int32_t>(kFftSize), true, quadrature, buffer);
  }
  if (rc == NXDSP_OK) {
    float largest = 0.0f;
    for (uint32_t i = 0; i < m; ++i) {
      band[i] = band[i] * band[i] + buffer[i] * buffer[i];
      if (band[i] > largest) largest = band[i];
    }
    // The first within a relative 1e-5 of the largest, as the cut takes its moving sums.
    const float floor = largest - largest * kTieTolerance;
    *peak = 0;
    for (uint32_t i = 0; i < m; ++i) {
      if (band[i] >= floor) {
        *peak = i;
        break;
      }
    }
    if (!(largest > 0.0f) || !std::isfinite(largest)) rc = NXDSP_ERROR;
  }
  nxdsp_scratch_pop(a, &area);
  return rc;
}

}  // namespace

int32_t nxdsp_sub_sampling_extend_response(nxdsp_allocator* a, float** response_out, int32_t* length_out,
                                           const float* r, uint32_t count, uint32_t factor) {
  return nxdsp_sub_sampling_extend_response_anchored(a, response_out, length_out, nullptr, r, count, factor);
}

int32_t nxdsp_sub_sampling_extend_response_anchored(nxdsp_allocator* a, float** response_out, int32_t* length_out,
                                                    int32_t* anchor_out, const float* r, uint32_t count,
                                                    uint32_t factor) {
  if (!response_out || !length_out || !r || factor < 1) return NXDSP_INVALID_ARGUMENT;
  const uint32_t F = factor;
  float* buffer = alloc_floats(a, static_cast<size_t>(F) * kFftSize, true);
  if (!buffer || failed(a)) return NXDSP_NO_MEMORY;
  const uint32_t m = count < kFftSize ? count : kFftSize;
  uint32_t p = 0;
  // A response without a band there keeps its largest sample (the level check below
  // then decides whether it has anything to extend).
  if (full_rate_content_peak(a, r, m, &p) != NXDSP_OK) {
    if (failed(a)) return NXDSP_NO_MEMORY;
    nxdsp_vec_abs_max_index(r, m, &p);
  }
  if (anchor_out) *anchor_out = static_cast<int32_t>(F * p);
  const bool odd = (p & 1u) != 0;
  if (odd) {
    if (m > 1) nxdsp_vec_copy(buffer, r + 1, m - 1);
    // The first sample goes round to the transform's end, where a circular shift puts it,
    // and comes back in front with the rest below: a response that starts at its first
    // sample loses nothing to the shift.
    buffer[kFftSize - 1] = r[0];
    p &= ~1u;
  } else {
    nxdsp_vec_copy(buffer, r, m);
  }
  const size_t bins = static_cast<size_t>(F) * kNyquistBin + 1;
  float* spectrum = alloc_floats(a, 2 * bins, true);
  if (!spectrum || failed(a)) return NXDSP_NO_MEMORY;
  int32_t rc = real_fft(a, static_cast<int32_t>(kFftSize), false, buffer, spectrum);
  if (rc != NXDSP_OK) return rc;

  float sum = 0.0f;
  for (uint32_t j = kNyquistBin - (kLevelBins - 1); j <= kNyquistBin; ++j) {
    const float re = spectrum[2 * j];
    const float im = spectrum[2 * j + 1];
    sum += std::sqrt(re * re + im * im);
  }
  const float mean = sum / static_cast<float>(kLevelBins);
  const float db = 20.0f * std::log10(mean);
  // Only a response with no level there (or no finite one) has nothing to extend. A filter
  // far from unity at the base Nyquist frequency (one that rolls off above 20 kHz is some
  // 30 dB down) is extended at its own level: its band above the base band then follows
  // it, and the band between the base band's edge and Nyquist is its own response.
  if (!std::isfinite(db)) {
    qvdsp_log(nullptr, QVDSP_LOG_WARN, QVDSP_LOG_MODULE, kSource, __LINE__, "Energy outside limits (%f dB) at nyquist",
              static_cast<double>(db));
    return NXDSP_ERROR;
  }

  const float g = std::pow(10.0f, db / 20.0f);
  const int64_t D = static_cast<int64_t>(F - 1) * kNyquistBin;
  if (D > 0) {
    const double k = std::round(-static_cast<double>(p) * static_cast<double>(D) / static_cast<double>(kFftSize));
    const double step = kTwoPi * k / static_cast<double>(D);
    double phase = std::atan2(static_cast<double>(spectrum[2 * kNyquistBin + 1]),
                              static_cast<double>(spectrum[2 * kNyquistBin]));
    for (int64_t j = kNyquistBin; j <= static_cast<int64_t>(kNyquistBin) + D; ++j) {
      spectrum[2 * j] = static_cast<float>(static_cast<double>(g) * std::cos(phase));
      spectrum[2 * j + 1] = static_cast<float>(static_cast<double>(g) * std::sin(phase));
      phase += step;
    }
  } else {
    const double phase = std::atan2(static_cast<double>(spectrum[2 * kNyquistBin + 1]),
                                    static_cast<double>(spectrum[2 * kNyquistBin]));
    spectrum[2 * kNyquistBin] = static_cast<float>(static_cast<double>(g) * std::cos(phase));
    spectrum[2 * kNyquistBin + 1] = static_cast<float>(static_cast<double>(g) * std::sin(phase));
  }

  const uint32_t full = F * kFftSize;
  rc = real_fft(a, static_cast<int32_t>(full), true, spectrum, buffer);
  if (rc != NXDSP_OK) return rc;
  if (odd) {
    // The shift undone at the full rate: a rotation by F when the first sample went round,
    // the F samples in front left silent otherwise.
    float* tail = alloc_floats(a, F, true);
    if (!tail || failed(a)) return NXDSP_NO_MEMORY;
    if (r[0] != 0.0f) nxdsp_vec_copy(tail, buffer + full - F, F);
    std::memmove(buffer + F, buffer, (full - F) * sizeof(float));
    nxdsp_vec_copy(buffer, tail, F);
  }
  *response_out = buffer;
  *length_out = static_cast<int32_t>(F * m);
  return NXDSP_OK;
}

int32_t nxdsp_sub_sampling_cut_hp_filter(nxdsp_allocator* a, float** filter_out, int32_t* start_out, uint32_t N,
                                         const float* x, uint32_t length, int32_t minimum_start) {
  return nxdsp_sub_sampling_cut_hp_filter_around(a, filter_out, start_out, N, x, length, minimum_start, -1);
}

int32_t nxdsp_sub_sampling_cut_hp_filter_around(nxdsp_allocator* a, float** filter_out, int32_t* start_out,
                                                uint32_t N, const float* x, uint32_t length, int32_t minimum_start,
                                                int32_t anchor) {
  if (!filter_out || !start_out || !x || N < 1 || length < N) return NXDSP_INVALID_ARGUMENT;
  float* w = alloc_floats(a, N, false);
  float* mags = alloc_floats(a, length, false);
  if (!w || !mags || failed(a)) return NXDSP_NO_MEMORY;
  const int32_t T = static_cast<int32_t>(std::round(static_cast<float>(N - 1) * 0.1f * 0.5f));
  const int32_t n = static_cast<int32_t>(N);
  for (int32_t i = 0; i < n; ++i) w[i] = 1.0f;
  for (int32_t i = 0; i < T && i < n; ++i)
    w[i] = 0.5f * (1.0f - std::cos(kPi * static_cast<float>(i) / static_cast<float>(T)));
  for (int32_t i = 0; i <= T && i < n; ++i) w[n - 1 - i] = w[i];

  for (uint32_t i = 0; i < length; ++i) mags[i] = std::fabs(x[i]);
  float* box = alloc_floats(a, N, false);
  nxdsp_fir_state* state = nullptr;
  nxdsp_fir_state_create(a, &state, n);
  if (!box || !state || failed(a)) return NXDSP_NO_MEMORY;
  for (uint32_t i = 0; i < N; ++i) box[i] = 1.0f;
  int32_t rc = nxdsp_fir_state_set(state, box, n);
  if (rc != NXDSP_OK) return rc;
  rc = filter_through(a, state, n, NXDSP_SUB_SAMPLING_MOVING_SUM_BLOCK, mags, mags, length);
  if (rc != NXDSP_OK) return rc;

  // The cut ends at the first moving sum within a relative 1e-5 of the largest. A strict
  // "first largest" would follow rounding below one ULP between near-equal sums (a filter
  // whose energy spans two equal halves), which differs between platforms and moves the
  // design by whole samples when the filter moves by one.
  // With an anchor, only the cuts that hold it: the cut ending at M takes the N samples
  // before M, so M runs from the anchor's next sample to N samples after the anchor.
  uint32_t first = 0, end = length;
  if (anchor >= 0 && static_cast<uint32_t>(anchor) + 1 < length) {
    first = static_cast<uint32_t>(anchor) + 1;
    end = first + N < length ? first + N : length;
  }
  uint32_t peak = 0;
  nxdsp_vec_abs_max_index(mags + first, end - first, &peak);
  peak += first;
  const float floor = mags[peak] - mags[peak] * kTieTolerance;
  uint32_t M = peak;
  for (uint32_t i = first; i < peak; ++i) {
    if (mags[i] >= floor) {
      M = i;
      break;
    }
  }
  int64_t start = static_cast<int64_t>(M) - static_cast<int64_t>(N);
  if (start < minimum_start) start = minimum_start;
  // The cut must lie inside the response.
  if (start < 0 || start + N > length) return NXDSP_INVALID_ARGUMENT;
  float* taps = alloc_floats(a, N, false);
  if (!taps || failed(a)) return NXDSP_NO_MEMORY;
  nxdsp_vec_mul3(taps, x + start, w, N);
  *filter_out = taps;
  *start_out = static_cast<int32_t>(start);
  return NXDSP_OK;
}

namespace {

// The design of init_hp_filters past its checks, inside the scope it opened: measures the
// processor's impulse responses, then designs channel by channel in a scope each, copying
// each cut into kept[k] (N floats from outside the scopes) before the scope ends.
int32_t design_channels(nxdsp_allocator* a, float** filters, int32_t* delays, float* const* kept,
                        const int32_t* channels, int32_t n, nxdsp_processor* processor, int32_t design, int32_t N,
                        int32_t num_inputs, int32_t num_outputs, int32_t block_length) {
  const int32_t F = nxdsp_resampler_total_factor(design);
  const int32_t chunk = block_length / F;
  auto** inputs = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(num_inputs), sizeof(float*)));
  auto** outputs =
      static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(num_outputs), sizeof(float*)));
  auto** in_ptrs = static_cast<const float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(num_inputs), sizeof(float*)));
  auto** out_ptrs = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(num_outputs), sizeof(float*)));
  if (!inputs || !outputs || !in_ptrs || !out_ptrs || failed(a)) return NXDSP_NO_MEMORY;
  for (int32_t i = 0; i < num_inputs; ++i) {
    inputs[i] = alloc_floats(a, kLength, true);
    if (!inputs[i] || failed(a)) return NXDSP_NO_MEMORY;
    inputs[i][0] = 1.0f;
  }
  for (int32_t o = 0; o < num_outputs; ++o) {
    outputs[o] = alloc_floats(a, kLength, true);
    if (!outputs[o] || failed(a)) return NXDSP_NO_MEMORY;
  }

  nxdsp_status status;
  nxdsp_status_init(&status);
  for (uint32_t offset = 0; offset < kLength;) {
    const uint32_t left = kLength - offset;
    const uint32_t frames = left < static_cast<uint32_t>(chunk) ? left : static_cast<uint32_t>(chunk);
    for (int32_t i = 0; i < num_inputs; ++i) in_ptrs[i] = inputs[i] + offset;
    for (int32_t o = 0; o < num_outputs; ++o) out_ptrs[o] = outputs[o] + offset;
    nxdsp_processor_process(processor, &status, in_ptrs, num_inputs, out_ptrs, num_outputs, frames, 0);
    if (status.code != 0) return static_cast<int32_t>(status.code);
    offset += frames;
  }

  nxdsp_fir_state* complement = nullptr;
  int32_t complement_taps = 0;
  int32_t rc = complement_state(a, design, &complement, &complement_taps);
  if (rc != NXDSP_OK) return rc;
  const int32_t latency = nxdsp_processor_latency(processor);
  for (int32_t k = 0; k < n; ++k) {
    filters[k] = nullptr;
    delays[k] = -1;
    const int32_t ch = channels ? channels[k] : k;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    float* response = nullptr;
    int32_t length = 0, anchor = 0;
    rc = nxdsp_sub_sampling_extend_response_anchored(a, &response, &length, &anchor, outputs[ch], kLength,
                                                     static_cast<uint32_t>(F));
    if (rc == static_cast<int32_t>(NXDSP_ERROR)) {
      qvdsp_log(nullptr, QVDSP_LOG_WARN, QVDSP_LOG_MODULE, kSource, __LINE__,
                "Low energy at nyquist, subsampler hp path for channel %d will be disabled", ch);
      nxdsp_scratch_pop(a, &area);
      rc = NXDSP_OK;
      continue;
    }
    if (rc == NXDSP_OK) rc = filter_through(a, complement, complement_taps, block_length, response, response, kLength);
    // The cut holds the channel's full-rate content where the complement (a linear-phase
    // FIR centred on the resampler pair's delay) puts it.
    const int32_t at = anchor + nxdsp_resampler_delay(design);
    float* taps = nullptr;
    int32_t start = 0;
    if (rc == NXDSP_OK)
      rc = nxdsp_sub_sampling_cut_hp_filter_around(a, &taps, &start, static_cast<uint32_t>(N), response,
                                                   static_cast<uint32_t>(length), 0, at);
    // A cut longer than the filter's own delay would start before the processor's latency,
    // where no delay can place it: it starts at the latency instead, so long as it still
    // reaches beyond it (a response wholly before its latency stays a refusal).
    const int64_t earliest = static_cast<int64_t>(F) * latency;
    if (rc == NXDSP_OK && start < earliest && static_cast<int64_t>(start) + N > earliest)
      rc = nxdsp_sub_sampling_cut_hp_filter_around(a, &taps, &start, static_cast<uint32_t>(N), response,
                                                   static_cast<uint32_t>(length), static_cast<int32_t>(earliest), at);
    if (rc == NXDSP_OK) {
      nxdsp_vec_copy(kept[k], taps, static_cast<uint32_t>(N));
      filters[k] = kept[k];
      delays[k] = start - F * latency;
    }
    nxdsp_scratch_pop(a, &area);
    if (rc != NXDSP_OK) return rc;
    if (delays[k] < 0) return NXDSP_ERROR;
  }
  return NXDSP_OK;
}

}  // namespace

int32_t nxdsp_sub_sampling_init_hp_filters(nxdsp_allocator* a, float** filters, int32_t* delays,
                                           const int32_t* channels, int32_t n, nxdsp_processor* processor,
                                           int32_t design, int32_t requested_taps, int32_t num_inputs,
                                           int32_t num_outputs, int32_t block_length, int32_t* tap_count) {
  if (requested_taps == 0 && !tap_count) return NXDSP_INVALID_ARGUMENT;
  if (!a || !processor || n < 0 || requested_taps < 0 || num_inputs < 1 || num_outputs < 1 ||
      (n > 0 && (!filters || !delays)) || !nxdsp_resampler_design(design))
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t ch = channels ? channels[k] : k;
    if (ch < 0 || ch >= num_outputs) return NXDSP_INVALID_ARGUMENT;
  }
  const int32_t F = nxdsp_resampler_total_factor(design);
  const int32_t chunk = block_length / F;
  if (chunk < 1) return NXDSP_INVALID_ARGUMENT;

  const int32_t N = requested_taps > 0 ? requested_taps : 16 * F;
  if (tap_count) *tap_count = N;
  // Only the filters outlive the design. The measurement's buffers are taken in a scope of
  // their own and each channel's design in one within it, which an allocator that gives
  // memory back at the end of a scope (a stack allocator in memory placed at creation)
  // then reuses: the design holds one channel's buffers at a time, whatever the count.
  auto** kept = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(n > 0 ? n : 1), sizeof(float*)));
  if (!kept || failed(a)) return NXDSP_NO_MEMORY;
  for (int32_t k = 0; k < n; ++k) {
    kept[k] = alloc_floats(a, static_cast<size_t>(N), false);
    if (!kept[k] || failed(a)) return NXDSP_NO_MEMORY;
  }
  nxdsp_scratch_area work;
  nxdsp_scratch_push(a, &work);
  const int32_t rc = design_channels(a, filters, delays, kept, channels, n, processor, design, N, num_inputs,
                                     num_outputs, block_length);
  nxdsp_scratch_pop(a, &work);
  return rc;
}

uint64_t nxdsp_sub_sampling_hp_filters_bound(uint64_t alignment, int32_t n, int32_t design, int32_t requested_taps,
                                             int32_t num_inputs, int32_t num_outputs, int32_t block_length) {
  const nxdsp_resampler_design_info* info = nxdsp_resampler_design(design);
  if (!info || n < 0 || num_inputs < 1 || num_outputs < 1 || requested_taps < 0) return 0;
  if (alignment == 0) alignment = nxdsp_get_default_alignment();
  const uint64_t F = static_cast<uint64_t>(nxdsp_resampler_total_factor(design));
  const uint64_t N = requested_taps > 0 ? static_cast<uint64_t>(requested_taps) : 16 * F;
  const uint64_t al = alignment;
  // What a creator or a step takes, measured by a sizing pass over the same calls (each
  // block rounded up as the stack rounds it, the pass's own rounding once more).
  auto sized = [al](auto&& make) -> uint64_t {
    alignas(128) uint32_t guard[(NXDSP_GUARD_BYTES + 4) / 4];
    nxdsp_sizing_allocator z;
    if (nxdsp_sizing_allocator_init_with_guard(&z, al, guard, NXDSP_GUARD_BYTES) != NXDSP_OK) return 0;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(&z.base, &area);
    make(&z.base);
    nxdsp_scratch_pop(&z.base, &area);
    const uint64_t total = nxdsp_allocator_ok(&z.base) ? nxdsp_sizing_get_total(&z) : 0;
    nxdsp_sizing_allocator_finish(&z);
    return total + 64 * al;  // each block's start rounded once more in the stack
  };
  auto floats = [al](uint64_t count) { return count * sizeof(float) + al; };
  auto fft = [&](uint64_t points) {
    return sized([&](nxdsp_allocator* z) {
      nxdsp_fft* f = nullptr;
      nxdsp_fft_create(z, &f, static_cast<int32_t>(points), 1, NXDSP_FFT_REAL);
    });
  };
  auto fir = [&](uint64_t taps, uint64_t block) {
    return sized([&](nxdsp_allocator* z) {
      nxdsp_fir* f = nullptr;
      nxdsp_fir_create(z, &f, static_cast<int32_t>(taps), static_cast<int32_t>(block), false);
    });
  };
  auto fir_state = [&](uint64_t taps) {
    return sized([&](nxdsp_allocator* z) {
      nxdsp_fir_state* st = nullptr;
      nxdsp_fir_state_create(z, &st, static_cast<int32_t>(taps));
    });
  };
  int32_t complement_taps = 0;
  const uint64_t complement = sized([&](nxdsp_allocator* z) {
    float* taps = nullptr;
    if (nxdsp_resampler_highpass_design(z, &taps, &complement_taps, design) != NXDSP_OK) return;
    nxdsp_fir_state* st = nullptr;
    nxdsp_fir_state_create(z, &st, complement_taps);
  });
  const uint64_t ni = static_cast<uint64_t>(num_inputs), no = static_cast<uint64_t>(num_outputs);
  const uint64_t channels = static_cast<uint64_t>(n > 0 ? n : 1);
  // Held for the whole design: the filters, then the measurement's pointers and buffers and
  // the resampler's complement.
  uint64_t held = 5 * al + 8 * (channels + 2 * (ni + no)) + channels * floats(N) + (ni + no) * floats(kLength);
  held += complement;
  // One channel: the extension (its buffer and spectrum; the content peak's buffers and
  // transform or the larger transform of the extension; the odd response's tail), then
  // the complement run over the extension, then up to two cuts (window, magnitudes, box,
  // state, the moving sum's filter, taps).
  const uint64_t bins = F * kNyquistBin + 1;
  const uint64_t extension = floats(F * kFftSize) + floats(2 * bins) + floats(F);
  const uint64_t content_peak = 2 * floats(kFftSize) + 2 * floats(2 * (kNyquistBin + 1)) + fft(kFftSize);
  const uint64_t transforms = std::max(content_peak, std::max(fft(kFftSize), fft(F * kFftSize)));
  const uint64_t complement_run = fir(static_cast<uint64_t>(complement_taps), static_cast<uint64_t>(block_length));
  const uint64_t cut = floats(N) + floats(F * kLength) + floats(N) + fir_state(N) +
                       fir(N, NXDSP_SUB_SAMPLING_MOVING_SUM_BLOCK) + floats(N);
  const uint64_t channel = extension + std::max(transforms, std::max(complement_run, 2 * cut));
  return held + channel;
}

float* nxdsp_sinc_decimate(nxdsp_allocator* a, const float* input, uint32_t length, uint32_t o,
                           int32_t* output_length) {
  if (output_length) *output_length = 0;
  if (!a || !input || o < 1) return nullptr;
  const int32_t K = 20 * static_cast<int32_t>(o);
  const int32_t taps = K + 1;
  double* h = static_cast<double*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(taps), sizeof(double)));
  float* hf = alloc_floats(a, static_cast<size_t>(taps), true);
  if (!h || !hf || failed(a)) return nullptr;
  const double inv = 1.0 / static_cast<double>(o);
  const double pi = 3.14159265358979323846;
  h[K / 2] = inv;
  for (int32_t j = 1; j <= 10 * static_cast<int32_t>(o); ++j) {
    const double arg = static_cast<double>(j) * pi / static_cast<double>(o);
    h[K / 2 + j] = h[K / 2 - j] = inv * std::sin(arg) / arg;
  }
  const double i0_beta = bessel_i0(5.0);
  double sum = 0.0;
  for (int32_t i = 0; i < taps; ++i) {
    const double r = std::sqrt(4.0 * static_cast<double>(i) * static_cast<double>(K - i)) / static_cast<double>(K);
    h[i] *= bessel_i0(5.0 * r) / i0_beta;
    sum += h[i];
  }
  for (int32_t i = 0; i < taps; ++i) hf[i] = static_cast<float>(h[i] / sum * static_cast<double>(o));

  const uint32_t whole = length / kDecimatorBlock * kDecimatorBlock;
  const uint32_t out_count = whole / o;
  float* out = alloc_floats(a, out_count > 0 ? out_count : 1, true);
  nxdsp_sample_buffer* coefficients = nullptr;
  nxdsp_sample_buffer_create(a, &coefficients, taps, static_cast<int32_t>(o));
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_fir_decimator* dec = nullptr;
  nxdsp_fir_decimate_create(a, &dec, taps, static_cast<int32_t>(o), static_cast<int32_t>(kDecimatorBlock));
  bool ok = out && coefficients && dec && !failed(a) &&
            nxdsp_sample_buffer_set(coefficients, hf, taps, static_cast<int32_t>(o)) == NXDSP_OK &&
            nxdsp_fir_decimate_init(dec, coefficients, static_cast<int32_t>(kDecimatorBlock)) == NXDSP_OK;
  nxdsp_status status;
  nxdsp_status_init(&status);
  for (uint32_t offset = 0; ok && offset < whole; offset += kDecimatorBlock) {
    nxdsp_filter_process(&dec->base, &status, input + offset, out + offset / o, kDecimatorBlock, 0);
    ok = status.code == 0;
  }
  nxdsp_scratch_pop(a, &area);
  if (!ok) return nullptr;
  if (output_length) *output_length = static_cast<int32_t>(out_count);
  return out;
}

int32_t nxdsp_sinc_decimate_to(nxdsp_allocator* a, float** buffer_out, int32_t* output_length, const float* input,
                               uint32_t length, uint32_t factor) {
  float* out = nxdsp_sinc_decimate(a, input, length, factor, output_length);
  if (buffer_out) *buffer_out = out;
  return NXDSP_OK;
}

int32_t nxdsp_sub_sampling_design_channel(nxdsp_allocator* a, const float* x, uint32_t length, int32_t design,
                                          uint32_t copy_length, uint32_t N, float** copy_out, float** filter_out,
                                          int32_t* start_out) {
  if (design < 2 || design > 4) return NXDSP_INVALID_ARGUMENT;
  if (!a || !x || !copy_out || !filter_out || !start_out) return NXDSP_INVALID_ARGUMENT;
  const uint32_t F = static_cast<uint32_t>(nxdsp_resampler_total_factor(design));
  int32_t decimated_length = 0;
  const float* decimated = nxdsp_sinc_decimate(a, x, length, F, &decimated_length);
  float* copy = alloc_floats(a, copy_length > 0 ? copy_length : 1, true);
  if (!copy || failed(a)) return NXDSP_NO_MEMORY;
  if (decimated && decimated_length > 10) {
    uint32_t available = static_cast<uint32_t>(decimated_length - 10);
    if (available > copy_length) available = copy_length;
    nxdsp_vec_copy(copy, decimated + 10, available);
  }
  *copy_out = copy;
  nxdsp_fir_state* complement = nullptr;
  int32_t complement_taps = 0;
  int32_t rc = complement_state(a, design, &complement, &complement_taps);
  if (rc != NXDSP_OK) return rc;
  float* filtered = alloc_floats(a, length > 0 ? length : 1, true);
  if (!filtered || failed(a)) return NXDSP_NO_MEMORY;
  rc = filter_through(a, complement, complement_taps, static_cast<int32_t>(kDecimatorBlock), x, filtered, length);
  if (rc != NXDSP_OK) return rc;
  const int32_t minimum_start = design == 3 ? nxdsp_resampler_delay(3) - nxdsp_resampler_delay(4) : 0;
  nxdsp_sub_sampling_cut_hp_filter(a, filter_out, start_out, N, filtered, length, minimum_start);
  return NXDSP_OK;
}
