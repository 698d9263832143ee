// vantrel_notification_cli: sends one change notification by name.
#include <map>

#include "tools/clients/FrontEnd.h"

namespace {

using clients::Args;

// Looks up one change name in a fixed map and sends the matching value in a single call. A wrong
// argument count or an unknown name throws before any connection is made.
const char* const kBackendName = "notification";
const char* const kNotificationChangeSet = "vantrel_notification_change_set";

std::string notificationChangeSet(const std::string& url, const Args& args) {
    static const std::map<std::string, notification_change> changes = {
        {"MASTER_VOLUME", MASTER_VOLUME},     {"MIC_GAIN", MIC_GAIN},
        {"ACTIVE_SLOT", ACTIVE_SLOT},         {"FILTERING_STATE", FILTERING_STATE},
        {"CAPTURE_DEVICE_CHANGED", CAPTURE_DEVICE_CHANGED},
    };
    if (args.size() != 1) {
        std::string usage = "expects change parameter [";
        // The map iterates in key order, so the names are listed alphabetically, whatever their
        // order above.
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            usage += (it == changes.begin() ? "" : ",") + it->first;
        }
        throw std::invalid_argument(usage + "]");
    }
    // The match is exact and case-sensitive: mic_gain is refused.
    auto change = changes.find(args[0]);
    if (change == changes.end()) {
        throw std::invalid_argument("parameter '" + args[0] + "' not recognized");
    }
    clients::connect(url).call(kNotificationChangeSet, notification_change_msg{change->second});
    return "OK";
}

// The names are spelled out again here, so a new map entry needs adding to this text too.
clients::Commands makeCommands() {
    return {{"notification_change_set",
             {notificationChangeSet, "<ACTIVE_SLOT|CAPTURE_DEVICE_CHANGED|FILTERING_STATE|MASTER_VOLUME|MIC_GAIN>"}}};
}

}  // namespace

int main(int argc, char** argv) { return clients::runClient(argc, argv, kBackendName, makeCommands()); }
