// The filter-control and stimulus operations of the daemon's RPC handler. Each that
// calls the runtime holds the handle guard shared for its whole run, so update() cannot
// replace the handle under a call that is using it. The slot-update requests go to the
// job (SlotUpdateJob), the section update to SectionUpdate.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/log/Log.h"
#include "qvdsp_rt/topology.h"
#include "vantrel_qvctl/QvdspStatus.h"
#include "vantrel_qvctl/LogBridges.h"
#include "vantrel_qvctl/RpcHandler.h"


namespace qvctl {

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;

gain_info_msg gainInfo(float max, float min, float step, const std::string& units) {
    gain_info_msg info{};
    info.max_value = max;
    info.min_value = min;
    info.step_size = step;
    std::memcpy(info.units, units.data(), std::min(units.size(), sizeof info.units - 1));
    return info;
}

}  // namespace

void RpcHandler::setFilteringState(const filter_control_state_msg& state) { applyFlags(state, true); }

void RpcHandler::applyFlags(const filter_control_state_msg& state, bool store) {
    ORVAN_LOG_DEBUG("filtering=" << state.filtering << ", delay=" << state.delay << ", gain=" << state.gain);
    ReadLock lock(handle_mutex_);
    std::error_code failure;
    std::string cause;
    const bool active = active_slot_.load() >= 0;
    if (handle_ == nullptr) {
        ORVAN_LOG_DEBUG("No qvdsp object, off-line");
        failure = make_error_code(static_cast<qvdsp_status>(QVDSP_OFF_LINE));
    } else {
        if (!active) ORVAN_LOG_DEBUG("No filter active, forcing to disabled state");
        const bool enable = state.filtering != 0 && active;
        struct Step {
            const char* name;
            bool tested;
            std::function<int()> call;
        };
        const bool subSampling = sub_sampling_in_use_.load();
        std::vector<Step> steps;
        if (config_.input_eq_num_sos > 0)
            steps.push_back({"qvdsp_eq_enable", true, [&] { return qvctl_eq_enable(handle_, enable); }});
        steps.push_back({"qvctl_drc_enable", true, [&] { return qvctl_drc_enable(handle_, enable); }});
        steps.push_back(
            {"qvctl_delay_enable", true, [&] { return qvctl_delay_enable(handle_, active && state.delay != 0); }});
        steps.push_back(
            {"qvctl_gain_enable", true, [&] { return qvctl_gain_enable(handle_, active && state.gain != 0); }});
        steps.push_back({"qvctl_sub_sampling_enable", subSampling,
                         // Filtering off keeps the full-rate band playing: with room correction off it plays
                         // flat, as the main band does. Only the rate decides whether it plays at all.
                         [&] { return qvctl_sub_sampling_enable(handle_, subSampling); }});
        takeLastQvctlError();
        for (const auto& step : steps) {
            const int status = step.call();
            if (!step.tested || status == 0) continue;
            cause = takeLastQvctlError();
            ORVAN_LOG_ERROR(step.name << " returned: " << statusToString(status)
                                      << (cause.empty() ? "" : ": " + cause));
            failure = make_error_code(static_cast<qvdsp_status>(status));
            break;
        }
    }
    if (failure && failure.value() != QVDSP_OFF_LINE) {
        ORVAN_LOG_ERROR(failure.message());
        // The library's own failure (the engine or the host stalled or ended): the runtime
        // may hold part of what went, which the catch-up puts right.
        if (failure.value() == QVDSP_GENERAL_FAILURE && !cause.empty()) {
            // Not refused by the runtime: the flags asked are wanted, and go once it answers.
            if (store) {
                std::lock_guard<std::mutex> stateLock(filtering_mutex_);
                filtering_state_ = state;
                flags_deferred_ = !active && (state.filtering != 0 || state.delay != 0 || state.gain != 0);
            }
            markBehind("the filtering flags after: " + cause);
            throw std::runtime_error(failure.message() + ": " + cause + "; the flags asked go once the engine answers");
        }
        // A DSP host restarted under the daemon refuses what it has no instance for: no
        // refusal of the flags, which are wanted and go once the DSP is set up again.
        // The probe takes the handle guard itself: this one goes first.
        lock.unlock();
        std::string lost;
        const PeerWatch::Finding finding = !setting_up_again_ && peer_watch_.enabled() && hasHandle()
                                               ? probeSetup(lost)
                                               : PeerWatch::Finding::Fine;
        if (finding == PeerWatch::Finding::SetupLost || finding == PeerWatch::Finding::EngineEnded) {
            if (store) {
                std::lock_guard<std::mutex> stateLock(filtering_mutex_);
                filtering_state_ = state;
                flags_deferred_ = !active && (state.filtering != 0 || state.delay != 0 || state.gain != 0);
            }
            ORVAN_LOG_WARNING(failure.message() << ": " << lost);
            if (finding == PeerWatch::Finding::SetupLost) peer_watch_.lost(lost);
            throw std::runtime_error(failure.message() + ": " + lost +
                                     "; the flags asked go once the DSP is set up again");
        }
        throw std::runtime_error(failure.message());
    }
    if (failure && handle_ != nullptr) markBehind("the filtering flags recorded while the runtime is off-line");
    if (failure) ORVAN_LOG_DEBUG(failure.message());
    std::lock_guard<std::mutex> stateLock(filtering_mutex_);
    if (store) {
        filtering_state_ = state;
        flags_deferred_ = !active && (state.filtering != 0 || state.delay != 0 || state.gain != 0);
    } else {
        flags_deferred_ = filtering_state_.filtering != 0 || filtering_state_.delay != 0 || filtering_state_.gain != 0;
    }
}

