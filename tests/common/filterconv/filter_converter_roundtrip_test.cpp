// Converted blobs go through the runtime's own loaders: each must end at "ready to
// commit" exactly at its last byte, and commit.
#include "common/filterconv/FilterConverter.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvdsp_rt/bc_loader.h"
#include "qvdsp_rt/main_graph.h"
#include "tests/nxdsp/helpers/build_twice.h"

namespace {

namespace ep = oxi::endpoint;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 256;
// The third input and output are the LFE group and the subwoofer; the live tests build one
// diagonal cell for each of the three channels.
const int32_t kInputs[] = {0, 0, QVDSP_LFE_GROUP};
const int32_t kOutputs[] = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
const qvdsp_io_config kIo = {3, kInputs, 3, kOutputs};

// Writes the whole blob at once; the loader takes what it wants of each call. Returns the
// final status and how many bytes were consumed in all.
qvdsp_status feed(qvdsp_filter_loader* loader, const std::vector<uint8_t>& blob, uint64_t* total) {
  *total = 0;
  // Starting at QVDSP_LOAD_MORE lets the loop make its first write.
  qvdsp_status st = QVDSP_LOAD_MORE;
  // Leaves as soon as the loader reports any other status, so bytes after the point where it was
  // satisfied stay unread and show up as a total below the blob size.
  while (st == QVDSP_LOAD_MORE && *total < blob.size()) {
    uint64_t consumed = 0;
    st = qvdsp_filter_loader_write(loader, blob.data() + *total, blob.size() - *total, &consumed);
    *total += consumed;
    // A loader that wants more but takes nothing would otherwise keep this loop running forever.
    if (consumed == 0 && st == QVDSP_LOAD_MORE) break;
  }
  return st;
}

// Holds a main graph and the loader that matches its topology. A test calls build first, converts
// a slot, opens the loader and hands it with the blob to expectLoads.
class ConvertedBlobLoads : public testing::Test {
 protected:
  void build(qvdsp_config config) {
    config_ = config;
    config_.input_eq_num_sos = 0;
    // Graph and loader are created in one callback because both take the allocator it is given.
    // The loader's limits come from the same config as the graph, so the two agree on tap and
    // section counts.
    ASSERT_TRUE(pass_.build([&](nxdsp_allocator* a) {
      qvdsp_main_graph_create(a, &graph_, &config_, &kIo, kRate, kBlock);
      const auto& t = config_.topology_details;
      // One live loader is created; the pointer of the other stays null, which the bind calls
      // below test for.
      if (config_.live_topology == QVDSP_LIVE_TOPOLOGY_FIIR) {
        const qvdsp_fiir_limits limits = {t.fiir.max_num_fir_taps, t.fiir.max_num_iir_sections};
        qvdsp_fiir_loader_create(a, &fiir_, &limits);
      } else {
        const qvdsp_drfir_limits limits = {t.drfir.max_num_fir_taps_low, t.drfir.max_num_fir_taps_high};
        qvdsp_drfir_loader_create(a, &drfir_, &limits);
      }
    }));
    ASSERT_NE(graph_, nullptr);
    // The lane count and groups are filled in before the loaders receive a pointer to host_.
    host_.num_lanes = graph_->num_lanes;
    host_.groups[QVDSP_GROUP_ROOM_CORRECTION] = qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION);
    host_.groups[QVDSP_GROUP_BASS_CONTROL] = qvdsp_main_graph_group(graph_, QVDSP_GROUP_BASS_CONTROL);
    if (fiir_) qvdsp_fiir_loader_bind(fiir_, &host_, graph_->rc[0], graph_->rc[1]);
    if (drfir_) qvdsp_drfir_loader_bind(drfir_, &host_, graph_->rc[0], graph_->rc[1]);
    // Without bass control in the config there is no such group, and bc_ stays zeroed.
    if (host_.groups[QVDSP_GROUP_BASS_CONTROL]) qvdsp_bc_loader_init(&bc_, &host_, graph_->bc[0], graph_->bc[1]);
  }

