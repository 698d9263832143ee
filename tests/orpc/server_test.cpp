// orpc::Server: the registration shapes, the mapping of handler outcomes to replies,
// argument checks, teardown and the socket directory.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log/Log.h"
#include "orpc/Client.h"
#include "orpc/Messages.h"
#include "orpc/Server.h"
#include "tests/orpc/CaptureSink.h"
#include "tests/orpc/RawPeer.h"

using orpctest::Bytes;
using orpctest::bytesOf;
using orpctest::concat;
using orpctest::word;

namespace fs = std::filesystem;

namespace {

// Builds the start of an expected reply: the status as one word, the text's length as a second,
// then the text without a terminating zero. A success with no text is therefore 8 bytes. Tests
// compare whole replies against it, so an extra or missing byte fails them.
Bytes header(int32_t status, const std::string& t) {
    return concat({word(static_cast<uint32_t>(status)), word(static_cast<uint32_t>(t.size())), Bytes(t.begin(), t.end())});
}

// A call without an argument is the method's tag alone, one 4-byte word, with no type tag after
// it.
Bytes request(const char* method) { return word(orpc_tag(method)); }

// A call with an argument puts the record's type tag between the method tag and the record's raw
// bytes. The tag comes from T, so passing another record type is enough to provoke a type
// mismatch.
template <typename T>
Bytes request(const char* method, const T& arg) {
    return concat({word(orpc_tag(method)), word(orpc_tag(orpc::typeName<T>().c_str())), bytesOf(arg)});
}

// Expected reply of a handler that returned a record: the 8-byte success header, the type tag of
// T, then the record's bytes.
template <typename T>
Bytes resultReply(const T& record) {
    return concat({header(0, ""), word(orpc_tag(orpc::typeName<T>().c_str())), bytesOf(record)});
}

// Drops the file type bits and keeps the sticky, setuid and setgid bits with the permissions, so a
// shared folder compares equal to 01777 and not to 0777. It follows links, as stat does.
mode_t modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(OrpcServer, EveryRegistrationShape) {
    orpctest::Endpoint ep;
    orpc::Server server(ep.url());
    // Atomic because the handlers write these while the test thread is the one that reads them.
    std::atomic<int> plain_calls{0};
    std::atomic<int> last_index{0};
    server.setHandler("plain", [&] { ++plain_calls; });
    server.setHandlerWithArg<index_msg>("with_arg", [&](const index_msg& m) { last_index = m.index; });
    server.setHandlerWithReturnValue<filter_control_state_msg>("with_ret", [] {
        return filter_control_state_msg{1, 0, 1};
    });
    // The return type is the first template argument and the argument type the second. Index 4
    // gives a gain of -2.0 and index 3 gives -1.5; halves are exact in a float, so the checks
    // below can compare for equality.
    server.setHandlerWithReturnValueAndArg<gain_msg, index_msg>("both", [](const index_msg& m) {
        return gain_msg{m.index, -0.5f * m.index};
    });
    server.startServer();

    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("plain")), header(0, ""));
    EXPECT_EQ(plain_calls, 1);
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("with_arg", index_msg{42})), header(0, ""));
    EXPECT_EQ(last_index, 42);
    // 8 + 4 + 12 bytes, text length 0.
    auto state = orpctest::rawRequest(ep.url(), request("with_ret"));
    // Fatal on purpose: the next lines dereference the reply, which may be empty.
    ASSERT_TRUE(state);
    EXPECT_EQ(state->size(), 24u);
    EXPECT_EQ(*state, resultReply(filter_control_state_msg{1, 0, 1}));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("both", index_msg{4})), resultReply(gain_msg{4, -2.0f}));
    // The argument travels under the registered record's type only.
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("both", gain_msg{4, 1.0f})),
              header(-96, "Wrong argument type index_msg for both"));

    // The same through the client's call shapes.
    gain_msg got{};
    // Each call uses a client of its own, so no shape depends on a connection left by the one
    // before.
    orpc::Client(ep.url(), 2000).call("both", index_msg{3}, &got);
    EXPECT_EQ(got.gain, -1.5f);
    filter_control_state_msg state_back{};
    orpc::Client(ep.url(), 2000).call("with_ret", &state_back);
    EXPECT_EQ(state_back.gain, 1);
    orpc::Client(ep.url(), 2000).call("with_arg", index_msg{9});
    EXPECT_EQ(last_index, 9);
    orpc::Client(ep.url(), 2000).call("plain");
    EXPECT_EQ(plain_calls, 2);
    // The type mismatch that arrives as status -96 in the raw reply surfaces here as an exception
    // on the calling side.
    EXPECT_THROW(orpc::Client(ep.url(), 2000).call("with_arg", gain_msg{1, 1}), orpc::ClientException);
}

