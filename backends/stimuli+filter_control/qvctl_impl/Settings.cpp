// Processing settings: delays, gains, the input equaliser, input delay and gain, the
// batched output update, the master gain and the measurement mode.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "JsonRead.h"
#include "QvctlImpl.h"

using nlohmann::json;
using namespace qvctl_json;

namespace {

// Turns C calls into JSON-RPC requests and copies reply values into the caller's out pointers.
// Request bodies run inside qvctl_api_call, so a failed argument check or an error reply, both
// thrown, comes back as a status. The delay, gain and equaliser settings go through the handle,
// which adds its "_instance"; the master gain talks to a client directly, and the measurement mode
// also accepts a null handle. Out values are written by a callback that runs on status 0, so any
// other status leaves them untouched. Master gain and measurement requests use this 2000 ms
// timeout; the others pass -1.
constexpr int kFixedTimeoutMs = 2000;

// Widens to double before scaling, then rounds halves away from zero: -0.125 with 2 decimals
// becomes -12.5, then -13, then -0.13. It also drops the tail a float picks up when widened, so
// 0.1f with 3 decimals gives 0.1 and not 0.10000000149.
double roundTo(float value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(static_cast<double>(value) * scale) / scale;
}

// Shared by the four is_enabled exports; `method` selects the setting. The null check throws, so
// call this inside qvctl_api_call, and it comes first so that a null pointer sends no request.
int isEnabled(qvctl_handle handle, const char* method, bool* is_enabled) {
    qvctl_require(is_enabled, "is_enabled");
    return qvctl_handle_request(handle, method, json(), -1,
                                [&](const json& r) { *is_enabled = toBool(member(r, "is_enabled")); });
}

// The request key is "should_be_enabled", while isEnabled reads "is_enabled" from the reply; the
// two names are not interchangeable.
int enable(qvctl_handle handle, const char* method, bool enable) {
    return qvctl_handle_request(handle, method, {{"should_be_enabled", enable}}, -1);
}

// The master-gain path: the handle's own client (handle checked) or the library-wide one.
std::shared_ptr<jsonrpc::Client> directClient(qvctl_handle handle) {
    // Returns the handle's inner client rather than the handle, so the request skips
    // qvctl_impl::send and carries no "_instance". The handle must be checked before its client
    // field is read. The returned shared_ptr keeps the client alive for the whole call.
    if (handle != nullptr) {
        qvctl_check_handle(handle);
        return handle->client;
    }
    // May start the engine, since a null handle falls back to the library-wide client. If there is
    // no client, the null result is passed on and qvctl_client_request answers 0x7001 without
    // sending.
    return qvctl_get_client();
}

}  // namespace

extern "C" {

QVCTL_EXPORT int qvctl_delay_set(qvctl_handle handle, int channel, float delay_ms) {
    return qvctl_api_call(
        [&] {
            // The method name here is what goes into the request, and the one passed to
            // qvctl_api_call is the name used for logging; keep both in step when renaming. The
            // delay is sent unrounded, unlike in qvctl_output_delay_gain_set.
            return qvctl_handle_request(handle, "qvctl_delay_set",
                                        {{"channel", channel}, {"delay_ms", static_cast<double>(delay_ms)}}, -1);
        },
        "qvctl_delay_set");
}

QVCTL_EXPORT int qvctl_delay_get(qvctl_handle handle, int channel, float* delay_ms) {
    return qvctl_api_call(
        [&] {
            // Checked before the request, because the callback writes through this pointer without
            // testing it again.
            qvctl_require(delay_ms, "delay_ms");
            return qvctl_handle_request(handle, "qvctl_delay_get", {{"channel", channel}}, -1,
                                        [&](const json& r) { *delay_ms = toFloat(member(r, "delay_ms")); });
        },
        "qvctl_delay_get");
}

QVCTL_EXPORT int qvctl_delay_enable(qvctl_handle handle, bool on) {
    return qvctl_api_call([&] { return enable(handle, "qvctl_delay_enable", on); }, "qvctl_delay_enable");
}

QVCTL_EXPORT int qvctl_delay_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call([&] { return isEnabled(handle, "qvctl_delay_is_enabled", is_enabled); },
                          "qvctl_delay_is_enabled");
}

QVCTL_EXPORT int qvctl_gain_set(qvctl_handle handle, int channel, float db_gain) {
    return qvctl_api_call(
        [&] {
            return qvctl_handle_request(handle, "qvctl_gain_set",
                                        {{"channel", channel}, {"db_gain", static_cast<double>(db_gain)}}, -1);
        },
        "qvctl_gain_set");
}

