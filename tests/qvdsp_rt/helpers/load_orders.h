// Orders of enables, loads and refusals against a real runtime instance, for every group
// that takes filters. A row is a group, a lane count, the group's on/off state at the
// start, the blocks played between steps and an order of steps; whatever the order, the
// row ends with the group switched on, every block having succeeded and the last valid
// filter playing: the instance's impulse response equals that of a fresh instance that
// was given the same filter the plain way.
//
// The steps run on the calling thread; blocks come from an Audio, which plays them itself
// (one thread) or waits for an audio thread to play them (two threads).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "qvdsp_rt/bc_loader.h"
#include "qvdsp_rt/filter_writer.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace qvdsp_test {

enum class Group { kFiir, kDrfir, kMrfir, kBassControl, kSubSampler };
enum class Order {
  kEnableThenLoad,
  kLoadThenEnable,
  kTwoLoads,
  kRefusedThenValid,
  kReopenInFadeIn,
  kOffOnAfterRefusal,
  // Orders around the paths that do not play and the loads that end without a commit.
  kLoadWhileInstanceOff,   // the instance switched off: both loads get their lane
  kLoadWhileStimuli,       // stimuli playing: the load gets its lane at once
  kResetDuringStimuli,     // a reset while stimuli play, then loads around their stop
  kResetWhileInstanceOff,  // a reset while the instance is off, then a load
  kRefusedInItsBody,       // refused past its header (MRFIR: an IIR stage of more sections)
  kCancelledWhenReady,     // written whole, then cancelled
  kLatencyOutOfRange,      // a latency word beyond what the group can delay
  kRefusedAroundReset,     // a level stimulus, a blob refused past its header, a reset, the stop
};

struct GroupCase {
  Group group;
  int32_t lanes;
};

struct Row {
  GroupCase g;
  bool on;      // the group's state at the start of the row
  int32_t gap;  // blocks played between two steps
  Order order;
};

inline const char* group_name(Group g) {
  switch (g) {
    case Group::kFiir: return "fiir";
    case Group::kDrfir: return "drfir";
    case Group::kMrfir: return "mrfir";
    case Group::kBassControl: return "bc";
    default: return "ss";
  }
}

inline const char* order_name(Order o) {
  switch (o) {
    case Order::kEnableThenLoad: return "enable_then_load";
    case Order::kLoadThenEnable: return "load_then_enable";
    case Order::kTwoLoads: return "two_loads";
    case Order::kRefusedThenValid: return "refused_then_valid";
    case Order::kReopenInFadeIn: return "reopen_in_fade_in";
    case Order::kOffOnAfterRefusal: return "off_on_after_refusal";
    case Order::kLoadWhileInstanceOff: return "load_while_instance_off";
    case Order::kLoadWhileStimuli: return "load_while_stimuli";
    case Order::kResetDuringStimuli: return "reset_during_stimuli";
    case Order::kResetWhileInstanceOff: return "reset_while_instance_off";
    case Order::kRefusedInItsBody: return "refused_in_its_body";
    case Order::kCancelledWhenReady: return "cancelled_when_ready";
    case Order::kLatencyOutOfRange: return "latency_out_of_range";
    default: return "refused_around_reset";
  }
}

inline std::string row_name(const Row& r) {
  char text[128];
  std::snprintf(text, sizeof text, "%s_%dlane_%s_gap%d_%s", group_name(r.g.group), r.g.lanes, r.on ? "on" : "off",
                r.gap, order_name(r.order));
  return text;
}

inline void PrintTo(const Row& r, std::ostream* os) { *os << row_name(r); }

// Every group with each lane count it can have.
inline std::vector<GroupCase> all_group_cases() {
  return {{Group::kFiir, 1},  {Group::kFiir, 2},        {Group::kDrfir, 1},       {Group::kDrfir, 2},
          {Group::kMrfir, 1}, {Group::kMrfir, 2},       {Group::kBassControl, 1}, {Group::kBassControl, 2},
          {Group::kSubSampler, 1}};
}

