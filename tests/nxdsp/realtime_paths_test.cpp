// The audio path of the switch, reframer, convolvers, FIR-delay bank, FIIR processor and
// stimulus sequencer neither allocates, nor takes a lock, nor logs, also across fades, bank
// switches and programme changes.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define NXDSP_TEST_MALLOC_HOOKS 1
#endif
#endif

#include "helpers/build_twice.h"
#include "helpers/dummy_lane.h"
#include "nxdsp/fdl.h"
#include "nxdsp/fiir.h"
#include "nxdsp/fir_convolver.h"
#include "nxdsp/fir_delay_bank.h"
#include "nxdsp/reframer.h"
#include "nxdsp/stimuli.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/qvdsp.h"

namespace {

// Counting happens only on the thread that armed it. Allocations are seen through the
// sanitizer allocator's hooks (the sanitizer builds, which run these tests).
thread_local bool armed = false;
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> locks{0};
std::atomic<int64_t> log_lines{0};

#ifdef NXDSP_TEST_MALLOC_HOOKS
void on_malloc(const volatile void*, size_t) {
  if (armed) allocations.fetch_add(1);
}
void on_free(const volatile void*) {
  if (armed) allocations.fetch_add(1);
}
#endif

void on_log(void*, int32_t, const char*, int32_t, const char*) {
  if (armed) log_lines.fetch_add(1);
}

}  // namespace

// Lock calls made anywhere in the process reach these first.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using fn = int (*)(pthread_mutex_t*);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (armed) locks.fetch_add(1);
  return real(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  using fn = int (*)(pthread_mutex_t*);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  if (armed) locks.fetch_add(1);
  return real(m);
}

namespace {

struct Probe {
  Probe() {
    qvdsp_set_log_callback(on_log, nullptr);
    qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
#ifdef NXDSP_TEST_MALLOC_HOOKS
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
    // Resolve the real lock functions before anything is counted.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    if (pthread_mutex_trylock(&m) == 0) pthread_mutex_unlock(&m);
  }
  ~Probe() { qvdsp_set_log_callback(nullptr, nullptr); }

  // Runs `audio` with counting armed; returns whether it stayed clean.
  void audio(const std::function<void()>& body) {
    armed = true;
    body();
    armed = false;
  }
  void expect_clean(const char* what) {
    EXPECT_EQ(allocations.exchange(0), 0) << what << ": allocations";
    EXPECT_EQ(locks.exchange(0), 0) << what << ": locks";
    EXPECT_EQ(log_lines.exchange(0), 0) << what << ": log lines";
  }
};

void dummy_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  nxdsp_test::make_dummy(a, slot, static_cast<nxdsp_test::DummySettings*>(context));
}

// Calls process with `frames` on 2 in / 2 out channels, block after block.
struct Blocks {
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ip;
  std::vector<float*> op;
  uint32_t failures = 0;
  Blocks(int32_t channels, int32_t frames) : in(channels), out(channels) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto& c : in) {
      c.resize(frames);
      for (float& v : c) v = d(rng);
      ip.push_back(c.data());
    }
    for (auto& c : out) {
      c.assign(frames, 0.0f);
      op.push_back(c.data());
    }
  }
  // Called only with counting armed: the status record lives on the stack.
  void run(nxdsp_processor* p, int32_t n, uint32_t frames, int32_t accumulate = 0) {
    for (int32_t i = 0; i < n; ++i) {
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(p, &s, ip.data(), static_cast<int32_t>(ip.size()), op.data(),
                              static_cast<int32_t>(op.size()), frames, accumulate);
      if (s.code) ++failures;
    }
  }
};