bool RpcHandler::runtimeHoldsFlags(const filter_control_state_msg& state) {
    ReadLock lock(handle_mutex_);
    if (handle_ == nullptr) return false;
    const bool active = active_slot_.load() >= 0;
    const bool enable = state.filtering != 0 && active;
    const bool subSampling = sub_sampling_in_use_.load();
    struct Query {
        const char* name;
        int (*ask)(qvctl_handle, bool*);
        bool wanted;
        // A sub-sampler that is not in use may not answer: only one in use must.
        bool must;
    };
    std::vector<Query> queries;
    if (config_.input_eq_num_sos > 0) queries.push_back({"qvctl_eq_is_enabled", &qvctl_eq_is_enabled, enable, true});
    queries.push_back({"qvctl_drc_is_enabled", &qvctl_drc_is_enabled, enable, true});
    queries.push_back({"qvctl_delay_is_enabled", &qvctl_delay_is_enabled, active && state.delay != 0, true});
    queries.push_back({"qvctl_gain_is_enabled", &qvctl_gain_is_enabled, active && state.gain != 0, true});
    queries.push_back({"qvctl_sub_sampling_is_enabled", &qvctl_sub_sampling_is_enabled, subSampling, subSampling});
    for (const auto& query : queries) {
        bool held = false;
        takeLastQvctlError();
        const int status = query.ask(handle_, &held);
        if (status != 0) {
            takeLastQvctlError();
            if (!query.must) continue;
            ORVAN_LOG_DEBUG(query.name << " returned " << statusToString(status) << ": the flags go again");
            return false;
        }
        if (held != query.wanted) {
            ORVAN_LOG_DEBUG(query.name << " answers " << held << " where " << query.wanted << " is wanted");
            return false;
        }
    }
    return true;
}

void RpcHandler::applyFlagsWhereDiffering(const filter_control_state_msg& state) {
    if (!runtimeHoldsFlags(state)) {
        setFilteringState(state);
        return;
    }
    ORVAN_LOG_DEBUG("The runtime holds the flags asked: filtering=" << state.filtering << ", delay=" << state.delay
                                                                    << ", gain=" << state.gain);
    std::lock_guard<std::mutex> stateLock(filtering_mutex_);
    filtering_state_ = state;
    flags_deferred_ = active_slot_.load() < 0 && (state.filtering != 0 || state.delay != 0 || state.gain != 0);
}

