// FFT front end over KISS FFT.
#include "nxdsp/fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstring>

#include "nxdsp/vec.h"

namespace {

// Runs real and complex FFTs through KISS FFT with memory reserved once, up front.
// nxdsp_fft_create measures and reserves the state, nxdsp_fft_init builds a plan that fits inside
// it, and the transform functions check the built kind and direction before they run. The kind
// field ties the steps together: it is -1 after creation, and the transforms refuse to run until
// init has set it. Scaling falls on one direction per kind, so a forward and inverse pair returns
// the input level.
bool is_real(int32_t kind) { return kind == NXDSP_FFT_REAL || kind == NXDSP_FFT_REAL_FORWARD_SCALED; }

// The sign test has to come first: cast to unsigned, INT32_MIN becomes 2^31, which is a power of
// two.
bool valid_n(int32_t n) { return n > 0 && nxdsp_is_pow2(static_cast<uint32_t>(n)); }

// With null memory KISS FFT allocates nothing and only writes the byte count it needs into size. A
// result of 0 tells the callers that the length is unsupported, as for a real transform with n =
// 1.
size_t config_size(int32_t n, int32_t inverse, int32_t kind) {
  size_t size = 0;
  if (is_real(kind)) {
    if (n < 2) return 0;  // the real transform needs an even length
    kiss_fftr_alloc(n, inverse, nullptr, &size);
  } else {
    kiss_fft_alloc(n, inverse, nullptr, &size);
  }
  return size;
}

}  // namespace

void nxdsp_fft_create(nxdsp_allocator* a, nxdsp_fft** out, int32_t n, int32_t inverse, int32_t kind) {
  if (!valid_n(n)) {
    nxdsp_report_error(a, "FFT: N not a power of 2");
    if (out) *out = nullptr;
    return;
  }
  if (kind < 0 || kind > 3) {
    nxdsp_report_error(a, "FFT: type not recognized");
    if (out) *out = nullptr;
    return;
  }
  nxdsp_fft* fft = static_cast<nxdsp_fft*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fft)));
  const size_t size = config_size(n, inverse ? 1 : 0, kind);
  if (size == 0) {
    nxdsp_report_error(a, "FFT: size %d not supported", n);
    if (out) *out = nullptr;
    return;
  }
  void* state = nxdsp_alloc_persistent_zeroed(a, 1, size);
  // A real kind gets no work buffer, so nxdsp_fft_init refuses to turn an object created for it
  // into a complex one.
  float* work = is_real(kind) ? nullptr
                              : static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, 2 * static_cast<size_t>(n),
                                                                                   sizeof(float)));
  if (fft && !nxdsp_allocator_is_sizing(a)) {
    fft->n = n;
    fft->log2_n = nxdsp_log2_round(n);
    fft->inverse = inverse ? 1 : 0;
    fft->kind = -1;  // not built until nxdsp_fft_init
    fft->state = state;
    fft->state_size = state ? size : 0;
    fft->work = work;
    fft->max_n = n;
  }
  if (out) *out = fft;
}

int32_t nxdsp_fft_init(nxdsp_fft* fft, int32_t n, int32_t inverse, int32_t kind) {
  if (!fft || !valid_n(n)) return NXDSP_INVALID_ARGUMENT;
  if (kind < 0 || kind > 3) return NXDSP_UNSUPPORTED;
  inverse = inverse ? 1 : 0;
  size_t size = config_size(n, inverse, kind);
  if (size == 0 || !fft->state || size > fft->state_size) return NXDSP_FFT_ERROR;
  if (!is_real(kind) && (!fft->work || n > fft->max_n)) return NXDSP_FFT_ERROR;
  // KISS FFT reads size as the room available and overwrites it with the bytes the plan needs; it
  // returns null when the plan does not fit.
  size = static_cast<size_t>(fft->state_size);
  void* cfg = is_real(kind) ? static_cast<void*>(kiss_fftr_alloc(n, inverse, fft->state, &size))
                            : static_cast<void*>(kiss_fft_alloc(n, inverse, fft->state, &size));
  if (!cfg) return NXDSP_FFT_ERROR;
  // Reached only on success, so a refused init leaves the previous plan usable.
  fft->n = n;
  fft->log2_n = nxdsp_log2_round(n);
  fft->inverse = inverse;
  fft->kind = kind;
  return NXDSP_OK;
}

int32_t nxdsp_fft_rforward(nxdsp_fft* fft, const float* time, float* spectrum) {
  if (!fft || !time || !spectrum) return NXDSP_INVALID_ARGUMENT;
  if (fft->kind < 0) return NXDSP_BAD_STATE;
  if (!is_real(fft->kind) || fft->inverse != 0) return NXDSP_FFT_ERROR;
  kiss_fftr(static_cast<kiss_fftr_cfg>(fft->state), time, reinterpret_cast<kiss_fft_cpx*>(spectrum));
  // The n/2 + 1 bins are n + 2 floats: for n = 8, 5 bins make 10 floats, each multiplied by 1/8.
  if (fft->kind == NXDSP_FFT_REAL_FORWARD_SCALED)
    nxdsp_vec_scale(spectrum, static_cast<uint32_t>(fft->n + 2), 1.0f / static_cast<float>(fft->n));
  return NXDSP_OK;
}

int32_t nxdsp_fft_rinverse(nxdsp_fft* fft, const float* spectrum, float* time) {
  if (!fft || !time || !spectrum) return NXDSP_INVALID_ARGUMENT;
  if (fft->kind < 0) return NXDSP_BAD_STATE;
  if (!is_real(fft->kind) || fft->inverse != 1) return NXDSP_FFT_ERROR;
  kiss_fftri(static_cast<kiss_fftr_cfg>(fft->state), reinterpret_cast<const kiss_fft_cpx*>(spectrum), time);
  // kiss_fftri returns n times the signal. Kind 0 removes that factor here; for kind 2 the forward
  // transform has already done it.
  if (fft->kind == NXDSP_FFT_REAL)
    nxdsp_vec_scale(time, static_cast<uint32_t>(fft->n), 1.0f / static_cast<float>(fft->n));
  return NXDSP_OK;
}

int32_t nxdsp_fft_complex(nxdsp_fft* fft, const float* in, float* out) {
  if (!fft || !in || !out) return NXDSP_INVALID_ARGUMENT;
  if (fft->kind < 0) return NXDSP_BAD_STATE;
  if (is_real(fft->kind)) return NXDSP_FFT_ERROR;
  const size_t floats = 2 * static_cast<size_t>(fft->n);
  const float* src = in;
  if (in == out) {
    // KISS FFT would take a temporary buffer from the heap for an in-place transform.
    std::memcpy(fft->work, in, floats * sizeof(float));
    src = fft->work;
  }
  kiss_fft(static_cast<kiss_fft_cfg>(fft->state), reinterpret_cast<const kiss_fft_cpx*>(src),
           reinterpret_cast<kiss_fft_cpx*>(out));
  const bool scaled = (fft->inverse == 1 && fft->kind == NXDSP_FFT_COMPLEX) ||
                      (fft->inverse == 0 && fft->kind == NXDSP_FFT_COMPLEX_FORWARD_SCALED);
  if (scaled) nxdsp_vec_scale(out, static_cast<uint32_t>(floats), 1.0f / static_cast<float>(fft->n));
  return NXDSP_OK;
}

int32_t nxdsp_fft_alignment() { return 1; }
