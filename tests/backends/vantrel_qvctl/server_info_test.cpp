// The device description built from vantrel.json fixtures: one pass per case, with its
// lists, derived fields, paths, endpoints, stimulus descriptions, calibration files and
// device identifier.
#include "common/ServerInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "common/log/Log.h"
#include "tests/support/Interrupt.h"
#include "tests/support/TempDir.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test edits the JSON from base(), lets make() write it as vantrel.json in a temporary
// directory and builds a ServerInfo from it. Building runs the description pass, so a rejected
// configuration surfaces as an exception from the constructor, while problems with the device
// identifier surface later, from getDeviceInfo(). The tests then compare the getters, the files
// left on disk and the log lines caught by the sink. Tests that call refresh() rewrite the same
// vantrel.json after building, because that is the file the description came from.
class Capture : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override {
        // log() and has() take the same mutex, so a line logged from another thread cannot grow
        // the vector while it is being searched.
        std::lock_guard<std::mutex> lock(m);
        lines.push_back({e.level, e.message});
    }
    bool has(int level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& [l, t] : lines)
            if (l == level && t == text) return true;
        return false;
    }
    std::mutex m;
    std::vector<std::pair<int, std::string>> lines;
};

class ServerInfoTest : public ::testing::Test {
protected:
    // The log level is shared by the whole process, so it is saved here and put back in TearDown;
    // otherwise later tests would inherit DEBUG.
    void SetUp() override {
        saved_ = orvan::log::getLevel();
        orvan::log::setLevel(orvan::log::DEBUG);
    }
    void TearDown() override { orvan::log::setLevel(saved_); }