// The probe itself sees what it is meant to catch.
TEST(Realtime, ProbeSeesAllocationsLocksAndLogLines) {
  Probe probe;
  std::mutex m;
  int* p = nullptr;
  probe.audio([&] {
    p = new int(3);
    std::lock_guard<std::mutex> hold(m);
    QVDSP_LOG_AT(QVDSP_LOG_ERROR, "probe %d", *p);
  });
  delete p;
#ifdef NXDSP_TEST_MALLOC_HOOKS
  EXPECT_GT(allocations.exchange(0), 0);
#endif
  EXPECT_GT(locks.exchange(0), 0);
  EXPECT_GT(log_lines.exchange(0), 0);
}

TEST(Realtime, SwitchAndReframerAcrossFades) {
  Probe probe;
  nxdsp_test::DummySettings l0{1.0f, 0.5f, 0}, l1{2.0f, 0.5f, 100}, byp{0.0f, 1.0f, 0};
  nxdsp_xfade_params p{};
  p.fade_length = 128;
  p.num_in = p.num_out = 2;
  p.block_size = 64;
  p.lane0_factory = dummy_factory;
  p.lane0_context = &l0;
  p.lane1_factory = dummy_factory;
  p.lane1_context = &l1;
  p.bypass_factory = dummy_factory;
  p.bypass_context = &byp;
  nxdsp_test::TwoPass memory;
  nxdsp_xfade* x = nullptr;
  nxdsp_processor* r = nullptr;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) {
    nxdsp_xfade_create(a, &x, &p);
    nxdsp_reframer_create(a, &r, 2, 2, 64);
  }));
  ASSERT_EQ(nxdsp_xfade_init(x, &p), 0);
  ASSERT_EQ(nxdsp_reframer_init(r, 2, 2, 64, &x->base), 0);
  Blocks blocks(2, 100);
  probe.audio([&] { blocks.run(r, 3, 100); });
  ASSERT_EQ(nxdsp_xfade_request_switch(x), 0);
  probe.audio([&] { blocks.run(r, 8, 37); });
  ASSERT_EQ(nxdsp_xfade_set_muted(x, 1), 0);
  probe.audio([&] { blocks.run(r, 8, 100, 1); });
  ASSERT_EQ(nxdsp_xfade_set_muted(x, 0), 0);
  probe.audio([&] { blocks.run(r, 8, 64, 2); });
  EXPECT_EQ(blocks.failures, 0u);
  probe.expect_clean("switch and reframer");
}

