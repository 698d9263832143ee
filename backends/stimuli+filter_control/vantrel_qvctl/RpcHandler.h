// qvctl::RpcHandler: the object behind the daemon's filter-control and stimulus services.
// It owns the runtime configuration, the channel description, the control library's
// handle and what the service operations share, sets the DSP up for a rate and block
// size and restores the filtering, stimulus-gain and master-volume state afterwards.
//
// What you may rely on:
// - Construction fails with std::runtime_error (or the property library's error) on
//   any configuration error; a failure to start the services is only logged.
// - Operations hold the handle guard shared; update() holds it exclusively only around
//   destroying, allocating and initialising the handle, so no request ever runs on a
//   destroyed handle and the restore (which runs operations) never waits on itself.
// - The stimulus gains and the master volume are applied again after every set-up,
//   whatever became of the slot activation; a refused channel does not stop the rest.
// - The destructor stops both services before anything else is released.
// - update(), construction and destruction run on one thread (the daemon's main one);
//   operations run on the services' threads at any time in between.
// - The slot-update job, the filter transfer and the section update are objects of their
//   own (SlotUpdateJob.h, FilterTransfer.h, SectionUpdate.h) that the handler owns; the
//   transfer and the section update read the handle and the set-up through the
//   handler's members.
// - Lock order, over every mutex the handler and those objects hold (a thread holding
//   one may take only those after it):
//     1. the job guard (SlotUpdateJob; a begin holds it while its preparation, on
//        another thread, takes the handler lock);
//     2. the handler lock (recursive);
//     3. the handle guard (shared by operations, exclusive only in update());
//     4. the loader mutex (FilterTransfer) or the filtering-state mutex, never both;
//     5. innermost, nothing taken under them: the progress mutex (SlotUpdateJob), the
//        held-state mutex, the pending mutex, the stimulus-gain mutex, the watchdog
//        mutex and the refused-announcement mutex.
//   The handle guard is never taken twice by one thread, and the slot-update job never
//   takes the job guard.
// - Slot activations, the slot-update job, transfers and every re-read of the filter
//   store run under the handler lock; a section update takes none.
// - The destructor cancels a running slot-update job and waits for it; before that it
//   stops the peer watch, which then asks for nothing more.
// - What the clients asked for (the rate and block size, the slot, the filtering flags,
//   the stimulus gains, the master volume) is kept apart from what the runtime has
//   confirmed (the slot it plays, and which store contents of it). A request changes what
//   is wanted; an outcome other than a confirmed success (a time-out, "Off-line", an
//   engine's or host's failure, an ended engine, a lost set-up) leaves a difference
//   standing, logged once at WARNING. Once watchPeers() ran, the peer watch's probe finds
//   the peers answering again and the difference is closed on the daemon's task loop
//   (catch-up): the slot wanted now is sent again (a filter the runtime still holds costs
//   one empty write), then the flags, stimulus gains and master volume; the newest wish
//   only, and with no deadline while a peer is away. Its success is one INFO line.
// - A request refused before anything reached the runtime (RefusedUnsent, FilterTransfer.h)
//   changes nothing: the slot that played plays on with its flags. A failure after a
//   sender started leaves no slot active and the flags off in the runtime, while the
//   flags asked are kept and apply at the next activation; so do flags asked while no
//   slot is active.
// - An engine that ended (the control library tells it, learnt from the child process)
//   is started again and a DSP host that lost the set-up (restarted: its instance
//   answers with a failure to a probe, or refuses an activation) is set up again, paced
//   (PeerWatch.h): on the task loop, the handle is made afresh for the rate and block size
//   wanted, then the wanted slot, flags, stimulus gains and master volume go again. A
//   probe made while a set-up runs (the former handle ended, the new one not made yet)
//   finds nothing lost. Without watchPeers() (the handler's own tests) none of this runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/filterstore/FilterManager.h"
#include "common/Properties.h"
#include "common/ServerInfo.h"
#include "orpc/FilterControlServer.h"
#include "orpc/StimuliServer.h"
#include "qvctl_impl/qvctl.h"
#include "qvdsp_rt/qvdsp.h"
#include "vantrel_qvctl/FilterSender.h"
#include "vantrel_qvctl/FilterStateFile.h"
#include "vantrel_qvctl/FilterTransfer.h"
#include "vantrel_qvctl/PeerWatch.h"
#include "vantrel_qvctl/SectionUpdate.h"
#include "vantrel_qvctl/SlotCheck.h"
#include "vantrel_qvctl/SlotUpdateJob.h"