inline std::vector<Order> all_orders() {
  return {Order::kEnableThenLoad,   Order::kLoadThenEnable, Order::kTwoLoads,
          Order::kRefusedThenValid, Order::kReopenInFadeIn, Order::kOffOnAfterRefusal};
}

inline std::vector<Order> path_and_cancel_orders() {
  return {Order::kLoadWhileInstanceOff,  Order::kLoadWhileStimuli,  Order::kResetDuringStimuli,
          Order::kResetWhileInstanceOff, Order::kRefusedInItsBody,  Order::kCancelledWhenReady,
          Order::kLatencyOutOfRange,     Order::kRefusedAroundReset};
}

// The whole table: every group case, on or off at the start, 0, 1 and 10 blocks between
// steps, every order (the orders around paths and cancels with 0 and 1 blocks).
inline std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const GroupCase& g : all_group_cases())
    for (bool on : {false, true}) {
      for (int32_t gap : {0, 1, 10})
        for (Order order : all_orders()) rows.push_back({g, on, gap, order});
      for (int32_t gap : {0, 1})
        for (Order order : path_and_cancel_orders()) rows.push_back({g, on, gap, order});
    }
  return rows;
}

struct Setup {
  qvdsp_config config;
  std::vector<int32_t> inputs, outputs;
  int32_t rate;
  int32_t block;
};

inline Setup setup_of(const GroupCase& g) {
  Setup s{fiir_config(g.lanes, true), {0, 1}, {0, 1}, 48000, 256};
  switch (g.group) {
    case Group::kDrfir:
      s.config.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
      break;
    case Group::kMrfir:
      s.config.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
      s.config.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
      break;
    case Group::kBassControl:
      s.config.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
      s.inputs = {0, 0, QVDSP_LFE_GROUP};
      s.outputs = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
      break;
    case Group::kSubSampler:
      // Room correction off and without a bypass: the outputs are the sub-sampler's bank.
      s.config = fiir_config(1, false);
      s.rate = 96000;
      s.block = 512;
      break;
    default:
      break;
  }
  return s;
}

// A test of one row, with the library parameters the table's filters are made for.
class RowTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override { use_lib_params(lib_params()); }
};

// Little-endian words, for blobs the writers refuse to write.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> b(4 * values.size());
  size_t at = 0;
  for (uint32_t v : values) {
    std::memcpy(b.data() + at, &v, sizeof v);
    at += sizeof v;
  }
  return b;
}

// Valid filter `which` (1 or 2) of a group; the two have different responses.
inline std::vector<uint8_t> good_blob(Group g, int which) {
  const bool first = which == 1;
  switch (g) {
    case Group::kFiir:
      return first ? fiir_blob({{0.0f, 0.5f}, {0.25f}}) : fiir_blob({{0.0f, 0.0f, -0.75f}, {0.0f, 0.5f}}, 100);
    case Group::kDrfir: {
      const float low = first ? 0.25f : -0.5f;
      const float high = first ? 0.5f : 0.25f;
      return written([&](nxdsp_allocator* a) {
        qvdsp_filter_writer w;
        qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, first ? 0 : 100, 2);
        for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_drfir_cell(&w, c, c, c, 0, &low, 1, &high, 1);
      });
    }
    case Group::kMrfir:
      return mrfir_identity_blob(first ? 0.25f : -0.5f);
    case Group::kBassControl: {
      // Input 0 -> 2 / (1 - 0.5 z^-1) -> x3 -> x0.5 -> x-1 -> output 2, delayed and scaled.
      const int32_t delay = first ? 3 : 7;
      const float gain = first ? 1.5f : -0.5f;
      return written([=](nxdsp_allocator* a) {
        const float one_pole[5] = {-0.5f, 0, 2, 0, 0};
        const float times3[5] = {0, 0, 3, 0, 0};
        const float minus[10] = {0, 0, -1, 0, 0, 0, 0, 1, 0, 0};
        qvdsp_filter_writer_bc_header(a, 5);
        qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_IIR, 0, 1);
        qvdsp_filter_writer_bc_iir_cell(a, 0, 0, 0, one_pole, 1);
        qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_IIR, 1, 1);
        qvdsp_filter_writer_bc_iir_cell(a, 0, 0, 1, times3, 1);
        qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_DELAY_GAIN, 2, 3);
        qvdsp_filter_writer_bc_dg_cell(a, 2, 1, 2, 0, 0.5f);
        qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_IIR, 3, 1);
        qvdsp_filter_writer_bc_iir_cell(a, 0, 2, 4, minus, 2);
        qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_DELAY_GAIN, 4, 1);
        qvdsp_filter_writer_bc_dg_cell(a, 0, 4, 2, delay, gain);
      });
    }
    default: {
      std::vector<float> taps(64, 0.0f);
      taps[0] = first ? 0.5f : -0.25f;
      taps[5] = first ? 0.0f : 0.125f;
      return written([&](nxdsp_allocator* a) {
        qvdsp_filter_writer_subsamp_header(a, 2);
        for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_subsamp_cell(a, c, c, 6, taps.data(), 64);
      });
    }
  }
}

