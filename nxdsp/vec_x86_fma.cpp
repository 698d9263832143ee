// The kernel table compiled for x86-64 with AVX and FMA; picked only when the CPU has both.
//
// The element-wise kernels and the biquad cascade come from the shared source
// (fused_kernels.inc) compiled for this target; the convolver's spectrum
// multiply-accumulate uses fused multiply-adds, so it agrees with the portable one only to
// rounding. The FIR kernels are written here with
// 8-lane vectors: each pass keeps several independent accumulator chains in registers
// (many outputs per pass), so the multiply-add units stay busy instead of waiting on one
// chain's latency. Every output is still one chain of fused multiply-adds over the taps in
// ascending order, starting from +0, exactly as the portable reference sums it, so the
// bits are the same. Lanes past the end of the data are loaded and stored through masks
// and never touch memory outside the caller's arrays.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>  // before the target region: no standard code is compiled for AVX

#include "nxdsp/vec.h"

// Everything from here to the end of the variant is compiled for AVX and FMA.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx,fma")
#endif
#define NXDSP_KERNEL_NS nxdsp_fused_x86_fma
#include "nxdsp/fused_kernels.inc"
#undef NXDSP_KERNEL_NS

namespace nxdsp_fused_x86_fma {
namespace {

// Lane masks for the first n lanes: loadu of kMaskTable + 8 - n.
alignas(64) const int32_t kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

inline __m256i first_lanes(uint32_t n) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - n));
}

// Outputs per pass of the direct form and the decimator: eight chains of eight lanes.
constexpr uint32_t kChains = 8;
constexpr uint32_t kPass = 8 * kChains;

// One pass of `chains` 8-lane accumulators over unit-stride data: acc[k] lane l sums
// coefs[j] * x[q * j + 8k + l] ... with the data pointer of tap j given by `row(j)`. The
// last chain holds `tail` valid lanes (8 for a full pass); its loads and stores are masked
// so nothing past the data is read or written.
template <uint32_t kChainCount, bool kMasked, class Row>
inline void fir_pass(float* out, const float* coefs, uint32_t taps, Row row, uint32_t tail) {
  __m256 acc[kChainCount];
  for (uint32_t k = 0; k < kChainCount; ++k) acc[k] = _mm256_setzero_ps();
  const __m256i mask = kMasked ? first_lanes(tail) : _mm256_setzero_si256();
  for (uint32_t j = 0; j < taps; ++j) {
    const __m256 c = _mm256_broadcast_ss(coefs + j);
    const float* xj = row(j);
    for (uint32_t k = 0; k + 1 < kChainCount; ++k) acc[k] = _mm256_fmadd_ps(c, _mm256_loadu_ps(xj + 8 * k), acc[k]);
    const float* last = xj + 8 * (kChainCount - 1);
    const __m256 v = kMasked ? _mm256_maskload_ps(last, mask) : _mm256_loadu_ps(last);
    acc[kChainCount - 1] = _mm256_fmadd_ps(c, v, acc[kChainCount - 1]);
  }
  for (uint32_t k = 0; k + 1 < kChainCount; ++k) _mm256_storeu_ps(out + 8 * k, acc[k]);
  float* last = out + 8 * (kChainCount - 1);
  if (kMasked) {
    _mm256_maskstore_ps(last, mask, acc[kChainCount - 1]);
  } else {
    _mm256_storeu_ps(last, acc[kChainCount - 1]);
  }
}

// The outputs left after the full passes (fewer than kPass): as many chains as they need,
// the last one masked.
template <uint32_t kChainCount, class Row>
inline void fir_tail_chains(float* out, const float* coefs, uint32_t taps, Row row, uint32_t left) {
  if constexpr (kChainCount > 1) {
    if (left <= 8 * (kChainCount - 1)) {
      fir_tail_chains<kChainCount - 1>(out, coefs, taps, row, left);
      return;
    }
  }
  fir_pass<kChainCount, true>(out, coefs, taps, row, left - 8 * (kChainCount - 1));
}

