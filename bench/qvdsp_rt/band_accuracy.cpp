// How long the full-rate band's cells must be for a real correction filter to play within
// 0.5 dB of itself from 20 Hz to 20 kHz at 96 and 192 kHz (a measurement, not a timing).
//
// The filter (2048 taps at 48 kHz: a late main peak, pre-ringing, a decaying tail, no top
// octave; as FIIR taps, and split into a DRFIR's low-rate and full-rate parts) plays in a
// runtime instance at the full rate with the band muted: that is the base band alone. The
// high-pass design is then cut at N taps (16 x factor, the cells of the earlier design, and
// longer) and its cells are added to the base band where the runtime places them: the
// placement is taken from the runtime itself with the cells the store designs for these
// limits, and with those the sum is checked against what the runtime plays (printed: their
// largest difference). Printed per rate and N: the worst deviation from the filter between
// 20 Hz and 20 kHz (a grid of 200 logarithmic points and every 125 Hz from 10 kHz), where
// it is, the deepest dip, and the loudest point above the base band against the filter at
// 20 kHz. A multi-rate filter is left out: its layers play an impulse otherwise at each
// sample of their period, so its base band would have to be judged with the impulse where
// the decimation takes it to a base-rate sample (the design test's table does that).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "common/filterconv/FilterConverter.h"
#include "nxdsp/allocator.h"
#include "qvdsp_rt/qvdsp.h"
#include "qvdsp_rt/subsampler_hp.h"
#include "tests/support/CorrectionSlots.h"

namespace ep = oxi::endpoint;

