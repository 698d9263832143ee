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

}  // namespace properties
