// What plays while the switches in front of room correction and around the filter path are
// switched, under real filters (tests/qvdsp_rt/helpers/enable_rig.h): bass control (a
// 2nd-order 80 Hz high-pass on section 0, the rest passing) switched on and off with room
// correction off, whose filter runs after it; a same-blob reload of bass control; and an
// instance off from its first block switched on with a correction filter playing. Each
// switch is the crossfade of two steady outputs: no sample leaves their span by more than
// -60 dB of their RMS and no step is more than 1.5 times the largest of theirs. A lane
// brought in from rest without running first on the input dips inside the fade and clicks.
//
// The default rows are a representative part of the table; VANTREL_FULL_SWITCH_TABLE=1
// plays all of it (every topology, 1 and 2 lanes, 48, 96 and 192 kHz, a 60 Hz tone, a 1 kHz
// tone and noise).
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvdsp_rt/bass_control.h"
#include "tests/qvdsp_rt/helpers/enable_rig.h"

namespace instance_switches_test {

using namespace qvdsp_test::enable_rig;
using qvdsp_test::RealInstance;
using qvdsp_test::write_blob;

bool full_table() {
  const char* v = std::getenv("VANTREL_FULL_SWITCH_TABLE");
  return v && std::string(v) == "1";
}

// The rows: every topology at 48 and 192 kHz, one and two lanes, under the 60 Hz tone and
// noise by default; the full table adds 96 kHz and the 1 kHz tone.
std::vector<Row> switch_rows() {
  std::vector<Row> rows;
  const bool full = full_table();
  for (const qvdsp_live_topology t : {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_LIVE_TOPOLOGY_MRFIR})
    for (const int32_t lanes : {1, 2})
      for (const int32_t rate : {48000, 96000, 192000})
        for (const Signal s : {Signal::kTone60, Signal::kTone1k, Signal::kNoise}) {
          if (!full && (rate == 96000 || s == Signal::kTone1k)) continue;
          rows.push_back({t, lanes, rate, s});
        }
  return rows;
}

std::string row_name(const Row& row) {
  return std::string(topology_name(row.topology)) + ", " + std::to_string(row.lanes) + " lane(s), " +
         std::to_string(row.rate) + " Hz, " + signal_name(row.signal);
}

// --- bass control ---

const std::vector<int32_t> kBcInputs = {0, 0, QVDSP_LFE_GROUP};
const std::vector<int32_t> kBcOutputs = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
constexpr int32_t kBcChannels = 3;

qvdsp_config bc_config(const Row& row) {
  qvdsp_config c = config_of(row);
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  return c;
}

// A 2nd-order Butterworth high-pass at `hz` for the graph's rate, as {a1, a2, b0, b1, b2}.
std::vector<float> highpass(double hz, double rate) {
  const double w0 = 2.0 * kPi * hz / rate, alpha = std::sin(w0) / std::sqrt(2.0), c = std::cos(w0);
  const double a0 = 1.0 + alpha, b = (1.0 + c) / 2.0 / a0;
  return {static_cast<float>(-2.0 * c / a0), static_cast<float>((1.0 - alpha) / a0), static_cast<float>(b),
          static_cast<float>(-2.0 * b), static_cast<float>(b)};
}

// Every section's cells routed input i % inputs to output i % outputs: section 0's the
// high-pass, sections 1 and 3 passing, the delay sections without delay and of gain 1.
std::vector<uint8_t> bc_blob(const qvdsp_config& c, const qvdsp_io_config& io, int32_t graph_rate, double hz) {
  const std::vector<float> hp = highpass(hz, graph_rate);
  const float pass[5] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    const int32_t first = qvdsp_find_section_by_type(&c, &io, QVDSP_SECTION_IIR);
    qvdsp_filter_writer_bc_header(a, 5);
    for (int32_t k = 0; k < 5; ++k) {
      qvdsp_section_info info{};
      EXPECT_EQ(qvdsp_get_section_info(first + k, &c, &io, &info), QVDSP_SUCCESS);
      const bool iir = k == 0 || k == 1 || k == 3;
      qvdsp_filter_writer_bc_section(a, iir ? QVDSP_BC_KIND_IIR : QVDSP_BC_KIND_DELAY_GAIN, k, info.num_cells);
      for (int32_t i = 0; i < info.num_cells; ++i) {
        const int32_t in = i % info.num_inputs, out = i % info.num_outputs;
        if (iir) {
          qvdsp_filter_writer_bc_iir_cell(a, i, in, out, k == 0 ? hp.data() : pass, 1);
        } else {
          qvdsp_filter_writer_bc_dg_cell(a, i, in, out, 0, 1.0f);
        }
      }
    }
  });
}

