// Byte contracts: tags, wire type names, status and client-code names, reply writers
// and the record layouts.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>
#include <nng/nng.h>

#include "orpc/Messages.h"
#include "orpc/Protocol.h"
#include "orpc/ServerCore.h"
#include "orpc/TypeName.h"
#include "tests/orpc/RawPeer.h"

using orpctest::Bytes;

namespace {

// Copies the body, so the result stays valid after the message is freed.
Bytes body(nng_msg* msg) {
    auto* p = static_cast<uint8_t*>(nng_msg_body(msg));
    return Bytes(p, p + nng_msg_len(msg));
}

// Owns one message that starts with an empty body, so whatever the reply writers append is the
// whole body. Do not copy a holder: both copies would free the same message.
struct MessageHolder {
    MessageHolder() { nng_msg_alloc(&msg, 0); }
    ~MessageHolder() { nng_msg_free(msg); }
    nng_msg* msg = nullptr;
};

}  // namespace

// The values fit a hash that starts at 5381 (0x1505, the tag of the empty name) and for each byte
// multiplies by 33 and adds the byte. For "\xE9" that is 5381 * 33 + 233 = 177806 = 0x0002B68E; a
// signed char would give 177550 instead. Longer names wrap at 32 bits.
TEST(OrpcTag, TableOfNames) {
    struct Case {
        const char* name;
        uint32_t tag;
    } cases[] = {
        {"", 0x00001505},
        {"abc", 0x0B885C8B},
        {"\xE9", 0x0002B68E},  // the byte counts as 233, not -23
        {"const char", 0x717D4BCA},
        {"index_msg", 0x437A9303},
        {"gain_msg", 0xB1EB1E0A},
        {"start_stimuli_msg", 0xA7A95D9F},
        {"vantrel_qvctl_cli::do_update_data", 0x5DC80543},
        {"vantrel_stimuli_start", 0xADE8D634},
        {"vantrel_active_slot_get", 0x329C57FC},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orpc_tag(c.name), c.tag) << c.name;
    }
    // A null name gives 0, unlike the empty name, which gives the start value.
    EXPECT_EQ(orpc_tag(nullptr), 0u);
}

// Hashing these strings with orpc_tag gives the type tags, such as 0x437A9303 for index_msg in the
// table above. Renaming a record therefore changes the tag that peers compare, even if its layout
// stays the same.
TEST(OrpcTypeName, WireNamesOfEveryRecord) {
    EXPECT_EQ(orpc::typeName<index_msg>(), "index_msg");
    EXPECT_EQ(orpc::typeName<slot_index_msg>(), "slot_index_msg");
    EXPECT_EQ(orpc::typeName<gain_msg>(), "gain_msg");
    EXPECT_EQ(orpc::typeName<gain_info_msg>(), "gain_info_msg");
    EXPECT_EQ(orpc::typeName<boolean_msg>(), "boolean_msg");
    EXPECT_EQ(orpc::typeName<progress_msg>(), "progress_msg");
    EXPECT_EQ(orpc::typeName<version_info_msg>(), "version_info_msg");
    EXPECT_EQ(orpc::typeName<filter_control_state_msg>(), "filter_control_state_msg");
    EXPECT_EQ(orpc::typeName<filter_control_section_info_msg>(), "filter_control_section_info_msg");
    EXPECT_EQ(orpc::typeName<filter_control_bass_control_info_msg>(), "filter_control_bass_control_info_msg");
    EXPECT_EQ(orpc::typeName<stimuli_info_msg>(), "stimuli_info_msg");
    EXPECT_EQ(orpc::typeName<start_stimuli_msg>(), "start_stimuli_msg");
    EXPECT_EQ(orpc::typeName<stimuli_progress_msg>(), "stimuli_progress_msg");
    EXPECT_EQ(orpc::typeName<capture_info_msg>(), "capture_info_msg");
    EXPECT_EQ(orpc::typeName<capture_channel_info_msg>(), "capture_channel_info_msg");
    EXPECT_EQ(orpc::typeName<capture_data_msg>(), "capture_data_msg");
    EXPECT_EQ(orpc::typeName<notification_change_msg>(), "notification_change_msg");
    EXPECT_EQ(orpc::typeName<notification_sample_rate_updated>(), "notification_sample_rate_updated");
    EXPECT_EQ(orpc::typeName<vantrel_qvctl_cli::do_update_data>(), "vantrel_qvctl_cli::do_update_data");
    // The qualifier stays part of this name, as in the "const char" row of the tag table.
    EXPECT_EQ(orpc::typeName<const char>(), "const char");
    // Multi-word built-in names keep only their last word.
    EXPECT_EQ(orpc::typeName<unsigned int>(), "int");
}