// A ServerException passes its own status and text to the reply. Other exceptions become -99, with
// their what() text if they derive from std::exception and a fixed text if they don't.
TEST(OrpcServer, OutcomesBecomeReplyStatuses) {
    orpctest::Endpoint ep;
    orpc::Server server(ep.url());
    server.setHandler("cancelled", [] { throw orpc::ServerException(STATUS_CANCELLED, "cancelled"); });
    // The return type is spelled out because the body only throws; without it the lambda would be
    // deduced to return void and would not fit a handler with a result.
    server.setHandlerWithReturnValue<version_info_msg>("failed", []() -> version_info_msg {
        throw orpc::ServerException(STATUS_FAILED, "no runtime");
    });
    // The text holds printf conversions, and the reply must carry them unchanged. This would break
    // if the text were ever used as a format string on its way out.
    server.setHandler("runtime_error", [] { throw std::runtime_error("50%s done %n"); });
    // An int has no what(), so this covers the path for exceptions outside the std::exception
    // hierarchy.
    server.setHandler("integer", [] { throw 7; });
    // The 2000 characters must come back as the first 1023, with the length word saying 1023 too,
    // since header() counts the text it is given.
    server.setHandler("long", [] { throw std::invalid_argument(std::string(2000, 'y')); });
    server.startServer();

    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("cancelled")), header(2, "cancelled"));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("failed")), header(-100, "no runtime"));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("runtime_error")), header(-99, "50%s done %n"));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("integer")), header(-99, "Unknown exception"));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("long")), header(-99, std::string(1023, 'y')));

    // A non-error outcome passes the client's check.
    orpc::Client client(ep.url(), 2000);
    // Sending and receiving are separate here so that the status can be looked at before and after
    // check(). Cancellation is 2, a positive status, and check() lets it pass, while the failures
    // above are negative.
    client.send("cancelled");
    auto status = client.receive();
    EXPECT_NO_THROW(client.check(status, "cancelled"));
    EXPECT_EQ(status->status, STATUS_CANCELLED);
}

// The record has 28 bytes. With 27 the request is refused before the handler runs, so the count
// stays 0; with 40 the surplus 12 bytes do no harm and the handler runs once. The minimum is
// checked, not an exact size.
TEST(OrpcServer, ArgumentShorterThanItsRecordIsRefused) {
    orpctest::Endpoint ep;
    orpc::Server server(ep.url());
    std::atomic<int> calls{0};
    server.setHandlerWithArg<gain_info_msg>("set", [&](const gain_info_msg&) { ++calls; });
    server.startServer();
    // Put together by hand because request() can only send a complete record.
    Bytes short_arg = concat({word(orpc_tag("set")), word(orpc_tag("gain_info_msg")), Bytes(27, 0)});
    EXPECT_EQ(orpctest::rawRequest(ep.url(), short_arg), header(-96, "Argument gain_info_msg too short: 27 of 28 bytes"));
    EXPECT_EQ(calls, 0);
    Bytes long_arg = concat({word(orpc_tag("set")), word(orpc_tag("gain_info_msg")), Bytes(40, 0)});
    EXPECT_EQ(orpctest::rawRequest(ep.url(), long_arg), header(0, ""));
    EXPECT_EQ(calls, 1);
}