    // Several expected values rest on these numbers. Three speakers give the valid indices 0 to 2,
    // so 3 is the first one out of range; two full-range speakers and one subwoofer give the
    // system name "2.1"; the seed "abc" fixes the identifier.
    json base() const {
        return {{"deviceInfo",
                 {{"manufacturer", "Acme"}, {"model_name", "X1"}, {"speaker_alignment_info", json::object()},
                  {"uuid", {{"seed_value", "abc"}}}}},
                {"speakerInfo",
                 {{{"name", "L"}, {"type", "FULLRANGE_SPEAKER"}},
                  {{"name", "R"}, {"type", "FULLRANGE_SPEAKER"}},
                  {{"name", "S"}, {"type", "SUBWOOFER_SPEAKER"}}}},
                {"topology",
                 {{"fiirInfo", {{{"variant", 0}, {"samplerate", 48000}}}},
                  {"filterStorePath", (dir_.path() / "store").string()}}},
                {"backends", json::object()}};
    }
    // Each call overwrites the same vantrel.json and replaces props_, so a ServerInfo built
    // earlier in the test then has the newer content behind its path.
    std::shared_ptr<ServerInfo> make(const json& j) {
        const auto path = dir_.write("vantrel.json", j.dump(2));
        props_ = properties::createFromPath(path.string());
        return std::make_shared<ServerInfo>(props_);
    }
    // The pass's error text, empty when it succeeds.
    std::string passError(const json& j) {
        try {
            // The object is dropped at once; what counts is whether building it throws.
            make(j);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // The identifier is worked out on demand, so a configuration whose command fails still passes
    // make() and throws only here.
    std::string identifierError(std::shared_ptr<ServerInfo> info) {
        try {
            info->getDeviceInfo();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    int saved_ = 0;
    // gtest builds a new fixture for each test, so neither files nor captured log lines carry over
    // from one test to the next.
    testsupport::TempDir dir_;
    std::shared_ptr<properties::Props> props_;
    orvan::log::RegisteredSink<Capture> sink_;
};

TEST_F(ServerInfoTest, DescriptionPassTable) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string error;  // empty: the pass succeeds
    };
    const std::vector<Case> cases = {
        {"base", [](json&) {}, ""},
        {"notification false", [](json& j) { j["backends"]["notification"] = false; },
         "URL 'notification' must be defined true (if bool)"},
        {"stimuli a number", [](json& j) { j["backends"]["stimuli"] = 5; }, "URL 'stimuli' must be either bool or string"},
        {"capture false", [](json& j) { j["backends"]["capture"] = false; }, ""},
        {"no topology", [](json& j) { j.erase("topology"); }, "*"},
        {"no backends", [](json& j) { j.erase("backends"); }, "*"},
        {"no deviceInfo", [](json& j) { j.erase("deviceInfo"); }, "*"},
        {"no alignment info", [](json& j) { j["deviceInfo"].erase("speaker_alignment_info"); },
         "Speaker alignment info is missing in deviceInfo"},
        {"no speakerInfo", [](json& j) { j.erase("speakerInfo"); }, "*"},
        {"bad speaker", [](json& j) { j["speakerInfo"][2]["group_id"] = "x"; }, "speakerInfo: *"},
        {"bad deviceInfo", [](json& j) { j["deviceInfo"]["num_speakers"] = "x"; }, "deviceInfo: *"},
        {"no filter info", [](json& j) { j["topology"].erase("fiirInfo"); }, "No filter info found"},
        {"mrfir without resamplers", [](json& j) {
             // With fiirInfo gone, mrfirInfo is the only filter list, and it is refused because no
             // resampleInfo comes with it.
             j["topology"].erase("fiirInfo");
             j["topology"]["mrfirInfo"] = {{{"variant", 0}, {"samplerate", 48000}}};
         }, "*"},
        {"empty mrfir, broken resamplers", [](json& j) {
             // fiirInfo is still there to satisfy the need for filter info. The malformed
             // resampleInfo causes no error because the mrfirInfo list is empty.
             j["topology"]["mrfirInfo"] = json::array();
             j["topology"]["resampleInfo"] = 5;
         }, ""},
        {"duplicate variants", [](json& j) {
             j["topology"]["drfirInfo"] = {{{"variant", 1}}, {{"variant", 1}}};
         }, "collection has duplicate variants"},
        {"section without disposition", [](json& j) { j["topology"]["sections"] = {{{"section_index", 0}}}; },
         "Invalid type for 'sections'"},
        {"input reference", [](json& j) {
             // Three inputs have indices 0 to 2, so 3 is one past the end. The next case makes the
             // same reference with no inputInfo at all and passes: the range is checked only when
             // inputs are declared.
             j["inputInfo"] = {json::object(), json::object(), json::object()};
             j["speakerInfo"][0]["associated_input"] = {{"i", 3}};
         }, "Invalid configuration: speaker index 0 has associated input index 3, but only 3 inputs are declared"},
        {"input reference without inputs", [](json& j) { j["speakerInfo"][0]["associated_input"] = {{"i", 3}}; }, ""},
        {"phase correction index", [](json& j) {
             // Covers the lower bound, -1. This case spells the key speakerLimitations and the
             // following ones speaker_limitations; both spellings are read, and the messages use
             // the first.
             j["deviceInfo"]["speakerLimitations"] = {{"phase_correction_disabled", {{"speaker_indices", {-1}}}}};
         }, "Invalid configuration: deviceInfo/speakerLimitations/phase_correction_disabled contains speaker index -1, "
            "but speakerInfo only has 3 entries."},
        {"group without timing reference", [](json& j) {
             // The keys of speaker_roles are speaker indices written as strings. Speaker 0 is
             // valid, so the missing timing reference is the only thing wrong.
             j["deviceInfo"]["speaker_limitations"] = {{"colocation_groups", {{{"speaker_roles", {{"0", "NON_TIMING_REFERENCE"}}}}}}};
         }, "Invalid configuration: deviceInfo/speakerLimitations/colocation_group entry 0 does not have any speakers "
            "with the timing reference role."},
        {"speaker in two groups", [](json& j) {
             // Both groups have a timing reference, which leaves the shared speaker 2 as the only
             // conflict. The message blames the later entry, 1, and names group 0 as the one that
             // already holds the speaker.
             j["deviceInfo"]["speaker_limitations"] = {
                 {"colocation_groups",
                  {{{"speaker_roles", {{"2", "TIMING_REFERENCE"}}}}, {{"speaker_roles", {{"2", "TIMING_REFERENCE"}}}}}}};
         }, "Invalid configuration: deviceInfo/speakerLimitations/colocation_group entry 1 contains speaker index 2, "
            "but that speaker was already added to colocation group 0."},
        {"group index out of range", [](json& j) {
             j["deviceInfo"]["speaker_limitations"] = {{"colocation_groups", {{{"speaker_roles", {{"3", "TIMING_REFERENCE"}}}}}}};
         }, "Invalid configuration: deviceInfo/speakerLimitations/colocation_group entry 0 contains speaker index 3, "
            "but speakerInfo only has 3 entries."},
        {"path ending in a slash", [this](json& j) {
             // The trailing slash leaves the path without a file name. The message quotes the path
             // as configured, slash included.
             j["topology"]["filterStateFilePath"] = (dir_.path() / "states").string() + "/";
         }, "Filter state file '" + (dir_.path() / "states").string() + "/' doesn't seem to be a file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh base(), so edits do not add up across the table.
        json j = base();
        c.edit(j);
        const std::string err = passError(j);
        // The order of these tests matters. back() must not be called on an empty string, and a
        // lone "*" has to be handled before the prefix branch, where it would become an empty
        // prefix that matches even a pass without an error.
        if (c.error.empty()) {
            EXPECT_EQ(err, "");
        } else if (c.error == "*") {
            EXPECT_NE(err, "");
        } else if (c.error.back() == '*') {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: "speakerInfo: *" accepts any message that begins with "speakerInfo: ".
            EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err;
        } else {
            EXPECT_EQ(err, c.error);
        }
    }
}

TEST_F(ServerInfoTest, EndpointsGainAndStimuli) {
    // With an empty backends object, filter control, stimuli and notification get default
    // endpoints, while capture and playback stay empty. Without streamingInfo the stimulus
    // descriptions keep a sample rate of 0.
    auto info = make(base());
    EXPECT_EQ(info->getFilterControlUrl(), "ipc:///tmp/orvan/vantrel/filter_control.ipc");
    EXPECT_EQ(info->getStimuliUrl(), "ipc:///tmp/orvan/vantrel/stimuli.ipc");
    EXPECT_EQ(info->getNotificationUrl(), "ipc:///tmp/orvan/vantrel/notification.ipc");
    EXPECT_EQ(info->getCaptureUrl(), "");
    EXPECT_EQ(info->getPlaybackUrl(), "");
    EXPECT_EQ(info->getStartupMasterGain(), -12.5f);
    EXPECT_FALSE(info->getSpeakerGainLimits().has_value());
    EXPECT_EQ(info->getLogSweeps().at(0).samplerate(), 0.0f);
    EXPECT_EQ(info->getPinkNoises().at(0).samplerate(), 0.0f);

    json j = base();
    // The value true selects the default endpoint, as for capture below, and a string is taken as
    // the endpoint itself, as for stimuli.
    j["backends"] = {{"filter_control", true}, {"stimuli", "ipc:///tmp/x.ipc"}, {"capture", true}};
    j["streamingInfo"] = {{"samplerate", 48000}};
    j["gainLimits"] = {{"speaker", {{"min_value", -10}, {"max_value", 5}}}};
    j["scripts"] = {{"start", "/bin/start.sh"}};
    // Numbers are held within -20 to 0: -30 becomes -20, 3 becomes 0 and -3 stays. A value that is
    // not a number falls back to the default of -12.5 instead of failing the pass.
    for (const auto& [given, stored] : std::vector<std::pair<json, float>>{{-30, -20.0f}, {3, 0.0f}, {"x", -12.5f}, {-3, -3.0f}}) {
        j["startup_master_gain_dB"] = given;
        info = make(j);
        EXPECT_EQ(info->getStartupMasterGain(), stored) << given;
    }
    // info is the object from the last round of the loop; the earlier edits to j were part of
    // every round, so any of them would give the same answers here.
    EXPECT_EQ(info->getStimuliUrl(), "ipc:///tmp/x.ipc");
    EXPECT_EQ(info->getCaptureUrl(), "ipc:///tmp/orvan/vantrel/capture.ipc");
    ASSERT_TRUE(info->getSpeakerGainLimits().has_value());
    EXPECT_EQ(info->getSpeakerGainLimits()->max_value(), 5.0);
    EXPECT_FALSE(info->getStimuliGainLimits().has_value());
    EXPECT_EQ(info->getScript("start"), "/bin/start.sh");
    EXPECT_EQ(info->getScript("stop"), "");

    const auto sweeps = info->getLogSweeps();
    ASSERT_EQ(sweeps.size(), 2u);
    // The lengths are in samples. At 48000 Hz, 240000 is five seconds and the silence of 24000 is
    // half a second; the end frequency of 24000 Hz is half the sample rate. The second sweep lasts
    // half a second and stops at 300 Hz.
    EXPECT_EQ(sweeps[0].length(), 240000);
    EXPECT_EQ(sweeps[0].silence(), 24000);
    EXPECT_EQ(sweeps[0].end_freq(), 24000.0f);
    EXPECT_EQ(sweeps[0].start_freq(), 10.0f);
    EXPECT_EQ(sweeps[0].fade_out_tail_hz(), 300.0);
    EXPECT_EQ(sweeps[1].length(), 24000);
    EXPECT_EQ(sweeps[1].end_freq(), 300.0f);
    EXPECT_EQ(sweeps[1].silence(), 0);
    EXPECT_EQ(info->getPinkNoises().at(0).samplerate(), 48000.0f);
    EXPECT_EQ(info->getOverlappedSweeps().at(0).samplerate(), 48000.0f);
    // The sweeps are recomputed in place, without a new pass: five seconds at 44100 Hz are 220500
    // samples, for the log sweep and the overlapped one alike.
    info->updateSweepInformation(44100.0f);
    EXPECT_EQ(info->getLogSweeps()[0].length(), 220500);
    EXPECT_EQ(info->getOverlappedSweeps()[0].length(), 220500);
    EXPECT_EQ(info->getOverlappedSweeps()[0].start_freq(), 10.0f);
}

TEST_F(ServerInfoTest, ListsAndDerivedFields) {
    json j = base();
    // Configured channel indices are replaced by list positions, so 7 and 9 come back as 0 and 1.
    // The third entry has an index of the wrong type, which drops that entry but keeps the two
    // before it.
    j["inputInfo"] = {{{"channel_index", 7}, {"name", "a"}}, {{"channel_index", 9}}, {{"channel_index", "x"}}};
    j["topology"].erase("fiirInfo");
    // The variants are given as 3, 1, 2 to show that the list is sorted. The rates 48000.5 and
    // 48000 are meant to fall together, so only two distinct rates feed the lists derived below.
    j["topology"]["drfirInfo"] = {{{"variant", 3}, {"samplerate", 48000.5}}, {{"variant", 1}, {"samplerate", 44100}},
                                  {{"variant", 2}, {"samplerate", 48000}}};
    j["topology"]["subsampling"] = {2, 4};
    auto info = make(j);
    const auto inputs = info->getInputs();
    ASSERT_EQ(inputs.size(), 2u);  // the third element ends the optional list quietly
    EXPECT_EQ(inputs[0].channel_index(), 0);
    EXPECT_EQ(inputs[1].channel_index(), 1);
    const auto drfir = info->getDrfirInfos();
    ASSERT_EQ(drfir.size(), 3u);
    EXPECT_EQ(drfir[0].variant(), 1);
    EXPECT_EQ(drfir[2].variant(), 3);
    EXPECT_EQ(info->getSubSamplingFactors(), (std::vector<int32_t>{2, 4}));

    const auto iir = info->getIirInfos();
    // Each of the two rates gets 2, 3 and 4 biquads, which makes six entries. Variants are
    // numbered from 0 across both rates, with the lower rate first, so variant 3 is the first one
    // for 48000.
    const std::vector<std::tuple<int, float, int>> expected_iir = {{0, 44100, 2}, {1, 44100, 3}, {2, 44100, 4},
                                                                   {3, 48000, 2}, {4, 48000, 3}, {5, 48000, 4}};
    ASSERT_EQ(iir.size(), expected_iir.size());
    for (size_t i = 0; i < iir.size(); ++i) {
        EXPECT_EQ(iir[i].variant(), std::get<0>(expected_iir[i]));
        EXPECT_EQ(iir[i].samplerate(), std::get<1>(expected_iir[i]));
        EXPECT_EQ(iir[i].num_biquads(), std::get<2>(expected_iir[i]));
    }
    const auto dg = info->getDelayGainInfos();
    // Six entries again for the same two rates: the first has no delay and unity gain, the last
    // allows a delay of 512 and a gain of 10 at 48000 Hz.
    ASSERT_EQ(dg.size(), 6u);
    EXPECT_EQ(dg[0].max_delay(), 0);
    EXPECT_EQ(dg[0].max_gain(), 1.0f);
    EXPECT_EQ(dg[1].max_delay(), 256);
    EXPECT_EQ(dg[5].max_delay(), 512);
    EXPECT_EQ(dg[5].max_gain(), 10.0f);
    EXPECT_EQ(dg[5].samplerate(), 48000.0f);

    const auto device = info->getDeviceInfo();
    // The counts come from the lists: three speakers, and no microphones because there is no
    // micInfo.
    EXPECT_EQ(device.num_speakers(), 3);
    EXPECT_EQ(device.num_mics(), 0);
    EXPECT_EQ(device.system_name(), "2.1");

    j = base();
    // An Atmos speaker adds a third figure to the name, which is absent otherwise. The configured
    // num_speakers of 9 gives way to the real list size, 4.
    j["speakerInfo"].push_back({{"type", "DOLBY_ATMOS_SPEAKER"}});
    j["deviceInfo"]["num_speakers"] = 9;
    EXPECT_EQ(make(j)->getDeviceInfo().system_name(), "2.1.1");
    EXPECT_EQ(make(j)->getDeviceInfo().num_speakers(), 4);
    j["speakerInfo"] = json::array();
    EXPECT_EQ(make(j)->getDeviceInfo().system_name(), "0.0");
    // A configured system_name replaces the computed one, even though the speaker list is now
    // empty and would give "0.0".
    j["deviceInfo"]["system_name"] = "custom";
    EXPECT_EQ(make(j)->getDeviceInfo().system_name(), "custom");

    // A given IIR list is used as it is, sorted.
    j = base();
    j["topology"]["iirInfo"] = {{{"variant", 5}, {"samplerate", 8000}}, {{"variant", 2}}};
    const auto given = make(j)->getIirInfos();
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].variant(), 2);
}

// A first creation of the state file that fails (a full disk) leaves no file behind,
// so the next start creates it; an empty state file left by an earlier version is read
// as "{}" with a WARNING, and the daemon can load it.
TEST_F(ServerInfoTest, AFailedStateFileCreationNeverStopsALaterStart) {
    const fs::path small = dir_.path() / "small";
    fs::create_directories(small);
    json j = base();
    const fs::path state = small / "state.json";
    j["topology"]["filterStateFilePath"] = state.string();
    // The configuration is written before the disk is filled and outside the small directory, so
    // creating the state file is the step that runs out of room.
    const std::string config = dir_.write("vantrel.json", j.dump(2)).string();
    // The lambda hands its findings back as text, and an empty string means success: a gtest
    // failure recorded inside a child process would not reach this one.
    EXPECT_EQ(testsupport::runInChild([&]() -> std::string {
                  testsupport::SmallDisk disk(small, 1 << 20);
                  if (std::string e = disk.leaveFree(0); !e.empty()) return e;
                  std::string problems;
                  try {
                      ServerInfo info(properties::createFromPath(config));
                      problems += "no failure; ";
                  } catch (const std::exception& e) {
                      // The two ways of limiting the disk fail with different errors: a mounted
                      // small disk reports ENOSPC, the other way EFBIG. The exception text must
                      // carry the matching system message.
                      const int cause = disk.mounted() ? ENOSPC : EFBIG;
                      if (std::string(e.what()) != "Failed to create filter state file " + state.string() + ": " +
                                                       std::error_code(cause, std::generic_category()).message())
                          problems += std::string("failed with: ") + e.what() + "; ";
                  }
                  std::string left;
                  // Besides the entry named "filler", nothing may remain, so a partly written or
                  // temporary file would be reported as well as the state file.
                  for (const auto& entry : fs::directory_iterator(small))
                      if (entry.path().filename() != "filler") left += entry.path().filename().string() + " ";
                  if (!left.empty()) problems += "left: " + left;
                  if (problems.empty()) return "";
                  return disk.kind() + ": " + problems;
              }),
              "");
    EXPECT_FALSE(fs::exists(state));
    make(j);
    EXPECT_EQ(testsupport::readFile(state), "{}");

    // Truncating to zero bytes reproduces the empty file; the next pass must then write "{}" to
    // disk as well, or the load at the end would fail.
    std::ofstream(state, std::ios::trunc).flush();
    ASSERT_EQ(fs::file_size(state), 0u);
    make(j);
    EXPECT_EQ(testsupport::readFile(state), "{}");
    EXPECT_TRUE(sink_.has(orvan::log::WARNING, "Filter state file " + state.string() + " is empty; it is read as {}"));
    EXPECT_NO_THROW(properties::createFromPath(state.string()));
}

TEST_F(ServerInfoTest, FilterStoreAndStateFile) {
    json j = base();
    // Neither "deep" nor "dir" exists yet, so the pass has to create the missing parents before
    // the file.
    const fs::path state = dir_.path() / "deep" / "dir" / "state.json";
    j["topology"]["filterStateFilePath"] = state.string();
    auto info = make(j);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "store"));
    EXPECT_EQ(testsupport::readFile(state), "{}");
    EXPECT_EQ(info->getFilterStateFilePath(), state.string());

    // An existing state file keeps its bytes and its modification time.
    dir_.write("deep/dir/state.json", R"({"active": 2})");
    // The nanosecond part is compared too, so rewriting the file with identical content would also
    // be noticed, which the comparison of bytes alone would miss.
    struct stat before;
    ASSERT_EQ(::stat(state.c_str(), &before), 0);
    make(j);
    struct stat after;
    ASSERT_EQ(::stat(state.c_str(), &after), 0);
    EXPECT_EQ(testsupport::readFile(state), R"({"active": 2})");
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // The default state file lives in the store.
    j = base();
    info = make(j);
    EXPECT_EQ(info->getFilterStateFilePath(), (dir_.path() / "store" / "state.json").string());
    EXPECT_EQ(testsupport::readFile(dir_.path() / "store" / "state.json"), "{}");

    // "N/A": no store directory, and the default state file relative to the working directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_.path());
    j["topology"]["filterStorePath"] = "N/A";
    info = make(j);
    EXPECT_EQ(info->getFilterStateFilePath(), "N/A/state.json");
    EXPECT_EQ(testsupport::readFile(dir_.path() / "N/A" / "state.json"), "{}");
    // With both paths set to "N/A" nothing is created. The directory made by the previous pass is
    // removed first, or the check below would find it.
    j["topology"]["filterStateFilePath"] = "N/A";
    fs::remove_all(dir_.path() / "N/A");
    make(j);
    EXPECT_FALSE(fs::exists(dir_.path() / "N/A"));
    fs::current_path(cwd);
}

