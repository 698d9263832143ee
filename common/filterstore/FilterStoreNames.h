// Names in the filter store's layout that more than one of its sources must read alike.
#pragma once

#include <string>

namespace filter {

// Slot directory names: "^([0-9]+)$".
bool isSlotDirectoryName(const std::string& name);

}  // namespace filter
