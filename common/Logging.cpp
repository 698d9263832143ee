/*
 * Picks a program's log settings out of a property tree and runs the sink that writes records by
 * them. Settings are layered: built-in defaults, then the top-level values, then the program's own
 * section, each layer filling what the next leaves out. Type, level and expression errors met on
 * the way are rethrown with the key and file they concern. The resulting LogConfig feeds a Logger,
 * which sets the level and pattern before it registers, and from then on turns each record into a
 * callback call or a line on a standard stream.
 */
#include "common/Logging.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <nlohmann/json.hpp>

#include "common/Paths.h"
#include "common/log/Format.h"

namespace logging {

namespace {

using json = nlohmann::json;

// A regular-expression error whose text also says where the expression came from.
class LocatedRegexError : public std::regex_error {
public:
    LocatedRegexError(std::regex_constants::error_type code, std::string text)
        : std::regex_error(code), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    // std::regex_error takes only a code, so the longer text is kept here for what() to return.
    std::string text_;
};

// Inside a catch block: throws the error being handled again, of the same type, with
// the key and the file it concerns added to its text.
[[noreturn]] void rethrowAt(const std::string& key, const std::string& file) {
    const std::string at = " (key '" + key + "'" + (file.empty() ? std::string() : " in " + file) + ")";
    try {
        // Rethrowing lets the handlers below sort the error by its type; without an error in
        // flight this would end the process. The regex_error handler must precede runtime_error,
        // its base, or the code would be lost.
        throw;
    } catch (const json::type_error& e) {
        // The library puts "[json.exception.type_error.<id>] " before the text again.
        std::string text = e.what();
        // Cuts the old prefix, since create() adds one: "[json.exception.type_error.302] type must
        // be string" continues from "type".
        const size_t head = text.find("] ");
        throw json::type_error::create(e.id, (head == std::string::npos ? text : text.substr(head + 2)) + at, nullptr);
    } catch (const std::regex_error& e) {
        throw LocatedRegexError(e.code(), std::string(e.what()) + at);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + at);
    }
}

// prefix: where the settings object sits ("" for the top level, else ending in "/").
LogConfig readSettings(const json& value, const LogConfig& defaults, const std::string& prefix,
                       const std::string& file) {
    LogConfig out;
    // Null gives empty settings, not the defaults, so even the level stays empty.
    if (value.is_null()) {
        return out;
    }
    // Names the place now being read, for the handlers below. It starts as the object itself, so
    // prefix "vantrel_qvctl/" gives "vantrel_qvctl", and moves on before each read.
    std::string key = prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1);
    try {
        if (!value.is_object()) {
            (void)value.at("level");  // the library's own type error for a non-object
        }
        key = prefix + "level";
        // Only an absent key inherits; a key present with null is a type error.
        out.level = value.contains("level") ? value.at("level").get<std::string>() : defaults.level;
        // Checked here, where the key and the file are known; the sink would refuse it
        // with the bare name.
        if (!out.level.empty()) (void)orvan::log::levelFromName(out.level);
        key = prefix + "log_format";
        out.log_format = value.contains("log_format") ? value.at("log_format").get<std::string>() : defaults.log_format;
        key = prefix + "stderr";
        out.stderr = value.contains("stderr") ? value.at("stderr").get<bool>() : defaults.stderr;
    } catch (const json::type_error&) {
        rethrowAt(key, file);
    } catch (const std::runtime_error&) {
        rethrowAt(key, file);
    }
    return out;
}

}  // namespace