TEST_F(ServerInfoTest, CreateDirTreatsAnExtensionAsAFileName) {
    // A last component with an extension counts as a file, so only its parents are created. That
    // holds for "dir.d" too, whereas ".hidden" has no extension in std::filesystem terms and
    // becomes a directory.
    create_dir_if_not_exists(dir_.path() / "a" / "b" / "state.json");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "a" / "b"));
    EXPECT_FALSE(fs::exists(dir_.path() / "a" / "b" / "state.json"));
    create_dir_if_not_exists(dir_.path() / "c" / "dir.d");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "c"));
    EXPECT_FALSE(fs::exists(dir_.path() / "c" / "dir.d"));
    create_dir_if_not_exists(dir_.path() / "e" / ".hidden");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "e" / ".hidden"));
    create_dir_if_not_exists(dir_.path() / "e");  // exists: nothing happens
    EXPECT_TRUE(fs::is_directory(dir_.path() / "e"));
}

TEST_F(ServerInfoTest, RefreshRunsAPassOnlyOnAChange) {
    json j = base();
    auto info = make(j);
    EXPECT_FALSE(info->refresh());
    // Changed indentation and trailing newlines leave the parsed values equal, so refresh()
    // reports no change although the bytes differ.
    dir_.write("vantrel.json", j.dump(8) + "\n\n");  // only blanks differ
    EXPECT_FALSE(info->refresh());
    j["backends"]["stimuli"] = "ipc:///tmp/changed.ipc";
    dir_.write("vantrel.json", j.dump());
    EXPECT_TRUE(info->refresh());
    EXPECT_EQ(info->getStimuliUrl(), "ipc:///tmp/changed.ipc");

    // A failed pass leaves the previous description whole.
    j["backends"]["notification"] = false;
    // A valid change is placed beside the invalid notification value; if the failing pass stored
    // its results piece by piece, this endpoint could show up afterwards.
    j["backends"]["stimuli"] = "ipc:///tmp/never.ipc";
    dir_.write("vantrel.json", j.dump());
    EXPECT_THROW(info->refresh(), std::runtime_error);
    EXPECT_EQ(info->getStimuliUrl(), "ipc:///tmp/changed.ipc");
    EXPECT_EQ(info->getNotificationUrl(), "ipc:///tmp/orvan/vantrel/notification.ipc");
}

