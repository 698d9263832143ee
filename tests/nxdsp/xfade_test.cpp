// Crossfade switch: states, requests and control calls; gain curves; warm-ups; sharing.
#include "nxdsp/xfade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "helpers/build_twice.h"
#include "helpers/dummy_lane.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/topology.h"

namespace xfade_test {

namespace {

using nxdsp_test::DummySettings;
using nxdsp_test::TwoPass;

void dummy_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  nxdsp_test::make_dummy(a, slot, static_cast<DummySettings*>(context));
}

void null_factory(nxdsp_allocator*, nxdsp_processor** slot, void*, int32_t) { *slot = nullptr; }

float curve(int32_t i, int32_t fade_len) {
  return (1.0f - std::cos(static_cast<float>(i) * 3.1415927f / static_cast<float>(fade_len))) / 2.0f;
}

struct Rig {
  TwoPass memory;
  DummySettings lane0{1.0f, 0.0f, 0};
  DummySettings lane1{2.0f, 0.0f, 0};
  DummySettings bypass{0.25f, 0.0f, 0};
  bool two = false;
  bool with_bypass = false;
  int32_t block = 64;
  int32_t fade = 128;
  int32_t channels = 1;
  nxdsp_xfade* x = nullptr;
  std::vector<std::vector<float>> in, out;

  nxdsp_xfade_params params() {
    nxdsp_xfade_params p{};
    p.fade_length = fade;
    p.num_in = channels;
    p.num_out = channels;
    p.block_size = block;
    p.lane0_factory = dummy_factory;
    p.lane0_context = &lane0;
    if (two) {
      p.lane1_factory = dummy_factory;
      p.lane1_context = &lane1;
    }
    if (with_bypass) {
      p.bypass_factory = dummy_factory;
      p.bypass_context = &bypass;
    }
    return p;
  }

  void build() {
    const nxdsp_xfade_params p = params();
    ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_xfade_create(a, &x, &p); }));
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(nxdsp_xfade_init(x, &p), 0);
    in.assign(channels, std::vector<float>(block, 0.0f));
    out.assign(channels, std::vector<float>(block, 0.0f));
  }

  // Processes `frames` and returns channel 0.
  std::vector<float> process(uint32_t frames, uint32_t* code = nullptr) {
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (int32_t c = 0; c < channels; ++c) {
      ip.push_back(in[c].data());
      std::fill(out[c].begin(), out[c].end(), 99.0f);
      op.push_back(out[c].data());
    }
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&x->base, &s, ip.data(), channels, op.data(), channels, frames, 0);
    if (code) *code = s.code;
    return std::vector<float>(out[0].begin(), out[0].begin() + frames);
  }
};

enum class Op {
  Process, Mute, Prepare, Switch, Select, Loadable, Ready, LoadLane, Muting, Active, State, Request, Reset,
  Lend, GiveBack, Want, Idle,
  // Which side holds lane `arg`: kAudio, kLoader or kNobody.
  Owner,
  // The owner's word on lane `arg`: a load's first write empties it, a commit fills it.
  Empty, Fill,
  // A load through the loaders' lane rules on this switch: whether its next write may go
  // ahead (it borrows the load lane the first time), and its end without a commit.
  LoadReady, LoadRelease,
  // The next `expect` steps run inside a window of the hand-over, the first time a later
  // step reaches it for lane `arg`: on the audio thread before its claim of the lane,
  // between the claim and its look at the owner's word, on a loader between its look
  // at the load lane and its loan, or on a mute asked before the first block, before it
  // lands in the set-up (`arg` -1). Each window armed must be reached.
  InClaiming, InClaimed, InLooked, InSettingUp
};

struct Step {
  Op op;
  int32_t arg;
  int32_t expect;
};

struct Script {
  const char* name;
  bool two;
  bool with_bypass;
  int32_t lane_latency;    // of lane 0, or of lane 1 with two lanes
  int32_t bypass_latency;
  std::vector<Step> steps;
};

constexpr int32_t kBusy = NXDSP_BAD_STATE;
constexpr int32_t kBad = NXDSP_INVALID_ARGUMENT;
constexpr int32_t kNobody = 0;
constexpr int32_t kAudio = 1;
constexpr int32_t kLoader = 2;

std::string op_name(Op op) {
  static const char* names[] = {"process", "mute", "prepare", "switch", "select", "loadable", "ready",
                                "load lane", "muting", "active", "state", "request", "reset",
                                "lend", "give back", "want", "idle",
                                "owner", "empty", "fill", "load ready", "load release",
                                "in claiming", "in claimed", "in looked", "in setting up"};
  return names[static_cast<int>(op)];
}

// Plays a script's steps on one switch, with a load of the loaders' lane rules beside it
// and the hand-over's windows at hand (see Op::InClaiming).
struct Player {
  Rig& rig;
  nxdsp_xfade* x;
  std::atomic<uint32_t> filled{3u};
  qvdsp_group group;
  qvdsp_lane_load load{};
  int32_t window = -1;  // NXDSP_XFADE_SEAM_*, -1 none armed
  int32_t window_lane = -1;
  std::vector<Step> inside;

  explicit Player(Rig& r) : rig(r), x(r.x) {
    nxdsp_xfade_set_playable(x, &filled);
    qvdsp_group_init(&group, x, QVDSP_GROUP_STATE_START, false);
    load.group = &group;
    load.lane = -1;
    nxdsp_xfade_set_test_seam(&Player::at_seam, this);
  }
  ~Player() { nxdsp_xfade_set_test_seam(nullptr, nullptr); }

  static void at_seam(void* context, nxdsp_xfade* x, int32_t lane, int32_t where) {
    auto* p = static_cast<Player*>(context);
    if (x != p->x || where != p->window || lane != p->window_lane) return;
    p->window = -1;
    const std::vector<Step> steps = std::move(p->inside);
    SCOPED_TRACE("inside the window");
    for (const Step& st : steps) p->run(st);
  }

  int32_t owner(int32_t lane) const {
    const uint32_t bits = x->owners.load();
    if (bits & NXDSP_XFADE_PLAYED(lane)) return kAudio;
    if (bits & NXDSP_XFADE_LENT(lane)) return kLoader;
    return kNobody;
  }

  // The record as the audio thread's readers go by it (a switch above this one, looking
  // at what plays below it): every state but muted plays the active lane, a warm-up before
  // a crossfade and the crossfade also its partner. The audio thread holds exactly the
  // lanes it shows, before the first block (none) as after.
  void check_record() const {
    const int32_t state = x->state.load(std::memory_order_relaxed);
    const int32_t active = x->active.load(std::memory_order_relaxed);
    uint32_t shown = 0;
    if (state != NXDSP_XFADE_MUTED) shown |= NXDSP_XFADE_PLAYED(active);
    if (state == NXDSP_XFADE_IDLE_WARMUP || state == NXDSP_XFADE_CROSSFADING)
      shown |= NXDSP_XFADE_PLAYED((active + 1) % x->num_lanes);
    const uint32_t held = x->owners.load() & ~(NXDSP_XFADE_PLAYED(0) - 1u);
    EXPECT_EQ(held, shown) << "state " << state << ", active lane " << active;
  }

