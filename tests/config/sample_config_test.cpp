// The sample configuration of config/ as the programs read it. As it stands, every
// program gets past its configuration (the daemon's help, the engine's and the capture
// daemon's device lists, which all read their files first). With only its paths,
// endpoints and the engine's command line moved into a scratch directory, the control
// daemon serves with its engine and the capture daemon serves without its device.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProgram.h"
#include "tests/support/Emulator.h"
#include "tests/support/EndpointLock.h"
#include "tests/support/PrivateOrvan.h"
#include "tests/support/TempDir.h"
#include "tests/support/TimeScale.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path kSamples = VANTREL_SAMPLE_CONFIG_DIR;
// movedCopy() does not move this endpoint, so the daemon tests in this file meet on one address.
// Each of them has to end its daemon before the next one starts, or a command-line client could
// reach the wrong daemon.
const std::string kCliUrl = "ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc";

// Globals of one file are initialised from top to bottom, so enterPrivateOrvan() has returned
// before the environment below is created; swapping the two lines would reverse that.
const bool kPrivateOrvan = testsupport::enterPrivateOrvan();
// GoogleTest takes ownership of the environment and deletes it itself, so this pointer must not be
// deleted. The variable exists so that the registration runs while globals are initialised.
const auto* const kEndpointLock = ::testing::AddGlobalTestEnvironment(new testsupport::EndpointLock);

class Child : public testsupport::ChildProgram {
public:
    Child(const std::string& binary, const std::string& args) : ChildProgram(binary, args) {}
    // Bounded wait until standard error holds the text; false when the child ended first.
    bool waitForErr(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
        // Polls every 10 ms against the steady clock, so a change of the system time cannot
        // stretch or cut the bound. A text already printed before the call is found on the first
        // pass, because all that err() returns is searched each time; waiting twice for one text
        // therefore does not wait for a second occurrence.
        for (const auto end = Clock::now() + bound; Clock::now() < end;) {
            if (err().find(text) != std::string::npos) return true;
            // Looks once more after the child has ended, since it may have printed the text
            // between the search above and this check.
            if (!running()) return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

json readJson(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Sets a value that the sample must already hold at the slash-separated path.
void replace(json& tree, const std::string& file, const std::string& path, const json& value) {
    // Turns the slash form into a JSON pointer, so "topology/filterStorePath" becomes
    // "/topology/filterStorePath". A key that itself holds a slash or a tilde would need JSON
    // pointer escaping first.
    const json::json_pointer pointer("/" + path);
    // The check must come before the assignment, because operator[] would create a missing key and
    // a renamed setting would go unnoticed. ASSERT_TRUE returns from this helper only; the caller
    // runs on with the failure recorded.
    ASSERT_TRUE(tree.contains(pointer)) << file << " has no '" << path << "'";
    tree[pointer] = value;
}

// Each test gets a fresh fixture object and so its own scratch directory, below which the
// configuration copies, the filter store and the moved endpoints live.
class SampleConfig : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"vantrel_log.json", "vantrel.json", "vantrel_qvctl.json", "qvctl_impl_com.json",
                                 "vantrel_plugin.json", "vantrel_capture.json"}) {
            ASSERT_TRUE(fs::is_regular_file(kSamples / name)) << name;
        }
        testsupport::makeEndpointFolder();
    }

    // The samples with paths, endpoints and the engine's command line moved below the
    // scratch directory, written to its config/.
    fs::path movedCopy() {
        // Rewrites each .json sample from kSamples on every call and returns the folder for
        // VANTREL_CONFIG_DIR. A second call undoes edits made to the sample copies but leaves
        // other things in the scratch directory, such as the store, as they were.
        const fs::path config = scratch_.path() / "config";
        fs::create_directories(config);
        for (const auto& entry : fs::directory_iterator(kSamples)) {
            if (entry.path().extension() != ".json") continue;
            json tree = readJson(entry.path());
            const std::string name = entry.path().filename().string();
            if (name == "vantrel.json") {
                replace(tree, name, "topology/filterStorePath", (scratch_.path() / "store").string());
                // The state file lies inside the store folder, which is not created here: a daemon
                // started on this copy has to make it.
                replace(tree, name, "topology/filterStateFilePath", (scratch_.path() / "store/state.json").string());
                for (const char* backend : {"filter_control", "stimuli", "notification"}) {
                    replace(tree, name, std::string("backends/") + backend, url(backend));
                }
            } else if (name == "vantrel_plugin.json") {
                replace(tree, name, "ladspa/url", url("dsp_host"));
            } else if (name == "qvctl_impl_com.json") {
                // The daemon starts its engine through the shell: through the emulator too.
                replace(tree, name, "cmd", "exec " + testsupport::emulatorPrefix() + "'" + VANTREL_PLUGIN_BIN + "'");
            }
            // The stream is a temporary that is closed at the end of this statement, so the text
            // is written out before a program is started on it. Files with no branch above are
            // copied with their values unchanged.
            std::ofstream(config / name) << tree.dump(2);
        }
        return config;
    }

    std::string url(const std::string& name) const { return "ipc://" + (scratch_.path() / (name + ".ipc")).string(); }

    testsupport::TempDir scratch_;
};

TEST_F(SampleConfig, EveryProgramGetsPastItsConfigurationAsItStands) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", kSamples.string());
    struct Case {
        const char* binary;
        const char* args;
        const char* printed;  // on standard output
    };
    const std::vector<Case> cases = {
        {VANTREL_QVCTL_BIN, "--help", "Controlling a running instance"},
        {VANTREL_PLUGIN_BIN, "-L", ""},
        {VANTREL_CAPTURE_BIN, "-L", ""},
    };
    for (const Case& c : cases) {
        Child child(c.binary, c.args);
        EXPECT_EQ(child.wait(), 0) << c.binary << " " << c.args << ": " << child.err();
        EXPECT_EQ(child.err().find("FATAL"), std::string::npos) << c.binary << ": " << child.err();
        EXPECT_NE(child.out().find(c.printed), std::string::npos) << c.binary << ": " << child.out();
    }
}

