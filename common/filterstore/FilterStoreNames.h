// Names in the filter store's layout that more than one of its sources must read alike.
#pragma once

#include <chrono>
#include <string>

namespace filter {

// The file in the store's root that the project's writers lock around each slot change,
// and how long a change waits for another process's to end.
constexpr const char* kLockFile = ".filterstore.lock";
constexpr std::chrono::seconds kLockWait{60};

// Slot directory names: "^([0-9]+)$".
bool isSlotDirectoryName(const std::string& name);

}  // namespace filter
