/*
 * Walks a parsed JSON document and the FilterSlot schema side by side and gathers the path of each
 * key that names no field. unknownJsonKeys parses the text and starts collectUnknown at the root;
 * that function calls itself for nested messages, map values and array elements, handing down the
 * path so far as a prefix. Values whose shape does not fit the schema are passed over, since only
 * names are judged here.
 */
#include "tools/transcode/FilterCheck.h"

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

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

// Types such as Timestamp or Struct have JSON forms of their own, whose keys need not be field
// names, so the walk stops at them.
bool isWellKnown(const Descriptor* message) { return message->file()->package() == "google.protobuf"; }

void collectUnknown(const nlohmann::json& value, const Descriptor* message, const std::string& path,
                    std::vector<std::string>& unknown) {
    if (!value.is_object() || isWellKnown(message)) return;
    for (auto item = value.begin(); item != value.end(); ++item) {
        const std::string& key = item.key();
        const FieldDescriptor* field = fieldNamed(message, key);
        if (field == nullptr) {
            unknown.push_back(path + filter::shownText(key));
            continue;
        }
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        const Descriptor* inner = field->message_type();
        // Maps are tested first because protobuf also counts a map field as repeated, while its
        // JSON is an object. Map keys are data and join the path unjudged: key 0 of sections adds
        // "sections.0.".
        if (field->is_map()) {
            const FieldDescriptor* mapped = inner->map_value();
            if (mapped->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !item->is_object()) continue;
            for (auto entry = item->begin(); entry != item->end(); ++entry) {
                collectUnknown(*entry, mapped->message_type(), path + key + "." + filter::shownText(entry.key()) + ".", unknown);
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
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (!document.is_discarded()) collectUnknown(document, ep::FilterSlot::descriptor(), "", unknown);
    return unknown;
}

}  // namespace transcode
