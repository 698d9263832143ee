#include "QvctlImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "JsonRead.h"
#include "Logging.h"
#include "common/ConfigKeys.h"
#include "common/Paths.h"
#include "common/Properties.h"
#include "common/log/Format.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPropertyFile[] = "qvctl_impl_com.json";

// Library-wide state. Heap-held and never freed: the reader thread of an engine that a
// forgotten handle keeps alive may still log during static destruction.
struct LibraryState {
    std::mutex path_mutex;
    std::string config_path;

    std::mutex config_mutex;  // once-only load; a failed load is tried again
    std::shared_ptr<properties::Props> config;
    // Set when the property file was missing and config is the empty stand-in: the path
    // that was looked at, so that a required key can name it.
    std::string absent_config_path;

    std::mutex client_mutex;
    std::shared_ptr<jsonrpc::Client> client;
    // Every client made, for qvctl_lib_going_down: handles may hold one the library let go.
    std::vector<std::weak_ptr<jsonrpc::Client>> made;
    bool going_down = false;

    // Guards the engine-end callback; taken alone, on the transport's thread.
    std::mutex end_mutex;
    qvctl_engine_end_callback end_callback = nullptr;
    void* end_user = nullptr;
};

std::string defaultConfigPath() {
    try {
        return utils::getConfigPath(kPropertyFile);
    } catch (...) {
        return std::string("/opt/orvan/vantrel/config/") + kPropertyFile;
    }
}

LibraryState& state() {
    static LibraryState* s = [] {
        auto* created = new LibraryState();
        created->config_path = defaultConfigPath();
        return created;
    }();
    return *s;
}

// The path is fixed when the library is loaded, not at first use.
const bool g_state_ready = (state(), true);

// The line formatter keeps statics of its own; made now, they outlive the unloader below.
const bool g_format_ready = (orvan::log::format("[%f]%s", orvan::log::LogEvent()), true);

// At unload the bridge's sink goes first: by then the host and the runtime's own statics
// may be gone, so the engine's shutdown (and any line a reader thread still logs) must not
// reach them. Then the library's reference to the client goes, which ends the engine
// unless a forgotten handle still holds it.
struct Unloader {
    ~Unloader() {
        qvctl_log_bridge_shutdown();
        std::shared_ptr<jsonrpc::Client> last;
        {
            std::lock_guard<std::mutex> lock(state().client_mutex);
            last.swap(state().client);
        }
        last.reset();
    }
} g_unloader;

// The names a "timeout" member may give: every method the library sends to the engine,
// and "*" for the rest. A method the library gains belongs here too, or its time-out is
// warned about as having no effect.
const char* const kTimeoutNames[] = {
    "*", "qvctl_alloc", "qvctl_bc_enable", "qvctl_bc_is_enabled", "qvctl_bc_load_filter", "qvctl_delay_enable",
    "qvctl_delay_get", "qvctl_delay_is_enabled", "qvctl_delay_set", "qvctl_destroy", "qvctl_drc_enable",
    "qvctl_drc_is_enabled", "qvctl_drc_load_filter", "qvctl_enable", "qvctl_eq_enable", "qvctl_eq_get_num_sos",
    "qvctl_eq_is_enabled", "qvctl_eq_set_coefficients", "qvctl_filter_loader_cancel", "qvctl_filter_loader_commit",
    "qvctl_filter_loader_invalidate", "qvctl_filter_loader_write", "qvctl_gain_enable", "qvctl_gain_get",
    "qvctl_gain_is_enabled", "qvctl_gain_set", "qvctl_get_channel_config_info", "qvctl_get_latency",
    "qvctl_get_number_of_sections", "qvctl_get_section_info", "qvctl_init", "qvctl_input_delay_gain_enable",
    "qvctl_input_delay_gain_get", "qvctl_input_delay_gain_is_enabled", "qvctl_input_delay_gain_set",
    "qvctl_is_enabled", "qvctl_master_gain_get", "qvctl_master_gain_range_get", "qvctl_master_gain_set",
    "qvctl_measurement_mode_set", "qvctl_output_delay_gain_set", "qvctl_runtime_parameters",
    "qvctl_stimuli_get_channel_atten", "qvctl_stimuli_level_cal_start", "qvctl_stimuli_overlapped_start",
    "qvctl_stimuli_set_channel_atten", "qvctl_stimuli_start", "qvctl_stimuli_stop", "qvctl_stimuli_watchdog",
    "qvctl_sub_sampling_enable", "qvctl_sub_sampling_is_enabled", "qvctl_sub_sampling_load_filter",
    "qvctl_version"};

