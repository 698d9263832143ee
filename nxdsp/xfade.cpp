// Crossfade switch between lanes, with a bypass, along a shared raised-cosine curve.
#include "nxdsp/xfade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "nxdsp/vec.h"

namespace {

constexpr float kPi = 3.1415927f;

int32_t lane_latency(nxdsp_processor* p) { return p ? nxdsp_processor_latency(p) : 0; }

int32_t round_up(int32_t value, int32_t block) {
  if (block < 1 || value <= 0) return 0;
  const int64_t blocks = (static_cast<int64_t>(value) + block - 1) / block;
  return static_cast<int32_t>(blocks * block);
}

uint32_t curve_id(int32_t fade_len) {
  const int64_t length = fade_len;
  uint32_t h = nxdsp_djb2_text(5381u, "nxdsp_real");
  h = nxdsp_djb2(h, &length, sizeof length);
  return nxdsp_djb2_text(h, "xfade");
}

void complement(float* __restrict r, const float* __restrict c, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) r[i] = 1.0f - c[i];
}

// One block as the caller gave it, with channel counts already limited to the working
// arrays.
struct Block {
  const float* const* in;
  int32_t nin;
  float* const* out;
  int32_t nout;
};

void rebase(nxdsp_xfade* x, const Block& b, uint32_t offset) {
  for (int32_t i = 0; i < b.nin; ++i) x->in_ptrs[i] = (b.in && b.in[i]) ? b.in[i] + offset : nullptr;
  for (int32_t i = 0; i < b.nout; ++i) x->out_ptrs[i] = (b.out && b.out[i]) ? b.out[i] + offset : nullptr;
}

void run_into_out(nxdsp_xfade* x, nxdsp_processor* p, nxdsp_status* s, const Block& b, uint32_t n) {
  nxdsp_processor_process(p, s, x->in_ptrs, b.nin, x->out_ptrs, b.nout, n, 0);
}

void run_into_work(nxdsp_xfade* x, nxdsp_processor* p, nxdsp_status* s, const Block& b, uint32_t n) {
  nxdsp_processor_process(p, s, x->in_ptrs, b.nin, x->work, b.nout, n, 0);
}

void clear_out(nxdsp_xfade* x, const Block& b, uint32_t n) {
  for (int32_t i = 0; i < b.nout; ++i) {
    if (x->out_ptrs[i]) std::memset(x->out_ptrs[i], 0, n * sizeof(float));
  }
}

void let_go(nxdsp_xfade* x);

// The lanes' share of the output for n samples of the block from `offset`: `share` (0 or
// 1), or the gains in `gains` when given.
void record_share(nxdsp_xfade* x, uint32_t offset, uint32_t n, float share, const float* gains = nullptr) {
  float* r = x->lanes_gain;
  if (!r) return;
  if (gains) {
    std::memcpy(r + offset, gains, n * sizeof(float));
  } else {
    for (uint32_t i = 0; i < n; ++i) r[offset + i] = share;
  }
}

// Audio thread: moves the record to `state`, then lets go of the lanes it holds that the
// state does not keep (see kRows), so that the record never shows a lane the audio thread
// does not hold, nor holds one it does not show.
void publish_state(nxdsp_xfade* x, int32_t state) {
  x->state.store(state, std::memory_order_release);
  let_go(x);
}

// The set-up word: what the control calls asked before the first block (a mute), and
// whether that block has taken it.
constexpr uint32_t kSetUpTaken = 1u << 31;
constexpr uint32_t kSetUpMuted = 1u << 0;

int32_t read_request(nxdsp_xfade* x) { return x->request.load(std::memory_order_acquire); }

void clear_request(nxdsp_xfade* x) { x->request.store(NXDSP_XFADE_REQUEST_NONE, std::memory_order_release); }

// Audio thread: takes `lane` for play unless a control thread has borrowed it.
bool claim(nxdsp_xfade* x, int32_t lane) {
  const uint32_t mine = NXDSP_XFADE_PLAYED(lane);
  if (x->held & mine) return true;
  NXDSP_XFADE_SEAM(x, lane, NXDSP_XFADE_SEAM_CLAIMING);
  uint32_t seen = x->owners.load(std::memory_order_acquire);
  do {
    if (seen & NXDSP_XFADE_LENT(lane)) return false;
  } while (!x->owners.compare_exchange_weak(seen, seen | mine, std::memory_order_acq_rel, std::memory_order_acquire));
  x->held |= mine;
  return true;
}

// Audio thread: after its last use of `lane` in this block; a loader may borrow it now.
void free_lane(nxdsp_xfade* x, int32_t lane) {
  const uint32_t mine = NXDSP_XFADE_PLAYED(lane);
  if ((x->held & mine) == 0) return;
  x->held &= ~mine;
  x->owners.fetch_and(~mine, std::memory_order_release);
}

// The lane a switch from `lane` brings in: the next one round the lanes (the lane itself
// on a one-lane switch).
int32_t partner(const nxdsp_xfade* x, int32_t lane) { return x->num_lanes > 1 ? (lane + 1) % x->num_lanes : lane; }

int32_t active_lane(const nxdsp_xfade* x) { return x->active.load(std::memory_order_relaxed); }

// The lane a commit asked for, when it is a lane of the switch and not the active one yet;
// else -1.
int32_t wanted_other(const nxdsp_xfade* x, int32_t active) {
  if (x->num_lanes < 2) return -1;
  const int32_t w = x->wanted.load(std::memory_order_acquire);
  return w >= 0 && w < x->num_lanes && w != active ? w : -1;
}

// Whether the owner lets `lane` be brought in (see nxdsp_xfade_set_playable).
bool playable(const nxdsp_xfade* x, int32_t lane) {
  return !x->playable || ((x->playable->load(std::memory_order_seq_cst) >> lane) & 1u) != 0;
}

enum class Take { kTaken, kLent, kEmpty };

