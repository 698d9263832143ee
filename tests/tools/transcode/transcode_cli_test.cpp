// vantrel_transcode run as a process: the command line, its failures, where outputs go,
// and the round trip over every pair of input and output formats.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <set>
#include <sstream>
#include <tuple>

#include "common/DirectoryUnit.h"
#include "common/filterconv/FilterConverter.h"
#include "common/signing/rsa_sign.h"
#include "oxi/endpoint/wire.h"
#include "tests/support/TimeScale.h"
#include "tests/tools/transcode/Fixtures.h"
#include "tools/transcode/Formats.h"
#include "tools/transcode/QvdspBlobs.h"

namespace {

using namespace transcode_test;
namespace fs = std::filesystem;
using transcode::FilterFormat;

// Reads a file in this process, without another run of the tool, so a test can compare what the
// tool wrote as a slot. The stream is opened as binary because some formats hold arbitrary bytes.
ep::FilterSlot readAs(const fs::path& path, const std::string& format) {
    std::ifstream in(path, std::ios::binary);
    return transcode::readFilter(in, transcode::parseFilterFormat(format));
}

// Renders a slot in this process. The tests use the result both as input for the tool and as the
// exact bytes its output must have, so a change in the rendering moves both sides at once.
std::string render(const ep::FilterSlot& slot, const std::string& format) {
    return transcode::renderFilter(transcode::parseFilterFormat(format), slot, false);
}

// The names directly inside dir, files and folders alike, without descending. A set makes the
// comparison independent of the order in which the file system lists them, and comparing whole
// sets also catches stray temporary files.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(CommandLine, HelpAndValueLists) {
    const ToolRun help = runTool({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("vantrel_transcode"), std::string::npos);
    EXPECT_NE(help.out.find("The input filter. Read from stdin if empty."), std::string::npos);
    // The signing key and the store's own container are named where a user looks first.
    EXPECT_NE(help.out.find("KEY holds the 2048-bit RSA private key"), std::string::npos);
    EXPECT_NE(help.out.find("--in-fmt vantrel"), std::string::npos);
    // The names are matched in full and with their case: "Json" is refused although "json" is a
    // format, and "qvdsp_h" is refused as an input although it is a valid output.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--in-fmt", "qvdsp_h"}, {"--in-fmt", "Json"}, {"-f", "bin"}, {"--out-fmt", ""}}) {
        const ToolRun run = runTool(args, "{}");
        // A refused option value ends with 105, which sets it apart from the 255 that failures
        // after the command line is accepted give.
        EXPECT_EQ(run.status, 105) << args[0] << " " << args[1];
        EXPECT_EQ(run.out, "");
    }
}

// Whether a child process of this test has the file open. The tool opens a store's lock
// file just before it starts to try for the lock, so a child holding it open is in its
// wait for the lock (or past it).
bool aChildHasOpen(const fs::path& file) {
    std::error_code ec;
    // The links under /proc name resolved paths, so the wanted path must be resolved too or a link
    // on the way to the temporary folder would prevent a match. This fails while the file does not
    // exist yet, which counts as not open, and the caller asks again.
    const fs::path wanted = fs::canonical(file, ec);
    if (ec) return false;
    const std::string self = std::to_string(::getpid());
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        std::ifstream status(process.path() / "status");
        std::string line;
        // The whole line is compared, so a parent 12 does not match a line that says 123. Entries
        // of /proc that are not processes have no such line and are skipped. Only direct children
        // match, since a grandchild names another parent.
        bool child = false;
        while (!child && std::getline(status, line)) child = line == "PPid:\t" + self;
        if (!child) continue;
        std::error_code fdEc;
        // A child may end between the reading of its status and this step. The error code turns a
        // folder that can no longer be opened into an empty walk instead of an exception.
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdEc)) {
            std::error_code linkEc;
            if (fs::read_symlink(fd.path(), linkEc) == wanted) return true;
        }
    }
    return false;
}

