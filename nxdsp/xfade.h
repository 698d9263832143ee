// Crossfade switch: replaces filters and switches paths while audio runs, without clicks.
//
// An xfade holds one or two lanes (processors built by caller factories) and an optional
// bypass processor. It fades the active lane out to the bypass (or silence), back in, or
// across to the other lane, always along the same raised-cosine curve. A lane brought in
// reset is run silently for a warm-up of whole blocks before it becomes audible (its
// latency, or what its owner says it needs from rest, see nxdsp_xfade_set_take_over), so
// its first audible sample is already settled.
//
// Threads: the control calls run on a control thread, `process` on the audio thread.
// `request` is the hand-over of fades: the control side only moves it from 0 to a value (a
// compare-and-swap, so a second request fails with NXDSP_BAD_STATE instead of being lost),
// or withdraws a waiting fade-in when it mutes (compare-and-swap back to 0); the audio
// side clears it when it acts. `state`, `active`, `position` and `countdown` are
// written only by the audio thread; it publishes them with release order after it has
// finished with the lanes of the block, and the control calls read them with acquire.
// Before the first `process` a mute is asked for in `setup` (by compare-and-swap, which
// fails once the first block has taken it, so that a call racing that block is taken up
// as a call on a running switch) and a commit's lane in `wanted`; the first block starts
// in the state and on the lane they asked for, as if they had acted at once, and the
// control calls report that state and lane until then.
//
// The record as the audio thread reads it (`state` and `active`, relaxed; what a switch
// above this one reads to learn what plays below it) shows a lane played, warmed up or
// faded only while the audio thread holds that lane: every state but NXDSP_XFADE_MUTED
// holds the active lane, a warm-up before a crossfade and the crossfade also its partner.
// Until the first block the record is muted and holds no lane, whatever was asked.
//
// Lane ownership. Every lane belongs at any moment to the audio thread, which may play and
// reset it, or to a control thread, which may load it; `owners` says which, one bit per
// side and lane, and both sides change it only by compare-and-swap, so a lane is never
// taken by both. The audio thread claims a lane before it starts playing it (a fade-in, a
// crossfade) and frees it when it stops (the end of a fade-out or crossfade); a loader
// borrows a free lane (nxdsp_xfade_lend) and gives it back (nxdsp_xfade_give_back) after
// its last write, with release order; the audio thread's claim reads it with acquire. A
// borrowed lane is never played or reset by the audio thread: a fade-in or switch towards
// it waits, pending, until it comes back, and whoever brings it in afterwards resets it.
// A free lane that a reset meets is claimed for the reset and freed again.
//
// The states, what each plays, which lanes it keeps for the audio thread, what each
// request and commit does from it and what it allows the control calls (a load, a mute, a
// switch) are one table (xfade.cpp), one row a state in the states' order, which the
// block, nxdsp_xfade_idle and the control calls all read; a lane's partner (the one a
// switch from it brings in) is the next lane round the switch's lanes.
//
// Switches whose processing is skipped for a while (their path muted, or replaced by the
// stimuli) are served by nxdsp_xfade_idle once per block, so that loads do not wait for a
// path that does not play: fades finish at once and requests are taken up without sound.
// `process` never allocates, locks or logs.
//
// Fade lengths and warm-ups are whole multiples of the block size. The curve table is a
// shared allocation, one per distinct rounded fade length.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"
#include "nxdsp/status.h"

// Builds the processor of one lane into *slot; `lane` is 0, 1, or -1 for the bypass.
typedef void (*nxdsp_xfade_factory)(nxdsp_allocator* allocator, nxdsp_processor** slot, void* context,
                                    int32_t lane);

struct nxdsp_xfade_params {
  int32_t fade_length;  // samples, rounded up to whole blocks
  int32_t num_in;
  int32_t num_out;
  int32_t block_size;
  nxdsp_xfade_factory lane0_factory;  // required
  void* lane0_context;
  nxdsp_xfade_factory lane1_factory;  // optional: present means two lanes
  void* lane1_context;
  nxdsp_xfade_factory bypass_factory;  // optional
  void* bypass_context;
};

