// Room-correction blobs that pass every channel unchanged (times a gain) for each live
// topology, and the configurations they load into: what a test needs to see the runtime's
// own timing and level, with nothing of a filter's shape in the way.
#pragma once

#include <cstdint>
#include <vector>

#include "qvdsp_rt/filter_writer.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace qvdsp_test {

// fiir_config() (two lanes, bypass on, no bass control or input EQ) for `topology`.
inline qvdsp_config config_for(qvdsp_live_topology topology, bool reframer = false) {
  qvdsp_config c = fiir_config();
  c.live_topology = topology;
  c.use_reframer = reframer;
  if (topology == QVDSP_LIVE_TOPOLOGY_MRFIR) c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
  return c;
}

// `channels` cells c -> c of one tap `gain` and blob latency 0. The DRFIR plays its cell
// on the high-rate path with the delay that lines it up with its resampling (370 in the
// blob's units is the 318 of its design); the MRFIR on layer 0 without delay.
// With `word` above 0 the one tap sits `word` samples late (at the base rate) and the
// blob's latency word says so: a pre-delayed filter that reports its own delay. A
// `latency_word` of 0 or more writes that word instead (the store converts its filters
// with word 0 for the sub-sampling design).
inline std::vector<uint8_t> identity_blob(qvdsp_live_topology topology, int32_t channels, float gain = 1.0f,
                                          int32_t word = 0, int32_t latency_word = -1) {
  std::vector<float> taps(static_cast<size_t>(word) + 1, 0.0f);
  taps[static_cast<size_t>(word)] = gain;
  const float* tap = taps.data();
  const int32_t count = word + 1;
  const uint32_t latency = static_cast<uint32_t>(latency_word >= 0 ? latency_word : word);
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    switch (topology) {
      case QVDSP_LIVE_TOPOLOGY_FIIR:
        qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, latency, channels);
        for (int32_t c = 0; c < channels; ++c)
          qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(c), tap, count, nullptr, 0);
        break;
      case QVDSP_LIVE_TOPOLOGY_DRFIR:
        qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, latency, channels);
        for (int32_t c = 0; c < channels; ++c) {
          const uint32_t u = static_cast<uint32_t>(c);
          qvdsp_filter_writer_drfir_cell(&w, u, u, u, 370, nullptr, 0, tap, count);
        }
        break;
      default: {
        const float stage[5] = {0.0f, 0.0f, 0.5f, 0.0f, 0.0f};
        qvdsp_filter_writer_open_mrfir(a, &w, latency, 1, 4);
        qvdsp_filter_writer_mrfir_factor(&w, 4, 1, 1);
        qvdsp_filter_writer_mrfir_iir_stage(&w, 0, 4, stage, 1);
        for (uint32_t layer = 0; layer < 4; ++layer) {
          qvdsp_filter_writer_mrfir_layer(&w, layer, layer == 0 ? -1 : 0, 0, layer == 0 ? channels : 0);
          for (int32_t c = 0; layer == 0 && c < channels; ++c) {
            const uint32_t u = static_cast<uint32_t>(c);
            qvdsp_filter_writer_mrfir_cell(&w, u, u, u, 0, 0, tap, count);
          }
        }
        break;
      }
    }
  });
}

}  // namespace qvdsp_test