// stop() must block until the handler in progress has returned, may be called again, and leaves a
// server that can't be started any more.
TEST(OrpcServer, StopWaitsForRunningHandlersAndIsIdempotent) {
    orpctest::Endpoint ep;
    std::atomic<bool> finished{false};
    std::atomic<bool> started{false};
    // Held by pointer so that the test chooses when the server is destroyed: after both stops, and
    // before the client thread is joined.
    auto server = std::make_unique<orpc::Server>(ep.url());
    server->setHandler("slow", [&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
    });
    server->startServer();
    std::thread client([&] { orpctest::rawRequest(ep.url(), request("slow"), 2000); });
    // Without this wait stop() could run before the request arrived, and there would be no running
    // handler to wait for.
    while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server->stop();
    // The handler sets this about 300 ms after it sets started, so a stop() that returned at once
    // would find it still false.
    EXPECT_TRUE(finished);
    server->stop();
    EXPECT_THROW(server->startServer(), std::runtime_error);
    server.reset();
    client.join();
}

// Starting twice fails in startServer, while an overlong URL already fails in the constructor.
// Both messages are compared whole, so a change of wording has to be made here as well.
TEST(OrpcServer, StartFailuresAndCreateFailure) {
    orpctest::Endpoint ep;
    orpc::Server server(ep.url());
    server.startServer();
    try {
        server.startServer();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to start orpc server (URL: " + ep.url() + ")");
    }
    try {
        orpc::Server too_long("tcp://" + std::string(60, 'a'));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create server: the URL has 66 characters, more than 64 (tcp://" +
                                             std::string(60, 'a') + ")");
    }
}

// A directory that passes the ownership rule can still refuse this user its socket:
// root's 0755 folder refuses every other user. The start then names the folder, its
// owner and mode. As root the server starts in a child running as nobody (root may
// write anywhere), otherwise in a child as this user; the child is a death-test child,
// started afresh, since nng may not be used across a fork.
TEST(OrpcServerDeathTest, StartInAFolderThisUserCannotWriteNamesTheFolder) {
    // In this style the child runs the test again from its start up to its own EXPECT_EXIT. It
    // therefore makes its own temporary folder and its own expected text, whose path can differ
    // from the parent's; that is why the comparison is made inside the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        mode_t mode;
    };
    const Case cases[] = {
        {"0755 folder of another user (root)", 0755},
        {"0555 folder", 0555},
        {"0750 folder", 0750},
    };
    const struct passwd* nobody = ::getpwnam("nobody");
    const bool as_root = ::geteuid() == 0;
    if (as_root && nobody == nullptr) {
        GTEST_SKIP() << "as root this needs the user nobody to run the server as";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For an ordinary user the folders belong to the user itself, so only the row without
        // owner write permission can produce the refusal.
        if (!as_root && c.mode != 0555) {
            continue;  // this user's own 0755 or 0750 folder is writable
        }
        testsupport::TempDir dir;
        // The user nobody has to pass through this folder to reach the one under test. Without
        // search permission here the failure would come from the wrong folder.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path folder = dir.path() / "sock";
        fs::create_directory(folder);
        // Set with chmod because the mode given at creation is cut by the umask.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string url = "ipc://" + (folder / "s.ipc").string();
        const std::string user = as_root ? orpc::describeOwner(nobody->pw_uid) : orpc::describeOwner(::geteuid());
        // Two users appear in this text: the folder's owner, which is whoever runs the test, and
        // the user the server runs as. As root these differ. It is built before the ids change,
        // while geteuid() still gives the owner.
        const std::string expected = "Failed to start orpc server (URL: " + url + "): socket directory " +
                                     folder.string() + " (owner " + orpc::describeOwner(::geteuid()) + ", mode " +
                                     orpc::describeMode(c.mode) + ") is not writable by " + user;
        // Groups and group id go first and the user id last, since once the effective user is no
        // longer root the process may not change the others. Exit codes tell the outcomes apart: 0
        // for the expected refusal, 1 for any other result, 2 when switching ids failed.
        const auto attempt = [&] {
            // Only the effective ids change, so the child can clean up as root afterwards.
            if (as_root && (::setgroups(0, nullptr) != 0 || ::setegid(nobody->pw_gid) != 0 ||
                            ::seteuid(nobody->pw_uid) != 0)) {
                std::fprintf(stderr, "cannot become nobody\n");
                std::_Exit(2);
            }
            // Stays in place if nothing is thrown, so a server that starts after all fails the
            // comparison and the child exits with 1.
            std::string text = "started";
            try {
                orpc::Server server(url);
                server.startServer();
            } catch (const std::exception& e) {
                text = e.what();
            }
            // The reverse order of the switch above: the user id must be root again before the
            // group id can be set back.
            if (as_root && (::seteuid(0) != 0 || ::setegid(0) != 0)) std::_Exit(2);
            std::error_code ignored;
            fs::remove_all(dir.path(), ignored);  // no destructor runs after _Exit
            // Printed so that a failing child leaves the actual message in the test output. The
            // comparison below is a prefix match that also demands the start of the advice, ";
            // remove it", but not its remaining words.
            std::fprintf(stderr, "%s\n", text.c_str());
            // What to do follows.
            std::_Exit(text.rfind(expected + "; remove it", 0) == 0 ? 0 : 1);
        };
        // The empty pattern accepts whatever the child prints; the exit code alone decides.
        EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "") << "expected: " << expected;
    }
}

