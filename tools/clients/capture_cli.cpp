// vantrel_capture_cli: calls the capture service; capture_data fetches blocks until
// the capture ends.
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/clients/FrontEnd.h"

namespace {

using clients::Args;

// Each command is a function from the service's URL and the command's words to the text to print.
// runClient picks one from the table built at the end, prints what it returns and turns its
// exceptions into exit status 1. The commands share no state: each opens its own connection and,
// captureData apart, makes one call and formats the reply as compact JSON or "OK". The info, gain
// and start calls go through explained, which may add a reason to a refusal before runClient
// prints it.
const char* const kBackendName = "capture";

const char* const kCaptureDataGet = "vantrel_capture_data_get";
const char* const kCaptureInfoGet = "vantrel_capture_info_get";
const char* const kCaptureStart = "vantrel_capture_start";
const char* const kCaptureStop = "vantrel_capture_stop";
const char* const kCaptureGainGet = "vantrel_capture_gain_get";
const char* const kCaptureGainInfoGet = "vantrel_capture_gain_info_get";
const char* const kCaptureGainSet = "vantrel_capture_gain_set";

// The capture service refuses with an empty text (its clients read the status alone) and
// logs the reason; what a refusal means for the request is added here, so that the user
// learns what to do without the daemon's log.
const char* refusalReason(const std::string& method, int32_t status) {
    // rfind from position 0 can match only at the start, so this is a prefix test that takes in
    // the get, info and set gain methods.
    const bool gain = method.rfind("vantrel_capture_gain_", 0) == 0;
    if (status == STATUS_INVALID_STATE) {
        return gain ? "no capture gain: the capture daemon has no capture device in use, or its device has no input "
                      "gain control and vantrel_capture.json no \"gain\" section; the daemon's log says which"
                    : "no capture device in use: none matches the capture daemon's \"deviceName\" (or its -d), or it "
                      "could not be opened; vantrel_capture -L lists the devices, the daemon's log names the pattern";
    }
    if (status == STATUS_INVALID_ARGUMENT && method == kCaptureStart) {
        return "the device does not take these parameters: a sample rate and frames per block it supports, and "
               "num_channels from 1 to its inputs (1 with \"sum_channels\"); capture_info_get gives its defaults, the "
               "daemon's log what it takes";
    }
    // Null tells explained to pass the refusal on unchanged, as for an invalid argument to the
    // gain set call.
    return nullptr;
}

// Runs one call of method; a refusal without a text of its own gets the reason above.
template <typename Call>
void explained(const char* method, Call&& call) {
    try {
        call();
    } catch (const orpc::ClientException& e) {
        const std::string text = e.what();
        const char* reason = refusalReason(method, e.status);
        // A trailing space marks a message without text of its own, the same test runClient makes.
        // Rethrowing the original keeps that space, so runClient can still add its hint for an
        // unimplemented method.
        if (reason == nullptr || text.empty() || text.back() != ' ') throw;
        // The status is kept, as runClient reads it from the exception.
        throw orpc::ClientException(e.status, text + "(" + reason + ")");
    }
}

// Fetches blocks over one connection into one buffer, each block overwriting the last; the samples
// are not printed. The loop ends only by an exception.
std::string captureData(const std::string& url, const Args& args) {
    const char* usage = "expects num_channels frames_per_block as parameters";
    clients::expectArgs(args, 2, usage);
    // Held in 64 bits so that the product below cannot overflow: two factors below 2^31 give less
    // than 2^62.
    const int64_t channels = clients::toInt(args[0], "num_channels");
    const int64_t frames = clients::toInt(args[1], "frames_per_block");
    auto notNegative = [](int64_t value, const char* what, const std::string& word) {
        if (value < 0) {
            throw std::invalid_argument(std::string(what) + " '" + word + "' is out of range: expects 0 or more");
        }
    };
    notNegative(channels, "num_channels", args[0]);
    notNegative(frames, "frames_per_block", args[1]);
    // The buffer holds the frames word and the samples, counted in 32 bits.
    const int64_t words = channels * frames + 1;
    // With 2 channels and 480 frames words is 961 and passes; 65536 by 32768 gives 2^31 + 1 and is
    // refused before the narrowing cast below.
    if (words > std::numeric_limits<int32_t>::max() || words < std::numeric_limits<int32_t>::min()) {
        throw std::invalid_argument(usage);
    }
    auto client = clients::connect(url);
    std::vector<float> buffer(static_cast<size_t>(static_cast<int32_t>(words)));
    bool dots = false;
    for (;;) {
        try {
            client.send(kCaptureDataGet);
            client.check(client.receive(orpc::typeName<capture_data_msg>(), buffer.data(), buffer.size() * sizeof(float)),
                         kCaptureDataGet);
        } catch (const orpc::ClientException& e) {
            if (e.status == STATUS_INVALID_STATE) {
                // No capture, or it was stopped: the normal end.
                if (dots) {
                    std::cout << std::endl;
                }
                // Empty text makes runClient print nothing more and the run count as a success,
                // even when no block was fetched.
                return "";
            }
            // Lost blocks, a time-out or a size mismatch: the text goes after the dots,
            // and the run counts as failed.
            throw clients::PrintedFailure(e.what());
        }
        // Flushed for each block, since without a newline the dot could stay in the stream's
        // buffer.
        std::cout << '.' << std::flush;
        dots = true;
    }
}

// Words after the command are ignored here, as in the other commands that take none.
std::string captureInfoGet(const std::string& url, const Args&) {
    capture_info_msg info{};
    explained(kCaptureInfoGet, [&] { clients::connect(url).call(kCaptureInfoGet, &info); });
    return clients::compact({{"frames_per_block", info.frames_per_block},
                             {"num_channels", info.num_channels},
                             {"sample_rate", info.sample_rate}});
}

// Beyond the 32-bit conversion no range is checked: zero or negative values go to the service, and
// explained words its refusal.
std::string captureStart(const std::string& url, const Args& args) {
    clients::expectArgs(args, 3, "expects num_channels frames_per_block and sample_rate as parameters");
    auto client = clients::connect(url);
    capture_info_msg info{};
    info.num_channels = clients::toInt(args[0], "num_channels");
    info.frames_per_block = clients::toInt(args[1], "frames_per_block");
    info.sample_rate = clients::toInt(args[2], "sample_rate");
    explained(kCaptureStart, [&] { client.call(kCaptureStart, info); });
    return "OK";
}

// Called without explained, so a refusal reaches runClient with the text it came with.
std::string captureStop(const std::string& url, const Args&) {
    clients::connect(url).call(kCaptureStop);
    return "OK";
}

std::string gainGet(const std::string& url, const Args&) {
    gain_msg gain{};
    explained(kCaptureGainGet, [&] { clients::connect(url).call(kCaptureGainGet, &gain); });
    return clients::compact({{"gain", static_cast<double>(gain.gain)}});
}

std::string gainInfoGet(const std::string& url, const Args&) {
    gain_info_msg info{};
    explained(kCaptureGainInfoGet, [&] { clients::connect(url).call(kCaptureGainInfoGet, &info); });
    return clients::compact(clients::gainInfoJson(info));
}

std::string gainSet(const std::string& url, const Args& args) {
    clients::expectArgs(args, 1, "expects gain parameter");
    auto client = clients::connect(url);
    const gain_msg gain{0, clients::toFloat(args[0], "gain")};
    explained(kCaptureGainSet, [&] { client.call(kCaptureGainSet, gain); });
    return "OK";
}

// The keys are the names -r accepts. The argument texts appear only in the help; the handlers
// enforce the counts through expectArgs, so a change to one needs the other.
clients::Commands makeCommands() {
    return {
        {"capture_data", {captureData, "<num_channels> <frames_per_block> (those of the running capture)"}},
        {"capture_info_get", {captureInfoGet, ""}},
        {"capture_start", {captureStart, "<num_channels> <frames_per_block> <sample_rate>"}},
        {"capture_stop", {captureStop, ""}},
        {"gain_get", {gainGet, ""}},
        {"gain_info_get", {gainInfoGet, ""}},
        {"gain_set", {gainSet, "<gain in dB>"}},
    };
}

}  // namespace

int main(int argc, char** argv) { return clients::runClient(argc, argv, kBackendName, makeCommands()); }
