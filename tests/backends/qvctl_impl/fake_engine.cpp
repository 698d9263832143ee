// Scripted stand-in for the engine process, started by the control library through the
// real "cmd" path. It logs every raw request frame it receives (one line per frame) and
// answers as the script file named by its first argument says.
//
// Script keys: "log" (frames received), "payloads" (one JSON line per request: method,
// loader and the decoded byte count of its "data", -1 without), "info" (pid, group, cwd, open descriptors),
// "starts" (one line per start), "stderr" / "stdout_junk" (written at start, and read by
// the host before "info" is written),
// "stderr_flood" ({"lines": count, "ms": duration, "length": bytes a line, "done": file}:
// lines written to standard error without pause from a thread of their own while
// requests are answered, until the count or the duration is reached, whichever is
// given and comes first; the number written then goes to the "done" file),
// "ignore_sigint", "grandchild" ("inside" or "outside" the group, holding the output
// pipes; its pid to "grandchild_pid_file"), "linger_ms" after end of input, "exit_code",
// "methods" (method name to a list of actions, used in turn, the last one repeating; a key
// "<method>:<loader>" is looked up first for requests naming a loader) and "default" (the
// action of any other method).
// Actions: "result" / "error" (the reply's member), "echo" (result carries the params),
// "load" (a loader open that remembers the metadata's "size"; answers "status", default
// 0, and a cache hit 0x7009 expects no bytes), "consume" (a loader write taking all of its
// "data"; answers "status" when given, else 0x7065 once the opened size is reached and
// 0x7064 before; "bytes_written" overrides the count taken),
// "raw" (bytes written as they are; {id} and {pid} replaced), "id" (overrides the reply's
// id), "delay_ms" (before answering), "pause_ms" (stop reading for that long after
// answering), "none" (no reply), "chunks" (reply written in that many pieces), "hold"
// (replies kept back until that many are waiting, then sent newest first), "exit".
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

json g_script;
std::map<std::string, size_t> g_next_action;
std::vector<std::string> g_held;  // replies kept back to be sent out of order
size_t g_hold_count = 0;

// What an opened loader still expects, by instance and loader name.
struct OpenLoad {
    int64_t size = 0;
    int64_t taken = 0;
};
std::map<std::string, OpenLoad> g_loads;

std::string loaderOfMethod(const std::string& method) {
    if (method == "qvctl_bc_load_filter") return "bc";
    if (method == "qvctl_drc_load_filter") return "rc";
    if (method == "qvctl_sub_sampling_load_filter") return "ss";
    return "";
}

int64_t decodedSize(const std::string& data) {
    int64_t bytes = static_cast<int64_t>(data.size() / 4 * 3);
    if (!data.empty() && data.back() == '=') --bytes;
    if (data.size() > 1 && data[data.size() - 2] == '=') --bytes;
    return bytes;
}

void writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            std::exit(3);
        }
        off += static_cast<size_t>(n);
    }
}

void logLine(const std::string& key, const std::string& line) {
    if (!g_script.contains(key)) return;
    std::ofstream out(g_script[key].get<std::string>(), std::ios::app | std::ios::binary);
    out << line << '\n';
}

// Waits (bounded) until the host has read all that was written to fd: a pipe's count of
// unread bytes is the same from either end.
void waitDrained(int fd) {
    for (int i = 0; i < 1000; ++i) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0) return;
        ::usleep(10000);
    }
}

void writeInfo() {
    if (!g_script.contains("info")) return;
    json fds = json::array();
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    char cwd[4096] = {0};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    json info = {{"pid", ::getpid()}, {"pgid", ::getpgrp()}, {"cwd", cwd}, {"fds", fds}};
    std::ofstream(g_script["info"].get<std::string>()) << info.dump();
}

const json& actionFor(const std::string& method, const std::string& loader) {
    static const json kDefault = {{"result", {{"status", 0}}}};
    std::string key = method;
    if (!loader.empty() && g_script.contains("methods") && g_script["methods"].contains(method + ":" + loader))
        key = method + ":" + loader;
    if (g_script.contains("methods") && g_script["methods"].contains(key)) {
        const json& list = g_script["methods"][key];
        size_t& next = g_next_action[key];
        const json& action = list.at(std::min(next, list.size() - 1));
        ++next;
        return action;
    }
    return g_script.contains("default") ? g_script["default"] : kDefault;
}

void flushHeld() {
    for (auto it = g_held.rbegin(); it != g_held.rend(); ++it) writeAll(1, *it);
    g_held.clear();
}

