#include "common/ConfigKeys.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log/Log.h"

namespace properties {

namespace {

using json = nlohmann::json;

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// How the read paths meet a member at depth `depth` whose path so far matched `alive`.
struct Match {
    bool covered = false;  // a read path ends at this member
    std::vector<const std::vector<std::string>*> deeper;  // read paths that go on below it
};

Match matchMember(const std::vector<const std::vector<std::string>*>& alive, size_t depth, const std::string& name) {
    Match m;
    for (const auto* path : alive) {
        const std::string& part = (*path)[depth];
        if (part != name && part != "*") continue;
        if (path->size() == depth + 1) {
            m.covered = true;
        } else {
            m.deeper.push_back(path);
        }
    }
    return m;
}

void walk(const json& value, const std::vector<const std::vector<std::string>*>& alive, size_t depth,
          const std::string& prefix, std::vector<std::string>& out) {
    if (value.is_array()) {
        for (const json& element : value) walk(element, alive, depth, prefix, out);
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (depth == 0 && it.key() == "useFile") continue;
        const Match m = matchMember(alive, depth, it.key());
        if (m.covered) continue;
        const std::string path = prefix + it.key();
        if (m.deeper.empty()) {
            out.push_back(path);
            continue;
        }
        walk(it.value(), m.deeper, depth + 1, path + "/", out);
    }
}

}  // namespace

std::vector<std::string> unreadKeys(Props& props, const std::vector<std::string>& read) {
    std::vector<std::vector<std::string>> paths;
    paths.reserve(read.size());
    for (const std::string& r : read) paths.push_back(split(r));
    std::vector<const std::vector<std::string>*> alive;
    for (const auto& p : paths) alive.push_back(&p);
    std::vector<std::string> out;
    walk(get<json>(props, "", json()), alive, 0, std::string(), out);
    return out;
}

void warnUnreadKeys(Props& props, const std::vector<std::string>& read, const std::string& program,
                    const std::string& file) {
    const std::string where = file.empty() ? fileOf(props) : file;
    for (const std::string& key : unreadKeys(props, read)) {
        ORVAN_LOG_WARNING("Unknown key '" << key << "' in " << where << ": " << program
                                           << " never reads it, so it has no effect");
    }
}

namespace {

void warnGainValue(Props& props, const std::string& key, const nlohmann::json& value, const std::string& takes) {
    ORVAN_LOG_WARNING("Invalid value " << value.dump() << " of key '" << key << "' in " << fileOf(props)
                                       << ": expected " << takes);
}

}  // namespace

void warnGainRange(Props& props, const GainRangeKeys& keys) {
    try {
        const auto value = [&props](const std::string& key) {
            return has(props, key) ? get<nlohmann::json>(props, key) : nlohmann::json();
        };
        const auto finite = [](const nlohmann::json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
        const std::string fails = ", so every request of " + keys.gain + "'s range fails";
        const nlohmann::json min = value(keys.min);
        const nlohmann::json max = value(keys.max);
        const nlohmann::json step = value(keys.step);
        for (const auto& [key, atEachCall] : {std::pair<const std::string&, bool>{keys.min, keys.rangeAtEachCall},
                                              {keys.max, keys.rangeAtEachCall}, {keys.step, keys.stepAtEachCall}}) {
            const nlohmann::json v = value(key);
            if (v.is_null() || finite(v)) continue;
            if (atEachCall) {
                warnGainValue(props, key, v, "a number" + fails);
            } else if (!keys.builtLater.empty()) {
                warnGainValue(props, key, v, "a number" + keys.builtLater);
            }
        }
        if (finite(min) && finite(max)) {
            const double low = min.get<double>();
            const double high = max.get<double>();
            if (keys.scaled ? !(low < high) : low > high) {
                warnGainValue(props, keys.min, min,
                              std::string("a number ") + (keys.scaled ? "below" : "up to") + " '" + keys.max + "' (" +
                                  max.dump() + "), so " + keys.gain +
                                  (keys.scaled ? " set is scaled across a range that is empty or upside down"
                                               : "'s range is reported upside down"));
            }
        }
        if (finite(step) && !(step.get<double>() > 0)) {
            warnGainValue(props, keys.step, step, "a step above 0, so " + keys.gain + "'s step is reported as given");
        }
        const nlohmann::json unit = value(keys.unit);
        if (!unit.is_null() && !unit.is_string()) {
            if (!keys.unitFallback.empty()) {
                warnGainValue(props, keys.unit, unit, "a text, so " + nlohmann::json(keys.unitFallback).dump() + " is taken");
            } else if (!keys.builtLater.empty()) {
                warnGainValue(props, keys.unit, unit, "a text" + keys.builtLater);
            }
        }
    } catch (const std::exception& e) {
        ORVAN_LOG_WARNING("The gain block in " << fileOf(props) << " could not be looked through: " << e.what());
    }
}

}  // namespace properties
