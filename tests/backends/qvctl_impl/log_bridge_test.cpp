// The log bridge and the per-method time-outs, through the shared library.
#include <chrono>
#include <filesystem>

#include "ExportsFixture.h"

using nlohmann::json;
using namespace qvctltest;
using namespace std::chrono_literals;

namespace {

TEST_F(ExportsTest, LevelsAndTextsReachTheCallback) {
    restart({{"stdout_junk", "\x02not json %s%n\x03"}});
    qvctl_handle h = handle();
    ASSERT_EQ(qvctl_enable(h, true), 0);

    auto info = log().find("[StdTransportImpl]Cmd: '");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->level, 3);
    EXPECT_NE(info->text.find("', pid = "), std::string::npos);

    // The library's own level is TRACE (its section of the logging configuration).
    auto trace = log().find("[send]> {\"id\":");
    ASSERT_TRUE(trace.has_value());
    EXPECT_EQ(trace->level, 1);
    EXPECT_FALSE(trace->file.empty());
    EXPECT_GT(trace->line, 0);
    EXPECT_TRUE(log().find("[send]< {").has_value());

    auto warn = log().find("[rx]From string: '");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->level, 4);
    EXPECT_EQ(warn->text, "[rx]From string: 'not json %s%n'");

    // A time-out leaves a DEBUG line of the pending-table clean-up and an ERROR line.
    restart({{"methods", {{"qvctl_stimuli_stop", {{{"none", true}}}}}}});
    h = handle();
    EXPECT_EQ(qvctl_stimuli_stop(h), QVDSP_GENERAL_FAILURE);
    auto erased = log().find("[operator()]RPC receive map erased entry for ");
    ASSERT_TRUE(erased.has_value());
    EXPECT_EQ(erased->level, 2);
    auto error = log().find("[qvctl_stimuli_stop]");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "[qvctl_stimuli_stop]JsonRPC: Timeout calling method qvctl_stimuli_stop");
    EXPECT_EQ(error->level, 5);
    EXPECT_EQ(error->file, "");
    EXPECT_EQ(error->line, 0);

    // Shutting the engine down logs at DEBUG under the destructor's name.
    for (auto x : handles_) qvctl_destroy(x);
    handles_.clear();
    log().clear();
    qvctl_lib_terminate();
    EXPECT_TRUE(log().find("[~StdTransportImpl]Closing stdin file descriptors").has_value());
    auto exit_line = log().find("[~StdTransportImpl]Exit status = ");
    ASSERT_TRUE(exit_line.has_value());
    EXPECT_EQ(exit_line->text, "[~StdTransportImpl]Exit status = 0");
}

TEST_F(ExportsTest, SecondCallbackRedirectsAndNullIsRefused) {
    ForwardLog other;
    EXPECT_EQ(qvctl_set_log_callback(nullptr, &other), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_bc_enable(nullptr, true), QVDSP_INVALID_ARGUMENT);
    EXPECT_TRUE(log().find("[qvctl_bc_enable]Handle given is null").has_value());

    // The logging configuration is read on the first call only: without it a second
    // call still succeeds.
    const auto log_json = shared().config_dir.path() / "vantrel_log.json";
    const std::string saved = testsupport::readFile(log_json);
    std::filesystem::remove(log_json);
    ASSERT_EQ(qvctl_set_log_callback(&ForwardLog::callback, &other), 0);
    shared().config_dir.write("vantrel_log.json", saved);
    log().clear();
    EXPECT_EQ(qvctl_gain_enable(nullptr, true), QVDSP_INVALID_ARGUMENT);
    EXPECT_TRUE(other.find("[qvctl_gain_enable]Handle given is null").has_value());
    EXPECT_TRUE(log().lines().empty());
    ASSERT_EQ(qvctl_set_log_callback(&ForwardLog::callback, &shared().log), 0);
    EXPECT_EQ(qvctl_gain_enable(nullptr, true), QVDSP_INVALID_ARGUMENT);
    EXPECT_TRUE(log().find("[qvctl_gain_enable]Handle given is null").has_value());
}

TEST_F(ExportsTest, UnknownMethodIsNotImplementedAndSilent) {
    restart({{"default", {{"error", {{"code", -32601}, {"message", "Method not found"}}}}}});
    // The alloc itself is answered normally.
    engine().setScript({{"methods", {{"qvctl_alloc", {{{"result", {{"status", 0}}}}}}}},
                        {"default", {{"error", {{"code", -32601}, {"message", "Method not found"}}}}}});
    qvctl_handle h = handle();
    log().clear();
    float f = 0;
    EXPECT_EQ(qvctl_gain_get(h, 0, &f), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvctl_master_gain_get(nullptr, &f), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(log().count(5), 0);
}

TEST_F(ExportsTest, FixedAndConfiguredTimeouts) {
    // Table: "*" 5000, qvctl_init 1000.7, and 100 for qvctl_alloc, qvctl_master_gain_set
    // and qvctl_measurement_mode_set, which must not be used for those three.
    restart({{"methods",
              {{"qvctl_alloc", {{{"delay_ms", 400}, {"result", {{"status", 0}}}}}},
               {"qvctl_master_gain_set", {{{"delay_ms", 600}, {"result", {{"status", 0}}}}}},
               {"qvctl_measurement_mode_set", {{{"delay_ms", 600}, {"result", {{"status", 0}}}}}},
               {"qvctl_init", {{{"result", {{"status", 0}}}}, {{"none", true}}}}}}});
    qvctl_handle h = handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qvctl_master_gain_set(nullptr, 1.0f), 0);
    EXPECT_EQ(qvctl_measurement_mode_set(h, true), 0);
    qvdsp_io_config io{0, nullptr, 0, nullptr};
    EXPECT_EQ(qvctl_init(h, qvdsp_default_config(), &io, 48000, 48000, 256), 0);
    // Never answered: the call ends by its own time-out, which a loaded machine can only
    // make later. The table's entry is 1000 ms; 2000 ms would be the empty table's and
    // 5000 ms the "*" entry's.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qvctl_init(h, qvdsp_default_config(), &io, 48000, 48000, 256), QVDSP_GENERAL_FAILURE);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 2000ms);
    EXPECT_TRUE(log().find("[qvctl_init]JsonRPC: Timeout calling method qvctl_init").has_value());
}

}  // namespace
