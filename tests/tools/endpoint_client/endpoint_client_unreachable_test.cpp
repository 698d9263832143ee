// The readiness wait: ports that pass the range check but have no server give
// "endpoint unreachable" with the address and port dialled once the 10 s wait has run out. Kept apart from the
// other client tests because it takes that long; the cases run side by side.
#include "ClientHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using clienttest::Result;
using clienttest::runClient;

TEST(EndpointClientUnreachable, ValidPortsWithoutServerTimeOutAfterTenSeconds) {
    testsupport::TempDir plain;
    testsupport::TempDir discovering;
    // A boolean reads as port 1.
    clienttest::writeVantrel(discovering.path(), "echo '{\"orvanio\": true}'");

    auto zero = std::async(std::launch::async, [&] {
        return runClient({"-r", "GetActiveSlot", "-p", "0"}, plain.path());
    });
    auto top = std::async(std::launch::async, [&] {
        return runClient({"-r", "GetMicInfo", "-i", "0", "-p", "65535"}, plain.path());
    });
    auto one = std::async(std::launch::async, [&] {
        return runClient({"-r", "GetMicInfo"}, discovering.path());
    });

    Result r = zero.get();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "endpoint unreachable: 127.0.0.1:0\n");
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(9000));

    r = one.get();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "endpoint unreachable: 127.0.0.1:1\n");
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(9000));

    // 65535 is a valid port; whatever listens there, the range check let it through.
    r = top.get();
    EXPECT_NE(r.err, "port invalid\n");
}

}  // namespace
