// Hardware sample formats and their conversion to and from the layer's 32-bit float,
// non-interleaved channel buffers. An ALSA stream builds one SampleFormat from the PCM
// format it negotiated and converts every period with it.
//
// What you may rely on:
// - Conversions allocate nothing, never fail and branch on the format once per call,
//   not per sample: out-of-range floats are clipped and a NaN is written as 0.
// - Integer reads scale by 2^-15, 1/8388607 and 1/2147483647; writes scale by 32767
//   (truncating) and 2147483647 (rounding halves away from zero; 24-bit samples are the
//   top three bytes of that 32-bit value).
// - A 24-bit sample in a 4-byte container occupies the container's first three bytes;
//   the fourth is neither read nor written.
// - Formats of 18, 20 or 64 bits are described but have no converter: converting with
//   one throws std::runtime_error "unhandled format".
#pragma once

#include <cstdint>

namespace dminternal {

// Format codes; below 16 big-endian, the same layout plus 16 little-endian.
enum SampleFormatCode : int {
    S16_BE = 0,
    S24_3BE = 1,
    S32_BE = 2,
    FLOAT_BE = 3,
    S64_BE = 4,
    S16_4BE = 8,
    S24_4BE = 9,  // 10 and 11 are the same layout
    S16_LE = 16,
    S24_3LE = 17,
    S32_LE = 18,
    FLOAT_LE = 19,
    S64_LE = 20,
    S20_3LE = 21,
    S16_4LE = 24,
    S18_4LE = 25,
    S20_4LE = 26,
    S24_4LE = 27,
};

class SampleFormat {
public:
    // std::runtime_error "unhandled format" for 32, 33 and 40, "invalid format" for any
    // other code not listed above.
    explicit SampleFormat(int code);

    int32_t bits = 0;
    int32_t bytesPerSample = 0;
    bool isFloat = false;
    bool littleEndian = false;

    // One channel: `frames` samples `bytesPerSample` apart <-> consecutive floats.
    void toFloat(const void* src, float* dst, int frames) const;
    void fromFloat(const float* src, void* dst, int frames) const;
    void toFloatNonInterleaved(const void* const* src, float* const* dst, int channels, int frames) const;
    void fromFloatNonInterleaved(const float* const* src, void* const* dst, int channels,
                                 int frames) const;
    // Interleaved side: frame after frame, `channels` samples per frame.
    void deinterleaveToFloat(const void* src, float* const* dst, int channels, int frames) const;
    void interleaveFromFloat(const float* const* src, void* dst, int channels, int frames) const;
    // Zeroes samples x bytesPerSample bytes; a null buffer is ignored.
    void silence(void* buffer, int samples) const;

private:
    using Reader = void (*)(const void*, float*, int, int, bool);
    using Writer = void (*)(const float*, void*, int, int, bool);
    void read(const void* src, float* dst, int stride, int count) const;
    void write(const float* src, void* dst, int stride, int count) const;

    Reader reader = nullptr;
    Writer writer = nullptr;
};

// Per-width converters: (source, destination, stride in bytes between successive
// samples on the integer side, sample count, littleEndian). Nothing for count <= 0.
void readS16(const void* src, float* dst, int stride, int count, bool littleEndian);
void readS24(const void* src, float* dst, int stride, int count, bool littleEndian);
void readS32(const void* src, float* dst, int stride, int count, bool littleEndian);
void writeS16(const float* src, void* dst, int stride, int count, bool littleEndian);
void writeS24(const float* src, void* dst, int stride, int count, bool littleEndian);
void writeS32(const float* src, void* dst, int stride, int count, bool littleEndian);
// 32-bit IEEE floats, copied word by word (byte-reversed when big-endian).
void readF32(const void* src, float* dst, int stride, int count, bool littleEndian);
void writeF32(const float* src, void* dst, int stride, int count, bool littleEndian);

}  // namespace dminternal
