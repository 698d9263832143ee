/*
 * Turns a log record into one line of text by a pattern, and writes such lines to a stream.
 * format() finds the first place of each field letter, puts those places in order and walks the
 * pattern once: the text between fields goes through strftime with the record's local time, and
 * each field is rendered by a helper that applies its width. The stream sink gets its records from
 * dispatch() under the registry's mutex, so its writes need no lock of their own.
 */
#include "common/log/Format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace orvan {
namespace log {

// "%T" is no field here: it stays in the text handed to strftime, and the "%Q" after the dot
// supplies the milliseconds, as in "14:03:07.042". The 7 of "%7L" is the length of "WARNING", the
// longest level name.
const char* const kDefaultPattern = "%T.%Q| %7L| %12i| %8n| %36l| %28f| %s";
const char* const kStreamPattern = "%F %T.%Q %L [%f] %s";

namespace {

// A letter in this table is taken from strftime at its first place in the pattern: "%n" is the
// logger name there, not strftime's newline. The order of the letters does not matter, since
// format() sorts what it finds.
constexpr char kFieldLetters[] = {'Q', 'L', 'n', 'l', 'f', 'i', 's'};

// The half-open range [begin, end) of the pattern from the "%" through the letter. begin stays
// npos when the letter was not found; width 0 means none was given.
struct Directive {
    std::size_t begin = std::string::npos;
    std::size_t end = 0;
    int width = 0;
    char letter = 0;
};

// The first "%<digits>?<letter>" of the pattern, as a leftmost regex match would find it.
Directive findDirective(const std::string& pattern, char letter) {
    Directive d;
    // The search goes on right after the "%", not after the digits, so "%%L" matches at its second
    // "%" and leaves the first as plain text, which appendTime keeps.
    for (std::size_t at = pattern.find('%'); at != std::string::npos; at = pattern.find('%', at + 1)) {
        std::size_t k = at + 1;
        while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') {
            ++k;
        }
        if (k < pattern.size() && pattern[k] == letter) {
            d.begin = at;
            d.end = k + 1;
            d.letter = letter;
            long long width = 0;
            for (std::size_t j = at + 1; j < k; ++j) {
                // The bound is tested after every digit, so the long long cannot overflow however
                // many digits follow. "%12i" gives 1, then 12.
                width = width * 10 + (pattern[j] - '0');
                if (width > std::numeric_limits<int>::max()) {
                    // A width no int can hold counts as none.
                    width = 0;
                    break;
                }
            }
            d.width = static_cast<int>(width);
            return d;
        }
    }
    return d;
}

// ANSI escape codes. A null result, as for TRACE and INFO, means plain text, and appendColored
// then writes no reset either.
const char* colorCode(int level) {
    switch (level) {
        case DEBUG: return "\x1b[1;34m";
        case WARNING: return "\x1b[0;31m";
        case ERROR: return "\x1b[1;31m";
        case FATAL: return "\x1b[41m";
        default: return nullptr;
    }
}

void appendColored(std::string& out, const std::string& text, int level, bool color) {
    const char* code = color ? colorCode(level) : nullptr;
    if (code == nullptr) {
        out += text;
        return;
    }
    out += code;
    out += text;
    out += "\x1b[0m";
}

void padRight(std::string& text, int width) {
    if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
        text.append(static_cast<std::size_t>(width) - text.size(), ' ');
    }
}

std::string location(const LogEvent& event, int width) {
    std::string component = event.file;
    std::size_t cut = component.find_last_of("/\\");
    if (cut != std::string::npos) {
        component.erase(0, cut + 1);
    }
    if (width <= 5) {
        return component + ":" + std::to_string(event.line);
    }
    std::size_t k = static_cast<std::size_t>(width) - 5;
    if (component.size() > k) {
        component.erase(0, component.size() - k);
    }
    std::string out(k - component.size(), ' ');
    out += component;
    out += ':';
    if (event.line > 0) {
        std::string line = std::to_string(event.line);
        padRight(line, 4);
        out += line;
    } else {
        out += "    ";
    }
    return out;
}

// Everything from "::<lambda" on is dropped, so a lambda is logged under the function around it. A
// name that is too long keeps its start, where location() keeps the end.
std::string functionName(const LogEvent& event, int width) {
    std::string name = event.function;
    std::size_t lambda = name.find("::<lambda");
    if (lambda != std::string::npos) {
        name.erase(lambda);
    }
    static const std::string kAnonymous = "`anonymous-namespace'::";
    if (name.compare(0, kAnonymous.size(), kAnonymous) == 0) {
        name.erase(0, kAnonymous.size());
    }
    if (width > 0) {
        if (name.size() > static_cast<std::size_t>(width)) {
            name.erase(static_cast<std::size_t>(width));
        }
        padRight(name, width);
    }
    return name;
}

