// The capture gain: building it for a device, the command-driven gain on "vmicin" with
// small scripts, its failure texts, and the device-driven gain on loopback devices.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "backends/capture/Gain.h"
#include "oaudio/oaudio.h"
#include "orpc/Server.h"
#include "tests/backends/capture/AlsaTestConfig.h"
#include "tests/oaudio/LogCapture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A plain pointer, because the configuration must outlive the audio layer's shutdown: AlsaEnv
// creates it ahead of the first device listing and deletes it after deinit, which a static
// object's destruction could not order.
capturetest::AlsaTestConfig* alsa = nullptr;

// Brings up the audio layer once for the whole program. The configuration has to exist before
// anything lists devices, and the tests rely on both the ALSA device "vmicin" and loopback devices
// being available.
class AlsaEnv : public ::testing::Environment {
public:
    void SetUp() override {
        alsa = new capturetest::AlsaTestConfig(64);
        // The layer starts its manager on the first listing; enabling loopback first
        // would start it under the exclusive lock its timer thread then waits for.
        oaudio::getDevices();
        oaudio::enableLoopback(true);
    }
    void TearDown() override {
        // The reverse of SetUp: the layer is shut down while the configuration it was started on
        // still exists.
        oaudio::deinit();
        delete alsa;
        alsa = nullptr;
    }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the pointer, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AlsaEnv);

// ALSA devices are named by PCM and description: "vmicin (Virtual mic input)".
oaudio::AudioDevice deviceNamed(const std::string& pcm) {
    for (const auto& d : oaudio::getDevices()) {
        // A prefix test: rfind from position 0 can match at the very start alone. The " (" belongs
        // to the prefix so that "vmicin" does not pick a device called "vmicin2 (...)".
        if (d.name.rfind(pcm + " (", 0) == 0) return d;
    }
    throw std::runtime_error("no device " + pcm);
}

// Scripts in a scratch directory: "get" prints its text file, "set" appends its
// arguments to a record file; "fail" exits 1.
class Scripts {
public:
    // The "get" script passes its text through $(cat) and printf '%s', so no newline ends the
    // output and the failure texts below can quote it exactly. Both "get" and "set" append with
    // >>, so a record holds one line per run, in call order.
    Scripts() {
        script("get", "#!/bin/sh\necho \"$@\" >> '" + path("get.args") + "'\nprintf '%s' \"$(cat '" +
                          path("get.out") + "')\"\n");
        script("set", "#!/bin/sh\necho \"$@\" >> '" + path("set.args") + "'\necho set\n");
        script("fail", "#!/bin/sh\nexit 1\n");
        // The starting text suits the default expression of cmdGain: its one group captures
        // "-3.5", the value a first read returns.
        print("gain: -3.5dB");
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    void print(const std::string& text) const { dir.write("get.out", text); }
    // A script that has not run has left no record file. That reads as an empty string, so
    // comparing with "" checks that the command was not started.
    std::string record(const std::string& name) const {
        return fs::exists(path(name)) ? testsupport::readFile(path(name)) : std::string();
    }

private:
    void script(const std::string& name, const std::string& text) const {
        // The configured commands start with the script's own path, so the file needs its execute
        // bit.
        chmod(dir.write(name, text).c_str(), 0755);
    }
    testsupport::TempDir dir;
};

// A "gain" tree of a command-driven gain on the scripts, with extra members.
std::string cmdGain(const Scripts& s, const std::string& extra = R"("min": -12, "max": 30, "step": 0.75, "unit": "dB")",
                    const std::string& regexp = "(-?[0-9.]+)dB", const std::string& card = "${alsa.capture.card}") {
    // The raw strings keep ${...} literal, for the gain to substitute. With the defaults the set
    // command reads "<dir>/set ${alsa.capture.card} ${val}". An empty extra also drops the comma
    // before it, which would otherwise leave the JSON invalid. The regexp goes in unescaped, so a
    // backslash in it would have to be written for JSON.
    return R"({"gain": {"get": {"cmd": ")" + s.path("get") + " " + card + R"(", "regexp": ")" + regexp +
           R"("}, "set": {"cmd": ")" + s.path("set") + " " + card + R"( ${val}"})" +
           (extra.empty() ? "" : ", " + extra) + "}}";
}