std::string readCommandLine() {
    std::ifstream in("/proc/" + std::to_string(::getpid()) + "/cmdline", std::ios::binary);
    if (!in) {
        return std::string();
    }
    // Built from iterators, the string keeps the NULs between arguments, so an expression spanning
    // two arguments meets a NUL there, not a space.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

LogConfig selectLogConfig(const std::shared_ptr<properties::Props>& tree, const std::string& programKey,
                          const std::string& commandLine) {
    if (!tree) {
        return LogConfig();
    }
    const std::string file = properties::fileOf(*tree);
    LogConfig defaults;
    defaults.level = "INFO";
    const LogConfig top = readSettings(properties::get<json>(*tree, ""), defaults, "", file);
    // An empty key has to stop here: as a path it resolves to the whole document, which would then
    // be read as its own section.
    if (programKey.empty() || !properties::has(*tree, programKey)) {
        return top;
    }
    const json section = properties::get<json>(*tree, programKey, json());
    if (section.is_object()) {
        return readSettings(section, top, programKey + "/", file);
    }
    if (!section.is_array()) {
        return top;
    }
    // The first match wins, so order matters: with [{"regexp": "capture"}, {}], a command line
    // containing "Capture" takes element 0 and others take element 1. A bad expression after the
    // match is not noticed.
    for (size_t i = 0; i < section.size(); ++i) {
        const json& element = section[i];
        const std::string at = programKey + "/[" + std::to_string(i) + "]";
        std::string expression;
        try {
            if (!element.is_object()) {
                (void)element.at("regexp");  // the library's type error for a non-object
            }
            expression = element.value("regexp", std::string());
        } catch (const json::type_error&) {
            // A regexp of the wrong type is reported as "<key>/[0]/regexp", an element that is no
            // object as "<key>/[0]".
            rethrowAt(element.is_object() ? at + "/regexp" : at, file);
        }
        bool taken = expression.empty();
        if (!taken) {
            try {
                // Compiling and searching can both throw regex_error, so both stay inside the try.
                taken = std::regex_search(commandLine, std::regex(expression, std::regex::extended | std::regex::icase));
            } catch (const std::regex_error&) {
                rethrowAt(at + "/regexp", file);
            }
        }
        if (taken) {
            return readSettings(element, top, at + "/", file);
        }
    }
    return top;
}

std::vector<std::string> logFileKeys() {
    std::vector<std::string> keys = {"level", "stderr", "log_format"};
    for (const char* program : {"vantrel_qvctl", "qvctl_impl_com", "vantrel_plugin", "vantrel_capture"}) {
        // "regexp" is listed per program only, as the top level is never searched for one.
        for (const char* key : {"level", "stderr", "log_format", "regexp"}) {
            keys.push_back(std::string(program) + "/" + key);
        }
    }
    return keys;
}

LogConfig selectLogConfig(const std::shared_ptr<properties::Props>& tree, const std::string& programKey) {
    return selectLogConfig(tree, programKey, readCommandLine());
}

LogConfig loadLogConfig(const std::string& programKey) {
    return selectLogConfig(properties::createFromPath(utils::getConfigPath("vantrel_log.json")), programKey);
}

Logger::Logger(const LogConfig& config, Callback callback)
    : name_(config.name),
      level_(config.level),
      log_format_(config.log_format),
      stderr_(config.stderr),
      callback_(std::move(callback)) {
    if (!level_.empty()) {
        orvan::log::setLevel(level_);
    }
    pattern_ = log_format_.empty() ? std::string(orvan::log::kDefaultPattern) : log_format_;
    // Must stay last: once registered, log() may be called, and it needs the pattern and the other
    // members in place.
    registerSink();
}

// Leaving the registry in the body comes before the members are destroyed, so log() is not reached
// through it with a dead name or callback.
Logger::~Logger() { unregisterSink(); }

void Logger::setPattern(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(pattern_mutex_);
    pattern_ = pattern;
}

std::string Logger::getPattern() const {
    std::lock_guard<std::mutex> lock(pattern_mutex_);
    return pattern_;
}

void Logger::log(const orvan::log::LogEvent& event) {
    orvan::log::LogEvent named = event;
    named.name = name_;
    // Works on a copy taken under the lock, which is released before the callback or the write; a
    // callback may therefore call setPattern() without deadlock, and the change counts from the
    // next record.
    const std::string pattern = getPattern();
    if (callback_) {
        callback_(named, pattern);
        return;
    }
    // WARNING itself still goes to standard output unless stderr_ is set; only levels above it are
    // diverted.
    std::ostream& out = (event.level > orvan::log::WARNING || stderr_) ? std::cerr : std::cout;
    out << orvan::log::format(pattern, named) << '\n';
    out.flush();
}

}  // namespace logging
