// One configuration for the whole export-test program: the library reads its property
// file once per process, so every test shares this one and restarts the engine with a
// script of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ExportsFixture.h"

namespace qvctltest {

Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

}  // namespace qvctltest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto& s = qvctltest::shared();
    s.config_dir.write("vantrel_log.json",
                       R"({"level": "DEBUG", "qvctl_impl_com": {"level": "TRACE"}, "other": {"level": "OFF"}})");
    // "*" leaves room for an engine that starts on a loaded machine: the first call after
    // a restart waits for the start as well. The time-out tests wait on the three methods
    // given 1000 ms (qvctl_init's a fraction more, read as a whole number), far from the
    // 2000 ms of an empty table.
    nlohmann::json props = {
        {"cmd", s.engine.cmd()},
        {"timeout",
         {{"*", 5000}, {"qvctl_stimuli_stop", 1000}, {"qvctl_destroy", 1000}, {"qvctl_init", 1000.7},
          {"qvctl_alloc", 100}, {"qvctl_master_gain_set", 100}, {"qvctl_measurement_mode_set", 100}}},
    };
    s.config_dir.write("qvctl_impl_com.json", props.dump());
    setenv("VANTREL_CONFIG_DIR", s.config_dir.path().c_str(), 1);
    if (qvctl_set_log_callback(&qvctltest::ForwardLog::callback, &s.log) != 0) return 2;
    qvctl_set_config_path(s.config_dir.path().c_str());
    return RUN_ALL_TESTS();
}