// Audio thread: takes `lane` to play it. kLent: a loader has it. kEmpty: the owner says it
// has nothing to play; it is let go again. The owner's word is read after the claim: from
// the claim on no load can touch the lane, and the claim's acquire sees every touch of the
// load that gave it back. A look before the claim can be overtaken by a whole load that
// touches the lane and ends without a commit, and so can a lane asked for before the first
// block: every lane the switch is about to play is taken here.
Take take(nxdsp_xfade* x, int32_t lane) {
  if (!claim(x, lane)) return Take::kLent;
  NXDSP_XFADE_SEAM(x, lane, NXDSP_XFADE_SEAM_CLAIMED);
  if (playable(x, lane)) return Take::kTaken;
  free_lane(x, lane);
  return Take::kEmpty;
}

// Audio thread: resets `lane`, which comes in with nothing to continue (a fade-in from the
// bypass or silence, or a switch the owner could not hand over), and answers how long it
// runs unheard first, in whole blocks: what the owner says it needs to settle from rest
// (its filter's whole memory), never less than its latency; without an owner's word, its
// latency.
int32_t come_in_reset(nxdsp_xfade* x, int32_t lane) {
  nxdsp_processor* p = x->lane[lane];
  const int32_t latency = lane_latency(p);
  nxdsp_processor_reset(p);
  int32_t settle = 0;
  if (!x->take_over || x->take_over(x->take_over_context, p, nullptr, &settle) != NXDSP_OK) settle = 0;
  return round_up(settle > latency ? settle : latency, x->block_size);
}

// The three warm-ups (the bypass before a fade-out, the lane before its fade-in, the
// partner before a crossfade): `warming` runs unheard into the work buffers while `audible`
// (silence when null) keeps the outputs, until the countdown of whole blocks ends and the
// fade `next` starts from its beginning.
uint32_t warm_up(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining,
                 nxdsp_processor* warming, nxdsp_processor* audible, int32_t next) {
  if (x->countdown <= 0) {
    x->position = 0;
    publish_state(x, next);
    return 0;
  }
  const uint32_t n = remaining < static_cast<uint32_t>(x->countdown) ? remaining : x->countdown;
  rebase(x, b, offset);
  if (warming) {
    run_into_work(x, warming, s, b, n);
    if (s->code) return 0;
  }
  if (audible) {
    run_into_out(x, audible, s, b, n);
    if (s->code) return 0;
  } else {
    clear_out(x, b, n);
  }
  record_share(x, offset, n, audible && audible != x->bypass ? 1.0f : 0.0f);
  x->countdown -= static_cast<int32_t>(n);
  if (x->countdown == 0) {
    x->position = 0;
    publish_state(x, next);
  }
  return n;
}

// One of the three fades: out to the bypass (or silence), in from it, or across from the
// active lane to its partner.
struct Fade {
  nxdsp_processor* first;   // played into the outputs
  nxdsp_processor* second;  // played into the work buffers and mixed in; none when null
  bool first_comes_in;      // the one coming in follows the curve, the other its complement
  int32_t next;             // the state after the fade
  int32_t new_active;       // the active lane after the fade; -1: unchanged
  bool across;              // both are lanes (a crossfade): the lanes' share stays whole
};

void end_fade(nxdsp_xfade* x, const Fade& f) {
  // The new lane first, then the state: a reader that sees state 0 sees the new active
  // lane. The lane that went quiet is free for loading from here.
  if (f.new_active >= 0) x->active.store(f.new_active, std::memory_order_release);
  publish_state(x, f.next);
}

uint32_t fade(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining, const Fade& f) {
  if (x->position >= x->fade_len) {
    end_fade(x, f);
    return 0;
  }
  const uint32_t left = static_cast<uint32_t>(x->fade_len - x->position);
  const uint32_t n = remaining < left ? remaining : left;
  const float* c = x->curve + x->position;
  rebase(x, b, offset);
  run_into_out(x, f.first, s, b, n);
  if (s->code) return 0;
  complement(x->ramp, c, n);
  const float* first_gain = f.first_comes_in ? c : x->ramp;
  const float* second_gain = f.first_comes_in ? x->ramp : c;
  for (int32_t i = 0; i < b.nout; ++i) {
    if (x->out_ptrs[i]) nxdsp_vec_mul(x->out_ptrs[i], first_gain, n);
  }
  record_share(x, offset, n, 1.0f, f.across ? nullptr : first_gain);
  if (f.second) {
    run_into_work(x, f.second, s, b, n);
    if (s->code) return 0;
    for (int32_t i = 0; i < b.nout; ++i) {
      if (x->out_ptrs[i]) nxdsp_vec_mac(x->out_ptrs[i], x->work[i], second_gain, n);
    }
  }
  x->position += static_cast<int32_t>(n);
  if (x->position >= x->fade_len) end_fade(x, f);
  return n;
}

// What a state plays for a piece of the block; each answers the frames it consumed (0 when
// only the state changed).
typedef uint32_t (*Piece)(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining);

uint32_t play_active(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  rebase(x, b, offset);
  run_into_out(x, x->lane[active_lane(x)], s, b, remaining);
  record_share(x, offset, remaining, 1.0f);
  return remaining;
}

uint32_t play_muted(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  rebase(x, b, offset);
  if (x->bypass) {
    run_into_out(x, x->bypass, s, b, remaining);
  } else {
    clear_out(x, b, remaining);
  }
  record_share(x, offset, remaining, 0.0f);
  return remaining;
}

uint32_t warm_bypass(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  return warm_up(x, s, b, offset, remaining, x->bypass, x->lane[active_lane(x)], NXDSP_XFADE_FADING_OUT);
}

uint32_t warm_lane(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  return warm_up(x, s, b, offset, remaining, x->lane[active_lane(x)], x->bypass, NXDSP_XFADE_FADING_IN);
}

uint32_t warm_partner(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  const int32_t active = active_lane(x);
  return warm_up(x, s, b, offset, remaining, x->lane[partner(x, active)], x->lane[active], NXDSP_XFADE_CROSSFADING);
}

uint32_t fade_out(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  return fade(x, s, b, offset, remaining,
              Fade{x->lane[active_lane(x)], x->bypass, false, NXDSP_XFADE_MUTED, -1, false});
}