  void play(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " (" + op_name(st.op) + ")");
      if (st.op == Op::InClaiming || st.op == Op::InClaimed || st.op == Op::InLooked || st.op == Op::InSettingUp) {
        ASSERT_EQ(window, -1) << "a window armed before was never reached";
        ASSERT_LE(i + 1 + static_cast<size_t>(st.expect), steps.size());
        window = st.op == Op::InClaiming  ? NXDSP_XFADE_SEAM_CLAIMING
                 : st.op == Op::InClaimed ? NXDSP_XFADE_SEAM_CLAIMED
                 : st.op == Op::InLooked  ? NXDSP_XFADE_SEAM_LOOKED
                                          : NXDSP_XFADE_SEAM_SETTING_UP;
        window_lane = st.arg;
        inside.assign(steps.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      steps.begin() + static_cast<std::ptrdiff_t>(i) + 1 + st.expect);
        i += static_cast<size_t>(st.expect);
        continue;
      }
      run(st);
      if (::testing::Test::HasFatalFailure()) return;
      check_record();
    }
    EXPECT_EQ(window, -1) << "a window armed was never reached";
  }

  void run(const Step& st) {
    int32_t got = -12345;
    int32_t flag = -1;
    switch (st.op) {
      case Op::Process: {
        uint32_t code = 0;
        rig.process(st.arg, &code);
        ASSERT_EQ(code, 0u);
        got = nxdsp_xfade_get_state(x);
        break;
      }
      case Op::Mute: got = nxdsp_xfade_set_muted(x, st.arg); break;
      case Op::Prepare: got = nxdsp_xfade_prepare_load(x); break;
      case Op::Switch: got = nxdsp_xfade_request_switch(x); break;
      case Op::Select: got = nxdsp_xfade_select_lane(x, st.arg); break;
      case Op::Loadable: got = nxdsp_xfade_check_loadable(x); break;
      case Op::Ready: ASSERT_EQ(nxdsp_xfade_is_ready(x, &flag), 0); got = flag; break;
      case Op::LoadLane: got = nxdsp_xfade_get_load_lane(x); break;
      case Op::Muting: ASSERT_EQ(nxdsp_xfade_is_muting(x, &flag), 0); got = flag; break;
      case Op::Active: ASSERT_EQ(nxdsp_xfade_get_active_lane(x, &flag), 0); got = flag; break;
      case Op::State: got = nxdsp_xfade_get_state(x); break;
      case Op::Request: got = nxdsp_xfade_get_request(x); break;
      case Op::Reset: got = nxdsp_processor_reset(&x->base); break;
      case Op::Lend: got = nxdsp_xfade_lend(x, st.arg); break;
      case Op::GiveBack: got = nxdsp_xfade_give_back(x, st.arg); break;
      case Op::Want: got = nxdsp_xfade_want_lane(x, st.arg); break;
      case Op::Idle: nxdsp_xfade_idle(x); got = nxdsp_xfade_get_state(x); break;
      case Op::Owner: got = owner(st.arg); break;
      case Op::Empty: filled.fetch_and(~(1u << st.arg)); got = 0; break;
      case Op::Fill: filled.fetch_or(1u << st.arg); got = 0; break;
      case Op::LoadReady: got = qvdsp_lane_ready(&load) ? 1 : 0; break;
      case Op::LoadRelease: qvdsp_lane_release(&load); got = 0; break;
      case Op::InClaiming:
      case Op::InClaimed:
      case Op::InLooked:
      case Op::InSettingUp: FAIL() << "a window inside a window"; break;
    }
    EXPECT_EQ(got, st.expect);
  }
};

