// Clients on both services while the main thread sets the DSP up again and again: no
// request may run on a handle that update() is destroying or replacing.
#include <atomic>
#include <thread>
#include <vector>

#include "HandlerFixture.h"

namespace handlertest {
namespace {

// Eight client threads call the filter-control and stimulus services while the test thread runs
// fifty updates on the same handler. The clients loop until done is set, and each failed call is
// sorted by its status into unexpected or tolerated. The threads are joined before the count is
// read and before the handler is destroyed, so no client outlives the services it calls.
TEST_F(HandlerTest, ClientsOnBothServicesDuringUpdates) {
    NotificationPeer peer(url("nt"));
    setScript({{"qvctl_stimuli_get_channel_atten", json::array({{{"result", {{"status", 0}, {"atten_db", 3.0}}}}})},
               {"qvctl_master_gain_get", json::array({{{"result", {{"status", 0}, {"gain", -1.0}}}}})},
               {"qvctl_stimuli_watchdog",
                json::array({{{"result", {{"status", 0}, {"progress", 0.5}, {"current_channel_mask", 1}}}}})}});
    orvan::log::setLevel(orvan::log::WARNING);
    auto h = make();
    std::atomic<bool> done{false};
    // Counts the statuses picked out in the catch below; another refusal, such as -99 from a
    // failed operation, does not fail the test.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            orpc::Client fc(url("fc"), 5000), st(url("st"), 5000);
            for (int i = 0; !done.load(); ++i) {
                try {
                    // Thread t begins with operation t % 6 and moves on by one each round, so
                    // different operations meet the same update.
                    switch ((t + i) % 6) {
                        case 0:
                            fc.call(filter_control::kFilteringStateSet, filter_control_state_msg{1, i & 1, 0});
                            break;
                        case 1: {
                            filter_control_state_msg s{};
                            fc.call(filter_control::kFilteringStateGet, &s);
                            break;
                        }
                        case 2:
                            // The gain runs from 0 down to -11, inside the accepted range of -12
                            // to 0.
                            st.call(stimuli::kStimuliGainSet, gain_msg{t, -1.0f * (i % 12)});
                            break;
                        case 3: {
                            gain_msg g{};
                            st.call(stimuli::kStimuliGainGet, index_msg{t}, &g);
                            break;
                        }
                        case 4: {
                            stimuli_progress_msg p{};
                            st.call(stimuli::kStimuliProgressGet, &p);
                            break;
                        }
                        default:
                            fc.call(filter_control::kMasterVolumeSet, gain_msg{-1, -3.0f});
                    }
                } catch (const orpc::ClientException& e) {
                    // Time-outs or transport failures would mean a stuck or lost request.
                    if (e.status == -91 || e.status == -97 || e.status == -100) unexpected++;
                }
            }
        });
    }
    // The rate alternates between 48000 and 96000 because an update with unchanged rate and block
    // size would skip the set-up.
    for (int u = 0; u < 50; ++u) h->update(u % 2 ? 96000 : 48000, 256, false, false);
    done = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_TRUE(h->hasHandle());
    h.reset();
}

}  // namespace
}  // namespace handlertest
