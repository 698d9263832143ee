/*
 * Checks how the default load and save hook and parseSignedFilter() turn filter files into slots
 * and back, using real files in a temporary directory. On loading, a signed container that
 * verifies with key id 1 is taken first, then the container magic, and whatever is left is decoded
 * as bare protobuf, which is why a bad signature surfaces as a parse error. On saving, the tests
 * look at the exact bytes, the file mode, the optional filter.json twin and the names left in the
 * directory. The signed cases get their containers from rsa_sign and the keys made by the build.
 */
#include "common/filterstore/FilterHooks.h"

#include "common/AtomicFile.h"
#include "common/signing/rsa_sign.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/common/filterstore/TestKeys.h"
#include "tests/support/TempDir.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace filter_hooks_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::containerBytes;
using filterstore_test::makeSlot;
using filterstore_test::readBytes;
using filterstore_test::writeBytes;
using oxi::endpoint::FilterSlot;

// A FilterSlot whose section 0 has the channel name "\xff": parses as wire data, fails
// the UTF-8 check of a string field.
const std::string kInvalidUtf8Slot("\x12\x09\x08\x00\x12\x05\x32\x03\x0a\x01\xff", 11);

// Compares field by field. Serialized bytes would not do, since a slot's sections are a protobuf
// map and their order on the wire is not fixed.
bool sameSlot(const FilterSlot& a, const FilterSlot& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Turns an exception into its text so that a test can compare it in one expression. When nothing
// is thrown the result is a marker that matches no expected message, so an unexpected success
// fails the comparison too.
template <typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Gives each test a fresh directory and one known slot: two inputs, sections 0 (IIR) and 1 (FIR),
// gains of -1.5 and -3 dB, and delays of 0 and 0.25 ms.
class FilterHooksTest : public ::testing::Test {
protected:
    // Truncates an existing file of the same name, so a loop can reuse one name for case after
    // case.
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = dir_.path() / name;
        writeBytes(p, bytes);
        return p;
    }
    // Builds a new hook for each call, so a key set for one load cannot affect the next. An empty
    // key leaves setPublicKey() uncalled and the built-in key in force. The hook's second
    // argument, false here, turns the JSON twin off.
    FilterManager::FilterStoreHook::LoadResult load(const fs::path& p, bool plain = false, const std::string& key = "") {
        auto hook = filter::makeDefaultLoadSaveHook(plain, false);
        if (!key.empty()) {
            hook->setPublicKey(key);
        }
        return hook->load(p.string());
    }
    // For loads expected to fail; a load that succeeds yields the marker text from thrownText().
    std::string loadError(const fs::path& p, bool plain = false, const std::string& key = "") {
        return thrownText([&] { load(p, plain, key); });
    }

    testsupport::TempDir dir_;
    const FilterSlot slot_ = makeSlot("living room");
};

TEST_F(FilterHooksTest, EveryFileFormIsRecognisedByItsFirstBytes) {
    // An empty slot serializes to no bytes at all, so this file is the eight magic bytes and
    // nothing more.
    auto r = load(file("magic-only", containerBytes(FilterSlot())));
    EXPECT_FALSE(r.isSigned);
    // Fatal, because the following line dereferences the pointer.
    ASSERT_TRUE(r.filter);
    EXPECT_TRUE(sameSlot(*r.filter, FilterSlot()));

    r = load(file("container", containerBytes(slot_)));
    EXPECT_FALSE(r.isSigned);
    EXPECT_TRUE(sameSlot(*r.filter, slot_));

    // Bare protobuf: the first eight bytes are not the magic and do not verify, so the
    // whole file is decoded from its first byte.
    r = load(file("bare", slot_.SerializeAsString()));
    EXPECT_FALSE(r.isSigned);
    EXPECT_TRUE(sameSlot(*r.filter, slot_));

    // With plain protobuf an empty file is valid, since zero bytes decode to a slot with every
    // field at its default. Without the plain flag the same file fails for lack of a header, as
    // the next test shows.
    r = load(file("empty", ""), true);
    EXPECT_TRUE(sameSlot(*r.filter, FilterSlot()));
    r = load(file("bare-plain", slot_.SerializeAsString()), true);
    EXPECT_TRUE(sameSlot(*r.filter, slot_));
}