TEST(OrpcNames, StatusAndClientCodes) {
    // The last three rows lie just outside the named values: 4 follows the last positive one, -1
    // falls in the gap between 0 and -91, and -101 is one below STATUS_FAILED. STATUS_UNDEFINED
    // stands apart at -1000.
    struct {
        int32_t status;
        const char* name;
    } statuses[] = {
        {0, "STATUS_ACK"}, {1, "STATUS_DONE"}, {2, "STATUS_CANCELLED"}, {3, "STATUS_TRY_AGAIN"},
        {-100, "STATUS_FAILED"}, {-99, "STATUS_NACK"}, {-98, "STATUS_UNIMPLEMENTED"},
        {-97, "STATUS_CONNECTION_REFUSED"}, {-96, "STATUS_ARGUMENT_TYPE_ERROR"},
        {-95, "STATUS_INVALID_ARGUMENT"}, {-94, "STATUS_INVALID_STATE"}, {-93, "STATUS_DATA_LOSS"},
        {-92, "STATUS_MEMORY_ERROR"}, {-91, "STATUS_RPC_TIMEOUT"}, {-1000, "STATUS_UNDEFINED"},
        {4, "Unknown"}, {-1, "Unknown"}, {-101, "Unknown"},
    };
    for (const auto& s : statuses) {
        EXPECT_STREQ(orpc_status_name(s.status), s.name) << s.status;
    }
    // The position in this array is the code's value, so the order matters. A new code needs its
    // name here, a higher loop bound and a new first unknown value below, which is 13 now.
    const char* codes[] = {"CLIENT_SUCCESS", "CLIENT_FAILED", "CLIENT_INVALID_ARGUMENT",
                           "CLIENT_MEMORY_ERROR", "CLIENT_SOCKET_OPEN_FAILED",
                           "CLIENT_SOCKET_SETOPT_FAILED", "CLIENT_CONNECTION_ERROR", "CLIENT_TIMEOUT",
                           "CLIENT_SEND_ERROR", "CLIENT_RECV_ERROR", "CLIENT_RECV_TYPE_ERROR",
                           "CLIENT_RECV_LENGTH_ERROR", "CLIENT_RECV_TYPE_NO_HASH_ERROR"};
    for (int k = 0; k < 13; ++k) {
        EXPECT_STREQ(orpc_client_error_name(k), codes[k]) << k;
    }
    EXPECT_STREQ(orpc_client_error_name(13), "Unknown");
}

// A reply is a status word, a text length word and the text, then optionally a type tag and the
// record. Both writers append, so the status has to be written before the result. The words are
// big-endian, while the record's bytes go out as they lie in memory.
TEST(OrpcReplyWriter, HeaderAndTypedPayloadBytes) {
    {
        MessageHolder m;
        // A null format means no text, so the length word is 0. The status -98 is sent in two's
        // complement: 2^32 - 98 = 0xFFFFFF9E.
        orpc_msg_append_status(m.msg, STATUS_UNIMPLEMENTED, nullptr);
        EXPECT_EQ(orpctest::hex(body(m.msg)), "FFFFFF9E00000000");
    }
    {
        // Zero-length text and an 8-byte result: 20 bytes.
        MessageHolder m;
        orpc_msg_append_status(m.msg, STATUS_ACK, nullptr);
        gain_msg g{3, -12.5f};
        // Adds 4 bytes of tag and 8 of gain_msg to the 8 of the header, which makes the 20.
        orpc_msg_append_typed(m.msg, "gain_msg", &g, sizeof g);
        EXPECT_EQ(body(m.msg), orpctest::concat({orpctest::word(0), orpctest::word(0),
                                                 orpctest::word(0xB1EB1E0A), orpctest::bytesOf(g)}));
    }
    {
        // A text with directives is data when passed through "%s".
        MessageHolder m;
        // Used as the format itself, this text would make the writer look for arguments that were
        // never passed. The 12 in the length word counts its characters, percent signs and spaces
        // included.
        orpc_msg_append_status(m.msg, -95, "%s", "50%s %n done");
        EXPECT_EQ(body(m.msg), orpctest::concat({orpctest::word(0xFFFFFFA1), orpctest::word(12),
                                                 Bytes{'5', '0', '%', 's', ' ', '%', 'n', ' ', 'd', 'o', 'n', 'e'}}));
    }
    {
        MessageHolder m;
        std::string long_text(2000, 'x');
        // A text is cut to 1023 bytes, and the length word gives what was kept (0x3FF), not the
        // 2000 passed in. No terminating zero is sent, so the body is 8 + 1023 = 1031 bytes.
        orpc_msg_append_status(m.msg, -99, "%s", long_text.c_str());
        Bytes b = body(m.msg);
        // Has to be an ASSERT: the slice below reads bytes 4 to 7 and needs a body that long.
        ASSERT_EQ(b.size(), 8u + 1023u);
        EXPECT_EQ(orpctest::hex(Bytes(b.begin() + 4, b.begin() + 8)), "000003FF");
    }
    {
        MessageHolder m;
        // Without a type name the tag is 0, as orpc_tag gives for null, and the payload 61 62
        // ("ab") still follows.
        orpc_msg_append_typed(m.msg, nullptr, "ab", 2);
        EXPECT_EQ(orpctest::hex(body(m.msg)), "000000006162");
    }
}

