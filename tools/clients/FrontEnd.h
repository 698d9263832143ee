// The front end shared by the four back-end command-line clients: the command line,
// the choice of a command from the client's table, the optional repetition on a fixed
// schedule, printing of results and "ERROR " reporting.
//
// What you may rely on:
// - A handler is a plain function (url, arguments) -> text to print (possibly empty);
//   it reports a failure by throwing a std::exception whose text is the message.
// - Each handler call opens its own connection (connect()) and closes it on return.
// - Standard output carries only results (and progress dots); standard error only
//   failures.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orpc/Client.h"
#include "orpc/Messages.h"

namespace clients {

using Args = std::vector<std::string>;
using Handler = std::string (*)(const std::string& url, const Args& args);
// One entry of a client's table: the handler and its arguments as --help lists them
// (empty for a command that takes none).
struct Command {
    Handler handler;
    const char* arguments;
};
using Commands = std::map<std::string, Command>;

// "ipc:///tmp/orvan/vantrel/" + name + ".ipc"
std::string defaultUrl(const std::string& backendName);

// The whole program: parses the command line, runs the command (repeatedly with a
// positive -n) and returns the process's exit status.
int runClient(int argc, char** argv, const std::string& backendName, const Commands& commands);

// A failure whose text belongs on standard output (after progress already printed
// there); the program still exits with status 1.
class PrintedFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The receive time-out of every client call, in ms.
constexpr int kTimeoutMs = 2000;

// One connection for one call.
orpc::Client connect(const std::string& url);

// Base-10 int32 from the start of the word ("12abc" gives 12). A word that is no number
// or out of range throws std::invalid_argument "stoi: " followed by what names the
// argument (e.g. "channel index"), its text and why.
int32_t toInt(const std::string& word, const char* what);
// Single-precision float from the start of the word; fails as toInt, with "stof: ".
float toFloat(const std::string& word, const char* what);

// Throws std::invalid_argument(usage) unless args has exactly count words.
void expectArgs(const Args& args, size_t count, const char* usage);

// Text of a char array: up to its first NUL, at most size bytes.
std::string arrayText(const char* array, size_t size);
template <size_t N>
std::string arrayText(const char (&array)[N]) {
    return arrayText(array, N);
}

// Compact text with sorted keys; invalid UTF-8 in a string throws the JSON library's
// error.
std::string compact(const nlohmann::json& object);

// The gain-range object every client prints alike: "units" only when not empty.
nlohmann::json gainInfoJson(const gain_info_msg& info);

// A record's flag byte as JSON true/false, read as a byte so that any value is defined.
bool flagByte(const void* field);

}  // namespace clients