// An output into a filter store (a slot's filter.bin, or the single-file layout's) waits
// for the store's lock, which the daemon's writers hold around each slot change. The lock
// is let go only once the tool is seen waiting for it, however slowly the tool starts.
TEST(CommandLine, OutputIntoAFilterStoreWaitsForTheStoresLock) {
    const std::string json = render(drfirSlot(), "json");
    struct Row {
        const char* name;
        const char* output;  // below the store
    };
    // In both layouts the lock file lies in the store's top folder, so for "0/filter.bin" the tool
    // has to find the store one level above the slot's folder.
    const Row rows[] = {{"slot directory", "0/filter.bin"}, {"single file", "filter.bin"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        const fs::path store = dir.path() / "store";
        fs::create_directories(store / "0");
        const int storeFd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(storeFd, 0);
        // These two flags are atomic because both threads use them while the tool runs. The result
        // and doneAfterRelease are plain variables, which is sound only because this thread reads
        // them after the join.
        std::atomic<bool> released{false};
        std::atomic<bool> toolEnded{false};
        bool doneAfterRelease = false;
        bool seenWaiting = false;
        ToolRun run;
        std::thread tool;
        {
            const fs::path lockFile = store / ".filterstore.lock";
            // The lock is taken before the tool's thread starts, so the tool cannot get it first.
            // It is held until the end of this block.
            const utils::DirectoryLock held(storeFd, ".filterstore.lock", lockFile.string(), std::chrono::seconds(1));
            // No ASSERT may stand between here and the join: it would return from the test with
            // the thread still joinable, and destroying such a thread ends the whole program.
            tool = std::thread([&] {
                run = runTool({"-o", (store / row.output).string()}, json);
                // Sampled as soon as the tool has ended. If it finished while the lock was still
                // held, released is still false here and the test fails.
                doneAfterRelease = released.load();
                toolEnded = true;
            });
            const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(30));
            // Polling ends at the first sight of the open lock file, at the tool's end, or at the
            // deadline. Checking toolEnded keeps a tool that fails at once from costing the whole
            // 30 seconds.
            while (!seenWaiting && !toolEnded && std::chrono::steady_clock::now() < deadline) {
                seenWaiting = aChildHasOpen(lockFile);
                if (!seenWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // A tool that opened the lock file without waiting for the lock would write and
            // end in this while.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The flag must be set before the lock is released at the end of the block. In the
            // other order the tool could take the lock, write and end before the flag was set, and
            // a correct run would look like one that did not wait.
            released = true;
        }
        // The join comes after the block on purpose. Inside it, this thread would wait for a tool
        // that is itself waiting for the lock this thread holds.
        tool.join();
        ::close(storeFd);
        EXPECT_TRUE(seenWaiting) << "the tool never opened the store's lock file";
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(doneAfterRelease);
        EXPECT_EQ(readBytes(store / row.output), render(drfirSlot(), "proto"));
    }
}

TEST(CommandLine, FormatsAreDeducedFromThePaths) {
    const ep::FilterSlot slot = drfirSlot();
    const std::string json = render(slot, "json");
    // No options: JSON from standard input to standard output.
    const ToolRun plain = runTool({}, json);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, json);

    testsupport::TempDir dir;
    const fs::path bin = dir.path() / "filter.bin";
    writeBytes(bin, render(slot, "proto"));
    // Neither format is given: ".bin" is read as proto and ".json" is written as JSON, each taken
    // from its own path.
    const ToolRun toJson = runTool({"-i", bin.string(), "-o", (dir.path() / "out.json").string()});
    EXPECT_EQ(toJson.status, 0) << toJson.err;
    EXPECT_EQ(readBytes(dir.path() / "out.json"), json);

    const ToolRun toBin = runTool({"-o", (dir.path() / "out.bin").string()}, json);
    EXPECT_EQ(toBin.status, 0) << toBin.err;
    EXPECT_EQ(readBytes(dir.path() / "out.bin"), render(slot, "proto"));

    const ToolRun wire = runTool({"-i", bin.string(), "-o", (dir.path() / "out.wire").string()});
    EXPECT_EQ(wire.status, 255);
    EXPECT_EQ(wire.err, "Unable to determine format\n");
    // The format is settled before the output is opened, so an extension that names no format
    // leaves no empty file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "out.wire"));
    const ToolRun wireGiven = runTool({"-i", bin.string(), "-f", "wire", "-o", (dir.path() / "out.wire").string()});
    EXPECT_EQ(wireGiven.status, 0) << wireGiven.err;
    EXPECT_EQ(readBytes(dir.path() / "out.wire"), ep::wire::serialize(slot));

    // Relative paths are taken against the working directory.
    const ToolRun relative = runTool({"-i", fs::relative(bin).string(), "-f", "wire"});
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, ep::wire::serialize(slot));
}

struct FailureCase {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string message;  // the whole line, without its newline
    // Set where the message ends in text from the JSON parser: then only the beginning is
    // compared, and the single-line rule is not applied.
    bool prefixOnly;
};

// A FilterSlot whose section 0 has the channel name "\xff".
const std::string kInvalidUtf8Slot("\x12\x09\x08\x00\x12\x05\x32\x03\x0a\x01\xff", 11);

