/*
 * Converts audio samples between raw integer or 32-bit float bytes, in either byte order, and
 * native floats with a nominal range of -1 to 1. The constructor turns a numeric format code into
 * a width, a slot size, a byte order and a reader/writer pair, and every conversion method then
 * goes through read() or write() to that pair. Those methods differ only in the start pointer and
 * byte stride they pass, so one loop per sample type serves packed, per-channel and interleaved
 * buffers. The float side is contiguous, and it must not overlap the raw side.
 */
#include "oaudio/SampleFormat.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the float converters assume a little-endian host"
#endif

namespace dminternal {

namespace {

using Byte = unsigned char;

// The loaders assemble values byte by byte, so a sample may start at any address, as packed 3-byte
// samples do. The int16_t cast supplies the sign: little-endian bytes 00 80 give -32768.
template <bool LE>
inline int32_t load16(const Byte* p) {
    return LE ? static_cast<int16_t>(p[0] | (p[1] << 8)) : static_cast<int16_t>((p[0] << 8) | p[1]);
}

template <bool LE>
inline int32_t load24(const Byte* p) {
    const uint32_t u = LE ? (uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16))
                          : ((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]));
    // Bytes FF FF FF give u = 0xFFFFFF; shifted up this is 0xFFFFFF00, and the signed shift back
    // down yields -1.
    return static_cast<int32_t>(u << 8) >> 8;  // sign-extend bit 23
}

template <bool LE>
inline uint32_t load32(const Byte* p) {
    return LE ? (uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24))
              : ((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
}

// The stores take the value as unsigned, so a negative sample arrives as its two's complement bits
// and the shifts just pick bytes. LE only selects which address receives which byte.
template <bool LE>
inline void store16(Byte* p, uint32_t v) {
    p[LE ? 0 : 1] = Byte(v);
    p[LE ? 1 : 0] = Byte(v >> 8);
}

template <bool LE>
inline void store24(Byte* p, uint32_t v) {
    p[LE ? 0 : 2] = Byte(v);
    p[1] = Byte(v >> 8);
    p[LE ? 2 : 0] = Byte(v >> 16);
}

template <bool LE>
inline void store32(Byte* p, uint32_t v) {
    p[LE ? 0 : 3] = Byte(v);
    p[LE ? 1 : 2] = Byte(v >> 8);
    p[LE ? 2 : 1] = Byte(v >> 16);
    p[LE ? 3 : 0] = Byte(v >> 24);
}

// Clips x * scale to [low, high] in double precision; NaN becomes 0 (it fails both
// comparisons and would make the integer conversion undefined).
inline double scaled(float x, double scale, double limit, double low, double high) {
    double v = double(x) * scale;
    // The tested limit is separate from the substituted bounds, so a caller can send values under
    // -limit to a low that lies beyond it, as the 24-bit writer does.
    v = v < -limit ? low : v;
    v = v > limit ? high : v;
    return v == v ? v : 0.0;
}

// Rounds to the nearest integer, halves away from zero, for |v| <= 2^31 - 1 and
// v = -2^31. Plain arithmetic instead of std::round keeps the loops free of library calls.
inline int32_t roundHalfAway(double v) {
    const int32_t t = int32_t(v);  // truncates toward zero; exact in this range
    const double fraction = v - double(t);
    // At most one of the two comparisons is true. For -2.5, t is -2 and the fraction -0.5, so the
    // result is -3.
    return t + int32_t(fraction >= 0.5) - int32_t(fraction <= -0.5);
}

// Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0. The index is widened
// before it is multiplied by the stride, so the byte offset is not limited to the range of int.
template <bool LE>
void readS16T(const Byte* s, float* __restrict d, int stride, int count) {
    for (int i = 0; i < count; ++i) d[i] = float(double(load16<LE>(s + ptrdiff_t(i) * stride)) * (1.0 / 32768.0));
}

// Here full positive scale, 8388607, maps to 1.0, so -8388608 lands slightly below -1.0.
template <bool LE>
void readS24T(const Byte* s, float* __restrict d, int stride, int count) {
    for (int i = 0; i < count; ++i) d[i] = float(double(load24<LE>(s + ptrdiff_t(i) * stride)) * (1.0 / 8388607.0));
}

// The product is formed in double, which holds every 32-bit integer exactly; rounding happens
// once, in the final conversion to float.
template <bool LE>
void readS32T(const Byte* s, float* __restrict d, int stride, int count) {
    for (int i = 0; i < count; ++i) {
        d[i] = float(double(int32_t(load32<LE>(s + ptrdiff_t(i) * stride))) * (1.0 / 2147483647.0));
    }
}

// The bits are copied unchanged, so values beyond ±1 and NaN pass through without clipping. memcpy
// moves the word into the float without breaking the aliasing rules.
template <bool LE>
void readF32T(const Byte* s, float* __restrict d, int stride, int count) {
    for (int i = 0; i < count; ++i) {
        const uint32_t word = load32<LE>(s + ptrdiff_t(i) * stride);
        std::memcpy(&d[i], &word, sizeof word);
    }
}

template <bool LE>
void writeS16T(const float* __restrict s, Byte* d, int stride, int count) {
    for (int i = 0; i < count; ++i) {
        // The scale is 32767 in both directions, so -1.0 becomes -32767 and -32768 is never
        // written. An input of 0.5 scales to 16383.5 and is stored as 16383.
        const double v = scaled(s[i], 32767.0, 32767.0, -32767.0, 32767.0);
        store16<LE>(d + ptrdiff_t(i) * stride, uint32_t(int32_t(v)));  // truncates toward zero
    }
}

template <bool LE>
void writeS24T(const float* __restrict s, Byte* d, int stride, int count) {
    for (int i = 0; i < count; ++i) {
        // Clipping to INT32_MIN / INT32_MAX gives -8388608 / 8388607 in the top bytes.
        const double v = scaled(s[i], 2147483647.0, 2147483647.0, -2147483648.0, 2147483647.0);
        const uint32_t r = uint32_t(roundHalfAway(v));
        // The sample is scaled to 32 bits and its top 24 bits are kept. 0.5 rounds to 0x40000000
        // and is stored as 0x400000; -1.0 gives 0x80000001 and is stored as 0x800000.
        store24<LE>(d + ptrdiff_t(i) * stride, r >> 8);
    }
}

template <bool LE>
void writeS32T(const float* __restrict s, Byte* d, int stride, int count) {
    for (int i = 0; i < count; ++i) {
        const double v = scaled(s[i], 2147483647.0, 2147483647.0, -2147483647.0, 2147483647.0);
        store32<LE>(d + ptrdiff_t(i) * stride, uint32_t(roundHalfAway(v)));
    }
}

template <bool LE>
void writeF32T(const float* __restrict s, Byte* d, int stride, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t word;
        std::memcpy(&word, &s[i], sizeof word);
        store32<LE>(d + ptrdiff_t(i) * stride, word);
    }
}

