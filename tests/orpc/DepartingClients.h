// Clients that leave a server the way real ones do, for the tests of what a server keeps
// when they are gone: processes of departing_peer that time out after 1 to 3 ms for a
// few dozen calls and exit (several at once), and one at a time that calls a method and
// is killed (SIGKILL) at a random point of its life: while it starts, dials, negotiates,
// sends or waits.
//
// Also the probes of a server process's resources (open descriptors, threads), and the
// length of such a run.
//
// Header only; the peer's path comes from the build (ORPC_DEPARTING_PEER).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Emulator.h"

extern char** environ;

namespace orpctest {

inline int countEntries(const std::string& directory) {
    std::error_code error;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        ++n;
    }
    return n;
}
// How long a test of departing clients runs: the suite's own bound, or
// VANTREL_DEPARTURES_SECONDS (a whole number of seconds) for a longer run by hand.
inline std::chrono::seconds departuresDuration(std::chrono::seconds suite) {
    const char* value = std::getenv("VANTREL_DEPARTURES_SECONDS");
    if (value == nullptr || *value == '\0') return suite;
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    return *end == '\0' && seconds > 0 ? std::chrono::seconds(seconds) : suite;
}

inline int openDescriptors(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }
inline int threadsOf(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

// Waits until every thread of pid is stopped (state T or t), at most `limit`. kill()
// returns before a SIGSTOP has taken effect: until the thread that takes the signal
// runs, the others go on (on a loaded machine for milliseconds), and a server may still
// accept, negotiate and read a request in that time.
inline bool waitStopped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto end = std::chrono::steady_clock::now() + limit;;) {
        bool all = true;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(tasks, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::ifstream stat(it->path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command's closing parenthesis.
            const size_t at = line.rfind(')');
            const char state = at != std::string::npos && at + 2 < line.size() ? line[at + 2] : '?';
            if (state != 'T' && state != 't') all = false;
        }
        if (error) return false;
        if (all) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class DepartingClients {
public:
    // timeoutMethods: what the clients that time out call; killedMethod: what the killed
    // one calls (something that takes a while, so that most kills land inside the call).
    DepartingClients(std::string url, std::vector<std::string> timeoutMethods, std::string killedMethod,
                     int concurrent = 8, unsigned seed = std::random_device{}())
        : url_(std::move(url)), methods_(std::move(timeoutMethods)), killed_method_(std::move(killedMethod)),
          concurrent_(concurrent), random_(seed), seed_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    ~DepartingClients() { stop(); }
    DepartingClients(const DepartingClients&) = delete;
    DepartingClients& operator=(const DepartingClients&) = delete;

    // Ends the spawning and waits for every child still running (the killed one is
    // killed at once).
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int exited() const { return exited_.load(); }
    int killed() const { return killed_.load(); }
    unsigned seed() const { return seed_; }

private:
    static pid_t spawn(const std::vector<std::string>& args) {
        std::vector<std::string> words = testsupport::emulatorWords();
        words.push_back(ORPC_DEPARTING_PEER);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        return pid;
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        std::vector<pid_t> leaving;
        pid_t victim = -1;
        Clock::time_point kill_at;
        unsigned next_seed = seed_;
        while (true) {
            for (auto it = leaving.begin(); it != leaving.end();) {
                int status = 0;
                if (waitpid(*it, &status, WNOHANG) == *it) {
                    ++exited_;
                    it = leaving.erase(it);
                } else {
                    ++it;
                }
            }
            if (victim > 0 && (stopping_ || Clock::now() >= kill_at)) {
                ::kill(victim, SIGKILL);
                int status = 0;
                waitpid(victim, &status, 0);
                ++killed_;
                victim = -1;
            }
            if (stopping_) break;
            while (static_cast<int>(leaving.size()) < concurrent_) {
                std::vector<std::string> args{"timeouts", url_, std::to_string(next_seed++)};
                args.insert(args.end(), methods_.begin(), methods_.end());
                const pid_t pid = spawn(args);
                if (pid <= 0) break;
                leaving.push_back(pid);
            }
            if (victim <= 0) {
                victim = spawn({"call", url_, killed_method_, "5000"});
                kill_at = Clock::now() + std::chrono::milliseconds(random_() % 400);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (pid_t pid : leaving) {
            int status = 0;
            waitpid(pid, &status, 0);
            ++exited_;
        }
    }

    const std::string url_;
    const std::vector<std::string> methods_;
    const std::string killed_method_;
    const int concurrent_;
    std::mt19937 random_;
    const unsigned seed_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> exited_{0};
    std::atomic<int> killed_{0};
    std::thread thread_;
};

}  // namespace orpctest