TEST(CommandLine, EveryFailureIsOneLineOnStandardErrorAndStatus255) {
    testsupport::TempDir dir;
    const std::string d = dir.path().string();
    const fs::path plainFile = dir.write("plain.wire", "");
    fs::create_directory(dir.path() / "empty_blobs");
    fs::create_directory(dir.path() / "store");
    // Empty when the build embeds a key whose private half is not at hand. The cases that need a
    // validly signed container are then left out.
    const std::string key = builtinSigningKey();
    // The inputs are sized to stop at a given stage. Seven bytes are one short of the eight-byte
    // vantrel header, while those eight bytes followed by 0xff get past it and fail in the
    // payload. 300 bytes without that header are taken for a signed container, hence the
    // verification error.
    std::vector<FailureCase> cases = {
        {"no format from the extension", {"-i", d + "/f.wire"}, "", "Unable to determine format", false},
        {"blob directory without a path", {"-f", "qvdsp_h"}, "{}",
         "failed to create directory '' for qvdsp output files! (No such file or directory)", false},
        {"blob directory input that is a file", {"--in-fmt", "qvdsp", "-i", plainFile.string()}, "",
         "input path is not a directory: " + plainFile.string() + ": Not a directory", false},
        {"blob directory without blobs", {"--in-fmt", "qvdsp", "-i", d + "/empty_blobs"}, "",
         "No qvdsp filter files found in " + d + "/empty_blobs", false},
        {"missing input", {"-i", d + "/missing.json"}, "",
         "Failed to open input file: " + d + "/missing.json: No such file or directory", false},
        {"input that is a directory", {"-i", d + "/empty_blobs", "--in-fmt", "wire"}, "",
         "Failed to open input file: " + d + "/empty_blobs: Is a directory", false},
        {"output in a missing directory", {"-o", d + "/no/such/out.json"}, "{}",
         "Failed to open output file: " + d + "/no/such/out.json: No such file or directory", false},
        // A store's slot folder that does not exist yet is not made by the tool.
        {"output into a missing slot folder", {"-f", "vantrel", "-o", d + "/store/0/filter.bin.tmp"}, "{}",
         "Failed to open output file: " + d + "/store/0/filter.bin.tmp: No such file or directory", false},
        {"output below a file", {"-o", plainFile.string() + "/out.json"}, "{}",
         "Failed to open output file: " + plainFile.string() + "/out.json: Not a directory", false},
        {"output that is a directory", {"-o", d + "/empty_blobs", "-f", "json"}, "{}",
         "Failed to open output file: " + d + "/empty_blobs: Is a directory", false},
        {"proto shorter than its header", {"--in-fmt", "proto"}, "NOMBAX",
         "Failed to parse filter from stream (standard input)", false},
        {"proto payload", {"--in-fmt", "proto"}, std::string(12, '\0') + "\xff",
         "Failed to parse filter from stream (standard input)", false},
        {"vantrel payload", {"--in-fmt", "vantrel"}, std::string("\xa6\x0b\x2c\x32\xa4\xad\x43\x82\xff", 9),
         "Failed to parse filter from stream (standard input)", false},
        {"wire", {"--in-fmt", "wire"}, "\xff\xff", "Failed to parse protobuf wire filter (standard input)", false},
        // A channel name of section 0 that is not UTF-8: protobuf's own complaint about it
        // is not a second line.
        {"wire with invalid UTF-8", {"--in-fmt", "wire"}, kInvalidUtf8Slot,
         "Failed to parse protobuf wire filter (standard input)", false},
        {"proto with invalid UTF-8", {"--in-fmt", "proto"}, std::string(12, 'h') + kInvalidUtf8Slot,
         "Failed to parse filter from stream (standard input)", false},
        {"vantrel with invalid UTF-8", {"--in-fmt", "vantrel"},
         std::string("\xa6\x0b\x2c\x32\xa4\xad\x43\x82", 8) + kInvalidUtf8Slot,
         "Failed to parse filter from stream (standard input)", false},
        {"signed", {"--in-fmt", "signed"}, std::string(300, 'x'),
         "Failed to verify signed filter: not a whole signed container (cut short, or no signed filter) (standard input)",
         false},
        {"vantrel header", {"--in-fmt", "vantrel"}, "1234567", "failed to read filter header (standard input)", false},
        {"vantrel unsigned", {"--in-fmt", "vantrel"}, std::string(300, 'x'),
         "filter verification error: not a whole signed container (cut short, or no signed filter) (standard input)",
         false},
        {"json", {}, "{\"info\": [", "Failed to parse json filter ", true},
        {"signed output without KEY", {"-f", "signed"}, "{}",
         "To write a signed filter, environment variable KEY must be set", false},
        {"blob conversion", {"-f", "qvdsp", "-o", d + "/blobs"},
         R"({"sections": {"0": {"disposition": "SECTION_DISPOSITION_LIVE", "filter_type": "MULTI_RATE_FILTER",
                                "rates": {"48000": {}}}}})",
         "No resample parts in filter", false},
    };
    if (!key.empty()) {
        // The container is signed correctly around a payload that is not a slot, so verification
        // passes and the failure comes from the parser behind it.
        cases.push_back({"signed payload", {"--in-fmt", "signed"}, rsa_sign::sign_payload("\xff\xff", 1, key),
                         "Failed to parse protobuf filter (standard input)", false});
        cases.push_back({"signed payload with invalid UTF-8", {"--in-fmt", "signed"},
                         rsa_sign::sign_payload(kInvalidUtf8Slot, 1, key),
                         "Failed to parse protobuf filter (standard input)", false});
    }
    for (const FailureCase& c : cases) {
        const ToolRun run = runTool(c.args, c.input);
        EXPECT_EQ(run.status, 255) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        // An ASSERT, because taking the last character of an empty string below would be
        // undefined.
        ASSERT_FALSE(run.err.empty()) << c.what;
        EXPECT_EQ(run.err.back(), '\n') << c.what;
        const std::string line = run.err.substr(0, run.err.size() - 1);
        if (c.prefixOnly) {
            // The JSON parser's own message may run over several lines.
            EXPECT_EQ(line.rfind(c.message, 0), 0u) << c.what << ": " << line;
            // Something must follow the prefix, so the parser's reason cannot get lost unnoticed.
            EXPECT_GT(line.size(), c.message.size()) << c.what;
        } else {
            EXPECT_EQ(line, c.message) << c.what;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
        }
    }
    // Nothing was left behind by the failed writes.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"blobs", "empty_blobs", "plain.wire", "store"}));
    // The case with the missing slot folder wrote to store/0, so an empty store shows that the
    // folder was not created on the way.
    EXPECT_TRUE(fs::is_empty(dir.path() / "store"));
    // The folder itself stays because it is made before the conversion runs, but a refused
    // conversion must leave no partial set of blobs in it.
    EXPECT_TRUE(fs::is_empty(dir.path() / "blobs"));
}

