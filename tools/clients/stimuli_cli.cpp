// vantrel_stimuli_cli: calls one method of the stimulus service.
#include <cstring>
#include <vector>

#include "orpc/StimuliServer.h"
#include "tools/clients/FrontEnd.h"

namespace {

using clients::Args;

// Handlers here each make one call on the stimulus service and return either compact JSON or "OK",
// and main passes their table to clients::runClient. Most use fixed-size messages, but
// stimuliStart builds a record whose size grows with the number of channels.
const char* const kBackendName = "stimuli";

std::string gainGet(const std::string& url, const Args& args) {
    clients::expectArgs(args, 1, "expects channel index");
    auto client = clients::connect(url);
    index_msg channel{clients::toInt(args[0], "channel index")};
    gain_msg gain{};
    client.call(stimuli::kStimuliGainGet, channel, &gain);
    return clients::compact({{"gain", static_cast<double>(gain.gain)}});
}

std::string gainInfoGet(const std::string& url, const Args&) {
    gain_info_msg info{};
    clients::connect(url).call(stimuli::kStimuliGainInfoGet, &info);
    return clients::compact(clients::gainInfoJson(info));
}

// Channel and gain share one message: the arguments 1 -6 set index to 1 and gain to -6.
std::string gainSet(const std::string& url, const Args& args) {
    clients::expectArgs(args, 2, "expects channel index and gain value");
    auto client = clients::connect(url);
    gain_msg gain{};
    gain.index = clients::toInt(args[0], "channel index");
    gain.gain = clients::toFloat(args[1], "gain");
    client.call(stimuli::kStimuliGainSet, gain);
    return "OK";
}

std::string measurementMode(const std::string& url, const Args& args) {
    clients::expectArgs(args, 1, "expects 0 or 1 as argument");
    auto client = clients::connect(url);
    // The number is forwarded as converted; nothing here limits it to 0 or 1.
    client.call(stimuli::kStimuliMeasurementModeSet, boolean_msg{clients::toInt(args[0], "mode")});
    return "OK";
}

std::string stimuliInfoGet(const std::string& url, const Args&) {
    stimuli_info_msg info{};
    clients::connect(url).call(stimuli::kStimuliInfoGet, &info);
    return clients::compact({{"buffer_size", info.buffer_size}, {"sample_rate", info.sample_rate}});
}

std::string stimuliProgress(const std::string& url, const Args&) {
    stimuli_progress_msg progress{};
    clients::connect(url).call(stimuli::kStimuliProgressGet, &progress);
    return clients::compact(
        {{"channel_mask", progress.channel_mask}, {"progress", static_cast<double>(progress.progress)}});
}

std::string stimuliStart(const std::string& url, const Args& args) {
    // The type alone is not enough: at least one channel must follow it.
    if (args.size() < 2) {
        throw std::invalid_argument("expects type {'sweep','noise'} and channels to play stimuli upon");
    }
    auto client = clients::connect(url);
    // 8 x (arguments + 4) bytes: the 28-byte head, one 8-byte entry per channel and
    // a zero tail; held as words so the record is aligned.
    std::vector<int32_t> words(2 * (args.size() + 4), 0);
    // The vector owns the memory and start is just a view into it, so words must not be resized
    // while start is in use. For "sweep 0 1" there are three arguments, hence 14 words or 56
    // bytes: 28 for the head, 16 for two entries and 12 left as zeros.
    auto* start = reinterpret_cast<start_stimuli_msg*>(words.data());
    if (args[0] == "sweep") {
        start->type = 0;
    } else if (args[0] == "noise") {
        start->type = 2;
    } else {
        throw std::invalid_argument("Stimuli type '" + args[0] + "' not recognized");
    }
    const size_t channels = args.size() - 1;
    // Argument 0 is the type, so entry i takes argument i + 1. Only the channel field is written;
    // the rest of each entry keeps the zeros from the vector.
    for (size_t i = 0; i < channels; ++i) {
        start->channels[i].channel = clients::toInt(args[i + 1], "channel index");
    }
    start->count = static_cast<int32_t>(channels);
    // The byte size is passed explicitly because it depends on the argument count, which the
    // message type cannot express.
    client.call(stimuli::kStimuliStart, *start, words.size() * sizeof(int32_t));
    return "OK";
}

std::string stimuliStop(const std::string& url, const Args&) {
    clients::connect(url).call(stimuli::kStimuliStop);
    return "OK";
}

clients::Commands makeCommands() {
    return {
        {"gain_get", {gainGet, "<channel index>"}},
        {"gain_info_get", {gainInfoGet, ""}},
        {"gain_set", {gainSet, "<channel index> <gain in dB, 0 is full level>"}},
        {"measurement_mode", {measurementMode, "<0|1> (1: measurement mode on)"}},
        {"stimuli_info_get", {stimuliInfoGet, ""}},
        {"stimuli_progress", {stimuliProgress, ""}},
        {"stimuli_start", {stimuliStart, "<sweep|noise> <channel index>..."}},
        {"stimuli_stop", {stimuliStop, ""}},
    };
}

}  // namespace

int main(int argc, char** argv) { return clients::runClient(argc, argv, kBackendName, makeCommands()); }