// The socket's folder is private to its owner and group; a missing folder above it is
// shared as /tmp is, so that the servers of other users can make their folders in it.
TEST(OrpcServer, SocketDirectoryIsMadePrivateToOwnerAndGroup) {
    testsupport::TempDir dir;
    fs::path socket_dir = dir.path() / "a" / "b";
    std::string url = "ipc://" + dir.path().string() + "//a/b/c.ipc";  // repeated slashes collapse
    // Taken before the server exists, to show later that a folder already there keeps its mode.
    const mode_t base_mode = modeOf(dir.path());
    {
        orpc::Server server(url);
        // Checked before startServer(), because the constructor is what makes the folders. The
        // socket file appears with the start, so its mode is checked after that.
        EXPECT_EQ(modeOf(dir.path() / "a"), 01777u);
        EXPECT_EQ(modeOf(socket_dir), 0770u);
        EXPECT_EQ(modeOf(dir.path()), base_mode);
        server.startServer();
        EXPECT_EQ(modeOf(socket_dir / "c.ipc"), 0660u);
    }
    {
        // The folder from the block above is reused. The requested mode replaces the default 0660
        // for the socket file.
        orpc::SocketAccess access;
        access.socket_mode = 0600;
        orpc::Server server("ipc://" + (socket_dir / "d.ipc").string(), access);
        server.startServer();
        EXPECT_EQ(modeOf(socket_dir / "d.ipc"), 0600u);
    }
}

TEST(OrpcServer, UnsafeSocketDirectoriesAreRefused) {
    testsupport::TempDir dir;
    fs::path open_dir = dir.path() / "open";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    try {
        orpc::Server server("ipc://" + (open_dir / "s.ipc").string());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Unsafe socket directory " + open_dir.string() + ": owner "),
                  std::string::npos)
            << e.what();
        // The mode appears in the message as four octal digits with a leading zero.
        EXPECT_NE(std::string(e.what()).find("mode 0777"), std::string::npos) << e.what();
    }
    // Below an open ancestor nothing is created either.
    EXPECT_THROW(orpc::Server("ipc://" + (open_dir / "x" / "s.ipc").string()), std::runtime_error);
    // The refusal has to come before any directory is made; otherwise a failed construction would
    // leave a folder behind.
    EXPECT_FALSE(fs::exists(open_dir / "x"));
    // Group write is allowed.
    ::chmod(open_dir.c_str(), 0770);
    // Only constructed, never started, so this tests the folder rule without binding a socket. The
    // same folder was refused with 0777 above, and the write bit for others is what changed.
    EXPECT_NO_THROW(orpc::Server("ipc://" + (open_dir / "s.ipc").string()));
    // A file where a directory should be.
    testsupport::TempDir other;
    other.write("plain", "x");
    EXPECT_THROW(orpc::Server("ipc://" + (other.path() / "plain" / "s.ipc").string()), std::exception);
}