TEST(CommandLine, BlobDirectoryIsMadeBeforeTheInputIsRead) {
    testsupport::TempDir dir;
    for (const char* format : {"qvdsp", "qvdsp_h"}) {
        // Two missing levels below the format's folder, so the tool has to create the parents as
        // well.
        const fs::path out = dir.path() / format / "a" / "b";
        const ToolRun run = runTool({"-i", (dir.path() / "missing.json").string(), "-f", format, "-o", out.string()});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.err, "Failed to open input file: " + (dir.path() / "missing.json").string() +
                               ": No such file or directory\n");
        // The run failed on its missing input, so the folder can only be there if it was made
        // before that input was opened.
        EXPECT_TRUE(fs::is_directory(out)) << format;
    }
    const fs::path file = dir.write("taken", "x");
    // The parent is a regular file, so the folder cannot be made even by root, whom permission
    // bits would not stop.
    const ToolRun onFile = runTool({"-f", "qvdsp", "-o", (file / "sub").string()}, "{}");
    EXPECT_EQ(onFile.status, 255);
    EXPECT_NE(onFile.err.find("Not a directory"), std::string::npos) << onFile.err;
}

// Another user's link in a sticky folder that anyone may write is not followed, as the
// kernel's guard for such folders would not follow it for an open: the file or folder it
// names keeps its content. Links the guard lets through (this user's, the folder's
// owner's, any in a folder that is not both sticky and open to all) are followed.
TEST(CommandLine, LinksOfAnotherUserInASharedFolderAreNotFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a link of another user needs root to make";
    }
    // The refusal must name this owner, and the check below looks for the number as literal text,
    // so the two have to change together.
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t link_owner;
        bool folder_form;  // -f qvdsp -o <link>; otherwise -o <link>/out.json or <link>
        bool link_above;   // the link is a folder on the way to the output
        bool followed;
    };
    // A link is refused when three things hold together: the folder is sticky, it is writable by
    // all, and the link belongs neither to the running user nor to the folder's owner. Each
    // followed row breaks just one of them: 01777 with a link of user 0 or of the folder's owner,
    // 0777 without the sticky bit, 01755 without write access for all.
    const Case cases[] = {
        {"another user's link at the output path", 01777, 0, kOther, false, false, false},
        {"another user's link to the output folder", 01777, 0, kOther, false, true, false},
        {"another user's link as the blob folder", 01777, 0, kOther, true, false, false},
        {"this user's link", 01777, 0, 0, false, false, true},
        {"the folder owner's link", 01777, kOther, kOther, false, false, true},
        {"a folder open to all but not sticky", 0777, 0, kOther, false, false, true},
        {"a sticky folder not open to all", 01755, 0, kOther, false, false, true},
    };
    const std::string json = render(drfirSlot(), "json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path shared = dir.path() / "shared";
        const fs::path kept = dir.path() / "kept";
        fs::create_directories(kept);
        const fs::path victim = dir.write("kept/out.json", "root's own bytes");
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
        // Set explicitly, since the mode a new folder gets depends on the umask and would not have
        // the sticky bit.
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        const fs::path link = shared / (c.folder_form ? "blobs" : c.link_above ? "into" : "out.json");
        fs::create_symlink(c.folder_form || c.link_above ? kept : victim, link);
        // lchown changes the link itself. A plain chown would follow it and give away the file or
        // folder behind it, leaving the link owned by root and the case meaningless.
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        // With the link above the output, link/out.json resolves to kept/out.json, which is the
        // victim, so the same check of its bytes serves both file forms.
        const fs::path output = c.link_above ? link / "out.json" : link;
        const std::vector<std::string> args = c.folder_form
                                                  ? std::vector<std::string>{"-f", "qvdsp", "-o", output.string()}
                                                  : std::vector<std::string>{"-f", "json", "-o", output.string()};
        const ToolRun run = runTool(args, json);
        if (c.followed) {
            EXPECT_EQ(run.status, 0) << run.err;
            if (!c.folder_form) {
                EXPECT_EQ(readBytes(victim), json);
            }
            continue;
        }
        EXPECT_EQ(run.status, 255);
        const std::string begins = c.folder_form ? "failed to create directory '" + output.string() + "'"
                                                 : "Failed to open output file: " + output.string() + ": ";
        // The refusal is the last line; the slot's own warnings may come before it.
        const size_t lastLine = run.err.rfind('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
        // The search for the last line starts two characters before the end to step over the final
        // newline. In "a\nb\n" it starts at 2, finds the newline at 1, and the last line begins at
        // 2. The first half of the condition covers a refusal that is the only line.
        EXPECT_EQ(run.err.rfind(begins, 0) == 0 || run.err.find(begins, lastLine) == lastLine + 1, true) << run.err;
        EXPECT_NE(run.err.find("the symbolic link " + link.string() + " -> " +
                               (c.folder_form || c.link_above ? kept : victim).string() + " belongs to "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("65534"), std::string::npos) << run.err;
        EXPECT_EQ(readBytes(victim), "root's own bytes");
        // Neither a blob nor a temporary file may have been made behind the link before the
        // refusal.
        EXPECT_EQ(entries(kept), (std::set<std::string>{"out.json"}));
    }
}

// Base for tests that need to sign. A skip in SetUp also keeps the test body from running, so
// bodies may rely on key_ being filled.
class WithKey : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = builtinSigningKey();
        if (key_.empty()) GTEST_SKIP() << "this build embeds a key whose private half it does not hold";
    }
    // The environment for one run of the tool. Runs without it show what the tool does when KEY is
    // not passed.
    std::map<std::string, std::string> env() const { return {{"KEY", key_}}; }
    std::string key_;
};

