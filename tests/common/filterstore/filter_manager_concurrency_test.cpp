#include "common/filterstore/FilterManager.h"

#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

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

// Populations beside two writers of slot 0: the project's own storeFilterSlot in a loop,
// and a writer that swaps whole sets in as the store does (each with its sub-sampling
// section and record) and empties the old directory after each swap. Every population
// serves one filter with its own section or none, never the other filter's section.
// VANTREL_SLOT_SET_SECONDS sets how long it runs (2 s unless set).
TEST(FilterStoreConcurrency, PopulationsBesideSlotChangesNeverServeAForeignSection) {
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    // Set A: two inputs; set B: three; the section's input count tells whose it is.
    auto writeSet = [](const fs::path& slot, const std::string& name, int32_t inputs) {
        std::error_code ec;
        fs::remove_all(slot, ec);
        writeBytes(slot / "filter.bin", containerBytes(makeSlot(name, inputs)));
        writeBytes(slot / filter::kSubSamplingFile, makeSection(oxi::endpoint::FIR_FILTER, inputs).SerializeAsString());
        filterstore_test::recordDerived(slot);
    };
    writeSet(store / "0", "A", 2);
    const char* seconds = std::getenv("VANTREL_SLOT_SET_SECONDS");
    const auto runFor = std::chrono::milliseconds(seconds != nullptr ? std::atol(seconds) * 1000 : 2000);

    std::atomic<bool> done{false};
    std::atomic<long> stores{0};
    std::atomic<long> swaps{0};
    filter::FilterManager::Config config = filterstore_test::storeConfig(store);
    filter::FilterManager writer(config);
    std::thread storing([&] {
        for (long i = 0; !done.load(); ++i) {
            try {
                writer.storeFilterSlot(0, std::make_shared<oxi::endpoint::FilterSlot>(makeSlot(i % 2 ? "A" : "B", i % 2 ? 2 : 3)),
                                       nullptr, "");
                ++stores;
            } catch (const std::exception&) {
                // The other writer's directory swapped away mid-change: the store refuses.
            }
        }
    });
    std::thread swapping([&] {
        const fs::path staging = dir.path() / "staging";
        for (long i = 0; !done.load(); ++i) {
            std::error_code ec;
            try {
                writeSet(staging, i % 2 ? "A" : "B", i % 2 ? 2 : 3);
            } catch (const std::exception&) {
                // A store that had begun on the directory swapped out here removes it.
                fs::remove_all(staging, ec);
                continue;
            }
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, (store / "0").c_str(), RENAME_EXCHANGE) == 0) {
                ++swaps;
                fs::remove_all(staging, ec);  // the old set goes, file by file
            }
        }
    });
    std::map<std::string, long> served;
    long foreign = 0;
    filter::FilterManager reader(4, store.string(), true);
    for (const auto end = std::chrono::steady_clock::now() + runFor; std::chrono::steady_clock::now() < end;) {
        reader.populateFromFilterStore();
        std::string what = "none";
        if (reader.hasSlot(0)) {
            const auto filter = reader.getFilterInSlot(0);
            what = filter->info().name();
            try {
                const auto section = reader.getSubSamplingSection(0);
                what += section->num_inputs() == 2 ? "+A" : "+B";
                foreign += what == "A+B" || what == "B+A";
            } catch (const std::runtime_error&) {
            }
        }
        ++served[what];
    }
    done = true;
    storing.join();
    swapping.join();
    std::printf("%ld stores, %ld swaps;", stores.load(), swaps.load());
    for (const auto& s : served) std::printf(" %s: %ld", s.first.c_str(), s.second);
    std::printf("\n");
    EXPECT_EQ(foreign, 0);
    EXPECT_GT(served["A+A"] + served["B+B"], 0);
}

}  // namespace

}  // namespace filter_manager_concurrency_test
