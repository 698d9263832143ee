// Filter loaders: the three load exports, the loader object with its four operations,
// and the enable switches of the three filter kinds.
#include <algorithm>

#include "Base64.h"
#include "JsonRead.h"
#include "QvctlImpl.h"

using nlohmann::json;
using namespace qvctl_json;

namespace {

// The loader operations read "status" themselves: an error reply has no "result" and so
// fails as a type error (0x7001), whatever its code.
int loaderStatus(const json& reply) { return toStatus(member(member(reply, "result"), "status")); }

// The magic is read as a plain member, so the pointer must name readable memory. The
// invalid_argument thrown here reaches the host as QVDSP_INVALID_ARGUMENT through qvctl_api_call.
void checkLoader(const qvctl_filter_loader_impl* loader) {
    qvctl_require(loader, "loader");
    if (loader->magic != qvctl_filter_loader_impl::kMagic) {
        throw std::invalid_argument("Filter loader given is invalid");
    }
}

// Shared body of the three load exports. Nothing is sent until the arguments and the handle have
// passed, and *out is written only when a loader was made; an error reply throws out of the
// request and any other status is returned with *out untouched.
int loadFilter(qvctl_handle handle, qvctl_filter_loader* out, const qvdsp_filter_metadata* metadata,
               const char* method, int kind) {
    qvctl_require(out, "out");
    qvctl_require(metadata, "metadata");
    qvctl_check_handle(handle);
    json params = json::object();
    qvctl_filter_metadata_to_json(params, *metadata);
    const int status = qvctl_handle_request(handle, method, std::move(params), -1);
    // A cache hit yields a loader too, and its status is passed on, so the caller can tell it from
    // a plain 0.
    if (status == 0 || status == QVDSP_CACHE_HIT) {
        *out = handle->get_filter_loader(kind);
    }
    return status;
}

// These names are how the engine tells one loader from another: each loader request carries the
// name and the handle's "_instance", and no id of its own. An unknown kind throws before the
// handle's current loader is replaced.
const char* loaderName(int kind) {
    switch (kind) {
        case qvctl_impl::BASS_CONTROL:
            return "bc";
        case qvctl_impl::ROOM_CORRECTION:
            return "rc";
        case qvctl_impl::SUB_SAMPLER:
            return "ss";
        default:
            throw std::runtime_error("Filter loader type not found");
    }
}

// *is_enabled is written only after a status of 0. A reply that gives 0 or 1 instead of a JSON
// boolean throws in toBool and leaves the target as it was.
int isEnabled(qvctl_handle handle, const char* method, bool* is_enabled) {
    qvctl_require(is_enabled, "is_enabled");
    return qvctl_handle_request(handle, method, json(), -1,
                                [&](const json& r) { *is_enabled = toBool(member(r, "is_enabled")); });
}

}  // namespace

// Each value is sent whatever it is, unlike in qvctl_config_to_json, which drops defaults. The
// casts fix the width and sign of the JSON numbers independently of the field types.
void qvctl_filter_metadata_to_json(json& params, const qvdsp_filter_metadata& m) {
    params["filter_id"] = static_cast<uint64_t>(m.filter_id);
    params["filter_tech"] = static_cast<uint32_t>(m.filter_tech);
    params["ignore_cache"] = m.ignore_cache;
    params["legacy_id"] = static_cast<uint64_t>(m.legacy_id);
    params["sample_rate"] = static_cast<int32_t>(m.sample_rate);
    params["size"] = static_cast<uint64_t>(m.size);
    params["slot_index"] = static_cast<int32_t>(m.slot_index);
    params["sub_sampling_factor"] = static_cast<int32_t>(m.sub_sampling_factor);
}

// Builds a loader whose operations are closures over this handle and the loader's name. The handle
// owns it and keeps one per kind, so the returned pointer is borrowed: it ends with the next
// successful load of the same kind or with the handle.
qvctl_filter_loader_impl* qvctl_impl::get_filter_loader(int kind) {
    const json base = {{"loader", loaderName(kind)}};
    auto loader = std::make_unique<qvctl_filter_loader_impl>();
    loader->owner = this;
    qvctl_impl* owner = this;
    // Sends one chunk at most; the caller repeats the call with the rest. With a max_chunk_size of
    // 1024, 2500 bytes go out as 1024, 1024 and 452 if the engine takes each chunk whole. Null
    // data or a size of 0 still sends a request, with an empty "data" string.
    loader->write = [owner, base](const void* data, int size, int* written) -> int {
        if (size < 0) {
            throw std::invalid_argument("size");
        }
        qvctl_require(written, "written");
        // A limit of 0 would send empty chunks without end to a caller that loops until all is
        // written, and a negative one would turn into a huge count in the encoder.
        if (owner->max_chunk_size < 1) {
            throw std::runtime_error("max_chunk_size must be at least 1");
        }
        // A fresh copy for each call, because send() adds "_instance" to the object it is given
        // and the captured base is const.
        json params = base;
        // The limit counts raw bytes, not encoded ones: 1024 bytes become 1368 base64 characters.
        const int sent = data == nullptr ? 0 : std::min(size, owner->max_chunk_size);
        params["data"] = sent == 0 ? std::string() : qvctl_base64_encode(static_cast<const uint8_t*>(data), sent);
        const json reply = owner->send("qvctl_filter_loader_write", params, -1);
        // An error reply leaves result null, and reading "bytes_written" from it then throws the
        // type error. The count is needed with a failing status as well.
        const json result = member(reply, "result");
        const int consumed = toInt(member(result, "bytes_written"));
        // The caller advances its data by this count: never past what went out.
        if (consumed < 0 || consumed > sent) {
            throw std::runtime_error("Engine reports " + std::to_string(consumed) + " bytes written of " +
                                     std::to_string(sent) + " sent");
        }
        *written = consumed;
        // Read after *written is set, so a failing status still tells the caller how much was
        // taken.
        return toStatus(member(result, "status"));
    };
    // Makes the three operations that carry no data. The inner closure outlives this call and so
    // captures by value; method is kept as a bare pointer, which holds because string literals are
    // passed.
    auto simple = [owner, base](const char* method) {
        return [owner, base, method]() -> int {
            json params = base;
            // Since the error code is not looked at, a -32601 reply gives the general failure
            // here, where qvctl_handle_request would lead to QVDSP_NOT_IMPLEMENTED.
            return loaderStatus(owner->send(method, params, -1));
        };
    };
    loader->commit = simple("qvctl_filter_loader_commit");
    loader->cancel = simple("qvctl_filter_loader_cancel");
    loader->invalidate = simple("qvctl_filter_loader_invalidate");

    // Taken before the move below, which leaves loader null.
    qvctl_filter_loader_impl* raw = loader.get();
    loaders[static_cast<qvdsp_filter_loader_type>(kind)] = std::move(loader);  // deletes the previous one
    return raw;
}

