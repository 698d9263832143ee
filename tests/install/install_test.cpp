// cmake --install of this build tree into a scratch prefix: the programs in bin/, the
// two shared libraries in lib/, the samples and their README in share/vantrel/config/,
// the live configuration in config/ and nothing else (no test, benchmark or stand-in).
// The samples name the prefix's own paths, and installing again keeps what the user
// edited in config/. The installed programs load their libraries from the prefix through
// their run path, the control daemon and the conversion tool start from there with the
// installed configuration, and the daemon serves as a user other than root, with the
// README's recipe storing a slot into its empty store.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProgram.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempDir.h"
#include "tests/support/TimeScale.h"

namespace {

namespace fs = std::filesystem;

struct Finished {
    int status;
    std::string out;
    std::string err;
};

Finished run(const std::string& binary, const std::string& args,
             testsupport::Machine machine = testsupport::Machine::Target) {
    testsupport::ChildProgram child(binary, args, std::string(), std::chrono::seconds(300), std::string(), machine);
    const int status = child.wait();
    return {status, child.out(), child.err()};
}

// The libraries the program's own dynamic loader resolves for it, as ldd lists them: the
// program started with LD_TRACE_LOADED_OBJECTS set, so its loader prints the list and
// stops. On a cross build that loader is the target's, run under the emulator (the build
// machine's ldd cannot read the target's programs). Only the program sees the variable:
// env (a program of the build machine) sets it just before it starts the program.
Finished loadedLibraries(const fs::path& program) {
    return run("/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1 " + testsupport::emulatorPrefix() + "'" + program.string() + "'",
               testsupport::Machine::Host);
}

// Where the loader resolved a library to (canonical), or nothing when the program does
// not link it.
std::optional<fs::path> resolvedPath(const std::string& ldd, const std::string& library) {
    const std::string marker = library + " => ";
    const size_t at = ldd.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t begin = at + marker.size();
    const size_t end = ldd.find(" (", begin);
    const fs::path path = ldd.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

const std::set<std::string> kPrograms = {
    "vantrel_qvctl",        "vantrel_plugin",      "vantrel_capture",          "vantrel_transcode",
    "vantrel_client",       "vantrel_filter_control_cli", "vantrel_stimuli_cli", "vantrel_capture_cli",
    "vantrel_notification_cli", "nxdsp_sweep_writer"};
const std::set<std::string> kLibraries = {"libqvctl_impl.so", "libvantrel_proto.so"};
const std::set<std::string> kConfig = {"vantrel_log.json",    "vantrel.json",        "vantrel_qvctl.json",
                                       "qvctl_impl_com.json", "vantrel_plugin.json", "vantrel_capture.json"};

Finished install(const fs::path& prefix) {
    return run(VANTREL_CMAKE_COMMAND,
               std::string("--install '") + VANTREL_BUILD_DIR + "' --prefix '" + prefix.string() + "'",
               testsupport::Machine::Host);
}

nlohmann::json readJson(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// The sample of the source tree as an install into the prefix writes it: the engine's
// command line and the filter store under the prefix.
nlohmann::json sampleFor(const std::string& name, const fs::path& prefix) {
    nlohmann::json sample = readJson(fs::path(VANTREL_SOURCE_DIR) / "config" / name);
    if (name == "qvctl_impl_com.json") {
        sample["cmd"] = "exec " + (prefix / "bin/vantrel_plugin").string();
    } else if (name == "vantrel.json") {
        sample["topology"]["filterStorePath"] = (prefix / "vantrel_filters").string();
        sample["topology"]["filterStateFilePath"] = (prefix / "vantrel_filters/state.json").string();
    }
    return sample;
}

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new testsupport::TempDir();
        const Finished done = install(prefix_->path());
        installStatus_ = done.status;
        installLog_ = done.out + done.err;
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(installStatus_, 0) << installLog_; }

    static fs::path prefix() { return prefix_->path(); }

    static testsupport::TempDir* prefix_;
    static int installStatus_;
    static std::string installLog_;
};
testsupport::TempDir* Installed::prefix_ = nullptr;
int Installed::installStatus_ = -1;
std::string Installed::installLog_;

TEST_F(Installed, ProgramsLibrariesAndConfigurationAndNothingElse) {
    std::set<std::string> expected;
    for (const auto& name : kPrograms) expected.insert("bin/" + name);
    for (const auto& name : kLibraries) expected.insert("lib/" + name);
    for (const auto& name : kConfig) expected.insert("config/" + name);
    for (const auto& name : kConfig) expected.insert("share/vantrel/config/" + name);
    expected.insert("share/vantrel/config/README.md");
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
        if (!entry.is_directory()) found.insert(fs::relative(entry.path(), prefix()).string());
    }
    EXPECT_EQ(found, expected);
    for (const auto& name : kPrograms) {
        const fs::perms perms = fs::status(prefix() / "bin" / name).permissions();
        EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << name;
    }
    // The configuration is the sample's, with the engine's command line and the filter
    // store under the prefix: no path of the default prefix is left.
    for (const auto& name : kConfig) {
        for (const char* folder : {"config", "share/vantrel/config"}) {
            EXPECT_EQ(readJson(prefix() / folder / name), sampleFor(name, prefix())) << folder << "/" << name;
            EXPECT_EQ(testsupport::readFile(prefix() / folder / name).find("/opt/orvan"), std::string::npos)
                << folder << "/" << name;
        }
    }
    EXPECT_EQ(testsupport::readFile(prefix() / "share/vantrel/config/README.md"),
              testsupport::readFile(fs::path(VANTREL_SOURCE_DIR) / "config/README.md"));
}

