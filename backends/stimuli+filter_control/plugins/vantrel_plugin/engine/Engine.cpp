/*
 * Runs one invocation of the plugin engine: it reads the property tree, parses the command line,
 * and then lists devices, sends REST requests, prints events or serves requests over a stdio
 * dispatch loop. The logger is made only after parsing, because the level option changes its
 * configuration. REST requests, whether given directly or read from a file, go through the same
 * substitution and splitting before a connection is opened. Standard exceptions from any mode end
 * in one place, as a FATAL line on the error stream and a non-zero status.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Engine.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/config/EngineConfig.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/RpcHandler.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/X7mCom.h"
#include "common/ConfigKeys.h"
#include "common/Logging.h"
#include "common/Paths.h"
#include "common/Properties.h"
#include "common/log/Log.h"
#include "common/utils/DispatchLoop.h"
#include "oaudio/oaudio.h"

namespace {

constexpr size_t kMaxFrame = 65536;
// fgets keeps one byte for the terminator, so one read holds at most 1023 characters, newline
// included.
constexpr size_t kLineBuffer = 1024;

// Logging from the destructor gives the line on a normal return and on an exception alike. In
// runEngine it is declared before the handler, so the handler is gone by the time the line is
// written.
class ShutdownLine {
public:
    explicit ShutdownLine(std::string name) : name_(std::move(name)) {}
    ~ShutdownLine() { ORVAN_LOG_INFO(name_ << " shutdown"); }

private:
    std::string name_;
};

// Uses the level in force as the level of the line, so that the threshold lets it through. The
// text goes in as an argument of "%s", so percent signs in it are not read as formats.
void logAtCurrentLevel(const std::string& text) {
    const int level = orvan::log::getLevel();
    // OFF would pass no line at all; FATAL is the highest level a line can have.
    orvan::log::log(level > orvan::log::FATAL ? orvan::log::FATAL : level, __FILE__, __LINE__, __func__, "%s",
                    text.c_str());
}

// The static is built on the first call; a later call in the same process returns that logger and
// ignores its config.
logging::Logger& processLogger(const logging::LogConfig& config) {
    static logging::Logger logger(config);
    return logger;
}

// The dispatch loop answers every request with an empty string and serves to keep the event reader
// alive until the loop returns. The mutex keeps a record and its newline together should callbacks
// overlap, and is declared first so that it outlives the reader.
void runEvents(const EngineSetup& setup, std::ostream& err) {
    std::mutex mutex;
    x7m::ComReadOnly events(setup.eventNode, [&err, &mutex](const std::string& record) {
        std::lock_guard<std::mutex> lock(mutex);
        err << record << "\n" << std::flush;
    });
    utils::do_dispatch_loop([](const char*, unsigned long) { return std::string(); }, kMaxFrame, setup.input,
                            setup.replies);
}

}  // namespace

// For example, PUT with "/mix/$1/level=$2" and the extras 3 and 7 becomes "/mix/3/level=7", which
// splits into URL "/mix/3", property "level" and value "7". Too few extras or a text that does not
// split throws before anything is sent.
void runRestRequest(const std::string& method, const std::string& command, const std::vector<std::string>& extras,
                    const std::string& node, std::ostream& out) {
    ORVAN_LOG_TRACE("Command  = " << command);
    std::string substituted = command;
    static const std::regex argument("(\\$[1-9])");
    for (auto it = std::sregex_iterator(command.begin(), command.end(), argument); it != std::sregex_iterator(); ++it) {
        const std::string token = it->str();
        const size_t n = static_cast<size_t>(token[1] - '0');
        if (n > extras.size()) {
            throw std::runtime_error("Not enough arguments supplied on command line");
        }
        // The iterator walks the untouched command while the copy changes, so its positions stay
        // valid. A token used twice matches twice, and each match replaces one occurrence.
        const size_t at = substituted.find(token);
        if (at != std::string::npos) {
            substituted.replace(at, token.size(), extras[n - 1]);
        }
    }
    const x7m::Method requestMethod = x7m::methodFromString(method);
    static const std::regex plain("(.+)[&|/]([a-z_]+)");
    static const std::regex withValue("(.+)[&|/]([a-z_]+)=(.+)");
    std::smatch parts;
    // The whole text must match, and the greedy first group puts the split at the last usable
    // separator. Only PUT takes "=value"; for the other methods the property must end the text in
    // lower-case letters or underscores, so "/a/level2" is refused.
    if (!std::regex_match(substituted, parts, requestMethod == x7m::PUT ? withValue : plain)) {
        throw std::runtime_error("Failed to match command regexp");
    }
    const std::string url = parts[1].str();
    const std::string property = parts[2].str();
    const std::string value = requestMethod == x7m::PUT ? parts[3].str() : std::string();
    ORVAN_LOG_TRACE("URL      = " << url);
    ORVAN_LOG_TRACE("Property = " << property);
    if (requestMethod == x7m::PUT) {
        ORVAN_LOG_TRACE("Value    = " << value);
    }
    out << "> " << method << " " << substituted << "\n";
    x7m::Com connection(node);
    // Flushed before the request, so the prompt is visible while the reply is awaited.
    out << "< " << std::flush;
    const std::string reply = connection.request(requestMethod, url, property, value);
    out << reply << "\n" << std::flush;
}

// Sends the lines in order; a request that throws ends the run, and the remaining lines are not
// sent.
void runRestFile(const std::string& file, const std::vector<std::string>& extras, const std::string& node,
                 std::ostream& out) {
    FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) {
        throw std::runtime_error("Could not open file '" + file + "'");
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, &std::fclose);
    char line[kLineBuffer];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        const size_t length = std::strlen(line);
        // A line the buffer cannot hold is used as far as it goes and ends the file; one
        // that fills it exactly is whole when its newline (or the end) comes next.
        bool cut = false;
        if (length == sizeof line - 1 && line[length - 1] != '\n') {
            // Taking the newline here keeps the next fgets from returning it as an empty line. Any
            // other character may be lost, since reading then stops.
            const int next = std::fgetc(in);
            cut = next != '\n' && next != EOF;
        }
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;) {
            parts.push_back(word);
        }
        // Blank lines and lines of any other word count are skipped. Extras are substituted after
        // this split, so they may contain spaces.
        if (parts.size() == 2) {
            runRestRequest(parts[0], parts[1], extras, node, out);
        }
        if (cut) {
            break;
        }
    }
}

int runEngine(int argc, const char* const* argv, const EngineSetup& setup) {
    std::ostream& out = setup.out != nullptr ? *setup.out : std::cout;
    std::ostream& err = setup.err != nullptr ? *setup.err : std::cerr;
    // Declared outside the try block because the parse error handler needs it for the exit code.
    CLI::App app{"vantrel_plugin"};
    try {
        const auto props = properties::createFromPath(utils::getConfigPath("vantrel_plugin.json"));
        logging::LogConfig config = logging::loadLogConfig("vantrel_plugin");
        config.name = "plugin";
        config.stderr = true;
        app.allow_extras();

        bool listDevices = false;
        std::string level;
        app.add_flag("-L, --devs", listDevices, "List the available devices.");
        app.add_option("-l,--log-level ", level, "Log level.")
            ->check(CLI::IsMember({"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"}))
            ->default_str("ERROR");
        std::string method;
        std::string command;
        CLI::App* rest = app.add_subcommand("REST", "Use REST API directly");
        rest->fallthrough();
        rest->positionals_at_end();
        CLI::Option_group* group = rest->add_option_group("rest");
        group->add_option("Method", method, "x7m method")
            ->required()
            ->check(CLI::IsMember({"GET", "PUT", "POST", "FILE"}));
        group->add_option("Command", command, "Command or file (if FILE given)")->required();
        CLI::App* events = app.add_subcommand("EVENTS", "Read ZQ events");
        events->fallthrough();
        events->positionals_at_end();

        app.parse(argc, argv);

        if (listDevices) {
            for (const auto& device : oaudio::getDevices()) {
                out << "Device: " << device.name << ", #in/#out=" << device.numInputs << "/" << device.numOutputs
                    << "\n"
                    << std::flush;
            }
            return 0;
        }
        if (!level.empty()) {
            // The log core knows no "WARN"; the option has always meant WARNING.
            config.level = level == "WARN" ? "WARNING" : level;
        }
        processLogger(config);
        // Arguments the parser did not recognise, those after a subcommand included, become the
        // values for $1 to $9.
        const std::vector<std::string> extras = app.remaining(true);

        if (rest->parsed()) {
            if (!properties::has(*props, "x7m")) {
                throw std::runtime_error("REST subcommand only valid when using x7M framework");
            }
            const std::string node = properties::get<std::string>(*props, "x7m/pppDevice");
            if (method == "FILE") {
                runRestFile(command, extras, node, out);
            } else {
                runRestRequest(method, command, extras, node, out);
            }
            return 0;
        }
        if (events->parsed()) {
            runEvents(setup, err);
            return 0;
        }

        ShutdownLine shutdown(app.get_name());
        logAtCurrentLevel("Log level set to " + config.level);
        // Warnings come first because the check throws at the first mistake, which would otherwise
        // hide them.
        plugin::warnEngineConfiguration(*props);
        plugin::checkEngineConfiguration(*props);
        RpcHandler::Options options;
        options.x7m.eventNode = setup.eventNode;
        auto handler = std::make_shared<RpcHandler>(props, options);
        ORVAN_LOG_INFO("Stdio dispatch loop started");
        utils::do_dispatch_loop(
            [&handler](const char* request, unsigned long length) { return handler->dispatch(request, length); },
            kMaxFrame, setup.input, setup.replies);
        ORVAN_LOG_INFO("Dispatch loop stopped");
        handler.reset();
        return 0;
    } catch (const CLI::ParseError& e) {
        // ParseError is itself a std::exception, so it must be caught ahead of the general handler
        // to keep the parser's own exit code.
        err << "FATAL: " << e.what() << "\n" << std::flush;
        return app.exit(e, out, err);
    } catch (const std::exception& e) {
        err << "FATAL: " << e.what() << "\n" << std::flush;
        return 1;
    }
}
