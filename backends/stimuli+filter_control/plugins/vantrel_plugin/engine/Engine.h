// The program vantrel_plugin: normal mode (the JSON-RPC request loop on standard input
// and output over the request handler), the device listing (-L) and the two service
// subcommands for people working on a device: REST (text requests straight to the
// framework's request node) and EVENTS (the framework's event records).
//
// What you may rely on:
// - In normal mode standard output carries framed replies and nothing else; every log
//   line goes to standard error.
// - A failure ends the program with "FATAL: <text>" on the error stream and status 1; a
//   command-line error with CLI11's own code (0 for a help request).
// - runEngine may run several times in one process (tests): the logger is created once,
//   with the settings of the first run that needs one.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

struct EngineSetup {
    // Requests in, framed replies out (normal mode and EVENTS).
    FILE* input = stdin;
    FILE* replies = stdout;
    // The listing, the REST echo, CLI11's help (out); event records, FATAL lines (err).
    std::ostream* out = nullptr;  // null: std::cout
    std::ostream* err = nullptr;  // null: std::cerr
    std::string eventNode = "/dev/af-event";
};

int runEngine(int argc, const char* const* argv, const EngineSetup& setup = EngineSetup());

// One REST request: "$1".."$9" in the command take the extra arguments, the command is
// split into URL, property and (PUT) value, "> <method> <command>" is echoed and the
// reply follows "< ". Throws for a bad method or command and the node's failures.
void runRestRequest(const std::string& method, const std::string& command, const std::vector<std::string>& extras,
                    const std::string& node, std::ostream& out);
// The two-word lines of the file, in order, until the first failure (thrown).
void runRestFile(const std::string& file, const std::vector<std::string>& extras, const std::string& node,
                 std::ostream& out);
