// The kernel table written for 64-bit ARM with NEON; picked when the CPU reports Advanced
// SIMD (every AArch64 Linux system does).
//
// The gain ramp and the biquad cascade come from the shared source (fused_kernels.inc),
// whose __builtin_fmaf is a single fmadd here. The element-wise multiply-adds and the FIR
// kernels are written with 4-lane vectors and fused multiply-add instructions: each pass
// keeps several independent accumulator chains in registers, so the multiply-add units
// are not left waiting on one chain's latency. Every output is still one chain of fused
// multiply-adds over the taps in ascending order, starting from +0, exactly as the
// portable reference sums it, so the bits are the same. NEON has no masked loads: outputs
// that do not fill a whole vector are summed one at a time, in the same order (or, in the
// multi-cell pass, by a last vector that overlaps the one before), so no load reaches past
// the caller's arrays. The convolver's spectrum multiply-accumulate uses
// fused multiply-adds, in the order the x86-64 variant uses, so it agrees with the
// portable one only to rounding.
#if defined(__aarch64__)
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "nxdsp/vec.h"

#define NXDSP_KERNEL_NS nxdsp_fused_aarch64_neon
#include "nxdsp/fused_kernels.inc"
#undef NXDSP_KERNEL_NS

namespace nxdsp_fused_aarch64_neon {
namespace {

// Outputs per pass of the direct form and the decimator: eight chains of four lanes.
constexpr uint32_t kChains = 8;
constexpr uint32_t kPass = 4 * kChains;

void vec_mac_neon(float* dst, const float* a, const float* b, uint32_t count) {
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const float32x4_t d0 = vfmaq_f32(vld1q_f32(dst + i), vld1q_f32(a + i), vld1q_f32(b + i));
    const float32x4_t d1 = vfmaq_f32(vld1q_f32(dst + i + 4), vld1q_f32(a + i + 4), vld1q_f32(b + i + 4));
    vst1q_f32(dst + i, d0);
    vst1q_f32(dst + i + 4, d1);
  }
  for (; i < count; ++i) dst[i] = __builtin_fmaf(a[i], b[i], dst[i]);
}

void vec_scale_add_neon(float* dst, const float* src, uint32_t count, float x) {
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const float32x4_t d0 = vfmaq_n_f32(vld1q_f32(dst + i), vld1q_f32(src + i), x);
    const float32x4_t d1 = vfmaq_n_f32(vld1q_f32(dst + i + 4), vld1q_f32(src + i + 4), x);
    vst1q_f32(dst + i, d0);
    vst1q_f32(dst + i + 4, d1);
  }
  for (; i < count; ++i) dst[i] = __builtin_fmaf(src[i], x, dst[i]);
}

// One pass of `kChainCount` 4-lane accumulators: acc[k] lane l sums coefs[j] * row(j)[4k + l]
// over the taps.
template <uint32_t kChainCount, class Row>
inline void fir_pass(float* out, const float* coefs, uint32_t taps, Row row) {
  float32x4_t acc[kChainCount];
  for (uint32_t k = 0; k < kChainCount; ++k) acc[k] = vdupq_n_f32(0.0f);
  for (uint32_t j = 0; j < taps; ++j) {
    const float32x4_t c = vld1q_dup_f32(coefs + j);
    const float* xj = row(j);
    for (uint32_t k = 0; k < kChainCount; ++k) acc[k] = vfmaq_f32(acc[k], c, vld1q_f32(xj + 4 * k));
  }
  for (uint32_t k = 0; k < kChainCount; ++k) vst1q_f32(out + 4 * k, acc[k]);
}

// The outputs left after the full passes (fewer than kPass): as many whole chains as they
// fill, then the last one to three outputs one by one.
template <uint32_t kChainCount, class Row>
inline void fir_tail_chains(float* out, const float* coefs, uint32_t taps, Row row, uint32_t chains) {
  if constexpr (kChainCount > 1) {
    if (chains < kChainCount) {
      fir_tail_chains<kChainCount - 1>(out, coefs, taps, row, chains);
      return;
    }
  }
  fir_pass<kChainCount>(out, coefs, taps, row);
}