enum : int32_t {
  NXDSP_XFADE_ACTIVE = 0,
  NXDSP_XFADE_BYPASS_WARMUP = 1,
  NXDSP_XFADE_FADING_OUT = 2,
  NXDSP_XFADE_MUTED = 3,
  NXDSP_XFADE_LANE_WARMUP = 4,
  NXDSP_XFADE_FADING_IN = 5,
  NXDSP_XFADE_IDLE_WARMUP = 6,
  NXDSP_XFADE_CROSSFADING = 7,
  NXDSP_XFADE_NUM_STATES = 8,  // one past the last state
};

// The bits of `owners`: the loaders' in the low half, the audio thread's in the high half,
// so that no lane's bit of one side is another lane's bit of the other.
constexpr int32_t NXDSP_XFADE_MAX_LANES = 16;
// The lanes a switch can hold (the params' lane factories, `lane`): the one count every
// loop over lanes and every check of a lane number goes by.
constexpr int32_t NXDSP_XFADE_LANES = 2;
static_assert(NXDSP_XFADE_LANES <= NXDSP_XFADE_MAX_LANES, "every lane has its bits in `owners`");
constexpr uint32_t NXDSP_XFADE_LENT(int32_t lane) { return 1u << lane; }
constexpr uint32_t NXDSP_XFADE_PLAYED(int32_t lane) { return 1u << (NXDSP_XFADE_MAX_LANES + lane); }

enum : int32_t {
  NXDSP_XFADE_REQUEST_NONE = 0,
  NXDSP_XFADE_REQUEST_FADE_IN = 1,
  NXDSP_XFADE_REQUEST_FADE_OUT = 2,
  NXDSP_XFADE_REQUEST_SWITCH = 3,
};

struct nxdsp_xfade;

// Makes `to` continue the signal state of `from` (both lanes of one switch); 0 when done.
// *warm_up (0 on entry) is what `to` still needs to run, in samples, before its output is
// steady: parts of a lane whose state depends on its own filter (an interpolator after a
// filter) cannot be taken over and settle in that many samples of the input both lanes
// share. Any other answer: `to` comes in reset and warmed up as below.
// With `from` null, `to` has just been reset and has nothing to continue (a fade-in from
// the bypass or silence, or a switch whose take-over was refused): *warm_up is what it
// needs to run from rest before its output is steady, its filter's whole memory of the
// input; the warm-up is never shorter than its latency. Any other answer: its latency.
// Called on the audio thread.
typedef int32_t (*nxdsp_xfade_take_over_fn)(void* context, nxdsp_processor* to, nxdsp_processor* from,
                                            int32_t* warm_up);

// Called on the audio thread before a heard crossfade brings in `lane` (just taken, not yet
// played): true when the lane may come in now; false makes the switch wait, the active lane
// playing, and ask again at the next block. The crossfade itself is unchanged when it starts.
typedef bool (*nxdsp_xfade_prepare_fn)(void* context, nxdsp_processor* to, int32_t lane);
typedef void (*nxdsp_xfade_routine)(nxdsp_xfade* x, nxdsp_status* status, const float* const* in, int32_t num_in,
                                    float* const* out, int32_t num_out, uint32_t frames);

struct nxdsp_xfade {
  nxdsp_processor base;  // type 19
  nxdsp_xfade_routine state_fn;
  nxdsp_processor* lane[NXDSP_XFADE_LANES];
  nxdsp_processor* bypass;
  int32_t block_size;
  int32_t num_lanes;
  std::atomic<int32_t> active;
  std::atomic<int32_t> state;
  std::atomic<int32_t> request;
  // Both threads (compare-and-swap): bit NXDSP_XFADE_LENT(i) set while a control thread
  // has borrowed lane i, bit NXDSP_XFADE_PLAYED(i) while the audio thread holds it.
  std::atomic<uint32_t> owners;
  // Control threads write (release), the audio thread reads: the lane the last commit
  // loaded, which the switch crossfades to (or, muted, makes active) once that lane is its
  // own again; -1 none.
  std::atomic<int32_t> wanted;
  uint32_t held;  // audio thread only: its own NXDSP_XFADE_PLAYED bits, as in `owners`
  bool ran;       // audio thread only: set by `process`, cleared by the owner's block loop
  const std::atomic<uint32_t>* playable;  // null: every lane may be brought in
  nxdsp_xfade_take_over_fn take_over;     // null: a lane comes in reset and warmed up
  void* take_over_context;
  nxdsp_xfade_prepare_fn prepare;  // null: a crossfade starts as soon as its lane is taken
  void* prepare_context;
  float* curve;
  int32_t fade_len;  // fade length rounded up to whole blocks
  int32_t position;  // samples done in the current fade
  int32_t countdown; // samples left in a warm-up
  // Written by the audio thread at its first `process` (and cleared only by init), once
  // it has taken `setup`. A reset leaves it set.
  std::atomic<bool> started;
  // Before the first block: the mute the control calls asked for, and the first block's
  // mark that it has taken it, after which the word never changes until init.
  std::atomic<uint32_t> setup;
  // Sizes fixed at creation: the working buffers hold this much.
  int32_t max_block_size;
  int32_t max_in;
  int32_t max_out;
  int32_t created_fade_len;
  int32_t created_lanes;  // the lanes whose factories were given
  // Working memory (scratch): rebased pointer arrays, channel buffers and the
  // complementary gain ramp.
  const float** in_ptrs;
  float** out_ptrs;
  float** work;
  float* ramp;
  // Null, or (set-up only) max_block_size floats the audio thread fills at every block it
  // plays: for each sample, the lanes' share of the output (1 while a lane or a crossfade
  // between lanes plays, or a warm-up keeps a lane audible; 0 while the bypass or silence
  // plays; the curve, or its complement, while a lane fades in or out).
  float* lanes_gain;
};