// An upgrade over a configuration in use: the file the user edited stays as edited, a
// file the user removed comes back, and the new samples are there to compare with.
TEST(Reinstall, KeepsAnEditedFileAndSuppliesAMissingOne) {
    testsupport::TempDir prefix;
    const Finished first = install(prefix.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path config = prefix.path() / "config";
    nlohmann::json edited = readJson(config / "vantrel.json");
    edited["topology"]["filterStorePath"] = "/srv/my-filters";
    std::ofstream(config / "vantrel.json") << edited.dump(2);
    ASSERT_TRUE(fs::remove(config / "vantrel_log.json"));

    const Finished again = install(prefix.path());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(readJson(config / "vantrel.json"), edited);
    EXPECT_NE(again.out.find("Kept (edited): " + (config / "vantrel.json").string()), std::string::npos) << again.out;
    EXPECT_EQ(readJson(config / "vantrel_log.json"), sampleFor("vantrel_log.json", prefix.path()));
    EXPECT_EQ(readJson(prefix.path() / "share/vantrel/config/vantrel.json"), sampleFor("vantrel.json", prefix.path()));
    for (const auto& name : kConfig) {
        EXPECT_TRUE(fs::is_regular_file(config / name)) << name;
    }
}

TEST_F(Installed, EveryProgramLoadsItsLibrariesFromThePrefix) {
    for (const auto& name : kPrograms) {
        const Finished ldd = loadedLibraries(prefix() / "bin" / name);
        ASSERT_EQ(ldd.status, 0) << name << ": " << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << name << ":\n" << ldd.out;
        for (const auto& library : kLibraries) {
            EXPECT_EQ(resolvedPath(ldd.out, library).value_or(fs::canonical(prefix() / "lib" / library)),
                      fs::canonical(prefix() / "lib" / library))
                << name << ":\n" << ldd.out;
        }
    }
    // The daemon links the control library; the loader must take the installed one.
    const Finished daemon = loadedLibraries(prefix() / "bin/vantrel_qvctl");
    EXPECT_EQ(resolvedPath(daemon.out, "libqvctl_impl.so"), fs::canonical(prefix() / "lib/libqvctl_impl.so"))
        << daemon.out;
}

TEST_F(Installed, TheDaemonAndTheConversionToolStart) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", (prefix() / "config").string());
    // The daemon reads its three files before it parses the command line.
    const Finished help = run((prefix() / "bin/vantrel_qvctl").string(), "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Controlling a running instance"), std::string::npos) << help.out;
    EXPECT_EQ(help.err.find("FATAL"), std::string::npos) << help.err;

    const std::string transcode = (prefix() / "bin/vantrel_transcode").string();
    const Finished usage = run(transcode, "--help");
    EXPECT_EQ(usage.status, 0) << usage.err;
    EXPECT_NE(usage.out.find("KEY"), std::string::npos) << usage.out;
    // A slot into the store's own container and back.
    testsupport::TempDir work;
    const std::string slot = std::string(VANTREL_SOURCE_DIR) + "/sim/demo/slot_a.json";
    const std::string stored = (work.path() / "filter.bin").string();
    const std::string back = (work.path() / "back.json").string();
    const Finished in = run(transcode, "-i '" + slot + "' -o '" + stored + "' -f vantrel");
    ASSERT_EQ(in.status, 0) << in.err;
    const Finished out = run(transcode, "-i '" + stored + "' --in-fmt vantrel -o '" + back + "'");
    ASSERT_EQ(out.status, 0) << out.err;
    std::ifstream a(slot);
    std::ifstream b(back);
    EXPECT_EQ(nlohmann::json::parse(a)["info"]["name"], nlohmann::json::parse(b)["info"]["name"]);
}