// Filter 2 with its latency word (the third header word) beyond anything a group delays;
// the groups without one get the blob refused at its header.
inline std::vector<uint8_t> latency_out_of_range_blob(Group g) {
  if (g == Group::kBassControl || g == Group::kSubSampler) return {};
  std::vector<uint8_t> b = good_blob(g, 2);
  const uint32_t word = 0x20000000u;
  std::memcpy(b.data() + 8, &word, sizeof word);
  return b;
}

// Filter 2 refused past its header: MRFIR with its IIR stage announcing `sections` (it has
// 1; the stage then reads the layer headers as biquads, -1 among them); the others with
// their first cell's index out of range.
inline std::vector<uint8_t> refused_in_body_blob(Group g, uint32_t sections = 2) {
  std::vector<uint8_t> b = good_blob(g, 2);
  uint32_t word = 0;
  size_t at = 0;
  switch (g) {
    case Group::kMrfir: at = 16 + 8 + 12 + 8; word = sections; break;  // header, MRFIR header, factor, stage index and factor
    case Group::kBassControl: at = 8; word = 7; break;  // section index
    case Group::kSubSampler: at = 8; word = 9; break;   // v2 cell input
    default: at = 16; word = 9; break;                  // FIIR channel / DRFIR cell index
  }
  std::memcpy(b.data() + at, &word, sizeof word);
  return b;
}

// A blob refused at its header.
inline std::vector<uint8_t> refused_blob(Group g) {
  switch (g) {
    case Group::kBassControl:
      return words({2, 5});  // version 2
    case Group::kSubSampler:
      return words({3, 2});  // version 3
    default:
      return words({2, QVDSP_BLOB_DRFIR, 0, 0});  // DRFIR type, no cells; the wrong type elsewhere
  }
}

inline qvdsp_status open_load(qvdsp* q, Group g, qvdsp_filter_loader** l) {
  qvdsp_filter_metadata m{};
  m.ignore_cache = true;
  switch (g) {
    case Group::kBassControl:
      return qvdsp_bc_load_filter(q, l, &m);
    case Group::kSubSampler:
      return qvdsp_sub_sampling_load_filter(q, l, &m);
    default:
      return qvdsp_drc_load_filter(q, l, &m);
  }
}

// A one-lane group loads into the lane that plays: a cancelled load leaves it empty. The
// sub-sampler's band has two lanes of its own whatever the groups have.
inline bool one_lane(const GroupCase& g) { return g.lanes == 1 && g.group != Group::kSubSampler; }

inline qvdsp_status enable(qvdsp* q, Group g, bool on) {
  switch (g) {
    case Group::kBassControl:
      return qvdsp_bc_enable(q, on);
    case Group::kSubSampler:
      return qvdsp_sub_sampling_enable(q, on);
    default:
      return qvdsp_drc_enable(q, on);
  }
}

