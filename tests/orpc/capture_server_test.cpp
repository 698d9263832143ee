// The capture server class: its method table over real sockets, the default answer of
// every operation and the record checks made before an operation runs.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "orpc/CaptureServer.h"
#include "tests/orpc/RawPeer.h"

using orpctest::Bytes;
using orpctest::bytesOf;
using orpctest::concat;
using orpctest::word;

namespace {

// Builds the start of an expected reply: status word, text length, then the text without a
// terminator. The cast keeps a negative status in two's complement, so -99 goes out as FF FF FF
// 9D.
Bytes header(int32_t status, const std::string& t) {
    return concat({word(static_cast<uint32_t>(status)), word(static_cast<uint32_t>(t.size())), Bytes(t.begin(), t.end())});
}

Bytes typed(const char* type, const Bytes& record) { return concat({word(orpc_tag(type)), record}); }

// Without a type the request is the four-byte method tag alone and any record is ignored. With
// one, a gain_msg request is 4 + 4 + 8 = 16 bytes.
Bytes request(const char* method, const char* type = nullptr, const Bytes& record = {}) {
    Bytes r = word(orpc_tag(method));
    return type == nullptr ? r : concat({r, typed(type, record)});
}

const std::string kNotImplemented = "The method or operation is not implemented.";

struct Method {
    const char* name;
    const char* arg_type;  // null: no request record
    // Must be above zero wherever arg_type is set: the short-record check sends arg_size - 1
    // bytes, which would wrap around at zero.
    size_t arg_size;
};

const Method kMethods[] = {
    {"vantrel_capture_info_get", nullptr, 0},
    {"vantrel_capture_gain_info_get", nullptr, 0},
    {"vantrel_capture_gain_get", nullptr, 0},
    {"vantrel_capture_gain_set", "gain_msg", 8},
    {"vantrel_capture_channel_info_get", "index_msg", 4},
    {"vantrel_capture_start", "capture_info_msg", 76},
    {"vantrel_capture_data_get", nullptr, 0},
    {"vantrel_capture_stop", nullptr, 0},
};

// Answers every operation with a record that names it, and counts the starts.
class FakeCapture : public capture::CaptureServer {
public:
    using CaptureServer::CaptureServer;
    // Stops serving while the overrides and counters below still exist. By the time the base
    // destructor runs, they are gone.
    ~FakeCapture() override { stop(); }
    // Atomic because the operations run on the server's side while the test thread, which sends
    // the requests, reads the values.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> last_channels{0};
    std::atomic<float> last_gain{0};

protected:
    capture_info_msg getCaptureInfo() const override {
        capture_info_msg m{};
        m.num_channels = 2;
        m.frames_per_block = 256;
        m.sample_rate = 48000;
        std::string name = "mic";
        // copy() writes no terminator and stops at the size of the field; the zeroed record
        // supplies the bytes after the name.
        name.copy(m.device_name, sizeof(m.device_name));
        return m;
    }
    gain_info_msg getCaptureGainInfo() const override { return gain_info_msg{30, -12, 0.75f, "dB"}; }
    gain_msg getCaptureGain() const override { return gain_msg{0, -3.5f}; }
    void setCaptureGain(const gain_msg& g) override { last_gain = g.gain; }
    // The index counts from zero and the name from one, so index 2 gives "Channel #3".
    capture_channel_info_msg getCaptureChannelInfo(const index_msg& i) const override {
        capture_channel_info_msg m{};
        std::string name = "Channel #" + std::to_string(i.index + 1);
        name.copy(m.channel_name, sizeof(m.channel_name));
        return m;
    }
    void startCapture(const capture_info_msg& info) override {
        ++starts;
        last_channels = info.num_channels;
    }
    void stopCapture() override { ++stops; }
};

}  // namespace

