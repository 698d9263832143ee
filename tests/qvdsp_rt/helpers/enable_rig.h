// The rig of the tests of what plays while room correction (or the whole filter path) is
// switched on and off under real correction filters: long, mixed-phase, their main peak
// hundreds of samples in after some pre-ringing, a tail that corrects room modes, no top
// octave, cut to what each topology holds. A lane faded in from the bypass must already
// play its filter's steady output when it is first heard: the output of the switch is then
// the crossfade of the bypass's steady output and the filter's, so it never leaves the span
// between the two and never steps harder than either does. A lane that comes in with the
// history of silence instead dips and clicks inside the fade wherever the filter's energy
// comes late. At 96 and 192 kHz the rows with the store's own sub-sampling design play
// the band above the base band from the designed cells while the filter plays and from the
// flat band while the bypass does: that band must cross over in step with the base band.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/filterconv/FilterConverter.h"
#include "oxi/endpoint/filter_slot.pb.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/instance.h"
#include "tests/qvdsp_rt/helpers/identity_blobs.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"
#include "tests/support/CorrectionFilters.h"

namespace qvdsp_test::enable_rig {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr int32_t kBaseRate = 48000;
inline constexpr int32_t kChannels = 2;
inline constexpr int32_t kFiirTaps = 2048;  // the most a device is configured for
inline constexpr int32_t kMrfirLayerDelays[4] = {1104, 204, 102, 100};

inline testsupport::CorrectionFilterShape shape_of(std::size_t taps, std::size_t peak, double rate, uint32_t seed) {
  testsupport::CorrectionFilterShape s;
  s.taps = taps;
  s.peak = peak;
  s.sample_rate = rate;
  s.rolloff_hz = std::min(20000.0, 0.42 * rate);
  s.seed = seed;
  return s;
}

// The base-rate filter of channel c: its peak 746 or 1091 samples in.
inline std::vector<float> correction(std::size_t taps, int32_t c) {
  return testsupport::correction_filter(shape_of(taps, c == 0 ? 746 : 1091, kBaseRate, 11 + c));
}

inline std::vector<uint8_t> fiir_blob() {
  std::vector<std::vector<float>> taps;
  for (int32_t c = 0; c < kChannels; ++c) taps.push_back(correction(kFiirTaps, c));
  return qvdsp_test::fiir_blob(taps, 0);
}

// The filter split as the dual-rate form holds it: its low band (a 16-sample moving sum,
// taken every 16th sample) on the low-rate path, the rest on the full-rate path, whose
// delay (kDrfirDelay in the blob's units) lines it up with the low-rate path's resampling.
inline constexpr int32_t kDrfirDelay = 370;

struct DrfirParts {
  std::vector<std::vector<float>> low, high;
};

inline DrfirParts drfir_parts(const qvdsp_config& config) {
  const int32_t high_taps = config.topology_details.drfir.max_num_fir_taps_high;
  const int32_t low_taps = config.topology_details.drfir.max_num_fir_taps_low;
  DrfirParts parts{std::vector<std::vector<float>>(kChannels), std::vector<std::vector<float>>(kChannels)};
  for (int32_t c = 0; c < kChannels; ++c) {
    const std::vector<float> h = correction(8192, c);
    std::vector<float> smooth(h.size(), 0.0f);
    for (size_t n = 0; n < h.size(); ++n) {
      double sum = 0.0;
      for (size_t k = 0; k < 16 && k <= n; ++k) sum += h[n - k];
      smooth[n] = static_cast<float>(sum / 16.0);
    }
    for (size_t k = 0; 16 * k < h.size() && static_cast<int32_t>(k) < low_taps; ++k)
      parts.low[c].push_back(16.0f * smooth[16 * k]);
    for (int32_t n = 0; n < high_taps; ++n) {
      const double fade = n < high_taps - 100 ? 1.0 : 0.5 + 0.5 * std::cos(kPi * (n - (high_taps - 100)) / 100.0);
      parts.high[c].push_back(static_cast<float>((h[n] - smooth[n]) * fade));
    }
  }
  return parts;
}

inline std::vector<uint8_t> drfir_blob(const qvdsp_config& config) {
  const DrfirParts parts = drfir_parts(config);
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, 0, kChannels);
    for (int32_t c = 0; c < kChannels; ++c) {
      const uint32_t u = static_cast<uint32_t>(c);
      qvdsp_filter_writer_drfir_cell(&w, u, u, u, kDrfirDelay, parts.low[c].data(),
                                     static_cast<int32_t>(parts.low[c].size()), parts.high[c].data(),
                                     static_cast<int32_t>(parts.high[c].size()));
    }
  });
}

