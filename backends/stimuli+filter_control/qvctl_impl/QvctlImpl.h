// Internals shared by the exports: the handle class, the loader object, the generic
// call path (handle check, reply check, exception-to-status mapping) and the
// library-wide state (property file, properties, the one JSON-RPC client).
//
// What you may rely on:
// - qvctl_get_client() starts at most one engine however many threads ask at once; a
//   failed start stores nothing, so the next call tries again.
// - The properties are loaded once per process, from the path in force at first use.
// - Every caller holds its own reference to the client for the whole of a call, so
//   qvctl_lib_terminate never destroys a client under a running call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "jsonrpc/Client.h"
#include "qvctl.h"

namespace properties {
class Props;
}

// A JSON-RPC error reply. Deliberately not a std::exception: the wrapper maps it by code.
class qvdsp_exception {
public:
    int code;
    std::string message;
};

struct qvctl_impl : public std::enable_shared_from_this<qvctl_impl>, public jsonrpc::Client {
    static constexpr uint64_t kMagic = 0x423f4528482b4b62ULL;

    enum qvdsp_filter_loader_type : int { BASS_CONTROL = 0, ROOM_CORRECTION = 1, SUB_SAMPLER = 2 };

    explicit qvctl_impl(const qvdsp_config& config);
    ~qvctl_impl() override;

    // Adds "_instance" (params becomes an object if it was null) and forwards to the
    // handle's client.
    nlohmann::json send(const std::string& method, nlohmann::json& params, int timeout_ms) override;

    // Makes the loader of `kind`, replacing (and deleting) the previous one of that kind.
    qvctl_filter_loader_impl* get_filter_loader(int kind);

    uint64_t magic;
    int32_t instance;
    int32_t max_chunk_size;
    std::shared_ptr<jsonrpc::Client> client;
    std::map<qvdsp_filter_loader_type, std::unique_ptr<qvctl_filter_loader_impl>> loaders;
};

struct qvctl_filter_loader_impl {
    static constexpr uint64_t kMagic = 0x4c6f616465725f71ULL;

    uint64_t magic = kMagic;
    qvctl_impl* owner = nullptr;
    std::function<int(const void* data, int size, int* written)> write;
    std::function<int()> commit;
    std::function<int()> cancel;
    std::function<int()> invalidate;

    ~qvctl_filter_loader_impl() { magic = 0; }
};

// Runs an export's request body and maps what it throws to a status (ERROR lines under
// `name`, the message as data).
int qvctl_api_call(const std::function<int()>& request, const char* name);
void qvctl_check_handle(const qvctl_impl* handle);
// True for a non-null pointer whose memory carries the handle magic.
bool qvctl_handle_valid(const qvctl_impl* handle);
// The "status" of a result reply; an error reply throws qvdsp_exception; a result
// without a numeric "status" throws the JSON type error.
int qvctl_check_reply(const nlohmann::json& reply);
std::shared_ptr<jsonrpc::Client> qvctl_get_client();
// The library properties, loaded at first use.
std::shared_ptr<properties::Props> qvctl_config();
bool qvctl_pre_initialized();

// Logs at `level` with an empty file and line 0, under the export's name.
void qvctl_log_as(int level, const char* name, const std::string& text);

// Shared request building (init parameters, configuration difference, channel arrays,
// filter metadata).
void qvctl_config_to_json(nlohmann::json& params, const qvdsp_config& config);
void qvctl_io_to_json(nlohmann::json& params, const qvdsp_io_config& io);
void qvctl_make_init_params(const qvdsp_config& config, const qvdsp_io_config& io, int samplerate,
                            int stimuli_samplerate, int max_block_size, nlohmann::json& params);
void qvctl_filter_metadata_to_json(nlohmann::json& params, const qvdsp_filter_metadata& metadata);

using qvctl_read_result = std::function<void(const nlohmann::json& result)>;

// The handle path: handle check, send through the handle, reply check; with status 0
// `read` takes the out values from "result".
int qvctl_handle_request(qvctl_handle handle, const char* method, nlohmann::json params, int timeout_ms,
                         const qvctl_read_result& read = {});
// The same on a client directly (no "_instance"); a null client gives 0x7001 unsent.
int qvctl_client_request(const std::shared_ptr<jsonrpc::Client>& client, const char* method,
                         nlohmann::json params, int timeout_ms, const qvctl_read_result& read = {});
// Library-wide client when handle is null, else the checked handle itself: the
// optional-handle path.
int qvctl_optional_handle_request(qvctl_handle handle, const char* method, nlohmann::json params, int timeout_ms,
                                  const qvctl_read_result& read = {});

// Throws std::invalid_argument(what) when p is null: 0x7003 through the wrapper.
inline void qvctl_require(const void* p, const char* what) {
    if (p == nullptr) {
        throw std::invalid_argument(what);
    }
}

// Library unload: shuts the engine down (when no handle holds it) before the log bridge goes.
void qvctl_log_bridge_shutdown();
