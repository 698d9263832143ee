#include "common/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace utils {

namespace {

// Runs of "/" become one, except exactly two at the very start (a POSIX-reserved root).
std::string collapseSlashes(const std::string& dir) {
    std::string out;
    out.reserve(dir.size());
    std::size_t i = 0;
    if (dir.size() >= 2 && dir[0] == '/' && dir[1] == '/' && (dir.size() == 2 || dir[2] != '/')) {
        out = "//";
        i = 2;
    }
    for (; i < dir.size(); ++i) {
        if (dir[i] == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += dir[i];
    }
    return out;
}

}  // namespace

std::string resolvePath(const std::string& name, const char* envVar, const std::string& defaultDir) {
    // "." and ".." would name the directory itself or its parent, not a file in it.
    if (std::filesystem::path(name).filename().string() != name || name == "." || name == "..") {
        throw std::runtime_error("File name contains path elements: " + name);
    }
    const char* value = envVar != nullptr ? std::getenv(envVar) : nullptr;
    std::string dir = collapseSlashes(value != nullptr ? std::string(value) : defaultDir);
    if (name.empty()) {
        return dir;
    }
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir + name;
}

std::string getConfigPath(const std::string& name) {
    return resolvePath(name, "VANTREL_CONFIG_DIR", "/opt/orvan/vantrel/config");
}

std::string getFiltersPath(const std::string& name) {
    return resolvePath(name, "VANTREL_FILTERS_DIR", "/opt/orvan/vantrel_filters");
}

}  // namespace utils