TEST(Xfade, StatesRequestsAndControlCallsFollowTheTable) {
  // Block 64 and a fade of 128 samples (two blocks) throughout.
  const std::vector<Script> scripts = {
      {"one lane, no bypass: out to silence and back in",
       false, false, 0, 0,
       {{Op::Ready, 0, 1}, {Op::LoadLane, 0, 0}, {Op::Loadable, 0, 0},
        {Op::Process, 64, 0}, {Op::Ready, 0, 0}, {Op::Loadable, 0, kBusy}, {Op::Switch, 0, kBusy},
        {Op::Prepare, 0, 0}, {Op::Request, 0, 2}, {Op::Muting, 0, 1}, {Op::Prepare, 0, kBusy},
        {Op::Mute, 1, kBusy}, {Op::Loadable, 0, kBusy},
        {Op::Process, 64, 2}, {Op::Request, 0, 0}, {Op::Process, 64, 3}, {Op::Muting, 0, 1},
        {Op::Ready, 0, 1}, {Op::Loadable, 0, 0}, {Op::LoadLane, 0, 0}, {Op::Prepare, 0, 0}, {Op::Request, 0, 0},
        {Op::Switch, 0, 0}, {Op::Request, 0, 1}, {Op::Switch, 0, kBusy}, {Op::Mute, 0, kBusy},
        {Op::Process, 64, 5}, {Op::Process, 64, 0}, {Op::Muting, 0, 0}}},
      {"one lane of latency 100: warm-up of 128 before the fade-in",
       false, false, 100, 0,
       {{Op::Process, 64, 0}, {Op::Mute, 1, 0}, {Op::Mute, 1, kBusy}, {Op::Process, 64, 2}, {Op::Process, 64, 3},
        {Op::Mute, 1, 0}, {Op::Request, 0, 0}, {Op::Mute, 0, 0},
        {Op::Process, 64, 4}, {Op::Process, 64, 5}, {Op::Process, 64, 5}, {Op::Process, 64, 0}}},
      {"one lane, bypass of latency 100: warm-up of 128 before the fade-out",
       false, true, 0, 100,
       {{Op::Process, 64, 0}, {Op::Mute, 1, 0}, {Op::Process, 64, 1}, {Op::Mute, 1, 0}, {Op::Request, 0, 0},
        {Op::Muting, 0, 0}, {Op::Process, 64, 2}, {Op::Muting, 0, 1}, {Op::Process, 64, 2},
        {Op::Process, 64, 3}, {Op::Select, 0, 0}, {Op::Select, 1, kBad}, {Op::Mute, 0, 0}, {Op::Process, 64, 5},
        {Op::Process, 64, 0}}},
      {"one lane: a fade-in request while playing is dropped",
       false, false, 0, 0,
       {{Op::Process, 64, 0}, {Op::Mute, 0, 0}, {Op::Request, 0, 1}, {Op::Process, 64, 0}, {Op::Request, 0, 0}}},
      {"before the first block: muting acts at once; a reset leaves the switch started; muting withdraws a waiting fade-in",
       false, true, 0, 0,
       {{Op::Mute, 1, 0}, {Op::State, 0, 3}, {Op::Mute, 0, 0}, {Op::State, 0, 0}, {Op::Mute, 1, 0},
        {Op::Process, 64, 3}, {Op::Mute, 0, 0}, {Op::State, 0, 3}, {Op::Request, 0, 1}, {Op::Reset, 0, 0},
        {Op::Ready, 0, 1}, {Op::Loadable, 0, kBusy}, {Op::Mute, 1, 0}, {Op::Request, 0, 0}, {Op::State, 0, 3},
        {Op::Process, 64, 3}, {Op::Mute, 0, 0}, {Op::Process, 64, 5}}},
      {"two lanes: a switch before the first block crossfades at once",
       true, false, 0, 0,
       {{Op::LoadLane, 0, 1}, {Op::Ready, 0, 1}, {Op::Switch, 0, 0}, {Op::Switch, 0, 0}, {Op::Request, 0, 3},
        {Op::Process, 64, 7}, {Op::Ready, 0, 0}, {Op::Loadable, 0, kBusy}, {Op::Switch, 0, kBusy},
        {Op::Prepare, 0, 0}, {Op::Process, 64, 0}, {Op::Active, 0, 1},
        {Op::Ready, 0, 1}, {Op::LoadLane, 0, 0}, {Op::Loadable, 0, 0}, {Op::Prepare, 0, 0}, {Op::Request, 0, 0},
        {Op::Switch, 0, 0}, {Op::Ready, 0, 1}, {Op::Loadable, 0, kBusy}, {Op::Prepare, 0, kBusy},
        {Op::Process, 64, 7}, {Op::Process, 64, 0}, {Op::Active, 0, 0}, {Op::LoadLane, 0, 1}}},
      {"two lanes, idle lane of latency 100: warm-up, then crossfade",
       true, false, 100, 0,
       {{Op::Process, 64, 0}, {Op::Select, 0, 0}, {Op::Request, 0, 0}, {Op::Select, 2, kBad},
        {Op::Select, -1, kBad}, {Op::Select, 1, 0}, {Op::Request, 0, 3},
        {Op::Process, 64, 6}, {Op::Ready, 0, 0}, {Op::LoadLane, 0, 1}, {Op::Process, 64, 7},
        {Op::Process, 64, 7}, {Op::Active, 0, 0}, {Op::Process, 64, 0}, {Op::Active, 0, 1}, {Op::LoadLane, 0, 0}}},
      {"two lanes, muted: the load lane is the idle one, a switch asks for nothing",
       true, true, 0, 0,
       {{Op::Mute, 1, 0}, {Op::LoadLane, 0, 1}, {Op::Switch, 0, 0}, {Op::Request, 0, 0}, {Op::Process, 64, 3},
        {Op::Ready, 0, 1}, {Op::Loadable, 0, kBusy}, {Op::LoadLane, 0, 1}, {Op::Switch, 0, 0},
        {Op::Request, 0, 0}, {Op::Select, 1, 0}, {Op::Request, 0, 0}, {Op::Mute, 0, 0}, {Op::Process, 64, 5},
        {Op::Process, 64, 0}, {Op::Mute, 1, 0}, {Op::Process, 64, 2}, {Op::Ready, 0, 0},
        {Op::Process, 64, 3}, {Op::Ready, 0, 1}}},
      {"one lane, lent to a load while muted: the fade-in waits, pending, for its return",
       false, false, 0, 0,
       {{Op::Lend, 0, 0}, {Op::GiveBack, 0, 0}, {Op::Process, 64, 0},
        {Op::Lend, 0, kBusy}, {Op::Mute, 1, 0}, {Op::Process, 64, 2}, {Op::Lend, 0, kBusy}, {Op::Process, 64, 3},
        {Op::Lend, 0, 0}, {Op::Mute, 0, 0}, {Op::Request, 0, 1}, {Op::Process, 64, 3}, {Op::Request, 0, 1},
        {Op::Switch, 0, 0}, {Op::Process, 64, 3}, {Op::GiveBack, 0, 0}, {Op::Process, 64, 5},
        {Op::Request, 0, 0}, {Op::Process, 64, 0}, {Op::GiveBack, 0, 0}, {Op::Mute, 1, 0}, {Op::Process, 64, 2},
        {Op::Lend, 1, kBad}, {Op::GiveBack, 1, kBad}, {Op::GiveBack, -1, kBad}}},
      {"two lanes: the active lane lent while muted waits for its return; the idle lane is free while playing",
       true, true, 0, 0,
       {{Op::Mute, 1, 0}, {Op::Process, 64, 3}, {Op::Lend, 0, 0}, {Op::Mute, 0, 0}, {Op::Process, 64, 3},
        {Op::Process, 64, 3}, {Op::Request, 0, 1}, {Op::GiveBack, 0, 0}, {Op::Process, 64, 5},
        {Op::Lend, 0, kBusy}, {Op::Process, 64, 0}, {Op::Lend, 1, 0}, {Op::Lend, 2, kBad}, {Op::GiveBack, 1, 0},
        {Op::Mute, 1, 0}, {Op::Process, 64, 2}, {Op::Process, 64, 3}, {Op::Mute, 0, 0}, {Op::Process, 64, 5},
        {Op::Process, 64, 0}}},
      {"two lanes: a wanted lane is crossfaded to once it is given back, whatever is pending",
       true, false, 0, 0,
       {{Op::Process, 64, 0}, {Op::Lend, 1, 0}, {Op::Want, 1, 0}, {Op::Process, 64, 0}, {Op::Active, 0, 0},
        {Op::Mute, 1, 0}, {Op::GiveBack, 1, 0}, {Op::Process, 64, 2}, {Op::Process, 64, 3},
        {Op::Active, 0, 0}, {Op::Process, 64, 3}, {Op::Active, 0, 1}, {Op::Lend, 0, 0}, {Op::Want, 0, 0},
        {Op::GiveBack, 0, 0}, {Op::Mute, 0, 0}, {Op::Process, 64, 5}, {Op::Active, 0, 0}, {Op::Process, 64, 0},
        {Op::Lend, 1, 0}, {Op::GiveBack, 1, 0}, {Op::Want, 1, 0}, {Op::Process, 64, 7}, {Op::Process, 64, 0},
        {Op::Active, 0, 1}}},
      {"two lanes: the service of a path that does not run, during the partner's warm-up, brings the partner in",
       true, false, 100, 0,
       {{Op::Process, 64, 0}, {Op::Switch, 0, 0}, {Op::Process, 64, 6}, {Op::Request, 0, 0}, {Op::Idle, 0, 0},
        {Op::Active, 0, 1}, {Op::Owner, 1, kAudio}, {Op::Owner, 0, kNobody}, {Op::LoadLane, 0, 0},
        {Op::Process, 64, 0}, {Op::Active, 0, 1}}},
      {"a switch its path does not run takes up fades and commits at once, without sound",
       true, true, 0, 0,
       {{Op::Process, 64, 0}, {Op::Mute, 1, 0}, {Op::Idle, 0, 3}, {Op::Request, 0, 0}, {Op::Lend, 0, 0},
        {Op::Mute, 0, 0}, {Op::Idle, 0, 3}, {Op::GiveBack, 0, 0}, {Op::Idle, 0, 0}, {Op::Lend, 1, 0},
        {Op::GiveBack, 1, 0}, {Op::Want, 1, 0}, {Op::Idle, 0, 0}, {Op::Active, 0, 1}, {Op::Lend, 0, 0},
        {Op::GiveBack, 0, 0}, {Op::Want, 0, 0}, {Op::Process, 64, 7}, {Op::Idle, 0, 0}, {Op::Active, 0, 0},
        {Op::Request, 0, 0}}},
      {"one lane: a mute the first block overtakes fades out as on a running switch, and the lane is lent after",
       false, false, 0, 0,
       {{Op::InSettingUp, -1, 1}, {Op::Process, 64, 0}, {Op::Mute, 1, 0}, {Op::State, 0, 0}, {Op::Request, 0, 2},
        {Op::Process, 64, 2}, {Op::Owner, 0, kAudio}, {Op::Process, 64, 3}, {Op::Lend, 0, 0},
        {Op::Mute, 0, 0}, {Op::Process, 64, 3}, {Op::GiveBack, 0, 0}, {Op::Process, 64, 5}, {Op::Process, 64, 0},
        {Op::Lend, 0, kBusy}}},
      {"two lanes: a mute the first block overtakes lets the lane go, also where the path does not run",
       true, true, 0, 0,
       {{Op::InSettingUp, -1, 1}, {Op::Process, 64, 0}, {Op::Mute, 1, 0}, {Op::Idle, 0, 3}, {Op::Lend, 0, 0},
        {Op::Lend, 1, 0}, {Op::GiveBack, 0, 0}, {Op::GiveBack, 1, 0}, {Op::Mute, 0, 0}, {Op::Process, 64, 5},
        {Op::Process, 64, 0}}},
      {"two lanes: a commit's lane asked before the first block is where it starts; the other lane is free for loading",
       true, false, 0, 0,
       {{Op::Want, 1, 0}, {Op::Active, 0, 1}, {Op::LoadLane, 0, 0}, {Op::Process, 64, 0}, {Op::Active, 0, 1},
        {Op::Owner, 1, kAudio}, {Op::Lend, 0, 0}, {Op::Lend, 1, kBusy}, {Op::GiveBack, 0, 0}, {Op::LoadLane, 0, 0}}},
      {"two lanes: a commit's lane that lands while the first block claims its lane is crossfaded to",
       true, false, 0, 0,
       {{Op::InClaiming, 0, 2}, {Op::Want, 1, 0}, {Op::Active, 0, 1},
        {Op::Process, 64, 7}, {Op::Active, 0, 0}, {Op::Owner, 1, kAudio}, {Op::Process, 64, 0}, {Op::Active, 0, 1},
        {Op::Owner, 0, kNobody}, {Op::Lend, 0, 0}, {Op::Lend, 1, kBusy}, {Op::GiveBack, 0, 0}}},
      // A switch whose path has not run yet is read from above by what plays there (a path
      // switch's warm-up looks at the lane below it): the record shows no lane played while a
      // loader may borrow every lane, whatever the control calls asked.
      {"two lanes: a switch, a commit's lane and a mute asked before the first block: where it starts, no lane held",
       true, true, 0, 0,
       {{Op::Mute, 0, 0}, {Op::State, 0, 0}, {Op::Lend, 0, 0}, {Op::Idle, 0, 0}, {Op::Reset, 0, 0},
        {Op::GiveBack, 0, 0}, {Op::Switch, 0, 0}, {Op::Want, 1, 0}, {Op::Lend, 1, 0}, {Op::Mute, 1, 0},
        {Op::Request, 0, 0}, {Op::Active, 0, 1}, {Op::State, 0, 3}, {Op::LoadLane, 0, 0}, {Op::GiveBack, 1, 0},
        {Op::Process, 64, 3}, {Op::Active, 0, 1}, {Op::Owner, 0, kNobody}, {Op::Owner, 1, kNobody},
        {Op::Mute, 0, 0}, {Op::Process, 64, 5}, {Op::Owner, 1, kAudio}, {Op::Owner, 0, kNobody},
        {Op::Process, 64, 0}, {Op::Active, 0, 1}}},
      {"one lane: a load that borrows the lane while the first block is about to claim it keeps it; the block mutes",
       false, false, 0, 0,
       {{Op::InClaiming, 0, 2}, {Op::LoadReady, 0, 1}, {Op::Owner, 0, kLoader},
        {Op::Process, 64, 3}, {Op::Owner, 0, kLoader}, {Op::Lend, 0, 0}, {Op::LoadRelease, 0, 0},
        {Op::Owner, 0, kNobody}, {Op::Mute, 0, 0}, {Op::Process, 64, 5}, {Op::Process, 64, 0}, {Op::Owner, 0, kAudio}}},
      {"one lane: a lane the first block has claimed is not lent to a load",
       false, false, 0, 0,
       {{Op::InClaimed, 0, 2}, {Op::Lend, 0, kBusy}, {Op::LoadReady, 0, 0},
        {Op::Process, 64, 0}, {Op::Owner, 0, kAudio}, {Op::LoadReady, 0, 0}, {Op::Lend, 0, kBusy}}},
      {"two lanes, state by state: the audio thread holds the lanes it plays or warms up, a loader may borrow the others",
       true, true, 100, 100,
       {{Op::Process, 64, 0}, {Op::Owner, 0, kAudio}, {Op::Owner, 1, kNobody}, {Op::Lend, 1, 0},
        {Op::Owner, 1, kLoader}, {Op::GiveBack, 1, 0}, {Op::Owner, 1, kNobody},
        {Op::Switch, 0, 0}, {Op::Process, 64, 6}, {Op::Owner, 0, kAudio}, {Op::Owner, 1, kAudio},
        {Op::Lend, 1, kBusy}, {Op::Lend, 0, kBusy},
        {Op::Process, 64, 7}, {Op::Owner, 0, kAudio}, {Op::Owner, 1, kAudio}, {Op::Lend, 1, kBusy},
        {Op::Process, 64, 7}, {Op::Process, 64, 0}, {Op::Active, 0, 1}, {Op::Owner, 0, kNobody},
        {Op::Owner, 1, kAudio},
        {Op::Mute, 1, 0}, {Op::Process, 64, 1}, {Op::Owner, 1, kAudio}, {Op::Owner, 0, kNobody}, {Op::Lend, 1, kBusy},
        {Op::Lend, 0, 0}, {Op::GiveBack, 0, 0},
        {Op::Process, 64, 2}, {Op::Owner, 1, kAudio}, {Op::Owner, 0, kNobody}, {Op::Lend, 1, kBusy},
        {Op::Process, 64, 2}, {Op::Process, 64, 3}, {Op::Owner, 0, kNobody}, {Op::Owner, 1, kNobody},
        {Op::Lend, 1, 0}, {Op::Owner, 1, kLoader}, {Op::GiveBack, 1, 0},
        {Op::Mute, 0, 0}, {Op::Process, 64, 4}, {Op::Owner, 1, kAudio}, {Op::Owner, 0, kNobody}, {Op::Lend, 1, kBusy},
        {Op::Process, 64, 5}, {Op::Owner, 1, kAudio}, {Op::Owner, 0, kNobody}, {Op::Lend, 1, kBusy},
        {Op::Process, 64, 5}, {Op::Process, 64, 0}, {Op::Owner, 1, kAudio}, {Op::Owner, 0, kNobody}}},
      {"one lane, state by state: the audio thread holds the lane in every state but muted",
       false, true, 100, 100,
       {{Op::Process, 64, 0}, {Op::Owner, 0, kAudio}, {Op::Lend, 0, kBusy},
        {Op::Mute, 1, 0}, {Op::Process, 64, 1}, {Op::Owner, 0, kAudio}, {Op::Lend, 0, kBusy},
        {Op::Process, 64, 2}, {Op::Owner, 0, kAudio}, {Op::Lend, 0, kBusy}, {Op::Process, 64, 2},
        {Op::Process, 64, 3}, {Op::Owner, 0, kNobody}, {Op::Lend, 0, 0}, {Op::Owner, 0, kLoader},
        {Op::GiveBack, 0, 0}, {Op::Owner, 0, kNobody},
        {Op::Mute, 0, 0}, {Op::Process, 64, 4}, {Op::Owner, 0, kAudio}, {Op::Lend, 0, kBusy},
        {Op::Process, 64, 5}, {Op::Owner, 0, kAudio}, {Op::Lend, 0, kBusy}, {Op::Process, 64, 5},
        {Op::Process, 64, 0}, {Op::Owner, 0, kAudio}}},
      {"one lane: a whole load that empties the lane just before the audio thread claims it keeps the switch muted",
       false, false, 0, 0,
       {{Op::Mute, 1, 0}, {Op::Process, 64, 3}, {Op::Mute, 0, 0},
        {Op::InClaiming, 0, 3}, {Op::Lend, 0, 0}, {Op::Empty, 0, 0}, {Op::GiveBack, 0, 0},
        {Op::Process, 64, 3}, {Op::Request, 0, 0}, {Op::Owner, 0, kNobody},
        {Op::Fill, 0, 0}, {Op::Mute, 0, 0}, {Op::Process, 64, 5}, {Op::Owner, 0, kAudio}}},
      {"two lanes: a whole load that empties the incoming lane just before its claim leaves the switch as it is",
       true, false, 0, 0,
       {{Op::Process, 64, 0}, {Op::Switch, 0, 0},
        {Op::InClaiming, 1, 3}, {Op::Lend, 1, 0}, {Op::Empty, 1, 0}, {Op::GiveBack, 1, 0},
        {Op::Process, 64, 0}, {Op::Request, 0, 0}, {Op::Active, 0, 0}, {Op::Owner, 1, kNobody},
        {Op::Fill, 1, 0}, {Op::Switch, 0, 0}, {Op::Process, 64, 7}, {Op::Owner, 1, kAudio}}},
      {"a lane claimed by the audio thread is not lent before the audio thread has looked at it",
       false, false, 0, 0,
       {{Op::Mute, 1, 0}, {Op::Process, 64, 3}, {Op::Mute, 0, 0},
        {Op::InClaimed, 0, 3}, {Op::Lend, 0, kBusy}, {Op::Owner, 0, kAudio}, {Op::LoadReady, 0, 0},
        {Op::Process, 64, 5}, {Op::Owner, 0, kAudio}}},
      {"two lanes: the incoming lane claimed by the audio thread is not lent before it has looked at it",
       true, false, 0, 0,
       {{Op::Process, 64, 0}, {Op::Switch, 0, 0},
        {Op::InClaimed, 1, 2}, {Op::Lend, 1, kBusy}, {Op::Owner, 1, kAudio},
        {Op::Process, 64, 7}, {Op::Owner, 1, kAudio}}},
      {"a load whose switch moves on between its look at the load lane and its loan gives that lane back",
       true, true, 0, 0,
       {{Op::Process, 64, 0}, {Op::Mute, 1, 0}, {Op::Process, 64, 2}, {Op::Process, 64, 3}, {Op::LoadLane, 0, 1},
        {Op::InLooked, 1, 2}, {Op::Want, 1, 0}, {Op::Process, 64, 3},
        {Op::LoadReady, 0, 0}, {Op::Owner, 1, kNobody}, {Op::Owner, 0, kNobody}, {Op::Active, 0, 1},
        {Op::LoadLane, 0, 0}, {Op::LoadReady, 0, 1}, {Op::Owner, 0, kLoader}, {Op::LoadRelease, 0, 0},
        {Op::Owner, 0, kNobody}, {Op::Mute, 0, 0}, {Op::Process, 64, 5}, {Op::Owner, 1, kAudio}}},
      {"a load whose lane the switch claims between its look and its loan is refused, and takes the other lane after",
       true, false, 0, 0,
       {{Op::Process, 64, 0}, {Op::LoadLane, 0, 1},
        {Op::InLooked, 1, 2}, {Op::Switch, 0, 0}, {Op::Process, 64, 7},
        {Op::LoadReady, 0, 0}, {Op::Owner, 1, kAudio}, {Op::Process, 64, 0}, {Op::Active, 0, 1},
        {Op::LoadReady, 0, 1}, {Op::Owner, 0, kLoader}, {Op::LoadRelease, 0, 0}, {Op::Owner, 0, kNobody}}},
  };

  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    Rig rig;
    rig.two = script.two;
    rig.with_bypass = script.with_bypass;
    (script.two ? rig.lane1 : rig.lane0).latency = script.lane_latency;
    rig.bypass.latency = script.bypass_latency;
    rig.build();
    if (HasFatalFailure()) return;
    Player player(rig);
    player.play(script.steps);
  }
}

