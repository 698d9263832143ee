/*
 * Builds filter stores in a temporary directory, lets a FilterManager populate from them and
 * checks which slots and sections it serves, what its queries throw and what it logs. Helpers
 * write filter and section files and set their modification times. A population then turns them
 * into the slots that the queries answer from. Files and times therefore have to be in place
 * before populateFromFilterStore runs, and a LogCapture has to exist before the call whose records
 * it is to collect. Expected texts are compared in full, so rewording a log line or exception in
 * the manager means changing it here too.
 */
#include "common/filterstore/FilterManager.h"

#include "common/signing/rsa_sign.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/common/filterstore/TestKeys.h"
#include "tests/support/TempDir.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace filter_manager_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::containerBytes;
using filterstore_test::LogCapture;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using filterstore_test::quoted;
using filterstore_test::Record;
using filterstore_test::setTime;
using filterstore_test::sorted;
using filterstore_test::writeBytes;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;
using orvan::log::DEBUG;
using orvan::log::ERROR;
using orvan::log::INFO;
using orvan::log::WARNING;

// Protobuf messages have no operator==, so the tests compare them field by field through here.
// Callers dereference the pointers they get, which makes this a check of contents, not of
// identity.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Runs f and turns the outcome into a string, so that one EXPECT_EQ checks both type and text. An
// exception outside E comes back with a prefix and so fails the comparison while still showing its
// text: an out_of_range where runtime_error is expected gives "<other exception> map::at". Types
// derived from E are accepted as E.
template <typename E = std::exception, typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other exception> ") + e.what();
    }
    return "<nothing thrown>";
}

// Function names as they stand in the second field of a log Record.
const std::string kPopulate = "populateFromFilterStore";
// Inside a lambda __func__ is "operator()", and the warnings about unparsable section files are
// expected under that name.
const std::string kLoader = "operator()";

// GoogleTest makes a new fixture object for each test, so every test starts with its own temporary
// directory and without a store in it.
class FilterStoreTest : public ::testing::Test {
protected:
    // A subdirectory of the temporary directory, which leaves room beside the store for files such
    // as other.bin or flat/ that must not be listed with it.
    fs::path store() const { return dir_.path() / "store"; }
    // Takes the directory's name as text, not an index, because tests need names such as "03",
    // "007" and "1a" that no index would produce.
    fs::path slotDir(const std::string& name) const { return store() / name; }

    // Writes the container form. Tests that want bare protobuf, signed or damaged content call
    // writeBytes themselves.
    void writeFilter(const std::string& slotName, const FilterSlot& slot) {
        writeBytes(slotDir(slotName) / "filter.bin", containerBytes(slot));
    }
    // Section files hold the serialized message itself, with no container around it.
    void writeSection(const fs::path& path, const FilterSection& section) {
        writeBytes(path, section.SerializeAsString());
    }

    testsupport::TempDir dir_;
    // Tests add milliseconds to this through setTime, so an offset from 0 to 999 stays within the
    // same second.
    const int64_t t_ = 1700000000;  // a whole second
};

