/*
 * Turns the two property files into a running handler, and can also test whether they would yield
 * one. The build path goes from the device description to a filter store configuration, then to a
 * populated filter manager, and finally to the handler that receives them all. The check path
 * reads the files into trees of its own and shares the key reader and RpcHandler::runtimeConfig
 * with the build path, so the two judge these settings alike. Failures travel as exceptions, while
 * unread keys and switches of the wrong kind only produce warnings.
 */
#include "vantrel_qvctl/HandlerFactory.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/config/EngineConfig.h"
#include "common/ConfigKeys.h"
#include "common/filterstore/FilterManager.h"
#include "common/Paths.h"
#include "common/ServerInfo.h"
#include "common/log/Log.h"
#include "qvdsp_rt/qvdsp.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace qvctl {

// The first source found wins: when both keys are present, "key_data" returns before "key" is
// looked at, so the named file is not opened.
std::string readFilterSigningKey(properties::Props& systemProps) {
    auto signing = systemProps.getSubProps("topology/signing", true);
    if (!signing) return std::string();
    if (properties::has(*signing, "key_data")) {
        ORVAN_LOG_DEBUG("Using filter signing key from config file");
        return properties::get<std::string>(*signing, "key_data");
    }
    if (properties::has(*signing, "key")) {
        const std::string key = properties::get<std::string>(*signing, "key");
        ORVAN_LOG_DEBUG("Using filter signing key from '" << key << "'");
        std::filesystem::path path(key);
        // A relative "keys/a.pem" is looked up below the configuration directory and not the
        // working directory, while an absolute path is used as it stands.
        if (path.is_relative()) path = std::filesystem::path(utils::getConfigPath("")) / path;
        // Opening a stream need not set errno, so it is cleared first. Otherwise a value left by
        // an earlier call could be reported as the reason; zero now yields "cannot be read".
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // Copied at once, because the calls that build the message may change errno.
            const int error = errno;
            const std::string file = properties::fileOf(systemProps);
            throw std::runtime_error("Failed to open RSA public key file: " + path.string() +
                                     " (key 'topology/signing/key'" + (file.empty() ? "" : " in " + file) + ": " +
                                     (error != 0 ? std::strerror(error) : "cannot be read") + ")");
        }
        // The bytes are handed on unchanged, line ends included; nothing here parses them as PEM.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ORVAN_LOG_DEBUG("Using default filter signing key");
    return std::string();
}

namespace {

// What the daemon reads of "vantrel.json" (the device description and the topology's
// sections down to their leaves, ServerInfo::readKeys; the signing key, the endpoints) and
// of "vantrel_qvctl.json" (its own settings and the runtime configuration overrides of
// RpcHandler::applyOverrides).
const std::vector<std::string> kSystemKeys = {
    "scripts", "startup_master_gain_dB", "gainLimits/speaker", "gainLimits/stimuli", "gainLimits/mic",
    "backends/filter_control", "backends/stimuli", "backends/notification", "backends/capture", "backends/playback",
    "topology/subsampling", "topology/filterStorePath", "topology/filterStateFilePath", "topology/signing/key",
    "topology/signing/key_data"};
// Used only to decide what to warn about. A setting the daemon newly reads must be added here too,
// or users are told that their key is unread.
const std::vector<std::string> kDaemonKeys = {
    "samplerate", "block_size", "update_on_start", "ipc_socket_mode", "ipc_trusted_owner",
    "transfer_slots_on_startup", "transfer_all_samplerates", "stimuli_rate_eq_fs", "dump_qvdsp_rt_filters",
    "transfer_slot_use_runtime_parameters", "live_topology", "use_reframer", "output_clamping_enabled",
    "maximum_delay_ms", "bass_control_topology", "input_eq_num_sos", "input_delay_gain_enabled",
    "maximum_input_delay_ms", "dsp_gain", "topology_details.fiir.max_num_fir_taps",
    "topology_details.fiir.max_num_iir_sections", "topology_details.drfir.max_num_cells_low",
    "topology_details.drfir.max_num_fir_taps_high", "topology_details.drfir.max_num_fir_taps_low",
    "topology_details.drfir.max_delay_high_ms", "topology_details.mrfir.max_num_cells_low",
    "topology_details.mrfir.resampler_type", "topology_details.mrfir.resampler.max_num_fir_taps",
    "topology_details.mrfir.short_float/format", "topology_details.mrfir.short_float/variants"};

}  // namespace

