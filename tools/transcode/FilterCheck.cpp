#include "tools/transcode/FilterCheck.h"

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "common/filterconv/FilterTypeNames.h"

namespace transcode {

namespace ep = oxi::endpoint;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace {

// The protobuf JSON parser takes a field by its proto name or its JSON (camel-case) name.
const FieldDescriptor* fieldNamed(const Descriptor* message, const std::string& key) {
    if (const FieldDescriptor* field = message->FindFieldByName(key)) return field;
    for (int i = 0; i < message->field_count(); ++i) {
        if (message->field(i)->json_name() == key) return message->field(i);
    }
    return nullptr;
}

// A key or name from the file as a terminal may show it: control characters become \xHH,
// so a file cannot move the cursor or fake a line of the tool's own.
std::string shown(const std::string& text) {
    std::string out;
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

bool isWellKnown(const Descriptor* message) { return message->file()->package() == "google.protobuf"; }

void collectUnknown(const nlohmann::json& value, const Descriptor* message, const std::string& path,
                    std::vector<std::string>& unknown) {
    if (!value.is_object() || isWellKnown(message)) return;
    for (auto item = value.begin(); item != value.end(); ++item) {
        const std::string& key = item.key();
        const FieldDescriptor* field = fieldNamed(message, key);
        if (field == nullptr) {
            unknown.push_back(path + shown(key));
            continue;
        }
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        const Descriptor* inner = field->message_type();
        if (field->is_map()) {
            const FieldDescriptor* mapped = inner->map_value();
            if (mapped->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !item->is_object()) continue;
            for (auto entry = item->begin(); entry != item->end(); ++entry) {
                collectUnknown(*entry, mapped->message_type(), path + key + "." + shown(entry.key()) + ".", unknown);
            }
        } else if (field->is_repeated()) {
            if (!item->is_array()) continue;
            for (size_t i = 0; i < item->size(); ++i) {
                collectUnknown((*item)[i], inner, path + key + "[" + std::to_string(i) + "].", unknown);
            }
        } else {
            collectUnknown(*item, inner, path + key + ".", unknown);
        }
    }
}

}  // namespace

std::vector<std::string> unknownJsonKeys(const std::string& json) {
    std::vector<std::string> unknown;
    const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (!document.is_discarded()) collectUnknown(document, ep::FilterSlot::descriptor(), "", unknown);
    return unknown;
}

SlotFindings checkSlot(const ep::FilterSlot& slot) {
    SlotFindings findings;
    const std::string& typeName = slot.info().filter_type_name();
    if (!typeName.empty() && filter::filterTechnologyOf(typeName) < 0) {
        findings.warnings.push_back("info.filter_type_name '" + shown(typeName) +
                                    "' is not a type name the control daemon takes, which refuses the slot when it "
                                    "is made active; the type names are " +
                                    filter::filterTypeNameList());
    }
    for (const auto& [sectionIndex, section] : slot.sections()) {
        if (section.filter_type() != ep::FIIR_FILTER) continue;
        for (const auto& [rate, matrix] : section.rates()) {
            for (int i = 0; i < matrix.cells_size(); ++i) {
                const ep::FilterCell& cell = matrix.cells(i);
                const std::string where = "sections." + std::to_string(sectionIndex) + ".rates." + std::to_string(rate) +
                                          ".cells[" + std::to_string(i) + "] (input " +
                                          std::to_string(cell.input_idx()) + ", output " +
                                          std::to_string(cell.output_idx()) + ")";
                if (cell.fiir().fir().fir_taps_size() == 0) {
                    findings.errors.push_back(where + ": a FIIR cell needs its FIR part, fiir.fir.fir_taps, and has "
                                                      "no taps");
                }
                if (cell.fiir().iir().biquads_size() == 0) {
                    findings.errors.push_back(
                        where +
                        ": a FIIR cell needs its IIR part, fiir.iir.biquads, and has no IIR sections; a FIR-only "
                        "design takes one section whose coefficients are all 0 (the sections' response follows the "
                        "FIR part's last tap: b0 1 there would add an echo of the input)");
                }
            }
        }
    }
    return findings;
}

}  // namespace transcode