template <class Row>
inline void fir_tail(float* out, const float* coefs, uint32_t taps, Row row, uint32_t left) {
  const uint32_t chains = left / 4;
  if (chains > 0) fir_tail_chains<kChains - 1>(out, coefs, taps, row, chains);
  for (uint32_t l = 4 * chains; l < left; ++l) {
    float a = 0.0f;
    for (uint32_t j = 0; j < taps; ++j) a = __builtin_fmaf(coefs[j], row(j)[l], a);
    out[l] = a;
  }
}

void fir_neon(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t count) {
  uint32_t i = 0;
  for (; i + kPass <= count; i += kPass) {
    const float* xi = x + i;
    fir_pass<kChains>(out + i, coefs, taps, [xi](uint32_t j) { return xi + j; });
  }
  const float* xi = x + i;
  fir_tail(out + i, coefs, taps, [xi](uint32_t j) { return xi + j; }, count - i);
}

// Several cells over one history, each tap's data loaded once for all cells of a pass.
// kCells cells of kVectors 4-lane chains: the last vector of a cell ends at its last
// output (`last` = count - 4), overlapping the one before when count is not a multiple of
// four; the overlapped outputs are summed twice by the same chain and so stored twice
// with the same bits, and no load reaches past the history.
template <uint32_t kCells, uint32_t kVectors>
inline void cells_pass(float* const* out, const float* const* coefs, const float* x, uint32_t taps, uint32_t last) {
  float32x4_t acc[kCells][kVectors];
  const float* c[kCells];
  for (uint32_t n = 0; n < kCells; ++n) {
    c[n] = coefs[n];
    for (uint32_t k = 0; k < kVectors; ++k) acc[n][k] = vdupq_n_f32(0.0f);
  }
  for (uint32_t j = 0; j < taps; ++j) {
    float32x4_t v[kVectors];
    for (uint32_t k = 0; k + 1 < kVectors; ++k) v[k] = vld1q_f32(x + j + 4 * k);
    v[kVectors - 1] = vld1q_f32(x + j + last);
    for (uint32_t n = 0; n < kCells; ++n) {
      const float32x4_t h = vld1q_dup_f32(c[n] + j);
      for (uint32_t k = 0; k < kVectors; ++k) acc[n][k] = vfmaq_f32(acc[n][k], h, v[k]);
    }
  }
  for (uint32_t n = 0; n < kCells; ++n) {
    for (uint32_t k = 0; k + 1 < kVectors; ++k) vst1q_f32(out[n] + 4 * k, acc[n][k]);
    vst1q_f32(out[n] + last, acc[n][kVectors - 1]);
  }
}

// Fewer than four outputs: one scalar chain per output and cell.
template <uint32_t kCells, uint32_t kOutputs>
inline void cells_pass_scalar(float* const* out, const float* const* coefs, const float* x, uint32_t taps) {
  float acc[kCells][kOutputs];
  const float* c[kCells];
  for (uint32_t n = 0; n < kCells; ++n) {
    c[n] = coefs[n];
    for (uint32_t k = 0; k < kOutputs; ++k) acc[n][k] = 0.0f;
  }
  for (uint32_t j = 0; j < taps; ++j) {
    float v[kOutputs];
    for (uint32_t k = 0; k < kOutputs; ++k) v[k] = x[j + k];
    for (uint32_t n = 0; n < kCells; ++n) {
      const float h = c[n][j];
      for (uint32_t k = 0; k < kOutputs; ++k) acc[n][k] = __builtin_fmaf(h, v[k], acc[n][k]);
    }
  }
  for (uint32_t n = 0; n < kCells; ++n) {
    for (uint32_t k = 0; k < kOutputs; ++k) out[n][k] = acc[n][k];
  }
}

// One pass of kCells cells: vectors of four outputs (kVectors > 0) or kOutputs scalar chains.
template <uint32_t kCells, uint32_t kVectors, uint32_t kOutputs>
inline void cells_any(float* const* out, const float* const* coefs, const float* x, uint32_t taps, uint32_t last) {
  if constexpr (kVectors > 0) {
    cells_pass<kCells, kVectors>(out, coefs, x, taps, last);
  } else {
    cells_pass_scalar<kCells, kOutputs>(out, coefs, x, taps);
  }
}

