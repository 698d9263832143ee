// A stimuli processor built on both allocator passes, alone or as lane 1 of a path switch
// whose lane 0 plays a constant, with an event recorder; the test thread plays the audio
// thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "../../nxdsp/helpers/build_twice.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/stimuli_rt.h"

namespace stimuli_test {

constexpr float kNormalLevel = 0.25f;  // what lane 0 ("normal processing") plays

struct Event {
  int32_t kind;
  int32_t channel;
  int64_t block;  // index of the block in which it was sent
  // Ignores the block, so two events of the same kind on the same channel compare equal even when
  // sent in different blocks.
  bool operator==(const Event& o) const { return kind == o.kind && channel == o.channel; }
};

struct Recorder {
  std::mutex lock;  // the mt test reads while the audio thread writes
  std::vector<Event> events;
  // Atomic because Rig::run() stores it without taking the lock, while on_event reads it on
  // whichever thread sends the event.
  std::atomic<int64_t> block{0};

  static void on_event(void* user, const qvdsp_stimuli_event* e) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> hold(r->lock);
    r->events.push_back({e->kind, e->channel, r->block.load()});
  }
  // Copies under the lock, in the order sent and without block indices, so a caller can compare
  // the sequence while events still arrive.
  std::vector<std::pair<int32_t, int32_t>> kinds() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::pair<int32_t, int32_t>> k;
    for (const Event& e : events) k.emplace_back(e.kind, e.channel);
    return k;
  }
};

inline int32_t normal_type() { return 9999; }
inline int32_t normal_latency(nxdsp_processor*) { return 0; }
inline int32_t normal_reset(nxdsp_processor*) { return 0; }
// Overwrites the output whatever the accumulate flag says, and reads no input, so lane 0 is
// recognisable by its constant level alone.
inline void normal_process(nxdsp_processor*, nxdsp_status*, const float* const*, int32_t, float* const* out,
                           int32_t num_out, uint32_t frames, int32_t) {
  for (int32_t c = 0; c < num_out; ++c)
    for (uint32_t i = 0; i < frames; ++i) out[c][i] = kNormalLevel;
}
inline const nxdsp_processor_ops kNormalOps = {normal_type, normal_latency, normal_reset, normal_process};
// Holds no state beyond its ops table, so one shared object can serve every rig and both allocator
// passes without being allocated.
inline nxdsp_processor kNormal = {&kNormalOps};

struct Rig {
  nxdsp_test::TwoPass memory;
  qvdsp_config config = *qvdsp_default_config();
  std::vector<int32_t> ids;
  qvdsp_io_config io{};
  int32_t rate = 48000;
  int32_t stimuli_rate = 48000;
  int32_t block = 256;
  // In samples: with the default block of 256, a fade of 512 spans two blocks.
  int32_t fade = 512;
  bool with_switch = false;
  qvdsp_stimuli_processor* sp = nullptr;
  nxdsp_xfade* path = nullptr;
  std::vector<std::vector<float>> out;
  std::vector<float*> outs;
  std::vector<float> silence;
  int64_t blocks = 0;
  Recorder recorder;

  Rig() { config.log_sweep_options.length = 0.1f; }

  // Needs ids filled in first, since num_out is their count. The lane 1 context is this rig's
  // address, so the rig must stay where it is while the factories can run.
  nxdsp_xfade_params params() {
    nxdsp_xfade_params p{};
    p.fade_length = fade;
    p.num_in = 1;
    p.num_out = static_cast<int32_t>(ids.size());
    p.block_size = block;
    p.lane0_factory = [](nxdsp_allocator*, nxdsp_processor** slot, void*, int32_t) { *slot = &kNormal; };
    p.lane1_factory = [](nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
      Rig* rig = static_cast<Rig*>(context);
      qvdsp_stimuli_processor* made = nullptr;
      qvdsp_stimuli_processor_create(a, &made, rig->rate, rig->block, &rig->config, &rig->io);
      *slot = made ? &made->base : nullptr;
      // The sizing pass only measures, so just the pointer made in the real pass is kept for the
      // tests.
      if (!nxdsp_allocator_is_sizing(a)) rig->sp = made;
    };
    p.lane1_context = this;
    return p;
  }

