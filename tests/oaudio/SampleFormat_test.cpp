/*
 * Checks the conversion between float samples and raw sample bytes for the numeric format codes
 * that SampleFormat accepts. Fixed tables cover the fields of each code, the refused codes and the
 * edge values of single samples. After that, random blocks are converted in interleaved and planar
 * layout and compared byte for byte with Reference, a slow second implementation in this file.
 * Output buffers are filled with 0xAB beforehand, so a byte that a converter should have left
 * alone, or failed to write, shows up.
 */
#include "oaudio/SampleFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dminternal::SampleFormat;
using Bytes = std::vector<unsigned char>;

// bits counts the significant bits and bytesPerSample the container, so the two vary
// independently: codes 17 and 27 both carry 24 bits, in 3 and in 4 bytes.
struct FormatRow {
    int code;
    int bits;
    int bytesPerSample;
    bool isFloat;
    bool littleEndian;
};

TEST(SampleFormat, EveryCodeHasItsFields) {
    const FormatRow rows[] = {
        {0, 16, 2, false, false},  {1, 24, 3, false, false},  {2, 32, 4, false, false},
        {3, 32, 4, true, false},   {4, 64, 8, false, false},  {8, 16, 4, false, false},
        {9, 24, 4, false, false},  {10, 24, 4, false, false}, {11, 24, 4, false, false},
        {16, 16, 2, false, true},  {17, 24, 3, false, true},  {18, 32, 4, false, true},
        {19, 32, 4, true, true},   {20, 64, 8, false, true},  {21, 20, 3, false, true},
        {24, 16, 4, false, true},  {25, 18, 4, false, true},  {26, 20, 4, false, true},
        {27, 24, 4, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        SampleFormat f(row.code);
        EXPECT_EQ(f.bits, row.bits);
        EXPECT_EQ(f.bytesPerSample, row.bytesPerSample);
        EXPECT_EQ(f.isFloat, row.isFloat);
        EXPECT_EQ(f.littleEndian, row.littleEndian);
    }
}

TEST(SampleFormat, RefusesCodesOutsideTheTable) {
    // These three codes have a message of their own. Their neighbours 31, 34, 39 and 41 are in the
    // second list, which pins the borders between the two kinds of refusal.
    for (int code : {32, 33, 40}) {
        SCOPED_TRACE(code);
        try {
            SampleFormat f(code);
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unhandled format");
        }
    }
    // Besides values outside the range, this takes in gaps between valid codes, such as 5 to 7 and
    // 22 to 23.
    for (int code : {-1, 5, 6, 7, 12, 15, 22, 23, 28, 31, 34, 39, 41, 1000}) {
        SCOPED_TRACE(code);
        try {
            SampleFormat f(code);
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid format");
        }
    }
}

TEST(SampleFormat, FormatsWithoutConverterThrowWhenUsed) {
    // Constructing these formats succeeds, and just the conversions throw, so a caller can still
    // ask for sizes and write silence.
    for (int code : {4, 20, 21, 25, 26}) {
        SCOPED_TRACE(code);
        SampleFormat f(code);
        // Sixteen bytes hold two samples of the widest container, 8 bytes in codes 4 and 20, as
        // the silence call below needs.
        unsigned char raw[16] = {};
        float value[2] = {0.5f, 0.5f};
        const float* src[] = {value};
        float* dst[] = {value};
        EXPECT_THROW(f.toFloat(raw, value, 1), std::runtime_error);
        EXPECT_THROW(f.fromFloat(value, raw, 1), std::runtime_error);
        EXPECT_THROW(f.deinterleaveToFloat(raw, dst, 1, 1), std::runtime_error);
        EXPECT_THROW(f.interleaveFromFloat(src, raw, 1, 1), std::runtime_error);
        f.silence(raw, 2);  // describing the container is still fine
    }
}

// Converts one sample into size bytes preset to 0xAB. The size must be at least the container of
// the format, since the converter is not told where the buffer ends.
Bytes written(int code, float x, size_t size) {
    SampleFormat f(code);
    Bytes out(size, 0xAB);
    f.fromFloat(&x, out.data(), 1);
    return out;
}

float read(int code, const Bytes& bytes) {
    SampleFormat f(code);
    // A start value far outside the sample range reveals a converter that writes nothing.
    float x = 12345.0f;
    f.toFloat(bytes.data(), &x, 1);
    return x;
}

TEST(SampleFormat, WritesEdgeValuesByteExactly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* what;
        int code;
        float x;
        Bytes expected;
    };
    // The formats round differently. For s16, 0.99999 * 32767 = 32766.67 is truncated to 32766, or
    // 0x7FFE. For s32, 0.5 gives 1073741823.5, which rounds away from zero to 0x40000000. For s24
    // the value is scaled as for s32 and its low 8 bits are dropped downwards: half a step below
    // zero is -128, which becomes -1, or 0xFFFFFF, while half a step above becomes 0. Clipping
    // stops at -32767 and -2147483647, but s24 reaches -8388608.
    const Row rows[] = {
        {"s16 truncates", 16, 0.99999f, {0xFE, 0x7F}},
        {"s16 full scale", 16, 1.0f, {0xFF, 0x7F}},
        {"s16 clips high", 16, 1.5f, {0xFF, 0x7F}},
        {"s16 clips low", 16, -2.0f, {0x01, 0x80}},
        {"s16 negative full scale", 16, -1.0f, {0x01, 0x80}},
        {"s16 truncates toward zero", 16, -0.5f / 32767.0f * 3.0f, {0xFF, 0xFF}},
        {"s16 nan", 16, nan, {0x00, 0x00}},
        {"s16 big-endian full scale", 0, 1.0f, {0x7F, 0xFF}},
        {"s24 full scale", 17, 1.0f, {0xFF, 0xFF, 0x7F}},
        {"s24 negative full scale", 17, -1.0f, {0x00, 0x00, 0x80}},
        {"s24 clips", 17, 3.0f, {0xFF, 0xFF, 0x7F}},
        {"s24 clips low", 17, -inf, {0x00, 0x00, 0x80}},
        {"s24 half step up", 17, float(0.5 / 8388607.0), {0x00, 0x00, 0x00}},
        {"s24 half step down", 17, float(-0.5 / 8388607.0), {0xFF, 0xFF, 0xFF}},
        {"s24 nan", 17, nan, {0x00, 0x00, 0x00}},
        {"s24 big-endian", 1, 1.0f, {0x7F, 0xFF, 0xFF}},
        {"s24 in 4 bytes keeps byte 3", 27, -1.0f, {0x00, 0x00, 0x80, 0xAB}},
        {"s32 rounds half away", 18, 0.5f, {0x00, 0x00, 0x00, 0x40}},
        {"s32 rounds negative half away", 18, -0.5f, {0x00, 0x00, 0x00, 0xC0}},
        {"s32 full scale", 18, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"s32 clips low", 18, -7.0f, {0x01, 0x00, 0x00, 0x80}},
        {"s32 nan", 18, nan, {0x00, 0x00, 0x00, 0x00}},
        {"s32 big-endian negative full scale", 2, -1.0f, {0x80, 0x00, 0x00, 0x01}},
        {"float big-endian", 3, 1.0f, {0x3F, 0x80, 0x00, 0x00}},
        {"float little-endian", 19, -2.0f, {0x00, 0x00, 0x00, 0xC0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(written(row.code, row.x, row.expected.size()), row.expected);
    }
}

TEST(SampleFormat, ReadsEdgeValues) {
    // The divisor is 8388607, so the lowest s24 value reads slightly beyond -1. The next line
    // changes the fourth byte and expects the same result, because that byte is not part of the
    // sample.
    EXPECT_EQ(read(27, {0x00, 0x00, 0x80, 0x00}), float(-8388608.0 / 8388607.0));
    EXPECT_EQ(read(27, {0x00, 0x00, 0x80, 0x7F}), float(-8388608.0 / 8388607.0));
    // s16 is divided by 32768 instead, so its lowest value reads as exactly -1.
    EXPECT_EQ(read(0, {0x80, 0x00}), -1.0f);
    EXPECT_EQ(read(16, {0x00, 0x80}), -1.0f);
    EXPECT_EQ(read(3, {0x3F, 0x80, 0x00, 0x00}), 1.0f);
    EXPECT_EQ(read(18, {0xFF, 0xFF, 0xFF, 0x7F}), 1.0f);
    EXPECT_EQ(read(1, {0xFF, 0xFF, 0xFF}), float(-1.0 / 8388607.0));
    // -32768 reads as -1.0 and is written back as -32767.
    float x = read(16, {0x00, 0x80});
    EXPECT_EQ(written(16, x, 2), (Bytes{0x01, 0x80}));
}

TEST(SampleFormat, DeinterleavesTwoChannels) {
    SampleFormat f(16);
    // The samples 1, 2, 3, 4 alternate between the channels, so the first gets 1 and 3 and the
    // second 2 and 4.
    const Bytes raw = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    float a[2], b[2];
    float* dst[] = {a, b};
    f.deinterleaveToFloat(raw.data(), dst, 2, 2);
    EXPECT_EQ(a[0], 1.0f / 32768);
    EXPECT_EQ(a[1], 3.0f / 32768);
    EXPECT_EQ(b[0], 2.0f / 32768);
    EXPECT_EQ(b[1], 4.0f / 32768);
}

TEST(SampleFormat, SilenceZeroesExactlyTheSamples) {
    SampleFormat f(17);
    // Three samples of 3 bytes make 9, so the tenth byte must survive.
    Bytes buffer(10, 0xAB);
    f.silence(buffer.data(), 3);
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB}));
    // A null buffer must be accepted even with a count above zero.
    f.silence(nullptr, 3);
}