filter_control_state_msg RpcHandler::getFilteringState() const {
    std::lock_guard<std::mutex> lock(filtering_mutex_);
    return filtering_state_;
}

gain_info_msg RpcHandler::getMasterVolumeInfo() const {
    ORVAN_LOG_DEBUG("");
    if (auto limits = server_info_->getSpeakerGainLimits())
        return gainInfo(static_cast<float>(limits->max_value()), static_cast<float>(limits->min_value()),
                        static_cast<float>(limits->step_size()), limits->units());
    ReadLock lock(handle_mutex_);
    qvdsp_gain_range range{};
    const int status = qvctl_master_gain_range_get(handle_, &range);
    if (status != 0) throw std::runtime_error("Master gain range get returned " + statusToString(status));
    return gainInfo(range.max, range.min, range.step_size, std::string(range.units, strnlen(range.units, sizeof range.units)));
}

void RpcHandler::setMasterVolume(const gain_msg& volume) {
    ORVAN_LOG_DEBUG("gain = " << volume.gain);
    // JSON has no NaN or infinity: the library would send null, which reads as 0 dB.
    if (!std::isfinite(volume.gain)) throw orpc::ServerException(-95, "");
    master_volume_ = volume.gain;
    ReadLock lock(handle_mutex_);
    const int status = qvctl_master_gain_set(handle_, volume.gain);
    if (status == QVDSP_OFF_LINE || status == QVDSP_GENERAL_FAILURE) markBehind("the master volume");
    if (status != 0) throw std::runtime_error("Master gain set returned " + statusToString(status));
}

gain_msg RpcHandler::getMasterVolume() const {
    ORVAN_LOG_DEBUG("");
    ReadLock lock(handle_mutex_);
    float gain = 0.0f;
    const int status = qvctl_master_gain_get(handle_, &gain);
    if (status != 0) throw std::runtime_error("Master gain get returned " + statusToString(status));
    return gain_msg{-1, gain};
}

index_msg RpcHandler::getActiveSlot() const { return index_msg{active_slot_.load()}; }

index_msg RpcHandler::getSectionsCount() const {
    int32_t count = 0;
    // The daemon's own copy of the runtime's configuration queries: nothing goes to the engine.
    if (qvdsp_get_number_of_sections(&config_, &count) != 0) throw orpc::ServerException(-98, "");
    return index_msg{count};
}

filter_control_section_info_msg RpcHandler::getSectionInfo(const index_msg& section) const {
    qvdsp_section_info info{};
    const qvdsp_status status = qvdsp_get_section_info(section.index, &config_, &io_config_, &info);
    if (status == QVDSP_INVALID_ARGUMENT) throw orpc::ServerException(-95, "");
    if (status == QVDSP_NOT_IMPLEMENTED) throw orpc::ServerException(-98, "");
    if (status != 0) throw orpc::ServerException(-100, "");
    return filter_control_section_info_msg{info.num_inputs, info.num_outputs, info.num_cells, info.type};
}

filter_control_bass_control_info_msg RpcHandler::getSectionBassControlInfo() const {
    const int32_t topology = config_.bass_control_topology;
    return filter_control_bass_control_info_msg{topology == 1 || topology == 2, topology == 2};
}

version_info_msg RpcHandler::getVersionInfo() const {
    version_info_msg reply{};
    // The library copies size - 1 characters and a terminating zero.
    char text[32] = {0};
    takeLastQvctlError();
    const int status = qvctl_version(text, sizeof text);
    if (status != 0) {
        // Which peer failed, and how, is added to the text.
        const std::string cause = takeLastQvctlError();
        throw std::runtime_error("Failed getting runtime version: " + statusToString(status) +
                                 (cause.empty() ? "" : ": " + cause));
    }
    std::memcpy(reply.version_str, text, strnlen(text, 31));
    return reply;
}