// What both players below share: an instance fed the row's signal from sample 0, each
// call of play() adding its blocks to `out`.
class SignalPlayer {
 public:
  SignalPlayer(const Row& row, int32_t channels)
      : row_(row), block_(256 * (row.rate / kBaseRate)), channels_(channels), out(channels) {}
  void play(int32_t blocks) { play_signal(r_, row_.signal, row_.rate, channels_, block_, played_, out, blocks); }
  qvdsp* get() { return r_.get(); }
  int32_t block() const { return block_; }
  size_t played() const { return static_cast<size_t>(played_); }

 protected:
  Row row_;
  int32_t block_;
  int32_t channels_;
  int64_t played_ = 0;
  RealInstance r_;

 public:
  std::vector<std::vector<float>> out;
};

// An instance of three channels with bass control, fed the signal from sample 0; room
// correction off. The bass-control blob is loaded before the signal starts.
class BcPlayer : public SignalPlayer {
 public:
  // `hz`: the high-pass's corner.
  BcPlayer(const Row& row, bool on, double hz = 80.0) : SignalPlayer(row, kBcChannels) {
    const qvdsp_config config = bc_config(row);
    EXPECT_EQ(r_.build(config, kBcInputs, kBcOutputs, row.rate, block_), QVDSP_SUCCESS);
    blob_ = bc_blob(r_.config(), r_.io(), kBaseRate, hz);
    EXPECT_EQ(qvdsp_drc_enable(r_.get(), false), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_enable(r_.get(), true), QVDSP_SUCCESS);
    load();
    EXPECT_EQ(qvdsp_bc_enable(r_.get(), on), QVDSP_SUCCESS);
  }
  // Loads the blob of the corner `hz` from now on, as load() does.
  void load_corner(double hz) {
    blob_ = bc_blob(r_.config(), r_.io(), kBaseRate, hz);
    load();
  }
  // Loads the blob again (the same one), a block whenever the lane is not ready.
  void load() {
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    m.size = blob_.size();
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_bc_load_filter(r_.get(), &l, &m), QVDSP_SUCCESS);
    qvdsp_status st = write_blob(l, blob_);
    for (int32_t b = 0; b < 64 && st == QVDSP_LOAD_NOT_READY; ++b) {
      play(1);
      st = write_blob(l, blob_);
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
  }
 private:
  std::vector<uint8_t> blob_;
};

// `limit`: how far the output may leave the span (dB of the steady outputs' RMS).
void expect_switch(const char* what, const std::vector<float>& y, const std::vector<float>& a,
                   const std::vector<float>& b, const std::vector<float>& target, size_t from, size_t to,
                   double step_reference = 0.0, double limit = -60.0) {
  const Switch s = judge(y, a, b, from, to);
  EXPECT_LE(s.outside_db, limit) << what;
  double step = s.step_ratio;
  if (step_reference > 0.0) step = largest_step(y, from, to) / std::max(step_reference, largest_step(a, from, to));
  EXPECT_LE(step, 1.5) << what;
  const Switch end = judge(y, target, target, to - (to - from) / 4, to);
  EXPECT_LE(end.outside_db, limit) << what << " has not ended";
}