// Values the library takes without a word but cannot use as meant: a "timeout" that is
// not an object sets no method's time-out, a "max_chunk_size" of another kind gives
// 1024, and one below 1 refuses every filter transfer.
void warnUnusableValues(properties::Props& props) {
    const std::string file = properties::fileOf(props);
    if (properties::has(props, "timeout")) {
        const nlohmann::json timeout = properties::get<nlohmann::json>(props, "timeout");
        if (timeout.is_object()) {
            for (auto it = timeout.begin(); it != timeout.end(); ++it) {
                if (std::find(std::begin(kTimeoutNames), std::end(kTimeoutNames), it.key()) != std::end(kTimeoutNames)) {
                    continue;
                }
                ORVAN_LOG_WARNING("Unknown key 'timeout/" << it.key() << "' in " << file
                                                          << ": the control library sends no method of that name, so it "
                                                             "has no effect");
            }
        } else {
            ORVAN_LOG_WARNING("Invalid value " << timeout.dump() << " of key 'timeout' in " << file
                                               << ": expected an object of method names to milliseconds (\"*\" for "
                                                  "every method), so no method has a time-out of its own and each "
                                                  "waits 2000 ms");
        }
    }
    if (properties::has(props, "max_chunk_size")) {
        const nlohmann::json size = properties::get<nlohmann::json>(props, "max_chunk_size");
        if (!size.is_number() && !size.is_boolean()) {
            ORVAN_LOG_WARNING("Invalid value " << size.dump() << " of key 'max_chunk_size' in " << file
                                               << ": expected a number of bytes, 1 or more, so 1024 is taken");
        } else if (properties::get<int32_t>(props, "max_chunk_size", 1024) < 1) {
            ORVAN_LOG_ERROR("Invalid value " << size.dump() << " of key 'max_chunk_size' in " << file
                                             << ": expected a number of bytes, 1 or more, so every filter transfer "
                                                "is refused");
        }
    }
}

jsonrpc::TimeoutTable buildTimeoutTable(const std::shared_ptr<properties::Props>& props) {
    jsonrpc::TimeoutTable table;
    if (!properties::has(*props, "timeout")) {
        return table;
    }
    const nlohmann::json timeouts = properties::get<nlohmann::json>(*props, "timeout");
    auto enter = [&table](const std::string& name, const nlohmann::json& value) {
        if (!value.is_number() && !value.is_boolean()) {
            throw nlohmann::json::type_error::create(
                302, std::string("type must be number, but is ") + value.type_name(), &value);
        }
        table[name] = qvctl_json::toInt(value);
    };
    if (timeouts.is_object()) {
        for (auto it = timeouts.begin(); it != timeouts.end(); ++it) {
            enter(it.key(), it.value());
        }
    } else if (timeouts.is_array()) {
        for (size_t i = 0; i < timeouts.size(); ++i) {
            enter(std::to_string(i), timeouts[i]);
        }
    } else {
        enter("", timeouts);
    }
    return table;
}

}  // namespace

std::shared_ptr<properties::Props> qvctl_config() {
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.config_mutex);
    if (s.config) {
        return s.config;
    }
    std::string path;
    {
        std::lock_guard<std::mutex> path_lock(s.path_mutex);
        path = s.config_path;
    }
    std::error_code ec;
    const bool exists = fs::exists(fs::path(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("cannot check the property file", fs::path(path), ec);
    }
    if (!exists) {
        QVCTL_LOG_AS(orvan::log::INFO, "config_t", "Config file '" << path << "' not found, using empty property");
        s.config = properties::createFromString("{}");
        s.absent_config_path = path;
    } else {
        s.config = properties::createFromPath(path);
        properties::warnUnreadKeys(*s.config, {"cmd", "timeout", "max_chunk_size", "pre_initialized"},
                                   "the control library");
        warnUnusableValues(*s.config);
    }
    return s.config;
}

bool qvctl_pre_initialized() { return properties::get<bool>(*qvctl_config(), "pre_initialized", false); }

