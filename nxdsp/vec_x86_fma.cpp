// The fused kernels compiled for the x86-64 FMA extension; used only when the CPU has it.
#if defined(__x86_64__)
#include <cstdint>

#include "nxdsp/vec.h"

#pragma GCC push_options
#pragma GCC target("fma")
#define NXDSP_KERNEL_NS nxdsp_fused_x86_fma
#include "nxdsp/fused_kernels.inc"
#undef NXDSP_KERNEL_NS
#pragma GCC pop_options

extern const nxdsp_fused_kernels nxdsp_x86_fma_kernels = {
    nxdsp_fused_x86_fma::vec_mac,         nxdsp_fused_x86_fma::vec_scale_add,
    nxdsp_fused_x86_fma::vec_ramp_add,    nxdsp_fused_x86_fma::fir,
    nxdsp_fused_x86_fma::fir_decimate,    nxdsp_fused_x86_fma::fir_interpolate,
    nxdsp_fused_x86_fma::biquad_cascade,  "x86-64 FMA",
};
#endif
