// The clients' check of whom they talk to: a server of another user than root, the
// client's own or the one it trusts gets nothing, and a server's text reaches a terminal
// with its controls escaped.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orpc/Client.h"
#include "orpc/ClientCore.h"
#include "orpc/Server.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Serves as uid and gid in the chown below and as the UID argument of the foreign server program.
constexpr uid_t kForeign = 65534;

TEST(OrpcPrintableText, EscapesControlsAndKeepsTheRest) {
    struct Case {
        std::string text;
        bool keep_newlines;
        std::string expected;
    };
    // The split literals matter: a hex escape takes every hex digit that follows, so "\x9b31m" in
    // one piece would swallow the 3 and the 1. The NUL case gives its length, 6, because a string
    // built from the bare literal would end at "nul".
    const Case cases[] = {
        {"plain text, 100% ok", false, "plain text, 100% ok"},
        {"\x1b[2Jcleared", false, "\\x1b[2Jcleared"},
        {"title\x1b]0;owned\x07", false, "title\\x1b]0;owned\\x07"},
        {"two\nlines\r", false, "two\\x0alines\\x0d"},
        {"two\nlines", true, "two\nlines"},
        {"del\x7f", false, "del\\x7f"},
        {std::string("nul\0in", 6), false, "nul\\x00in"},
        // The C1 controls as UTF-8 writes them (U+009B is a CSI of its own); other
        // characters stay, also those whose encoding starts with the same byte.
        {"\xc2\x9b" "31m", false, "\\xc2\\x9b31m"},
        {"gr\xc3\xbc\xc3\x9f \xc2\xb0" "C", false, "gr\xc3\xbc\xc3\x9f \xc2\xb0" "C"},
        {"back\\slash", false, "back\\slash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(orpc::printableText(c.text, c.keep_newlines), c.expected);
        // Escaping twice must equal escaping once, so a text may pass through several layers. This
        // holds because a backslash is left alone: ESC becomes the four plain characters \x1b, and
        // the second pass finds no control in them.
        EXPECT_EQ(orpc::printableText(orpc::printableText(c.text, c.keep_newlines), c.keep_newlines), c.expected);
    }
}

// This user's own server is reached whatever trusted owner is given, and a refusal is
// reported as none; its texts arrive escaped as anyone's.
TEST(OrpcPeerIdentity, OwnServerIsReached) {
    testsupport::TempDir temp;
    const std::string url = "ipc://" + (temp.path() / "own" / "s.ipc").string();
    orpc::Server server(url);
    server.setHandler("peer_probe", [] {});
    server.setHandler("peer_text", [] { throw orpc::ServerException(-95, "\x1b[31mred\x1b[0m\r\n"); });
    server.startServer();
    // No trusted owner, the uid of someone else, and a name that no account should have: the last
    // must not stop a client from reaching its own user's server.
    for (const std::string owner : {"", "4243", "no-such-user-here"}) {
        SCOPED_TRACE(owner);
        EXPECT_NO_THROW(orpc::Client(url, 2000, owner).call("peer_probe"));
        orpc_client_t* core = nullptr;
        // Starts at 0, which is a real uid (root), so the -1 expected below can only have been
        // written by the call.
        long long refused = 0;
        ASSERT_EQ(orpc_client_open_trusting(&core, url.c_str(), 2000, 4243, &refused), CLIENT_SUCCESS);
        EXPECT_EQ(refused, -1);
        orpc_client_close(core);
    }
    EXPECT_NO_THROW(orpc::Client(url, 0).call("peer_probe"));
    try {
        orpc::Client(url, 2000).call("peer_text");
        FAIL() << "no refusal";
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, STATUS_INVALID_ARGUMENT);
        // The handler's -95 comes back as STATUS_INVALID_ARGUMENT, and the message joins URL,
        // method, status name and text. Newlines are not kept here, so the closing CR LF shows as
        // \x0d\x0a.
        EXPECT_EQ(std::string(e.what()),
                  "orpc::ClientException " + url + " peer_text STATUS_INVALID_ARGUMENT \\x1b[31mred\\x1b[0m\\x0d\\x0a");
    }
}