namespace qvctl {

// Socket mode and trusted owner of both endpoints, from "ipc_socket_mode" (octal text,
// default "0660") and "ipc_trusted_owner" (default empty) of vantrel_qvctl.json.
orpc::SocketAccess socketAccessFrom(properties::Props& daemonProps);

// The stimulus sample rate the runtime runs at for a processing rate.
int32_t stimuliSampleRate(int32_t sampleRate, bool rateEqualsSampleRate);

// The rate the slot's filters run at and the sub-sampling factor above it: above 96000
// a quarter (factor 4), above 48000 a half (factor 2), else the rate itself (factor 1).
struct BaseRate {
    int32_t rate;
    int32_t factor;
};
BaseRate baseRateOf(int32_t sampleRate);

class RpcHandler : public filter_control::FilterControlServer, public stimuli::StimuliServer {
public:
    RpcHandler(std::shared_ptr<properties::Props> daemonProps, std::shared_ptr<properties::Props> systemProps,
               std::shared_ptr<ServerInfo> serverInfo, std::shared_ptr<filter::FilterManager> filterManager,
               const std::string& configPath, int32_t sampleRate, int32_t blockSize);
    ~RpcHandler() override;

    int32_t getSampleRate() const { return sample_rate_.load(); }
    int32_t getBlockSize() const { return block_size_.load(); }

    void checkConfiguration();
    void initOrpcServers();
    void update(int32_t sampleRate, int32_t blockSize, bool reinit, bool transferSlots);
    void restoreActiveSlotAndState();
    // Starts the peer watch; post hands a task to the thread that runs update() (the
    // daemon's main one) and must not wait for it.
    void watchPeers(std::function<void(std::function<void()>)> post);

    // Overrides of one configuration field from a member of root named key; an empty
    // toText logs the member's JSON text.
    template <typename T>
    static void update_if_defined(const nlohmann::json& root, const std::string& key, T* field,
                                  const std::function<std::string(const T&)>& toText);

    // The runtime configuration of the daemon's properties (their overrides of the
    // runtime's defaults) and the system's device description, checked as the handler's
    // construction checks it (the same failures).
    static qvdsp_config runtimeConfig(properties::Props& daemonProps, properties::Props* systemProps,
                                      const ServerInfo& serverInfo);

    const qvdsp_config& config() const { return config_; }
    const qvdsp_io_config& ioConfig() const { return io_config_; }
    const std::vector<int32_t>& inputs() const { return inputs_; }
    const std::vector<int32_t>& outputs() const { return outputs_; }
    int32_t shortFloatFormat() const { return short_float_format_; }
    const std::vector<int32_t>& shortFloatVariants() const { return short_float_variants_; }
    bool hasHandle() const;
    int32_t getActiveBaseRate() const { return active_base_rate_.load(); }
    bool isSubSamplingInUse() const { return sub_sampling_in_use_.load(); }

    // Converts slot for sampleRate and each factor of factors (1 skipped) and sends the
    // blobs; records what it sent in the slot's filter_ids.json. Throws the first
    // failure (std::error_code 0x7006 when the runtime is off-line). The transfer's.
    void transferFilterSlot(int slot, int sampleRate, const std::vector<int>& factors,
                            std::function<bool(float)> progress) {
        transfer_.transferFilterSlot(slot, sampleRate, factors, std::move(progress));
    }
    // Makes slot the active one: transfer for the base rate, crossover, output gains and
    // delays, section files, and the flags asked while no slot was active. Off-line only
    // records the slot. A failure of the engine or the DSP host (PeerFailure) keeps what
    // is active, leaves the difference to the catch-up and is thrown on as a PeerFailure
    // whose text adds what stays active and that the slot is sent again. A refusal that
    // sent nothing (RefusedUnsent) changes nothing and is thrown on. Any other failure
    // leaves no slot active with filtering, delay and gain off in the runtime (the flags
    // asked are kept), and is thrown on.
    void setActiveSlotInternal(int slot, std::function<bool(float)> progress);
    // The sub-sampler blob of a slot for a factor; empty on any failure (logged).
    std::vector<uint8_t> getSubSamplingFilter(int slot, int factor) {
        return transfer_.getSubSamplingFilter(slot, factor);
    }
    // Applies the section files of the runtime's input stage for one section, or every
    // section for index -1. Throws only when the number of sections cannot be had.
    void updateSection(const slot_index_msg& section);

