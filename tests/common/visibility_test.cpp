// The control library carries its own copy of the common runtime. Linked through
// vantrel_link_private_common its level and sinks stay its own; linked plainly, the
// host's definitions interpose and the two share one level (the control case shows
// that this test can tell the difference).
#include <gtest/gtest.h>

#include "common/log/Log.h"

extern "C" {
void private_probe_set_level(int level);
int private_probe_get_level();
int private_probe_log_once();
void shared_probe_set_level(int level);
int shared_probe_get_level();
}

namespace {

class CountingSink : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent&) override { ++count; }
    int count = 0;
};

TEST(CommonVisibility, LevelAndSinksInsideThePrivateCopyStayThere) {
    orvan::log::RegisteredSink<CountingSink> host;
    orvan::log::setLevel(orvan::log::INFO);
    private_probe_set_level(orvan::log::TRACE);
    EXPECT_EQ(orvan::log::getLevel(), orvan::log::INFO);
    EXPECT_EQ(private_probe_get_level(), orvan::log::TRACE);
    orvan::log::setLevel(orvan::log::ERROR);
    EXPECT_EQ(private_probe_get_level(), orvan::log::TRACE);

    EXPECT_EQ(private_probe_log_once(), 1);
    EXPECT_EQ(host.count, 0);
}

TEST(CommonVisibility, PlainlyLinkedCopySharesTheHostLevel) {
    orvan::log::setLevel(orvan::log::INFO);
    shared_probe_set_level(orvan::log::DEBUG);
    EXPECT_EQ(orvan::log::getLevel(), orvan::log::DEBUG);
}

}  // namespace
