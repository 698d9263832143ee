// Runs vantrel_client and the stand-in endpoint server (sim/endpoint_server) for
// the client's tests. Every child gets the test's environment without proxy
// settings, so no proxy can divert a loopback call.
#pragma once

#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace utils {
class Process;
}

namespace clienttest {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// The stand-in server, listening on 127.0.0.1 until destroyed.
class StandInServer {
public:
    // config: the server's --config document, or null for none.
    explicit StandInServer(const nlohmann::json& config = nullptr);
    ~StandInServer();

    int port() const { return port_; }
    const std::filesystem::path& portFile() const { return portFile_; }
    // Every request logged so far, oldest first.
    std::vector<nlohmann::json> requests() const;

private:
    testsupport::TempDir dir_;
    std::filesystem::path portFile_;
    std::filesystem::path log_;
    std::unique_ptr<utils::Process> process_;
    int port_ = 0;
};

// Runs the client with args in cwd; portFile goes to the discovery stand-in.
Result runClient(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const std::filesystem::path& portFile = {});

// Copies the discovery stand-in into dir as ./vantrel.
void installVantrel(const std::filesystem::path& dir);
// Writes an executable ./vantrel into dir with the given shell body.
void writeVantrel(const std::filesystem::path& dir, const std::string& body);

}  // namespace clienttest