// Before the first block a switch takes an enable at once, but never brings in a lane
// that has nothing to play (a load rewrote it and ended without a commit): the switch
// stays muted, as it does after the first block, until the commit that fills the lane.
TEST(Xfade, AnEnableBeforeTheFirstBlockLeavesAnEmptyLaneMuted) {
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two ? "two lanes" : "one lane");
    Rig r;
    r.two = two;
    r.with_bypass = true;
    ASSERT_NO_FATAL_FAILURE(r.build());
    std::atomic<uint32_t> filled{0};
    ASSERT_EQ(nxdsp_xfade_set_playable(r.x, &filled), 0);
    ASSERT_EQ(nxdsp_xfade_set_muted(r.x, 1), 0);
    ASSERT_EQ(nxdsp_xfade_set_muted(r.x, 0), 0);
    EXPECT_EQ(nxdsp_xfade_get_state(r.x), NXDSP_XFADE_MUTED);
    r.in[0].assign(static_cast<size_t>(r.block), 1.0f);
    EXPECT_FLOAT_EQ(r.process(64)[10], 0.25f);  // the bypass
    filled.store(1u);
    ASSERT_EQ(nxdsp_xfade_set_muted(r.x, 0), 0);
    for (int b = 0; b < 4; ++b) r.process(64);
    EXPECT_EQ(nxdsp_xfade_get_state(r.x), NXDSP_XFADE_ACTIVE);
    EXPECT_FLOAT_EQ(r.process(64)[10], 1.0f);  // lane 0
  }
}

