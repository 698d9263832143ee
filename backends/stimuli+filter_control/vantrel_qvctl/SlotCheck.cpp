/*
 * Decides whether a stored slot can play by really converting it and testing the result; the
 * answer is a refusal text, empty when nothing is wrong. slotRefusal collects the rates of the
 * live section and runs checkRoomCorrection at each until one refuses. checkRoomCorrection goes
 * from the form findings through the conversion and the runtime's limits to the type name, and the
 * first stage that fails settles the refusal. No state is kept between calls.
 */
#include "vantrel_qvctl/SlotCheck.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/filterconv/FilterCheck.h"
#include "common/filterconv/FilterTypeNames.h"
#include "vantrel_qvctl/FilterLimits.h"

namespace qvctl {

namespace ep = oxi::endpoint;

namespace {

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += (out.empty() ? "" : "; ") + text;
    return out;
}

// The rates of the live section the converter reads (the lowest key of that disposition).
std::vector<int32_t> liveRates(const ep::FilterSlot& filter) {
    const ep::FilterSection* live = nullptr;
    int32_t liveKey = 0;
    // Protobuf maps iterate in no fixed order, so keys are compared instead of taking the first
    // hit: live sections under keys 7 and 3 give 3 either way.
    for (const auto& [key, section] : filter.sections()) {
        if (section.disposition() != ep::SECTION_DISPOSITION_LIVE || (live != nullptr && key > liveKey)) continue;
        live = &section;
        liveKey = key;
    }
    std::vector<int32_t> rates;
    if (live == nullptr) return rates;
    for (const auto& entry : live->rates())
        if (entry.first != 0) rates.push_back(entry.first);
    std::sort(rates.begin(), rates.end());
    return rates;
}

}  // namespace

CheckedRoomCorrection checkRoomCorrection(int32_t slot, const ep::FilterSlot& filter, int32_t sampleRate,
                                          const SlotLimits& limits) {
    CheckedRoomCorrection checked;
    const std::string where = "Slot " + std::to_string(slot) + " at " + std::to_string(sampleRate) + " Hz: ";
    // Gathered before the conversion so that, if the converter throws, these findings can follow
    // its message. A slot that converts is still refused when the list is not empty.
    const std::vector<std::string> faults = filter::cellErrorsAt(filter, sampleRate);
    try {
        checked.live = filter::qvdsp_rt::convertLiveFilter(filter, &limits.shortFloat, sampleRate, 0);
    } catch (const std::exception& e) {
        checked.refusal = where + e.what() + (faults.empty() ? std::string() : ": " + joined(faults));
        return checked;
    }
    if (!faults.empty()) {
        checked.refusal = where + joined(faults);
        return checked;
    }
    const std::string overLimit = filterLimitRefusal(checked.live.data, limits.config, limits.numOutputs);
    if (!overLimit.empty()) {
        checked.refusal = where + overLimit;
        return checked;
    }
    const std::string& typeName = filter.info().filter_type_name();
    checked.technology = filter::filterTechnologyOf(typeName);
    // The converted blob stays in live even on this refusal, so a caller has to look at refusal
    // first.
    if (checked.technology < 0) {
        checked.refusal = where + "Filter type name invalid '" + filter::shownText(typeName) +
                          "' (info.filter_type_name); the type names are " + filter::filterTypeNameList();
    }
    return checked;
}

std::string slotRefusal(int32_t slot, const ep::FilterSlot& filter, int32_t baseRate, const SlotLimits& limits) {
    std::vector<int32_t> rates = liveRates(filter);
    if (rates.empty()) rates.push_back(baseRate);
    for (const int32_t rate : rates) {
        CheckedRoomCorrection checked = checkRoomCorrection(slot, filter, rate, limits);
        if (!checked.refusal.empty()) return checked.refusal;
    }
    return std::string();
}

}  // namespace qvctl
