// A stand-in for the notification back-end: serves the two notices the daemons send on
// an orpc endpoint, writes one line per request (time, method, record) to standard
// output, and can answer with a negative status or late, for tests of the senders.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/utils/Signals.h"
#include "orpc/Messages.h"
#include "orpc/Server.h"

namespace {

// Both handlers pass the request's fields, formatted as a braced record, to answer, which logs
// them and then delays or refuses. The handlers capture `this`, so the object must outlive any
// running request.
class NotificationBackend : public orpc::Server {
public:
    NotificationBackend(const std::string& url, int status, int delayMs)
        : orpc::Server(url), status_(status), delay_ms_(delayMs) {
        setHandlerWithArg<notification_change_msg>("vantrel_notification_change_set",
                                                   [this](const notification_change_msg& m) {
                                                       answer("vantrel_notification_change_set",
                                                              "{" + std::to_string(m.change) + "}");
                                                   });
        setHandlerWithArg<notification_sample_rate_updated>(
            "vantrel_notification_sample_rate_updated", [this](const notification_sample_rate_updated& m) {
                // Fields 0, 48000 and 44100 are logged as "{0,48000,44100}".
                answer("vantrel_notification_sample_rate_updated",
                       "{" + std::to_string(m.reserved) + "," + std::to_string(m.sample_rate) + "," +
                           std::to_string(m.stimuli_sample_rate) + "}");
            });
    }
    // Stops the server before the members go, since a running handler still uses out_mutex_ and
    // the two settings.
    ~NotificationBackend() { stop(); }

private:
    // The line is written before the delay and the refusal, so a refused request is logged too and
    // its stamp tells when it was handled, not when it was answered.
    void answer(const std::string& method, const std::string& record) {
        {
            const auto now = std::chrono::system_clock::now();
            const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
            // The remainder gives the part of the stamp below one second: 1500 ms since the epoch
            // leaves 500.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
            std::tm tm{};
            gmtime_r(&seconds, &tm);
            char stamp[32];
            std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &tm);
            // Held for the output only and released before the sleep, so delayed answers do not
            // wait for each other.
            std::lock_guard<std::mutex> lock(out_mutex_);
            std::printf("%s.%03d %s %s\n", stamp, int(ms), method.c_str(), record.c_str());
            std::fflush(stdout);
        }
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        if (status_ < 0) throw orpc::ServerException(status_, "refused by the stand-in");
    }

    int status_;
    int delay_ms_;
    std::mutex out_mutex_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Notification back-end stand-in");
    std::string url = "ipc:///tmp/orvan/vantrel/notification.ipc";
    int status = 0;
    int delayMs = 0;
    app.add_option("--url", url, "Endpoint to serve");
    app.add_option("--status", status, "Status of every answer (negative: refuse)");
    app.add_option("--delay-ms", delayMs, "Answer this many milliseconds late");
    CLI11_PARSE(app, argc, argv);
    utils::setupSignalHandlers();
    orpc_server_init();
    int rc = 0;
    try {
        NotificationBackend backend(url, status, delayMs);
        backend.startServer();
        // Printed after the server has started and flushed at once, so a caller reading a pipe can
        // wait for this line before sending.
        std::printf("serving %s\n", url.c_str());
        std::fflush(stdout);
        utils::waitForStop();
    } catch (const std::exception& e) {
        std::cerr << "FATAL: " << e.what() << std::endl;
        rc = 1;
    }
    // Reached after success and failure alike; the backend has already been destroyed at the end
    // of the try block.
    orpc_server_fini();
    return rc;
}