uint32_t fade_in(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  return fade(x, s, b, offset, remaining,
              Fade{x->lane[active_lane(x)], x->bypass, true, NXDSP_XFADE_ACTIVE, -1, false});
}

uint32_t crossfade(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  const int32_t active = active_lane(x);
  const int32_t next = partner(x, active);
  return fade(x, s, b, offset, remaining, Fade{x->lane[next], x->lane[active], true, NXDSP_XFADE_ACTIVE, next, true});
}

// Which lanes a state keeps for the audio thread: none, the active lane, or the active lane
// and its partner (the one a crossfade brings in).
enum class Holds : uint8_t { kNone, kActive, kBoth };

// What a request (or a commit's lane) does from a state; see `act`.
enum class Act : uint8_t {
  kWait,       // stays pending; the state plays on
  kDrop,       // needs nothing from here: cleared
  kFadeOut,    // the active lane fades out to the bypass (or silence)
  kTurnRound,  // the lane coming in goes back out, from the gain it has reached
  kFadeIn,     // the active lane comes in
  kCrossfade,  // the partner comes in across the active lane
  kSwap,       // nothing is heard: another lane becomes the active one at once
};

// What a control call may ask of a switch in a state, by whether it has one lane or more;
// see nxdsp_xfade_request_switch.
enum class Ask : uint8_t {
  kRefuse,  // NXDSP_BAD_STATE
  kNone,    // nothing to ask: NXDSP_OK
  kPost,    // the request is posted (a fade-in on one lane, a switch on more)
};

// The control calls' reading of a state for one lane count.
struct Allows {
  bool ready;          // nxdsp_xfade_is_ready: no fade or warm-up keeps the load lane busy
  bool loadable;       // nxdsp_xfade_check_loadable: the load lane may be written now
  bool unload_fades;   // nxdsp_xfade_prepare_load: the lane must fade out before a load
  Ask on_switch;       // nxdsp_xfade_request_switch, nothing else pending
};

struct Row {
  int32_t state;  // the row's own NXDSP_XFADE_* (checked below against its index)
  Holds holds;
  Piece piece;             // the block step's work in this state
  int32_t settles_to;      // unheard (nxdsp_xfade_idle): the state a fade under way ends in
  bool brings_in_partner;  // ...with the partner as the active lane
  bool commit_first;       // a commit's lane is taken up before the request
  Act commit;              // a commit's lane that is not the active one yet
  Act on[4];               // by request: none, fade-in, fade-out, switch
  // The control side. A mute asked for here needs no fade-out request (one is under way
  // or done); nxdsp_xfade_is_muting reports the state as muting (heard going quiet, or
  // quiet), which a bypass still warming up is not yet.
  bool mute_under_way;
  bool shows_muting;
  Allows one_lane;
  Allows lanes;  // two lanes or more
};

constexpr Act W = Act::kWait;
constexpr Allows kBusy{false, false, false, Ask::kRefuse};

// The switch, state by state (indexed by NXDSP_XFADE_*). The block step and the service of
// a switch that does not play (nxdsp_xfade_idle) both read it: the step plays the state's
// piece, the service ends a fade under way at once; both take up requests and commits as
// the row says, the service without sound. The control calls read its last columns.
constexpr Row kRows[] = {
    {NXDSP_XFADE_ACTIVE, Holds::kActive, play_active, NXDSP_XFADE_ACTIVE, false, false, Act::kCrossfade,
     {W, Act::kDrop, Act::kFadeOut, Act::kCrossfade}, false, false,
     {false, false, true, Ask::kRefuse}, {true, true, false, Ask::kPost}},
    {NXDSP_XFADE_BYPASS_WARMUP, Holds::kActive, warm_bypass, NXDSP_XFADE_MUTED, false, false, W, {W, W, W, W}, true,
     false, kBusy, kBusy},
    {NXDSP_XFADE_FADING_OUT, Holds::kActive, fade_out, NXDSP_XFADE_MUTED, false, false, W, {W, W, W, W}, true, true,
     kBusy, kBusy},
    {NXDSP_XFADE_MUTED, Holds::kNone, play_muted, NXDSP_XFADE_MUTED, false, true, Act::kSwap,
     {W, Act::kFadeIn, Act::kDrop, Act::kSwap}, true, true,
     {true, true, false, Ask::kPost}, {true, false, false, Ask::kNone}},
    {NXDSP_XFADE_LANE_WARMUP, Holds::kActive, warm_lane, NXDSP_XFADE_ACTIVE, false, false, W,
     {W, W, Act::kTurnRound, W}, false, false, {false, false, true, Ask::kRefuse}, kBusy},
    {NXDSP_XFADE_FADING_IN, Holds::kActive, fade_in, NXDSP_XFADE_ACTIVE, false, false, W,
     {W, W, Act::kTurnRound, W}, false, false, {false, false, true, Ask::kRefuse}, kBusy},
    {NXDSP_XFADE_IDLE_WARMUP, Holds::kBoth, warm_partner, NXDSP_XFADE_ACTIVE, true, false, W, {W, W, W, W}, false,
     false, kBusy, kBusy},
    {NXDSP_XFADE_CROSSFADING, Holds::kBoth, crossfade, NXDSP_XFADE_ACTIVE, true, false, W, {W, W, W, W}, false,
     false, kBusy, kBusy},
};

constexpr int32_t kNumStates = static_cast<int32_t>(sizeof kRows / sizeof kRows[0]);

// A row out of place would give one state another's behaviour without a sound.
constexpr bool rows_in_order() {
  for (int32_t i = 0; i < kNumStates; ++i)
    if (kRows[i].state != i) return false;
  return true;
}
static_assert(kNumStates == NXDSP_XFADE_NUM_STATES, "one row a state");
static_assert(rows_in_order(), "kRows[i] describes state i");

const Row* row_of(int32_t state) { return state >= 0 && state < kNumStates ? &kRows[state] : nullptr; }

// A state that is not one of the table's: the switch's record is corrupt. The block step
// and the idle service both report it so, and change nothing.
void unknown_state(nxdsp_status* s) { NXDSP_FAIL(s, NXDSP_BAD_STATE); }

