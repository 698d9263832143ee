/*
 * Runs orpc::checkPeer against the socket of a live server and changes owners or modes on disk to
 * see when it accepts and when it refuses. Each test builds its own Endpoint, so a chmod or chown
 * in one does not reach the next. The second argument names a trusted owner, and the optional
 * third receives the text of a refusal.
 */
#include "orpc/PeerCheck.h"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orpc/Server.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A bound endpoint in a private directory below a fresh temporary one.
struct Endpoint {
    // The fields are initialised in declaration order and each path is built from the one before
    // it, so moving temp or directory down would read an unbuilt object.
    Endpoint() : directory(temp.path() / "sock"), path(directory / "peer.ipc"), url("ipc://" + path.string()) {
        server = std::make_unique<orpc::Server>(url);
        server->startServer();
    }
    testsupport::TempDir temp;
    fs::path directory;
    fs::path path;
    std::string url;
    std::unique_ptr<orpc::Server> server;
};

TEST(OrpcPeerCheck, TrustsOwnEndpointsAbsentSocketsAndOtherTransports) {
    Endpoint endpoint;
    // An accepted peer must leave the caller's text as it was.
    std::string reason = "unchanged";
    EXPECT_TRUE(orpc::checkPeer(endpoint.url, "", &reason));
    EXPECT_TRUE(orpc::checkPeer("ipc://" + (endpoint.directory / "nobody.ipc").string(), ""));
    EXPECT_TRUE(orpc::checkPeer("ipc://" + (endpoint.temp.path() / "no/such/dir.ipc").string(), ""));
    EXPECT_TRUE(orpc::checkPeer("tcp://127.0.0.1:1", ""));
    EXPECT_EQ(reason, "unchanged");
}

TEST(OrpcPeerCheck, RefusesASocketInADirectoryOthersMayWrite) {
    Endpoint endpoint;
    ASSERT_EQ(::chmod(endpoint.directory.c_str(), 0777), 0);
    std::string reason;
    EXPECT_FALSE(orpc::checkPeer(endpoint.url, "", &reason));
    EXPECT_NE(reason.find("Unsafe socket directory " + endpoint.directory.string() + ": owner "), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("mode 0777"), std::string::npos) << reason;
    // The trusted owner does not make a directory that anyone may write safe.
    EXPECT_FALSE(orpc::checkPeer(endpoint.url, std::to_string(::geteuid())));
}

TEST(OrpcPeerCheck, RefusesASocketOfAnotherUserUnlessTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a socket to another user needs root";
    }
    Endpoint endpoint;
    ASSERT_EQ(::chown(endpoint.path.c_str(), 4242, 4242), 0);
    struct stat st;
    ASSERT_EQ(::lstat(endpoint.path.c_str(), &st), 0);
    char mode[16];
    // The test does not set the socket's mode, so the expected text takes it from lstat, as four
    // octal digits such as 0640.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string reason;
    EXPECT_FALSE(orpc::checkPeer(endpoint.url, "", &reason));
    EXPECT_EQ(reason, "Untrusted endpoint " + endpoint.path.string() + ": owner 4242, mode " + mode);
    EXPECT_FALSE(orpc::checkPeer(endpoint.url, "4243"));
    EXPECT_TRUE(orpc::checkPeer(endpoint.url, "4242"));
}

}  // namespace