// What was asked before the first block (an enable, a commit's lane) is taken up by the
// first block only if its lane still holds a filter: a load that rewrote the lane since and
// ended without a commit leaves the switch muted, playing its bypass.
TEST(Xfade, ALaneEmptiedAfterAStateWrittenBeforeTheFirstBlockIsNotPlayed) {
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two ? "two lanes, a commit's lane" : "one lane, an enable");
    Rig r;
    r.two = two;
    r.with_bypass = true;
    ASSERT_NO_FATAL_FAILURE(r.build());
    const int32_t lane = two ? 1 : 0;
    std::atomic<uint32_t> filled{3u};
    ASSERT_EQ(nxdsp_xfade_set_playable(r.x, &filled), 0);
    ASSERT_EQ(nxdsp_xfade_set_muted(r.x, 0), 0);
    if (two) {
      ASSERT_EQ(nxdsp_xfade_want_lane(r.x, lane), 0);
    }
    ASSERT_EQ(nxdsp_xfade_get_state(r.x), NXDSP_XFADE_ACTIVE);
    ASSERT_EQ(nxdsp_xfade_lend(r.x, lane), 0);
    filled.fetch_and(~(1u << lane));  // the load's first write
    ASSERT_EQ(nxdsp_xfade_give_back(r.x, lane), 0);  // cancelled
    r.in[0].assign(static_cast<size_t>(r.block), 1.0f);
    EXPECT_FLOAT_EQ(r.process(64)[10], 0.25f);  // the bypass
    EXPECT_EQ(nxdsp_xfade_get_state(r.x), NXDSP_XFADE_MUTED);
    EXPECT_EQ(r.x->owners.load(), 0u);
    filled.fetch_or(1u << lane);  // a commit fills it and asks again
    if (two) {
      ASSERT_EQ(nxdsp_xfade_want_lane(r.x, lane), 0);
    }
    ASSERT_EQ(nxdsp_xfade_set_muted(r.x, 0), 0);
    for (int b = 0; b < 4; ++b) r.process(64);
    EXPECT_EQ(nxdsp_xfade_get_state(r.x), NXDSP_XFADE_ACTIVE);
    EXPECT_FLOAT_EQ(r.process(64)[10], two ? r.lane1.value : r.lane0.value);
  }
}

// A state that is none of the switch's (its record overwritten) fails the block and the
// service of a switch whose path does not play in one way: NXDSP_BAD_STATE, the error
// recorded, nothing changed.
TEST(Xfade, AnUnknownStateFailsTheBlockAndTheIdleServiceAlike) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle service" : "block");
    Rig r;
    r.two = true;
    ASSERT_NO_FATAL_FAILURE(r.build());
    r.process(64);
    const uint32_t owners = r.x->owners.load();
    r.x->state.store(NXDSP_XFADE_NUM_STATES);
    nxdsp_test::last_error();
    uint32_t code = 0;
    if (idle) {
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_xfade_idle(r.x, &s);
      code = s.code;
    } else {
      r.process(64, &code);
    }
    EXPECT_EQ(code, static_cast<uint32_t>(NXDSP_BAD_STATE));
    EXPECT_NE(nxdsp_test::last_error().find("xfade.cpp:"), std::string::npos);
    EXPECT_EQ(nxdsp_xfade_get_state(r.x), NXDSP_XFADE_NUM_STATES);
    EXPECT_EQ(r.x->owners.load(), owners);
  }
}