// A store with slot directories 0, 1, 12 and 03, a damaged slot, a linked
// directory, a slot without filter.bin, section files of every age, and names the
// store must pass over.
TEST_F(FilterStoreTest, PopulationReadsEverySlotTheLayoutAllowsAndLogsWhatItSkips) {
    const FilterSlot slot0 = makeSlot("zero");
    const FilterSlot slot1 = makeSlot("one", 3);
    const FilterSlot slot3 = makeSlot("three");
    writeFilter("0", slot0);
    // Slots 0 and 1 cover both accepted forms, container and bare message. Neither counts as
    // signed in the checks below.
    writeBytes(slotDir("1") / "filter.bin", slot1.SerializeAsString());  // bare protobuf
    writeFilter("3", slot3);
    writeFilter("12", makeSlot("twelve"));
    // The name converts to 3 and the path is rebuilt from that number, so slot 3 is read twice.
    // That is why its loading record appears twice in the expected list while the slot counts
    // once.
    fs::create_directories(slotDir("03"));  // names slot 3 too: reads 3/filter.bin
    // Index 7 is within the eight slots, so a load is tried, but at 7/filter.bin. The result is a
    // "File not found" warning although this file exists.
    writeFilter("007", makeSlot("seven"));  // read through 7/, which does not exist
    writeBytes(slotDir("2") / "filter.bin", "\x0f\x0f\x0f\x0f damaged");
    fs::create_directories(slotDir("5"));  // no filter.bin
    writeFilter("elsewhere", makeSlot("linked"));
    // The link leads to a directory with a good filter, yet slot 4 must stay empty and no record
    // mentions it: links are passed over silently.
    fs::create_directory_symlink(slotDir("elsewhere"), slotDir("4"));
    writeBytes(slotDir("6"), "a file, not a directory");
    // std::stoi throws out_of_range for this name, and the exception's text, "stoi", becomes a
    // warning. The population goes on with the other entries.
    fs::create_directories(slotDir("99999999999"));  // beyond int32
    // std::stoi would accept this name as 1. As slot 1 is expected to load once, the name must be
    // turned down before any conversion.
    fs::create_directories(slotDir("1a"));

    // Slot 0: section overrides of every age against filter.bin at t_ + 0.4 s.
    setTime(slotDir("0") / "filter.bin", t_, 400);
    const FilterSection same1 = makeSection(oxi::endpoint::FIIR_FILTER, 1);
    const FilterSection newer3 = makeSection(oxi::endpoint::DUAL_RATE_FILTER, 3);
    const FilterSection anyChar4 = makeSection(oxi::endpoint::MULTI_RATE_FILTER, 4);
    writeSection(slotDir("0") / "section_1.bin", same1);
    // Writing a file resets its modification time, so setTime has to follow the write.
    setTime(slotDir("0") / "section_1.bin", t_, 0);  // same second, earlier within it
    writeSection(slotDir("0") / "section_0.bin", makeSection(oxi::endpoint::DELAYGAIN_FILTER, 9));
    // Ages are compared in whole seconds. With filter.bin at t_ + 0.4 s, section_1.bin at t_ + 0.0
    // s is older but shares the second and wins, while this file at t_ - 0.1 s falls in the second
    // before and is ignored.
    setTime(slotDir("0") / "section_0.bin", t_ - 1, 900);  // half a second older, earlier second
    writeSection(slotDir("0") / "section_3.bin", newer3);
    setTime(slotDir("0") / "section_3.bin", t_ + 5, 0);
    writeSection(slotDir("0") / "section_4Xbin", anyChar4);  // the dot stands for any character
    setTime(slotDir("0") / "section_4Xbin", t_ + 5, 0);
    // Newer than filter.bin, yet not taken as an override: getSection(0, 12) throws below.
    // getSectionFilePath does build such a name, so a path from there is no sign that the file
    // will be read.
    writeSection(slotDir("0") / "section_12.bin", makeSection(oxi::endpoint::FIR_FILTER, 12));
    setTime(slotDir("0") / "section_12.bin", t_ + 5, 0);
    fs::create_directories(slotDir("0") / "section_5.bin");  // a directory: not a section file
    const FilterSection sub = makeSection(oxi::endpoint::FIR_FILTER, 2);
    writeSection(slotDir("0") / "sub_sampling_filters.bin", sub);
    // Recorded once both filter.bin and the sub-sampling file have their final contents.
    filterstore_test::recordDerived(slotDir("0"));

    // Slot 1: damaged sub-sampling and section files.
    writeBytes(slotDir("1") / "sub_sampling_filters.bin", "\xff\xff\xff");
    writeBytes(slotDir("1") / "section_2.bin", "\xff\xff\xff");
    // Ten seconds newer than filter.bin, so the age rule does not drop the file and the parse
    // failure is reached. The damage costs slot 1 these sections but not its filter.
    setTime(slotDir("1") / "section_2.bin", t_ + 10, 0);
    setTime(slotDir("1") / "filter.bin", t_, 0);

    // Eight slots put 7 inside the range and 12 outside it. Construction alone reads nothing,
    // hence the count of 0 before the population.
    FilterManager fm(8, store().string(), true);
    EXPECT_EQ(fm.getNumPopulatedSlots(), 0);
    LogCapture log;
    // An empty argument keeps the configured path, so no "Filter store path updated" record is
    // expected.
    fm.populateFromFilterStore("");

    const fs::path f3 = slotDir("3") / "filter.bin";
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    // A damaged filter gives a warning and an ERROR with the file's size, a missing one just a
    // warning.
    const std::vector<Record> expected = sorted({
        {DEBUG, kPopulate, "Populating from filter store at '" + store().string() + "'..."},
        {DEBUG, kPopulate, "Loading slot 0 data from " + quoted(slotDir("0") / "filter.bin")},
        {DEBUG, kPopulate, "Loading slot 1 data from " + quoted(slotDir("1") / "filter.bin")},
        {DEBUG, kPopulate, "Loading slot 2 data from " + quoted(slotDir("2") / "filter.bin")},
        {DEBUG, kPopulate, "Loading slot 3 data from " + quoted(f3)},
        {DEBUG, kPopulate, "Loading slot 3 data from " + quoted(f3)},
        {DEBUG, kPopulate, "Loading slot 5 data from " + quoted(slotDir("5") / "filter.bin")},
        {DEBUG, kPopulate, "Loading slot 7 data from " + quoted(slotDir("7") / "filter.bin")},
        {INFO, kPopulate, "Slot index 12 not supported"},
        {WARNING, kPopulate, "failed to parse filter"},
        {ERROR, kPopulate,
         "Slot 2: cannot load " + (slotDir("2") / "filter.bin").string() + ": no read error; its " +
             std::to_string(fs::file_size(slotDir("2") / "filter.bin")) + " bytes do not hold a filter"},
        {WARNING, kPopulate, "File not found: " + quoted(slotDir("5") / "filter.bin")},
        {WARNING, kPopulate, "File not found: " + quoted(slotDir("7") / "filter.bin")},
        {WARNING, kPopulate, "stoi"},
        {WARNING, kLoader, "Failed to parse section '" + (slotDir("1") / "sub_sampling_filters.bin").string() + "'"},
        {WARNING, kLoader, "Failed to parse section '" + (slotDir("1") / "section_2.bin").string() + "'"},
    });
    // Comparing the whole list also proves the silences: a record about 4, 6, "1a" or "elsewhere"
    // would fail here.
    EXPECT_EQ(log.takeSorted(), expected);

    EXPECT_EQ(fm.getNumPopulatedSlots(), 3);
    for (int32_t s : {0, 1, 3}) {
        EXPECT_TRUE(fm.hasSlot(s)) << s;
        EXPECT_TRUE(fm.isSlotLoadedFromStore(s)) << s;
        EXPECT_FALSE(fm.isSlotSigned(s)) << s;
    }
    // In turn: damaged file, linked directory, no filter.bin, a plain file, no directory of that
    // name, index beyond the slots, negative index.
    for (int32_t s : {2, 4, 5, 6, 7, 12, -1}) {
        EXPECT_FALSE(fm.hasSlot(s)) << s;
    }
    EXPECT_TRUE(same(*fm.getFilterInSlot(0), slot0));
    EXPECT_TRUE(same(*fm.getFilterInSlot(1), slot1));
    EXPECT_TRUE(same(*fm.getFilterInSlot(3), slot3));

    // Sections in force for slot 0: overrides of the same second or newer win.
    EXPECT_TRUE(same(*fm.getSection(0, 1), same1));
    EXPECT_TRUE(same(*fm.getSection(0, 3), newer3));
    EXPECT_TRUE(same(*fm.getSection(0, 4), anyChar4));
    EXPECT_TRUE(same(*fm.getSection(0, 0), slot0.sections().at(0))) << "the older override is ignored";
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSection(0, 12); }), "Section not found at index 12");
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSection(0, 5); }), "Section not found at index 5");
    // With section_2.bin unreadable, slot 1 still serves the sections from its own filter.bin.
    EXPECT_TRUE(same(*fm.getSection(1, 1), slot1.sections().at(1)));
    EXPECT_TRUE(same(*fm.getSubSamplingSection(0), sub));
    // A damaged file (slot 1) and an absent one (slot 3) look the same to the caller; the log
    // alone tells them apart.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSubSamplingSection(1); }), "Sub-sampling section not found");
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSubSamplingSection(3); }), "Sub-sampling section not found");
}

