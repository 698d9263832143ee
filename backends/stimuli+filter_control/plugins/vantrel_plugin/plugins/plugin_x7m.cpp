/*
 * Drives a DSP pipeline through the request node and passes its start events on to the daemon. The
 * constructor probes the node, reads the current source for the log and then starts the event
 * reader, whose thread runs handle_zq_event. Every other operation opens its own Com, so the node
 * is locked for just that operation, and a multi-step one such as a source switch passes the same
 * Com along to stay undivided. Event errors end as log lines, while errors of direct requests
 * reach the caller as exceptions.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_x7m.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log/Log.h"
#include "orpc/Client.h"
#include "orpc/Messages.h"
#include "orpc/PeerCheck.h"

namespace plugin {

namespace {

constexpr int kAttempts = 10;
constexpr std::chrono::milliseconds kAttemptPause{50};
const std::string kPipelineUrl = "pipeline0/pipeline.elt/0/";
const std::string kMeasurementSource = "alsa-input";
const std::string kDefaultQvdspUrl = "pipeline0/qvdsp_x7m.elt/qvdsp0";

// Gives the part after '=', so "src_device=alsa-input" yields "alsa-input"; an answer with the
// right beginning but no '=' is returned whole. It uses the caller's connection, so the caller
// decides how long the lock is held around the reading.
std::string readSource(x7m::Com& connection) {
    const std::string reply = x7m::send_raw(connection.io(), connection.fd(), x7m::GET, kPipelineUrl + "src_device");
    if (reply.rfind("src_device", 0) != 0) {
        throw std::runtime_error("Failed to get source device from x7M");
    }
    const auto equals = reply.find('=');
    return equals == std::string::npos ? reply : reply.substr(equals + 1);
}

void handle_qvdsp_start(const std::string& value, const X7mEndpoints& endpoints) {
    // Expects an object such as {"block":256,"fs":48000}. Broken JSON, a missing key or a value
    // that is not a number throws, and handle_zq_event logs it without calling the daemon.
    const auto j = nlohmann::json::parse(value);
    vantrel_qvctl_cli::do_update_data update{};
    update.block_size = j.at("block").get<int32_t>();
    update.sample_rate = j.at("fs").get<int32_t>();
    update.force_update = 1;
    update.reinit = 0;
    std::string reason;
    // Comes before the client is created, so an endpoint that fails the check is neither dialled
    // nor sent anything.
    if (!orpc::checkPeer(endpoints.daemonUrl, endpoints.trustedOwner, &reason)) {
        throw std::runtime_error("Failed to connect to " + endpoints.daemonUrl + ": " + reason);
    }
    orpc::Client client(endpoints.daemonUrl, endpoints.daemonTimeoutMs, endpoints.trustedOwner);
    ORVAN_LOG_DEBUG("Sending message to vantrel_qvctl, sample_rate=" << update.sample_rate);
    client.call("cli_do_update", update);
}

void handle_qvdsp_stop(const std::string& /*value*/) { ORVAN_LOG_DEBUG("Streaming stopped"); }

void handle_qvdsp_event(const std::string& name, const std::string& value, const X7mEndpoints& endpoints) {
    if (name == "start") {
        handle_qvdsp_start(value, endpoints);
    } else if (name == "stop") {
        handle_qvdsp_stop(value);
    } else {
        ORVAN_LOG_DEBUG("Cannot handle event: " << name << "=" << value);
    }
}

void handle_volume_event(const std::string& name, const std::string& value, const X7mEndpoints&) {
    ORVAN_LOG_DEBUG("Got volume event: " << name << "=" << value);
}

}  // namespace

void handle_zq_event(const std::string& record) { handle_zq_event(record, X7mEndpoints()); }