std::shared_ptr<jsonrpc::Client> qvctl_get_client() {
    LibraryState& s = state();
    std::lock_guard<std::mutex> lock(s.client_mutex);
    if (s.client) {
        return s.client;
    }
    if (s.going_down) {
        // No engine is started for a process that is stopping.
        throw std::runtime_error("JsonRPC: going down, no engine started");
    }
    const auto props = qvctl_config();
    jsonrpc::TimeoutTable timeouts = buildTimeoutTable(props);
    std::string absent;
    {
        std::lock_guard<std::mutex> config_lock(s.config_mutex);
        absent = s.absent_config_path;
    }
    if (!absent.empty()) {
        // The empty stand-in names no file of its own; say which one was missing.
        throw std::runtime_error("Setting 'cmd' not found in " + absent + ": the file does not exist");
    }
    const std::string cmd = properties::get<std::string>(*props, "cmd");
    // The engine discards a longer frame and ends after a run of them.
    s.client = jsonrpc::createClient(jsonrpc::createStdTransport(cmd), timeouts, jsonrpc::kEngineFrameLimit,
                                     [](const std::string& how) {
                                         LibraryState& ls = state();
                                         std::lock_guard<std::mutex> end_lock(ls.end_mutex);
                                         if (ls.end_callback) ls.end_callback(ls.end_user, how.c_str());
                                     });
    s.made.erase(std::remove_if(s.made.begin(), s.made.end(), [](const auto& w) { return w.expired(); }), s.made.end());
    s.made.push_back(s.client);
    return s.client;
}

namespace {

// Kept apart from the log: a caller learns why its call failed at every log level.
thread_local std::string t_last_failure;

}  // namespace

void qvctl_log_as(int level, const char* name, const std::string& text) {
    if (level >= orvan::log::ERROR) {
        try {
            t_last_failure = text;
        } catch (...) {
        }
    }
    if (orvan::log::getLevel() <= level) {
        orvan::log::log(level, "", 0, name, "%s", text.c_str());
    }
}

bool qvctl_handle_valid(const qvctl_impl* handle) {
    if (handle == nullptr) {
        return false;
    }
    // The pointer may name foreign memory: read the magic as bytes, never as a member of
    // an object that may not be there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr size_t kMagicOffset = offsetof(qvctl_impl, magic);
#pragma GCC diagnostic pop
    uint64_t magic = 0;
    std::memcpy(&magic, reinterpret_cast<const char*>(handle) + kMagicOffset, sizeof magic);
    return magic == qvctl_impl::kMagic;
}

void qvctl_check_handle(const qvctl_impl* handle) {
    if (handle == nullptr) {
        throw std::invalid_argument("Handle given is null");
    }
    if (!qvctl_handle_valid(handle)) {
        throw std::invalid_argument("Handle given is invalid");
    }
}

int qvctl_check_reply(const nlohmann::json& reply) {
    if (reply.is_object() && reply.contains("result")) {
        return qvctl_json::toStatus(qvctl_json::member(reply["result"], "status"));
    }
    const nlohmann::json error = qvctl_json::member(reply, "error");
    qvdsp_exception e;
    e.code = qvctl_json::toInt(qvctl_json::member(error, "code"));
    e.message = "jsonrpc: " + qvctl_json::toString(qvctl_json::member(error, "message"));
    throw e;
}

int qvctl_api_call(const std::function<int()>& request, const char* name) {
    try {
        if (!request) {
            throw std::bad_function_call();
        }
        return request();
    } catch (const qvdsp_exception& e) {
        if (e.code == -32601) {
            return QVDSP_NOT_IMPLEMENTED;
        }
        qvctl_log_as(orvan::log::ERROR, name, e.message);
        return e.code;
    } catch (const nlohmann::json::exception& e) {
        // The library's own text says what was read, not whose reply it was.
        qvctl_log_as(orvan::log::ERROR, name, std::string("unreadable reply of the engine: ") + e.what());
        return QVDSP_GENERAL_FAILURE;
    } catch (const std::invalid_argument& e) {
        qvctl_log_as(orvan::log::ERROR, name, e.what());
        return QVDSP_INVALID_ARGUMENT;
    } catch (const std::exception& e) {
        qvctl_log_as(orvan::log::ERROR, name, e.what());
        return QVDSP_GENERAL_FAILURE;
    } catch (...) {
        qvctl_log_as(orvan::log::ERROR, name, "unknown exception");
        return QVDSP_GENERAL_FAILURE;
    }
}

qvctl_impl::qvctl_impl(const qvdsp_config& config)
    : magic(kMagic),
      instance(config.instance_index),
      max_chunk_size(properties::get<int32_t>(*qvctl_config(), "max_chunk_size", 1024)),
      client(qvctl_get_client()) {}

