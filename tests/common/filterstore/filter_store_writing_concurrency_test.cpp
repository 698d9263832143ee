#include "common/filterstore/FilterManager.h"

#include "common/filterconv/FilterConverter.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace filter_store_writing_concurrency_test {

namespace {

namespace fs = std::filesystem;
using filterstore_test::makeSection;
using filterstore_test::readBytes;
using oxi::endpoint::FilterSection;
using oxi::endpoint::FilterSlot;

// A slot with a live FIIR section of `channels` unit impulses (which the sub-sampling
// design accepts) and a plain FIR section. Its channel count shows in the derived
// sub-sampling section, so each writer's filters derive a section of their own.
FilterSlot designableSlot(const std::string& name, int channels, int taps = 1) {
    FilterSlot slot;
    slot.mutable_info()->set_name(name);
    slot.mutable_info()->set_num_inputs(channels);
    auto& live = (*slot.mutable_sections())[0];
    live.set_disposition(oxi::endpoint::SECTION_DISPOSITION_LIVE);
    live.set_filter_type(oxi::endpoint::FIIR_FILTER);
    auto& matrix = (*live.mutable_rates())[48000];
    for (int c = 0; c < channels; ++c) {
        auto* cell = matrix.add_cells();
        cell->set_input_idx(c);
        cell->set_output_idx(c);
        for (int t = 0; t < taps; ++t) cell->mutable_fiir()->mutable_fir()->add_fir_taps(t == 0 ? 1.0f : 0.001f);
        cell->mutable_fiir()->mutable_iir()->add_biquads();
    }
    (*slot.mutable_sections())[1] = makeSection(oxi::endpoint::FIR_FILTER, channels);
    return slot;
}

int liveChannels(const FilterSlot& slot) { return slot.sections().at(0).rates().at(48000).cells_size(); }

// Two writable slots that derive sub-sampling sections for factors 2 and 4.
filter::FilterManager::Config subSamplingConfig(const fs::path& store) {
    filter::FilterManager::Config config;
    config.numSlots = 2;
    config.storePath = store.string();
    config.readOnly = false;
    config.subSamplingFactors = {2, 4};
    return config;
}

// Writers store one slot at once while readers query it: readers always see a whole
// filter, and when the writers are done memory holds what the file holds. With
// sub-sampling factors every write also derives the slot's sub-sampling section; a
// derivation that finishes after another writer set a newer filter must not land, so
// the section in memory and on disk is the one of the filter the slot ends with.
TEST(FilterStoreWritingConcurrency, MemoryAndDiskAgreeAfterConcurrentWriters) {
    qvdsp_lib_init(nullptr);
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    filter::FilterManager fm(subSamplingConfig(store));
    fm.storeFilterSlot(0, std::make_shared<FilterSlot>(designableSlot("start", 1)), nullptr, "");

    // A few rounds, each ending in the check: the interleaving that a lost guard needs
    // comes and goes with the machine's load. Every write derives a section, which is
    // slow under the thread sanitizer; on a machine with more busy processes than cores
    // one round can take minutes, so no round starts after the first two minutes.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 4 && (round == 0 || std::chrono::steady_clock::now() - start < std::chrono::minutes(2));
         ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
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
                    fm.getSubSamplingSection(0);
                } catch (const std::exception&) {
                    ++bad;
                }
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < 10; ++i) {
                    const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                    if (i % 5 == 4) {
                        oxi::endpoint::SlotInfoUpdate update;
                        update.set_name(name);
                        fm.updateSlot(0, update);
                    } else {
                        fm.storeFilterSlot(0, std::make_shared<FilterSlot>(designableSlot(name, w + 1)), nullptr, "");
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

        const int channels = liveChannels(*fm.getFilterInSlot(0));
        const auto derived = fm.getSubSamplingSection(0);
        ASSERT_EQ(derived->rates_size(), 2);
        EXPECT_EQ(derived->rates().at(2).cells_size(), channels);
        FilterSection onDisk;
        ASSERT_TRUE(onDisk.ParseFromString(readBytes(store / "0" / "sub_sampling_filters.bin")));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(onDisk, *derived));
    }

    filter::FilterManager again(2, store.string(), true);
    again.populateFromFilterStore();
    EXPECT_EQ(again.getSlotInfo(0).name(), fm.getSlotInfo(0).name());
    EXPECT_EQ(liveChannels(*again.getFilterInSlot(0)), liveChannels(*fm.getFilterInSlot(0)));
}

