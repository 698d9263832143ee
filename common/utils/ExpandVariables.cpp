/*
 * Finds references with one shared regular expression and either replaces them in a working copy
 * or only tests their names. Expansion moves strictly left to right, and the search position is
 * set behind each handled reference, so the loop ends whatever the lookup returns.
 */
#include "common/utils/ExpandVariables.h"

#include <regex.h>

#include <regex>

namespace utils {

namespace {

const std::regex& referencePattern() {
    static const std::regex pattern("\\$\\{([a-zA-Z0-9_\\.]+)\\}", std::regex::ECMAScript);
    return pattern;
}

// Built at start-up so the expression is compiled exactly once, before any thread runs.
const std::regex& g_reference_pattern = referencePattern();

bool patternFoundIn(const std::string& pattern, const std::string& name) {
    regex_t compiled;
    if (::regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
        // A pattern that does not compile matches nothing; it is not reported.
        return false;
    }
    bool found = ::regexec(&compiled, name.c_str(), 0, nullptr, 0) == 0;
    ::regfree(&compiled);
    return found;
}

}  // namespace

std::string expandVariables(const std::string& text,
                            std::function<std::string(const std::string&)> lookup) {
    std::string result = text;
    size_t position = 0;
    std::smatch match;
    for (;;) {
        // After the first step the search starts inside the string, and this flag tells the regex
        // that a character precedes the start.
        auto flags = position > 0 ? std::regex_constants::match_prev_avail
                                  : std::regex_constants::match_default;
        if (!std::regex_search(result.cbegin() + static_cast<std::ptrdiff_t>(position),
                               result.cend(), match, g_reference_pattern, flags)) {
            return result;
        }
        // The match position counts from where the search began, so the offset is added back. Both
        // numbers are taken before replace(), which invalidates the iterators in match.
        const size_t start = position + static_cast<size_t>(match.position(0));
        const size_t length = static_cast<size_t>(match.length(0));
        const std::string value = lookup(match.str(1));
        if (value.empty()) {
            position = start + length;
        } else {
            result.replace(start, length, value);
            // For "a${x}" with x giving "${y}", start is 1 and position becomes 5, so the inserted
            // "${y}" is left alone.
            position = start + value.size();
        }
    }
}

bool referencesVariable(const std::string& text, const std::string* patterns, size_t count) {
    auto begin = std::sregex_iterator(text.begin(), text.end(), g_reference_pattern);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        if (count == 0) {
            return true;
        }
        const std::string name = (*it).str(1);
        for (size_t i = 0; i < count; ++i) {
            if (patternFoundIn(patterns[i], name)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace utils
