// Construction, destruction, configuration overrides, DSP set-up and state restore of
// the daemon's RPC handler.
#include "vantrel_qvctl/RpcHandler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "common/filterconv/FilterConverter.h"
#include "common/log/Log.h"
#include "orpc/SocketAccessConfig.h"
#include "orpc/Client.h"
#include "vantrel_qvctl/LogBridges.h"
#include "vantrel_qvctl/FilterTransfer.h"
#include "vantrel_qvctl/QvdspStatus.h"

using nlohmann::json;

namespace qvctl {

using ReadLock = std::shared_lock<std::shared_mutex>;

namespace {

constexpr const char* kNoFilterStateFile = "N/A";

// Goes through printed text to get a plain json tree, which update_if_defined() and
// readShortFloat() can search by member name.
json rootOf(properties::Props& props) {
    std::ostringstream out;
    props.print(out);
    return json::parse(out.str());
}

struct NamedValue {
    const char* name;
    int32_t value;
};

// A value that is not one of the names gives the first row's number.
int32_t lookUp(const json& value, std::initializer_list<NamedValue> table) {
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        for (const auto& row : table)
            if (text == row.name) return row.value;
    }
    // Also reached by a value that is no string: the number 2 for live_topology gives row 0, FIIR,
    // not MRFIR. The table needs at least one row.
    return table.begin()->value;
}

// The numbers are cast straight to the runtime's enums by the convertMember() specialisations
// below, so they must agree with the enum values. The first row of each table doubles as the
// fallback for unknown names; moving rows changes what a misspelt setting means.
const std::initializer_list<NamedValue> kLiveTopologies = {{"FIIR", 0}, {"DRFIR", 1}, {"MRFIR", 2}};
const std::initializer_list<NamedValue> kBassControlTopologies = {
    {"NONE", 0}, {"IIR", 1}, {"DRFIR_FULL", 2}, {"FULL", 2}};
const std::initializer_list<NamedValue> kResamplerTypes = {{"UNKNOWN", 0}, {"IIR", 1}, {"FIR", 2}};
const std::initializer_list<NamedValue> kShortFloatFormats = {{"NONE", 0}, {"IEEE", 1}, {"ADI", 2}};

// Plain types use the json library's own conversion, which throws when a string stands where a
// number or bool is wanted. The enum specialisations below go through lookUp() instead and accept
// whatever they are given.
template <typename T>
T convertMember(const json& value) {
    return value.get<T>();
}
template <>
qvdsp_live_topology convertMember<qvdsp_live_topology>(const json& value) {
    return static_cast<qvdsp_live_topology>(lookUp(value, kLiveTopologies));
}
template <>
qvdsp_bass_control_topology convertMember<qvdsp_bass_control_topology>(const json& value) {
    return static_cast<qvdsp_bass_control_topology>(lookUp(value, kBassControlTopologies));
}
template <>
qvdsp_resampler_type convertMember<qvdsp_resampler_type>(const json& value) {
    return static_cast<qvdsp_resampler_type>(lookUp(value, kResamplerTypes));
}

// The runtime's output kind of a speaker type; 0 for a type it has no kind for.
int32_t outputKind(int type) {
    // The kind goes into the output list of io_config_. checkConfiguration() refuses the
    // configuration on 0, and on 2 it puts the speaker's associated input into QVDSP_LFE_GROUP,
    // whatever group the speaker names.
    switch (type) {
        case oxi::endpoint::UNKNOWN_SPEAKER:
        case oxi::endpoint::FULLRANGE_SPEAKER:
        case oxi::endpoint::MIDRANGE_SPEAKER:
        case oxi::endpoint::WOOFER_SPEAKER:
        case oxi::endpoint::TWEETER_SPEAKER:
        case oxi::endpoint::SMALL_SPEAKER:
            return 1;
        case oxi::endpoint::SUBWOOFER_SPEAKER:
            return 2;
        case oxi::endpoint::DOLBY_ATMOS_SPEAKER:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

orpc::SocketAccess socketAccessFrom(properties::Props& daemonProps) {
    return orpc::socketAccessFromProps(daemonProps, "vantrel_qvctl.json");
}

// Brings rates above 48000 down by 2 or 4: 192000 gives 48000, 96000 gives 48000, 88200 gives
// 44100, and 48000 stays. The limits are exclusive, so 96000 itself is halved, not quartered.
int32_t stimuliSampleRate(int32_t sampleRate, bool rateEqualsSampleRate) {
    if (rateEqualsSampleRate) return sampleRate;
    if (sampleRate > 96000) return sampleRate >> 2;
    if (sampleRate > 48000) return sampleRate >> 1;
    return sampleRate;
}

// Splits the running rate into the rate a filter is sent for and the sub-sampling factor, with
// rate times factor giving the running rate back: 192000 becomes {48000, 4}, 96000 {48000, 2},
// 44100 {44100, 1}. Its limits match those of stimuliSampleRate(), but no setting overrides it.
BaseRate baseRateOf(int32_t sampleRate) {
    if (sampleRate > 96000) return {sampleRate >> 2, 4};
    if (sampleRate > 48000) return {sampleRate >> 1, 2};
    return {sampleRate, 1};
}

// The key is one literal member name: "topology_details.fiir.max_num_fir_taps" is looked up with
// its dots, not followed as a path into nested objects. An absent key leaves the field at its
// former value. The value is converted into a local first, so a conversion that throws leaves the
// field untouched too.
template <typename T>
void RpcHandler::update_if_defined(const json& root, const std::string& key, T* field,
                                   const std::function<std::string(const T&)>& toText) {
    if (!root.is_object()) return;
    auto it = root.find(key);
    if (it == root.end()) return;
    T value = convertMember<T>(*it);
    if (toText) {
        ORVAN_LOG_DEBUG("'" << key << "' = " << toText(value));
    } else {
        ORVAN_LOG_DEBUG("'" << key << "' = " << it->dump());
    }
    *field = value;
}

// The template's body stands in this source file, so callers in other source files need these
// instantiations to link. The enum types are instantiated by applyOverrides() itself.
template void RpcHandler::update_if_defined<bool>(const json&, const std::string&, bool*,
                                                  const std::function<std::string(const bool&)>&);
template void RpcHandler::update_if_defined<int32_t>(const json&, const std::string&, int32_t*,
                                                     const std::function<std::string(const int32_t&)>&);
template void RpcHandler::update_if_defined<float>(const json&, const std::string&, float*,
                                                   const std::function<std::string(const float&)>&);

void RpcHandler::applyOverrides(const json& root, qvdsp_config& c) {
    update_if_defined<qvdsp_live_topology>(root, "live_topology", &c.live_topology, {});
    update_if_defined<bool>(root, "use_reframer", &c.use_reframer, {});
    update_if_defined<bool>(root, "output_clamping_enabled", &c.output_clamping_enabled, {});
    update_if_defined<float>(root, "maximum_delay_ms", &c.maximum_delay_ms, {});
    update_if_defined<qvdsp_bass_control_topology>(root, "bass_control_topology", &c.bass_control_topology, {});
    update_if_defined<int32_t>(root, "input_eq_num_sos", &c.input_eq_num_sos, {});
    update_if_defined<bool>(root, "input_delay_gain_enabled", &c.input_delay_gain_enabled, {});
    update_if_defined<float>(root, "maximum_input_delay_ms", &c.maximum_input_delay_ms, {});
    update_if_defined<float>(root, "dsp_gain", &c.dsp_gain, [](const float& v) {
        char text[64];
        std::snprintf(text, sizeof text, "%f dB", 20.0 * std::log10(static_cast<double>(v)));
        return std::string(text);
    });
    auto& t = c.topology_details;
    update_if_defined<int32_t>(root, "topology_details.fiir.max_num_fir_taps", &t.fiir.max_num_fir_taps, {});
    update_if_defined<int32_t>(root, "topology_details.fiir.max_num_iir_sections", &t.fiir.max_num_iir_sections, {});
    update_if_defined<int32_t>(root, "topology_details.drfir.max_num_fir_taps_high", &t.drfir.max_num_fir_taps_high,
                               {});
    update_if_defined<int32_t>(root, "topology_details.drfir.max_num_fir_taps_low", &t.drfir.max_num_fir_taps_low, {});
    update_if_defined<int32_t>(root, "topology_details.drfir.max_num_cells_low", &t.drfir.max_num_cells_low, {});
    update_if_defined<float>(root, "topology_details.drfir.max_delay_high_ms", &t.drfir.max_delay_high_ms, {});
    update_if_defined<int32_t>(root, "topology_details.mrfir.max_num_cells_low", &t.mrfir.max_num_cells_low, {});
    update_if_defined<qvdsp_resampler_type>(root, "topology_details.mrfir.resampler_type", &t.mrfir.resampler_type,
                                            {});
    update_if_defined<int32_t>(root, "topology_details.mrfir.resampler.max_num_fir_taps",
                               &t.mrfir.resampler.max_num_fir_taps, {});
}

// Starts from "no short float", so an absent key resets whatever was read before. Once the key is
// there, both members are required; an unknown format name still passes and counts as NONE through
// lookUp(). transfer_ was given both fields at construction, so they are filled before the first
// transfer.
void RpcHandler::readShortFloat(const json& root) {
    short_float_format_ = 0;
    short_float_variants_.clear();
    const char* key = "topology_details.mrfir.short_float";
    if (!root.is_object() || !root.contains(key)) return;
    const json& object = root.at(key);
    for (const char* member : {"format", "variants"})
        if (!object.is_object() || !object.contains(member))
            throw std::runtime_error(std::string("Could not find property '") + member + "'");
    short_float_format_ = lookUp(object.at("format"), kShortFloatFormats);
    short_float_variants_ = object.at("variants").get<std::vector<int32_t>>();
}

// Demands that the system configuration describes the chosen live topology, and for DRFIR raises
// the configured high-band delay where an entry needs more. Needs the overrides applied already,
// because it reads live_topology and max_delay_high_ms from the config.
void RpcHandler::checkLiveTopology(const json& systemRoot, const ServerInfo& serverInfo, qvdsp_config& config) {
    switch (config.live_topology) {
        case QVDSP_LIVE_TOPOLOGY_DRFIR: {
            if (serverInfo.getDrfirInfos().empty()) throw std::runtime_error("Missing 'drfirInfo' in vantrel.json");
            float& configured = config.topology_details.drfir.max_delay_high_ms;
            float largest = configured;
            // The contains() checks come first because operator[] on a const json must not be
            // given a missing key. The pointer stays null when there is no list, and the
            // configured delay then stands.
            const json* entries = nullptr;
            if (systemRoot.contains("topology") && systemRoot["topology"].is_object() &&
                systemRoot["topology"].contains("drfirInfo"))
                entries = &systemRoot["topology"]["drfirInfo"];
            if (entries && entries->is_array()) {
                for (size_t i = 0; i < entries->size(); ++i) {
                    const json& entry = (*entries)[i];
                    if (!entry.is_object() || !entry.contains("delay_hi_max")) continue;
                    // A missing or non-numeric rate becomes 0 and is refused below. The test is
                    // written as !(rate > 0) so that a NaN is refused as well.
                    const float rate = entry.contains("samplerate") && entry["samplerate"].is_number()
                                           ? entry["samplerate"].get<float>()
                                           : 0.0f;
                    // Without a rate the delay has no length in time.
                    if (!(rate > 0.0f))
                        throw std::runtime_error("Invalid configuration: drfirInfo entry " + std::to_string(i) +
                                                 " has 'delay_hi_max' but no valid 'samplerate'");
                    // Samples to milliseconds: 500 samples at 48000 give about 10.42 ms. If that
                    // exceeds the configured delay, it is rounded up to 11 below, so that the
                    // longest filter still fits; a configured 12 would stay as it is.
                    const float ms = entry["delay_hi_max"].get<float>() * 1000.0f / rate;
                    if (ms > largest) largest = ms;
                }
            }
            if (largest > configured) {
                configured = std::ceil(largest);
                ORVAN_LOG_DEBUG("'topology_details.drfir.max_delay_high_ms' = " << configured);
            }
            break;
        }
        case QVDSP_LIVE_TOPOLOGY_MRFIR:
            if (serverInfo.getMrfirInfos().empty()) throw std::runtime_error("Missing 'mrfirInfo' in vantrel.json");
            break;
        case QVDSP_LIVE_TOPOLOGY_FIIR:
            if (serverInfo.getFiirInfos().empty()) throw std::runtime_error("Missing 'fiirInfo' in vantrel.json");
            break;
        default:
            throw std::runtime_error("Invalid topology: " + std::to_string(static_cast<int32_t>(config.live_topology)));
    }
}

// Builds the config in layers: the runtime's defaults, the daemon's overrides, then the system's
// delay limit, and the checks last. The order decides who wins, and each check relies on the
// layers before it. Throws on the first thing refused, so a returned config has passed the
// runtime's own validation.
qvdsp_config RpcHandler::runtimeConfig(properties::Props& daemonProps, properties::Props* systemProps,
                                       const ServerInfo& serverInfo) {
    qvdsp_config config = *qvdsp_default_config();
    // applyOverrides() has no key for this switch, so the daemon's file cannot turn it off again.
    config.drc_bypass_processor_enabled = true;
    applyOverrides(rootOf(daemonProps), config);

    const json systemRoot = systemProps ? rootOf(*systemProps) : json::object();
    // Read after the overrides, so the system's speaker alignment limit wins over a
    // "maximum_delay_ms" in the daemon's file.
    if (systemProps && properties::has(*systemProps, "deviceInfo/speaker_alignment_info/delay_max_ms"))
        config.maximum_delay_ms = properties::get<float>(*systemProps, "deviceInfo/speaker_alignment_info/delay_max_ms");
    checkLiveTopology(systemRoot, serverInfo, config);

    // A gain of zero or below is read as dB and made linear, a positive one is taken as linear
    // already: 0 becomes 1.0, -20 becomes 0.1, and 0.5 stays 0.5. It must come before the
    // validation, which is to see the linear value.
    if (config.dsp_gain <= 0.0f) config.dsp_gain = std::pow(10.0f, config.dsp_gain / 20.0f);
    // Ahead of the runtime's own check, which refuses the pair without saying why.
    if (config.bass_control_topology == QVDSP_BASS_CONTROL_IN_DRC && config.live_topology == QVDSP_LIVE_TOPOLOGY_FIIR)
        throw std::runtime_error("Invalid configuration: FIIR topology does not support cross-terms");
    if (qvdsp_validate_config(&config) != 0) {
        // The runtime's own words name the key, the value and what the key takes.
        char faults[1024];
        qvdsp_config_faults(&config, faults, sizeof faults);
        const std::string file = properties::fileOf(daemonProps);
        throw std::runtime_error(std::string("Invalid value in qvdsp config: ") + faults +
                                 (file.empty() ? std::string() : " (in " + file + ")"));
    }
    return config;
}

// Both server bases are built first, from serverInfo and daemonProps, before the members move from
// those pointers. transfer_ and section_update_ receive the config and handle members that the
// body and later set-ups fill. The peer watch starts its thread here but stays idle until
// watchPeers() enables it. Throws when the configuration is refused or the first set-up fails, and
// in that case undoes by hand what was started.
RpcHandler::RpcHandler(std::shared_ptr<properties::Props> daemonProps, std::shared_ptr<properties::Props> systemProps,
                       std::shared_ptr<ServerInfo> serverInfo, std::shared_ptr<filter::FilterManager> filterManager,
                       const std::string& configPath, int32_t sampleRate, int32_t blockSize)
    : filter_control::FilterControlServer(serverInfo->getFilterControlUrl(), socketAccessFrom(*daemonProps)),
      stimuli::StimuliServer(serverInfo->getStimuliUrl(), socketAccessFrom(*daemonProps)),
      server_info_(std::move(serverInfo)),
      daemon_props_(std::move(daemonProps)),
      system_props_(std::move(systemProps)),
      filter_manager_(std::move(filterManager)),
      sample_rate_(sampleRate),
      block_size_(blockSize),
      master_volume_(std::numeric_limits<float>::quiet_NaN()),
      transfer_(filter_manager_, daemon_props_, config_, short_float_format_, short_float_variants_, handle_mutex_,
                handle_),
      section_update_(filter_manager_, config_, io_config_, handle_mutex_, handle_),
      peer_watch_([this](std::string& why) { return probeSetup(why); }, &qvctlEngineEndsTold, PeerWatch::Timing(),
                  &qvctlLastEngineEnd) {
    transfer_.useIoConfig(&io_config_);
    stimuli_rate_eq_fs_ = properties::get<bool>(*daemon_props_, "stimuli_rate_eq_fs", false);

    const std::string statePath = server_info_->getFilterStateFilePath();
    // No state file: the defaults stand for good. A file that fails to read fails no
    // start: the state read before (or the defaults) stands until it reads again.
    if (statePath != kNoFilterStateFile) filter_state_ = std::make_unique<FilterStateFile>(statePath);

    config_ = runtimeConfig(*daemon_props_, system_props_.get(), *server_info_);
    readShortFloat(rootOf(*daemon_props_));
    // Needs config_ for the bass control topology and fills io_config_, which the first set-up
    // passes to the runtime; it therefore stands between runtimeConfig() and update().
    checkConfiguration();
    // The store designs each slot's sub-sampling section against what this runtime takes.
    if (filter_manager_) filter_manager_->setSubSamplingDesignLimits(config_.topology_details);

    watchdog_ = std::async(std::launch::async, [this] { backendNotificationWatchdog(); });
    bool libraryStarted = false;
    try {
        const int status = qvctl_set_log_callback(&qvctl_log_callback_impl, nullptr);
        if (status != 0) throw std::runtime_error("Error calling qvctl_set_log_callback: " + std::to_string(status));
        qvctl_set_engine_end_callback(&qvctl_engine_end_callback_impl, nullptr);
        qvctl_set_config_path(configPath.c_str());
        // From here on the catch block has to end the library too; before this point only the
        // handler's own threads need ending.
        libraryStarted = true;

        if (properties::get<bool>(*daemon_props_, "update_on_start", false)) {
            const bool transfer = properties::get<bool>(*daemon_props_, "transfer_slots_on_startup", false);
            update(properties::get<int32_t>(*daemon_props_, "samplerate"),
                   properties::get<int32_t>(*daemon_props_, "block_size"), true, transfer);
        }
    } catch (...) {
        // No destructor runs for a handler that was never built.
        markUpdated();
        // The watchdog's thread uses members of this object, so it must have returned before the
        // exception leaves the constructor. markUpdated() just before makes that wait short.
        watchdog_.wait();
        stopping_ = true;
        peer_watch_.stop();
        deinitQvctlSubsystem();
        if (libraryStarted) qvctl_lib_terminate();
        throw;
    }
    // Last, so that no client call reaches a handler whose first set-up is still running. A server
    // that fails to start is logged in there and does not fail the construction.
    initOrpcServers();
}

// The order matters. stopping_ makes set-ups and catch-ups already posted return early; the peer
// watch and the servers stop next, so that no new work comes in; the running slot update is waited
// for. Only then is the handle destroyed, and the library ended after it. markUpdated() spares the
// wait for a watchdog that no update has released yet.
RpcHandler::~RpcHandler() {
    stopping_ = true;
    peer_watch_.stop();
    filter_control::FilterControlServer::stop();
    stimuli::StimuliServer::stop();
    slot_update_.cancelAndWait();
    markUpdated();
    if (watchdog_.valid()) watchdog_.wait();
    deinitQvctlSubsystem();
    qvctl_lib_terminate();
}

// Derives the runtime's input groups and output kinds from the speakers and leaves them in
// io_config_. With IIR bass control there is one input per declared input, otherwise one per
// speaker. The members are assigned at the end, so a refused configuration leaves them as they
// were.
void RpcHandler::checkConfiguration() {
    const auto speakers = server_info_->getSpeakers();
    const auto declaredInputs = server_info_->getInputs();
    const int32_t topology = config_.bass_control_topology;
    size_t n = 0;
    switch (topology) {
        case QVDSP_BASS_CONTROL_IIR:
            n = declaredInputs.size();
            break;
        case QVDSP_BASS_CONTROL_IN_DRC:
            if (config_.live_topology == QVDSP_LIVE_TOPOLOGY_FIIR)
                throw std::runtime_error("Invalid configuration: FIIR topology does not support cross-terms");
            n = speakers.size();
            break;
        case QVDSP_BASS_CONTROL_NONE:
            n = speakers.size();
            break;
        default:
            throw std::runtime_error("Invalid configuration: BC topology not found: " + std::to_string(topology));
    }
    if (topology != QVDSP_BASS_CONTROL_NONE && declaredInputs.empty())
        throw std::runtime_error(
            "Invalid configuration: When bass_control_topology is \"IIR\" or \"FULL\", the \"inputInfo\" key should "
            "be present (vantrel.json)");

    std::vector<int32_t> inputs(n, 0);
    std::vector<int32_t> outputs;
    int32_t largest = 0;
    for (size_t i = 0; i < speakers.size(); ++i) {
        const auto& speaker = speakers[i];
        const int32_t kind = outputKind(speaker.type());
        if (kind == 0)
            throw std::runtime_error("Invalid configuration: speaker index " + std::to_string(i) +
                                     " has an unsupported type " + std::to_string(speaker.type()));
        if (speaker.has_associated_input()) {
            const int32_t k = speaker.associated_input().i();
            if (k < 0 || static_cast<size_t>(k) >= inputs.size())
                throw std::runtime_error("Invalid configuration: speaker index " + std::to_string(i) +
                                         " has associated input index " + std::to_string(k) + " outside the " +
                                         std::to_string(inputs.size()) + " inputs");
            // Group ids are shifted by one because 0 marks an input no speaker has claimed. If two
            // speakers name the same input, the later one decides its group.
            const int32_t value = kind == 2 ? QVDSP_LFE_GROUP : speaker.group_id() + 1;
            inputs[static_cast<size_t>(k)] = value;
            if (value > largest) largest = value;
        }
        outputs.push_back(kind);
    }
    // Inputs left unclaimed share one group above those in use. Two speakers of group 0 on inputs
    // 0 and 1 of three give {1, 1, 0} above and {1, 1, 2} here.
    for (auto& input : inputs)
        if (input == 0) input = largest + 1;
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
    // io_config_ points into inputs_ and outputs_ and does not own them. Whoever changes either
    // vector must fill io_config_ again, or the runtime calls read freed memory.
    io_config_ = {static_cast<int32_t>(inputs_.size()), inputs_.data(), static_cast<int32_t>(outputs_.size()),
                  outputs_.data()};
}

void RpcHandler::initOrpcServers() {
    ORVAN_LOG_DEBUG("");
    // The flag is set only after both servers have started, so a failed start can be tried again
    // by a further call.
    if (services_started_) return;
    try {
        stimuli::StimuliServer::startServer();
        filter_control::FilterControlServer::startServer();
        services_started_ = true;
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
    }
}

void RpcHandler::backendNotificationWatchdog() {
    std::unique_lock<std::mutex> lock(watchdog_mutex_);
    // The first half second is grace before the five seconds begin; an update or the
    // destructor ends the watch early.
    if (watchdog_cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return update_flag_; })) return;
    // With the grace above, the warning comes 5.5 seconds after the start at the earliest. The
    // predicate makes both waits ignore spurious wake-ups and see a flag set before the wait
    // began.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (!watchdog_cv_.wait_until(lock, deadline, [this] { return update_flag_; }))
        ORVAN_LOG_WARNING("No notification callback from backend within 5 seconds");
}

void RpcHandler::markUpdated() {
    {
        // The flag changes under the watchdog's mutex so that the watchdog cannot miss the
        // notification between testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        update_flag_ = true;
    }
    watchdog_cv_.notify_all();
}

bool RpcHandler::hasHandle() const {
    std::shared_lock<std::shared_mutex> lock(handle_mutex_);
    return handle_ != nullptr;
}

// Releases the watchdog, reads what may have changed on disk, sets the DSP up if needed, and then
// restores what was active. A caller that passes reinit forces a new set-up; otherwise the
// refreshed server info decides.
void RpcHandler::update(int32_t sampleRate, int32_t blockSize, bool reinit, bool transferSlots) {
    ORVAN_LOG_DEBUG("sample_rate = " << sampleRate << ", block_size = " << blockSize << ", reinit = " << (reinit ? 1 : 0));
    markUpdated();
    // The watchdog's future stays valid after the wait, so later updates pass here at once.
    if (watchdog_.valid()) watchdog_.wait();

    if (!reinit) reinit = server_info_->refresh();
    bool stateChanged = false;
    if (filter_state_) stateChanged = filter_state_->reload();
    const bool initialised = initQvctlSubsystem(sampleRate, blockSize, reinit);

    if (transferSlots) transferPopulatedSlots();
    // Skipped only when the state file is unchanged, the set-up was kept and a slot has been
    // activated on it. The third test catches a set-up whose earlier restore activated nothing.
    if (stateChanged || initialised || !slot_activated_since_setup_.load()) restoreActiveSlotAndState();
}

// Sends each stored slot for each of its sample rates with all the configured sub-sampling
// factors, and activates none. The slots are caught one by one, so a slot that fails costs only
// its own remaining rates.
void RpcHandler::transferPopulatedSlots() {
    ORVAN_LOG_DEBUG("Transferring populated filter slots to backend...");
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    for (int32_t i = 0; i < filter_manager_->getNumSlots(); ++i) {
        if (!filter_manager_->hasSlot(i)) continue;
        try {
            const auto filter = filter_manager_->getFilterInSlot(i);
            if (!filter) throw std::runtime_error("Slot index " + std::to_string(i) + " not populated");
            const auto rates = filter::qvdsp_rt::getSampleRates(*filter, false);
            const auto configured = server_info_->getSubSamplingFactors();
            const std::vector<int> factors(configured.begin(), configured.end());
            for (const int32_t rate : rates) transferFilterSlot(i, rate, factors, {});
        } catch (const std::error_code& code) {
            // A std::error_code is thrown here as a plain value and is no std::exception, so it
            // needs this handler of its own.
            ORVAN_LOG_ERROR("Failed to transfer filter slot " << i << ": " << code.message());
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR("Failed to transfer filter slot " << i << ": " << e.what());
        }
    }
}

// Returns whether a set-up was attempted, not whether the runtime now holds one: with the runtime
// off-line it still returns true, with no handle. A change of rate or block size, or a handle
// whose init failed, leads to a new set-up even without reinit.
bool RpcHandler::initQvctlSubsystem(int32_t sampleRate, int32_t blockSize, bool reinit) {
    if (hasHandle() && handle_initialised_ && blockSize == block_size_.load() && sampleRate == sample_rate_.load() && !reinit) {
        ORVAN_LOG_INFO("Skipping init due to sample rate and block size match");
        return false;
    }
    // While the flag is up, probeSetup() reads a null handle as a set-up under way instead of a
    // lost one. The destructor lowers it on a throw as well.
    struct SettingUp {
        std::atomic<bool>& flag;
        explicit SettingUp(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~SettingUp() { flag = false; }
    } settingUp(setting_up_);
    deinitQvctlSubsystem();
    // What is wanted from now on, whatever becomes of this set-up: a set-up again after a
    // peer's failure makes this one, never the one before.
    sample_rate_ = sampleRate;
    block_size_ = blockSize;
    {
        std::lock_guard<std::mutex> held(held_mutex_);
        // The instance made next holds no slot, so playsAsStored() must not compare with what the
        // former one held.
        held_slot_ = -1;
        held_filter_.reset();
    }
    std::ostringstream configuration;
    configuration << "QVCTL configuration: block_size=" << blockSize << ", sample_rate=" << sampleRate
                  << ", Bass Control=" << static_cast<int32_t>(config_.bass_control_topology)
                  << ", Input EQ=" << (config_.input_eq_num_sos != 0 ? 1 : 0);
    // Each attempt of a set-up again writes one line: an unchanged configuration is not it.
    if (attempt_failure_ != nullptr && configuration.str() == last_configuration_) {
        ORVAN_LOG_DEBUG(configuration.str());
    } else {
        ORVAN_LOG_INFO(configuration.str());
        last_configuration_ = configuration.str();
    }
    setupSubsystem(sampleRate, blockSize);
    return true;
}

void RpcHandler::deinitQvctlSubsystem() {
    try {
        // The exclusive lock waits for the calls that use the handle under a shared lock, and the
        // handle is null before they can take it again. Without a handle this does nothing, so it
        // may run twice.
        std::unique_lock<std::shared_mutex> lock(handle_mutex_);
        if (handle_) {
            qvctl_destroy(handle_);
            handle_ = nullptr;
        }
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
    }
}

// Asks for the version first, as a cheap test of whether anything answers. Off-line or failing, it
// arms the peer watch and returns without a handle; a version that does not fit, or a refused
// alloc or init, throws. During setUpAgain() the failure text goes to attempt_failure_ instead of
// the log, so that one line can tell the whole attempt.
void RpcHandler::setupSubsystem(int32_t sampleRate, int32_t blockSize) {
    const int32_t stimuliRate = stimuliSampleRate(sampleRate, stimuli_rate_eq_fs_);
    char version[64] = {0};
    // Drops a cause left by an earlier call on this thread, so that the one taken after a failed
    // qvctl_version belongs to that call.
    takeLastQvctlError();
    // Read before the first call of the set-up: an engine that ends during it then counts as ended
    // in probeSetup().
    engine_ends_at_setup_ = qvctlEngineEndsTold();
    const int status = qvctl_version(version, sizeof version);
    if (status == QVDSP_OFF_LINE) {
        if (attempt_failure_ != nullptr) {
            *attempt_failure_ = "QVDSP runtime is off-line";
            attempt_failure_is_error_ = false;
        } else {
            ORVAN_LOG_INFO("QVDSP runtime is off-line");
        }
        armPeerWatch("the runtime is off-line at the set-up");
        return;
    }
    if (status != 0) {
        const std::string cause = takeLastQvctlError();
        const std::string text = "qvctl_version: " + statusToString(status) + (cause.empty() ? "" : ": " + cause);
        if (attempt_failure_ != nullptr) {
            *attempt_failure_ = text;
            attempt_failure_is_error_ = true;
        } else {
            ORVAN_LOG_ERROR(text);
        }
        // The peer watch sets the DSP up again, for this rate, once the engine answers.
        armPeerWatch("the set-up found no runtime answering");
        return;
    }
    const std::string text(version, strnlen(version, sizeof version));
    if (!isRuntimeVersionCompatible(text))
        throw std::runtime_error("QVDSP runtime version mismatch. Required version: v" +
                                 std::to_string(getVersionMajor()) + "." + std::to_string(getVersionMinor()) +
                                 ", got: " + text);
    ORVAN_LOG_INFO("Initializing QVDSP runtime for #in = " << io_config_.num_inputs
                                                           << ", #out = " << io_config_.num_outputs);
    {
        std::unique_lock<std::shared_mutex> lock(handle_mutex_);
        // Stays false if the init below throws. The handle is then kept, and the next
        // initQvctlSubsystem() does not skip on it but destroys it first. The exclusive lock over
        // both calls keeps readers from using a handle that is allocated but not yet initialised.
        handle_initialised_ = false;
        int s = qvctl_alloc(nullptr, &handle_, &config_, &io_config_, sampleRate, stimuliRate, blockSize);
        if (s != 0) {
            handle_ = nullptr;
            throw std::runtime_error("qvdsp alloc failed (" + statusToString(s) + "), sample_rate = " +
                                     std::to_string(sampleRate) + ", block_size = " + std::to_string(blockSize));
        }
        s = qvctl_init(handle_, &config_, &io_config_, sampleRate, stimuliRate, blockSize);
        if (s != 0)
            throw std::runtime_error("qvdsp init failed (" + statusToString(s) + "), sample_rate = " +
                                     std::to_string(sampleRate) + ", block_size = " + std::to_string(blockSize));
        handle_initialised_ = true;
        // A new instance has no slot, whatever played on the former one. Clearing
        // slot_activated_since_setup_ makes the next update() restore a slot even if nothing else
        // has changed.
        active_slot_ = -1;
        sample_rate_ = sampleRate;
        block_size_ = blockSize;
        active_base_rate_ = 0;
        slot_activated_since_setup_ = false;
    }
    sendSampleRateNotice(sampleRate, stimuliRate);
}

// Without a notification URL nothing is sent. A receiver that cannot be reached is logged, and the
// set-up stands; the call is made after the handle lock has been released, so a slow receiver does
// not block users of the handle.
void RpcHandler::sendSampleRateNotice(int32_t sampleRate, int32_t stimuliRate) {
    const std::string url = server_info_->getNotificationUrl();
    if (url.empty()) return;
    ORVAN_LOG_DEBUG("Sending sample rate updated notification: rate = " << sampleRate << ", stimuli = " << stimuliRate);
    try {
        orpc::Client client(url, 1000, socketAccessFrom(*daemon_props_).trusted_owner);
        notification_sample_rate_updated notice{0, sampleRate, stimuliRate};
        client.call("vantrel_notification_sample_rate_updated", notice);
    } catch (const std::exception& e) {
        ORVAN_LOG_FATAL(e.what());
    }
}

// Returns whether the stored flags are to be restored next: true once the slot is active or waits
// for the peer, false when it was refused. Without a state file or store the index is -1, which
// goes through setActiveSlot() like any other.
bool RpcHandler::restoreActiveSlot() {
    const int32_t index = filter_state_ && filter_manager_ ? filter_state_->activeSlot(filter_manager_->getNumSlots()) : -1;
    ORVAN_LOG_DEBUG("index = " << index);
    try {
        setActiveSlot(index_msg{index});
        return true;
    } catch (const PeerFailure& e) {
        // The catch-up activates the slot later; the flags are recorded meanwhile, and
        // apply once the slot is active.
        ORVAN_LOG_INFO(e.what());
        return true;
    } catch (const RefusedUnsent& e) {
        ORVAN_LOG_INFO(e.what());
        // Nothing was sent; with no slot active on this set-up the processing goes off, as
        // it would after a slot that failed to load.
        if (active_slot_.load() < 0) {
            try {
                setFilteringState(filter_control_state_msg{0, 0, 0});
            } catch (const std::exception& off) {
                ORVAN_LOG_INFO(off.what());
            }
        }
    } catch (const orpc::ServerException& e) {
        ORVAN_LOG_INFO(e.message);
    } catch (const std::exception& e) {
        ORVAN_LOG_INFO(e.what());
    }
    return false;
}

void RpcHandler::restoreState() {
    ORVAN_LOG_DEBUG("");
    try {
        const bool filtering = filter_state_ && filter_state_->flag("filtering_enabled");
        const bool gain = filter_state_ && filter_state_->flag("gain_enabled");
        const bool delay = filter_state_ && filter_state_->flag("delay_enabled");
        // The message's order is filtering, delay, gain. Without a state file all three are off.
        setFilteringState(filter_control_state_msg{filtering ? 1 : 0, delay ? 1 : 0, gain ? 1 : 0});
    } catch (const orpc::ServerException& e) {
        ORVAN_LOG_INFO(e.message);
    } catch (const std::exception& e) {
        ORVAN_LOG_INFO(e.what());
    }
}

// Sends the remembered stimuli gains and the master volume again. With onlyDiffering the runtime
// is asked first, and a value it already holds is skipped. The gains are copied so that
// gains_mutex_ is not held while they are sent.
void RpcHandler::restoreGainsAndVolume(bool onlyDiffering) {
    std::map<int32_t, float> gains;
    {
        std::lock_guard<std::mutex> lock(gains_mutex_);
        gains = stimuli_gains_;
    }
    // What the runtime answers it holds; anything it cannot answer goes again.
    auto holds = [this, onlyDiffering](const std::function<int(qvctl_handle, float*)>& ask, float wanted) {
        if (!onlyDiffering) return false;
        ReadLock lock(handle_mutex_);
        if (handle_ == nullptr) return false;
        float held = 0.0f;
        takeLastQvctlError();
        const int status = ask(handle_, &held);
        if (status != 0) takeLastQvctlError();
        // The comparison is exact: a runtime that rounds the value merely gets it once more. A
        // failed question counts as not held, and its cause is taken so that it is not read as
        // that of a later call.
        return status == 0 && held == wanted;
    };
    // Each gain on its own: a channel the runtime refuses must not leave the others
    // at whatever level the new set-up starts with.
    for (const auto& [channel, gain] : gains) {
        // The runtime is asked for an attenuation, so the remembered gain is compared with its
        // sign turned: a gain of -6 matches an attenuation of 6.
        if (holds([channel = channel](qvctl_handle h, float* atten) { return qvctl_stimuli_get_channel_atten(h, channel, atten); },
                  -gain))
            continue;
        try {
            setStimuliGain(gain_msg{channel, gain});
        } catch (const orpc::ServerException& e) {
            ORVAN_LOG_INFO("stimuli gain of channel " << channel << " not restored: " << e.status);
        } catch (const std::exception& e) {
            ORVAN_LOG_INFO(e.what());
        }
    }
    const float volume = master_volume_.load();
    // NaN, set by the constructor, means that no volume has been asked for; the runtime then keeps
    // its own.
    if (!std::isnan(volume) && !holds(&qvctl_master_gain_get, volume)) {
        try {
            setMasterVolume(gain_msg{-1, volume});
        } catch (const std::exception& e) {
            ORVAN_LOG_INFO(e.what());
        }
    }
}

void RpcHandler::restoreActiveSlotAndState() {
    if (restoreActiveSlot()) restoreState();
    restoreGainsAndVolume();
}

// Starts the probing. The request runs on the watch's thread, so post must only queue the work:
// running it there would hold up the watch and make it wait for handler_mutex_. The queued
// functions keep a plain pointer to this handler and must not run after its destruction.
void RpcHandler::watchPeers(std::function<void(std::function<void()>)> post) {
    peer_watch_.enable([this, post](PeerWatch::Ask ask, const std::string& why) {
        if (ask == PeerWatch::Ask::CatchUp) {
            post([this, why] { catchUp(why); });
        } else {
            post([this, newEngine = ask == PeerWatch::Ask::NewEngine, why] { setUpAgain(newEngine, why); });
        }
    });
}

// Notes that the runtime lacks something wanted, which the next probe that is answered reports as
// Behind. The text is stored before behind_ goes up, so a probe that sees the flag finds a text.
// The warning comes once per spell: setUpAgain() and catchUp() allow the next one when nothing is
// left pending.
void RpcHandler::markBehind(const std::string& what) {
    bool warn = false;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_what_ = what;
        warn = !pending_warned_;
        pending_warned_ = true;
    }
    behind_ = true;
    if (warn) ORVAN_LOG_WARNING("Pending until the runtime answers again: " << what);
    armPeerWatch(what);
}

bool RpcHandler::playsAsStored(int slot) const {
    if (behind_.load() || !filter_manager_ || !filter_manager_->hasSlot(slot)) return false;
    std::shared_ptr<const oxi::endpoint::FilterSlot> stored;
    try {
        stored = filter_manager_->getFilterInSlot(slot);
    } catch (const std::exception&) {
        // Deleted meanwhile: it plays no longer as stored.
        return false;
    }
    std::lock_guard<std::mutex> lock(held_mutex_);
    // Compares the pointers, not the filters' contents: a slot stored again as a new object no
    // longer plays as stored, even with equal values.
    return slot >= 0 && held_slot_ == slot && stored && held_filter_ == stored;
}

PeerWatch::Finding RpcHandler::probeSetup(std::string& why) {
    // A probe comes every half second while a peer is away: what the library says of its
    // failure is in the finding, which the set-up again or the catch-up names.
    QvctlLinesHeld quiet;
    // Held for the whole probe, so the handle cannot be destroyed between the test and the call. A
    // set-up that wants the exclusive lock waits until the probe is answered.
    ReadLock lock(handle_mutex_);
    takeLastQvctlError();
    int status = 0;
    if (handle_ == nullptr) {
        // Between the former handle's end and the new one's making: the set-up under way
        // is the one a lost set-up would ask for.
        if (setting_up_.load()) return PeerWatch::Finding::Fine;
        char version[64] = {0};
        // With no handle there is no instance to ask about, so the version call only shows whether
        // the runtime answers. A failing status goes on to the tests below, like that of the
        // parameters call.
        status = qvctl_version(version, sizeof version);
        if (status == 0) {
            why = "the runtime answers again and holds no set-up of this daemon";
            return PeerWatch::Finding::SetupLost;
        }
    } else {
        qvdsp_runtime_params params{};
        status = qvctl_runtime_parameters(handle_, &params);
        if (status == 0) {
            if (!behind_.load()) return PeerWatch::Finding::Fine;
            std::lock_guard<std::mutex> pending(pending_mutex_);
            why = pending_what_;
            return PeerWatch::Finding::Behind;
        }
    }
    if (status == QVDSP_OFF_LINE) return PeerWatch::Finding::Away;
    const std::string cause = takeLastQvctlError();
    // Told by the child process itself, whatever any log level let through.
    if (qvctlEngineEndsTold() != engine_ends_at_setup_.load()) {
        const std::string how = qvctlLastEngineEnd();
        why = "the engine ended" + (how.empty() ? std::string() : ": " + how);
        return PeerWatch::Finding::EngineEnded;
    }
    // The library's own failure (a time-out, an unreadable reply, the engine's end, which
    // the engine-end count tells apart): the engine or the host behind it is away.
    if (status == QVDSP_GENERAL_FAILURE && !cause.empty()) {
        why = cause;
        return PeerWatch::Finding::Away;
    }
    // An error reply is the engine's own; a status in a result is the DSP host's.
    if (cause.rfind("jsonrpc: ", 0) == 0) {
        why = "the engine answers " + statusToString(status) + " (" + cause + ") for the instance this daemon set up";
    } else {
        why = "the DSP host answers " + statusToString(status) + " for the instance this daemon set up";
    }
    return PeerWatch::Finding::SetupLost;
}

void RpcHandler::setUpAgain(bool newEngine, const std::string& why) {
    // Declared before the lock, so it is destroyed after it: settled() runs on every way out, with
    // handler_mutex_ already free. Without it the watch would ask for nothing more.
    struct Settle {
        PeerWatch& watch;
        ~Settle() { watch.settled(); }
    } settle{peer_watch_};
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    if (stopping_.load()) return;
    // What the clients were last told stands.
    const int slot = wanted_slot_.load();
    const std::string attempt =
        std::string(newEngine ? "Starting the engine again and setting the DSP up again after: "
                              : "Setting the DSP up again after: ") +
        why + (slot >= 0 ? "; slot " + std::to_string(slot) + " goes again" : std::string());
    // Everything wanted goes again below; what fails there marks itself again.
    behind_ = false;
    // One line an attempt: a failed one says in it what failed (the set-up's own text and
    // the library's cause), what it was for and when the next comes; the library's lines
    // of the attempt are then dropped. A good one logs them as they came.
    std::string failure;
    bool thrown = false;
    {
        QvctlLinesHeld held;
        // Takes the pointer back before anything below runs, also on a throw, so that later
        // set-ups log for themselves and nobody writes to the local text after its end.
        struct Attempt {
            std::string*& slot;
            ~Attempt() { slot = nullptr; }
        } during{attempt_failure_};
        attempt_failure_ = &failure;
        attempt_failure_is_error_ = false;
        try {
            // The handle belongs to the library's old engine, so it is destroyed before the
            // library is ended. The set-up below is forced, as rate and block size are unchanged.
            if (newEngine) {
                deinitQvctlSubsystem();
                // The library's next call starts a new engine in place of the ended one.
                qvctl_lib_terminate();
            }
            initQvctlSubsystem(sample_rate_.load(), block_size_.load(), true);
        } catch (const std::exception& e) {
            failure = std::string("The DSP was not set up again: ") + e.what();
            attempt_failure_is_error_ = true;
            thrown = true;
        }
        if (failure.empty()) held.release();
    }
    if (!failure.empty()) {
        if (attempt_failure_is_error_) {
            // A floating-point duration keeps fractions: a gap of 2500 ms is printed as 2.5, not
            // 2.
            const auto next = std::chrono::duration_cast<std::chrono::duration<double>>(peer_watch_.nextGap());
            std::ostringstream line;
            line << failure << "; " << attempt << "; the next attempt in " << next.count() << " s at the soonest";
            ORVAN_LOG_ERROR(line.str());
        } else {
            ORVAN_LOG_WARNING(failure << "; " << attempt << "; the DSP is set up once the runtime answers");
        }
        // setupSubsystem() arms the watch itself when it returns without a handle; an attempt that
        // threw has not done so yet.
        if (thrown) armPeerWatch(failure);
    } else {
        ORVAN_LOG_WARNING(attempt);
    }
    if (!hasHandle()) {
        // Off-line (the watch was armed) or refused: what was asked is kept for the next set-up.
        if (slot >= 0) active_slot_ = slot;
        return;
    }
    if (slot >= 0) {
        struct Flag {
            std::atomic<bool>& flag;
            ~Flag() { flag = false; }
        } flag{setting_up_again_};
        // Tells failActivation() that the instance is fresh, so a refusal is blamed on the filter
        // without another probe. Otherwise a bad filter could be taken for a lost set-up and lead
        // to one set-up after another.
        setting_up_again_ = true;
        try {
            setActiveSlotInternal(slot, {});
            if (recorded_off_line_)
                ORVAN_LOG_INFO("Slot " << slot << " recorded while the runtime is off-line");
            else
                ORVAN_LOG_INFO("Slot " << slot << " sent again and active");
        } catch (const PeerFailure& e) {
            // The catch-up has it.
            ORVAN_LOG_WARNING(e.what());
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR("Slot " << slot << " sent again and refused: " << e.what());
        }
    }
    try {
        // The flags wanted now: a request may have changed them while this set-up ran.
        setFilteringState(getFilteringState());
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
    }
    restoreGainsAndVolume();
    // Anything above that failed on the peer has raised behind_ again; the spell then goes on and
    // is not warned of twice.
    if (!behind_.load()) {
        std::lock_guard<std::mutex> pending(pending_mutex_);
        pending_warned_ = false;
    }
}

// Sends what is wanted to a runtime that kept its set-up, without making a new one. A failure on
// the peer marks the handler behind again and leaves the rest to the next catch-up.
void RpcHandler::catchUp(const std::string& why) {
    struct Settle {
        PeerWatch& watch;
        ~Settle() { watch.settled(); }
    } settle{peer_watch_};
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    // The exchange claims the pending work at the start, so a markBehind() that comes while this
    // runs raises the flag anew and is not lost.
    if (stopping_.load() || !behind_.exchange(false)) return;
    if (!hasHandle()) {
        // A catch-up needs an instance. The loss goes to the watch, which paces the set-up with
        // the others, instead of one being made here.
        peer_watch_.lost(why);
        return;
    }
    // The newest wish only; after a stall nothing the runtime holds is taken for granted
    // (requests the engine still had queued may have changed it): the slot's filters go
    // through their cache (an open the runtime answers as cached costs one empty write),
    // and the flags, attenuations and volume are asked and sent where they differ.
    const int slot = wanted_slot_.load();
    ORVAN_LOG_DEBUG("The runtime answers again; sending what is wanted after: " << why);
    if (slot >= 0) {
        try {
            setActiveSlotInternal(slot, {});
        } catch (const PeerFailure& e) {
            // Marked behind again: the next probe that finds the peers answering tries again.
            ORVAN_LOG_DEBUG(e.what());
            return;
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR("Slot " << slot << " sent again and refused: " << e.what());
        }
    }
    try {
        applyFlagsWhereDiffering(getFilteringState());
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
    }
    restoreGainsAndVolume(true);
    // Something still pending keeps the spell open. recorded_off_line_ covers a slot that was only
    // noted, for which setActiveSlotInternal() returns as if it had succeeded.
    if (behind_.load() || recorded_off_line_) return;
    {
        std::lock_guard<std::mutex> pending(pending_mutex_);
        pending_warned_ = false;
    }
    if (slot >= 0 && active_slot_.load() == slot) {
        ORVAN_LOG_INFO("Slot " << slot << " sent again and active");
    } else {
        ORVAN_LOG_INFO("The runtime holds what was asked again");
    }
}

// Sends a changed slot to the runtime. By default only the active slot goes, and any other returns
// without a transfer; with "transfer_all_samplerates" the slot goes for its other rates too and is
// then activated, whether it was active before or not.
void RpcHandler::runSlotUpdate(int32_t slot) {
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    // A filter.bin written from outside the store left its slot's sub-sampling section
    // behind; designed here, after the begin was answered, it goes out with this update.
    filter_manager_->refreshDerivedFiles(slot);
    float scale = 1.0f;
    float offset = 0.0f;
    // Captures scale and offset by reference, so the assignments below move the progress window
    // for the senders that follow. The callback must not be called after this method has returned.
    auto callback = [this, &scale, &offset](float p) { return slot_update_.report(std::fma(p, scale, offset)); };
    try {
        if (!properties::get<bool>(*daemon_props_, "transfer_all_samplerates", false)) {
            if (slot == active_slot_.load()) {
                // The active slot's update has ended when the activation returns, also
                // when it failed before any sender reported.
                try {
                    setActiveSlotInternal(slot, callback);
                } catch (...) {
                    slot_update_.report(1.0f);
                    throw;
                }
                slot_update_.report(1.0f);
            }
            return;
        }
        scale = 0.5f;
        const BaseRate base = baseRateOf(sample_rate_.load());
        const auto filter = filter_manager_->getFilterInSlot(slot);
        if (!filter) throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
        std::vector<int32_t> rates = filter::qvdsp_rt::getSampleRates(*filter, false);
        std::vector<int32_t> factors = server_info_->getSubSamplingFactors();
        rates.erase(std::remove(rates.begin(), rates.end(), base.rate), rates.end());
        factors.erase(std::remove(factors.begin(), factors.end(), base.factor), factors.end());
        // With no rate beside the running one, the base rate goes out for the other sub-sampling
        // factors, so the loop has at least one transfer.
        if (rates.empty()) rates.push_back(base.rate);
        // The upper half of the progress is shared by the transfers and the activation. At 48000
        // with filter rates 44100, 48000 and 96000, two rates remain and scale is 0.5 / 3: the
        // transfers report 0.5 to 0.67 and 0.67 to 0.83, the activation 0.83 to 1.
        scale = 0.5f / static_cast<float>(rates.size() + 1);
        offset = 0.5f;
        const std::vector<int> transferFactors(factors.begin(), factors.end());
        for (const int32_t rate : rates) {
            transferFilterSlot(slot, rate, transferFactors, callback);
            offset += scale;
        }
        setActiveSlotInternal(slot, callback);
    } catch (const std::error_code& code) {
        // Gives callers a std::exception, which a thrown std::error_code is not.
        throw std::runtime_error("Error code: " + code.message());
    }
}

namespace {

// What a failed activation leaves playing, for the texts that say so.
std::string keptSlotText(int32_t kept) {
    return kept >= 0 ? "slot " + std::to_string(kept) + " stays active" : std::string("no slot is active");
}

}  // namespace

// Takes over the rate and block size the runtime really runs at, when its rate differs from the
// daemon's. Both values are checked before either is stored, so a refused answer leaves the two as
// they were. A runtime at the same rate ends the call early, whatever its block size.
void RpcHandler::adoptRuntimeParameters() {
    qvdsp_runtime_params params{};
    int status;
    {
        ReadLock handleLock(handle_mutex_);
        status = qvctl_runtime_parameters(handle_, &params);
    }
    if (status != 0) throw std::runtime_error("qvdsp_runtime_parameters failed with '" + statusToString(status) + "'");
    if (params.sample_rate == sample_rate_.load()) return;
    ORVAN_LOG_INFO("Runtime sample_rate=" << params.sample_rate << ", block_size=" << params.block_size << " !!");
    if (params.block_size < 64 || params.block_size > 4096)
        throw std::runtime_error("qvdsp_runtime_parameters block_size = " + std::to_string(params.block_size));
    if (params.sample_rate < 32000 || params.sample_rate > 192000)
        throw std::runtime_error("qvdsp_runtime_parameters sample_rate = " + std::to_string(params.sample_rate));
    sample_rate_ = params.sample_rate;
    block_size_ = params.block_size;
}

void RpcHandler::applySlotCrossoverAndOutputs(const oxi::endpoint::FilterSlot& filter) {
    // One shared lock spans all the calls below, so crossover, gains and delays reach the same
    // instance and the handle cannot be replaced half way.
    ReadLock handleLock(handle_mutex_);
    const auto crossover = filter::qvdsp_rt::getCrossoverInfo(filter);
    if (crossover.empty()) {
        // Sets 0 on each input explicitly, because the crossover of the slot that played before
        // would otherwise stay in force.
        for (int32_t i = 0; i < io_config_.num_inputs; ++i) crossoverInfoSetter(handle_, i, 0.0f);
    } else {
        for (const auto& [input, frequency] : crossover) crossoverInfoSetter(handle_, input, frequency);
    }

    const auto gainDelays = filter::qvdsp_rt::getInputGainDelays(filter);
    std::vector<int> channels;
    std::vector<float> delays, gains;
    for (size_t i = 0; i < gainDelays.size(); ++i) {
        channels.push_back(static_cast<int>(i));
        gains.push_back(gainDelays[i].first);
        delays.push_back(gainDelays[i].second);
    }
    const int status = qvctl_output_delay_gain_set(handle_, channels.data(), delays.data(), gains.data(),
                                                   static_cast<int>(channels.size()));
    // A runtime without the combined call gets the same values channel by channel. The three
    // vectors run in parallel, with the index as the channel.
    if (status == QVDSP_NOT_IMPLEMENTED) {
        for (size_t i = 0; i < channels.size(); ++i) {
            qvctl_gain_set(handle_, channels[i], gains[i]);
            qvctl_delay_set(handle_, channels[i], delays[i]);
        }
    }
}

void RpcHandler::markHeld(int32_t held, std::shared_ptr<const oxi::endpoint::FilterSlot> filter) {
    // Slot and filter change under one lock, so playsAsStored() cannot pair one slot's number with
    // another's filter.
    std::lock_guard<std::mutex> heldLock(held_mutex_);
    held_slot_ = held;
    held_filter_ = std::move(filter);
}

// Runs once the runtime has taken the slot, so that the state read by other threads names a slot
// that plays. Clearing or resending flags comes last and may fail without undoing the activation.
void RpcHandler::recordActivation(int slot, const BaseRate& base,
                                  std::shared_ptr<const oxi::endpoint::FilterSlot> filter) {
    active_slot_ = slot;
    active_base_rate_ = base.rate;
    sub_sampling_in_use_ = base.factor > 1;
    slot_activated_since_setup_ = true;
    markHeld(slot, std::move(filter));
    updateSection(slot_index_msg{slot, -1});
    bool deferred;
    {
        std::lock_guard<std::mutex> flagsLock(filtering_mutex_);
        // Copied under the lock and acted on after its release, so filtering_mutex_ is not held
        // while the flags are sent.
        deferred = flags_deferred_;
    }
    if (!deferred) return;
    // Flags asked while no slot was active take effect now.
    try {
        setFilteringState(getFilteringState());
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
    }
}

void RpcHandler::activateSlot(int slot, std::function<bool(float)> progress) {
    ORVAN_LOG_DEBUG("index = " << slot);
    // Comes first because the base rate below is worked out from sample_rate_, which this may
    // change.
    if (properties::get<bool>(*daemon_props_, "transfer_slot_use_runtime_parameters", false)) adoptRuntimeParameters();
    const BaseRate base = baseRateOf(sample_rate_.load());
    {
        // A refusal before the first sender puts this back; anything else leaves it
        // unknown until the runtime confirms a slot.
        std::lock_guard<std::mutex> held(held_mutex_);
        held_slot_ = kHeldUnknown;
    }
    // Sends just what the running rate needs: at 192000 that is the 48000 filter with factor 4.
    // Failures leave as exceptions, whose type tells setActiveSlotInternal() whether the peer, the
    // request or the filter was at fault.
    transferFilterSlot(slot, base.rate, {base.factor}, std::move(progress));
    if (base.factor == 1) {
        ORVAN_LOG_INFO("Runtime is not using subsampling");
    } else {
        ORVAN_LOG_INFO("Runtime subsampling with factor=" << base.factor);
    }

    // A slot without a filter and index -1 both give null. The plain runtime_error thrown for -1
    // ends in failActivation(), which switches the processing off, while RefusedUnsent leaves what
    // plays alone.
    const auto filter = filter_manager_->hasSlot(slot) ? filter_manager_->getFilterInSlot(slot) : nullptr;
    if (!filter) {
        const std::string text = "Slot index " + std::to_string(slot) + " not populated";
        // Index -1 is how a client switches room correction off: no slot, flags off.
        if (slot < 0) throw std::runtime_error(text);
        throw RefusedUnsent(text);
    }
    applySlotCrossoverAndOutputs(*filter);
    recordActivation(slot, base, filter);
}

// Builds the exception and leaves the throwing to the caller. A newer wish may have come while
// this slot was being sent: if slot 2 fails after slot 5 was asked for, text and pending note name
// 5, which is what the catch-up sends.
PeerFailure RpcHandler::activationPeerFailure(int slot, const PeerFailure& e) {
    // Not the filter's fault: what plays plays on, and the slot wanted goes once the
    // peer answers.
    const int32_t wanted = wanted_slot_.load();
    std::string text = std::string(e.what()) + "; " + keptSlotText(active_slot_.load());
    if (wanted == slot || wanted < 0)
        text += ", slot " + std::to_string(slot) + " is sent again once the engine answers";
    else
        text += ", slot " + std::to_string(wanted) + " asked since goes once the engine answers";
    ORVAN_LOG_WARNING(text);
    markBehind("slot " + std::to_string(wanted >= 0 ? wanted : slot) + " after: " + e.what());
    return PeerFailure(text);
}

// Returns only when the filter itself was refused, after clearing the active slot and switching
// the processing off; the caller then throws its exception on. If the probe shows a dead engine or
// a lost set-up, it throws a PeerFailure instead and leaves slot and flags for the next set-up.
void RpcHandler::failActivation(int slot, const std::exception& e) {
    // A runtime that lost this daemon's set-up (a DSP host restarted under it) refuses
    // what it has no instance for: that is no refusal of the filter.
    std::string lost;
    // Right after a set-up of its own the refusal is the filter's.
    const PeerWatch::Finding finding = !setting_up_again_ && peer_watch_.enabled() && hasHandle()
                                           ? probeSetup(lost)
                                           : PeerWatch::Finding::Fine;
    if (finding == PeerWatch::Finding::EngineEnded) {
        // The engine's end, whatever the library's text said: the peer watch starts a
        // new engine and the slot wanted goes on it.
        const std::string text = std::string(e.what()) + ": " + lost + "; " + keptSlotText(active_slot_.load()) +
                                 ", slot " + std::to_string(slot) + " is sent again once the engine answers";
        ORVAN_LOG_WARNING(text);
        markBehind("slot " + std::to_string(slot) + " after: " + lost);
        throw PeerFailure(text);
    }
    if (finding == PeerWatch::Finding::SetupLost) {
        const std::string text = std::string(e.what()) + ": " + lost + "; " + keptSlotText(active_slot_.load()) +
                                 ", slot " + std::to_string(slot) + " goes once the DSP is set up again";
        ORVAN_LOG_WARNING(text);
        // No markBehind() here: the set-up asked for sends the wanted slot itself.
        peer_watch_.lost(lost);
        throw PeerFailure(text);
    }
    ORVAN_LOG_WARNING(e.what());
    active_slot_ = -1;
    int32_t expected = slot;
    // Withdraws the wish only if it is still this slot. If slot 3 is refused while slot 5 has been
    // asked for meanwhile, 5 stays wanted.
    wanted_slot_.compare_exchange_strong(expected, -1);
    markHeld(-1, nullptr);
    try {
        // Off in the runtime; the flags asked stay and apply at the next activation.
        applyFlags(filter_control_state_msg{0, 0, 0}, false);
    } catch (const std::exception& off) {
        // The activation's own failure is the one to report.
        ORVAN_LOG_ERROR(off.what());
    }
}

// Sorts an activation's failures by who caused them, and so decides what goes on playing. The
// mutex is recursive because setUpAgain(), catchUp() and runSlotUpdate() already hold it when they
// call. A normal return does not prove that the slot plays: recorded_off_line_ tells whether it
// was only noted.
void RpcHandler::setActiveSlotInternal(int slot, std::function<bool(float)> progress) {
    std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
    recorded_off_line_ = false;
    int32_t heldBefore;
    {
        std::lock_guard<std::mutex> held(held_mutex_);
        heldBefore = held_slot_;
    }
    try {
        activateSlot(slot, std::move(progress));
    } catch (const std::error_code& code) {
        if (code.value() == QVDSP_OFF_LINE) {
            ORVAN_LOG_DEBUG(code.message());
            // The slot is reported as active although the runtime is off-line; markBehind() sees
            // to it that it is sent later.
            active_slot_ = slot;
            recorded_off_line_ = true;
            // Only recorded: the slot goes once the runtime is back.
            markBehind("slot " + std::to_string(slot) + " recorded while the runtime is off-line");
            return;
        }
        ORVAN_LOG_ERROR(code.message());
        throw std::runtime_error(code.message());
    } catch (const PeerFailure& e) {
        throw activationPeerFailure(slot, e);
    } catch (const RefusedUnsent& e) {
        // Nothing reached the runtime: what played plays on, with its slot and flags.
        ORVAN_LOG_WARNING(e.what());
        std::lock_guard<std::mutex> held(held_mutex_);
        // Undoes the "unknown" that activateSlot() set before the transfer, so playsAsStored() can
        // again confirm the slot that is still playing.
        held_slot_ = heldBefore;
        throw;
    } catch (const std::exception& e) {
        // May leave with a PeerFailure of its own, which then replaces the exception caught here;
        // the rethrow below is for a refused filter.
        failActivation(slot, e);
        throw;
    }
}

}  // namespace qvctl