// The id's bytes are copied into a zeroed integer when they fit; otherwise its printed form is
// read as a decimal number. Only a field with a width gets the "0x", and it is put in front after
// the padding: "%12i" takes 14 columns.
std::string threadId(const LogEvent& event, int width) {
    unsigned long long value = 0;
    if (sizeof(std::thread::id) <= sizeof value) {
        std::memcpy(&value, &event.thread, sizeof(std::thread::id));
    } else {
        std::ostringstream text;
        text << event.thread;
        value = std::strtoull(text.str().c_str(), nullptr, 10);
    }
    if (event.thread == std::thread::id()) {
        return "thread::id of a non-executing thread";
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llx", value);
    if (width <= 0) {
        return digits;
    }
    std::string out = digits;
    padRight(out, width);
    return "0x" + out;
}

// strftime over literal pattern text; a lone "%" at the end of the piece (right before
// a field, or at the end of the pattern) is kept as it is.
void appendTime(std::string& out, const std::string& piece, const std::tm& tm) {
    if (piece.empty()) {
        return;
    }
    if (piece.find('%') == std::string::npos) {
        out += piece;
        return;
    }
    // Percent signs at the end pair up as strftime's "%%"; only an odd count leaves one over.
    // "a%%%" has three: the last is taken off, strftime turns "a%%" into "a%", and the spare one
    // is put back for "a%%".
    std::size_t trailing = 0;
    while (trailing < piece.size() && piece[piece.size() - 1 - trailing] == '%') {
        ++trailing;
    }
    std::string text = piece;
    bool lone = trailing % 2 == 1;
    if (lone) {
        text.pop_back();
    }
    if (!text.empty()) {
        // strftime returns 0 both for a buffer that is too small and for a result that is really
        // empty, so the size grows eightfold and the fourth try is taken as it is. Two characters
        // of text start at 72 bytes and end at 36864.
        std::size_t size = 64 + text.size() * 4;
        for (int attempt = 0; attempt < 4; ++attempt, size *= 8) {
            std::string buffer(size, '\0');
            std::size_t n = std::strftime(&buffer[0], buffer.size(), text.c_str(), &tm);
            if (n > 0 || attempt == 3) {
                out.append(buffer.data(), n);
                break;
            }
        }
    }
    if (lone) {
        out += '%';
    }
}

}  // namespace

bool colorEnabled() {
    const char* value = std::getenv("ORVAN_LOG_COLOR");
    return value != nullptr && std::strcmp(value, "0") != 0 && std::strcmp(value, "OFF") != 0;
}

std::string format(const std::string& pattern, const LogEvent& event) {
    if (pattern.empty()) {
        return std::string();
    }
    // One slot per letter is enough, since findDirective reports one place at most. The loop
    // inserts each by its begin; the ranges cannot overlap, as only digits stand between a "%" and
    // its letter, so the lengths taken below never go negative.
    Directive found[sizeof kFieldLetters];
    std::size_t count = 0;
    for (char letter : kFieldLetters) {
        Directive d = findDirective(pattern, letter);
        if (d.begin != std::string::npos) {
            std::size_t at = count++;
            while (at > 0 && found[at - 1].begin > d.begin) {
                found[at] = found[at - 1];
                --at;
            }
            found[at] = d;
        }
    }

    const bool color = colorEnabled();
    const std::time_t seconds = static_cast<std::time_t>(event.time / 1000000000);
    std::tm tm{};
    localtime_r(&seconds, &tm);

    std::string out;
    out.reserve(pattern.size() + event.message.size() + 96);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Directive& d = found[i];
        appendTime(out, pattern.substr(at, d.begin - at), tm);
        at = d.end;
        switch (d.letter) {
            case 'Q': {
                // The part of the second left after the whole seconds above: 7042000000 ns gives
                // second 7 and 42000000 here, printed as "042".
                long long within = event.time % 1000000000;
                if (within < 0) {
                    within += 1000000000;
                }
                char ms[8];
                std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(within / 1000000));
                out += ms;
                break;
            }
            case 'L': {
                std::string name = levelName(event.level);
                padRight(name, d.width);
                appendColored(out, name, event.level, color);
                break;
            }
            case 'n': {
                std::string name = event.name;
                padRight(name, d.width);
                out += name;
                break;
            }
            case 'l': out += location(event, d.width); break;
            case 'f': out += functionName(event, d.width); break;
            case 'i': out += threadId(event, d.width); break;
            case 's': appendColored(out, event.message, event.level, color); break;
        }
    }
    // The text after the last field; with no field in the pattern this is the whole of it.
    appendTime(out, pattern.substr(at), tm);
    return out;
}

// The base constructor has already made sure of the registry. The level is applied again for each
// stream sink built, replacing one set in between, and before registerSink(), so that a throw
// leaves nothing registered.
OStreamLogger::OStreamLogger(std::ostream& out, std::string pattern)
    : out_(out), pattern_(std::move(pattern)) {
    if (const char* env = std::getenv("ORVAN_LOG_LEVEL")) {
        setLevel(std::string(env));
    }
    registerSink();
}

// Takes the registry's mutex, so it waits for a dispatch in progress and no record can arrive once
// pattern_ is being destroyed.
OStreamLogger::~OStreamLogger() { unregisterSink(); }

void OStreamLogger::log(const LogEvent& event) {
    out_ << format(pattern_.empty() ? std::string(kStreamPattern) : pattern_, event) << '\n';
    out_.flush();
}

}  // namespace log
}  // namespace orvan
