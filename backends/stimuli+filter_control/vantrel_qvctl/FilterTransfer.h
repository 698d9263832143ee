// Internals of the filter transfer shared with its tests.
#pragma once

#include <string>

#include "qvctl_impl/qvctl.h"

namespace qvctl {

// The crossover call is local to the control library and leaves nothing an engine can
// see, so the transfer makes it through this pointer, which tests may replace.
using CrossoverInfoSetter = int (*)(qvctl_handle handle, int input, float frequency);
extern CrossoverInfoSetter crossoverInfoSetter;

// The runtime's filter technology of a slot's filter type name, or -1 for a name
// outside the table (the match is exact).
int filterTechOf(const std::string& filterTypeName);

}  // namespace qvctl
