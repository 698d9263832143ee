// Element-wise kernels, scalar helpers, packed taps and the fused-kernel dispatch.
#include "nxdsp/vec.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

// The kernel bodies arrive by textual inclusion under this namespace name, from which
// portable_kernels below takes its fused entries.
#define NXDSP_KERNEL_NS nxdsp_fused_portable
#include "nxdsp/fused_kernels.inc"
#undef NXDSP_KERNEL_NS

namespace {

// Alignment is lowered to that of one float, because the kernel pointers may start at any float;
// with the default 16 bytes the compiler could emit aligned loads that fault.
typedef float v4f __attribute__((vector_size(16), aligned(4)));

inline v4f load4(const float* p) { return *reinterpret_cast<const v4f*>(p); }
inline void store4(float* p, v4f v) { *reinterpret_cast<v4f*>(p) = v; }

// The convolver's multiply-accumulate over split spectra, in generic four-float vectors.
// The accumulator stays in registers across all pairs, so each pair costs four loads and
// four multiply-adds per vector of bins.
void spectrum_mac_portable(float* acc, const float* const* h, const float* const* x, int32_t m, int32_t pad,
                           bool set) {
  // Each spectrum is 2 * pad floats, real half first, so bin b has its imaginary part at pad + b.
  float* acc_im = acc + pad;
  const v4f zero = {0, 0, 0, 0};
  // Each pass covers eight bins, hence the rule that pad is a multiple of 8. With pad 12 the
  // second pass would store real parts of bins 12 to 15 over the first four imaginary ones.
  for (int32_t b = 0; b < pad; b += 8) {
    // With set, acc is not read and may be uninitialised; m = 0 then simply clears it.
    v4f r0 = set ? zero : load4(acc + b);
    v4f r1 = set ? zero : load4(acc + b + 4);
    v4f i0 = set ? zero : load4(acc_im + b);
    v4f i1 = set ? zero : load4(acc_im + b + 4);
    for (int32_t j = 0; j < m; ++j) {
      const float* hr = h[j] + b;
      const float* hi = h[j] + pad + b;
      const float* xr = x[j] + b;
      const float* xi = x[j] + pad + b;
      const v4f hr0 = load4(hr), hr1 = load4(hr + 4), hi0 = load4(hi), hi1 = load4(hi + 4);
      const v4f xr0 = load4(xr), xr1 = load4(xr + 4), xi0 = load4(xi), xi1 = load4(xi + 4);
      // Real parts take re*re - im*im, imaginary parts the two cross products: h = 1+2i and x =
      // 3+4i add -5 and 10.
      r0 += hr0 * xr0 - hi0 * xi0;
      r1 += hr1 * xr1 - hi1 * xi1;
      i0 += hr0 * xi0 + hi0 * xr0;
      i1 += hr1 * xi1 + hi1 * xr1;
    }
    store4(acc + b, r0);
    store4(acc + b + 4, r1);
    store4(acc_im + b, i0);
    store4(acc_im + b + 4, i1);
  }
}

// The entries are positional and must follow the member order of nxdsp_fused_kernels. fir_decimate
// and fir_interpolate have the same signature, so swapping them would still compile.
const nxdsp_fused_kernels portable_kernels = {
    nxdsp_fused_portable::vec_mac,        nxdsp_fused_portable::vec_scale_add,
    nxdsp_fused_portable::vec_ramp_add,   nxdsp_fused_portable::fir,
    nxdsp_fused_portable::fir_cells,      nxdsp_fused_portable::fir_lanes,
    nxdsp_fused_portable::fir_lanes_acc,
    nxdsp_fused_portable::fir_decimate,   nxdsp_fused_portable::fir_interpolate,
    nxdsp_fused_portable::biquad_cascade, spectrum_mac_portable,
    "portable",
};

}  // namespace

#if defined(__x86_64__)
// Declared outside the unnamed namespace and with extern, since a const object at namespace scope
// is otherwise private to its unit and the linker could not match the table.
extern const nxdsp_fused_kernels nxdsp_x86_fma_kernels;
#elif defined(__aarch64__)
extern const nxdsp_fused_kernels nxdsp_aarch64_neon_kernels;
#endif