TEST_F(ServerInfoTest, MicrophoneCalibrationFiles) {
    // Only lines with exactly two numeric columns count, here 1000 and 2000. The heading, "20Hz",
    // the note, the single word and the three columns are skipped; tabs, surrounding blanks and a
    // carriage return do no harm.
    const auto good = dir_.write("good.txt", "Freq(Hz) Gain(dB)\n1000 -0.5\n20Hz 1\n# note 1\none\n1 2 3\n  2000\t0.25 \r\n");
    // The first line is valid, yet the gain "abc" in the second discards the whole file, so the
    // value 10 does not reach the microphone.
    const auto bad = dir_.write("bad.txt", "10 1\n100 abc\n");
    json j = base();
    // The last two microphones have both sources. When the file fails to parse, m1 keeps its JSON
    // calibration; when the file is missing, m2 ends up with none.
    j["micInfo"] = {{{"name", "m0"}, {"calibration_file", good.string()}},
                    {{"name", "m1"}, {"mic_calibration", {{{"frequency", 5}, {"gain", 6}}}}, {"calibration_file", bad.string()}},
                    {{"name", "m2"}, {"calibration_file", (dir_.path() / "none.txt").string()},
                     {"mic_calibration", {{{"frequency", 1}, {"gain", 1}}}}}};
    auto info = make(j);
    const auto mics = info->getMics();
    ASSERT_EQ(mics.size(), 3u);
    ASSERT_EQ(mics[0].mic_calibration_size(), 2);
    EXPECT_EQ(mics[0].mic_calibration(0).frequency(), 1000.0f);
    EXPECT_EQ(mics[0].mic_calibration(0).gain(), -0.5f);
    EXPECT_EQ(mics[0].mic_calibration(1).frequency(), 2000.0f);
    ASSERT_EQ(mics[1].mic_calibration_size(), 1);  // the JSON calibration stays
    EXPECT_EQ(mics[1].mic_calibration(0).frequency(), 5.0f);
    EXPECT_TRUE(sink_.has(orvan::log::ERROR,
                          "Failed parsing line '100 abc' in file\"" + bad.string() + "\": stof"));
    EXPECT_EQ(mics[2].mic_calibration_size(), 0);
    EXPECT_TRUE(sink_.has(orvan::log::WARNING, "Mic calibration file " + (dir_.path() / "none.txt").string() + " not found"));
    EXPECT_EQ(info->getDeviceInfo().num_mics(), 3);

    // A calibration_file of the wrong type fails the pass, unlike a missing or malformed file,
    // which is only logged.
    j["micInfo"][0]["calibration_file"] = 5;
    EXPECT_NE(passError(j), "");
}

