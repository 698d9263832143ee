// Handles: alloc, init, destroy, the instance switch, latency, runtime parameters, and
// the request objects built from the runtime's records.
#include <cstring>
#include <memory>

#include "JsonRead.h"
#include "Logging.h"
#include "QvctlImpl.h"

using nlohmann::json;
using namespace qvctl_json;

namespace {

// Alloc is the one request of this file with a time limit of its own; the others pass -1.
constexpr int kAllocTimeoutMs = 10000;

// Reads the stored byte of a bool. A host may leave a value other than 0 or 1 there, and reading
// that as a bool is undefined. A byte of 2 thus differs from a default of 1 and is sent as true.
uint8_t rawByte(const bool& b) {
    uint8_t v;
    std::memcpy(&v, &b, 1);
    return v;
}

// A null array is accepted when its count is zero or negative, which matches the loops of
// qvctl_io_to_json: they read nothing then.
void requireIo(const qvdsp_io_config* io) {
    qvctl_require(io, "io");
    if (io->num_inputs > 0) qvctl_require(io->inputs, "io inputs");
    if (io->num_outputs > 0) qvctl_require(io->outputs, "io outputs");
}

}  // namespace

// Writes only the fields that differ from qvdsp_default_config(), so an absent key means "equal to
// the default". A configuration that is all defaults adds no "config" member at all.
void qvctl_config_to_json(json& params, const qvdsp_config& c) {
    const qvdsp_config& d = *qvdsp_default_config();
    // Indexing creates the member, so this is called only once a difference is found; calling it
    // earlier would leave an empty "config" behind.
    auto config = [&params]() -> json& { return params["config"]; };
#define QVCTL_INT(key, field) \
    if (c.field != d.field) config()[key] = static_cast<int32_t>(c.field);
// Compared as signed but sent as unsigned: a value of -1 would go out as 4294967295.
#define QVCTL_ENUM(key, field) \
    if (static_cast<int32_t>(c.field) != static_cast<int32_t>(d.field)) config()[key] = static_cast<uint32_t>(c.field);
#define QVCTL_BOOL(key, field) \
    if (rawByte(c.field) != rawByte(d.field)) config()[key] = rawByte(c.field) != 0;
// A NaN equals nothing, itself included, and so counts as a difference. Widening to double is
// exact: 0.1f goes out as about 0.100000001, not 0.1.
#define QVCTL_FLOAT(key, field) \
    if (!(c.field == d.field)) config()[key] = static_cast<double>(c.field);

    // The dotted names below are single flat keys of "config", not paths into nested objects.
    QVCTL_INT("instance_index", instance_index)
    QVCTL_INT("num_lanes", num_lanes)
    QVCTL_ENUM("bass_control_topology", bass_control_topology)
    QVCTL_BOOL("drc_bypass_processor_enabled", drc_bypass_processor_enabled)
    QVCTL_BOOL("delay_gain_enabled", delay_gain_enabled)
    QVCTL_FLOAT("maximum_delay_ms", maximum_delay_ms)
    QVCTL_BOOL("input_delay_gain_enabled", input_delay_gain_enabled)
    QVCTL_FLOAT("maximum_input_delay_ms", maximum_input_delay_ms)
    QVCTL_BOOL("output_clamping_enabled", output_clamping_enabled)
    QVCTL_FLOAT("dsp_gain", dsp_gain)
    QVCTL_BOOL("use_reframer", use_reframer)
    QVCTL_BOOL("stimuli_only", stimuli_only)
    QVCTL_ENUM("live_topology", live_topology)
    QVCTL_INT("input_eq_num_sos", input_eq_num_sos)
    QVCTL_BOOL("lfe_add_10db_gain", lfe_add_10db_gain)
    QVCTL_INT("subsampling_threshold", subsampling_threshold)
    QVCTL_INT("topology_details.fiir.max_num_fir_taps", topology_details.fiir.max_num_fir_taps)
    QVCTL_INT("topology_details.fiir.max_num_iir_sections", topology_details.fiir.max_num_iir_sections)
    QVCTL_INT("topology_details.drfir.max_num_fir_taps_high", topology_details.drfir.max_num_fir_taps_high)
    QVCTL_INT("topology_details.drfir.max_num_fir_taps_low", topology_details.drfir.max_num_fir_taps_low)
    QVCTL_FLOAT("topology_details.drfir.max_delay_high_ms", topology_details.drfir.max_delay_high_ms)
    QVCTL_INT("topology_details.drfir.max_num_cells_low", topology_details.drfir.max_num_cells_low)
    QVCTL_INT("topology_details.mrfir.max_num_fir_taps", topology_details.mrfir.max_num_fir_taps)
    QVCTL_INT("topology_details.mrfir.max_num_cells_low", topology_details.mrfir.max_num_cells_low)
    QVCTL_INT("topology_details.mrfir.max_num_layers", topology_details.mrfir.max_num_layers)
    QVCTL_INT("topology_details.mrfir.fdl_block_size_threshold", topology_details.mrfir.fdl_block_size_threshold)
    QVCTL_BOOL("topology_details.mrfir.cross_terms_short_float", topology_details.mrfir.cross_terms_short_float)
    QVCTL_ENUM("topology_details.mrfir.resampler_type", topology_details.mrfir.resampler_type)
    QVCTL_INT("topology_details.mrfir.resampler.max_num_iir_sections",
              topology_details.mrfir.resampler.max_num_iir_sections)
    QVCTL_INT("topology_details.mrfir.resampler.max_num_fir_taps", topology_details.mrfir.resampler.max_num_fir_taps)
#undef QVCTL_INT
#undef QVCTL_ENUM
#undef QVCTL_BOOL
#undef QVCTL_FLOAT
}

