/*
 * Builds one fixed FilterSlot message for tests to encode, and converts byte strings to and from
 * hex text. The builder opens a section per filter kind, gets back that section's 48000 cell and
 * fills its payload through small helpers; slot-wide entries such as gain, crossover and common
 * data follow. The values are constants, so separate calls give equal messages, and each caller
 * owns its copy and may change it. The hex functions are inverses for whole bytes, and the decoder
 * also accepts spacing, comments and upper-case digits.
 */
#include "golden_slot.h"

#include <cctype>
#include <stdexcept>

namespace prototest {

namespace ep = oxi::endpoint;

namespace {

// The info announces two taps and two are appended, so count and list agree. A second call on the
// same message would append two more while the count stayed at 2.
void fillFir(ep::FIR* fir, int variant, float first) {
    auto* info = fir->mutable_info();
    info->set_variant(variant);
    info->set_samplerate(48000);
    info->set_num_fir_taps(2);
    fir->add_fir_taps(first);
    fir->add_fir_taps(-0.25f);
}

// The five coefficients all differ, so two swapped fields change the encoding, and each is exact
// in binary, so no rounding blurs a comparison.
void fillBiquad(ep::Biquad* b) {
    b->set_a1(-1.5f);
    b->set_a2(0.5f);
    b->set_b0(0.25f);
    b->set_b1(0.125f);
    b->set_b2(2.0f);
}

void fillIir(ep::IIR* iir, int variant) {
    auto* info = iir->mutable_info();
    info->set_variant(variant);
    info->set_samplerate(48000);
    info->set_num_biquads(1);
    fillBiquad(iir->add_biquads());
}

void fillDrfirInfo(ep::DRFIRInfo* info) {
    info->set_variant(4);
    info->set_samplerate(48000);
    info->set_num_fir_taps_hi(2);
    info->set_num_fir_taps_lo(3);
    info->set_sub_sampling_factor(8);
    info->set_cascade_number(2);
    info->set_delay_hi_min(16);
    info->set_delay_hi_max(64);
    info->set_allow_individual_delays(true);
}

// Indexing a protobuf map creates the entry when the key is new. A second call with the same index
// would overwrite the section's fields and append another cell. The returned cell belongs to the
// slot. Counts and indices are 1 because 0 is the default.
ep::FilterCell* section(ep::FilterSlot& slot, int index, ep::FilterType type,
                        ep::SectionDisposition disposition) {
    ep::FilterSection& s = (*slot.mutable_sections())[index];
    s.set_disposition(disposition);
    s.set_filter_type(type);
    s.set_num_inputs(1);
    s.set_num_outputs(1);
    ep::FilterCell* cell = (*s.mutable_rates())[48000].add_cells();
    cell->set_input_idx(1);
    cell->set_output_idx(1);
    return cell;
}

}  // namespace

ep::FilterSlot goldenSlot() {
    ep::FilterSlot slot;

    ep::SlotInfo* info = slot.mutable_info();
    info->set_slot_index(3);
    info->set_name("Living room");
    info->set_filter_type_name("FIIR");
    info->set_num_inputs(2);
    info->set_num_outputs(2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    info->set_max_delay(480);
    info->set_min_gain(-12);
    info->set_max_gain(6);
#pragma GCC diagnostic pop
    // Must match the section indices 0 to 6 filled below; adding a section means raising it.
    info->set_num_sections(7);
    info->set_creation_time(1700000000);
    // The halves run through the hex digits in opposite directions, so exchanged halves or
    // reversed bytes show up. The high half also has its top bit set, which a signed 64-bit
    // reading would turn negative.
    info->mutable_unique_id()->set_low(0x0123456789abcdefULL);
    info->mutable_unique_id()->set_high(0xfedcba9876543210ULL);
    info->set_description("golden");
    info->add_sub_sampling_factor(2);
    info->add_sub_sampling_factor(4);
    info->mutable_slot_metadata()->add_required_capabilities(1);
    // Needs more than 32 bits: cut to 32 it would become 705032704.
    info->mutable_slot_metadata()->add_required_capabilities(5000000000LL);
    (*info->mutable_slot_metadata()->mutable_extra())["author"] = "lab";

    // Section 0: IIR cells at two rates, so the rates map has an order to keep.
    ep::FilterCell* cell = section(slot, 0, ep::IIR_FILTER, ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
    fillIir(cell->mutable_iir(), 1);
    cell->set_cell_delay(5);
    {
        ep::FilterSection& s = (*slot.mutable_sections())[0];
        // Added by hand because section() writes to rate 48000. Coming after 48000, this key makes
        // insertion order differ from key order.
        ep::FilterCell* other = (*s.mutable_rates())[44100].add_cells();
        fillIir(other->mutable_iir(), 2);
        s.mutable_channel_names()->add_inputs("L");
        s.mutable_channel_names()->add_outputs("Sub");
    }

    cell = section(slot, 1, ep::PARAMETRIC_IIR_FILTER, ep::SECTION_DISPOSITION_INPUT_EQ);
    {
        auto* piir = cell->mutable_parametric_iir();
        piir->mutable_info()->set_variant(1);
        piir->mutable_info()->set_samplerate(48000);
        piir->mutable_info()->set_num_biquads(1);
        auto* b = piir->add_biquads();
        b->set_type(ep::PeakNotch);
        b->set_gain(-3);
        b->set_q(0.75f);
        b->set_center_frequency(1000);
    }

    cell = section(slot, 2, ep::FIIR_FILTER, ep::SECTION_DISPOSITION_LIVE);
    {
        // This kind carries both a FIR and an IIR, so its info counts both: two taps and one
        // biquad, as the helpers add.
        auto* fiir = cell->mutable_fiir();
        fiir->mutable_info()->set_variant(2);
        fiir->mutable_info()->set_samplerate(48000);
        fiir->mutable_info()->set_num_fir_taps(2);
        fiir->mutable_info()->set_num_biquads(1);
        fillFir(fiir->mutable_fir(), 2, 1.0f);
        fillIir(fiir->mutable_iir(), 2);
    }

    cell = section(slot, 3, ep::DUAL_RATE_FILTER, ep::SECTION_DISPOSITION_LIVE);
    {
        auto* drfir = cell->mutable_drfir();
        fillDrfirInfo(drfir->mutable_info());
        fillFir(drfir->mutable_fir_hi(), 4, 0.5f);
        fillFir(drfir->mutable_fir_lo(), 4, 0.75f);
        // Lies between the minimum of 16 and the maximum of 64 set by fillDrfirInfo().
        drfir->set_delay_hi(32);
        drfir->set_max_gain(1.5f);
    }

    // FIR_FILTER is the enum's zero: this section's type is the only field left at
    // its default, which the other sections cover.
    cell = section(slot, 4, ep::FIR_FILTER, ep::SECTION_DISPOSITION_OUTPUT_EQ);
    fillFir(cell->mutable_fir(), 1, 1.0f);

    cell = section(slot, 5, ep::DELAYGAIN_FILTER, ep::SECTION_DISPOSITION_SPEAKER_ALIGNMENT);
    {
        auto* dg = cell->mutable_delay_gain();
        dg->mutable_info()->set_variant(1);
        dg->mutable_info()->set_samplerate(48000);
        dg->mutable_info()->set_max_delay(4800);
        dg->mutable_info()->set_max_gain(12);
        dg->set_delay(96);
        dg->set_gain(0.5f);
    }

    cell = section(slot, 6, ep::MULTI_RATE_FILTER, ep::SECTION_DISPOSITION_LIVE);
    {
        auto* mrfir = cell->mutable_mrfir();
        mrfir->mutable_info()->set_variant(6);
        mrfir->mutable_info()->set_samplerate(48000);
        // One layer description pairs with the one layer added below: two taps each, and a bulk
        // delay of 64 under the maximum of 128.
        auto* layerInfo = mrfir->mutable_info()->add_layers();
        layerInfo->set_num_fir_taps(2);
        layerInfo->set_max_bulk_delay(128);
        layerInfo->set_resample_info_variant(1);
        auto* layer = mrfir->add_layers();
        fillFir(layer->mutable_fir(), 6, 0.5f);
        layer->set_bulk_delay(64);
    }

    ep::GainDelay* gd = slot.add_gain_delay();
    gd->set_input_idx(1);
    gd->set_gain_db(-1.5f);
    gd->set_delay_ms(0.25f);

    // The order of the common entries matters: the JSON test expects the resample entry at index
    // 1, after this one.
    ep::DRFIRCOMMON* common = slot.add_common()->mutable_drfir();
    fillDrfirInfo(common->mutable_info());
    fillFir(common->mutable_low_pass(), 4, 0.5f);
    common->set_section_index(3);

    ep::ResampleCoeffsCommon* resample = slot.add_common()->mutable_resample();
    resample->set_variant(1);
    resample->set_type(ep::RESAMPLE_TYPE_IIR);
    ep::ResampleStage* stage = resample->add_stages();
    stage->set_factor(2);
    fillIir(stage->mutable_iir(), 1);
    // The pointer moves to a second stage, so one stage holds an IIR and the other a FIR.
    stage = resample->add_stages();
    stage->set_factor(4);
    fillFir(stage->mutable_fir(), 1, 0.5f);

    ep::FilterCrossover* crossover = slot.add_crossover_info();
    crossover->set_input_idx(1);
    crossover->set_frequency(80);

    ep::FilterDesignInfo& design = (*slot.mutable_design_info())[2];
    design.set_section_index(2);
    design.set_filter_design_delay_ms(1.5f);

    return slot;
}

std::string dataDir() { return VANTREL_PROTO_TEST_DATA; }

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the shift from giving a negative index for bytes from 0x80 up. Byte
    // 0xa7 gives digits[10] and digits[7], "a7".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string fromHex(const std::string& text) {
    std::string out;
    // Holds the first digit of a pair, or -1 between pairs. For "4f" it holds 4, then 4 * 16 + 15
    // = 79 is appended. Whitespace and comments leave it alone, so they may split a pair.
    int pending = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '#') {
            // Stops on the newline, which the outer loop's increment then steps over; a comment
            // without a newline ends the input.
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        // The cast is needed because isspace() is undefined for negative char values.
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            throw std::runtime_error(std::string("not a hex digit: ") + c);
        }
        if (pending < 0) {
            pending = v;
        } else {
            out += static_cast<char>(pending * 16 + v);
            pending = -1;
        }
    }
    // A digit left without a partner is an error instead of being dropped silently.
    if (pending >= 0) {
        throw std::runtime_error("odd number of hex digits");
    }
    return out;
}

}  // namespace prototest