qvctl_impl::~qvctl_impl() {
    magic = 0;  // a use after destroy is then caught as long as the memory is not reused
}

nlohmann::json qvctl_impl::send(const std::string& method, nlohmann::json& params, int timeout_ms) {
    if (!params.is_object()) {
        params = nlohmann::json::object();
    }
    params["_instance"] = instance;
    return client->send(method, params, timeout_ms);
}

namespace {

int finishRequest(const nlohmann::json& reply, const qvctl_read_result& read) {
    const int status = qvctl_check_reply(reply);
    if (status == 0 && read) {
        read(reply["result"]);
    }
    return status;
}

}  // namespace

int qvctl_handle_request(qvctl_handle handle, const char* method, nlohmann::json params, int timeout_ms,
                         const qvctl_read_result& read) {
    qvctl_check_handle(handle);
    return finishRequest(handle->send(method, params, timeout_ms), read);
}

int qvctl_client_request(const std::shared_ptr<jsonrpc::Client>& client, const char* method,
                         nlohmann::json params, int timeout_ms, const qvctl_read_result& read) {
    if (!client) {
        return QVDSP_GENERAL_FAILURE;
    }
    return finishRequest(client->send(method, params, timeout_ms), read);
}

int qvctl_optional_handle_request(qvctl_handle handle, const char* method, nlohmann::json params, int timeout_ms,
                                  const qvctl_read_result& read) {
    if (handle != nullptr) {
        return qvctl_handle_request(handle, method, std::move(params), timeout_ms, read);
    }
    return qvctl_client_request(qvctl_get_client(), method, std::move(params), timeout_ms, read);
}

extern "C" {

QVCTL_EXPORT void qvctl_set_config_path(const char* dir) {
    if (dir == nullptr) {
        throw std::invalid_argument("qvctl_set_config_path: dir is null");
    }
    {
        std::lock_guard<std::mutex> lock(state().path_mutex);
        state().config_path = (fs::path(dir) / kPropertyFile).string();
    }
    (void)qvctl_get_client();
}

QVCTL_EXPORT void qvctl_lib_terminate(void) {
    std::shared_ptr<jsonrpc::Client> released;
    {
        std::lock_guard<std::mutex> lock(state().client_mutex);
        released.swap(state().client);
    }
    // Destroyed (and the engine shut down) here, outside the client mutex, when no
    // handle holds it any more.
}

QVCTL_EXPORT void qvctl_lib_going_down(void) {
    std::vector<std::shared_ptr<jsonrpc::Client>> clients;
    {
        std::lock_guard<std::mutex> lock(state().client_mutex);
        state().going_down = true;
        for (const auto& w : state().made) {
            if (auto c = w.lock()) clients.push_back(std::move(c));
        }
    }
    // Outside the client mutex: a client whose last reference goes here ends its engine,
    // which takes up to about a second.
    for (const auto& c : clients) c->goingDown();
}

QVCTL_EXPORT int qvctl_version(char* buf, int size) {
    return qvctl_api_call(
        [&]() -> int {
            if (size >= 1) {
                qvctl_require(buf, "buf");
            }
            auto client = qvctl_get_client();
            nlohmann::json params;
            const nlohmann::json reply = client->send("qvctl_version", params, -1);
            const int status = qvctl_check_reply(reply);
            if (status != 0) {
                return status;
            }
            const std::string version = qvctl_json::toString(qvctl_json::member(reply["result"], "version"));
            if (size >= 1) {
                const size_t n = std::min(version.size(), static_cast<size_t>(size - 1));
                version.copy(buf, n);
                buf[n] = '\0';
            }
            return 0;
        },
        "qvctl_version");
}

QVCTL_EXPORT void qvctl_set_engine_end_callback(qvctl_engine_end_callback fn, void* user) {
    std::lock_guard<std::mutex> lock(state().end_mutex);
    state().end_callback = fn;
    state().end_user = user;
}

QVCTL_EXPORT const char* qvctl_strerror(int status) { return qvdsp_status_name(status); }

QVCTL_EXPORT int qvctl_take_last_failure(char* buf, int size) {
    std::string text;
    text.swap(t_last_failure);
    if (buf != nullptr && size >= 1) {
        const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
        text.copy(buf, n);
        buf[n] = '\0';
    }
    return static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
}

}  // extern "C"
