// qvdsp_check_stream against qvdsp_alloc: the control daemon asks the check before it
// tears down a working instance for a new rate or block size, so a pair the check passes
// and the instance refuses ends the device's service, and a pair it refuses that the
// instance takes is a stream the device could have played.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace {

using qvdsp_test::fiir_config;

struct Topology {
  const char* name;
  qvdsp_config config;
  std::vector<int32_t> inputs, outputs;
};

qvdsp_config with_topology(qvdsp_live_topology topology) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = topology;
  return c;
}

// Everything switched on and every limit at its largest: the most processors, the longest
// filters and both lanes.
qvdsp_config heaviest(qvdsp_live_topology topology) {
  qvdsp_config c = with_topology(topology);
  c.num_lanes = 2;
  c.use_reframer = true;
  c.input_eq_num_sos = 2;
  c.input_delay_gain_enabled = true;
  c.maximum_input_delay_ms = 500.0f;
  c.delay_gain_enabled = true;
  c.maximum_delay_ms = 500.0f;
  c.output_clamping_enabled = true;
  c.lfe_add_10db_gain = true;
  qvdsp_topology_details& t = c.topology_details;
  t.fiir.max_num_fir_taps = 2048;
  t.fiir.max_num_iir_sections = 32;
  t.drfir.max_num_fir_taps_high = 2048;
  t.drfir.max_num_fir_taps_low = 2048;
  t.drfir.max_delay_high_ms = 30.0f;
  t.mrfir.max_num_cells_low = 4096;
  t.mrfir.cross_terms_short_float = true;
  c.bass_control_topology = topology == QVDSP_LIVE_TOPOLOGY_FIIR ? QVDSP_BASS_CONTROL_IIR : QVDSP_BASS_CONTROL_IN_DRC;
  return c;
}

qvdsp_config with_fir_resampler(qvdsp_config c, int32_t taps) {
  c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
  c.topology_details.mrfir.resampler.max_num_iir_sections = 0;
  c.topology_details.mrfir.resampler.max_num_fir_taps = taps;
  return c;
}

std::vector<Topology> topologies() {
  const std::vector<int32_t> stereo = {0, 1};
  const std::vector<int32_t> with_lfe = {0, 0, QVDSP_LFE_GROUP};
  const std::vector<int32_t> with_sub = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
  qvdsp_config mrfir_iir_heavy = heaviest(QVDSP_LIVE_TOPOLOGY_MRFIR);
  mrfir_iir_heavy.topology_details.mrfir.resampler.max_num_iir_sections = 7;
  return {
      {"FIIR default", with_topology(QVDSP_LIVE_TOPOLOGY_FIIR), stereo, stereo},
      {"FIIR heaviest", heaviest(QVDSP_LIVE_TOPOLOGY_FIIR), with_lfe, with_sub},
      {"DRFIR default", with_topology(QVDSP_LIVE_TOPOLOGY_DRFIR), stereo, stereo},
      {"DRFIR heaviest", heaviest(QVDSP_LIVE_TOPOLOGY_DRFIR), with_lfe, with_sub},
      {"MRFIR IIR resampler default", with_topology(QVDSP_LIVE_TOPOLOGY_MRFIR), stereo, stereo},
      {"MRFIR IIR resampler heaviest", mrfir_iir_heavy, with_lfe, with_sub},
      {"MRFIR FIR resampler default", with_fir_resampler(with_topology(QVDSP_LIVE_TOPOLOGY_MRFIR), 16), stereo, stereo},
      {"MRFIR FIR resampler heaviest", with_fir_resampler(heaviest(QVDSP_LIVE_TOPOLOGY_MRFIR), 128), with_lfe,
       with_sub},
      {"stimuli only", [] {
         qvdsp_config c = fiir_config(1);
         c.stimuli_only = true;
         return c;
       }(), stereo, stereo},
  };
}

// Every rate the runtime supports, and its neighbours outside the ranges.
constexpr int32_t kRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 31999, 48001, 200000, 384000, 0, -1};

std::vector<int32_t> block_sizes() {
  std::vector<int32_t> b = {0, -256, 3, 48, 100, 1000, 24576, 32768, 65536};
  for (int32_t n = 1; n <= 16384; n *= 2) b.push_back(n);
  return b;
}