  // Builds and initialises; returns the init status (or -1 when building failed).
  int32_t build(std::vector<int32_t> output_ids) {
    // The ids move in before anything else: io.outputs borrows their storage and params() counts
    // them. Set with_switch, rates, block and fade before this call.
    ids = std::move(output_ids);
    io.num_inputs = 0;
    io.inputs = nullptr;
    io.num_outputs = static_cast<int32_t>(ids.size());
    io.outputs = ids.data();
    nxdsp_xfade_params p = params();
    const bool built = memory.build([&](nxdsp_allocator* a) {
      if (with_switch) {
        nxdsp_xfade_create(a, &path, &p);
      } else {
        qvdsp_stimuli_processor_create(a, &sp, rate, block, &config, &io);
      }
    });
    if (!built || !sp) return -1;
    if (path && nxdsp_xfade_init(path, &p) != 0) return -1;
    // -7 is neither silence nor the lane 0 level, so a sample not written since the build stands
    // out. run() does not refill it between blocks.
    out.assign(ids.size(), std::vector<float>(static_cast<size_t>(block), -7.0f));
    outs.clear();
    // Points into the vectors of out, which must not be resized afterwards or these pointers
    // dangle.
    for (auto& o : out) outs.push_back(o.data());
    silence.assign(static_cast<size_t>(block), 0.0f);
    const int32_t rc = qvdsp_stimuli_processor_init(sp, nullptr, rate, stimuli_rate, block, &config, &io);
    // The switch is attached only once both the crossfade and the processor have initialised; a
    // failed init returns its status with no switch set.
    if (rc == 0 && path) qvdsp_stimuli_processor_set_switch(sp, path);
    return rc;
  }

  // One block on the audio thread; returns the status code.
  uint32_t run() {
    // Stored before processing, so events sent during this block carry its index; the first block
    // is 0, as the count rises only at the end.
    recorder.block.store(blocks);
    nxdsp_status status;
    nxdsp_status_init(&status);
    const float* in[1] = {silence.data()};
    if (path) {
      // With a switch, the processor gets this call ahead of the crossfade in each block; a
      // processor running alone is processed directly without it.
      qvdsp_stimuli_processor_begin_block(sp);
      nxdsp_processor_process(&path->base, &status, in, 1, outs.data(), static_cast<int32_t>(outs.size()),
                              static_cast<uint32_t>(block), 0);
    } else {
      nxdsp_processor_process(&sp->base, &status, in, 1, outs.data(), static_cast<int32_t>(outs.size()),
                              static_cast<uint32_t>(block), 0);
    }
    ++blocks;
    return status.code;
  }

  // Runs n blocks, appending each channel's output to `capture` when given.
  void run(int64_t n, std::vector<std::vector<float>>* capture = nullptr) {
    // Sizes only the channel list, so samples from an earlier call stay and new blocks are added
    // after them.
    if (capture) capture->resize(ids.size());
    for (int64_t b = 0; b < n; ++b) {
      // A failure ends this call early, leaving only the earlier blocks in the capture. The count
      // has already risen by then, so a failure in the very first block prints "block 1".
      ASSERT_EQ(run(), 0u) << "block " << blocks;
      if (capture)
        for (size_t c = 0; c < ids.size(); ++c) (*capture)[c].insert((*capture)[c].end(), out[c].begin(), out[c].end());
    }
  }

  qvdsp_stimuli_watchdog_info watchdog() {
    qvdsp_stimuli_watchdog_info info{};
    EXPECT_EQ(qvdsp_stimuli_processor_watchdog(sp, &info), QVDSP_SUCCESS);
    return info;
  }

  // Only for a rig built with with_switch, as path stays null otherwise.
  int32_t active_lane() {
    int32_t lane = -1;
    nxdsp_xfade_get_active_lane(path, &lane);
    return lane;
  }
};

}  // namespace stimuli_test
