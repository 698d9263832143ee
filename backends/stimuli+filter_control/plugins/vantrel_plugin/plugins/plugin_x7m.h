// The back end for a DSP runtime that lives inside the outside framework as one of
// its pipeline elements: requests go to that element as PUT "dispatch", the master
// gain to the framework's volume element, measurement mode switches the pipeline's
// source to the capture input and back, and the framework's "streaming started"
// events are passed on to the control daemon as "cli_do_update".
//
// What you may rely on:
// - Every operation opens its own connection (x7m::Com) and so holds the node's lock
//   for exactly its own requests; setMeasurementMode holds one connection across its
//   reads and its writes.
// - The event reader runs for the back end's whole life on a thread of its own; event
//   handling touches no state of the back end and lets nothing escape.
// - "cli_do_update" goes only to an endpoint that passes orpc::checkPeer.
// - A failed source switch that had already stopped the pipeline starts it again
//   (once) before the error is thrown.
#pragma once

#include <memory>
#include <string>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/Plugin.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/X7mCom.h"
#include "common/Properties.h"

namespace plugin {

// Where the framework's events come from and where their updates go.
struct X7mEndpoints {
    std::string eventNode = "/dev/af-event";
    std::string daemonUrl = "ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc";
    // Top-level "ipc_trusted_owner" of the engine's configuration.
    std::string trustedOwner;
    int daemonTimeoutMs = 1000;
};

// The event callback: parses one record and acts on it; never throws. The first form
// sends updates to the default endpoint.
void handle_zq_event(const std::string& record);
void handle_zq_event(const std::string& record, const X7mEndpoints& endpoints);

class plugin_x7m final : public Plugin {
public:
    // Throws for a missing "pppDevice" or "restUrlVolume", a request or event node that
    // cannot be opened, and a start-up probe that fails with an exception.
    explicit plugin_x7m(std::shared_ptr<properties::Props> section, X7mEndpoints endpoints = X7mEndpoints());
    ~plugin_x7m() override;

    std::string dispatchMessage(const char* text, size_t length) override;
    void setMeasurementMode(bool on) override;
    GainRange getMasterGainRange() override;
    void setMasterGain(float db) override;
    float getMasterGain() override;
    bool hasMasterGain() override { return true; }

    // Switches the pipeline's source on an open connection; returns the previous one.
    std::string selectSourceDevice(x7m::Com& connection, const std::string& source);

private:
    std::string ppp_device_;
    std::string url_qvdsp_;
    std::string url_volume_;
    bool set_src_device_ = true;
    std::unique_ptr<x7m::ComReadOnly> events_;
    std::string saved_source_;
    X7mEndpoints endpoints_;
};

}  // namespace plugin
