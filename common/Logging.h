// The per-program log sink and its settings from "vantrel_log.json".
//
// What you may rely on:
// - loadLogConfig reads the file once; nothing watches it.
// - A Logger joins the sink registry at the end of its constructor (after applying
//   its level) and leaves it first thing in its destructor. Its lines are written
//   under the log core's lock, so they never interleave; with a callback, every
//   record goes to the callback instead (which must not log through the core).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "common/log/Log.h"

namespace logging {

struct LogConfig {
    std::string name;        // put into every record; set by the program, never read
    std::string level;       // a level name; empty leaves the process level alone
    std::string log_format;  // the line pattern; empty: the default pattern
    bool stderr = false;     // true: every line goes to standard error
};

// Settings for the program key from utils::getConfigPath("vantrel_log.json"): the
// top-level values (level defaults to "INFO"), overridden by the key's object, or by
// the first element of the key's array without "regexp" or whose "regexp" (extended,
// case-insensitive) is found in the process's command line. Failures (file, types,
// regular expression) leave as exceptions.
LogConfig loadLogConfig(const std::string& programKey);
// The same selection on a loaded tree; an absent tree gives empty settings.
LogConfig selectLogConfig(const std::shared_ptr<properties::Props>& tree, const std::string& programKey);
// As above, against the given command line instead of the process's own.
LogConfig selectLogConfig(const std::shared_ptr<properties::Props>& tree, const std::string& programKey,
                          const std::string& commandLine);
// The whole of /proc/<pid>/cmdline, NUL separators included; empty when unreadable.
std::string readCommandLine();
// The keys any program reads from "vantrel_log.json", as read paths of
// properties::unreadKeys: the top-level settings and each program key's overrides.
std::vector<std::string> logFileKeys();

class Logger final : public orvan::log::Logger {
public:
    using Callback = std::function<void(const orvan::log::LogEvent&, const std::string& pattern)>;

    // Throws the setLevel error for a level that names none; the sink then stays out
    // of the registry.
    explicit Logger(const LogConfig& config, Callback callback = Callback());
    ~Logger() override;

    void log(const orvan::log::LogEvent& event) override;

    void setPattern(const std::string& pattern);
    std::string getPattern() const;

private:
    mutable std::mutex pattern_mutex_;
    std::string pattern_;
    std::string name_;
    std::string level_;
    std::string log_format_;
    bool stderr_;
    Callback callback_;
};

}  // namespace logging
