// The room-correction type names a slot's "filter_type_name" may hold, with the
// technology number the control daemon sends with the filter. A slot with any other
// name is refused when it is made active; the conversion tool names these when it
// meets another.
#pragma once

#include <cstddef>
#include <string>

namespace filter {

struct FilterTypeName {
    const char* name;
    int technology;
};

constexpr FilterTypeName kFilterTypeNames[] = {
    {"Orvan Clarity", 1},
    {"Orvan Clarity Sub Blend", 2},
    {"Orvan Clarity Low Steer", 3},
    {"Orvan Spatial Tuning", 4},
};

// The technology number of the name, -1 for a name outside the table.
inline int filterTechnologyOf(const std::string& name) {
    for (const FilterTypeName& row : kFilterTypeNames)
        if (name == row.name) return row.technology;
    return -1;
}

// The valid names, each in double quotes, separated by commas.
inline std::string filterTypeNameList() {
    std::string list;
    for (const FilterTypeName& row : kFilterTypeNames) {
        if (!list.empty()) list += ", ";
        list += '"';
        list += row.name;
        list += '"';
    }
    return list;
}

}  // namespace filter