template <uint32_t kVectors, uint32_t kOutputs>
void fir_cells_of(float* const* out, const float* const* coefs, const float* x, uint32_t cells, uint32_t taps,
                  uint32_t last) {
  // Eight to twelve chains a pass (32 vector registers).
  constexpr uint32_t kCells = kVectors == 0 ? (kOutputs == 1 ? 8 : 4) : (kVectors == 3 ? 3 : 8 / kVectors);
  uint32_t n = 0;
  for (; n + kCells <= cells; n += kCells) cells_any<kCells, kVectors, kOutputs>(out + n, coefs + n, x, taps, last);
  if (n < cells) {
    with_count<kCells - 1>(cells - n, [&](auto left) {
      cells_any<decltype(left)::value, kVectors, kOutputs>(out + n, coefs + n, x, taps, last);
    });
  }
}

// Up to 16 outputs per cell the cells share passes; from there on one cell's own passes
// have four or more chains.
void fir_cells_neon(float* const* out, const float* const* coefs, const float* x, uint32_t cells, uint32_t taps,
                    uint32_t count) {
  if (cells == 0 || count == 0) return;
  const uint32_t vectors = (count + 3) / 4;
  if (vectors > 4 || cells == 1) {
    for (uint32_t n = 0; n < cells; ++n) fir_neon(out[n], coefs[n], x, taps, count);
    return;
  }
  const uint32_t last = count - 4;  // wraps below four outputs, where it is not used
  switch (count) {
    case 1: fir_cells_of<0, 1>(out, coefs, x, cells, taps, last); break;
    case 2: fir_cells_of<0, 2>(out, coefs, x, cells, taps, last); break;
    case 3: fir_cells_of<0, 3>(out, coefs, x, cells, taps, last); break;
    default:
      switch (vectors) {
        case 1: fir_cells_of<1, 0>(out, coefs, x, cells, taps, last); break;
        case 2: fir_cells_of<2, 0>(out, coefs, x, cells, taps, last); break;
        case 3: fir_cells_of<3, 0>(out, coefs, x, cells, taps, last); break;
        default: fir_cells_of<4, 0>(out, coefs, x, cells, taps, last); break;
      }
      break;
  }
}

