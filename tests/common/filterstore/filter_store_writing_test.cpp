/*
 * Checks what a FilterManager leaves on disk and in memory after it stores, updates, signs, backs
 * up or deletes slots and sections. The usual path is that a writable manager stores into a
 * temporary directory, the test looks at the files itself, and in several cases a second,
 * read-only manager populates from the same path to show what a fresh start would see. Refused
 * writes are recognised by exception text or captured log records, followed by a check that files
 * and entries stayed as they were. The closing test stands apart: it holds the store's directory
 * lock itself to show that writing an extra slot file waits for it.
 */
#include "common/filterstore/FilterManager.h"

#include "common/DirectoryUnit.h"
#include "common/signing/rsa_sign.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/common/filterstore/TestKeys.h"
#include "tests/support/TempDir.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace filter_store_writing_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::LogCapture;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using filterstore_test::readBytes;
using filterstore_test::Record;
using filterstore_test::writeBytes;
using google::protobuf::util::MessageDifferencer;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;
using orvan::log::INFO;
using orvan::log::WARNING;

// Returns the message, so one comparison checks both that the call threw and why. A call that does
// not throw yields a marker text that matches no expected message. Anything not derived from
// std::exception passes through and fails the test.
template <typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Makes a fresh copy on each call, so the test's own slot stays a separate object to compare
// against whatever the manager does with the one it was given.
std::shared_ptr<FilterSlot> shared(const FilterSlot& slot) { return std::make_shared<FilterSlot>(slot); }

// Adds a 48000 cell from input 0 to output 0, or to output 1 when crossTerm is set. Input and
// output differing is what liveSectionHasCrossTerms is expected to report.
std::shared_ptr<FilterSection> sectionWith(oxi::endpoint::SectionDisposition d, bool crossTerm = false) {
    auto section = std::make_shared<FilterSection>(makeSection(oxi::endpoint::FIR_FILTER, 2));
    section->set_disposition(d);
    auto* cell = (*section->mutable_rates())[48000].add_cells();
    cell->set_input_idx(0);
    cell->set_output_idx(crossTerm ? 1 : 0);
    return section;
}

// Managers built here have four slots, so 0 to 3 are the valid indexes and the tests use 4 as the
// first one out of range.
class StoreWriting : public filterstore_test::StoreTest {
protected:
    // The default "-" selects the fixture's store. An empty string could not serve as the default,
    // because tests pass it on purpose to get a manager without a path.
    std::unique_ptr<FilterManager> manager(bool readOnly = false, const std::string& path = "-") {
        return std::make_unique<FilterManager>(4, path == "-" ? store().string() : path, readOnly);
    }
};

TEST_F(StoreWriting, StoredSlotReadsBackEqual) {
    auto fm = manager();
    const FilterSlot slot = makeSlot("one", 3);
    fm->storeFilterSlot(2, shared(slot), nullptr, "");
    EXPECT_TRUE(MessageDifferencer::Equals(*fm->getFilterInSlot(2), slot));
    EXPECT_FALSE(fm->isSlotSigned(2));

    // This manager shares nothing with fm but the path, so what it returns can only have come from
    // the files.
    FilterManager reader(4, store().string(), true);
    reader.populateFromFilterStore();
    ASSERT_TRUE(reader.hasSlot(2));
    EXPECT_TRUE(MessageDifferencer::Equals(*reader.getFilterInSlot(2), slot));
    EXPECT_EQ(thrownText([&] { fm->storeFilterSlot(4, shared(slot), nullptr, ""); }), "slot index 4 out of range");
    EXPECT_EQ(thrownText([&] { fm->setFilterSlot(-1, shared(slot), false); }), "slot index -1 out of range");
}

