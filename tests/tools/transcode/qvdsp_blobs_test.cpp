// The blob directory readers and writers, called in process: how blobs map onto a slot,
// how damaged blobs fail, and the C-header form.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/filterconv/FilterConverter.h"
#include "tests/tools/transcode/Fixtures.h"
#include "tools/transcode/QvdspBlobs.h"

namespace {

using namespace transcode_test;
namespace fs = std::filesystem;
using transcode::BlobReadResult;

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string liveBlob(const ep::FilterSlot& slot, int rate) {
    return bytesOf(filter::qvdsp_rt::convertLiveFilter(slot, nullptr, rate, 0).data);
}
std::string bassBlob(const ep::FilterSlot& slot, int rate) {
    return bytesOf(filter::qvdsp_rt::convertBassControlFilter(slot, rate).data);
}

TEST(QvdspRead, BassManagementAndLiveBlobsFillSectionsZeroToFive) {
    const ep::FilterSlot original = bassManagementSlot();
    testsupport::TempDir dir;
    const fs::path blobs = dir.path() / "my_filter";
    fs::create_directories(blobs);
    for (int rate : {44100, 48000}) {
        writeBytes(blobs / ("bass_control_filter_" + std::to_string(rate) + ".bin"), bassBlob(original, rate));
        writeBytes(blobs / ("live_filter_" + std::to_string(rate) + ".bin"), liveBlob(original, rate));
    }
    const ep::FilterSlot slot = transcode::readQvdspDirectory(blobs.string() + "/");

    ASSERT_EQ(slot.sections_size(), 6);
    const ep::FilterType kinds[6] = {ep::IIR_FILTER,  ep::IIR_FILTER,       ep::DELAYGAIN_FILTER,
                                     ep::IIR_FILTER,  ep::DELAYGAIN_FILTER, ep::FIIR_FILTER};
    for (int k = 0; k < 6; ++k) {
        const ep::FilterSection& s = slot.sections().at(k);
        EXPECT_EQ(s.disposition(), k < 5 ? ep::SECTION_DISPOSITION_BASS_MANAGEMENT : ep::SECTION_DISPOSITION_LIVE) << k;
        EXPECT_EQ(s.filter_type(), kinds[k]) << k;
        ASSERT_EQ(s.rates_size(), 2) << k;
        for (int rate : {44100, 48000}) {
            const auto& cells = s.rates().at(rate).cells();
            const auto& want = original.sections().at(k).rates().at(rate).cells();
            ASSERT_EQ(cells.size(), want.size()) << k;
            for (int c = 0; c < cells.size(); ++c) {
                EXPECT_EQ(cells[c].input_idx(), want[c].input_idx());
                EXPECT_EQ(cells[c].output_idx(), want[c].output_idx());
                // The FIIR sections' b2 is not in the blob; the fixture keeps it 0.
                EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(cells[c], want[c])) << k;
            }
        }
    }
    EXPECT_EQ(slot.info().num_sections(), 6);
    EXPECT_EQ(slot.info().num_inputs(), 3);
    EXPECT_EQ(slot.info().num_outputs(), 2);
    EXPECT_EQ(slot.info().name(), "my_filter");
    // Nothing the blobs do not carry is invented.
    EXPECT_EQ(slot.info().slot_index(), 0);
    EXPECT_EQ(slot.info().filter_type_name(), "");
    EXPECT_EQ(slot.gain_delay_size(), 0);
    EXPECT_EQ(slot.crossover_info_size(), 0);
}