// Splits a record into key, name and value and lets the key choose the handler: "qvdsp stop=1"
// calls handle_qvdsp_event with "stop" and "1". A record that does not parse gives a warning, an
// unknown key only a debug line.
void handle_zq_event(const std::string& record, const X7mEndpoints& endpoints) {
    using Handler = void (*)(const std::string&, const std::string&, const X7mEndpoints&);
    static const std::pair<const char*, Handler> handlers[] = {{"qvdsp", &handle_qvdsp_event},
                                                               {"volume", &handle_volume_event}};
    try {
        // Neither key nor name may hold a blank, but the value may. The name group is greedy and
        // takes '=' too, so "volume a=b=c" splits into name "a=b" and value "c". The dot does not
        // match a line break, so a value containing one fails to parse.
        static const std::regex pattern("^([^ ]+) ([^ ]+)=(.*)$");
        std::smatch match;
        if (!std::regex_match(record, match, pattern)) {
            ORVAN_LOG_WARNING("Could not parse ZQ message: " << record);
            return;
        }
        const std::string key = match[1].str();
        for (const auto& [name, handler] : handlers) {
            if (key == name) {
                handler(match[2].str(), match[3].str(), endpoints);
                return;
            }
        }
        ORVAN_LOG_DEBUG("Cannot find mapping for event key: " << key);
    } catch (const std::exception& e) {
        // This runs on the event reader's thread, where an exception that got out would end the
        // read loop and with it the delivery of later events.
        ORVAN_LOG_WARNING(e.what());
    } catch (...) {
        ORVAN_LOG_WARNING("Unknown exception in event handler");
    }
}

plugin_x7m::plugin_x7m(std::shared_ptr<properties::Props> section, X7mEndpoints endpoints)
    : endpoints_(std::move(endpoints)) {
    ppp_device_ = properties::get<std::string>(*section, "pppDevice");
    url_qvdsp_ = properties::get<std::string>(*section, "restUrlQvdsp", kDefaultQvdspUrl);
    url_volume_ = properties::get<std::string>(*section, "restUrlVolume");
    set_src_device_ = properties::get<bool>(*section, "setSrcDevice", true);

    bool connected = false;
    for (int attempt = 1; attempt <= kAttempts && !connected; ++attempt) {
        ORVAN_LOG_DEBUG("Trying to connect to Xenomeric plugin (attempt " << attempt << "/" << kAttempts << ")");
        {
            // Lives only for one attempt, so the lock is free during the pause and other users can
            // reach the node. Just an answer without the expected beginning is tried again; an
            // exception from opening or asking leaves the constructor.
            x7m::Com probe(ppp_device_);
            connected = probe.request(x7m::GET, url_qvdsp_, "loglevel").rfind("loglevel=", 0) == 0;
        }
        if (connected) {
            ORVAN_LOG_INFO("Connected to Xenomeric plugin");
        } else {
            std::this_thread::sleep_for(kAttemptPause);
        }
    }
    if (!connected) {
        // Not fatal: construction goes on, and later operations open the node again for
        // themselves.
        ORVAN_LOG_WARNING("Failed to connect to Xenomeric plugin");
    }

    std::string source = "unknown";
    {
        // Unlike the probe above, this one connection and its lock last through all the attempts
        // and their pauses.
        x7m::Com connection(ppp_device_);
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            ORVAN_LOG_DEBUG("Trying to get source device from Xenomeric plugin (attempt " << attempt << "/"
                                                                                        << kAttempts << ")");
            try {
                source = readSource(connection);
                break;
            } catch (const std::exception&) {
                // The source is read here only for the log line, so after ten failures it stays
                // "unknown" and nothing is thrown.
                std::this_thread::sleep_for(kAttemptPause);
            }
        }
    }
    ORVAN_LOG_INFO("Xenomeric source device: " << source);

    // The callback captures a copy and not this object, so the reader thread shares no plugin
    // members with the main thread.
    const X7mEndpoints forEvents = endpoints_;
    events_ = std::make_unique<x7m::ComReadOnly>(
        endpoints_.eventNode, [forEvents](const std::string& record) { handle_zq_event(record, forEvents); });
}

plugin_x7m::~plugin_x7m() = default;

std::string plugin_x7m::dispatchMessage(const char* text, size_t length) {
    x7m::Com connection(ppp_device_);
    // Takes exactly length bytes, so the text needs no terminating zero. A text of length 0 is
    // sent as "{}", as request() does with an empty value. The answer goes back unchecked.
    return connection.request(x7m::PUT, url_qvdsp_, "dispatch", std::string(text != nullptr ? text : "", length));
}