TEST_F(StoreWriting, ReadOnlyOrPathlessStoreWritesNothingButKeepsTheEntry) {
    for (bool readOnly : {true, false}) {
        auto fm = readOnly ? manager(true) : manager(false, "");
        // A backup is requested although no filter file exists. In a writable store that throws,
        // as the backup test shows, so getting through here means the backup step is skipped along
        // with the write.
        fm->storeFilterSlot(1, shared(makeSlot("x")), nullptr, "backup.bin");
        EXPECT_EQ(fm->getSlotInfo(1).name(), "x");
        fm->deleteSlot(1);
        EXPECT_FALSE(fm->hasSlot(1));
    }
    // Not even the store's root directory may appear, which covers construction and deletion as
    // well as the store call.
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(StoreWriting, BackupsAreExclusiveAndConfinedToTheSlotDirectory) {
    auto fm = manager();
    LogCapture log;
    // Nothing to back up yet: a filesystem error and no filter file.
    EXPECT_THROW(fm->storeFilterSlot(0, shared(makeSlot("a")), nullptr, "old.bin"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(slotDir(0) / "filter.bin"));
    EXPECT_FALSE(fm->hasSlot(0));

    fm->storeFilterSlot(0, shared(makeSlot("a")), nullptr, "");
    const std::string first = readBytes(slotDir(0) / "filter.bin");
    // Drops the records logged so far, so that the single record expected below belongs to the
    // next store call alone.
    log.take();
    fm->storeFilterSlot(0, shared(makeSlot("b")), nullptr, "old.bin");
    EXPECT_EQ(readBytes(slotDir(0) / "old.bin"), first);
    const std::string second = readBytes(slotDir(0) / "filter.bin");
    // Guards the checks that follow: if both filters had the same bytes, comparing files with
    // first and second could not tell an untouched file from an overwritten one.
    EXPECT_NE(second, first);
    const std::vector<Record> records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (Record{INFO, "storeFilterSlotFile", "Backing up filter file " +
                                                                  (slotDir(0) / "filter.bin").string()}));

    // The same name again: refused, both files as they were, the entry unchanged.
    EXPECT_THROW(fm->storeFilterSlot(0, shared(makeSlot("c")), nullptr, "old.bin"), fs::filesystem_error);
    EXPECT_EQ(readBytes(slotDir(0) / "old.bin"), first);
    EXPECT_EQ(readBytes(slotDir(0) / "filter.bin"), second);
    EXPECT_EQ(fm->getSlotInfo(0).name(), "b");

    // Covers a step up to the parent, an absolute path, a bare directory name and a subdirectory;
    // the message repeats the rejected name unchanged.
    for (const std::string bad : {"../escape.bin", "/tmp/abs.bin", "..", "sub/x.bin"}) {
        EXPECT_EQ(thrownText([&] { fm->storeFilterSlot(0, shared(makeSlot("d")), nullptr, bad); }),
                  "invalid backup name: " + bad);
    }
    EXPECT_FALSE(fs::exists(store() / "escape.bin"));
    EXPECT_EQ(fm->getSlotInfo(0).name(), "b");

    // A backup name already taken by a link is not followed.
    fs::create_symlink(dir_.path() / "outside.bin", slotDir(0) / "link.bin");
    // The link's target does not exist, so a copy that wrote through the link would create
    // outside.bin beyond the store. Its absence is the proof.
    EXPECT_THROW(fm->storeFilterSlot(0, shared(makeSlot("e")), nullptr, "link.bin"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir_.path() / "outside.bin"));
}

TEST_F(StoreWriting, UpdateSlotRewritesTheDescription) {
    auto fm = manager();
    EXPECT_EQ(thrownText([&] { fm->updateSlot(1, {}); }), "Slot index 1 does not exist");
    fm->storeFilterSlot(1, shared(makeSlot("named")), nullptr, "");
    // Taken before the update and checked after it: updateSlot must put a new slot object in place
    // rather than edit the current one, because callers may still be reading the pointer they were
    // handed.
    const auto handedOut = fm->getFilterInSlot(1);
    oxi::endpoint::SlotInfoUpdate update;
    update.set_slot_index(3);
    update.set_filter_type_name("type");
    update.set_description("desc");
    fm->updateSlot(1, update);  // an empty name empties the name
    EXPECT_EQ(fm->getSlotInfo(1).name(), "");
    EXPECT_EQ(fm->getSlotInfo(1).description(), "desc");
    EXPECT_EQ(handedOut->info().name(), "named");
    FilterManager reader(4, store().string(), true);
    reader.populateFromFilterStore();
    EXPECT_EQ(reader.getSlotInfo(1).filter_type_name(), "type");
    // The update carried slot_index 3, yet 0 is read back: that field of the update does not reach
    // the stored info.
    EXPECT_EQ(reader.getSlotInfo(1).slot_index(), 0);

    fm->setFilterSlot(2, shared(makeSlot("signed")), true);
    // A signature covers the serialized slot, description included, so an edited slot would no
    // longer match it. The update is refused and the description stays empty.
    EXPECT_EQ(thrownText([&] { fm->updateSlot(2, update); }), "Update not possible for signed filters");
    EXPECT_EQ(fm->getSlotInfo(2).description(), "");
}

TEST_F(StoreWriting, SignedStoreAndLoad) {
    const std::string key = filterstore_test::builtinSigningKey();
    if (key.empty()) {
        GTEST_SKIP() << "the build's public key has no private half here";
    }
    auto fm = manager();
    const FilterSlot slot = makeSlot("signed");
    const std::string bytes = rsa_sign::sign_payload(slot.SerializeAsString(), 1, key);
    fm->storeFilterSlotSigned(3, bytes, "");
    EXPECT_TRUE(fm->isSlotSigned(3));
    // The signed bytes go to disk exactly as given. Serializing the slot again would lose the
    // signature that the reader below needs to report the slot as signed.
    EXPECT_EQ(readBytes(slotDir(3) / "filter.bin"), bytes);
    FilterManager reader(4, store().string(), true);
    reader.populateFromFilterStore();
    EXPECT_TRUE(reader.isSlotSigned(3));
    EXPECT_TRUE(MessageDifferencer::Equals(*reader.getFilterInSlot(3), slot));

    // Key id 2 verifies but loading would not take it as signed: refused, nothing written.
    const std::string id2 = rsa_sign::sign_payload(makeSlot("two").SerializeAsString(), 2, key);
    EXPECT_EQ(thrownText([&] { fm->storeFilterSlotSigned(2, id2, ""); }), "filter signature error");
    // The counterpart of the case above: the accepted key id 1, but signed with a different
    // private key.
    const std::string foreign = rsa_sign::sign_payload(slot.SerializeAsString(), 1, filterstore_test::otherKey());
    EXPECT_EQ(thrownText([&] { fm->storeFilterSlotSigned(2, foreign, ""); }), "filter signature error");
    // Even the slot's directory is absent, so the signature has to be checked before anything is
    // created for the slot.
    EXPECT_FALSE(fs::exists(slotDir(2)));
    EXPECT_FALSE(fm->hasSlot(2));
}

TEST_F(StoreWriting, SectionsStoredAndReadBackByPopulation) {
    auto fm = manager();
    fm->storeFilterSlot(0, shared(makeSlot("s")), nullptr, "");
    LogCapture log;
    const auto eq = sectionWith(oxi::endpoint::SECTION_DISPOSITION_INPUT_EQ);
    fm->storeSection(0, 3, eq);
    EXPECT_TRUE(fs::exists(slotDir(0) / "section_3.bin"));
    // Compares pointers, not contents: the manager hands back the very section object it was
    // given.
    EXPECT_EQ(fm->getSection(0, 3), eq);

    // Indexes population cannot read back are refused: no file, no override.
    fm->storeSection(0, 12, eq);
    EXPECT_FALSE(fs::exists(slotDir(0) / "section_12.bin"));
    EXPECT_THROW(fm->getSection(0, 12), std::runtime_error);
    // A slot out of range writes nothing but is still recorded in memory.
    fm->storeSection(4, 1, eq);
    EXPECT_FALSE(fs::exists(slotDir(4)));
    EXPECT_EQ(fm->getSection(4, 1), eq);
    const std::vector<Record> records = log.take();
    // The function names in the two records show where each refusal happens. storeSection rejects
    // index 12 itself, before recording anything, while slot 4 is turned down only in the
    // file-writing step, which is why its section is still found in memory.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (Record{WARNING, "storeSection", "Cannot store sections file. Section index out of range: 12"}));
    EXPECT_EQ(records[1], (Record{WARNING, "storeFilterSectionFile", "Cannot store sections file. Slot index out of range: 4"}));

    FilterManager reader(4, store().string(), true);
    reader.populateFromFilterStore();
    EXPECT_TRUE(MessageDifferencer::Equals(*reader.getSection(0, 3), *eq));
    // Discards whatever population logged, so the two refusals counted below come from the direct
    // calls that follow.
    log.take();

    auto ro = manager(true);
    // Calls the file-writing step directly, so only its own checks for a read-only store and an
    // empty path are exercised.
    ro->storeFilterSectionFile(0, 5, *eq);
    auto pathless = manager(false, "");
    pathless->storeFilterSectionFile(0, 5, *eq);
    EXPECT_FALSE(fs::exists(slotDir(0) / "section_5.bin"));
    const std::vector<Record> refusals = log.take();
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].message, "Cannot store sections file to read only disk area");
    EXPECT_EQ(refusals[1].message, "Cannot store sections file. Empty path detected");
}