// Three sections of a sixth-order Butterworth low-pass at a tenth of the rate above: the
// resampler stage of every layer.
inline std::vector<float> iir_stage() {
  std::vector<float> s;
  const double w0 = 2.0 * kPi * 0.1;
  for (const double q : {0.51764, 0.70711, 1.93185}) {
    const double alpha = std::sin(w0) / (2.0 * q), c = std::cos(w0), a0 = 1.0 + alpha;
    const double b = (1.0 - c) / a0;
    for (const double v : {-2.0 * c / a0, (1.0 - alpha) / a0, b / 2.0, b, b / 2.0}) s.push_back(static_cast<float>(v));
  }
  return s;
}

// Every layer a correction filter of 256 taps at that layer's rate, each channel its own:
// cells[layer * kChannels + c].
inline std::vector<std::vector<float>> mrfir_cells() {
  std::vector<std::vector<float>> cells;
  for (int32_t layer = 0; layer < 4; ++layer) {
    const double rate = kBaseRate / std::pow(4.0, layer);
    for (int32_t c = 0; c < kChannels; ++c) {
      const auto shape = shape_of(256, c == 0 ? 150 : 190, rate, static_cast<uint32_t>(31 + 4 * layer + c));
      std::vector<float> h = testsupport::correction_filter(shape);
      for (float& v : h) v *= 0.4f;
      cells.push_back(std::move(h));
    }
  }
  return cells;
}

inline std::vector<uint8_t> mrfir_blob() {
  const std::vector<float> stage = iir_stage();
  const std::vector<std::vector<float>> cells = mrfir_cells();
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_mrfir(a, &w, 0, 1, 4);
    qvdsp_filter_writer_mrfir_factor(&w, 4, 1, 1);
    qvdsp_filter_writer_mrfir_iir_stage(&w, 0, 4, stage.data(), static_cast<int32_t>(stage.size() / 5));
    for (uint32_t layer = 0; layer < 4; ++layer) {
      qvdsp_filter_writer_mrfir_layer(&w, layer, layer == 0 ? -1 : 0, kMrfirLayerDelays[layer], kChannels);
      for (uint32_t c = 0; c < static_cast<uint32_t>(kChannels); ++c) {
        const std::vector<float>& h = cells[layer * kChannels + c];
        qvdsp_filter_writer_mrfir_cell(&w, c, c, c, 0, 0, h.data(), static_cast<int32_t>(h.size()));
      }
    }
  });
}

enum class Signal { kTone100, kTone1k, kNoise, kTone60, kPink };

inline const char* signal_name(Signal s) {
  return s == Signal::kTone100 ? "100 Hz tone"
         : s == Signal::kTone1k ? "1 kHz tone"
         : s == Signal::kTone60 ? "60 Hz tone"
         : s == Signal::kPink   ? "pink noise"
                                : "noise";
}

// A uniform value in [-0.5, 0.5) for (n, c), from a fixed generator.
inline double white_at(uint64_t n, int32_t c) {
  uint64_t x = n * 2 + static_cast<uint64_t>(c) + 0x9e3779b97f4a7c15ull;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
}

// Sample n of channel c: a 0.5 tone, or noise of about the same level (a fixed generator,
// each channel its own): white, or pink (equal power an octave, from 16 octaves of held
// values, each held twice as long as the one above it).
inline float input_at(Signal s, int32_t rate, int64_t n, int32_t c) {
  if (s == Signal::kPink) {
    double sum = 0.0;
    for (int32_t k = 0; k < 16; ++k)
      sum += white_at((static_cast<uint64_t>(n) >> k) * 16 + static_cast<uint64_t>(k), c);
    return static_cast<float>(sum * 0.3);
  }
  if (s != Signal::kNoise) {
    const double hz = s == Signal::kTone100 ? 100.0 : s == Signal::kTone60 ? 60.0 : 1000.0;
    return static_cast<float>(0.5 * std::sin(2.0 * kPi * hz * static_cast<double>(n) / rate + c));
  }
  return static_cast<float>(white_at(static_cast<uint64_t>(n), c) * 1.2);
}

