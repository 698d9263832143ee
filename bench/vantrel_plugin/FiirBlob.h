// A room-correction (FIIR) filter blob for the transfer and loader benchmarks: the same
// taps on every channel, measured on a sizing allocator and then placed in an arena as
// the converter writes it.
#pragma once

#include <cstdint>
#include <vector>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/filter_writer.h"

namespace plugin_bench {

inline std::vector<uint8_t> fiirBlob(int channels, const std::vector<float>& taps) {
    auto write = [channels, &taps](nxdsp_allocator* a) {
        qvdsp_filter_writer w;
        qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 0, static_cast<uint32_t>(channels));
        for (uint32_t ch = 0; ch < static_cast<uint32_t>(channels); ++ch) {
            qvdsp_filter_writer_fiir_cell(&w, ch, taps.data(), static_cast<int32_t>(taps.size()), nullptr, 0);
        }
    };
    nxdsp_sizing_allocator sizing;
    nxdsp_sizing_allocator_init(&sizing, 0);
    write(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    const uint64_t size = nxdsp_sizing_get_region_size(&sizing, 0, 2);
    nxdsp_arena_allocator arena;
    nxdsp_arena_allocator_init(&sizing, &arena);
    write(&arena.base);
    const auto* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena, 0, 2));
    std::vector<uint8_t> bytes(base, base + size);
    nxdsp_arena_allocator_release(&arena);
    return bytes;
}

}  // namespace plugin_bench
