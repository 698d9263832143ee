#include "ClientHarness.h"

#include "common/utils/Process.h"
#include "tests/support/Emulator.h"
#include "tests/support/TimeScale.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace clienttest {

namespace fs = std::filesystem;

namespace {

// Wraps the argument in single quotes so a shell takes it literally. A single quote can't appear
// inside such a string, so each one closes it, adds an escaped quote and reopens it: a'b becomes
// 'a'\''b'.
std::string quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

utils::Process::Environment cleanEnvironment(const fs::path& portFile) {
    static const char* const proxies[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                          "grpc_proxy", "all_proxy",   "ALL_PROXY"};
    utils::Process::Environment env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // Splits at the first '=' only, so A=b=c gives the name A and the value b=c.
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : proxies) {
        env.erase(name);
    }
    // Set after the copy, so these replace inherited values and loopback traffic bypasses proxies.
    env["no_proxy"] = "127.0.0.1,localhost";
    env["NO_PROXY"] = "127.0.0.1,localhost";
    if (!portFile.empty()) {
        env["VANTREL_ENDPOINT_PORT_FILE"] = portFile.string();
    }
    return env;
}

}  // namespace

StandInServer::StandInServer(const nlohmann::json& config)
    : portFile_(dir_.path() / "port"), log_(dir_.path() / "requests.jsonl") {
    std::string command = quote(VANTREL_ENDPOINT_PYTHON) + " " +
                          quote(std::string(VANTREL_ENDPOINT_SERVER_DIR) + "/endpoint_server.py") +
                          " --stubs " + quote(VANTREL_ENDPOINT_SERVER_STUBS) + " --port-file " +
                          quote(portFile_.string()) + " --log " + quote(log_.string());
    // Only a null config omits the option; an empty JSON object is still written and passed.
    if (!config.is_null()) {
        command += " --config " + quote(dir_.write("config.json", config.dump()).string());
    }
    utils::Process::Options options;
    options.environment = cleanEnvironment({});
    process_ = std::make_unique<utils::Process>(command, options);
    // A Python start on a loaded machine: the test's own wait, so it scales.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(20));
    while (!fs::exists(portFile_)) {
        int status;
        if (process_->tryGetExitStatus(status)) {
            // ADD_FAILURE records the failure without throwing, so construction completes with
            // port_ not assigned here, and the destructor still runs.
            ADD_FAILURE() << "stand-in server exited with status " << status;
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "stand-in server did not report its port";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(testsupport::readFile(portFile_));
}

StandInServer::~StandInServer() {
    // Asks for a normal exit first and polls for up to five seconds; after that the process is
    // killed and its status collected.
    process_->signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    while (!process_->tryGetExitStatus(status)) {
        if (std::chrono::steady_clock::now() > deadline) {
            process_->kill(true);
            process_->getExitStatus();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads the whole log again on each call, in file order. A log that can't be opened gives an empty
// list, and a line that isn't valid JSON makes parse throw.
std::vector<nlohmann::json> StandInServer::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

Result runClient(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& portFile) {
    std::string command = testsupport::emulatorPrefix() + quote(VANTREL_CLIENT_BIN);
    for (const auto& arg : args) {
        command += " " + quote(arg);
    }
    Result result;
    // The output callbacks hold references to this mutex and to result, so both are declared
    // outside the block that owns the process.
    std::mutex mutex;
    utils::Process::Options options;
    options.workingDirectory = cwd.string();
    options.environment = cleanEnvironment(portFile);
    options.readStdout = [&](const char* bytes, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        result.out.append(bytes, n);
    };
    options.readStderr = [&](const char* bytes, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        result.err.append(bytes, n);
    };
    const auto start = std::chrono::steady_clock::now();
    {
        utils::Process process(command, options);
        result.status = process.getExitStatus();
        // Output can still be arriving after the exit status is known, so this gives the readers a
        // bounded time to finish.
        process.waitForOutput(testsupport::scaled(std::chrono::seconds(10)));
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::lock_guard<std::mutex> lock(mutex);
    return result;
}

void installVantrel(const fs::path& dir) {
    fs::copy_file(std::string(VANTREL_ENDPOINT_SERVER_DIR) + "/vantrel", dir / "vantrel",
                  fs::copy_options::overwrite_existing);
    fs::permissions(dir / "vantrel", fs::perms::owner_all, fs::perm_options::add);
}

void writeVantrel(const fs::path& dir, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before its permissions change.
    std::ofstream(dir / "vantrel") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / "vantrel", fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace clienttest