// Turns the outcome of f into one string, so a single comparison checks both the exception's type
// and its text. E also catches types derived from it; anything else gives "other exception", and a
// normal return gives "no exception".
template <typename E, typename F>
std::string failureOf(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (...) {
        return "other exception";
    }
    return "no exception";
}

}  // namespace

// The table fixes which setting wins. "get" commands are preferred even on a loopback device that
// has an input gain of its own, a configured range replaces the default 0 to 100 %, and an empty
// device gets no gain even when commands are configured.
TEST(CaptureGainBuilding, KindFollowsConfigurationAndDevice) {
    Scripts s;
    const oaudio::AudioDevice mic = deviceNamed("vmicin");
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 2);
    const oaudio::AudioDevice none;
    enum Kind { kNone, kCmd, kDevice };
    // The device pointers refer to the three locals above, which outlive the table. The range,
    // step and units of a kNone row are placeholders that are not compared.
    struct Case {
        const char* what;
        const oaudio::AudioDevice* device;
        std::string json;
        Kind kind;
        float min, max, step;
        std::string units;
    } cases[] = {
        {"get: commands", &mic, cmdGain(s), kCmd, -12, 30, 0.75f, "dB"},
        {"get on a loopback device", &loop, cmdGain(s, R"("min": -12, "max": 30, "step": 0.75, "unit": "dB")", "(.*)$", "L"), kCmd, -12, 30, 0.75f, "dB"},
        {"own range", &mic, R"({"gain": {"min_value": -10, "max_value": 10, "step_size": 0.5, "units": "dB"}})",
         kDevice, -10, 10, 0.5f, "dB"},
        {"own range, loopback", &loop, R"({"gain": {"min_value": 1, "max_value": 5, "step_size": 2, "units": "x"}})",
         kDevice, 1, 5, 2, "x"},
        {"input gain of the device", &loop, "{}", kDevice, 0, 100, 1, "%"},
        {"ALSA device without gain", &mic, "{}", kNone, 0, 0, 0, ""},
        {"empty device", &none, cmdGain(s), kNone, 0, 0, 0, ""},
        {"empty device, no gain", &none, "{}", kNone, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto props = properties::createFromString(c.json);
        auto gain = capture::createGain(*c.device, *props);
        // No gain is a null pointer, not an exception, so these rows end here, before the calls
        // that would dereference it.
        if (c.kind == kNone) {
            EXPECT_EQ(gain, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(gain, nullptr) << c.what;
        // Both casts are checked for each row, so a gain of the expected class must also not be an
        // instance of the other.
        EXPECT_EQ(dynamic_cast<capture::CmdGainImpl*>(gain.get()) != nullptr, c.kind == kCmd) << c.what;
        EXPECT_EQ(dynamic_cast<capture::DeviceGainImpl*>(gain.get()) != nullptr, c.kind == kDevice) << c.what;
        // Exact comparison works because the limits and steps in the table, such as 0.75 and 0.5,
        // are represented exactly in a float.
        EXPECT_EQ(gain->getRange(), std::make_pair(c.min, c.max)) << c.what;
        EXPECT_EQ(gain->getStepSize(), c.step) << c.what;
        EXPECT_EQ(gain->getUnits(), c.units) << c.what;
    }
}

TEST(CaptureCmdGain, CommandsCarryTheCardAndTheValue) {
    Scripts s;
    const oaudio::AudioDevice mic = deviceNamed("vmicin");
    // Checked first because the expected command lines below contain this -1 where the
    // configuration has ${alsa.capture.card}.
    ASSERT_EQ(mic.getKeyValueMap().at("alsa.capture.card"), "-1");
    auto props = properties::createFromString(cmdGain(s));
    auto gain = capture::createGain(mic, *props);
    auto* cmd = dynamic_cast<capture::CmdGainImpl*>(gain.get());
    ASSERT_NE(cmd, nullptr);
    // Device keys are replaced when the gain is built, while ${val} stays in the set command until
    // a value is known.
    EXPECT_EQ(cmd->getCommand(), s.path("get") + " -1");
    EXPECT_EQ(cmd->setCommand(), s.path("set") + " -1 ${val}");

    EXPECT_EQ(gain->getValue(), -3.5f);
    EXPECT_EQ(s.record("get.args"), "-1\n");
    gain->setValue(3.5f);
    gain->setValue(-12.5f);
    // The value is written with six decimals, so 3.5 arrives as "3.500000". The second request,
    // -12.5, lies below the configured minimum of -12 and still reaches the script: the range does
    // not clamp a command-driven gain.
    EXPECT_EQ(s.record("set.args"), "-1 3.500000\n-1 -12.500000\n");
    // The built command keeps its value variable for the next set.
    EXPECT_EQ(cmd->setCommand(), s.path("set") + " -1 ${val}");

    // Anywhere in the output, converted as stof does.
    const struct {
        const char* output;
        const char* regexp;
        float value;
    } reads[] = {
        {"Mic: gain: -3.5dB [on]", "(-?[0-9.]+)dB", -3.5f},
        {"level=  42.25xyz", "level=(.*)", 42.25f},
        {"v 7", "v ([0-9]+)", 7.0f},
    };
    // Each row gets a new gain, since the expression comes from the tree it is built from. In the
    // second row the group captures "  42.25xyz"; stof skips the leading blanks and stops at the
    // x, which gives 42.25. The trees have no min, max or step, so reading a value does not need
    // them.
    for (const auto& r : reads) {
        s.print(r.output);
        auto p = properties::createFromString(cmdGain(s, "", r.regexp));
        EXPECT_EQ(capture::createGain(mic, *p)->getValue(), r.value) << r.output;
    }
}

TEST(CaptureCmdGain, RangeStepAndUnitsAreReadAtEachCall) {
    Scripts s;
    const oaudio::AudioDevice mic = deviceNamed("vmicin");
    auto props = properties::createFromString(cmdGain(s));
    auto gain = capture::createGain(mic, *props);
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->getRange(), std::make_pair(-12.0f, 30.0f));
    {
        // The gain already exists when the tree is edited, so the new values below can only come
        // from reading the tree again. The braces end the writer before the gain does so.
        auto writer = props->getWriter();
        properties::set<float>(*writer, "gain/min", -20.0f);
        properties::set<float>(*writer, "gain/step", 2.0f);
        writer->remove("gain/unit");
    }
    // The new minimum shows together with the untouched maximum of 30.
    EXPECT_EQ(gain->getRange(), std::make_pair(-20.0f, 30.0f));
    EXPECT_EQ(gain->getStepSize(), 2.0f);
    // A removed "unit" falls back to "%", not to the "dB" seen at building. The device-driven gain
    // differs: its "units" setting is required.
    EXPECT_EQ(gain->getUnits(), "%");
}

TEST(CaptureCmdGain, FailuresLeaveTheGainAsItWas) {
    Scripts s;
    const oaudio::AudioDevice mic = deviceNamed("vmicin");
    const std::string get = s.path("get") + " ${alsa.capture.card}";
    const std::string set = s.path("set") + " ${alsa.capture.card} ${val}";
    // The local handle to the tree is gone when this returns, yet the gain goes on reading its
    // settings, so the gain has to keep what it needs alive by itself.
    auto build = [&](const std::string& json) {
        auto props = properties::createFromString(json);
        return capture::createGain(mic, *props);
    };

    // Construction.
    struct Build {
        std::string json;
        std::string failure;
    } builds[] = {
        {R"({"gain": {"get": {"cmd": "x ${nosuch}", "regexp": "(.*)$"}, "set": {"cmd": "y"}}})",
         "Key 'nosuch' not found in device key/value map"},
        {R"({"gain": {"get": {"cmd": "x", "regexp": "(.*)$"}, "set": {"cmd": "y ${alsa.mixer}"}}})",
         "Key 'alsa.mixer' not found in device key/value map"},
        {R"({"gain": {"get": {"regexp": "(.*)$"}, "set": {"cmd": "y"}}})", "Setting 'get/cmd' not found in "},
        {R"({"gain": {"get": {"cmd": "x"}, "set": {"cmd": "y"}}})", "Setting 'get/regexp' not found in "},
        {R"({"gain": {"get": {"cmd": "x", "regexp": "(.*)$"}}})", "Setting 'set/cmd' not found in "},
        {R"({"gain": {"min_value": 0, "max_value": 1, "step_size": 1}})", "Setting 'units' not found in "},
    };
    // Each row has one defect and must fail while being built, so the placeholder commands "x" and
    // "y" are not run. The last row has no "get", which makes it a device-driven gain that lacks
    // its units.
    for (const auto& b : builds) {
        EXPECT_EQ(failureOf<std::runtime_error>([&] { build(b.json); }), b.failure) << b.json;
    }
    // "([" opens a bracket that is never closed, so the expression fails to compile at building.
    // It stands outside the table because the text of std::regex_error depends on the standard
    // library.
    EXPECT_THROW(build(R"({"gain": {"get": {"cmd": "x", "regexp": "(["}, "set": {"cmd": "y"}}})"), std::regex_error);

    // Operations: each fails, then the same object works as before.
    auto gain = build(cmdGain(s, R"("max": 30, "step": 0.75)"));
    ASSERT_NE(gain, nullptr);
    // "min" is missing from this tree, which did not stop the gain from being built: the range
    // settings are looked up when asked for.
    EXPECT_EQ(failureOf<std::runtime_error>([&] { gain->getRange(); }), "Setting 'min' not found in ");
    const struct {
        const char* output;
        const char* regexp;
        std::string failure;
    } reads[] = {
        {"no level here", "(-?[0-9.]+)dB", "Failed to match regexp for result 'no level here'"},
        {"gain: -3.5dB", "(-?[0-9.]+)(dB)", "Failed to match regexp for result 'gain: -3.5dB'"},
        {"gain: -3.5dB", "gain", "Failed to match regexp for result 'gain: -3.5dB'"},
        {"gain: loud", "gain: (.*)", "stof"},
        {"gain: 1e99", "gain: (.*)", "stof"},
    };
    // The first three rows show that a match needs exactly one group: no match, two groups and no
    // group give the same failure, which quotes the output. The last two match, but their captured
    // text does not convert.
    for (const auto& r : reads) {
        s.print(r.output);
        auto g = build(cmdGain(s, "", r.regexp));
        EXPECT_EQ(failureOf<std::exception>([&] { g->getValue(); }), r.failure) << r.output << " " << r.regexp;
    }
    s.print("gain: loud");
    // Both conversion failures carry the text "stof", so the type has to tell them apart: "loud"
    // holds no number, while 1e99 is beyond the largest float, about 3.4e38.
    EXPECT_THROW(build(cmdGain(s, "", "gain: (.*)"))->getValue(), std::invalid_argument);
    s.print("gain: 1e99");
    EXPECT_THROW(build(cmdGain(s, "", "gain: (.*)"))->getValue(), std::out_of_range);

    s.print("gain: -3.5dB");
    EXPECT_EQ(gain->getValue(), -3.5f);

    // A failing get command, and a failing set command reported as the service's -99.
    auto failing = build(R"({"gain": {"get": {"cmd": ")" + s.path("fail") + R"(", "regexp": "(.*)$"}, "set": {"cmd": ")" +
                         s.path("fail") + R"( ${val}"}}})");
    // The number is the wait status, not the exit code: exit 1 sits in the second byte, 1 << 8 =
    // 256.
    EXPECT_EQ(failureOf<std::runtime_error>([&] { failing->getValue(); }),
              "Running cmd '" + s.path("fail") + "' returned 256");
    // The capture has to exist before the failing call, whose log entry is looked for below.
    oaudiotest::LogCapture log(orvan::log::TRACE);
    try {
        failing->setValue(2.0f);
        ADD_FAILURE() << "no exception";
    } catch (const orpc::ServerException& e) {
        EXPECT_EQ(e.status, -99);
        EXPECT_EQ(e.message, "Running cmd '" + s.path("fail") + " 2.000000' returned 256");
    }
    bool logged = false;
    // The capture takes entries from TRACE up, so the expected one is searched for rather than
    // assumed to be the sole entry.
    for (const auto& e : log.take()) {
        if (e.level == orvan::log::ERROR && e.message == "Running cmd '" + s.path("fail") + " 2.000000' returned 256") {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);

    // A key/value value that is empty, or that holds a reference, leaves a reference
    // other than the value at set time.
    for (const char* value : {"", "${other}"}) {
        auto tree = properties::createFromString(R"({"get": {"cmd": "x", "regexp": "(.*)$"}, "set": {"cmd": ")" +
                                                 s.path("set") + R"( ${card} ${val}"}})");
        // Built directly, without createGain, so that the key/value map can hold these values. The
        // tree therefore has "get" and "set" at its root, with no "gain" above them. Building
        // succeeds, unlike with an absent key; the failure comes at the set.
        capture::CmdGainImpl g(tree, {{"card", value}});
        EXPECT_EQ(failureOf<std::runtime_error>([&] { g.setValue(1.0f); }), "cmd is malformed") << value;
    }
    // The malformed commands were refused before a shell saw them. The set that follows then
    // leaves exactly one line, from the gain built before the failures.
    EXPECT_EQ(s.record("set.args"), "");
    gain->setValue(1.0f);
    EXPECT_EQ(s.record("set.args"), "-1 1.000000\n");
}

