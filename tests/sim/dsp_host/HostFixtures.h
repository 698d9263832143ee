// What tests of the stand-in DSP host feed it and read back: a two-channel room-correction
// filter with known taps, and the host's record of the audio it played (interleaved
// stereo float frames, appended block by block while the audio thread runs).
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/qvdsp.h"

namespace dsphost_test {

// 700 decaying taps, of opposite sign and other level on the two channels, so a swapped or
// missing cell shows in the record.
inline std::vector<float> taps(int channel) {
    std::vector<float> t(700);
    for (size_t k = 0; k < t.size(); ++k) t[k] = (channel == 0 ? 0.8f : -0.4f) * std::pow(0.995f, static_cast<float>(k));
    return t;
}

// The FIIR filter blob of taps(0) and taps(1), measured and then placed as the converter
// writes it.
inline std::vector<uint8_t> fiirBlob() {
    auto write = [](nxdsp_allocator* a) {
        qvdsp_filter_writer w;
        qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 0, 2);
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<float> t = taps(ch);
            qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(ch), t.data(), static_cast<int32_t>(t.size()), nullptr,
                                          0);
        }
    };
    nxdsp_sizing_allocator sizing;
    EXPECT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), 0);
    write(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    const uint64_t size = nxdsp_sizing_get_region_size(&sizing, 0, 2);
    nxdsp_arena_allocator arena;
    EXPECT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), 0);
    write(&arena.base);
    const auto* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena, 0, 2));
    std::vector<uint8_t> bytes(base, base + size);
    nxdsp_arena_allocator_release(&arena);
    return bytes;
}

// The whole stereo frames of the record so far, interleaved.
inline std::vector<float> readRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    samples.resize(samples.size() / 2 * 2);
    return samples;
}

// How many whole frames the record holds; 0 before the host made it.
inline size_t recordFrames(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<size_t>(st.st_size) / (2 * sizeof(float));
}

}  // namespace dsphost_test