TEST(OrpcServer, OwnersOtherThanRootAndSelfNeedTrust) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a directory's owner needs root";
    }
    testsupport::TempDir dir;
    fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    // The id is used as a bare number, so no such account has to exist on the machine. With mode
    // 0755 nobody but the owner can write, which leaves ownership as the only ground for refusal.
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    ::chmod(foreign.c_str(), 0755);
    EXPECT_THROW(orpc::Server("ipc://" + (foreign / "s.ipc").string()), std::runtime_error);
    orpc::SocketAccess access;
    // The trusted owner is given as text, here the numeric id. It applies to this SocketAccess
    // only, and the refusal above used the default one.
    access.trusted_owner = "4242";
    EXPECT_NO_THROW(orpc::Server("ipc://" + (foreign / "s.ipc").string(), access));
}

// The socket's own directory must be safe whatever its sticky bit; only ancestors may
// be sticky and shared. Foreign owners are made with chown, so those rows need root.
TEST(OrpcServer, SocketDirectoryRuleTable) {
    // Stands for an owner that is neither root nor the user running the test.
    constexpr uid_t kForeign = 65534;
    struct Case {
        const char* name;
        mode_t ancestor_mode;
        bool foreign_ancestor;
        mode_t socket_dir_mode;
        bool foreign_socket_dir;
        // The verdict for the existing socket folder. The verdict for a new folder beside it is
        // worked out in the loop, because it depends on the ancestor alone.
        bool accepted;
    };
    const Case cases[] = {
        {"socket directory 0777", 0755, false, 0777, false, false},
        {"socket directory 1777", 0755, false, 01777, false, false},
        {"foreign socket directory 0770", 0755, false, 0770, true, false},
        {"foreign socket directory 1777", 0755, false, 01777, true, false},
        {"ancestor 0777", 0777, false, 0770, false, false},
        {"own (here root) 1777 ancestor", 01777, false, 0770, false, true},
        {"foreign 0755 ancestor", 0755, true, 0770, false, false},
        {"own socket directory 0770", 0755, false, 0770, false, true},
        // Its owner may remove what others keep in a sticky folder.
        {"foreign 1777 ancestor", 01777, true, 0770, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.foreign_ancestor || c.foreign_socket_dir) && ::geteuid() != 0) {
            continue;  // chown to another user needs root
        }
        testsupport::TempDir dir;
        const fs::path ancestor = dir.path() / "shared";
        const fs::path socket_dir = ancestor / "sock";
        fs::create_directories(socket_dir);
        // Both modes are set exactly, after both folders exist, so the umask can't soften a row
        // such as 0777.
        ASSERT_EQ(::chmod(ancestor.c_str(), c.ancestor_mode), 0);
        ASSERT_EQ(::chmod(socket_dir.c_str(), c.socket_dir_mode), 0);
        if (c.foreign_ancestor) {
            ASSERT_EQ(::chown(ancestor.c_str(), kForeign, kForeign), 0);
        }
        if (c.foreign_socket_dir) {
            ASSERT_EQ(::chown(socket_dir.c_str(), kForeign, kForeign), 0);
        }
        const std::string url = "ipc://" + (socket_dir / "s.ipc").string();
        if (c.accepted) {
            // The same row is put to the constructor and to checkSocketDirectory directly, and
            // both must agree.
            EXPECT_NO_THROW(orpc::Server server(url));
            EXPECT_NO_THROW(orpc::checkSocketDirectory(socket_dir.string(), orpc::SocketAccess()));
        } else {
            EXPECT_THROW(orpc::Server server(url), std::runtime_error);
            EXPECT_THROW(orpc::checkSocketDirectory(socket_dir.string(), orpc::SocketAccess()), std::runtime_error);
        }
        // Directories still to be made below the shared ancestor follow the ancestor's row.
        const bool ancestor_safe = !c.foreign_ancestor && (c.ancestor_mode & S_ISVTX || !(c.ancestor_mode & S_IWOTH));
        const std::string deeper = "ipc://" + (ancestor / "new" / "s.ipc").string();
        // The two verdicts can differ. In the row "socket directory 0777" the ancestor is 0755, so
        // the existing folder is refused while a new one beside it is accepted. In the row
        // "ancestor 0777" both are refused, as there is no sticky bit to protect the entries.
        if (ancestor_safe) {
            EXPECT_NO_THROW(orpc::Server server(deeper));
        } else {
            EXPECT_THROW(orpc::Server server(deeper), std::runtime_error);
        }
        ::chmod(ancestor.c_str(), 0755);
        ::chown(ancestor.c_str(), ::geteuid(), ::getegid());
    }
}