// Where blocks come from while the steps run.
class Audio {
 public:
  virtual ~Audio() = default;
  // Returns once `n` more blocks have been played.
  virtual void play(int32_t n) = 0;
};

// The longest a load may answer "not ready" before the row counts as wedged, in blocks:
// a fade of 20 ms rounded up to whole blocks and the longest warm-up, many times over.
constexpr int32_t kPatienceBlocks = 200;
constexpr int32_t kSettleBlocks = 40;

// Opens, writes (a block at a time while the lane is not ready) and commits; "" or what
// went wrong.
inline std::string load_step(qvdsp* q, Group g, const std::vector<uint8_t>& blob, Audio& audio, bool refused) {
  qvdsp_filter_loader* l = nullptr;
  const qvdsp_status open = open_load(q, g, &l);
  if (open != QVDSP_SUCCESS) return "open answered " + std::to_string(open);
  uint64_t done = 0;
  int32_t waited = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  while (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) {
    if (st == QVDSP_LOAD_MORE && done == blob.size()) break;
    const uint64_t n = std::min<uint64_t>(97, blob.size() - done);
    uint64_t consumed = 0;
    st = qvdsp_filter_loader_write(l, blob.data() + done, n, &consumed);
    done += consumed;
    if (st == QVDSP_LOAD_NOT_READY) {
      if (++waited > kPatienceBlocks) break;
      audio.play(1);
    }
  }
  if (refused) {
    if (st == QVDSP_READY_TO_COMMIT || st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY)
      return "the refused blob answered " + std::to_string(st);
    const qvdsp_status cancel = qvdsp_filter_loader_cancel(l);
    return cancel == QVDSP_SUCCESS ? "" : "cancel answered " + std::to_string(cancel);
  }
  if (st != QVDSP_READY_TO_COMMIT) {
    qvdsp_filter_loader_cancel(l);
    return "write answered " + std::to_string(st) + " after " + std::to_string(waited) + " blocks";
  }
  const qvdsp_status commit = qvdsp_filter_loader_commit(l);
  return commit == QVDSP_SUCCESS ? "" : "commit answered " + std::to_string(commit);
}

// Loads filter 2 to "ready to commit" and cancels it; "" or what went wrong.
inline std::string cancelled_load(qvdsp* q, Group g, Audio& audio) {
  qvdsp_filter_loader* l = nullptr;
  const qvdsp_status open = open_load(q, g, &l);
  if (open != QVDSP_SUCCESS) return "open answered " + std::to_string(open);
  const std::vector<uint8_t> blob = good_blob(g, 2);
  uint64_t done = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  for (int32_t waited = 0; (st == QVDSP_LOAD_MORE && done < blob.size()) || st == QVDSP_LOAD_NOT_READY;) {
    uint64_t consumed = 0;
    st = qvdsp_filter_loader_write(l, blob.data() + done, blob.size() - done, &consumed);
    done += consumed;
    if (st == QVDSP_LOAD_NOT_READY) {
      if (++waited > kPatienceBlocks) break;
      audio.play(1);
    }
  }
  if (st != QVDSP_READY_TO_COMMIT) return "write answered " + std::to_string(st);
  const qvdsp_status cancel = qvdsp_filter_loader_cancel(l);
  return cancel == QVDSP_SUCCESS ? "" : "cancel answered " + std::to_string(cancel);
}