// Audio thread, as it moves to a state: lets go of the lanes it holds that the state does
// not keep (the lane a fade left, the one a mute stopped playing, one it claimed and then
// found it may not play).
void let_go(nxdsp_xfade* x) {
  if (x->held == 0) return;
  const Row* row = row_of(x->state.load(std::memory_order_relaxed));
  const int32_t active = active_lane(x);
  uint32_t keep = 0;
  if (row && row->holds != Holds::kNone) keep |= NXDSP_XFADE_PLAYED(active);
  if (row && row->holds == Holds::kBoth) keep |= NXDSP_XFADE_PLAYED(partner(x, active));
  for (int32_t lane = 0; lane < x->num_lanes; ++lane)
    if ((NXDSP_XFADE_PLAYED(lane) & ~keep) != 0) free_lane(x, lane);
}

// Moves to `state` from a fade or a warm-up, with nothing left of it.
void settle(nxdsp_xfade* x, int32_t state) {
  x->countdown = 0;
  x->position = 0;
  publish_state(x, state);
}

// How a request is taken up: with sound by the block step, or at once without sound by the
// idle service (a fade under way, or one that would start, ends where it would have).
enum class Mode { kHeard, kAtOnce };

// A request is cleared only after the state it leads to is published: a control thread
// that sees no request pending must not also see the old state, or it would take the lane
// being brought in for an idle one. Each act answers whether it changed anything (the
// state, the active lane or the request); false: the state plays on.

bool act_fade_out(nxdsp_xfade* x, Mode m) {
  x->position = 0;
  if (m == Mode::kAtOnce) {
    settle(x, NXDSP_XFADE_MUTED);
  } else if (x->bypass) {
    x->countdown = round_up(lane_latency(x->bypass), x->block_size);
    nxdsp_processor_reset(x->bypass);
    publish_state(x, NXDSP_XFADE_BYPASS_WARMUP);
  } else {
    publish_state(x, NXDSP_XFADE_FADING_OUT);
  }
  clear_request(x);
  return true;
}

// A fade-out asked for while the active lane is still coming in: during its warm-up the
// lane was never heard and the switch goes straight back to muted; during its fade-in the
// fade turns round from the gain it has reached (1 - c[fade_len - p] equals c[p]), so the
// way out takes no longer than the way in did. A fade-in played to its end is a lane
// playing: the request waits for the active state.
bool act_turn_round(nxdsp_xfade* x, Mode m) {
  const int32_t state = x->state.load(std::memory_order_relaxed);
  if (m == Mode::kAtOnce || state == NXDSP_XFADE_LANE_WARMUP) {
    settle(x, NXDSP_XFADE_MUTED);
  } else if (x->position < x->fade_len) {
    x->position = x->fade_len - x->position;
    publish_state(x, NXDSP_XFADE_FADING_OUT);
  } else {
    return false;
  }
  clear_request(x);
  return true;
}

// From muted: takes the active lane and brings it in. A lane with nothing to play (a load
// rewrote it and ended without a commit) leaves the switch muted; the commit that fills
// the lane asks again. A lane a loader holds: nothing changes.
Take bring_in(nxdsp_xfade* x, Mode m) {
  const int32_t active = active_lane(x);
  const Take coming = playable(x, active) ? take(x, active) : Take::kEmpty;
  if (coming != Take::kTaken) return coming;
  x->position = 0;
  if (m == Mode::kAtOnce) {
    x->countdown = 0;  // the lane is reset by whatever brings the path back
    publish_state(x, NXDSP_XFADE_ACTIVE);
  } else {
    x->countdown = come_in_reset(x, active);
    publish_state(x, x->countdown > 0 ? NXDSP_XFADE_LANE_WARMUP : NXDSP_XFADE_FADING_IN);
  }
  return coming;
}

bool act_fade_in(nxdsp_xfade* x, Mode m) {
  if (bring_in(x, m) == Take::kLent) return false;  // waits, pending, for the load's commit or cancel
  clear_request(x);
  return true;
}

// Starts bringing in `next`, taken: it continues the playing lane's signal state where
// its owner can hand it over (its first audible sample is already settled, with no
// warm-up), else it comes in reset.
void start_crossfade(nxdsp_xfade* x, int32_t active, int32_t next) {
  x->position = 0;
  int32_t settle_for = 0;
  if (x->take_over && x->take_over(x->take_over_context, x->lane[next], x->lane[active], &settle_for) == NXDSP_OK) {
    x->countdown = settle_for > 0 ? round_up(settle_for, x->block_size) : 0;
  } else {
    x->countdown = come_in_reset(x, next);
  }
  publish_state(x, x->countdown > 0 ? NXDSP_XFADE_IDLE_WARMUP : NXDSP_XFADE_CROSSFADING);
}

// A switch asked for by request, or by a commit's lane (`asked` false): a partner with
// nothing to play ends a request and leaves a commit waiting for its fill; a partner a
// loader still holds is waited for, the active lane playing meanwhile.
bool act_crossfade(nxdsp_xfade* x, Mode m, bool asked) {
  const int32_t active = active_lane(x);
  const int32_t next = partner(x, active);
  const bool drop = asked && (next == active || !playable(x, next));
  if (!asked && wanted_other(x, active) != next) return false;
  if (!drop) {
    if (next == active || !playable(x, next)) return false;
    const Take incoming = take(x, next);
    if (incoming == Take::kLent) return false;
    if (incoming == Take::kTaken && m == Mode::kHeard && x->prepare &&
        !x->prepare(x->prepare_context, x->lane[next], next)) {
      free_lane(x, next);
      return false;
    }
    if (incoming == Take::kTaken && m == Mode::kAtOnce) {
      x->active.store(next, std::memory_order_release);
      settle(x, NXDSP_XFADE_ACTIVE);
    } else if (incoming == Take::kTaken) {
      start_crossfade(x, active, next);
    } else if (!asked) {
      return true;  // emptied since the look: the next look sees it
    }
  }
  if (asked) clear_request(x);
  return true;
}

