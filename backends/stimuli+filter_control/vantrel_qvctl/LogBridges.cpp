#include "LogBridges.h"

#include <atomic>
#include <string>

#include "common/log/Log.h"

namespace {

thread_local std::string t_last_qvctl_error;
std::atomic<uint64_t> g_engine_ends{0};

// The transport's line for an engine that ended by itself (StdTransport.cpp).
bool isEngineEnd(const std::string& text) {
    static const std::string kStart = "[StdTransportImpl]Engine (pid ";
    return text.compare(0, kStart.size(), kStart) == 0 && text.find(") ended", kStart.size()) != std::string::npos;
}

}  // namespace

uint64_t qvctlEngineEndsTold() { return g_engine_ends.load(); }

std::string takeLastQvctlError() {
    std::string text;
    text.swap(t_last_qvctl_error);
    return text;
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
        if (isEngineEnd(text)) g_engine_ends.fetch_add(1);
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
        orvan::log::log(mapped, file ? file : "", line, function.c_str(), "%s", body.c_str());
    } catch (...) {
    }
}
