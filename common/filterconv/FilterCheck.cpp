/*
 * Walks the sections, rates and cells of a filter slot and collects readable messages about what
 * is missing. Both public checks share collectCellErrors: checkSlot runs it over every rate and
 * adds a warning for an unknown type name, while cellErrorsAt keeps to one rate. Nothing is thrown
 * for a finding; the caller decides by whether the lists are empty.
 */
#include "common/filterconv/FilterCheck.h"

#include "common/filterconv/FilterTypeNames.h"

namespace filter {

namespace ep = oxi::endpoint;

namespace {

// Because -1 stands for no restriction, cellErrorsAt called with -1 would check every rate as
// well.
constexpr int32_t kEveryRate = -1;

void collectCellErrors(const ep::FilterSlot& slot, int32_t onlyRate, std::vector<std::string>& errors) {
    // Protobuf maps have no fixed iteration order, so the order of the messages across sections
    // and rates may vary.
    for (const auto& [sectionIndex, section] : slot.sections()) {
        const bool live = section.disposition() == ep::SECTION_DISPOSITION_LIVE;
        for (const auto& [rate, matrix] : section.rates()) {
            if (onlyRate != kEveryRate && rate != onlyRate) continue;
            const std::string place = "sections." + std::to_string(sectionIndex) + ".rates." + std::to_string(rate);
            if (live && matrix.cells_size() == 0 &&
                (section.filter_type() == ep::FIIR_FILTER || section.filter_type() == ep::DUAL_RATE_FILTER)) {
                errors.push_back(place + ": the live section has no cells at " + std::to_string(rate) +
                                 " Hz, so nothing would play; it needs one cell per channel");
                continue;
            }
            // The cell checks apply to FIIR sections of any disposition, unlike the empty-matrix
            // check above, which is for live sections.
            if (section.filter_type() != ep::FIIR_FILTER) continue;
            for (int i = 0; i < matrix.cells_size(); ++i) {
                const ep::FilterCell& cell = matrix.cells(i);
                const std::string where = place + ".cells[" + std::to_string(i) + "] (input " +
                                          std::to_string(cell.input_idx()) + ", output " +
                                          std::to_string(cell.output_idx()) + ")";
                // An unset submessage reads as an empty default, so a missing part and a part
                // without taps look the same here. The two tests are independent: a cell lacking
                // both parts yields two errors.
                if (cell.fiir().fir().fir_taps_size() == 0) {
                    errors.push_back(where + ": a FIIR cell needs its FIR part, fiir.fir.fir_taps, and has no taps");
                }
                if (cell.fiir().iir().biquads_size() == 0) {
                    errors.push_back(
                        where +
                        ": a FIIR cell needs its IIR part, fiir.iir.biquads, and has no IIR sections; a FIR-only "
                        "design takes one section whose coefficients are all 0 (the sections' response follows the "
                        "FIR part's last tap: b0 1 there would add an echo of the input)");
                }
            }
        }
    }
}

}  // namespace

std::string shownText(const std::string& text) {
    std::string out;
    // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the < 0x20 test
    // and UTF-8 text would be escaped. Byte 0x1b becomes \x1b.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

SlotFindings checkSlot(const ep::FilterSlot& slot) {
    SlotFindings findings;
    const std::string& typeName = slot.info().filter_type_name();
    if (!typeName.empty() && filterTechnologyOf(typeName) < 0) {
        findings.warnings.push_back("info.filter_type_name '" + shownText(typeName) +
                                    "' is not a type name the control daemon takes, which refuses the slot when it "
                                    "is made active; the type names are " +
                                    filterTypeNameList());
    }
    collectCellErrors(slot, kEveryRate, findings.errors);
    return findings;
}

std::vector<std::string> cellErrorsAt(const ep::FilterSlot& slot, int32_t rate) {
    std::vector<std::string> errors;
    collectCellErrors(slot, rate, errors);
    return errors;
}

}  // namespace filter
