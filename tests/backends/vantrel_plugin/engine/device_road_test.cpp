// The device road without the daemon: the control library starts the built engine
// ("cmd"), whose DSP-host back end talks to the stand-in host; every call goes the whole
// way and shows in the host's request log, the filter in its record.
//
// The library reads its property file once per process, so this program holds one
// road, run in order.
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/stimuli+filter_control/qvctl_impl/qvctl.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/backends/vantrel_plugin/plugins/DspHostProcess.h"
#include "tests/sim/dsp_host/HostFixtures.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using dsphost_test::fiirBlob;
using dsphost_test::readRecord;
using dsphost_test::recordFrames;
using dsphost_test::taps;
constexpr int kRate = 48000;
constexpr int kBlock = 256;

// Channel 0 of the interleaved stereo record.
std::vector<float> recordChannel0(const std::string& path) {
    const std::vector<float> samples = readRecord(path);
    std::vector<float> channel;
    for (size_t i = 0; i < samples.size(); i += 2) channel.push_back(samples[i]);
    return channel;
}

size_t countLines(const std::string& text, const std::string& line) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
    return n;
}

std::string quote(const std::string& text) { return "'" + text + "'"; }

TEST(DeviceRoad, LibraryEngineAndHostEndToEnd) {
    testsupport::TempDir dir;
    const std::string url = "ipc://" + (dir.path() / "host.ipc").string();
    const std::string record = (dir.path() / "record.f32").string();
    const std::string requests = (dir.path() / "requests.log").string();
    const std::string volume = (dir.path() / "volume").string();
    const std::string scripts = (dir.path() / "scripts").string();
    dir.write("volume", "-3\n");
    dir.write("vantrel_log.json", "{\"level\":\"WARNING\"}");
    dir.write("qvctl_impl_com.json", "{\"cmd\":\"exec " + testsupport::emulatorPrefix() + "'" + std::string(VANTREL_PLUGIN_BIN) + "'\",\"max_chunk_size\":1024}");
    dir.write("vantrel_plugin.json",
              "{\"ladspa\":{\"url\":\"" + url + "\",\"gain\":{\"get\":{\"cmd\":\"cat " + quote(volume) +
                  "\",\"regexp\":\"([-0-9.]+)\"},\"set\":{\"cmd\":\"echo ${val} > " + quote(volume) +
                  "\"},\"step\":0.5,\"min\":-20,\"max\":0,\"unit\":\"dB\"}},"
                  "\"measurement\":{\"onStart\":\"echo on >> " + quote(scripts) + "\",\"onStop\":\"echo off >> " +
                  quote(scripts) + "\"}}");
    setenv("VANTREL_CONFIG_DIR", dir.path().c_str(), 1);

    testplugin::DspHostProcess host(VANTREL_DSP_HOST_SIM_BIN, "--url " + url + " --record " + record + " --request-log " + requests);
    ASSERT_TRUE(host.listening());
    qvctl_set_config_path(dir.path().c_str());

    char version[32] = {};
    ASSERT_EQ(qvctl_version(version, sizeof version), 0);
    EXPECT_STREQ(version, "v7.6.16");

    const int32_t inputs[] = {0, 0};
    const int32_t outputs[] = {0, 1};
    const qvdsp_io_config io{2, inputs, 2, outputs};
    qvctl_handle handle = nullptr;
    ASSERT_EQ(qvctl_alloc(nullptr, &handle, qvdsp_default_config(), &io, kRate, kRate, kBlock), 0);
    ASSERT_EQ(qvctl_init(handle, qvdsp_default_config(), &io, kRate, kRate, kBlock), 0);

    // A room-correction filter in chunks of the library's size, then committed and enabled.
    const std::vector<uint8_t> blob = fiirBlob();
    qvdsp_filter_metadata metadata{};
    metadata.filter_tech = 1;
    metadata.filter_id = 1;
    metadata.size = blob.size();
    metadata.ignore_cache = true;
    metadata.sample_rate = kRate;
    metadata.sub_sampling_factor = 1;
    qvctl_filter_loader loader = nullptr;
    ASSERT_EQ(qvctl_drc_load_filter(handle, &loader, &metadata), 0);
    size_t sent = 0;
    int status = QVDSP_LOAD_MORE;
    size_t writes = 0;
    while (status == QVDSP_LOAD_MORE && sent < blob.size()) {
        int written = 0;
        status = qvctl_filter_loader_write(loader, blob.data() + sent, static_cast<int>(blob.size() - sent), &written);
        ASSERT_GT(written, 0);
        sent += static_cast<size_t>(written);
        ++writes;
    }
    ASSERT_EQ(status, QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(sent, blob.size());
    EXPECT_EQ(writes, (blob.size() + 1023) / 1024);
    ASSERT_EQ(qvctl_filter_loader_commit(loader), 0);
    const size_t enabledAt = recordFrames(record);
    ASSERT_EQ(qvctl_drc_enable(handle, true), 0);

    // The host plays an impulse a second: once filtered, the taps follow it.
    const float gain = qvdsp_default_config()->dsp_gain;
    const float second = taps(0)[1] * gain;
    bool filtered = false;
    for (const auto end = Clock::now() + std::chrono::seconds(30); !filtered && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<float> channel = recordChannel0(record);
        for (size_t f = enabledAt; f + 1 < channel.size() && !filtered; ++f) {
            filtered = std::fabs(channel[f + 1] - second) < 1e-5f && std::fabs(channel[f] - taps(0)[0] * gain) < 1e-5f;
        }
    }
    EXPECT_TRUE(filtered) << "no filtered impulse in the record";

    const int32_t channels[] = {0};
    EXPECT_EQ(qvctl_stimuli_start(handle, nullptr, nullptr, channels, 1), 0);
    EXPECT_EQ(qvctl_stimuli_stop(handle), 0);

    // The master gain runs the configured commands in the engine.
    float value = 0.0f;
    EXPECT_EQ(qvctl_master_gain_get(nullptr, &value), 0);
    EXPECT_EQ(value, -3.0f);
    EXPECT_EQ(qvctl_master_gain_set(nullptr, -6.5f), 0);
    EXPECT_EQ(testsupport::readFile(volume), "-6.500000\n");
    qvdsp_gain_range range{};
    EXPECT_EQ(qvctl_master_gain_range_get(nullptr, &range), 0);
    EXPECT_EQ(range.min, -20.0f);
    EXPECT_STREQ(range.units, "dB");

    EXPECT_EQ(qvctl_measurement_mode_set(nullptr, true), 0);
    EXPECT_EQ(qvctl_measurement_mode_set(nullptr, false), 0);
    // The start script gets the channel count of qvctl_init and the rate.
    EXPECT_EQ(testsupport::readFile(scripts), "on 2 48000\noff\n");

    const std::string log = testsupport::readFile(requests);
    for (const char* method : {"qvctl_version", "qvctl_alloc", "qvctl_init", "qvctl_drc_load_filter",
                               "qvctl_filter_loader_commit", "qvctl_drc_enable", "qvctl_stimuli_start",
                               "qvctl_stimuli_stop"}) {
        EXPECT_EQ(countLines(log, method), 1u) << method << "\n" << log;
    }
    // One request per chunk of the library's size, with the decoded size logged.
    EXPECT_EQ(countLines(log, "qvctl_filter_loader_write 1024"), writes - 1) << log;
    EXPECT_EQ(countLines(log, "qvctl_filter_loader_write " + std::to_string(blob.size() - 1024 * (writes - 1))), 1u)
        << log;
    EXPECT_EQ(countLines(log, "qvctl_measurement_mode_set"), 2u) << log;
    // Answered by the engine itself.
    EXPECT_EQ(countLines(log, "qvctl_master_gain_set"), 0u) << log;
    EXPECT_EQ(countLines(log, "qvctl_master_gain_get"), 0u) << log;

    // Without the host: off-line, and the configuration queries still answer.
    host.stop();
    EXPECT_EQ(qvctl_version(version, sizeof version), 0x7006);
    int sections = 0;
    EXPECT_EQ(qvctl_get_number_of_sections(qvdsp_default_config(), &sections), 0);
    EXPECT_GT(sections, 0);
    qvdsp_channel_config_info info{};
    EXPECT_EQ(qvctl_get_channel_config_info(&io, &info), 0);
    qvdsp_section_info section{};
    EXPECT_EQ(qvctl_get_section_info(0, qvdsp_default_config(), &io, &section), 0);

    qvctl_destroy(handle);
    qvctl_lib_terminate();
}

}  // namespace