// What each state allows the control calls, on a running switch with nothing pending and
// no lane lent: a mute (the request it posts, and whether the switch reports muting), and,
// for one lane and for two, readiness, a load, the fade-out before a one-lane load, and a
// switch. One row a state, in the states' order: a new state needs its row here.
TEST(Xfade, EveryStateAnswersTheControlCallsAsItsRowSays) {
  constexpr int32_t kNone = NXDSP_XFADE_REQUEST_NONE;
  constexpr int32_t kIn = NXDSP_XFADE_REQUEST_FADE_IN;
  constexpr int32_t kOut = NXDSP_XFADE_REQUEST_FADE_OUT;
  constexpr int32_t kSwitch = NXDSP_XFADE_REQUEST_SWITCH;
  constexpr int32_t kBad = NXDSP_BAD_STATE;
  struct Answers {
    int32_t ready, loadable;  // is_ready's flag, check_loadable's status
    int32_t prepared;         // the request prepare_load posts
    int32_t switch_code, switched;  // request_switch's status and the request it posts
  };
  constexpr Answers kBusy{0, kBad, kNone, kBad, kNone};
  struct Row {
    int32_t state;
    int32_t muted, muting;  // the request set_muted(1) posts; is_muting's flag before it
    Answers one, two;
  };
  const Row rows[] = {
      {NXDSP_XFADE_ACTIVE, kOut, 0, {0, kBad, kOut, kBad, kNone}, {1, 0, kNone, 0, kSwitch}},
      {NXDSP_XFADE_BYPASS_WARMUP, kNone, 0, kBusy, kBusy},
      {NXDSP_XFADE_FADING_OUT, kNone, 1, kBusy, kBusy},
      {NXDSP_XFADE_MUTED, kNone, 1, {1, 0, kNone, 0, kIn}, {1, kBad, kNone, 0, kNone}},
      {NXDSP_XFADE_LANE_WARMUP, kOut, 0, {0, kBad, kOut, kBad, kNone}, kBusy},
      {NXDSP_XFADE_FADING_IN, kOut, 0, {0, kBad, kOut, kBad, kNone}, kBusy},
      {NXDSP_XFADE_IDLE_WARMUP, kOut, 0, kBusy, kBusy},
      {NXDSP_XFADE_CROSSFADING, kOut, 0, kBusy, kBusy},
  };
  ASSERT_EQ(static_cast<int32_t>(sizeof rows / sizeof rows[0]), static_cast<int32_t>(NXDSP_XFADE_NUM_STATES));
  for (int32_t i = 0; i < NXDSP_XFADE_NUM_STATES; ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(row.state, i) << "rows in the states' order";
    for (const bool two : {false, true}) {
      SCOPED_TRACE("state " + std::to_string(row.state) + (two ? ", two lanes" : ", one lane"));
      const Answers& want = two ? row.two : row.one;
      Rig r;
      r.two = two;
      ASSERT_NO_FATAL_FAILURE(r.build());
      r.process(64);
      // Each call from the state with nothing pending; what it posted is read, then withdrawn.
      const auto from_state = [&] {
        r.x->state.store(row.state);
        r.x->request.store(kNone);
      };
      int32_t flag = -1;
      from_state();
      EXPECT_EQ(nxdsp_xfade_is_ready(r.x, &flag), 0);
      EXPECT_EQ(flag, want.ready) << "is_ready";
      EXPECT_EQ(nxdsp_xfade_check_loadable(r.x), want.loadable) << "check_loadable";
      EXPECT_EQ(nxdsp_xfade_is_muting(r.x, &flag), 0);
      EXPECT_EQ(flag, row.muting) << "is_muting";
      EXPECT_EQ(nxdsp_xfade_set_muted(r.x, 1), 0) << "set_muted";
      EXPECT_EQ(nxdsp_xfade_get_request(r.x), row.muted) << "set_muted";
      from_state();
      EXPECT_EQ(nxdsp_xfade_prepare_load(r.x), 0) << "prepare_load";
      EXPECT_EQ(nxdsp_xfade_get_request(r.x), want.prepared) << "prepare_load";
      from_state();
      EXPECT_EQ(nxdsp_xfade_request_switch(r.x), want.switch_code) << "request_switch";
      EXPECT_EQ(nxdsp_xfade_get_request(r.x), want.switched) << "request_switch";
      // A request already pending: every call that would post one is refused.
      r.x->request.store(kSwitch);
      EXPECT_EQ(nxdsp_xfade_check_loadable(r.x), kBad);
      EXPECT_EQ(nxdsp_xfade_prepare_load(r.x), kBad);
      EXPECT_EQ(nxdsp_xfade_request_switch(r.x), kBad);
      EXPECT_EQ(nxdsp_xfade_set_muted(r.x, 1), row.muted == kNone ? 0 : kBad);
    }
  }
}

// Each lane's bit of one side is no lane's bit of the other, however many lanes a switch has.
TEST(Xfade, TheOwnersBitsOfLoadersAndAudioNeverMeet) {
  for (int32_t i = 0; i < NXDSP_XFADE_MAX_LANES; ++i) {
    for (int32_t j = 0; j < NXDSP_XFADE_MAX_LANES; ++j) {
      EXPECT_EQ(NXDSP_XFADE_LENT(i) & NXDSP_XFADE_PLAYED(j), 0u) << i << " " << j;
      if (i != j) {
        EXPECT_EQ(NXDSP_XFADE_LENT(i) & NXDSP_XFADE_LENT(j), 0u) << i << " " << j;
        EXPECT_EQ(NXDSP_XFADE_PLAYED(i) & NXDSP_XFADE_PLAYED(j), 0u) << i << " " << j;
      }
    }
  }
}

TEST(Xfade, NullSwitchIsRefusedByEveryCall) {
  int32_t v = 0;
  EXPECT_EQ(nxdsp_xfade_init(nullptr, nullptr), kBad);
  EXPECT_EQ(nxdsp_xfade_get_active_lane(nullptr, &v), kBad);
  EXPECT_EQ(nxdsp_xfade_get_load_lane(nullptr), -1);
  EXPECT_EQ(nxdsp_xfade_is_ready(nullptr, &v), kBad);
  EXPECT_EQ(nxdsp_xfade_check_loadable(nullptr), kBad);
  EXPECT_EQ(nxdsp_xfade_set_muted(nullptr, 1), kBad);
  EXPECT_EQ(nxdsp_xfade_prepare_load(nullptr), kBad);
  EXPECT_EQ(nxdsp_xfade_request_switch(nullptr), kBad);
  EXPECT_EQ(nxdsp_xfade_select_lane(nullptr, 0), kBad);
  EXPECT_EQ(nxdsp_xfade_is_muting(nullptr, &v), kBad);
}

// The fade-out, mute and fade-in gains sample by sample, with 48-frame calls on a 64-frame
// switch so that every transition falls inside a call.
TEST(Xfade, FadeGainsAreTheCurveSampleBySampleAcrossCallBoundaries) {
  Rig rig;
  rig.with_bypass = true;
  rig.fade = 100;  // rounded up to 128
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(rig.x->fade_len, 128);
  const float a = rig.lane0.value, b = rig.bypass.value;
  std::vector<float> first = rig.process(48);
  for (float v : first) ASSERT_EQ(v, a);

  ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 1), 0);
  std::vector<float> got;
  for (int k = 0; k < 4; ++k) {
    std::vector<float> part = rig.process(48);
    got.insert(got.end(), part.begin(), part.end());
  }
  for (int32_t t = 0; t < 192; ++t) {
    SCOPED_TRACE(t);
    if (t < 128) {
      const float c = curve(t, 128);
      float expect = a * (1.0f - c);
      expect += b * c;
      ASSERT_FLOAT_EQ(got[t], expect);
    } else {
      ASSERT_EQ(got[t], b);
    }
  }
  EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_MUTED);

  ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 0), 0);
  got.clear();
  for (int k = 0; k < 3; ++k) {
    std::vector<float> part = rig.process(48);
    got.insert(got.end(), part.begin(), part.end());
  }
  for (int32_t t = 0; t < 144; ++t) {
    SCOPED_TRACE(t);
    if (t < 128) {
      const float c = curve(t, 128);
      float expect = a * c;
      expect += b * (1.0f - c);
      ASSERT_FLOAT_EQ(got[t], expect);
    } else {
      ASSERT_EQ(got[t], a);
    }
  }
  EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_ACTIVE);
}