// An instance fed the signal from sample 0, its outputs kept per channel.
// Plays `blocks` blocks of `block` samples of `signal` on `channels` channels through `r`
// from sample `played` on, adding each channel's output to out[c].
inline void play_signal(RealInstance& r, Signal signal, int32_t rate, int32_t channels, int32_t block,
                        int64_t& played, std::vector<std::vector<float>>& out, int32_t blocks) {
  for (int32_t b = 0; b < blocks; ++b) {
    std::vector<std::vector<float>> x(channels, std::vector<float>(block));
    for (int32_t c = 0; c < channels; ++c)
      for (int32_t i = 0; i < block; ++i) x[c][i] = input_at(signal, rate, played + i, c);
    const auto o = r.block(x);
    for (int32_t c = 0; c < channels; ++c) out[c].insert(out[c].end(), o[c].begin(), o[c].end());
    played += block;
  }
}

class Player {
 public:
  // `on`: room correction on; `instance_on`: the instance itself (off: its bypass plays).
  // `band`: a sub-sampler blob, loaded before the signal starts (silent blocks play
  // while the load waits for the band to be muted and while the new band fades in).
  Player(const qvdsp_config& config, int32_t rate, const std::vector<uint8_t>& blob, bool on, Signal signal,
         bool instance_on = true, const std::vector<uint8_t>* band = nullptr)
      : rate_(rate), block_(256 * (rate / kBaseRate)), signal_(signal), out(kChannels) {
    EXPECT_EQ(r_.build(config, {0, 1}, {0, 1}, rate_, block_), QVDSP_SUCCESS);
    EXPECT_EQ(load_rc(r_.get(), blob), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_drc_enable(r_.get(), on), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_enable(r_.get(), instance_on), QVDSP_SUCCESS);
    if (band) load_band(*band);
  }
  void play(int32_t blocks) { play_signal(r_, signal_, rate_, kChannels, block_, played_, out, blocks); }
  qvdsp* get() { return r_.get(); }
  int32_t block() const { return block_; }
  size_t played() const { return static_cast<size_t>(played_); }

  // Loads a sub-sampler blob while the signal plays on (a block of it whenever the load
  // waits); `commit` false cancels it once it is written instead.
  // A slot change as the daemon sends it: the room-correction blob and the sub-sampler
  // blob loaded side by side (a block of the signal whenever either waits), then both
  // committed, room correction first, with no block between. `committed` is what had
  // played when the commits were made.
  void change_slot(const std::vector<uint8_t>& live, const std::vector<uint8_t>& band, size_t& committed) {
    qvdsp_filter_metadata rm{}, bm{};
    rm.ignore_cache = bm.ignore_cache = true;
    rm.size = live.size();
    bm.size = band.size();
    qvdsp_filter_loader* rl = nullptr;
    qvdsp_filter_loader* bl = nullptr;
    ASSERT_EQ(qvdsp_drc_load_filter(r_.get(), &rl, &rm), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r_.get(), &bl, &bm), QVDSP_SUCCESS);
    qvdsp_status rs = write_blob(rl, live), bs = write_blob(bl, band);
    for (int32_t b = 0; b < 400 && (rs == QVDSP_LOAD_NOT_READY || bs == QVDSP_LOAD_NOT_READY); ++b) {
      play(1);
      if (rs == QVDSP_LOAD_NOT_READY) rs = write_blob(rl, live);
      if (bs == QVDSP_LOAD_NOT_READY) bs = write_blob(bl, band);
    }
    ASSERT_EQ(rs, QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(bs, QVDSP_READY_TO_COMMIT);
    committed = played();
    ASSERT_EQ(qvdsp_filter_loader_commit(rl), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_filter_loader_commit(bl), QVDSP_SUCCESS);
  }

