// Running configured shell commands and scripts to their end.
//
// What you may rely on: each call blocks until the command has ended and its output
// has been read to the end (no time limit); calls share nothing, so several threads
// may run commands at once. Output is appended to the given strings, never cleared;
// when no string is given the output is still read and discarded, so a talkative
// child never dies of a broken pipe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace utils {

// Where a child's standard input comes from. Inherit keeps the host's (the default);
// Null gives the child an input that is at its end from the start, for hosts whose own
// standard input is a request stream no command may take bytes from.
enum class ChildInput { Inherit, Null };

// Runs the command line through /bin/sh in the caller's environment, directory,
// standard input (unless `input` says otherwise) and standard error, capturing standard output. Returns the wait
// status (0 for success, the exit code times 256, the raw status for a signal), or -1
// when the command cannot be started.
int32_t execCommand(const std::string& command, std::string* output,
                    ChildInput input = ChildInput::Inherit);

// Runs a script: a command-line string, or {"cmd": "...", "env": {...}}. The child's
// environment is exactly the script's "env" merged with `env` (whose values win); it
// inherits standard input (unless `input` says otherwise) and the working directory, runs in its own process group,
// and has standard output and standard error captured. Non-empty `args` are appended
// after one space. Returns the exit code, the raw status when a signal ended it, or
// -1 (an empty command, a script of another JSON type, a failure to start).
int32_t execCommand(const nlohmann::json& script, std::string* output, std::string* error,
                    const std::map<std::string, std::string>& env, const std::string& args,
                    ChildInput input = ChildInput::Inherit);

}  // namespace utils