// Rounds `fade_length` up to whole blocks (0 for a block size below 1).
int32_t nxdsp_xfade_round_length(int32_t fade_length, int32_t block_size);

void nxdsp_xfade_create(nxdsp_allocator* allocator, nxdsp_xfade** out, const nxdsp_xfade_params* params);
// Counts and block size must not exceed those given at creation, and the rounded fade
// length must equal the created one (its curve table is sized by it): NXDSP_INVALID_ARGUMENT.
int32_t nxdsp_xfade_init(nxdsp_xfade* x, const nxdsp_xfade_params* params);

int32_t nxdsp_xfade_get_active_lane(nxdsp_xfade* x, int32_t* lane);
int32_t nxdsp_xfade_get_load_lane(nxdsp_xfade* x);
int32_t nxdsp_xfade_is_ready(nxdsp_xfade* x, int32_t* ready);
int32_t nxdsp_xfade_check_loadable(nxdsp_xfade* x);
int32_t nxdsp_xfade_set_muted(nxdsp_xfade* x, int32_t on);
// One lane: asks the lane to fade out so that it can be loaded, from the active state and
// also during its warm-up or fade-in (where the fade turns round at once); NXDSP_BAD_STATE
// while another request is pending. Two lanes: changes nothing.
int32_t nxdsp_xfade_prepare_load(nxdsp_xfade* x);
int32_t nxdsp_xfade_request_switch(nxdsp_xfade* x);
int32_t nxdsp_xfade_select_lane(nxdsp_xfade* x, int32_t lane);
int32_t nxdsp_xfade_is_muting(nxdsp_xfade* x, int32_t* flag);
// Lends `lane` to the calling control thread: NXDSP_OK when the audio thread does not hold
// it (it is not playing, warming up or being faded in), NXDSP_BAD_STATE otherwise. From
// then on the audio thread neither plays nor resets it until nxdsp_xfade_give_back.
// Before the first `process` every lane may be lent.
int32_t nxdsp_xfade_lend(nxdsp_xfade* x, int32_t lane);
// Hands a lent lane back (release order), after the last write to it. Harmless when the
// lane is not lent; NXDSP_INVALID_ARGUMENT for a lane the switch does not have, as lend.
int32_t nxdsp_xfade_give_back(nxdsp_xfade* x, int32_t lane);
// Commit of a loaded lane (two lanes): the switch brings `lane` in as soon as it may (a
// crossfade from the active lane, or, muted, at once without sound), whatever else is
// pending; a later commit replaces an earlier one not yet taken up (before the first
// `process` the first block starts on the lane, reported as the active one until then).
// One lane: nothing. A switch whose lanes are chosen this way is not also switched by
// nxdsp_xfade_request_switch or nxdsp_xfade_select_lane (the wanted lane would be brought
// back).
int32_t nxdsp_xfade_want_lane(nxdsp_xfade* x, int32_t lane);
// Whether a lane is wanted that is not yet the active one (a commit not yet taken up).
bool nxdsp_xfade_switch_pending(nxdsp_xfade* x);
// Audio thread, once for every block in which `process` was not called (its path does not
// play): takes up what the switch would have done, without sound. A fade under way ends
// at once; a fade-out or fade-in request moves straight to muted or active; a wanted lane
// becomes the active one. Lanes it brings in are reset by whatever brings the path back.
// A switch whose state is none of its own fails as its block would: NXDSP_BAD_STATE in
// `status` (when given) and the last error.
void nxdsp_xfade_idle(nxdsp_xfade* x, nxdsp_status* status = nullptr);
// Audio thread, on a switch inside a path about to be brought in from rest that has not
// played since its set-up: takes up what the control calls asked for before the first
// block (the commit's lane, the mute or not) as that block would, without sound, so that
// the owner can tell what will play and warm it up. The lane it brings in is in the state
// the path's reset left it. Nothing once the switch has started.
void nxdsp_xfade_start_unheard(nxdsp_xfade* x);
// Lets the owner mark lanes that have nothing to play (bit i set: lane i may be brought
// in); null, the default, means every lane. A fade-in or switch towards a lane whose bit is
// clear when the audio thread would start it is dropped: the switch stays as it is; a first
// block asked to start on such a lane (or on one a loader holds) starts muted. The audio
// thread reads the bit after it has taken the lane from the loaders, so a load that touched
// the lane and gave it back without a commit is always seen. Set-up only; the owner changes
// the bits on any thread, clearing a lane's bit only while it has borrowed that lane.
int32_t nxdsp_xfade_set_playable(nxdsp_xfade* x, const std::atomic<uint32_t>* lanes);

