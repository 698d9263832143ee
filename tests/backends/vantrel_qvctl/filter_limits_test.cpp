// Room-correction blobs against the runtime's limits as the daemon set it up: what is
// refused, with which text, and what passes at the limit.
#include "vantrel_qvctl/FilterLimits.h"

#include <gmock/gmock.h>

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

TEST(FilterLimits, OverLimitFiltersAreRefusedNamingTheLimitAndItsKey) {
    qvdsp_config config = *qvdsp_default_config();
    config.topology_details.fiir.max_num_fir_taps = 1024;
    config.topology_details.fiir.max_num_iir_sections = 16;
    config.topology_details.drfir.max_num_fir_taps_low = 512;
    config.topology_details.drfir.max_num_fir_taps_high = 256;
    config.topology_details.drfir.max_num_cells_low = 2;
    struct Case {
        const char* name;
        ep::FilterSlot slot;
        int32_t outputs;
        std::string says;  // empty: the blob fits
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto blob = filter::qvdsp_rt::convertLiveFilter(c.slot, nullptr, 48000, 0).data;
        const std::string refusal = qvctl::filterLimitRefusal(blob, config, c.outputs);
        if (c.says.empty()) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_THAT(refusal, HasSubstr(c.says));
        }
        // A blob cut short anywhere is left to the loader, never read past its end.
        for (size_t cut : {size_t{0}, size_t{7}, size_t{16}, size_t{20}, blob.size() / 2}) {
            if (cut >= blob.size()) continue;
            (void)qvctl::filterLimitRefusal(std::vector<uint8_t>(blob.begin(), blob.begin() + cut), config, c.outputs);
        }
    }
}

}  // namespace
