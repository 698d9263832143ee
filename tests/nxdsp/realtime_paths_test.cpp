// The audio path neither allocates, nor takes a lock, nor waits, nor logs: the switch,
// reframer, convolvers, FIR-delay bank, FIIR processor and stimulus sequencer across fades,
// bank switches and programme changes, and whole runtime instances of every topology and
// rate while a control thread loads filters, switches lanes and moves the input EQ and
// the delays.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers/build_twice.h"
#include "helpers/dummy_lane.h"
#include "nxdsp/fdl.h"
#include "nxdsp/fiir.h"
#include "nxdsp/fir_convolver.h"
#include "nxdsp/fir_delay_bank.h"
#include "nxdsp/reframer.h"
#include "nxdsp/stimuli.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/delay_gain.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/input_eq.h"
#include "qvdsp_rt/instance.h"
#include "qvdsp_rt/main_graph.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CountedAllocations.h"

namespace {

// Counting happens only on the thread that armed it. Allocations are seen by the shared
// counter (this executable is linked with the allocation wrappers), locks and waits by the
// entry points below, log lines by the runtime's log callback.
thread_local bool armed = false;
std::atomic<int64_t> locks{0};
std::atomic<int64_t> waits{0};
std::atomic<int64_t> log_lines{0};

void on_log(void*, int32_t, const char*, int32_t, const char*) {
  if (armed) log_lines.fetch_add(1);
}

template <class Fn>
Fn next_symbol(const char* name, const char* version = nullptr) {
  void* p = version ? dlvsym(RTLD_NEXT, name, version) : nullptr;
  if (!p) p = dlsym(RTLD_NEXT, name);
  return reinterpret_cast<Fn>(p);
}

}  // namespace

// Lock and wait calls made anywhere in the process reach these first.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  static auto real = next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  if (armed) locks.fetch_add(1);
  return real(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  static auto real = next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  if (armed) locks.fetch_add(1);
  return real(m);
}
// The condition-variable entry points exist in two symbol versions; the current one is
// asked for by name, as the linker would bind it.
extern "C" int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  static auto real = next_symbol<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait", "GLIBC_2.3.2");
  if (armed) waits.fetch_add(1);
  return real(c, m);
}
extern "C" int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
  static auto real = next_symbol<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
      "pthread_cond_timedwait", "GLIBC_2.3.2");
  if (armed) waits.fetch_add(1);
  return real(c, m, t);
}
extern "C" int sem_wait(sem_t* s) {
  static auto real = next_symbol<int (*)(sem_t*)>("sem_wait");
  if (armed) waits.fetch_add(1);
  return real(s);
}
extern "C" int nanosleep(const struct timespec* t, struct timespec* left) {
  static auto real = next_symbol<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  if (armed) waits.fetch_add(1);
  return real(t, left);
}

namespace {

using Allocations = testsupport::AllocationCounter;

struct Probe {
  Probe() {
    qvdsp_set_log_callback(on_log, nullptr);
    qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
    // Resolve the real entry points before anything is counted.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    if (pthread_mutex_trylock(&m) == 0) pthread_mutex_unlock(&m);
    sem_t s;
    sem_init(&s, 0, 1);
    sem_wait(&s);
    sem_destroy(&s);
    const timespec zero{0, 0};
    nanosleep(&zero, nullptr);
  }
  ~Probe() { qvdsp_set_log_callback(nullptr, nullptr); }