QVCTL_EXPORT int qvctl_gain_get(qvctl_handle handle, int channel, float* db_gain) {
    return qvctl_api_call(
        [&] {
            qvctl_require(db_gain, "db_gain");
            return qvctl_handle_request(handle, "qvctl_gain_get", {{"channel", channel}}, -1,
                                        [&](const json& r) { *db_gain = toFloat(member(r, "db_gain")); });
        },
        "qvctl_gain_get");
}

QVCTL_EXPORT int qvctl_gain_enable(qvctl_handle handle, bool on) {
    return qvctl_api_call([&] { return enable(handle, "qvctl_gain_enable", on); }, "qvctl_gain_enable");
}

QVCTL_EXPORT int qvctl_gain_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call([&] { return isEnabled(handle, "qvctl_gain_is_enabled", is_enabled); },
                          "qvctl_gain_is_enabled");
}

QVCTL_EXPORT int qvctl_eq_set_coefficients(qvctl_handle handle, int channel, int sos_idx, bool smooth,
                                           const qvdsp_biquad_coeffs* coeffs) {
    return qvctl_api_call(
        [&] {
            qvctl_require(coeffs, "coeffs");
            // A braced list of name and value pairs becomes a JSON object, so the five
            // coefficients travel as a nested object under "coeffs". They are copied here, before
            // the request is sent.
            json params = {{"channel", channel},
                           {"sos_idx", sos_idx},
                           {"smooth", smooth},
                           {"coeffs",
                            {{"a1", static_cast<double>(coeffs->a1)},
                             {"a2", static_cast<double>(coeffs->a2)},
                             {"b0", static_cast<double>(coeffs->b0)},
                             {"b1", static_cast<double>(coeffs->b1)},
                             {"b2", static_cast<double>(coeffs->b2)}}}};
            return qvctl_handle_request(handle, "qvctl_eq_set_coefficients", std::move(params), -1);
        },
        "qvctl_eq_set_coefficients");
}

QVCTL_EXPORT int qvctl_eq_get_num_sos(qvctl_handle handle, const qvdsp_config* config, int* num_sos) {
    return qvctl_api_call(
        [&] {
            // Both pointers are checked before `config` is dereferenced to build the parameters.
            // The handle is still required, although the configuration is passed in.
            qvctl_require(config, "config");
            qvctl_require(num_sos, "num_sos");
            json params;
            qvctl_config_to_json(params, *config);
            return qvctl_handle_request(handle, "qvctl_eq_get_num_sos", std::move(params), -1,
                                        [&](const json& r) { *num_sos = toInt(member(r, "num_sos")); });
        },
        "qvctl_eq_get_num_sos");
}

QVCTL_EXPORT int qvctl_eq_enable(qvctl_handle handle, bool on) {
    return qvctl_api_call([&] { return enable(handle, "qvctl_eq_enable", on); }, "qvctl_eq_enable");
}

QVCTL_EXPORT int qvctl_eq_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call([&] { return isEnabled(handle, "qvctl_eq_is_enabled", is_enabled); },
                          "qvctl_eq_is_enabled");
}

// Gain comes before delay here, while qvctl_output_delay_gain_set takes the delays first. Both are
// floats, so the compiler will not catch swapped arguments.
QVCTL_EXPORT int qvctl_input_delay_gain_set(qvctl_handle handle, int channel, float db_gain, float ms_delay) {
    return qvctl_api_call(
        [&] {
            return qvctl_handle_request(handle, "qvctl_input_delay_gain_set",
                                        {{"channel", channel},
                                         {"db_gain", static_cast<double>(db_gain)},
                                         {"ms_delay", static_cast<double>(ms_delay)}},
                                        -1);
        },
        "qvctl_input_delay_gain_set");
}

QVCTL_EXPORT int qvctl_input_delay_gain_get(qvctl_handle handle, int channel, float* db_gain, float* ms_delay) {
    return qvctl_api_call(
        [&] {
            // One message covers both pointers, so the error does not tell which was null. Neither
            // value can be requested alone.
            if (db_gain == nullptr || ms_delay == nullptr) {
                throw std::invalid_argument("db_gain OR ms_delay");
            }
            return qvctl_handle_request(handle, "qvctl_input_delay_gain_get", {{"channel", channel}}, -1,
                                        [&](const json& r) {
                                            *db_gain = toFloat(member(r, "db_gain"));
                                            *ms_delay = toFloat(member(r, "ms_delay"));
                                        });
        },
        "qvctl_input_delay_gain_get");
}

QVCTL_EXPORT int qvctl_input_delay_gain_enable(qvctl_handle handle, bool on) {
    return qvctl_api_call([&] { return enable(handle, "qvctl_input_delay_gain_enable", on); },
                          "qvctl_input_delay_gain_enable");
}

