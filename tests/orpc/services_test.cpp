// The filter-control and stimulus server classes: every method of their tables, the
// dispatch to overrides and the checks of the start request.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orpc/FilterControlServer.h"
#include "orpc/StimuliServer.h"
#include "tests/orpc/RawPeer.h"

using orpctest::Bytes;
using orpctest::bytesOf;
using orpctest::concat;
using orpctest::word;

namespace {

// Builds the start of the expected reply: status word, text length, then the text bytes with no
// terminator or padding. header(-98, "") is therefore 8 bytes, and a successful reply with a
// result carries its typed record right behind such a header.
Bytes header(int32_t status, const std::string& t) {
    return concat({word(static_cast<uint32_t>(status)), word(static_cast<uint32_t>(t.size())), Bytes(t.begin(), t.end())});
}

// A record travels behind the tag of its type name. The server compares that tag with the type the
// method expects, so the tests can send a well-formed record under the wrong type.
Bytes typed(const char* type, const Bytes& record) { return concat({word(orpc_tag(type)), record}); }

// One row per remote method. arg_type and arg_size describe the request record, and requestFor()
// ignores arg_size when arg_type is null.
struct Method {
    const char* name;
    const char* arg_type;  // null: no request record
    size_t arg_size;
};

// Rows are also picked by position: the stimulus test sends row 1 to the wrong server, so
// reordering changes which method it tries.
const Method kFilterControlMethods[] = {
    {"vantrel_filtering_state_set", "filter_control_state_msg", 12},
    {"vantrel_filtering_state_get", nullptr, 0},
    {"vantrel_master_volume_info_get", nullptr, 0},
    {"vantrel_master_volume_set", "gain_msg", 8},
    {"vantrel_master_volume_get", nullptr, 0},
    {"vantrel_active_slot_set", "index_msg", 4},
    {"vantrel_active_slot_get", nullptr, 0},
    {"vantrel_slot_updated_begin", "slot_index_msg", 8},
    {"vantrel_slot_updated_progress", nullptr, 0},
    {"vantrel_slot_updated_end", nullptr, 0},
    {"vantrel_slot_deleted", "slot_index_msg", 8},
    {"vantrel_section_updated", "slot_index_msg", 8},
    {"vantrel_sections_count_get", nullptr, 0},
    {"vantrel_section_info_get", "index_msg", 4},
    {"vantrel_section_bass_control_info_get", nullptr, 0},
    {"vantrel_version_info_get", nullptr, 0},
};

// The 36 bytes of start_stimuli_msg are the 28-byte head that startRequest() builds plus 8 more.
// Zero-filled, they read as type 0 with count 0, which asks for no entries, so the request passes
// the start check and gets -98 instead of -95. Row 5 is used by position in the filter-control
// test.
const Method kStimuliMethods[] = {
    {"vantrel_stimuli_gain_info_get", nullptr, 0},
    {"vantrel_stimuli_gain_set", "gain_msg", 8},
    {"vantrel_stimuli_gain_get", "index_msg", 4},
    {"vantrel_stimuli_start", "start_stimuli_msg", 36},
    {"vantrel_stimuli_progress_get", nullptr, 0},
    {"vantrel_stimuli_stop", nullptr, 0},
    {"vantrel_stimuli_measurement_mode_set", "boolean_msg", 4},
    {"vantrel_stimuli_info_get", nullptr, 0},
};

// Makes the smallest request a method accepts: the method tag alone, or the tag, the type tag and
// a zeroed record. For gain_msg that is 4 + 4 + 8 = 16 bytes.
Bytes requestFor(const Method& m) {
    Bytes r = word(orpc_tag(m.name));
    if (m.arg_type != nullptr) {
        r = concat({r, typed(m.arg_type, Bytes(m.arg_size, 0))});
    }
    return r;
}

// Overrides a few operations; two pairs share signatures and must still reach their own.
class FakeFilterControl : public filter_control::FilterControlServer {
public:
    using FilterControlServer::FilterControlServer;
    // stop() has to be called here, while the overrides, calls and mutex still exist. By the time
    // the base destructor runs, the derived members are destroyed and virtual calls no longer
    // reach this class.
    ~FakeFilterControl() override { stop(); }
    std::vector<std::string> calls;
    std::mutex mutex;

protected:
    // Differs from the 9 of getSectionsCount(), which has the same signature, so a mix-up of the
    // two table entries shows in the reply.
    index_msg getActiveSlot() const override { return index_msg{5}; }
    index_msg getSectionsCount() const override { return index_msg{9}; }
    // The prefix tells this call from slotDeleted(), which takes the same argument and also
    // returns nothing.
    void slotUpdatedBegin(const slot_index_msg& s) override { note("begin " + std::to_string(s.slot)); }
    void slotDeleted(const slot_index_msg& s) override { note("deleted " + std::to_string(s.slot)); }
    // A multiple of 0.25 is exact in a float, so the test can compare the reply's bytes: section 2
    // gives 0.5.
    progress_msg sectionUpdated(const slot_index_msg& s) override { return progress_msg{0.25f * s.section, 1}; }
    filter_control_section_info_msg getSectionInfo(const index_msg& i) const override {
        return filter_control_section_info_msg{i.index, 2, 3, 4};
    }
    // The three throwing overrides cover the three ways a failure becomes a reply: a
    // ServerException keeps its own status and text, a std::exception gives -99 with its what(),
    // and anything else gives -99 with a fixed text.
    version_info_msg getVersionInfo() const override { throw orpc::ServerException(-100, "no version"); }
    void setActiveSlot(const index_msg&) override { throw std::runtime_error("bad slot"); }
    gain_msg getMasterVolume() const override { throw 1; }

private:
    // The lock keeps appends whole should overrides run on several threads at once.
    void note(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(s);
    }
};

class FakeStimuli : public stimuli::StimuliServer {
public:
    using StimuliServer::StimuliServer;
    ~FakeStimuli() override { stop(); }
    // Counts entries into startStimuli(), including those that throw, so the test can tell a
    // request refused beforehand from one the operation itself rejected.
    std::atomic<int> starts{0};
    std::vector<start_stimuli_channel> last_channels;

protected:
    gain_msg getStimuliGain(const index_msg& i) const override { return gain_msg{i.index, -6.0f}; }
    // The type selects the outcome: 9 and 8 throw, 0 and 3 record their channel list, and others
    // just succeed.
    void startStimuli(const start_stimuli_msg& s) override {
        ++starts;
        if (s.type == 9) {
            throw orpc::ServerException(STATUS_INVALID_STATE, "already playing");
        }
        if (s.type == 8) {
            throw std::invalid_argument("type 8");
        }
        if (s.type == 0 || s.type == 3) {
            // Copies exactly count entries, relying on the server having checked that the record
            // holds that many. Zero bytes behind them are left out.
            last_channels.assign(s.channels, s.channels + s.count);
        }
    }
};

// Lays out a start request by hand: type at offset 0 and count at offset 24 of a 28-byte head,
// then the entries, then extra zero bytes. count is written as given and not taken from
// entries.size(), so a request can claim more entries than it carries.
Bytes startRequest(int32_t type, int32_t count, const std::vector<start_stimuli_channel>& entries, size_t extra = 0) {
    Bytes record(28, 0);
    std::memcpy(record.data(), &type, 4);
    std::memcpy(record.data() + 24, &count, 4);
    for (const auto& e : entries) {
        Bytes b = bytesOf(e);
        record.insert(record.end(), b.begin(), b.end());
    }
    record.resize(record.size() + extra, 0);
    return concat({word(orpc_tag("vantrel_stimuli_start")), typed("start_stimuli_msg", record)});
}

}  // namespace

