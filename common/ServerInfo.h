// The control daemon's device description, built from the system description
// vantrel.json: the device information with its identifier, streaming, inputs, speakers,
// microphones, the filter-topology lists and sections, the filter store and filter state
// file paths, gain limits, back-end endpoints and stimulus descriptions.
//
// What you may rely on:
// - A pass (constructor, refresh(), a change saved through the tree) builds the new
//   description aside, from a copy of the current one, and swaps it in whole when it
//   succeeds: a failed pass leaves the previous description as it was and throws.
// - Every getter hands out a copy taken under the object's lock, so readers on other
//   threads never meet a value that a pass is replacing.
// - A device identifier that fails its validity check is not kept: getDeviceInfo()
//   throws, and the next call computes and checks it again.
// - Side effects on disk: the filter store directory and the state file's directory are
//   created when missing, and a missing state file is created (exclusively) holding "{}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "oxi/endpoint/device_info.pb.h"
#include "oxi/endpoint/filter.pb.h"
#include "oxi/endpoint/gain_info.pb.h"
#include "oxi/endpoint/mic_info.pb.h"
#include "oxi/endpoint/resample.pb.h"
#include "oxi/endpoint/section_info.pb.h"
#include "oxi/endpoint/speaker_info.pb.h"
#include "oxi/endpoint/stimuli.pb.h"
#include "oxi/endpoint/streaming_info.pb.h"

// Makes sure a directory exists; a path whose last component has an extension stands for
// the directory holding it. Failures are logged, never thrown.
// origin: where the path came from (a key and its file), added to the ERROR line.
void create_dir_if_not_exists(const std::filesystem::path& path, const std::string& origin = std::string());

class ServerInfo {
public:
    explicit ServerInfo(std::shared_ptr<properties::Props> props);
    ~ServerInfo();
    ServerInfo(const ServerInfo&) = delete;
    ServerInfo& operator=(const ServerInfo&) = delete;

    // Reloads the file; runs a pass when its content changed and returns whether it did.
    bool refresh();
    void refreshFromProperties();

    // The device information with its unique identifier (computed on first request).
    oxi::endpoint::DeviceInfo getDeviceInfo();

    std::string getFilterStorePath() const;
    std::string getFilterStateFilePath() const;
    std::vector<int32_t> getSubSamplingFactors() const;  // read from the tree on each call
    std::string getFilterControlUrl() const;
    std::string getStimuliUrl() const;
    std::string getNotificationUrl() const;
    std::string getCaptureUrl() const;
    std::string getPlaybackUrl() const;
    std::string getScript(const std::string& name) const;
    float getStartupMasterGain() const;

    oxi::endpoint::StreamingInfo getStreamingInfo() const;
    std::vector<oxi::endpoint::FilterChannelInfo> getInputs() const;
    std::vector<oxi::endpoint::SpeakerInfo> getSpeakers() const;
    std::vector<oxi::endpoint::MicInfo> getMics() const;
    std::vector<oxi::endpoint::LogSweepInfo> getLogSweeps() const;
    std::vector<oxi::endpoint::PinkNoiseInfo> getPinkNoises() const;
    std::vector<oxi::endpoint::OverlappedLogSweepInfo> getOverlappedSweeps() const;
    std::vector<oxi::endpoint::FIIRInfo> getFiirInfos() const;
    std::vector<oxi::endpoint::DRFIRInfo> getDrfirInfos() const;
    std::vector<oxi::endpoint::IIRInfo> getIirInfos() const;
    std::vector<oxi::endpoint::MRFIRInfo> getMrfirInfos() const;
    std::vector<oxi::endpoint::ResampleInfo> getResampleInfos() const;
    std::vector<oxi::endpoint::DelayGainInfo> getDelayGainInfos() const;
    std::vector<oxi::endpoint::SectionInfo> getSections() const;
    std::optional<oxi::endpoint::GainInfo> getSpeakerGainLimits() const;
    std::optional<oxi::endpoint::GainInfo> getStimuliGainLimits() const;
    std::optional<oxi::endpoint::GainInfo> getMicGainLimits() const;

    // Recomputes the stimulus descriptions for another sample rate.
    void updateSweepInformation(float sample_rate);

    // The slash paths a pass reads of the system description's sections ("deviceInfo",
    // "speakerInfo", "topology/fiirInfo", ...), each down to its leaves, for the warnings
    // about keys nothing reads (properties::warnUnreadKeys).
    static std::vector<std::string> readKeys();

    // Replaces the microphone's calibration from a "frequency gain" text file.
    static void parse_mic_calibration_file(oxi::endpoint::MicInfo& mic, const std::filesystem::path& path);

    struct Description {
        oxi::endpoint::DeviceInfo device_info;
        oxi::endpoint::StreamingInfo streaming;
        std::vector<int32_t> subsampling;
        std::vector<oxi::endpoint::FilterChannelInfo> inputs;
        std::vector<oxi::endpoint::SpeakerInfo> speakers;
        std::vector<oxi::endpoint::MicInfo> mics;
        std::vector<oxi::endpoint::LogSweepInfo> log_sweeps;
        std::vector<oxi::endpoint::PinkNoiseInfo> pink_noises;
        std::vector<oxi::endpoint::OverlappedLogSweepInfo> overlapped_sweeps;
        std::vector<oxi::endpoint::FIIRInfo> fiir;
        std::vector<oxi::endpoint::DRFIRInfo> drfir;
        std::vector<oxi::endpoint::IIRInfo> iir;
        std::vector<oxi::endpoint::MRFIRInfo> mrfir;
        std::vector<oxi::endpoint::ResampleInfo> resample;
        std::vector<oxi::endpoint::DelayGainInfo> delay_gain;
        std::vector<oxi::endpoint::SectionInfo> sections;
        std::optional<oxi::endpoint::GainInfo> stimuli_gain;
        std::optional<oxi::endpoint::GainInfo> speaker_gain;
        std::optional<oxi::endpoint::GainInfo> mic_gain;
        std::string filter_control_url;
        std::string notification_url;
        std::string stimuli_url;
        std::string capture_url;
        std::string playback_url;
        std::string filter_store_path;
        std::string filter_state_file_path;
        float startup_master_gain_db = -12.5f;
    };

private:
    void pass(Description& d);

    std::shared_ptr<properties::Props> props_;
    mutable std::mutex mutex_;  // guards current_
    Description current_;
    std::unique_ptr<properties::CallbackToken> change_token_;
};
