/*
 * Converts bytes to padded Base64 text and back. The encoder packs three bytes into 24 bits and
 * emits four characters; the decoder gathers four characters into the same 24 bits and handles a
 * shorter tail separately.
 */
#include "Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string qvctl_base64_encode(const uint8_t* data, size_t count) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes need 8 characters.
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const size_t rest = count - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::vector<uint8_t> qvctl_base64_decode(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int have = 0;
    for (char c : text) {
        const int v = sextet(c);
        // Padding, a space or a line break all end decoding here; the bytes so far are kept, later
        // text is ignored and no error is reported.
        if (v < 0) break;
        acc = (acc << 6) | uint32_t(v);
        if (++have == 4) {
            out.push_back(uint8_t(acc >> 16));
            out.push_back(uint8_t(acc >> 8));
            out.push_back(uint8_t(acc));
            acc = 0;
            have = 0;
        }
    }
    // Two characters carry 12 bits, of which the top 8 are the byte: "TQ==" gives 1232, and 1232
    // >> 4 is 77, 'M'. A single leftover character yields nothing.
    if (have == 2) {
        out.push_back(uint8_t(acc >> 4));
    } else if (have == 3) {
        out.push_back(uint8_t(acc >> 10));
        out.push_back(uint8_t(acc >> 2));
    }
    return out;
}