template <class Row>
inline void fir_tail(float* out, const float* coefs, uint32_t taps, Row row, uint32_t left) {
  if (left > 0) fir_tail_chains<kChains>(out, coefs, taps, row, left);
}

}  // namespace

static void fir_avx(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t count) {
  uint32_t i = 0;
  for (; i + kPass <= count; i += kPass) {
    const float* xi = x + i;
    fir_pass<kChains, false>(out + i, coefs, taps, [xi](uint32_t j) { return xi + j; }, 8);
  }
  const float* xi = x + i;
  fir_tail(out + i, coefs, taps, [xi](uint32_t j) { return xi + j; }, count - i);
}

namespace {

// Several cells over one history: kCells cells of kVectors 8-lane chains each, so that a
// pass has six to nine chains in flight however few outputs one cell has. Each tap's data
// vectors are loaded once for all cells; each cell's coefficient is broadcast once for
// its chains. The last vector of every cell holds the lanes of `mask` (masked loads and
// stores: nothing past the history or the outputs is touched).
template <uint32_t kCells, uint32_t kVectors>
inline void cells_pass(float* const* out, const float* const* coefs, const float* x, uint32_t taps, __m256i mask) {
  __m256 acc[kCells][kVectors];
  const float* c[kCells];
  for (uint32_t n = 0; n < kCells; ++n) {
    c[n] = coefs[n];
    for (uint32_t k = 0; k < kVectors; ++k) acc[n][k] = _mm256_setzero_ps();
  }
  for (uint32_t j = 0; j < taps; ++j) {
    __m256 v[kVectors];
    for (uint32_t k = 0; k + 1 < kVectors; ++k) v[k] = _mm256_loadu_ps(x + j + 8 * k);
    v[kVectors - 1] = _mm256_maskload_ps(x + j + 8 * (kVectors - 1), mask);
    for (uint32_t n = 0; n < kCells; ++n) {
      const __m256 h = _mm256_broadcast_ss(c[n] + j);
      for (uint32_t k = 0; k < kVectors; ++k) acc[n][k] = _mm256_fmadd_ps(h, v[k], acc[n][k]);
    }
  }
  for (uint32_t n = 0; n < kCells; ++n) {
    for (uint32_t k = 0; k + 1 < kVectors; ++k) _mm256_storeu_ps(out[n] + 8 * k, acc[n][k]);
    _mm256_maskstore_ps(out[n] + 8 * (kVectors - 1), mask, acc[n][kVectors - 1]);
  }
}

template <uint32_t kVectors>
void fir_cells_of(float* const* out, const float* const* coefs, const float* x, uint32_t cells, uint32_t taps,
                  __m256i mask) {
  constexpr uint32_t kCells = kVectors == 3 ? 3 : kChains / kVectors;
  uint32_t n = 0;
  for (; n + kCells <= cells; n += kCells) cells_pass<kCells, kVectors>(out + n, coefs + n, x, taps, mask);
  if (n < cells) {
    with_count<kCells - 1>(cells - n, [&](auto left) {
      cells_pass<decltype(left)::value, kVectors>(out + n, coefs + n, x, taps, mask);
    });
  }
}

}  // namespace

// Up to 32 outputs per cell the cells share passes; from there on one cell's own passes
// have four or more chains.
static void fir_cells_avx(float* const* out, const float* const* coefs, const float* x, uint32_t cells,
                          uint32_t taps, uint32_t count) {
  if (cells == 0 || count == 0) return;
  const uint32_t vectors = (count + 7) / 8;
  if (vectors > 4 || cells == 1) {
    for (uint32_t n = 0; n < cells; ++n) fir_avx(out[n], coefs[n], x, taps, count);
    return;
  }
  const __m256i mask = first_lanes(count - 8 * (vectors - 1));
  switch (vectors) {
    case 1: fir_cells_of<1>(out, coefs, x, cells, taps, mask); break;
    case 2: fir_cells_of<2>(out, coefs, x, cells, taps, mask); break;
    case 3: fir_cells_of<3>(out, coefs, x, cells, taps, mask); break;
    default: fir_cells_of<4>(out, coefs, x, cells, taps, mask); break;
  }
}