// The lanes' share the switch records is what it plays: with lanes that output 1 and a
// bypass (or silence) that outputs 0, every output sample is its recorded share, through
// fades out and in behind warm-ups, a fade-in turned round, a crossfade between two lanes,
// and calls that cut blocks anywhere.
TEST(Xfade, TheRecordedLanesShareIsTheShareThatPlays) {
  const struct {
    bool with_bypass;
    bool two;
    int32_t latency;  // of the lanes and the bypass
  } cases[] = {{true, false, 0}, {true, false, 100}, {false, false, 100}, {true, true, 100}, {false, true, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "bypass " << tc.with_bypass << ", two lanes " << tc.two << ", latency "
                                    << tc.latency);
    Rig rig;
    rig.with_bypass = tc.with_bypass;
    rig.two = tc.two;
    rig.lane0 = DummySettings{1.0f, 0.0f, tc.latency};
    rig.lane1 = DummySettings{1.0f, 0.0f, tc.latency};
    rig.bypass = DummySettings{0.0f, 0.0f, tc.latency};
    rig.build();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<float> record(static_cast<size_t>(rig.block), -1.0f);
    ASSERT_EQ(nxdsp_xfade_record_lanes_gain(rig.x, record.data()), 0);
    int32_t played = 0;
    std::vector<float> shares;
    auto play = [&](int32_t samples) {
      for (int32_t done = 0; done < samples;) {
        const int32_t frames = std::min(40, samples - done);
        std::fill(record.begin(), record.end(), -1.0f);
        const std::vector<float> out = rig.process(static_cast<uint32_t>(frames));
        for (int32_t i = 0; i < frames; ++i) {
          ASSERT_NEAR(out[i], record[i], 1e-6f) << "sample " << played + i;
          shares.push_back(record[i]);
        }
        done += frames;
        played += frames;
      }
    };
    auto saw = [&](float share) { return std::find(shares.begin(), shares.end(), share) != shares.end(); };
    play(80);
    ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 1), 0);
    play(400);
    EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_MUTED);
    ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 0), 0);
    play(tc.latency > 0 ? 128 + 64 : 64);
    ASSERT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_FADING_IN);
    ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 1), 0);  // turns round at the next call
    play(400);
    EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_MUTED);
    ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 0), 0);
    play(600);
    EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_ACTIVE);
    if (tc.two) {
      ASSERT_EQ(nxdsp_xfade_request_switch(rig.x), 0);
      play(400);
      int32_t active = -1;
      nxdsp_xfade_get_active_lane(rig.x, &active);
      EXPECT_EQ(active, 1);
    }
    EXPECT_TRUE(saw(0.0f) && saw(1.0f));
    EXPECT_GT(std::count_if(shares.begin(), shares.end(), [](float g) { return g > 0.0f && g < 1.0f; }), 128);
  }
}

TEST(Xfade, WithoutBypassTheFadeGoesToSilence) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  rig.process(64);
  ASSERT_EQ(nxdsp_xfade_prepare_load(rig.x), 0);
  std::vector<float> got = rig.process(64);
  std::vector<float> more = rig.process(64);
  got.insert(got.end(), more.begin(), more.end());
  for (int32_t t = 0; t < 128; ++t) ASSERT_FLOAT_EQ(got[t], 1.0f - curve(t, 128)) << t;
  for (float v : rig.process(64)) ASSERT_EQ(v, 0.0f);
}

// A one-lane load that arrives while its lane is still coming in does not wait for the
// fade-in to end and then for a whole fade-out: the fade turns round from the gain it has
// reached (a warm-up, never heard, just stops), so the lane is loadable within the time
// it had come in, and at most a fade, plus the block that takes the request.
TEST(Xfade, APreparedLoadTurnsAFadeInRound) {
  const struct {
    int32_t lane_latency;
    int32_t into;  // samples of the way in played before the load arrives
  } cases[] = {{0, 64}, {0, 128}, {100, 64}, {1000, 64}};
  // Latency 1000: a warm-up of 1024 samples, far longer than the wait allowed, so a load
  // that waited for the warm-up to end instead of stopping it would not be ready in time.
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.lane_latency) + " " + std::to_string(tc.into));
    Rig rig;
    rig.with_bypass = true;
    rig.lane0.latency = tc.lane_latency;
    rig.build();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 1), 0);
    rig.process(64);
    ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 0), 0);
    std::vector<float> heard;
    for (int32_t done = 0; done < tc.into; done += 64) {
      const auto b = rig.process(64);
      heard.insert(heard.end(), b.begin(), b.end());
    }
    ASSERT_EQ(nxdsp_xfade_prepare_load(rig.x), 0);
    EXPECT_EQ(nxdsp_xfade_get_request(rig.x), NXDSP_XFADE_REQUEST_FADE_OUT);
    int32_t ready = 0;
    int32_t waited = 0;
    for (; waited <= 128 + 64; waited += 64) {
      ASSERT_EQ(nxdsp_xfade_is_ready(rig.x, &ready), 0);
      if (ready) break;
      const auto b = rig.process(64);
      heard.insert(heard.end(), b.begin(), b.end());
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_MUTED);
    EXPECT_LE(waited, std::min(tc.into, 128) + 64);
    // Lane 1.0 and bypass 0.25: the output is 0.25 + 0.75 g and never jumps, the turn
    // included.
    for (size_t t = 1; t < heard.size(); ++t)
      ASSERT_LE(std::fabs(heard[t] - heard[t - 1]), 0.75f * 3.1415927f / 128.0f) << t;
    EXPECT_NEAR(heard.back(), 0.25f, 1e-3f);  // the fade's last sample, or the bypass
  }
}

TEST(Xfade, WarmUpsRunTheLaneSilentlyForWholeBlocks) {
  // Bypass latency 100 at block 64: 128 samples of warm-up, the bypass reset and run
  // unheard while the lane still plays.
  Rig rig;
  rig.with_bypass = true;
  rig.bypass.latency = 100;
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  nxdsp_test::DummyLane* bypass = rig.bypass.made;
  nxdsp_test::DummyLane* lane = rig.lane0.made;
  rig.process(64);
  EXPECT_EQ(bypass->calls, 0);
  ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 1), 0);
  for (int k = 0; k < 2; ++k) {
    for (float v : rig.process(64)) ASSERT_EQ(v, 1.0f);
  }
  EXPECT_EQ(bypass->resets, 1);
  EXPECT_EQ(bypass->frames_total, 128u);
  EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_FADING_OUT);
  EXPECT_FLOAT_EQ(rig.process(64)[1], 1.0f - curve(1, 128) + 0.25f * curve(1, 128));
  rig.process(64);
  ASSERT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_MUTED);

  // Lane latency 100: the lane is reset and warmed up for 128 samples behind the bypass.
  lane->latency = 100;
  const int32_t resets = lane->resets;
  const uint64_t lane_frames = lane->frames_total;
  ASSERT_EQ(nxdsp_xfade_set_muted(rig.x, 0), 0);
  for (int k = 0; k < 2; ++k) {
    for (float v : rig.process(64)) ASSERT_EQ(v, 0.25f);
  }
  EXPECT_EQ(lane->resets, resets + 1);
  EXPECT_EQ(lane->frames_total, lane_frames + 128);
  EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_FADING_IN);
  EXPECT_EQ(nxdsp_processor_latency(&rig.x->base), 100);
}