// Passes every call on to the store's own hook, and tells when the filter named `watched`
// is being saved (the store mutex is held then).
class SignallingHook : public filter::FilterManager::FilterStoreHook {
public:
    SignallingHook(std::shared_ptr<FilterStoreHook> inner, std::string watched, std::atomic<bool>* saving)
        : inner_(std::move(inner)), watched_(std::move(watched)), saving_(saving) {}
    void setPublicKey(const std::string& key) override { inner_->setPublicKey(key); }
    void save(const std::string& path, const FilterSlot& slot, const filter::FilterManager::ProgressCallback& progress) override {
        if (slot.info().name() == watched_) saving_->store(true);
        inner_->save(path, slot, progress);
    }
    void saveSigned(const std::string& path, const std::string& bytes) override { inner_->saveSigned(path, bytes); }
    LoadResult load(const std::string& path) override { return inner_->load(path); }

private:
    std::shared_ptr<FilterStoreHook> inner_;
    std::string watched_;
    std::atomic<bool>* saving_;
};

// Stores a filter whose sub-sampling design is slow (two channels) into slot 0 of fm and,
// once its save holds the store mutex, runs `meanwhile` on a thread of its own: what
// `meanwhile` does waits for that mutex, so it follows the slow filter's save and lands
// while that filter's section is being designed.
void storeSlowFilterAnd(filter::FilterManager& fm, const std::function<void()>& meanwhile) {
    std::atomic<bool> slowSaving{false};
    fm.setFilterStoreHook(std::make_shared<SignallingHook>(fm.getFilterStoreHook(), "slow", &slowSaving));
    std::thread other([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!slowSaving && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        meanwhile();
    });
    try {
        fm.storeFilterSlot(0, std::make_shared<FilterSlot>(designableSlot("slow", 2, 256)), nullptr, "");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    other.join();
    EXPECT_TRUE(slowSaving);
}

// The slot's sub-sampling section has `channels` cells at factor 2, and the store's file
// holds the same section.
void expectSubSamplingSection(filter::FilterManager& fm, const fs::path& store, int channels) {
    const auto derived = fm.getSubSamplingSection(0);
    ASSERT_TRUE(derived);
    ASSERT_EQ(derived->rates_size(), 2);
    EXPECT_EQ(derived->rates().at(2).cells_size(), channels);
    FilterSection onDisk;
    ASSERT_TRUE(onDisk.ParseFromString(readBytes(store / "0" / "sub_sampling_filters.bin")));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(onDisk, *derived));
}

// A filter whose sub-sampling design is slow is replaced, while it is being designed, by
// one whose design is quick: the quick one's section lands first, and the slow one's,
// designed for a filter the slot no longer holds, must not land after it.
TEST(FilterStoreWritingConcurrency, TheSectionOfAReplacedFilterDoesNotLand) {
    qvdsp_lib_init(nullptr);
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    filter::FilterManager fm(subSamplingConfig(store));
    storeSlowFilterAnd(fm, [&] {
        fm.storeFilterSlot(0, std::make_shared<FilterSlot>(designableSlot("quick", 1)), nullptr, "");
    });
    EXPECT_EQ(fm.getSlotInfo(0).name(), "quick");
    expectSubSamplingSection(fm, store, 1);
}