// Runs the row's steps on `q`; "" or the first step that went wrong. Ends with the group
// switched on and kSettleBlocks played. *last receives the last valid filter (1 or 2), or
// 3 for the group's empty state (a one-lane group after a cancel).
inline std::string run_steps(qvdsp* q, const Row& row, Audio& audio, int* last) {
  enum Op { kStart, kOn, kOff, kLoad1, kLoad2, kRefuse, kInstanceOff, kInstanceOn, kStimuliStart, kStimuliStop,
            kReset, kRefuseInBody, kCancelWhenReady, kRefuseLatency, kOffAndOn, kLevelStimulusStart,
            kRefuseBeyondBank, kBlock, kSettle, kResetAndLoad2, kStopAndLoad1 };
  std::vector<Op> ops;
  switch (row.order) {
    case Order::kEnableThenLoad: ops = {kStart, kLoad1}; break;
    case Order::kLoadThenEnable: ops = {kLoad1, kStart}; break;
    case Order::kTwoLoads: ops = {kStart, kLoad1, kLoad2}; break;
    case Order::kRefusedThenValid: ops = {kStart, kRefuse, kLoad2}; break;
    case Order::kReopenInFadeIn: ops = {kStart, kLoad1, kOn, kLoad2}; break;
    case Order::kOffOnAfterRefusal: ops = {kStart, kLoad1, kRefuse, kOff, kOn, kLoad2}; break;
    // A group that plays when its path stops playing: every load gets its lane at once.
    case Order::kLoadWhileInstanceOff: ops = {kStart, kLoad1, kInstanceOff, kLoad2, kLoad1, kInstanceOn}; break;
    case Order::kLoadWhileStimuli: ops = {kStart, kLoad1, kStimuliStart, kLoad2, kLoad1, kStimuliStop}; break;
    // Filter 1 settled, stimuli playing; the reset and the next load in one block, and no
    // block between the stop and the last load.
    case Order::kResetDuringStimuli:
      ops = {kStart, kLoad1, kSettle, kStimuliStart, kBlock, kResetAndLoad2, kBlock, kStopAndLoad1};
      break;
    // Each lane holding a settled filter when the instance goes off; the reset, a block,
    // then filter 1 again.
    case Order::kResetWhileInstanceOff:
      ops = {kStart, kLoad2, kSettle, kLoad1, kSettle, kInstanceOff, kReset, kBlock, kLoad1, kInstanceOn};
      break;
    case Order::kRefusedInItsBody: ops = {kStart, kLoad2, kRefuseInBody, kLoad1}; break;
    case Order::kCancelledWhenReady: ops = {kStart, kLoad1, kCancelWhenReady}; break;
    // Refused at its header, the blob left the lane as it was: once the switch changes
    // (a single lane stays muted after the open until then), filter 1 plays.
    case Order::kLatencyOutOfRange: ops = {kStart, kLoad1, kRefuseLatency, kOffAndOn}; break;
    // MRFIR: a stage of more sections than the resampler holds stores what fits first.
    case Order::kRefusedAroundReset:
      ops = {kStart, kLoad1, kLevelStimulusStart, kRefuseBeyondBank, kReset, kStimuliStop, kLoad2};
      break;
  }
  ops.push_back(kOn);
  const Group g = row.g.group;
  *last = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0 && row.gap > 0) audio.play(row.gap);
    std::string failure;
    switch (ops[i]) {
      case kStart:
      case kOn:
      case kOff: {
        const bool on = ops[i] == kStart ? row.on : ops[i] == kOn;
        const qvdsp_status st = enable(q, g, on);
        if (st != QVDSP_SUCCESS) failure = "enable answered " + std::to_string(st);
        break;
      }
      case kLoad1:
      case kLoad2:
        failure = load_step(q, g, good_blob(g, ops[i] == kLoad1 ? 1 : 2), audio, false);
        if (failure.empty()) *last = ops[i] == kLoad1 ? 1 : 2;
        break;
      case kRefuse:
        failure = load_step(q, g, refused_blob(g), audio, true);
        break;
      case kInstanceOff:
      case kInstanceOn:
        if (qvdsp_enable(q, ops[i] == kInstanceOn) != QVDSP_SUCCESS) failure = "qvdsp_enable refused";
        break;
      case kStimuliStart:
        if (qvdsp_stimuli_start(q, nullptr, nullptr, nullptr, 0) != QVDSP_SUCCESS) failure = "stimuli start refused";
        break;
      case kStimuliStop:
        if (qvdsp_stimuli_stop(q) != QVDSP_SUCCESS) failure = "stimuli stop refused";
        break;
      case kReset:
        if (qvdsp_reset(q) != QVDSP_SUCCESS) failure = "qvdsp_reset refused";
        break;
      case kRefuseInBody:
        failure = load_step(q, g, refused_in_body_blob(g), audio, true);
        break;
      case kRefuseBeyondBank:
        failure = load_step(q, g, refused_in_body_blob(g, 5), audio, true);
        break;
      case kBlock:
        audio.play(1);
        break;
      case kSettle:
        audio.play(kSettleBlocks);
        break;
      case kResetAndLoad2:
      case kStopAndLoad1: {
        const bool reset = ops[i] == kResetAndLoad2;
        if ((reset ? qvdsp_reset(q) : qvdsp_stimuli_stop(q)) != QVDSP_SUCCESS) failure = "reset or stop refused";
        if (failure.empty()) failure = load_step(q, g, good_blob(g, reset ? 2 : 1), audio, false);
        if (failure.empty()) *last = reset ? 2 : 1;
        break;
      }
      case kLevelStimulusStart:
        if (qvdsp_stimuli_level_cal_start(q, 0) != QVDSP_SUCCESS) failure = "level stimulus start refused";
        break;
      case kCancelWhenReady:
        failure = cancelled_load(q, g, audio);
        if (failure.empty() && one_lane(row.g)) *last = 3;
        break;
      case kOffAndOn:  // with blocks between, so that the group sees both
        if (enable(q, g, false) != QVDSP_SUCCESS) failure = "enable answered an error";
        audio.play(2);
        if (enable(q, g, true) != QVDSP_SUCCESS) failure = "enable answered an error";
        break;
      case kRefuseLatency: {
        const std::vector<uint8_t> blob = latency_out_of_range_blob(g);
        failure = load_step(q, g, blob.empty() ? refused_blob(g) : blob, audio, true);
        break;
      }
    }
    if (!failure.empty()) return "step " + std::to_string(i) + ": " + failure;
  }
  audio.play(kSettleBlocks);
  return "";
}

