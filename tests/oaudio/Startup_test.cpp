#include "oaudio/oaudio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

// ALSA_CONFIG_PATH points at the test PCMs (see CMakeLists.txt), so the ALSA device
// type finds devices on its first card check and reports a change while the manager
// is still being created: the case in which a first call used to wait on itself.

namespace {

// Exit codes of the child: 0 the call returned and the layer answers, 2 it answers
// wrongly; the alarm's signal means the first call never returned.
constexpr unsigned kHangSeconds = 30;

struct FirstCall {
    std::string name;
    std::function<void()> call;
    bool loopbackListed;
};

TEST(Startup, AnyFirstCallReturnsAndLeavesTheLayerUsable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<FirstCall> calls = {
        {"enableLoopback", [] { oaudio::enableLoopback(true); }, true},
        {"setAudioApi", [] { oaudio::setAudioApi(oaudio::ALSA); }, false},
        {"useAllAudioApis", [] { oaudio::useAllAudioApis(); }, false},
        {"getDevices", [] { oaudio::getDevices(); }, false},
        {"registerDevicesChangedCallback",
         [] { static auto token = oaudio::registerDevicesChangedCallback([] {}); }, false},
    };
    for (const auto& first : calls) {
        EXPECT_EXIT(
            {
                alarm(kHangSeconds);
                first.call();
                const auto devices = oaudio::getDevices();
                bool alsa = false;
                bool loopback = false;
                for (const auto& d : devices) {
                    alsa = alsa || d.api == oaudio::ALSA;
                    loopback = loopback || d.api == oaudio::Loopback;
                }
                std::_Exit(alsa && loopback == first.loopbackListed ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "")
            << first.name;
    }
}

// deinit as the first call creates the manager only to take its devices away again.
TEST(Startup, DeinitAsTheFirstCallReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(kHangSeconds);
            oaudio::deinit();
            std::_Exit(oaudio::getDevices().empty() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
