// Building blocks for the filter slots the conversion tests write by hand: a section
// with its disposition and type, a cell of it at one rate, taps and biquads.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "oxi/endpoint/filter_slot.pb.h"

namespace filterconv_test {

namespace ep = oxi::endpoint;

inline void setTaps(ep::FIR* fir, std::initializer_list<float> taps) {
    for (float t : taps) fir->add_fir_taps(t);
}

inline ep::Biquad* addBiquad(ep::IIR* iir, float a1, float a2, float b0, float b1, float b2) {
    ep::Biquad* b = iir->add_biquads();
    b->set_a1(a1);
    b->set_a2(a2);
    b->set_b0(b0);
    b->set_b1(b1);
    b->set_b2(b2);
    return b;
}

// The section at `key`, made if absent, set to the disposition and type.
inline ep::FilterSection& section(ep::FilterSlot& slot, int32_t key, ep::SectionDisposition disposition,
                                  ep::FilterType type) {
    ep::FilterSection& s = (*slot.mutable_sections())[key];
    s.set_disposition(disposition);
    s.set_filter_type(type);
    return s;
}

// A new cell from input `in` to output `out` at `rate`.
inline ep::FilterCell* cell(ep::FilterSection& s, int32_t rate, int32_t in, int32_t out) {
    ep::FilterCell* c = (*s.mutable_rates())[rate].add_cells();
    c->set_input_idx(in);
    c->set_output_idx(out);
    return c;
}

}  // namespace filterconv_test