TEST_F(WithKey, ContainerBytesAndTheirVerification) {
    const ep::FilterSlot slot = bassManagementSlot();
    const std::string json = render(slot, "json");
    const ToolRun proto = runTool({"-f", "proto"}, json);
    // The length is given because the expected bytes contain zeros; a string built from the
    // literal alone would end at the first one.
    EXPECT_EQ(proto.out.substr(0, 12), std::string("\x4E\x4F\x4D\x42\x41\x58\x49\x54\x01\x00\x00\x00", 12));
    const ToolRun vantrel = runTool({"-f", "vantrel"}, json);
    EXPECT_EQ(vantrel.out.substr(0, 8), std::string("\xa6\x0b\x2c\x32\xa4\xad\x43\x82", 8));
    const ToolRun signedRun = runTool({"-f", "signed"}, json, env());
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    const std::string& container = signedRun.out;
    EXPECT_EQ(container.substr(0, 7), std::string("\x46\x58\xF1\x1F\x01\x01\x00", 7));
    // Offset 263 is the 7 leading bytes plus the 256 bytes of a 2048-bit RSA signature. These four
    // bytes follow it, and the slot's wire bytes start at 267.
    EXPECT_EQ(container.substr(263, 4), std::string("\x00\x00\x00\x01", 4));

    // Same input, same bytes; a signed output differs only in its salted signature.
    EXPECT_EQ(runTool({"-f", "proto"}, json).out, proto.out);
    EXPECT_EQ(runTool({"-f", "vantrel"}, json).out, vantrel.out);
    EXPECT_EQ(runTool({"-f", "wire"}, json).out, runTool({"-f", "wire"}, json).out);
    EXPECT_EQ(runTool({"-f", "json", "-s"}, json).out, runTool({"-f", "json", "-s"}, json).out);
    // The signature is salted and lies before offset 263, so the comparison of two signed runs
    // starts behind it.
    EXPECT_EQ(runTool({"-f", "signed"}, json, env()).out.substr(263), container.substr(263));

    // Signed input on a pipe, both as "signed" and as "vantrel".
    for (const char* format : {"signed", "vantrel"}) {
        const ToolRun back = runTool({"--in-fmt", format, "-f", "wire"}, container);
        EXPECT_EQ(back.status, 0) << format << back.err;
        EXPECT_EQ(back.out, ep::wire::serialize(slot)) << format;
    }
    std::string flipped = container;
    // Byte 400 lies in the payload, which starts at 267. The container keeps its form and its
    // leading bytes, and one changed bit makes the signature no longer fit. The two input formats
    // report this under different prefixes.
    flipped[400] = static_cast<char>(flipped[400] ^ 1);
    EXPECT_EQ(runTool({"--in-fmt", "signed", "-f", "wire"}, flipped).err.rfind("Failed to verify signed filter: ", 0), 0u);
    EXPECT_EQ(runTool({"--in-fmt", "vantrel", "-f", "wire"}, flipped).err.rfind("filter verification error: ", 0), 0u);

    // The key's text is never shown, whether it signs or not.
    const std::string keyBody = key_.substr(key_.find('\n') + 1, 40);
    // Half of the key still begins with the text searched for, so an error message that quoted the
    // unusable key would be caught as well.
    const std::string broken = key_.substr(0, key_.size() / 2);
    for (const std::string& k : {key_, broken}) {
        const ToolRun run = runTool({"-f", "signed"}, json, {{"KEY", k}});
        EXPECT_EQ(run.out.find(keyBody), std::string::npos);
        EXPECT_EQ(run.err.find(keyBody), std::string::npos);
    }
    const ToolRun brokenRun = runTool({"-f", "signed"}, json, {{"KEY", broken}});
    EXPECT_EQ(brokenRun.status, 255);
    // The refusal is the last line (the fixture's type name is warned of before it).
    EXPECT_NE(brokenRun.err.find("\nThe key in KEY cannot sign the filter: "), std::string::npos) << brokenRun.err;
}