namespace {

// Cells in lanes: a pass takes kGroups groups of kOutputs outputs each, one 8-lane chain
// per group and output (eight or more chains in flight). The taps go two at a time: of a
// history, the kOutputs + 1 samples the two taps' outputs read are one broadcast each
// (output i reads sample i at the first tap and i + 1 at the second), shared by the kShare
// groups over that history (x[p] is the history of groups p * kShare ..); each group's
// interleaved coefficients of a tap are one load. Every chain still takes its taps one
// after the other in ascending order.
template <uint32_t kGroups, uint32_t kOutputs, uint32_t kShare, uint32_t kTaps>
[[gnu::always_inline]] inline void lanes_step(__m256 (&acc)[kGroups][kOutputs], const float* const (&h)[kGroups],
                                              const float* const (&xs)[kGroups / kShare], size_t j) {
#pragma GCC unroll 16
  for (uint32_t p = 0; p < kGroups / kShare; ++p) {
    __m256 v[kOutputs + kTaps - 1];
#pragma GCC unroll 16
    for (uint32_t i = 0; i < kOutputs + kTaps - 1; ++i) v[i] = _mm256_broadcast_ss(xs[p] + j + i);
#pragma GCC unroll 16
    for (uint32_t s = 0; s < kShare; ++s) {
      const uint32_t g = p * kShare + s;
#pragma GCC unroll 2
      for (uint32_t t = 0; t < kTaps; ++t) {
        const __m256 c = _mm256_loadu_ps(h[g] + 8 * (j + t));
#pragma GCC unroll 16
        for (uint32_t i = 0; i < kOutputs; ++i) acc[g][i] = _mm256_fmadd_ps(c, v[i + t], acc[g][i]);
      }
    }
  }
}

// A pass of its own (not inlined into the dispatch around it), its loops over groups and
// outputs unrolled, so that the compiler keeps every chain in a register.
template <uint32_t kGroups, uint32_t kOutputs, uint32_t kShare, bool kCarry = false>
[[gnu::noinline]] void lanes_pass(float* out, uint32_t out_stride, const float* const* lanes, const float* const* x,
                                  uint32_t taps) {
  constexpr uint32_t kHistories = kGroups / kShare;
  __m256 acc[kGroups][kOutputs];
  const float* h[kGroups];
  const float* xs[kHistories];
#pragma GCC unroll 16
  for (uint32_t g = 0; g < kGroups; ++g) {
    h[g] = lanes[g];
#pragma GCC unroll 16
    for (uint32_t i = 0; i < kOutputs; ++i)
      acc[g][i] = kCarry ? _mm256_loadu_ps(out + g * out_stride + 8 * i) : _mm256_setzero_ps();
  }
#pragma GCC unroll 16
  for (uint32_t p = 0; p < kHistories; ++p) xs[p] = x[p];
  size_t j = 0;
  for (; j + 2 <= taps; j += 2) lanes_step<kGroups, kOutputs, kShare, 2>(acc, h, xs, j);
  if (j < taps) lanes_step<kGroups, kOutputs, kShare, 1>(acc, h, xs, j);
#pragma GCC unroll 16
  for (uint32_t g = 0; g < kGroups; ++g) {
#pragma GCC unroll 16
    for (uint32_t i = 0; i < kOutputs; ++i) _mm256_storeu_ps(out + g * out_stride + 8 * i, acc[g][i]);
  }
}

// Eight or more chains a pass.
struct LaneGroups {
  template <uint32_t kOutputs>
  static constexpr uint32_t of = (8 + kOutputs - 1) / kOutputs;
};

}  // namespace

static void fir_lanes_avx(float* out, const float* const* lanes, const float* const* x, uint32_t groups,
                          uint32_t taps, uint32_t count) {
  const uint32_t stride = 8 * count;
  for_lane_passes<LaneGroups>(x, groups, count, [&](auto outputs, auto n, auto share, uint32_t i0, uint32_t g0) {
    constexpr uint32_t kShare = decltype(share)::value, kN = decltype(n)::value;
    const float* xg[kN / kShare];
    for (uint32_t p = 0; p < kN / kShare; ++p) xg[p] = x[g0 + p * kShare] + i0;
    lanes_pass<kN, decltype(outputs)::value, kShare>(out + static_cast<size_t>(g0) * stride + 8 * i0, stride,
                                                     lanes + g0, xg, taps);
  });
}