    // The transfer's filter ids and blob dump (FilterTransfer.h).
    static uint64_t computeFilterId(const std::vector<uint8_t>& blob, int64_t creationTime, const std::string& name,
                                    const std::string& filterTypeName) {
        return FilterTransfer::computeFilterId(blob, creationTime, name, filterTypeName);
    }
    static uint64_t computeLegacyId(const std::vector<uint8_t>& blob) { return FilterTransfer::computeLegacyId(blob); }
    static void dumpFilterData(bool dump, const std::string& path, const std::vector<uint8_t>& blob) {
        FilterTransfer::dumpFilterData(dump, path, blob);
    }

protected:
    // filter control
    void setFilteringState(const filter_control_state_msg& state) override;
    filter_control_state_msg getFilteringState() const override;
    gain_info_msg getMasterVolumeInfo() const override;
    void setMasterVolume(const gain_msg& volume) override;
    gain_msg getMasterVolume() const override;
    void setActiveSlot(const index_msg& slot) override;
    index_msg getActiveSlot() const override;
    void slotUpdatedBegin(const slot_index_msg& slot) override;
    progress_msg slotUpdatedProgress() override;
    void slotUpdatedEnd() override;
    void slotDeleted(const slot_index_msg& slot) override;
    progress_msg sectionUpdated(const slot_index_msg& section) override;
    index_msg getSectionsCount() const override;
    filter_control_section_info_msg getSectionInfo(const index_msg& section) const override;
    filter_control_bass_control_info_msg getSectionBassControlInfo() const override;
    version_info_msg getVersionInfo() const override;

    // stimuli
    gain_info_msg getStimuliGainInfo() const override;
    void setStimuliGain(const gain_msg& gain) override;
    gain_msg getStimuliGain(const index_msg& channel) const override;
    void startStimuli(const start_stimuli_msg& start) override;
    stimuli_progress_msg getStimuliProgress() const override;
    void stopStimuli() override;
    void setMeasurementMode(const boolean_msg& mode) override;
    stimuli_info_msg getStimuliInfo() const override;

private:
    static void applyOverrides(const nlohmann::json& root, qvdsp_config& config);
    static void checkLiveTopology(const nlohmann::json& systemRoot, const ServerInfo& serverInfo, qvdsp_config& config);
    void readShortFloat(const nlohmann::json& root);
    void backendNotificationWatchdog();
    void markUpdated();
    bool initQvctlSubsystem(int32_t sampleRate, int32_t blockSize, bool reinit);
    void deinitQvctlSubsystem();
    void setupSubsystem(int32_t sampleRate, int32_t blockSize);
    bool restoreActiveSlot();
    void restoreState();
    // onlyDiffering: after a stall, each attenuation and the volume is asked of the runtime
    // first and sent only where it differs (or cannot be asked).
    void restoreGainsAndVolume(bool onlyDiffering = false);
    void sendSampleRateNotice(int32_t sampleRate, int32_t stimuliRate);
    void transferPopulatedSlots();
    void runSlotUpdate(int32_t slot);
    // The peer watch's look at the set-up, and the work it asks for (main thread).
    PeerWatch::Finding probeSetup(std::string& why);
    // The steps of setActiveSlotInternal: the runtime's own rate and block size where the
    // configuration says to take them, the transfer and what the slot sets beside its
    // filters, and the record of what plays.
    void activateSlot(int slot, std::function<bool(float)> progress);
    void adoptRuntimeParameters();
    void applySlotCrossoverAndOutputs(const oxi::endpoint::FilterSlot& filter);
    void recordActivation(int slot, const BaseRate& base, std::shared_ptr<const oxi::endpoint::FilterSlot> filter);
    void markHeld(int32_t held, std::shared_ptr<const oxi::endpoint::FilterSlot> filter);
    // A peer's failure during an activation, with what stays active and what goes when.
    PeerFailure activationPeerFailure(int slot, const PeerFailure& e);
    // Any other failure: a peer found away by the probe is thrown as a PeerFailure; else
    // no slot is left active, with the runtime's flags off (the asked ones kept).
    void failActivation(int slot, const std::exception& e);
    void setUpAgain(bool newEngine, const std::string& why);
    void catchUp(const std::string& why);
    void armPeerWatch(const std::string& why) { peer_watch_.arm(why); }
    // A difference between what is wanted and what the runtime confirmed stands: what
    // names it (logged at WARNING once until the catch-up succeeds).
    void markBehind(const std::string& what);
    // Sends the flags to the runtime (forced off while no slot is active); store keeps
    // state as the flags asked, else the asked ones stay and apply at the next activation.
    void applyFlags(const filter_control_state_msg& state, bool store);
    // The runtime answers its *_is_enabled queries with what applyFlags would send for state.
    bool runtimeHoldsFlags(const filter_control_state_msg& state);
    // After a stall: the flags go only when the runtime holds others (or cannot say).
    void applyFlagsWhereDiffering(const filter_control_state_msg& state);
    // The runtime plays slot's filter as the store holds it now, with nothing pending.
    bool playsAsStored(int slot) const;