// A link anywhere the servers look on the socket's path is refused, never followed: its
// owner may point it elsewhere at any time. Nothing is made behind it.
TEST(OrpcServer, LinksOnTheSocketPathAreNeverFollowed) {
    struct Case {
        const char* name;
        const char* link;        // below the test's folder, pointing at "target"
        const char* socket;      // the socket path below the test's folder
        const char* in_target;   // a folder made in the target first, or null
        const char* not_made;    // what must not appear in the target
    };
    const Case cases[] = {
        {"the socket folder is a link", "sock", "sock/s.ipc", nullptr, "s.ipc"},
        {"a missing socket folder's parent is a link", "shared", "shared/sock/s.ipc", nullptr, "sock"},
        {"an existing socket folder's parent is a link", "shared", "shared/sock/s.ipc", "sock", "sock/s.ipc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path target = dir.path() / "target";
        fs::create_directory(target);
        // The target itself would pass the folder rules, so the link is the only reason left for a
        // refusal.
        ASSERT_EQ(::chmod(target.c_str(), 0770), 0);
        if (c.in_target != nullptr) {
            fs::create_directory(target / c.in_target);
            ASSERT_EQ(::chmod((target / c.in_target).c_str(), 0770), 0);
        }
        // The link is always to the same target; the rows differ in whether it takes the place of
        // the socket folder or of the folder above it.
        fs::create_directory_symlink(target, dir.path() / c.link);
        const std::string url = "ipc://" + (dir.path() / c.socket).string();
        try {
            orpc::Server server(url);
            server.startServer();
            FAIL() << "served";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            // The message has to name the link, even in the rows where the socket folder lies
            // below it. Only the beginning is compared, up to the link's target.
            EXPECT_EQ(text.rfind("Unsafe socket directory " + (dir.path() / c.link).string() + ": owner " +
                                     orpc::describeOwner(::geteuid()) + ", a symbolic link to " + target.string(),
                                 0),
                      0u)
                << text;
        }
        // Looks at the entry itself without following it, so a dangling link left in the target
        // would count as something made there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / c.not_made)));
        // The direct check is given the link's own path, which in the last two rows is the parent
        // and not the socket folder.
        EXPECT_THROW(orpc::checkSocketDirectory((dir.path() / c.link).string(), orpc::SocketAccess()),
                     std::runtime_error);
    }
}

// Whatever is at the socket's path is replaced only when it is a stale socket of this
// server's user: a file, a link or another user's socket stays, and the start says why.
TEST(OrpcServer, TheSocketPathIsReplacedOnlyWhenItHoldsAStaleSocketOfThisUser) {
    enum class What { File, Link, OwnSocket, ForeignSocket };
    struct Case {
        const char* name;
        What what;
        const char* kind;  // as the refusal names it; null: replaced
    };
    const Case cases[] = {
        {"a regular file", What::File, "a file"},
        {"a link to a file", What::Link, "a symbolic link"},
        {"a stale socket of this user", What::OwnSocket, nullptr},
        {"a stale socket of another user", What::ForeignSocket, "a socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.what == What::ForeignSocket && ::geteuid() != 0) {
            continue;  // giving a socket to another user needs root
        }
        testsupport::TempDir dir;
        const fs::path folder = dir.path() / "sock";
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
        const fs::path path = folder / "s.ipc";
        // The target for the link row, kept outside the socket folder. Its content is read at the
        // end to show that nothing was written through the link.
        const fs::path kept = dir.path() / "kept";
        dir.write("kept", "the file's own bytes");
        if (c.what == What::File) {
            dir.write("sock/s.ipc", "the file's own bytes");
        } else if (c.what == What::Link) {
            fs::create_symlink(kept, path);
        } else {
            // Bound and closed without removing its file: a server that ended by a crash.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            struct sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
            if (c.what == What::ForeignSocket) {
                // Changes the owner of the socket entry itself.
                ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
            }
        }
        struct stat before;
        // Taken without following links, so in the link row this is the link's own inode and not
        // that of the file it points to.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::string url = "ipc://" + path.string();
        // Construction succeeds in each row; what occupies the socket path matters only at the
        // start.
        orpc::Server server(url);
        server.setHandler("ping", [] {});
        if (c.kind == nullptr) {
            EXPECT_NO_THROW(server.startServer());
            // A start without an exception is not enough here: the call shows that the new server
            // is reachable at the path the stale socket held.
            EXPECT_NO_THROW(orpc::Client(url, 2000).call("ping"));
            continue;
        }
        try {
            server.startServer();
            FAIL() << "served";
        } catch (const std::runtime_error& e) {
            // The match ends before the owner's name, so the test doesn't depend on which user
            // runs it.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to start orpc server (URL: " + url + "): Socket path " +
                                                      path.string() + " is taken by " + c.kind + " of ",
                                                  0),
                      0u)
                << e.what();
        }
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // An unchanged inode number shows that the entry was left in place, not removed and made
        // again.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(testsupport::readFile(kept), "the file's own bytes");
    }
}

