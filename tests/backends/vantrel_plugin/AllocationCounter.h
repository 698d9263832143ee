// The plugin tests' name for the shared allocation counter; helpers.cpp defines its
// wrappers, so every executable built with helpers.cpp is linked with --wrap for
// malloc, calloc and realloc.
#pragma once

#include "tests/support/AllocationCounter.h"

namespace testsupport_dsp {

using testsupport::AllocationCounter;

}  // namespace testsupport_dsp
