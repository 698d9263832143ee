// Converting slots and sending their blobs through the real control library to the fake
// engine: filter ids, filter_ids.json, bass control by topology, the filter type table,
// sub-sampling, the activation's crossover, gains and runtime parameters, dumps, and the
// restore and start-up transfers of a set-up.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>

#include "HandlerFixture.h"
#include "SlotBuilder.h"
#include "common/filterconv/FilterConverter.h"
#include "common/filterstore/FilterStoreNames.h"
#include "vantrel_qvctl/FilterTransfer.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace handlertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace ep = oxi::endpoint;
namespace fs = std::filesystem;

// The room correction blob a transfer of this slot at this rate has to produce. It comes from the
// converter itself, so the tests check what the handler does with the blob (size, ids, chunks) and
// not the conversion.
std::vector<uint8_t> liveBlob(const ep::FilterSlot& slot, int rate) {
    return filter::qvdsp_rt::convertLiveFilter(slot, nullptr, rate, 0).data;
}

// Recorded calls of the replaced crossover setter, as pairs of input and frequency. The list is
// static and outlives a test, so it has to be cleared before the activation whose calls are looked
// at.
std::vector<std::pair<int, float>>& crossoverCalls() {
    static std::vector<std::pair<int, float>> calls;
    return calls;
}

// Fixture for the transfers. Tests either call transferFilterSlot() on the handler, which leaves
// the active slot as it is, or activate through the filter control service, which also sends
// crossover and gains and records the slot.
class TransferTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // Comes after the base set-up and gives a script whose engine accepts filter loads. A test
        // that needs other answers calls setScript() again before it makes its handler.
        setScript(loadingEngine());
    }

    // A handler that has gone through update() and so has a handle; one from make() alone is
    // off-line and sends no filter. The last argument stays false here: it asks for the start-up
    // transfer of the stored slots, which would add loads to the traffic the tests count.
    std::unique_ptr<qvctl::RpcHandler> setUp(int rate = 48000) {
        auto h = make();
        h->update(rate, 256, false, false);
        return h;
    }

    // Lies in the slot's own store directory and outlives a handler. Tests remove it when they
    // need proof that the next transfer wrote it.
    fs::path idsFile(int slot) const { return storePath() / std::to_string(slot) / "filter_ids.json"; }

    // Requests that name a loader kind ("bc", "rc", "ss"), as "method:loader".
    static std::vector<std::string> loaderTraffic() {
        std::vector<std::string> out;
        // Requests without a loader kind, such as enables and gains, carry an empty string here
        // and are skipped, which leaves the open, write and commit sequence in the order it was
        // sent.
        for (const auto& p : payloads())
            if (!p["loader"].get<std::string>().empty())
                out.push_back(p["method"].get<std::string>() + ":" + p["loader"].get<std::string>());
        return out;
    }
};

// The ids are pinned as literal numbers because the other tests compute their expected ids with
// the same functions: a change in what is hashed, or in which order, would pass there and fails
// here.
TEST(FilterIdTest, DigestOfBlobCreationTimeNameAndType) {
    EXPECT_EQ(qvctl::RpcHandler::computeFilterId({1, 2, 3}, 1700000000, "Slot A", "Orvan Clarity"),
              4331240201289065871ULL);
    // The legacy id is made from the blob alone, so two slots with equal blobs and different names
    // share it.
    EXPECT_EQ(qvctl::RpcHandler::computeLegacyId({1, 2, 3}), 5317555933983313923ULL);
    // Any of the four changes the id.
    const uint64_t base = qvctl::RpcHandler::computeFilterId({1, 2, 3}, 1700000000, "Slot A", "Orvan Clarity");
    // One argument differs from the base in each of these lines, so a failure tells which one has
    // dropped out of the digest.
    EXPECT_NE(qvctl::RpcHandler::computeFilterId({1, 2, 4}, 1700000000, "Slot A", "Orvan Clarity"), base);
    EXPECT_NE(qvctl::RpcHandler::computeFilterId({1, 2, 3}, 1700000001, "Slot A", "Orvan Clarity"), base);
    EXPECT_NE(qvctl::RpcHandler::computeFilterId({1, 2, 3}, 1700000000, "Slot B", "Orvan Clarity"), base);
    EXPECT_NE(qvctl::RpcHandler::computeFilterId({1, 2, 3}, 1700000000, "Slot A", "Orvan Spatial Tuning"), base);
}

TEST(FilterTechTest, ExactNamesOnly) {
    EXPECT_EQ(qvctl::filterTechOf("Orvan Clarity"), 1);
    EXPECT_EQ(qvctl::filterTechOf("Orvan Clarity Sub Blend"), 2);
    EXPECT_EQ(qvctl::filterTechOf("Orvan Clarity Low Steer"), 3);
    EXPECT_EQ(qvctl::filterTechOf("Orvan Spatial Tuning"), 4);
    // The comparison is exact: lower case and a trailing space both give -1, as the empty name
    // does.
    for (const char* other : {"", "orvan clarity", "Orvan Clarity "}) EXPECT_EQ(qvctl::filterTechOf(other), -1);
}

