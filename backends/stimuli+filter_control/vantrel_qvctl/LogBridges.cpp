#include "LogBridges.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "qvctl_impl/qvctl.h"

namespace {

thread_local std::string t_last_qvctl_error;

struct HeldLine {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string body;
};
thread_local bool t_holding = false;
thread_local std::vector<HeldLine> t_held;
// A bound on what one holder keeps: anything past it is dropped with the rest.
constexpr size_t kMostHeld = 256;
std::atomic<uint64_t> g_engine_ends{0};
std::mutex g_end_mutex;
std::string g_last_end;  // guarded by g_end_mutex

}  // namespace

void qvctl_engine_end_callback_impl(void* /*user*/, const char* how) {
    try {
        std::lock_guard<std::mutex> lock(g_end_mutex);
        g_last_end = how ? how : "";
    } catch (...) {
    }
    // Counted last: a reader that sees the count finds the text of this end.
    g_engine_ends.fetch_add(1);
}

uint64_t qvctlEngineEndsTold() { return g_engine_ends.load(); }

std::string qvctlLastEngineEnd() {
    std::lock_guard<std::mutex> lock(g_end_mutex);
    return g_last_end;
}

std::string takeLastQvctlError() {
    std::string logged;
    logged.swap(t_last_qvctl_error);
    // The library keeps the cause whatever its log level; the logged line is the same text
    // when its level let the line through.
    char buffer[1024];
    const int length = qvctl_take_last_failure(buffer, sizeof buffer);
    if (length <= 0) return logged;
    if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<size_t>(length));
    // Longer than the buffer: the whole line, when the log still has it.
    return logged.size() >= static_cast<size_t>(length) ? logged : std::string(buffer, sizeof buffer - 1);
}

void qvdsp_log_callback_impl(void* /*user*/, int level, const char* /*file*/, int /*line*/, const char* message) {
    if (level < 1 || level > 5) {
        return;
    }
    const int mapped = level - 1;  // TRACE .. ERROR
    try {
        if (orvan::log::getLevel() <= mapped) {
            orvan::log::log(mapped, __FILE__, __LINE__, "qvdsp_log_callback_impl", "%s", message ? message : "");
        }
    } catch (...) {
    }
}

void qvctl_log_callback_impl(void* /*user*/, int level, const char* file, int line, const char* message) {
    const int mapped = level >= 1 && level <= 4 ? level - 1 : orvan::log::ERROR;
    try {
        const std::string text = message ? message : "";
        if (mapped == orvan::log::ERROR) {
            const size_t tagEnd = text.find(']');
            t_last_qvctl_error = tagEnd == std::string::npos ? text : text.substr(tagEnd + 1);
        }
        if (orvan::log::getLevel() > mapped) {
            return;
        }
        std::string function = "qvctl_impl";
        std::string body = text;
        const size_t close = text.find(']');
        if (close != std::string::npos) {
            // The library writes "[function]text": the tag starts after the bracket.
            function = "qvclt_impl:" + (close >= 1 ? text.substr(1, close - 1) : std::string());
            body = text.substr(close + 1);
        }
        if (t_holding) {
            if (t_held.size() < kMostHeld) t_held.push_back({mapped, file ? file : "", line, function, body});
            return;
        }
        orvan::log::log(mapped, file ? file : "", line, function.c_str(), "%s", body.c_str());
    } catch (...) {
    }
}

QvctlLinesHeld::QvctlLinesHeld() : outer_(!t_holding) {
    if (!outer_) return;
    t_holding = true;
    t_held.clear();
}

QvctlLinesHeld::~QvctlLinesHeld() {
    if (!outer_) return;
    t_holding = false;
    t_held.clear();
}

void QvctlLinesHeld::release() {
    if (!outer_ || !t_holding) return;
    t_holding = false;
    std::vector<HeldLine> held;
    held.swap(t_held);
    for (const auto& l : held) {
        try {
            if (orvan::log::getLevel() <= l.level)
                orvan::log::log(l.level, l.file.c_str(), l.line, l.function.c_str(), "%s", l.body.c_str());
        } catch (...) {
        }
    }
}