namespace {

const nxdsp_fused_kernels* pick_kernels() {
#if defined(__x86_64__)
  // Loads the feature data that __builtin_cpu_supports reads. The pick may run during static
  // initialisation, before the runtime's own constructor has done this.
  __builtin_cpu_init();
  // Both features are required because the table's code is compiled for both; a CPU lacking either
  // could stop on an illegal instruction.
  if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("fma")) return &nxdsp_x86_fma_kernels;
#elif defined(__aarch64__)
  // Advanced SIMD and its fused multiply-adds are part of every AArch64 Linux system; the
  // pick still follows what the CPU reports, as on x86-64.
  if (getauxval(AT_HWCAP) & HWCAP_ASIMD) return &nxdsp_aarch64_neon_kernels;
#endif
  return &portable_kernels;
}

// This is 2^-23, the distance from 1 to the next larger float.
constexpr float kEpsilon = 1.1920929e-7f;

}  // namespace

const nxdsp_fused_kernels* nxdsp_get_fused_kernels() {
  // Picked on first use under the language's once-only initialisation guard: any number of
  // threads may come first at once, also during static initialisation of other units.
  static const nxdsp_fused_kernels* const picked = pick_kernels();
  return picked;
}

const nxdsp_fused_kernels* nxdsp_get_portable_kernels() { return &portable_kernels; }

// The comparison is strict, so just 1 and its lower neighbour 1 - 2^-24 pass; 1 + 2^-23 is exactly
// epsilon away and fails, as does NaN. The scaling functions below use this to skip the
// multiplication.
bool nxdsp_is_unity(float x) { return std::fabs(x - 1.0f) < kEpsilon; }

// --- complex ---------------------------------------------------------------------------

void nxdsp_cvec_mul(float* out, const float* a, const float* b, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    // All four parts are read before either is written, so out may be the same array as a or b. An
    // overlap shifted by some elements would still corrupt later inputs.
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    out[2 * k] = ar * br - ai * bi;
    out[2 * k + 1] = ar * bi + ai * br;
  }
}

// Unlike nxdsp_vec_mac this does not go through the kernel table, so products and sums are rounded
// separately.
void nxdsp_cvec_mac(float* acc, const float* a, const float* b, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    acc[2 * k] += ar * br - ai * bi;
    acc[2 * k + 1] += ar * bi + ai * br;
  }
}

void nxdsp_cvec_div(float* out, const float* a, const float* b, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    // Multiplies by the conjugate of b and divides by its squared magnitude: (1+2i) / (3+4i) =
    // (11+2i) / 25. A zero b gives NaN for finite a, and squaring can overflow or underflow for
    // extreme b.
    const float d = br * br + bi * bi;
    out[2 * k] = (ar * br + ai * bi) / d;
    out[2 * k + 1] = (ai * br - ar * bi) / d;
  }
}

void nxdsp_cvec_abs(float* out, const float* a, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const float re = a[2 * k], im = a[2 * k + 1];
    // The write at k never passes the pair being read at 2k, so out may be the start of a.
    out[k] = std::sqrt(re * re + im * im);
  }
}

// A real factor scales both parts alike, so the pairs are treated as 2 * count floats; count must
// stay below 2^31 for that product to fit.
void nxdsp_cvec_scale(float* a, uint32_t count, float x) { nxdsp_vec_scale(a, 2 * count, x); }

void nxdsp_cvec_add3(float* out, const float* a, const float* b, uint32_t count) {
  nxdsp_vec_add3(out, a, b, 2 * count);
}

// --- real ------------------------------------------------------------------------------

void nxdsp_vec_zero(float* dst, uint32_t count) {
  if (count) std::memset(dst, 0, sizeof(float) * count);
}

void nxdsp_vec_copy(float* dst, const float* src, uint32_t count) {
  // The count test keeps null pointers of empty arrays away from the library call, and memmove
  // allows overlapping ranges.
  if (count && dst != src) std::memmove(dst, src, sizeof(float) * count);
}

void nxdsp_vec_add(float* dst, const float* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) dst[i] += src[i];
}

void nxdsp_vec_add3(float* dst, const float* a, const float* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) dst[i] = a[i] + b[i];
}

void nxdsp_vec_sub(float* dst, const float* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) dst[i] -= src[i];
}

void nxdsp_vec_sub3(float* dst, const float* a, const float* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) dst[i] = a[i] - b[i];
}

void nxdsp_vec_mul(float* dst, const float* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) dst[i] *= src[i];
}

void nxdsp_vec_mul3(float* dst, const float* a, const float* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) dst[i] = a[i] * b[i];
}