  // Runs `body` on this thread with counting armed.
  void audio(const std::function<void()>& body) {
    Allocations counting(Allocations::Scope::kThisThread);
    armed = true;
    body();
    armed = false;
    allocations += counting.count();
  }
  void expect_clean(const std::string& what) {
    EXPECT_EQ(allocations, 0u) << what << ": allocations";
    EXPECT_EQ(locks.exchange(0), 0) << what << ": locks";
    EXPECT_EQ(waits.exchange(0), 0) << what << ": waits";
    EXPECT_EQ(log_lines.exchange(0), 0) << what << ": log lines";
    allocations = 0;
  }
  size_t allocations = 0;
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
  // outputs < 0: every output.
  void run(nxdsp_processor* p, int32_t n, uint32_t frames, int32_t accumulate = 0, int32_t outputs = -1) {
    for (int32_t i = 0; i < n; ++i) {
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(p, &s, ip.data(), static_cast<int32_t>(ip.size()), op.data(),
                              outputs < 0 ? static_cast<int32_t>(op.size()) : outputs, frames, accumulate);
      if (s.code) ++failures;
    }
  }
};

// The probe itself sees what it is meant to catch, whatever the build: an allocation the
// counter misses (an executable without the wrappers) fails here. Another thread's
// allocations meanwhile are not the audio thread's.
TEST(Realtime, ProbeSeesAllocationsLocksWaitsAndLogLines) {
  Probe probe;
  std::mutex m;
  int* p = nullptr;
  std::atomic<bool> go{false}, other_done{false};
  std::thread other([&] {
    while (!go) std::this_thread::yield();
    delete new std::vector<int>(64);
    other_done = true;
  });
  probe.audio([&] {
    go = true;
    while (!other_done) std::this_thread::yield();
  });
  other.join();
  EXPECT_EQ(probe.allocations, 0u) << "another thread's allocation counted for this one";
  locks = 0;
  waits = 0;
  probe.audio([&] {
    p = new int(3);
    void* raw = std::malloc(16);
    std::free(raw);
    std::lock_guard<std::mutex> hold(m);
    const timespec tick{0, 1000};
    nanosleep(&tick, nullptr);
    QVDSP_LOG_AT(QVDSP_LOG_ERROR, "probe %d", *p);
  });
  delete p;
  EXPECT_GE(probe.allocations, 2u);
  EXPECT_GT(locks.exchange(0), 0);
  EXPECT_GT(waits.exchange(0), 0);
  EXPECT_GT(log_lines.exchange(0), 0);
  probe.allocations = 0;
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
  nxdsp_fir_convolver_config lanes{200, 2, 2, 4, 4};  // cells in lanes, older taps run ahead
  nxdsp_fiir_config fiir_config{64, 200, 4, 2, 32};
  nxdsp_test::TwoPass memory;
  nxdsp_fdl *a = nullptr, *b = nullptr;
  nxdsp_fir_convolver *c = nullptr, *l = nullptr;
  nxdsp_fir_delay_bank* bank = nullptr;
  nxdsp_fiir* fiir = nullptr;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* al) {
    nxdsp_fdl_create(al, &a, &one);
    nxdsp_fdl_create(al, &b, &matrix);
    nxdsp_fir_convolver_create(al, &c, &fir);
    nxdsp_fir_convolver_create(al, &l, &lanes);
    nxdsp_fir_delay_bank_create(al, &bank, 50, 16, 2, 32);
    nxdsp_fiir_processor_create(al, &fiir, &fiir_config);
  }));
  ASSERT_EQ(nxdsp_fdl_init(a, &one), 0);
  ASSERT_EQ(nxdsp_fdl_init(b, &matrix), 0);
  ASSERT_EQ(nxdsp_fir_convolver_init(c, &fir), 0);
  ASSERT_EQ(nxdsp_fir_convolver_init(l, &lanes), 0);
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
    for (nxdsp_fir_convolver* f : {c, l}) {
      ASSERT_EQ(ops->begin_load(f), 0);
      ASSERT_EQ(ops->add_cell(f, 0, 0, taps.data(), 200), 0);
      ASSERT_EQ(ops->add_cell(f, 0, 1, taps.data(), 20), 0);
      ASSERT_EQ(ops->add_cell(f, 1, 1, taps.data(), 100), 0);
      ASSERT_EQ(ops->commit(f), 0);
    }
    ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(bank, 0, 1, 10 * round, taps.data(), 16), 0);
    ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(bank, 1, 0, 3, nullptr, 0), 0);
    ASSERT_EQ(nxdsp_fir_delay_bank_commit(bank), 0);
    probe.audio([&] {
      for (nxdsp_processor* p : {&a->base, &b->base, &c->base, &bank->base, &fiir->base}) blocks.run(p, 4, 32);
      blocks.run(&a->base, 1, 32, 1);
      blocks.run(&b->base, 1, 32, 2);
      // The FIR convolver's cells of one input share kernel passes: one to a few outputs
      // per cell (the low rates of small blocks), overwriting and adding.
      for (uint32_t frames : {1u, 3u, 8u, 17u}) {
        blocks.run(&c->base, 1, frames, 0);
        blocks.run(&c->base, 1, frames, 1);
      }
      // Blocks that leave an output out run the cells another way; the sums carried
      // ahead are then rebuilt from the history.
      for (uint32_t frames : {1u, 3u, 4u}) {
        blocks.run(&l->base, 1, frames, 0);
        blocks.run(&l->base, 1, frames, 1);
        blocks.run(&l->base, 1, frames, 0, 1);
      }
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

// ---- whole instances ----------------------------------------------------------------------

struct InstanceCase {
  const char* name;
  qvdsp_live_topology topology;
  qvdsp_resampler_type resampler;
  int32_t rate;
  int32_t block;
};

qvdsp_config instance_config(const InstanceCase& k) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = k.topology;
  c.num_lanes = 2;
  c.drc_bypass_processor_enabled = true;
  c.delay_gain_enabled = true;
  c.input_delay_gain_enabled = true;
  c.input_eq_num_sos = 2;
  c.lfe_add_10db_gain = true;
  c.subsampling_threshold = 48000;
  c.bass_control_topology =
      k.topology == QVDSP_LIVE_TOPOLOGY_FIIR ? QVDSP_BASS_CONTROL_NONE : QVDSP_BASS_CONTROL_IN_DRC;
  auto& t = c.topology_details;
  t.fiir.max_num_fir_taps = 128;
  t.fiir.max_num_iir_sections = 16;
  t.drfir.max_num_fir_taps_high = 128;
  t.drfir.max_num_fir_taps_low = 128;
  t.drfir.max_num_cells_low = 9;  // every cross term of 3 x 3
  t.mrfir.max_num_cells_low = 9;
  t.mrfir.max_num_layers = 4;
  t.mrfir.resampler_type = k.resampler;
  t.mrfir.resampler.max_num_iir_sections = 2;
  t.mrfir.resampler.max_num_fir_taps = 16;
  return c;
}

// An instance of 3 channels (the last one LFE), built in two passes, with the largest
// filter of its configuration as the blob every load writes.
struct InstanceRig {
  qvdsp_config config{};
  std::vector<int32_t> inputs{0, 1, QVDSP_LFE_GROUP}, outputs{0, 1, 2};
  qvdsp_io_config io{3, inputs.data(), 3, outputs.data()};
  nxdsp_test::TwoPass memory;
  qvdsp* q = nullptr;
  std::vector<uint8_t> blob;
  int32_t block = 0;

  qvdsp_status build(const InstanceCase& k) {
    config = instance_config(k);
    block = k.block;
    if (!qvdsp_get_lib_params()) qvdsp_lib_init(nullptr);
    qvdsp_status st = QVDSP_GENERAL_FAILURE;
    if (!memory.build([&](nxdsp_allocator* a) { st = qvdsp_alloc(a, &q, &config, &io, k.rate, k.rate, k.block); }))
      return st ? st : QVDSP_MEMORY_ERROR;
    if (st != QVDSP_SUCCESS) return st;
    st = qvdsp_init(q, &config, &io, k.rate, k.rate, k.block);
    if (st != QVDSP_SUCCESS) return st;
    // The blob, written as the converter writes it: measured, then placed on an arena.
    int32_t rc = -1;
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != NXDSP_OK) return QVDSP_MEMORY_ERROR;
    rc = qvdsp_write_default_live_filter(&sizing.base, &config, &io);
    nxdsp_sizing_allocator_finish(&sizing);
    const uint64_t size = nxdsp_sizing_get_region_size(&sizing, NXDSP_ALLOC_PERSISTENT, NXDSP_DEFAULT_REGION);
    nxdsp_arena_allocator arena;
    if (rc != 0 || size == 0 || nxdsp_arena_allocator_init(&sizing, &arena) != NXDSP_OK) return QVDSP_GENERAL_FAILURE;
    rc = qvdsp_write_default_live_filter(&arena.base, &config, &io);
    const auto* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena, 0, 2));
    if (rc == 0) blob.assign(base, base + size);
    nxdsp_arena_allocator_release(&arena);
    return rc == 0 ? QVDSP_SUCCESS : QVDSP_GENERAL_FAILURE;
  }
};