TEST_F(SampleConfig, TheControlDaemonServesWithItsEngine) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", movedCopy().string());
    Child daemon(VANTREL_QVCTL_BIN, "");
    // The command-line endpoint's line is the signal that start-up is done. The snapshot taken
    // next must already hold the other lines, so this test also requires that they are printed
    // before this one.
    ASSERT_TRUE(daemon.waitForErr("server started for url '" + kCliUrl + "'")) << daemon.err();
    const std::string log = daemon.err();
    // Its two services on the moved endpoints, the engine on the DSP-host back end (no
    // host runs, so the runtime is off-line), the store where the copy moved it.
    for (const std::string& line : {"server started for url '" + url("filter_control") + "'",
                                    "server started for url '" + url("stimuli") + "'",
                                    std::string("Initializing for LADSPA plugin..."),
                                    std::string("QVDSP runtime is off-line"),
                                    "Filter store path: " + (scratch_.path() / "store").string()}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    // movedCopy() made only the config folder, so the store and its state file can exist only
    // because the daemon created them.
    EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "store/state.json"));

    // Ends the daemon the way a user would: a second run of the same binary acts as client over
    // kCliUrl. Its own exit code is checked first, so a refused request is told apart from a
    // daemon that does not stop.
    Child shutdown(VANTREL_QVCTL_BIN, "cli --shutdown");
    EXPECT_EQ(shutdown.wait(), 0) << shutdown.err();
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(SampleConfig, TheCaptureDaemonServesWithoutItsDevice) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", movedCopy().string());
    const std::string capture = url("capture");
    Child daemon(VANTREL_CAPTURE_BIN, "--url '" + capture + "'");
    ASSERT_TRUE(daemon.waitForErr("server started for url '" + capture + "'")) << daemon.err();
    // The sample names a USB microphone this machine need not have: the daemon says so
    // and serves on.
    EXPECT_TRUE(daemon.waitForErr("Device '" + readJson(kSamples / "vantrel_capture.json")["deviceName"].get<std::string>() +
                                  "' not found") ||
                daemon.err().find("Setting device to use") != std::string::npos)
        << daemon.err();
    EXPECT_TRUE(daemon.running());
    // stop() is expected to give 0, so being stopped counts as a normal end for this daemon and
    // not as death by a signal.
    EXPECT_EQ(daemon.stop(), 0) << daemon.err();
    EXPECT_EQ(daemon.err().find("FATAL"), std::string::npos) << daemon.err();
}

// Configuration mistakes as a user makes them, file by file: a missing file, a syntax
// error, a missing key, a value of the wrong kind, a file the program may not read and a
// path that cannot be created. The program that reads the file ends with its exit code
// and a text that names the file, the key and, for a wrong kind, what was expected.
enum class Program { Daemon, DaemonHelp, Engine, Capture };

// One row of the table: make() spoils the file inside the given configuration folder, program says
// who is started on it, and status and says are what must come out. The row keeps file separately
// from make() because the expected texts need its full path.
struct Mistake {
    std::string file;
    std::string what;
    Program program;
    std::function<void(const fs::path& config)> make;
    int status;
    std::vector<std::string> says;  // on standard error; "@" stands for the file's path
};

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Reads, changes and rewrites the file, so it must still be valid JSON when this is called; that
// is why the original files are put back before each row.
void editJson(const fs::path& path, const std::function<void(json&)>& edit) {
    json tree = readJson(path);
    edit(tree);
    writeText(path, tree.dump(2));
}

// Three mistakes are built for each of the six files, which gives 18 rows, and then rows aimed at
// single keys follow. No row builds on an earlier one, because the test restores the files ahead
// of each.
std::vector<Mistake> mistakes(const fs::path& scratch) {
    std::vector<Mistake> list;
    // Pairs a file with a program that reads it. The log file is paired with the help run, which
    // reads it and would then end anyway, so no daemon has to get as far as serving.
    const std::pair<const char*, Program> readers[] = {
        {"vantrel_log.json", Program::DaemonHelp}, {"vantrel.json", Program::Daemon},
        {"vantrel_qvctl.json", Program::Daemon},   {"qvctl_impl_com.json", Program::Daemon},
        {"vantrel_plugin.json", Program::Engine},  {"vantrel_capture.json", Program::Capture},
    };
    for (const auto& [file, program] : readers) {
        // The lambdas are stored in the list and run long after this loop, so each captures this
        // string by value; it also takes the place of the structured binding, which C++17 does not
        // let a lambda capture.
        const std::string name = file;
        // The control library treats a missing file like a missing setting and names the key cmd,
        // whereas the other files are reported as not found. The other two mistakes give the same
        // text for both.
        const bool library = name == "qvctl_impl_com.json";
        list.push_back({name, "missing file", program, [name](const fs::path& c) { fs::remove(c / name); }, 1,
                        library ? std::vector<std::string>{"Setting 'cmd' not found in @: the file does not exist"}
                                : std::vector<std::string>{"FATAL: ", "File not found", "@"}});
        // The text breaks off after a comma, so the parser fails before a key is looked at and one
        // text serves for all six files.
        list.push_back({name, "syntax error", program,
                        [name](const fs::path& c) { writeText(c / name, "{ \"level\": \"INFO\", "); }, 1,
                        {"FATAL: ", "parse error", "[@]"}});
        // Takes away all permission bits, which also blocks the owner; the restore step therefore
        // deletes such a file instead of opening it for writing.
        list.push_back({name, "unreadable file", program,
                        [name](const fs::path& c) { fs::permissions(c / name, fs::perms::none); }, 1,
                        {"FATAL: ", "Failed to open property file @: Permission denied"}});
    }
    // Builds a make() function from a change to one file. Both arguments are captured by copy, as
    // the returned function is called long after they have gone out of scope.
    auto edit = [](std::string file, std::function<void(json&)> change) {
        return [file, change](const fs::path& c) { editJson(c / file, change); };
    };
    list.push_back({"vantrel_log.json", "wrong type", Program::DaemonHelp, edit("vantrel_log.json", [](json& j) {
                        j["level"] = 3;
                    }), 1, {"FATAL: ", "type must be string, but is number", "(key 'level' in @)"}});
    list.push_back({"vantrel_log.json", "wrong type in a program's section", Program::DaemonHelp,
                    edit("vantrel_log.json", [](json& j) { j["vantrel_qvctl"]["stderr"] = "yes"; }), 1,
                    {"FATAL: ", "type must be boolean, but is string", "(key 'vantrel_qvctl/stderr' in @)"}});
    list.push_back({"vantrel.json", "missing key", Program::Daemon, edit("vantrel.json", [](json& j) {
                        j.erase("backends");
                    }), 1, {"FATAL: element not found: backends", "(key 'backends' in @)"}});
    list.push_back({"vantrel.json", "wrong type", Program::Daemon, edit("vantrel.json", [](json& j) {
                        j["backends"]["filter_control"] = 5;
                    }), 1,
                    {"FATAL: URL 'filter_control' must be either bool or string", "(key 'backends/filter_control' in @)"}});
    // Folders cannot be created below /proc, not even by root, so the row fails in the same way
    // whoever runs the tests.
    const std::string nowhere = "/proc/vantrel-nowhere";
    // Both paths are moved because they fail differently: a store folder that cannot be made is
    // only reported, while a state file that cannot be created ends the daemon with FATAL.
    list.push_back({"vantrel.json", "path that cannot be created", Program::Daemon,
                    edit("vantrel.json", [nowhere](json& j) {
                        j["topology"]["filterStorePath"] = nowhere;
                        j["topology"]["filterStateFilePath"] = nowhere + "/state.json";
                    }),
                    1,
                    {"Path '" + nowhere + "' could not be created: ",
                     "FATAL: Failed to create filter state file " + nowhere + "/state.json: ",
                     "topology/filterStateFilePath"}});
    // The newline right after the path is part of the match: it pins that nothing follows for an
    // absent key, while the next row, where the key holds a value of the wrong kind, expects the
    // value and the wanted kind after the path.
    list.push_back({"vantrel_qvctl.json", "missing key", Program::Daemon, edit("vantrel_qvctl.json", [](json& j) {
                        j.erase("samplerate");
                    }), 1, {"FATAL: Setting 'samplerate' not found in @\n"}});
    list.push_back({"vantrel_qvctl.json", "wrong type", Program::Daemon, edit("vantrel_qvctl.json", [](json& j) {
                        j["samplerate"] = "48000";
                    }), 1,
                    {"FATAL: Setting 'samplerate' not found in @: it holds the string \"48000\", expected a number"}});
    list.push_back({"qvctl_impl_com.json", "missing key", Program::Daemon, edit("qvctl_impl_com.json", [](json& j) {
                        j.erase("cmd");
                    }), 1, {"FATAL: Setting 'cmd' not found in @\n"}});
    list.push_back({"qvctl_impl_com.json", "wrong type", Program::Daemon, edit("qvctl_impl_com.json", [](json& j) {
                        j["cmd"] = 5;
                    }), 1, {"FATAL: Setting 'cmd' not found in @: it holds the number 5, expected a string"}});
    list.push_back({"vantrel_plugin.json", "missing key", Program::Engine,
                    [](const fs::path& c) { writeText(c / "vantrel_plugin.json", "{}"); }, 1,
                    {"FATAL: No plugin definition found in config @: it needs \"ladspa\" or \"x7m\""}});
    // The rest of the gain block is well-formed, so the number 5 under set/cmd is the one thing
    // left to refuse. The message gives the setting relative to the gain block and then the full
    // key.
    list.push_back({"vantrel_plugin.json", "wrong type", Program::Engine, edit("vantrel_plugin.json", [](json& j) {
                        j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}},
                                               {"set", {{"cmd", 5}}}, {"min", -10}, {"max", 0}, {"step", 1}};
                    }), 1,
                    {"FATAL: Setting 'set/cmd' not found in @ (key 'ladspa/gain/set/cmd'): it holds the number 5, "
                     "expected a string"}});
    // The one row with another exit code, 106. The device may also come from the command line, so
    // a file without deviceName shows up as a missing --use-dev option, and a second text points
    // from that to the file.
    list.push_back({"vantrel_capture.json", "missing key", Program::Capture, edit("vantrel_capture.json", [](json& j) {
                        j.erase("deviceName");
                    }), 106, {"--use-dev is required", "No \"deviceName\" in @: give the capture device with -d"}});
    list.push_back({"vantrel_capture.json", "wrong value", Program::Capture, edit("vantrel_capture.json", [](json& j) {
                        j["ipc_socket_mode"] = "rw";
                    }), 1, {"Invalid 'ipc_socket_mode' in vantrel_capture.json: rw"}});
    (void)scratch;
    return list;
}