// Muted, nothing is heard: a commit's lane, or (asked) the partner, becomes the active one
// at once. A one-lane switch has no other lane: the request needs nothing.
bool act_swap(nxdsp_xfade* x, bool asked) {
  const int32_t active = active_lane(x);
  const int32_t next = asked ? partner(x, active) : wanted_other(x, active);
  if (next >= 0 && next != active) x->active.store(next, std::memory_order_release);
  if (asked) clear_request(x);
  return true;
}

bool act(nxdsp_xfade* x, Act a, Mode m, bool asked) {
  switch (a) {
    case Act::kWait: return false;
    case Act::kDrop: clear_request(x); return true;
    case Act::kFadeOut: return act_fade_out(x, m);
    case Act::kTurnRound: return act_turn_round(x, m);
    case Act::kFadeIn: return act_fade_in(x, m);
    case Act::kCrossfade: return act_crossfade(x, m, asked);
    case Act::kSwap: return act_swap(x, asked);
  }
  return false;
}

// Takes up what is pending in the state of `row`: the request and a commit's lane, in the
// row's order. True when something changed.
bool take_up(nxdsp_xfade* x, const Row& row, Mode m) {
  const int32_t request = read_request(x);
  const bool commit = row.commit != Act::kWait && wanted_other(x, active_lane(x)) >= 0;
  if (commit && row.commit_first) return act(x, row.commit, m, false);
  const Act a = request >= 0 && request < 4 ? row.on[request] : Act::kDrop;
  if (a != Act::kWait) return act(x, a, m, request != NXDSP_XFADE_REQUEST_NONE);
  return commit && act(x, row.commit, m, false);
}

// Every state that keeps the active lane plays it, held since the step that brought it in;
// this step takes it again and reads the owner's word. A lane it may not play: the switch
// mutes. False then.
bool hold_active(nxdsp_xfade* x, const Row& row) {
  if (row.holds == Holds::kNone || take(x, active_lane(x)) == Take::kTaken) return true;
  settle(x, NXDSP_XFADE_MUTED);
  return false;
}

// Handles one piece of the block in the current state. Returns the frames consumed; 0 when
// only the state changed, which happens a bounded number of times per block (each such
// step clears a request, moves to a commit's lane, or ends a warm-up or fade that has
// nothing left).
uint32_t step(nxdsp_xfade* x, nxdsp_status* s, const Block& b, uint32_t offset, uint32_t remaining) {
  const Row* row = row_of(x->state.load(std::memory_order_relaxed));
  if (!row) {
    unknown_state(s);
    return 0;
  }
  if (!hold_active(x, *row) || take_up(x, *row, Mode::kHeard)) return 0;
  return row->piece(x, s, b, offset, remaining);
}

