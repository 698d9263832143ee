// The control daemon's command-line endpoint is one per machine, whichever checkout or
// build runs the tests, and ctest's resource lock only orders the tests of one run: every
// test program that serves or dials it holds this file lock meanwhile (scripts that start
// a daemon take the same lock). Register it once per program:
//
//   const auto* const kEndpointLock = ::testing::AddGlobalTestEnvironment(new testsupport::EndpointLock);
//
// A program with a /tmp/orvan of its own (PrivateOrvan.h) shares the endpoint with
// nobody and takes no lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/PrivateOrvan.h"

namespace testsupport {

class EndpointLock : public ::testing::Environment {
public:
    void SetUp() override {
        if (privateOrvan()) return;
        fd_ = ::open("/tmp/vantrel_qvctl_cli_endpoint.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(fd_, 0) << "cannot open the endpoint lock";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the endpoint lock stayed taken";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace testsupport
