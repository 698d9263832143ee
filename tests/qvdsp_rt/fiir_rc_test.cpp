/*
 * Serialises small filters into byte blobs, feeds them in chunks through a loader into a
 * two-channel processor and compares the output with the samples the taps and sections predict. A
 * pass goes load, commit, run: the new filter is heard after the commit, while a refused load
 * leaves the earlier one playing. The fixture supplies the loader handle, the config and the
 * active processor that the tests share.
 */
#include "qvdsp_rt/fiir_rc.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/rc_loader_fixture.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"

namespace fiir_rc_test {

namespace {

using qvdsp_test::written;

struct Cell {
  uint32_t channel;
  std::vector<float> taps;
  std::vector<float> sections;  // 4 floats each
};

// A negative num_cells takes the header count from the vector. Other values go into the header as
// they stand, so a test can announce 3 cells and send one.
std::vector<uint8_t> fiir_blob(const std::vector<Cell>& cells, uint32_t latency = 0, int32_t num_cells = -1) {
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, latency,
                                num_cells < 0 ? static_cast<int32_t>(cells.size()) : num_cells);
    for (const Cell& c : cells)
      qvdsp_filter_writer_fiir_cell(&w, c.channel, c.taps.data(), static_cast<int32_t>(c.taps.size()),
                                    c.sections.data(), static_cast<int32_t>(c.sections.size() / 4));
  });
}

// Gives at + 1 taps with the last set to 1, which delays a channel by that many samples: delta(5)
// is five zeros and a one.
std::vector<float> delta(int32_t at) {
  std::vector<float> t(static_cast<size_t>(at) + 1, 0.0f);
  t[static_cast<size_t>(at)] = 1.0f;
  return t;
}

using FiirRc = qvdsp_test::RcLoaderTest<qvdsp_test::FiirKind>;

TEST_F(FiirRc, DeltasSentInAnyOrderDelayEachChannelAndTheLatencyWordIsKept) {
  // One byte at a time splits every header word and float across writes; 100000 exceeds the blob,
  // so it arrives in one call.
  for (size_t chunk : {size_t{1}, size_t{100000}}) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(load(fiir_blob({{1, delta(17), {}}, {0, delta(5), {}}}, 32), chunk), QVDSP_READY_TO_COMMIT);
    // Starts at 3 so that the check for 0 shows the refused write really stores its count.
    uint64_t consumed = 3;
    const uint8_t byte = 0;
    EXPECT_EQ(qvdsp_filter_loader_write(handed_, &byte, 1, &consumed), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(consumed, 0u);
    commit();
    EXPECT_EQ(active()->delay.load(), 32);
    EXPECT_EQ(nxdsp_processor_type(&active()->base), NXDSP_TYPE_RC_CONTAINER);
    EXPECT_EQ(nxdsp_processor_type(active()->inner), NXDSP_TYPE_FIIR_RC);
    auto out = run(0, 2);
    for (size_t n = 0; n < out[0].size(); ++n) {
      EXPECT_NEAR(out[0][n], n == 5 ? 1.0f : 0.0f, 1e-5) << n;
      EXPECT_NEAR(out[1][n], n == 17 ? 1.0f : 0.0f, 1e-5) << n;
    }
  }
}

TEST_F(FiirRc, TapsThenParallelSectionsGiveTheFirPlusIirResponse) {
  // Taps {1, 0.5}, then from sample 2 on the section 1 / (1 - 0.5 z^-1).
  ASSERT_EQ(load(fiir_blob({{0, {1.0f, 0.5f}, {-0.5f, 0.0f, 1.0f, 0.0f}}, {1, {0.0f}, {}}}), 7), QVDSP_READY_TO_COMMIT);
  commit();
  auto out = run(0, 2);
  for (size_t n = 0; n < 40; ++n) {
    // The section starts after the last tap: with two taps, sample 2 gives 0.5^0 = 1 and sample 3
    // gives 0.5. The first of the four floats, -0.5, is the feedback term and the third, 1.0, the
    // input gain.
    const double expected = n == 0 ? 1.0 : n == 1 ? 0.5 : std::pow(0.5, static_cast<double>(n - 2));
    EXPECT_NEAR(out[0][n], expected, 1e-5) << n;
    EXPECT_NEAR(out[1][n], 0.0f, 1e-6) << n;
  }
}

