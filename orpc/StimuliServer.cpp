/*
 * Ties eight method names to the member functions of the Stimuli interface, so that a request for
 * a name ends in the matching call on this object. The constructor registers them all and the
 * destructor stops the server. A start request takes a detour through checkedStartStimuli, which
 * compares the length received with what the message claims to carry before startStimuli sees it.
 * The operations themselves have bodies here that only throw STATUS_UNIMPLEMENTED.
 */
#include "orpc/StimuliServer.h"

#include <functional>

namespace stimuli {

const char* const kStimuliGainInfoGet = "vantrel_stimuli_gain_info_get";
const char* const kStimuliGainSet = "vantrel_stimuli_gain_set";
const char* const kStimuliGainGet = "vantrel_stimuli_gain_get";
const char* const kStimuliStart = "vantrel_stimuli_start";
const char* const kStimuliProgressGet = "vantrel_stimuli_progress_get";
const char* const kStimuliStop = "vantrel_stimuli_stop";
const char* const kStimuliMeasurementModeSet = "vantrel_stimuli_measurement_mode_set";
const char* const kStimuliInfoGet = "vantrel_stimuli_info_get";

namespace {

// Being noreturn, it lets the functions below that return a value consist of this call alone.
[[noreturn]] void unimplemented() { throw orpc::ServerException(STATUS_UNIMPLEMENTED, ""); }

}  // namespace

StimuliServer::StimuliServer(const std::string& url, const orpc::SocketAccess& access)
    : orpc::Server(url, access) {
    using std::placeholders::_1;
    using std::placeholders::_2;
    Stimuli* self = this;
    setHandlerWithReturnValue<gain_info_msg>(kStimuliGainInfoGet, std::bind(&Stimuli::getStimuliGainInfo, self));
    setHandlerWithArg<gain_msg>(kStimuliGainSet, std::bind(&Stimuli::setStimuliGain, self, _1));
    setHandlerWithReturnValueAndArg<gain_msg, index_msg>(kStimuliGainGet,
                                                         std::bind(&Stimuli::getStimuliGain, self, _1));
    // This message has a variable tail after its fixed head, so its handler also takes the length.
    setHandlerWithArgAndLength<start_stimuli_msg>(kStimuliStart,
                                                  std::bind(&StimuliServer::checkedStartStimuli, this, _1, _2));
    setHandlerWithReturnValue<stimuli_progress_msg>(kStimuliProgressGet,
                                                    std::bind(&Stimuli::getStimuliProgress, self));
    setHandler(kStimuliStop, std::bind(&Stimuli::stopStimuli, self));
    setHandlerWithArg<boolean_msg>(kStimuliMeasurementModeSet, std::bind(&Stimuli::setMeasurementMode, self, _1));
    setHandlerWithReturnValue<stimuli_info_msg>(kStimuliInfoGet, std::bind(&Stimuli::getStimuliInfo, self));
}

// The handlers hold a plain pointer to this object, so the stop comes before its members and bases
// are destroyed.
StimuliServer::~StimuliServer() { stop(); }

void StimuliServer::checkedStartStimuli(const start_stimuli_msg& start, size_t length) {
    constexpr size_t head = sizeof(start_stimuli_msg);
    constexpr size_t entry = sizeof(start_stimuli_channel);
    if (start.type == 0 || start.type == 3) {
        // Must precede the cast below: a count of -1 would become the largest size_t, the sum
        // would wrap to head - entry, and the length test would pass.
        if (start.count < 0) {
            throw orpc::ServerException(STATUS_INVALID_ARGUMENT, "negative channel count");
        }
        // A count of 3 needs head + 3 * entry bytes; a count of 0 needs just the head, and surplus
        // bytes are accepted.
        if (head + entry * static_cast<size_t>(start.count) > length) {
            throw orpc::ServerException(STATUS_INVALID_ARGUMENT, "channel entries missing");
        }
    } else if (start.type == 1 || start.type == 2) {
        // These types need a single int32_t after the head instead of counted entries, so count is
        // not looked at.
        if (length < head + sizeof(int32_t)) {
            throw orpc::ServerException(STATUS_INVALID_ARGUMENT, "channel missing");
        }
    }
    startStimuli(start);
}

gain_info_msg StimuliServer::getStimuliGainInfo() const { unimplemented(); }
void StimuliServer::setStimuliGain(const gain_msg&) { unimplemented(); }
gain_msg StimuliServer::getStimuliGain(const index_msg&) const { unimplemented(); }
void StimuliServer::startStimuli(const start_stimuli_msg&) { unimplemented(); }
stimuli_progress_msg StimuliServer::getStimuliProgress() const { unimplemented(); }
void StimuliServer::stopStimuli() { unimplemented(); }
void StimuliServer::setMeasurementMode(const boolean_msg&) { unimplemented(); }
stimuli_info_msg StimuliServer::getStimuliInfo() const { unimplemented(); }

}  // namespace stimuli
