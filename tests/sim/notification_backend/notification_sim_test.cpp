// The notification back-end stand-in: both notices on its endpoint (a private one, or
// the system's by default), one line per record, refusals and late answers on request,
// and a clean end on SIGTERM.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orpc/Client.h"
#include "orpc/Messages.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/PrivateOrvan.h"
#include "tests/support/TempDir.h"

namespace {

using ::testing::HasSubstr;

// The default endpoint is the system's, under /tmp/orvan: this program's own copy of it.
const bool kPrivateOrvan = testsupport::enterPrivateOrvan();

class StandIn : public testsupport::ChildProgram {
public:
    explicit StandIn(const std::string& args)
        : ChildProgram(VANTREL_NOTIFICATION_SIM_BIN, args, "serving", std::chrono::seconds(20)) {}
};

// The status of one notice; 0 when it was accepted.
template <typename Record>
int32_t send(const std::string& url, const char* method, const Record& record, int timeoutMs = 5000) {
    try {
        orpc::Client client(url, timeoutMs);
        client.call(method, record);
        return 0;
    } catch (const orpc::ClientException& e) {
        return e.status;
    }
}

// The lines after "serving", each without its time stamp.
std::vector<std::string> records(const std::string& out) {
    std::vector<std::string> lines;
    size_t at = out.find('\n') + 1;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        lines.push_back(line.size() > 13 ? line.substr(13) : line);
    }
    return lines;
}

TEST(NotificationSim, AnswersBothNoticesAndWritesALineForEach) {
    testsupport::TempDir dir;
    const std::string url = "ipc://" + dir.path().string() + "/notification.ipc";
    StandIn standIn("--url " + url);
    EXPECT_EQ(send(url, "vantrel_notification_sample_rate_updated", notification_sample_rate_updated{0, 96000, 48000}), 0);
    EXPECT_EQ(send(url, "vantrel_notification_change_set", notification_change_msg{ACTIVE_SLOT}), 0);
    // Read once the stand-in has ended: its reader has then taken all it wrote.
    EXPECT_EQ(standIn.stop(), 0);
    const std::string out = standIn.out();
    EXPECT_THAT(out, HasSubstr("serving " + url + "\n"));
    EXPECT_EQ(records(out), (std::vector<std::string>{"vantrel_notification_sample_rate_updated {0,96000,48000}",
                                                      "vantrel_notification_change_set {2}"}));
}

TEST(NotificationSim, RefusesOrAnswersLateWhenToldTo) {
    testsupport::TempDir dir;
    const std::string url = "ipc://" + dir.path().string() + "/notification.ipc";
    {
        StandIn refusing("--url " + url + " --status -94");
        EXPECT_EQ(send(url, "vantrel_notification_change_set", notification_change_msg{MIC_GAIN}), -94);
        EXPECT_EQ(refusing.stop(), 0);
        EXPECT_EQ(records(refusing.out()).size(), 1u);  // a refused notice is still written
    }
    {
        // Far later than the sender waits: the sender gives up with a time-out.
        StandIn late("--url " + url + " --delay-ms 1500");
        EXPECT_EQ(send(url, "vantrel_notification_change_set", notification_change_msg{MIC_GAIN}, 300), -91);
        EXPECT_EQ(late.stop(), 0);
    }
}

TEST(NotificationSim, ServesTheSystemsEndpointByDefault) {
    StandIn standIn("");
    EXPECT_THAT(standIn.out(), HasSubstr("serving ipc:///tmp/orvan/vantrel/notification.ipc\n"));
    EXPECT_EQ(send("ipc:///tmp/orvan/vantrel/notification.ipc", "vantrel_notification_sample_rate_updated",
                   notification_sample_rate_updated{0, 48000, 48000}),
              0);
    EXPECT_EQ(standIn.stop(), 0);
}

}  // namespace