gain_info_msg RpcHandler::getStimuliGainInfo() const {
    ORVAN_LOG_DEBUG("");
    if (auto limits = server_info_->getStimuliGainLimits())
        return gainInfo(static_cast<float>(limits->max_value()), static_cast<float>(limits->min_value()),
                        static_cast<float>(limits->step_size()), limits->units());
    return gainInfo(0.0f, -12.0f, 0.1f, "dB");
}

void RpcHandler::setStimuliGain(const gain_msg& gain) {
    ORVAN_LOG_DEBUG("index = " << gain.index << ", gain = " << gain.gain);
    if (!(gain.gain >= -12.0f && gain.gain <= 0.0f)) throw orpc::ServerException(-95, "");
    if (isOutputChannel(gain.index)) {
        std::lock_guard<std::mutex> lock(gains_mutex_);
        stimuli_gains_[gain.index] = gain.gain;
    }
    ReadLock lock(handle_mutex_);
    if (handle_ == nullptr) return;
    const int status = qvctl_stimuli_set_channel_atten(handle_, gain.index, -gain.gain);
    if ((status == QVDSP_OFF_LINE || status == QVDSP_GENERAL_FAILURE) && isOutputChannel(gain.index))
        markBehind("the stimulus gain of channel " + std::to_string(gain.index));
    if (status != 0 && status != QVDSP_OFF_LINE) throw orpc::ServerException(-95, "");
}

gain_msg RpcHandler::getStimuliGain(const index_msg& channel) const {
    ORVAN_LOG_DEBUG("index = " << channel.index);
    float gain = 0.0f;
    bool fromCache = true;
    {
        ReadLock lock(handle_mutex_);
        if (handle_ != nullptr) {
            float atten = 0.0f;
            const int status = qvctl_stimuli_get_channel_atten(handle_, channel.index, &atten);
            if (status != QVDSP_OFF_LINE) {
                if (status != 0)
                    throw orpc::ServerException(-95, "qvctl_stimuli_get_channel_atten returned " + statusToString(status));
                gain = -atten;
                fromCache = false;
            }
        }
    }
    std::lock_guard<std::mutex> lock(gains_mutex_);
    if (fromCache) {
        ORVAN_LOG_DEBUG("off line, reading from cache");
        auto it = stimuli_gains_.find(channel.index);
        gain = it != stimuli_gains_.end() ? it->second : -0.0f;
    }
    if (isOutputChannel(channel.index)) stimuli_gains_[channel.index] = gain;
    return gain_msg{channel.index, gain};
}

