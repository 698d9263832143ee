// Filter slots for the transfer, section, slot-update and limit tests: a FIIR, DRFIR or
// multi-rate live section (the latter with a designer's correction taps), the five
// bass-management sections, gains, delays and crossover points, and bare section
// files for the input stage.
#pragma once

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "oxi/endpoint/filter_slot.pb.h"

namespace slots {

namespace ep = oxi::endpoint;

inline ep::FilterCell* addCell(ep::FilterSection& s, int32_t rate, int32_t in, int32_t out) {
    ep::FilterCell* c = (*s.mutable_rates())[rate].add_cells();
    c->set_input_idx(in);
    c->set_output_idx(out);
    return c;
}

// A slot whose first section (key 0) is a FIIR live section with one diagonal cell per
// channel at each rate, each with `taps` taps and one biquad.
inline ep::FilterSlot fiirSlot(std::vector<int32_t> rates = {48000}, int channels = 2, int taps = 8,
                               const std::string& type = "Orvan Clarity", const std::string& name = "Slot A") {
    ep::FilterSlot slot;
    slot.mutable_info()->set_name(name);
    slot.mutable_info()->set_filter_type_name(type);
    slot.mutable_info()->set_creation_time(1700000000);
    ep::FilterSection& live = (*slot.mutable_sections())[0];
    live.set_disposition(ep::SECTION_DISPOSITION_LIVE);
    live.set_filter_type(ep::FIIR_FILTER);
    for (int32_t rate : rates) {
        for (int ch = 0; ch < channels; ++ch) {
            ep::FilterCell* c = addCell(live, rate, ch, ch);
            for (int t = 0; t < taps; ++t) c->mutable_fiir()->mutable_fir()->add_fir_taps(1.0f / (1 + t + ch));
            ep::Biquad* b = c->mutable_fiir()->mutable_iir()->add_biquads();
            b->set_b0(1.0f);
        }
    }
    return slot;
}

// A DRFIR live section with one diagonal cell per channel, each with `low` and `high` taps.
inline ep::FilterSlot drfirSlot(int channels, int low, int high) {
    ep::FilterSlot slot;
    slot.mutable_info()->set_filter_type_name("Orvan Clarity");
    ep::FilterSection& live = (*slot.mutable_sections())[0];
    live.set_disposition(ep::SECTION_DISPOSITION_LIVE);
    live.set_filter_type(ep::DUAL_RATE_FILTER);
    for (int ch = 0; ch < channels; ++ch) {
        ep::FilterCell* c = addCell(live, 48000, ch, ch);
        for (int t = 0; t < low; ++t) c->mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.5f);
        for (int t = 0; t < high; ++t) c->mutable_drfir()->mutable_fir_hi()->add_fir_taps(0.25f);
    }
    return slot;
}

// A correction filter of `n` taps as a designer gives it: the main peak three fifths in,
// pre-ringing before it, the top octave rolled off (a Hann-windowed sinc at 0.4 of the
// rate) and a reflection after the peak.
inline std::vector<float> correctionTaps(int n, float gain) {
    const double pi = std::acos(-1.0);
    const int peak = 3 * n / 5;
    std::vector<float> taps(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const double x = k - peak;
        const double sinc = x == 0 ? 0.8 : std::sin(0.8 * pi * x) / (pi * x);
        const double window = 0.5 - 0.5 * std::cos(2 * pi * (k + 0.5) / n);
        const double reflection = k == peak + n / 8 ? -0.3 : 0.0;
        taps[static_cast<size_t>(k)] = static_cast<float>(gain * (sinc * window + reflection));
    }
    return taps;
}

inline void setTaps(ep::FIR* fir, const std::vector<float>& taps) {
    fir->clear_fir_taps();
    for (float t : taps) fir->add_fir_taps(t);
}

