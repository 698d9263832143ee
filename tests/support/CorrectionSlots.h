// Filter slots holding the correction filters of CorrectionFilters.h as the product's
// topologies carry them: FIIR taps, a dual-rate filter all on its full-rate part, and a
// dual-rate filter split into its low-rate and full-rate parts. Channel k's main peak is
// 173 x k samples after the first one's, its seed k + 1: left and right differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxi/endpoint/filter_slot.pb.h"
#include "tests/support/CorrectionFilters.h"

namespace testsupport {

// A correction filter of `taps` taps with its main peak at `peak`, the rest as the
// shape's defaults.
inline std::vector<float> correction_filter(std::size_t taps, std::size_t peak, std::uint32_t seed) {
    CorrectionFilterShape shape;
    shape.taps = taps;
    shape.peak = peak;
    shape.seed = seed;
    return correction_filter(shape);
}

// The live section's matrix at 48000 of a slot of that filter type.
inline oxi::endpoint::FilterMatrix& live_matrix(oxi::endpoint::FilterSlot& slot, oxi::endpoint::FilterType type) {
    oxi::endpoint::FilterSection& s = (*slot.mutable_sections())[0];
    s.set_disposition(oxi::endpoint::SECTION_DISPOSITION_LIVE);
    s.set_filter_type(type);
    return (*s.mutable_rates())[48000];
}

// `channels` diagonal cells of correction filters of `taps` taps, the first main peak at
// `peak`: FIIR taps (one section that adds nothing), or (DUAL_RATE_FILTER) the whole
// filter on the full-rate part, lined up with the dual-rate resampling (370 in the blob's
// units), the low-rate part adding nothing.
inline oxi::endpoint::FilterSlot correction_slot(oxi::endpoint::FilterType type, std::size_t taps, int channels = 2,
                                                 std::size_t peak = 746) {
    oxi::endpoint::FilterSlot slot;
    oxi::endpoint::FilterMatrix& m = live_matrix(slot, type);
    for (int ch = 0; ch < channels; ++ch) {
        const std::vector<float> h =
            correction_filter(taps, peak + 173 * static_cast<std::size_t>(ch), static_cast<std::uint32_t>(ch + 1));
        oxi::endpoint::FilterCell* c = m.add_cells();
        c->set_input_idx(ch);
        c->set_output_idx(ch);
        if (type == oxi::endpoint::FIIR_FILTER) {
            for (float v : h) c->mutable_fiir()->mutable_fir()->add_fir_taps(v);
            oxi::endpoint::Biquad* b = c->mutable_fiir()->mutable_iir()->add_biquads();
            b->set_a1(0.0f);
            b->set_a2(0.0f);
            b->set_b0(0.0f);
            b->set_b1(0.0f);
        } else {
            for (float v : h) c->mutable_drfir()->mutable_fir_hi()->add_fir_taps(v);
            c->mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.0f);
            c->mutable_drfir()->set_delay_hi(370);
        }
    }
    return slot;
}

// The same filters split as the dual-rate form holds them: the low band (a 16-sample
// moving sum, taken every 16th sample) on the low-rate part, the rest on the full-rate
// part, which the dual-rate resampling's delay (370 in the blob's units) lines up with it.
inline oxi::endpoint::FilterSlot split_dual_rate_slot(std::size_t taps, int channels = 2, std::size_t peak = 746) {
    oxi::endpoint::FilterSlot slot;
    oxi::endpoint::FilterMatrix& m = live_matrix(slot, oxi::endpoint::DUAL_RATE_FILTER);
    for (int ch = 0; ch < channels; ++ch) {
        const std::vector<float> h =
            correction_filter(taps, peak + 173 * static_cast<std::size_t>(ch), static_cast<std::uint32_t>(ch + 1));
        std::vector<float> smooth(h.size(), 0.0f);
        for (std::size_t n = 0; n < h.size(); ++n) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 16 && k <= n; ++k) sum += h[n - k];
            smooth[n] = static_cast<float>(sum / 16.0);
        }
        oxi::endpoint::FilterCell* c = m.add_cells();
        c->set_input_idx(ch);
        c->set_output_idx(ch);
        for (std::size_t k = 0; 16 * k < h.size(); ++k)
            c->mutable_drfir()->mutable_fir_lo()->add_fir_taps(16.0f * smooth[16 * k]);
        for (std::size_t n = 0; n < h.size(); ++n) c->mutable_drfir()->mutable_fir_hi()->add_fir_taps(h[n] - smooth[n]);
        c->mutable_drfir()->set_delay_hi(370);
    }
    return slot;
}

}  // namespace testsupport
