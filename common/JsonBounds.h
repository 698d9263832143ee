// Bounds for JSON that comes from outside the process (property files, the filter state
// file, files of the filter store, JSON-RPC frames, the conversion tool's input).
//
// What you may rely on:
// - jsonNestingFault() scans the text once, without recursion, and names where it nests
//   deeper than the bound. Text inside strings and comments ("//", "/* */") does not
//   count, so the scan agrees with a parser that takes comments.
// - Text that passes the scan nests at most kMaxJsonDepth levels, so what is done
//   recursively on its parsed tree (comparing, printing, copying, freeing) stays within
//   a small stack whatever the outside wrote.
#pragma once

#include <cstddef>
#include <string>

namespace utils {

// Objects and arrays inside each other. The deepest document the system writes or
// reads by design (a device description, a daemon's configuration) nests fewer than 10.
constexpr std::size_t kMaxJsonDepth = 64;

// Empty when no object or array of the text lies deeper than maxDepth levels (the top
// level is level 1); else "it nests deeper than <maxDepth> levels (at byte <offset>)".
std::string jsonNestingFault(const char* text, std::size_t size, std::size_t maxDepth = kMaxJsonDepth);
inline std::string jsonNestingFault(const std::string& text, std::size_t maxDepth = kMaxJsonDepth) {
    return jsonNestingFault(text.data(), text.size(), maxDepth);
}

}  // namespace utils