// Loads, lane switches, input EQ moves (ramped and not, on and off) and delay and gain
// changes: the control thread's side, until `rounds` loads have been committed or the
// deadline passes. Returns the number of committed loads.
int control_rounds(InstanceRig& r, int rounds, std::chrono::steady_clock::time_point deadline,
                   std::string* failure) {
  int committed = 0;
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    qvdsp_filter_metadata m{};
    m.size = r.blob.size();
    m.filter_id = 100 + static_cast<uint64_t>(round % 3);  // every third load is a cache hit
    qvdsp_filter_loader* loader = nullptr;
    qvdsp_status st = qvdsp_drc_load_filter(r.q, &loader, &m);
    while (st == QVDSP_GENERAL_FAILURE && std::chrono::steady_clock::now() < deadline) {  // a switch still busy
      std::this_thread::yield();
      st = qvdsp_drc_load_filter(r.q, &loader, &m);
    }
    if (st == QVDSP_SUCCESS) {
      uint64_t done = 0;
      st = QVDSP_LOAD_MORE;
      while ((st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) && std::chrono::steady_clock::now() < deadline) {
        uint64_t consumed = 0;
        const uint64_t n = std::min<uint64_t>(512, r.blob.size() - done);
        st = qvdsp_filter_loader_write(loader, n ? r.blob.data() + done : nullptr, n, &consumed);
        done += consumed;
        if (st == QVDSP_LOAD_NOT_READY) std::this_thread::yield();
      }
    }
    if (st != QVDSP_READY_TO_COMMIT && st != QVDSP_CACHE_HIT) {
      *failure = "load " + std::to_string(round) + ": status " + std::to_string(st);
      return committed;
    }
    st = qvdsp_filter_loader_commit(loader);
    if (st != QVDSP_SUCCESS) {
      *failure = "commit " + std::to_string(round) + ": status " + std::to_string(st);
      return committed;
    }
    ++committed;
    if (round % 4 == 3) {
      // The room correction off and on again; a load is taken only once it is back on.
      qvdsp_group* rc = qvdsp_main_graph_group(r.q->graph, QVDSP_GROUP_ROOM_CORRECTION);
      for (const bool on : {false, true}) {
        qvdsp_drc_enable(r.q, on);
        const uint32_t settled = on ? QVDSP_GROUP_STATE_ON : QVDSP_GROUP_STATE_OFF;
        while (rc->state.load(std::memory_order_acquire) != settled && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
      }
    }
    qvdsp_eq_enable(r.q, round % 5 != 4);
    if (qvdsp_input_eq* eq = qvdsp_get_input_eq(r.q)) {
      const float g = 0.8f + 0.05f * static_cast<float>(round % 4);
      const float section[5] = {-0.4f, 0.05f, 0.6f * g, 0.1f, 0.0f};
      for (int32_t c = 0; c < 3; ++c) qvdsp_eq_set_section(eq, round % 2 == 0, c, round % 2, section);
    }
    for (qvdsp_delay_gain* dg : {qvdsp_find_output_delay_gain(r.q), qvdsp_find_input_delay_gain(r.q)}) {
      if (!dg) continue;
      qvdsp_delay_gain_enable_delay(dg, round % 3 != 2);
      for (int32_t c = 0; c < 3; ++c) {
        qvdsp_delay_gain_set_delay(dg, c, (round * 29 + 13 * c) % 400);
        qvdsp_delay_gain_set_gain(dg, c, 0.5f + 0.1f * static_cast<float>(round % 5));
      }
    }
  }
  return committed;
}

