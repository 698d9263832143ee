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

LogConfig readSettings(const json& value, const LogConfig& defaults) {
    LogConfig out;
    if (value.is_null()) {
        return out;
    }
    if (!value.is_object()) {
        (void)value.at("level");  // the library's own type error for a non-object
    }
    out.level = value.contains("level") ? value.at("level").get<std::string>() : defaults.level;
    out.log_format = value.contains("log_format") ? value.at("log_format").get<std::string>() : defaults.log_format;
    out.stderr = value.contains("stderr") ? value.at("stderr").get<bool>() : defaults.stderr;
    return out;
}

}  // namespace

std::string readCommandLine() {
    std::ifstream in("/proc/" + std::to_string(::getpid()) + "/cmdline", std::ios::binary);
    if (!in) {
        return std::string();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

LogConfig selectLogConfig(const std::shared_ptr<properties::Props>& tree, const std::string& programKey,
                          const std::string& commandLine) {
    if (!tree) {
        return LogConfig();
    }
    LogConfig defaults;
    defaults.level = "INFO";
    const LogConfig top = readSettings(properties::get<json>(*tree, ""), defaults);
    if (programKey.empty() || !properties::has(*tree, programKey)) {
        return top;
    }
    const json section = properties::get<json>(*tree, programKey, json());
    if (section.is_object()) {
        return readSettings(section, top);
    }
    if (!section.is_array()) {
        return top;
    }
    for (const json& element : section) {
        if (!element.is_object()) {
            (void)element.at("regexp");  // the library's type error for a non-object
        }
        const std::string expression = element.value("regexp", std::string());
        if (expression.empty() ||
            std::regex_search(commandLine, std::regex(expression, std::regex::extended | std::regex::icase))) {
            return readSettings(element, top);
        }
    }
    return top;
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
    registerSink();
}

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
    const std::string pattern = getPattern();
    if (callback_) {
        callback_(named, pattern);
        return;
    }
    std::ostream& out = (event.level > orvan::log::WARNING || stderr_) ? std::cerr : std::cout;
    out << orvan::log::format(pattern, named) << '\n';
    out.flush();
}

}  // namespace logging
