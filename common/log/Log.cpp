/*
 * Keeps the process-wide log level and the list of sinks, and carries records from call sites to
 * the sinks. The printf-style calls build a record in vlog(), and dispatch() hands it to one sink
 * after another while holding the registry's mutex. The registry is created by the first sink
 * constructor or dispatch, and a level named in the environment is applied at that moment,
 * replacing one set earlier.
 */
#include "common/log/Log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvan {
namespace log {

namespace {

// Until something sets a level, only FATAL and above pass a call site's test.
std::atomic<int> g_level{FATAL};

const char* const kPhase1Warning = "Failed to construct log message [phase 1])!";

// The registry is created on first use. When ORVAN_LOG_LEVEL names no level the
// creation fails and is tried again on the next use.
class Registry {
public:
    std::mutex mutex;
    std::vector<Logger*> sinks;
};

// Guards creation only. The sink list has its own mutex inside the Registry, which cannot be
// locked before the object exists.
std::mutex g_create_mutex;
std::atomic<Registry*> g_registry{nullptr};

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished object. The second load runs under the mutex and can be
// relaxed.
Registry& registry() {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (r != nullptr) {
        return *r;
    }
    std::lock_guard<std::mutex> lock(g_create_mutex);
    r = g_registry.load(std::memory_order_relaxed);
    if (r == nullptr) {
        // setLevel only stores the atomic, so it can run under g_create_mutex. A log call here
        // would come back to registry() and lock the same mutex twice.
        if (const char* env = std::getenv("ORVAN_LOG_LEVEL")) {
            setLevel(std::string(env));  // may throw: the registry stays uncreated
        }
        // Lives to process exit; never freed so that sinks destroyed during static
        // destruction still find it.
        r = new Registry();
        g_registry.store(r, std::memory_order_release);
    }
    return *r;
}

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void vlog(int level, const char* file, int line, const char* function, const char* format,
          va_list args) {
    LogEvent event(std::string(), level, file ? file : "", line, function ? function : "",
                   std::string());
    char buffer[4096];
    // 4094 characters and the NUL fit the buffer. vsnprintf returns the length it wanted: for
    // 5000, 4094 are kept and failed is set.
    constexpr int kMaxMessage = 4094;
    bool failed = false;
    int n = std::vsnprintf(buffer, kMaxMessage + 1, format, args);
    if (n < 0) {
        failed = true;
    } else {
        int kept = std::min(n, kMaxMessage);
        event.message.assign(buffer, static_cast<size_t>(kept));
        failed = n > kMaxMessage;
    }
    // The warning goes out first, with the same call site, and the record follows cut short, or
    // with an empty message when formatting failed. They are two dispatches, so another thread's
    // record may come between them.
    if (failed) {
        LogEvent warning(kPhase1Warning, WARNING, event.file, event.line, event.function,
                         std::string());
        dispatch(warning);
    }
    dispatch(event);
}

}  // namespace

LogEvent::LogEvent(std::string message_, int32_t level_, std::string file_, int32_t line_,
                   std::string function_, std::string name_)
    : level(level_),
      file(std::move(file_)),
      line(line_),
      function(std::move(function_)),
      message(std::move(message_)),
      name(std::move(name_)),
      time(nowNanoseconds()),
      thread(std::this_thread::get_id()) {}

// Does not register: log() is still pure virtual here, so a concrete class must do that once it is
// built.
Logger::Logger() { ensureRegistry(); }

Logger::~Logger() { unregisterSink(); }

void Logger::registerSink() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!registered_) {
        r.sinks.push_back(this);
        registered_ = true;
    }
}

void Logger::unregisterSink() {
    // Reads the pointer instead of calling registry(), so that a destructor neither creates the
    // registry nor meets the throw of a bad level name.
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (r == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    // registered_ is read and written only under the registry's mutex, which is what makes
    // repeated calls harmless.
    if (registered_) {
        auto it = std::find(r->sinks.begin(), r->sinks.end(), this);
        if (it != r->sinks.end()) {
            r->sinks.erase(it);
        }
        registered_ = false;
    }
}

void ensureRegistry() { (void)registry(); }

int getLevel() { return g_level.load(std::memory_order_relaxed); }

void setLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

void setLevel(const std::string& name) { setLevel(levelFromName(name)); }

int levelFromName(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) {
        // toupper is undefined for negative values, which a plain char may hold; hence the cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // "VERBOSE" is a second name for TRACE, so levelName() gives it back as "TRACE".
    static const std::pair<const char*, int> kNames[] = {
        {"TRACE", TRACE}, {"VERBOSE", TRACE}, {"DEBUG", DEBUG}, {"INFO", INFO},
        {"WARNING", WARNING}, {"ERROR", ERROR}, {"FATAL", FATAL}, {"OFF", OFF},
    };
    for (const auto& entry : kNames) {
        if (upper == entry.first) {
            return entry.second;
        }
    }
    throw std::runtime_error("no such log level : " + name);
}

std::string levelName(int level) {
    switch (level) {
        case TRACE: return "TRACE";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case FATAL: return "FATAL";
        // Numbers are stored unchecked, so one outside the enum also reads as "OFF".
        default: return "OFF";
    }
}

std::string getLevelName() { return levelName(getLevel()); }

std::set<std::string> getLevelNames() {
    return {"TRACE", "VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL", "OFF"};
}

void log(int level, const char* file, int line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, file, line, function, format, args);
    va_end(args);
}

void log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, "", 0, "", format, args);
    va_end(args);
}

// The mutex is held through every sink's log(), so a slow sink holds up all logging threads. An
// exception from one sink releases it and keeps the record from the sinks after it.
void dispatch(const LogEvent& event) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Logger* sink : r.sinks) {
        sink->log(event);
    }
}

}  // namespace log
}  // namespace orvan
