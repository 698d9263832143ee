// Stimulus control: sweeps, overlapped sweeps, level calibration, progress, attenuation.
#include <stdexcept>

#include "JsonRead.h"
#include "QvctlImpl.h"

using nlohmann::json;
using namespace qvctl_json;

namespace {

// Builds the stimulus requests and reads back progress and attenuation, all through the checked
// handle. This helper turns a caller's array into JSON for the two sweep starts: a negative count
// throws, and a count of 0 accepts a null pointer and gives [] rather than null. Its exceptions
// rely on the qvctl_api_call around each export to become a status. Replies are copied to the out
// pointers on status 0.
json intArray(const int* values, int count, const char* what) {
    if (count < 0) {
        throw std::length_error("count must not be negative");
    }
    if (count > 0) {
        qvctl_require(values, what);
    }
    json array = json::array();
    for (int i = 0; i < count; ++i) array.push_back(values[i]);
    return array;
}

}  // namespace

extern "C" {

// The two unnamed pointers are ignored and never reach the request.
QVCTL_EXPORT int qvctl_stimuli_start(qvctl_handle handle, void*, void*, const int* channels, int count) {
    return qvctl_api_call(
        [&] {
            // Checked ahead of intArray so that a bad handle is reported before a bad count or a
            // null array.
            qvctl_check_handle(handle);
            json params = {{"channels", intArray(channels, count, "channels")}};
            return qvctl_handle_request(handle, "qvctl_stimuli_start", std::move(params), -1);
        },
        "qvctl_stimuli_start");
}

QVCTL_EXPORT int qvctl_stimuli_overlapped_start(qvctl_handle handle, void*, void*, int sweep_len, const int* channels,
                                                const int* offsets, int count, float start_freq) {
    return qvctl_api_call(
        [&] {
            qvctl_check_handle(handle);
            // `count` applies to both arrays, so `offsets` needs as many entries as `channels`:
            // with a count of 2, {0, 1} and {0, 4800} go out as [0,1] and [0,4800]. The list is
            // evaluated in order, so a null `channels` is reported before a null `offsets`.
            json params = {{"start_freq", static_cast<double>(start_freq)},
                           {"sweep_len", sweep_len},
                           {"channels", intArray(channels, count, "channels")},
                           {"offsets", intArray(offsets, count, "offsets")}};
            return qvctl_handle_request(handle, "qvctl_stimuli_overlapped_start", std::move(params), -1);
        },
        "qvctl_stimuli_overlapped_start");
}

QVCTL_EXPORT int qvctl_stimuli_level_cal_start(qvctl_handle handle, int channel) {
    return qvctl_api_call(
        [&] { return qvctl_handle_request(handle, "qvctl_stimuli_level_cal_start", {{"channel", channel}}, -1); },
        "qvctl_stimuli_level_cal_start");
}

QVCTL_EXPORT int qvctl_stimuli_watchdog(qvctl_handle handle, qvdsp_stimuli_watchdog_info* info) {
    return qvctl_api_call(
        [&] {
            // A null `info` fails here, before any request is sent.
            qvctl_require(info, "info");
            return qvctl_handle_request(handle, "qvctl_stimuli_watchdog", json(), -1, [&](const json& result) {
                const json r = result;
                // The mask must not take the float path used for progress: a float holds 24
                // significant bits, so a mask with widely spaced channels would lose some.
                info->current_channel_mask = toUint64(member(r, "current_channel_mask"));
                info->progress = toFloat(member(r, "progress"));
            });
        },
        "qvctl_stimuli_watchdog");
}

QVCTL_EXPORT int qvctl_stimuli_set_channel_atten(qvctl_handle handle, int channel, float atten_db) {
    return qvctl_api_call(
        [&] {
            // Sent at full float precision without rounding, so 0.1f goes out as about
            // 0.10000000149.
            return qvctl_handle_request(handle, "qvctl_stimuli_set_channel_atten",
                                        {{"channel", channel}, {"atten_db", static_cast<double>(atten_db)}}, -1);
        },
        "qvctl_stimuli_set_channel_atten");
}

QVCTL_EXPORT int qvctl_stimuli_get_channel_atten(qvctl_handle handle, int channel, float* atten_db) {
    return qvctl_api_call(
        [&] {
            qvctl_require(atten_db, "atten_db");
            return qvctl_handle_request(handle, "qvctl_stimuli_get_channel_atten", {{"channel", channel}}, -1,
                                        [&](const json& r) { *atten_db = toFloat(member(r, "atten_db")); });
        },
        "qvctl_stimuli_get_channel_atten");
}

QVCTL_EXPORT int qvctl_stimuli_stop(qvctl_handle handle) {
    // The null parameters become an object when the handle adds "_instance", so the request still
    // names the instance to stop.
    return qvctl_api_call([&] { return qvctl_handle_request(handle, "qvctl_stimuli_stop", json(), -1); },
                          "qvctl_stimuli_stop");
}

}  // extern "C"
