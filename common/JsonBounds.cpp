/*
 * Tracks nesting depth in one pass over raw JSON bytes, stepping over strings and comments whole
 * so that brackets inside them leave the depth alone; it judges depth, not syntax.
 */
#include "common/JsonBounds.h"

namespace utils {

std::string jsonNestingFault(const char* text, std::size_t size, std::size_t maxDepth) {
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < size && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    // The escaped character is passed unseen, so an escaped quote does not end the
                    // string.
                    ++i;
                }
            }
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < size && text[i + 1] == '/') {
            while (i < size && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        if (c == '/' && i + 1 < size && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < size && !(text[i] == '*' && text[i + 1] == '/')) {
                ++i;
            }
            i += 2;
            continue;
        }
        if (c == '{' || c == '[') {
            // With maxDepth 1, "[[1]]" fails at byte 1, where depth becomes 2.
            if (++depth > maxDepth) {
                return "it nests deeper than " + std::to_string(maxDepth) + " levels (at byte " + std::to_string(i) +
                       ")";
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            // The depth > 0 test keeps a stray closer from wrapping the unsigned count.
            --depth;
        }
        ++i;
    }
    return std::string();
}

}  // namespace utils