// Works in two passes: first both trees are compared with the lists of known keys, then the on/off
// switches are checked for their JSON kind. Nothing is changed or refused.
void warnUnreadKeys(properties::Props& systemProps, properties::Props& daemonProps) {
    std::vector<std::string> systemKeys = ServerInfo::readKeys();
    systemKeys.insert(systemKeys.end(), kSystemKeys.begin(), kSystemKeys.end());
    properties::warnUnreadKeys(systemProps, systemKeys, "vantrel_qvctl");
    properties::warnUnreadKeys(daemonProps, kDaemonKeys, "vantrel_qvctl");
    // The daemon's switches read a value of another kind as false, which would leave a
    // "yes" doing the opposite of what it says.
    for (const char* key : {"update_on_start", "transfer_slots_on_startup", "transfer_all_samplerates",
                            "stimuli_rate_eq_fs", "dump_qvdsp_rt_filters", "transfer_slot_use_runtime_parameters"}) {
        if (!properties::has(daemonProps, key)) continue;
        // Fetched as raw JSON, because converting to bool would hide the kind. The string "yes"
        // and the number 1 are both reported, and true or false passes silently. dump() keeps the
        // quotes, so the warning shows whether a string was written.
        const nlohmann::json value = properties::get<nlohmann::json>(daemonProps, key);
        if (value.is_boolean()) continue;
        ORVAN_LOG_WARNING("Invalid value " << value.dump() << " of key '" << key << "' in "
                                           << properties::fileOf(daemonProps)
                                           << ": expected true or false, so false is taken");
    }
}

void checkReloadConfiguration(const std::string& systemFile, const std::string& daemonFile,
                              const std::string& engineFile) {
    // Separate trees keep the check apart from those a running handler holds, so a refused file
    // cannot leave new values in them.
    auto systemProps = properties::createFromPath(systemFile);
    auto daemonProps = properties::createFromPath(daemonFile);
    ServerInfo serverInfo(systemProps);
    (void)readFilterSigningKey(*systemProps);
    const qvdsp_config config = RpcHandler::runtimeConfig(*daemonProps, systemProps.get(), serverInfo);
    const int32_t sampleRate = properties::get<int32_t>(*daemonProps, "samplerate");
    const int32_t blockSize = properties::get<int32_t>(*daemonProps, "block_size");
    // The runtime judges the rate and block size together and against the whole configuration, so
    // a refusal may come from the combination. That is why the message gives both values.
    const int32_t status = qvdsp_check_stream(&config, sampleRate, blockSize);
    if (status != QVDSP_SUCCESS)
        throw std::runtime_error("sample_rate = " + std::to_string(sampleRate) + ", block_size = " +
                                 std::to_string(blockSize) + " (keys 'samplerate' and 'block_size' in " + daemonFile +
                                 ") refused by the runtime (" + statusToString(status) + ")");
    // With an error code, exists() returns false instead of throwing when the path cannot be
    // examined, and the engine check is then skipped as for a missing file.
    std::error_code ignored;
    if (!engineFile.empty() && std::filesystem::exists(engineFile, ignored)) {
        plugin::checkEngineConfiguration(*properties::createFromPath(engineFile));
    }
}

// The order matters: the store configuration needs the device description and the reloaded daemon
// settings, and the handler needs a manager that is already populated.
std::unique_ptr<RpcHandler> createRpcHandler(const std::shared_ptr<properties::Props>& systemProps,
                                             const std::shared_ptr<properties::Props>& daemonProps,
                                             const std::string& configPath) {
    auto serverInfo = std::make_shared<ServerInfo>(systemProps);
    serverInfo->refresh();

    filter::FilterManager::Config config;
    config.numSlots = serverInfo->getDeviceInfo().num_filter_slots();
    config.storePath = serverInfo->getFilterStorePath();
    config.subSamplingFactors = serverInfo->getSubSamplingFactors();
    config.readOnly = false;
    config.publicKeyPem = readFilterSigningKey(*systemProps);
    // A client or the start waits for each change the daemon makes: a lock another
    // writer keeps must fail the change, not the client's time-out.
    config.lockWait = filter::kStoreLockWait;

    // The store's updater designs sub-sampling sections as it starts: against the limits
    // the runtime will run with, not the runtime's defaults.
    daemonProps->reload();
    // Must follow the reload, since runtimeConfig works on the tree as it stands and could
    // otherwise take limits from older values. Only the topology limits are kept from the result.
    config.subSamplingDesignLimits = RpcHandler::runtimeConfig(*daemonProps, systemProps.get(), *serverInfo).topology_details;

    // Every field of config has to be set by now, because the updater takes its design limits from
    // it.
    auto filterManager = std::make_shared<filter::FilterManager>(config);
    filterManager->populateFromFilterStore();

    // Placed after the reload so that the warnings describe the daemon file's present content.
    warnUnreadKeys(*systemProps, *daemonProps);
    const int32_t sampleRate = properties::get<int32_t>(*daemonProps, "samplerate");
    const int32_t blockSize = properties::get<int32_t>(*daemonProps, "block_size");
    return std::make_unique<RpcHandler>(daemonProps, systemProps, serverInfo, filterManager, configPath, sampleRate,
                                        blockSize);
}

}  // namespace qvctl
