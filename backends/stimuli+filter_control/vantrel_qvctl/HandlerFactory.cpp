#include "vantrel_qvctl/HandlerFactory.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/filterstore/FilterManager.h"
#include "common/Paths.h"
#include "common/ServerInfo.h"
#include "common/log/Log.h"

namespace qvctl {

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
        if (path.is_relative()) path = std::filesystem::path(utils::getConfigPath("")) / path;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("Failed to open RSA public key file: " + path.string());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ORVAN_LOG_DEBUG("Using default filter signing key");
    return std::string();
}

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

    // The store's updater designs sub-sampling sections as it starts: against the limits
    // the runtime will run with, not the runtime's defaults.
    daemonProps->reload();
    config.subSamplingDesignLimits = RpcHandler::runtimeConfig(*daemonProps, systemProps.get(), *serverInfo).topology_details;

    auto filterManager = std::make_shared<filter::FilterManager>(config);
    filterManager->populateFromFilterStore();

    const int32_t sampleRate = properties::get<int32_t>(*daemonProps, "samplerate");
    const int32_t blockSize = properties::get<int32_t>(*daemonProps, "block_size");
    return std::make_unique<RpcHandler>(daemonProps, systemProps, serverInfo, filterManager, configPath, sampleRate,
                                        blockSize);
}

}  // namespace qvctl
