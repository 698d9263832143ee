// A small shared object carrying the common runtime, loaded by common_visibility_test.
// It is built twice: once through vantrel_link_private_common, once linked plainly.
#include "common/log/Log.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class CountingSink : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent&) override { ++count; }
    int count = 0;
};

}  // namespace

PROBE_EXPORT void probe_set_level(int level) { orvan::log::setLevel(level); }

PROBE_EXPORT int probe_get_level() { return orvan::log::getLevel(); }

// Logs one FATAL record through the probe's core; returns how many records a sink
// registered inside the probe received.
PROBE_EXPORT int probe_log_once() {
    orvan::log::RegisteredSink<CountingSink> sink;
    ORVAN_LOG_FATAL("from the probe");
    return sink.count;
}