TEST_F(FilterStoreTest, ReadQueriesAnswerWithTheirOwnTextsAndTypes) {
    writeFilter("0", makeSlot("zero", 3));
    FilterManager fm(4, store().string(), true);
    fm.populateFromFilterStore();

    EXPECT_EQ(fm.getSlotInfo(0).name(), "zero");
    const auto gains = fm.getInputGainDelays(0);
    // ASSERT ends the test here on a wrong size, before the indexing below could run past the end.
    ASSERT_EQ(gains.size(), 3u);
    EXPECT_EQ(gains[0], std::make_pair(-1.5f, 0.0f));
    EXPECT_EQ(gains[2], std::make_pair(-4.5f, 0.5f));

    LogCapture log;
    // The queries differ in how they report an empty slot: getFilterInSlot has its own text and
    // logs, the others say "does not exist", and the section getters let std::out_of_range from
    // the map escape. Callers that catch runtime_error miss the last kind.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getFilterInSlot(2); }), "Slot index 2 not populated");
    // take() also empties the capture, so the later emptiness check covers just the calls in
    // between.
    EXPECT_EQ(log.take(), (std::vector<Record>{{WARNING, "getFilterInSlot", "getFilterInSlot: Filter slot not found: 2"}}));
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSlotInfo(2); }), "slot index 2 does not exist");
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.isSlotLoadedFromStore(2); }), "slot index 2 does not exist");
    // Indices outside the range, here -3 and 9 of four slots, are reported like unpopulated ones.
    // The path getters further down are the ones that check the range.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.isSlotSigned(-3); }), "slot index -3 does not exist");
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getInputGainDelays(9); }), "slot index 9 does not exist");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { fm.getSection(2, 0); }), "map::at");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { fm.getSubSamplingSection(2); }), "map::at");
    EXPECT_TRUE(log.take().empty()) << "only getFilterInSlot logs";

    // A slot's description is the message's default when the filter has none.
    FilterSlot bare;
    // A filter with no fields set still populates its slot.
    writeFilter("1", bare);
    fm.populateFromFilterStore();
    EXPECT_TRUE(same(fm.getSlotInfo(1), oxi::endpoint::SlotInfo()));
    EXPECT_TRUE(fm.getInputGainDelays(1).empty());

    // Paths follow the layout; indices outside the slots are refused.
    EXPECT_EQ(fm.getSlotFilePath(0), (store() / "0" / "filter.bin").string());
    // Slot 3 has no directory on disk. The path getters check the index against the slot count and
    // do not ask whether the slot is populated.
    EXPECT_EQ(fm.getSlotDirectory(3), (store() / "3").string());
    EXPECT_EQ(fm.getSectionFilePath(2, 12), (store() / "2").string() + "/section_12.bin");
    // The nearest bad values on either side of the valid range 0 to 3.
    for (int32_t bad : {-1, 4}) {
        EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSlotFilePath(bad); }), "slot index out of range");
        EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSlotDirectory(bad); }), "slot index out of range");
        EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSectionFilePath(bad, 0); }), "slot index out of range");
    }
    // A trailing slash on the store path must not show up as a doubled separator.
    FilterManager slashed(4, store().string() + "/", true);
    EXPECT_EQ(slashed.getSlotFilePath(1), (store() / "1" / "filter.bin").string());
}

