// The fused kernels compiled for the x86-64 FMA extension; used only when the CPU has it.
#if defined(__x86_64__)
#include <cstdint>

#include "nxdsp/vec.h"

// GCC takes the target for the functions that follow; clang takes it as an attribute
// pushed onto every function declared until the pop.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("fma")
#endif
#define NXDSP_KERNEL_NS nxdsp_fused_x86_fma
#include "nxdsp/fused_kernels.inc"
#undef NXDSP_KERNEL_NS
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

extern const nxdsp_fused_kernels nxdsp_x86_fma_kernels = {
    nxdsp_fused_x86_fma::vec_mac,         nxdsp_fused_x86_fma::vec_scale_add,
    nxdsp_fused_x86_fma::vec_ramp_add,    nxdsp_fused_x86_fma::fir,
    nxdsp_fused_x86_fma::fir_decimate,    nxdsp_fused_x86_fma::fir_interpolate,
    nxdsp_fused_x86_fma::biquad_cascade,  "x86-64 FMA",
};
#endif