TEST_F(StoreWriting, DeleteSlotRemovesItsDirectoryOnly) {
    auto fm = manager();
    fm->storeFilterSlot(0, shared(makeSlot("a")), nullptr, "");
    fm->storeFilterSlot(1, shared(makeSlot("b")), nullptr, "");
    // Placed by hand, without the manager knowing of it, to show that the delete takes the whole
    // directory and not just the files the manager wrote.
    writeBytes(slotDir(1) / "section_2.bin", "x");
    fm->deleteSlot(1);
    EXPECT_FALSE(fs::exists(slotDir(1)));
    EXPECT_TRUE(fs::exists(slotDir(0) / "filter.bin"));
    fs::create_directories(slotDir(2));
    fm->deleteSlot(2);  // no entry: nothing removed
    EXPECT_TRUE(fs::exists(slotDir(2)));
}

TEST_F(StoreWriting, SingleFileLayoutDeleteKeepsTheSharedDirectory) {
    const fs::path file = store() / "filter.bin";
    // The path names filter.bin itself instead of a directory of numbered slots. The file then
    // belongs to no single slot, so deleting slot 1 drops the entry in memory and leaves the file.
    FilterManager fm(4, file.string(), false);
    fm.storeFilterSlot(1, shared(makeSlot("all")), nullptr, "");
    EXPECT_TRUE(fs::exists(file));
    fm.deleteSlot(1);
    EXPECT_FALSE(fm.hasSlot(1));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(StoreWriting, InitEmptySlotsGivesEverySlotACopy) {
    auto fm = manager();
    fm->initEmptySlots(makeSlot("template"));
    EXPECT_EQ(fm->getNumPopulatedSlots(), 4);
    // Each slot needs an object of its own; with a shared one, a change made through one slot
    // would show in the others.
    EXPECT_NE(fm->getFilterInSlot(0), fm->getFilterInSlot(1));
    EXPECT_EQ(fm->getSlotInfo(3).name(), "template");
    // Slots filled from the template count as loaded from the store, although nothing was read
    // from or written to disk.
    EXPECT_TRUE(fm->isSlotLoadedFromStore(2));
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(StoreWriting, SectionQueries) {
    auto fm = manager();
    EXPECT_FALSE(fm->hasSectionWithDisposition(0, oxi::endpoint::SECTION_DISPOSITION_LIVE));
    // An empty slot makes the search throw std::out_of_range, while the plain query above just
    // answers false. A filled slot lacking the disposition gives "Section not found" instead, as
    // checked further down.
    EXPECT_THROW(fm->findSectionByDisposition(0, oxi::endpoint::SECTION_DISPOSITION_LIVE), std::out_of_range);

    FilterSlot slot = makeSlot("q");
    // Only key 2 gets the cross term, so the cross-term check below also confirms that the live
    // section was taken from key 2 and not from 5 or 7.
    for (int key : {7, 5, 2}) {
        (*slot.mutable_sections())[key] = *sectionWith(oxi::endpoint::SECTION_DISPOSITION_LIVE, key == 2);
    }
    fm->setFilterSlot(0, shared(slot), false);
    // The lowest key with the disposition wins, whatever order the map yields.
    auto found = fm->findSectionByDisposition(0, oxi::endpoint::SECTION_DISPOSITION_LIVE);
    EXPECT_EQ(found.first, 2);
    EXPECT_TRUE(fm->liveSectionHasCrossTerms(0));

    // An override at that key is the section in force, even with another disposition.
    auto replaced = sectionWith(oxi::endpoint::SECTION_DISPOSITION_OUTPUT_EQ);
    fm->storeSection(0, 2, replaced);
    found = fm->findSectionByDisposition(0, oxi::endpoint::SECTION_DISPOSITION_LIVE);
    EXPECT_EQ(found.first, 2);
    EXPECT_EQ(found.second, replaced);
    // The override's cell runs from input 0 to output 0, so the answer turns from true to false:
    // the query reads the override and not the slot's own section 2.
    EXPECT_FALSE(fm->liveSectionHasCrossTerms(0));

    // A disposition only an override has.
    fm->storeSection(0, 9, sectionWith(oxi::endpoint::SECTION_DISPOSITION_SPEAKER_ALIGNMENT));
    EXPECT_TRUE(fm->hasSectionWithDisposition(0, oxi::endpoint::SECTION_DISPOSITION_SPEAKER_ALIGNMENT));
    EXPECT_EQ(fm->findSectionByDisposition(0, oxi::endpoint::SECTION_DISPOSITION_SPEAKER_ALIGNMENT).first, 9);
    EXPECT_EQ(thrownText([&] { fm->findSectionByDisposition(0, oxi::endpoint::SECTION_DISPOSITION_INPUT_GAIN_DELAY); }),
              "Section not found");

    fm->setFilterSlot(1, shared(makeSlot("nolive")), false);
    EXPECT_EQ(thrownText([&] { fm->liveSectionHasCrossTerms(1); }), "Section not found");
}

TEST_F(StoreWriting, WriteMessageFileCreatesParentsAndReplacesWhole) {
    const fs::path path = dir_.path() / "a" / "b" / "m.bin";
    const auto section = sectionWith(oxi::endpoint::SECTION_DISPOSITION_LIVE);
    FilterManager::writeMessageFile(path.string(), *section);
    EXPECT_EQ(readBytes(path), section->SerializeAsString());
    // An empty message serializes to zero bytes. Writing it over a longer file shows that the old
    // content is replaced completely, with no tail left behind.
    FilterManager::writeMessageFile(path.string(), FilterSection());
    EXPECT_EQ(readBytes(path), "");
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "m.bin");  // no temporary left
    }
    writeBytes(dir_.path() / "file", "x");
    // The parent is a regular file, so no directory can be made there and the failure has to reach
    // the caller as an exception.
    EXPECT_THROW(FilterManager::writeMessageFile((dir_.path() / "file" / "m.bin").string(), *section), std::exception);
}

}  // namespace

}  // namespace filter_store_writing_test