// A hook that hands out entries without a filter, which only the store's writers make
// otherwise, and counts its calls.
class NoFilterHook : public FilterManager::FilterStoreHook {
public:
    void setPublicKey(const std::string&) override {}
    void save(const std::string&, const FilterSlot&, const FilterManager::ProgressCallback&) override {}
    void saveSigned(const std::string&, const std::string&) override {}
    LoadResult load(const std::string&) override {
        ++loads;
        // Success without a filter. The true comes out again through isSlotSigned, the null
        // pointer through getFilterInSlot.
        return LoadResult{true, nullptr, std::string()};
    }
    int loads = 0;
};

TEST_F(FilterStoreTest, TheHookDecidesHowFilesLoadAndNoHookFailsEverySlot) {
    writeFilter("0", makeSlot("zero"));
    writeFilter("1", makeSlot("one"));
    const FilterSection override1 = makeSection(oxi::endpoint::FIIR_FILTER, 1);
    writeSection(slotDir("1") / "section_1.bin", override1);
    setTime(slotDir("1") / "filter.bin", t_, 0);
    // The same second as filter.bin, which is enough for the override to count.
    setTime(slotDir("1") / "section_1.bin", t_, 0);

    FilterManager fm(4, store().string(), true);
    // The test keeps its own reference to the hook, so it can read the call count after the
    // manager has used it.
    auto hook = std::make_shared<NoFilterHook>();
    fm.setFilterStoreHook(hook);
    EXPECT_EQ(fm.getFilterStoreHook(), hook);
    fm.populateFromFilterStore();
    // Two slot directories, one load each: section_1.bin does not go through the hook.
    EXPECT_EQ(hook->loads, 2);
    EXPECT_TRUE(fm.isSlotSigned(0));
    // A populated slot can hold a null filter, and getFilterInSlot then returns null without
    // throwing. getSlotInfo throws in that case, and getInputGainDelays returns an empty list.
    EXPECT_EQ(fm.getFilterInSlot(0), nullptr);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSlotInfo(0); }), "slot index 0 has no filter");
    EXPECT_TRUE(fm.getInputGainDelays(0).empty());
    EXPECT_TRUE(same(*fm.getSection(1, 1), override1)) << "an entry without a filter has its overrides";
    // Without a filter there is nothing to fall back on, so indices without an override file are
    // not found.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { fm.getSection(1, 0); }), "Section not found at index 0");

    LogCapture log;
    fm.setFilterStoreHook(nullptr);
    // The two slots from the earlier population must vanish: failed loads do not leave old entries
    // in place.
    fm.populateFromFilterStore();
    EXPECT_EQ(fm.getNumPopulatedSlots(), 0);
    const std::vector<Record> records = log.takeSorted();
    // Counts this one record, once per slot directory, and leaves other records unchecked.
    EXPECT_EQ(std::count(records.begin(), records.end(), Record{WARNING, kPopulate, "No save/load callback set"}), 2);
}