void nxdsp_vec_mac(float* dst, const float* a, const float* b, uint32_t count) {
  nxdsp_get_fused_kernels()->vec_mac(dst, a, b, count);
}

void nxdsp_vec_scale(float* a, uint32_t count, float x) {
  // Unity gain leaves the samples bit for bit as they are, including when x is 1 - 2^-24.
  if (nxdsp_is_unity(x)) return;
  for (uint32_t i = 0; i < count; ++i) a[i] *= x;
}

void nxdsp_vec_scale_copy(float* dst, const float* src, uint32_t count, float x) {
  if (nxdsp_is_unity(x)) {
    nxdsp_vec_copy(dst, src, count);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) dst[i] = src[i] * x;
}

void nxdsp_vec_scale_add(float* dst, const float* src, uint32_t count, float x) {
  // For x exactly 1 the product is exact, so a plain add has the same rounding as the fused
  // kernel.
  if (nxdsp_is_unity(x)) {
    nxdsp_vec_add(dst, src, count);
    return;
  }
  nxdsp_get_fused_kernels()->vec_scale_add(dst, src, count, x);
}

void nxdsp_vec_offset(float* dst, const float* src, uint32_t count, float x) {
  for (uint32_t i = 0; i < count; ++i) dst[i] = src[i] + x;
}

void nxdsp_vec_clamp(float* dst, const float* src, uint32_t count, float lo, float hi) {
  for (uint32_t i = 0; i < count; ++i) {
    const float v = src[i];
    // NaN fails both comparisons and is passed on; nxdsp_vec_clamp_finite is the variant that
    // removes it.
    dst[i] = v < lo ? lo : (v > hi ? hi : v);
  }
}

void nxdsp_vec_clamp_finite(float* dst, const float* src, uint32_t count, float lo, float hi) {
  // Without branches, so that the loop vectorises: the bits of a sample whose exponent is
  // all ones (NaN, infinity) are masked to those of +0.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &src[i], sizeof bits);
    // The comparison yields 1 or 0, and subtracting it from 0u makes a mask of all ones (keep) or
    // zero (clear). Clamping follows, so a cleared sample becomes lo if lo is above 0.
    bits &= 0u - static_cast<uint32_t>((bits & 0x7f800000u) != 0x7f800000u);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    v = v < lo ? lo : v;
    dst[i] = v > hi ? hi : v;
  }
}

// The gain advances after each sample: g = 0, step = 0.25 and four samples use 0, 0.25, 0.5, 0.75.
// The caller's g is unchanged, so a following block must be started at 1.
void nxdsp_vec_ramp_copy(float* dst, const float* src, uint32_t count, float g, float step) {
  for (uint32_t i = 0; i < count; ++i) {
    dst[i] = src[i] * g;
    g += step;
  }
}

void nxdsp_vec_ramp_add(float* dst, const float* src, uint32_t count, float g, float step) {
  nxdsp_get_fused_kernels()->vec_ramp_add(dst, src, count, g, step);
}

void nxdsp_vec_reverse(float* a, uint32_t count) {
  // Without this, count - 1 would wrap for an empty array and the swaps would run far out of
  // bounds.
  if (count < 2) return;
  for (uint32_t i = 0, j = count - 1; i < j; ++i, --j) {
    const float t = a[i];
    a[i] = a[j];
    a[j] = t;
  }
}

uint32_t nxdsp_vec_abs_max_index(const float* a, uint32_t count, uint32_t* index) {
  uint32_t best = 0;
  // Starting below any magnitude lets a first sample of 0 win. The strict comparison keeps the
  // earliest of equal peaks and skips NaN; an empty or all-NaN array yields index 0, so callers
  // must tell the empty case apart themselves.
  float best_value = -1.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const float m = std::fabs(a[i]);
    if (m > best_value) {
      best_value = m;
      best = i;
    }
  }
  if (index) *index = best;
  return best;
}

void nxdsp_strided_copy(const float* src, float* dst, uint32_t count, uint32_t step, int32_t accumulate) {
  if (step == 0 || (accumulate != 0 && accumulate != 1)) return;
  // Here count is the span of src, not the number of copies: count 10 and step 4 read 0, 4 and 8.
  // The product is taken in 64 bits because in 32 it could wrap and the loop would continue.
  for (uint32_t k = 0; static_cast<uint64_t>(k) * step < count; ++k) {
    if (accumulate == 0) {
      dst[k] = src[static_cast<size_t>(k) * step];
    } else {
      dst[k] += src[static_cast<size_t>(k) * step];
    }
  }
}