namespace filter_store_writing_test {

namespace {

// A file of the slot that the store does not read (the record of what was sent from it)
// is one more slot change: under the store's lock, kept by later stores of the slot.
TEST(SlotFiles, AreWrittenUnderTheStoreLockAndKeptByLaterStores) {
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    FilterManager fm(4, store.string(), false);
    fm.storeFilterSlot(1, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("one")), nullptr, "");

    // Another process's writer holds the lock: the write waits for it.
    const int storeFd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(storeFd, 0);
    // Atomic because the writer thread reads it while this thread sets it. The plain bool below is
    // read only after the join, which orders the two accesses.
    std::atomic<bool> released{false};
    bool writtenAfterRelease = false;
    // Declared outside the block so that it can be joined after the lock is released. A join
    // inside the block would wait for a writer that is itself waiting for the lock.
    std::thread writer;
    {
        const utils::DirectoryLock held(storeFd, ".filterstore.lock", (store / ".filterstore.lock").string(),
                                        std::chrono::seconds(1));
        writer = std::thread([&] {
            fm.storeSlotFile(1, "filter_ids.json", R"({"room_correction":7})");
            writtenAfterRelease = released.load();
        });
        // Gives the writer time to reach the lock. A write that ignored the lock would normally
        // finish within these 300 ms and record false.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Must come before the closing brace, where the lock is released. Set afterwards, the
        // writer could finish first and still read false although it had waited properly.
        released = true;
    }
    writer.join();
    ::close(storeFd);
    EXPECT_TRUE(writtenAfterRelease);
    EXPECT_EQ(readBytes(store / "1" / "filter_ids.json"), R"({"room_correction":7})");

