// Where programs find their files: the configuration directory and the filter store.
// Both move with an environment variable; only bare file names are accepted, so a
// caller can never reach outside the directory.
//
// What you may rely on: the functions read the environment on every call, keep no
// state, never touch the file system, and may run on any thread.
#pragma once

#include <string>

namespace utils {

// The file's path in the directory that the environment variable names (even when it
// is empty), else in defaultDir; an empty name gives the directory itself. Throws
// std::runtime_error "File name contains path elements: <name>" for a name that is
// more than one path component, ".", or "..".
std::string resolvePath(const std::string& name, const char* envVar, const std::string& defaultDir);

// VANTREL_CONFIG_DIR, else "/opt/orvan/vantrel/config".
std::string getConfigPath(const std::string& name = std::string());
// VANTREL_FILTERS_DIR, else "/opt/orvan/vantrel_filters".
std::string getFiltersPath(const std::string& name = std::string());

}  // namespace utils
