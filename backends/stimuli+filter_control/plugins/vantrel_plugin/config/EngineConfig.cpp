#include "backends/stimuli+filter_control/plugins/vantrel_plugin/config/EngineConfig.h"

#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/ConfigKeys.h"

namespace plugin {

namespace {

// " in <file>" for a tree read from a file, nothing for one made from text.
std::string inFile(properties::Props& props) {
    const std::string file = properties::fileOf(props);
    return file.empty() ? std::string() : " in " + file;
}

}  // namespace

void checkEngineBackends(properties::Props& props) {
    const bool x7m = properties::has(props, "x7m");
    const bool ladspa = properties::has(props, "ladspa");
    // A tree read from a file names it, and which keys it wants.
    const std::string file = properties::fileOf(props);
    if (!x7m && !ladspa) {
        throw std::runtime_error(std::string("No plugin definition found in config") +
                                 (file.empty() ? "" : " " + file + ": it needs \"ladspa\" or \"x7m\""));
    }
    if (x7m && ladspa) {
        throw std::runtime_error(std::string("Multiple plugin definitions found in config") +
                                 (file.empty() ? "" : " " + file + ": \"ladspa\" and \"x7m\" exclude each other"));
    }
}

namespace {

// What the command gain reads when the engine builds it, in the order it reads them.
void checkGainBlock(properties::Props& root, properties::Props& block) {
    if (properties::has(block, "deviceName")) (void)properties::get<std::string>(block, "deviceName");
    (void)properties::get<std::string>(block, "get/cmd");
    const std::string pattern = properties::get<std::string>(block, "get/regexp");
    try {
        (void)std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw std::runtime_error(std::string(e.what()) + " (value " + nlohmann::json(pattern).dump() +
                                 " of key 'ladspa/gain/get/regexp'" + inFile(root) +
                                 ": expected an ECMAScript regular expression with one group)");
    }
    (void)properties::get<std::string>(block, "set/cmd");
    (void)properties::get<float>(block, "step");
}

}  // namespace

const std::vector<std::string>& engineConfigKeys() {
    // The "gain" block of "ladspa" down to what its command gain reads.
    static const std::vector<std::string> keys = {
        "ladspa/url", "ladspa/gain/deviceName", "ladspa/gain/get/cmd", "ladspa/gain/get/regexp",
        "ladspa/gain/set/cmd", "ladspa/gain/min", "ladspa/gain/max", "ladspa/gain/step",
        "ladspa/gain/unit", "x7m/pppDevice", "x7m/restUrlQvdsp", "x7m/restUrlVolume",
        "x7m/setSrcDevice", "deviceName", "measurement/onStart", "measurement/onStop",
        "ipc_trusted_owner"};
    return keys;
}

void checkEngineConfiguration(properties::Props& props) {
    checkEngineBackends(props);
    if (properties::has(props, "x7m")) {
        auto section = props.getSubProps("x7m", false);
        (void)properties::get<std::string>(*section, "pppDevice");
        (void)properties::get<std::string>(*section, "restUrlVolume");
        return;
    }
    auto section = props.getSubProps("ladspa", false);
    if (properties::has(*section, "gain")) checkGainBlock(props, *section->getSubProps("gain", false));
}

void warnEngineConfiguration(properties::Props& props) {
    properties::warnUnreadKeys(props, engineConfigKeys(), "vantrel_plugin");
    if (!properties::has(props, "ladspa/gain")) return;
    // "min" and "max" are read at every range request and "unit" falls back to "%": a
    // value they cannot use would show only when a client asks.
    properties::GainRangeKeys keys;
    keys.min = "ladspa/gain/min";
    keys.max = "ladspa/gain/max";
    keys.step = "ladspa/gain/step";
    keys.unit = "ladspa/gain/unit";
    keys.gain = "the master gain";
    keys.stepAtEachCall = false;  // read when the gain is built too, which ends at a wrong kind
    keys.unitFallback = "%";
    properties::warnGainRange(props, keys);
}

}  // namespace plugin
