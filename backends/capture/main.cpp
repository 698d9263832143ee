// vantrel_capture: lists the input devices, or serves the capture service on one of
// them until SIGINT or SIGTERM.
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "backends/capture/RpcHandler.h"
#include "common/ConfigKeys.h"
#include "common/Logging.h"
#include "common/Paths.h"
#include "common/Properties.h"
#include "common/log/Log.h"
#include "common/utils/Signals.h"
#include "oaudio/oaudio.h"
#include "orpc/SocketAccessConfig.h"
#include "orpc/ServerCore.h"

namespace {

const char* const kDefaultUrl = "ipc:///tmp/orvan/vantrel/capture.ipc";

// Who may reach the capture socket: microphone audio and the gain commands stay with
// the owner and the group unless the configuration says otherwise.
// Set once the process logger exists: failures before it have no sink.
bool loggerReady = false;

struct ShutdownLine {
    std::string program;
    ~ShutdownLine() { ORVAN_LOG_INFO(program << " shutdown"); }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("vantrel_capture");
    orpc_server_init();
    utils::setupSignalHandlers();
    int status = 0;
    try {
        const std::string file = utils::getConfigPath("vantrel_capture.json");
        auto props = properties::createFromPath(file);
        logging::LogConfig config = logging::loadLogConfig("vantrel_capture");
        config.name = "capture";
        std::string url = kDefaultUrl;
        std::string deviceName = properties::get<std::string>(*props, "deviceName", "");
        std::string level;

        bool list = false;
        app.add_flag("-L,--devs", list,
                     "List the available capture devices. Only devices with inputs and no outputs are listed; -d "
                     "also takes a device that has outputs.");
        auto* device = app.add_option("-d,--use-dev", deviceName, "Tries to use the given capture device.");
        app.add_option("-l,--log-level ", level, "Log level.")
            ->check(CLI::IsMember({"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"}))
            ->default_str("ERROR");
        app.add_option("--url", url, "Set the URL for recording API");
        if (deviceName.empty()) device->required();
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            orpc_server_fini();
            const int code = app.exit(e);
            if (deviceName.empty() && device->count() == 0 && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
                // Why -d is required: the file gives no device.
                std::cerr << "No \"deviceName\" in " << file << ": give the capture device with -d" << std::endl;
            }
            return code;
        }
        if (!level.empty()) {
            // The log core names this level "WARNING".
            config.level = level == "WARN" ? "WARNING" : level;
        }

        static logging::Logger logger(config);
        loggerReady = true;
        ORVAN_LOG(orvan::log::getLevel(), "Log level set to " << orvan::log::getLevelName());

        if (list) {
            for (const auto& d : oaudio::getInputOnlyDevices()) {
                std::cout << "Device name: " << d.name << std::endl;
                std::cout << "     Inputs: " << d.numInputs << std::endl;
                std::cout << " Default SR: " << d.getDefaultSampleRate() << std::endl;
            }
        } else {
            ShutdownLine shutdown{app.get_name()};
            // What the capture daemon reads of its file. The "gain" block is read by its kind
            // (createGain): a command gain when it has "get", else the device's own gain with
            // the block's range, so a key of the other kind is as unread as a misspelt one.
            std::vector<std::string> read = {"deviceName", "samplerate", "buffer_size", "sum_channels",
                                             "wait_for_fifo", "capture_gain_db", "ipc_socket_mode",
                                             "ipc_trusted_owner"};
            const bool commandGain = properties::has(*props, "gain/get");
            for (const char* key : commandGain ? std::vector<const char*>{"get/cmd", "get/regexp", "set/cmd", "min",
                                                                          "max", "step", "unit"}
                                               : std::vector<const char*>{"min_value", "max_value", "step_size",
                                                                          "units"})
                read.push_back(std::string("gain/") + key);
            properties::warnUnreadKeys(*props, read, "vantrel_capture", file);
            if (properties::has(*props, "gain")) {
                // A command gain reads its range at each request; the device's own gain reads it
                // when it is built, which names a value of a wrong kind, and scales every value
                // set across it.
                properties::GainRangeKeys keys;
                keys.gain = "the capture gain";
                if (commandGain) {
                    keys.min = "gain/min";
                    keys.max = "gain/max";
                    keys.step = "gain/step";
                    keys.unit = "gain/unit";
                    keys.unitFallback = "%";
                } else {
                    keys.min = "gain/min_value";
                    keys.max = "gain/max_value";
                    keys.step = "gain/step_size";
                    keys.unit = "gain/units";
                    keys.rangeAtEachCall = false;
                    keys.stepAtEachCall = false;
                    keys.scaled = true;
                    // Built only once a device is selected, which may come long after the start.
                    keys.builtLater = ", so the capture gain cannot be built when a device is selected";
                }
                properties::warnGainRange(*props, keys);
            }
            properties::warnUnreadKeys(*properties::createFromPath(utils::getConfigPath("vantrel_log.json")),
                                       logging::logFileKeys(), "vantrel_capture");
            auto handler = std::make_shared<capture::RpcHandler>(props, deviceName, url, "", orpc::socketAccessFromProps(*props, "vantrel_capture.json"));
            utils::waitForStop();
            handler.reset();
        }
    } catch (const std::exception& e) {
        if (loggerReady) {
            ORVAN_LOG_FATAL("Exception: " << e.what());
        } else {
            std::cerr << "FATAL: " << e.what() << std::endl;
        }
        status = 1;
    } catch (...) {
        if (loggerReady) {
            ORVAN_LOG_FATAL("Unknown exception");
        } else {
            std::cerr << "FATAL: Unknown exception" << std::endl;
        }
        status = 1;
    }
    orpc_server_fini();
    return status;
}