TEST(FilterControlServer, EveryMethodIsUnimplementedByDefault) {
    orpctest::Endpoint ep;
    filter_control::FilterControlServer server(ep.url());
    server.startServer();
    for (const auto& m : kFilterControlMethods) {
        EXPECT_EQ(orpctest::rawRequest(ep.url(), requestFor(m)), header(-98, "")) << m.name;
    }
    // A method of the other server gets the same -98 as a known method without an override.
    EXPECT_EQ(orpctest::rawRequest(ep.url(), requestFor(kStimuliMethods[5])), header(-98, ""));
    // A wrong record type is refused before any operation runs.
    Bytes wrong = concat({word(orpc_tag("vantrel_active_slot_set")), typed("gain_msg", Bytes(8, 0))});
    // The text names the type the method expects, not the one that was sent.
    EXPECT_EQ(orpctest::rawRequest(ep.url(), wrong), header(-96, "Wrong argument type index_msg for vantrel_active_slot_set"));
    for (const auto& m : kFilterControlMethods) {
        if (m.arg_type != nullptr) {
            // No method in this table takes boolean_msg, and 16 bytes exceed the largest record
            // here (12), so the refusal comes from the type and not from a short record.
            Bytes bad = concat({word(orpc_tag(m.name)), typed("boolean_msg", Bytes(16, 0))});
            auto reply = orpctest::rawRequest(ep.url(), bad);
            ASSERT_TRUE(reply) << m.name;
            // Only the status word is compared, since the text differs from method to method.
            EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), word(static_cast<uint32_t>(-96))) << m.name;
        }
    }
}

