// vantrel_qvctl: the control daemon (no subcommand) or, with `cli`, one request to the
// command-line endpoint of a running daemon.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/ConfigKeys.h"
#include "common/Logging.h"
#include "common/Paths.h"
#include "common/Properties.h"
#include "common/log/Log.h"
#include "common/utils/Signals.h"
#include "orpc/Client.h"
#include "orpc/ServerCore.h"
#include "qvctl_impl/qvctl.h"
#include "qvdsp_rt/qvdsp.h"
#include "vantrel_qvctl/CliEndpoint.h"
#include "vantrel_qvctl/HandlerFactory.h"
#include "vantrel_qvctl/InstanceLock.h"
#include "vantrel_qvctl/LogBridges.h"
#include "vantrel_qvctl/RpcHandler.h"
#include "vantrel_qvctl/TaskLoop.h"

namespace {

// Written however the daemon's scope is left, a failure included.
struct ShutdownLine {
    std::string program;
    ~ShutdownLine() { ORVAN_LOG_INFO(program << " shutdown"); }
};

// From the stop signal on, no call waits on the engine (nor, through it, on the DSP host):
// a handler or task waiting on one fails at once with the library's "going down", so the
// stop that follows is never held up by a peer that stalls. The main thread's task loop
// notices the signal by itself; this thread only cuts the waits short.
class StopWatch {
public:
    StopWatch()
        : thread_([this] {
              while (!done_.load() && !utils::isStopped()) std::this_thread::sleep_for(kPoll);
              if (!utils::isStopped()) return;
              ORVAN_LOG_INFO("Stop signal received, calls to the engine fail from now on");
              qvctl_lib_going_down();
          }) {}
    ~StopWatch() {
        done_.store(true);
        thread_.join();
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

private:
    static constexpr std::chrono::milliseconds kPoll{10};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

logging::Logger& processLogger(const logging::LogConfig& config) {
    static logging::Logger logger(config);
    return logger;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("vantrel_qvctl");
    std::string level;
    std::string configOption;
    vantrel_qvctl_cli::do_update_data update{};
    bool reload = false;
    bool shutdown = false;
    app.add_option("-l,--log-level", level, "Log level.")
        ->check(CLI::IsMember({"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"}))
        ->default_str("ERROR");
    auto* configPathOption =
        app.add_option("-c,--config-path", configOption, "Sets an optional configuration path for the qvctl_impl library.");
    auto* cli = app.add_subcommand("cli", "Controlling a running instance");
    auto* sampleRate = cli->add_option("--sample-rate", update.sample_rate, "Update samplerate");
    auto* blockSize = cli->add_option("--block-size", update.block_size, "Update block size");
    auto* reloadFlag = cli->add_flag("--reload", reload, "Reload configuration and restart running server");
    reloadFlag->excludes(sampleRate)->excludes(blockSize);
    cli->add_flag("--shutdown", shutdown, "Shut down running server")
        ->excludes(sampleRate)
        ->excludes(blockSize)
        ->excludes(reloadFlag);

    orpc_server_init();
    int status = 0;
    try {
        logging::LogConfig config = logging::loadLogConfig("vantrel_qvctl");
        config.name = "qvctl";
        processLogger(config);
        utils::setupSignalHandlers();
        qvdsp_set_log_callback(&qvdsp_log_callback_impl, nullptr);
        qvdsp_lib_init(nullptr);

        auto systemProps = properties::createFromPath(utils::getConfigPath("vantrel.json"));
        auto daemonProps = properties::createFromPath(utils::getConfigPath("vantrel_qvctl.json"));
        std::string configPath = utils::getConfigPath("");

        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            orpc_server_fini();
            return app.exit(e);
        }
        // The log core names this level "WARNING".
        if (!level.empty()) config.level = level == "WARN" ? "WARNING" : level;
        if (!config.level.empty() && orvan::log::getLevelName() != config.level) orvan::log::setLevel(config.level);

        if (*cli) {
            const auto request = shutdown ? vantrel_qvctl_cli::Request::Shutdown
                                 : reload ? vantrel_qvctl_cli::Request::Reload
                                          : vantrel_qvctl_cli::Request::Update;
            vantrel_qvctl_cli::sendRequest(vantrel_qvctl_cli::kUrl, request, update, 0,
                                           properties::get<std::string>(*daemonProps, "ipc_trusted_owner", std::string()));
        } else {
            ShutdownLine shutdownLine{argv[0]};
            StopWatch stopWatch;
            ORVAN_LOG(orvan::log::getLevel(), "Log level set to " << config.level);
            properties::warnUnreadKeys(*properties::createFromPath(utils::getConfigPath("vantrel_log.json")),
                                       logging::logFileKeys(), "vantrel_qvctl");
            if (configPathOption->count() > 0) {
                // A relative path is taken from where the daemon was started, as a shell
                // user expects; an absolute one stands as given.
                const std::filesystem::path given(configOption);
                configPath = given.is_absolute() ? configOption
                                                 : (std::filesystem::current_path() / given).lexically_normal().string();
            }
            // Before anything that starts an engine or serves an endpoint: a second daemon
            // ends here, before it could set the one DSP host up. Held until the task
            // state below, and with it the engine, is gone.
            const vantrel_qvctl_cli::InstanceLock instanceLock(vantrel_qvctl_cli::kUrl,
                                                               qvctl::socketAccessFrom(*daemonProps));
            qvctl::server_state_t state(
                [systemProps, daemonProps, configPath] { return qvctl::createRpcHandler(systemProps, daemonProps, configPath); },
                std::chrono::seconds(5), [systemProps, daemonProps] {
                    qvctl::checkReloadConfiguration(properties::fileOf(*systemProps), properties::fileOf(*daemonProps),
                                                    utils::getConfigPath("vantrel_plugin.json"));
                });
            // As for a stop signal: a shutdown asked on the command-line endpoint is answered
            // at once, and from then on no call waits on the engine or the DSP host, so
            // the shutdown is not held up by a peer that stalls.
            state.onShutdownAsked([] {
                ORVAN_LOG_INFO("Shutdown asked, calls to the engine fail from now on");
                qvctl_lib_going_down();
            });
            state.createHandler();
            vantrel_qvctl_cli::CliEndpoint endpoint(state, vantrel_qvctl_cli::kUrl, qvctl::socketAccessFrom(*daemonProps));
            state.run([] { return utils::isStopped(); });
        }
    } catch (const std::exception& e) {
        if (utils::isStopped()) {
            // A stop signal that arrives while the daemon starts cuts the start's calls to the
            // engine off (StopWatch): the daemon was asked to end, and it ends as a stop does.
            ORVAN_LOG_WARNING("Stopped while starting: " << e.what());
        } else {
            // A server's text may be part of it: a terminal gets its controls escaped.
            std::cerr << "FATAL: " << orpc::printableText(e.what()) << std::endl;
            status = 1;
        }
    } catch (...) {
        std::cerr << "FATAL: Unknown exception" << std::endl;
        status = 1;
    }
    orpc_server_fini();
    return status;
}