    std::shared_ptr<ServerInfo> server_info_;
    std::shared_ptr<properties::Props> daemon_props_;
    std::shared_ptr<properties::Props> system_props_;
    // Null when the system description names no state file: the defaults stand.
    std::unique_ptr<FilterStateFile> filter_state_;
    std::shared_ptr<filter::FilterManager> filter_manager_;
    bool services_started_ = false;
    bool stimuli_rate_eq_fs_ = false;

    // Guards the control handle: shared by operations, exclusive while it is replaced.
    mutable std::shared_mutex handle_mutex_;
    qvctl_handle handle_ = nullptr;
    // False while the handle is one whose initialisation failed: such a set-up is never
    // kept by a later update with the same rate and block size.
    bool handle_initialised_ = false;

    qvdsp_config config_{};
    std::vector<int32_t> inputs_;
    std::vector<int32_t> outputs_;
    qvdsp_io_config io_config_{};
    int32_t short_float_format_ = 0;
    std::vector<int32_t> short_float_variants_;

    // The handler lock: activations, the slot-update job, transfers and re-reads of the store.
    std::recursive_mutex handler_mutex_;
    std::atomic<int32_t> active_slot_{-1};
    mutable std::mutex filtering_mutex_;
    filter_control_state_msg filtering_state_{0, 0, 0};
    std::atomic<int32_t> sample_rate_;
    std::atomic<int32_t> block_size_;
    std::atomic<int32_t> active_base_rate_{0};
    std::atomic<bool> sub_sampling_in_use_{false};
    std::atomic<bool> slot_activated_since_setup_{false};
    // A set-up runs (initQvctlSubsystem): the handle it replaces is gone and the new one not
    // made yet, which the peer watch's probe must not take for a set-up the runtime lost.
    std::atomic<bool> setting_up_{false};
    std::atomic<float> master_volume_;
    // Only the device's output channels are kept: any index a client sends would
    // otherwise stay for the handler's life.
    bool isOutputChannel(int32_t channel) const {
        return channel >= 0 && static_cast<size_t>(channel) < outputs_.size();
    }
    mutable std::mutex gains_mutex_;
    mutable std::map<int32_t, float> stimuli_gains_;

    std::mutex watchdog_mutex_;
    bool update_flag_ = false;
    std::condition_variable watchdog_cv_;
    std::future<void> watchdog_;

    // The slot the clients were last told stands (-1: none).
    std::atomic<int32_t> wanted_slot_{-1};
    // Under the filtering-state mutex: flags asked while no slot was active (or forced
    // off by a failed activation), to apply at the next activation.
    bool flags_deferred_ = false;
    // What the runtime confirmed: the slot it plays (-1 none, kHeldUnknown while a send
    // is out or after one was cut off) and the store contents it was sent from.
    static constexpr int32_t kHeldUnknown = -2;
    mutable std::mutex held_mutex_;
    int32_t held_slot_ = -1;
    std::shared_ptr<const oxi::endpoint::FilterSlot> held_filter_;
    // A difference stands; pending_what_ names it (under the pending mutex).
    std::atomic<bool> behind_{false};
    mutable std::mutex pending_mutex_;
    std::string pending_what_;
    bool pending_warned_ = false;
    std::atomic<bool> stopping_{false};
    // The engine ends told when the set-up in force began: one told since is its engine's.
    std::atomic<uint64_t> engine_ends_at_setup_{0};

    // Declared after what they refer to: they are made from those members.
    FilterTransfer transfer_;
    SectionUpdate section_update_;
    SlotUpdateJob slot_update_;
    // Why the last slot update's begin refused its slot (empty once a begin gets past the
    // store): the end that follows it names it. Innermost: nothing is taken under it.
    std::mutex refused_mutex_;
    std::string refused_announcement_;
    // Written under the handler lock: setUpAgain() is activating the slot on the set-up it
    // made (read by the flags' requests too, which take no handler lock).
    std::atomic<bool> setting_up_again_{false};
    // While a set-up again runs (task loop only): where the set-up puts its failure, for the
    // one line the attempt writes, instead of logging it; and whether that is an ERROR.
    std::string* attempt_failure_ = nullptr;
    bool attempt_failure_is_error_ = false;
    // The last "QVCTL configuration" line logged at INFO: a set-up again repeats it at DEBUG.
    std::string last_configuration_;
    // Under the handler lock: the last activation only recorded its slot (off-line).
    bool recorded_off_line_ = false;
    // Last: its probe reads the handle; what it asks for runs on the main thread.
    PeerWatch peer_watch_;
};

}  // namespace qvctl