void RpcHandler::startStimuli(const start_stimuli_msg& start) {
    // The server has checked the payload holds count entries (types 0 and 3) or the
    // first entry (types 1 and 2).
    ReadLock lock(handle_mutex_);
    // Each entry names an output; more entries than the device has outputs is no start
    // it can make, and enough of them would make a request the engine cannot take.
    if ((start.type == 0 || start.type == 3) && start.count > io_config_.num_outputs)
        throw orpc::ServerException(-95, "stimulus count " + std::to_string(start.count) + " exceeds the " +
                                             std::to_string(io_config_.num_outputs) + " outputs of the device");
    // A start frequency that is no number would reach the engine as JSON null, which reads
    // as 0 Hz.
    if (start.type == 3 && !std::isfinite(start.start_freq))
        throw orpc::ServerException(-95, "start frequency of the overlapped sweeps is not a number");
    int status = 0;
    switch (static_cast<uint32_t>(start.type)) {
        case 0: {
            std::vector<int32_t> channels;
            std::ostringstream list;
            for (int32_t i = 0; i < start.count; ++i) {
                channels.push_back(start.channels[i].channel);
                list << (i ? "," : "") << start.channels[i].channel;
            }
            ORVAN_LOG_DEBUG("stimuli, channels = [" << list.str() << "]");
            status = qvctl_stimuli_start(handle_, nullptr, nullptr, channels.data(), start.count);
            break;
        }
        case 1:
        case 2:
            ORVAN_LOG_DEBUG("level calibration, channel = " << start.channels[0].channel << ", type = " << start.type);
            status = qvctl_stimuli_level_cal_start(handle_, start.channels[0].channel);
            break;
        case 3: {
            std::vector<int32_t> channels, offsets;
            std::ostringstream list;
            for (int32_t i = 0; i < start.count; ++i) {
                channels.push_back(start.channels[i].channel);
                offsets.push_back(start.channels[i].offset);
                list << (i ? "," : "") << "(" << start.channels[i].channel << ":" << start.channels[i].offset << ")";
            }
            ORVAN_LOG_DEBUG("overlapped stimuli, channels:offsets = [" << list.str() << "]");
            status = qvctl_stimuli_overlapped_start(handle_, nullptr, nullptr, start.sweep_len, channels.data(),
                                                    offsets.data(), start.count, start.start_freq);
            break;
        }
        default:
            status = -1;
    }
    if (status == QVDSP_OFF_LINE) armPeerWatch("a stimulus was asked while the runtime is off-line");
    if (status != 0) throw orpc::ServerException(-99, "qvdsp stimuli start failed");
}

stimuli_progress_msg RpcHandler::getStimuliProgress() const {
    ReadLock lock(handle_mutex_);
    qvdsp_stimuli_watchdog_info info{0.0f, 0};
    if (qvctl_stimuli_watchdog(handle_, &info) != 0) info = {0.0f, 0};
    ORVAN_LOG_TRACE(" progress = " << info.progress);
    stimuli_progress_msg reply{};
    std::memset(&reply, 0, sizeof reply);
    reply.progress = info.progress;
    reply.channel_mask = info.current_channel_mask;
    return reply;
}

void RpcHandler::stopStimuli() {
    ORVAN_LOG_DEBUG("");
    ReadLock lock(handle_mutex_);
    qvctl_stimuli_stop(handle_);
}

void RpcHandler::setMeasurementMode(const boolean_msg& mode) {
    ORVAN_LOG_DEBUG("mode = " << mode.value);
    ReadLock lock(handle_mutex_);
    const int status = qvctl_measurement_mode_set(handle_, mode.value != 0);
    if (status == QVDSP_OFF_LINE) {
        ORVAN_LOG_DEBUG("Plugin off-line");
        return;
    }
    if (status != 0) throw std::runtime_error("Failed setting measurement mode");
}

stimuli_info_msg RpcHandler::getStimuliInfo() const {
    return stimuli_info_msg{stimuliSampleRate(sample_rate_.load(), stimuli_rate_eq_fs_), block_size_.load()};
}

void RpcHandler::slotUpdatedBegin(const slot_index_msg& slot) {
    const int32_t s = slot.slot;
    ORVAN_LOG_DEBUG("index = " << s);
    try {
        // Answered once the job holds the handler lock: a request sent after this answer
        // (a deletion, an activation) waits for the job instead of slipping in before it.
        auto holding = std::make_shared<std::promise<void>>();
        std::future<void> held = holding->get_future();
        slot_update_.begin([this, s, holding](const SlotUpdateJob::Start& start) {
            std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
            {
                std::lock_guard<std::mutex> refusedLock(refused_mutex_);
                refused_announcement_.clear();
            }
            filter_manager_->populateFromFilterStore();
            if (!filter_manager_->hasSlot(s))
                throw std::runtime_error("Slot index " + std::to_string(s) + " not found in filter manager");
            // Every slot, active or not, is judged as its activation would judge it: a slot
            // that cannot play is refused now, with no job, rather than at a later
            // activation (an update of another slot would end at once and answer 0).
            if (const auto filter = filter_manager_->getFilterInSlot(s)) {
                const filter::qvdsp_rt::ShortFloatSettings shortFloat{short_float_format_, short_float_variants_};
                const std::string refusal =
                    slotRefusal(s, *filter, baseRateOf(sample_rate_.load()).rate,
                                SlotLimits{config_, io_config_.num_outputs, shortFloat});
                if (!refusal.empty()) {
                    std::lock_guard<std::mutex> refusedLock(refused_mutex_);
                    refused_announcement_ = refusal;
                    throw std::runtime_error(refusal);
                }
            }
            // The job starts working once this preparation has let go of the handler lock.
            start([this, s, holding] {
                std::lock_guard<std::recursive_mutex> jobLock(handler_mutex_);
                holding->set_value();
                runSlotUpdate(s);
            });
        });
        held.wait();
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        throw;
    }
}