// The info counts are those of the highest rate; a live blob alone fills section 0.
TEST(QvdspRead, LiveBlobAloneGoesToSectionZeroAndTheHighestRateCounts) {
    testsupport::TempDir dir;
    std::string low;  // FIIR, one cell on channel 3
    putWord(low, 2);
    putWord(low, 0);
    putWord(low, 0);
    putWord(low, 1);
    putWord(low, 3);
    putWord(low, 2);
    putWord(low, 1);
    putFloat(low, 0.5f);
    putFloat(low, -0.25f);
    for (float f : {0.1f, 0.2f, 0.3f, 0.4f}) putFloat(low, f);
    writeBytes(dir.path() / "live_filter_44100.bin", low);
    std::string high;  // FIIR, two cells
    putWord(high, 2);
    putWord(high, 0);
    putWord(high, 99);  // delay word, not read
    putWord(high, 2);
    for (uint32_t ch : {0u, 1u}) {
        putWord(high, ch);
        putWord(high, 1);
        putWord(high, 0);
        putFloat(high, 1.0f);
    }
    writeBytes(dir.path() / "live_filter_48000.bin", high);

    const ep::FilterSlot slot = transcode::readQvdspDirectory(dir.path().string());
    ASSERT_EQ(slot.sections_size(), 1);
    const ep::FilterSection& s = slot.sections().at(0);
    EXPECT_EQ(s.disposition(), ep::SECTION_DISPOSITION_LIVE);
    EXPECT_EQ(s.filter_type(), ep::FIIR_FILTER);
    const ep::FilterCell& c = s.rates().at(44100).cells(0);
    EXPECT_EQ(c.input_idx(), 3);
    EXPECT_EQ(c.output_idx(), 3);
    ASSERT_EQ(c.fiir().fir().fir_taps_size(), 2);
    EXPECT_EQ(c.fiir().fir().fir_taps(1), -0.25f);
    ASSERT_EQ(c.fiir().iir().biquads_size(), 1);
    const ep::Biquad& b = c.fiir().iir().biquads(0);
    EXPECT_EQ(b.a1(), 0.1f);
    EXPECT_EQ(b.a2(), 0.2f);
    EXPECT_EQ(b.b0(), 0.3f);
    EXPECT_EQ(b.b1(), 0.4f);
    EXPECT_EQ(b.b2(), 0.0f);
    EXPECT_EQ(s.rates().at(48000).cells_size(), 2);
    EXPECT_EQ(slot.info().num_inputs(), 2);
    EXPECT_EQ(slot.info().num_outputs(), 2);
    EXPECT_EQ(slot.info().num_sections(), 1);
}

TEST(QvdspRead, DualRateCellWithoutHighRateTapsLeavesThemUnset) {
    const ep::FilterSlot original = drfirSlot();
    ep::FilterSlot slot;
    std::istringstream in(liveBlob(original, 48000));
    const BlobReadResult r = transcode::readLiveFilterBlob(slot, in, 48000, 0);
    EXPECT_EQ(r.nextSection, 1);
    EXPECT_EQ(r.numInputs, 2);
    EXPECT_EQ(r.numOutputs, 2);
    const auto& cells = slot.sections().at(0).rates().at(48000).cells();
    ASSERT_EQ(cells.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
            cells[i], original.sections().at(0).rates().at(48000).cells(i)))
            << i;
    }
    EXPECT_FALSE(cells[1].drfir().has_fir_hi());
    EXPECT_EQ(cells[1].drfir().delay_hi(), 0);
    EXPECT_TRUE(cells[0].drfir().has_fir_hi());
    EXPECT_EQ(cells[0].drfir().delay_hi(), 7);
}

TEST(QvdspRead, MultiRateCellsAreCountedButNotRead) {
    std::string blob;
    for (uint32_t w : {2u, 2u, 0u, 4u}) putWord(blob, w);
    ep::FilterSlot slot;
    std::istringstream in(blob);
    const BlobReadResult r = transcode::readLiveFilterBlob(slot, in, 48000, 3);
    EXPECT_EQ(r.nextSection, 4);
    EXPECT_EQ(r.numInputs, 0);
    EXPECT_EQ(r.numOutputs, 0);
    const ep::FilterSection& s = slot.sections().at(3);
    EXPECT_EQ(s.filter_type(), ep::MULTI_RATE_FILTER);
    ASSERT_EQ(s.rates().at(48000).cells_size(), 4);
    for (const ep::FilterCell& c : s.rates().at(48000).cells()) {
        EXPECT_EQ(c.filter_case(), ep::FilterCell::FILTER_NOT_SET);
    }
    EXPECT_TRUE(slot.has_info());
}