// A multi-rate live section of `layers` layers over every (input, output) pair of
// `channels` channels: diagonal cells of `taps` taps in every layer, cross cells of
// `crossTaps` taps in the last layer only (none when 0), one resample part of one stage
// by 4 with `coeffs` biquads (IIR) or taps (FIR).
inline ep::FilterSlot mrfirSlot(int channels, int layers, int taps, int crossTaps,
                         ep::ResampleType type = ep::RESAMPLE_TYPE_IIR, int coeffs = 3) {
    ep::FilterSlot slot;
    slot.mutable_info()->set_filter_type_name("Orvan Clarity");
    ep::ResampleCoeffsCommon* r = slot.add_common()->mutable_resample();
    r->set_type(type);
    ep::ResampleStage* stage = r->add_stages();
    stage->set_factor(4);
    for (int k = 0; k < coeffs; ++k) {
        if (type == ep::RESAMPLE_TYPE_IIR) {
            ep::Biquad* b = stage->mutable_iir()->add_biquads();
            b->set_b0(0.0675f);
            b->set_b1(0.135f);
            b->set_b2(0.0675f);
            b->set_a1(-1.143f);
            b->set_a2(0.4128f);
        } else {
            stage->mutable_fir()->add_fir_taps(0.25f * std::cos(0.3f * static_cast<float>(k - coeffs / 2)));
        }
    }
    ep::FilterSection& live = (*slot.mutable_sections())[0];
    live.set_disposition(ep::SECTION_DISPOSITION_LIVE);
    live.set_filter_type(ep::MULTI_RATE_FILTER);
    for (int in = 0; in < channels; ++in) {
        for (int out = 0; out < channels; ++out) {
            if (in != out && crossTaps == 0) continue;
            ep::MRFIR* m = addCell(live, 48000, in, out)->mutable_mrfir();
            m->mutable_info()->set_variant(7);
            for (int l = 0; l < layers; ++l) {
                m->mutable_info()->add_layers()->set_resample_info_variant(l == 0 ? -1 : 0);
                ep::MRFIRLayer* layer = m->add_layers();
                layer->set_bulk_delay(4 * l);
                if (in == out)
                    setTaps(layer->mutable_fir(), correctionTaps(taps, 1.0f / (1 + l)));
                else if (l == layers - 1)
                    setTaps(layer->mutable_fir(), correctionTaps(crossTaps, 0.125f));
            }
        }
    }
    return slot;
}

// The five bass-management sections at keys 0 to 4 (IIR, IIR, delay-gain, IIR,
// delay-gain, as their blob numbers them); the live section moves to key 5.
inline void addBassManagement(ep::FilterSlot& slot, std::vector<int32_t> rates = {48000}) {
    (*slot.mutable_sections())[5] = slot.sections().at(0);
    const ep::FilterType types[5] = {ep::IIR_FILTER, ep::IIR_FILTER, ep::DELAYGAIN_FILTER, ep::IIR_FILTER,
                                     ep::DELAYGAIN_FILTER};
    for (int k = 0; k < 5; ++k) {
        ep::FilterSection& s = (*slot.mutable_sections())[k];
        s.Clear();
        s.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
        s.set_filter_type(types[k]);
        for (int32_t rate : rates) {
            if (types[k] == ep::IIR_FILTER) {
                ep::Biquad* b = addCell(s, rate, k == 0 ? 5 : 0, k)->mutable_iir()->add_biquads();
                b->set_a1(0.5f);
                b->set_a2(-0.25f);
                b->set_b0(1.0f);
            } else {
                ep::FilterCell* c = addCell(s, rate, 1, k == 4 ? 7 : 2);
                c->mutable_delay_gain()->set_delay(12);
                c->mutable_delay_gain()->set_gain(-0.5f);
            }
        }
    }
}

// A slot's sub-sampling section: per factor one FIR cell of 16 x factor taps per channel.
inline ep::FilterSection subSampling(std::vector<int32_t> factors, int channels = 2) {
    ep::FilterSection s;
    s.set_filter_type(ep::FIR_FILTER);
    s.set_num_inputs(channels);
    s.set_num_outputs(channels);
    for (int32_t f : factors) {
        for (int ch = 0; ch < channels; ++ch) {
            ep::FilterCell* c = addCell(s, f, ch, ch);
            c->set_cell_delay(24 * f);
            for (int t = 0; t < 16 * f; ++t) c->mutable_fir()->add_fir_taps(t == 0 ? 1.0f : 0.01f);
        }
    }
    return s;
}

struct Shelf {
    ep::BiquadType type;
    float gain;
};

// An input-EQ section file: one cell per channel with its parametric biquads, per rate.
inline ep::FilterSection inputEq(std::initializer_list<std::pair<int32_t, std::vector<std::vector<Shelf>>>> rates) {
    ep::FilterSection s;
    s.set_filter_type(ep::PARAMETRIC_IIR_FILTER);
    for (const auto& [rate, cells] : rates) {
        auto& matrix = (*s.mutable_rates())[rate];
        for (size_t ch = 0; ch < cells.size(); ++ch) {
            ep::FilterCell* c = matrix.add_cells();
            c->set_input_idx(static_cast<int32_t>(ch));
            c->set_output_idx(static_cast<int32_t>(ch));
            for (const auto& shelf : cells[ch]) {
                auto* b = c->mutable_parametric_iir()->add_biquads();
                b->set_type(shelf.type);
                b->set_gain(shelf.gain);
            }
        }
    }
    return s;
}

// An input delay-and-gain section file: (delay in samples, gain in dB) per channel.
inline ep::FilterSection inputDelayGain(int32_t rate, std::vector<std::pair<int32_t, float>> channels) {
    ep::FilterSection s;
    s.set_filter_type(ep::DELAYGAIN_FILTER);
    auto& matrix = (*s.mutable_rates())[rate];
    for (const auto& [delay, gain] : channels) {
        ep::FilterCell* c = matrix.add_cells();
        c->mutable_delay_gain()->set_delay(delay);
        c->mutable_delay_gain()->set_gain(gain);
    }
    return s;
}

}  // namespace slots