// An impulse on every input, then silence: every output of `blocks` blocks, one after the
// other. The first failing status goes to *status.
inline std::vector<float> impulse_response(RealInstance& r, int32_t* status, int32_t blocks = 8) {
  std::vector<float> all;
  *status = 0;
  for (int32_t b = 0; b < blocks; ++b) {
    std::vector<std::vector<float>> in(r.io().num_inputs, std::vector<float>(r.block_size(), 0.0f));
    if (b == 0)
      for (auto& c : in) c[0] = 1.0f;
    int32_t st = 0;
    const auto out = r.block(in, &st);
    if (*status == 0) *status = st;
    for (const auto& c : out) all.insert(all.end(), c.begin(), c.end());
  }
  return all;
}

// Infinite when either holds a non-finite sample: a NaN would otherwise compare as no
// difference at all.
inline float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  float d = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    const float e = std::fabs(a[i] - b[i]);
    if (!std::isfinite(e)) return INFINITY;
    d = std::max(d, e);
  }
  return d;
}

// What two instances that play one filter may differ by: 1e-4 of full scale, or a few
// float steps of the response's peak where that is more (peaks above about 50). A blob
// that passes the loader may carry a huge gain: an MRFIR stage factor of 2^29 scales the
// resampler's first numerator by its square root, 23170, once per resampling pass, and
// the response reaches 9e15 within eight blocks. Two-lane instances that play it from
// different lanes then differ in residue some 20 decades below that peak (1.8e-4), which
// says nothing about what they play.
inline float difference_bound(const std::vector<float>& response) {
  float peak = 0.0f;
  for (float v : response)
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  return std::max(1e-4f, 16.0f * FLT_EPSILON * peak);
}

inline bool all_finite(const std::vector<std::vector<float>>& outputs) {
  for (const auto& c : outputs)
    for (float v : c)
      if (!std::isfinite(v)) return false;
  return true;
}

