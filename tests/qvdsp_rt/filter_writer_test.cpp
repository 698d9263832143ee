/*
 * Pins down the exact bytes and statuses of the filter writers and checks the size formulas
 * against the default blobs. Each blob is written twice by the same callable: a sizing pass
 * measures it, then an arena built from that measurement receives the bytes, and both passes must
 * report the same statuses. The golden cases compare those bytes as hex text. The last test works
 * out the maximum sizes by hand for two channel layouts and looks at the first words of the blobs
 * written for them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"

namespace filter_writer_test {

namespace {

struct Blob {
  std::vector<uint8_t> bytes;
  uint64_t sized = 0;
  std::vector<int32_t> statuses;  // of the placing pass
};

// Runs `write` on a sizing allocator and then on an arena built from it, as the converter
// does; the blob is region 2 of the arena.
Blob build(uint64_t alignment, const std::function<void(nxdsp_allocator*, std::vector<int32_t>&)>& write) {
  Blob b;
  nxdsp_sizing_allocator sizing;
  EXPECT_EQ(nxdsp_sizing_allocator_init(&sizing, alignment), NXDSP_OK);
  std::vector<int32_t> sizing_statuses;
  write(&sizing.base, sizing_statuses);
  EXPECT_TRUE(nxdsp_allocator_ok(&sizing.base));
  nxdsp_sizing_allocator_finish(&sizing);
  b.sized = nxdsp_sizing_get_region_size(&sizing, 0, 2);
  nxdsp_arena_allocator arena;
  EXPECT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), NXDSP_OK);
  write(&arena.base, b.statuses);
  EXPECT_EQ(sizing_statuses, b.statuses);
  // The fill offset has to end on the measured size: less would mean unused room, more a write
  // past it.
  EXPECT_EQ(arena.regions[0][2].offset, b.sized);
  const uint8_t* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena, 0, 2));
  // Copied before the release because base points into the arena; a null region leaves bytes
  // empty.
  if (base) b.bytes.assign(base, base + b.sized);
  nxdsp_arena_allocator_release(&arena);
  return b;
}

// Puts a space before each fourth byte except the first, so {1, 0, 0, 0, 5} gives "01000000 05".
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 4 == 0) s += ' ';
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    s += buf;
  }
  return s;
}

// One expected status for each push_back, in call order. Spaces in the hex are for reading and are
// dropped before comparing.
struct Golden {
  const char* name;
  std::function<void(nxdsp_allocator*, std::vector<int32_t>&)> write;
  std::vector<int32_t> statuses;
  const char* hex;
};

// Differs from the identity 0, 0, 1, 0, 0 in its first value, so the output shows that given
// coefficients are copied and not replaced.
const float kIdentityless[5] = {0.25f, 0.0f, 1.0f, 0.0f, 0.0f};

TEST(FilterWriters, GoldenBytesOfEveryWriterWithoutPadding) {
  // Words are 32 bits, lowest byte first: 5 reads 05000000, and 0.5f, which is 0x3f000000, reads
  // 0000003f. Where a writer returns an error, the hex shows whether it had already appended
  // something.
  const Golden cases[] = {
      {"bc header", [](nxdsp_allocator* a, std::vector<int32_t>& s) { s.push_back(qvdsp_filter_writer_bc_header(a, 5)); },
       {0}, "01000000 05000000"},
      {"bc header, wrong count still appends",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) { s.push_back(qvdsp_filter_writer_bc_header(a, 4)); },
       {NXDSP_INVALID_ARGUMENT}, "01000000 05000000"},
      {"bc sections",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) {
         // The kind, the third argument, is written ahead of the section index: (0, 1, 2) gives
         // words 1, 0, 2. The three refused calls append nothing, so the words of the last call
         // follow directly.
         s.push_back(qvdsp_filter_writer_bc_section(a, 0, 1, 2));
         s.push_back(qvdsp_filter_writer_bc_section(a, 1, 1, 2));  // kind does not fit: nothing
         s.push_back(qvdsp_filter_writer_bc_section(a, 1, 5, 2));
         s.push_back(qvdsp_filter_writer_bc_section(a, 1, 4, -1));
         s.push_back(qvdsp_filter_writer_bc_section(a, 1, 4, 3));
       },
       {0, NXDSP_INVALID_ARGUMENT, NXDSP_INVALID_ARGUMENT, NXDSP_INVALID_ARGUMENT, 0},
       "01000000 00000000 02000000 04000000 01000000 03000000"},
      {"bc iir cells, null biquads are identities",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) {
         // A null pointer with a count of 1 writes 0, 0, 1, 0, 0 after the four header words. A
         // negative count is refused before anything is written.
         s.push_back(qvdsp_filter_writer_bc_iir_cell(a, 1, 2, 3, nullptr, 1));
         s.push_back(qvdsp_filter_writer_bc_iir_cell(a, 0, 0, 0, kIdentityless, 1));
         s.push_back(qvdsp_filter_writer_bc_iir_cell(a, 0, 0, 0, nullptr, -1));
       },
       {0, 0, NXDSP_INVALID_ARGUMENT},
       "01000000 02000000 03000000 01000000 00000000 00000000 0000803f 00000000 00000000 "
       "00000000 00000000 00000000 01000000 0000803e 00000000 0000803f 00000000 00000000"},
      {"bc delay-gain cell",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) { s.push_back(qvdsp_filter_writer_bc_dg_cell(a, 0, 1, 2, 150, 0.5f)); },
       {0}, "00000000 01000000 02000000 96000000 0000003f"},
      {"sub-sampler",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) {
         const float taps[2] = {1.0f, -1.0f};
         // The 3 is written as given although two cells follow; the writer does not compare the
         // two.
         s.push_back(qvdsp_filter_writer_subsamp_header(a, 3));
         s.push_back(qvdsp_filter_writer_subsamp_cell(a, 1, 1, -2, taps, 2));
         // Null taps with a count of 1 write a single zero, so a cell can reserve its length
         // without data.
         s.push_back(qvdsp_filter_writer_subsamp_cell(a, 0, 2, 0, nullptr, 1));
       },
       {0, 0, 0},
       "02000000 03000000 01000000 01000000 feffffff 02000000 0000803f 000080bf "
       "00000000 02000000 00000000 01000000 00000000"},
      {"fiir",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) {
         qvdsp_filter_writer w;
         const float taps[1] = {0.5f};
         const float sos[4] = {0.25f, 0.0f, 1.0f, 0.0f};
         // Writes version 2, then type, latency 7 and cell count 1. The context remembers the
         // type, which is why the cells of other types below are turned away.
         s.push_back(qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 7, 1));
         s.push_back(qvdsp_filter_writer_fiir_cell(&w, 0, taps, 1, sos, 1));
         s.push_back(qvdsp_filter_writer_drfir_cell(&w, 0, 0, 0, 0, taps, 1, nullptr, 0));  // wrong type: nothing
         s.push_back(qvdsp_filter_writer_mrfir_layer(&w, 0, 0, 0, 1));
       },
       {0, 0, NXDSP_BAD_STATE, NXDSP_BAD_STATE},
       "02000000 00000000 07000000 01000000 00000000 01000000 01000000 0000003f "
       "0000803e 00000000 0000803f 00000000"},
      {"drfir",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) {
         qvdsp_filter_writer w;
         const float low[1] = {2.0f};
         const float high[2] = {-0.5f, 4.0f};
         s.push_back(qvdsp_filter_writer_init(a, &w, QVDSP_BLOB_DRFIR, 1, 0, 2));
         // Both tap counts come before the data, low taps ahead of high ones. Either array may be
         // null when its count is 0, as in these two cells.
         s.push_back(qvdsp_filter_writer_drfir_cell(&w, 0, 1, 1, 5, low, 1, nullptr, 0));
         s.push_back(qvdsp_filter_writer_drfir_cell(&w, 1, 0, 1, 0, nullptr, 0, high, 2));
         s.push_back(qvdsp_filter_writer_fiir_cell(&w, 0, low, 1, nullptr, 0));
       },
       {0, 0, 0, NXDSP_BAD_STATE},
       "01000000 01000000 00000000 02000000 00000000 01000000 01000000 05000000 01000000 00000000 00000040 "
       "01000000 00000000 01000000 00000000 00000000 02000000 000000bf 00008040"},
      {"mrfir version 1",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) {
         qvdsp_filter_writer w;
         const float half[1] = {0.5f};
         const float one[1] = {1.0f};
         s.push_back(qvdsp_filter_writer_open_mrfir_version(a, &w, 1, 0, 1, 1));
         // 0x101 reaches the blob as 1: bit 8 is not kept.
         s.push_back(qvdsp_filter_writer_mrfir_factor(&w, 4, 0x101, 1));
         s.push_back(qvdsp_filter_writer_mrfir_fir_stage(&w, 0, 4, half, 1));
         s.push_back(qvdsp_filter_writer_mrfir_layer(&w, 0, -1, 3, 1));
         s.push_back(qvdsp_filter_writer_mrfir_cell(&w, 0, 0, 0, 0, 1, one, 1));  // packed on version 1: nothing
         // On version 1 the cell header has five words. Version 2 adds a sixth after the tap count
         // that holds the packing.
         s.push_back(qvdsp_filter_writer_mrfir_cell(&w, 0, 0, 0, 0, 0, one, 1));
       },
       {0, 0, 0, 0, NXDSP_BAD_STATE, 0},
       "01000000 02000000 00000000 00000000 01000000 01000000 "
       "04000000 01000000 01000000 00000000 04000000 01000000 0000003f "
       "00000000 ffffffff 03000000 01000000 00000000 00000000 00000000 00000000 01000000 0000803f"},
      {"mrfir version 2 with an odd packed array followed directly by the next item",
       [](nxdsp_allocator* a, std::vector<int32_t>& s) {
         qvdsp_filter_writer w;
         const float taps[3] = {1.0f, 0.5f, -2.0f};
         s.push_back(qvdsp_filter_writer_open_mrfir(a, &w, 9, 1, 2));
         // Null coefficients give five zeros here, while a null biquad in a bc iir cell gives an
         // identity.
         s.push_back(qvdsp_filter_writer_mrfir_iir_stage(&w, 1, 2, nullptr, 1));
         // Packing 1 stores 16-bit half floats: 1.0 is 0x3c00, 0.5 is 0x3800 and -2.0 is 0xc000.
         // Three of them take 6 bytes, and the next layer starts right behind them, two bytes off
         // a word boundary.
         s.push_back(qvdsp_filter_writer_mrfir_cell(&w, 0, 0, 1, 0, 1, taps, 3));
         s.push_back(qvdsp_filter_writer_mrfir_layer(&w, 1, 0, 0, 2));
         // Packing 2 also takes two bytes per tap but encodes differently: 1.0 becomes 00 38
         // instead of 00 3c.
         s.push_back(qvdsp_filter_writer_mrfir_cell(&w, 1, 1, 0, 0, 2, taps, 1));
         // An error status does not mean nothing was written: the six header words stay in the
         // blob and only the tap is missing.
         s.push_back(qvdsp_filter_writer_mrfir_cell(&w, 2, 1, 1, 0, 3, taps, 1));  // header, then refused
       },
       {0, 0, 0, 0, 0, NXDSP_NOT_AVAILABLE},
       "02000000 02000000 09000000 00000000 01000000 02000000 "
       "01000000 02000000 01000000 00000000 00000000 00000000 00000000 00000000 "
       "00000000 00000000 01000000 00000000 03000000 01000000 003c0038 00c0"
       "0100 00000000 00000000 00000200 0000"
       "0100 00000100 00000000 00000000 00000100 00000200 00000038 "
       "02000000 01000000 01000000 00000000 01000000 03000000"},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.name);
    // Both alignments must give the same bytes, so a coarser allocator alignment may not put
    // padding between items.
    for (uint64_t alignment : {uint64_t{4}, uint64_t{16}}) {
      const Blob b = build(alignment, g.write);
      EXPECT_EQ(b.statuses, g.statuses);
      std::string expected = g.hex;
      std::string compact;
      for (char c : expected)
        if (c != ' ') compact += c;
      std::string got = hex(b.bytes), got_compact;
      for (char c : got)
        if (c != ' ') got_compact += c;
      EXPECT_EQ(got_compact, compact) << alignment << ": " << got;
    }
  }
}

TEST(FilterWriters, WritersNeedAnAllocatorAndAnOpenedContext) {
  EXPECT_EQ(qvdsp_filter_writer_bc_header(nullptr, 5), NXDSP_INVALID_ARGUMENT);
  // A zeroed context counts as not opened, and a null one gets the same status.
  qvdsp_filter_writer w{};
  EXPECT_EQ(qvdsp_filter_writer_fiir_cell(&w, 0, nullptr, 0, nullptr, 0), NXDSP_BAD_STATE);
  EXPECT_EQ(qvdsp_filter_writer_mrfir_cell(nullptr, 0, 0, 0, 0, 0, nullptr, 0), NXDSP_BAD_STATE);
  // A large item on the sizing pass is measured, never copied into the guard area.
  const std::vector<float> taps(4096, 1.0f);
  const Blob b = build(4, [&](nxdsp_allocator* a, std::vector<int32_t>& s) {
    qvdsp_filter_writer fw;
    s.push_back(qvdsp_filter_writer_open_rc(a, &fw, QVDSP_BLOB_FIIR, 0, 1));
    s.push_back(qvdsp_filter_writer_fiir_cell(&fw, 0, taps.data(), 4096, nullptr, 0));
  });
  // Header, cell header and taps: 16 + 12 + 16384 = 16412 bytes.
  EXPECT_EQ(b.sized, 16u + 12u + 4096u * 4u);
}

const int32_t kSquare[] = {0, 1};
const qvdsp_io_config kIo2 = {2, kSquare, 2, kSquare};
// Three inputs share group 7 and the fourth is the LFE group; with two outputs this makes eight
// input-output pairs.
const int32_t kInputs[] = {7, 7, 7, QVDSP_LFE_GROUP};
const int32_t kOutputs[] = {0, 2};
const qvdsp_io_config kIo42 = {4, kInputs, 2, kOutputs};

TEST(DefaultBlobs, SizesCoverTheBlobsAndFollowTheLayouts) {
  qvdsp_config c = *qvdsp_default_config();
  // FIIR: one cell per output with every tap and section.
  EXPECT_EQ(qvdsp_live_filter_max_size(&c, &kIo2), 16u + 2u * (12u + 4u * 1024u + 16u * 32u));
  const Blob fiir = build(16, [&](nxdsp_allocator* a, std::vector<int32_t>& s) {
    s.push_back(qvdsp_write_default_live_filter(a, &c, &kIo2));
  });
  EXPECT_EQ(fiir.sized, qvdsp_live_filter_max_size(&c, &kIo2));
  // The 28 bytes cover the blob header and the first cell header, where 00040000 is 1024 taps and
  // 20000000 is 32 sections.
  EXPECT_EQ(hex({fiir.bytes.begin(), fiir.bytes.begin() + 28}),
            "02000000 00000000 00000000 02000000 00000000 00040000 20000000");

  // MRFIR: factor with one IIR stage, four diagonal layers.
  c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
  // After the 24-byte header come 12 bytes for the factor, 12 for its stage header and 60 for
  // three sections of five floats. Each layer then has 16 bytes and two cells of 24 + 1024, which
  // makes 8556 in all.
  EXPECT_EQ(qvdsp_live_filter_max_size(&c, &kIo2), 24u + 12u + 12u + 60u + 4u * (16u + 2u * (24u + 1024u)));
  const Blob mr = build(4, [&](nxdsp_allocator* a, std::vector<int32_t>& s) {
    s.push_back(qvdsp_write_default_live_filter(a, &c, &kIo2));
  });
  EXPECT_EQ(hex({mr.bytes.begin(), mr.bytes.begin() + 48}),
            "02000000 02000000 00000000 00000000 01000000 04000000 04000000 01000000 01000000 00000000 04000000 "
            "03000000");
  // Bass management in the room correction: the last layer carries every pair, cross terms packed.
  c.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
  c.topology_details.mrfir.cross_terms_short_float = true;
  const uint64_t cross = qvdsp_live_filter_max_size(&c, &kIo2);
  // Three layers keep their two diagonal cells. The last one adds two cross cells whose taps take
  // 512 bytes instead of 1024, as packing halves them: 9628 in all.
  EXPECT_EQ(cross, 24u + 84u + 3u * (16u + 2u * 1048u) + 16u + 2u * 1048u + 2u * (24u + 512u));

  // DRFIR with bass management: every (input, output) pair, high taps on the diagonal only.
  c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  c.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
  // Eight pairs carry 1024 low taps each, and two cells carry 1024 high taps as well: 16 + 32960 +
  // 8192 = 41168.
  EXPECT_EQ(qvdsp_live_filter_max_size(&c, &kIo42), 16u + 8u * (24u + 4096u) + 2u * 4096u);

  // Bass control: five sections of the 4-in, 2-out layout.
  c = *qvdsp_default_config();
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  // Each section has a 12-byte header. Cells of 96 and 76 bytes are a 16-byte header with four or
  // three biquads of 20 bytes, and the 20-byte cells are delay-gain cells without an array.
  EXPECT_EQ(qvdsp_bc_filter_max_size(&c, &kIo42), 8u + (12u + 7u * 96u) + (12u + 5u * 96u) + (12u + 11u * 20u) +
                                                      (12u + 7u * 76u) + (12u + 5u * 20u));
  const Blob bc = build(4, [&](nxdsp_allocator* a, std::vector<int32_t>& s) {
    s.push_back(qvdsp_write_default_bc_filter(a, &c, &kIo42));
  });
  EXPECT_EQ(bc.statuses, std::vector<int32_t>{0});
  EXPECT_EQ(hex({bc.bytes.begin(), bc.bytes.begin() + 40}),
            "01000000 05000000 00000000 00000000 07000000 00000000 00000000 00000000 04000000 00000000");
  c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  const Blob none = build(4, [&](nxdsp_allocator* a, std::vector<int32_t>& s) {
    s.push_back(qvdsp_write_default_bc_filter(a, &c, &kIo2));
  });
  // Without bass control the writer refuses and the size is 0, so both answers tell a caller that
  // there is no blob.
  EXPECT_EQ(none.statuses, std::vector<int32_t>{NXDSP_UNSUPPORTED});
  EXPECT_EQ(qvdsp_bc_filter_max_size(&c, &kIo2), 0u);

  // Sub-sampler: as many taps per cell as the band holds, half the live topology's 1024
  // full-rate taps times the factor (the default blob's 64 and 128 when that is more);
  // other factors refused after the header.
  EXPECT_EQ(qvdsp_sub_sampling_filter_max_size(&c, &kIo42, 2), 8u + 2u * (16u + 4u * 1024u));
  EXPECT_EQ(qvdsp_sub_sampling_filter_max_size(&c, &kIo42, 4), 8u + 2u * (16u + 4u * 2048u));
  qvdsp_config short_band = c;
  short_band.topology_details.fiir.max_num_fir_taps = 32;
  short_band.topology_details.drfir.max_num_fir_taps_high = 32;
  // The formula gives 32 taps here, fewer than the default blob's 64, so 64 taps or 256 bytes per
  // cell are counted.
  EXPECT_EQ(qvdsp_sub_sampling_filter_max_size(&short_band, &kIo42, 2), 8u + 2u * (16u + 256u));
  EXPECT_EQ(qvdsp_sub_sampling_filter_max_size(&c, &kIo42, 3), 0u);
  const Blob ss = build(4, [&](nxdsp_allocator* a, std::vector<int32_t>& s) {
    // The factor 3 is refused after the header is out, so the blob announces two cells and has
    // none. The size function returns 0 for the same factor.
    s.push_back(qvdsp_write_default_sub_sampling_filter(a, nullptr, &kIo42, 3));
  });
  EXPECT_EQ(ss.statuses, std::vector<int32_t>{NXDSP_INVALID_ARGUMENT});
  EXPECT_EQ(hex(ss.bytes), "02000000 02000000");
}

}  // namespace

}  // namespace filter_writer_test