TEST_F(FilterStoreTest, SignedFilesAreVerifiedWithTheConfiguredKey) {
    const FilterSlot slot = makeSlot("signed");
    const std::string other = filterstore_test::otherKey();
    // Both containers carry the same payload and are signed with the same key. They differ in the
    // key id alone, 1 here and 2 below, so the id must be what makes slot 1 fail.
    writeBytes(slotDir("0") / "filter.bin", rsa_sign::sign_payload(slot.SerializeAsString(), 1, other));
    writeBytes(slotDir("1") / "filter.bin", rsa_sign::sign_payload(slot.SerializeAsString(), 2, other));
    FilterManager::Config config;
    config.numSlots = 2;
    config.storePath = store().string();
    // The public half of the signing key above; without it the manager would verify with its
    // built-in key, as the second manager does.
    config.publicKeyPem = filterstore_test::otherPublicKey();
    FilterManager fm(config);
    LogCapture log;
    fm.populateFromFilterStore();
    EXPECT_TRUE(fm.hasSlot(0));
    EXPECT_TRUE(fm.isSlotSigned(0));
    EXPECT_TRUE(same(*fm.getFilterInSlot(0), slot));
    EXPECT_FALSE(fm.hasSlot(1)) << "key id 2 is not a filter of this store";
    const std::vector<Record> records = log.take();
    EXPECT_EQ(std::count(records.begin(), records.end(), Record{WARNING, kPopulate, "failed to parse filter"}), 1);

    // The built-in key does not verify the other key's container.
    FilterManager builtin(2, store().string(), true);
    builtin.populateFromFilterStore();
    EXPECT_FALSE(builtin.hasSlot(0));
    const std::string signingKey = filterstore_test::builtinSigningKey();
    // The signing key that matches the built-in one may be unavailable. The positive check is then
    // skipped and the test still passes.
    if (!signingKey.empty()) {
        writeBytes(slotDir("1") / "filter.bin", rsa_sign::sign_payload(slot.SerializeAsString(), 1, signingKey));
        builtin.populateFromFilterStore();
        EXPECT_TRUE(builtin.isSlotSigned(1));
    }
}

