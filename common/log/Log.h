// Log core: one process-wide level, the log record, the abstract sink and the
// process-wide sink registry.
//
// What you may rely on:
// - A sink is in the registry only between the end of its most-derived constructor
//   and the start of its destructor (see orvan::log::RegisteredSink), so no record
//   ever reaches a half-built or half-destroyed sink.
// - Every sink call runs under one process-wide, non-recursive mutex: lines from
//   different threads never interleave, and a sink must never log through the core.
// - The level is an atomic integer read without a lock; a disabled call site costs one
//   comparison and composes nothing (use the ORVAN_LOG_* macros).
// - The library that carries its own copy of this core (the control library) has its
//   own level and sinks: nothing here is shared across copies.
#pragma once

#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvan {
namespace log {

enum Level : int {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARNING = 3,
    ERROR = 4,
    FATAL = 5,
    OFF = 6,
};

struct LogEvent {
    int32_t level = 0;
    std::string file;
    int32_t line = 0;
    std::string function;
    std::string message;
    std::string name;
    int64_t time = 0;  // system clock, nanoseconds since the Unix epoch
    std::thread::id thread;

    LogEvent() = default;
    LogEvent(std::string message, int32_t level, std::string file, int32_t line,
             std::string function, std::string name);
};

// Abstract sink. Concrete sinks register themselves through RegisteredSink so that
// registration happens after the whole object is built.
class Logger {
public:
    Logger();
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void log(const LogEvent& event) = 0;

protected:
    // Adds / removes this sink in the registry. Idempotent.
    void registerSink();
    void unregisterSink();

private:
    bool registered_ = false;
};

// Wraps a concrete sink type so that it joins the registry at the end of its
// most-derived constructor and leaves it first thing in its destructor:
//   orvan::log::RegisteredSink<MySink> sink(args...);
template <typename Sink>
class RegisteredSink final : public Sink {
public:
    template <typename... Args>
    explicit RegisteredSink(Args&&... args) : Sink(std::forward<Args>(args)...) {
        this->registerSink();
    }
    ~RegisteredSink() override { this->unregisterSink(); }
};

int getLevel();
void setLevel(const std::string& name);  // throws std::runtime_error on an unknown name
// The level a name gives setLevel (any case); throws its error on an unknown name.
int levelFromName(const std::string& name);
void setLevel(int level);                // stored unchecked
std::string levelName(int level);
std::string getLevelName();
std::set<std::string> getLevelNames();

// Formats printf-style into at most 4094 characters and dispatches the record. The
// call site has tested the level already; this does not.
void log(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hands one record to every registered sink, in registration order.
void dispatch(const LogEvent& event);

// Makes sure the registry exists (applying ORVAN_LOG_LEVEL on its creation).
// Throws std::runtime_error when ORVAN_LOG_LEVEL names no level.
void ensureRegistry();

}  // namespace log
}  // namespace orvan

// Call-site helper: tests the level, composes the text with a string stream and hands
// it on as the argument of a fixed "%s". A std::runtime_error while composing or
// logging drops the message; nothing else is caught. The record names the calling
// function; ORVAN_LOG_AS names the one given instead, for a step that was split out of
// a function whose records keep that function's name.
#define ORVAN_LOG_AS(lvl, function, expr)                                                 \
    do {                                                                                 \
        if (::orvan::log::getLevel() <= (lvl)) {                                         \
            try {                                                                        \
                std::ostringstream orvan_log_text_;                                      \
                orvan_log_text_ << expr;                                                 \
                ::orvan::log::log((lvl), __FILE__, __LINE__, (function), "%s",           \
                                  orvan_log_text_.str().c_str());                        \
            } catch (const std::runtime_error&) {                                        \
            }                                                                            \
        }                                                                                \
    } while (0)
#define ORVAN_LOG(lvl, expr) ORVAN_LOG_AS(lvl, __func__, expr)

#define ORVAN_LOG_TRACE(expr) ORVAN_LOG(::orvan::log::TRACE, expr)
#define ORVAN_LOG_DEBUG(expr) ORVAN_LOG(::orvan::log::DEBUG, expr)
#define ORVAN_LOG_INFO(expr) ORVAN_LOG(::orvan::log::INFO, expr)
#define ORVAN_LOG_WARNING(expr) ORVAN_LOG(::orvan::log::WARNING, expr)
#define ORVAN_LOG_ERROR(expr) ORVAN_LOG(::orvan::log::ERROR, expr)
#define ORVAN_LOG_FATAL(expr) ORVAN_LOG(::orvan::log::FATAL, expr)