TEST(QvdspRead, FileNamesAreMatchedWithAnythingAfterTheRate) {
    const ep::FilterSlot original = drfirSlot();
    const std::string blob = liveBlob(original, 48000);
    struct Case {
        std::vector<std::string> names;
        bool found;
    };
    const Case cases[] = {
        {{"live_filter_48000.h"}, true},
        {{"live_filter_48000_old.bin"}, true},
        {{"live_filter_x.bin", "README"}, false},
        {{"xlive_filter_48000.bin"}, false},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        for (const std::string& name : c.names) writeBytes(dir.path() / name, blob);
        fs::create_directory(dir.path() / "live_filter_44100.bin");  // not a regular file
        if (c.found) {
            const ep::FilterSlot slot = transcode::readQvdspDirectory(dir.path().string());
            EXPECT_EQ(slot.sections().at(0).rates_size(), 1) << c.names[0];
            EXPECT_EQ(slot.sections().at(0).rates().count(48000), 1u) << c.names[0];
        } else {
            EXPECT_EQ(failure([&] { transcode::readQvdspDirectory(dir.path().string()); }),
                      "No qvdsp filter files found in " + dir.path().string())
                << c.names[0];
        }
    }
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "live_filter_48000.bin";
    writeBytes(file, blob);
    EXPECT_EQ(failure([&] { transcode::readQvdspDirectory(file.string()); }),
              "input path is not a directory: " + file.string() + ": Not a directory");
    EXPECT_EQ(failure([&] { transcode::readQvdspDirectory((dir.path() / "missing").string()); }),
              "input path is not a directory: " + (dir.path() / "missing").string() + ": No such file or directory");
}

// Two rates whose blobs give one section different kinds would mix their cells.
TEST(QvdspRead, SectionOfDifferentKindsAcrossRatesIsRefused) {
    const ep::FilterSlot bass = bassManagementSlot();
    testsupport::TempDir dir;
    writeBytes(dir.path() / "bass_control_filter_44100.bin", bassBlob(bass, 44100));
    writeBytes(dir.path() / "live_filter_44100.bin", liveBlob(bass, 44100));
    writeBytes(dir.path() / "live_filter_48000.bin", liveBlob(drfirSlot(), 48000));
    const std::string text = failure([&] { transcode::readQvdspDirectory(dir.path().string()); });
    EXPECT_NE(text.find("qvdsp section 0 is SECTION_DISPOSITION_LIVE DUAL_RATE_FILTER in the blobs of rate 48000"),
              std::string::npos)
        << text;

    testsupport::TempDir other;
    writeBytes(other.path() / "live_filter_44100.bin", liveBlob(drfirSlot(), 48000));
    ep::FilterSlot fiir;
    ep::FilterSection& s = section(fiir, 0, ep::SECTION_DISPOSITION_LIVE, ep::FIIR_FILTER);
    ep::FilterCell* c = cell(s, 48000, 0, 0);
    setTaps(c->mutable_fiir()->mutable_fir(), {1.0f});
    addBiquad(c->mutable_fiir()->mutable_iir(), 0, 0, 1, 0, 0);
    writeBytes(other.path() / "live_filter_48000.bin", liveBlob(fiir, 48000));
    EXPECT_NE(failure([&] { transcode::readQvdspDirectory(other.path().string()); }).find("FIIR_FILTER"),
              std::string::npos);
}

struct Malformed {
    const char* what;
    std::string blob;
    bool live;
    const char* message;
};

std::string words(std::initializer_list<uint32_t> ws) {
    std::string out;
    for (uint32_t w : ws) putWord(out, w);
    return out;
}

