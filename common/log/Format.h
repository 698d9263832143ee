// Line patterns: turns one log record into one line of text, and the stream sink that
// writes such lines.
//
// What you may rely on:
// - format() keeps no state and may run on any thread; it reads ORVAN_LOG_COLOR on
//   every call and does no other input or output.
// - Field texts (message, file, function, logger name) are inserted as they are: a "%"
//   in them is never expanded.
// - OStreamLogger joins the sink registry at the end of its constructor and leaves it
//   first thing in its destructor.
#pragma once

#include <ostream>
#include <string>

#include "common/log/Log.h"

namespace orvan {
namespace log {

// The pattern of the per-program sink when its configuration names none.
extern const char* const kDefaultPattern;
// The pattern of OStreamLogger when it is given an empty one.
extern const char* const kStreamPattern;

// Expands the pattern for the record; the result has no line end.
std::string format(const std::string& pattern, const LogEvent& event);

// True when ORVAN_LOG_COLOR asks for colour (set, and neither "0" nor "OFF").
bool colorEnabled();

// Writes each record as one line, flushed, to a stream it does not own.
class OStreamLogger final : public Logger {
public:
    // Applies ORVAN_LOG_LEVEL when set; throws its setLevel error (and stays out of
    // the registry) when that names no level.
    OStreamLogger(std::ostream& out, std::string pattern);
    ~OStreamLogger() override;

    void log(const LogEvent& event) override;

private:
    std::ostream& out_;
    std::string pattern_;
};

}  // namespace log
}  // namespace orvan