// Runs the program as nobody when this test runs as root (root reads a file of mode 000),
// as it is otherwise. Empty when the user cannot be switched, or when nobody cannot run
// the programs at all (a build tree only its owner may enter, such as one under /root:
// the programs' own libraries do not load); `why` then says which.
std::optional<std::string> asOtherUser(std::string& why) {
    // An ordinary user is already refused a file of mode 000, so the result is an empty prefix. It
    // differs from nullopt: empty means run the program as it is, nullopt means the row cannot be
    // run.
    if (::geteuid() != 0) return std::string();
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || !fs::exists("/usr/bin/setpriv")) {
        why = "no other user to read it as";
        return std::nullopt;
    }
    // With uid and gid 65534 this gives /usr/bin/setpriv --reuid=65534 --regid=65534
    // --clear-groups -- followed by a space, ready to be put before a command. Clearing the groups
    // matters, because root's extra groups could otherwise still open files to the process.
    const std::string prefix = "/usr/bin/setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                               " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups -- ";
    // Tries the prefix on the help run before a row relies on it. exec makes the shell give way to
    // setpriv and that to the program, so the status seen is the program's own.
    testsupport::ChildProgram probe("/bin/sh",
                                    "-c \"exec " + prefix + testsupport::emulatorPrefix() + "'" + VANTREL_QVCTL_BIN +
                                        "' --help\"",
                                    std::string(), std::chrono::seconds(30), std::string(), testsupport::Machine::Host);
    const auto end = Clock::now() + testsupport::scaled(std::chrono::seconds(60));
    while (probe.running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int status = probe.running() ? probe.stop() : probe.wait();
    // 126 and 127 are the shell's and the loader's: the program never ran. An emulator
    // that cannot open the program ends with 1 and says nothing; the program itself
    // always says why it ends. Any other end is the program's own, which the rows judge.
    if (status == 126 || status == 127 || (probe.out().empty() && probe.err().empty())) {
        std::string said = probe.err();
        while (!said.empty() && said.back() == '\n') said.pop_back();
        why = "nobody cannot run " + std::string(VANTREL_QVCTL_BIN) + " (status " + std::to_string(status) +
              "): " + said;
        return std::nullopt;
    }
    return prefix;
}

