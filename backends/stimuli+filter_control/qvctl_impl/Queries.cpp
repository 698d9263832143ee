// Configuration queries: answered by the engine from a configuration and a channel
// description, without any instance.
#include "JsonRead.h"
#include "QvctlImpl.h"

using nlohmann::json;
using namespace qvctl_json;

namespace {

// An array may be null when its count is not positive, as qvctl_io_to_json then never touches it.
void requireIo(const qvdsp_io_config* io) {
    qvctl_require(io, "io");
    if (io->num_inputs > 0) qvctl_require(io->inputs, "io inputs");
    if (io->num_outputs > 0) qvctl_require(io->outputs, "io outputs");
}

}  // namespace

extern "C" {

// Needs no handle, so the request carries no "_instance". For a configuration equal to the
// defaults params stays null, and this path, unlike qvctl_impl::send, does not turn it into an
// object.
QVCTL_EXPORT int qvctl_get_number_of_sections(const qvdsp_config* config, int* num_sections) {
    return qvctl_api_call(
        [&] {
            qvctl_require(config, "config");
            qvctl_require(num_sections, "num_sections");
            json params;
            qvctl_config_to_json(params, *config);
            // Fetching the client starts the engine if none is running, so a query may be the
            // first call a host makes.
            return qvctl_client_request(qvctl_get_client(), "qvctl_get_number_of_sections", std::move(params), -1,
                                        [&](const json& r) { *num_sections = toInt(member(r, "num_sections")); });
        },
        "qvctl_get_number_of_sections");
}

// Sends only the channel description; a side with a count of zero has no key in the request.
QVCTL_EXPORT int qvctl_get_channel_config_info(const qvdsp_io_config* io, qvdsp_channel_config_info* info) {
    return qvctl_api_call(
        [&] {
            requireIo(io);
            qvctl_require(info, "info");
            json params;
            qvctl_io_to_json(params, *io);
            return qvctl_client_request(qvctl_get_client(), "qvctl_get_channel_config_info", std::move(params), -1,
                                        [&](const json& r) {
                                            // A missing member throws after the earlier ones were
                                            // stored, so info is to be used only when the status
                                            // is 0.
                                            info->num_pre_buses = toInt(member(r, "num_pre_buses"));
                                            info->num_buses = toInt(member(r, "num_buses"));
                                            info->num_non_lfe_channels = toInt(member(r, "num_non_lfe_channels"));
                                            info->num_sub_woofers = toInt(member(r, "num_sub_woofers"));
                                        });
        },
        "qvctl_get_channel_config_info");
}

// section_idx is not range-checked here; it goes to the engine as given, and the engine's status
// is returned.
QVCTL_EXPORT int qvctl_get_section_info(int section_idx, const qvdsp_config* config, const qvdsp_io_config* io,
                                        qvdsp_section_info* info) {
    return qvctl_api_call(
        [&] {
            qvctl_require(config, "config");
            requireIo(io);
            qvctl_require(info, "info");
            // Starts the object that the two calls below add to; neither of them clears what is
            // already there.
            json params = {{"section_idx", section_idx}};
            qvctl_io_to_json(params, *io);
            qvctl_config_to_json(params, *config);
            return qvctl_client_request(qvctl_get_client(), "qvctl_get_section_info", std::move(params), -1,
                                        [&](const json& result) {
                                            const json r = result;
                                            info->num_cells = toInt(member(r, "num_cells"));
                                            info->num_inputs = toInt(member(r, "num_inputs"));
                                            info->num_outputs = toInt(member(r, "num_outputs"));
                                            // Stored as the plain number the engine sent, without
                                            // a check that it is a known type.
                                            info->type = toInt(member(r, "type"));
                                        });
        },
        "qvctl_get_section_info");
}

}  // extern "C"