void run_block(nxdsp_xfade* x, nxdsp_status* s, const float* const* in, int32_t num_in, float* const* out,
               int32_t num_out, uint32_t frames) {
  for (int32_t lane = 0; lane < x->num_lanes; ++lane) {
    if (!x->lane[lane]) {
      NXDSP_FAIL(s, NXDSP_INVALID_ARGUMENT);
      return;
    }
  }
  if (frames > static_cast<uint32_t>(x->max_block_size)) {
    NXDSP_FAIL(s, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  Block b{in, num_in < x->max_in ? num_in : x->max_in, out, num_out < x->max_out ? num_out : x->max_out};
  if (b.nin < 0) b.nin = 0;
  if (b.nout < 0) b.nout = 0;
  // Outputs beyond the configured ones are never written by a lane; the switch always
  // overwrites, so they are silence.
  for (int32_t i = b.nout; out && i < num_out; ++i) {
    if (out[i]) std::memset(out[i], 0, frames * sizeof(float));
  }
  uint32_t offset = 0;
  while (offset < frames && s->code == 0) offset += step(x, s, b, offset, frames - offset);
}

// The first block. Until it the record is as init left it: muted on lane 0, holding no
// lane, whatever the control calls asked meanwhile (they ask in `setup` and `wanted`). The
// block takes up what they asked as a muted switch takes up a commit and an enable: the
// commit's lane becomes the active one, then, unless a mute was asked, that lane is taken
// and plays from the first sample. A lane a loader holds, or one with nothing to play, is
// not played: the switch stays muted. The mark in `setup` comes first, so that a control
// call it overtakes fails its compare-and-swap and is taken up as one on a running switch
// (until `started` it finds the set-up as this block took it).
void take_set_up(nxdsp_xfade* x) {
  const uint32_t asked = x->setup.fetch_or(kSetUpTaken, std::memory_order_acq_rel);
  act(x, kRows[NXDSP_XFADE_MUTED].commit, Mode::kAtOnce, false);
  if ((asked & kSetUpMuted) == 0) bring_in(x, Mode::kAtOnce);
  x->started.store(true, std::memory_order_release);
}

int32_t xfade_type_id() { return NXDSP_TYPE_CROSSFADE; }

int32_t xfade_latency(nxdsp_processor* self) {
  auto* x = reinterpret_cast<nxdsp_xfade*>(self);
  int32_t latency = 0;
  for (nxdsp_processor* p : x->lane) latency = std::max(latency, lane_latency(p));
  return latency;
}

// Audio thread (or set-up). Resets the lanes this thread may touch: its own, and free
// ones, taken for the reset; a lane a loader has borrowed is reset by whoever brings it in
// after its return. The switch's state, `started` included, stays as it is.
int32_t xfade_reset(nxdsp_processor* self) {
  auto* x = reinterpret_cast<nxdsp_xfade*>(self);
  int32_t result = 0;
  for (int32_t i = 0; i < x->num_lanes; ++i) {
    if (!x->lane[i]) continue;
    const bool own = (x->held & NXDSP_XFADE_PLAYED(i)) != 0;
    if (!own && !claim(x, i)) continue;
    const int32_t r = nxdsp_processor_reset(x->lane[i]);
    if (result == 0) result = r;
    if (!own) free_lane(x, i);
  }
  return result;
}

void xfade_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                   float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  (void)accumulate;  // the switch always overwrites its outputs
  auto* x = reinterpret_cast<nxdsp_xfade*>(self);
  x->ran = true;
  if (!x->started.load(std::memory_order_relaxed)) take_set_up(x);
  if (!x->state_fn) {
    NXDSP_FAIL(status, NXDSP_BAD_STATE);
    return;
  }
  x->state_fn(x, status, in, num_in, out, num_out, frames);
}

const nxdsp_processor_ops kXfadeOps = {xfade_type_id, xfade_latency, xfade_reset, xfade_process};

// Control threads: from the first block on, the record as the audio thread published it;
// before, what the control calls asked for, as the first block will start.
bool started(const nxdsp_xfade* x) { return x->started.load(std::memory_order_acquire); }
int32_t state_of(const nxdsp_xfade* x) {
  if (started(x)) return x->state.load(std::memory_order_acquire);
  return (x->setup.load(std::memory_order_acquire) & kSetUpMuted) ? NXDSP_XFADE_MUTED : NXDSP_XFADE_ACTIVE;
}
int32_t active_of(const nxdsp_xfade* x) {
  if (started(x)) return x->active.load(std::memory_order_acquire);
  const int32_t lane = x->active.load(std::memory_order_acquire);
  const int32_t asked = wanted_other(x, lane);
  return asked >= 0 ? asked : lane;
}
// The control columns of the state the calls see, for this switch's lane count.
const Allows& allows(const nxdsp_xfade* x, const Row& row) { return x->num_lanes == 1 ? row.one_lane : row.lanes; }
bool pending(const nxdsp_xfade* x) { return x->request.load(std::memory_order_acquire) != NXDSP_XFADE_REQUEST_NONE; }

// Moves the request from none to `value`; NXDSP_BAD_STATE when another is pending.
int32_t post(nxdsp_xfade* x, int32_t value) {
  int32_t expected = NXDSP_XFADE_REQUEST_NONE;
  if (x->request.compare_exchange_strong(expected, value, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return NXDSP_OK;
  }
  return NXDSP_BAD_STATE;
}

// Control threads, before the first block: asks for the switch to start muted or playing
// and withdraws whatever is pending, which would be taken up from the state asked for
// here, meant to hold from the first sample. A lane with nothing to play (a load rewrote
// it and ended without a commit) is not switched on: as after the first block, the commit
// that fills it asks again. False, with nothing changed, once the first block has taken
// the set-up: the call is then one on a running switch.
bool ask_before_start(nxdsp_xfade* x, int32_t on) {
  int32_t pending_request = x->request.load(std::memory_order_acquire);
  while (pending_request != NXDSP_XFADE_REQUEST_NONE &&
         !x->request.compare_exchange_weak(pending_request, NXDSP_XFADE_REQUEST_NONE, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
  }
  const uint32_t muted = on || !playable(x, active_of(x)) ? kSetUpMuted : 0u;
  uint32_t seen = x->setup.load(std::memory_order_acquire);
  NXDSP_XFADE_SEAM(x, -1, NXDSP_XFADE_SEAM_SETTING_UP);
  do {
    if (seen & kSetUpTaken) return false;
  } while (!x->setup.compare_exchange_weak(seen, (seen & ~kSetUpMuted) | muted, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
  return true;
}

// Before the first `process` the same request may be repeated (two loads before audio
// starts both ask for the one switch that the first block will make).
int32_t post_or_same(nxdsp_xfade* x, int32_t value) {
  if (x->request.load(std::memory_order_acquire) == value) return NXDSP_OK;
  return post(x, value);
}

}  // namespace

int32_t nxdsp_xfade_round_length(int32_t fade_length, int32_t block_size) { return round_up(fade_length, block_size); }

void nxdsp_xfade_create(nxdsp_allocator* a, nxdsp_xfade** out, const nxdsp_xfade_params* params) {
  if (!out) {
    nxdsp_report_error(a, "xfade: out == NULL");
    return;
  }
  *out = nullptr;
  if (!params || !params->lane0_factory || params->block_size < 1 || params->num_in < 0 || params->num_out < 0 ||
      params->fade_length < 0) {
    nxdsp_report_error(a, "xfade: invalid parameters");
    return;
  }
  const bool sizing = nxdsp_allocator_is_sizing(a);
  const int32_t block = params->block_size;
  const int32_t fade_len = round_up(params->fade_length, block);
  const int32_t num_work = params->num_in > params->num_out ? params->num_in : params->num_out;

  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_xfade));
  float* curve = fade_len > 0 ? static_cast<float*>(nxdsp_alloc_shared(a, curve_id(fade_len), fade_len, sizeof(float)))
                              : nullptr;
  auto** work = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, num_work, sizeof(float*)));
  auto** in_ptrs = static_cast<const float**>(nxdsp_alloc_scratch(a, params->num_in, sizeof(float*)));
  auto** out_ptrs = static_cast<float**>(nxdsp_alloc_scratch(a, params->num_out, sizeof(float*)));
  for (int32_t i = 0; i < num_work; ++i) {
    auto* buffer = static_cast<float*>(nxdsp_alloc_scratch(a, block, sizeof(float)));
    if (!sizing && work) work[i] = buffer;
  }
  auto* ramp = static_cast<float*>(nxdsp_alloc_scratch(a, block, sizeof(float)));

  // The bypass first (-1), then the lanes in order; the lanes are the leading run of
  // factories given.
  static_assert(NXDSP_XFADE_LANES == 2, "nxdsp_xfade_params names a factory for every lane");
  constexpr int32_t kBuilt = NXDSP_XFADE_LANES + 1;
  nxdsp_processor* lanes[kBuilt] = {};
  const nxdsp_xfade_factory factories[kBuilt] = {params->bypass_factory, params->lane0_factory, params->lane1_factory};
  void* const contexts[kBuilt] = {params->bypass_context, params->lane0_context, params->lane1_context};
  int32_t num_lanes = 0;
  while (num_lanes < NXDSP_XFADE_LANES && factories[num_lanes + 1]) ++num_lanes;
  for (int32_t k = 0; k < kBuilt; ++k) {
    if (!factories[k]) continue;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    factories[k](a, &lanes[k], contexts[k], k - 1);
    nxdsp_scratch_pop(a, &area);
  }

  if (sizing || !record || !nxdsp_allocator_ok(a)) return;
  auto* x = new (record) nxdsp_xfade();
  x->base.ops = &kXfadeOps;
  x->bypass = lanes[0];
  for (int32_t i = 0; i < NXDSP_XFADE_LANES; ++i) x->lane[i] = lanes[i + 1];
  x->block_size = block;
  x->num_lanes = num_lanes;
  x->created_lanes = x->num_lanes;
  x->curve = curve;
  x->fade_len = fade_len;
  x->created_fade_len = fade_len;
  x->max_block_size = block;
  x->max_in = params->num_in;
  x->max_out = params->num_out;
  x->in_ptrs = in_ptrs;
  x->out_ptrs = out_ptrs;
  x->work = work;
  x->ramp = ramp;
  *out = x;
}