TEST_F(SampleConfig, EveryConfigurationMistakeNamesItsFileAndKey) {
    const fs::path config = movedCopy();
    testsupport::ScopedEnv env("VANTREL_CONFIG_DIR", config.string());
    // Another user must reach the copy and write its store.
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    // This is mode 0755: nobody may enter and list the folders but not change them. Write access
    // is given for the store alone, with 0777 below.
    fs::permissions(scratch_.path(), open);
    fs::permissions(config, open);
    fs::create_directories(scratch_.path() / "store");
    fs::permissions(scratch_.path() / "store", fs::perms::all);
    std::string noOtherUser;
    const std::optional<std::string> other = asOtherUser(noOtherUser);
    std::map<std::string, std::string> originals;
    for (const auto& entry : fs::directory_iterator(config)) {
        originals[entry.path().filename().string()] = testsupport::readFile(entry.path());
    }
    for (const Mistake& m : mistakes(scratch_.path())) {
        SCOPED_TRACE(m.file + ": " + m.what);
        for (const auto& [name, text] : originals) {
            std::error_code ignored;
            // Removing first covers what the last row may have left: the file can be gone, which
            // the error code overload accepts, or have mode 000, in which case writing to it would
            // fail for an ordinary user. The file written next gets default permissions again.
            fs::remove(config / name, ignored);
            writeText(config / name, text);
        }
        m.make(config);
        const bool unreadable = m.what == "unreadable file";
        // other is tested as an optional here: an empty string inside it counts as present and
        // lets the row run under the current user.
        if (unreadable && !other) {
            std::cout << "[  SKIPPED ] " << m.file << ": " << noOtherUser << std::endl;
            continue;
        }
        std::string binary;
        std::string args;
        // args stays empty for the plain daemon run, which starts serving if nothing stops it; the
        // help run would end in any case. The engine gets /dev/null as standard input, so it
        // cannot wait on the terminal.
        switch (m.program) {
            case Program::DaemonHelp: binary = VANTREL_QVCTL_BIN; args = "--help"; break;
            case Program::Daemon: binary = VANTREL_QVCTL_BIN; break;
            case Program::Engine: binary = VANTREL_PLUGIN_BIN; args = "< /dev/null"; break;
            case Program::Capture: binary = VANTREL_CAPTURE_BIN; args = "--url '" + url("capture") + "'"; break;
        }
        // The daemon takes its lock in the command-line endpoint's folder before it reads
        // the control library's file; that folder, made by this user's daemons of the
        // earlier rows, would refuse the other user first. It gets a folder of its own,
        // removed again afterwards, where the test program has a /tmp/orvan of its own.
        const bool otherUsersFolder = unreadable && !other->empty() && m.program == Program::Daemon;
        if (otherUsersFolder) {
            // Deleting and recreating the folder is allowed only where /tmp/orvan belongs to this
            // test program alone; elsewhere it may hold the endpoints of daemons that the machine
            // really uses.
            if (!testsupport::privateOrvan()) {
                std::cout << "[  SKIPPED ] " << m.file << ": the endpoint's folder is the machine's" << std::endl;
                continue;
            }
            const struct passwd* nobody = ::getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            // Emptied first, so no lock or socket of an earlier row remains. Owner and mode 0770
            // then admit nobody and its group and shut out other ordinary users, so the lock can
            // be taken by the process that runs under the prefix.
            fs::remove_all("/tmp/orvan/vantrel");
            fs::create_directories("/tmp/orvan/vantrel");
            ASSERT_EQ(::chown("/tmp/orvan/vantrel", nobody->pw_uid, nobody->pw_gid), 0);
            ASSERT_EQ(::chmod("/tmp/orvan/vantrel", 0770), 0);
        }
        std::unique_ptr<testsupport::ChildProgram> child;
        // The wrapped command needs a shell of its own, with the program path in single quotes
        // inside the double quotes of -c. The emulator prefix is written out directly before the
        // program, behind setpriv, so that setpriv itself is not started through it.
        if (unreadable && !other->empty()) {
            child = std::make_unique<testsupport::ChildProgram>(
                "/bin/sh", "-c \"exec " + *other + testsupport::emulatorPrefix() + "'" + binary + "' " + args + "\"",
                std::string(), std::chrono::seconds(30), std::string(), testsupport::Machine::Host);
        } else {
            child = std::make_unique<testsupport::ChildProgram>(binary, args);
        }
        // Each mistake ends the program before it serves; one that serves fails here.
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (child->running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Taken before stop() is called, since afterwards the child would count as ended too and a
        // program that went on serving could no longer be told apart.
        const bool ended = !child->running();
        const int status = ended ? child->wait() : child->stop();
        EXPECT_TRUE(ended) << "still running:\n" << child->err();
        EXPECT_EQ(status, m.status) << child->err();
        // The folder still belongs to nobody, and the daemons of later rows run under this test's
        // user, so it is removed to let them make their own.
        if (otherUsersFolder) fs::remove_all("/tmp/orvan/vantrel");
        const std::string path = (config / m.file).string();
        for (std::string text : m.says) {
            // Puts the file's path in place of each @, so "[@]" for /t/config/vantrel.json becomes
            // "[/t/config/vantrel.json]". The search goes on behind the inserted path; starting at
            // its beginning would find an @ inside the path itself again and never end.
            for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size())) {
                text.replace(at, 1, path);
            }
            EXPECT_NE(child->err().find(text), std::string::npos) << "missing: " << text << "\n" << child->err();
        }
    }
}

