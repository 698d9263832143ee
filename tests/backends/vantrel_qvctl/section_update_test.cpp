// Section files of a slot applied to the input EQ and the input delay and gain, through
// vantrel_section_updated and the fake engine.
#include <gmock/gmock.h>

#include <cmath>

#include "HandlerFixture.h"
#include "SlotBuilder.h"
#include "common/filterconv/BiquadDesign.h"
#include "tests/support/FileFaults.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace handlertest {
namespace {

using slots::Shelf;
namespace ep = oxi::endpoint;

class SectionTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        orvan::log::setLevel(orvan::log::TRACE);
    }

    std::unique_ptr<qvctl::RpcHandler> setUp(int rate = 48000) {
        auto h = make();
        h->update(rate, 256, false, false);
        return h;
    }

    std::string sectionFile(int slot, int section) const {
        return (storePath() / std::to_string(slot) / ("section_" + std::to_string(section) + ".bin")).string();
    }
    void writeSection(int slot, int section, const ep::FilterSection& s) const {
        filter::FilterManager::writeMessageFile(sectionFile(slot, section), s);
    }

    // The reply of vantrel_section_updated: {status, text, progress, is_done}.
    struct Reply {
        int32_t status;
        std::string text;
        progress_msg progress;
    };
    Reply sectionUpdated(int slot, int section) {
        orpc::Client fc(url("fc"), 5000);
        Reply r{0, "", {-1.0f, -1}};
        try {
            fc.call(filter_control::kSectionUpdated, slot_index_msg{slot, section}, &r.progress);
        } catch (const orpc::ClientException& e) {
            r.status = e.status;
            r.text = e.what();
        }
        return r;
    }

    static std::vector<float> coeffsOf(const json& params) {
        const json& c = params["coeffs"];
        return {c["a1"].get<float>(), c["a2"].get<float>(), c["b0"].get<float>(), c["b1"].get<float>(),
                c["b2"].get<float>()};
    }
};

std::vector<float> design(int32_t (*shelf)(int32_t, float*, float), int32_t rate, float gain) {
    float c[5] = {0, 0, 0, 0, 0};
    shelf(rate, c, gain);
    return {c[0], c[1], c[2], c[3], c[4]};
}

TEST_F(SectionTest, WithoutInputStageNothingIsOpenedOrSent) {
    auto h = setUp();
    writeSection(0, 0, slots::inputEq({{48000, {{{ep::LowShelf, 3.0f}}}}}));
    const size_t before = methods().size();
    const Reply r = sectionUpdated(0, -1);
    EXPECT_EQ(r.status, 0);
    EXPECT_FLOAT_EQ(r.progress.progress, 1.0f);
    EXPECT_EQ(r.progress.is_done, 0);
    EXPECT_EQ(methods().size(), before);
    EXPECT_FALSE(loggedContaining(DEBUG, "File does not exist"));
}

TEST_F(SectionTest, ShelvesOfAnInputEqCellSetSectionsZeroAndOne) {
    daemon_["input_eq_num_sos"] = 2;
    auto h = setUp();
    // 44100 holds other gains: only the 48000 entry counts, whatever the runtime's rate.
    writeSection(1, 0, slots::inputEq({{44100, {{{ep::LowShelf, 9.0f}}}},
                                       {48000, {{{ep::LowShelf, 3.0f}, {ep::HighShelf, -2.0f}}}}}));
    const Reply r = sectionUpdated(1, 0);
    EXPECT_EQ(r.status, 0) << r.text;
    const auto sets = paramsOf("qvctl_eq_set_coefficients");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]["channel"], 0);
    EXPECT_EQ(sets[0]["sos_idx"], 0);
    EXPECT_EQ(sets[0]["smooth"], true);
    EXPECT_EQ(sets[1]["channel"], 0);
    EXPECT_EQ(sets[1]["sos_idx"], 1);
    EXPECT_EQ(sets[1]["smooth"], true);
    EXPECT_EQ(coeffsOf(sets[0]), design(qvdsp_rt_low_shelf_coeffs, 48000, 3.0f));
    EXPECT_EQ(coeffsOf(sets[1]), design(qvdsp_rt_high_shelf_coeffs, 48000, -2.0f));

    // The high shelf for -2 dB: corner 4999.8 Hz, slope 0.474.
    const float A = std::pow(10.0f, -2.0f / 40.0f);
    const float q = 1.0f / std::sqrt((A + 1.0f / A) * (1.0f / 0.474f - 1.0f) + 2.0f);
    float expected[5] = {0, 0, 0, 0, 0};
    nxdsp_biquad_design(ep::HighShelf, expected, 48000.0f, 4999.8f, -2.0f, q);
    const auto high = coeffsOf(sets[1]);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(high[i], expected[i], 1e-4) << i;

    EXPECT_TRUE(logged(DEBUG, "LowShelf set to [3]"));
    EXPECT_TRUE(logged(DEBUG, "HighShelf set to [-2]"));
    EXPECT_TRUE(logged(TRACE, "only using 48k for input eq"));
}

