// Seeded random sequences of every control call of qvdsp.h against a real instance while
// an audio thread calls qvdsp_process without pause: enables of every switch, loads valid
// and broken in chunks of 1 byte to whole (reopened, cancelled, committed), resets,
// delays, gains, EQ sections, every stimulus start and stop, latency queries. After every
// step every block so far succeeded and was finite; at the end of a sequence (audio
// stopped, everything switched on and settled) the impulse response and the latency equal
// those of a fresh instance given the last valid filters the plain way.
//
// A sequence is replayed from its seed; the interleaving with the audio thread is not.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvdsp_rt/delay_gain.h"
#include "qvdsp_rt/input_eq.h"
#include "tests/qvdsp_rt/helpers/load_orders.h"

namespace qvdsp_test {

struct RandomCase {
  const char* name;
  Group rc;        // the room-correction topology (kFiir, kDrfir or kMrfir)
  int32_t lanes;
  bool bass_control;
  bool sub_sampler;  // 96000 Hz, with the sub-sampler's bank
  bool reframer;
};

inline std::vector<RandomCase> random_cases() {
  return {{"fiir_1lane", Group::kFiir, 1, false, false, false},
          {"fiir_2lane", Group::kFiir, 2, false, false, false},
          {"drfir_1lane", Group::kDrfir, 1, false, false, false},
          {"drfir_2lane", Group::kDrfir, 2, false, false, false},
          {"mrfir_1lane", Group::kMrfir, 1, false, false, false},
          {"mrfir_2lane", Group::kMrfir, 2, false, false, false},
          {"bc_1lane", Group::kFiir, 1, true, false, false},
          {"bc_2lane", Group::kFiir, 2, true, false, false},
          {"ss96k_1lane", Group::kFiir, 1, false, true, false},
          {"ss96k_2lane", Group::kFiir, 2, false, true, false},
          {"reframer_2lane", Group::kFiir, 2, false, false, true}};
}

inline Setup random_setup(const RandomCase& c) {
  Setup s = setup_of({c.bass_control ? Group::kBassControl : c.rc, c.lanes});
  if (c.bass_control) {
    s.config.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
  } else if (c.sub_sampler) {
    s = setup_of({Group::kSubSampler, 1});
    s.config.num_lanes = c.lanes;
  }
  s.config.use_reframer = c.reframer;
  s.config.delay_gain_enabled = true;
  s.config.maximum_delay_ms = 5.0f;
  s.config.input_eq_num_sos = 2;
  return s;
}

// The audio thread: processes blocks without pause and notes the first failing or
// non-finite one.
class FreeRunningAudio : public Audio {
 public:
  FreeRunningAudio(qvdsp* q, int32_t inputs, int32_t outputs, int32_t block)
      : q_(q), inputs_(inputs), outputs_(outputs), block_(block) {
    thread_ = std::thread([this] { run(); });
  }
  ~FreeRunningAudio() override { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Waits, up to a generous deadline, for `n` more blocks.
  void play(int32_t n) override {
    const int64_t target = blocks_.load() + n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blocks_.load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  int64_t blocks() const { return blocks_.load(); }
  std::string failure() {
    if (!failed_.load()) return "";
    return failure_;
  }

 private:
  void run() {
    std::vector<std::vector<float>> in(inputs_, std::vector<float>(block_)), out(outputs_, std::vector<float>(block_));
    std::vector<const float*> ins;
    std::vector<float*> outs;
    for (auto& c : in) ins.push_back(c.data());
    for (auto& c : out) outs.push_back(c.data());
    uint32_t noise = 12345;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (auto& c : in)
        for (float& v : c) {
          noise = noise * 1664525u + 1013904223u;
          v = static_cast<float>(static_cast<int32_t>(noise >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
        }
      const int32_t st = qvdsp_process(q_, ins.data(), outs.data(), block_);
      if (!failed_.load(std::memory_order_relaxed)) {
        char text[160] = "";
        if (st != 0) std::snprintf(text, sizeof text, "block %lld failed with 0x%x", static_cast<long long>(blocks_.load()), st);
        for (size_t o = 0; !text[0] && o < out.size(); ++o)
          for (int32_t i = 0; i < block_; ++i)
            if (!std::isfinite(out[o][i])) {
              std::snprintf(text, sizeof text, "block %lld: output %zu sample %d is %g",
                            static_cast<long long>(blocks_.load()), o, i, out[o][i]);
              break;
            }
        if (text[0]) {
          failure_ = text;
          failed_.store(true);
        }
      }
      blocks_.fetch_add(1);
    }
  }

  qvdsp* q_;
  int32_t inputs_, outputs_, block_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> blocks_{0};
  std::string failure_;
  std::thread thread_;
};

class RandomCalls {
 public:
  // A load's wait for its lane counts at most this many blocks between two of its writes.
  static constexpr int64_t kGapBlocks = 4;

  RandomCalls(const RandomCase& c, uint64_t seed) : case_(c), setup_(random_setup(c)), rng_(seed) {
    trace_ = std::getenv("QVDSP_RANDOM_TRACE") != nullptr;
  }

  // Runs `steps` random steps; "" or what went wrong.
  std::string run(int32_t steps) {
    RealInstance r;
    if (r.build(setup_.config, setup_.inputs, setup_.outputs, setup_.rate, setup_.block) != QVDSP_SUCCESS)
      return "instance not built";
    q_ = r.get();
    std::string failure;
    {
      FreeRunningAudio audio(q_, r.io().num_inputs, r.io().num_outputs, r.block_size());
      audio_ = &audio;
      for (int32_t i = 0; i < steps && failure.empty(); ++i) {
        const std::string what = step(&failure);
        if (trace_) std::printf("  step %d: %s %s%s\n", i, what.c_str(), failure.c_str(), switches(q_).c_str());
        if (failure.empty()) failure = audio.failure();
        if (!failure.empty()) failure = "step " + std::to_string(i) + " (" + what + "): " + failure;
      }
      audio.stop();
      if (failure.empty()) failure = audio.failure();
    }
    audio_ = nullptr;
    if (!failure.empty()) return failure;
    return final_check(r);
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }

  std::vector<Group> groups() const {
    std::vector<Group> g = {case_.rc};
    if (case_.bass_control) g.push_back(Group::kBassControl);
    if (case_.sub_sampler) g.push_back(Group::kSubSampler);
    return g;
  }

  static int slot(Group g) { return g == Group::kBassControl ? 0 : g == Group::kSubSampler ? 2 : 1; }

  // A valid blob of the group, its responses varied by the seed.
  std::vector<uint8_t> valid_blob(Group g) {
    const float level = 0.125f * static_cast<float>(1 + pick(8)) * (coin() ? 1.0f : -1.0f);
    switch (g) {
      case Group::kFiir: {
        std::vector<std::vector<float>> taps(2);
        for (auto& t : taps) {
          t.assign(1 + pick(40), 0.0f);
          t[pick(static_cast<uint32_t>(t.size()))] = level;
        }
        return fiir_blob(taps, pick(4) == 0 ? pick(200) : 0);
      }
      case Group::kMrfir:
        return mrfir_identity_blob(level);
      default:
        return good_blob(g, 1 + static_cast<int>(pick(2)));
    }
  }

  // A valid blob with one word of its first 64 changed (often refused, sometimes not) or
  // cut short.
  std::vector<uint8_t> broken_blob(Group g) {
    std::vector<uint8_t> b = valid_blob(g);
    if (coin()) {
      b.resize(pick(static_cast<uint32_t>(b.size())));
      return b;
    }
    static const uint32_t values[] = {0, 1, 2, 3, 5, 9, 64, 1000, 0x7fff, 0x20000000u};
    const uint32_t words = std::min<uint32_t>(64, static_cast<uint32_t>(b.size() / 4));
    const uint32_t at = pick(words);
    const uint32_t v = values[pick(sizeof values / sizeof values[0])];
    std::memcpy(b.data() + 4 * at, &v, 4);
    return b;
  }

  // One load, in random chunks; now and then reopened or cancelled half-way. "" or what
  // went wrong; a commit that succeeds makes the blob the group's last valid filter.
  std::string load(Group g, const std::vector<uint8_t>& blob, bool must_take) {
    qvdsp_filter_loader* l = nullptr;
    qvdsp_status st = open_load(q_, g, &l);
    if (st != QVDSP_SUCCESS) return "open answered " + std::to_string(st);
    const uint64_t chunk = coin() ? 1 + pick(16) : 1 + pick(static_cast<uint32_t>(blob.size()));
    const int64_t cut = pick(6) == 0 ? pick(static_cast<uint32_t>(blob.size()) + 1) : -1;
    const bool reopen = cut >= 0 && coin();
    uint64_t done = 0;
    int64_t waited = -1;  // blocks the lane was asked for in vain; -1: not refused
    int64_t asked_before = 0;
    st = QVDSP_LOAD_MORE;
    while (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) {
      if (cut >= 0 && done >= static_cast<uint64_t>(cut)) {
        if (trace_)
          std::printf("    %zu bytes cut at %llu, %s\n", blob.size(), static_cast<unsigned long long>(done),
                      reopen ? "reopened" : "cancelled");
        if (reopen) return load_again(g, blob, must_take);
        qvdsp_filter_loader_cancel(l);
        ended_without_commit(g);
        return "";
      }
      if (st == QVDSP_LOAD_MORE && done == blob.size()) break;
      uint64_t consumed = 0;
      const uint64_t n = std::min<uint64_t>(chunk, blob.size() - done);
      const int64_t asked_at = audio_->blocks();
      st = qvdsp_filter_loader_write(l, blob.data() + done, n, &consumed);
      done += consumed;
      if (st == QVDSP_LOAD_NOT_READY) {
        // The wait counts the blocks between refused writes, a few at most for each gap: a
        // control thread held up between two writes on a loaded machine asks for nothing
        // meanwhile (the switch may wait for its next write to post the fade-out), and
        // those blocks are not the switch's delay.
        waited = waited < 0 ? 0 : waited + std::min<int64_t>(asked_at - asked_before, kGapBlocks);
        asked_before = asked_at;
        if (waited > kPatienceBlocks * 2) {
          // The switches as the load saw them, before the cancel changes them: what kept
          // the lane from being lent.
          const std::string seen = switches(q_);
          qvdsp_filter_loader_cancel(l);
          ended_without_commit(g);
          return "the lane stayed not ready for " + std::to_string(waited) + " blocks" + seen;
        }
        std::this_thread::yield();
      } else {
        waited = -1;
      }
    }
    if (trace_) std::printf("    %zu bytes in chunks of %llu: %d\n", blob.size(), static_cast<unsigned long long>(chunk), st);
    if (st != QVDSP_READY_TO_COMMIT) {
      qvdsp_filter_loader_cancel(l);
      ended_without_commit(g);
      return must_take ? "a valid blob answered " + std::to_string(st) : "";
    }
    if (pick(8) == 0) {
      qvdsp_filter_loader_cancel(l);
      ended_without_commit(g);
      return "";
    }
    st = qvdsp_filter_loader_commit(l);
    if (st != QVDSP_SUCCESS) return "commit answered " + std::to_string(st);
    last_[slot(g)] = blob;
    either_[slot(g)] = false;
    return "";
  }

  std::string load_again(Group g, const std::vector<uint8_t>& blob, bool must_take) { return load(g, blob, must_take); }

  // The sub-sampler's band has two lanes of its own: a cancelled load leaves it playing.
  bool one_lane(Group g) const { return g != Group::kSubSampler && case_.lanes == 1; }
  void ended_without_commit(Group g) {
    if (one_lane(g)) either_[slot(g)] = true;
  }

  std::string expect_ok(const char* what, qvdsp_status st, bool may_refuse = false) {
    if (st == QVDSP_SUCCESS || (may_refuse && st == QVDSP_GENERAL_FAILURE)) return "";
    return std::string(what) + " answered " + std::to_string(st);
  }

  std::string step(std::string* failure) {
    const std::vector<Group> gs = groups();
    const Group g = gs[pick(static_cast<uint32_t>(gs.size()))];
    const int32_t outputs = static_cast<int32_t>(setup_.outputs.size());
    switch (pick(16)) {
      case 0:
        *failure = expect_ok("qvdsp_enable", qvdsp_enable(q_, pick(3) != 0));
        return "instance switch";
      case 1:
        *failure = expect_ok("qvdsp_drc_enable", qvdsp_drc_enable(q_, pick(3) != 0));
        return "drc switch";
      case 2:
        if (case_.bass_control) *failure = expect_ok("qvdsp_bc_enable", qvdsp_bc_enable(q_, pick(3) != 0));
        if (case_.sub_sampler)
          *failure = expect_ok("qvdsp_sub_sampling_enable", qvdsp_sub_sampling_enable(q_, pick(3) != 0), true);
        return "bc/ss switch";
      case 3:
      case 4:
      case 5:
        *failure = load(g, valid_blob(g), true);
        return std::string("load ") + group_name(g);
      case 6:
        *failure = load(g, broken_blob(g), false);
        return std::string("broken load ") + group_name(g);
      case 7:
        *failure = expect_ok("qvdsp_reset", qvdsp_reset(q_));
        return "reset";
      case 8: {
        qvdsp_delay_gain* dg = qvdsp_find_output_delay_gain(q_);
        if (dg) {
          qvdsp_delay_gain_set_delay(dg, static_cast<int32_t>(pick(outputs)), static_cast<int32_t>(pick(100)));
          qvdsp_delay_gain_set_gain(dg, static_cast<int32_t>(pick(outputs)), 0.25f * static_cast<float>(pick(5)));
          qvdsp_delay_gain_enable_delay(dg, coin());
          qvdsp_delay_gain_enable_gain(dg, coin());
        }
        return "delay and gain";
      }
      case 9: {
        qvdsp_input_eq* eq = qvdsp_get_input_eq(q_);
        const float gain = 0.5f + 0.25f * static_cast<float>(pick(4));
        const float section[5] = {-0.25f, 0.0f, gain, 0.0f, 0.0f};
        if (eq) qvdsp_eq_set_section(eq, coin(), static_cast<int32_t>(pick(2)), static_cast<int32_t>(pick(2)), section);
        if (pick(4) == 0) qvdsp_eq_enable(q_, coin());
        return "eq";
      }
      case 10:
        *failure = expect_ok("qvdsp_stimuli_start", qvdsp_stimuli_start(q_, nullptr, nullptr, nullptr, 0), true);
        return "stimuli start";
      case 11: {
        const int32_t channels[2] = {0, outputs - 1};
        const int32_t offsets[2] = {0, 64};
        *failure = expect_ok("qvdsp_stimuli_overlapped_start",
                             coin() ? qvdsp_stimuli_level_cal_start(q_, static_cast<int32_t>(pick(outputs)))
                                    : qvdsp_stimuli_overlapped_start(q_, nullptr, nullptr, 4800, channels, offsets, 2, 0.0f),
                             true);
        if (failure->find(std::to_string(QVDSP_INVALID_ARGUMENT)) != std::string::npos) failure->clear();
        return "stimuli level/overlapped";
      }
      case 12:
      case 13:
        *failure = expect_ok("qvdsp_stimuli_stop", qvdsp_stimuli_stop(q_), true);
        return "stimuli stop";
      case 14: {
        qvdsp_stimuli_watchdog_info info{};
        qvdsp_stimuli_watchdog(q_, &info);
        qvdsp_stimuli_set_channel_atten(q_, static_cast<int32_t>(pick(outputs)), static_cast<float>(pick(30)));
        const int32_t latency = qvdsp_get_latency(q_);
        if (latency < 0 || latency > setup_.rate) *failure = "latency " + std::to_string(latency);
        return "watchdog, attenuation, latency";
      }
      default:
        audio_->play(static_cast<int32_t>(pick(12)));
        return "blocks";
    }
  }

  // Everything on and neutral, settled, reset: the response of `r`.
  static std::vector<float> settled_response(RealInstance& r, int32_t* status) {
    qvdsp* q = r.get();
    qvdsp_stimuli_stop(q);
    qvdsp_enable(q, true);
    qvdsp_drc_enable(q, true);
    qvdsp_bc_enable(q, true);
    qvdsp_sub_sampling_enable(q, true);
    qvdsp_eq_enable(q, false);
    if (qvdsp_delay_gain* dg = qvdsp_find_output_delay_gain(q)) {
      for (int32_t o = 0; o < r.io().num_outputs; ++o) {
        qvdsp_delay_gain_set_delay(dg, o, 0);
        qvdsp_delay_gain_set_gain(dg, o, 1.0f);
      }
    }
    LocalAudio audio(r);
    audio.play(kSettleBlocks * 2);
    qvdsp_sub_sampling_enable(q, true);  // refused while a fade was pending
    audio.play(kSettleBlocks);
    qvdsp_reset(q);
    audio.play(1);
    const std::vector<float> response = impulse_response(r, status);
    if (*status == 0) *status = audio.first_failure();
    return response;
  }

  // The response and latency of a fresh instance given the filters of `present` (a bit
  // per group slot) the plain way. The groups of `muted` (one-lane groups of `present`)
  // then play their filter and are faded out by a refused load, which leaves the lane as
  // it was: such a group stays muted until its switch changes, its bypass delayed by the
  // filter's latency word, as after a load that ended before it altered the lane.
  std::string reference(uint32_t present, uint32_t muted, std::vector<float>* response, int32_t* latency) {
    RealInstance fresh;
    if (fresh.build(setup_.config, setup_.inputs, setup_.outputs, setup_.rate, setup_.block) != QVDSP_SUCCESS)
      return "reference not built";
    LocalAudio audio(fresh);
    audio.play(2);
    for (Group g : groups()) {
      const std::vector<uint8_t>& blob = last_[slot(g)];
      if (blob.empty() || ((present >> slot(g)) & 1u) == 0) continue;
      std::string failure = load_step(fresh.get(), g, blob, audio, false);
      if (failure.empty() && ((muted >> slot(g)) & 1u) != 0) {
        enable(fresh.get(), g, true);
        audio.play(kSettleBlocks);
        failure = load_step(fresh.get(), g, refused_blob(g), audio, true);
      }
      if (!failure.empty()) return std::string("reference load of ") + group_name(g) + ": " + failure;
    }
    int32_t st = 0;
    *response = settled_response(fresh, &st);
    if (st != 0) return "a reference block failed with " + std::to_string(st);
    *latency = qvdsp_get_latency(fresh.get());
    return "";
  }

  static std::string switches(qvdsp* q) {
    std::string all;
    for (int k = 0; k < 4; ++k) {
      qvdsp_group* g = k < 3 ? q->host.groups[k] : qvdsp_main_graph_group(q->graph, QVDSP_GROUP_INPUT_EQ);
      if (!g) continue;
      nxdsp_xfade* x = g->xfade;
      char text[200];
      std::snprintf(text, sizeof text, "; group %d: state %d active %d wanted %d owners %u request %d group %u on %d filled %u",
                    k, x->state.load(), x->active.load(), x->wanted.load(), x->owners.load(), x->request.load(),
                    g->state.load(), static_cast<int>(g->enabled.load()), g->filled.load());
      all += text;
    }
    return all;
  }

  std::string final_check(RealInstance& r) {
    int32_t st = 0;
    const std::vector<float> got = settled_response(r, &st);
    if (st != 0) return "a settling block failed with " + std::to_string(st);
    const int32_t latency = qvdsp_get_latency(r.get());
    std::string closest;
    // Every group with its last valid filter; a group of `either_` may instead play its
    // empty state, or be muted over that filter.
    for (uint32_t present = 7; present < 8; --present) {
      for (uint32_t muted = 0; muted < 8; ++muted) {
        bool allowed = (muted & ~present) == 0;
        for (int k = 0; k < 3; ++k) {
          const bool filter = ((present >> k) & 1u) != 0, silenced = ((muted >> k) & 1u) != 0;
          if ((!filter || silenced) && !either_[k]) allowed = false;
          if (silenced && (last_[k].empty() || k == slot(Group::kSubSampler))) allowed = false;
        }
        if (!allowed) continue;
        std::vector<float> want;
        int32_t want_latency = 0;
        const std::string failure = reference(present, muted, &want, &want_latency);
        if (!failure.empty()) return failure;
        const float d = largest_difference(got, want);
        const float bound = difference_bound(want);
        if (d < bound && latency == want_latency) return "";
        if (trace_)
          for (size_t i = 0; i < got.size() && i < want.size(); ++i)
            if (std::fabs(got[i] - want[i]) > bound) {
              std::printf("    filters %u muted %u: first difference at %zu: %g against %g\n", present, muted, i,
                          got[i], want[i]);
              break;
            }
        closest += (closest.empty() ? "the response differs from the last valid filters' by "
                                    : ", from filters " + std::to_string(present) + " muted " +
                                          std::to_string(muted) + "'s by ") +
                   std::to_string(d) + " (latency " + std::to_string(latency) + " against " +
                   std::to_string(want_latency) + ")";
      }
    }
    closest += switches(r.get());
    return closest;
  }

  RandomCase case_;
  Setup setup_;
  std::mt19937_64 rng_;
  qvdsp* q_ = nullptr;
  FreeRunningAudio* audio_ = nullptr;
  std::vector<uint8_t> last_[3];
  // A one-lane group whose last load ended without a commit: it plays its last valid
  // filter, or its empty state when the load had begun to rewrite the lane, or it stays
  // muted over the filter (the open faded it out and nothing changed its switch since).
  bool either_[3] = {false, false, false};
  bool trace_ = false;
};

}  // namespace qvdsp_test
