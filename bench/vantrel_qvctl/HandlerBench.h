// What the handler benchmarks set up in their private directory before they build a
// handler: the control library's configuration, running the fake engine on the
// directory's script.json, logs at ERROR, and a two-speaker device description whose
// filter store lies in the directory.
#pragma once

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log/Log.h"
#include "tests/support/TempDir.h"

namespace qvctlbench {

using nlohmann::json;

inline std::string ipcUrl(const testsupport::TempDir& dir, const std::string& name) {
    return "ipc://" + (dir.path() / (name + ".ipc")).string();
}

// `library` adds keys to the control library's configuration (a time-out, say).
inline void configureLibrary(const testsupport::TempDir& dir, json library = json::object()) {
    orvan::log::setLevel(orvan::log::ERROR);
    library["cmd"] = std::string("'") + QVCTL_FAKE_ENGINE + "' '" + (dir.path() / "script.json").string() + "'";
    dir.write("qvctl_impl_com.json", library.dump());
    dir.write("vantrel_log.json", R"({"level": "ERROR"})");
    setenv("VANTREL_CONFIG_DIR", dir.path().c_str(), 1);
}

// Writes vantrel.json with the given "backends" table.
inline void writeSystem(const testsupport::TempDir& dir, const json& backends) {
    const json system = {
        {"deviceInfo", {{"manufacturer", "Acme"}, {"model_name", "X1"}, {"speaker_alignment_info", json::object()},
                        {"uuid", {{"seed_value", "abc"}}}}},
        {"speakerInfo", {{{"name", "L"}, {"type", "FULLRANGE_SPEAKER"}}, {{"name", "R"}, {"type", "FULLRANGE_SPEAKER"}}}},
        {"topology",
         {{"fiirInfo", {{{"variant", 0}, {"samplerate", 48000}}}},
          {"filterStorePath", (dir.path() / "store").string()},
          {"filterStateFilePath", "N/A"}}},
        {"backends", backends}};
    dir.write("vantrel.json", system.dump());
}

}  // namespace qvctlbench