TEST(CaptureGain, NonFiniteRequestsAreRefusedBeforeAnythingRuns) {
    Scripts s;
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(1, 0);
    // The literal "L" in place of the card reference means the command needs no ALSA key from the
    // loopback device.
    auto cmdProps = properties::createFromString(cmdGain(s, "", "(.*)", "L"));
    auto percentProps = properties::createFromString("{}");
    auto dbProps = properties::createFromString(R"({"gain": {"min_value": -60, "max_value": 12, "step_size": 1, "units": "dB"}})");
    auto cmd = capture::createGain(loop, *cmdProps);
    auto percent = capture::createGain(loop, *percentProps);
    auto db = capture::createGain(loop, *dbProps);
    // A known starting gain, so that a refused request which still changed the device would show
    // in the check after the loop.
    loop.setInputGain(0.5f);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // A command-driven, a linear and a decibel gain must refuse alike, with the same status
        // and an empty message.
        for (const auto* g : {cmd.get(), percent.get(), db.get()}) {
            try {
                g->setValue(bad);
                ADD_FAILURE() << "no exception for " << bad;
            } catch (const orpc::ServerException& e) {
                EXPECT_EQ(e.status, -95);
                EXPECT_EQ(e.message, "");
            }
        }
    }
    EXPECT_EQ(s.record("set.args"), "");
    EXPECT_EQ(loop.getInputGain(), 0.5f);
    // dB values above 0 are finite and pass.
    cmd->setValue(12.0f);
    EXPECT_EQ(s.record("set.args"), "L 12.000000\n");
}