namespace {

class Instance {
 public:
  Instance(const qvdsp_config& config, int32_t rate, int32_t block) : config_(config), rate_(rate), block_(block) {
    io_ = {2, ids_, 2, ids_};
    nxdsp_sizing_allocator sizing;
    nxdsp_sizing_allocator_init(&sizing, 0);
    qvdsp_status st = alloc_on(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    if (st != QVDSP_SUCCESS || nxdsp_arena_allocator_init(&sizing, &arena_) != NXDSP_OK) return;
    built_ = true;
    if (alloc_on(&arena_.base) != QVDSP_SUCCESS) return;
    ok_ = qvdsp_init(q_, &config_, &io_, rate_, rate_, block_) == QVDSP_SUCCESS;
  }
  ~Instance() {
    if (built_) nxdsp_arena_allocator_release(&arena_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  bool ok() const { return ok_; }
  qvdsp* get() const { return q_; }

  bool load(const std::vector<uint8_t>& blob, bool sub_sampler) {
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    m.size = blob.size();
    qvdsp_filter_loader* l = nullptr;
    if ((sub_sampler ? qvdsp_sub_sampling_load_filter(q_, &l, &m) : qvdsp_drc_load_filter(q_, &l, &m)) != QVDSP_SUCCESS)
      return false;
    for (int round = 0; round < 32; ++round) {
      uint64_t done = 0;
      qvdsp_status st = QVDSP_LOAD_MORE;
      while (st == QVDSP_LOAD_MORE) {
        uint64_t consumed = 0;
        st = qvdsp_filter_loader_write(l, blob.data() + done, blob.size() - done, &consumed);
        done += consumed;
      }
      if (st == QVDSP_READY_TO_COMMIT) return qvdsp_filter_loader_commit(l) == QVDSP_SUCCESS;
      if (st != QVDSP_LOAD_NOT_READY) return false;
      silence(1);
    }
    return false;
  }

  void silence(int blocks) {
    for (int b = 0; b < blocks; ++b) run(false);
  }

  // Output 0's response to an impulse on both inputs, `blocks` blocks long.
  std::vector<float> impulse_response(int blocks) {
    std::vector<float> h;
    for (int b = 0; b < blocks; ++b) {
      const std::vector<float> o = run(b == 0);
      h.insert(h.end(), o.begin(), o.end());
    }
    return h;
  }

 private:
  std::vector<float> run(bool impulse) {
    std::vector<float> in0(static_cast<size_t>(block_), 0.0f), in1(in0), out0(in0), out1(in0);
    if (impulse) in0[0] = in1[0] = 1.0f;
    const float* in[2] = {in0.data(), in1.data()};
    float* out[2] = {out0.data(), out1.data()};
    qvdsp_process(q_, in, out, block_);
    return out0;
  }
  qvdsp_status alloc_on(nxdsp_allocator* a) {
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    const qvdsp_status st = qvdsp_alloc(a, &q_, &config_, &io_, rate_, rate_, block_);
    nxdsp_scratch_pop(a, &area);
    return st;
  }
  qvdsp_config config_;
  int32_t ids_[2] = {0, 1};
  qvdsp_io_config io_{};
  int32_t rate_, block_;
  nxdsp_arena_allocator arena_{};
  bool built_ = false, ok_ = false;
  qvdsp* q_ = nullptr;
};

// H(f) of h at `rate`, the taps taken `shift` samples later, by a rotating phasor.
std::complex<double> response(const std::vector<float>& h, double rate, double f, double shift = 0.0) {
  const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * f / rate);
  std::complex<double> w = std::polar(1.0, -2.0 * M_PI * f * shift / rate), sum = 0.0;
  for (size_t i = 0; i < h.size(); ++i) {
    sum += static_cast<double>(h[i]) * w;
    w *= step;
    if ((i & 1023u) == 1023u) w /= std::abs(w);
  }
  return sum;
}

// At 96 and 192 kHz: the base band alone and with the designed cells through the runtime, then
// the sum for each N. False when an instance or a load fails.
bool run_rates(const qvdsp_config& config, const filter::qvdsp_rt::ConvertedFilter& live,
               const ep::FilterSection& designed, const std::vector<float>& h, Instance& base) {
  for (const int32_t rate : {96000, 192000}) {
    const int32_t d = rate / 48000;
    const int32_t block = 256 * d;
    const int blocks = 200;
    Instance full(config, rate, block);
    if (!full.ok() || !full.load(live.data, false)) return false;
    qvdsp_drc_enable(full.get(), true);
    qvdsp_sub_sampling_enable(full.get(), false);
    full.silence(40);
    const std::vector<float> alone = full.impulse_response(blocks);
    // The designed cells, through the runtime: where it places them.
    const ep::FilterCell& cell = designed.rates().at(d).cells(0);
    if (!full.load(filter::qvdsp_rt::convertSubSamplingFilter(designed, d), true)) return false;
    qvdsp_sub_sampling_enable(full.get(), true);
    full.silence(40);
    const std::vector<float> with_band = full.impulse_response(blocks);
    std::vector<float> band(with_band.size());
    for (size_t i = 0; i < band.size(); ++i) band[i] = with_band[i] - alone[i];
    // Where the runtime puts the cells: the band's largest sample, less the cell's largest
    // tap's index and the cell's delay. (Not its first sample: a long cell plays by
    // partitioned convolution, whose rounding is in every sample of its first block.)
    size_t loudest = 0;
    for (size_t i = 0; i < band.size(); ++i)
      if (std::fabs(band[i]) > std::fabs(band[loudest])) loudest = i;
    int largest_tap = 0;
    for (int i = 0; i < cell.fir().fir_taps_size(); ++i)
      if (std::fabs(cell.fir().fir_taps(i)) > std::fabs(cell.fir().fir_taps(largest_tap))) largest_tap = i;
    const int64_t offset = static_cast<int64_t>(loudest) - largest_tap - cell.cell_delay();

    const double at20k = 20.0 * std::log10(std::abs(response(h, 48000.0, 20000.0)));
    std::vector<double> grid;
    for (int i = 0; i < 200; ++i) grid.push_back(20.0 * std::pow(1000.0, i / 199.0));
    for (double f = 10000.0; f <= 20000.0; f += 125.0) grid.push_back(f);
    // The runtime's own response with the designed cells, against the filter: the row of
    // their length must agree with it.
    {
      double worst = 0.0;
      for (const double f : grid) {
        const double dev =
            20.0 * std::log10(std::abs(response(with_band, rate, f)) / std::abs(response(h, 48000.0, f)));
        if (std::fabs(dev) > std::fabs(worst)) worst = dev;
      }
      std::printf("%6d %5s %9.2f   (the runtime's own, %d taps)\n", rate, "store", worst,
                  cell.fir().fir_taps_size());
    }
    for (const int32_t n : {16 * d, 128, 512, 1024, 2048, 4096, 8192}) {
      float* cuts[2] = {nullptr, nullptr};
      int32_t delays[2] = {-1, -1};
      int32_t taps = 0;
      nxdsp_malloc_allocator heap;
      nxdsp_malloc_allocator_init(0, &heap);
      const int32_t rc = nxdsp_sub_sampling_init_hp_filters(&heap.base, cuts, delays, live.extra.data(), 2,
                                                            qvdsp_get_processor(base.get()), d == 4 ? 1 : 0, n, 2, 2,
                                                            d * 256, &taps);
      if (rc != 0 || !cuts[0]) {
        std::printf("%6d %5d   design refused (%d)\n", rate, n, rc);
        nxdsp_malloc_allocator_release(&heap);
        continue;
      }
      std::vector<float> total = alone;
      const int64_t at = offset + delays[0];
      total.resize(std::max<size_t>(total.size(), static_cast<size_t>(at + n)), 0.0f);
      for (int32_t i = 0; i < n; ++i)
        if (at + i >= 0) total[static_cast<size_t>(at + i)] += cuts[0][i];
      nxdsp_malloc_allocator_release(&heap);
      if (n == cell.fir().fir_taps_size()) {
        // The designed length: the sum must be what the runtime played.
        double diff = 0.0, largest = 0.0;
        for (size_t i = 0; i < with_band.size(); ++i) {
          diff = std::max(diff, std::fabs(static_cast<double>(total[i]) - with_band[i]));
          largest = std::max(largest, std::fabs(static_cast<double>(with_band[i])));
        }
        std::printf("%6d %5d   the sum against the runtime's output: %.1e of its largest sample\n", rate, n,
                    diff / largest);
      }
      double worst = 0.0, worst_at = 0.0, deepest = 0.0, above = -300.0;
      for (const double f : grid) {
        const double dev = 20.0 * std::log10(std::abs(response(total, rate, f)) / std::abs(response(h, 48000.0, f)));
        if (std::fabs(dev) > std::fabs(worst)) {
          worst = dev;
          worst_at = f;
        }
        deepest = std::min(deepest, dev);
      }
      for (double f = 24500.0; f < rate / 2.0; f += 500.0)
        above = std::max(above, 20.0 * std::log10(std::abs(response(total, rate, f))) - at20k);
      std::printf("%6d %5d %9.2f %9.0f %10.2f %9.2f\n", rate, n, worst, worst_at, deepest, above);
    }
  }
  return true;
}

}  // namespace

int main() {
  qvdsp_lib_init(nullptr);
  qvdsp_config config = *qvdsp_default_config();
  config.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  config.input_eq_num_sos = 0;
  config.dsp_gain = 1.0f;
  config.use_reframer = false;
  config.delay_gain_enabled = false;
  config.input_delay_gain_enabled = false;
  config.topology_details.fiir.max_num_fir_taps = 2048;
  config.topology_details.drfir.max_num_fir_taps_high = 2048;
  config.topology_details.drfir.max_num_fir_taps_low = 2048;
  struct Case {
    const char* name;
    ep::FilterSlot slot;
    qvdsp_live_topology topology;
  };
  const Case cases[] = {
      {"FIIR, 2048 taps", testsupport::correction_slot(ep::FIIR_FILTER, 2048), QVDSP_LIVE_TOPOLOGY_FIIR},
      {"DRFIR, 2048 taps split into low-rate and full-rate parts", testsupport::split_dual_rate_slot(2048),
       QVDSP_LIVE_TOPOLOGY_DRFIR},
  };
  std::printf("Correction filters (main peak 746 in, pre-ringing, decaying tail, no top octave) against\n"
              "themselves as the base rate plays them; N: the band's taps at the full rate\n");
  std::printf("%6s %5s %9s %9s %10s %9s\n", "rate", "N", "worst dB", "at Hz", "deepest dB", "above dB");
  for (const Case& c : cases) {
    std::printf("%s\n", c.name);
    config.live_topology = c.topology;
    const auto live = filter::qvdsp_rt::convertLiveFilter(c.slot, nullptr, 48000, 0);
    const ep::FilterSection designed =
        filter::qvdsp_rt::getSubSamplingFilters(c.slot, {2, 4}, &config.topology_details);
    // The filter as loaded: what an instance at the base rate plays of it.
    std::vector<float> h;
    {
      Instance played(config, 48000, 256);
      if (!played.ok() || !played.load(live.data, false)) return 1;
      qvdsp_drc_enable(played.get(), true);
      played.silence(40);
      h = played.impulse_response(160);
      h.erase(h.begin(), h.begin() + qvdsp_get_latency(played.get()));
    }
    // The design instance at the base rate, playing the filter, fresh as the store's.
    Instance base(config, 48000, 256);
    if (!base.ok() || !base.load(live.data, false)) return 1;
    qvdsp_drc_enable(base.get(), true);
    if (!run_rates(config, live, designed, h, base)) return 1;
  }
  return 0;
}