// Outputs are finished before the destination is touched, and replace it by rename.
TEST_F(WithKey, OutputIsReplacedWholeOrLeftAlone) {
    testsupport::TempDir dir;
    const std::string json = render(drfirSlot(), "json");
    // The file gets mode 0640 so that the end of the test can tell a kept mode from the one a new
    // file would get by default.
    const fs::path existing = dir.write("existing.signed", "old content");
    ::chmod(existing.c_str(), 0640);
    const fs::path fresh = dir.path() / "fresh.signed";
    const std::string smallKey = keyText("test_rsa_1024.pem");
    struct Case {
        std::map<std::string, std::string> env;
        std::string message;
    };
    // An empty message means that only the status and the untouched files are checked, since the
    // wording for a text that is no key at all is not fixed here.
    const Case refused[] = {
        {{}, "To write a signed filter, environment variable KEY must be set"},
        {{{"KEY", smallKey}}, "The key in KEY must be a 2048-bit RSA private key"},
        {{{"KEY", "not a key"}}, ""},
    };
    for (const Case& c : refused) {
        // Each refusal is tried on an existing file, which must keep its content, and on a new
        // path, which must not come into being.
        for (const fs::path& target : {existing, fresh}) {
            const ToolRun run = runTool({"-f", "signed", "-o", target.string()}, json, c.env);
            EXPECT_EQ(run.status, 255);
            // The refusal is the last line; the slot's own warnings may come before it.
            if (!c.message.empty()) {
                EXPECT_GE(run.err.size(), c.message.size() + 1);
                // Compares the end of the output with the message and its newline. The minimum
                // keeps the subtraction from wrapping below zero when the output is shorter than
                // the message, so that case fails as a mismatch instead of throwing.
                EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), c.message.size() + 1)), c.message + "\n");
            }
        }
        EXPECT_EQ(readBytes(existing), "old content");
        EXPECT_FALSE(fs::exists(fresh));
    }
    // With only the old file listed, no refused run has left a temporary file next to its
    // destination.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"existing.signed"}));

    const ToolRun ok = runTool({"-f", "signed", "-o", existing.string()}, json, env());
    ASSERT_EQ(ok.status, 0) << ok.err;
    // The 267 bytes before the payload include the salted signature, which differs from run to
    // run, so only the payload can be compared.
    EXPECT_EQ(readBytes(existing).substr(267), ep::wire::serialize(drfirSlot()));
    // Replacing by rename puts a new file in place, so the old file's 0640 has to be carried over
    // to it. The mask leaves the nine ordinary permission bits.
    EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A link is followed: the file it names gets the output and the link stays.
    const fs::path target = dir.write("real.json", "old");
    const fs::path link = dir.path() / "link.json";
    // The link's target is relative and counts from the link's own folder, not from the working
    // directory, so the tool must resolve it that way.
    fs::create_symlink("real.json", link);
    const ToolRun viaLink = runTool({"-o", link.string()}, json);
    EXPECT_EQ(viaLink.status, 0) << viaLink.err;
    // A rename onto the link's own path would have turned it into a regular file and left
    // real.json with its old content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readBytes(target), json);

    // A device is written directly.
    const ToolRun device = runTool({"-o", "/dev/null", "-f", "wire"}, json);
    EXPECT_EQ(device.status, 0) << device.err;
    // The runs through the link and to the device left nothing else in the folder either.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"existing.signed", "link.json", "real.json"}));
}

TEST(CommandLine, SortedJsonAndUnknownFields) {
    // The keys are deliberately out of order, num_outputs before disposition and sections before
    // info, so that sorted output cannot come from merely keeping the input's order. The fields
    // "extra" and "later" are unknown ones, at two depths, and must not make the run fail.
    const std::string json = R"({"sections": {"3": {"num_outputs": 2, "disposition": "SECTION_DISPOSITION_LIVE"}},
                                 "info": {"name": "n", "creation_time": "42", "extra": true}, "later": {}})";
    const ToolRun run = runTool({"-s"}, json);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    // The JSON is written without a closing newline, so the output has the same bytes whether it
    // goes to a file or a pipe.
    EXPECT_NE(run.out.back(), '\n');
    EXPECT_EQ(run.out.find("extra"), std::string::npos);
    EXPECT_EQ(run.out.find("later"), std::string::npos);
    // The empty description was not in the input: fields with default values are written out too,
    // in their sorted place.
    EXPECT_NE(run.out.find("\n  \"info\": {\n    \"creation_time\": \"42\",\n    \"description\": \"\",\n"),
              std::string::npos)
        << run.out;
    // The section's filter_type was not given either, and it appears with its default right after
    // disposition.
    EXPECT_NE(run.out.find("\"disposition\": \"SECTION_DISPOSITION_LIVE\",\n      \"filter_type\": \"FIR_FILTER\""),
              std::string::npos)
        << run.out;
}

// --- round trips ---

const char* const kInputs[] = {"proto", "wire", "signed", "vantrel", "json", "qvdsp"};
// One entry more than the inputs: qvdsp_h is C source for inclusion and can be written but not
// read back.
const char* const kOutputs[] = {"proto", "wire", "signed", "vantrel", "json", "qvdsp", "qvdsp_h"};