TEST(CaptureDeviceGain, LinearAndDecibelMappings) {
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 0);
    capture::DeviceGainImpl percent(&loop, 0, 100, 1, "%");
    loop.setInputGain(0.25f);
    // Linear mapping: gain * (max - min) + min, here 0.25 * 100 + 0 = 25. The expected value uses
    // fma, which rounds once, because the comparison is exact.
    EXPECT_EQ(percent.getValue(), std::fma(0.25f, 100.0f, 0.0f));
    EXPECT_EQ(percent.getValue(), 25.0f);
    // The inverse is clamped to 0..1: 150 would give 1.5 and is stored as 1, and -3 is stored as
    // 0.
    percent.setValue(150);
    EXPECT_EQ(loop.getInputGain(), 1.0f);
    percent.setValue(-3);
    EXPECT_EQ(loop.getInputGain(), 0.0f);
    percent.setValue(40);
    EXPECT_FLOAT_EQ(loop.getInputGain(), 0.4f);

    capture::DeviceGainImpl offset(&loop, -10, 30, 1, "steps");
    loop.setInputGain(0.3f);
    // With a minimum other than 0 the offset counts: 0.3 * 40 - 10 is about 2, and the minimum
    // itself maps back to a gain of 0.
    EXPECT_EQ(offset.getValue(), std::fma(0.3f, 40.0f, -10.0f));
    offset.setValue(-10);
    EXPECT_EQ(loop.getInputGain(), 0.0f);

    capture::DeviceGainImpl db(&loop, -60, 0, 1, "dB");
    loop.setInputGain(0.5f);
    EXPECT_EQ(db.getValue(), 20.0f * std::log10(0.5f));
    EXPECT_NEAR(db.getValue(), -6.0206f, 1e-4);
    db.setValue(-20);
    // A unit of "dB" selects the logarithmic mapping 10^(dB / 20), so -20 gives 10^-1 = 0.1. The
    // range's limits play no part in it.
    EXPECT_EQ(loop.getInputGain(), std::pow(10.0f, -1.0f));
    db.setValue(6);  // above the range's maximum: not clamped
    EXPECT_EQ(loop.getInputGain(), std::pow(10.0f, 0.3f));
    EXPECT_NEAR(loop.getInputGain(), 1.9953f, 1e-4);
}