// Cells in lanes: a pass takes kGroups groups of kOutputs outputs each, two 4-lane chains
// per group and output (the group's eight cells). The taps go two at a time: of a
// history, the kOutputs + 1 samples the two taps' outputs read are one broadcast each
// (output i reads sample i at the first tap and i + 1 at the second), shared by the kShare
// groups over that history (x[p] is the history of groups p * kShare ..); each group's
// interleaved coefficients of a tap are two loads. Every chain still takes its taps one
// after the other in ascending order.
template <uint32_t kGroups, uint32_t kOutputs, uint32_t kShare, uint32_t kTaps>
[[gnu::always_inline]] inline void lanes_step(float32x4_t (&acc)[kGroups][kOutputs][2],
                                              const float* const (&h)[kGroups],
                                              const float* const (&xs)[kGroups / kShare], size_t j) {
#pragma GCC unroll 16
  for (uint32_t p = 0; p < kGroups / kShare; ++p) {
    float32x4_t v[kOutputs + kTaps - 1];
#pragma GCC unroll 16
    for (uint32_t i = 0; i < kOutputs + kTaps - 1; ++i) v[i] = vld1q_dup_f32(xs[p] + j + i);
#pragma GCC unroll 16
    for (uint32_t s = 0; s < kShare; ++s) {
      const uint32_t g = p * kShare + s;
#pragma GCC unroll 2
      for (uint32_t t = 0; t < kTaps; ++t) {
        const float32x4_t c0 = vld1q_f32(h[g] + 8 * (j + t)), c1 = vld1q_f32(h[g] + 8 * (j + t) + 4);
#pragma GCC unroll 16
        for (uint32_t i = 0; i < kOutputs; ++i) {
          acc[g][i][0] = vfmaq_f32(acc[g][i][0], c0, v[i + t]);
          acc[g][i][1] = vfmaq_f32(acc[g][i][1], c1, v[i + t]);
        }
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
  float32x4_t acc[kGroups][kOutputs][2];
  const float* h[kGroups];
  const float* xs[kHistories];
#pragma GCC unroll 16
  for (uint32_t g = 0; g < kGroups; ++g) {
    h[g] = lanes[g];
#pragma GCC unroll 16
    for (uint32_t i = 0; i < kOutputs; ++i) {
      if (kCarry) {
        acc[g][i][0] = vld1q_f32(out + g * out_stride + 8 * i);
        acc[g][i][1] = vld1q_f32(out + g * out_stride + 8 * i + 4);
      } else {
        acc[g][i][0] = acc[g][i][1] = vdupq_n_f32(0.0f);
      }
    }
  }
#pragma GCC unroll 16
  for (uint32_t p = 0; p < kHistories; ++p) xs[p] = x[p];
  size_t j = 0;
  for (; j + 2 <= taps; j += 2) lanes_step<kGroups, kOutputs, kShare, 2>(acc, h, xs, j);
  if (j < taps) lanes_step<kGroups, kOutputs, kShare, 1>(acc, h, xs, j);
#pragma GCC unroll 16
  for (uint32_t g = 0; g < kGroups; ++g) {
#pragma GCC unroll 16
    for (uint32_t i = 0; i < kOutputs; ++i) {
      vst1q_f32(out + g * out_stride + 8 * i, acc[g][i][0]);
      vst1q_f32(out + g * out_stride + 8 * i + 4, acc[g][i][1]);
    }
  }
}

// Eight to twelve chains a pass (32 vector registers).
struct LaneGroups {
  template <uint32_t kOutputs>
  static constexpr uint32_t of = kOutputs == 1 ? 4 : 2;
};

void fir_lanes_neon(float* out, const float* const* lanes, const float* const* x, uint32_t groups, uint32_t taps,
                    uint32_t count) {
  const uint32_t stride = 8 * count;
  for_lane_passes<LaneGroups>(x, groups, count, [&](auto outputs, auto n, auto share, uint32_t i0, uint32_t g0) {
    constexpr uint32_t kShare = decltype(share)::value, kN = decltype(n)::value;
    const float* xg[kN / kShare];
    for (uint32_t p = 0; p < kN / kShare; ++p) xg[p] = x[g0 + p * kShare] + i0;
    lanes_pass<kN, decltype(outputs)::value, kShare>(out + static_cast<size_t>(g0) * stride + 8 * i0, stride,
                                                     lanes + g0, xg, taps);
  });
}

void fir_lanes_acc_neon(float* acc, uint32_t stride, const float* const* lanes, const float* const* x,
                        uint32_t groups, uint32_t taps, uint32_t count) {
  for_lane_passes<LaneGroups>(x, groups, count, [&](auto outputs, auto n, auto share, uint32_t i0, uint32_t g0) {
    constexpr uint32_t kShare = decltype(share)::value, kN = decltype(n)::value;
    const float* xg[kN / kShare];
    for (uint32_t p = 0; p < kN / kShare; ++p) xg[p] = x[g0 + p * kShare] + i0;
    lanes_pass<kN, decltype(outputs)::value, kShare, true>(acc + static_cast<size_t>(g0) * stride + 8 * i0, stride,
                                                           lanes + g0, xg, taps);
  });
}

// Decimation reads x[m * factor + j]: strided across outputs. The input is first split
// into its factor phases, phase r holding x[n * factor + r], so that for tap
// j = q * factor + r the outputs m .. m + 3 read phase r at n = m + q .. m + q + 3,
// contiguously. The split goes through a buffer on the stack, a chunk of outputs at a
// time; phase samples past the data read as 0 (they feed no output).
constexpr uint32_t kPhaseBufferFloats = 4096;

template <uint32_t kFactor>
inline void split_phases(float* __restrict phases, uint32_t stride, const float* __restrict x, uint32_t first,
                         uint32_t count, uint64_t valid, uint32_t factor_runtime) {
  const uint32_t factor = kFactor ? kFactor : factor_runtime;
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
    for (uint32_t r = 0; r < factor; ++r) {
      phases[static_cast<size_t>(r) * stride + n] = base + r < valid ? x[base + r] : 0.0f;
    }
  }
}

void decimate_chunked(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t factor,
                      uint32_t count_out, uint32_t chunk) {
  alignas(16) float phases[kPhaseBufferFloats];
  const uint32_t span = (taps + factor - 1) / factor;  // phase samples one output reaches
  const uint64_t valid = static_cast<uint64_t>(count_out - 1) * factor + taps;
  // factor is a power of two: tap j is phase j & (factor - 1), offset j >> shift.
  const uint32_t phase_mask = factor - 1;
  const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(factor));
  for (uint32_t m0 = 0; m0 < count_out; m0 += chunk) {
    const uint32_t n_out = count_out - m0 < chunk ? count_out - m0 : chunk;
    const uint32_t stride = n_out + span;
    switch (factor) {
      case 2: split_phases<2>(phases, stride, x, m0, stride, valid, factor); break;
      case 4: split_phases<4>(phases, stride, x, m0, stride, valid, factor); break;
      default: split_phases<0>(phases, stride, x, m0, stride, valid, factor); break;
    }
    const float* base_ptr = phases;
    auto row_at = [base_ptr, stride, phase_mask, shift](uint32_t base) {
      return [base_ptr, stride, phase_mask, shift, base](uint32_t j) {
        return base_ptr + (j & phase_mask) * stride + base + (j >> shift);
      };
    };
    uint32_t m = 0;
    for (; m + kPass <= n_out; m += kPass) fir_pass<kChains>(out + m0 + m, coefs, taps, row_at(m));
    fir_tail(out + m0 + m, coefs, taps, row_at(m), n_out - m);
  }
}

void fir_decimate_neon(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t factor,
                       uint32_t count_out) {
  if (factor == 0 || count_out == 0) return;
  if (factor == 1) {
    fir_neon(out, coefs, x, taps, count_out);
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
    const uint32_t chunk = static_cast<uint32_t>((per_phase - span) / kPass * kPass);
    decimate_chunked(out, coefs, x, taps, factor, count_out, chunk);
    return;
  }
  // Filters too long for the buffer go the four-output way.
  fir_decimate(out, coefs, x, taps, factor, count_out);
}

// Interpolation: out[m * factor + p] = sum_j coefs[j * factor + factor - 1 - p] x[m + j].
// A pass takes kPhases phases p0 .. p0 + kPhases - 1 over 4 * kBlocks consecutive inputs:
// each tap's data vectors are loaded once and used by every phase of the group.
template <uint32_t kPhases, uint32_t kBlocks>
inline void interpolate_pass(float32x4_t (&acc)[kPhases][kBlocks], const float* coefs, const float* x,
                             uint32_t sub_taps, uint32_t factor, uint32_t p0) {
  for (uint32_t p = 0; p < kPhases; ++p) {
    for (uint32_t k = 0; k < kBlocks; ++k) acc[p][k] = vdupq_n_f32(0.0f);
  }
  // Phase p0 + p of tap j reads c[j * factor - p].
  const float* c = coefs + factor - 1 - p0;
  for (uint32_t j = 0; j < sub_taps; ++j) {
    float32x4_t v[kBlocks];
    for (uint32_t k = 0; k < kBlocks; ++k) v[k] = vld1q_f32(x + j + 4 * k);
    const float* cj = c + static_cast<size_t>(j) * factor;
    if constexpr (kPhases == 4) {
      // The group's four coefficients lie side by side, in reverse phase order.
      const float32x4_t h = vld1q_f32(cj - 3);
      for (uint32_t k = 0; k < kBlocks; ++k) {
        acc[0][k] = vfmaq_laneq_f32(acc[0][k], v[k], h, 3);
        acc[1][k] = vfmaq_laneq_f32(acc[1][k], v[k], h, 2);
        acc[2][k] = vfmaq_laneq_f32(acc[2][k], v[k], h, 1);
        acc[3][k] = vfmaq_laneq_f32(acc[3][k], v[k], h, 0);
      }
    } else {
      for (uint32_t p = 0; p < kPhases; ++p) {
        const float32x4_t h = vld1q_dup_f32(cj - p);
        for (uint32_t k = 0; k < kBlocks; ++k) acc[p][k] = vfmaq_f32(acc[p][k], v[k], h);
      }
    }
  }
}

// Writes acc[p][k] lane l to out[(4k + l) * factor + p0 + p].
template <uint32_t kPhases, uint32_t kBlocks>
inline void store_phases(float* out, float32x4_t (&acc)[kPhases][kBlocks], uint32_t factor, uint32_t p0) {
  for (uint32_t k = 0; k < kBlocks; ++k) {
    float* o = out + static_cast<size_t>(4 * k) * factor + p0;
    if constexpr (kPhases == 4) {
      const float32x4x4_t group = {{acc[0][k], acc[1][k], acc[2][k], acc[3][k]}};
      if (factor == 4) {
        vst4q_f32(o, group);
      } else {
        vst4q_lane_f32(o, group, 0);
        vst4q_lane_f32(o + factor, group, 1);
        vst4q_lane_f32(o + 2 * factor, group, 2);
        vst4q_lane_f32(o + 3 * factor, group, 3);
      }
    } else if constexpr (kPhases == 2) {
      const float32x4x2_t group = {{acc[0][k], acc[1][k]}};
      if (factor == 2) {
        vst2q_f32(o, group);
      } else {
        vst2q_lane_f32(o, group, 0);
        vst2q_lane_f32(o + factor, group, 1);
        vst2q_lane_f32(o + 2 * factor, group, 2);
        vst2q_lane_f32(o + 3 * factor, group, 3);
      }
    } else {
      vst1q_lane_f32(o, acc[0][k], 0);
      vst1q_lane_f32(o + factor, acc[0][k], 1);
      vst1q_lane_f32(o + 2 * factor, acc[0][k], 2);
      vst1q_lane_f32(o + 3 * factor, acc[0][k], 3);
    }
  }
}

// Inputs m .. count_in - 1 of phases p0 .. p0 + kPhases - 1: passes of kBlocks vectors,
// then single vectors, then the last one to three inputs one by one.
template <uint32_t kPhases, uint32_t kBlocks>
void interpolate_group(float* out, const float* coefs, const float* x, uint32_t sub_taps, uint32_t factor,
                       uint32_t p0, uint32_t count_in) {
  uint32_t m = 0;
  {
    float32x4_t acc[kPhases][kBlocks];
    for (; m + 4 * kBlocks <= count_in; m += 4 * kBlocks) {
      interpolate_pass<kPhases, kBlocks>(acc, coefs, x + m, sub_taps, factor, p0);
      store_phases<kPhases, kBlocks>(out + static_cast<size_t>(m) * factor, acc, factor, p0);
    }
  }
  if constexpr (kBlocks > 1) {
    float32x4_t acc[kPhases][1];
    for (; m + 4 <= count_in; m += 4) {
      interpolate_pass<kPhases, 1>(acc, coefs, x + m, sub_taps, factor, p0);
      store_phases<kPhases, 1>(out + static_cast<size_t>(m) * factor, acc, factor, p0);
    }
  }
  for (; m < count_in; ++m) {
    for (uint32_t p = p0; p < p0 + kPhases; ++p) {
      const float* c = coefs + factor - 1 - p;
      float a = 0.0f;
      for (uint32_t j = 0; j < sub_taps; ++j) a = __builtin_fmaf(c[static_cast<size_t>(j) * factor], x[m + j], a);
      out[static_cast<size_t>(m) * factor + p] = a;
    }
  }
}

void fir_interpolate_neon(float* out, const float* coefs, const float* x, uint32_t sub_taps, uint32_t factor,
                          uint32_t count_in) {
  if (factor == 0 || count_in == 0) return;
  uint32_t p = 0;
  for (; p + 4 <= factor; p += 4) interpolate_group<4, 4>(out, coefs, x, sub_taps, factor, p, count_in);
  for (; p + 2 <= factor; p += 2) interpolate_group<2, 6>(out, coefs, x, sub_taps, factor, p, count_in);
  for (; p < factor; ++p) interpolate_group<1, 8>(out, coefs, x, sub_taps, factor, p, count_in);
}

// The convolver's multiply-accumulate: four bin vectors at a time, enough independent
// chains in flight to hide the multiply-add latency. Per bin: re += hr xr, re -= hi xi,
// im += hr xi, im += hi xr, each rounded once.
void spectrum_mac_neon(float* acc, const float* const* h, const float* const* x, int32_t m, int32_t pad, bool set) {
  float* acc_im = acc + pad;
  const float32x4_t zero = vdupq_n_f32(0.0f);
  int32_t b = 0;
  for (; b + 16 <= pad; b += 16) {
    float32x4_t r[4], i[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = set ? zero : vld1q_f32(acc + b + 4 * k);
      i[k] = set ? zero : vld1q_f32(acc_im + b + 4 * k);
    }
    for (int32_t j = 0; j < m; ++j) {
      const float* hp = h[j] + b;
      const float* xp = x[j] + b;
      for (int k = 0; k < 4; ++k) {
        const float32x4_t hr = vld1q_f32(hp + 4 * k), hi = vld1q_f32(hp + pad + 4 * k);
        const float32x4_t xr = vld1q_f32(xp + 4 * k), xi = vld1q_f32(xp + pad + 4 * k);
        r[k] = vfmaq_f32(r[k], hr, xr);
        i[k] = vfmaq_f32(i[k], hr, xi);
        r[k] = vfmsq_f32(r[k], hi, xi);
        i[k] = vfmaq_f32(i[k], hi, xr);
      }
    }
    for (int k = 0; k < 4; ++k) {
      vst1q_f32(acc + b + 4 * k, r[k]);
      vst1q_f32(acc_im + b + 4 * k, i[k]);
    }
  }
  for (; b < pad; b += 8) {
    float32x4_t r0 = set ? zero : vld1q_f32(acc + b), r1 = set ? zero : vld1q_f32(acc + b + 4);
    float32x4_t i0 = set ? zero : vld1q_f32(acc_im + b), i1 = set ? zero : vld1q_f32(acc_im + b + 4);
    for (int32_t j = 0; j < m; ++j) {
      const float* hp = h[j] + b;
      const float* xp = x[j] + b;
      const float32x4_t hr0 = vld1q_f32(hp), hr1 = vld1q_f32(hp + 4);
      const float32x4_t hi0 = vld1q_f32(hp + pad), hi1 = vld1q_f32(hp + pad + 4);
      const float32x4_t xr0 = vld1q_f32(xp), xr1 = vld1q_f32(xp + 4);
      const float32x4_t xi0 = vld1q_f32(xp + pad), xi1 = vld1q_f32(xp + pad + 4);
      r0 = vfmaq_f32(r0, hr0, xr0);
      r1 = vfmaq_f32(r1, hr1, xr1);
      i0 = vfmaq_f32(i0, hr0, xi0);
      i1 = vfmaq_f32(i1, hr1, xi1);
      r0 = vfmsq_f32(r0, hi0, xi0);
      r1 = vfmsq_f32(r1, hi1, xi1);
      i0 = vfmaq_f32(i0, hi0, xr0);
      i1 = vfmaq_f32(i1, hi1, xr1);
    }
    vst1q_f32(acc + b, r0);
    vst1q_f32(acc + b + 4, r1);
    vst1q_f32(acc_im + b, i0);
    vst1q_f32(acc_im + b + 4, i1);
  }
}

}  // namespace
}  // namespace nxdsp_fused_aarch64_neon

extern const nxdsp_fused_kernels nxdsp_aarch64_neon_kernels = {
    nxdsp_fused_aarch64_neon::vec_mac_neon,         nxdsp_fused_aarch64_neon::vec_scale_add_neon,
    nxdsp_fused_aarch64_neon::vec_ramp_add,         nxdsp_fused_aarch64_neon::fir_neon,
    nxdsp_fused_aarch64_neon::fir_cells_neon,       nxdsp_fused_aarch64_neon::fir_lanes_neon,
    nxdsp_fused_aarch64_neon::fir_lanes_acc_neon,
    nxdsp_fused_aarch64_neon::fir_decimate_neon,
    nxdsp_fused_aarch64_neon::fir_interpolate_neon,
    nxdsp_fused_aarch64_neon::biquad_cascade,       nxdsp_fused_aarch64_neon::spectrum_mac_neon,
    "aarch64 NEON FMA",
};
#endif