  void reload_band(const std::vector<uint8_t>& band, bool commit = true) {
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    m.size = band.size();
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r_.get(), &l, &m), QVDSP_SUCCESS);
    qvdsp_status st = write_blob(l, band);
    for (int32_t b = 0; b < 400 && st == QVDSP_LOAD_NOT_READY; ++b) {
      play(1);
      st = write_blob(l, band);
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    if (commit) {
      ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
    } else {
      ASSERT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
    }
  }

 private:
  void load_band(const std::vector<uint8_t>& band) {
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    m.size = band.size();
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r_.get(), &l, &m), QVDSP_SUCCESS);
    qvdsp_status st = write_blob(l, band);
    for (int32_t b = 0; b < 16 && st == QVDSP_LOAD_NOT_READY; ++b) {
      r_.level_block(0.0f);
      st = write_blob(l, band);
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
    for (int32_t b = 0; b < 8; ++b) r_.level_block(0.0f);
  }

  int32_t rate_, block_;
  Signal signal_;
  int64_t played_ = 0;
  RealInstance r_;

 public:
  std::vector<std::vector<float>> out;
};

// Plays `switched` and `on` (the same set-up) a quarter of a second, then a stimulus on
// `switched` for another quarter and its stop, then both for four fifths of a second after
// the block of the stop (which may still carry the stimulus): [from, to) is that last span.
inline void play_stimulus_then_filter(Player& switched, Player& on, int32_t rate, size_t& from, size_t& to) {
  const int32_t second = rate / switched.block();
  auto play_all = [&](int32_t blocks) {
    for (Player* p : {&switched, &on}) p->play(blocks);
  };
  play_all(second / 4);
  ASSERT_EQ(qvdsp_stimuli_level_cal_start(switched.get(), 0), QVDSP_SUCCESS);
  play_all(second / 4);
  ASSERT_EQ(qvdsp_stimuli_stop(switched.get()), QVDSP_SUCCESS);
  play_all(1);
  from = switched.played();
  play_all(second * 4 / 5);
  to = switched.played();
}

inline double largest_step(const std::vector<float>& x, size_t from, size_t to) {
  double worst = 0.0;
  for (size_t i = from + 1; i < to && i < x.size(); ++i) worst = std::max(worst, std::fabs(double{x[i]} - x[i - 1]));
  return worst;
}

// How `y` from `from` to `to` compares with the crossfade of `a` (room correction off) and
// `b` (on): how far it leaves the span between them, in dB of their RMS, and its largest
// step against the larger of theirs.
struct Switch {
  double outside_db;
  double step_ratio;
};

inline Switch judge(const std::vector<float>& y, const std::vector<float>& a, const std::vector<float>& b, size_t from,
             size_t to) {
  double energy = 0.0, outside = 0.0;
  for (size_t i = from; i < to; ++i) {
    energy += (double{a[i]} * a[i] + double{b[i]} * b[i]) / 2.0;
    const double lo = std::min(a[i], b[i]), hi = std::max(a[i], b[i]);
    if (!std::isfinite(y[i])) return {INFINITY, INFINITY};
    outside = std::max(outside, std::max(lo - y[i], y[i] - hi));
  }
  const double rms = std::sqrt(energy / static_cast<double>(to - from));
  const double steady = std::max(largest_step(a, from, to), largest_step(b, from, to));
  return {outside > 0.0 ? 20.0 * std::log10(outside / rms) : -400.0, largest_step(y, from, to) / steady};
}

struct Row {
  qvdsp_live_topology topology;
  int32_t lanes;
  int32_t rate;
  Signal signal;
  // With the sub-sampler blob the store designs for the filter (at 96 and 192 kHz).
  bool designed_band = false;
};

inline const char* topology_name(qvdsp_live_topology t) {
  return t == QVDSP_LIVE_TOPOLOGY_FIIR ? "FIIR" : t == QVDSP_LIVE_TOPOLOGY_DRFIR ? "DRFIR" : "MRFIR";
}

inline qvdsp_config config_of(const Row& row) {
  qvdsp_config c = qvdsp_test::config_for(row.topology);
  c.num_lanes = row.lanes;
  c.topology_details.fiir.max_num_fir_taps = kFiirTaps;
  return c;
}

inline std::vector<uint8_t> blob_of(const Row& row, const qvdsp_config& config) {
  switch (row.topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      return fiir_blob();
    case QVDSP_LIVE_TOPOLOGY_DRFIR:
      return drfir_blob(config);
    default:
      return mrfir_blob();
  }
}