TEST_F(FilterHooksTest, UnreadableFilesFailWithTheirOwnText) {
    struct Case {
        const char* what;
        std::string bytes;
        bool plain;
        std::string error;
    };
    // The non-plain form needs eight bytes before it can choose a form: five bytes fail at the
    // header, while the nine bytes of "garbage" get past it and fail in the parser. Plain literals
    // here are copied up to their first zero byte, so bytes that contain a zero need an explicit
    // length, as kInvalidUtf8Slot has.
    const Case cases[] = {
        {"five bytes", "\xa6\x0b\x2c\x32\xa4", false, "failed to read filter header"},
        {"empty file", "", false, "failed to read filter header"},
        {"magic then garbage", containerBytes(FilterSlot()) + "\xff\xff\xff", false, "failed to parse filter"},
        {"container read as plain", containerBytes(slot_), true, "failed to parse filter"},
        {"garbage", "\x0f\x0f\x0f\x0f\x0f\x0f\x0f\x0f\x0f", false, "failed to parse filter"},
        {"signed magic, not a container", "\x46\x58\xF1\x1F\x01 and then some", false, "failed to parse filter"},
        // Section 0 whose channel names hold the byte ff, which is no UTF-8.
        {"invalid UTF-8 in a container", containerBytes(FilterSlot()) + kInvalidUtf8Slot, false,
         "failed to parse filter"},
        {"invalid UTF-8, bare", kInvalidUtf8Slot, true, "failed to parse filter"},
    };
    for (const Case& c : cases) {
        // The hook reports through its exception alone: protobuf's own line stays off
        // standard error.
        testing::internal::CaptureStderr();
        // The load has to run between the start and the end of the capture. Its text is kept and
        // compared afterwards, once standard error is back to normal.
        const std::string error = loadError(file("f", c.bytes), c.plain);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(printed, "") << c.what;
    }
    const fs::path missing = dir_.path() / "missing" / "filter.bin";
    EXPECT_EQ(loadError(missing), "Failed to open input file: " + missing.string() + ": No such file or directory");
    fs::create_directory(dir_.path() / "a-directory");
    // A directory can be opened for reading on Linux without an error, so this refusal has its own
    // wording for the file type in place of a system error text.
    EXPECT_EQ(loadError(dir_.path() / "a-directory", true),
              "Failed to open input file: " + (dir_.path() / "a-directory").string() + ": not a regular file (a directory)");
}

TEST_F(FilterHooksTest, OnlyAVerifiedKeyIdOneMakesASignedFile) {
    // Signing needs the private half that matches the built-in public key. A build with a foreign
    // key has none, and the test is skipped.
    const std::string signingKey = filterstore_test::builtinSigningKey();
    if (signingKey.empty()) {
        GTEST_SKIP() << "this build embeds a publisher key without its private half";
    }
    // The arguments are the payload, the key id stored in the container, and the private key.
    const std::string good = rsa_sign::sign_payload(slot_.SerializeAsString(), 1, signingKey);
    auto r = load(file("signed", good));
    EXPECT_TRUE(r.isSigned);
    EXPECT_TRUE(sameSlot(*r.filter, slot_));
    EXPECT_TRUE(sameSlot(*filter::parseSignedFilter(good, ""), slot_));

    // One payload byte changed, or a forged signature: not verified, so it is decoded as
    // bare protobuf, which a signed container never is.
    std::string damaged = good;
    // Flips one bit of the third byte from the end. An exclusive or with a non-zero value is
    // certain to change the byte, whatever it was.
    damaged[good.size() - 3] = static_cast<char>(damaged[good.size() - 3] ^ 0x04);
    EXPECT_EQ(loadError(file("damaged", damaged)), "failed to parse filter");
    // Carries the expected key id 1 but is signed with another key, so the signature check has to
    // reject it and not the id.
    const std::string forged = rsa_sign::sign_payload(slot_.SerializeAsString(), 1, filterstore_test::otherKey());
    EXPECT_EQ(loadError(file("forged", forged)), "failed to parse filter");
    // Signed with the right key under another key id.
    EXPECT_EQ(loadError(file("id7", rsa_sign::sign_payload(slot_.SerializeAsString(), 7, signingKey))),
              "failed to parse filter");

    // parseSignedFilter() takes its input to be a signed container and has no bare form to fall
    // back to. The same bytes that gave load() a parse error therefore give a signature error
    // here, with an exception type of its own.
    for (const std::string& bad : {damaged, forged}) {
        try {
            filter::parseSignedFilter(bad, "");
            ADD_FAILURE() << "accepted";
        } catch (const filter::FilterValidationFailed& e) {
            EXPECT_STREQ(e.what(), "filter signature error");
        }
    }
    // A payload that verifies but is no FilterSlot.
    EXPECT_EQ(thrownText([&] { filter::parseSignedFilter(rsa_sign::sign_payload("\xff\xff", 1, signingKey), ""); }),
              "failed to parse filter");
    // A verified empty payload is an empty slot.
    EXPECT_TRUE(sameSlot(*filter::parseSignedFilter(rsa_sign::sign_payload("", 1, signingKey), ""), FilterSlot()));
}