// A group switched on and then off by `enable` while the signal plays, beside the same
// group always off, always on, and always on but restarted from rest at the first switch:
// each switch is the crossfade of the two steady outputs, within the restarted one's floor
// and 6 dB (at most -60 dB).
template <class P>
void expect_switches_are_crossfades(const Row& row, int32_t channels, qvdsp_status (*enable)(qvdsp*, bool)) {
  P switched(row, false), off(row, false), on(row, true), restarted(row, true);
  const int32_t second = row.rate / switched.block();
  auto play_all = [&](int32_t blocks) {
    for (P* p : {&switched, &off, &on, &restarted}) p->play(blocks);
  };
  play_all(second / 4);
  const size_t on_from = switched.played();
  ASSERT_EQ(enable(switched.get(), true), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_reset(restarted.get()), QVDSP_SUCCESS);
  play_all(second * 4 / 5);
  const size_t off_from = switched.played();
  ASSERT_EQ(enable(switched.get(), false), QVDSP_SUCCESS);
  play_all(second / 5);
  const size_t to = switched.played();
  for (int32_t c = 0; c < channels; ++c) {
    SCOPED_TRACE(testing::Message() << "channel " << c);
    const double floor_db =
        judge(restarted.out[c], on.out[c], on.out[c], off_from - (off_from - on_from) / 4, off_from).outside_db;
    const double limit = std::max(-60.0, floor_db + 6.0);
    expect_switch("on", switched.out[c], off.out[c], on.out[c], on.out[c], on_from, off_from, 0.0, limit);
    expect_switch("off", switched.out[c], off.out[c], on.out[c], off.out[c], off_from, to, 0.0, limit);
  }
}

// Bass control on after it played off, then off again: the lane coming in runs unheard on
// the input until its sections have settled, so the switch is the crossfade of the steady
// outputs of an instance with bass control always off and one with it always on.
//
// Under a tone below the crossover the high-pass's state is thousands of times its input,
// and two lanes of the same filter started at different times differ by the float rounding
// of that state (about -53 dB of their RMS under the 60 Hz tone at 48 kHz) however long
// they run: no switch can come nearer the steady output than that. The limit is then that
// floor, measured on an always-on instance restarted from rest at the switch, and 6 dB.
TEST(InstanceSwitches, SwitchingBassControlIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : switch_rows()) {
    SCOPED_TRACE(row_name(row));
    ASSERT_NO_FATAL_FAILURE(expect_switches_are_crossfades<BcPlayer>(row, kBcChannels, qvdsp_bc_enable));
  }
}

// A reload of the blob that plays: a two-lane group's lane coming in continues the playing
// lane's state, so the output is that of an instance never reloaded; a one-lane group fades
// to its bypass and back, which the enable rows judge.
TEST(InstanceSwitches, ReloadingTheSameBassControlBlobChangesNothing) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : switch_rows()) {
    if (row.lanes != 2) continue;
    SCOPED_TRACE(row_name(row));
    BcPlayer reloaded(row, true), kept(row, true);
    const int32_t second = reloaded.block() > 0 ? row.rate / reloaded.block() : 1;
    auto play_all = [&](int32_t blocks) {
      for (BcPlayer* p : {&reloaded, &kept}) p->play(blocks);
    };
    play_all(second / 4);
    const size_t from = reloaded.played();
    reloaded.load();
    kept.play(static_cast<int32_t>((reloaded.played() - from) / static_cast<size_t>(kept.block())));
    play_all(second / 2);
    for (int32_t c = 0; c < kBcChannels; ++c) {
      double worst = 0.0;
      for (size_t i = from; i < reloaded.played(); ++i)
        worst = std::max(worst, std::fabs(double{reloaded.out[c][i]} - kept.out[c][i]));
      EXPECT_LE(worst, 1e-5) << "channel " << c;
    }
  }
}

// A two-lane reload of other cells (the crossover moved from 80 to 120 Hz): the lane coming
// in cannot continue the playing one's state, so it runs unheard from rest until its
// sections have settled, and the crossfade is that of the two filters' steady outputs
// (with the floor of the switching rows above).
TEST(InstanceSwitches, ReloadingBassControlWithOtherCellsIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : switch_rows()) {
    if (row.lanes != 2) continue;
    SCOPED_TRACE(row_name(row));
    BcPlayer switched(row, true), before(row, true), after(row, true, 120.0), restarted(row, true, 120.0);
    const int32_t second = row.rate / switched.block();
    auto play_others = [&] {
      for (BcPlayer* p : {&before, &after, &restarted})
        p->play(static_cast<int32_t>((switched.played() - p->played()) / static_cast<size_t>(p->block())));
    };
    switched.play(second / 4);
    play_others();
    const size_t from = switched.played();
    ASSERT_EQ(qvdsp_reset(restarted.get()), QVDSP_SUCCESS);
    switched.load_corner(120.0);
    switched.play(second * 4 / 5);
    play_others();
    const size_t to = switched.played();
    for (int32_t c = 0; c < kBcChannels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      const double floor_db = judge(restarted.out[c], after.out[c], after.out[c], to - (to - from) / 4, to).outside_db;
      expect_switch("other cells", switched.out[c], before.out[c], after.out[c], after.out[c], from, to, 0.0,
                    std::max(-60.0, floor_db + 6.0));
    }
  }
}