// When the store path names a file called filter.bin, that file fills every slot, and section and
// sub-sampling files are looked up beside it.
TEST_F(FilterStoreTest, ASingleFilterFileIsTheFilterOfEverySlot) {
    const FilterSlot slot = makeSlot("single");
    const fs::path file = dir_.path() / "flat" / "filter.bin";
    writeBytes(file, containerBytes(slot));
    const FilterSection override2 = makeSection(oxi::endpoint::FIIR_FILTER, 6);
    writeSection(dir_.path() / "flat" / "section_2.bin", override2);
    setTime(file, t_, 0);
    setTime(dir_.path() / "flat" / "section_2.bin", t_, 0);
    const FilterSection sub = makeSection(oxi::endpoint::FIR_FILTER, 2);
    writeSection(dir_.path() / "flat" / "sub_sampling_filters.bin", sub);
    filterstore_test::recordDerived(dir_.path() / "flat");

    FilterManager fm(3, file.string(), true);
    LogCapture log;
    fm.populateFromFilterStore();
    // One record for the whole population; this mode has no loading line per slot.
    EXPECT_EQ(log.take(), (std::vector<Record>{{INFO, kPopulate, "Populating all slots from '" + file.string() + "'..."}}));
    ASSERT_EQ(fm.getNumPopulatedSlots(), 3);
    for (int32_t s = 0; s < 3; ++s) {
        EXPECT_TRUE(same(*fm.getFilterInSlot(s), slot)) << s;
        EXPECT_TRUE(same(*fm.getSection(s, 2), override2)) << s;
        EXPECT_TRUE(same(*fm.getSubSamplingSection(s), sub)) << s;
    }
    // Compares pointers: equal contents, separate objects.
    EXPECT_NE(fm.getFilterInSlot(0), fm.getFilterInSlot(1)) << "every slot holds its own copy";
    // With a single file the index plays no part in the path, so 3, 99 and -1 are accepted where a
    // directory store would throw.
    for (int32_t s : {0, 2, 3, 99, -1}) {
        EXPECT_EQ(fm.getSlotFilePath(s), file.string()) << s;
        EXPECT_EQ(fm.getSlotDirectory(s), (dir_.path() / "flat").string()) << s;
    }
    EXPECT_EQ(fm.getSectionFilePath(7, 1), (dir_.path() / "flat").string() + "/section_1.bin");

    // The first failure ends the loop with an ERROR; the slots read so far stay.
    writeBytes(file, "\x0f\x0f\x0f\x0f\x0f\x0f\x0f\x0f damaged");
    // The file is now 8 + 8 = 16 bytes, the size named in the ERROR. Slot 0 fails first, so the
    // messages appear once and not three times, and the three slots of the earlier population are
    // gone.
    fm.populateFromFilterStore();
    EXPECT_EQ(log.take(), (std::vector<Record>{{INFO, kPopulate, "Populating all slots from '" + file.string() + "'..."},
                                                {ERROR, kPopulate, "failed to parse filter"},
                                                {ERROR, kPopulate,
                                                 "Slot 0: cannot load " + file.string() +
                                                     ": no read error; its 16 bytes do not hold a filter"}}));
    EXPECT_EQ(fm.getNumPopulatedSlots(), 0);
}

