// The log bridge: the library's own log core has one sink, a logging::Logger whose
// callback formats each record as "[function]message" and hands it to the host's
// function, with the levels moved up by one to the host's numbering.
#include <memory>
#include <mutex>

#include "QvctlImpl.h"
#include "common/Logging.h"
#include "common/log/Format.h"

namespace {

constexpr char kPattern[] = "[%f]%s";

// Heap-held and never freed: a reader thread of an engine kept alive by a forgotten
// handle may forward a line during static destruction.
struct Bridge {
    std::mutex mutex;  // guards fn and user while a line is forwarded or they are replaced
    qvctl_log_callback fn = nullptr;
    void* user = nullptr;

    std::mutex setup_mutex;  // once-only set-up; a failed one is tried again
    std::unique_ptr<logging::Logger> logger;
};

Bridge& bridge() {
    static Bridge* b = new Bridge();
    return *b;
}

void forward(const orvan::log::LogEvent& event, const std::string& pattern) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.fn == nullptr) {
        return;
    }
    const int level = event.level >= orvan::log::TRACE && event.level <= orvan::log::ERROR ? event.level + 1 : 5;
    const std::string text = orvan::log::format(pattern, event);
    b.fn(b.user, level, event.file.c_str(), event.line, text.c_str());
}

}  // namespace

void qvctl_log_bridge_shutdown() {
    Bridge& b = bridge();
    std::unique_ptr<logging::Logger> logger;
    {
        std::lock_guard<std::mutex> lock(b.setup_mutex);
        logger.swap(b.logger);
    }
    // Unregistering waits for a line in flight; the bridge mutex is not held here.
    logger.reset();
}

extern "C" QVCTL_EXPORT int qvctl_set_log_callback(qvctl_log_callback fn, void* user) {
    if (fn == nullptr) {
        return QVDSP_INVALID_ARGUMENT;
    }
    Bridge& b = bridge();
    {
        std::lock_guard<std::mutex> setup(b.setup_mutex);
        if (!b.logger) {
            logging::LogConfig config = logging::loadLogConfig("qvctl_impl_com");
            config.name = "qvctl_impl";
            auto logger = std::make_unique<logging::Logger>(config, forward);
            logger->setPattern(kPattern);
            b.logger = std::move(logger);
        }
    }
    std::lock_guard<std::mutex> lock(b.mutex);
    b.fn = fn;
    b.user = user;
    return 0;
}
