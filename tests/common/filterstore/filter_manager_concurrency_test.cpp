#include "common/filterstore/FilterManager.h"

#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace filter_manager_concurrency_test {

namespace {

namespace fs = std::filesystem;
using filterstore_test::containerBytes;
using filterstore_test::makeSection;
using filterstore_test::makeSlot;
using filterstore_test::writeBytes;

// Readers query every slot while another thread re-reads the store; what a reader
// gets must always be a whole, consistent slot, and what it holds must stay valid.
TEST(FilterStoreConcurrency, ReadersSeeWholeSlotsWhileTheStoreIsReRead) {
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    constexpr int32_t kSlots = 4;
    for (int32_t s = 0; s < kSlots; ++s) {
        writeBytes(store / std::to_string(s) / "filter.bin", containerBytes(makeSlot("slot " + std::to_string(s), s + 1)));
        writeBytes(store / std::to_string(s) / "sub_sampling_filters.bin",
                   makeSection(oxi::endpoint::FIR_FILTER, s + 1).SerializeAsString());
        filterstore_test::recordDerived(store / std::to_string(s));
    }
    filter::FilterManager fm(kSlots, store.string(), true);
    fm.populateFromFilterStore();

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::shared_ptr<const oxi::endpoint::FilterSlot> held;
            while (!done.load()) {
                for (int32_t s = 0; s < kSlots; ++s) {
                    const int32_t slot = (s + r) % kSlots;
                    try {
                        if (!fm.hasSlot(slot)) {
                            continue;
                        }
                        auto filter = fm.getFilterInSlot(slot);
                        auto info = fm.getSlotInfo(slot);
                        auto section = fm.getSection(slot, 0);
                        auto sub = fm.getSubSamplingSection(slot);
                        auto gains = fm.getInputGainDelays(slot);
                        const bool whole = filter->info().name() == "slot " + std::to_string(slot) &&
                                           info.num_inputs() == slot + 1 && section->num_inputs() == slot + 1 &&
                                           sub->num_inputs() == slot + 1 &&
                                           gains.size() == static_cast<size_t>(slot + 1) &&
                                           fm.getNumPopulatedSlots() == kSlots;
                        if (!whole) {
                            ++failures;
                        }
                        if (slot == 0) {
                            held = filter;
                        }
                        ++reads;
                    } catch (const std::exception&) {
                        ++failures;  // every slot is in every population
                    }
                }
                if (held && held->info().name() != "slot 0") {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        fm.populateFromFilterStore(i % 2 == 0 ? std::string() : store.string());
    }
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(fm.getNumPopulatedSlots(), kSlots);
}

}  // namespace

}  // namespace filter_manager_concurrency_test