// --- the input EQ ---

// Room correction off; an input EQ whose first section on each channel is the 80 Hz high-pass at the
// main graph's rate, set before the signal starts.
class EqPlayer : public SignalPlayer {
 public:
  EqPlayer(const Row& row, bool on) : SignalPlayer(row, kChannels) {
    qvdsp_config config = config_of(row);
    config.input_eq_num_sos = 2;  // the second section passes
    EXPECT_EQ(r_.build(config, {0, 1}, {0, 1}, row.rate, block_), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_drc_enable(r_.get(), false), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_enable(r_.get(), true), QVDSP_SUCCESS);
    const std::vector<float> hp = highpass(80.0, kBaseRate);
    for (int32_t c = 0; c < kChannels; ++c)
      EXPECT_EQ(qvdsp_eq_set_section(qvdsp_get_input_eq(r_.get()), false, c, 0, hp.data()), NXDSP_OK);
    EXPECT_EQ(qvdsp_eq_enable(r_.get(), on), QVDSP_SUCCESS);
  }
};

// The input EQ switched on and off as bass control is above, its floor measured the same
// way (its sections are the same kind of biquad).
TEST(InstanceSwitches, SwitchingTheInputEqIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : switch_rows()) {
    if (row.lanes != 1) continue;  // the EQ has one lane whatever the groups have
    SCOPED_TRACE(row_name(row));
    ASSERT_NO_FATAL_FAILURE(expect_switches_are_crossfades<EqPlayer>(row, kChannels, qvdsp_eq_enable));
  }
}

// --- the instance switch and the path switch ---

// A stimulus played and stopped with room correction on: the filter path, not fed while
// the stimulus played, comes back from rest, and its return is the fade of the silent
// stimulus path into the filter's steady output: within the span of silence and that
// output, and no steeper than it.
TEST(InstanceSwitches, TheFilterPathReturnsFromAStimulusAsTheFilterSteadyOutput) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : switch_rows()) {
    SCOPED_TRACE(row_name(row));
    const qvdsp_config config = config_of(row);
    const std::vector<uint8_t> blob = blob_of(row, config);
    Player switched(config, row.rate, blob, true, row.signal), on(config, row.rate, blob, true, row.signal);
    size_t from = 0, to = 0;
    ASSERT_NO_FATAL_FAILURE(play_stimulus_then_filter(switched, on, row.rate, from, to));
    const std::vector<float> silence(to, 0.0f);
    for (int32_t c = 0; c < kChannels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      expect_switch("back", switched.out[c], silence, on.out[c], on.out[c], from, to, largest_step(on.out[c], from, to));
    }
  }
}

// An instance off from its first block (its pass-through plays), switched on with room
// correction on: the filter path has never played, and comes in unheard from rest for as
// long as what will play in it needs, then fades in as the crossfade of the pass-through's
// steady output and the filter's. Its fade is one block: its step is judged against the
// larger of the steady outputs' and that of the same switch made mid-play (off, then on).
TEST(InstanceSwitches, AnInstanceOffFromItsFirstBlockSwitchesOnAsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : switch_rows()) {
    SCOPED_TRACE(row_name(row));
    const qvdsp_config config = config_of(row);
    const std::vector<uint8_t> blob = blob_of(row, config);
    Player switched(config, row.rate, blob, true, row.signal, false), off(config, row.rate, blob, true, row.signal, false),
        on(config, row.rate, blob, true, row.signal), mid(config, row.rate, blob, true, row.signal);
    const int32_t second = row.rate / switched.block();
    auto play_all = [&](int32_t blocks) {
      for (Player* p : {&switched, &off, &on, &mid}) p->play(blocks);
    };
    play_all(second / 8);
    ASSERT_EQ(qvdsp_enable(mid.get(), false), QVDSP_SUCCESS);
    play_all(second / 8);
    const size_t from = switched.played();
    ASSERT_EQ(qvdsp_enable(switched.get(), true), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_enable(mid.get(), true), QVDSP_SUCCESS);
    play_all(second * 4 / 5);
    const size_t to = switched.played();
    for (int32_t c = 0; c < kChannels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      const double mid_step = largest_step(mid.out[c], from, to);
      expect_switch("on", switched.out[c], off.out[c], on.out[c], on.out[c], from, to,
                    std::max(mid_step, largest_step(on.out[c], from, to)));
    }
  }
}

