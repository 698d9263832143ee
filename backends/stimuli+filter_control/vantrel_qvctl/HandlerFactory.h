// Builds the daemon's RPC handler from the current configuration: the device
// description, the filter manager over the filter store (with the filter-signing key)
// and the handler itself. Both property files are read again on every call, so a
// handler built for a reload sees what the files now say.
//
// What you may rely on:
// - Every failure (a property file, the key file, a missing setting, the handler's own
//   configuration checks) leaves as an exception and builds nothing.
// - Runs on the daemon's main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "vantrel_qvctl/RpcHandler.h"

namespace qvctl {

// The PEM text of the filter-signing key from "topology/signing" of vantrel.json:
// "key_data" itself, else the file named by "key" (relative to the configuration
// directory), else empty (the filter manager's built-in key). Throws
// std::runtime_error "Failed to open RSA public key file: <path> (key
// 'topology/signing/key' in <file>: <reason>)", without " in <file>" for a tree made
// from text.
std::string readFilterSigningKey(properties::Props& systemProps);

// One WARNING for each key of the two files that the daemon never reads.
void warnUnreadKeys(properties::Props& systemProps, properties::Props& daemonProps);

// What a reload checks before it changes anything: both files read afresh from systemFile
// and daemonFile (never the trees the running handler reads), then every check
// createRpcHandler makes before it builds the handler (the device description, the
// signing key, the runtime configuration, the rate and block size) and the runtime's own
// check of that rate and block size (qvdsp_check_stream). Throws the first refusal, which
// names the file, the key, the value and what the key takes; builds nothing and leaves
// the running handler alone (a state file or store folder that is missing is created, as
// the reload would).
// engineFile, when that file exists, is the engine's "vantrel_plugin.json": the reload
// starts a new engine, which reads it, so it is read afresh too and given the checks the
// engine makes before it builds anything (plugin::checkEngineConfiguration); a refusal
// names that file. A missing one is left to the engine the daemon runs, which need not be
// the one that reads it.
void checkReloadConfiguration(const std::string& systemFile, const std::string& daemonFile,
                              const std::string& engineFile = std::string());

std::unique_ptr<RpcHandler> createRpcHandler(const std::shared_ptr<properties::Props>& systemProps,
                                             const std::shared_ptr<properties::Props>& daemonProps,
                                             const std::string& configPath);

}  // namespace qvctl