TEST(Realtime, ConvolversAcrossBankSwitches) {
  Probe probe;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(-0.1f, 0.1f);
  std::vector<float> taps(200);
  for (float& t : taps) t = d(rng);

  nxdsp_fdl_config one{true, 64, 200, 2, 2, 2};
  nxdsp_fdl_config matrix{true, 64, 200, 2, 2, 4};
  nxdsp_fir_convolver_config fir{200, 2, 2, 4, 32};
  nxdsp_fiir_config fiir_config{64, 200, 4, 2, 32};
  nxdsp_test::TwoPass memory;
  nxdsp_fdl *a = nullptr, *b = nullptr;
  nxdsp_fir_convolver* c = nullptr;
  nxdsp_fir_delay_bank* bank = nullptr;
  nxdsp_fiir* fiir = nullptr;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* al) {
    nxdsp_fdl_create(al, &a, &one);
    nxdsp_fdl_create(al, &b, &matrix);
    nxdsp_fir_convolver_create(al, &c, &fir);
    nxdsp_fir_delay_bank_create(al, &bank, 50, 16, 2, 32);
    nxdsp_fiir_processor_create(al, &fiir, &fiir_config);
  }));
  ASSERT_EQ(nxdsp_fdl_init(a, &one), 0);
  ASSERT_EQ(nxdsp_fdl_init(b, &matrix), 0);
  ASSERT_EQ(nxdsp_fir_convolver_init(c, &fir), 0);
  ASSERT_EQ(nxdsp_fir_delay_bank_init(bank, 50, 2, 32), 0);
  ASSERT_EQ(nxdsp_fiir_processor_init(fiir, &fiir_config), 0);
  const float sections[8] = {-0.5f, 0.1f, 0.2f, 0.0f, 0.3f, 0.2f, 0.1f, 0.1f};
  const nxdsp_convolver_ops* ops = c->convolver_ops;
  Blocks blocks(2, 32);
  for (int round = 0; round < 3; ++round) {
    for (int ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(nxdsp_fdl_add_cell(a, ch, ch, taps.data(), 200 - 50 * round), 0);
      ASSERT_EQ(nxdsp_fdl_add_cell(b, ch, 1 - ch, taps.data(), 150), 0);
      ASSERT_EQ(nxdsp_fdl_add_cell(b, ch, ch, taps.data(), 60 + round), 0);
      ASSERT_EQ(nxdsp_fiir_set_channel(fiir, ch, taps.data(), 100, sections, 2), 0);
    }
    ASSERT_EQ(nxdsp_fdl_commit(a), 0);
    ASSERT_EQ(nxdsp_fdl_commit(b), 0);
    ASSERT_EQ(nxdsp_fiir_commit(fiir), 0);
    ASSERT_EQ(ops->begin_load(c), 0);
    ASSERT_EQ(ops->add_cell(c, 0, 0, taps.data(), 200), 0);
    ASSERT_EQ(ops->add_cell(c, 0, 1, taps.data(), 20), 0);
    ASSERT_EQ(ops->add_cell(c, 1, 1, taps.data(), 100), 0);
    ASSERT_EQ(ops->commit(c), 0);
    ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(bank, 0, 1, 10 * round, taps.data(), 16), 0);
    ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(bank, 1, 0, 3, nullptr, 0), 0);
    ASSERT_EQ(nxdsp_fir_delay_bank_commit(bank), 0);
    probe.audio([&] {
      for (nxdsp_processor* p : {&a->base, &b->base, &c->base, &bank->base, &fiir->base}) blocks.run(p, 4, 32);
      blocks.run(&a->base, 1, 32, 1);
      blocks.run(&b->base, 1, 32, 2);
    });
  }
  EXPECT_EQ(blocks.failures, 0u);
  probe.expect_clean("convolvers");
}

TEST(Realtime, StimulusSequencer) {
  Probe probe;
  nxdsp_test::TwoPass memory;
  nxdsp_stimuli* seq = nullptr;
  nxdsp_stimuli_generator *sweep = nullptr, *noise = nullptr;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) {
    nxdsp_stimuli_create(a, &seq, 2, 4);
    nxdsp_stimuli_generator_create(a, &sweep, NXDSP_STIMULI_LOG_SWEEP);
    nxdsp_stimuli_generator_create(a, &noise, NXDSP_STIMULI_PINK_NOISE);
  }));
  ASSERT_EQ(nxdsp_stimuli_init(seq, 2, 4), 0);
  nxdsp_log_sweep_config c{22050, 2205, 0, 0, 0, 1, 0};
  ASSERT_EQ(nxdsp_stimuli_generator_init(sweep, 0, &c), 0);
  ASSERT_EQ(nxdsp_stimuli_generator_init(noise, 2, nullptr), 0);
  const int32_t outputs[2] = {0, 1};
  ASSERT_EQ(nxdsp_stimuli_set_sequence(seq, sweep, outputs, 2, 1, 10), 0);
  std::vector<float> x(256), y(256);
  float* out[2] = {x.data(), y.data()};
  uint32_t failures = 0;
  auto render = [&](int n) {
    for (int i = 0; i < n; ++i) {
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_stimuli_process(seq, &s, out, 2, 256);
      nxdsp_stimuli_progress p;
      nxdsp_stimuli_get_progress(seq, &p);
      if (s.code) ++failures;
    }
  };
  probe.audio([&] { render(20); });
  ASSERT_EQ(nxdsp_stimuli_set_single(seq, noise, 1), 0);
  probe.audio([&] { render(4); });
  EXPECT_EQ(failures, 0u);
  probe.expect_clean("stimuli");
}

}  // namespace