struct Descriptor {
    int code;
    int bits;
    // Distance between neighbouring samples of a channel when packed. It can exceed bits / 8, as
    // in the rows with 24 bits in 4 bytes, so strides must come from here and not from bits.
    int bytesPerSample;
    bool isFloat;
};

}  // namespace

// Generates the function that a SampleFormat stores as its reader. Byte order is decided once per
// call, outside the sample loop, and a count of zero or less returns before either pointer is
// used.
#define OAUDIO_DISPATCH_READ(name)                                                          \
    void name(const void* src, float* dst, int stride, int count, bool littleEndian) {     \
        if (count <= 0) return;                                                            \
        if (littleEndian)                                                                  \
            name##T<true>(static_cast<const Byte*>(src), dst, stride, count);              \
        else                                                                               \
            name##T<false>(static_cast<const Byte*>(src), dst, stride, count);             \
    }
#define OAUDIO_DISPATCH_WRITE(name)                                                         \
    void name(const float* src, void* dst, int stride, int count, bool littleEndian) {     \
        if (count <= 0) return;                                                            \
        if (littleEndian)                                                                  \
            name##T<true>(src, static_cast<Byte*>(dst), stride, count);                    \
        else                                                                               \
            name##T<false>(src, static_cast<Byte*>(dst), stride, count);                   \
    }

OAUDIO_DISPATCH_READ(readS16)
OAUDIO_DISPATCH_READ(readS24)
OAUDIO_DISPATCH_READ(readS32)
OAUDIO_DISPATCH_READ(readF32)
OAUDIO_DISPATCH_WRITE(writeS16)
OAUDIO_DISPATCH_WRITE(writeS24)
OAUDIO_DISPATCH_WRITE(writeS32)
OAUDIO_DISPATCH_WRITE(writeF32)