// The converter's blobs of a slot, by file name.
std::map<std::string, std::string> expectedBlobs(const ep::FilterSlot& slot) {
    // Built by calling the converter directly, so the tool's files are measured against the
    // conversion itself. The keys have no extension, because the same name also serves as the
    // array's name in a header.
    std::map<std::string, std::string> blobs;
    // Each sample rate gives up to two blobs, one per disposition present. A slot with live and
    // bass management sections at 48000 gives live_filter_48000 and bass_control_filter_48000.
    for (int rate : filter::qvdsp_rt::getSampleRates(slot, false)) {
        if (filter::qvdsp_rt::hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_LIVE)) {
            const auto data = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, rate, 0).data;
            blobs["live_filter_" + std::to_string(rate)] = std::string(data.begin(), data.end());
        }
        if (filter::qvdsp_rt::hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT)) {
            const auto data = filter::qvdsp_rt::convertBassControlFilter(slot, rate).data;
            blobs["bass_control_filter_" + std::to_string(rate)] = std::string(data.begin(), data.end());
        }
    }
    return blobs;
}

// Lower case, without leading zeros or a prefix. In the UUID line the low and high halves are
// simply joined, so a low half of 1 and a high half of 2 read as 0x12.
std::string hex(uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// The header's lines, and the bytes its byte lines give back.
void checkHeader(const std::string& text, const ep::FilterSlot& slot, const std::string& name,
                 const std::string& blob) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Ten lines of head and the closing one are the least a header can have, and the fixed
    // positions used below depend on that. An ASSERT in this helper leaves only the helper; the
    // calling test goes on.
    ASSERT_GE(lines.size(), 11u);
    const ep::SlotInfo& info = slot.info();
    const std::vector<std::string> head = {
        "#include <stdint.h>",
        "",
        "// Name       : " + info.name(),
        "// Description: " + info.description(),
        "// Filter type: " + info.filter_type_name(),
        "// Inputs     : " + std::to_string(info.num_inputs()),
        "// Outputs    : " + std::to_string(info.num_outputs()),
        "// Time stamp : " + std::to_string(info.creation_time()),
        "// UUID       : 0x" + hex(info.unique_id().low()) + hex(info.unique_id().high()),
        "static const uint8_t " + name + "[" + std::to_string(blob.size()) + "] = {",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10), head);
    std::string bytes;
    // From the line after the head up to, but not including, the closing line; each line in
    // between holds one byte.
    for (size_t i = 10; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 5u) << lines[i];
        ASSERT_EQ(lines[i].substr(0, 2), "0x");
        ASSERT_EQ(lines[i][4], ',');
        // For "0x1f," the two characters at position 2 are "1f", read in base 16 as 31.
        bytes.push_back(static_cast<char>(std::stoi(lines[i].substr(2, 2), nullptr, 16)));
    }
    EXPECT_EQ(lines.back(), "};");
    // Splitting into lines hides whether the last one ended with a newline, so this is checked on
    // the whole text.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(bytes, blob);
}

void checkBlobDirectory(const fs::path& dir, const ep::FilterSlot& slot, bool headers) {
    const std::map<std::string, std::string> blobs = expectedBlobs(slot);
    std::set<std::string> names;
    for (const auto& b : blobs) names.insert(b.first + (headers ? ".h" : ".bin"));
    // Equal sets mean no blob is missing and none is extra. It is an ASSERT because the loop below
    // reads each expected file.
    ASSERT_EQ(entries(dir), names);
    for (const auto& b : blobs) {
        if (headers) {
            checkHeader(readBytes(dir / (b.first + ".h")), slot, b.first, b.second);
        } else {
            EXPECT_EQ(readBytes(dir / (b.first + ".bin")), b.second) << b.first;
        }
    }
}

struct Fixture {
    const char* name;
    ep::FilterSlot slot;
};

// Any name other than the first two gives the third slot without complaint, so a new fixture needs
// its own line here as well as its name in the test lists.
ep::FilterSlot fixtureSlot(const std::string& name) {
    if (name == "bass") return bassManagementSlot();
    if (name == "drfir") return drfirSlot();
    return mrfirSlot();
}

