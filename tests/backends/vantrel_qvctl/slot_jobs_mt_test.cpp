// Overlapping slot-update requests: of two begins exactly one wins, and progress polls
// from several clients run beside the job and its end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "HandlerFixture.h"
#include "SlotBuilder.h"
#include "vantrel_qvctl/FilterTransfer.h"

namespace handlertest {
namespace {

TEST_F(HandlerTest, OfTwoConcurrentBeginsExactlyOneWins) {
    NotificationPeer peer(url("nt"));
    storeSlot(0, slots::fiirSlot({48000}, 2, 400));
    writeState(R"({"active_slot": 0})");
    setScript({{"qvctl_drc_load_filter", json::array({{{"load", true}}})},
               {"qvctl_filter_loader_write", json::array({{{"consume", true}, {"delay_ms", 5}}})}});
    orvan::log::setLevel(orvan::log::WARNING);
    auto h = make();
    h->update(48000, 256, false, false);
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> accepted{0}, refused{0};
        std::atomic<bool> polling{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                orpc::Client fc(url("fc"), 8000);
                try {
                    fc.call(filter_control::kSlotUpdatedBegin, slot_index_msg{0, -1});
                    accepted++;
                } catch (const orpc::ClientException& e) {
                    if (std::string(e.what()).find("Slot update in progress") != std::string::npos) refused++;
                }
            });
        }
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                orpc::Client fc(url("fc"), 8000);
                while (polling.load()) {
                    progress_msg p{};
                    try {
                        fc.call(filter_control::kSlotUpdatedProgress, &p);
                    } catch (const orpc::ClientException&) {
                    }
                }
            });
        }
        threads[0].join();
        threads[1].join();
        EXPECT_EQ(accepted.load(), 1) << round;
        EXPECT_EQ(refused.load(), 1) << round;
        // Ended before it is collected: an end of a running job would cancel it.
        orpc::Client fc(url("fc"), 8000);
        progress_msg p{0.0f, 0};
        for (int i = 0; i < 2000 && p.is_done == 0; ++i) {
            fc.call(filter_control::kSlotUpdatedProgress, &p);
            if (p.is_done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(p.is_done, 1);
        EXPECT_EQ(statusOf([&] { fc.call(filter_control::kSlotUpdatedEnd); }), 0) << round;
        polling = false;
        for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    }
    h.reset();
}

TEST_F(HandlerTest, ADeletionDuringAJobOpensItsLoadersOnlyAfterTheJob) {
    NotificationPeer peer(url("nt"));
    storeSlot(0, slots::fiirSlot({48000}, 2, 400));
    storeSlot(1, slots::fiirSlot());
    writeState(R"({"active_slot": 0})");
    setScript({{"qvctl_drc_load_filter", json::array({{{"load", true}}})},
               {"qvctl_filter_loader_write", json::array({{{"consume", true}, {"delay_ms", 40}}})}});
    orvan::log::setLevel(orvan::log::WARNING);
    auto h = make();
    h->update(48000, 256, false, false);
    std::ofstream(storePath() / "1" / "filter_ids.json") << R"({"room_correction":42})";
    const size_t commitsBefore = paramsOf("qvctl_filter_loader_commit").size();
    orpc::Client fc(url("fc"), 8000);
    fc.call(filter_control::kSlotUpdatedBegin, slot_index_msg{0, -1});
    fc.call(filter_control::kSlotDeleted, slot_index_msg{1, -1});
    // The job's commit came before the deletion's open.
    const auto m = methods();
    const auto invalidate = std::find(m.begin(), m.end(), "qvctl_filter_loader_invalidate");
    ASSERT_NE(invalidate, m.end());
    const auto lastCommit = std::find(m.rbegin(), m.rend(), "qvctl_filter_loader_commit").base();
    EXPECT_LE(lastCommit, invalidate);
    EXPECT_EQ(paramsOf("qvctl_filter_loader_commit").size(), commitsBefore + 1);
    progress_msg p{};
    fc.call(filter_control::kSlotUpdatedProgress, &p);
    EXPECT_EQ(p.is_done, 1);
    fc.call(filter_control::kSlotUpdatedEnd);
}

TEST_F(HandlerTest, DestroyingTheHandlerCancelsARunningJob) {
    NotificationPeer peer(url("nt"));
    storeSlot(0, slots::fiirSlot({48000}, 2, 400));
    writeState(R"({"active_slot": 0})");
    setScript({{"qvctl_drc_load_filter", json::array({{{"load", true}}})},
               {"qvctl_filter_loader_write", json::array({{{"consume", true}, {"delay_ms", 50}}})}});
    orvan::log::setLevel(orvan::log::WARNING);
    auto h = make();
    h->update(48000, 256, false, false);
    orpc::Client fc(url("fc"), 8000);
    fc.call(filter_control::kSlotUpdatedBegin, slot_index_msg{0, -1});
    h.reset();
    EXPECT_TRUE(loggedContaining(orvan::log::WARNING, "Interrupted sending rc filter"));
}

// An invalidation beside a send, on one handle: the control library keeps one loader
// table per handle, filled by each loader open without a lock of its own, so every open
// and call of the two must take turns on the transfer's loader mutex. Each round starts
// from a new handle (an empty table), holds the sender's open at the engine until the
// invalidation's open is on its way, and lets the sender pause in its progress report
// after its open: the two opens then fill the table with nothing between them but the
// loader mutex.
TEST_F(HandlerTest, AnInvalidationBesideASendTakesTurnsOnTheLoaders) {
    NotificationPeer peer(url("nt"));
    storeSlot(0, slots::fiirSlot());
    storeSlot(1, slots::fiirSlot());
    setScript(loadingEngine({{"qvctl_drc_load_filter", json::array({{{"load", true}, {"delay_ms", 30}}})}}));
    orvan::log::setLevel(orvan::log::WARNING);
    auto h = make();
    h->update(48000, 256, false, false);
    auto store = std::make_shared<filter::FilterManager>(4, storePath().string(), true);
    store->populateFromFilterStore();
    const int32_t shortFloatFormat = 0;
    const std::vector<int32_t> shortFloatVariants;
    std::shared_mutex handleGuard;
    qvctl_handle handle = nullptr;
    qvctl::FilterTransfer transfer(store, properties::createFromString("{}"), h->config(), shortFloatFormat,
                                   shortFloatVariants, handleGuard, handle);
    const auto pausing = [](float) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
    };
    for (int round = 0; round < 10; ++round) {
        {
            std::unique_lock<std::shared_mutex> replacing(handleGuard);
            if (handle != nullptr) qvctl_destroy(handle);
            handle = nullptr;
            ASSERT_EQ(qvctl_alloc(nullptr, &handle, &h->config(), &h->ioConfig(), 48000, 48000, 256), 0);
            ASSERT_EQ(qvctl_init(handle, &h->config(), &h->ioConfig(), 48000, 48000, 256), 0);
        }
        std::ofstream(storePath() / "1" / "filter_ids.json") << R"({"sub_sampling":[null,null,3]})";
        const size_t opens = paramsOf("qvctl_drc_load_filter").size();
        std::thread sender([&] { EXPECT_NO_THROW(transfer.transferFilterSlot(0, 48000, {1}, pausing)); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (paramsOf("qvctl_drc_load_filter").size() == opens && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_NO_THROW(transfer.invalidateFilterIds(1));
        sender.join();
    }
    EXPECT_GE(paramsOf("qvctl_sub_sampling_load_filter").size(), 10u);
    qvctl_destroy(handle);
    h.reset();
}

}  // namespace
}  // namespace handlertest
