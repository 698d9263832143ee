// Room-correction blobs against the runtime's limits as the daemon set it up: what is
// refused, with which text, and what passes at the limit.
#include "vantrel_qvctl/FilterLimits.h"

#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "SlotBuilder.h"
#include "common/filterconv/FilterConverter.h"

namespace {

using ::testing::HasSubstr;
namespace ep = oxi::endpoint;

// A DRFIR live section with one diagonal cell per channel, each with `low` and `high` taps.
ep::FilterSlot drfirSlot(int channels, int low, int high) {
    ep::FilterSlot slot;
    slot.mutable_info()->set_filter_type_name("Orvan Clarity");
    ep::FilterSection& live = (*slot.mutable_sections())[0];
    live.set_disposition(ep::SECTION_DISPOSITION_LIVE);
    live.set_filter_type(ep::DUAL_RATE_FILTER);
    for (int ch = 0; ch < channels; ++ch) {
        ep::FilterCell* c = slots::addCell(live, 48000, ch, ch);
        for (int t = 0; t < low; ++t) c->mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.5f);
        for (int t = 0; t < high; ++t) c->mutable_drfir()->mutable_fir_hi()->add_fir_taps(0.25f);
    }
    return slot;
}

ep::FilterSlot withSections(ep::FilterSlot slot, int sections) {
    for (auto& cell : *(*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells()) {
        auto* iir = cell.mutable_fiir()->mutable_iir();
        while (iir->biquads_size() < sections) iir->add_biquads()->set_b0(1.0f);
    }
    return slot;
}

// A correction filter of `n` taps as a designer gives it: the main peak three fifths in,
// pre-ringing before it, the top octave rolled off (a Hann-windowed sinc at 0.4 of the
// rate) and a reflection after the peak.
std::vector<float> correctionTaps(int n, float gain) {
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

void setTaps(ep::FIR* fir, const std::vector<float>& taps) {
    fir->clear_fir_taps();
    for (float t : taps) fir->add_fir_taps(t);
}

// A multi-rate live section of `layers` layers over every (input, output) pair of
// `channels` channels: diagonal cells of `taps` taps in every layer, cross cells of
// `crossTaps` taps in the last layer only (none when 0), one resample part of one stage
// by 4 with `coeffs` biquads (IIR) or taps (FIR).
ep::FilterSlot mrfirSlot(int channels, int layers, int taps, int crossTaps,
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
            ep::MRFIR* m = slots::addCell(live, 48000, in, out)->mutable_mrfir();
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

ep::FilterSlot lengthened(ep::FilterSlot slot, int layer, int in, int out, int taps) {
    for (auto& cell : *(*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells())
        if (cell.input_idx() == in && cell.output_idx() == out)
            setTaps(cell.mutable_mrfir()->mutable_layers(layer)->mutable_fir(), correctionTaps(taps, 0.5f));
    return slot;
}

void firResamplers(qvdsp_config& config) { config.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR; }
void threeCellsALayer(qvdsp_config& config) { config.topology_details.mrfir.max_num_cells_low = 3; }
void fourCellsALayer(qvdsp_config& config) { config.topology_details.mrfir.max_num_cells_low = 4; }

TEST(FilterLimits, OverLimitFiltersAreRefusedNamingTheLimitAndItsKey) {
    qvdsp_config config = *qvdsp_default_config();
    config.topology_details.fiir.max_num_fir_taps = 1024;
    config.topology_details.fiir.max_num_iir_sections = 16;
    config.topology_details.drfir.max_num_fir_taps_low = 512;
    config.topology_details.drfir.max_num_fir_taps_high = 256;
    config.topology_details.drfir.max_num_cells_low = 2;
    config.topology_details.mrfir.max_num_fir_taps = 256;
    config.topology_details.mrfir.max_num_cells_low = 0;
    config.topology_details.mrfir.max_num_layers = 4;
    config.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
    config.topology_details.mrfir.resampler.max_num_iir_sections = 3;
    config.topology_details.mrfir.resampler.max_num_fir_taps = 32;
    const filter::qvdsp_rt::ShortFloatSettings packed{1, {7}};
    struct Case {
        const char* name;
        ep::FilterSlot slot;
        int32_t outputs;
        std::string says;  // empty: the blob fits
        void (*tune)(qvdsp_config&) = nullptr;
        const filter::qvdsp_rt::ShortFloatSettings* shortFloat = nullptr;
    };
    const Case cases[] = {
        {"FIIR at the tap limit", slots::fiirSlot({48000}, 2, 1024), 2, ""},
        {"FIIR one tap over", slots::fiirSlot({48000}, 2, 1025), 2,
         "Filter too long for the FIIR topology: channel 0 has 1025 FIR taps, the runtime takes at most 1024 "
         "(\"topology_details.fiir.max_num_fir_taps\" in vantrel_qvctl.json)"},
        {"FIIR of 4096 taps", slots::fiirSlot({48000}, 2, 4096), 2, "channel 0 has 4096 FIR taps"},
        {"FIIR at the section limit", withSections(slots::fiirSlot({48000}, 2, 8), 16), 2, ""},
        {"FIIR one section over", withSections(slots::fiirSlot({48000}, 2, 8), 17), 2,
         "Filter too long for the FIIR topology: channel 0 has 17 IIR sections, the runtime takes at most 16 "
         "(\"topology_details.fiir.max_num_iir_sections\" in vantrel_qvctl.json)"},
        {"FIIR of as many channels as outputs", slots::fiirSlot({48000}, 3, 8), 3, ""},
        {"FIIR of more channels than outputs", slots::fiirSlot({48000}, 3, 8), 2,
         "Filter has 3 channels, the FIIR topology takes 2, one per output (\"speakerInfo\" in vantrel.json)"},
        {"FIIR, outputs not known", slots::fiirSlot({48000}, 3, 8), 0, ""},
        {"DRFIR at its limits", drfirSlot(2, 512, 256), 2, ""},
        {"DRFIR low band over", drfirSlot(1, 513, 8), 2,
         "Filter too long for the DRFIR topology: cell 0 (input 0, output 0) has 513 low-band taps, the runtime "
         "takes at most 512 (\"topology_details.drfir.max_num_fir_taps_low\" in vantrel_qvctl.json)"},
        {"DRFIR high band over", drfirSlot(1, 8, 257), 2, "has 257 high-band taps, the runtime takes at most 256"},
        {"DRFIR of more low-band cells than configured", drfirSlot(3, 8, 8), 3,
         "Filter too large for the DRFIR topology: 3 low-band cells, the runtime takes at most 2 "
         "(\"topology_details.drfir.max_num_cells_low\" in vantrel_qvctl.json)"},
        {"MRFIR at its limits, cross cells in the last layer", mrfirSlot(2, 4, 256, 256), 2, ""},
        {"MRFIR at its limits, cross cells packed", mrfirSlot(2, 4, 256, 255), 2, "", nullptr, &packed},
        {"MRFIR diagonal cell one tap over", mrfirSlot(2, 4, 257, 0), 2,
         "Filter too long for the MRFIR topology: layer 0 cell 0 (input 0, output 0) has 257 taps, the runtime "
         "takes at most 256 (\"topology_details.mrfir.max_num_fir_taps\" in vantrel_qvctl.json)"},
        {"MRFIR cell one tap over behind odd packed cross cells", lengthened(mrfirSlot(2, 4, 256, 255), 3, 1, 1, 257),
         2, "layer 3 cell 3 (input 1, output 1) has 257 taps, the runtime takes at most 256", nullptr, &packed},
        {"MRFIR cross cell one tap over", lengthened(mrfirSlot(2, 4, 64, 64), 3, 1, 0, 257), 2,
         "layer 3 cell 2 (input 1, output 0) has 257 taps"},
        {"MRFIR of fewer layers than configured", mrfirSlot(2, 3, 64, 0), 2,
         "Filter does not fit the MRFIR topology: it has 3 layers, the runtime takes exactly 4 "
         "(\"topology_details.mrfir.max_num_layers\" in vantrel_qvctl.json)"},
        {"MRFIR resample stage one section over", mrfirSlot(2, 4, 64, 0, ep::RESAMPLE_TYPE_IIR, 4), 2,
         "Filter too long for the MRFIR topology: stage 0 of resample part 0 has 4 IIR sections, the runtime takes "
         "at most 3 (\"topology_details.mrfir.resampler.max_num_iir_sections\" in vantrel_qvctl.json)"},
        {"MRFIR of FIR stages on IIR resamplers", mrfirSlot(2, 4, 64, 0, ep::RESAMPLE_TYPE_FIR, 16), 2,
         "Filter does not fit the MRFIR topology: resample part 0 has FIR stages, the runtime's resamplers are IIR "
         "(\"topology_details.mrfir.resampler_type\" 1 in vantrel_qvctl.json)"},
        {"MRFIR FIR stage at the limit", mrfirSlot(2, 4, 64, 64, ep::RESAMPLE_TYPE_FIR, 32), 2, "", firResamplers},
        {"MRFIR FIR stage one tap over", mrfirSlot(2, 4, 64, 64, ep::RESAMPLE_TYPE_FIR, 33), 2,
         "stage 0 of resample part 0 has 33 FIR taps, the runtime takes at most 32 "
         "(\"topology_details.mrfir.resampler.max_num_fir_taps\" in vantrel_qvctl.json)",
         firResamplers},
        {"MRFIR IIR stages on FIR resamplers", mrfirSlot(2, 4, 64, 0), 2,
         "resample part 0 has IIR stages, the runtime's resamplers are FIR", firResamplers},
        {"MRFIR at the cell limit", mrfirSlot(2, 4, 64, 64), 2, "", fourCellsALayer},
        {"MRFIR layer of more cells than configured", mrfirSlot(2, 4, 64, 64), 2,
         "Filter too large for the MRFIR topology: layer 3 has 4 cells, the runtime takes at most 3 "
         "(\"topology_details.mrfir.max_num_cells_low\" in vantrel_qvctl.json)",
         threeCellsALayer},
        {"MRFIR of more channels than outputs", mrfirSlot(3, 4, 64, 0), 2,
         "Filter does not fit the MRFIR topology: layer 0 cell 2 (input 2, output 2) feeds output 2, the runtime "
         "has 2 outputs (\"speakerInfo\" in vantrel.json)"},
        {"MRFIR, outputs not known", mrfirSlot(3, 4, 64, 0), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvdsp_config tuned = config;
        if (c.tune) c.tune(tuned);
        const auto blob = filter::qvdsp_rt::convertLiveFilter(c.slot, c.shortFloat, 48000, 0).data;
        const std::string refusal = qvctl::filterLimitRefusal(blob, tuned, c.outputs);
        if (c.says.empty()) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_THAT(refusal, HasSubstr(c.says));
        }
        // A blob cut short anywhere is left to the loader, never read past its end.
        for (size_t cut : {size_t{0}, size_t{7}, size_t{16}, size_t{20}, blob.size() / 2}) {
            if (cut >= blob.size()) continue;
            (void)qvctl::filterLimitRefusal(std::vector<uint8_t>(blob.begin(), blob.begin() + cut), tuned, c.outputs);
        }
    }
}

}  // namespace