// Independent scalar reference of one sample's container bytes.
struct Reference {
    int code;

    int size() const { return code == 16 || code == 0 ? 2 : (code == 17 || code == 1 ? 3 : 4); }
    bool le() const { return code >= 16; }
    // Works on the low four bits, which a big-endian code shares with its little-endian partner: 1
    // and 17 both give 1. Code 27 gives 11 and is named separately. The helpers hold for the nine
    // codes of the round-trip test and not for others; code 24 would come out as 32 bits.
    int bits() const { return (code & 15) == 0 ? 16 : ((code & 15) == 1 || code == 27 ? 24 : 32); }
    bool isFloat() const { return (code & 15) == 3; }

    // Significant bytes (most significant first) as an unsigned value.
    void put(unsigned char* p, uint64_t value, int n) const {
        for (int i = 0; i < n; ++i) {
            // The highest byte is taken first. For 0x7FFFFF and n = 3, 0x7F goes to p[2] in
            // little-endian order and to p[0] in big-endian order.
            const unsigned char byte = (value >> (8 * (n - 1 - i))) & 0xFF;
            p[le() ? n - 1 - i : i] = byte;
        }
    }
    uint64_t get(const unsigned char* p, int n) const {
        uint64_t value = 0;
        for (int i = 0; i < n; ++i) value = value * 256 + p[le() ? n - 1 - i : i];
        return value;
    }

