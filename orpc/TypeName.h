// Wire type names: the name under whose tag a record travels. Both ends derive it from
// the record's type, so a record declared at global scope is named by its bare name
// ("index_msg") and one inside a namespace keeps its qualification
// ("vantrel_qvctl_cli::do_update_data"). Text payloads use the fixed name "const char".
#pragma once

#include <string>
#include <typeinfo>

namespace orpc {

// The wire type name of a text payload.
constexpr const char* kTextTypeName = "const char";

// The demangled type-information name (the raw name when demangling fails); of a
// name with blanks, only the part after the last blank.
std::string typeNameOf(const std::type_info& type);

template <typename T>
const std::string& typeName() {
    // Computed once per type; the tag itself is still derived on every use.
    static const std::string name = typeNameOf(typeid(T));
    return name;
}

// Type information drops the qualifier of a plain const char, so the text type is named
// explicitly.
template <>
inline const std::string& typeName<const char>() {
    static const std::string name = kTextTypeName;
    return name;
}

}  // namespace orpc
