/*
 * Turns a configured command into a Process and blocks until it has finished. Both functions keep
 * the child in an inner block: the status is fetched first, then the destructor waits for the
 * reader thread that fills the caller's strings. Only after that block is the captured output
 * complete and free to be read here.
 */
#include "common/utils/Exec.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/log/Log.h"
#include "common/utils/Process.h"

namespace utils {

namespace {

// Both forms run to the command's natural end, however long its output stays open.
constexpr std::chrono::milliseconds kNoBound{-1};

}  // namespace

int32_t execCommand(const std::string& command, std::string* output, ChildInput input) {
    ORVAN_LOG_TRACE("> " << command);
    Process::Options options;
    options.closeTimeout = kNoBound;
    // A stdin pipe is made only for Null; otherwise the child keeps the host's standard input.
    options.openStdin = input == ChildInput::Null;
    // Set even without an output string, because the handler's presence is what makes Process
    // create and drain the pipe.
    options.readStdout = [output](const char* bytes, std::size_t n) {
        if (output != nullptr) {
            output->append(bytes, n);
        }
    };
    int status = -1;
    {
        Process child(command, options);
        if (child.getId() <= 0) {
            ORVAN_LOG_ERROR("Failed to execute command: " << command);
            return -1;
        }
        // A pipe closed before the child reads gives it end of input at once.
        child.closeStdin();
        // The undecoded wait status: a command ending with exit 3 gives 768 here, while the script
        // form below gives 3.
        status = child.getRawStatus();
    }  // the destructor waits until the output has been read to its end
    if (output != nullptr) {
        ORVAN_LOG_TRACE("< " << *output);
    }
    if (status != 0) {
        ORVAN_LOG_ERROR("Error running cmd: " << command);
    }
    return status;
}

int32_t execCommand(const nlohmann::json& script, std::string* output, std::string* error,
                    const std::map<std::string, std::string>& env, const std::string& args,
                    ChildInput input) {
    int32_t status = -1;
    try {
        std::string command;
        Process::Environment variables;
        if (script.is_string()) {
            command = script.get<std::string>();
        } else if (script.is_object()) {
            // A missing or non-string "cmd" throws, and the handler at the end turns that into -1.
            command = script.at("cmd").get<std::string>();
            auto found = script.find("env");
            if (found != script.end() && found->is_object()) {
                for (auto it = found->begin(); it != found->end(); ++it) {
                    // Values that are not strings are passed as their JSON text, so 5 becomes "5"
                    // and true becomes "true".
                    variables[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
                }
            }
        } else {
            throw std::runtime_error("Wrong JSON type");
        }
        // Applied after the script's own variables so that the caller's value replaces one of the
        // same name.
        for (const auto& [name, value] : env) {
            variables[name] = value;
        }
        if (command.empty()) {
            ORVAN_LOG_WARNING("No script defined");
            return -1;
        }
        ORVAN_LOG_DEBUG("Running '" << command << "'");
        if (!args.empty()) {
            command += " " + args;
        }

        // Lives outside the child's block because the handlers refer to it until the reader thread
        // has been joined.
        std::mutex append_mutex;
        auto appender = [&append_mutex](std::string* target) {
            return [&append_mutex, target](const char* bytes, std::size_t n) {
                if (target != nullptr) {
                    std::lock_guard<std::mutex> lock(append_mutex);
                    target->append(bytes, n);
                }
            };
        };
        Process::Options options;
        options.readStdout = appender(output);
        options.readStderr = appender(error);
        // Set even when the map is empty, which gives the child an empty environment instead of
        // the host's.
        options.environment = std::move(variables);
        options.closeTimeout = kNoBound;
        options.openStdin = input == ChildInput::Null;
        {
            Process child(command, options);
            child.closeStdin();
            if (child.getId() > 0) {
                // If the child did not start, status keeps its initial -1.
                status = child.getExitStatus();
            }
        }  // the destructor waits until both streams have been read to their end
        if (status != 0) {
            ORVAN_LOG_ERROR("Script returned " << status);
        }
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        return -1;
    }
    return status;
}

}  // namespace utils