// Two lanes: the lane a switch brings in takes over the playing lane's signal state through
// `fn` and the crossfade starts at once, instead of a reset and a warm-up of the lane's
// latency (which leaves a filter whose energy comes late starting cold: a dip and a click
// inside the fade). Where `fn` answers non-zero the lane is reset and comes in as a lane
// faded in does. A lane faded in (from the bypass or silence) is reset and `fn` is asked,
// with no lane to take over from, how long it runs unheard before the fade starts. Set-up
// only.
int32_t nxdsp_xfade_set_take_over(nxdsp_xfade* x, nxdsp_xfade_take_over_fn fn, void* context);

// Two lanes: asks `fn` before each heard crossfade whether the lane it brings in may come
// in yet (see nxdsp_xfade_prepare_fn); null, the default, never waits. Set-up only.
int32_t nxdsp_xfade_set_prepare(nxdsp_xfade* x, nxdsp_xfade_prepare_fn fn, void* context);
// Lets the owner follow the fades sample by sample: from the next block on, every block
// `process` plays writes the lanes' share of each of its samples into `record` (see
// `lanes_gain`; max_block_size floats; null stops it). A block that `process` does not play
// (nxdsp_xfade_idle) writes nothing. Set-up only.
int32_t nxdsp_xfade_record_lanes_gain(nxdsp_xfade* x, float* record);

// Read-only views for diagnostics and tests (acquire order).
int32_t nxdsp_xfade_get_state(nxdsp_xfade* x);
int32_t nxdsp_xfade_get_request(nxdsp_xfade* x);

#ifdef NXDSP_TEST_SEAMS
// Test builds only (the libraries the programs link carry none of this): a hook called at
// the points of the lane hand-over where the other side may act, so that a test on one
// thread can act there as that side would. One hook for the program, set while no audio
// runs; null (the default) calls nothing.
enum : int32_t {
  NXDSP_XFADE_SEAM_CLAIMING = 0,  // audio thread: about to claim `lane` (before its compare-and-swap)
  NXDSP_XFADE_SEAM_CLAIMED = 1,   // audio thread: `lane` claimed, its playable bit not read yet
  NXDSP_XFADE_SEAM_LOOKED = 2,    // a loader: `lane` picked as the load lane, not borrowed yet
  // A mute asked for before the first block (`lane` -1), before it lands in the set-up.
  NXDSP_XFADE_SEAM_SETTING_UP = 3,
};
typedef void (*nxdsp_xfade_seam_fn)(void* context, nxdsp_xfade* x, int32_t lane, int32_t where);
void nxdsp_xfade_set_test_seam(nxdsp_xfade_seam_fn fn, void* context);
void nxdsp_xfade_test_seam(nxdsp_xfade* x, int32_t lane, int32_t where);
#define NXDSP_XFADE_SEAM(x, lane, where) nxdsp_xfade_test_seam((x), (lane), (where))
#else
#define NXDSP_XFADE_SEAM(x, lane, where) ((void)0)
#endif