// Records the slot's sub-sampling file as designed from its filter.bin for the fixture's
// store (no factors, the runtime's default limits), as the store's writers record theirs.
void recordSection(const fs::path& slot) {
    // The digests are taken from the files on disk, so filter.bin and the sub-sampling file both
    // have to be in place before this is called. Storing either one with other content afterwards
    // leaves a record that no longer matches it.
    const std::string record = filter::designedRecordText(
        filter::fileDigestAt(AT_FDCWD, (slot / "filter.bin").string()),
        filter::fileDigestAt(AT_FDCWD, (slot / filter::kSubSamplingFile).string()),
        filter::FilterManager::designInputs({}, std::nullopt));
    // The stream is a temporary, so the record is flushed and closed at the end of this statement,
    // before a handler can look for it.
    std::ofstream(slot / filter::kDerivedRecord) << record;
}

TEST_F(TransferTest, RoomCorrectionIsSentWithItsMetadataAndIdsAreWrittenOnce) {
    // Slot 2, not 0: the slot index sent must be the one asked for, not a constant.
    const auto slot = slots::fiirSlot({48000}, 2, 400);
    storeSlot(2, slot);
    auto h = setUp();
    // Factor 1 stands for the main band and brings no sub-sampling load, which is why the traffic
    // expected below holds "rc" requests alone.
    h->transferFilterSlot(2, 48000, {1}, {});

    const auto blob = liveBlob(slot, 48000);
    // Keeps the chunk check meaningful: a blob of 1024 bytes or fewer would go in a single write
    // and the splitting would not be seen.
    ASSERT_GT(blob.size(), 1024u);
    const auto opens = paramsOf("qvctl_drc_load_filter");
    ASSERT_EQ(opens.size(), 1u);
    // The creation time, name and type are those the built slot carries. The handler has to take
    // them from the stored slot for the ids to agree.
    const uint64_t id = qvctl::RpcHandler::computeFilterId(blob, 1700000000, "Slot A", "Orvan Clarity");
    EXPECT_EQ(opens[0]["filter_id"].get<uint64_t>(), id);
    EXPECT_EQ(opens[0]["legacy_id"].get<uint64_t>(), qvctl::RpcHandler::computeLegacyId(blob));
    EXPECT_EQ(opens[0]["filter_tech"], 1);
    EXPECT_EQ(opens[0]["size"].get<size_t>(), blob.size());
    EXPECT_EQ(opens[0]["slot_index"], 2);
    EXPECT_EQ(opens[0]["sample_rate"], 48000);
    EXPECT_EQ(opens[0]["sub_sampling_factor"], 0);
    EXPECT_EQ(opens[0]["ignore_cache"], false);
    // ceil(size / 1024) writes, then the commit.
    const size_t writes = (blob.size() + 1023) / 1024;
    // The number of writes rounds up: a blob of 1025 bytes gives (1025 + 1023) / 1024 = 2 writes,
    // one of 1024 bytes gives 2047 / 1024 = 1.
    std::vector<std::string> expected = {"qvctl_drc_load_filter:rc"};
    for (size_t i = 0; i < writes; ++i) expected.push_back("qvctl_filter_loader_write:rc");
    expected.push_back("qvctl_filter_loader_commit:rc");
    EXPECT_EQ(loaderTraffic(), expected);
    // Compared as text, so the key, the missing spaces and the id as a plain number are all fixed.
    // No bass control or sub-sampling key appears when neither was sent.
    EXPECT_EQ(testsupport::readFile(idsFile(2)), "{\"room_correction\":" + std::to_string(id) + "}");

    // The same slot again: the file is left alone.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // Set back by a day so that a rewrite with the same content would still show in the time
    // stamp.
    fs::last_write_time(idsFile(2), old);
    h->transferFilterSlot(2, 48000, {1}, {});
    EXPECT_EQ(fs::last_write_time(idsFile(2)), old);
    // Leaving the id file alone does not mean skipping the load: the blob is offered to the
    // runtime again, which makes two opens in all.
    EXPECT_EQ(paramsOf("qvctl_drc_load_filter").size(), 2u);
}

TEST_F(TransferTest, BassControlOnlyForTheIirTopology) {
    system_["inputInfo"] = {{{"name", "a"}}, {{"name", "b"}}};
    auto slot = slots::fiirSlot();
    // The slot carries bass management in all three rounds, so the topology alone decides whether
    // bass control goes.
    slots::addBassManagement(slot);
    storeSlot(1, slot);
    struct Case {
        const char* topology;
        const char* live;
        bool bassControl;
    };
    for (const auto& c : {Case{"IIR", "FIIR", true}, Case{"FULL", "DRFIR", false}, Case{"NONE", "FIIR", false}}) {
        SCOPED_TRACE(c.topology);
        daemon_["bass_control_topology"] = c.topology;
        daemon_["live_topology"] = c.live;
        // Gives the variant and rate of a DRFIR topology, the live topology of the FULL round.
        system_["topology"]["drfirInfo"] = {{{"variant", 1}, {"samplerate", 48000}}};
        setScript(loadingEngine());
        auto h = setUp();
        // The store is shared by the three rounds. Without this, the bass control id written in
        // the IIR round could still be there when a later round reads the file.
        fs::remove(idsFile(1));
        h->transferFilterSlot(1, 48000, {1}, {});
        const json ids = json::parse(testsupport::readFile(idsFile(1)));
        EXPECT_EQ(ids.contains("bass_control"), c.bassControl);
        EXPECT_TRUE(ids.contains("room_correction"));
        const auto bc = paramsOf("qvctl_bc_load_filter");
        // Counted per round: a load left over from the IIR round would break the zero expected in
        // the two rounds after it.
        ASSERT_EQ(bc.size(), c.bassControl ? 1u : 0u);
        if (c.bassControl) {
            const auto blob = filter::qvdsp_rt::convertBassControlFilter(slot, 48000).data;
            // Bass control goes with technology 0 although the slot's type name is "Orvan
            // Clarity", for which room correction sends 1.
            EXPECT_EQ(bc[0]["filter_tech"], 0);
            EXPECT_EQ(bc[0]["size"].get<size_t>(), blob.size());
            // The same creation time, name and type as for room correction; the two ids differ
            // through the blob.
            EXPECT_EQ(ids["bass_control"].get<uint64_t>(),
                      qvctl::RpcHandler::computeFilterId(blob, 1700000000, "Slot A", "Orvan Clarity"));
            EXPECT_TRUE(loggedContaining(DEBUG, "BC/BM("));
            const auto traffic = loaderTraffic();
            EXPECT_NE(std::find(traffic.begin(), traffic.end(), "qvctl_filter_loader_commit:bc"), traffic.end());
        }
        EXPECT_TRUE(loggedContaining(DEBUG, "RC(Orvan Clarity,2/2@48000) filter size = "));
    }
}

