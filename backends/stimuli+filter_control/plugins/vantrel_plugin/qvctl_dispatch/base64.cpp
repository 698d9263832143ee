/*
 * Turns bytes into base64 text and back with one alphabet: the encoder indexes it directly, while
 * the decoder uses a 256-entry reverse table built from it at compile time. The decoder reads the
 * text twice, first counting the characters that matter, then, when given a buffer, packing them
 * four at a time into 24 bits.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/base64.h"

#include <cstdint>
#include <limits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both marks are negative so that they cannot collide with the values 0 to 63.
constexpr int8_t kSkip = -1;
constexpr int8_t kPad = -2;

struct DecodeTable {
    int8_t value[256];
    constexpr DecodeTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = kSkip;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
        value[static_cast<unsigned char>('=')] = kPad;
    }
};

constexpr DecodeTable kDecode;

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
int8_t classify(char c) { return kDecode.value[static_cast<unsigned char>(c)]; }

}  // namespace

size_t nxdsp_base64_encode(const char* data, size_t length, char* out) {
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    // Keeps length + 2 below from wrapping; the next test does the same for groups * 4 + 1.
    if (length > kMax - 2) return 0;
    const size_t groups = (length + 2) / 3;
    if (groups > (kMax - 1) / 4) return 0;
    const size_t size = groups * 4 + 1;
    if (out == nullptr) return size;

    const auto* in = reinterpret_cast<const unsigned char*>(data);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // Four input bytes arrive here with one left over, which becomes two characters and "==":
        // 8 characters, size 9.
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return size;
}

size_t nxdsp_base64_decode(const char* text, size_t length, char* out) {
    if (text == nullptr) return 0;
    size_t counted = 0;
    int8_t last = kSkip;
    int8_t before_last = kSkip;
    for (size_t i = 0; i < length; ++i) {
        const int8_t v = classify(text[i]);
        if (v == kSkip) continue;
        ++counted;
        // Tracks the last two counted characters, since skipped ones such as a line break may
        // follow the padding.
        before_last = last;
        last = v;
    }
    if (counted == 0 || counted % 4 != 0) return 0;

    if (out == nullptr) {
        size_t size = counted / 4 * 3;
        if (last == kPad) --size;
        if (before_last == kPad) --size;
        return size;
    }

    size_t written = 0;
    int8_t group[4];
    int filled = 0;
    for (size_t i = 0; i < length; ++i) {
        const int8_t v = classify(text[i]);
        if (v == kSkip) continue;
        group[filled++] = v;
        if (filled < 4) continue;
        filled = 0;
        int pads = 0;
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            if (group[k] == kPad) ++pads;
            // For "QQ==" the values 16, 16, 0, 0 give 0x410000, and two pads leave one byte, 0x41.
            bits = (bits << 6) | static_cast<uint32_t>(group[k] == kPad ? 0 : group[k]);
        }
        const int bytes = pads >= 3 ? 0 : 3 - pads;
        if (bytes > 0) out[written++] = static_cast<char>((bits >> 16) & 0xFF);
        if (bytes > 1) out[written++] = static_cast<char>((bits >> 8) & 0xFF);
        if (bytes > 2) out[written++] = static_cast<char>(bits & 0xFF);
        if (pads > 0) break;
    }
    return written;
}