TEST_F(FilterHooksTest, AConfiguredKeyReplacesTheBuiltinKey) {
    const std::string key = filterstore_test::otherPublicKey();
    // Made the same way as the forged container in the previous test. It is accepted here because
    // the matching public key is configured.
    const std::string id1 = rsa_sign::sign_payload(slot_.SerializeAsString(), 1, filterstore_test::otherKey());
    auto r = load(file("id1", id1), false, key);
    EXPECT_TRUE(r.isSigned);
    EXPECT_TRUE(sameSlot(*r.filter, slot_));
    EXPECT_TRUE(sameSlot(*filter::parseSignedFilter(id1, key), slot_));
    // With plainProtobuf the container is still recognised by its signature.
    EXPECT_TRUE(load(file("id1", id1), true, key).isSigned);

    // The signature is good under the configured key, so the refusal by load() comes from the key
    // id, which has to be 1.
    const std::string id2 = rsa_sign::sign_payload(slot_.SerializeAsString(), 2, filterstore_test::otherKey());
    EXPECT_EQ(loadError(file("id2", id2), false, key), "failed to parse filter");
    // parseSignedFilter itself takes any key id that verifies.
    EXPECT_TRUE(sameSlot(*filter::parseSignedFilter(id2, key), slot_));
    // Verified against a public key that did not make the signature, the container that passed
    // above is rejected.
    EXPECT_THROW(filter::parseSignedFilter(id1, filterstore_test::smallPublicKey()), filter::FilterValidationFailed);
}