// The listener's re-bind looks at the folders again: a socket folder replaced by a link
// meanwhile stops the listener with an ERROR naming the folder, and nothing is bound
// where the link points.
TEST(OrpcServer, AReBindRefusesASocketFolderReplacedByALink) {
    // Gives the test the core handle the wrapper holds in its server member, which the re-bind
    // function needs.
    struct Exposed : orpc::Server {
        using orpc::Server::Server;
        orpc_server_t* core() { return server; }
    };
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "sock";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0770), 0);
    const std::string url = "ipc://" + (folder / "s.ipc").string();
    const int old_level = orvan::log::getLevel();
    orvan::log::setLevel(orvan::log::INFO);
    // Declared outside the block so that the captured events outlive both the server and the sink.
    std::vector<orvan::log::LogEvent> events;
    {
        orvan::log::RegisteredSink<orpctest::CaptureSink> sink;
        Exposed server(url);
        server.setHandler("ping", [] {});
        server.startServer();
        // Proves that the first listener worked, so the failure that follows is due to the swapped
        // folder.
        orpc::Client(url, 2000).call("ping");
        // Moving the folder aside frees its name for the link and keeps the old socket file
        // reachable under sock.old for the check below.
        fs::rename(folder, dir.path() / "sock.old");
        fs::create_directory_symlink(elsewhere, folder);
        // Calls the re-bind directly, so the test needn't wait for a listener to fail by itself.
        // The result 1 is the refusal.
        EXPECT_EQ(orpc_server_listen_again(server.core()), 1);
        events = sink.taken();
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // The former listener is closed: its socket, moved aside, takes nobody.
        orpc_client_t* core = nullptr;
        EXPECT_EQ(orpc_client_open(&core, ("ipc://" + (dir.path() / "sock.old" / "s.ipc").string()).c_str(), 500),
                  CLIENT_CONNECTION_ERROR);
        orpc_client_close(core);
    }
    orvan::log::setLevel(old_level);
    bool named = false;
    bool stopped = false;
    // The folder's name and the stopped listener may be reported in one ERROR or in two, so each
    // is looked for separately and a match is kept once found.
    for (const auto& e : events) {
        if (e.level != orvan::log::ERROR) continue;
        named = named || e.message.find("Unsafe socket directory " + folder.string() + ": owner ") != std::string::npos;
        stopped = stopped || e.message.find("listener of " + url + " stopped") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(stopped);
}

