/*
 * Ties eight remote method names to the virtual operations of Capture. The constructor registers
 * one handler per name, and a request then reaches the most derived override through the Capture
 * interface. Operations that no subclass overrides end in one shared exception.
 */
#include "orpc/CaptureServer.h"

#include <functional>
#include <stdexcept>

namespace capture {

// A const pointer at namespace scope is local to its source file unless declared extern first, so
// these definitions rely on the header's declarations to be visible elsewhere.
const char* const kCaptureInfoGet = "vantrel_capture_info_get";
const char* const kCaptureGainInfoGet = "vantrel_capture_gain_info_get";
const char* const kCaptureGainGet = "vantrel_capture_gain_get";
const char* const kCaptureGainSet = "vantrel_capture_gain_set";
const char* const kCaptureChannelInfoGet = "vantrel_capture_channel_info_get";
const char* const kCaptureStart = "vantrel_capture_start";
const char* const kCaptureDataGet = "vantrel_capture_data_get";
const char* const kCaptureStop = "vantrel_capture_stop";

namespace {

// Being noreturn, it lets the value-returning operations below do without a return statement.
[[noreturn]] void unimplemented() { throw std::logic_error("The method or operation is not implemented."); }

}  // namespace

CaptureServer::CaptureServer(const std::string& url, const orpc::SocketAccess& access) : orpc::Server(url, access) {
    using std::placeholders::_1;
    // The handlers dispatch virtually when called, so a subclass's override runs although it is
    // bound here, before that subclass is constructed. They hold a plain pointer, so the object
    // must outlive them.
    Capture* self = this;
    setHandlerWithReturnValue<capture_info_msg>(kCaptureInfoGet, std::bind(&Capture::getCaptureInfo, self));
    setHandlerWithReturnValue<gain_info_msg>(kCaptureGainInfoGet, std::bind(&Capture::getCaptureGainInfo, self));
    setHandlerWithReturnValue<gain_msg>(kCaptureGainGet, std::bind(&Capture::getCaptureGain, self));
    setHandlerWithArg<gain_msg>(kCaptureGainSet, std::bind(&Capture::setCaptureGain, self, _1));
    setHandlerWithReturnValueAndArg<capture_channel_info_msg, index_msg>(
        kCaptureChannelInfoGet, std::bind(&Capture::getCaptureChannelInfo, self, _1));
    setHandlerWithArg<capture_info_msg>(kCaptureStart, std::bind(&Capture::startCapture, self, _1));
    setHandlerWithReturnValue<capture_data_msg>(kCaptureDataGet, std::bind(&Capture::getCaptureData, self));
    setHandler(kCaptureStop, std::bind(&Capture::stopCapture, self));
}

// The subclass part is already destroyed by now and calls would dispatch to the defaults below, so
// this stop() cannot replace the one in a subclass's destructor.
CaptureServer::~CaptureServer() { stop(); }

capture_info_msg CaptureServer::getCaptureInfo() const { unimplemented(); }
gain_info_msg CaptureServer::getCaptureGainInfo() const { unimplemented(); }
gain_msg CaptureServer::getCaptureGain() const { unimplemented(); }
void CaptureServer::setCaptureGain(const gain_msg&) { unimplemented(); }
capture_channel_info_msg CaptureServer::getCaptureChannelInfo(const index_msg&) const { unimplemented(); }
void CaptureServer::startCapture(const capture_info_msg&) { unimplemented(); }
capture_data_msg CaptureServer::getCaptureData() const { unimplemented(); }
void CaptureServer::stopCapture() { unimplemented(); }

}  // namespace capture