TEST_F(FilterHooksTest, SaveWritesTheContainerOrBareFormAndReadsBackEqual) {
    const fs::path target = dir_.path() / "store" / "3" / "filter.bin";  // directories are created
    // The calls are counted as well as their value, so extra progress reports before the final 1.0
    // would fail the test.
    int calls = 0;
    float value = 0;
    filter::makeDefaultLoadSaveHook(false, false)->save(target.string(), slot_, [&](float v) {
        ++calls;
        value = v;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value, 1.0f);
    const std::string bytes = readBytes(target);
    // Fatal, because substr(8) below throws on a string shorter than eight bytes.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), std::string(reinterpret_cast<const char*>(filter::kFilterContainerMagic), 8));
    FilterSlot decoded;
    ASSERT_TRUE(decoded.ParseFromString(bytes.substr(8)));
    EXPECT_TRUE(sameSlot(decoded, slot_));
    EXPECT_TRUE(sameSlot(*load(target).filter, slot_));
    EXPECT_FALSE(fs::exists(target.parent_path() / "filter.json"));

    // Overwrites the container with the bare form at the same path, and shows that the progress
    // callback may be null.
    filter::makeDefaultLoadSaveHook(true, false)->save(target.string(), slot_, nullptr);
    // The file is parsed from its first byte this time, with no magic to skip. ParseFromString()
    // clears the message first, so nothing decoded earlier can make the comparison pass.
    EXPECT_TRUE(decoded.ParseFromString(readBytes(target)));
    EXPECT_TRUE(sameSlot(decoded, slot_));
    EXPECT_TRUE(sameSlot(*load(target, true).filter, slot_));

    // Nothing but the filter file is left in the slot directory.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"filter.bin"});
}

TEST_F(FilterHooksTest, SavingReplacesTheFileKeepsItsModeAndNeverWritesThroughALink) {
    const fs::path slotDir = dir_.path() / "0";
    const fs::path outside = file("outside.bin", "not a filter file");
    fs::create_directory(slotDir);
    fs::create_symlink(outside, slotDir / "filter.bin");
    // The save swaps the link for a regular file, leaving the file it pointed to as it was.
    filter::makeDefaultLoadSaveHook(false, false)->save((slotDir / "filter.bin").string(), slot_, nullptr);
    EXPECT_FALSE(fs::is_symlink(slotDir / "filter.bin"));
    EXPECT_EQ(readBytes(outside), "not a filter file");

    // A tighter mode than a new file usually gets, so keeping it shows that saveSigned() carries
    // the old mode over just as a direct AtomicFile commit does.
    ASSERT_EQ(::chmod((slotDir / "filter.bin").c_str(), 0600), 0);
    filter::makeDefaultLoadSaveHook(false, false)->saveSigned((slotDir / "filter.bin").string(), "raw bytes");
    struct stat st {};
    ASSERT_EQ(::stat((slotDir / "filter.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readBytes(slotDir / "filter.bin"), "raw bytes");

    // Reading follows the link.
    fs::create_symlink(slotDir / "filter.bin", dir_.path() / "link.bin");
    // The text "raw bytes" is nine bytes long, enough for the header but no filter. A parse error
    // and not an open error shows that the load went through the link and reached the content.
    EXPECT_EQ(loadError(dir_.path() / "link.bin"), "failed to parse filter");
}

TEST_F(FilterHooksTest, JsonTwinIsIndentedWithDefaultsEnumNamesAndSchemaNames) {
    const fs::path target = dir_.path() / "1" / "filter.bin";
    // The second argument asks for the twin, which is written as filter.json in the same directory
    // as the target.
    filter::makeDefaultLoadSaveHook(false, true)->save(target.string(), slot_, nullptr);
    const std::string json = readBytes(dir_.path() / "1" / "filter.json");
    EXPECT_NE(json.find("\n "), std::string::npos) << json;
    EXPECT_NE(json.find("\"filter_type\": \"IIR_FILTER\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"filter_type\": \"FIR_FILTER\""), std::string::npos) << "default enum printed";
    // makeSlot() never sets slot_index or filter_type_name, so finding them shows that unset
    // fields are printed with their defaults.
    EXPECT_NE(json.find("\"slot_index\": 0"), std::string::npos) << "default scalar printed";
    EXPECT_NE(json.find("\"filter_type_name\": \"\""), std::string::npos) << "default string printed";
    EXPECT_NE(json.find("\"gain_delay\""), std::string::npos);
    EXPECT_NE(json.find("\"name\": \"living room\""), std::string::npos);
    EXPECT_EQ(json.find("gainDelay"), std::string::npos) << "no lowerCamelCase names";

    // A directory that cannot take the file: no twin and no error.
    EXPECT_NO_THROW(filter::writeFilterJson((dir_.path() / "nowhere").string(), slot_));
    // The missing directory is not created either: writeFilterJson() gives up quietly, so a twin
    // that cannot be written does not fail the caller.
    EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(FilterHooksTest, SaveSignedWritesTheBytesAsGivenAndATwinOnlyForAVerifiedSlot) {
    const std::string key = filterstore_test::otherPublicKey();
    const std::string good = rsa_sign::sign_payload(slot_.SerializeAsString(), 1, filterstore_test::otherKey());
    // The hook needs the key for saving too, because saveSigned() verifies the container to decide
    // whether a twin may describe it.
    auto hook = filter::makeDefaultLoadSaveHook(false, true);
    hook->setPublicKey(key);

    const fs::path a = dir_.path() / "a" / "filter.bin";
    hook->saveSigned(a.string(), good);
    EXPECT_EQ(readBytes(a), good) << "no magic is added";
    ASSERT_TRUE(fs::exists(a.parent_path() / "filter.json"));
    EXPECT_NE(readBytes(a.parent_path() / "filter.json").find("\"name\": \"living room\""), std::string::npos);

    // Not verified (damaged, or signed by another key): the bytes are stored, no twin.
    std::string damaged = good;
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    const fs::path b = dir_.path() / "b" / "filter.bin";
    // A failed check does not stop the save. The bytes go to disk unchanged, and what is withheld
    // is the readable description.
    hook->saveSigned(b.string(), damaged);
    EXPECT_EQ(readBytes(b), damaged);
    EXPECT_FALSE(fs::exists(b.parent_path() / "filter.json"));

    // Verified, but the payload is no slot: no twin, no error.
    const fs::path c = dir_.path() / "c" / "filter.bin";
    // The signature holds here, so this case reaches the step after it, where the payload is
    // parsed as a slot.
    hook->saveSigned(c.string(), rsa_sign::sign_payload("\xff\xff\xff", 1, filterstore_test::otherKey()));
    EXPECT_FALSE(fs::exists(c.parent_path() / "filter.json"));

    // Replacing a described slot with a container that does not verify drops the old twin.
    hook->saveSigned(a.string(), damaged);
    EXPECT_EQ(readBytes(a), damaged);
    EXPECT_FALSE(fs::exists(a.parent_path() / "filter.json"));

    // A verified empty payload describes an empty slot.
    const fs::path d = dir_.path() / "d" / "filter.bin";
    // Zero payload bytes decode to a default slot, unlike the three bytes of the case above, so a
    // twin is written.
    hook->saveSigned(d.string(), rsa_sign::sign_payload("", 1, filterstore_test::otherKey()));
    EXPECT_TRUE(fs::exists(d.parent_path() / "filter.json"));
}

TEST_F(FilterHooksTest, WritesThatCannotStartReportTheTarget) {
    // The parent is a file: nothing can be created in it, nor below it.
    const fs::path blocker = file("blocker", "x");
    auto hook = filter::makeDefaultLoadSaveHook(false, false);
    // The parent path exists but is a regular file, so the failure comes when the output is
    // opened. The message names the final target, not the temporary file.
    const fs::path inFile = blocker / "filter.bin";
    EXPECT_EQ(thrownText([&] { hook->save(inFile.string(), slot_, nullptr); }),
              "Failed to open output file: " + inFile.string() + ": Not a directory");
    EXPECT_EQ(thrownText([&] { hook->saveSigned(inFile.string(), "x"); }),
              "Failed to open output file: " + inFile.string() + ": Not a directory");
    try {
        // One level deeper the slot directory itself has to be created first. That step fails, so
        // the error is a filesystem_error whose path is the directory and not filter.bin.
        hook->save((blocker / "3" / "filter.bin").string(), slot_, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), blocker / "3");
    }
    EXPECT_EQ(readBytes(blocker), "x");

    // The parent exists but the target is a directory: the rename fails, nothing else changes.
    fs::create_directories(dir_.path() / "5" / "filter.bin");
    EXPECT_THROW(hook->save((dir_.path() / "5" / "filter.bin").string(), slot_, nullptr), fs::filesystem_error);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "5")) {
        names.push_back(e.path().filename().string());
    }
    // The directory that stood in the way is still there, and the temporary file of the failed
    // save is gone.
    EXPECT_EQ(names, std::vector<std::string>{"filter.bin"});
}

TEST(MemoryStream, ReadsTheReferencedBytesWithoutCopying) {
    const std::string bytes = "abc def";
    // The stream reads straight from this buffer, so the string has to outlive it and stay
    // unchanged.
    util::refmemstream in(bytes.data(), bytes.size());
    std::string word;
    in >> word;
    EXPECT_EQ(word, "abc");
    // Seven bytes less the three already read leaves four: the space and "def".
    EXPECT_EQ(in.rdbuf()->in_avail(), 4);
    in >> word;
    EXPECT_EQ(word, "def");
    // Reading the last word runs into the end of the buffer, which sets eof although the word
    // itself was read.
    EXPECT_TRUE(in.eof());
    // A null pointer with length zero is a valid empty stream, and its first read reports the end.
    util::refmemstream empty(nullptr, 0);
    EXPECT_EQ(empty.get(), std::char_traits<char>::eof());
}

}  // namespace

}  // namespace filter_hooks_test