extern "C" {

// The kind has to match the method name: it picks the "loader" name that all later writes and
// commits of this loader carry.
QVCTL_EXPORT int qvctl_bc_load_filter(qvctl_handle handle, qvctl_filter_loader* out,
                                      const qvdsp_filter_metadata* metadata) {
    return qvctl_api_call(
        [&] { return loadFilter(handle, out, metadata, "qvctl_bc_load_filter", qvctl_impl::BASS_CONTROL); },
        "qvctl_bc_load_filter");
}

QVCTL_EXPORT int qvctl_drc_load_filter(qvctl_handle handle, qvctl_filter_loader* out,
                                       const qvdsp_filter_metadata* metadata) {
    return qvctl_api_call(
        [&] { return loadFilter(handle, out, metadata, "qvctl_drc_load_filter", qvctl_impl::ROOM_CORRECTION); },
        "qvctl_drc_load_filter");
}

QVCTL_EXPORT int qvctl_sub_sampling_load_filter(qvctl_handle handle, qvctl_filter_loader* out,
                                                const qvdsp_filter_metadata* metadata) {
    return qvctl_api_call(
        [&] {
            return loadFilter(handle, out, metadata, "qvctl_sub_sampling_load_filter", qvctl_impl::SUB_SAMPLER);
        },
        "qvctl_sub_sampling_load_filter");
}

// The check runs inside qvctl_api_call, so that its exception becomes a status and does not cross
// the C boundary.
QVCTL_EXPORT int qvctl_filter_loader_write(qvctl_filter_loader loader, const void* data, int size, int* written) {
    return qvctl_api_call(
        [&] {
            checkLoader(loader);
            return loader->write(data, size, written);
        },
        "qvctl_filter_loader_write");
}

QVCTL_EXPORT int qvctl_filter_loader_commit(qvctl_filter_loader loader) {
    return qvctl_api_call(
        [&] {
            checkLoader(loader);
            return loader->commit();
        },
        "qvctl_filter_loader_commit");
}

// Only tells the engine; the loader object stays with the handle and its pointer remains usable.
QVCTL_EXPORT int qvctl_filter_loader_cancel(qvctl_filter_loader loader) {
    return qvctl_api_call(
        [&] {
            checkLoader(loader);
            return loader->cancel();
        },
        "qvctl_filter_loader_cancel");
}

QVCTL_EXPORT int qvctl_filter_loader_invalidate(qvctl_filter_loader loader) {
    return qvctl_api_call(
        [&] {
            checkLoader(loader);
            return loader->invalidate();
        },
        "qvctl_filter_loader_invalidate");
}

// The double braces build an object with one member, to which send() adds "_instance".
QVCTL_EXPORT int qvctl_bc_enable(qvctl_handle handle, bool enable) {
    return qvctl_api_call(
        [&] { return qvctl_handle_request(handle, "qvctl_bc_enable", {{"should_be_enabled", enable}}, -1); },
        "qvctl_bc_enable");
}

QVCTL_EXPORT int qvctl_drc_enable(qvctl_handle handle, bool enable) {
    return qvctl_api_call(
        [&] { return qvctl_handle_request(handle, "qvctl_drc_enable", {{"should_be_enabled", enable}}, -1); },
        "qvctl_drc_enable");
}

QVCTL_EXPORT int qvctl_sub_sampling_enable(qvctl_handle handle, bool enable) {
    return qvctl_api_call(
        [&] {
            return qvctl_handle_request(handle, "qvctl_sub_sampling_enable", {{"should_be_enabled", enable}}, -1);
        },
        "qvctl_sub_sampling_enable");
}

QVCTL_EXPORT int qvctl_bc_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call([&] { return isEnabled(handle, "qvctl_bc_is_enabled", is_enabled); },
                          "qvctl_bc_is_enabled");
}

QVCTL_EXPORT int qvctl_drc_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call([&] { return isEnabled(handle, "qvctl_drc_is_enabled", is_enabled); },
                          "qvctl_drc_is_enabled");
}

QVCTL_EXPORT int qvctl_sub_sampling_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call([&] { return isEnabled(handle, "qvctl_sub_sampling_is_enabled", is_enabled); },
                          "qvctl_sub_sampling_is_enabled");
}

}  // extern "C"