// A mistake in the engine's file ends the engine, not the daemon: the daemon says how the
// engine ended, with the engine's own line naming the file, and serves on off-line.
TEST_F(SampleConfig, TheDaemonNamesTheEnginesConfigurationFailure) {
    const fs::path config = movedCopy();
    testsupport::ScopedEnv env("VANTREL_CONFIG_DIR", config.string());
    // Removed before the daemon starts, so the very first engine already fails on it. The daemon's
    // own files stay valid, which is why the daemon itself reaches the point of serving.
    fs::remove(config / "vantrel_plugin.json");
    Child daemon(VANTREL_QVCTL_BIN, "");
    ASSERT_TRUE(daemon.waitForErr("server started for url '" + kCliUrl + "'")) << daemon.err();
    const std::string log = daemon.err();
    // Three things are joined in one line: the call that was waiting, how the engine ended and the
    // last line it wrote. The match stops after FATAL, and the next check covers the path.
    EXPECT_NE(log.find("JsonRPC: the engine ended before answering qvctl_version: exit status 1, last words: FATAL: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find((config / "vantrel_plugin.json").string() + "]"), std::string::npos) << log;
    // A time-out text here would mean that the daemon had sat out the wait for an answer instead
    // of noticing that the engine was gone.
    EXPECT_EQ(log.find("Timeout calling method qvctl_version"), std::string::npos) << log;
    Child shutdown(VANTREL_QVCTL_BIN, "cli --shutdown");
    EXPECT_EQ(shutdown.wait(), 0) << shutdown.err();
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// `vantrel_qvctl cli --reload` after each mistake of the daemon's two files: the reload is
// refused before anything changes, the client prints the refusal naming the file, the
// key, the value and what the key takes, and ends with 1, and the daemon serves on with
// the configuration it has (a mended file then reloads). A file the client cannot read
// itself is named by the client. A mistake in the engine's file that the engine would end
// at is refused the same way; a missing engine file ends only the new engine (the daemon
// cannot know that the engine it runs reads it): the reload goes through, the daemon
// serves on with the runtime off-line and names the engine's line, and the mended file
// reloads. An unknown key in the engine's file is only the new engine's WARNING.
TEST_F(SampleConfig, CliReloadAfterEachMistakeKeepsTheDaemonServing) {
    const fs::path config = movedCopy();
    testsupport::ScopedEnv env("VANTREL_CONFIG_DIR", config.string());
    std::map<std::string, std::string> originals;
    for (const auto& entry : fs::directory_iterator(config)) {
        originals[entry.path().filename().string()] = testsupport::readFile(entry.path());
    }
    const auto restore = [&] {
        for (const auto& [name, text] : originals) {
            std::error_code ignored;
            fs::remove(config / name, ignored);
            writeText(config / name, text);
        }
    };
    Child daemon(VANTREL_QVCTL_BIN, "");
    ASSERT_TRUE(daemon.waitForErr("server started for url '" + kCliUrl + "'")) << daemon.err();
    struct Row {
        std::string file;
        std::string what;
        std::function<void(const fs::path& config)> make;
        std::vector<std::string> says;  // "@" stands for the file's path
    };
    auto edit = [](std::string file, std::function<void(json&)> change) {
        return [file, change](const fs::path& c) { editJson(c / file, change); };
    };
    // The daemon's refusals begin with this text. Rows that expect FATAL instead are those where
    // the client already fails on reading the file itself.
    const std::string refused = "Reload refused, the daemon serves on with the configuration it has: ";
    // The rows go from the daemon's two files to the engine's. The daemon has to judge that last
    // file itself, although another process reads it, for the reload to be refused while the old
    // engine still runs.
    const std::vector<Row> rows = {
        {"vantrel_qvctl.json", "missing file", [](const fs::path& c) { fs::remove(c / "vantrel_qvctl.json"); },
         {"FATAL: ", "File not found", "@"}},
        {"vantrel_qvctl.json", "syntax error",
         [](const fs::path& c) { writeText(c / "vantrel_qvctl.json", "{ \"samplerate\": 48000, "); },
         {"FATAL: ", "parse error", "[@]"}},
        {"vantrel_qvctl.json", "missing key", edit("vantrel_qvctl.json", [](json& j) { j.erase("samplerate"); }),
         {refused, "Setting 'samplerate' not found in @"}},
        {"vantrel_qvctl.json", "wrong type", edit("vantrel_qvctl.json", [](json& j) { j["samplerate"] = "48000"; }),
         {refused, "Setting 'samplerate' not found in @: it holds the string \"48000\", expected a number"}},
        {"vantrel_qvctl.json", "block size as text", edit("vantrel_qvctl.json", [](json& j) { j["block_size"] = "256"; }),
         {refused, "Setting 'block_size' not found in @: it holds the string \"256\", expected a number"}},
        {"vantrel_qvctl.json", "taps over the range",
         edit("vantrel_qvctl.json", [](json& j) { j["topology_details.fiir.max_num_fir_taps"] = 65536; }),
         {refused, "Invalid value in qvdsp config: Number of taps 65536 invalid for FIIR "
                   "(topology_details.fiir.max_num_fir_taps: 128 to 2048) (in @)"}},
        {"vantrel_qvctl.json", "a stream the runtime refuses",
         edit("vantrel_qvctl.json", [](json& j) { j["samplerate"] = 12345; }),
         {refused, "sample_rate = 12345, block_size = ", " (keys 'samplerate' and 'block_size' in @) refused by the "
                   "runtime (Unsupported)"}},
        {"vantrel.json", "syntax error", [](const fs::path& c) { writeText(c / "vantrel.json", "{ \"backends\": "); },
         {"FATAL: ", "parse error", "[@]"}},
        {"vantrel.json", "missing key", edit("vantrel.json", [](json& j) { j.erase("backends"); }),
         {refused, "element not found: backends", "(key 'backends' in @)"}},
        {"vantrel.json", "wrong type", edit("vantrel.json", [](json& j) { j["backends"]["filter_control"] = 5; }),
         {refused, "URL 'filter_control' must be either bool or string", "(key 'backends/filter_control' in @)"}},
        {"vantrel.json", "negative slot count",
         edit("vantrel.json", [](json& j) { j["deviceInfo"]["num_filter_slots"] = -1; }),
         {refused, "Invalid value -1 of key 'deviceInfo/num_filter_slots' in @: the number of filter slots, 1 or more"}},
        {"vantrel.json", "missing signing key file",
         edit("vantrel.json", [](json& j) { j["topology"]["signing"] = {{"key", "/nonexistent/publisher.pem"}}; }),
         {refused, "Failed to open RSA public key file: /nonexistent/publisher.pem (key 'topology/signing/key' in @: No "
                   "such file or directory)"}},
        // The engine's file, which the new engine would end at.
        {"vantrel_plugin.json", "syntax error",
         [](const fs::path& c) { writeText(c / "vantrel_plugin.json", "{ \"ladspa\": "); }, {refused, "parse error", "[@]"}},
        {"vantrel_plugin.json", "no back end", [](const fs::path& c) { writeText(c / "vantrel_plugin.json", "{}"); },
         {refused, "No plugin definition found in config @: it needs \"ladspa\" or \"x7m\""}},
        {"vantrel_plugin.json", "both back ends",
         edit("vantrel_plugin.json", [](json& j) { j["x7m"] = {{"pppDevice", "/dev/null"}, {"restUrlVolume", "v"}}; }),
         {refused, "Multiple plugin definitions found in config @: \"ladspa\" and \"x7m\" exclude each other"}},
        {"vantrel_plugin.json", "gain command of the wrong kind", edit("vantrel_plugin.json", [](json& j) {
             j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}}, {"set", {{"cmd", 5}}},
                                    {"min", -10}, {"max", 0}, {"step", 1}};
         }),
         {refused, "Setting 'set/cmd' not found in @ (key 'ladspa/gain/set/cmd'): it holds the number 5, expected a "
                   "string"}},
        {"vantrel_plugin.json", "gain step as text", edit("vantrel_plugin.json", [](json& j) {
             j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}}, {"set", {{"cmd", "true"}}},
                                    {"min", -10}, {"max", 0}, {"step", "1"}};
         }),
         {refused, "Setting 'step' not found in @ (key 'ladspa/gain/step'): it holds the string \"1\", expected a "
                   "number"}},
        {"vantrel_plugin.json", "gain pattern that is no regular expression", edit("vantrel_plugin.json", [](json& j) {
             // The group opened in (.* is never closed, so the pattern cannot be compiled. It is a
             // string and would pass a check of the type alone; the refusal therefore needs an
             // attempt to build the expression.
             j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*"}}}, {"set", {{"cmd", "true"}}},
                                    {"min", -10}, {"max", 0}, {"step", 1}};
         }),
         {refused, " (value \"(.*\" of key 'ladspa/gain/get/regexp' in @: expected an ECMAScript regular expression "
                   "with one group)"}},
        {"vantrel_plugin.json", "framework without its node",
         [](const fs::path& c) { writeText(c / "vantrel_plugin.json", R"({"x7m": {"restUrlVolume": "v"}})"); },
         {refused, "Setting 'pppDevice' not found in @ (key 'x7m/pppDevice')"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file + ": " + row.what);
        // Undoes the previous row before the next mistake is made, so each refusal can be traced
        // to one file. The daemon is not told of this and keeps running on what it loaded at its
        // start.
        restore();
        row.make(config);
        Child cli(VANTREL_QVCTL_BIN, "cli --reload");
        EXPECT_EQ(cli.wait(), 1) << cli.err();
        const std::string path = (config / row.file).string();
        for (std::string text : row.says) {
            for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size())) {
                text.replace(at, 1, path);
            }
            EXPECT_NE(cli.err().find(text), std::string::npos) << "missing: " << text << "\n" << cli.err();
        }
        EXPECT_TRUE(daemon.running()) << daemon.err();
    }
    // Covers all rows at once: had one of them been accepted, its restart line would be in the
    // log. It also makes sure that the wait for the same text further down sees a new line.
    EXPECT_EQ(daemon.err().find("Server (re)started"), std::string::npos) << daemon.err();

    // The engine's file.
    restore();
    fs::remove(config / "vantrel_plugin.json");
    {
        Child cli(VANTREL_QVCTL_BIN, "cli --reload");
        EXPECT_EQ(cli.wait(), 0) << cli.err();
    }
    EXPECT_TRUE(daemon.waitForErr("Server (re)started")) << daemon.err();
    EXPECT_TRUE(daemon.running()) << daemon.err();
    EXPECT_NE(daemon.err().find((config / "vantrel_plugin.json").string() + "]"), std::string::npos) << daemon.err();

    // A key the engine never reads refuses nothing: the new engine names it.
    restore();
    // The misspelt key appears in no earlier step, so the warning waited for below can come only
    // from the engine started by this reload.
    editJson(config / "vantrel_plugin.json", [](json& j) { j["ladspa"]["urll"] = "x"; });
    {
        Child cli(VANTREL_QVCTL_BIN, "cli --reload");
        EXPECT_EQ(cli.wait(), 0) << cli.err();
    }
    EXPECT_TRUE(daemon.waitForErr("Unknown key 'ladspa/urll' in " + (config / "vantrel_plugin.json").string() +
                                  ": vantrel_plugin never reads it, so it has no effect"))
        << daemon.err();
    EXPECT_TRUE(daemon.running()) << daemon.err();

    // Puts back a file without mistakes and reloads once more, which shows that the daemon still
    // accepts a reload after the refusals, the lost engine and the warning.
    restore();
    Child mended(VANTREL_QVCTL_BIN, "cli --reload");
    EXPECT_EQ(mended.wait(), 0) << mended.err();
    Child shutdown(VANTREL_QVCTL_BIN, "cli --shutdown");
    EXPECT_EQ(shutdown.wait(), 0) << shutdown.err();
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// The capture daemon serves on with a device name that is no regular expression (it may
// be mended while it runs), and its ERROR line names the key and the file.
TEST_F(SampleConfig, TheCaptureDaemonNamesABadDevicePattern) {
    const fs::path config = movedCopy();
    testsupport::ScopedEnv env("VANTREL_CONFIG_DIR", config.string());
    // A lone [ opens a bracket expression that is never closed, so it is a valid JSON string but
    // an invalid pattern.
    editJson(config / "vantrel_capture.json", [](json& j) { j["deviceName"] = "["; });
    const std::string capture = url("capture");
    Child daemon(VANTREL_CAPTURE_BIN, "--url '" + capture + "'");
    EXPECT_TRUE(daemon.waitForErr("Device name '[' (\"deviceName\" in " + (config / "vantrel_capture.json").string() +
                                  ") is not a valid regular expression: "))
        << daemon.err();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 0) << daemon.err();
}

