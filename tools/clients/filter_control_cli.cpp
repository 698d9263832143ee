// vantrel_filter_control_cli: calls one method of the filter-control service.
#include "orpc/FilterControlServer.h"
#include "tools/clients/FrontEnd.h"

namespace {

using clients::Args;
using nlohmann::json;

// Each command here is a small handler that takes the service URL and the command's arguments,
// makes one call through clients::connect and returns text. Getters zero a reply message, pass its
// address to the call and turn the filled fields into compact JSON, while the other handlers
// return "OK". Handlers that take arguments check the count before connecting and convert the text
// before the call goes out. makeCommands ties the command names to the handlers, and main gives
// that table to clients::runClient. The handlers share no state, so each run stands on its own.
const char* const kBackendName = "filter_control";

std::string bassControlInfoGet(const std::string& url, const Args&) {
    filter_control_bass_control_info_msg info{};
    clients::connect(url).call(filter_control::kSectionBassControlInfoGet, &info);
    return clients::compact({{"bass_control_enabled", clients::flagByte(&info.bass_control_enabled)},
                             {"bass_control_full", clients::flagByte(&info.bass_control_full)}});
}

// Request and reply are separate messages: the index goes out in section and the answer lands in
// info. The index is not checked against the number of sections here.
std::string sectionGet(const std::string& url, const Args& args) {
    clients::expectArgs(args, 1, "expects index");
    auto client = clients::connect(url);
    index_msg section{clients::toInt(args[0], "section index")};
    filter_control_section_info_msg info{};
    client.call(filter_control::kSectionInfoGet, section, &info);
    return clients::compact({{"num_cells", info.num_cells},
                             {"num_inputs", info.num_inputs},
                             {"num_outputs", info.num_outputs},
                             {"type", info.type}});
}

std::string sectionsCount(const std::string& url, const Args&) {
    // An index_msg serves as the reply, so the number of sections arrives in its index field and
    // is renamed to "count" in the output.
    index_msg count{};
    clients::connect(url).call(filter_control::kSectionsCountGet, &count);
    return clients::compact({{"count", count.index}});
}

// slot_deleted and slot_updated_begin announce a whole slot: section -1.
std::string sendSlot(const std::string& url, const Args& args, const char* method) {
    clients::expectArgs(args, 1, "expects index");
    auto client = clients::connect(url);
    // With the argument 2 the message sent is {2, -1}.
    client.call(method, slot_index_msg{clients::toInt(args[0], "slot index"), -1});
    return "OK";
}

// The command table holds functions that take just a URL and arguments, so this wrapper supplies
// the method name that sendSlot also needs.
std::string slotDeleted(const std::string& url, const Args& args) {
    return sendSlot(url, args, filter_control::kSlotDeleted);
}

std::string slotUpdatedBegin(const std::string& url, const Args& args) {
    return sendSlot(url, args, filter_control::kSlotUpdatedBegin);
}

std::string slotGet(const std::string& url, const Args&) {
    index_msg slot{};
    clients::connect(url).call(filter_control::kActiveSlotGet, &slot);
    return clients::compact({{"index", slot.index}});
}

std::string slotSet(const std::string& url, const Args& args) {
    clients::expectArgs(args, 1, "expects index");
    auto client = clients::connect(url);
    client.call(filter_control::kActiveSlotSet, index_msg{clients::toInt(args[0], "slot index")});
    return "OK";
}

// Unlike slotUpdatedBegin, this sends no slot index, and the call carries neither a request nor a
// reply.
std::string slotUpdatedEnd(const std::string& url, const Args&) {
    clients::connect(url).call(filter_control::kSlotUpdatedEnd);
    return "OK";
}

std::string slotUpdatedProgress(const std::string& url, const Args&) {
    progress_msg progress{};
    clients::connect(url).call(filter_control::kSlotUpdatedProgress, &progress);
    return clients::compact({{"progress", static_cast<double>(progress.progress)}});
}

std::string stateGet(const std::string& url, const Args&) {
    filter_control_state_msg state{};
    clients::connect(url).call(filter_control::kFilteringStateGet, &state);
    // Any nonzero flag prints as true, so a field holding 2 and one holding 1 look the same in the
    // output.
    return clients::compact({{"delay", state.delay != 0}, {"filtering", state.filtering != 0}, {"gain", state.gain != 0}});
}

// All three flags travel in one message, so one flag cannot be changed alone: pass the current
// values of the others as well. The arguments 1 0 1 give filtering 1, delay 0 and gain 1. Note
// that the order differs from the one in which stateGet lists its keys.
std::string stateSet(const std::string& url, const Args& args) {
    clients::expectArgs(args, 3, "expects filter delay gain arguments (1/0)");
    auto client = clients::connect(url);
    filter_control_state_msg state{};
    state.filtering = clients::toInt(args[0], "filtering flag");
    state.delay = clients::toInt(args[1], "delay flag");
    state.gain = clients::toInt(args[2], "gain flag");
    client.call(filter_control::kFilteringStateSet, state);
    return "OK";
}

std::string versionInfoGet(const std::string& url, const Args&) {
    version_info_msg version{};
    clients::connect(url).call(filter_control::kVersionInfoGet, &version);
    return clients::compact({{"version_str", clients::arrayText(version.version_str)}});
}

std::string volumeGet(const std::string& url, const Args&) {
    gain_msg volume{};
    clients::connect(url).call(filter_control::kMasterVolumeGet, &volume);
    return clients::compact({{"gain", static_cast<double>(volume.gain)}});
}

std::string volumeInfoGet(const std::string& url, const Args&) {
    gain_info_msg info{};
    clients::connect(url).call(filter_control::kMasterVolumeInfoGet, &info);
    return clients::compact(clients::gainInfoJson(info));
}

// The user gives just the volume; the message's first member is fixed at 0. The argument -6 sends
// {0, -6}. The value is not compared with the range from volumeInfoGet here.
std::string volumeSet(const std::string& url, const Args& args) {
    clients::expectArgs(args, 1, "expects volume");
    auto client = clients::connect(url);
    client.call(filter_control::kMasterVolumeSet, gain_msg{0, clients::toFloat(args[0], "volume")});
    return "OK";
}

// Each entry pairs the typed command name with its handler and a text describing the arguments.
// That text has to be kept in step with the expectArgs call in the handler, because nothing links
// the two.
clients::Commands makeCommands() {
    return {
        {"bass_control_info_get", {bassControlInfoGet, ""}},
        {"section_get", {sectionGet, "<section index>"}},
        {"sections_count", {sectionsCount, ""}},
        {"slot_deleted", {slotDeleted, "<slot index>"}},
        {"slot_get", {slotGet, ""}},
        {"slot_set", {slotSet, "<slot index>"}},
        {"slot_updated_begin", {slotUpdatedBegin, "<slot index>"}},
        {"slot_updated_end", {slotUpdatedEnd, ""}},
        {"slot_updated_progress", {slotUpdatedProgress, ""}},
        {"state_get", {stateGet, ""}},
        {"state_set", {stateSet, "<filtering 1/0> <delay 1/0> <gain 1/0>"}},
        {"version_info_get", {versionInfoGet, ""}},
        {"volume_get", {volumeGet, ""}},
        {"volume_info_get", {volumeInfoGet, ""}},
        {"volume_set", {volumeSet, "<volume in dB, within volume_info_get's range>"}},
    };
}

}  // namespace

int main(int argc, char** argv) { return clients::runClient(argc, argv, kBackendName, makeCommands()); }
