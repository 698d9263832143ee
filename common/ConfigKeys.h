// Keys of a property file that its program never reads: a misspelt optional key would
// otherwise leave its default in force without a word.
//
// What you may rely on:
// - A read path names a member by its slash path from the top ("topology/filterStorePath");
//   "*" stands for any one member name ("backends/*"). A read path covers its member and
//   everything below it; a member that read paths only pass through is looked into when
//   it is an object. Arrays are looked through: their object elements are checked
//   against the array's own path.
// - "useFile" at the top level is always read (it redirects the file).
// - Nothing here changes the tree or throws for a document of any shape.
#pragma once

#include <string>
#include <vector>

#include "common/Properties.h"

namespace properties {

// The unread keys of the tree's document as slash paths, in document order.
std::vector<std::string> unreadKeys(Props& props, const std::vector<std::string>& read);

// One WARNING per unread key: "Unknown key '<key>' in <file>: <program> never reads it, so
// it has no effect". file: the tree's file (fileOf) when empty.
void warnUnreadKeys(Props& props, const std::vector<std::string>& read, const std::string& program,
                    const std::string& file = std::string());

// The keys of a gain block that give its range, step and units, as slash paths from the
// top, and what follows a value the gain cannot use.
struct GainRangeKeys {
    std::string min, max, step, unit;
    std::string gain;            // "the master gain": what a failing request is of
    // Min and max, and the step, read at each call; false: a value of a wrong kind ends the
    // gain's construction, which names it.
    bool rangeAtEachCall = true;
    bool stepAtEachCall = true;
    // When not empty: what follows a min, max, step or unit of a wrong kind that is not read
    // at each call (", so ..."), for a gain that is built only later.
    std::string builtLater;
    bool scaled = false;         // a value set is scaled across min to max, so max must lie above min
    std::string unitFallback;    // taken for a unit that is no text (empty: none, construction names it)
};

// One WARNING for each value of the block that its gain cannot use as given, naming the
// file, the key, the value and what the key takes: a min, max or step that is no finite
// number (where they are read at each call, or with builtLater), a unit that is no text
// (with builtLater), a min above max (at or above, when scaled), a
// step that is not above 0 and a unit that is no text. Absent keys are left alone; the
// gain names them when it needs them. Never throws.
void warnGainRange(Props& props, const GainRangeKeys& keys);

}  // namespace properties