TEST(CaptureDeviceGain, EmptyRangesAndMissingOrPlainDevices) {
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(1, 0);
    // A linear range needs a positive span: 10 to 10 has none and 10 to 5 is reversed. Both are
    // refused by the constructor.
    for (float max : {10.0f, 5.0f}) {
        const std::string failure =
            failureOf<std::runtime_error>([&] { capture::DeviceGainImpl(&loop, 10, max, 1, "%"); });
        EXPECT_NE(failure.find("10"), std::string::npos) << failure;
        EXPECT_NE(failure.find(std::to_string(int(max))), std::string::npos) << failure;
    }
    auto emptyRange = properties::createFromString(R"({"gain": {"min_value": 3, "max_value": 3, "step_size": 1, "units": "%"}})");
    EXPECT_THROW(capture::createGain(loop, *emptyRange), std::runtime_error);
    // A dB range maps without dividing, so it may be a single point.
    capture::DeviceGainImpl point(&loop, 0, 0, 1, "dB");
    // -6 dB is outside this one-point range and is applied all the same: 10^(-6 / 20) = 10^-0.3,
    // about 0.501.
    point.setValue(-6);
    EXPECT_EQ(loop.getInputGain(), std::pow(10.0f, -0.3f));

    const oaudio::AudioDevice gone("gone", oaudio::Loopback, 1, 0, false);
    // A device id the layer does not know is no obstacle to building the gain; each get or set
    // reports it.
    capture::DeviceGainImpl goneGain(&gone, 0, 100, 1, "%");
    EXPECT_EQ(failureOf<std::invalid_argument>([&] { goneGain.getValue(); }), "device id not found");
    EXPECT_EQ(failureOf<std::invalid_argument>([&] { goneGain.setValue(5); }), "device id not found");

    const oaudio::AudioDevice mic = deviceNamed("vmicin");
    // createGain gives no gain for this device without settings, so the class is built directly to
    // show that both calls fail on a device without input gain.
    capture::DeviceGainImpl plain(&mic, 0, 100, 1, "%");
    EXPECT_EQ(failureOf<std::logic_error>([&] { plain.getValue(); }), "not supported");
    EXPECT_EQ(failureOf<std::logic_error>([&] { plain.setValue(5); }), "not supported");
}
