// Every replace-by-rename write syncs its new content before the rename: through the
// atomic writer itself, and through each writer of the store and of the property files
// that use it. The store's writes build a slot's new directory and swap it in: its new
// files and the directory are synced before the swap, the store directory after. A write that renames unsynced content passes every other test (a reader
// sees the new file either way) and loses it on a power loss after the rename.
#include "tests/support/CountedSyncs.h"

#include "common/AtomicFile.h"
#include "common/Properties.h"
#include "common/filterstore/FilterManager.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace atomic_file_sync_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using testsupport::SyncRecorder;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(AtomicFileSync, EveryWriteSyncsItsContentBeforeTheRename) {
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    FilterManager::Config config;
    config.numSlots = 4;
    config.storePath = store.string();
    config.readOnly = false;
    config.writeJson = true;
    FilterManager fm(config);
    const fs::path properties = dir.write("p.json", R"({"v": 1})");
    auto tree = properties::createFromPath(properties.string());

    struct Row {
        const char* what;
        size_t renames;  // at least this many new files and directories made visible
        std::function<void()> write;
    };
    const std::vector<Row> rows = {
        {"whole file", 1, [&] { utils::writeFileAtomically((dir.path() / "a.bin").string(), "content"); }},
        {"replace", 1,
         [&] {
             utils::AtomicFile file((dir.path() / "a.bin").string());
             ASSERT_TRUE(file.open());
             file.stream() << "replaced";
             file.commit();
         }},
        {"new file only", 1,
         [&] {
             utils::AtomicFile file((dir.path() / "b.bin").string());
             ASSERT_TRUE(file.open());
             file.stream() << "new";
             file.commitNew();
         }},
        {"filter file and its twin", 3,
         [&] { fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("a")), nullptr, ""); }},
        {"filter file with a backup", 3,
         [&] { fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("b")), nullptr, "prev.bin"); }},
        {"renamed slot", 3,
         [&] {
             oxi::endpoint::SlotInfoUpdate update;
             update.set_name("renamed");
             fm.updateSlot(0, update);
         }},
        {"section file", 2,
         [&] {
             fm.storeSection(0, 3,
                             std::make_shared<oxi::endpoint::FilterSection>(makeSection(oxi::endpoint::IIR_FILTER, 2)));
         }},
        // A file system without RENAME_EXCHANGE: the new set's files are renamed in one by
        // one, each synced before, the slot directory after.
        {"filter file and its twin, one by one", 2,
         [&] {
             SyncRecorder::instance().refuseNextExchange();
             fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("c")), nullptr, "");
             EXPECT_FALSE(SyncRecorder::instance().exchangeRefusalPending());
         }},
        {"section file, one by one", 1,
         [&] {
             SyncRecorder::instance().refuseNextExchange();
             fm.storeSection(0, 4,
                             std::make_shared<oxi::endpoint::FilterSection>(makeSection(oxi::endpoint::IIR_FILTER, 2)));
             EXPECT_FALSE(SyncRecorder::instance().exchangeRefusalPending());
         }},
        {"message file", 1,
         [&] {
             FilterManager::writeMessageFile((store / "0" / "sub_sampling_filters.bin").string(),
                                             makeSection(oxi::endpoint::FIR_FILTER, 2));
         }},
        {"property file", 1,
         [&] {
             auto writer = tree->getWriter();
             properties::set<int32_t>(*writer, "v", 2);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SyncRecorder::instance().reset();
        row.write();
        // The wrappers are in place and saw the write at all.
        EXPECT_GE(SyncRecorder::instance().checkedRenames(), row.renames);
        EXPECT_GE(SyncRecorder::instance().syncs(), row.renames);
        EXPECT_EQ(joined(SyncRecorder::instance().unsyncedRenames()), "");
    }
}

}  // namespace

}  // namespace atomic_file_sync_test