TEST_F(SectionTest, GainsOfLaterCellsAreListedAfterACommaAndPeakNotchStopsTheSection) {
    daemon_["input_eq_num_sos"] = 2;
    auto h = setUp();
    writeSection(0, 0, slots::inputEq({{48000, {{{ep::LowShelf, 1.5f}}, {{ep::LowShelf, -4.0f}}}}}));
    EXPECT_EQ(sectionUpdated(0, -1).status, 0);
    EXPECT_TRUE(logged(DEBUG, "LowShelf set to [1.5,-4]"));
    EXPECT_TRUE(logged(DEBUG, "HighShelf set to []"));

    writeSection(0, 0, slots::inputEq({{48000, {{{ep::HighShelf, 2.0f}}, {{ep::PeakNotch, 1.0f}}}}}));
    const size_t before = paramsOf("qvctl_eq_set_coefficients").size();
    const Reply r = sectionUpdated(0, 0);
    EXPECT_EQ(r.status, -99);
    EXPECT_THAT(r.text, ::testing::HasSubstr("Unexpected type: PeakNotch"));
    EXPECT_TRUE(logged(ERROR, "Unexpected type: PeakNotch"));
    // The shelf of the earlier cell stays set.
    const auto sets = paramsOf("qvctl_eq_set_coefficients");
    ASSERT_EQ(sets.size(), before + 1);
    EXPECT_EQ(sets.back()["sos_idx"], 1);
}

TEST_F(SectionTest, DelayComesFromTheBaseRateEntryAndIsDividedByTheRuntimeRate) {
    daemon_["input_delay_gain_enabled"] = true;
    auto h = setUp(96000);
    writeSection(2, 0, slots::inputDelayGain(48000, {{480, -1.5f}, {96, 0.0f}}));
    EXPECT_EQ(sectionUpdated(2, -1).status, 0);
    const auto sets = paramsOf("qvctl_input_delay_gain_set");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]["channel"], 0);
    EXPECT_NEAR(sets[0]["ms_delay"].get<double>(), 5.0, 1e-6);
    EXPECT_NEAR(sets[0]["db_gain"].get<double>(), -1.5, 1e-6);
    EXPECT_NEAR(sets[1]["ms_delay"].get<double>(), 1.0, 1e-6);

    // An entry for another rate only: the map lookup fails that section alone.
    writeSection(2, 0, slots::inputDelayGain(96000, {{480, -1.5f}}));
    const Reply r = sectionUpdated(2, -1);
    EXPECT_EQ(r.status, -99);
    EXPECT_THAT(r.text, ::testing::HasSubstr("48000"));
    EXPECT_EQ(paramsOf("qvctl_input_delay_gain_set").size(), 2u);
}

TEST_F(SectionTest, ACorruptFileIsReportedAndKeptAMissingFileIsNoFailure) {
    daemon_["input_eq_num_sos"] = 2;
    daemon_["input_delay_gain_enabled"] = true;
    auto h = setUp();
    // Section 0 is the input delay and gain, section 1 the input EQ.
    std::filesystem::create_directories(storePath() / "3");
    std::ofstream(sectionFile(3, 1), std::ios::binary) << "\xff\xff\xff not a section";
    Reply r = sectionUpdated(3, -1);
    EXPECT_EQ(r.status, -99);
    EXPECT_THAT(r.text, ::testing::HasSubstr("Failed to parse filter section file " + sectionFile(3, 1)));
    EXPECT_TRUE(logged(ERROR, "Failed to parse filter section file " + sectionFile(3, 1) + "; it is left in place"));
    EXPECT_TRUE(logged(DEBUG, "File does not exist: " + sectionFile(3, 0)));
    // The file is its writer's: reported, never removed from under it.
    EXPECT_TRUE(std::filesystem::exists(sectionFile(3, 1)));
    r = sectionUpdated(3, -1);
    EXPECT_EQ(r.status, -99);

    // Once the writer takes it away, nothing is there: a plain success.
    std::filesystem::remove(sectionFile(3, 1));
    r = sectionUpdated(3, -1);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_FLOAT_EQ(r.progress.progress, 1.0f);

    // A file without rates.
    writeSection(3, 1, ep::FilterSection());
    r = sectionUpdated(3, 1);
    EXPECT_EQ(r.status, -99);
    EXPECT_TRUE(logged(ERROR, "Input filter section rates data missing"));
}

// A FIFO, a socket or a device node in a section file's place is refused at once, as a
// file that does not open, and left where it is. (A FIFO read the ordinary way waits for
// a writer: the reply would time out and the request's thread stay blocked.)
TEST_F(SectionTest, ASectionFileThatIsNoRegularFileIsRefusedAtOnce) {
    daemon_["input_eq_num_sos"] = 2;
    daemon_["input_delay_gain_enabled"] = true;
    auto h = setUp();
    std::filesystem::create_directories(storePath() / "3");
    const std::string path = sectionFile(3, 1);
    for (testsupport::OddFile kind : testsupport::allOddFiles()) {
        SCOPED_TRACE(testsupport::nameOf(kind));
        ASSERT_EQ(testsupport::makeOddFile(path, kind), "");
        const Reply r = sectionUpdated(3, 1);
        testsupport::releaseFifoReaders(path);
        const std::string text = "Failed to open filter section file " + path + ": " + testsupport::kindTextOf(kind);
        EXPECT_EQ(r.status, -99);
        EXPECT_THAT(r.text, ::testing::HasSubstr(text));
        EXPECT_TRUE(logged(INFO, text));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    }
}

}  // namespace
}  // namespace handlertest
