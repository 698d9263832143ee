/*
 * Pins the bytes, channel counts and error texts produced when protobuf filter slots are turned
 * into loader blobs. Small builders make a slot that converts, a test changes one thing in it, and
 * the outcome is compared with bytes spelled out by hand or with the text of the failure. A slot
 * is reached by section key, then sample rate, then cell position, which is why many tests edit a
 * cell in place at rate 48000. The simple queries come first, followed by bass control and the
 * three live kinds, FIIR, DRFIR and MRFIR.
 */
#include "common/filterconv/FilterConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "tests/common/filterconv/SlotBuilders.h"
#include "tests/support/Failure.h"

namespace {

namespace ep = oxi::endpoint;
using filter::qvdsp_rt::ConvertedFilter;
using filter::qvdsp_rt::SampleRateNotFoundException;
using filter::qvdsp_rt::ShortFloatSettings;
using filterconv_test::addBiquad;
using filterconv_test::cell;
using filterconv_test::section;
using filterconv_test::setTaps;
using testsupport::failure;

// Expected blob bytes, spelled as the little-endian words and values of the layout.
struct Bytes {
  std::vector<uint8_t> b;
  // Shifting out the low byte first gives little-endian output on any host: 5 becomes 05 00 00 00.
  // Returning the object lets a header and its values be chained in blob order.
  Bytes& u(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return *this;
  }
  Bytes& f(std::initializer_list<float> values) {
    for (float v : values) {
      uint32_t w;
      // Copies the bit pattern instead of converting the value, so 1.0f is appended as the word
      // 0x3f800000.
      std::memcpy(&w, &v, 4);
      u({w});
    }
    return *this;
  }
  // Appends 16-bit values with no padding, so an odd count leaves the length off a 4-byte
  // boundary: three halves take 6 bytes.
  Bytes& h(std::initializer_list<uint16_t> halves) {
    for (uint16_t v : halves) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return *this;
  }
};

// Two digits per byte, high half first, so 0x3c gives "3c". Comparing these strings lets a failed
// golden test print both blobs in readable form.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// --- queries ---

TEST(FilterConverterQueries, SampleRatesComeFromTheLowestSectionAscending) {
  ep::FilterSlot slot;
  // A slot without sections gives an empty list, not an error.
  EXPECT_TRUE(filter::qvdsp_rt::getSampleRates(slot).empty());
  ep::FilterSection& first = section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::FIIR_FILTER);
  // Indexing the map is enough to create an empty entry for the rate. They are added out of order
  // and include 0 to exercise sorting and the filter on 0.
  for (int32_t r : {48000, 0, 44100}) (*first.mutable_rates())[r];
  // Other sections are not consulted, whatever order the map yields them in.
  for (int32_t key : {1, 2, 3, 4, 5, 6, 7}) (*section(slot, key, ep::SECTION_DISPOSITION_INPUT_EQ, ep::IIR_FILTER).mutable_rates())[96000];
  EXPECT_EQ(filter::qvdsp_rt::getSampleRates(slot), (std::vector<int32_t>{44100, 48000}));
  // The second argument keeps the rate 0, which the default call drops.
  EXPECT_EQ(filter::qvdsp_rt::getSampleRates(slot, true), (std::vector<int32_t>{0, 44100, 48000}));
  EXPECT_TRUE(filter::qvdsp_rt::hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_INPUT_EQ));
  EXPECT_FALSE(filter::qvdsp_rt::hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT));
}