int32_t nxdsp_xfade_init(nxdsp_xfade* x, const nxdsp_xfade_params* params) {
  if (!x || !params) return NXDSP_INVALID_ARGUMENT;
  if (params->block_size < 1 || params->block_size > x->max_block_size || params->num_in > x->max_in ||
      params->num_out > x->max_out || params->num_in < 0 || params->num_out < 0) {
    return NXDSP_INVALID_ARGUMENT;
  }
  const int32_t fade_len = round_up(params->fade_length, params->block_size);
  if (fade_len != x->created_fade_len) return NXDSP_INVALID_ARGUMENT;
  x->active.store(0, std::memory_order_relaxed);
  x->num_lanes = x->created_lanes;
  x->block_size = params->block_size;
  x->fade_len = fade_len;
  if (x->curve) {
    uint32_t marker;
    std::memcpy(&marker, x->curve, sizeof marker);
    if (marker == NXDSP_UNINITIALISED_PATTERN) {
      for (int32_t i = 0; i < fade_len; ++i) {
        x->curve[i] = (1.0f - std::cos(static_cast<float>(i) * kPi / static_cast<float>(fade_len))) / 2.0f;
      }
    }
  }
  x->position = 0;
  x->countdown = 0;
  x->state_fn = run_block;
  x->request.store(NXDSP_XFADE_REQUEST_NONE, std::memory_order_relaxed);
  x->state.store(NXDSP_XFADE_MUTED, std::memory_order_relaxed);  // holds no lane until the first block
  x->setup.store(0, std::memory_order_relaxed);
  x->owners.store(0, std::memory_order_relaxed);
  x->wanted.store(-1, std::memory_order_relaxed);
  x->held = 0;
  x->ran = false;
  x->started.store(false, std::memory_order_release);
  return NXDSP_OK;
}

int32_t nxdsp_xfade_record_lanes_gain(nxdsp_xfade* x, float* record) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  x->lanes_gain = record;
  return NXDSP_OK;
}

int32_t nxdsp_xfade_get_active_lane(nxdsp_xfade* x, int32_t* lane) {
  if (!x || !lane) return NXDSP_INVALID_ARGUMENT;
  *lane = active_of(x);
  return NXDSP_OK;
}

int32_t nxdsp_xfade_get_load_lane(nxdsp_xfade* x) {
  if (!x) return -1;
  const int32_t active = active_of(x);
  if (x->num_lanes == 1) return active;
  // Two lanes: the active lane's partner, also while muted and before the first block, so
  // that a cancelled load leaves the filter the active lane holds.
  return partner(x, active);
}

int32_t nxdsp_xfade_is_ready(nxdsp_xfade* x, int32_t* ready) {
  if (!x || !ready) return NXDSP_INVALID_ARGUMENT;
  if (!started(x)) {
    *ready = 1;
    return NXDSP_OK;
  }
  const Row* row = row_of(state_of(x));
  *ready = row && allows(x, *row).ready;
  return NXDSP_OK;
}

int32_t nxdsp_xfade_check_loadable(nxdsp_xfade* x) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  if (!started(x)) return NXDSP_OK;
  if (pending(x)) return NXDSP_BAD_STATE;
  const Row* row = row_of(state_of(x));
  return row && allows(x, *row).loadable ? NXDSP_OK : NXDSP_BAD_STATE;
}

int32_t nxdsp_xfade_set_muted(nxdsp_xfade* x, int32_t on) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  if (!started(x) && ask_before_start(x, on)) return NXDSP_OK;
  if (!on) {
    if (pending(x)) return NXDSP_BAD_STATE;
    return post(x, NXDSP_XFADE_REQUEST_FADE_IN);
  }
  // A fade-in still waiting (asked for while the lane was fading out, or lent) is
  // withdrawn: taken up after this call it would play the lane of a switch muted since.
  int32_t waiting = NXDSP_XFADE_REQUEST_FADE_IN;
  x->request.compare_exchange_strong(waiting, NXDSP_XFADE_REQUEST_NONE, std::memory_order_acq_rel,
                                     std::memory_order_acquire);
  const Row* row = row_of(state_of(x));
  if (row && row->mute_under_way) return NXDSP_OK;
  if (pending(x)) return NXDSP_BAD_STATE;
  return post(x, NXDSP_XFADE_REQUEST_FADE_OUT);
}

// A single lane that plays or is being brought in must fade out before it can be loaded.
// During a warm-up or a fade-in the request is taken at once: the fade turns round (see
// take_fade_out_while_coming_in), so the lane is muted within a fade's length and a block.
int32_t nxdsp_xfade_prepare_load(nxdsp_xfade* x) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  if (!started(x)) return NXDSP_OK;
  if (pending(x)) return NXDSP_BAD_STATE;
  const Row* row = row_of(state_of(x));
  if (row && allows(x, *row).unload_fades) return post(x, NXDSP_XFADE_REQUEST_FADE_OUT);
  return NXDSP_OK;
}