void sendReply(const json& action, const std::string& bytes) {
    if (action.contains("hold")) {
        g_hold_count = action["hold"].get<size_t>();
        g_held.push_back(bytes);
        if (g_held.size() >= g_hold_count) flushHeld();
        return;
    }
    const size_t chunks = action.value("chunks", 1);
    if (chunks <= 1) {
        writeAll(1, bytes);
        return;
    }
    const size_t step = (bytes.size() + chunks - 1) / chunks;
    for (size_t off = 0; off < bytes.size(); off += step) {
        writeAll(1, bytes.substr(off, step));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

void handleFrame(const std::string& frame) {
    logLine("log", frame);
    json request;
    try {
        request = json::parse(frame);
    } catch (const std::exception&) {
        return;  // a frame cut short by the client: dropped, as the real engine does
    }
    const std::string method = request.value("method", "");
    const json id = request.value("id", json());
    const json params = request.value("params", json::object());
    std::string loader = loaderOfMethod(method);
    if (loader.empty() && params.is_object() && params.contains("loader") && params["loader"].is_string())
        loader = params["loader"].get<std::string>();
    const std::string loadKey = (params.is_object() ? params.value("_instance", json(0)).dump() : "0") + "/" + loader;
    if (g_script.contains("payloads")) {
        int64_t bytes = -1;
        if (params.is_object() && params.contains("data") && params["data"].is_string())
            bytes = decodedSize(params["data"].get<std::string>());
        logLine("payloads", json({{"method", method}, {"loader", loader}, {"bytes", bytes}}).dump());
    }
    const json& action = actionFor(method, loader);
    if (action.contains("delay_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(action["delay_ms"].get<int>()));
    }
    if (action.value("none", false)) {
        if (action.contains("pause_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(action["pause_ms"].get<int>()));
        }
        return;
    }
    std::string bytes;
    if (action.contains("raw")) {
        bytes = replaceAll(action["raw"].get<std::string>(), "{id}", id.dump());
        bytes = replaceAll(bytes, "{pid}", std::to_string(::getpid()));
    } else {
        json reply = {{"jsonrpc", "2.0"}, {"id", id}};
        if (action.contains("id")) reply["id"] = action["id"];
        if (action.value("load", false)) {
            const int status = action.value("status", 0);
            OpenLoad& open = g_loads[loadKey];
            open.size = status == 0x7009 ? 0 : params.value("size", int64_t{0});
            open.taken = 0;
            reply["result"] = {{"status", status}};
        } else if (action.value("consume", false)) {
            // A loader that takes every byte it is given: the decoded length of "data".
            const int64_t bytes = action.value("bytes_written", decodedSize(params.value("data", "")));
            int status = 0x7064;
            auto open = g_loads.find(loadKey);
            if (open != g_loads.end()) {
                open->second.taken += bytes;
                if (open->second.taken >= open->second.size) status = 0x7065;
            }
            reply["result"] = {{"status", action.value("status", status)}, {"bytes_written", bytes}};
        } else if (action.value("echo", false)) {
            reply["result"] = {{"status", 0}, {"params", request.value("params", json())}};
        } else if (action.contains("error")) {
            reply["error"] = action["error"];
        } else {
            reply["result"] = action.value("result", json({{"status", 0}}));
        }
        bytes = "\x02" + reply.dump() + "\x03";
    }
    sendReply(action, bytes);
    if (action.contains("pause_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(action["pause_ms"].get<int>()));
    }
    if (action.contains("exit")) std::exit(action["exit"].get<int>());
}

// Each line "flood <n> " filled up with 'x' to the length, then a line end.
void floodStderr(json flood) {
    const int64_t lines = flood.value("lines", int64_t{0});
    const int64_t ms = flood.value("ms", int64_t{0});
    const size_t length = flood.value("length", size_t{64});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int64_t written = 0;
    std::string batch;
    while ((lines <= 0 || written < lines) && (ms <= 0 || std::chrono::steady_clock::now() < end)) {
        batch.clear();
        for (int i = 0; i < 64 && (lines <= 0 || written < lines); ++i, ++written) {
            std::string line = "flood " + std::to_string(written) + " ";
            if (line.size() < length) line.append(length - line.size(), 'x');
            batch += line;
            batch.push_back('\n');
        }
        writeAll(2, batch);
    }
    if (flood.contains("done")) std::ofstream(flood["done"].get<std::string>()) << written << '\n';
}

void spawnGrandchild() {
    const std::string where = g_script["grandchild"].get<std::string>();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (where == "outside") ::setsid();
        if (g_script.value("grandchild_ignores_sigint", false)) signal(SIGINT, SIG_IGN);
        for (int i = 0; i < 300; ++i) ::usleep(100 * 1000);  // holds stdout and stderr open
        std::_Exit(0);
    }
    logLine("grandchild_pid_file", std::to_string(pid));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fake_engine SCRIPT\n");
        return 2;
    }
    {
        std::ifstream in(argv[1]);
        g_script = json::parse(in);
    }
    if (g_script.value("ignore_sigint", false)) signal(SIGINT, SIG_IGN);
    logLine("starts", std::to_string(::getpid()));
    if (g_script.contains("grandchild")) spawnGrandchild();
    if (g_script.contains("stderr")) writeAll(2, g_script["stderr"].get<std::string>());
    if (g_script.contains("stdout_junk")) writeAll(1, g_script["stdout_junk"].get<std::string>());
    // The info file is the sign that the start is over: what was written at start has
    // been read by the host by then.
    waitDrained(2);
    waitDrained(1);
    writeInfo();
    if (g_script.contains("stderr_flood")) std::thread(floodStderr, g_script["stderr_flood"]).detach();

    std::string frame;
    bool in_frame = false;
    char buf[65536];
    for (;;) {
        pollfd pfd{0, POLLIN, 0};
        int ready = ::poll(&pfd, 1, g_held.empty() ? -1 : 20);
        if (ready == 0) {
            flushHeld();  // idle: let go of replies kept back
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char byte = buf[i];
            if (!in_frame) {
                in_frame = byte == '\x02';
            } else if (byte == '\x03') {
                in_frame = false;
                handleFrame(frame);
                frame.clear();
            } else {
                frame.push_back(byte);
            }
        }
    }
    flushHeld();
    logLine("log", "<eof>");
    const int linger = g_script.value("linger_ms", 0);
    if (linger > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    return g_script.value("exit_code", 0);
}