TEST(FilterConverterQueries, GainDelaysAndCrossoversInListOrder) {
  ep::FilterSlot slot;
  // Input 3 is added before input 1, so a result sorted by input index would fail.
  for (auto v : {std::make_tuple(3, -2.5f, 1.25f), std::make_tuple(1, 4.0f, 0.5f)}) {
    ep::GainDelay* gd = slot.add_gain_delay();
    gd->set_input_idx(std::get<0>(v));
    gd->set_gain_db(std::get<1>(v));
    gd->set_delay_ms(std::get<2>(v));
    ep::FilterCrossover* c = slot.add_crossover_info();
    c->set_input_idx(std::get<0>(v));
    // The frequency is derived from the gain, so the first one is -2.5 * 100 = -250, and it is
    // expected back unchanged.
    c->set_frequency(std::get<1>(v) * 100.0f);
  }
  using GD = std::vector<std::pair<float, float>>;
  using CO = std::vector<std::pair<int32_t, float>>;
  // Gain and delay pairs do not carry the input index, so their position is all that identifies
  // them; crossover pairs do carry it.
  EXPECT_EQ(filter::qvdsp_rt::getInputGainDelays(slot), (GD{{-2.5f, 1.25f}, {4.0f, 0.5f}}));
  EXPECT_EQ(filter::qvdsp_rt::getCrossoverInfo(slot), (CO{{3, -250.0f}, {1, 400.0f}}));
}

TEST(FilterConverterQueries, SampleRateNotFoundText) {
  EXPECT_STREQ(SampleRateNotFoundException(96000).what(), "sample rate not found: 96000");
  EXPECT_STREQ(SampleRateNotFoundException(-5).what(), "sample rate not found: -5");
}

// --- bass control ---

// Sections 0..4 as the blob fixes them: IIR, IIR, delay-gain, IIR, delay-gain.
ep::FilterSlot bassControlSlot(int32_t rate = 48000, int32_t firstKey = 0) {
  ep::FilterSlot slot;
  const ep::FilterType types[5] = {ep::IIR_FILTER, ep::IIR_FILTER, ep::DELAYGAIN_FILTER, ep::IIR_FILTER,
                                   ep::DELAYGAIN_FILTER};
  // With firstKey above 0 a live section takes key 0 and the bass sections move up, so their keys
  // no longer equal their position in the blob.
  if (firstKey > 0) section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::FIIR_FILTER);
  for (int32_t k = 0; k < 5; ++k) {
    ep::FilterSection& s = section(slot, firstKey + k, ep::SECTION_DISPOSITION_BASS_MANAGEMENT, types[k]);
    if (types[k] == ep::IIR_FILTER) {
      // Input 5 is the highest input used in the slot and gives the expected input count of 6.
      ep::FilterCell* c = cell(s, rate, k == 0 ? 5 : 0, k);
      addBiquad(c->mutable_iir(), 0.5f, -0.25f, 1.0f, 2.0f, 3.0f);
    } else {
      // Output 7 in section 4 is the highest output and gives the expected output count of 8.
      ep::FilterCell* c = cell(s, rate, 1, k == 4 ? 7 : 2);
      c->mutable_delay_gain()->set_delay(12);
      c->mutable_delay_gain()->set_gain(-0.5f);
    }
  }
  return slot;
}

TEST(BassControlConversion, GoldenBlobAndChannelCounts) {
  ep::FilterSlot slot = bassControlSlot();
  const ConvertedFilter c = filter::qvdsp_rt::convertBassControlFilter(slot, 48000);
  Bytes want;
  // The second header word is the number of sections, which is fixed at five.
  want.u({1, 5});
  // A section header holds the section index, its kind (0 for IIR) and its cell count. The cell
  // follows with a leading 0, input 5, output 0 and one biquad, whose five coefficients are
  // written in the order a1, a2, b0, b1, b2.
  want.u({0, 0, 1}).u({0, 5, 0, 1}).f({0.5f, -0.25f, 1.0f, 2.0f, 3.0f});
  want.u({1, 0, 1}).u({0, 0, 1, 1}).f({0.5f, -0.25f, 1.0f, 2.0f, 3.0f});
  // Kind 1 is delay-gain. Its cell ends with the delay as an integer word, here 12, and then the
  // gain as a float.
  want.u({2, 1, 1}).u({0, 1, 2, 12}).f({-0.5f});
  want.u({3, 0, 1}).u({0, 0, 3, 1}).f({0.5f, -0.25f, 1.0f, 2.0f, 3.0f});
  want.u({4, 1, 1}).u({0, 1, 7, 12}).f({-0.5f});
  EXPECT_EQ(hex(c.data), hex(want.b));
  EXPECT_EQ(c.sampleRate, 48000);
  EXPECT_EQ(c.numInputs, 6);   // section 0 uses input 5
  EXPECT_EQ(c.numOutputs, 8);  // section 4 uses output 7
  EXPECT_TRUE(c.extra.empty());
}