TEST_F(TransferTest, FilterTypeNameDecidesTheTechnologyOrIsRefusedBeforeAnythingGoes) {
    system_["inputInfo"] = {{{"name", "a"}}, {{"name", "b"}}};
    daemon_["bass_control_topology"] = "IIR";
    auto steer = slots::fiirSlot({48000}, 2, 8, "Orvan Clarity Low Steer");
    storeSlot(0, steer);
    auto bad = slots::fiirSlot({48000}, 2, 8, "Nope");
    // Gives the slot something that could go ahead of room correction. Without bass management a
    // name check that came too late would not be noticed.
    slots::addBassManagement(bad);
    storeSlot(1, bad);
    auto h = setUp();
    // A direct transfer, not an activation, so no slot is active afterwards. That is why the
    // active index is still expected to be -1 after the refusal.
    h->transferFilterSlot(0, 48000, {1}, {});
    EXPECT_EQ(paramsOf("qvctl_drc_load_filter").at(0)["filter_tech"], 3);

    // Through the service, so the activation's failure handling shows.
    orpc::Client fc(url("fc"), 5000);
    // Taken before the refused activation and compared at the end, since the set-up may have sent
    // enables of its own.
    const size_t enables = paramsOf("qvctl_drc_enable").size();
    try {
        // A refused call surfaces as a ClientException, so reaching the next line is itself a
        // failure.
        fc.call(filter_control::kActiveSlotSet, index_msg{1});
        ADD_FAILURE() << "activated";
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, -99);
        EXPECT_THAT(e.what(), HasSubstr("Slot 1 at 48000 Hz: Filter type name invalid 'Nope' (info.filter_type_name); "
                                        "the type names are \"Orvan Clarity\", \"Orvan Clarity Sub Blend\","));
    }
    EXPECT_TRUE(loggedContaining(ERROR, "Filter type name invalid 'Nope'"));
    // Refused before its bass control went: nothing of slot 1 reached the runtime, and
    // nothing was switched.
    EXPECT_TRUE(paramsOf("qvctl_bc_load_filter").empty() ||
                paramsOf("qvctl_bc_load_filter").back().value("slot_index", -1) != 1);
    // The one load is that of slot 0 from the direct transfer above.
    EXPECT_EQ(paramsOf("qvctl_drc_load_filter").size(), 1u);
    index_msg active{};
    fc.call(filter_control::kActiveSlotGet, &active);
    EXPECT_EQ(active.index, -1);
    EXPECT_EQ(paramsOf("qvctl_drc_enable").size(), enables);
}