// Keys the programs never read, and mistakes whose text must name the key and its file:
// a misspelt optional key starts the program with one WARNING naming the file and the key,
// a log level that names none and a signing key file that is missing end the daemon with
// the key, the file and the cause, and a store folder that cannot be made is named with
// its key. Each row waits for its text, then stops the program if it still runs.
TEST_F(SampleConfig, UnreadKeysAndMistakesNameTheirFileAndKey) {
    // Differs from Mistake in two ways: edit gets the parsed file, because these rows all keep it
    // valid JSON, and serves takes the place of an exit code, as a program that stays up must end
    // with 0 when stopped and one that does not must end with 1.
    struct Row {
        std::string what;
        std::string file;
        Program program;
        std::function<void(json&)> edit;
        std::vector<std::string> says;  // on standard error; "@" stands for the file's path
        bool serves;                    // the program goes on after saying it
    };
    // Leaves the @ in place for the loop below to fill in. unread("levle", "vantrel_qvctl") gives
    // "Unknown key 'levle' in @: vantrel_qvctl never reads it, so it has no effect".
    const auto unread = [](const std::string& key, const std::string& program) {
        return "Unknown key '" + key + "' in @: " + program + " never reads it, so it has no effect";
    };
    // A regular file. No folder can be made below it, even by root, which is what the store folder
    // row relies on.
    const fs::path plainFile = scratch_.write("plain", "x");
    const std::vector<Row> rows = {
        {"misspelt level", "vantrel_log.json", Program::Daemon, [](json& j) { j["levle"] = "DEBUG"; },
         {unread("levle", "vantrel_qvctl")}, true},
        {"misspelt program level", "vantrel_log.json", Program::Daemon,
         [](json& j) { j["vantrel_qvctl"]["levle"] = "DEBUG"; }, {unread("vantrel_qvctl/levle", "vantrel_qvctl")}, true},
        {"misspelt store path", "vantrel.json", Program::Daemon,
         [](json& j) { j["topology"]["filterStorePth"] = "/elsewhere"; },
         {unread("topology/filterStorePth", "vantrel_qvctl")}, true},
        {"misspelt master gain", "vantrel.json", Program::Daemon, [](json& j) { j["startup_master_gain_db"] = -6; },
         {unread("startup_master_gain_db", "vantrel_qvctl")}, true},
        {"misspelt update on start", "vantrel_qvctl.json", Program::Daemon,
         [](json& j) {
             // Removing the right key as well makes the edit a true misspelling; if it stayed, the
             // daemon would still find its setting.
             j.erase("update_on_start");
             j["update_on_strat"] = true;
         },
         {unread("update_on_strat", "vantrel_qvctl")}, true},
        {"misspelt chunk size", "qvctl_impl_com.json", Program::Daemon, [](json& j) { j["max_chunk_sise"] = 512; },
         {unread("max_chunk_sise", "the control library")}, true},
        {"misspelt host url", "vantrel_plugin.json", Program::Daemon, [](json& j) { j["ladspa"]["urll"] = "x"; },
         {unread("ladspa/urll", "vantrel_plugin")}, true},
        {"misspelt capture rate", "vantrel_capture.json", Program::Capture, [](json& j) { j["sample_rate"] = 44100; },
         {unread("sample_rate", "vantrel_capture")}, true},
        // The gain blocks, below their first level: a misspelt key, and a key of the other
        // kind of capture gain, which that kind never reads.
        {"misspelt engine gain step", "vantrel_plugin.json", Program::Daemon,
         [](json& j) {
             // regex and stpe stand beside the correct regexp and step, so the gain keeps the keys
             // it needs and the two warnings are all that is expected. One sits in get and one at
             // the top of the block, which shows that both depths are searched.
             j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}, {"regex", "x"}}},
                                    {"set", {{"cmd", "true ${val}"}}}, {"min", -10}, {"max", 0}, {"step", 1},
                                    {"stpe", 1}};
         },
         {unread("ladspa/gain/get/regex", "vantrel_plugin"), unread("ladspa/gain/stpe", "vantrel_plugin")}, true},
        {"misspelt device gain unit", "vantrel_capture.json", Program::Capture,
         [](json& j) {
             j["gain"] = {{"min_value", 0}, {"max_value", 100}, {"step_size", 1}, {"units", "%"}, {"unit", "dB"}};
         },
         {unread("gain/unit", "vantrel_capture")}, true},
        {"device gain key in a command gain", "vantrel_capture.json", Program::Capture,
         [](json& j) {
             // get and set make this a command gain. min_value and set_cmd belong to a device
             // gain, so they are known names that are still unread here.
             j["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}}, {"set", {{"cmd", "true"}}}, {"min", 0},
                          {"max", 10}, {"step", 1}, {"min_value", 0}, {"set_cmd", "true"}};
         },
         {unread("gain/min_value", "vantrel_capture"), unread("gain/set_cmd", "vantrel_capture")}, true},
        // Values inside the gain blocks that their gains cannot use: each is named at start.
        {"engine gain range as text", "vantrel_plugin.json", Program::Daemon,
         [](json& j) {
             j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}}, {"set", {{"cmd", "true ${val}"}}},
                                    {"min", "-10"}, {"max", 0}, {"step", 1}, {"unit", 5}};
         },
         {"Invalid value \"-10\" of key 'ladspa/gain/min' in @: expected a number, so every request of the master "
          "gain's range fails",
          "Invalid value 5 of key 'ladspa/gain/unit' in @: expected a text, so \"%\" is taken"},
         true},
        {"engine gain range upside down", "vantrel_plugin.json", Program::Daemon,
         [](json& j) {
             // All three are numbers, so their relation is what is judged: min 0 lies above max
             // -10, and step -1 is not above 0. The expected texts say that the values are
             // reported as they stand.
             j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}}, {"set", {{"cmd", "true ${val}"}}},
                                    {"min", 0}, {"max", -10}, {"step", -1}};
         },
         {"Invalid value 0 of key 'ladspa/gain/min' in @: expected a number up to 'ladspa/gain/max' (-10), so the "
          "master gain's range is reported upside down",
          "Invalid value -1 of key 'ladspa/gain/step' in @: expected a step above 0, so the master gain's step is "
          "reported as given"},
         true},
        {"engine gain step as text", "vantrel_plugin.json", Program::Daemon,
         [](json& j) {
             // FATAL and serves = true go together here: the line is the engine's, which ends over
             // the text "1", while the daemon that passes it on stays up.
             j["ladspa"]["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}}, {"set", {{"cmd", "true ${val}"}}},
                                    {"min", -10}, {"max", 0}, {"step", "1"}};
         },
         {"FATAL: Setting 'step' not found in @ (key 'ladspa/gain/step'): it holds the string \"1\", expected a "
          "number"},
         true},
        {"command capture gain range as text", "vantrel_capture.json", Program::Capture,
         [](json& j) {
             j["gain"] = {{"get", {{"cmd", "echo 0"}, {"regexp", "(.*)"}}}, {"set", {{"cmd", "true"}}}, {"min", 0},
                          {"max", "10"}, {"step", 0}};
         },
         {"Invalid value \"10\" of key 'gain/max' in @: expected a number, so every request of the capture gain's "
          "range fails",
          "Invalid value 0 of key 'gain/step' in @: expected a step above 0, so the capture gain's step is reported "
          "as given"},
         true},
        {"device capture gain with an empty range", "vantrel_capture.json", Program::Capture,
         [](json& j) { j["gain"] = {{"min_value", 10}, {"max_value", 10}, {"step_size", 1}, {"units", "%"}}; },
         {"Invalid value 10 of key 'gain/min_value' in @: expected a number below 'gain/max_value' (10), so the capture "
          "gain set is scaled across a range that is empty or upside down"},
         true},
        {"device capture gain range as text", "vantrel_capture.json", Program::Capture,
         [](json& j) { j["gain"] = {{"min_value", "0"}, {"max_value", 10}, {"step_size", 1}, {"units", 1}}; },
         {"Invalid value \"0\" of key 'gain/min_value' in @: expected a number, so the capture gain cannot be built "
          "when a device is selected",
          "Invalid value 1 of key 'gain/units' in @: expected a text, so the capture gain cannot be built when a "
          "device is selected"},
         true},
        {"misspelt slot count", "vantrel.json", Program::Daemon,
         [](json& j) {
             // Without the correct key the count is taken as 0, so this single slip gives two
             // lines, one for the unknown key and one for its effect on the store.
             j["deviceInfo"].erase("num_filter_slots");
             j["deviceInfo"]["num_filter_slot"] = 2;
         },
         {unread("deviceInfo/num_filter_slot", "vantrel_qvctl"),
          "No filter slots in @: key 'deviceInfo/num_filter_slots' is 0 or absent (1 or more), so the store refuses "
          "every filter"},
         true},
        {"negative slot count", "vantrel.json", Program::Daemon, [](json& j) { j["deviceInfo"]["num_filter_slots"] = -1; },
         {"FATAL: Invalid value -1 of key 'deviceInfo/num_filter_slots' in @: the number of filter slots, 1 or more"},
         false},
        {"misspelt speaker group", "vantrel.json", Program::Daemon,
         [](json& j) {
             // The second speaker is edited, yet the expected key is speakerInfo/group_idd without
             // an index. The row after this one expects speakerInfo[0]/type: a wrong value is tied
             // to one entry, an unread key is not.
             j["speakerInfo"][1].erase("group_id");
             j["speakerInfo"][1]["group_idd"] = 1;
         },
         {unread("speakerInfo/group_idd", "vantrel_qvctl")}, true},
        {"misspelt speaker type", "vantrel.json", Program::Daemon,
         [](json& j) { j["speakerInfo"][0]["type"] = "FULLRANGE_SPAKER"; },
         {"Invalid value \"FULLRANGE_SPAKER\" of key 'speakerInfo[0]/type' in @: it is none of UNKNOWN_SPEAKER, "
          "LARGE_SPEAKER, FULLRANGE_SPEAKER,",
          ", so UNKNOWN_SPEAKER is taken"},
         true},
        {"misspelt topology rate", "vantrel.json", Program::Daemon,
         [](json& j) { j["topology"]["fiirInfo"][0]["sample_rate"] = 48000; },
         {unread("topology/fiirInfo/sample_rate", "vantrel_qvctl")}, true},
        {"misspelt identifier seed", "vantrel.json", Program::Daemon,
         [](json& j) { j["deviceInfo"]["uuid"]["seed_valeu"] = "x"; },
         {unread("deviceInfo/uuid/seed_valeu", "vantrel_qvctl")}, true},
        {"capture rate as text", "vantrel_capture.json", Program::Capture, [](json& j) { j["samplerate"] = "48000"; },
         {"Invalid value \"48000\" of key 'samplerate' in @: expected a number of Hz above 0 (0: the device's "
          "default), so the device's default rate is taken"},
         true},
        {"negative capture rate", "vantrel_capture.json", Program::Capture, [](json& j) { j["samplerate"] = -48000; },
         {"Invalid value -48000 of key 'samplerate' in @: expected a number of Hz above 0"}, true},
        {"capture gain too high", "vantrel_capture.json", Program::Capture,
         [](json& j) { j["capture_gain_db"] = 1000; },
         {"Invalid value 1000 of key 'capture_gain_db' in @: expected a gain in dB from -120 to 120, so 0 dB is taken"},
         true},
        {"capture gain too low", "vantrel_capture.json", Program::Capture,
         [](json& j) { j["capture_gain_db"] = -1000; },
         {"Invalid value -1000 of key 'capture_gain_db' in @: expected a gain in dB from -120 to 120, so 0 dB is taken"},
         true},
        {"update on start as text", "vantrel_qvctl.json", Program::Daemon, [](json& j) { j["update_on_start"] = "yes"; },
         {"Invalid value \"yes\" of key 'update_on_start' in @: expected true or false, so false is taken"}, true},
        {"block size as text", "vantrel_qvctl.json", Program::Daemon, [](json& j) { j["block_size"] = "256"; },
         {"FATAL: Setting 'block_size' not found in @: it holds the string \"256\", expected a number"}, false},
        {"time-out as one number", "qvctl_impl_com.json", Program::Daemon, [](json& j) { j["timeout"] = 5; },
         {"Invalid value 5 of key 'timeout' in @: expected an object of method names to milliseconds (\"*\" for every "
          "method), so no method has a time-out of its own and each waits 2000 ms"},
         true},
        {"misspelt time-out method", "qvctl_impl_com.json", Program::Daemon,
         [](json& j) { j["timeout"] = {{"*", 10000}, {"qvctl_inti", 100}}; },
         {"Unknown key 'timeout/qvctl_inti' in @: the control library sends no method of that name, so it has no "
          "effect"},
         true},
        {"chunk size 0", "qvctl_impl_com.json", Program::Daemon, [](json& j) { j["max_chunk_size"] = 0; },
         {"Invalid value 0 of key 'max_chunk_size' in @: expected a number of bytes, 1 or more, so every filter "
          "transfer is refused"},
         true},
        {"negative chunk size", "qvctl_impl_com.json", Program::Daemon, [](json& j) { j["max_chunk_size"] = -1; },
         {"Invalid value -1 of key 'max_chunk_size' in @: expected a number of bytes, 1 or more"}, true},
        {"chunk size as text", "qvctl_impl_com.json", Program::Daemon, [](json& j) { j["max_chunk_size"] = "512"; },
         {"Invalid value \"512\" of key 'max_chunk_size' in @: expected a number of bytes, 1 or more, so 1024 is "
          "taken"},
         true},
        {"host url in a folder that does not exist", "vantrel_plugin.json", Program::Daemon,
         [](json& j) { j["ladspa"]["url"] = "ipc:///nonexistent/vantrel/host.ipc"; },
         {"The DSP host's folder /nonexistent/vantrel does not exist (key 'ladspa/url' in @: "
          "ipc:///nonexistent/vantrel/host.ipc): no DSP host can serve there, so the runtime stays off-line"},
         true},
        {"log level that names none", "vantrel_log.json", Program::Daemon, [](json& j) { j["level"] = "DEBGU"; },
         {"FATAL: no such log level : DEBGU (key 'level' in @)"}, false},
        {"program log level that names none", "vantrel_log.json", Program::Daemon,
         [](json& j) { j["vantrel_qvctl"]["level"] = "DEBGU"; },
         {"FATAL: no such log level : DEBGU (key 'vantrel_qvctl/level' in @)"}, false},
        {"missing signing key file", "vantrel.json", Program::Daemon,
         [](json& j) { j["topology"]["signing"] = {{"key", "/nonexistent/publisher.pem"}}; },
         {"FATAL: Failed to open RSA public key file: /nonexistent/publisher.pem (key 'topology/signing/key' in @: No "
          "such file or directory)"},
         false},
        {"store folder that cannot be made", "vantrel.json", Program::Daemon,
         [&](json& j) { j["topology"]["filterStorePath"] = (plainFile / "store").string(); },
         {"Path '" + (plainFile / "store").string() + "' could not be created: ",
          "(key 'topology/filterStorePath' in @)"},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file + ": " + row.what);
        // Writes fresh copies, which undoes the edit of the last row. The store folder beside them
        // is kept, so a later daemon may find the state file of an earlier one.
        const fs::path config = movedCopy();
        testsupport::ScopedEnv env("VANTREL_CONFIG_DIR", config.string());
        editJson(config / row.file, row.edit);
        // Rows name only Daemon or Capture. Mistakes in the engine's file start the daemon, since
        // its engine's lines come out on the daemon's standard error.
        const bool capture = row.program == Program::Capture;
        Child child(capture ? VANTREL_CAPTURE_BIN : VANTREL_QVCTL_BIN, capture ? "--url '" + url("capture") + "'" : "");
        const std::string path = (config / row.file).string();
        for (std::string text : row.says) {
            for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size())) {
                text.replace(at, 1, path);
            }
            // Waiting is needed because a program prints these lines at its own pace, some of them
            // from the engine it starts. The texts of a row may come in either order, as each wait
            // searches the log from its beginning.
            EXPECT_TRUE(child.waitForErr(text)) << "missing: " << text << "\n" << child.err();
        }
        if (row.serves) {
            // Saying the text must not have ended the program, so it is checked to be alive before
            // it is stopped; otherwise stop() would be judged on a program that was already gone.
            EXPECT_TRUE(child.running()) << child.err();
            EXPECT_EQ(child.stop(), 0) << child.err();
        } else {
            EXPECT_EQ(child.wait(), 1) << child.err();
        }
    }
}

// The samples as they stand hold no key their programs never read.
TEST_F(SampleConfig, TheSamplesHoldNoUnreadKey) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", movedCopy().string());
    Child daemon(VANTREL_QVCTL_BIN, "");
    ASSERT_TRUE(daemon.waitForErr("server started for url '" + kCliUrl + "'")) << daemon.err();
    const std::string capture = url("capture");
    Child captureDaemon(VANTREL_CAPTURE_BIN, "--url '" + capture + "'");
    ASSERT_TRUE(captureDaemon.waitForErr("server started for url '" + capture + "'")) << captureDaemon.err();
    EXPECT_EQ(captureDaemon.stop(), 0) << captureDaemon.err();
    Child shutdown(VANTREL_QVCTL_BIN, "cli --shutdown");
    EXPECT_EQ(shutdown.wait(), 0) << shutdown.err();
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    // Read after both programs have ended, so warnings printed late, including those of the engine
    // started by the daemon, are covered too.
    EXPECT_EQ(daemon.err().find("Unknown key"), std::string::npos) << daemon.err();
    EXPECT_EQ(captureDaemon.err().find("Unknown key"), std::string::npos) << captureDaemon.err();
}

}  // namespace