// The slot's info is updated while the section of its filter is being designed: the
// filter (its sections) is the same, so that section still lands, under the new name.
TEST(FilterStoreWritingConcurrency, TheSectionOfARenamedFilterLands) {
    qvdsp_lib_init(nullptr);
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    filter::FilterManager fm(subSamplingConfig(store));
    storeSlowFilterAnd(fm, [&] {
        oxi::endpoint::SlotInfoUpdate update;
        update.set_name("renamed");
        fm.updateSlot(0, update);
    });
    EXPECT_EQ(fm.getSlotInfo(0).name(), "renamed");
    expectSubSamplingSection(fm, store, 2);
    filter::FilterManager again(2, store.string(), true);
    again.populateFromFilterStore();
    EXPECT_EQ(again.getSlotInfo(0).name(), "renamed");
}


// Two processes (the daemon and a tool, say) store their own filter into one slot at the
// same moment, 100 times: every round ends with one writer's whole slot, its filter, its
// JSON twin and its own sub-sampling section, as a start reads it. The store mutex covers
// one process; the store's lock covers the two.
TEST(FilterStoreWritingConcurrency, TwoProcessesStoringOneSlotLeaveOneWritersWholeSlot) {
#ifdef __SANITIZE_THREAD__
    // The writers are processes, not threads: nothing for the thread checker to see, and
    // its forks are slow.
    GTEST_SKIP() << "processes, not threads";
#endif
    qvdsp_lib_init(nullptr);
    testsupport::TempDir dir;
    const fs::path store = dir.path() / "store";
    auto config = [&] {
        filter::FilterManager::Config c = subSamplingConfig(store);
        c.writeJson = true;
        return c;
    };
    const FilterSlot filters[2] = {designableSlot("one", 1, 4), designableSlot("two", 1, 8)};
    const FilterSection own[2] = {filter::qvdsp_rt::getSubSamplingFilters(filters[0], std::vector<int>{2, 4}),
                                  filter::qvdsp_rt::getSubSamplingFilters(filters[1], std::vector<int>{2, 4})};
    ASSERT_FALSE(google::protobuf::util::MessageDifferencer::Equals(own[0], own[1]));
    int rounds[2] = {0, 0};
    std::string problems;
    for (int round = 0; round < 100 && problems.empty(); ++round) {
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        pid_t writers[2];
        for (int w = 0; w < 2; ++w) {
            writers[w] = ::fork();
            ASSERT_GE(writers[w], 0);
            if (writers[w] == 0) {
                ::close(go[1]);
                filter::FilterManager fm(config());
                char byte;
                int status = 1;
                if (::read(go[0], &byte, 1) == 0) {
                    try {
                        fm.storeFilterSlot(0, std::make_shared<FilterSlot>(filters[w]), nullptr, "");
                        status = 0;
                    } catch (...) {
                    }
                }
                ::_exit(status);
            }
        }
        ::close(go[0]);
        ::close(go[1]);  // both start at once
        for (pid_t writer : writers) {
            int status = 0;
            while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += "a writer failed; ";
        }
        filter::FilterManager started(config());
        started.populateFromFilterStore();
        const auto held = started.getFilterInSlot(0);
        const int w = held->info().name() == "one" ? 0 : 1;
        ++rounds[w];
        if (!google::protobuf::util::MessageDifferencer::Equals(*held, filters[w])) problems += "not a stored filter; ";
        FilterSlot twin;
        if (!google::protobuf::util::JsonStringToMessage(readBytes(store / "0" / "filter.json"), &twin).ok() ||
            !google::protobuf::util::MessageDifferencer::Equals(twin, filters[w])) {
            problems += "the twin is another writer's; ";
        }
        if (!google::protobuf::util::MessageDifferencer::Equals(*started.getSubSamplingSection(0), own[w])) {
            problems += "the sub-sampling section is another writer's; ";
        }
        if (!problems.empty()) problems = "round " + std::to_string(round) + ": " + problems;
    }
    EXPECT_EQ(problems, "");
    EXPECT_EQ(rounds[0] + rounds[1], 100);
}

}  // namespace

}  // namespace filter_store_writing_concurrency_test