TEST(FilterControlServer, OverridesAreReachedOnePerMethod) {
    orpctest::Endpoint ep;
    FakeFilterControl server(ep.url());
    server.startServer();
    // arg is already a typed record; left empty, the request is the method tag alone.
    auto get = [&](const char* name, const Bytes& arg = {}) {
        Bytes r = word(orpc_tag(name));
        r.insert(r.end(), arg.begin(), arg.end());
        return orpctest::rawRequest(ep.url(), r);
    };
    EXPECT_EQ(get("vantrel_active_slot_get"), concat({header(0, ""), typed("index_msg", bytesOf(index_msg{5}))}));
    EXPECT_EQ(get("vantrel_sections_count_get"), concat({header(0, ""), typed("index_msg", bytesOf(index_msg{9}))}));
    EXPECT_EQ(get("vantrel_slot_updated_begin", typed("slot_index_msg", bytesOf(slot_index_msg{3, -1}))), header(0, ""));
    EXPECT_EQ(get("vantrel_slot_deleted", typed("slot_index_msg", bytesOf(slot_index_msg{4, -1}))), header(0, ""));
    EXPECT_EQ(server.calls, (std::vector<std::string>{"begin 3", "deleted 4"}));
    EXPECT_EQ(get("vantrel_section_updated", typed("slot_index_msg", bytesOf(slot_index_msg{1, 2}))),
              concat({header(0, ""), typed("progress_msg", bytesOf(progress_msg{0.5f, 1}))}));
    auto info = get("vantrel_section_info_get", typed("index_msg", bytesOf(index_msg{7})));
    ASSERT_TRUE(info);
    // An 8-byte header without text, the 4-byte type tag and four 4-byte fields.
    EXPECT_EQ(info->size(), 8u + 4u + 16u);
    EXPECT_EQ(*info, concat({header(0, ""), typed("filter_control_section_info_msg",
                                                  bytesOf(filter_control_section_info_msg{7, 2, 3, 4}))}));
    EXPECT_EQ(get("vantrel_version_info_get"), header(-100, "no version"));
    EXPECT_EQ(get("vantrel_active_slot_set", typed("index_msg", bytesOf(index_msg{1}))), header(-99, "bad slot"));
    EXPECT_EQ(get("vantrel_master_volume_get"), header(-99, "Unknown exception"));
    // A method the fake leaves alone still answers -98, next to overridden ones.
    EXPECT_EQ(get("vantrel_filtering_state_get"), header(-98, ""));
}

