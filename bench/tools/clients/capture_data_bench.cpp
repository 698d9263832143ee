// Blocks per second that the capture client's data loop fetches from a peer answering
// 2 x 256-frame blocks at once. A 48 kHz capture of 256 frames makes 187.5 blocks per
// second; the loop should manage at least four times that.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include "orpc/Client.h"
#include "orpc/Messages.h"

namespace {

// Runs a small request-reply server on a thread of the benchmark process and times a client
// fetching blocks from it over an ipc socket. The server gives every request the same prebuilt
// reply, so the figures reflect messaging and not audio work. One benchmark keeps its client for
// the whole run and the other makes one per iteration; the gap between them is the cost of
// connecting. Both use one path in a temporary directory, which main deletes at the end.
constexpr int kChannels = 2;
constexpr int kFrames = 256;

class BlockPeer {
public:
    explicit BlockPeer(const std::string& url) {
        nng_rep0_open(&sock_);
        // Without a timeout the thread could wait in receive forever and the destructor's join
        // would hang; with it, stop_ is looked at again after at most about 50 ms without a
        // request.
        nng_setopt_ms(sock_, NNG_OPT_RECVTIMEO, 50);
        nng_listen(sock_, url.c_str(), nullptr, 0);
        // 4 + 4 * 2 * 256 = 2052 bytes, the size of the 513 floats the client receives into. With
        // the 12 bytes in front the reply is 2064 bytes.
        const size_t payload = 4 + 4 * kChannels * kFrames;
        reply_.resize(12 + payload, 0);
        const uint32_t tag = orpc_tag("capture_data_msg");
        for (int i = 0; i < 4; ++i) {
            // The tag goes out most significant byte first, while the frame count below is least
            // significant first: 256 becomes 0, 1.
            reply_[8 + i] = static_cast<uint8_t>(tag >> (24 - 8 * i));
        }
        reply_[12] = kFrames & 0xFF;
        reply_[13] = kFrames >> 8;
        thread_ = std::thread([this] {
            while (!stop_) {
                nng_msg* msg = nullptr;
                if (nng_recvmsg(sock_, &msg, 0) != 0) {
                    continue;
                }
                nng_msg_clear(msg);
                nng_msg_append(msg, reply_.data(), reply_.size());
                if (nng_sendmsg(sock_, msg, 0) != 0) {
                    // A successful send hands the message to nng; after a failed one it still
                    // belongs to this thread.
                    nng_msg_free(msg);
                }
            }
        });
    }
    ~BlockPeer() {
        stop_ = true;
        // The thread uses the socket and the reply, so it must end before either goes away.
        thread_.join();
        nng_close(sock_);
    }

private:
    nng_socket sock_;
    std::vector<uint8_t> reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string peerUrl() {
    static std::string url = [] {
        // mkdtemp replaces the X characters in place. The static runs this once, so peer, client
        // and main agree on the path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "capture-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::abort();
        }
        return "ipc://" + tmpl + "/capture.ipc";
    }();
    return url;
}

void fetch(orpc::Client& client, std::vector<float>& buffer) {
    client.send("vantrel_capture_data_get");
    client.check(client.receive(orpc::typeName<capture_data_msg>(), buffer.data(), buffer.size() * sizeof(float)),
                 "vantrel_capture_data_get");
}

// The client's loop: one connection, one call per block.
void BM_CaptureDataLoop(benchmark::State& state) {
    BlockPeer peer(peerUrl());
    std::vector<float> buffer(kChannels * kFrames + 1);
    orpc::Client client(peerUrl(), 2000);
    for (auto _ : state) {
        fetch(client, buffer);
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A connection of its own for every block.
void BM_CaptureDataConnectionPerCall(benchmark::State& state) {
    BlockPeer peer(peerUrl());
    std::vector<float> buffer(kChannels * kFrames + 1);
    for (auto _ : state) {
        orpc::Client client(peerUrl(), 2000);
        fetch(client, buffer);
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The client mostly waits for the peer, so the rate has to be taken over wall time; CPU time would
// make it look higher.
BENCHMARK(BM_CaptureDataLoop)->UseRealTime();
BENCHMARK(BM_CaptureDataConnectionPerCall)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(std::filesystem::path(peerUrl().substr(6)).parent_path());
    return 0;
}