// The filter of blob_of as the store holds it: a slot whose live section carries the same
// cells, from which the store designs the sub-sampler's band.
inline oxi::endpoint::FilterSlot slot_of(const Row& row, const qvdsp_config& config) {
  namespace ep = oxi::endpoint;
  ep::FilterSlot slot;
  ep::FilterSection& s = (*slot.mutable_sections())[0];
  s.set_disposition(ep::SECTION_DISPOSITION_LIVE);
  ep::FilterMatrix& m = (*s.mutable_rates())[kBaseRate];
  switch (row.topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      s.set_filter_type(ep::FIIR_FILTER);
      for (int32_t c = 0; c < kChannels; ++c) {
        ep::FilterCell* cell = m.add_cells();
        cell->set_input_idx(c);
        cell->set_output_idx(c);
        for (const float v : correction(kFiirTaps, c)) cell->mutable_fiir()->mutable_fir()->add_fir_taps(v);
        ep::Biquad* b = cell->mutable_fiir()->mutable_iir()->add_biquads();
        b->set_a1(0.0f);
        b->set_a2(0.0f);
        b->set_b0(0.0f);
        b->set_b1(0.0f);
      }
      break;
    case QVDSP_LIVE_TOPOLOGY_DRFIR: {
      s.set_filter_type(ep::DUAL_RATE_FILTER);
      const DrfirParts parts = drfir_parts(config);
      for (int32_t c = 0; c < kChannels; ++c) {
        ep::FilterCell* cell = m.add_cells();
        cell->set_input_idx(c);
        cell->set_output_idx(c);
        for (const float v : parts.low[c]) cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(v);
        for (const float v : parts.high[c]) cell->mutable_drfir()->mutable_fir_hi()->add_fir_taps(v);
        cell->mutable_drfir()->set_delay_hi(kDrfirDelay);
      }
      break;
    }
    default: {
      s.set_filter_type(ep::MULTI_RATE_FILTER);
      ep::ResampleCoeffsCommon* r = slot.add_common()->mutable_resample();
      r->set_type(ep::RESAMPLE_TYPE_IIR);
      ep::ResampleStage* stage = r->add_stages();
      stage->set_factor(4);
      const std::vector<float> sections = iir_stage();
      for (size_t k = 0; k + 5 <= sections.size(); k += 5) {
        ep::Biquad* b = stage->mutable_iir()->add_biquads();
        b->set_a1(sections[k]);
        b->set_a2(sections[k + 1]);
        b->set_b0(sections[k + 2]);
        b->set_b1(sections[k + 3]);
        b->set_b2(sections[k + 4]);
      }
      const std::vector<std::vector<float>> cells = mrfir_cells();
      for (int32_t c = 0; c < kChannels; ++c) {
        ep::FilterCell* cell = m.add_cells();
        cell->set_input_idx(c);
        cell->set_output_idx(c);
        ep::MRFIR* mr = cell->mutable_mrfir();
        for (int32_t layer = 0; layer < 4; ++layer) {
          mr->mutable_info()->add_layers()->set_resample_info_variant(layer == 0 ? -1 : 0);
          ep::MRFIRLayer* l = mr->add_layers();
          for (const float v : cells[static_cast<size_t>(layer * kChannels + c)]) l->mutable_fir()->add_fir_taps(v);
          l->set_bulk_delay(kMrfirLayerDelays[layer]);
        }
      }
      break;
    }
  }
  return slot;
}

// What the daemon sends for a row with the designed band: the live blob converted from the
// slot (latency word 0) and the sub-sampler blob of the store's own design at the row's
// factor, made with the limits the device plays with.
struct Blobs {
  std::vector<uint8_t> live, band;
};

// `other`: the slot of another filter, each channel playing the other's cells (the
// correction peaks 345 samples apart, other modes), with the band designed for it.
inline Blobs blobs_of(const Row& row, const qvdsp_config& config, bool other = false) {
  if (!row.designed_band) return {blob_of(row, config), {}};
  oxi::endpoint::FilterSlot slot = slot_of(row, config);
  if (other) {
    auto* cells = (*slot.mutable_sections())[0].mutable_rates()->at(kBaseRate).mutable_cells();
    cells->SwapElements(0, 1);
    for (int32_t c = 0; c < cells->size(); ++c) {
      cells->Mutable(c)->set_input_idx(c);
      cells->Mutable(c)->set_output_idx(c);
    }
  }
  const int32_t factor = row.rate / kBaseRate;
  Blobs b;
  b.live = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, kBaseRate, 0).data;
  const oxi::endpoint::FilterSection section =
      filter::qvdsp_rt::getSubSamplingFilters(slot, {factor}, &config.topology_details);
  // Every channel gets a designed band: a row whose design left one out would test the
  // flat band only.
  const auto found = section.rates().find(factor);
  EXPECT_TRUE(found != section.rates().end() && found->second.cells_size() == kChannels);
  b.band = filter::qvdsp_rt::convertSubSamplingFilter(section, factor);
  EXPECT_FALSE(b.band.empty());
  return b;
}


