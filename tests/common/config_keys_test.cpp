// Keys a property file holds that its program never reads: which are found, and the
// WARNING line that names each with its file.
#include "common/ConfigKeys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "common/log/Log.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;

TEST(ConfigKeys, UnreadKeysTable) {
    struct Case {
        const char* name;
        json document;
        std::vector<std::string> read;
        std::vector<std::string> unread;
    };
    const std::vector<std::string> daemonLike = {"samplerate", "topology/filterStorePath", "topology/fiirInfo",
                                                 "backends/*", "deviceInfo"};
    const Case cases[] = {
        {"every key read", {{"samplerate", 48000}, {"topology", {{"filterStorePath", "/s"}}}}, daemonLike, {}},
        {"misspelt top-level key", {{"samplerate", 48000}, {"sample_rate", 1}}, daemonLike, {"sample_rate"}},
        {"misspelt nested key", {{"topology", {{"filterStorePth", "/s"}, {"fiirInfo", json::array()}}}}, daemonLike,
         {"topology/filterStorePth"}},
        {"a covered member is not looked into", {{"deviceInfo", {{"anything", {{"deep", 1}}}}}}, daemonLike, {}},
        {"any member under a star", {{"backends", {{"filter_control", "ipc://a"}, {"x", "ipc://b"}}}}, daemonLike, {}},
        {"a passed-through member of another kind", {{"topology", 5}}, daemonLike, {}},
        {"arrays are looked through",
         {{"p", json::array({{{"regexp", "x"}, {"level", "DEBUG"}}, {{"levle", "INFO"}}})}},
         {"p/regexp", "p/level"},
         {"p/levle"}},
        {"useFile redirects and is read", {{"useFile", "other.json"}}, {}, {}},
        {"useFile below the top is a key", {{"a", {{"useFile", "x"}}}}, {"a/b"}, {"a/useFile"}},
        {"keys with dots are names", {{"topology_details.fiir.max_num_fir_taps", 4}, {"topology_details", 1}},
         {"topology_details.fiir.max_num_fir_taps"}, {"topology_details"}},
        {"document order", {{"b", 1}, {"a", 2}, {"c", {{"z", 1}, {"y", 2}}}}, {"c/q"}, {"a", "b", "c/y", "c/z"}},
        {"a document that is no object", json::array({1, 2}), {"a"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto props = properties::createFromString(c.document.dump());
        EXPECT_EQ(properties::unreadKeys(*props, c.read), c.unread);
    }
}

class Capture : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({e.level, e.message});
    }
    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

TEST(ConfigKeys, OneWarningPerUnreadKeyNamesTheFileAndTheKey) {
    testsupport::TempDir dir;
    const auto file = dir.write("vantrel_qvctl.json", R"({"samplerate": 48000, "update_on_strat": true, "levle": 1})");
    auto props = properties::createFromPath(file.string());
    const int level = orvan::log::getLevel();
    orvan::log::setLevel(orvan::log::INFO);
    orvan::log::RegisteredSink<Capture> sink;
    properties::warnUnreadKeys(*props, {"samplerate"}, "vantrel_qvctl");
    orvan::log::setLevel(level);
    const std::string tail = ": vantrel_qvctl never reads it, so it has no effect";
    const std::vector<std::pair<int, std::string>> expected = {
        {orvan::log::WARNING, "Unknown key 'levle' in " + file.string() + tail},
        {orvan::log::WARNING, "Unknown key 'update_on_strat' in " + file.string() + tail},
    };
    EXPECT_EQ(sink.lines(), expected);
}

}  // namespace