int32_t nxdsp_xfade_request_switch(nxdsp_xfade* x) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  const Row* row = row_of(state_of(x));
  const Ask ask = row ? allows(x, *row).on_switch : Ask::kRefuse;
  const int32_t request = x->num_lanes == 1 ? NXDSP_XFADE_REQUEST_FADE_IN : NXDSP_XFADE_REQUEST_SWITCH;
  if (!started(x)) {
    // Until the first block a lone lane asks for its fade-in whatever the set-up asked;
    // the first block takes it up from the state it starts in.
    if (x->num_lanes > 1 && ask == Ask::kNone) return NXDSP_OK;
    return post_or_same(x, request);
  }
  // A fade-in already waiting where it waits for the lent active lane (an enable taken up
  // during a load): that fade-in brings in the loaded lane once the load gives it back.
  if (row && row->on[NXDSP_XFADE_REQUEST_FADE_IN] == Act::kFadeIn &&
      (x->owners.load(std::memory_order_acquire) & NXDSP_XFADE_LENT(active_of(x))) &&
      x->request.load(std::memory_order_acquire) == NXDSP_XFADE_REQUEST_FADE_IN)
    return NXDSP_OK;
  if (pending(x)) return NXDSP_BAD_STATE;
  switch (ask) {
    case Ask::kRefuse: return NXDSP_BAD_STATE;
    case Ask::kNone: return NXDSP_OK;
    case Ask::kPost: return post(x, request);
  }
  return NXDSP_BAD_STATE;
}

int32_t nxdsp_xfade_select_lane(nxdsp_xfade* x, int32_t lane) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  if (x->num_lanes == 1) return lane == 0 ? NXDSP_OK : NXDSP_INVALID_ARGUMENT;
  if (lane < 0 || lane >= x->num_lanes) return NXDSP_INVALID_ARGUMENT;
  if (lane != active_of(x)) return nxdsp_xfade_request_switch(x);
  return NXDSP_OK;
}

int32_t nxdsp_xfade_is_muting(nxdsp_xfade* x, int32_t* flag) {
  if (!x || !flag) return NXDSP_INVALID_ARGUMENT;
  const Row* row = row_of(state_of(x));
  *flag = x->request.load(std::memory_order_acquire) == NXDSP_XFADE_REQUEST_FADE_OUT || (row && row->shows_muting);
  return NXDSP_OK;
}

int32_t nxdsp_xfade_lend(nxdsp_xfade* x, int32_t lane) {
  if (!x || lane < 0 || lane >= x->num_lanes) return NXDSP_INVALID_ARGUMENT;
  uint32_t seen = x->owners.load(std::memory_order_acquire);
  do {
    if (seen & NXDSP_XFADE_LENT(lane)) return NXDSP_OK;  // lent already (to the same load)
    if (seen & NXDSP_XFADE_PLAYED(lane)) return NXDSP_BAD_STATE;
  } while (!x->owners.compare_exchange_weak(seen, seen | NXDSP_XFADE_LENT(lane), std::memory_order_acq_rel,
                                            std::memory_order_acquire));
  return NXDSP_OK;
}

int32_t nxdsp_xfade_give_back(nxdsp_xfade* x, int32_t lane) {
  if (!x || lane < 0 || lane >= x->num_lanes) return NXDSP_INVALID_ARGUMENT;
  x->owners.fetch_and(~NXDSP_XFADE_LENT(lane), std::memory_order_release);
  return NXDSP_OK;
}

int32_t nxdsp_xfade_want_lane(nxdsp_xfade* x, int32_t lane) {
  if (!x || lane < 0 || lane >= x->num_lanes) return NXDSP_INVALID_ARGUMENT;
  if (x->num_lanes < 2) return NXDSP_OK;
  // Before the first block it is the lane that block starts on, and reported as active.
  x->wanted.store(lane, std::memory_order_release);
  return NXDSP_OK;
}

bool nxdsp_xfade_switch_pending(nxdsp_xfade* x) {
  if (!x || x->num_lanes < 2) return false;
  const int32_t w = x->wanted.load(std::memory_order_acquire);
  return w >= 0 && w != active_of(x);
}

void nxdsp_xfade_idle(nxdsp_xfade* x, nxdsp_status* status) {
  if (!x || !x->state_fn || !x->started.load(std::memory_order_relaxed)) return;
  // A few rounds: a fade under way ends, then what is pending is taken up in the same block.
  for (int round = 0; round < 8; ++round) {
    const int32_t state = x->state.load(std::memory_order_relaxed);
    const Row* row = row_of(state);
    if (!row) {
      unknown_state(status);
      return;
    }
    if (!hold_active(x, *row) || take_up(x, *row, Mode::kAtOnce)) continue;
    if (row->settles_to == state) return;
    if (row->brings_in_partner) x->active.store(partner(x, active_lane(x)), std::memory_order_release);
    settle(x, row->settles_to);
  }
}

void nxdsp_xfade_start_unheard(nxdsp_xfade* x) {
  if (x && x->state_fn && !x->started.load(std::memory_order_relaxed)) take_set_up(x);
}

int32_t nxdsp_xfade_set_playable(nxdsp_xfade* x, const std::atomic<uint32_t>* lanes) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  x->playable = lanes;
  return NXDSP_OK;
}

int32_t nxdsp_xfade_set_take_over(nxdsp_xfade* x, nxdsp_xfade_take_over_fn fn, void* context) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  x->take_over = fn;
  x->take_over_context = context;
  return NXDSP_OK;
}

int32_t nxdsp_xfade_set_prepare(nxdsp_xfade* x, nxdsp_xfade_prepare_fn fn, void* context) {
  if (!x) return NXDSP_INVALID_ARGUMENT;
  x->prepare = fn;
  x->prepare_context = context;
  return NXDSP_OK;
}

int32_t nxdsp_xfade_get_state(nxdsp_xfade* x) { return x ? state_of(x) : -1; }

int32_t nxdsp_xfade_get_request(nxdsp_xfade* x) { return x ? x->request.load(std::memory_order_acquire) : -1; }

#ifdef NXDSP_TEST_SEAMS
namespace {
nxdsp_xfade_seam_fn seam_fn = nullptr;
void* seam_context = nullptr;
}  // namespace

void nxdsp_xfade_set_test_seam(nxdsp_xfade_seam_fn fn, void* context) {
  seam_fn = fn;
  seam_context = context;
}

void nxdsp_xfade_test_seam(nxdsp_xfade* x, int32_t lane, int32_t where) {
  if (seam_fn) seam_fn(seam_context, x, lane, where);
}
#endif
