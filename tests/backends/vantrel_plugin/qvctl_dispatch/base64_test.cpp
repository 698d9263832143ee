/*
 * Calls the nxdsp base64 encoder and decoder twice for a text, first with a null output to learn
 * the size and then into a buffer. Guard characters behind the reported size show a write past it.
 * The tests compare fixed texts, refused input and a round trip through both helpers.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string encode(const std::string& raw) {
    const size_t size = nxdsp_base64_encode(raw.data(), raw.size(), nullptr);
    // For "abc" the size is 5, four characters and the terminator, so index 4 must be NUL and
    // index 5 must still hold its guard.
    std::vector<char> out(size + 8, '#');
    EXPECT_EQ(nxdsp_base64_encode(raw.data(), raw.size(), out.data()), size);
    EXPECT_EQ(out[size - 1], '\0');
    EXPECT_EQ(out[size], '#') << "nothing is written past the reported size";
    return std::string(out.data());
}

// The decoded bytes, checked against the size query.
std::string decode(const std::string& text) {
    const size_t size = nxdsp_base64_decode(text.data(), text.size(), nullptr);
    std::vector<char> out(size + 8, '#');
    const size_t n = nxdsp_base64_decode(text.data(), text.size(), out.data());
    // The size query is an upper bound: "YQ==YWJj" reports 6 bytes but decodes to 1.
    EXPECT_LE(n, size) << text;
    EXPECT_EQ(out[size], '#') << text;
    return std::string(out.data(), n);
}

TEST(Base64, EncodeSizesAndPadding) {
    EXPECT_EQ(nxdsp_base64_encode("abc", 3, nullptr), 5u);
    EXPECT_EQ(encode("abc"), "YWJj");
    EXPECT_EQ(encode("a"), "YQ==");
    EXPECT_EQ(encode("ab"), "YWI=");
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(nxdsp_base64_encode("", 0, nullptr), 1u);
    EXPECT_EQ(encode(std::string("\xff\xfe\x00\x01", 4)), "//4AAQ==");
    EXPECT_EQ(nxdsp_base64_encode(nullptr, static_cast<size_t>(-1), nullptr), 0u) << "overflowing size";
    // With a 64-bit size_t this is 3 x 2^62 bytes, whose 2^64 characters would wrap to 0.
    EXPECT_EQ(nxdsp_base64_encode(nullptr, static_cast<size_t>(-1) / 4 * 3 + 3, nullptr), 0u);
}

TEST(Base64, DecodeTable) {
    struct Case {
        std::string text;
        size_t size;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"YWJj", 3, "abc"},
        {"YQ==", 1, "a"},
        {"YWI=", 2, "ab"},
        {"YWJjYWJj", 6, "abcabc"},
        {"YWJ", 0, ""},             // not a multiple of 4
        {"YWJjY", 0, ""},           // 5 alphabet characters
        {"", 0, ""},
        {"!!!!", 0, ""},            // nothing of the alphabet
        {"YW\nJj\r\n", 3, "abc"},   // line breaks are skipped
        {"Y W J j", 3, "abc"},
        {"YQ==YWJj", 6, "a"},       // decoding ends at the padded group
        {"YQ==\n", 1, "a"},
        {"//4AAQ==", 4, std::string("\xff\xfe\x00\x01", 4)},
        {"\\/\\/8=", 2, "\xff\xff"},  // the backslashes of JSON escapes are skipped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nxdsp_base64_decode(c.text.data(), c.text.size(), nullptr), c.size) << c.text;
        EXPECT_EQ(decode(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(nxdsp_base64_decode(nullptr, 4, nullptr), 0u);
}

TEST(Base64, RoundTripOfEveryByteValueAndLength) {
    std::string raw;
    for (int i = 0; i < 256; ++i) raw.push_back(static_cast<char>(i));
    // The short lengths cover each remainder by 3, so texts with no, one and two padding
    // characters all occur; 256 takes in every byte value.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        const std::string part = raw.substr(0, length);
        EXPECT_EQ(decode(encode(part)), part) << length;
    }
}

}  // namespace