TEST_F(ServerInfoTest, DeviceIdentifier) {
    struct Case {
        const char* name;
        json uuid;
        std::string id;     // expected identifier, or empty
        std::string error;  // expected error, or empty
    };
    // The codes in the messages are raw wait statuses, which hold the exit code in the high byte:
    // exit 3 gives 3 * 256 = 768 and exit 1 gives 256.
    const std::vector<Case> cases = {
        {"seed value", {{"seed_value", "abc"}}, "87074c5f-249a-00ce-f2d1-57f7aee53098", ""},
        {"seed value wins over the interface", {{"seed_value", "abc"}, {"network_interface", "^lo$"}},
         "87074c5f-249a-00ce-f2d1-57f7aee53098", ""},
        {"command output trimmed", {{"cmd", "printf ' 0123abcd-0000-1111-2222-333344445555\\n'"}},
         "0123abcd-0000-1111-2222-333344445555", ""},
        {"command output not an identifier", {{"cmd", "echo hello"}}, "", "Device uuid is invalid: hello"},
        {"failing command", {{"cmd", "exit 3"}}, "", "Uuid cmd 'exit 3' failed to execute, code = 768"},
        {"failing seed command", {{"seed", "exit 1"}}, "", "Uuid seed 'exit 1' failed to execute, code = 256"},
        {"nothing configured", json::object(), "", "No means of getting a device uuid has been specified."},
        {"loopback only", {{"network_interface", "^lo$"}}, "", "Failed to get MAC address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json j = base();
        j["deviceInfo"]["uuid"] = c.uuid;
        auto info = make(j);
        EXPECT_EQ(identifierError(info), c.error);
        if (!c.id.empty()) {
            EXPECT_EQ(info->getDeviceInfo().unique_device_identifier(), c.id);
        }
    }

    // A seed command's output is taken as it is, final newline included.
    json j = base();
    // The trailing newline is part of the seed, so the result differs from the one for the seed
    // value "abc". The length of 36 is 32 hex digits and four dashes.
    j["deviceInfo"]["uuid"] = {{"seed", "printf 'abc\\n'"}};
    const std::string with_newline = make(j)->getDeviceInfo().unique_device_identifier();
    EXPECT_NE(with_newline, "87074c5f-249a-00ce-f2d1-57f7aee53098");
    EXPECT_EQ(with_newline.size(), 36u);

    // An invalid identifier is not kept: the next call runs the command again.
    j["deviceInfo"]["uuid"] = {{"cmd", "echo again >> " + (dir_.path() / "runs").string() + "; echo bad"}};
    auto info = make(j);
    EXPECT_EQ(identifierError(info), "Device uuid is invalid: bad");
    EXPECT_EQ(identifierError(info), "Device uuid is invalid: bad");
    EXPECT_EQ(testsupport::readFile(dir_.path() / "runs"), "again\nagain\n");

    // Random identifiers: valid, and new for each pass.
    j["deviceInfo"]["uuid"] = {{"generate", true}};
    info = make(j);
    const std::string first = info->getDeviceInfo().unique_device_identifier();
    EXPECT_EQ(info->getDeviceInfo().unique_device_identifier(), first);  // kept until the next pass
    // This runs a pass although the file has not changed, which discards the kept identifier and
    // makes the next call generate another.
    info->refreshFromProperties();
    const std::string second = info->getDeviceInfo().unique_device_identifier();
    EXPECT_NE(first, second);
    for (const auto& id : {first, second}) {
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[23], '-');
    }

    // An identifier given by the file is used unchecked.
    j = base();
    // "given" does not have the form of an identifier, and base() still configures a seed value;
    // the identifier in the file takes precedence over both the check and the seed.
    j["deviceInfo"]["uniqueDeviceIdentifier"] = "given";
    EXPECT_EQ(make(j)->getDeviceInfo().unique_device_identifier(), "given");
}

}  // namespace