QVCTL_EXPORT int qvctl_input_delay_gain_is_enabled(qvctl_handle handle, bool* is_enabled) {
    return qvctl_api_call([&] { return isEnabled(handle, "qvctl_input_delay_gain_is_enabled", is_enabled); },
                          "qvctl_input_delay_gain_is_enabled");
}

QVCTL_EXPORT int qvctl_output_delay_gain_set(qvctl_handle handle, const int* channels, const float* delays_ms,
                                             const float* gains_db, int count) {
    return qvctl_api_call(
        [&] {
            // qvctl_handle_request checks the handle again, but checking it here makes a bad
            // handle win over a bad count or a null array.
            qvctl_check_handle(handle);
            // Without this a negative count would skip the loop and go out as a request with empty
            // arrays.
            if (count < 0) {
                throw std::length_error("count must not be negative");
            }
            // A count of 0 allows null arrays, since nothing is read from them; the request is
            // still sent.
            if (count > 0) {
                qvctl_require(channels, "channels");
                qvctl_require(delays_ms, "delays_ms");
                qvctl_require(gains_db, "gains_db");
            }
            // Explicit empty arrays make a count of 0 go out as [] and not as null.
            json params = {{"channels", json::array()}, {"delays_ms", json::array()}, {"gains_db", json::array()}};
            for (int i = 0; i < count; ++i) {
                params["channels"].push_back(channels[i]);
                // The three arrays grow together, so index i describes the same channel in each.
                // Delays keep 3 decimals and gains 2: 1.23456 ms is sent as 1.235 and -3.456 dB as
                // -3.46.
                params["delays_ms"].push_back(roundTo(delays_ms[i], 3));
                params["gains_db"].push_back(roundTo(gains_db[i], 2));
            }
            return qvctl_handle_request(handle, "qvctl_output_delay_gain_set", std::move(params), -1);
        },
        "qvctl_output_delay_gain_set");
}

QVCTL_EXPORT int qvctl_master_gain_set(qvctl_handle handle, float gain) {
    return qvctl_api_call(
        [&] {
            // directClient runs inside the request body, so a bad handle's exception is also
            // mapped to a status.
            return qvctl_client_request(directClient(handle), "qvctl_master_gain_set",
                                        {{"gain", static_cast<double>(gain)}}, kFixedTimeoutMs);
        },
        "qvctl_master_gain_set");
}

QVCTL_EXPORT int qvctl_master_gain_get(qvctl_handle handle, float* gain) {
    return qvctl_api_call(
        [&] {
            // Comes before directClient, so a null `gain` fails without starting the engine.
            qvctl_require(gain, "gain");
            return qvctl_client_request(directClient(handle), "qvctl_master_gain_get", json(), kFixedTimeoutMs,
                                        [&](const json& r) { *gain = toFloat(member(r, "gain")); });
        },
        "qvctl_master_gain_get");
}

QVCTL_EXPORT int qvctl_master_gain_range_get(qvctl_handle handle, qvdsp_gain_range* range) {
    return qvctl_api_call(
        [&] {
            qvctl_require(range, "range");
            return qvctl_client_request(
                directClient(handle), "qvctl_master_gain_range_get", json(), kFixedTimeoutMs,
                [&](const json& result) {
                    const json r = result;
                    // Fields are written as they are read, so if a later read throws, the earlier
                    // ones have already changed.
                    range->max = toFloat(member(r, "max"));
                    range->min = toFloat(member(r, "min"));
                    range->step_size = toFloat(member(r, "step_size"));
                    // The text is taken out of the reply before the buffer is cleared, so a throw
                    // here leaves range->units as it was.
                    const std::string units = toString(member(r, "units"));
                    // Always terminated: at most 15 characters of the text.
                    std::memset(range->units, 0, sizeof range->units);
                    // std::string::copy adds no terminator, so the zero fill above supplies it,
                    // and stopping one short of the size keeps the last byte zero. "dB" copies 2
                    // characters and leaves the rest zero.
                    units.copy(range->units, std::min(units.size(), sizeof range->units - 1));
                });
        },
        "qvctl_master_gain_range_get");
}

QVCTL_EXPORT int qvctl_measurement_mode_set(qvctl_handle handle, bool in_measurement) {
    return qvctl_api_call(
        [&] {
            // Unlike the master gain, a non-null handle is used itself as the client, so its
            // "_instance" is added; a null handle goes to the library-wide client without one.
            return qvctl_optional_handle_request(handle, "qvctl_measurement_mode_set",
                                                 {{"in_measurement", in_measurement}}, kFixedTimeoutMs);
        },
        "qvctl_measurement_mode_set");
}

QVCTL_EXPORT int qvctl_crossover_info_set(qvctl_handle, int, float) { return 0; }

}  // extern "C"