TEST(BassControlConversion, Refusals) {
  {
    ep::FilterSlot slot = bassControlSlot();
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(slot, 96000); }),
              "sample rate not found: 96000");
    // The text check above does not pin the exception type, which callers need if they want to
    // catch this case separately.
    EXPECT_THROW(filter::qvdsp_rt::convertBassControlFilter(slot, 96000), SampleRateNotFoundException);
  }
  {
    // The message prints the numeric value of the type, which is 0 for FIR_FILTER.
    ep::FilterSlot slot = bassControlSlot();
    (*slot.mutable_sections())[1].set_filter_type(ep::FIR_FILTER);
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(slot, 48000); }), "Unknown filter type 0");
  }
  {
    // Keys 1..5 put an IIR section at index 2, which the blob reserves for delay-gain.
    ep::FilterSlot slot = bassControlSlot(48000, 1);
    // The section key decides the place in the blob. Key 1 holds types[0], an IIR section where
    // one is allowed, so the conversion gets as far as key 2, which holds types[1].
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(slot, 48000); }),
              "Error adding IIR section header");
  }
  {
    ep::FilterSlot slot = bassControlSlot();
    (*slot.mutable_sections())[3].set_filter_type(ep::DELAYGAIN_FILTER);
    // The reverse mismatch: place 3 takes an IIR section and now holds a delay-gain one.
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(slot, 48000); }),
              "Error adding DG section header");
  }
  {
    ep::FilterSlot slot;
    section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::FIIR_FILTER);
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(slot, 48000); }),
              "filter doesn't have bass control data");
  }
  {
    // Fewer sections than the header's five: a blob no loader could finish reading.
    ep::FilterSlot slot = bassControlSlot();
    // Changing the disposition leaves section 0 as the single bass section, hence the count of 1
    // in the message.
    for (int32_t k = 1; k < 5; ++k) (*slot.mutable_sections())[k].set_disposition(ep::SECTION_DISPOSITION_LIVE);
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(slot, 48000); }),
              "filter has 1 bass control sections, the blob takes 5");
  }
  {
    // A gap in the section keys is a clear error, not a lookup abort.
    ep::FilterSlot slot = bassControlSlot();
    (*slot.mutable_sections())[9] = slot.sections().at(4);
    // Section 4 was copied to key 9 before this erase, so there are still five bass sections. The
    // count check passes and the missing key itself has to be reported.
    slot.mutable_sections()->erase(4);
    const std::string text = failure([&] { filter::qvdsp_rt::convertBassControlFilter(slot, 48000); });
    // Matches a part of the message, leaving the rest of the wording free.
    EXPECT_NE(text.find("no section 4"), std::string::npos) << text;
  }
}

// --- live: FIIR ---

ep::FilterSlot fiirSlot(int channels, int biquads = 1) {
  ep::FilterSlot slot;
  // Puts a section of another disposition ahead of the live one, so the converter has to select by
  // disposition and cannot just take the first key.
  section(slot, 0, ep::SECTION_DISPOSITION_BASS_MANAGEMENT, ep::IIR_FILTER);
  ep::FilterSection& s = section(slot, 1, ep::SECTION_DISPOSITION_LIVE, ep::FIIR_FILTER);
  for (int ch = 0; ch < channels; ++ch) {
    ep::FilterCell* c = cell(s, 48000, ch, ch);
    // The first tap differs by channel, 1, 2, 3 and so on, so swapped channels would change the
    // blob.
    setTaps(c->mutable_fiir()->mutable_fir(), {1.0f + ch, 0.5f});
    for (int b = 0; b < biquads; ++b)
      addBiquad(c->mutable_fiir()->mutable_iir(), 0.1f * (b + 1), 0.2f, 0.3f, 0.4f, 9.0f);
  }
  return slot;
}

