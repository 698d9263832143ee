// A dispatcher with helpers that send the texts the control library sends and return the
// result objects of the replies.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/base64.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"

namespace dispatch_test {

inline void initLibrary() {
    // Already done by an earlier test of the process is as good.
    const qvdsp_status s = qvdsp_lib_init(nullptr);
    ASSERT_TRUE(s == QVDSP_SUCCESS || s == QVDSP_GENERAL_FAILURE);
}

// The parameters are inserted as they are and must already be valid JSON, such as null or an
// object. The method name isn't escaped either.
inline std::string request(int id, const std::string& method, const std::string& params) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method +
           "\",\"params\":" + params + "}";
}

// The "result" member of a reply, or the whole reply when it has none.
inline std::string resultOf(const std::string& reply) {
    const std::string key = "\"result\":";
    const size_t at = reply.find(key);
    if (at == std::string::npos || reply.empty() || reply.back() != '}') return reply;
    // Takes everything between the key and the closing brace, so "result" has to be the last
    // member. For {"id":1,"result":5} the key is at 8 and is 9 long, which leaves 19 - 8 - 9 - 1 =
    // 1 character: 5.
    return reply.substr(at + key.size(), reply.size() - at - key.size() - 1);
}

inline std::string base64(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    // The first call has no output buffer and only yields the size needed; the second one fills
    // the buffer. The range from offset to offset + count must lie within bytes.
    std::vector<char> text(nxdsp_base64_encode(nullptr, count, nullptr));
    nxdsp_base64_encode(reinterpret_cast<const char*>(bytes.data()) + offset, count, text.data());
    return std::string(text.data());
}

inline std::string intArray(const std::vector<int>& values) {
    std::string s = "[";
    // The comma goes in front of each element but the first: {2, 1} gives [2,1] and an empty list
    // gives [].
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
    return s + "]";
}

// Each test gets its own dispatcher, while the library is initialised once for the suite. callOn()
// accepts a different dispatcher, but its ids come from the same counter.
class DispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initLibrary(); }

    void SetUp() override {
        dispatcher_ = qvctl_dispatch_create(8);
        ASSERT_NE(dispatcher_, nullptr);
    }
    void TearDown() override {
        if (dispatcher_ != nullptr) {
            EXPECT_EQ(qvctl_dispatch_destroy(dispatcher_), 0);
        }
    }

    std::string call(const std::string& method, const std::string& params = "null", int* handled = nullptr) {
        return callOn(dispatcher_, method, params, handled);
    }

    std::string callOn(qvctl_dispatch* d, const std::string& method, const std::string& params,
                       int* handled = nullptr) {
        const std::string text = request(++id_, method, params);
        char out[4096];
        // Filled with a character other than zero, so the end of the reply has to come from the
        // dispatcher and not from an already cleared buffer.
        std::memset(out, 'x', sizeof out);
        // Starts at 0, so the caller gets a defined value even if the dispatcher leaves it alone.
        int h = 0;
        qvctl_dispatch_process(d, text.c_str(), text.size(), out, sizeof out, &h);
        if (handled != nullptr) *handled = h;
        return resultOf(out);
    }

    // The init parameters of the control library: 48000 Hz, blocks of 256.
    static std::string allocParams(const std::vector<int>& groups, const std::vector<int>& channels,
                                   const std::string& config = "", int rate = 48000, int block = 256) {
        std::string p = "{\"_instance\":0,";
        // The config is raw JSON, and the member is left out altogether when the text is empty.
        if (!config.empty()) p += "\"config\":" + config + ",";
        p += "\"input_groups\":" + intArray(groups) + ",\"max_block_size\":" + std::to_string(block) +
             ",\"output_channels\":" + intArray(channels) + ",\"samplerate\":" + std::to_string(rate) +
             ",\"stimuli_samplerate\":" + std::to_string(rate) + "}";
        return p;
    }

    qvctl_dispatch* dispatcher_ = nullptr;
    int id_ = 0;
};

}  // namespace dispatch_test
