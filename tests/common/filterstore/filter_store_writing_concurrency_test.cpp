#include "common/filterstore/FilterManager.h"

#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using filterstore_test::makeSlot;

// Writers store one slot at once while readers query it: readers always see a whole
// filter, and when the writers are done memory holds what the file holds.
TEST(FilterStoreWritingConcurrency, MemoryAndDiskAgreeAfterConcurrentWriters) {
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    filter::FilterManager fm(2, store.string(), false);
    fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot("start")), nullptr, "");

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            auto filter = fm.getFilterInSlot(0);
            if (!filter || filter->sections_size() != 2) {
                ++bad;
            }
            try {
                fm.findSectionByDisposition(0, oxi::endpoint::SECTION_DISPOSITION_UNDEFINED);
            } catch (const std::exception&) {
                ++bad;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (i % 5 == 4) {
                    oxi::endpoint::SlotInfoUpdate update;
                    update.set_name(name);
                    fm.updateSlot(0, update);
                } else {
                    fm.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot(name)), nullptr, "");
                }
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);

    filter::FilterManager again(2, store.string(), true);
    again.populateFromFilterStore();
    EXPECT_EQ(again.getSlotInfo(0).name(), fm.getSlotInfo(0).name());
}

}  // namespace