#undef OAUDIO_DISPATCH_READ
#undef OAUDIO_DISPATCH_WRITE

SampleFormat::SampleFormat(int code) {
    // These codes are refused with the message that read() and write() use for a missing
    // converter; a code absent from the table gets "invalid format" instead.
    if (code == 32 || code == 33 || code == 40) throw std::runtime_error("unhandled format");
    static const Descriptor table[] = {
        {0, 16, 2, false},  {1, 24, 3, false},  {2, 32, 4, false},  {3, 32, 4, true},
        {4, 64, 8, false},  {8, 16, 4, false},  {9, 24, 4, false},  {10, 24, 4, false},
        {11, 24, 4, false}, {16, 16, 2, false}, {17, 24, 3, false}, {18, 32, 4, false},
        {19, 32, 4, true},  {20, 64, 8, false}, {21, 20, 3, false}, {24, 16, 4, false},
        {25, 18, 4, false}, {26, 20, 4, false}, {27, 24, 4, false},
    };
    const Descriptor* found = nullptr;
    for (const Descriptor& d : table) {
        if (d.code == code) found = &d;
    }
    if (found == nullptr) throw std::runtime_error("invalid format");
    bits = found->bits;
    bytesPerSample = found->bytesPerSample;
    isFloat = found->isFloat;
    // The table keeps its big-endian rows below 16 and its little-endian rows from 16 up, so a new
    // row must respect that split.
    littleEndian = code >= 16;
    // Float is tested before the widths because its rows also have 32 bits and would otherwise get
    // the integer converters. Widths 18, 20 and 64 match no branch: construction succeeds, but no
    // converter is assigned.
    if (isFloat) {
        reader = readF32;
        writer = writeF32;
    } else if (bits == 16) {
        reader = readS16;
        writer = writeS16;
    } else if (bits == 24) {
        reader = readS24;
        writer = writeS24;
    } else if (bits == 32) {
        reader = readS32;
        writer = writeS32;
    }
}

void SampleFormat::read(const void* src, float* dst, int stride, int count) const {
    // This check comes before the count is looked at, so a format without a converter throws even
    // for zero frames.
    if (reader == nullptr) throw std::runtime_error("unhandled format");
    reader(src, dst, stride, count, littleEndian);
}

void SampleFormat::write(const float* src, void* dst, int stride, int count) const {
    if (writer == nullptr) throw std::runtime_error("unhandled format");
    writer(src, dst, stride, count, littleEndian);
}

void SampleFormat::toFloat(const void* src, float* dst, int frames) const {
    read(src, dst, bytesPerSample, frames);
}

void SampleFormat::fromFloat(const float* src, void* dst, int frames) const {
    write(src, dst, bytesPerSample, frames);
}

void SampleFormat::toFloatNonInterleaved(const void* const* src, float* const* dst, int channels,
                                         int frames) const {
    for (int i = 0; i < channels; ++i) read(src[i], dst[i], bytesPerSample, frames);
}

void SampleFormat::fromFloatNonInterleaved(const float* const* src, void* const* dst, int channels,
                                           int frames) const {
    for (int i = 0; i < channels; ++i) write(src[i], dst[i], bytesPerSample, frames);
}

void SampleFormat::deinterleaveToFloat(const void* src, float* const* dst, int channels, int frames) const {
    const Byte* base = static_cast<const Byte*>(src);
    for (int i = 0; i < channels; ++i) {
        // Channel i starts i samples into the first frame and advances by a whole frame. With two
        // channels of 2-byte samples, channel 1 starts at byte 2 and steps 4 bytes.
        read(base + ptrdiff_t(i) * bytesPerSample, dst[i], channels * bytesPerSample, frames);
    }
}

void SampleFormat::interleaveFromFloat(const float* const* src, void* dst, int channels, int frames) const {
    Byte* base = static_cast<Byte*>(dst);
    for (int i = 0; i < channels; ++i) {
        write(src[i], base + ptrdiff_t(i) * bytesPerSample, channels * bytesPerSample, frames);
    }
}

void SampleFormat::silence(void* buffer, int samples) const {
    // Zero bytes mean 0 in signed integer and float samples alike, so this needs no converter and
    // also works for formats that read() rejects. The count is in samples, not frames: 256 stereo
    // frames need 512.
    if (buffer != nullptr && samples > 0) std::memset(buffer, 0, size_t(samples) * size_t(bytesPerSample));
}

}  // namespace dminternal