    // Replaces the slot's filter in the same directory; the extra file must come through with its
    // content unchanged.
    fm.storeFilterSlot(1, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("two")), nullptr, "");
    EXPECT_EQ(readBytes(store / "1" / "filter_ids.json"), R"({"room_correction":7})");
    fm.storeSlotFile(1, "filter_ids.json", "{}");
    EXPECT_EQ(readBytes(store / "1" / "filter_ids.json"), "{}");

    // The text is searched for within the message rather than compared whole, since a filesystem
    // error wraps the system's wording in more detail.
    struct Refusal {
        int slot;
        const char* name;
        const char* text;
    };
    // The first three names are files the store itself keeps in a slot directory. The next three
    // are a path leading into another slot, an empty name and a hidden temporary-style name.
    const Refusal refusals[] = {
        {1, "filter.bin", "not a slot file name: filter.bin"},
        {1, "section_3.bin", "not a slot file name: section_3.bin"},
        {1, "sub_sampling_filters.bin", "not a slot file name: sub_sampling_filters.bin"},
        {1, "../0/filter_ids.json", "not a slot file name: ../0/filter_ids.json"},
        {1, "", "not a slot file name: "},
        {1, ".filter_ids.json.tmp-abcdef12", "not a slot file name: .filter_ids.json.tmp-abcdef12"},
        {4, "filter_ids.json", "slot index 4 out of range"},
        // A slot without a directory gets none for this file alone.
        {2, "filter_ids.json", "No such file or directory"},
    };
    for (const Refusal& row : refusals) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(thrownText([&] { fm.storeSlotFile(row.slot, row.name, "x"); }).find(row.text), std::string::npos)
            << thrownText([&] { fm.storeSlotFile(row.slot, row.name, "x"); });
    }
    // Confirms for the last row that the refused write did not leave an empty directory for slot
    // 2.
    EXPECT_FALSE(fs::exists(store / "2"));
    FilterManager pathless(4, "", false);
    EXPECT_EQ(thrownText([&] { pathless.storeSlotFile(1, "filter_ids.json", "x"); }),
              "Cannot write filter_ids.json: the filter store has no path");
    // The daemon reads the store without writing filters; the record is its own.
    FilterManager readOnly(4, store.string(), true);
    // The read-only flag holds back filter and section files, as the earlier tests show, but not
    // this one: the content is replaced in place of the earlier "{}".
    readOnly.storeSlotFile(1, "filter_ids.json", "[]");
    EXPECT_EQ(readBytes(store / "1" / "filter_ids.json"), "[]");
}

}  // namespace

}  // namespace filter_store_writing_test