progress_msg RpcHandler::slotUpdatedProgress() {
    const progress_msg progress = slot_update_.progress();
    ORVAN_LOG_DEBUG("progress = " << progress.progress << ", is_done = " << progress.is_done);
    return progress;
}

void RpcHandler::slotUpdatedEnd() {
    try {
        slot_update_.end();
    } catch (const std::future_error& e) {
        // No job: a client that goes on to the end after a refused begin learns why.
        std::string refused;
        {
            std::lock_guard<std::mutex> refusedLock(refused_mutex_);
            refused = refused_announcement_;
        }
        if (refused.empty()) throw;
        throw std::runtime_error(std::string(e.what()) + "; the update's begin was refused: " + refused);
    }
}

void RpcHandler::slotDeleted(const slot_index_msg& slot) {
    const int32_t s = slot.slot;
    ORVAN_LOG_DEBUG("index = " << s);
    try {
        // Held to the end, so no loader is opened under a running job or activation.
        std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
        int32_t expected = s;
        // Nothing is left of it to want: the slot that plays stays the one wanted.
        const int32_t playing = active_slot_.load();
        wanted_slot_.compare_exchange_strong(expected, playing == s ? -1 : playing);
        filter_manager_->populateFromFilterStore();
        transfer_.invalidateFilterIds(s);
        if (s == active_slot_.load()) {
            // Nothing is left to activate: no slot is active and the outputs go unfiltered.
            active_slot_ = -1;
            {
                std::lock_guard<std::mutex> held(held_mutex_);
                held_slot_ = -1;
                held_filter_.reset();
            }
            try {
                setFilteringState(filter_control_state_msg{0, 0, 0});
            } catch (const std::exception& e) {
                ORVAN_LOG_WARNING(e.what());
            }
        }
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        throw;
    }
}

void RpcHandler::setActiveSlot(const index_msg& slot) {
    // Wanted from now on: an activation still out for an earlier request is overtaken.
    const int32_t previous = wanted_slot_.exchange(slot.index);
    if (slot.index == active_slot_.load() && baseRateOf(sample_rate_.load()).rate == active_base_rate_.load() &&
        playsAsStored(slot.index)) {
        ORVAN_LOG_DEBUG("Index/rate already active, skipping!");
        return;
    }
    try {
        setActiveSlotInternal(slot.index, {});
    } catch (const RefusedUnsent&) {
        // Nothing went: what was wanted before stands, unless a newer request changed it.
        int32_t expected = slot.index;
        wanted_slot_.compare_exchange_strong(expected, previous);
        throw;
    }
}

progress_msg RpcHandler::sectionUpdated(const slot_index_msg& section) {
    ORVAN_LOG_TRACE("section = " << section.section << ", slot = " << section.slot);
    const std::string failure = section_update_.applySections(section, sample_rate_.load());
    // A file that is there but could not be applied is the client's to know about.
    if (!failure.empty()) throw std::runtime_error(failure);
    return progress_msg{1.0f, 0};
}

void RpcHandler::updateSection(const slot_index_msg& section) {
    section_update_.applySections(section, sample_rate_.load());
}

}  // namespace qvctl