TEST(QvdspRead, MalformedBlobsFailWithTheItemTheyLack) {
    const ep::FilterSlot bass = bassManagementSlot();
    const std::string fullBass = bassBlob(bass, 48000);
    const std::string drfir = liveBlob(drfirSlot(), 48000);
    const std::string fiir = liveBlob(bass, 48000);
    std::string hugeTaps = words({2, 0, 0, 1, 0, 0xFFFFFFFFu, 0});
    putFloat(hugeTaps, 1.0f);
    const Malformed cases[] = {
        {"bass header", fullBass.substr(0, 7), false, "Failed to read 8 bytes from stream"},
        {"bass section header", fullBass.substr(0, 8 + 11), false, "Failed to read 12 bytes from stream"},
        {"bass IIR cell header", fullBass.substr(0, 8 + 12 + 15), false, "Failed to read 16 bytes from stream"},
        {"bass biquad", fullBass.substr(0, 8 + 12 + 16 + 19), false, "Failed to read 20 bytes from stream"},
        {"bass delay-gain cell", words({1, 1, 2, 1, 1}) + words({0, 0, 0, 5}), false,
         "Failed to read 20 bytes from stream"},
        {"bass IIR cell out of order", words({1, 1, 0, 0, 1, 1, 0, 0, 0}), false, "cell_idx incorrect value"},
        {"bass delay-gain cell out of order", words({1, 1, 0, 1, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}), false,
         "cell_idx incorrect value"},
        {"live header", drfir.substr(0, 15), true, "Failed to read 16 bytes from stream"},
        {"DRFIR cell header", drfir.substr(0, 16 + 23), true, "Failed to read 24 bytes from stream"},
        {"DRFIR taps", drfir.substr(0, 16 + 24 + 3), true, "Failed to read 4 bytes from stream"},
        {"DRFIR cell out of order", words({2, 1, 0, 1, 1, 0, 0, 0, 0, 0}), true, "cell_idx incorrect value"},
        {"FIIR cell header", fiir.substr(0, 16 + 11), true, "Failed to read 12 bytes from stream"},
        {"FIIR biquad", fiir.substr(0, 16 + 12 + 16 + 15), true, "Failed to read 16 bytes from stream"},
        {"tap count 0xFFFFFFFF", hugeTaps, true, "Failed to read 4 bytes from stream"},
        {"live type 3", words({2, 3, 0, 0}), true, "Filter type not found"},
        {"MRFIR cell count 0xFFFFFFFF", words({2, 2, 0, 0xFFFFFFFFu}), true, "MRFIR cell count 4294967295 out of range"},
    };
    for (const Malformed& c : cases) {
        ep::FilterSlot slot;
        std::istringstream in(c.blob);
        const std::string text = failure([&] {
            if (c.live) {
                transcode::readLiveFilterBlob(slot, in, 48000, 0);
            } else {
                transcode::readBassControlFilterBlob(slot, in, 48000, 0);
            }
        });
        EXPECT_EQ(text, c.message) << c.what;
    }
    // An unknown bass-control kind is skipped without reading its cells.
    ep::FilterSlot slot;
    std::istringstream in(words({1, 1, 0, 7, 3}));
    const BlobReadResult r = transcode::readBassControlFilterBlob(slot, in, 48000, 2);
    EXPECT_EQ(r.nextSection, 3);
    EXPECT_EQ(slot.sections().at(2).disposition(), ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
    EXPECT_EQ(slot.sections().at(2).rates().at(48000).cells_size(), 0);
}

TEST(QvdspHeader, LinesCarryTheSlotInformationAndOneByteEach) {
    ep::FilterSlot slot = drfirSlot();
    const std::string text = transcode::qvdspHeaderText(slot, "live_filter_48000", {0x0a, 0xff, 0x00});
    EXPECT_EQ(text,
              "#include <stdint.h>\n\n"
              "// Name       : dual rate\n"
              "// Description: living room, seat 1\n"
              "// Filter type: room correction\n"
              "// Inputs     : 2\n"
              "// Outputs    : 2\n"
              "// Time stamp : -1234567890123\n"
              "// UUID       : 0x123456789abcdeff00d\n"
              "static const uint8_t live_filter_48000[3] = {\n"
              "0x0a,\n0xff,\n0x00,\n"
              "};\n");
    const std::string bare = transcode::qvdspHeaderText(ep::FilterSlot(), "bass_control_filter_44100", {});
    EXPECT_EQ(bare,
              "#include <stdint.h>\n\n"
              "// Name       : \n"
              "// Description: \n"
              "// Filter type: \n"
              "// Inputs     : 0\n"
              "// Outputs    : 0\n"
              "// Time stamp : 0\n"
              "// UUID       : 0x00\n"
              "static const uint8_t bass_control_filter_44100[0] = {\n"
              "};\n");
}

TEST(QvdspWrite, RendersEveryRateLiveBeforeBassControl) {
    const ep::FilterSlot slot = bassManagementSlot();
    const std::vector<transcode::BlobFile> files = transcode::renderQvdsp(slot, false);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].fileName, "live_filter_44100.bin");
    EXPECT_EQ(files[1].fileName, "bass_control_filter_44100.bin");
    EXPECT_EQ(files[2].fileName, "live_filter_48000.bin");
    EXPECT_EQ(files[3].fileName, "bass_control_filter_48000.bin");
    EXPECT_EQ(files[0].content, liveBlob(slot, 44100));
    EXPECT_EQ(files[3].content, bassBlob(slot, 48000));

    testsupport::TempDir dir;
    // A blob name taken by a directory cannot be written, and says so.
    fs::create_directory(dir.path() / "bass_control_filter_48000.bin");
    const std::string path = (dir.path() / "bass_control_filter_48000.bin").string();
    EXPECT_EQ(failure([&] { transcode::writeQvdsp(dir.path().string(), slot, false); }),
              "Failed to open output file: " + path + ": Is a directory");
    EXPECT_EQ(failure([&] { transcode::writeQvdsp((dir.path() / "missing").string(), slot, true); }),
              "Failed to open output file: " + (dir.path() / "missing" / "live_filter_44100.h").string() +
                  ": No such file or directory");
}