TEST(StimuliServer, EveryMethodIsUnimplementedByDefault) {
    orpctest::Endpoint ep;
    stimuli::StimuliServer server(ep.url());
    server.startServer();
    for (const auto& m : kStimuliMethods) {
        EXPECT_EQ(orpctest::rawRequest(ep.url(), requestFor(m)), header(-98, "")) << m.name;
    }
    EXPECT_EQ(orpctest::rawRequest(ep.url(), requestFor(kFilterControlMethods[1])), header(-98, ""));
    for (const auto& m : kStimuliMethods) {
        if (m.arg_type != nullptr) {
            // slot_index_msg is the argument of no stimulus method, and 40 bytes are more than the
            // longest record in the table (36).
            Bytes bad = concat({word(orpc_tag(m.name)), typed("slot_index_msg", Bytes(40, 0))});
            auto reply = orpctest::rawRequest(ep.url(), bad);
            ASSERT_TRUE(reply) << m.name;
            EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), word(static_cast<uint32_t>(-96))) << m.name;
        }
    }
}

TEST(StimuliServer, StartRequestIsCheckedAndHandedOnWhole) {
    orpctest::Endpoint ep;
    FakeStimuli server(ep.url());
    server.startServer();
    auto send = [&](const Bytes& r) { return orpctest::rawRequest(ep.url(), r); };

    EXPECT_EQ(send(concat({word(orpc_tag("vantrel_stimuli_gain_get")), typed("index_msg", bytesOf(index_msg{2}))})),
              concat({header(0, ""), typed("gain_msg", bytesOf(gain_msg{2, -6.0f}))}));
    EXPECT_EQ(send(concat({word(orpc_tag("vantrel_stimuli_gain_get")), typed("gain_msg", bytesOf(gain_msg{2, 1}))})),
              header(-96, "Wrong argument type index_msg for vantrel_stimuli_gain_get"));

    // Three entries of overlapped sweeps with the client's zero-filled tail.
    EXPECT_EQ(send(startRequest(3, 3, {{0, 0}, {1, 100}, {2, 200}}, 64)), header(0, ""));
    // The 64 zero bytes of the tail must not be taken for further entries. The check is fatal
    // because the next line indexes the third one.
    ASSERT_EQ(server.last_channels.size(), 3u);
    EXPECT_EQ(server.last_channels[2].offset, 200);
    EXPECT_EQ(server.starts, 1);

    // A record of the wrong type or shorter than the 28-byte head gives -96; a whole head whose
    // channels do not fit the bytes behind it gives -95. The huge count would overflow a 32-bit
    // byte size, and the 3 bytes sent for type 1 are one short of the 4 accepted further down.
    struct Case {
        const char* what;
        Bytes request;
        int32_t status;
    } refused[] = {
        {"head cut short", concat({word(orpc_tag("vantrel_stimuli_start")), typed("start_stimuli_msg", Bytes(27, 0))}), -96},
        {"type 0, entries missing", startRequest(0, 2, {{0, 0}}, 4), -95},
        {"type 3, negative count", startRequest(3, -1, {}), -95},
        {"type 0, huge count", startRequest(0, 0x7FFFFFFF, {{0, 0}}), -95},
        {"type 1 without channel", startRequest(1, 1, {}, 3), -95},
        {"type 2 without channel", startRequest(2, 0, {}), -95},
        {"boolean record", concat({word(orpc_tag("vantrel_stimuli_start")), typed("boolean_msg", Bytes(4, 0))}), -96},
    };
    for (const auto& c : refused) {
        auto reply = send(c.request);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), word(static_cast<uint32_t>(c.status))) << c.what;
    }
    // Still the one start from the sweep: none of the refused requests reached the operation.
    EXPECT_EQ(server.starts, 1);

    // Type 1 needs only its first channel; counts are not read for it.
    EXPECT_EQ(send(startRequest(1, 99, {}, 4)), header(0, ""));
    // Other types reach the operation, which decides.
    EXPECT_EQ(send(startRequest(9, 0, {})), header(-94, "already playing"));
    EXPECT_EQ(send(startRequest(8, 0, {})), header(-99, "type 8"));
    // Types 3, 1, 9 and 8 each entered once; the last two count although they threw.
    EXPECT_EQ(server.starts, 4);
}