  // Status and byte count are both needed: a blob that is too short ends at QVDSP_LOAD_MORE, while
  // one that is too long reaches ready with a total below its size.
  void expectLoads(qvdsp_filter_loader* loader, const std::vector<uint8_t>& blob) {
    ASSERT_NE(loader, nullptr);
    uint64_t total = 0;
    EXPECT_EQ(feed(loader, blob, &total), QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(total, blob.size());
    EXPECT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  }

  qvdsp_config config_{};
  nxdsp_test::TwoPass pass_;
  qvdsp_main_graph* graph_ = nullptr;
  qvdsp_fiir_loader* fiir_ = nullptr;
  qvdsp_drfir_loader* drfir_ = nullptr;
  qvdsp_bc_loader bc_{};
  qvdsp_loader_host host_{};
};

ep::FilterSection& liveSection(ep::FilterSlot& slot, ep::FilterType type) {
  ep::FilterSection& s = (*slot.mutable_sections())[0];
  s.set_disposition(ep::SECTION_DISPOSITION_LIVE);
  s.set_filter_type(type);
  return s;
}

TEST_F(ConvertedBlobLoads, Fiir) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
  c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  build(c);
  ep::FilterSlot slot;
  ep::FilterSection& s = liveSection(slot, ep::FIIR_FILTER);
  // Input and output are equal because the FIIR conversion refuses off-diagonal cells.
  for (int ch = 0; ch < 3; ++ch) {
    ep::FilterCell* cell = (*s.mutable_rates())[kRate].add_cells();
    cell->set_input_idx(ch);
    cell->set_output_idx(ch);
    // A unit impulse of 33 taps: the first is 1 and the rest are 0.
    for (int t = 0; t < 33; ++t) cell->mutable_fiir()->mutable_fir()->add_fir_taps(t == 0 ? 1.0f : 0.0f);
    ep::Biquad* b = cell->mutable_fiir()->mutable_iir()->add_biquads();
    b->set_a1(-0.5f);
    b->set_b0(0.25f);
  }
  // The null settings argument means no short-float packing is requested.
  const auto converted = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, kRate, 0);
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(qvdsp_fiir_loader_open(fiir_, &m, nullptr, &loader), QVDSP_SUCCESS);
  expectLoads(loader, converted.data);
}

TEST_F(ConvertedBlobLoads, DualRate) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  build(c);
  ep::FilterSlot slot;
  ep::FilterSection& s = liveSection(slot, ep::DUAL_RATE_FILTER);
  for (int ch = 0; ch < 3; ++ch) {
    ep::FilterCell* cell = (*s.mutable_rates())[kRate].add_cells();
    cell->set_input_idx(ch);
    cell->set_output_idx(ch);
    for (int t = 0; t < 17; ++t) cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.1f);
    // Channel 2 gets low-rate taps alone, so it is not a full-rate cell and is absent from the
    // expected extra list {0, 1}.
    if (ch != 2) {
      for (int t = 0; t < 9; ++t) cell->mutable_drfir()->mutable_fir_hi()->add_fir_taps(0.2f);
      cell->mutable_drfir()->set_delay_hi(3);
    }
  }
  const auto converted = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, kRate, 0);
  EXPECT_EQ(converted.extra, (std::vector<int32_t>{0, 1}));
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(qvdsp_drfir_loader_open(drfir_, &m, nullptr, &loader), QVDSP_SUCCESS);
  expectLoads(loader, converted.data);
}

TEST_F(ConvertedBlobLoads, BassControl) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  build(c);
  // The loader is initialised in build only if this group exists, so opening it below depends on
  // this check.
  ASSERT_NE(host_.groups[QVDSP_GROUP_BASS_CONTROL], nullptr);
  ep::FilterSlot slot;
  // The blob fixes this order of section types; another order is refused by the converter.
  const ep::FilterType types[5] = {ep::IIR_FILTER, ep::IIR_FILTER, ep::DELAYGAIN_FILTER, ep::IIR_FILTER,
                                   ep::DELAYGAIN_FILTER};
  // A path from input 0 through every section to the subwoofer output.
  const int routes[5][2] = {{0, 0}, {0, 1}, {1, 2}, {2, 4}, {4, 2}};
  // Each section's output is the next one's input: section 1 writes 1, which section 2 reads, and
  // section 2 writes 2, which section 3 reads.
  for (int k = 0; k < 5; ++k) {
    ep::FilterSection& s = (*slot.mutable_sections())[k];
    s.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
    s.set_filter_type(types[k]);
    ep::FilterCell* cell = (*s.mutable_rates())[kRate].add_cells();
    cell->set_input_idx(routes[k][0]);
    cell->set_output_idx(routes[k][1]);
    if (types[k] == ep::IIR_FILTER) {
      ep::Biquad* b = cell->mutable_iir()->add_biquads();
      // A b0 of 1 with the other coefficients unset passes the signal through.
      b->set_b0(1.0f);
    } else {
      cell->mutable_delay_gain()->set_delay(0);  // the default configuration holds no delay
      cell->mutable_delay_gain()->set_gain(1.0f);
    }
  }
  const auto converted = filter::qvdsp_rt::convertBassControlFilter(slot, kRate);
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(qvdsp_bc_loader_open(&bc_, &m, nullptr, &loader), QVDSP_SUCCESS);
  expectLoads(loader, converted.data);
}

}  // namespace