// push_back turns the missing member into an array, so a count of zero leaves the key out instead
// of sending an empty array. The arrays are read unchecked; requireIo has to run first.
void qvctl_io_to_json(json& params, const qvdsp_io_config& io) {
    for (int32_t i = 0; i < io.num_inputs; ++i) params["input_groups"].push_back(io.inputs[i]);
    for (int32_t i = 0; i < io.num_outputs; ++i) params["output_channels"].push_back(io.outputs[i]);
}

// Used by both alloc and init, so the two requests have the same shape. Whatever params held
// before is discarded, and the rates and block size are sent even when the configuration adds
// nothing.
void qvctl_make_init_params(const qvdsp_config& config, const qvdsp_io_config& io, int samplerate,
                            int stimuli_samplerate, int max_block_size, json& params) {
    params = json::object();
    params["samplerate"] = samplerate;
    params["stimuli_samplerate"] = stimuli_samplerate;
    params["max_block_size"] = max_block_size;
    qvctl_io_to_json(params, io);
    qvctl_config_to_json(params, config);
}

extern "C" {

// *out is written only on success. The handle's constructor fetches the shared client, which
// starts the engine if none is running, so a missing "cmd" setting already fails here, before any
// request.
QVCTL_EXPORT int qvctl_alloc(void* /*reserved*/, qvctl_handle* out, const qvdsp_config* config,
                             const qvdsp_io_config* io, int samplerate, int stimuli_samplerate, int max_block_size) {
    return qvctl_api_call(
        [&]() -> int {
            qvctl_require(out, "out");
            qvctl_require(config, "config");
            requireIo(io);
            // Freed on every way out but success.
            std::unique_ptr<qvctl_impl> handle(new qvctl_impl(*config));
            // No alloc request is sent in this mode, but the handle carries its instance number
            // and client, so later requests work as usual.
            if (qvctl_pre_initialized()) {
                *out = handle.release();
                return 0;
            }
            json params;
            qvctl_make_init_params(*config, *io, samplerate, stimuli_samplerate, max_block_size, params);
            // Sent directly and not through qvctl_handle_request, because the message below is
            // wanted whatever the status is.
            const json reply = handle->send("qvctl_alloc", params, kAllocTimeoutMs);
            const int status = qvctl_check_reply(reply);
            // Relies on qvctl_check_reply having thrown for a reply without "result"; indexing a
            // const object with a missing key is undefined.
            const json& result = reply["result"];
            // Looked at before the status test, so that a refused alloc shows the engine's message
            // too.
            if (result.is_object() && result.contains("message")) {
                QVCTL_LOG_AS(orvan::log::WARNING, "operator()", "qvctl_alloc message: " << toString(result["message"]));
            }
            if (status != 0) {
                return status;
            }
            *out = handle.release();
            return 0;
        },
        "qvctl_alloc");
}

// In pre-initialized mode this returns before config and io are looked at, so they may be null
// there; qvctl_alloc requires them in both modes.
QVCTL_EXPORT int qvctl_init(qvctl_handle handle, const qvdsp_config* config, const qvdsp_io_config* io,
                            int samplerate, int stimuli_samplerate, int max_block_size) {
    return qvctl_api_call(
        [&]() -> int {
            qvctl_check_handle(handle);
            if (qvctl_pre_initialized()) {
                return 0;
            }
            qvctl_require(config, "config");
            requireIo(io);
            json params;
            qvctl_make_init_params(*config, *io, samplerate, stimuli_samplerate, max_block_size, params);
            // Addressed to the instance number the handle took at alloc; an instance_index in this
            // configuration only affects the "config" member.
            return qvctl_handle_request(handle, "qvctl_init", std::move(params), -1);
        },
        "qvctl_init");
}

// A valid handle is deleted whatever the engine answers, and its filter loaders go with it, so the
// host must not use either again after a failure. An invalid handle is never deleted: it gives 0
// in pre-initialized mode and the general failure otherwise.
QVCTL_EXPORT int qvctl_destroy(qvctl_handle handle) {
    return qvctl_api_call(
        [&]() -> int {
            // Determined first, since the magic cannot be read once the handle is deleted. The
            // refusal branch below needs no such test: only a handle that passed the check gets as
            // far as an engine reply.
            const bool valid = qvctl_handle_valid(handle);
            if (qvctl_pre_initialized()) {
                if (valid) delete handle;
                return 0;
            }
            int status = QVDSP_GENERAL_FAILURE;
            try {
                status = qvctl_handle_request(handle, "qvctl_destroy", json(), -1);
            } catch (const std::exception& e) {
                // An invalid handle or an unreadable reply ends here. As this only logs, the text
                // does not become available through qvctl_take_last_failure.
                QVCTL_LOG_AS(orvan::log::WARNING, "operator()", e.what());
                status = QVDSP_GENERAL_FAILURE;
            } catch (const qvdsp_exception&) {
                // The engine refused; the handle goes all the same and the wrapper maps the code.
                delete handle;
                throw;
            }
            if (valid) delete handle;
            return status;
        },
        "qvctl_destroy");
}

QVCTL_EXPORT int qvctl_enable(qvctl_handle handle, bool enable) {
    return qvctl_api_call(
        [&] { return qvctl_handle_request(handle, "qvctl_enable", {{"should_be_enabled", enable}}, -1); },
        "qvctl_enable");
}

// The target is checked before the handle and written only when the status is 0.
QVCTL_EXPORT int qvctl_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call(
        [&] {
            qvctl_require(is_enabled, "is_enabled");
            return qvctl_handle_request(handle, "qvctl_is_enabled", json(), -1,
                                        [&](const json& r) { *is_enabled = toBool(member(r, "is_enabled")); });
        },
        "qvctl_is_enabled");
}