TEST_F(FilterStoreTest, StorePathChangesAndFailuresKeepOrReplaceTheMapAsTheyShould) {
    writeFilter("0", makeSlot("zero"));
    writeFilter("1", makeSlot("one"));
    FilterManager fm(4, "", true);
    LogCapture log;
    fm.populateFromFilterStore();
    EXPECT_EQ(log.take(), (std::vector<Record>{{WARNING, kPopulate, "Filter store path is empty"}}));

    // A non-empty argument replaces the stored path for good; later calls without an argument use
    // it.
    fm.populateFromFilterStore(store().string());
    std::vector<Record> records = log.take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], (Record{INFO, kPopulate, "Filter store path updated: " + store().string()}));
    EXPECT_EQ(fm.getNumPopulatedSlots(), 2);

    // A store path that is a file of another name cannot be listed: the error leaves
    // and the slots stay; the new path stays too.
    const fs::path other = dir_.path() / "other.bin";
    writeBytes(other, containerBytes(makeSlot("x")));
    // The exception must leave before the slot map is replaced, so both slots stay available.
    EXPECT_THROW(fm.populateFromFilterStore(other.string()), fs::filesystem_error);
    EXPECT_EQ(fm.getNumPopulatedSlots(), 2);
    EXPECT_TRUE(fm.hasSlot(1));
    // As the file is not called filter.bin, the path is treated as a store directory and the slot
    // path is built beneath it.
    EXPECT_EQ(fm.getSlotFilePath(1), (other / "1" / "filter.bin").string());

    // A store that does not exist holds no filters.
    log.take();
    // Unlike a path that cannot be listed, a missing store is a valid empty one: nothing is thrown
    // and the slots are dropped.
    fm.populateFromFilterStore((dir_.path() / "gone").string());
    EXPECT_EQ(log.take(), (std::vector<Record>{
                              {INFO, kPopulate, "Filter store path updated: " + (dir_.path() / "gone").string()},
                              {DEBUG, kPopulate, "Populating from filter store at '" + (dir_.path() / "gone").string() + "'..."},
                              {INFO, kPopulate, "Filter store contains no filters"}}));
    EXPECT_EQ(fm.getNumPopulatedSlots(), 0);

    // An entry of a population is never merged with an earlier one.
    fm.populateFromFilterStore(store().string());
    EXPECT_EQ(fm.getNumPopulatedSlots(), 2);
    // Slot 1 was populated a moment ago; if populations were merged, it would still be served
    // after its directory is gone.
    fs::remove_all(slotDir("1"));
    fm.populateFromFilterStore();
    EXPECT_FALSE(fm.hasSlot(1));
    EXPECT_TRUE(fm.hasSlot(0));
}

TEST_F(FilterStoreTest, PathsAreQuotedWithEscapesInTheirLogLines) {
    const fs::path oddStore = dir_.path() / "st\"o\\re";
    // A slot directory without filter.bin is enough to get two records that quote a path.
    fs::create_directories(oddStore / "2");
    FilterManager fm(4, oddStore.string(), true);
    LogCapture log;
    fm.populateFromFilterStore();
    // On disk the name is st"o\re; quoted, the quote and the backslash each gain a backslash. The
    // first record shows the store path raw between single quotes, so the two forms differ.
    const std::string shown = "\"" + dir_.path().string() + "/st\\\"o\\\\re/2/filter.bin\"";
    EXPECT_EQ(log.takeSorted(), sorted({{DEBUG, kPopulate, "Populating from filter store at '" + oddStore.string() + "'..."},
                                        {DEBUG, kPopulate, "Loading slot 2 data from " + shown},
                                        {WARNING, kPopulate, "File not found: " + shown}}));
}