// --- the sub-sampler's band ---

// The band rows: every topology at 96 and 192 kHz with the band the store designs for the
// filter, one and two lanes, under the 60 Hz tone and noise (the full table adds the 1 kHz
// tone); room correction on.
std::vector<Row> band_rows() {
  std::vector<Row> rows;
  for (const qvdsp_live_topology t : {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_LIVE_TOPOLOGY_MRFIR})
    for (const int32_t lanes : {1, 2})
      for (const int32_t rate : {96000, 192000})
        for (const Signal s : {Signal::kTone60, Signal::kTone1k, Signal::kNoise}) {
          if (!full_table() && s == Signal::kTone1k) continue;
          rows.push_back({t, lanes, rate, s, true});
        }
  return rows;
}

// The sub-sampler blob `band` with every tap times `gain`: another band, of the same
// cells' shape.
std::vector<uint8_t> scaled_band(const std::vector<uint8_t>& band, float gain) {
  std::vector<uint8_t> out = band;
  auto word = [&](size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, out.data() + at, 4);
    return w;
  };
  const uint32_t version = word(0), cells = word(4);
  size_t at = 8;
  for (uint32_t c = 0; c < cells && at < out.size(); ++c) {
    const size_t header = version == 1 ? 12 : 16;
    const uint32_t ntaps = word(at + header - 4);
    at += header;
    for (uint32_t k = 0; k < ntaps && at + 4 <= out.size(); ++k, at += 4) {
      float v;
      std::memcpy(&v, out.data() + at, 4);
      v *= gain;
      std::memcpy(out.data() + at, &v, 4);
    }
  }
  return out;
}

// A sub-sampler blob loaded while the signal plays: the band crosses over from the lane
// that plays to the lane loaded, after the latter has run unheard on the input for its
// cells' memory, so the band never drops. The same blob again changes the output by no
// more than 1e-5; another is the crossfade of the two steady outputs (instances that
// loaded either blob at the start); a load cancelled once written leaves the band playing.
TEST(InstanceSwitches, ReloadingTheSubSamplerBandCrossesOverBetweenTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : band_rows()) {
    SCOPED_TRACE(row_name(row));
    const qvdsp_config config = config_of(row);
    const Blobs blobs = blobs_of(row, config);
    const std::vector<uint8_t> other = scaled_band(blobs.band, 0.5f);
    Player switched(config, row.rate, blobs.live, true, row.signal, true, &blobs.band),
        old_band(config, row.rate, blobs.live, true, row.signal, true, &blobs.band),
        new_band(config, row.rate, blobs.live, true, row.signal, true, &other);
    const int32_t second = row.rate / switched.block();
    auto play_others = [&](size_t until) {
      for (Player* p : {&old_band, &new_band}) p->play(static_cast<int32_t>((until - p->played()) / p->block()));
    };
    auto play_all = [&](int32_t blocks) {
      switched.play(blocks);
      play_others(switched.played());
    };
    play_all(second / 4);
    // The same blob.
    const size_t same_from = switched.played();
    switched.reload_band(blobs.band);
    play_all(second / 4);
    double worst = 0.0;
    for (int32_t c = 0; c < kChannels; ++c)
      for (size_t i = same_from; i < switched.played(); ++i)
        worst = std::max(worst, std::fabs(double{switched.out[c][i]} - old_band.out[c][i]));
    EXPECT_LE(worst, 1e-5) << "the same blob again";
    // A load cancelled once written.
    const size_t cancelled_from = switched.played();
    switched.reload_band(other, false);
    play_all(second / 8);
    worst = 0.0;
    for (int32_t c = 0; c < kChannels; ++c)
      for (size_t i = cancelled_from; i < switched.played(); ++i)
        worst = std::max(worst, std::fabs(double{switched.out[c][i]} - old_band.out[c][i]));
    EXPECT_LE(worst, 1e-5) << "a cancelled load";
    // Another blob.
    const size_t from = switched.played();
    switched.reload_band(other);
    play_all(second * 2 / 5);
    const size_t to = switched.played();
    for (int32_t c = 0; c < kChannels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      expect_switch("another band", switched.out[c], old_band.out[c], new_band.out[c], new_band.out[c], from, to);
    }
  }
}

