// Fills "${name}" references in configured shell commands (gain commands of the engine
// and of the capture daemon) from a caller-supplied lookup.
//
// A reference is "$", "{", one or more of [a-zA-Z0-9_.] and "}"; nothing else is
// special (no escapes, defaults or nesting). An inserted value is never searched again,
// and a reference whose lookup gives "" stays as written. The expression is compiled
// once per process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace utils {

// Throws std::bad_function_call when lookup is empty and the text holds a reference;
// otherwise only what lookup throws.
std::string expandVariables(const std::string& text,
                            std::function<std::string(const std::string&)> lookup);

// True when some reference's name matches one of the patterns (POSIX extended, case
// ignored, found anywhere in the name). With count 0: whether the text holds any
// reference at all.
bool referencesVariable(const std::string& text, const std::string* patterns, size_t count);

}  // namespace utils
