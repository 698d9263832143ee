// Every failure of the store names the file it failed on and the system's reason. Rows:
// induced failures of each kind a user meets (a read-only file system, a slot directory
// that is a file, a file that is missing, permissions that refuse), each against the
// calls it reaches, in a child whose mount namespace and user go with it. A condition
// this machine cannot produce (no mounting, no user without privileges) is skipped.
#include "common/filterstore/FilterHooks.h"
#include "common/filterstore/FilterManager.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/Failure.h"
#include "tests/support/FileFaults.h"
#include "tests/support/Interrupt.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace store_error_texts_test {

namespace {

namespace fs = std::filesystem;
using filter::FilterManager;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using testsupport::failure;

enum class Condition { ReadOnlyStore, SlotDirectoryIsAFile, Missing, NoPermission };

std::string message(int err) { return std::error_code(err, std::generic_category()).message(); }

FilterManager::Config config(const fs::path& store) { return filterstore_test::storeConfig(store, true); }

std::shared_ptr<oxi::endpoint::FilterSlot> slotNamed(const std::string& name) {
    return std::make_shared<oxi::endpoint::FilterSlot>(makeSlot(name));
}

class StoreErrorTexts : public ::testing::Test {
protected:
    fs::path store() const { return dir_.path() / "store"; }
    fs::path slotDir(int slot) const { return store() / std::to_string(slot); }

    testsupport::TempDir dir_;
};

TEST_F(StoreErrorTexts, EveryFailureNamesItsFileAndTheSystemsReason) {
    struct Row {
        const char* what;
        Condition condition;
        std::function<void(FilterManager&)> call;
        fs::path file;  // the file (or directory) the write failed on, which the text must name
        int err;
    };
    const fs::path slot0 = slotDir(0);
    // A write of a slot takes the store's lock first, then opens the slot directory: where
    // those fail, they are the files named.
    const fs::path lock = store() / ".filterstore.lock";
    const auto storeSection = [](FilterManager& fm) {
        fm.storeSection(0, 2, std::make_shared<oxi::endpoint::FilterSection>(makeSection(oxi::endpoint::IIR_FILTER, 2)));
    };
    const auto storeFilter = [](FilterManager& fm) { fm.storeFilterSlot(0, slotNamed("new"), nullptr, ""); };
    const std::vector<Row> rows = {
        {"store on a read-only file system", Condition::ReadOnlyStore,
         storeFilter, lock, EROFS},
        {"store with a backup on a read-only file system", Condition::ReadOnlyStore,
         [](FilterManager& fm) { fm.storeFilterSlot(0, slotNamed("new"), nullptr, "old.bin"); }, lock, EROFS},
        {"section on a read-only file system", Condition::ReadOnlyStore,
         storeSection, lock, EROFS},
        {"new slot on a read-only file system", Condition::ReadOnlyStore,
         [](FilterManager& fm) { fm.storeFilterSlot(2, slotNamed("new"), nullptr, ""); }, lock, EROFS},
        {"rename on a read-only file system", Condition::ReadOnlyStore,
         [](FilterManager& fm) {
             oxi::endpoint::SlotInfoUpdate update;
             update.set_name("renamed");
             fm.updateSlot(0, update);
         },
         lock, EROFS},
        {"delete on a read-only file system", Condition::ReadOnlyStore, [](FilterManager& fm) { fm.deleteSlot(0); },
         store(), EROFS},
        {"store into a slot directory that is a file", Condition::SlotDirectoryIsAFile,
         storeFilter, slot0, ENOTDIR},
        {"section into a slot directory that is a file", Condition::SlotDirectoryIsAFile,
         storeSection, slot0, ENOTDIR},
        {"load of a missing filter file", Condition::Missing,
         [&](FilterManager& fm) { fm.getFilterStoreHook()->load((slotDir(3) / "filter.bin").string()); },
         slotDir(3) / "filter.bin", ENOENT},
        {"sub-sampling update of a slot without a filter file", Condition::Missing,
         [&](FilterManager& fm) { fm.updateSubSamplingFilters(slotDir(3).string()); }, slotDir(3) / "filter.bin",
         ENOENT},
        {"store without write permission", Condition::NoPermission, storeFilter, lock, EACCES},
        {"section without write permission", Condition::NoPermission, storeSection, lock, EACCES},
        {"load without read permission", Condition::NoPermission,
         [&](FilterManager& fm) { fm.getFilterStoreHook()->load((slot0 / "filter.bin").string()); },
         slot0 / "filter.bin", EACCES},
    };
    int skipped = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(store());
        {
            FilterManager writer(config(store()));
            writer.storeFilterSlot(0, slotNamed("old"), nullptr, "");
            fs::create_directories(slotDir(3));
        }
        if (row.condition == Condition::SlotDirectoryIsAFile) {
            fs::remove_all(slot0);
            filterstore_test::writeBytes(slot0, "a file where slot 0's directory belongs");
        }
        const std::string answer = testsupport::runInChild([&]() -> std::string {
            FilterManager fm(config(store()));
            fm.populateFromFilterStore();
            if (row.condition == Condition::ReadOnlyStore && !testsupport::mountReadOnly(store())) {
                return "skip: cannot mount";
            }
            if (row.condition == Condition::NoPermission) {
                // Readable and searchable by everybody up to the store, writable by nobody.
                for (fs::path p = store(); p != p.parent_path() && p.string().size() >= dir_.path().string().size();
                     p = p.parent_path()) {
                    ::chmod(p.c_str(), 0755);
                }
                ::chmod(store().c_str(), 0555);
                ::chmod(slot0.c_str(), 0555);
                ::chmod((slot0 / "filter.bin").c_str(), 0);
                if (!testsupport::becomeUnprivileged(slot0)) return "skip: permissions do not hold";
            }
            const std::string text = failure([&] { row.call(fm); });
            const std::string cause = message(row.err);
            if (text.find(row.file.string()) == std::string::npos || text.find(cause) == std::string::npos) {
                return "'" + text + "' does not name " + row.file.string() + " and '" + cause + "'";
            }
            return "";
        });
        if (answer.rfind("skip: ", 0) == 0) {
            ++skipped;
            std::cout << "[ SKIPPED  ] " << row.what << " (" << answer.substr(6) << ")\n";
            continue;
        }
        EXPECT_EQ(answer, "");
    }
    EXPECT_LT(skipped, static_cast<int>(rows.size()));
}

}  // namespace

}  // namespace store_error_texts_test