    void encode(float x, unsigned char* p) const {
        if (isFloat()) {
            uint32_t w;
            std::memcpy(&w, &x, 4);
            put(p, w, 4);
            return;
        }
        // Computed in double because float cannot hold 2147483647 exactly. 24-bit samples use the
        // 32-bit scale too and lose their low byte afterwards.
        const double v = double(x) * (bits() == 16 ? 32767.0 : 2147483647.0);
        if (bits() == 16) {
            // NaN is tested first: it compares false with both limits and would otherwise reach
            // the integer cast, which is undefined for it.
            long long i = std::isnan(v) ? 0 : v > 32767.0 ? 32767 : v < -32767.0 ? -32767 : (long long)std::trunc(v);
            put(p, uint64_t(i) & 0xFFFF, 2);
        } else if (bits() == 24) {
            // floor, not integer division, because the latter would round negative values towards
            // zero. For x = -1, -2147483647 / 256 is about -8388607.996 and becomes -8388608, or
            // 0x800000.
            long long top = std::isnan(v)          ? 0
                            : v > 2147483647.0     ? 8388607
                            : v < -2147483647.0    ? -8388608
                                                   : (long long)std::floor(double(std::llround(v)) / 256.0);
            // The mask keeps the two's complement pattern in three bytes. For code 27 the fourth
            // byte of the container is left untouched.
            put(p, uint64_t(top) & 0xFFFFFF, 3);
        } else {
            long long i = std::isnan(v)       ? 0
                          : v > 2147483647.0  ? 2147483647
                          : v < -2147483647.0 ? -2147483647
                                              : std::llround(v);
            put(p, uint64_t(i) & 0xFFFFFFFF, 4);
        }
    }

    float decode(const unsigned char* p) const {
        if (isFloat()) {
            uint32_t w = uint32_t(get(p, 4));
            float x;
            std::memcpy(&x, &w, 4);
            return x;
        }
        if (bits() == 16) {
            long long i = (long long)get(p, 2);
            // Undoes two's complement by hand: 0x8001 is 32769, and less 65536 that is -32767.
            if (i >= 32768) i -= 65536;
            return float(double(i) / 32768.0);
        }
        if (bits() == 24) {
            // A 4-byte container holds the sample in its first three bytes.
            long long i = (long long)get(p, 3);
            if (i >= 8388608) i -= 16777216;
            return float(double(i) * (1.0 / 8388607.0));
        }
        long long i = (long long)get(p, 4);
        if (i >= 2147483648LL) i -= 4294967296LL;
        return float(double(i) * (1.0 / 2147483647.0));
    }
};

