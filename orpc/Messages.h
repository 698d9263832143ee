// The fixed-layout records that travel as typed orpc payloads between the system's
// processes. A record goes on the wire as its raw in-memory image behind the tag of its
// wire type name (orpc::typeName), so every program must use these declarations.
//
// What you may rely on:
// - Fields in the order given, natural alignment, no packing; sizes and offsets are
//   pinned by the static assertions below.
// - Padding that the layout needs is an explicit field, so a value-initialised record
//   ({}) sends only zero bytes.
// - Two records are of variable length: start_stimuli_msg (28-byte head, then count
//   8-byte entries) and capture_data_msg (4-byte head, then the samples). Their
//   trailing arrays have no size of their own; a receiver reads only what the payload
//   that arrived holds.
// - Text fields are NUL-terminated within their array unless stated otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct index_msg {
    int32_t index;  // slot, section or channel index, or a count
};

struct slot_index_msg {
    int32_t slot;
    int32_t section;  // -1: the whole slot; read only by the section-updated method
};

struct gain_msg {
    int32_t index;  // stimulus channel for the stimulus gain methods; ignored elsewhere
    float gain;     // dB
};

struct gain_info_msg {
    float max_value;
    float min_value;
    float step_size;
    char units[16];
};

struct boolean_msg {
    int32_t value;  // 0 off, non-zero on
};

struct progress_msg {
    float progress;  // fraction done
    int32_t is_done;
};

struct version_info_msg {
    char version_str[32];  // at most 31 characters, always NUL-terminated
};

struct filter_control_state_msg {
    int32_t filtering;
    int32_t delay;
    int32_t gain;
};

struct filter_control_section_info_msg {
    int32_t num_inputs;
    int32_t num_outputs;
    int32_t num_cells;
    int32_t type;
};

struct filter_control_bass_control_info_msg {
    bool bass_control_enabled;
    bool bass_control_full;
};

struct stimuli_info_msg {
    int32_t sample_rate;  // Hz
    int32_t buffer_size;  // frames
};

// One channel entry of a start request; offset is read for overlapped sweeps only.
struct start_stimuli_channel {
    int32_t channel;
    int32_t offset;
};

// Types: 0 sweep on the listed channels; 1 and 2 level-calibration noise on the first
// listed channel; 3 overlapped sweeps with a start offset per channel.
struct start_stimuli_msg {
    int32_t type;
    uint8_t reserved[12];
    float start_freq;   // type 3 only
    int32_t sweep_len;  // type 3 only
    int32_t count;      // entries that follow
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
    start_stimuli_channel channels[];
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
};

struct stimuli_progress_msg {
    float progress;
    uint32_t padding;  // always 0
    uint64_t channel_mask;
};

struct capture_info_msg {
    int32_t num_channels;
    int32_t frames_per_block;
    int32_t sample_rate;  // Hz
    char device_name[64];
};

struct capture_channel_info_msg {
    char channel_name[64];  // NUL-padded; a 64-character name has no NUL
};

// Payload length 4 + 4 x frames x channels; samples frame by frame.
struct capture_data_msg {
    int32_t frames;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
    float samples[];
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
};

enum notification_change : int32_t {
    MASTER_VOLUME = 0,
    MIC_GAIN = 1,
    ACTIVE_SLOT = 2,
    FILTERING_STATE = 3,
    CAPTURE_DEVICE_CHANGED = 4,
};

struct notification_change_msg {
    int32_t change;  // a notification_change value
};

struct notification_sample_rate_updated {
    int32_t reserved;  // always 0
    int32_t sample_rate;
    int32_t stimuli_sample_rate;
};

namespace vantrel_qvctl_cli {

struct do_update_data {
    int32_t sample_rate;  // 0: keep
    int32_t block_size;   // 0: keep
    int32_t force_update;
    int32_t reinit;
};

}  // namespace vantrel_qvctl_cli

static_assert(sizeof(index_msg) == 4, "index_msg layout");
static_assert(sizeof(slot_index_msg) == 8 && offsetof(slot_index_msg, section) == 4, "slot_index_msg layout");
static_assert(sizeof(gain_msg) == 8 && offsetof(gain_msg, gain) == 4, "gain_msg layout");
static_assert(sizeof(gain_info_msg) == 28 && offsetof(gain_info_msg, units) == 12, "gain_info_msg layout");
static_assert(sizeof(boolean_msg) == 4, "boolean_msg layout");
static_assert(sizeof(progress_msg) == 8 && offsetof(progress_msg, is_done) == 4, "progress_msg layout");
static_assert(sizeof(version_info_msg) == 32, "version_info_msg layout");
static_assert(sizeof(filter_control_state_msg) == 12 && offsetof(filter_control_state_msg, gain) == 8,
              "filter_control_state_msg layout");
static_assert(sizeof(filter_control_section_info_msg) == 16 &&
                  offsetof(filter_control_section_info_msg, type) == 12,
              "filter_control_section_info_msg layout");
static_assert(sizeof(filter_control_bass_control_info_msg) == 2 &&
                  offsetof(filter_control_bass_control_info_msg, bass_control_full) == 1,
              "filter_control_bass_control_info_msg layout");
static_assert(sizeof(stimuli_info_msg) == 8, "stimuli_info_msg layout");
static_assert(sizeof(start_stimuli_channel) == 8, "start_stimuli_channel layout");
static_assert(sizeof(start_stimuli_msg) == 28 && offsetof(start_stimuli_msg, start_freq) == 16 &&
                  offsetof(start_stimuli_msg, sweep_len) == 20 &&
                  offsetof(start_stimuli_msg, count) == 24 && offsetof(start_stimuli_msg, channels) == 28,
              "start_stimuli_msg layout");
static_assert(sizeof(stimuli_progress_msg) == 16 && offsetof(stimuli_progress_msg, channel_mask) == 8,
              "stimuli_progress_msg layout");
static_assert(sizeof(capture_info_msg) == 76 && offsetof(capture_info_msg, device_name) == 12,
              "capture_info_msg layout");
static_assert(sizeof(capture_channel_info_msg) == 64, "capture_channel_info_msg layout");
static_assert(sizeof(capture_data_msg) == 4 && offsetof(capture_data_msg, samples) == 4,
              "capture_data_msg layout");
static_assert(sizeof(notification_change_msg) == 4, "notification_change_msg layout");
static_assert(sizeof(notification_sample_rate_updated) == 12, "notification_sample_rate_updated layout");
static_assert(sizeof(vantrel_qvctl_cli::do_update_data) == 16, "do_update_data layout");