// A server run as kForeign in a folder of its own.
struct ForeignServer {
    // The default initialisers of temp, folder and url have run before this body. The other user
    // must be able to pass through temp and to create a socket in folder, hence the modes and the
    // chown; 0755 lets only the owner write, so the folder's mode gives no reason for a refusal.
    ForeignServer() {
        EXPECT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), kForeign, kForeign), 0);
        EXPECT_EQ(::chmod(folder.c_str(), 0755), 0);
        server = std::make_unique<testsupport::ChildProgram>(
            ORPC_FOREIGN_SERVER, std::to_string(kForeign) + " '" + url + "'", "serving");
    }
    bool serving() { return server->out().find("serving") != std::string::npos; }
    // The program prints and flushes "request" before its handler throws, so a request that
    // reached the handler shows here even though the call itself fails.
    bool asked() { return server->out().find("request") != std::string::npos; }

    testsupport::TempDir temp;
    fs::path folder = temp.path() / "foreign";
    std::string url = "ipc://" + (folder / "s.ipc").string();
    std::unique_ptr<testsupport::ChildProgram> server;
};

TEST(OrpcPeerIdentity, AServerOfAnUntrustedUserGetsNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a server of another user needs root to start it";
    }
    ForeignServer foreign;
    ASSERT_TRUE(foreign.serving()) << foreign.server->err();
    struct Case {
        const char* name;
        int timeout_ms;
        bool configured;  // the client reads a configuration
        std::string trusted_owner;
    };
    const Case cases[] = {
        {"bounded, no configuration", 2000, false, ""},
        {"unbounded, no configuration", 0, false, ""},
        {"configuration without a trusted owner", 2000, true, ""},
        {"configuration trusting someone else", 2000, true, "4243"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The three-argument constructor stands for a client with a configuration, even when
            // the owner in it is empty; the two-argument one stands for a client without.
            auto client = c.configured ? std::make_unique<orpc::Client>(foreign.url, c.timeout_ms, c.trusted_owner)
                                       : std::make_unique<orpc::Client>(foreign.url, c.timeout_ms);
            client->call("peer_probe");
            FAIL() << "the call went through";
        } catch (const orpc::ClientException& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.status, STATUS_CONNECTION_REFUSED);
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(text.rfind("Failed to connect to " + foreign.url + ": ", 0), 0u) << text;
            EXPECT_NE(text.find("its server runs as " + orpc::describeOwner(kForeign)), std::string::npos) << text;
            EXPECT_NE(text.find("End that server"), std::string::npos) << text;
            // Compared as two booleans, so the hint at the setting must appear for a configured
            // client and must be absent for the others, which have no such setting to change.
            EXPECT_EQ(text.find("\"ipc_trusted_owner\"") != std::string::npos, c.configured) << text;
        }
    }
    // The core refuses it the same way, and says whose it is.
    orpc_client_t* core = nullptr;
    long long refused = 0;
    // With -1 no further owner is trusted. The refusal reports the server's uid, 65534, and leaves
    // core null, so there is nothing to close.
    EXPECT_EQ(orpc_client_open_trusting(&core, foreign.url.c_str(), 2000, -1, &refused), CLIENT_CONNECTION_ERROR);
    EXPECT_EQ(refused, static_cast<long long>(kForeign));
    EXPECT_EQ(core, nullptr);
    EXPECT_EQ(orpc_client_open(&core, foreign.url.c_str(), 2000), CLIENT_CONNECTION_ERROR);
    // Comes last so that it covers all six attempts above: four through orpc::Client and two
    // through the core.
    EXPECT_FALSE(foreign.asked()) << "a request reached the untrusted server";
}

TEST(OrpcPeerIdentity, ATrustedOwnersServerIsServedAndItsTextEscaped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a server of another user needs root to start it";
    }
    ForeignServer foreign;
    ASSERT_TRUE(foreign.serving()) << foreign.server->err();
    const std::string described = orpc::describeOwner(kForeign);  // "name (uid)" or "uid"
    // Tries the uid and then the name: "name (uid)" is cut at its first space. If the account has
    // no name there is no space, find gives npos, substr keeps the whole string, and both rounds
    // use the uid.
    for (const std::string& owner : {std::to_string(kForeign), described.substr(0, described.find(' '))}) {
        SCOPED_TRACE(owner);
        try {
            orpc::Client(foreign.url, 2000, owner).call("peer_probe");
            FAIL() << "no refusal";
        } catch (const orpc::ClientException& e) {
            // STATUS_NACK is the handler's own -99, so the call got past the check and the error
            // is the server's answer, not a failed connection.
            EXPECT_EQ(e.status, STATUS_NACK);
            const std::string text = e.what();
            EXPECT_NE(text.find("STATUS_NACK \\x1b[2J\\x1b]0;owned\\x07 done\\x0a\\xc2\\x9b31m\\x7f"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos);
            EXPECT_EQ(text.find('\n'), std::string::npos);
        }
    }
    // Also shows that asked() does notice a request, which the opposite expectation in the test
    // before relies on.
    EXPECT_TRUE(foreign.asked());
}

}  // namespace