// A blob directory written over holds exactly the new filter's blobs: an old filter's
// blob of a rate (or a kind) the new one lacks goes with it, files of other names stay.
TEST(QvdspWrite, ADirectoryWrittenOverHoldsOnlyTheNewFiltersBlobs) {
    const ep::FilterSlot twoRates = bassManagementSlot();
    ep::FilterSlot oneRate = twoRates;
    for (auto& section : *oneRate.mutable_sections()) section.second.mutable_rates()->erase(44100);
    ep::FilterSlot liveOnly = oneRate;
    for (auto it = liveOnly.mutable_sections()->begin(); it != liveOnly.mutable_sections()->end();) {
        it = it->second.disposition() == ep::SECTION_DISPOSITION_LIVE ? std::next(it) : liveOnly.mutable_sections()->erase(it);
    }
    const struct {
        const char* what;
        const ep::FilterSlot* before;
        const ep::FilterSlot* after;
        bool headers;
    } rows[] = {
        {"two rates, then one", &twoRates, &oneRate, false},
        {"one rate, then two", &oneRate, &twoRates, false},
        {"bass and live, then live alone", &oneRate, &liveOnly, false},
        {"headers: two rates, then one", &twoRates, &oneRate, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::TempDir dir;
        transcode::writeQvdsp(dir.path().string(), *row.before, row.headers);
        writeBytes(dir.path() / "notes.txt", "kept");
        writeBytes(dir.path() / "live_filter_notes", "not a blob name");
        transcode::writeQvdsp(dir.path().string(), *row.after, row.headers);
        std::set<std::string> expected = {"notes.txt", "live_filter_notes"};
        for (const transcode::BlobFile& file : transcode::renderQvdsp(*row.after, row.headers)) {
            expected.insert(file.fileName);
            EXPECT_EQ(readBytes(dir.path() / file.fileName), file.content) << file.fileName;
        }
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) found.insert(entry.path().filename().string());
        EXPECT_EQ(found, expected);
        if (!row.headers) {
            EXPECT_EQ(filter::qvdsp_rt::getSampleRates(transcode::readQvdspDirectory(dir.path().string()), false),
                      filter::qvdsp_rt::getSampleRates(*row.after, false));
        }
    }
}

TEST(MemStream, ReadsItsOwnCopy) {
    std::string source("abc\x00\x01z", 6);
    auto stream = std::make_unique<util::memstream>(source.data(), source.size());
    source.assign(6, 'x');
    source.shrink_to_fit();
    char got[7] = {};
    stream->read(got, 7);
    EXPECT_EQ(stream->gcount(), 6);
    EXPECT_EQ(std::string(got, 6), std::string("abc\x00\x01z", 6));
}

}  // namespace