// Stops the pipeline, sets the source and starts it again, each step having to answer exactly
// "OK". Returns the source that was active before, also when nothing had to change. The caller's
// connection keeps the node locked from the first reading to the last step, so no other user that
// locks it can come in between.
std::string plugin_x7m::selectSourceDevice(x7m::Com& connection, const std::string& source) {
    const std::string current = readSource(connection);
    if (current == source) {
        ORVAN_LOG_DEBUG("Source device not changed");
        return current;
    }
    auto put = [&connection](const std::string& assignment) {
        return x7m::send_raw(connection.io(), connection.fd(), x7m::PUT, kPipelineUrl + assignment);
    };
    const std::string stopped = put("state=NULL");
    if (stopped != "OK") {
        // Thrown without a restart, because the pipeline has not confirmed that it stopped.
        throw std::runtime_error("Failed to stop pipeline: " + stopped);
    }
    // From here on the pipeline is stopped: whatever fails, it is started once more
    // before the error goes on, so a failed switch does not leave it silent.
    auto restartAndThrow = [&put](const std::string& error) {
        try {
            put("state=PLAYING");
        } catch (const std::exception& e) {
            // Only logged, so that the caller gets the error that broke the switch and not the one
            // from the attempt to recover.
            ORVAN_LOG_ERROR("Failed to restart pipeline: " << e.what());
        }
        throw std::runtime_error(error);
    };
    std::string reply;
    try {
        reply = put("src_device=" + source);
    } catch (const std::exception& e) {
        // Never returns, so the check below sees only a reply that really arrived.
        restartAndThrow(e.what());
    }
    if (reply != "OK") {
        restartAndThrow("Failed to set source device: " + reply);
    }
    try {
        reply = put("state=PLAYING");
    } catch (const std::exception& e) {
        restartAndThrow(e.what());
    }
    if (reply != "OK") {
        // A failed start is thus tried a second time before the error goes on; the answer to that
        // second try is not looked at.
        restartAndThrow("Failed to start pipeline: " + reply);
    }
    return current;
}

void plugin_x7m::setMeasurementMode(bool on) {
    if (!set_src_device_) {
        ORVAN_LOG_DEBUG("Setting src_device is disabled");
        return;
    }
    // One connection covers both reading the source and switching it, so the value compared here
    // is still current when the switch begins.
    x7m::Com connection(ppp_device_);
    const std::string current = readSource(connection);
    if (on) {
        if (current == kMeasurementSource) {
            ORVAN_LOG_DEBUG("'" << kMeasurementSource << "' already selected");
        } else {
            ORVAN_LOG_DEBUG("Selecting '" << kMeasurementSource << "' as input");
            selectSourceDevice(connection, kMeasurementSource);
            // Stored only after the switch succeeded, so a failed one keeps the earlier value.
            // When the measurement source is already active nothing is stored, so switching on
            // twice does not replace the original source with the measurement one.
            saved_source_ = current;
        }
        return;
    }
    // No switch to the measurement source has been made by this object, so there is nothing to go
    // back to.
    if (saved_source_.empty()) {
        return;
    }
    if (saved_source_ != current) {
        selectSourceDevice(connection, saved_source_);
        ORVAN_LOG_DEBUG("Switched back source to '" << saved_source_ << "'");
    } else {
        ORVAN_LOG_DEBUG("Original source '" << saved_source_ << "' already selected");
    }
}

// The range is only reported; setMasterGain does not clamp to it.
GainRange plugin_x7m::getMasterGainRange() { return GainRange{-50.0f, 0.0f, 1.0f, "dB"}; }

void plugin_x7m::setMasterGain(float db) {
    ORVAN_LOG_TRACE("Gain = " << db);
    // The node takes an amplitude factor, not decibels: 0 dB is sent as "1.000000", -20 dB as
    // "0.100000" and -50 dB as "0.003162".
    const double linear = std::pow(10.0, static_cast<double>(db) / 20.0);
    char text[64];
    std::snprintf(text, sizeof text, "%f", linear);
    x7m::Com connection(ppp_device_);
    const std::string reply = connection.request(x7m::PUT, url_volume_, "gain", text);
    if (reply != "OK") {
        ORVAN_LOG_ERROR("Failed: " << reply);
        throw std::runtime_error("Failed: " + reply);
    }
}

float plugin_x7m::getMasterGain() {
    x7m::Com connection(ppp_device_);
    const std::string reply = connection.request(x7m::GET, url_volume_, "gain");
    if (reply.rfind("gain=", 0) != 0) {
        ORVAN_LOG_ERROR("Failed: " << reply);
        throw std::runtime_error("Failed: " + reply);
    }
    const std::string value = reply.substr(5);
    ORVAN_LOG_TRACE("gain = " << value);
    // Reverses the conversion in setMasterGain: "gain=0.5" gives about -6.02 dB, and a factor of 0
    // gives minus infinity. std::stof ignores text after the number, such as a line end, and
    // throws when there is no number at all.
    return 20.0f * std::log10(std::stof(value));
}

}  // namespace plugin