TEST(LiveConversion, FiirGoldenBlobWithoutB2) {
  ep::FilterSlot slot = fiirSlot(3);
  (*slot.mutable_sections())[1].mutable_rates()->at(48000).mutable_cells(0)->mutable_fiir()->mutable_iir()->clear_biquads();
  // Cell 0 is rebuilt with three biquads while the other cells keep one, which shows that the
  // count is stored per channel.
  for (int b = 0; b < 3; ++b)
    addBiquad((*slot.mutable_sections())[1].mutable_rates()->at(48000).mutable_cells(0)->mutable_fiir()->mutable_iir(),
              0.1f * (b + 1), 0.2f, 0.3f, 0.4f, 9.0f);
  const ConvertedFilter c = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 7);
  Bytes want;
  // The third word is the last argument of the call, 7, and the fourth is the number of channels.
  // The second word tells the live kinds apart: 0 here, 1 for DRFIR and 2 for MRFIR.
  want.u({2, 0, 7, 3});
  // Channel 0 has 2 taps and 3 biquads. The taps come first, then four values per biquad; the b2
  // of 9.0 set by the builder must not appear anywhere.
  want.u({0, 2, 3}).f({1.0f, 0.5f}).f({0.1f, 0.2f, 0.3f, 0.4f, 0.2f, 0.2f, 0.3f, 0.4f, 0.3f, 0.2f, 0.3f, 0.4f});
  want.u({1, 2, 1}).f({2.0f, 0.5f}).f({0.1f, 0.2f, 0.3f, 0.4f});
  want.u({2, 2, 1}).f({3.0f, 0.5f}).f({0.1f, 0.2f, 0.3f, 0.4f});
  EXPECT_EQ(hex(c.data), hex(want.b));
  EXPECT_EQ(c.numInputs, 3);
  EXPECT_EQ(c.numOutputs, 3);
  EXPECT_EQ(c.extra, (std::vector<int32_t>{0, 1, 2}));
}

TEST(LiveConversion, RefusalTexts) {
  auto text = [](const ep::FilterSlot& slot) {
    return failure([&] { filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0); });
  };
  ep::FilterSlot noLive;
  section(noLive, 0, ep::SECTION_DISPOSITION_BASS_MANAGEMENT, ep::IIR_FILTER);
  EXPECT_EQ(text(noLive), "No LIVE section in filter");

  ep::FilterSlot fir = fiirSlot(1);
  (*fir.mutable_sections())[1].set_filter_type(ep::FIR_FILTER);
  EXPECT_EQ(text(fir), "filter type not supported atm");

  // The slot is valid apart from the requested rate, which it does not hold.
  EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertLiveFilter(fiirSlot(1), nullptr, 44100, 0); }),
            "sample rate not found: 44100");

  ep::FilterSlot offDiagonal = fiirSlot(1);
  (*offDiagonal.mutable_sections())[1].mutable_rates()->at(48000).mutable_cells(0)->set_input_idx(1);
  (*offDiagonal.mutable_sections())[1].mutable_rates()->at(48000).mutable_cells(0)->set_output_idx(2);
  // Channels 1 and 2 are both in range, so the refusal comes from their being unequal.
  EXPECT_EQ(text(offDiagonal), "off diagonal element not supported for FIIR");

  // Taps without biquads are refused, and so are biquads without taps in the next case.
  EXPECT_EQ(text(fiirSlot(2, 0)), "FIIR empty coeffs");
  ep::FilterSlot noTaps = fiirSlot(1);
  (*noTaps.mutable_sections())[1].mutable_rates()->at(48000).mutable_cells(0)->mutable_fiir()->mutable_fir()->clear_fir_taps();
  EXPECT_EQ(text(noTaps), "FIIR empty coeffs");
}

// --- live: DRFIR ---