TEST(OrpcServer, RelativeSocketPathsAreBelowTheWorkingDirectory) {
    testsupport::TempDir dir;
    const fs::path old_cwd = fs::current_path();
    // The working directory belongs to the whole process. It is put back after the server's block
    // ends and before the temporary folder goes away, so later tests don't run in a removed
    // directory.
    fs::current_path(dir.path());
    {
        orpc::Server server("ipc://sub/rel.ipc");
        server.startServer();
        EXPECT_EQ(modeOf(dir.path() / "sub"), 0770u);
        EXPECT_TRUE(fs::exists(dir.path() / "sub" / "rel.ipc"));
    }
    fs::current_path(old_cwd);
}

TEST(OrpcServer, OtherSchemesTouchNoDirectory) {
    // Passes if the constructor doesn't throw. The server is never started, so no port is opened.
    orpc::Server server("tcp://127.0.0.1:0");
    SUCCEED();
}

// Follows the core's messages through the logging callback into the process log, and restores the
// former level afterwards.
TEST(OrpcServer, CoreLinesReachTheProcessLog) {
    orpctest::Endpoint ep;
    const int old_level = orvan::log::getLevel();
    orvan::log::setLevel(orvan::log::INFO);
    std::vector<orvan::log::LogEvent> events;
    {
        orvan::log::RegisteredSink<orpctest::CaptureSink> sink;
        orpc::Server server(ep.url());
        server.startServer();
        // The second start is there for its log line, the third one expected below.
        EXPECT_THROW(server.startServer(), std::runtime_error);
        // Copied while the server still lives, so lines written during its teardown are not among
        // the events.
        events = sink.taken();
    }
    orvan::log::setLevel(old_level);
    std::vector<std::string> messages;
    for (const auto& e : events) {
        EXPECT_EQ(e.file, "orpc/src/server");
        // All core lines enter the log through one callback and share its position. Moving the
        // logging statement within its source file changes this number, and the test has to
        // follow.
        EXPECT_EQ(e.line, 33);
        EXPECT_EQ(e.function, "server_logger_cb");
        EXPECT_GE(e.level, orvan::log::INFO);  // TRACE lines stay out at this level
        messages.push_back(e.message);
    }
    // The whole list is compared, in order, so an additional line at INFO or above would fail the
    // test just as a missing one would.
    EXPECT_EQ(messages, (std::vector<std::string>{"[orpc_server_create] server created at " + ep.url(),
                                                  "[orpc_server_start_server] server started for url '" + ep.url() + "'",
                                                  "[orpc_server_start_server] server has already been started"}));
}

// The two registrations use different shapes, which shows that a name must be unique across all
// shapes and not just within one. The death-test child builds its own server, so the abort doesn't
// touch the parent.
TEST(OrpcServerDeathTest, SecondRegistrationOfANameAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    orpctest::Endpoint ep;
    EXPECT_DEATH(
        {
            orpc::Server server(ep.url());
            static const char* const name = "twice";
            server.setHandler(name, [] {});
            server.setHandlerWithReturnValue<index_msg>(name, [] { return index_msg{1}; });
        },
        "");
}
