// One control-library configuration for a whole handler test program: the library reads
// its property file once, so every test shares it and each handler restarts the engine
// with the script the test wrote.
#include <gtest/gtest.h>

#include <cstdlib>

#include "HandlerFixture.h"

namespace handlertest {

Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

}  // namespace handlertest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto& s = handlertest::shared();
    // Room for an engine that starts on a loaded machine (the first call after a restart
    // waits for the start as well), and longer than the 1 s that ending a slot update
    // waits, so a write the engine holds back outlasts that wait without failing.
    nlohmann::json props = {{"cmd", s.engine.cmd()}, {"timeout", {{"*", 6000}}}};
#ifdef HANDLER_LOADER_TIMEOUT_MS
    // A stall of the engine in a filter load is one of a program's cases: its loader
    // calls give up sooner, so a stall outlasts them cheaply.
    for (const char* method : {"qvctl_bc_load_filter", "qvctl_drc_load_filter", "qvctl_sub_sampling_load_filter",
                               "qvctl_filter_loader_write", "qvctl_filter_loader_commit",
                               "qvctl_filter_loader_cancel"})
        props["timeout"][method] = HANDLER_LOADER_TIMEOUT_MS;
#endif
    s.config_dir.write("qvctl_impl_com.json", props.dump());
    s.config_dir.write("vantrel_log.json", R"({"level": "DEBUG"})");
    setenv("VANTREL_CONFIG_DIR", s.config_dir.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