std::string last_error() {
  char buffer[256];
  const int32_t n = nxdsp_get_error_message(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Runs `make` on a sizing allocator: whether the creator took its arguments.
template <typename Make>
bool creator_takes(Make make) {
  nxdsp_sizing_allocator sizing;
  EXPECT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  nxdsp_scratch_area area;
  nxdsp_scratch_push(&sizing.base, &area);
  make(&sizing.base);
  nxdsp_scratch_pop(&sizing.base, &area);
  const bool ok = nxdsp_allocator_ok(&sizing.base);
  nxdsp_sizing_allocator_finish(&sizing);
  return ok;
}

// A block the check refuses for the filter path is one its own creators refuse: the
// sub-sampler for a block off its unit, the room-correction processor at the base rate
// for one the topology cannot take. A rule stricter than the creators would refuse
// streams the device could play.
void expect_creators_refuse(const Topology& t, const qvdsp_io_config& io, int32_t rate, int32_t block,
                            const std::string& why) {
  const bool off_unit = why.find("Subsampler: block size not aligned") != std::string::npos;
  const bool topology = why.find("too small for the") != std::string::npos;
  if (!off_unit && !topology) return;
  const qvdsp_config* c = &t.config;
  if (off_unit) {
    EXPECT_FALSE(creator_takes([&](nxdsp_allocator* a) {
      qvdsp_subsamp_processor* p = nullptr;
      qvdsp_subsamp_processor_create(a, &p, c, &io, rate, block);
    })) << t.name << " at " << rate << "/" << block << ": the sub-sampler takes it";
    return;
  }
  qvdsp_rate_params params{};
  ASSERT_TRUE(qvdsp_samplerate_params(c, rate, block, &params));
  const int32_t base_rate = params.base_rate, base_block = block / params.decimation;
  const int32_t ni = io.num_inputs, no = io.num_outputs;
  EXPECT_FALSE(creator_takes([&](nxdsp_allocator* a) {
    if (c->live_topology == QVDSP_LIVE_TOPOLOGY_FIIR) {
      qvdsp_fiir_rc_processor* p = nullptr;
      qvdsp_fiir_rc_processor_create(a, &p, c, no, base_rate, base_block);
    } else if (c->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR) {
      qvdsp_drfir_rc_processor* p = nullptr;
      qvdsp_drfir_rc_processor_create(a, &p, c, ni, no, base_rate, base_block);
    } else {
      qvdsp_mrfir_rc_processor* p = nullptr;
      qvdsp_mrfir_rc_processor_create(a, &p, c, ni, no, base_rate, base_block);
    }
  })) << t.name << " at " << rate << "/" << block << ": the room-correction processor takes it";
}

TEST(InstanceStream, TheCheckAnswersWhatTheInstanceWouldForEveryTopologyRateAndBlock) {
  ASSERT_NO_FATAL_FAILURE(qvdsp_test::use_lib_params(qvdsp_test::lib_params()));
  int agreed_success = 0;
  int refused[2] = {};  // by the generic checks, by the topology's processor
  for (const Topology& t : topologies()) {
    ASSERT_EQ(qvdsp_validate_config(&t.config), QVDSP_SUCCESS) << t.name;
    const qvdsp_io_config io = {static_cast<int32_t>(t.inputs.size()), t.inputs.data(),
                                static_cast<int32_t>(t.outputs.size()), t.outputs.data()};
    for (int32_t rate : kRates) {
      for (int32_t block : block_sizes()) {
        std::string why;
        const qvdsp_status alloc = qvdsp_test::sizing_status(t.config, io, rate, block, &why);
        const qvdsp_status check = qvdsp_check_stream(&t.config, rate, block);
        const std::string check_why = last_error();
        EXPECT_EQ(check, alloc) << t.name << " at " << rate << "/" << block << ": the instance says \"" << why
                                << "\", the check \"" << check_why << "\"";
        if (check == QVDSP_SUCCESS && alloc == QVDSP_SUCCESS) ++agreed_success;
        if (check != QVDSP_SUCCESS) {
          EXPECT_EQ(check_why, why) << t.name << " at " << rate << "/" << block;
          expect_creators_refuse(t, io, rate, block, check_why);
          ++refused[check_why.find("too small for the") != std::string::npos];
        }
      }
    }
  }
  EXPECT_GT(agreed_success, 0);
  EXPECT_GT(refused[1], 0) << "no row reaches the topology's own limits";
}

}  // namespace