TEST_F(TransferTest, ActivationSendsCrossoverAndOutputGainsThenRecordsTheSlot) {
    // The crossover calls are caught here and do not go to the control library, so they show up in
    // crossoverCalls() and not in the engine's traffic.
    qvctl::crossoverInfoSetter = [](qvctl_handle, int input, float frequency) {
        crossoverCalls().emplace_back(input, frequency);
        return 0;
    };
    // Puts the library's function back when the scope ends, also when a failed ASSERT leaves the
    // test early. Otherwise later tests would keep recording into the static list.
    struct Restore {
        ~Restore() { qvctl::crossoverInfoSetter = qvctl_crossover_info_set; }
    } restore;
    auto plain = slots::fiirSlot();
    storeSlot(0, plain);
    auto tuned = slots::fiirSlot();
    // Input 1 is put before input 0 on purpose: the calls are expected in the order the slot
    // stores them, not sorted by input.
    for (auto [in, f] : {std::pair<int, float>{1, 80.0f}, {0, 120.0f}}) {
        auto* x = tuned.add_crossover_info();
        x->set_input_idx(in);
        x->set_frequency(f);
    }
    // Both entries get input index 7, yet channels 0 and 1 are expected below: the channel is the
    // entry's position in the list, and the index it carries is not used for it.
    for (auto [g, d] : {std::pair<float, float>{-1.5f, 0.25f}, {-3.0f, 1.125f}}) {
        auto* gd = tuned.add_gain_delay();
        gd->set_input_idx(7);
        gd->set_gain_db(g);
        gd->set_delay_ms(d);
    }
    storeSlot(1, tuned);
    // Answers are taken one per call: the first activation's combined gain and delay request
    // succeeds, the second one's gets 0x7005, which sends the handler to the separate gain and
    // delay calls.
    setScript(loadingEngine({{"qvctl_output_delay_gain_set", json::array({{{"result", {{"status", 0}}}},
                                                                          {{"result", {{"status", 0x7005}}}}})}}));
    auto h = setUp();
    orpc::Client fc(url("fc"), 5000);
    crossoverCalls().clear();
    fc.call(filter_control::kActiveSlotSet, index_msg{0});
    // A slot without crossover data still sends 0 for both inputs, and an empty channel list for
    // the gains, so each activation states these settings anew.
    EXPECT_THAT(crossoverCalls(), ElementsAre(std::pair<int, float>{0, 0.0f}, std::pair<int, float>{1, 0.0f}));
    EXPECT_EQ(paramsOf("qvctl_output_delay_gain_set").at(0)["channels"], json::array());
    EXPECT_TRUE(logged(INFO, "Runtime is not using subsampling"));
    EXPECT_EQ(h->getActiveBaseRate(), 48000);
    EXPECT_FALSE(h->isSubSamplingInUse());

    crossoverCalls().clear();
    fc.call(filter_control::kActiveSlotSet, index_msg{1});
    EXPECT_THAT(crossoverCalls(), ElementsAre(std::pair<int, float>{1, 80.0f}, std::pair<int, float>{0, 120.0f}));
    const auto set = paramsOf("qvctl_output_delay_gain_set").at(1);
    EXPECT_EQ(set["channels"], json::array({0, 1}));
    // Refused as not implemented: gain then delay, channel by channel.
    auto m = methods();
    // Searching backwards and taking base() gives the position just after the last combined
    // request, so the four entries from there are the calls made in its place.
    const auto last = std::find(m.rbegin(), m.rend(), "qvctl_output_delay_gain_set").base();
    EXPECT_EQ(std::vector<std::string>(last, last + 4),
              (std::vector<std::string>{"qvctl_gain_set", "qvctl_delay_set", "qvctl_gain_set", "qvctl_delay_set"}));
    const auto gains = paramsOf("qvctl_gain_set");
    ASSERT_EQ(gains.size(), 2u);
    EXPECT_EQ(gains[1]["channel"], 1);
    // The second delay belongs to channel 1. Compared with a tolerance because the value passes
    // through float and JSON.
    EXPECT_NEAR(paramsOf("qvctl_delay_set").at(1)["delay_ms"].get<double>(), 1.125, 1e-6);
    index_msg active{};
    fc.call(filter_control::kActiveSlotGet, &active);
    EXPECT_EQ(active.index, 1);

    // Same index and base rate: nothing is sent again.
    const size_t before = methods().size();
    fc.call(filter_control::kActiveSlotSet, index_msg{1});
    // The count covers all methods, so neither the filter nor the crossover-related gains or
    // enables may be repeated.
    EXPECT_EQ(methods().size(), before);
    EXPECT_TRUE(logged(DEBUG, "Index/rate already active, skipping!"));
}

TEST_F(TransferTest, AtADoubledRateTheSlotGoesForTheBaseRate) {
    // The slot has filters for 96000 too. That 48000 is sent therefore shows the handler's choice
    // of the base rate, 96000 / 2, and not a lack of data.
    storeSlot(0, slots::fiirSlot({48000, 96000}));
    auto h = setUp(96000);
    orpc::Client fc(url("fc"), 5000);
    fc.call(filter_control::kActiveSlotSet, index_msg{0});
    EXPECT_EQ(paramsOf("qvctl_drc_load_filter").at(0)["sample_rate"], 48000);
    EXPECT_TRUE(logged(INFO, "Runtime subsampling with factor=2"));
    EXPECT_TRUE(logged(INFO, "index = 0, sample rate = 48000, #factors = 1"));
    // The base rate is what the handler reports as active while it runs at 96000; the ratio of the
    // two is the factor 2 logged above.
    EXPECT_EQ(h->getActiveBaseRate(), 48000);
    EXPECT_TRUE(h->isSubSamplingInUse());
    // Filtering off switches room correction off but keeps the full-rate band, which then
    // plays flat like the main band: the runtime's sub-sampler stays enabled.
    fc.call(filter_control::kFilteringStateSet, filter_control_state_msg{0, 0, 0});
    ASSERT_FALSE(paramsOf("qvctl_drc_enable").empty());
    EXPECT_EQ(paramsOf("qvctl_drc_enable").back()["should_be_enabled"], false);
    ASSERT_FALSE(paramsOf("qvctl_sub_sampling_enable").empty());
    EXPECT_EQ(paramsOf("qvctl_sub_sampling_enable").back()["should_be_enabled"], true);
}