TEST(Xfade, CrossfadeGainsAndLatencyWarmUpBetweenTwoLanes) {
  Rig rig;
  rig.two = true;
  rig.lane1.latency = 100;
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  rig.process(64);
  ASSERT_EQ(nxdsp_xfade_request_switch(rig.x), 0);
  // 128 samples of warm-up of lane 1 while lane 0 plays, then 128 of crossfade; calls of 40.
  std::vector<float> got;
  for (int k = 0; k < 8; ++k) {
    std::vector<float> part = rig.process(40);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(rig.lane1.made->resets, 1);
  for (int32_t t = 0; t < 320; ++t) {
    SCOPED_TRACE(t);
    if (t < 128) {
      ASSERT_EQ(got[t], 1.0f);
    } else if (t < 256) {
      const float c = curve(t - 128, 128);
      float expect = 2.0f * c;
      expect += 1.0f * (1.0f - c);
      ASSERT_FLOAT_EQ(got[t], expect);
    } else {
      ASSERT_EQ(got[t], 2.0f);
    }
  }
  int32_t active = -1;
  nxdsp_xfade_get_active_lane(rig.x, &active);
  EXPECT_EQ(active, 1);
}

// The owner may hold a commit's crossfade back (its lane not ready yet): the active lane
// plays alone meanwhile, the incoming lane is let go between the asks and never played,
// and the crossfade that follows has its usual length and curve. Without sound (the idle
// service) nothing is asked.
struct Holding {
  int32_t refusals = 0;
  int32_t asks = 0;
  int32_t lane = -1;
  bool held_when_asked = true;
  nxdsp_xfade* x = nullptr;
};

bool hold_back(void* context, nxdsp_processor*, int32_t lane) {
  auto* h = static_cast<Holding*>(context);
  ++h->asks;
  h->lane = lane;
  h->held_when_asked = h->held_when_asked && (h->x->owners.load() & NXDSP_XFADE_PLAYED(lane)) != 0;
  return h->asks > h->refusals;
}

TEST(Xfade, AnOwnerHoldsACommitsCrossfadeBackWithoutChangingIt) {
  Rig rig;
  rig.two = true;
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  Holding h;
  h.refusals = 3;
  h.x = rig.x;
  ASSERT_EQ(nxdsp_xfade_set_prepare(rig.x, hold_back, &h), 0);
  rig.process(64);
  ASSERT_EQ(nxdsp_xfade_want_lane(rig.x, 1), 0);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    for (float v : rig.process(64)) ASSERT_EQ(v, 1.0f);
    EXPECT_EQ(nxdsp_xfade_get_state(rig.x), NXDSP_XFADE_ACTIVE);
    EXPECT_TRUE(nxdsp_xfade_switch_pending(rig.x));
    EXPECT_EQ(rig.x->owners.load() & NXDSP_XFADE_PLAYED(1), 0u);
    EXPECT_EQ(rig.lane1.made->calls, 0);
  }
  std::vector<float> got;
  for (int k = 0; k < 3; ++k) {
    const std::vector<float> part = rig.process(64);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(h.asks, 4);
  EXPECT_EQ(h.lane, 1);
  EXPECT_TRUE(h.held_when_asked);
  for (int32_t t = 0; t < 192; ++t) {
    SCOPED_TRACE(t);
    const float c = t < 128 ? curve(t, 128) : 1.0f;
    ASSERT_FLOAT_EQ(got[t], 2.0f * c + 1.0f * (1.0f - c));
  }
  int32_t active = -1;
  nxdsp_xfade_get_active_lane(rig.x, &active);
  EXPECT_EQ(active, 1);

  // Back to lane 0 with the owner refusing for good: unheard, the idle service moves at once.
  h.refusals = 1 << 30;
  const int32_t asks = h.asks;
  ASSERT_EQ(nxdsp_xfade_want_lane(rig.x, 0), 0);
  rig.process(64);
  EXPECT_TRUE(nxdsp_xfade_switch_pending(rig.x));
  nxdsp_xfade_idle(rig.x);
  nxdsp_xfade_get_active_lane(rig.x, &active);
  EXPECT_EQ(active, 0);
  EXPECT_FALSE(nxdsp_xfade_switch_pending(rig.x));
  EXPECT_EQ(h.asks, asks + 1);
}

// A switch between two filters never leaves the envelope of the two filters' outputs.
TEST(Xfade, SwitchBetweenTwoFiltersStaysWithinTheirEnvelope) {
  Rig rig;
  rig.two = true;
  rig.lane0 = DummySettings{0.0f, 1.0f, 0};
  rig.lane1 = DummySettings{0.0f, -0.5f, 0};
  rig.block = 32;
  rig.fade = 256;
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  int32_t n = 0;
  ASSERT_EQ(nxdsp_xfade_request_switch(rig.x), 0);
  for (int k = 0; k < 12; ++k) {
    for (int32_t i = 0; i < 32; ++i) rig.in[0][i] = std::sin(0.05f * static_cast<float>(n + i));
    std::vector<float> got = rig.process(32);
    for (int32_t i = 0; i < 32; ++i) {
      const float a = rig.in[0][i], b = -0.5f * rig.in[0][i];
      ASSERT_GE(got[i], std::min(a, b) - 1e-6f) << n + i;
      ASSERT_LE(got[i], std::max(a, b) + 1e-6f) << n + i;
    }
    n += 32;
  }
  EXPECT_FLOAT_EQ(rig.out[0][5], -0.5f * rig.in[0][5]);
}

TEST(Xfade, SwitchesOfTheSameRoundedLengthShareOneCurve) {
  DummySettings lane{1.0f, 0.0f, 0};
  auto params = [&](int32_t fade) {
    nxdsp_xfade_params p{};
    p.fade_length = fade;
    p.num_in = p.num_out = 1;
    p.block_size = 256;
    p.lane0_factory = dummy_factory;
    p.lane0_context = &lane;
    return p;
  };
  const nxdsp_xfade_params p960 = params(960), p1000 = params(1000), p1025 = params(1025);
  nxdsp_xfade *a = nullptr, *b = nullptr, *c = nullptr;
  TwoPass memory;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* al) {
    nxdsp_xfade_create(al, &a, &p960);
    nxdsp_xfade_create(al, &b, &p1000);
    nxdsp_xfade_create(al, &c, &p1025);
  }));
  ASSERT_EQ(nxdsp_xfade_init(a, &p960), 0);
  ASSERT_EQ(nxdsp_xfade_init(b, &p1000), 0);
  ASSERT_EQ(nxdsp_xfade_init(c, &p1025), 0);
  EXPECT_EQ(a->fade_len, 1024);  // 20 ms at 48 kHz, whole blocks of 256
  EXPECT_EQ(b->fade_len, 1024);
  EXPECT_EQ(c->fade_len, 1280);
  EXPECT_EQ(a->curve, b->curve);
  EXPECT_NE(a->curve, c->curve);
  EXPECT_EQ(a->curve[0], 0.0f);
  EXPECT_FLOAT_EQ(a->curve[512], 0.5f);
  EXPECT_FLOAT_EQ(c->curve[640], 0.5f);
  EXPECT_EQ(nxdsp_xfade_round_length(960, 256), 1024);
}

TEST(Xfade, BadParametersAndMissingLanesAreRefused) {
  DummySettings lane{1.0f, 0.0f, 0};
  nxdsp_xfade_params p{};
  p.fade_length = 64;
  p.num_in = p.num_out = 1;
  p.block_size = 64;
  nxdsp_xfade* x = nullptr;
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_xfade_create(a, &x, &p); }), NXDSP_ERROR);
  nxdsp_test::last_error();

  // A lane 1 factory that yields nothing: the switch has two lanes and cannot process.
  p.lane0_factory = dummy_factory;
  p.lane0_context = &lane;
  p.lane1_factory = null_factory;
  TwoPass memory;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_xfade_create(a, &x, &p); }));
  ASSERT_EQ(nxdsp_xfade_init(x, &p), 0);
  EXPECT_EQ(x->num_lanes, 2);
  float buffer[64];
  std::fill(buffer, buffer + 64, 7.0f);
  float* out[1] = {buffer};
  const float* in[1] = {buffer};
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_processor_process(&x->base, &s, in, 1, out, 1, 64, 0);
  EXPECT_EQ(s.code, NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(buffer[0], 7.0f);
  EXPECT_NE(nxdsp_test::last_error().find("xfade.cpp:"), std::string::npos);

  // Init may not change the rounded fade length nor exceed the created sizes.
  nxdsp_xfade_params q = p;
  q.fade_length = 200;
  EXPECT_EQ(nxdsp_xfade_init(x, &q), kBad);
  q = p;
  q.block_size = 128;
  EXPECT_EQ(nxdsp_xfade_init(x, &q), kBad);
  q = p;
  q.num_out = 2;
  EXPECT_EQ(nxdsp_xfade_init(x, &q), kBad);
}

TEST(Xfade, CallsLongerThanTheBlockAreRefused) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  rig.out[0].resize(65);
  rig.in[0].resize(65);
  uint32_t code = 0;
  rig.process(65, &code);
  EXPECT_EQ(code, NXDSP_BLOCK_SIZE_ERROR);
  nxdsp_test::last_error();
}

TEST(Xfade, OutputsBeyondTheConfiguredOnesAreCleared) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(HasFatalFailure());
  float a[64], b[64];
  std::fill(a, a + 64, 5.0f);
  std::fill(b, b + 64, 5.0f);
  float* out[2] = {a, b};
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_processor_process(&rig.x->base, &s, nullptr, 0, out, 2, 64, 1);
  ASSERT_EQ(s.code, 0u);
  EXPECT_EQ(a[10], 1.0f);  // the switch overwrites even when asked to add
  EXPECT_EQ(b[10], 0.0f);
}

}  // namespace

}  // namespace xfade_test