// Field offsets and sizes of every record; the static assertions in Messages.h pin the
// same numbers at compile time, this table documents them in one place.
TEST(OrpcMessages, GoldenLayoutTable) {
    struct Row {
        const char* record;
        size_t size;
        std::vector<size_t> offsets;
    };
    // What the compiler makes of the structs, to be compared by index with the golden table below;
    // a new record goes at the same place in both.
    const Row rows[] = {
        {"index_msg", sizeof(index_msg), {offsetof(index_msg, index)}},
        {"slot_index_msg", sizeof(slot_index_msg), {offsetof(slot_index_msg, slot), offsetof(slot_index_msg, section)}},
        {"gain_msg", sizeof(gain_msg), {offsetof(gain_msg, index), offsetof(gain_msg, gain)}},
        {"gain_info_msg", sizeof(gain_info_msg),
         {offsetof(gain_info_msg, max_value), offsetof(gain_info_msg, min_value), offsetof(gain_info_msg, step_size),
          offsetof(gain_info_msg, units)}},
        {"boolean_msg", sizeof(boolean_msg), {offsetof(boolean_msg, value)}},
        {"progress_msg", sizeof(progress_msg), {offsetof(progress_msg, progress), offsetof(progress_msg, is_done)}},
        {"version_info_msg", sizeof(version_info_msg), {offsetof(version_info_msg, version_str)}},
        {"filter_control_state_msg", sizeof(filter_control_state_msg),
         {offsetof(filter_control_state_msg, filtering), offsetof(filter_control_state_msg, delay),
          offsetof(filter_control_state_msg, gain)}},
        {"filter_control_section_info_msg", sizeof(filter_control_section_info_msg),
         {offsetof(filter_control_section_info_msg, num_inputs), offsetof(filter_control_section_info_msg, num_outputs),
          offsetof(filter_control_section_info_msg, num_cells), offsetof(filter_control_section_info_msg, type)}},
        {"filter_control_bass_control_info_msg", sizeof(filter_control_bass_control_info_msg),
         {offsetof(filter_control_bass_control_info_msg, bass_control_enabled),
          offsetof(filter_control_bass_control_info_msg, bass_control_full)}},
        {"stimuli_info_msg", sizeof(stimuli_info_msg),
         {offsetof(stimuli_info_msg, sample_rate), offsetof(stimuli_info_msg, buffer_size)}},
        {"start_stimuli_msg", sizeof(start_stimuli_msg),
         {offsetof(start_stimuli_msg, type), offsetof(start_stimuli_msg, reserved), offsetof(start_stimuli_msg, start_freq),
          offsetof(start_stimuli_msg, sweep_len), offsetof(start_stimuli_msg, count), offsetof(start_stimuli_msg, channels)}},
        {"stimuli_progress_msg", sizeof(stimuli_progress_msg),
         {offsetof(stimuli_progress_msg, progress), offsetof(stimuli_progress_msg, padding),
          offsetof(stimuli_progress_msg, channel_mask)}},
        {"capture_info_msg", sizeof(capture_info_msg),
         {offsetof(capture_info_msg, num_channels), offsetof(capture_info_msg, frames_per_block),
          offsetof(capture_info_msg, sample_rate), offsetof(capture_info_msg, device_name)}},
        {"capture_channel_info_msg", sizeof(capture_channel_info_msg), {offsetof(capture_channel_info_msg, channel_name)}},
        {"capture_data_msg", sizeof(capture_data_msg), {offsetof(capture_data_msg, frames), offsetof(capture_data_msg, samples)}},
        {"notification_change_msg", sizeof(notification_change_msg), {offsetof(notification_change_msg, change)}},
        {"notification_sample_rate_updated", sizeof(notification_sample_rate_updated),
         {offsetof(notification_sample_rate_updated, reserved), offsetof(notification_sample_rate_updated, sample_rate),
          offsetof(notification_sample_rate_updated, stimuli_sample_rate)}},
        {"vantrel_qvctl_cli::do_update_data", sizeof(vantrel_qvctl_cli::do_update_data),
         {offsetof(vantrel_qvctl_cli::do_update_data, sample_rate), offsetof(vantrel_qvctl_cli::do_update_data, block_size),
          offsetof(vantrel_qvctl_cli::do_update_data, force_update), offsetof(vantrel_qvctl_cli::do_update_data, reinit)}},
    };
    // The agreed numbers, written by hand so that a changed struct cannot change them too. Where
    // the last offset equals the size, as in start_stimuli_msg (28) and capture_data_msg (4), the
    // last member is a trailing array that adds nothing to sizeof; its elements follow the fixed
    // part.
    const Row golden[] = {
        {"index_msg", 4, {0}},
        {"slot_index_msg", 8, {0, 4}},
        {"gain_msg", 8, {0, 4}},
        {"gain_info_msg", 28, {0, 4, 8, 12}},
        {"boolean_msg", 4, {0}},
        {"progress_msg", 8, {0, 4}},
        {"version_info_msg", 32, {0}},
        {"filter_control_state_msg", 12, {0, 4, 8}},
        {"filter_control_section_info_msg", 16, {0, 4, 8, 12}},
        {"filter_control_bass_control_info_msg", 2, {0, 1}},
        {"stimuli_info_msg", 8, {0, 4}},
        {"start_stimuli_msg", 28, {0, 4, 16, 20, 24, 28}},
        {"stimuli_progress_msg", 16, {0, 4, 8}},
        {"capture_info_msg", 76, {0, 4, 8, 12}},
        {"capture_channel_info_msg", 64, {0}},
        {"capture_data_msg", 4, {0, 4}},
        {"notification_change_msg", 4, {0}},
        {"notification_sample_rate_updated", 12, {0, 4, 8}},
        {"vantrel_qvctl_cli::do_update_data", 16, {0, 4, 8, 12}},
    };
    // Stops here if a row is missing on one side, since the loop would otherwise index past the
    // end of the shorter table.
    ASSERT_EQ(std::size(rows), std::size(golden));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_STREQ(rows[i].record, golden[i].record);
        EXPECT_EQ(rows[i].size, golden[i].size) << golden[i].record;
        // Vectors also compare by length, so an offset listed in only one table is caught.
        EXPECT_EQ(rows[i].offsets, golden[i].offsets) << golden[i].record;
    }
    // The sender of a record with a trailing array adds the elements to sizeof: 28 + 2 * 8 = 44
    // bytes here, and 4 + 512 * 4 = 2052 for the samples below.
    EXPECT_EQ(sizeof(start_stimuli_msg) + 2 * sizeof(start_stimuli_channel), 44u);
    EXPECT_EQ(sizeof(capture_data_msg) + 2 * 256 * sizeof(float), 2052u);
}

TEST(OrpcMessages, ValueInitialisedRecordsSendOnlyZeroBytes) {
    // The braces zero every member, the named padding included. Without them bytes 4 to 7, between
    // the float and the 8-byte mask, would carry whatever was in memory to the peer.
    stimuli_progress_msg p{};
    p.progress = 0.5f;
    // Both neighbours of the padding are set to non-zero values, so the zeros expected next belong
    // to the padding alone.
    p.channel_mask = 1ull << 63;
    Bytes b = orpctest::bytesOf(p);
    EXPECT_EQ(orpctest::hex(Bytes(b.begin() + 4, b.begin() + 8)), "00000000");
    notification_change_msg n{CAPTURE_DEVICE_CHANGED};
    // The value 4 has its low byte first, as a little-endian host stores it; a header word of a
    // reply would read 00000004.
    EXPECT_EQ(orpctest::hex(orpctest::bytesOf(n)), "04000000");
}