TEST(LiveConversion, DrfirGoldenBlobLowTapsFirst) {
  ep::FilterSlot slot;
  ep::FilterSection& s = section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::DUAL_RATE_FILTER);
  ep::FilterCell* full = cell(s, 48000, 0, 0);
  // High-rate taps are set before the low-rate ones, although the blob stores the low-rate taps
  // first.
  setTaps(full->mutable_drfir()->mutable_fir_hi(), {1.0f});
  setTaps(full->mutable_drfir()->mutable_fir_lo(), {2.0f, 3.0f});
  full->mutable_drfir()->set_delay_hi(5);
  ep::FilterCell* lowOnly = cell(s, 48000, 1, 0);
  setTaps(lowOnly->mutable_drfir()->mutable_fir_lo(), {4.0f});
  const ConvertedFilter c = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0);
  Bytes want;
  want.u({2, 1, 0, 2});
  // The words are cell index, input, output, high-rate delay, low tap count and high tap count.
  // Here that is delay 5, two low taps (2 and 3) and one high tap (1).
  want.u({0, 0, 0, 5, 2, 1}).f({2.0f, 3.0f, 1.0f});
  // A cell without high-rate taps writes a delay and a high count of 0, and its single low tap
  // follows.
  want.u({1, 1, 0, 0, 1, 0}).f({4.0f});
  EXPECT_EQ(hex(c.data), hex(want.b));
  EXPECT_EQ(c.numInputs, 2);
  EXPECT_EQ(c.numOutputs, 1);
  EXPECT_EQ(c.extra, (std::vector<int32_t>{0}));  // the low-only cell is no full-rate cell
}

TEST(LiveConversion, DrfirTooManyFullRateCells) {
  ep::FilterSlot slot;
  ep::FilterSection& s = section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::DUAL_RATE_FILTER);
  const int outs[4] = {0, 1, 2, 2};
  // Each of the four cells has high-rate taps and therefore counts as full rate. Their channel
  // indexes are all in range, so the number of such cells is what gets refused.
  for (int i = 0; i < 4; ++i) {
    ep::FilterCell* c = cell(s, 48000, i, outs[i]);
    setTaps(c->mutable_drfir()->mutable_fir_hi(), {1.0f});
    setTaps(c->mutable_drfir()->mutable_fir_lo(), {1.0f});
  }
  EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0); }), "Too many full rate cells");
}

// --- live: MRFIR ---