// The README's recipe for storing a slot, as its lines stand between the recipe markers.
std::vector<std::string> readmeRecipe() {
    const std::string readme = testsupport::readFile(fs::path(VANTREL_SOURCE_DIR) / "README.md");
    const std::string open = "<!-- recipe:store-slot -->\n";
    const size_t begin = readme.find(open);
    const size_t end = readme.find("<!-- /recipe -->", begin);
    std::vector<std::string> lines;
    if (begin == std::string::npos || end == std::string::npos) return lines;
    std::istringstream block(readme.substr(begin + open.size(), end - begin - open.size()));
    for (std::string line; std::getline(block, line);) {
        lines.push_back(line.rfind("    ", 0) == 0 ? line.substr(4) : line);
    }
    return lines;
}

// A user other than root: the installed daemon serves from the private prefix with the
// installed samples as they are (only the store, which the README says the user must
// own, is made theirs), and the README's recipe, run as written by that user against its
// empty store, stores and announces a slot. The daemon's fixed endpoints live in a
// private /tmp/orvan of a mount namespace of its own, owned by that user.
TEST_F(Installed, TheDaemonServesAsAnotherUserAndTheReadmeRecipeStoresASlot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as nobody with a private /tmp/orvan";
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/unshare")) {
        GTEST_SKIP() << "no user nobody, setpriv or unshare";
    }
    if (run("/usr/bin/unshare", "-m /bin/true", testsupport::Machine::Host).status != 0) {
        GTEST_SKIP() << "no mount namespace to be had";
    }
    const std::vector<std::string> recipe = readmeRecipe();
    ASSERT_FALSE(recipe.empty()) << "README.md has no store-slot recipe";
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);

    fs::permissions(prefix(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path store = prefix() / "vantrel_filters";
    fs::create_directories(store);
    ASSERT_EQ(::chown(store.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    testsupport::TempDir work;
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(work.path() / "sim/demo");
    fs::copy_file(fs::path(VANTREL_SOURCE_DIR) / "sim/demo/slot_a.json", work.path() / "sim/demo/slot_a.json");

    // The recipe with the store of this prefix, the installed programs by their names.
    const std::string bin = (prefix() / "bin").string();
    // Under an emulator the installed engine, a program for the device, starts only through
    // the emulator (this machine runs no foreign program by itself): the daemon then reads a
    // copy of the installed configuration whose engine command names the emulator, and
    // otherwise the samples as installed.
    fs::path config = prefix() / "config";
    if (!testsupport::emulatorPrefix().empty()) {
        config = work.path() / "config";
        fs::copy(prefix() / "config", config, fs::copy_options::recursive);
        nlohmann::json com = readJson(config / "qvctl_impl_com.json");
        com["cmd"] = "exec " + testsupport::emulatorPrefix() + "'" + bin + "/vantrel_plugin'";
        std::ofstream(config / "qvctl_impl_com.json") << com.dump(2) << "\n";
    }
    std::string steps = "set -eu\ncd '" + work.path().string() + "'\n";
    steps += "vantrel_transcode() { " + testsupport::emulatorPrefix() + "'" + bin + "/vantrel_transcode' \"$@\"; }\n";
    // The recipe's end answers "Slot update not completed" while the daemon's update still
    // runs, which on a slow machine it may for seconds, and the recipe says to call it
    // again then: so the client here does, until the test's own (scaled) deadline.
    const long patience = testsupport::scaled(std::chrono::seconds(60)).count() / 1000;
    steps += "vantrel_filter_control_cli() {\n"
             "  local out status end=$((SECONDS + " + std::to_string(patience) + "))\n"
             "  while :; do\n"
             "    status=0\n"
             "    out=$(" + testsupport::emulatorPrefix() + "'" + bin + "/vantrel_filter_control_cli' \"$@\" 2>&1) || status=$?\n"
             "    if [ \"$*\" = '-r slot_updated_end' ] && [ $status -ne 0 ] && [ $SECONDS -lt $end ] &&\n"
             "       [[ $out == *'Slot update not completed'* ]]; then sleep 0.2; continue; fi\n"
             "    printf '%s\\n' \"$out\"\n"
             "    return $status\n"
             "  done\n"
             "}\n";
    for (const std::string& line : recipe) {
        steps += line.rfind("STORE=", 0) == 0 ? "STORE='" + store.string() + "'\n" : line + "\n";
    }
    const fs::path recipeFile = work.write("recipe.sh", steps);

    const std::string asUser = "setpriv --reuid=" + uid + " --regid=" + gid + " --clear-groups -- ";
    // The prefix is open to every user, but what the programs load may not be: under an
    // emulator their libraries come from a sysroot that only its owner may enter (one
    // under /root). 126 and 127 are the shell's and the loader's, and an emulator that
    // cannot open the program ends without a word: the program never ran.
    const Finished probe =
        run("/bin/sh", "-c \"exec " + asUser + testsupport::emulatorPrefix() + "'" + bin + "/vantrel_qvctl' --help\"",
            testsupport::Machine::Host);
    if (probe.status == 126 || probe.status == 127 || (probe.out.empty() && probe.err.empty())) {
        GTEST_SKIP() << "nobody cannot run the installed vantrel_qvctl (status " << probe.status << "): " << probe.err;
    }
    const std::string daemon = asUser + testsupport::emulatorPrefix() + "'" + bin + "/vantrel_qvctl'";
    const std::string log = (work.path() / "daemon.log").string();
    const std::string script =
        "mount --make-rprivate / || exit 90\n"
        // A mount point made here stays in the machine's /tmp: as /tmp is, open to every user.
        "[ -e /tmp/orvan ] || { mkdir /tmp/orvan && chmod 1777 /tmp/orvan; } || exit 90\n"
        "mount -t tmpfs -o mode=0755 tmpfs /tmp/orvan || exit 90\n"
        "mkdir -m 0770 /tmp/orvan/vantrel && chown " + uid + ":" + gid + " /tmp/orvan/vantrel || exit 91\n"
        "export VANTREL_CONFIG_DIR='" + config.string() + "'\n" +
        daemon + " > '" + log + "' 2>&1 &\n"
        "pid=$!\n"
        "for i in $(seq 1200); do\n"
        "  grep -q \"server started for url 'ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc'\" '" + log + "' && break\n"
        "  kill -0 $pid 2>/dev/null || break\n"
        "  sleep 0.05\n"
        "done\n"
        "echo \"recipe:\"; " + asUser + "/bin/bash '" + recipeFile.string() + "'; echo \"recipe status $?\"\n" +
        daemon + " cli --shutdown; echo \"shutdown status $?\"\n"
        "wait $pid; echo \"daemon status $?\"\n";
    const fs::path scriptFile = work.write("as_user.sh", script);
    const Finished r = run("/usr/bin/unshare", "-m /bin/bash '" + scriptFile.string() + "'", testsupport::Machine::Host);
    const std::string daemonLog = testsupport::readFile(log);
    const std::string all = r.out + r.err + "\n--- daemon:\n" + daemonLog;
    EXPECT_EQ(r.status, 0) << all;
    EXPECT_NE(r.out.find("recipe status 0\n"), std::string::npos) << all;
    EXPECT_NE(r.out.find("shutdown status 0\n"), std::string::npos) << all;
    EXPECT_NE(r.out.find("daemon status 0\n"), std::string::npos) << all;
    EXPECT_EQ(daemonLog.find("FATAL"), std::string::npos) << all;
    EXPECT_NE(daemonLog.find("Filter store path: " + store.string()), std::string::npos) << all;
    EXPECT_TRUE(fs::is_regular_file(store / "0/filter.bin")) << all;
    EXPECT_FALSE(fs::exists(store / "0/filter.bin.tmp")) << all;
}

}  // namespace
