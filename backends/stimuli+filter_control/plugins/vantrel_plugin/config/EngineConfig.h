// The checks of the engine's file ("vantrel_plugin.json") that need nothing but the file:
// one back end, and the keys the chosen back end and its gain block require, each of the
// kind it must have. The engine makes them before it builds anything; the daemon makes
// them before a reload, so that a file the new engine would end at is refused while the
// running engine still serves.
//
// What you may rely on:
// - checkEngineConfiguration reads only the tree: no device is searched, no command
//   run, no endpoint dialled; it logs nothing. Its refusals are the texts the engine's
//   start gives for the same mistake (the property tree's, with the file and the key's
//   path, for a tree read from a file).
// - warnEngineConfiguration never throws: every finding is one WARNING line naming the
//   file, the key's path, the value and what the key takes.
#pragma once

#include <string>
#include <vector>

#include "common/Properties.h"

namespace plugin {

// Every key of the file the engine reads, down to the leaves of the gain block.
const std::vector<std::string>& engineConfigKeys();

// Throws std::runtime_error unless the tree names exactly one back end ("ladspa" or
// "x7m"); the text names the file and what it needs.
void checkEngineBackends(properties::Props& props);

// Throws std::runtime_error for the first mistake the engine's start ends at: the back
// ends as above, then what the chosen back end and its gain block require.
void checkEngineConfiguration(properties::Props& props);

// The keys the engine never reads, and the values of the gain block that the engine takes
// but cannot use as given (a kind or range the gain commands cannot work with).
void warnEngineConfiguration(properties::Props& props);

}  // namespace plugin