TEST_F(TransferTest, ChunksOfTheLibrarysSizeAndACacheHit) {
    const auto slot = slots::fiirSlot({48000}, 2, 400);
    storeSlot(0, slot);
    // The first load is accepted as new. The second returns 0x7009, the runtime's answer for a
    // blob it already holds, while still opening a loader that has to be committed.
    setScript(loadingEngine({{"qvctl_drc_load_filter", json::array({{{"load", true}}, {{"load", true}, {"status", 0x7009}}})}}));
    auto h = setUp();
    h->transferFilterSlot(0, 48000, {1}, {});
    const size_t size = liveBlob(slot, 48000).size();
    std::vector<int64_t> sizes;
    for (const auto& p : payloads())
        if (p["method"] == "qvctl_filter_loader_write") sizes.push_back(p["bytes"].get<int64_t>());
    // Chunks are full except perhaps the last: 2500 bytes would go as 1024, 1024 and 2500 - 2048 =
    // 452.
    ASSERT_EQ(sizes.size(), (size + 1023) / 1024);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1024);
    EXPECT_EQ(static_cast<size_t>(sizes.back()), size - 1024 * (sizes.size() - 1));

    // The runtime holds the blob already: one empty write, then the commit.
    fs::remove(idsFile(0));
    const size_t before = payloads().size();
    h->transferFilterSlot(0, 48000, {1}, {});
    const auto all = payloads();
    std::vector<std::string> after;
    // A size of -1 marks a request that carries no data, which keeps it apart from the empty
    // write, whose size is 0.
    for (size_t i = before; i < all.size(); ++i)
        after.push_back(all[i]["method"].get<std::string>() + ":" + std::to_string(all[i]["bytes"].get<int64_t>()));
    EXPECT_THAT(after, ElementsAre("qvctl_drc_load_filter:-1", "qvctl_filter_loader_write:0",
                                   "qvctl_filter_loader_commit:-1"));
    const uint64_t id = qvctl::RpcHandler::computeFilterId(liveBlob(slot, 48000), 1700000000, "Slot A", "Orvan Clarity");
    EXPECT_TRUE(logged(DEBUG, "rc cache hit for " + std::to_string(id)));
    EXPECT_TRUE(logged(DEBUG, "Filter cache used for rc filter"));
    // The ids are recorded on a cache hit as well; the file was removed before this transfer, so
    // it must have been written by it.
    EXPECT_TRUE(fs::exists(idsFile(0)));
}

TEST_F(TransferTest, SubSamplersGoOneAfterTheOtherAndAreRecordedByFactor) {
    storeSlot(0, slots::fiirSlot());
    // Written straight into the store so that the blobs sent can be compared with known bands and
    // not with designed ones.
    filter::FilterManager::writeMessageFile((storePath() / "0" / "sub_sampling_filters.bin").string(),
                                            slots::subSampling({2, 4}));
    recordSection(storePath() / "0");
    auto h = setUp();
    h->transferFilterSlot(0, 48000, {1, 2, 4}, {});
    const auto ss = paramsOf("qvctl_sub_sampling_load_filter");
    // Three factors are asked for and two loads go: factor 1 has no sub-sampler.
    ASSERT_EQ(ss.size(), 2u);
    EXPECT_EQ(ss[0]["sub_sampling_factor"], 2);
    EXPECT_EQ(ss[1]["sub_sampling_factor"], 4);
    EXPECT_EQ(ss[0]["sample_rate"], 48000);
    EXPECT_EQ(ss[0]["filter_tech"], 0);
    // The factor-4 load opens only once the factor-2 load has been committed.
    const auto traffic = loaderTraffic();
    // The first commit found belongs to the factor 2 load if loads do not overlap. The search for
    // the second open starts one past the first, and the comparison of the two positions then
    // proves the order.
    const auto firstCommit = std::find(traffic.begin(), traffic.end(), "qvctl_filter_loader_commit:ss");
    const auto secondOpen = std::find(std::find(traffic.begin(), traffic.end(), "qvctl_sub_sampling_load_filter:ss") + 1,
                                      traffic.end(), "qvctl_sub_sampling_load_filter:ss");
    ASSERT_NE(secondOpen, traffic.end());
    EXPECT_LT(firstCommit, secondOpen);
    const auto blob2 = filter::qvdsp_rt::convertSubSamplingFilter(slots::subSampling({2, 4}), 2);
    const auto blob4 = filter::qvdsp_rt::convertSubSamplingFilter(slots::subSampling({2, 4}), 4);
    const json ids = json::parse(testsupport::readFile(idsFile(0)));
    // The array is indexed by factor, so factors 2 and 4 give five entries with null at 0, 1 and
    // 3. The ids use the room correction's metadata with each factor's own blob.
    EXPECT_EQ(ids["sub_sampling"], json::array({nullptr, nullptr,
                                                qvctl::RpcHandler::computeFilterId(blob2, 1700000000, "Slot A", "Orvan Clarity"),
                                                nullptr,
                                                qvctl::RpcHandler::computeFilterId(blob4, 1700000000, "Slot A", "Orvan Clarity")}));
    EXPECT_EQ(ss[1]["size"].get<size_t>(), blob4.size());
    // A factor the section lacks sends nothing for it.
    const size_t before = paramsOf("qvctl_sub_sampling_load_filter").size();
    h->transferFilterSlot(0, 48000, {3}, {});
    EXPECT_EQ(paramsOf("qvctl_sub_sampling_load_filter").size(), before);
}