void addResample(ep::FilterSlot& slot, ep::ResampleType type, std::initializer_list<int> factors) {
  // Each call adds one common part, with one stage per factor. The type decides whether a stage
  // carries a biquad or taps, and the two must agree for the slot to convert.
  ep::ResampleCoeffsCommon* r = slot.add_common()->mutable_resample();
  r->set_type(type);
  for (int f : factors) {
    ep::ResampleStage* st = r->add_stages();
    st->set_factor(f);
    if (type == ep::RESAMPLE_TYPE_IIR)
      addBiquad(st->mutable_iir(), 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    else
      setTaps(st->mutable_fir(), {0.5f, 0.5f});
  }
}

// Two layers; `pairs` (input, output) with taps in both layers unless lowOnly.
ep::FilterSlot mrfirSlot(std::initializer_list<std::pair<int, int>> pairs, int variant = 7) {
  ep::FilterSlot slot;
  // Two stages of factor 2 give a total factor of 4, which the golden blob expects in the resample
  // header.
  addResample(slot, ep::RESAMPLE_TYPE_IIR, {2, 2});
  ep::FilterSection& s = section(slot, 0, ep::SECTION_DISPOSITION_LIVE, ep::MULTI_RATE_FILTER);
  for (auto p : pairs) {
    ep::FilterCell* c = cell(s, 48000, p.first, p.second);
    ep::MRFIR* m = c->mutable_mrfir();
    // The variant is what ShortFloatSettings is matched against to decide whether a cell may be
    // packed.
    m->mutable_info()->set_variant(variant);
    // The two layers get different values, -1 and 3, so a mix-up of layers shows in the layer
    // headers.
    m->mutable_info()->add_layers()->set_resample_info_variant(-1);
    m->mutable_info()->add_layers()->set_resample_info_variant(3);
    ep::MRFIRLayer* l0 = m->add_layers();
    ep::MRFIRLayer* l1 = m->add_layers();
    // Only cells with equal input and output get taps in layer 0. A cross term keeps an empty
    // layer 0 and is left out of that layer in the blob.
    if (p.first == p.second) {
      setTaps(l0->mutable_fir(), {float(p.first + 1)});
      l0->set_bulk_delay(4);
    }
    setTaps(l1->mutable_fir(), {1.0f, 0.5f, -2.0f});  // odd count: packed form ends mid-word
    l1->set_bulk_delay(9);
  }
  return slot;
}

TEST(LiveConversion, MrfirGoldenBlobCellsInPairOrderWithPackedCrossTerms) {
  // The pairs are given out of order; the blob is expected to list them by input and then by
  // output.
  ep::FilterSlot slot = mrfirSlot({{1, 0}, {0, 1}, {0, 0}});
  // A count of 1 and a list holding variant 7, the variant mrfirSlot uses by default.
  const ShortFloatSettings settings{1, {7}};
  const ConvertedFilter c = filter::qvdsp_rt::convertLiveFilter(slot, &settings, 48000, 0);
  Bytes want;
  want.u({2, 2, 0, 0}).u({1, 2});                      // header: one factor, two layers
  // The words are the total factor 4, the kind (1 for IIR, 0 for FIR) and the number of stages.
  want.u({4, 1, 2});                                   // IIR factor 2 x 2
  // The words are stage index, factor and biquad count. Unlike FIIR channels, resample biquads
  // keep all five coefficients.
  want.u({0, 2, 1}).f({0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
  want.u({1, 2, 1}).f({0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
  // The words are layer index, resample info variant, bulk delay and cell count. The variant -1 is
  // stored as 0xffffffff.
  want.u({0, uint32_t(-1), 4, 1});                     // layer 0: the diagonal cell only
  want.u({0, 0, 0, 0, 1, 0}).f({1.0f});
  want.u({1, 3, 9, 3});                                // layer 1: (0,0), (0,1), (1,0)
  // The fifth word is the tap count and the sixth is 1 when the taps are packed. The diagonal cell
  // stays in full floats even though its variant is listed.
  want.u({0, 0, 0, 0, 3, 0}).f({1.0f, 0.5f, -2.0f});
  // The taps 1.0, 0.5 and -2.0 as half-precision floats.
  want.u({1, 0, 1, 0, 3, 1}).h({0x3c00, 0x3800, 0xc000});
  want.u({2, 1, 0, 0, 3, 1}).h({0x3c00, 0x3800, 0xc000});  // no gap after the odd array
  EXPECT_EQ(hex(c.data), hex(want.b));
  EXPECT_EQ(c.numInputs, 2);
  EXPECT_EQ(c.numOutputs, 2);
  EXPECT_EQ(c.extra, (std::vector<int32_t>{0}));
}

TEST(LiveConversion, MrfirPacksOnlyForListedVariants) {
  ep::FilterSlot slot = mrfirSlot({{0, 0}, {0, 1}});
  const ShortFloatSettings other{1, {8}};
  // The list names variant 7, but a count of 0 means that no entry is used.
  const ShortFloatSettings none{0, {7}};
  const std::vector<uint8_t> plain = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0).data;
  EXPECT_EQ(filter::qvdsp_rt::convertLiveFilter(slot, &other, 48000, 0).data, plain);
  EXPECT_EQ(filter::qvdsp_rt::convertLiveFilter(slot, &none, 48000, 0).data, plain);
  const ShortFloatSettings packed{1, {7}};
  // One cross term with three taps shrinks from 12 bytes to 6; the diagonal cell does not change.
  EXPECT_EQ(filter::qvdsp_rt::convertLiveFilter(slot, &packed, 48000, 0).data.size(), plain.size() - 6);
}

TEST(LiveConversion, MrfirFirResampleAndFactorProduct) {
  ep::FilterSlot slot = mrfirSlot({{0, 0}});
  // Drops the default IIR part so that the FIR part added next is the sole factor.
  slot.clear_common();
  addResample(slot, ep::RESAMPLE_TYPE_FIR, {4});
  const ConvertedFilter c = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0);
  Bytes head;
  // A single FIR stage of factor 4: the total is 4, the kind is 0, and stage 0 has two taps.
  head.u({2, 2, 0, 0}).u({1, 2}).u({4, 0, 1}).u({0, 4, 2}).f({0.5f, 0.5f});
  // The comparison below builds a range of this length from the blob, so a shorter blob has to
  // stop the test here.
  ASSERT_GE(c.data.size(), head.b.size());
  EXPECT_EQ(hex(std::vector<uint8_t>(c.data.begin(), c.data.begin() + head.b.size())), hex(head.b));
}

TEST(LiveConversion, MrfirRefusals) {
  auto text = [](const ep::FilterSlot& slot) {
    return failure([&] { filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0); });
  };
  ep::FilterSlot noCommon = mrfirSlot({{0, 0}});
  noCommon.clear_common();
  EXPECT_EQ(text(noCommon), "No resample parts in filter");

  ep::FilterSlot mixed = mrfirSlot({{0, 0}});
  // Stage 1 gets FIR taps while the part's type and stage 0 remain IIR.
  mixed.mutable_common(0)->mutable_resample()->mutable_stages(1)->mutable_fir()->add_fir_taps(1.0f);
  EXPECT_EQ(text(mixed), "Inconsistent stage type");

  // The first cell keeps its info, so the check has to reach the second one.
  ep::FilterSlot noInfo = mrfirSlot({{0, 0}, {1, 1}});
  (*noInfo.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(1)->mutable_mrfir()->clear_info();
  EXPECT_EQ(text(noInfo), "MRFIR lacks info object");
  // Asking for the FIIR message makes the second cell another kind, which is reported with the
  // same text as a missing info.
  ep::FilterSlot otherKind = mrfirSlot({{0, 0}, {1, 1}});
  (*otherKind.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(1)->mutable_fiir();
  EXPECT_EQ(text(otherKind), "MRFIR lacks info object");

  ep::FilterSlot noInfoLayers = mrfirSlot({{0, 0}});
  (*noInfoLayers.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(0)->mutable_mrfir()->mutable_info()->clear_layers();
  // The info is present but describes no layers, which has its own message.
  EXPECT_EQ(text(noInfoLayers), "MRFIRInfo lacks layers information");

  // Cases the blob could not describe are refused rather than written half-formed.
  ep::FilterSlot emptyMatrix = mrfirSlot({});
  (*(*emptyMatrix.mutable_sections())[0].mutable_rates())[48000];
  // The rate exists with no cells in it, so this is not reported as a missing sample rate.
  EXPECT_EQ(text(emptyMatrix), "MRFIR matrix has no cells");

  ep::FilterSlot emptyLayer = mrfirSlot({{0, 1}});  // no cell has taps in layer 0
  EXPECT_EQ(text(emptyLayer), "MRFIR layer 0 has no taps");

  ep::FilterSlot moreLayers = mrfirSlot({{0, 0}, {1, 1}});
  (*moreLayers.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(1)->mutable_mrfir()->add_layers();
  // The second cell now has three layers against two in the first, which sets the layer count.
  EXPECT_EQ(text(moreLayers), "MRFIR cell has more layers than the first cell");

  ep::FilterSlot shortInfo = mrfirSlot({{0, 0}});
  (*shortInfo.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(0)->mutable_mrfir()->mutable_info()->mutable_layers()->RemoveLast();
  // The cell still has two layers while its info describes one.
  EXPECT_EQ(text(shortInfo), "MRFIR cell has more layers than its info describes");

  ep::FilterSlot unknownCommon = mrfirSlot({{0, 0}});
  unknownCommon.add_common()->mutable_drfir();
  // Part 0 is the valid IIR part from the builder, so the message has to name index 1.
  EXPECT_EQ(text(unknownCommon), "resample part 1 is neither IIR nor FIR");
}

// Every blob kind refuses a channel index the runtime cannot have before it counts
// with it: 2147483647 + 1 overflowed the channel counts, and the release build wrote a
// blob for channel 0x7fffffff.
TEST(ChannelRange, IndexesOutsideTheRuntimesChannelsAreRefused) {
  struct Case {
    const char* what;
    int32_t input;
    int32_t output;
    std::string text;
  };
  const std::string inputTop = "cell input_idx 2147483647 is outside the runtime's channels 0 to 63";
  const Case cases[] = {
      {"top input", 2147483647, 0, inputTop},
      {"first past the last channel", 64, 0, "cell input_idx 64 is outside the runtime's channels 0 to 63"},
      {"negative output", 0, -1, "cell output_idx -1 is outside the runtime's channels 0 to 63"},
      {"top output", 0, 2147483647, "cell output_idx 2147483647 is outside the runtime's channels 0 to 63"},
  };
  // Rewrites the channels of the first cell in the given section; the section, rate and cell must
  // already exist.
  auto setCell = [](ep::FilterSlot& slot, int32_t key, int32_t in, int32_t out) {
    ep::FilterCell* c = (*slot.mutable_sections())[key].mutable_rates()->at(48000).mutable_cells(0);
    c->set_input_idx(in);
    c->set_output_idx(out);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ep::FilterSlot bass = bassControlSlot();
    setCell(bass, 0, c.input, c.output);
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(bass, 48000); }), c.text);
    ep::FilterSlot bassOutputs = bassControlSlot();
    // Section 4 is delay-gain, so the same check is exercised for both kinds of bass section.
    setCell(bassOutputs, 4, c.input, c.output);
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertBassControlFilter(bassOutputs, 48000); }), c.text);

    ep::FilterSlot fiir = fiirSlot(1);
    // An input of 64 becomes the pair (64, 64). With input 0 the pair stays off the diagonal, for
    // example (0, -1), and the range text is still expected, so the range check has to come before
    // the diagonal check.
    setCell(fiir, 1, c.input, c.input == 0 ? c.output : c.input);  // diagonal where the case allows
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertLiveFilter(fiir, nullptr, 48000, 0); }), c.text);

    ep::FilterSlot drfir;
    ep::FilterSection& s = section(drfir, 0, ep::SECTION_DISPOSITION_LIVE, ep::DUAL_RATE_FILTER);
    setTaps(cell(s, 48000, c.input, c.output)->mutable_drfir()->mutable_fir_lo(), {1.0f});
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertLiveFilter(drfir, nullptr, 48000, 0); }), c.text);

    // The bad index goes into the second cell behind a valid first one, so checking the first cell
    // alone would not pass.
    ep::FilterSlot mrfir = mrfirSlot({{0, 0}, {1, 1}});
    (*mrfir.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(1)->set_input_idx(c.input);
    (*mrfir.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(1)->set_output_idx(c.output);
    EXPECT_EQ(failure([&] { filter::qvdsp_rt::convertLiveFilter(mrfir, nullptr, 48000, 0); }), c.text);
  }
  // The last channel is a channel.
  ep::FilterSlot top = fiirSlot(1);
  setCell(top, 1, 63, 63);
  // The count is the highest index plus one, 63 + 1 = 64.
  EXPECT_EQ(filter::qvdsp_rt::convertLiveFilter(top, nullptr, 48000, 0).numInputs, 64);
}

TEST(LiveConversion, MrfirLayerValuesFromTheLastCellThatSetsThem) {
  ep::FilterSlot slot = mrfirSlot({{0, 0}, {1, 1}});
  ep::FilterCell* second = (*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(1);
  // The blob has one header per layer, shared by its cells, so one value must win when they
  // differ. The first cell says delay 9 and variant 3, the second now says 21 and 5.
  second->mutable_mrfir()->mutable_layers(1)->set_bulk_delay(21);
  second->mutable_mrfir()->mutable_info()->mutable_layers(1)->set_resample_info_variant(5);
  const ConvertedFilter c = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0);
  Bytes layer1;
  // Layer 1 with variant 5, delay 21 and two cells, all taken from the second cell's values.
  layer1.u({1, 5, 21, 2});
  const std::string blob = hex(c.data);
  EXPECT_NE(blob.find(hex(layer1.b)), std::string::npos);
  EXPECT_EQ(c.extra, (std::vector<int32_t>{0, 1}));
}

}  // namespace
