// The capture back-end as an orpc server: capture::Capture declares the service's eight
// operations; CaptureServer registers one orpc method for each on its orpc::Server base.
//
// What you may rely on:
// - Every operation an implementation leaves alone throws std::logic_error "The method
//   or operation is not implemented.", which the orpc layer answers with -99 and that
//   text.
// - A request record of another type or shorter than its record is refused with -96
//   before any operation runs.
// - Operations run concurrently (up to eight at once); an implementation guards its own
//   state, and calls stop() first in its destructor.
// - The data method is registered like the others; an implementation that serves it
//   with a raw handler removes this registration first (a second one aborts).
#pragma once

#include <string>

#include "orpc/Messages.h"
#include "orpc/Server.h"

namespace capture {

extern const char* const kCaptureInfoGet;
extern const char* const kCaptureGainInfoGet;
extern const char* const kCaptureGainGet;
extern const char* const kCaptureGainSet;
extern const char* const kCaptureChannelInfoGet;
extern const char* const kCaptureStart;
extern const char* const kCaptureDataGet;
extern const char* const kCaptureStop;

class Capture {
public:
    virtual ~Capture() = default;

    virtual capture_info_msg getCaptureInfo() const = 0;
    virtual gain_info_msg getCaptureGainInfo() const = 0;
    virtual gain_msg getCaptureGain() const = 0;
    virtual void setCaptureGain(const gain_msg& gain) = 0;
    virtual capture_channel_info_msg getCaptureChannelInfo(const index_msg& channel) const = 0;
    virtual void startCapture(const capture_info_msg& info) = 0;
    // The reply record's samples are not part of its type, so a real reply is written
    // by a raw handler; this form only exists to give the method a default answer.
    virtual capture_data_msg getCaptureData() const = 0;
    virtual void stopCapture() = 0;
};

class CaptureServer : public orpc::Server, protected Capture {
public:
    explicit CaptureServer(const std::string& url, const orpc::SocketAccess& access = orpc::SocketAccess());
    ~CaptureServer() override;

protected:
    capture_info_msg getCaptureInfo() const override;
    gain_info_msg getCaptureGainInfo() const override;
    gain_msg getCaptureGain() const override;
    void setCaptureGain(const gain_msg& gain) override;
    capture_channel_info_msg getCaptureChannelInfo(const index_msg& channel) const override;
    void startCapture(const capture_info_msg& info) override;
    capture_data_msg getCaptureData() const override;
    void stopCapture() override;
};

}  // namespace capture