// Plays blocks on the calling thread and notes the first that failed and the first with
// a non-finite output sample.
class LocalAudio : public Audio {
 public:
  explicit LocalAudio(RealInstance& r) : r_(r) {}
  void play(int32_t n) override {
    for (int32_t i = 0; i < n; ++i) {
      int32_t st = 0;
      const auto out = r_.block({}, &st);
      ++played_;
      if (st != 0 && first_failure_ == 0) {
        first_failure_ = st;
        failed_at_ = played_;
      }
      if (nonfinite_at_ == 0 && !all_finite(out)) nonfinite_at_ = played_;
    }
  }
  int32_t first_failure() const { return first_failure_; }
  long failed_at() const { return failed_at_; }
  // The first block (counted from 1) with a non-finite output sample; 0: none.
  long nonfinite_at() const { return nonfinite_at_; }

 private:
  RealInstance& r_;
  long played_ = 0;
  int32_t first_failure_ = 0;
  long failed_at_ = 0;
  long nonfinite_at_ = 0;
};

struct Reference {
  std::vector<float> response;
  int32_t latency = 0;
};

// The impulse response and latency of filter `which` given the plain way: loaded while
// the group is off on a fresh instance, then switched on; `which` 3: no filter (the
// group's empty state). Computed once per group case and filter.
inline const Reference& reference(const GroupCase& g, int which) {
  static std::map<std::pair<int, int>, Reference> made;
  const auto key = std::make_pair(static_cast<int>(g.group) * 10 + g.lanes, which);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  const Setup s = setup_of(g);
  RealInstance r;
  Reference ref;
  std::vector<float>& response = ref.response;
  if (r.build(s.config, s.inputs, s.outputs, s.rate, s.block) == QVDSP_SUCCESS) {
    LocalAudio audio(r);
    audio.play(2);
    const std::string failure =
        which == 3 ? "" : load_step(r.get(), g.group, good_blob(g.group, which), audio, false);
    EXPECT_EQ(failure, "") << "reference " << group_name(g.group);
    EXPECT_EQ(enable(r.get(), g.group, true), QVDSP_SUCCESS);
    audio.play(kSettleBlocks);
    EXPECT_EQ(audio.first_failure(), 0) << "reference " << group_name(g.group);
    int32_t st = 0;
    response = impulse_response(r, &st);
    EXPECT_EQ(st, 0);
    ref.latency = qvdsp_get_latency(r.get());
  } else {
    ADD_FAILURE() << "reference instance of " << group_name(g.group) << " not built";
  }
  return made.emplace(key, std::move(ref)).first->second;
}

inline const std::vector<float>& reference_response(const GroupCase& g, int which) {
  return reference(g, which).response;
}

// The row's closing check on an instance nobody else plays any more: "" or what is wrong.
inline std::string last_filter_plays(RealInstance& r, const Row& row, int last) {
  if (last == 0) return "no valid filter was loaded";
  int32_t st = 0;
  const std::vector<float> got = impulse_response(r, &st);
  if (st != 0) return "the impulse block failed with " + std::to_string(st);
  const Reference& want = reference(row.g, last);
  const float d = largest_difference(got, want.response);
  if (!(d < 1e-4f)) {
    std::string also;
    for (int other = 1; other <= 3; ++other)
      if (other != last && largest_difference(got, reference_response(row.g, other)) < 1e-4f)
        also = other == 3 ? " (the empty state plays)" : " (filter " + std::to_string(other) + " plays)";
    return "the response differs from " + (last == 3 ? std::string("the empty state") : "filter " + std::to_string(last)) +
           "'s by " + std::to_string(d) + also;
  }
  const int32_t latency = qvdsp_get_latency(r.get());
  if (latency != want.latency)
    return "latency " + std::to_string(latency) + ", the filter's " + std::to_string(want.latency);
  return "";
}

}  // namespace qvdsp_test