TEST(CaptureServer, EveryMethodAnswersNotImplementedByDefault) {
    orpctest::Endpoint ep;
    capture::CaptureServer server(ep.url());
    server.startServer();
    for (const auto& m : kMethods) {
        // A zeroed record of the right type and full size passes the record check, so the answer
        // is -99 from the operation and not -96. A time-out yields nullopt, which equals no reply
        // and fails here too.
        EXPECT_EQ(orpctest::rawRequest(ep.url(), request(m.name, m.arg_type, Bytes(m.arg_size, 0))),
                  header(-99, kNotImplemented))
            << m.name;
    }
    // Records of another type, or cut short, never reach an operation.
    EXPECT_EQ(orpctest::rawRequest(ep.url(), request("vantrel_capture_start", "gain_msg", Bytes(8, 0))),
              header(-96, "Wrong argument type capture_info_msg for vantrel_capture_start"));
    for (const auto& m : kMethods) {
        if (m.arg_type == nullptr) continue;
        // One byte short of the full record: 7 for gain_msg, 3 for index_msg, 75 for
        // capture_info_msg.
        auto shortReply = orpctest::rawRequest(ep.url(), request(m.name, m.arg_type, Bytes(m.arg_size - 1, 0)));
        ASSERT_TRUE(shortReply) << m.name;
        // Compares the status word only, leaving the wording of the error text open.
        EXPECT_EQ(Bytes(shortReply->begin(), shortReply->begin() + 4), word(static_cast<uint32_t>(-96))) << m.name;
    }
}

TEST(CaptureServer, EachMethodReachesItsOwnOperation) {
    orpctest::Endpoint ep;
    FakeCapture server(ep.url());
    server.startServer();
    // Blocks until the reply is in, so an operation's effect on the counters can be checked
    // straight after the call.
    auto send = [&](const Bytes& r) { return orpctest::rawRequest(ep.url(), r); };

    capture_info_msg info{};
    info.num_channels = 2;
    info.frames_per_block = 256;
    info.sample_rate = 48000;
    std::string("mic").copy(info.device_name, sizeof(info.device_name));
    EXPECT_EQ(send(request("vantrel_capture_info_get")), concat({header(0, ""), typed("capture_info_msg", bytesOf(info))}));
    EXPECT_EQ(send(request("vantrel_capture_gain_info_get")),
              concat({header(0, ""), typed("gain_info_msg", bytesOf(gain_info_msg{30, -12, 0.75f, "dB"}))}));
    EXPECT_EQ(send(request("vantrel_capture_gain_get")),
              concat({header(0, ""), typed("gain_msg", bytesOf(gain_msg{0, -3.5f}))}));
    // A setter's success is a bare header, eight zero bytes with no type tag or record after it.
    EXPECT_EQ(send(request("vantrel_capture_gain_set", "gain_msg", bytesOf(gain_msg{7, 4.25f}))), header(0, ""));
    EXPECT_EQ(server.last_gain, 4.25f);

    capture_channel_info_msg channel{};
    std::string("Channel #3").copy(channel.channel_name, sizeof(channel.channel_name));
    EXPECT_EQ(send(request("vantrel_capture_channel_info_get", "index_msg", bytesOf(index_msg{2}))),
              concat({header(0, ""), typed("capture_channel_info_msg", bytesOf(channel))}));

    capture_info_msg start{};
    // Differs from the 2 channels the fake reports, so last_channels can only match if the sent
    // record arrived.
    start.num_channels = 5;
    EXPECT_EQ(send(request("vantrel_capture_start", "capture_info_msg", bytesOf(start))), header(0, ""));
    EXPECT_EQ(send(request("vantrel_capture_start", "gain_msg", bytesOf(gain_msg{0, 1}))),
              header(-96, "Wrong argument type capture_info_msg for vantrel_capture_start"));
    // Two starts were sent, but the one with the wrong record type was turned down before
    // startCapture could count it.
    EXPECT_EQ(server.starts, 1);
    EXPECT_EQ(server.last_channels, 5);
    EXPECT_EQ(send(request("vantrel_capture_stop")), header(0, ""));
    EXPECT_EQ(server.stops, 1);
    // Left alone by the implementation: the default answer.
    EXPECT_EQ(send(request("vantrel_capture_data_get")), header(-99, kNotImplemented));
}