// Answers at once, without looking at the handle or the buffers and without asking the engine; the
// output buffers stay as they were.
QVCTL_EXPORT int qvctl_process(qvctl_handle, const float* const*, float* const*, int) {
    return QVDSP_NOT_IMPLEMENTED;
}

QVCTL_EXPORT int qvctl_flush(qvctl_handle) { return QVDSP_NOT_IMPLEMENTED; }

// The return value is the latency itself, so failures cannot be reported as status codes, which
// might be taken for a latency. Hence the catch clauses of its own in place of qvctl_api_call,
// with -1 for each failure.
QVCTL_EXPORT int qvctl_get_latency(qvctl_handle handle) {
    try {
        int latency = -1;
        // The reader runs only for status 0: a reply with status 0 and latency 512 returns 512,
        // while a nonzero status returns -1.
        const int status = qvctl_handle_request(handle, "qvctl_get_latency", json(), -1,
                                                [&](const json& r) { latency = toInt(member(r, "latency")); });
        return status == 0 ? latency : -1;
    } catch (const std::exception& e) {
        // At ERROR level this also keeps the text for qvctl_take_last_failure; the two branches
        // below leave nothing there.
        qvctl_log_as(orvan::log::ERROR, "qvctl_get_latency", e.what());
        return -1;
    } catch (const qvdsp_exception&) {
        return -1;
    } catch (...) {
        return -1;
    }
}

QVCTL_EXPORT int qvctl_runtime_parameters(qvctl_handle handle, qvdsp_runtime_params* out) {
    return qvctl_api_call(
        [&] {
            qvctl_require(out, "out");
            // A null handle is allowed: the request then goes through the shared client and
            // carries no "_instance".
            return qvctl_optional_handle_request(handle, "qvctl_runtime_parameters", json(), -1,
                                                 [&](const json& result) {
                                                     const json r = result;
                                                     // Filled in order, and a missing member throws, so
                                                     // after a failure the record may be partly new. It
                                                     // is meaningful only with status 0.
                                                     out->sample_rate = toInt(member(r, "sample_rate"));
                                                     out->block_size = toInt(member(r, "block_size"));
                                                     out->num_inputs = toInt(member(r, "num_inputs"));
                                                     out->num_outputs = toInt(member(r, "num_outputs"));
                                                 });
        },
        "qvctl_runtime_parameters");
}

}  // extern "C"
