/*
 * Wraps runtime statuses as std::error_code values, turns them into message text, and checks a
 * runtime's version text against the major and minor number given here.
 */
#include "QvdspStatus.h"

#include <regex>
#include <stdexcept>

#include "qvctl_impl/qvctl.h"

namespace {

class qvdsp_status_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "qvdsp_status"; }
    std::string message(int code) const override { return qvdsp_status_name(code); }
};

const std::error_category& category() {
    // Error categories compare by address, so equal codes need this one shared instance.
    static const qvdsp_status_category instance;
    return instance;
}

}  // namespace

std::error_code make_error_code(qvdsp_status status) { return {status, category()}; }

std::string statusToString(int32_t status) {
    // Bits 12 to 19 choose the source of the text: 0x1005 gives 1 and so "nxdsp error 5", 0x7003
    // gives 7 and the runtime's own name.
    switch ((status >> 12) & 0xff) {
        case 1:
            return "nxdsp error " + std::to_string(status & 0xfff);
        case 7:
            return qvctl_strerror(status);
        default:
            return "unknown";
    }
}

int getVersionMajor() { return 7; }
int getVersionMinor() { return 6; }

bool isRuntimeVersionCompatible(const std::string& version) {
    static const std::regex pattern("^v([0-9]+)\\.([0-9]+)\\.([0-9]+).*$", std::regex::ECMAScript);
    std::smatch match;
    // The whole text must match: "v7.6.2-a" passes, "7.6.2" throws. The patch number is not
    // converted.
    if (!std::regex_match(version, match, pattern)) {
        throw std::runtime_error("Failed to regex parse version: '" + version + "'");
    }
    const int major = std::stoi(match[1].str());  // std::out_of_range beyond int32
    const int minor = std::stoi(match[2].str());
    return major == getVersionMajor() && minor == getVersionMinor();
}
