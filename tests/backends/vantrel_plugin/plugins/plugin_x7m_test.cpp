/*
 * Runs plugin_x7m against a fake request node, an event FIFO and a stub daemon, so no device is
 * needed. Requests travel from the back end through the installed node seam to the fake, which
 * records their texts in order; the tests compare those texts with the expected sequence. Events
 * take the other way: records written to the FIFO reach the back end's reader, and a valid
 * streaming start is forwarded to the daemon's endpoint. The fixture must install the seam and
 * fill in the endpoints before make() builds a back end, because construction already sends
 * requests. Scripted steps replace the fake's normal answers to provoke refusals, silence and
 * delays.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_x7m.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nlohmann/json.hpp>

#include "orpc/Messages.h"
#include "orpc/Protocol.h"
#include "orpc/Server.h"
#include "sim/x7m_node/EventFifo.h"
#include "sim/x7m_node/FakeRequestNode.h"
#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"
#include "tests/support/Failure.h"
#include "tests/support/TempDir.h"

namespace {

using x7m::sim::FakeRequestNode;
using Step = FakeRequestNode::Step;
using Call = FakeRequestNode::Call;
using testplugin::LogCapture;
using testsupport::failure;
using namespace std::chrono_literals;

const std::string kDsp = "pipeline0/qvdsp_x7m.elt/qvdsp0";
const std::string kPipeline = "pipeline0/pipeline.elt/0/";
const std::string kVolume = "pipeline0/volume.elt/0";

// Builds a scripted answer for requests that begin with the match text, so a step for "PUT
// .../dispatch=" also catches "PUT .../dispatch=x". The times argument lets one step cover a whole
// series of retries.
Step step(const std::string& match, const std::string& answer, unsigned times = 1) {
    Step s;
    s.match = match;
    s.answer = answer;
    s.times = times;
    return s;
}

class X7mBackend : public ::testing::Test {
protected:
    X7mBackend() {
        FakeRequestNode::Settings s;
        // The request text goes into the answer without quotes, so a dispatched {} comes back as
        // {"echo":{}}.
        s.dispatch = [](const std::string& text) { return "{\"echo\":" + text + "}"; };
        node = std::make_shared<FakeRequestNode>(s);
        // From here on node I/O goes to the fake; this has to be in place before a test calls
        // make().
        seam = std::make_unique<x7m::ScopedNodeIo>(node);
        endpoints.eventNode = fifo.path();
        endpoints.daemonUrl = "ipc://" + (dir.path() / "cli" / "qvctl_cli.ipc").string();
    }

    // Tests may change this before make(), which serialises it anew for each back end; a back end
    // already built does not see later changes.
    nlohmann::json config = {{"pppDevice", FakeRequestNode::Settings{}.path}, {"restUrlVolume", kVolume}};
    std::unique_ptr<plugin::plugin_x7m> make() {
        return std::make_unique<plugin::plugin_x7m>(properties::createFromString(config.dump()), endpoints);
    }
    // The requests since the back end was built.
    std::vector<FakeRequestNode::Request> since(size_t first) {
        // The argument is the request count noted earlier, so it can't exceed the present size.
        // With 2 start-up requests noted and 7 recorded now, the result is the last 5.
        auto all = node->requests();
        return std::vector<FakeRequestNode::Request>(all.begin() + static_cast<long>(first), all.end());
    }
    std::vector<std::string> texts(const std::vector<FakeRequestNode::Request>& requests) {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.bytes);
        return out;
    }

    testsupport::TempDir dir;
    x7m::sim::EventFifo fifo;
    std::shared_ptr<FakeRequestNode> node;
    std::unique_ptr<x7m::ScopedNodeIo> seam;
    plugin::X7mEndpoints endpoints;
};

// With the fake's normal answers the first attempt of each probe succeeds, so the log must not
// mention a second one.
TEST_F(X7mBackend, StartUpProbesAndLogsTheSource) {
    LogCapture log(orvan::log::DEBUG);
    auto backend = make();
    EXPECT_TRUE(log.sink.has("DEBUG Trying to connect to Xenomeric plugin (attempt 1/10)"));
    EXPECT_FALSE(log.sink.has("DEBUG Trying to connect to Xenomeric plugin (attempt 2/10)"));
    EXPECT_TRUE(log.sink.has("INFO Connected to Xenomeric plugin"));
    EXPECT_TRUE(log.sink.has("DEBUG Trying to get source device from Xenomeric plugin (attempt 1/10)"));
    EXPECT_TRUE(log.sink.has("INFO Xenomeric source device: spdif-input"));
    // Comparing the full list also proves that start-up sends nothing else, such as a gain
    // request.
    EXPECT_EQ(texts(node->requests()),
              (std::vector<std::string>{"GET " + kDsp + "/loglevel", "GET " + kPipeline + "src_device"}));
    EXPECT_TRUE(backend->hasMasterGain());
}

TEST_F(X7mBackend, StartUpGoesOnWithoutAnAnsweringPlugin) {
    LogCapture log(orvan::log::DEBUG);
    // Both answers arrive but are not acceptable, so each uses up one attempt. Ten uses per step
    // cover every attempt of its probe, which gives the 20 requests counted at the end.
    node->script(step("GET " + kDsp + "/loglevel", "error", 10));
    node->script(step("GET " + kPipeline + "src_device", "what?", 10));
    const auto start = std::chrono::steady_clock::now();
    auto backend = make();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Ten attempts have nine gaps between them: 9 * 50 ms = 450 ms for a round and 900 ms for
    // both, hence the lower bound.
    EXPECT_GE(elapsed, 900ms);  // two rounds of ten attempts 50 ms apart
    EXPECT_LT(elapsed, 3000ms);
    EXPECT_TRUE(log.sink.has("DEBUG Trying to connect to Xenomeric plugin (attempt 10/10)"));
    EXPECT_TRUE(log.sink.has("WARNING Failed to connect to Xenomeric plugin"));
    EXPECT_FALSE(log.sink.has("INFO Connected to Xenomeric plugin"));
    EXPECT_TRUE(log.sink.has("INFO Xenomeric source device: unknown"));
    EXPECT_EQ(node->requests().size(), 20u);
}

TEST_F(X7mBackend, StartUpFailures) {
    // The number at the end of the message is the errno value; ENOENT is 2.
    node->failNext(Call::Open, ENOENT);
    EXPECT_EQ(failure([&] { make(); }), "Failed to connect to PPP device: 2");
    Step silent;
    silent.match = "GET " + kDsp + "/loglevel";
    // Silence is handled differently from a wrong answer: the read timeout leaves the constructor
    // as an exception instead of counting as a failed attempt.
    silent.noAnswer = true;
    node->script(silent);
    EXPECT_EQ(failure([&] { make(); }), "read timeout");
    for (const char* key : {"pppDevice", "restUrlVolume"}) {
        // Each key is removed alone and then put back, so the second pass fails for its own key
        // and not for the first one.
        auto saved = config;
        config.erase(key);
        // A result of 0 from rfind with start position 0 means "begins with"; the rest of the
        // message is left open.
        EXPECT_EQ(failure([&] { make(); }).rfind(std::string("Setting '") + key + "' not found in", 0), 0u) << key;
        config = saved;
    }
    // The request node works again at this point, so the failure can only come from opening the
    // event node.
    endpoints.eventNode = (dir.path() / "no-event-node").string();
    EXPECT_EQ(failure([&] { make(); }), "Failed to connect to device '" + endpoints.eventNode + "': 2");
}

TEST_F(X7mBackend, DispatchIsAPutOfTheRequestText) {
    auto backend = make();
    const size_t first = node->requests().size();
    const std::string request = R"({"id":1,"jsonrpc":"2.0","method":"qvctl_version"})";
    EXPECT_EQ(backend->dispatchMessage(request.data(), request.size()), "{\"echo\":" + request + "}");
    // An empty request is sent as {}, so the node still gets a JSON value after the equals sign.
    EXPECT_EQ(backend->dispatchMessage("", 0), "{\"echo\":{}}");
    // The blank in front and the newline at the end must survive: dispatchMessage hands the answer
    // on untrimmed, and it does not check that it is JSON.
    node->script(step("PUT " + kDsp + "/dispatch=", " raw answer \n"));
    EXPECT_EQ(backend->dispatchMessage("x", 1), " raw answer \n");
    EXPECT_EQ(texts(since(first)), (std::vector<std::string>{"PUT " + kDsp + "/dispatch=" + request,
                                                             "PUT " + kDsp + "/dispatch={}",
                                                             "PUT " + kDsp + "/dispatch=x"}));
}

TEST_F(X7mBackend, MeasurementModeSwitchesTheSourceOnOneConnection) {
    auto backend = make();
    size_t first = node->requests().size();
    // A real switch reads the source twice, then stops the pipeline, changes the source and starts
    // it again. When the wanted source is already selected, only the first read is sent, which is
    // why the later calls in this test count a single request.
    const std::vector<std::string> to_alsa = {"GET " + kPipeline + "src_device", "GET " + kPipeline + "src_device",
                                              "PUT " + kPipeline + "state=NULL",
                                              "PUT " + kPipeline + "src_device=alsa-input",
                                              "PUT " + kPipeline + "state=PLAYING"};
    backend->setMeasurementMode(true);
    auto on = since(first);
    EXPECT_EQ(texts(on), to_alsa);
    // One connection with the lock held for all five requests means that no other client can get a
    // request in between stop and start.
    for (const auto& r : on) {
        EXPECT_EQ(r.connection, on.front().connection);
        EXPECT_TRUE(r.locked);
    }
    EXPECT_EQ(node->source(), "alsa-input");
    EXPECT_EQ(node->pipelineState(), "PLAYING");

    // Twice on: the second finds "alsa-input" and keeps the first saved source.
    first = node->requests().size();
    backend->setMeasurementMode(true);
    EXPECT_EQ(texts(since(first)), (std::vector<std::string>{"GET " + kPipeline + "src_device"}));

    first = node->requests().size();
    backend->setMeasurementMode(false);
    auto back = texts(since(first));
    // Switching back has the same five steps, so index 3 is again the source change, now to the
    // source saved by the first call.
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[3], "PUT " + kPipeline + "src_device=spdif-input");
    EXPECT_EQ(node->source(), "spdif-input");

    // Off again: the saved source is kept and already selected.
    first = node->requests().size();
    backend->setMeasurementMode(false);
    EXPECT_EQ(since(first).size(), 1u);
}

TEST_F(X7mBackend, MeasurementModeOffWithoutOnAndDisabledSwitching) {
    {
        auto backend = make();
        const size_t first = node->requests().size();
        // No source has been saved yet, so there is nothing to return to: the source is read once
        // and the pipeline is left alone.
        backend->setMeasurementMode(false);
        EXPECT_EQ(texts(since(first)), (std::vector<std::string>{"GET " + kPipeline + "src_device"}));
    }
    // With switching disabled neither call sends a request, not even the read of the current
    // source.
    config["setSrcDevice"] = false;
    LogCapture log(orvan::log::DEBUG);
    auto backend = make();
    const size_t first = node->requests().size();
    backend->setMeasurementMode(true);
    backend->setMeasurementMode(false);
    EXPECT_TRUE(since(first).empty());
    EXPECT_TRUE(log.sink.has("DEBUG Setting src_device is disabled"));
}

TEST_F(X7mBackend, AFailedSwitchStartsThePipelineAgain) {
    auto backend = make();
    const std::string restart = "PUT " + kPipeline + "state=PLAYING";

    // The step is used up by one request, so later source changes get the fake's normal answer
    // again.
    node->script(step("PUT " + kPipeline + "src_device=", "busy"));
    size_t first = node->requests().size();
    EXPECT_EQ(failure([&] { backend->setMeasurementMode(true); }), "Failed to set source device: busy");
    auto sent = texts(since(first));
    // Two reads, the stop, the refused source change and then the restart make five. The restart
    // must come although the switch has failed, or the pipeline would stay stopped; the caller
    // still gets the original error.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[2], "PUT " + kPipeline + "state=NULL");
    EXPECT_EQ(sent[4], restart);
    EXPECT_EQ(node->pipelineState(), "PLAYING");
    EXPECT_EQ(node->source(), "spdif-input");

    // A refused stop changes nothing and needs no restart.
    node->script(step("PUT " + kPipeline + "state=NULL", "no"));
    first = node->requests().size();
    EXPECT_EQ(failure([&] { backend->setMeasurementMode(true); }), "Failed to stop pipeline: no");
    // Two reads and the refused stop; the count shows that neither a source change nor a start
    // follows.
    EXPECT_EQ(since(first).size(), 3u);

    // Only the first start is refused. The back end tries once more, and that second start
    // succeeds, yet the call still reports the first refusal.
    node->script(step(restart, "busy"));
    first = node->requests().size();
    EXPECT_EQ(failure([&] { backend->setMeasurementMode(true); }), "Failed to start pipeline: busy");
    sent = texts(since(first));
    // The five requests of a switch plus the repeated start. The source had been changed before
    // the refusal and is not put back, so it ends as "alsa-input".
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4], restart);
    EXPECT_EQ(sent[5], restart);
    EXPECT_EQ(node->pipelineState(), "PLAYING");
    EXPECT_EQ(node->source(), "alsa-input");
}

TEST_F(X7mBackend, MeasurementModeHoldsTheLockAcrossTheSwitch) {
    auto backend = make();
    Step slow;
    slow.match = "PUT " + kPipeline + "state=NULL";
    slow.answer = "OK";
    // Keeps the stop request pending long enough for the second thread to reach the lock while the
    // switch is still in progress.
    slow.delay = 300ms;
    node->script(slow);
    const size_t first = node->requests().size();
    std::thread measurement([&] { backend->setMeasurementMode(true); });
    // The third request is the slow stop, after two reads. Waiting for it ensures that the switch
    // already holds the lock when the other thread starts.
    ASSERT_TRUE(node->waitForRequests(first + 3));
    std::thread other([&] {
        // The lock is taken in the constructor, so this thread blocks here and not in request().
        x7m::Com com(FakeRequestNode::Settings{}.path);
        com.request(x7m::GET, kVolume, "gain");
    });
    // The other connection waits for the lock while the switch is under way.
    EXPECT_TRUE(node->waitForLockWaiters(1));
    measurement.join();
    other.join();
    const auto sent = texts(since(first));
    // Five requests of the switch and one from the other thread. The gain request in last place
    // proves that it did not slip in between stop and start.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4], "PUT " + kPipeline + "state=PLAYING");
    EXPECT_EQ(sent[5], "GET " + kVolume + "/gain");
}

TEST_F(X7mBackend, MasterGainInDecibels) {
    LogCapture log(orvan::log::ERROR);
    auto backend = make();
    const auto range = backend->getMasterGainRange();
    EXPECT_EQ(range.min, -50.0f);
    EXPECT_EQ(range.max, 0.0f);
    EXPECT_EQ(range.step, 1.0f);
    EXPECT_EQ(range.units, "dB");
    // Decibels become a linear factor on the way out: 10^(-6/20) = 0.501187, which is the text the
    // node receives.
    backend->setMasterGain(-6.0f);
    ASSERT_FALSE(node->requestTexts().empty());
    EXPECT_EQ(node->requestTexts().back(), "PUT " + kVolume + "/gain=0.501187");
    EXPECT_EQ(node->gain(), "0.501187");
    // The way back strips "gain=" and takes the logarithm: 20 * log10(0.5) = -6.0206 dB.
    node->script(step("GET " + kVolume + "/gain", "gain=0.5"));
    EXPECT_NEAR(backend->getMasterGain(), -6.0206f, 1e-4);
    node->script(step("PUT " + kVolume + "/gain=", "refused"));
    // A refused gain is both thrown to the caller and logged as an error; the log is checked at
    // the end of the test.
    EXPECT_EQ(failure([&] { backend->setMasterGain(0); }), "Failed: refused");
    node->script(step("GET " + kVolume + "/gain", "error"));
    EXPECT_EQ(failure([&] { backend->getMasterGain(); }), "Failed: error");
    // The prefix is right but the value is no number, so the exception of std::stof comes through
    // unchanged, with "stof" as its text.
    node->script(step("GET " + kVolume + "/gain", "gain=loud"));
    EXPECT_EQ(failure([&] { backend->getMasterGain(); }), "stof");
    EXPECT_TRUE(log.sink.has("ERROR Failed: refused"));
    EXPECT_TRUE(log.sink.has("ERROR Failed: error"));
}

// The control daemon's command-line endpoint, recording each update.
class DaemonStub {
public:
    // The handler is registered before the server starts, so a request can't arrive while it is
    // still missing.
    explicit DaemonStub(const std::string& url) : server_(url) {
        server_.setHandlerWithArg<vantrel_qvctl_cli::do_update_data>(
            "cli_do_update", [this](const vantrel_qvctl_cli::do_update_data& update) {
                // The handler runs on a thread of the server while the test reads the list, so
                // each access takes the lock.
                std::lock_guard<std::mutex> lock(mutex_);
                updates_.push_back(update);
                changed_.notify_all();
            });
        server_.startServer();
    }
    // A handler still running finishes before the members go.
    ~DaemonStub() { server_.stop(); }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return updates_.size();
    }
    // Returns after 5 s at the latest with whatever has arrived, possibly fewer than asked for, so
    // callers check the size before they index. The result is a copy made under the lock.
    std::vector<vantrel_qvctl_cli::do_update_data> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return updates_.size() >= count; });
        return updates_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<vantrel_qvctl_cli::do_update_data> updates_;
    // Declared last, so it is built after the mutex, condition variable and list that its handler
    // uses, and destroyed before them.
    orpc::Server server_;
};

TEST_F(X7mBackend, StreamingStartReachesTheDaemon) {
    // Pins the tags computed from the method name and from the type name of its argument, so a
    // rename or a change to the tag function fails here.
    EXPECT_EQ(orpc_tag("cli_do_update"), 0x936C6351u);
    EXPECT_EQ(orpc_tag(orpc::typeName<vantrel_qvctl_cli::do_update_data>().c_str()), 0x5DC80543u);
    LogCapture log(orvan::log::DEBUG);
    // Created before the back end, so it is listening when the first event is read, and destroyed
    // after it.
    DaemonStub daemon(endpoints.daemonUrl);
    auto backend = make();
    // Records the back end only logs, then one that it passes on: the reader goes on.
    fifo.writeRecords({"qvdsp start=[44100,256]", "garbage", "other a=b", "volume level=10", "qvdsp stop=x",
                       "qvdsp pause=1", "qvdsp start={\"fs\":\"44100\",\"block\":256}",
                       "qvdsp start={\"fs\":44100,\"block\":256}"});
    // Records are handled in order and the valid one is last, so once its update is here the log
    // lines of the earlier records have been written.
    const auto updates = daemon.waitFor(1);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].sample_rate, 44100);
    EXPECT_EQ(updates[0].block_size, 256);
    EXPECT_EQ(updates[0].force_update, 1);
    EXPECT_EQ(updates[0].reinit, 0);
    EXPECT_TRUE(log.sink.has("WARNING Could not parse ZQ message: garbage"));
    EXPECT_TRUE(log.sink.has("DEBUG Cannot find mapping for event key: other"));
    EXPECT_TRUE(log.sink.has("DEBUG Got volume event: level=10"));
    EXPECT_TRUE(log.sink.has("DEBUG Streaming stopped"));
    EXPECT_TRUE(log.sink.has("DEBUG Cannot handle event: pause=1"));
    EXPECT_TRUE(log.sink.has("DEBUG Sending message to vantrel_qvctl, sample_rate=44100"));
    // One from the start record whose JSON is an array, one from the record whose "fs" is a
    // string. Neither reaches the daemon, which is why exactly one update is expected.
    EXPECT_EQ(log.sink.count("WARNING [json.exception.type_error"), 2u);
}

TEST_F(X7mBackend, UnreachableDaemonsOnlyLeaveWarnings) {
    LogCapture log(orvan::log::WARNING);
    const std::string start = "qvdsp start={\"fs\":48000,\"block\":128}";
    // Called directly instead of through the FIFO, so the event is handled on this thread and its
    // warnings are in the log on return. Nothing listens at the URL yet.
    plugin::handle_zq_event(start, endpoints);
    EXPECT_EQ(log.sink.count("WARNING Failed to connect to " + endpoints.daemonUrl), 1u);

    {
        // A daemon that takes the request and never answers. A bare socket, so no
        // handler holds a thread of the messaging library meanwhile.
        std::filesystem::create_directories(dir.path() / "cli");
        // Access for the owner alone is needed for the endpoint to be dialled at all; the last
        // part of this test shows the refusal for an open directory.
        std::filesystem::permissions(dir.path() / "cli", std::filesystem::perms::owner_all);
        nng_socket silent;
        ASSERT_EQ(nng_rep0_open(&silent), 0);
        ASSERT_EQ(nng_listen(silent, endpoints.daemonUrl.c_str(), nullptr, 0), 0);
        // Drops the warning of the first part, so the size check below counts only this call.
        log.sink.clear();
        const auto begin = std::chrono::steady_clock::now();
        plugin::handle_zq_event(start, endpoints);
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        // Frees the URL, which the stub daemon below listens on again.
        nng_close(silent);
        // The call waits about a second for the reply and then gives up with one warning; it
        // doesn't throw and doesn't block the event reader for longer.
        EXPECT_GE(elapsed, 900ms);
        EXPECT_LT(elapsed, 2000ms);
        ASSERT_EQ(log.sink.lines().size(), 1u);
        EXPECT_NE(log.sink.lines()[0].find("RPC_TIMEOUT"), std::string::npos) << log.sink.lines()[0];
    }

    // An endpoint in a directory anyone may write is not dialled.
    DaemonStub daemon(endpoints.daemonUrl);
    // The mode is changed while the daemon is already listening. A reachable daemon would accept
    // the update, so the refusal and the count of 0 come from the directory's mode alone.
    ASSERT_EQ(::chmod((dir.path() / "cli").c_str(), 0777), 0);
    log.sink.clear();
    plugin::handle_zq_event(start, endpoints);
    ASSERT_EQ(log.sink.lines().size(), 1u);
    EXPECT_EQ(log.sink.lines()[0].rfind("WARNING Failed to connect to " + endpoints.daemonUrl + ": Untrusted", 0), 0u)
        << log.sink.lines()[0];
    EXPECT_EQ(daemon.count(), 0u);
}

}  // namespace