static void fir_lanes_acc_avx(float* acc, uint32_t stride, const float* const* lanes, const float* const* x,
                              uint32_t groups, uint32_t taps, uint32_t count) {
  for_lane_passes<LaneGroups>(x, groups, count, [&](auto outputs, auto n, auto share, uint32_t i0, uint32_t g0) {
    constexpr uint32_t kShare = decltype(share)::value, kN = decltype(n)::value;
    const float* xg[kN / kShare];
    for (uint32_t p = 0; p < kN / kShare; ++p) xg[p] = x[g0 + p * kShare] + i0;
    lanes_pass<kN, decltype(outputs)::value, kShare, true>(acc + static_cast<size_t>(g0) * stride + 8 * i0, stride,
                                                           lanes + g0, xg, taps);
  });
}

namespace {

// Decimation reads x[m * factor + j]: strided across outputs. The input is first split
// into its factor phases, phase r holding x[n * factor + r], so that for tap
// j = q * factor + r the outputs m .. m + 7 read phase r at n = m + q .. m + q + 7,
// contiguously. The split goes through a buffer on the stack, a chunk of outputs at a
// time.
constexpr uint32_t kPhaseBufferFloats = 4096;

template <uint32_t kFactor>
inline void split_phases(float* __restrict phases, uint32_t stride, const float* __restrict x, uint32_t first,
                         uint32_t count, uint32_t valid, uint32_t factor_runtime) {
  const uint32_t factor = kFactor ? kFactor : factor_runtime;
  // n runs over first .. first + count - 1; x indices from `valid` on lie past the data
  // (they feed only lanes beyond the last output) and read as 0. The samples wholly inside
  // the data go first, in a loop without tests.
  const uint64_t whole_end = valid / factor;  // n below this has all its phases inside
  uint32_t whole = 0;
  if (whole_end > first) whole = whole_end - first < count ? static_cast<uint32_t>(whole_end - first) : count;
  const float* xs = x + static_cast<size_t>(first) * factor;
  for (uint32_t r = 0; r < factor; ++r) {
    float* dst = phases + static_cast<size_t>(r) * stride;
    for (uint32_t n = 0; n < whole; ++n) dst[n] = xs[static_cast<size_t>(n) * factor + r];
  }
  for (uint32_t n = whole; n < count; ++n) {
    const uint64_t base = static_cast<uint64_t>(first + n) * factor;
    for (uint32_t r = 0; r < factor; ++r) phases[r * stride + n] = base + r < valid ? x[base + r] : 0.0f;
  }
}

void decimate_chunked(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t factor,
                      uint32_t count_out, uint32_t chunk) {
  alignas(32) float phases[kPhaseBufferFloats];
  const uint32_t span = (taps + factor - 1) / factor;  // phase samples one output reaches
  const uint64_t valid = count_out ? static_cast<uint64_t>(count_out - 1) * factor + taps : 0;
  for (uint32_t m0 = 0; m0 < count_out; m0 += chunk) {
    const uint32_t n_out = count_out - m0 < chunk ? count_out - m0 : chunk;
    // Phase samples for outputs m0 .. m0 + n_out - 1, rounded up to whole lanes.
    const uint32_t n_lanes = (n_out + 7) & ~7u;
    const uint32_t stride = n_lanes + span;
    const uint32_t valid32 = static_cast<uint32_t>(valid);
    switch (factor) {
      case 2: split_phases<2>(phases, stride, x, m0, stride, valid32, factor); break;
      case 4: split_phases<4>(phases, stride, x, m0, stride, valid32, factor); break;
      default: split_phases<0>(phases, stride, x, m0, stride, valid32, factor); break;
    }
    // factor is a power of two: tap j is phase j & (factor - 1), offset j >> shift.
    const uint32_t phase_mask = factor - 1;
    const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(factor));
    const float* base_ptr = phases;
    auto row_at = [base_ptr, stride, phase_mask, shift](uint32_t base) {
      return [base_ptr, stride, phase_mask, shift, base](uint32_t j) {
        return base_ptr + (j & phase_mask) * stride + base + (j >> shift);
      };
    };
    uint32_t m = 0;
    for (; m + kPass <= n_out; m += kPass) fir_pass<kChains, false>(out + m0 + m, coefs, taps, row_at(m), 8);
    fir_tail(out + m0 + m, coefs, taps, row_at(m), n_out - m);
  }
}

}  // namespace