// One input format of one slot, converted to every output format: a test per pair of slot
// and input, each of seven runs of the tool.
class RoundTripFrom : public WithKey, public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(RoundTripFrom, EveryOutputFormat) {
    const std::string name = std::get<0>(GetParam());
    const std::string in = std::get<1>(GetParam());
    const ep::FilterSlot slot = fixtureSlot(name);
    // render takes no key, so rendering the signed source in this process needs KEY in the test's
    // own environment. The variable is restored when the test ends.
    testsupport::ScopedEnv key("KEY", key_);
    testsupport::TempDir dir;
    const bool fromBlobs = in == "qvdsp";
    fs::path source;
    if (fromBlobs) {
        source = dir.path() / "source_blobs" / name;
        fs::create_directories(source);
        transcode::writeQvdsp(source.string(), slot, false);
    } else {
        source = dir.path() / ("source." + in);
        writeBytes(source, render(slot, in));
    }
    // Blobs do not hold everything a slot has, so for a blob source the outputs are measured
    // against what reading the blobs gives, not against the slot they were written from.
    const ep::FilterSlot expected = fromBlobs ? transcode::readQvdspDirectory(source.string()) : slot;
    if (fromBlobs) {
        // The reader takes the slot's name from the blob folder's name, which is why the source
        // folder is called after the slot.
        EXPECT_EQ(expected.info().name(), name);
    }
    for (const char* out : kOutputs) {
        SCOPED_TRACE(in + " -> " + out);
        const std::string outFormat = out;
        const fs::path target = dir.path() / ("out_" + in + "_" + out);
        // Both formats are given because the target's name has no extension to deduce one from.
        // KEY is passed on each run, though only the signed output needs it.
        const ToolRun run = runTool({"--in-fmt", in, "-i", source.string(), "-f", out, "-o", target.string()}, "", env());
        if (outFormat == "qvdsp" || outFormat == "qvdsp_h") {
            if (fromBlobs && name == "mrfir") {
                // The blobs keep no resampler and no cells, so there is nothing to convert.
                EXPECT_EQ(run.status, 255);
                EXPECT_EQ(run.err, "No resample parts in filter\n");
                // The output folder was made before the conversion refused the slot, and it must
                // hold no blobs.
                EXPECT_TRUE(fs::is_empty(target));
                continue;
            }
            ASSERT_EQ(run.status, 0) << run.err;
            checkBlobDirectory(target, expected, outFormat == "qvdsp_h");
        } else {
            ASSERT_EQ(run.status, 0) << run.err;
            // The output is read back and compared as a slot instead of byte by byte, which a
            // salted signature would defeat.
            EXPECT_TRUE(sameSlot(readAs(target, out), expected));
        }
    }
}

// Three slots times six inputs give 18 tests. The names are joined with an underscore, as in
// "bass_proto", because a test name may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryPair, RoundTripFrom,
                         ::testing::Combine(::testing::Values("bass", "drfir", "mrfir"), ::testing::ValuesIn(kInputs)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, const char*>>& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

// slot, qvdsp, slot, qvdsp: after the first reading the blobs and slots stay the same.
// A test per slot.
class BlobGenerations : public ::testing::TestWithParam<const char*> {};

TEST_P(BlobGenerations, AreStable) {
    const Fixture f{GetParam(), fixtureSlot(GetParam())};
    testsupport::TempDir dir;
    const std::string json = render(f.slot, "json");
    std::vector<fs::path> generations;
    std::vector<std::string> slots;
    std::string input = json;
    for (int g = 1; g <= 3; ++g) {
        // Each generation in a directory of the same name: the name goes into the slot.
        const fs::path blobs = dir.path() / ("gen" + std::to_string(g)) / "filter";
        // One generation is a cycle: blobs are written from JSON, read back into a wire slot, and
        // that slot is turned into the JSON for the next round.
        const ToolRun write = runTool({"-f", "qvdsp", "-o", blobs.string()}, input);
        // The first blobs of this slot kept neither its resampler nor its cells, so the second
        // generation has nothing to convert. Both blob formats must refuse it in the same words,
        // and the loop ends with one slot collected.
        if (g > 1 && std::string(f.name) == "mrfir") {
            EXPECT_EQ(write.err, "No resample parts in filter\n");
            const ToolRun header = runTool({"-f", "qvdsp_h", "-o", (dir.path() / "h").string()}, input);
            EXPECT_EQ(header.err, "No resample parts in filter\n");
            break;
        }
        ASSERT_EQ(write.status, 0) << write.err;
        generations.push_back(blobs);
        const ToolRun read = runTool({"--in-fmt", "qvdsp", "-i", blobs.string(), "-f", "wire"});
        ASSERT_EQ(read.status, 0) << read.err;
        slots.push_back(read.out);
        // Without an output format the tool writes JSON to standard output, which is what the next
        // generation takes on standard input.
        input = runTool({"--in-fmt", "wire"}, read.out).out;
    }
    if (std::string(f.name) == "mrfir") {
        ASSERT_EQ(slots.size(), 1u);
        ep::FilterSlot back;
        ASSERT_TRUE(ep::wire::parse(slots[0], back));
        const ep::FilterSection& s = back.sections().at(0);
        EXPECT_EQ(s.filter_type(), ep::MULTI_RATE_FILTER);
        // The section comes back with its type and its rate but with no cells, which is the reason
        // the second writing is refused.
        EXPECT_EQ(s.rates().at(48000).cells_size(), 0);
        return;
    }
    // The comparisons below index three generations, so a shorter run has to stop here.
    ASSERT_EQ(generations.size(), 3u);
    // The slots are compared from the second reading on. The blobs, by contrast, must agree from
    // the first generation, as the loop below checks.
    EXPECT_EQ(slots[1], slots[2]);
    for (const std::string& name : entries(generations[1])) {
        EXPECT_EQ(readBytes(generations[1] / name), readBytes(generations[2] / name)) << name;
        EXPECT_EQ(readBytes(generations[0] / name), readBytes(generations[1] / name)) << name;
    }
    // The loop walks only the second generation's names, so this catches a file that appears in
    // the third alone.
    EXPECT_EQ(entries(generations[1]), entries(generations[2]));
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, BlobGenerations, ::testing::Values("bass", "drfir", "mrfir"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