// Round trips of every format the ALSA device negotiates, against the reference.
TEST(SampleFormat, RoundTripsMatchTheScalarReference) {
    // The fixed seed makes a failure repeatable, and the range beyond 1 in both directions makes
    // some samples clip.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    for (int code : {0, 1, 2, 3, 16, 17, 18, 19, 27}) {
        const Reference ref{code};
        SampleFormat f(code);
        // Stops the test on a mismatch, because the buffers below are sized by the reference and a
        // wider format would write past them.
        ASSERT_EQ(f.bytesPerSample, ref.size()) << code;
        for (int channels : {1, 2, 8}) {
            // Zero frames must be accepted and write nothing; 1 and 7 are short odd lengths beside
            // the full block of 512.
            for (int frames : {0, 1, 7, 512}) {
                SCOPED_TRACE("code " + std::to_string(code) + " channels " + std::to_string(channels) +
                             " frames " + std::to_string(frames));
                std::vector<std::vector<float>> in(channels, std::vector<float>(frames));
                for (auto& ch : in) {
                    for (auto& x : ch) x = dist(rng);
                }
                if (frames > 0) {
                    // Both full-scale values are planted at the outer corners. With one channel
                    // and one frame they share an element and -1 wins, which is why the tolerance
                    // check at the end needs more than one sample.
                    in[0][0] = 1.0f;
                    in[channels - 1][frames - 1] = -1.0f;
                }
                std::vector<const float*> src;
                for (auto& ch : in) src.push_back(ch.data());

                // Expected bytes, interleaved and per channel; untouched bytes stay 0xAB.
                const size_t bps = size_t(ref.size());
                Bytes expectedInterleaved(size_t(channels) * frames * bps, 0xAB);
                std::vector<Bytes> expectedPlanar(channels, Bytes(size_t(frames) * bps, 0xAB));
                for (int c = 0; c < channels; ++c) {
                    for (int k = 0; k < frames; ++k) {
                        // With 2 channels of 3 bytes, frame 1 of channel 1 starts at (1 * 2 + 1) *
                        // 3 = 9.
                        ref.encode(in[c][k], &expectedInterleaved[(size_t(k) * channels + c) * bps]);
                        ref.encode(in[c][k], &expectedPlanar[c][size_t(k) * bps]);
                    }
                }

                Bytes interleaved(expectedInterleaved.size(), 0xAB);
                f.interleaveFromFloat(src.data(), interleaved.data(), channels, frames);
                EXPECT_EQ(interleaved, expectedInterleaved);

                std::vector<Bytes> planar(channels, Bytes(size_t(frames) * bps, 0xAB));
                std::vector<void*> planarPtr;
                for (auto& p : planar) planarPtr.push_back(p.data());
                f.fromFloatNonInterleaved(src.data(), planarPtr.data(), channels, frames);
                EXPECT_EQ(planar, expectedPlanar);

                std::vector<std::vector<float>> back(channels, std::vector<float>(frames, 99.0f));
                std::vector<float*> dst;
                for (auto& ch : back) dst.push_back(ch.data());
                f.deinterleaveToFloat(interleaved.data(), dst.data(), channels, frames);
                for (int c = 0; c < channels; ++c) {
                    for (int k = 0; k < frames; ++k) {
                        // Compares with the decoded bytes, not with the input, since clipping and
                        // rounding have changed it: 1.2 comes back near 1. The match must be
                        // exact.
                        ASSERT_EQ(back[c][k], ref.decode(&expectedInterleaved[(size_t(k) * channels + c) * bps]))
                            << "channel " << c << " frame " << k;
                    }
                }

                std::vector<std::vector<float>> back2(channels, std::vector<float>(frames, 99.0f));
                std::vector<float*> dst2;
                for (auto& ch : back2) dst2.push_back(ch.data());
                // An array of void* does not convert to an array of const void*, so the pointers
                // are copied.
                std::vector<const void*> planarConst(planarPtr.begin(), planarPtr.end());
                f.toFloatNonInterleaved(planarConst.data(), dst2.data(), channels, frames);
                EXPECT_EQ(back2, back);
                if (channels * frames > 1) {
                    // About two steps of the format. For 16 bits, 1.0 is written as 32767 and read
                    // as 32767 / 32768, which is off by 1 / 32768 and so within 1 / 16384.
                    const float tolerance = ref.bits() == 16 ? 1.0f / 16384 : 1.0f / 4194304;
                    EXPECT_NEAR(back[0][0], 1.0f, tolerance);
                    EXPECT_NEAR(back[channels - 1][frames - 1], -1.0f, tolerance);
                }
            }
        }
    }
}

}  // namespace