void nxdsp_zero_stuff(const float* src, float* dst, uint32_t count, uint32_t factor) {
  if (factor == 0) return;
  // Runs from the last sample down so that expansion in place does not overwrite samples still to
  // be read: {1, 2} with factor 3 becomes {1, 0, 0, 2, 0, 0}. dst needs room for count * factor
  // samples.
  for (uint32_t i = count; i-- > 0;) {
    const float v = src[i];
    float* d = dst + static_cast<size_t>(i) * factor;
    for (uint32_t p = factor - 1; p > 0; --p) d[p] = 0.0f;
    d[0] = v;
  }
}

// --- scalar helpers --------------------------------------------------------------------

uint32_t nxdsp_next_pow2(uint32_t x) {
  // Subtracting 1 first keeps exact powers unchanged. The shifts then copy the top set bit into
  // all lower ones: 5 gives 4, then 7, then 8. For 0 and for values above 2^31 the result wraps to
  // 0.
  uint32_t v = x - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

// Rounds the exponent, not the value: 5 gives 2 and 6 gives 3, the switch lying near 5.66. x must
// be positive and finite.
int32_t nxdsp_log2_round(double x) { return static_cast<int32_t>(std::lround(std::log2(x))); }

// x & (x - 1) clears the lowest set bit, leaving nothing for a power of two. Zero would pass that
// test and is excluded first.
bool nxdsp_is_pow2(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

int32_t nxdsp_round_up(int32_t value, int32_t multiple) {
  if (multiple <= 0) return value;
  // For values from 0 up, adding multiple - 1 before the truncating division rounds up: 10 to a
  // multiple of 4 gives 13 / 4 = 3, then 12. The sum must fit in int32_t.
  return ((value + multiple - 1) / multiple) * multiple;
}

float nxdsp_lin_to_db(float x) {
  if (x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
  // Zero gives minus infinity, and 0.1 gives about -20.
  return 20.0f * std::log10(x);
}

float nxdsp_db_to_lin(float x) { return std::pow(10.0f, x / 20.0f); }

// --- packed taps -----------------------------------------------------------------------

namespace {

uint32_t float_bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float bits_float(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace

uint16_t nxdsp_half_from_float(float x) {
  const uint32_t b = float_bits(x);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  const uint32_t field = (b >> 23) & 0xffu;
  // Field 113 is 2^-14, the smallest normal half. Smaller inputs become signed zero; no half
  // subnormals are produced.
  if (field < 113) return sign;
  // Magnitudes from 65536 up, infinity and NaN all become the largest finite half, 65504, with the
  // sign kept.
  if (field > 142) return static_cast<uint16_t>(sign | 0x7bffu);
  // Subtracting 112 moves the exponent bias from 127 to 15, and the fraction is cut to 10 bits
  // without rounding. 1.0 has field 127 and encodes as 0x3c00.
  return static_cast<uint16_t>(sign | ((field - 112) << 10) | ((b & 0x7fffffu) >> 13));
}

uint16_t nxdsp_short_float_from_float(float x) {
  const uint32_t b = float_bits(x);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  const uint32_t field = (b >> 23) & 0xffu;
  const uint32_t mantissa = b & 0x7fffffu;
  if (field < 110) return sign;
  if (field > 135) return static_cast<uint16_t>(sign | 0x7bffu);
  // From 2^-6 up the code is normal, with 4 exponent bits of bias 7 and 11 fraction bits: 1.0 has
  // field 127, so e = 7 and the code is 0x3800.
  if (field >= 121) {
    uint32_t e = field - 120;
    uint32_t f = (mantissa + (1u << 11)) >> 12;  // 11 fraction bits, halves up
    // Rounding can carry out of the fraction: the float just below 2 gives f = 2048 with e = 7,
    // which must become f = 0 with e = 8.
    if (f == 2048) {
      f = 0;
      ++e;
    }
    // The carry can raise e from 15 to 16, which shifted by 11 would land in the sign bit.
    if (e > 15) return static_cast<uint16_t>(sign | 0x7bffu);
    return static_cast<uint16_t>(sign | (e << 11) | f);
  }
  // Subnormals: f x 2^-17 with the implicit one shifted in.
  const uint32_t full = mantissa | 0x800000u;
  // The value is full * 2^(field - 150); in units of 2^-17 that is full shifted right by 133 -
  // field. For 2^-10, field 117 gives shift 16 and f = 128.
  const uint32_t shift = 133 - field;  // 13 for field 120 .. 23 for field 110
  uint32_t f = field == 120 ? (full >> shift) : ((full + (1u << (shift - 1))) >> shift);
  if (f >= 2048) {
    // Rounded past the largest subnormal: the smallest normal.
    return static_cast<uint16_t>(sign | (1u << 11));
  }
  return static_cast<uint16_t>(sign | f);
}

float nxdsp_float_from_half(uint16_t v) {
  const uint32_t sign = static_cast<uint32_t>(v & 0x8000u) << 16;
  // Half subnormals decode to signed zero, matching the encoder, which makes none.
  if ((v & 0x7c00u) == 0) return bits_float(sign);
  // Exponent and fraction shift into float position together, then 112 is added to the exponent
  // field: 0x3c00 becomes 0x3f800000, which is 1.0. Exponent 31 gets no special meaning, so 0x7c00
  // decodes to 65536.
  return bits_float(sign | ((static_cast<uint32_t>(v & 0x7fffu) << 13) + 0x38000000u));
}

float nxdsp_float_from_short_float(uint16_t v) {
  const uint32_t e = (v >> 11) & 0xfu;
  const uint32_t f = v & 0x7ffu;
  // Exponent 0 has no implicit one, so code 1 is 2^-17; otherwise the bias is 7 and 0x3800 gives
  // 1.0. Both forms are exact in float.
  float magnitude = e == 0 ? std::ldexp(static_cast<float>(f), -17)
                           : std::ldexp(1.0f + static_cast<float>(f) / 2048.0f, static_cast<int>(e) - 7);
  return (v & 0x8000u) ? -magnitude : magnitude;
}

nxdsp_packed_encoder_fn nxdsp_packed_encoder(int32_t format) {
  switch (format) {
    case NXDSP_PACKED_IEEE: return nxdsp_half_from_float;
    case NXDSP_PACKED_ADI: return nxdsp_short_float_from_float;
    default: return nullptr;
  }
}

nxdsp_packed_decoder_fn nxdsp_packed_decoder(int32_t format) {
  switch (format) {
    case NXDSP_PACKED_IEEE: return nxdsp_float_from_half;
    case NXDSP_PACKED_ADI: return nxdsp_float_from_short_float;
    default: return nullptr;
  }
}

// --- other -----------------------------------------------------------------------------

uint32_t nxdsp_filter_process_chunked(nxdsp_filter* filter, const float* in, float* out, uint32_t count,
                                      uint32_t chunk) {
  if (!filter || count == 0) return NXDSP_OK;
  // A zero chunk would never advance the loop below. The earlier test wins, so an empty run
  // succeeds even with chunk 0.
  if (chunk == 0) return NXDSP_INVALID_ARGUMENT;
  nxdsp_status status;
  nxdsp_status_init(&status);
  uint32_t done = 0;
  while (done < count) {
    // The last piece takes what is left: count 10 with chunk 4 runs 4, 4 and 2.
    const uint32_t n = count - done < chunk ? count - done : chunk;
    nxdsp_filter_process(filter, &status, in + done, out + done, n, 0);
    // Stops at the first failing piece; output of the earlier pieces stays in out.
    if (status.code != 0) return status.code;
    done += n;
  }
  return NXDSP_OK;
}

int32_t nxdsp_split_tokens(const char* text, const char* delimiters, nxdsp_token_callback callback, void* user) {
  if (!text) return 0;
  if (!delimiters) delimiters = "";
  int32_t index = 0;
  const char* p = text;
  // The end of text must be tested before each strchr, because strchr also finds the terminating
  // zero and the skipping loop would run past the string.
  while (*p) {
    while (*p && std::strchr(delimiters, *p)) ++p;
    // Delimiters at the end of the text lead here and produce no empty token.
    if (!*p) break;
    const char* begin = p;
    while (*p && !std::strchr(delimiters, *p)) ++p;
    // The token is the range from begin up to p, not a terminated string. A null callback just
    // counts: "a,,b" split at commas gives 2.
    if (callback && callback(user, index, begin, p) < 0) return -1;
    ++index;
  }
  return index;
}