TEST_F(FiirRc, AShorterBlobClearsTheChannelsItLeavesOut) {
  // Decays by 0.9 per sample and is still near 0.12 after 20, so a section left over from an
  // earlier filter would show far above the tolerance.
  const std::vector<float> ring = {-0.9f, 0.0f, 1.0f, 0.0f};
  ASSERT_EQ(load(fiir_blob({{0, delta(1), ring}, {1, delta(2), ring}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  ASSERT_EQ(load(fiir_blob({{0, delta(3), {}}, {1, delta(4), {}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  // Back into the lane of the first filter, with channel 0 only.
  ASSERT_EQ(load(fiir_blob({{0, delta(6), {}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  auto out = run(0, 3);
  for (size_t n = 0; n < out[0].size(); ++n) {
    EXPECT_NEAR(out[0][n], n == 6 ? 1.0f : 0.0f, 1e-5) << n;
    EXPECT_NEAR(out[1][n], 0.0f, 1e-6) << n;
  }
}

TEST_F(FiirRc, RefusalsGiveTheirStatusAndLeaveThePlayingFilter) {
  const int32_t max_taps = config_.topology_details.fiir.max_num_fir_taps;
  const int32_t max_sos = config_.topology_details.fiir.max_num_iir_sections;
  ASSERT_EQ(load(fiir_blob({{0, delta(2), {}}, {1, delta(3), {}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  // The words are version, type, latency and cell count. Two cells are announced, which makes
  // channel 2 the first index out of range.
  auto with_header = [](uint32_t version, uint32_t type) {
    std::vector<uint8_t> b(16);
    const uint32_t h[4] = {version, type, 0, 2};
    std::memcpy(b.data(), h, 16);
    return b;
  };
  // Sends the cell header with no taps or sections behind it, so the status has to come from these
  // three words.
  auto with_cell = [&](int32_t channel, int32_t ntaps, int32_t nsos) {
    auto b = with_header(1, 0);
    const int32_t c[3] = {channel, ntaps, nsos};
    b.resize(16 + sizeof c);
    std::memcpy(b.data() + 16, c, sizeof c);
    return b;
  };
  // The first case has a wrong type and a wrong version at once; the type status shows which check
  // comes first.
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    qvdsp_status status;
  } cases[] = {
      {"type before version", with_header(9, 1), QVDSP_INVALID_FILTER_TYPE},
      {"version 3", with_header(3, 0), QVDSP_INVALID_FILTER_VERSION},
      {"too many taps", with_cell(0, max_taps + 1, 0), QVDSP_GENERAL_FAILURE},
      {"too many sections", with_cell(0, 0, max_sos + 1), QVDSP_GENERAL_FAILURE},
      {"negative taps", with_cell(0, -1, 0), QVDSP_GENERAL_FAILURE},
      {"channel beyond the cells", with_cell(2, 0, 0), QVDSP_CELL_INDEX_ERROR},
      // Passes the loader's checks; the processor has no FIR part of no taps.
      {"no taps", with_cell(0, 0, 0), static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT)},
      {"channel twice", fiir_blob({{1, {0.0f}, {}}, {1, {0.0f}, {}}}), QVDSP_CELL_INDEX_ERROR},
      {"more cells than channels", fiir_blob({{0, {0.0f}, {}}}, 0, 3), QVDSP_GENERAL_FAILURE},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(load(tc.blob, 5), tc.status);
    EXPECT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
    // The delays of 2 and 3 samples committed before the loop must still be heard after each
    // refusal.
    auto out = run(0, 1);
    EXPECT_NEAR(out[0][2], 1.0f, 1e-5);
    EXPECT_NEAR(out[1][3], 1.0f, 1e-5);
  }
  // The limits themselves load.
  std::vector<float> longest(static_cast<size_t>(max_taps), 0.0f);
  // The zero sections sent with these taps add nothing to the output, so sample 10 shows the tap
  // alone.
  longest[10] = 0.25f;
  ASSERT_EQ(load(fiir_blob({{1, longest, std::vector<float>(4 * max_sos, 0.0f)}, {0, {0.0f}, {}}}), 4096),
            QVDSP_READY_TO_COMMIT);
  commit();
  auto out = run(0, 1);
  EXPECT_NEAR(out[1][10], 0.25f, 1e-5);
}

TEST(FiirRcCreate, RefusesUnsupportedRates) {
  nxdsp_test::last_error();
  const qvdsp_config c = *qvdsp_default_config();
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_fiir_rc_processor* p = nullptr;
              qvdsp_fiir_rc_processor_create(a, &p, &c, 2, 50000, 64);
            }),
            0);
  EXPECT_NE(nxdsp_test::last_error().find("samplerate (50000) not supported"), std::string::npos);
}

}  // namespace

}  // namespace fiir_rc_test