// The sub-sampler switched off (its band fades out within a block) and on again: the band
// comes back after running unheard on the input for its cells' memory, so each switch is
// the crossfade of the steady outputs with the band and without (an instance whose
// sub-sampler is off from the start).
TEST(InstanceSwitches, SwitchingTheSubSamplerOffAndOnIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : band_rows()) {
    SCOPED_TRACE(row_name(row));
    const qvdsp_config config = config_of(row);
    const Blobs blobs = blobs_of(row, config);
    Player switched(config, row.rate, blobs.live, true, row.signal, true, &blobs.band),
        on(config, row.rate, blobs.live, true, row.signal, true, &blobs.band),
        off(config, row.rate, blobs.live, true, row.signal, true, &blobs.band);
    ASSERT_EQ(qvdsp_sub_sampling_enable(off.get(), false), QVDSP_SUCCESS);
    const int32_t second = row.rate / switched.block();
    auto play_all = [&](int32_t blocks) {
      for (Player* p : {&switched, &on, &off}) p->play(blocks);
    };
    play_all(second / 4);
    const size_t off_from = switched.played();
    ASSERT_EQ(qvdsp_sub_sampling_enable(switched.get(), false), QVDSP_SUCCESS);
    play_all(second / 8);
    const size_t on_from = switched.played();
    ASSERT_EQ(qvdsp_sub_sampling_enable(switched.get(), true), QVDSP_SUCCESS);
    play_all(second * 2 / 5);
    const size_t to = switched.played();
    for (int32_t c = 0; c < kChannels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      expect_switch("off", switched.out[c], on.out[c], off.out[c], off.out[c], off_from, on_from);
      expect_switch("on", switched.out[c], off.out[c], on.out[c], on.out[c], on_from, to);
    }
  }
}

// The outside of `y` beyond the span of `a` and `b` from `from` to `to`, in dB of the RMS of
// `level_a` and `level_b` (judge() takes the level from the span itself).
double outside_db_of(const std::vector<float>& y, const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<float>& level_a, const std::vector<float>& level_b, size_t from, size_t to) {
  double energy = 0.0, outside = 0.0;
  for (size_t i = from; i < to; ++i) {
    energy += (double{level_a[i]} * level_a[i] + double{level_b[i]} * level_b[i]) / 2.0;
    outside = std::max(outside, double{std::max(std::min(a[i], b[i]) - y[i], y[i] - std::max(a[i], b[i]))});
  }
  const double rms = std::sqrt(energy / static_cast<double>(to - from));
  return outside > 0.0 ? 20.0 * std::log10(outside / rms) : -400.0;
}