TEST_F(FilterStoreTest, SettingsAreKeptAsGiven) {
    FilterManager::Config config;
    config.numSlots = 6;
    config.storePath = store().string();
    config.readOnly = false;
    config.subSamplingFactors = {2, 4};
    FilterManager fm(config);
    EXPECT_EQ(fm.getNumSlots(), 6);
    EXPECT_FALSE(fm.isReadOnly());
    // False before any population has run.
    EXPECT_FALSE(fm.subSamplingFiltersUpdated());
    EXPECT_EQ(fm.getSubSamplingFactors(), (std::vector<int32_t>{2, 4}));
    // Replaces the list: 2 and 4 are gone, not joined by 3.
    fm.setSubSamplingFactors({3});
    EXPECT_EQ(fm.getSubSamplingFactors(), std::vector<int32_t>{3});
    // A manager has a hook from construction on, without setFilterStoreHook being called.
    EXPECT_TRUE(fm.getFilterStoreHook());
    FilterManager defaults(2, store().string(), "", true);
    EXPECT_TRUE(defaults.isReadOnly());
    EXPECT_TRUE(defaults.getSubSamplingFactors().empty());

    // plainProtobuf reaches the hook: a filter container no longer reads.
    writeFilter("0", makeSlot("zero"));
    defaults.populateFromFilterStore();
    EXPECT_TRUE(defaults.hasSlot(0));
    FilterManager::Config plain;
    plain.numSlots = 2;
    plain.storePath = store().string();
    plain.plainProtobuf = true;
    // Reads the same file that the manager above has just loaded, so the refusal comes from the
    // setting and not from the contents.
    FilterManager plainManager(plain);
    plainManager.populateFromFilterStore();
    EXPECT_FALSE(plainManager.hasSlot(0));
}

TEST_F(FilterStoreTest, ABareFileNameLivesInTheWorkingDirectory) {
    FilterManager fm(2, "filter.bin", true);
    EXPECT_EQ(fm.getSlotFilePath(5), "filter.bin");
    // A bare file name has no parent path. Were the directory left empty, the section path below
    // would become "/section_1.bin", at the root of the file system.
    EXPECT_EQ(fm.getSlotDirectory(0), ".");
    EXPECT_EQ(fm.getSectionFilePath(0, 1), "./section_1.bin");
}

TEST_F(FilterStoreTest, HandedOutObjectsOutliveLaterPopulations) {
    writeFilter("0", makeSlot("first"));
    FilterManager fm(2, store().string(), true);
    fm.populateFromFilterStore();
    auto held = fm.getFilterInSlot(0);
    // The section has to stay valid by itself or keep its slot alive, because the population below
    // replaces the entry it came from.
    auto heldSection = fm.getSection(0, 0);
    writeFilter("0", makeSlot("second"));
    fm.populateFromFilterStore();
    EXPECT_EQ(held->info().name(), "first");
    EXPECT_EQ(heldSection->filter_type(), oxi::endpoint::IIR_FILTER);
    EXPECT_EQ(fm.getFilterInSlot(0)->info().name(), "second");
    // Removing the store empties the map at the next population, so from then on nothing but the
    // pointers held here keeps the first objects alive.
    fs::remove_all(store());
    fm.populateFromFilterStore();
    EXPECT_EQ(held->info().name(), "first");
    EXPECT_EQ(heldSection->num_inputs(), 2);
}

}  // namespace

}  // namespace filter_manager_test