static void fir_decimate_avx(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t factor,
                             uint32_t count_out) {
  if (factor == 0 || count_out == 0) return;
  if (factor == 1) {
    fir_avx(out, coefs, x, taps, count_out);
    return;
  }
  if ((factor & (factor - 1)) != 0) {
    // The decimator takes powers of two only; anything else goes the four-output way.
    fir_decimate(out, coefs, x, taps, factor, count_out);
    return;
  }
  // The largest chunk of outputs (whole passes) whose phases fit the buffer.
  const uint64_t span = (static_cast<uint64_t>(taps) + factor - 1) / factor;
  const uint64_t per_phase = kPhaseBufferFloats / factor;
  if (per_phase >= span + kPass) {
    uint32_t chunk = static_cast<uint32_t>((per_phase - span) / kPass * kPass);
    decimate_chunked(out, coefs, x, taps, factor, count_out, chunk);
    return;
  }
  // Filters too long for the buffer go the four-output way.
  fir_decimate(out, coefs, x, taps, factor, count_out);
}

namespace {

// Interpolation: out[m * factor + p] = sum_j coefs[j * factor + factor - 1 - p] x[m + j].
// A pass takes kPhases phases p0 .. p0 + kPhases - 1 over 8 * kBlocks consecutive inputs:
// each tap's data vectors are loaded once and used by every phase of the group.
template <uint32_t kPhases, uint32_t kBlocks>
inline void interpolate_pass(__m256 (&acc)[kPhases][kBlocks], const float* coefs, const float* x, uint32_t sub_taps,
                             uint32_t factor, uint32_t p0, uint32_t valid) {
  for (uint32_t p = 0; p < kPhases; ++p) {
    for (uint32_t k = 0; k < kBlocks; ++k) acc[p][k] = _mm256_setzero_ps();
  }
  const bool masked = valid < 8 * kBlocks;
  const float* c = coefs + factor - 1 - p0;
  for (uint32_t j = 0; j < sub_taps; ++j) {
    __m256 v[kBlocks];
    for (uint32_t k = 0; k < kBlocks; ++k) {
      if (masked) {
        const uint32_t lanes = valid > 8 * k ? (valid - 8 * k < 8 ? valid - 8 * k : 8) : 0;
        v[k] = _mm256_maskload_ps(x + j + 8 * k, first_lanes(lanes));
      } else {
        v[k] = _mm256_loadu_ps(x + j + 8 * k);
      }
    }
    const float* cj = c + static_cast<size_t>(j) * factor;
    for (uint32_t p = 0; p < kPhases; ++p) {
      const __m256 h = _mm256_broadcast_ss(cj - p);
      for (uint32_t k = 0; k < kBlocks; ++k) acc[p][k] = _mm256_fmadd_ps(h, v[k], acc[p][k]);
    }
  }
}

// Writes acc[p][k] lane l to out[(8k + l) * factor + p0 + p] for the first `valid` inputs.
template <uint32_t kPhases, uint32_t kBlocks>
inline void scatter_phases(float* out, __m256 (&acc)[kPhases][kBlocks], uint32_t factor, uint32_t p0,
                           uint32_t valid) {
  alignas(32) float lanes[8];
  for (uint32_t p = 0; p < kPhases; ++p) {
    for (uint32_t k = 0; k < kBlocks; ++k) {
      _mm256_store_ps(lanes, acc[p][k]);
      for (uint32_t l = 0; l < 8 && 8 * k + l < valid; ++l) out[(8 * k + l) * factor + p0 + p] = lanes[l];
    }
  }
}

// Four phases: a 4 x 8 transpose gives, per input, its four phase outputs side by side.
template <uint32_t kBlocks>
inline void store_four_phases(float* out, __m256 (&acc)[4][kBlocks], uint32_t factor, uint32_t p0) {
  for (uint32_t k = 0; k < kBlocks; ++k) {
    const __m256 t0 = _mm256_unpacklo_ps(acc[0][k], acc[1][k]);
    const __m256 t1 = _mm256_unpackhi_ps(acc[0][k], acc[1][k]);
    const __m256 t2 = _mm256_unpacklo_ps(acc[2][k], acc[3][k]);
    const __m256 t3 = _mm256_unpackhi_ps(acc[2][k], acc[3][k]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);  // inputs 0 | 4
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xee);  // inputs 1 | 5
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);  // inputs 2 | 6
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xee);  // inputs 3 | 7
    float* o = out + static_cast<size_t>(8 * k) * factor + p0;
    if (factor == 4) {
      _mm256_storeu_ps(o, _mm256_permute2f128_ps(u0, u1, 0x20));
      _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
      _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
      _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
    } else {
      const __m256 rows[4] = {u0, u1, u2, u3};
      for (uint32_t r = 0; r < 4; ++r) {
        _mm_storeu_ps(o + static_cast<size_t>(r) * factor, _mm256_castps256_ps128(rows[r]));
        _mm_storeu_ps(o + static_cast<size_t>(r + 4) * factor, _mm256_extractf128_ps(rows[r], 1));
      }
    }
  }
}