// A slot the store holds no sub-sampling band for (not designed yet, a design refused
// before the limits were known, a factor added since) gets it designed for the transfer:
// sending nothing would leave the previous filter's band playing beside this filter. A
// factor without bands sends its blob without cells, which takes the previous band away.
TEST_F(TransferTest, ASlotWithoutItsSubSamplingBandGetsItDesignedForTheTransfer) {
    // The design's validation instance needs the runtime library, which the daemon's main
    // sets up.
    const bool initialised = qvdsp_lib_init(nullptr) == QVDSP_SUCCESS;
    // Stored without a sub-sampling file, which is the case that needs a design during the
    // transfer.
    storeSlot(0, slots::fiirSlot());
    // The second slot stands for a factor without bands: with the FIR taps and the b0 coefficients
    // at zero, the design yields no cells. It has to go to its own slot so that the two blobs can
    // be told apart by size.
    ep::FilterSlot silent = slots::fiirSlot();
    for (auto& cell : *(*silent.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells()) {
        for (float& tap : *cell.mutable_fiir()->mutable_fir()->mutable_fir_taps()) tap = 0.0f;
        for (auto& biquad : *cell.mutable_fiir()->mutable_iir()->mutable_biquads()) biquad.set_b0(0.0f);
    }
    storeSlot(1, silent);
    auto h = setUp();
    h->transferFilterSlot(0, 48000, {1, 2}, {});
    h->transferFilterSlot(1, 48000, {2}, {});
    const auto ss = paramsOf("qvctl_sub_sampling_load_filter");
    // One load for each of the two transfers, the one without bands included: it must not be left
    // out just because it is empty.
    ASSERT_EQ(ss.size(), 2u);
    EXPECT_EQ(ss[0]["sub_sampling_factor"], 2);
    EXPECT_TRUE(logged(WARNING, "Slot 0 has no sub-sampling band of factor 2 in the store; designing it for this transfer"));
    // The handler has no limits from this test, so the expected blob is designed with the
    // runtime's default ones. Other limits could give other bands and so another id.
    const qvdsp_topology_details limits = qvdsp_default_config()->topology_details;
    const auto blob =
        filter::qvdsp_rt::convertSubSamplingFilter(filter::qvdsp_rt::getSubSamplingFilters(slots::fiirSlot(), {2}, &limits), 2);
    // A blob without cells takes 8 bytes, so anything larger shows that the design really produced
    // bands, and that the id compared below is not that of an empty one.
    ASSERT_GT(blob.size(), 8u);
    const json ids = json::parse(testsupport::readFile(idsFile(0)));
    EXPECT_EQ(ids["sub_sampling"][2], qvctl::RpcHandler::computeFilterId(blob, 1700000000, "Slot A", "Orvan Clarity"));
    EXPECT_EQ(ss[1]["size"].get<size_t>(), 8u);
    // Undone only if this test did the initialising; a library already set up elsewhere is left
    // running.
    if (initialised) qvdsp_lib_terminate();
}

TEST_F(TransferTest, AtADoubledRateTheSubSamplerOfFactorTwoGoesToo) {
    storeSlot(0, slots::fiirSlot());
    filter::FilterManager::writeMessageFile((storePath() / "0" / "sub_sampling_filters.bin").string(),
                                            slots::subSampling({2}));
    recordSection(storePath() / "0");
    // At 96000 with a 48000 filter the activation works out factor 2 by itself; unlike the direct
    // transfers, no factor list is given here.
    auto h = setUp(96000);
    orpc::Client fc(url("fc"), 5000);
    fc.call(filter_control::kActiveSlotSet, index_msg{0});
    const auto ss = paramsOf("qvctl_sub_sampling_load_filter");
    ASSERT_EQ(ss.size(), 1u);
    EXPECT_EQ(ss[0]["sample_rate"], 48000);
    EXPECT_EQ(ss[0]["sub_sampling_factor"], 2);
    const json ids = json::parse(testsupport::readFile(idsFile(0)));
    // Two keys, room_correction and sub_sampling. The latter runs up to index 2, the highest
    // factor sent, with null below it.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids["sub_sampling"].size(), 3u);
    EXPECT_TRUE(ids["sub_sampling"][0].is_null());
    EXPECT_TRUE(h->isSubSamplingInUse());
}

TEST_F(TransferTest, RuntimeParametersAreAdoptedOrRefused) {
    // Makes a transfer ask the runtime for its rate and block size first and check the answer,
    // where the other tests rely on the values given to update().
    daemon_["transfer_slot_use_runtime_parameters"] = true;
    storeSlot(0, slots::fiirSlot({44100, 48000}));
    storeSlot(1, slots::fiirSlot({44100, 48000}));
    auto params = [](int rate, int block) {
        return json{{"result", {{"status", 0}, {"sample_rate", rate}, {"block_size", block},
                                {"num_inputs", 2}, {"num_outputs", 2}}}};
    };
    // The answers are used up in this order: the set-up, the activation of slot 0 that moves to
    // 44100, then the three refusals (block size 32, rate 8000, a failed query). An extra query
    // anywhere would shift the ones after it.
    setScript(loadingEngine({{"qvctl_runtime_parameters",
                              json::array({params(48000, 256), params(44100, 256), params(48000, 32), params(8000, 256),
                                           {{"result", {{"status", 0x7001}}}}})}}));
    // The set-up's restore asks first and hears the handler's own rate.
    auto h = setUp();
    EXPECT_EQ(h->getSampleRate(), 48000);
    orpc::Client fc(url("fc"), 5000);
    fc.call(filter_control::kActiveSlotSet, index_msg{0});
    EXPECT_TRUE(logged(INFO, "Runtime sample_rate=44100, block_size=256 !!"));
    EXPECT_EQ(h->getSampleRate(), 44100);
    // The adopted rate picks the filter: the slot is stored for 44100 and 48000, and the one for
    // 44100 goes although the set-up was made for 48000.
    EXPECT_EQ(paramsOf("qvctl_drc_load_filter").at(0)["sample_rate"], 44100);
    EXPECT_TRUE(logged(INFO, "Runtime is not using subsampling"));

    // The handler runs at 44100 now: 48000 differs and is checked.
    for (const std::string& text : std::vector<std::string>{"qvdsp_runtime_parameters block_size = 32", "qvdsp_runtime_parameters sample_rate = 8000",
                                   "qvdsp_runtime_parameters failed with '" + statusToString(0x7001) + "'"}) {
        SCOPED_TRACE(text);
        try {
            // Slot 1 differs from the active slot 0, so the request cannot end early as already
            // active.
            fc.call(filter_control::kActiveSlotSet, index_msg{1});
            ADD_FAILURE();
        } catch (const orpc::ClientException& e) {
            EXPECT_THAT(e.what(), HasSubstr(text));
        }
        EXPECT_TRUE(logged(WARNING, text));
        // A refused answer leaves the earlier rate in force. In the round with block size 32 the
        // rate offered, 48000, would have been usable, and it is still not taken over.
        EXPECT_EQ(h->getSampleRate(), 44100);
    }
}

TEST_F(TransferTest, OffLineActivationRecordsTheSlotAndReplies0) {
    storeSlot(2, slots::fiirSlot());
    auto h = make();  // no set-up: no handle
    orpc::Client fc(url("fc"), 5000);
    // The call returning without an exception is the reply 0 meant by the test's name; the filter
    // stays unsent, as the empty load list below shows.
    fc.call(filter_control::kActiveSlotSet, index_msg{2});
    index_msg active{};
    fc.call(filter_control::kActiveSlotGet, &active);
    EXPECT_EQ(active.index, 2);
    EXPECT_TRUE(logged(DEBUG, "Off-line"));
    EXPECT_TRUE(logged(WARNING, "No qvdsp object, off-line"));
    EXPECT_TRUE(paramsOf("qvctl_drc_load_filter").empty());
    // A slot the store lacks fails with the store's text and changes nothing.
    EXPECT_EQ(statusOf([&] { fc.call(filter_control::kActiveSlotSet, index_msg{3}); }), -99);
    // The failed request must not disturb the record: off-line too, the slot is looked up in the
    // store before its index is kept.
    fc.call(filter_control::kActiveSlotGet, &active);
    EXPECT_EQ(active.index, 2);
}

TEST_F(TransferTest, DumpsAndFilterIdFileProblems) {
    // Makes a transfer also write the converted blob beside the slot's files, named after the
    // filter kind and the rate.
    daemon_["dump_qvdsp_rt_filters"] = true;
    const auto slot = slots::fiirSlot();
    storeSlot(0, slot);
    auto h = setUp();
    // Unreadable and with an unknown key: replaced, with a warning each.
    fs::create_directories(idsFile(0).parent_path());
    std::ofstream(idsFile(0)) << "{ not json";
    h->transferFilterSlot(0, 48000, {1}, {});
    const fs::path rc = storePath() / "0" / "rc_48000_qvdsp_rt.bin";
    const auto blob = liveBlob(slot, 48000);
    EXPECT_EQ(testsupport::readFile(rc), std::string(blob.begin(), blob.end()));
    EXPECT_TRUE(logged(DEBUG, "dumping data to " + rc.string()));
    EXPECT_TRUE(loggedContaining(WARNING, "Replacing unreadable " + idsFile(0).string()));
    const std::string written = testsupport::readFile(idsFile(0));
    // A file that cannot be parsed contributes nothing: the new one holds room_correction alone.
    EXPECT_EQ(json::parse(written).size(), 1u);

    std::ofstream(idsFile(0)) << R"({"extra":1,"room_correction":5})";
    h->transferFilterSlot(0, 48000, {1}, {});
    EXPECT_TRUE(loggedContaining(WARNING, "unknown key 'extra'"));
    // Equal to the first rewrite byte for byte: the unknown key is gone and the stale id 5 has
    // been replaced by the computed one.
    EXPECT_EQ(testsupport::readFile(idsFile(0)), written);

    // A directory where the file belongs cannot be replaced: a warning, the transfer stands.
    fs::remove(idsFile(0));
    // The directory gets a child because an empty one could be removed or replaced more easily;
    // with content, a write or rename onto the path fails.
    fs::create_directories(idsFile(0) / "x");
    fs::remove(rc);
    fs::create_directories(rc / "x");
    // The id file and the dump are by-products of a transfer, so failing to write either gives a
    // warning and no exception.
    EXPECT_NO_THROW(h->transferFilterSlot(0, 48000, {1}, {}));
    EXPECT_TRUE(loggedContaining(WARNING, "Failed to write " + idsFile(0).string()));
    EXPECT_TRUE(loggedContaining(WARNING, "failed to dump data to " + rc.string()));
}

TEST_F(TransferTest, IndexOutOfBoundsSendsNothing) {
    auto h = setUp();
    const size_t before = methods().size();
    // An index outside the slot range, above or below, returns quietly without a request, whereas
    // an index in range whose slot is empty throws.
    h->transferFilterSlot(7, 48000, {1}, {});
    h->transferFilterSlot(-1, 48000, {1}, {});
    EXPECT_EQ(methods().size(), before);
    EXPECT_THROW(h->transferFilterSlot(0, 48000, {1}, {}), std::runtime_error);  // not populated
}

TEST_F(TransferTest, RestoreActivatesTheStateFileSlotThenEnablesGainsAndVolume) {
    NotificationPeer peer(url("nt"));
    storeSlot(0, slots::fiirSlot());
    // Written before the handler is made. The slot and the three flags in it decide what the
    // set-up restores, as no client asks for an activation in this test.
    writeState(R"({"active_slot": 0, "filtering_enabled": true, "gain_enabled": true, "delay_enabled": true})");
    auto h = make();
    orpc::Client st(url("st"), 5000), fc(url("fc"), 5000);
    // Set while the handler has no handle yet, so the values have to be kept and sent by the
    // set-up. Channel 1 comes first to show that the replay goes by channel and not by the order
    // of the calls.
    st.call(stimuli::kStimuliGainSet, gain_msg{1, -6.0f});
    st.call(stimuli::kStimuliGainSet, gain_msg{0, -3.0f});
    fc.call(filter_control::kMasterVolumeSet, gain_msg{-1, -20.0f});
    h->update(48000, 256, false, false);

    auto m = methods();
    const auto init = std::find(m.begin(), m.end(), "qvctl_init");
    ASSERT_NE(init, m.end());
    // The comparison covers everything sent after the init, so an extra or missing request fails
    // too, not just a wrong order.
    const std::vector<std::string> after(init + 1, m.end());
    // The filter and its gains go before the enables, so nothing is switched on ahead of its data;
    // stimuli gains and master volume close the restore. The single write means this small blob
    // fits in one chunk.
    std::vector<std::string> expected = {"qvctl_drc_load_filter", "qvctl_filter_loader_write",
                                         "qvctl_filter_loader_commit", "qvctl_output_delay_gain_set",
                                         "qvctl_drc_enable", "qvctl_delay_enable", "qvctl_gain_enable",
                                         "qvctl_sub_sampling_enable", "qvctl_stimuli_set_channel_atten", "qvctl_stimuli_set_channel_atten",
                                         "qvctl_master_gain_set"};
    EXPECT_EQ(after, expected);
    for (const char* enable : {"qvctl_drc_enable", "qvctl_delay_enable", "qvctl_gain_enable"}) {
        ASSERT_FALSE(paramsOf(enable).empty()) << enable;
        EXPECT_EQ(paramsOf(enable).back()["should_be_enabled"], true) << enable;
    }
    const auto atten = paramsOf("qvctl_stimuli_set_channel_atten");
    ASSERT_GE(atten.size(), 2u);
    EXPECT_EQ(atten[0]["channel"], 0);
    EXPECT_EQ(atten[1]["channel"], 1);
    ASSERT_FALSE(paramsOf("qvctl_master_gain_set").empty());
    EXPECT_NEAR(paramsOf("qvctl_master_gain_set").back()["gain"].get<double>(), -20.0, 1e-6);
    filter_control_state_msg state{};
    fc.call(filter_control::kFilteringStateGet, &state);
    EXPECT_EQ(state.filtering, 1);
}

TEST_F(TransferTest, OffLineStartUpTransferLogsEachPopulatedSlot) {
    storeSlot(0, slots::fiirSlot());
    storeSlot(2, slots::fiirSlot({44100, 48000}));
    // The version query fails, so the update made at start gives no handle and the transfer after
    // it runs off-line.
    setScript({{"qvctl_version", status(0x7006)}});
    daemon_["update_on_start"] = true;
    daemon_["transfer_slots_on_startup"] = true;
    auto h = make();
    EXPECT_TRUE(logged(ERROR, "Failed to transfer filter slot 0: Off-line"));
    EXPECT_TRUE(logged(ERROR, "Failed to transfer filter slot 2: Off-line"));
    int errors = 0;
    // Counts the error lines that begin with the text. The expected 2 shows that an empty slot
    // gives no line, and that slot 2 gives one although it holds two rates.
    for (const auto& r : log_.records()) errors += r.level == ERROR && r.message.rfind("Failed to transfer", 0) == 0;
    EXPECT_EQ(errors, 2);
}

TEST_F(TransferTest, StartUpTransferSendsEveryRateOfEverySlot) {
    NotificationPeer peer(url("nt"));
    storeSlot(1, slots::fiirSlot({44100, 48000}));
    auto h = make();
    // The last argument asks for the start-up transfer. Both stored rates go, in ascending order,
    // so 44100 is sent although the handler runs at 48000.
    h->update(48000, 256, false, true);
    const auto opens = paramsOf("qvctl_drc_load_filter");
    ASSERT_GE(opens.size(), 2u);
    EXPECT_EQ(opens[0]["sample_rate"], 44100);
    EXPECT_EQ(opens[1]["sample_rate"], 48000);
}

}  // namespace
}  // namespace handlertest