// Room correction switched on after the bypass played, off again, and on once more after
// half a second off: each switch is the crossfade of the two steady outputs (those of an
// instance with room correction always off and one with it always on): no sample leaves
// their span by more than -60 dB of their RMS, and no step is more than 1.5 times the
// largest of theirs. The lane comes in unheard first for as long as its filter needs to
// settle (at most about half a second), so each switch is judged until the next.
inline void check_room_correction_switches(const Row& row) {
  SCOPED_TRACE(testing::Message() << topology_name(row.topology) << ", " << row.lanes << " lane(s), " << row.rate
                                  << " Hz, " << signal_name(row.signal)
                                  << (row.designed_band ? ", the store's designed band" : ""));
  const qvdsp_config config = config_of(row);
  const Blobs blobs = blobs_of(row, config);
  const std::vector<uint8_t>* band = row.designed_band ? &blobs.band : nullptr;
  Player switched(config, row.rate, blobs.live, false, row.signal, true, band),
      off(config, row.rate, blobs.live, false, row.signal, true, band),
      on(config, row.rate, blobs.live, true, row.signal, true, band);
  const int32_t second = row.rate / switched.block();
  auto play_all = [&](int32_t blocks) {
    for (Player* p : {&switched, &off, &on}) p->play(blocks);
  };
  play_all(second / 4);
  struct Span {
    const char* what;
    bool on;
    size_t from;
  };
  std::vector<Span> spans;
  for (const bool enable : {true, false, true}) {
    spans.push_back({enable ? (spans.empty() ? "on" : "on again") : "off", enable, switched.played()});
    ASSERT_EQ(qvdsp_drc_enable(switched.get(), enable), QVDSP_SUCCESS);
    // On: the longest warm-up, a fade and a quarter of the span to see it has ended.
    // Off: a fade, then half a second off.
    play_all(enable ? second * 4 / 5 : second / 10 + second / 2);
  }
  for (size_t k = 0; k < spans.size(); ++k) {
    const size_t to = k + 1 < spans.size() ? spans[k + 1].from : switched.played();
    for (int32_t c = 0; c < kChannels; ++c) {
      const Switch s = judge(switched.out[c], off.out[c], on.out[c], spans[k].from, to);
      EXPECT_LE(s.outside_db, -60.0) << spans[k].what << ", channel " << c;
      EXPECT_LE(s.step_ratio, 1.5) << spans[k].what << ", channel " << c;
      // And the switch is over: its last quarter plays the state switched to.
      const std::vector<float>& target = spans[k].on ? on.out[c] : off.out[c];
      const Switch end = judge(switched.out[c], target, target, to - (to - spans[k].from) / 4, to);
      EXPECT_LE(end.outside_db, -60.0) << spans[k].what << " has not ended, channel " << c;
    }
  }
}

// The rows of one topology: 1 and 2 lanes, 48 and 96 kHz, a 100 Hz tone, a 1 kHz tone (at
// 48 kHz) and noise; the dip and the click of a lane that comes in cold are plainest under
// the tones. Then 96 and 192 kHz with the band the store designs for the filter, under the
// 100 Hz tone and noise: the band above the base band differs most between the filter and
// the bypass under noise, and a band that switches ahead of the base band's fade shows
// there.
inline std::vector<Row> rows_of(qvdsp_live_topology t) {
  std::vector<Row> rows;
  for (const int32_t lanes : {1, 2})
    for (const int32_t rate : {48000, 96000})
      for (const Signal s : {Signal::kTone100, Signal::kTone1k, Signal::kNoise})
        if (rate == 48000 || s != Signal::kTone1k) rows.push_back({t, lanes, rate, s});
  for (const int32_t lanes : {1, 2})
    for (const int32_t rate : {96000, 192000})
      for (const Signal s : {Signal::kTone100, Signal::kNoise}) rows.push_back({t, lanes, rate, s, true});
  return rows;
}

}  // namespace qvdsp_test::enable_rig
