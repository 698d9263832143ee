// Processing takes nothing from the heap: the library's memory callbacks, and every
// malloc, calloc, realloc and operator new of the executable (tests/support's counter),
// are counted while every kind of element processes blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/chain.h"
#include "nxdsp/fft.h"
#include "nxdsp/filters.h"
#include "nxdsp/multichannel.h"
#include "nxdsp/resampler.h"
#include "nxdsp/vec.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CountedAllocations.h"

namespace {

using Allocations = testsupport::AllocationCounter;

// Gate for the two callbacks below. Building and tearing down the elements goes through them as
// well, so they count only while this is true.
std::atomic<bool> counting{false};
std::atomic<int> callbacks{0};

void* counted_malloc(void*, size_t size) {
  if (counting.load()) callbacks.fetch_add(1);
  return std::malloc(size);
}
// Frees go into the same counter as allocations, so a block that only released memory would also
// fail the test.
void counted_free(void*, void* p) {
  if (counting.load()) callbacks.fetch_add(1);
  std::free(p);
}

// Handles filled in by the create calls in the test. They start null and are created in one pass,
// then given their coefficients and routes by the init and set calls that follow.
struct Graph {
  nxdsp_biquad_bank* bank = nullptr;
  nxdsp_sample_buffer* coefs = nullptr;
  nxdsp_chain* chain = nullptr;
  nxdsp_iir_resampler* iir_down = nullptr;
  nxdsp_delay_line* delay = nullptr;
  nxdsp_fir_state* state = nullptr;
  nxdsp_fir* fir = nullptr;
  nxdsp_parallel_iir* parallel = nullptr;
  nxdsp_fft* fft = nullptr;
  nxdsp_fft* rfft = nullptr;
  nxdsp_router* router = nullptr;
};

// Chain: multichannel IIR (2 -> 2), FIR decimator by 2 then interpolator by 2, pass-through.
int32_t chain_factory(nxdsp_allocator* a, nxdsp_processor** e, void*, int32_t index, int32_t* ni, int32_t* no) {
  *ni = *no = 2;
  // Index 0 gives the IIR and index 1 the pass-through. Both report two channels in and two out,
  // so the output of one fits the input of the next.
  if (index == 0) {
    nxdsp_multichannel_iir* m = nullptr;
    nxdsp_multichannel_iir_create(a, &m, 2, 3);
    *e = &m->base;
  } else if (index == 1) {
    nxdsp_passthrough* p = nullptr;
    nxdsp_passthrough_create(a, &p, true);
    *e = &p->base;
  }
  return 0;
}

TEST(RealTime, ProcessingTakesNothingFromTheHeap) {
  // The callbacks are set before anything is built and reset only after the inner scope has ended,
  // so what the destructors in it release still goes to the pair that was in force at creation.
  ASSERT_EQ(nxdsp_set_memory_callbacks(counted_malloc, counted_free, nullptr), NXDSP_OK);
  {
    Graph g;
    nxdsp_test::TwoPass pass;
    nxdsp_fir_resampler* down = nullptr;
    nxdsp_fir_resampler* up = nullptr;
    // The build goes through this lambda for sizing and again for construction, so it has to make
    // the same create calls in the same order each time.
    ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
      nxdsp_biquad_bank_create(a, &g.bank, 3);
      nxdsp_sample_buffer_create(a, &g.coefs, 40, 2);
      nxdsp_chain_processor_create(a, &g.chain, 2, 2, 64, chain_factory, nullptr);
      nxdsp_fir_resampler_create(a, &down, true, 40, 2, 2, 64);
      // The decimator turns 64 frames into 32 at factor 2, so the interpolator is sized for blocks
      // of 32.
      nxdsp_fir_resampler_create(a, &up, false, 40, 2, 2, 32);
      nxdsp_iir_resampler_create(a, &g.iir_down, true, 3, 4, 2, 64);
      nxdsp_delay_line_create(a, &g.delay, 100, 64);
      nxdsp_fir_state_create(a, &g.state, 256);
      nxdsp_fir_create(a, &g.fir, 256, 64, false);
      nxdsp_parallel_iir_create(a, &g.parallel, 4);
      nxdsp_fft_create(a, &g.fft, 128, 0, NXDSP_FFT_COMPLEX);
      nxdsp_fft_create(a, &g.rfft, 128, 0, NXDSP_FFT_REAL);
      nxdsp_router_create(a, &g.router, 2);
    }));
    nxdsp_biquad_bank_set(g.bank, nullptr, 3);
    // The first stage of design 0 has 40 taps and factor 2, which is what the buffer was created
    // for. Decimator and interpolator share this one buffer.
    const nxdsp_resampler_stage& st = nxdsp_resampler_design(0)->stages[0];
    nxdsp_sample_buffer_set(g.coefs, st.taps, st.tap_count, st.factor);
    // The cast holds only while the factory makes a multichannel IIR for index 0 and base is that
    // struct's first member.
    ASSERT_EQ(nxdsp_multichannel_iir_init(reinterpret_cast<nxdsp_multichannel_iir*>(nxdsp_chain_get_element(g.chain, 0)),
                                          g.bank, 2),
              NXDSP_OK);
    ASSERT_EQ(nxdsp_fir_resampler_init(down, g.coefs, true, 2, 64), NXDSP_OK);
    ASSERT_EQ(nxdsp_fir_resampler_init(up, g.coefs, false, 2, 32), NXDSP_OK);
    ASSERT_EQ(nxdsp_iir_resample_processor_init(g.iir_down, g.bank, 4, 2, 64), NXDSP_OK);
    ASSERT_EQ(nxdsp_delay_line_init(g.delay, 100, 64), NXDSP_OK);
    nxdsp_delay_line_set_delay(g.delay, 37);
    std::vector<float> taps(256, 0.01f);
    nxdsp_fir_state_set(g.state, taps.data(), 256);
    ASSERT_EQ(nxdsp_fir_bind(g.fir, g.state, 64, nullptr), NXDSP_OK);
    const float par[8] = {0.1f, 0.2f, 0.5f, 0.1f, -0.3f, 0.1f, 0.2f, 0.0f};
    nxdsp_parallel_iir_set(g.parallel, par, 2);
    ASSERT_EQ(nxdsp_fft_init(g.fft, 128, 0, NXDSP_FFT_COMPLEX), NXDSP_OK);
    ASSERT_EQ(nxdsp_fft_init(g.rfft, 128, 0, NXDSP_FFT_REAL), NXDSP_OK);
    nxdsp_router_init(g.router, 2);
    // The routes cross over: input 0 goes through the delay line to output 1, input 1 through the
    // FIR to output 0. The committed table goes live in the first process call, so the swap itself
    // happens while counting.
    nxdsp_router_add(g.router, 0, 1, &g.delay->base);
    nxdsp_router_add(g.router, 1, 0, &g.fir->base);
    nxdsp_router_commit(g.router);

    // All buffers are taken before counting starts. The spectrum holds 128 complex values as 256
    // floats.
    std::vector<float> a0(64, 0.5f), a1(64, -0.25f), b0(64), b1(64), c0(64), c1(64), spectrum(256), time(128);
    const float* in[2] = {a0.data(), a1.data()};
    float* mid[2] = {b0.data(), b1.data()};
    float* out[2] = {c0.data(), c1.data()};
    // The same memory as mid seen as const input, so the interpolator reads what the decimator has
    // just written.
    const float* mid_in[2] = {b0.data(), b1.data()};
    callbacks = 0;
    counting = true;
    // Declared outside the scope so the count can be read at its end and checked later, when
    // whatever the checks allocate no longer matters.
    size_t allocations = 0;
    {
      Allocations heap;
      nxdsp_status status;
      for (int block = 0; block < 50; ++block) {
        nxdsp_status_init(&status);
        // The last argument alternates between 0 and 1, so the chain runs both overwriting and
        // accumulating.
        nxdsp_processor_process(&g.chain->base, &status, in, 2, out, 2, 64, block % 2);
        nxdsp_processor_process(&down->base, &status, in, 2, mid, 2, 64, 0);
        nxdsp_processor_process(&up->base, &status, mid_in, 2, out, 2, 32, 1);
        nxdsp_processor_process(&g.iir_down->base, &status, in, 2, mid, 2, 64, 0);
        nxdsp_processor_process(&g.router->base, &status, in, 2, out, 2, 64, 0);
        nxdsp_filter_process(&g.parallel->base, &status, a0.data(), b0.data(), 64, 0);
        // Input and output are the same buffer, so this covers the transform in place.
        nxdsp_fft_complex(g.fft, spectrum.data(), spectrum.data());
        nxdsp_fft_rforward(g.rfft, a0.data(), spectrum.data());
        nxdsp_vec_mac(c0.data(), a0.data(), a1.data(), 64);
        nxdsp_vec_ramp_add(c1.data(), a0.data(), 64, 0.0f, 0.01f);
        ASSERT_EQ(status.code, 0u);
      }
      allocations = heap.count();
    }
    // The gate closes before the scope ends, because tearing down the elements may free memory
    // through counted_free.
    counting = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(callbacks.load(), 0);
  }
  nxdsp_reset_memory_callbacks();
}

// The counter sees what the test above relies on it to see: an executable linked without
// the allocation wrappers would count nothing and pass it whatever processing did.
TEST(RealTime, TheCounterSeesHeapAllocations) {
  static void* volatile seen;  // keeps the compiler from dropping the pairs below
  Allocations heap;
  auto taken = std::make_unique<std::vector<float>>(64);
  seen = taken.get();
  seen = std::malloc(16);
  std::free(seen);
  // The vector object, its 64 floats and the 16 bytes from malloc make three requests. The check
  // is a lower bound, so further allocations do not upset it.
  EXPECT_GE(heap.count(), 2u);
}

}  // namespace