TEST(Realtime, InstancesOfEveryTopologyAndRateWhileTheControlThreadWorks) {
  const InstanceCase cases[] = {
      {"FIIR 48000", QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_RESAMPLER_IIR, 48000, 256},
      {"FIIR 96000", QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_RESAMPLER_IIR, 96000, 512},
      {"FIIR 192000", QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_RESAMPLER_IIR, 192000, 1024},
      {"DRFIR 48000", QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_RESAMPLER_IIR, 48000, 1024},
      {"DRFIR 96000", QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_RESAMPLER_IIR, 96000, 2048},
      {"DRFIR 192000", QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_RESAMPLER_IIR, 192000, 1024},
      // The smallest blocks: one and four low-rate outputs per cell and block.
      {"DRFIR 192000 block 64", QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_RESAMPLER_IIR, 192000, 64},
      {"DRFIR 48000 block 64", QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_RESAMPLER_IIR, 48000, 64},
      {"MRFIR IIR 48000", QVDSP_LIVE_TOPOLOGY_MRFIR, QVDSP_RESAMPLER_IIR, 48000, 256},
      {"MRFIR IIR 192000", QVDSP_LIVE_TOPOLOGY_MRFIR, QVDSP_RESAMPLER_IIR, 192000, 1024},
      {"MRFIR FIR 48000", QVDSP_LIVE_TOPOLOGY_MRFIR, QVDSP_RESAMPLER_FIR, 48000, 256},
      {"MRFIR FIR 96000", QVDSP_LIVE_TOPOLOGY_MRFIR, QVDSP_RESAMPLER_FIR, 96000, 512},
  };
  Probe probe;
  for (const InstanceCase& k : cases) {
    SCOPED_TRACE(k.name);
    InstanceRig r;
    ASSERT_EQ(r.build(k), QVDSP_SUCCESS);
    std::vector<std::vector<float>> in(3, std::vector<float>(static_cast<size_t>(k.block))),
        out(3, std::vector<float>(static_cast<size_t>(k.block)));
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (int32_t c = 0; c < 3; ++c) {
      for (int32_t i = 0; i < k.block; ++i) in[c][i] = 0.3f * std::sin(0.02f * static_cast<float>(i + 11 * c));
      ip.push_back(in[c].data());
      op.push_back(out[c].data());
    }
    std::atomic<bool> control_done{false};
    std::atomic<int64_t> blocks{0};
    std::string failure;
    int committed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread control([&] {
      committed = control_rounds(r, 12, deadline, &failure);
      control_done = true;
    });
    int64_t failed_blocks = 0;
    probe.audio([&] {
      // Blocks until the control thread is through, and a few more for the last fades.
      int64_t after = 0;
      while (after < 16) {
        if (qvdsp_process(r.q, ip.data(), op.data(), k.block) != 0) ++failed_blocks;
        blocks.fetch_add(1, std::memory_order_relaxed);
        if (control_done.load(std::memory_order_acquire)) ++after;
      }
    });
    control.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(committed, 12);
    EXPECT_EQ(failed_blocks, 0);
    EXPECT_GT(blocks.load(), 16);
    probe.expect_clean(k.name);
  }
}

}  // namespace
