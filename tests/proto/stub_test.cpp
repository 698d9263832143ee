// The generated stub against a loopback server that records the path of each
// call: methods are found on the wire by "/oxi.endpoint.EndpointDevice/<name>"
// alone, whatever their kind.
#include "oxi/endpoint/endpoint_device.grpc.pb.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ep = oxi::endpoint;

// Receives calls that match no registered method. The server registers no other service, so each
// call lands in CreateReactor, which stores its path and refuses it. The mutex is needed because
// gRPC runs CreateReactor on its own threads while the test reads the list from another.
class PathRecorder : public grpc::CallbackGenericService {
public:
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

private:
    class Refuse : public grpc::ServerGenericBidiReactor {
    public:
        // Finishing in the constructor ends the call before a message is read, so unary and
        // streaming calls alike see UNIMPLEMENTED.
        Refuse() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "recorded")); }
        // OnDone is the last callback gRPC makes on a reactor, so the object made in CreateReactor
        // can free itself here.
        void OnDone() override { delete this; }
    };

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the reactor that ends the call exists, so the path is in the list by the
        // time the client sees a status.
        paths_.push_back(context->method());
        return new Refuse;
    }

    std::mutex mutex_;
    std::vector<std::string> paths_;
};

TEST(EndpointDeviceStub, CallsEachKindOfMethodOnItsPath) {
    PathRecorder recorder;
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, and BuildAndStart writes the choice to `port`.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&recorder);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    ASSERT_GT(port, 0);

    auto stub = ep::EndpointDevice::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    {
        grpc::ClientContext context;
        ep::DeviceInfo reply;
        EXPECT_EQ(stub->GetDeviceInfo(&context, ep::Void(), &reply).error_code(),
                  grpc::StatusCode::UNIMPLEMENTED);
    }
    {
        grpc::ClientContext context;
        ep::MLSInfo reply;
        EXPECT_FALSE(stub->GetMLSInfo(&context, ep::Variant(), &reply).ok());
    }
    {
        grpc::ClientContext context;
        ep::Void reply;
        EXPECT_FALSE(stub->SetStimuliFilter(&context, ep::StimuliFilter(), &reply).ok());
    }
    {
        grpc::ClientContext context;
        ep::Void reply;
        auto writer = stub->SendFilterData(&context, &reply);
        // The result is ignored because the server may already have ended the call; Finish gives
        // the status that counts.
        writer->WritesDone();
        EXPECT_FALSE(writer->Finish().ok());
    }
    {
        grpc::ClientContext context;
        auto reader = stub->QueryStimuliProgress(&context, ep::Void());
        ep::StimuliProgress progress;
        EXPECT_FALSE(reader->Read(&progress));
        EXPECT_FALSE(reader->Finish().ok());
    }
    {
        grpc::ClientContext context;
        auto stream = stub->Notifications(&context);
        stream->WritesDone();
        ep::NotificationInfo info;
        EXPECT_FALSE(stream->Read(&info));
        EXPECT_FALSE(stream->Finish().ok());
    }
    server->Shutdown();

    // The order is fixed because each block above waits for its call's final status before the
    // next one starts.
    const std::vector<std::string> expected = {
        "/oxi.endpoint.EndpointDevice/GetDeviceInfo",
        "/oxi.endpoint.EndpointDevice/GetMLSInfo",
        "/oxi.endpoint.EndpointDevice/SetStimuliFilter",
        "/oxi.endpoint.EndpointDevice/SendFilterData",
        "/oxi.endpoint.EndpointDevice/QueryStimuliProgress",
        "/oxi.endpoint.EndpointDevice/Notifications",
    };
    EXPECT_EQ(recorder.paths(), expected);
}

}  // namespace
