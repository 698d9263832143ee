// A peer that no one here wrote: nngcat sends hand-made request bytes to a served
// method, and the reply bytes it prints are checked.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "orpc/Messages.h"
#include "orpc/Server.h"
#include "tests/orpc/RawPeer.h"

using orpctest::Bytes;

namespace {

// Runs a command and returns what it wrote on standard output.
std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    status = ::pclose(pipe);
    return out;
}

}  // namespace

TEST(OrpcNngcat, ServedMethodAnswersAForeignPeer) {
    int status = 0;
    run("command -v nngcat >/dev/null 2>&1", status);
    ASSERT_EQ(status, 0) << "nngcat missing: install the Debian package nng-utils";

    orpctest::Endpoint ep;
    orpc::Server server(ep.url());
    server.setHandlerWithReturnValueAndArg<gain_msg, index_msg>("vantrel_stimuli_gain_get", [](const index_msg& i) {
        return gain_msg{i.index, -6.0f};
    });
    server.startServer();

    // Method tag of vantrel_stimuli_gain_get, tag of index_msg, then index 2.
    const Bytes request = orpctest::concat({orpctest::word(orpc_tag("vantrel_stimuli_gain_get")),
                                            orpctest::word(0x437A9303), Bytes{2, 0, 0, 0}});
    testsupport::TempDir dir;
    std::string file = dir.write("request.bin", std::string(request.begin(), request.end())).string();
    // nngcat's own exit code reports a receive option it fails to set after the
    // exchange, and on a loaded machine it sometimes gives up before printing the reply,
    // so only the bytes it printed are judged, over a few attempts.
    const std::string expected = "0000000000000000B1EB1E0A020000000000C0C0";
    std::string out;
    for (int attempt = 0; attempt < 5 && orpctest::hex(Bytes(out.begin(), out.end())) != expected; ++attempt) {
        out = run("timeout 10 nngcat --req0 --dial '" + ep.url() + "' --raw --count 1 --file '" + file +
                      "' 2>/dev/null",
                  status);
    }
    // Status 0, no text, tag of gain_msg, {2, -6.0f}.
    EXPECT_EQ(orpctest::hex(Bytes(out.begin(), out.end())), expected);
}
