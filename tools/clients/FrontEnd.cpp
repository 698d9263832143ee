#include "tools/clients/FrontEnd.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

namespace clients {

std::string defaultUrl(const std::string& backendName) {
    return "ipc:///tmp/orvan/vantrel/" + backendName + ".ipc";
}

orpc::Client connect(const std::string& url) { return orpc::Client(url, kTimeoutMs); }

namespace {

// Runs one of the standard library's conversions; its failure keeps the library's name
// ("stoi", "stof") in front and says which argument, with its text, did not convert.
template <typename Convert>
auto convertArgument(const char* name, const std::string& word, const char* what, const char* expected,
                     Convert convert) -> decltype(convert(word)) {
    try {
        return convert(word);
    } catch (const std::out_of_range&) {
        throw std::invalid_argument(std::string(name) + ": " + what + " '" + word + "' is out of the range of " +
                                    expected);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(std::string(name) + ": " + what + " '" + word + "' is not " + expected);
    }
}

}  // namespace

int32_t toInt(const std::string& word, const char* what) {
    return convertArgument("stoi", word, what, "a 32-bit integer", [](const std::string& w) { return std::stoi(w); });
}

float toFloat(const std::string& word, const char* what) {
    return convertArgument("stof", word, what, "a single-precision number",
                           [](const std::string& w) { return std::stof(w); });
}

void expectArgs(const Args& args, size_t count, const char* usage) {
    if (args.size() != count) {
        throw std::invalid_argument(usage);
    }
}

std::string arrayText(const char* array, size_t size) {
    const void* nul = std::memchr(array, '\0', size);
    return std::string(array, nul != nullptr ? static_cast<const char*>(nul) - array : size);
}

std::string compact(const nlohmann::json& object) { return object.dump(); }

nlohmann::json gainInfoJson(const gain_info_msg& info) {
    nlohmann::json j = {
        {"max_value", static_cast<double>(info.max_value)},
        {"min_value", static_cast<double>(info.min_value)},
        {"step_size", static_cast<double>(info.step_size)},
    };
    if (info.units[0] != '\0') {
        j["units"] = arrayText(info.units);
    }
    return j;
}

bool flagByte(const void* field) {
    unsigned char byte;
    std::memcpy(&byte, field, 1);
    return byte != 0;
}

int runClient(int argc, char** argv, const std::string& backendName, const Commands& commands) {
    CLI::App app("vantrel " + backendName + " backend client");
    std::vector<std::string> names;
    for (const auto& entry : commands) {
        names.push_back(entry.first);
    }
    std::string rpc;
    std::string url = defaultUrl(backendName);
    int interval_ms = 0;
    app.add_option("-r,--rpc", rpc, "Set RPC function")->required()->check(CLI::IsMember(names));
    app.add_option("-u,--url", url, "Set the URL for " + backendName + " API")->capture_default_str();
    app.add_option("-n", interval_ms, "Repeat command with given interval in milliseconds")->capture_default_str();
    // The methods with their arguments, which follow the options on the command line.
    std::string footer = "\nMethods (-r) and their arguments:\n";
    for (const auto& entry : commands) {
        footer += "  " + entry.first;
        if (entry.second.arguments[0] != '\0') {
            footer += std::string(" ") + entry.second.arguments;
        }
        footer += "\n";
    }
    app.footer(footer);
    // Words the command line does not know (plain words, also -5) are the command's
    // arguments.
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    try {
        const Args args = app.remaining();
        auto command = commands.find(rpc);
        if (command == commands.end()) {
            throw std::runtime_error("RPC " + rpc + " not found");
        }
        // Fixed slots from the first call on the monotonic clock: an overrun is followed
        // at once by the next call, no slot is skipped, and setting the wall clock
        // neither stalls nor bursts the loop.
        const auto interval = std::chrono::milliseconds(interval_ms);
        auto next = std::chrono::steady_clock::now() + interval;
        do {
            std::string text = command->second.handler(url, args);
            if (!text.empty()) {
                std::cout << orpc::printableText(text, true) << std::endl;
            }
            std::this_thread::sleep_until(next);
            next += interval;
        } while (interval_ms > 0);
    } catch (const PrintedFailure& e) {
        std::cout << orpc::printableText(e.what()) << std::endl;
        return 1;
    } catch (const orpc::ClientException& e) {
        // A server answers a method it does not have with that status and no text (the
        // reply is fixed at 8 bytes): the client says what it means.
        const std::string text = e.what();
        const bool noText = !text.empty() && text.back() == ' ';
        std::cerr << "ERROR " << orpc::printableText(text)
                  << (e.status == STATUS_UNIMPLEMENTED && noText
                          ? "(the server at the endpoint has no such method: it is not the " + backendName +
                                " service, or one of another version; -u names the endpoint)"
                          : std::string())
                  << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "ERROR " << orpc::printableText(e.what()) << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace clients
