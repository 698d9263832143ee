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
using slots::correctionTaps;
using slots::drfirSlot;
using slots::mrfirSlot;
using slots::setTaps;
namespace ep = oxi::endpoint;

// Takes the slot by value and returns the changed copy, so the caller's slot keeps its shape. It
// only adds biquads: a cell that already has more than the asked number stays as it is. The first
// section must hold a 48000 rate, since at() does not create a missing key.
ep::FilterSlot withSections(ep::FilterSlot slot, int sections) {
    for (auto& cell : *(*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells()) {
        auto* iir = cell.mutable_fiir()->mutable_iir();
        while (iir->biquads_size() < sections) iir->add_biquads()->set_b0(1.0f);
    }
    return slot;
}

// Replaces the taps of one layer of the cell that joins this input to this output, and leaves the
// other cells alone. If no cell matches, the slot comes back unchanged and the case would test
// nothing, so the indices must name a cell that mrfirSlot makes.
ep::FilterSlot lengthened(ep::FilterSlot slot, int layer, int in, int out, int taps) {
    for (auto& cell : *(*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells())
        if (cell.input_idx() == in && cell.output_idx() == out)
            setTaps(cell.mutable_mrfir()->mutable_layers(layer)->mutable_fir(), correctionTaps(taps, 0.5f));
    return slot;
}

// This and the next two functions are the per-case changes to the shared limits. Each edits the
// copy made for one case.
void firResamplers(qvdsp_config& config) { config.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR; }
void threeCellsALayer(qvdsp_config& config) { config.topology_details.mrfir.max_num_cells_low = 3; }
void fourCellsALayer(qvdsp_config& config) { config.topology_details.mrfir.max_num_cells_low = 4; }

// Each row is converted to a blob the way a live filter is, and the blob, not the slot, is handed
// to the limit check. A wrong offset in reading the blob therefore shows up as a wrong count or
// cell in the text.
TEST(FilterLimits, OverLimitFiltersAreRefusedNamingTheLimitAndItsKey) {
    // A copy of the library's default, so the small limits set below stay inside this test.
    qvdsp_config config = *qvdsp_default_config();
    config.topology_details.fiir.max_num_fir_taps = 1024;
    config.topology_details.fiir.max_num_iir_sections = 16;
    config.topology_details.drfir.max_num_fir_taps_low = 512;
    config.topology_details.drfir.max_num_fir_taps_high = 256;
    config.topology_details.drfir.max_num_cells_low = 2;
    config.topology_details.mrfir.max_num_fir_taps = 256;
    // Zero does not refuse by cell count: the rows with two channels and cross cells have four
    // cells in the last layer and pass with it. The limit binds once a tune function sets a
    // number, where 4 lets the same layer pass and 3 refuses it.
    config.topology_details.mrfir.max_num_cells_low = 0;
    config.topology_details.mrfir.max_num_layers = 4;
    // The resampler type must match the stages in the blob, whatever their length. Rows with FIR
    // stages that should reach the tap check therefore switch the type through firResamplers
    // first.
    config.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
    config.topology_details.mrfir.resampler.max_num_iir_sections = 3;
    config.topology_details.mrfir.resampler.max_num_fir_taps = 32;
    // Reaches the converter only in the rows that point to it; the others convert with null. Those
    // rows use 255-tap cross cells, an odd length, so that finding the cell behind them depends on
    // stepping over the packed taps correctly.
    const filter::qvdsp_rt::ShortFloatSettings packed{1, {7}};
    struct Case {
        const char* name;
        ep::FilterSlot slot;
        // Zero means the count is not known and turns the output check off: three channels are
        // refused against 2 outputs but pass against 0.
        int32_t outputs;
        std::string says;  // empty: the blob fits
        // Null leaves the shared limits as set above.
        void (*tune)(qvdsp_config&) = nullptr;
        const filter::qvdsp_rt::ShortFloatSettings* shortFloat = nullptr;
    };
    // Limits are tested in pairs where possible, at the value and one above it, such as 1024 and
    // 1025 FIIR taps. Some rows give the whole refusal and others just the part that differs,
    // which works because the text is matched as a substring.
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
        // A fresh copy for each row, so a tune made for one row cannot change the limits of the
        // next.
        qvdsp_config tuned = config;
        if (c.tune) c.tune(tuned);
        const auto blob = filter::qvdsp_rt::convertLiveFilter(c.slot, c.shortFloat, 48000, 0).data;
        const std::string refusal = qvctl::filterLimitRefusal(blob, tuned, c.outputs);
        // The empty case needs its own exact comparison, because each string contains the empty
        // string and HasSubstr would accept a refusal here.
        if (c.says.empty()) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_THAT(refusal, HasSubstr(c.says));
        }
        // A blob cut short anywhere is left to the loader, never read past its end.
        for (size_t cut : {size_t{0}, size_t{7}, size_t{16}, size_t{20}, blob.size() / 2}) {
            // A cut at or past the end would be no cut, and beyond the end the iterator range
            // would be invalid. Each shorter piece is copied into a vector of its own, so a read
            // past it does not land in the rest of the whole blob. The result is ignored; the call
            // just has to return.
            if (cut >= blob.size()) continue;
            (void)qvctl::filterLimitRefusal(std::vector<uint8_t>(blob.begin(), blob.begin() + cut), tuned, c.outputs);
        }
    }
}

}  // namespace
