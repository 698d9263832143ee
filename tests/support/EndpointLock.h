// The control daemon's command-line endpoint is one per machine, whichever checkout or
// build runs the tests, and ctest's resource lock only orders the tests of one run: every
// test program that serves or dials it holds this file lock meanwhile (scripts that start
// a daemon take the same lock). Register it once per program:
//
//   const auto* const kEndpointLock = ::testing::AddGlobalTestEnvironment(new testsupport::EndpointLock);
//
// A program with a /tmp/orvan of its own (PrivateOrvan.h) shares the endpoint with
// nobody and takes no lock. One without leaves the endpoint's folder to the daemons it
// starts, and removes at its end what of /tmp/orvan/vantrel was not there before: a
// folder its daemons made for their user (0770) would keep a daemon of another user out.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/PrivateOrvan.h"

namespace testsupport {

// The endpoint's folder for a test that serves it itself, made as the daemon makes it
// (0770, whatever the creation mask); EndpointLock removes it again where it must.
inline void makeEndpointFolder() {
    for (const char* folder : {"/tmp/orvan", "/tmp/orvan/vantrel"})
        if (::mkdir(folder, 0770) == 0) ::chmod(folder, 0770);
}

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
        for (const char* folder : {"/tmp/orvan/vantrel", "/tmp/orvan"})
            if (::access(folder, F_OK) != 0) made_.push_back(folder);
    }
    void TearDown() override {
        for (const std::string& folder : made_) {
            ::unlink((folder + "/vantrel_qvctl_cli.ipc").c_str());
            // Left only by a daemon that was killed outright.
            ::unlink((folder + "/vantrel_qvctl.lock").c_str());
            ::rmdir(folder.c_str());
        }
        made_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::vector<std::string> made_;  // deepest first
};

}  // namespace testsupport