// A slot change as the daemon sends it at 96 and 192 kHz: the room-correction blob and the
// sub-sampler blob of another filter loaded side by side, then committed one after the
// other with no block between, under the 60 Hz tone, pink noise (and in the full table
// the 1 kHz tone). The band's crossfade is room correction's: its incoming lane warms up
// in the same warm-up and follows room correction's share, so the switch is the crossfade
// of the two steady outputs (instances that loaded either slot at the start). A one-lane
// group fades out to its bypass for the write and comes back with the new filter: until
// the commit it is judged against the old slot and the bypass, from then on against the
// bypass and the new slot.
//
// Two lanes: the band's part is also judged on its own, under white noise too, which fills
// the band most: the slot change less the same change with the old band blob sent again
// (its band lanes cross over between equal bands, on the same schedule) is the crossfade
// of nothing into the new band less the old one. (Under white noise room correction's own
// crossfade of two different filters leaves the span of their full-rate outputs by
// -50..-84 dB, whatever the band does: it runs at the base rate, before the interpolators.)
TEST(InstanceSwitches, ASlotChangeWithBothBlobsInOneCallIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  std::vector<Row> rows;
  for (const Row& row : band_rows()) {
    rows.push_back(row);
    if (row.signal == Signal::kNoise) rows.back().signal = Signal::kPink;
    if (row.signal == Signal::kNoise && row.lanes == 2) rows.push_back(row);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row_name(row));
    const bool whole = row.signal != Signal::kNoise;  // white noise: the band's part only
    const qvdsp_config config = config_of(row);
    const Blobs before = blobs_of(row, config), after = blobs_of(row, config, true);
    Player switched(config, row.rate, before.live, true, row.signal, true, &before.band),
        old_slot(config, row.rate, before.live, true, row.signal, true, &before.band),
        new_slot(config, row.rate, after.live, true, row.signal, true, &after.band),
        bypass(config, row.rate, before.live, false, row.signal, true, &before.band),
        old_band(config, row.rate, before.live, true, row.signal, true, &before.band),
        new_filter_old_band(config, row.rate, after.live, true, row.signal, true, &before.band);
    const int32_t second = row.rate / switched.block();
    const std::vector<Player*> others = {&old_slot, &new_slot, &bypass, &new_filter_old_band};
    auto play_others = [&](size_t until) {
      for (Player* p : others) p->play(static_cast<int32_t>((until - p->played()) / static_cast<size_t>(p->block())));
    };
    switched.play(second / 4);
    old_band.play(second / 4);
    play_others(switched.played());
    const size_t from = switched.played();
    size_t committed = 0, again_committed = 0;
    ASSERT_NO_FATAL_FAILURE(switched.change_slot(after.live, after.band, committed));
    ASSERT_NO_FATAL_FAILURE(old_band.change_slot(after.live, before.band, again_committed));
    ASSERT_EQ(again_committed, committed) << "both changes wait alike";
    switched.play(second * 4 / 5);
    old_band.play(second * 4 / 5);
    play_others(switched.played());
    const size_t to = switched.played();
    for (int32_t c = 0; c < kChannels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      if (row.lanes == 2) {
        if (whole)
          expect_switch("slot change", switched.out[c], old_slot.out[c], new_slot.out[c], new_slot.out[c], from, to);
        std::vector<float> band(to), target(to);
        const std::vector<float> nothing(to, 0.0f);
        for (size_t i = 0; i < to; ++i) {
          band[i] = switched.out[c][i] - old_band.out[c][i];
          target[i] = new_slot.out[c][i] - new_filter_old_band.out[c][i];
        }
        EXPECT_LE(outside_db_of(band, nothing, target, old_slot.out[c], new_slot.out[c], from, to), -60.0)
            << "the band's part";
        continue;
      }
      if (committed > from + 1) {
        const Switch out = judge(switched.out[c], old_slot.out[c], bypass.out[c], from, committed);
        EXPECT_LE(out.outside_db, -60.0) << "out to the bypass";
        EXPECT_LE(out.step_ratio, 1.5) << "out to the bypass";
      }
      expect_switch("back with the new slot", switched.out[c], bypass.out[c], new_slot.out[c], new_slot.out[c],
                    committed, to);
    }
  }
}

// The slot that plays sent again, both blobs in one call: a two-lane group's lanes take
// the playing ones' history and the band's lane comes in with room correction's, so the
// output is that of an instance never reloaded.
TEST(InstanceSwitches, TheSameSlotAgainWithBothBlobsInOneCallChangesNothing) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : band_rows()) {
    if (row.lanes != 2 || row.signal != Signal::kNoise) continue;
    SCOPED_TRACE(row_name(row));
    const qvdsp_config config = config_of(row);
    const Blobs blobs = blobs_of(row, config);
    Player reloaded(config, row.rate, blobs.live, true, row.signal, true, &blobs.band),
        kept(config, row.rate, blobs.live, true, row.signal, true, &blobs.band);
    const int32_t second = row.rate / reloaded.block();
    reloaded.play(second / 4);
    kept.play(second / 4);
    const size_t from = reloaded.played();
    size_t committed = 0;
    ASSERT_NO_FATAL_FAILURE(reloaded.change_slot(blobs.live, blobs.band, committed));
    reloaded.play(second / 2);
    kept.play(static_cast<int32_t>((reloaded.played() - kept.played()) / static_cast<size_t>(kept.block())));
    for (int32_t c = 0; c < kChannels; ++c) {
      double worst = 0.0;
      for (size_t i = from; i < reloaded.played(); ++i)
        worst = std::max(worst, std::fabs(double{reloaded.out[c][i]} - kept.out[c][i]));
      EXPECT_LE(worst, 1e-5) << "channel " << c;
    }
  }
}

}  // namespace instance_switches_test