// Two phases of factor 2: interleave the two phase vectors.
template <uint32_t kBlocks>
inline void store_two_phases(float* out, __m256 (&acc)[2][kBlocks]) {
  for (uint32_t k = 0; k < kBlocks; ++k) {
    const __m256 lo = _mm256_unpacklo_ps(acc[0][k], acc[1][k]);  // inputs 0, 1 | 4, 5
    const __m256 hi = _mm256_unpackhi_ps(acc[0][k], acc[1][k]);  // inputs 2, 3 | 6, 7
    float* o = out + 16 * k;
    _mm256_storeu_ps(o, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
}

template <uint32_t kPhases, uint32_t kBlocks>
void interpolate_group(float* out, const float* coefs, const float* x, uint32_t sub_taps, uint32_t factor,
                       uint32_t p0, uint32_t count_in) {
  constexpr uint32_t kInputs = 8 * kBlocks;
  __m256 acc[kPhases][kBlocks];
  uint32_t m = 0;
  for (; m + kInputs <= count_in; m += kInputs) {
    interpolate_pass<kPhases, kBlocks>(acc, coefs, x + m, sub_taps, factor, p0, kInputs);
    float* o = out + static_cast<size_t>(m) * factor;
    if constexpr (kPhases == 4) {
      store_four_phases<kBlocks>(o, acc, factor, p0);
    } else if constexpr (kPhases == 2) {
      if (factor == 2) {
        store_two_phases<kBlocks>(o, acc);
      } else {
        scatter_phases<kPhases, kBlocks>(o, acc, factor, p0, kInputs);
      }
    } else {
      scatter_phases<kPhases, kBlocks>(o, acc, factor, p0, kInputs);
    }
  }
  if (m < count_in) {
    interpolate_pass<kPhases, kBlocks>(acc, coefs, x + m, sub_taps, factor, p0, count_in - m);
    scatter_phases<kPhases, kBlocks>(out + static_cast<size_t>(m) * factor, acc, factor, p0, count_in - m);
  }
}

}  // namespace

static void fir_interpolate_avx(float* out, const float* coefs, const float* x, uint32_t sub_taps, uint32_t factor,
                                uint32_t count_in) {
  if (factor == 0 || count_in == 0) return;
  uint32_t p = 0;
  for (; p + 4 <= factor; p += 4) interpolate_group<4, 2>(out, coefs, x, sub_taps, factor, p, count_in);
  for (; p + 2 <= factor; p += 2) interpolate_group<2, 4>(out, coefs, x, sub_taps, factor, p, count_in);
  for (; p < factor; ++p) interpolate_group<1, 8>(out, coefs, x, sub_taps, factor, p, count_in);
}

// The convolver's multiply-accumulate: two bin vectors at a time, two independent chains
// each, enough work in flight to hide the multiply-add latency.
static void spectrum_mac_avx(float* acc, const float* const* h, const float* const* x, int32_t m, int32_t pad,
                             bool set) {
  float* acc_im = acc + pad;
  int32_t b = 0;
  for (; b + 16 <= pad; b += 16) {
    __m256 r0 = set ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + b);
    __m256 r1 = set ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + b + 8);
    __m256 i0 = set ? _mm256_setzero_ps() : _mm256_loadu_ps(acc_im + b);
    __m256 i1 = set ? _mm256_setzero_ps() : _mm256_loadu_ps(acc_im + b + 8);
    for (int32_t j = 0; j < m; ++j) {
      const float* hp = h[j] + b;
      const float* xp = x[j] + b;
      const __m256 hr0 = _mm256_loadu_ps(hp), hr1 = _mm256_loadu_ps(hp + 8);
      const __m256 hi0 = _mm256_loadu_ps(hp + pad), hi1 = _mm256_loadu_ps(hp + pad + 8);
      const __m256 xr0 = _mm256_loadu_ps(xp), xr1 = _mm256_loadu_ps(xp + 8);
      const __m256 xi0 = _mm256_loadu_ps(xp + pad), xi1 = _mm256_loadu_ps(xp + pad + 8);
      r0 = _mm256_fmadd_ps(hr0, xr0, r0);
      r1 = _mm256_fmadd_ps(hr1, xr1, r1);
      i0 = _mm256_fmadd_ps(hr0, xi0, i0);
      i1 = _mm256_fmadd_ps(hr1, xi1, i1);
      r0 = _mm256_fnmadd_ps(hi0, xi0, r0);
      r1 = _mm256_fnmadd_ps(hi1, xi1, r1);
      i0 = _mm256_fmadd_ps(hi0, xr0, i0);
      i1 = _mm256_fmadd_ps(hi1, xr1, i1);
    }
    _mm256_storeu_ps(acc + b, r0);
    _mm256_storeu_ps(acc + b + 8, r1);
    _mm256_storeu_ps(acc_im + b, i0);
    _mm256_storeu_ps(acc_im + b + 8, i1);
  }
  for (; b < pad; b += 8) {
    __m256 r = set ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + b);
    __m256 i = set ? _mm256_setzero_ps() : _mm256_loadu_ps(acc_im + b);
    for (int32_t j = 0; j < m; ++j) {
      const float* hp = h[j] + b;
      const float* xp = x[j] + b;
      const __m256 hr = _mm256_loadu_ps(hp), hi = _mm256_loadu_ps(hp + pad);
      const __m256 xr = _mm256_loadu_ps(xp), xi = _mm256_loadu_ps(xp + pad);
      r = _mm256_fmadd_ps(hr, xr, r);
      i = _mm256_fmadd_ps(hr, xi, i);
      r = _mm256_fnmadd_ps(hi, xi, r);
      i = _mm256_fmadd_ps(hi, xr, i);
    }
    _mm256_storeu_ps(acc + b, r);
    _mm256_storeu_ps(acc_im + b, i);
  }
}

}  // namespace nxdsp_fused_x86_fma
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

extern const nxdsp_fused_kernels nxdsp_x86_fma_kernels = {
    nxdsp_fused_x86_fma::vec_mac,          nxdsp_fused_x86_fma::vec_scale_add,
    nxdsp_fused_x86_fma::vec_ramp_add,     nxdsp_fused_x86_fma::fir_avx,
    nxdsp_fused_x86_fma::fir_cells_avx,    nxdsp_fused_x86_fma::fir_lanes_avx,
    nxdsp_fused_x86_fma::fir_lanes_acc_avx,
    nxdsp_fused_x86_fma::fir_decimate_avx,
    nxdsp_fused_x86_fma::fir_interpolate_avx,
    nxdsp_fused_x86_fma::biquad_cascade,   nxdsp_fused_x86_fma::spectrum_mac_avx,
    "x86-64 AVX FMA",
};
#endif
