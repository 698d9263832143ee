// vantrel_client: calls one unary method of the endpoint server's
// oxi.endpoint.EndpointDevice service and prints the reply as JSON.
//
// The port comes from -p, or else from "./vantrel cli --dump-ports" run in the
// working directory. Every failure ends as its text alone on standard error and
// exit status 1; the reply goes to standard output.
//
// The channel is plaintext and unauthenticated because that is what the endpoint
// server speaks, and the call has no deadline: it is a hand-run diagnostic tool.
#include "common/log/Log.h"
#include "common/utils/Process.h"
#include "oxi/endpoint/endpoint_device.grpc.pb.h"
#include "oxi/endpoint/wire.h"

#include <CLI/CLI.hpp>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace {

namespace ep = oxi::endpoint;
using Stub = ep::EndpointDevice::Stub;

// A command line is turned into one blocking gRPC call whose reply is printed as JSON.
// methodTables groups the callable methods by the arguments they need, and run uses those tables
// twice: to list the names allowed for --rpc and to find the call to make. In between, run settles
// the port, from the option or through discoverPort, and waits for the channel to become ready.
// The chosen entry fills its request and goes through call_rpc, which prints a successful reply
// here. Failures travel as exceptions up to main.
void dump_as_json(const google::protobuf::Message& message) {
    std::string text;
    auto status = google::protobuf::util::MessageToJsonString(message, &text, oxi::endpoint::wire::jsonOptions());
    if (!status.ok()) {
        throw std::runtime_error("dump_as_json: " + std::string(status.message()));
    }
    std::cout << text << "\n" << std::flush;
}

// The signature of a generated blocking method: context and request go in, the response is filled
// through the pointer and the status is returned.
template <typename Request, typename Response>
using StubMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*);

// The context is created afresh for each call because gRPC does not allow a ClientContext to be
// reused. A failed status becomes an exception carrying the server's or library's message, so a
// response is printed only after success.
template <typename Request, typename Response>
void call_rpc(Stub& stub, StubMethod<Request, Response> method, const Request& request) {
    grpc::ClientContext context;
    Response response;
    grpc::Status status = (stub.*method)(&context, request, &response);
    if (!status.ok()) {
        throw std::runtime_error(status.error_message());
    }
    dump_as_json(response);
}

using PlainCall = std::function<void(Stub&)>;
using IndexedCall = std::function<void(Stub&, int)>;
using CellCall = std::function<void(Stub&, int, int, int)>;
using FilterCall = std::function<void(Stub&, int, ep::FilterType)>;

// Wraps a method that needs no input. The std::function hides the response type, which lets
// methods with different replies share one table.
template <typename Response>
PlainCall plain(StubMethod<ep::Void, Response> method) {
    return [method](Stub& stub) { call_rpc(stub, method, ep::Void()); };
}

template <typename Response>
IndexedCall byIndex(StubMethod<ep::Index, Response> method) {
    return [method](Stub& stub, int i) {
        ep::Index request;
        request.set_i(i);
        call_rpc(stub, method, request);
    };
}

// Differs from byIndex just in the request message and its field, v instead of i. Both kinds are
// fed from the same --index option.
template <typename Response>
IndexedCall byVariant(StubMethod<ep::Variant, Response> method) {
    return [method](Stub& stub, int v) {
        ep::Variant request;
        request.set_v(v);
        call_rpc(stub, method, request);
    };
}

// One table per argument shape, keyed by the method name the user types. A name belongs in one
// table only: run searches plain, indexed, cell and filter in that order, and the first match
// wins.
struct MethodTables {
    std::map<std::string, PlainCall> plain;
    std::map<std::string, IndexedCall> indexed;
    std::map<std::string, CellCall> cell;
    std::map<std::string, FilterCall> filter;
};

// A method added here is accepted by --rpc without further changes, because run collects the names
// from these tables. The explicit template argument is the reply type; the helper fixes the
// request type.
MethodTables methodTables() {
    MethodTables t;
    t.plain = {
        {"GetDeviceInfo", plain<ep::DeviceInfo>(&Stub::GetDeviceInfo)},
        {"GetStreamingInfo", plain<ep::StreamingInfo>(&Stub::GetStreamingInfo)},
        {"GetStimuliInfo", plain<ep::StimuliInfo>(&Stub::GetStimuliInfo)},
        {"GetSpeakerGainInfo", plain<ep::GainInfo>(&Stub::GetSpeakerGainInfo)},
        {"GetMicGainInfo", plain<ep::GainInfo>(&Stub::GetMicGainInfo)},
        {"GetStimuliGainInfo", plain<ep::GainInfo>(&Stub::GetStimuliGainInfo)},
        {"GetActiveSlot", plain<ep::Index>(&Stub::GetActiveSlot)},
    };
    t.indexed = {
        {"GetMicInfo", byIndex<ep::MicInfo>(&Stub::GetMicInfo)},
        {"GetSpeakerInfo", byIndex<ep::SpeakerInfo>(&Stub::GetSpeakerInfo)},
        {"GetPeriodicSweepInfo", byVariant<ep::PeriodicSweepInfo>(&Stub::GetPeriodicSweepInfo)},
        {"GetPinkNoiseInfo", byVariant<ep::PinkNoiseInfo>(&Stub::GetPinkNoiseInfo)},
        {"GetMLSInfo", byVariant<ep::MLSInfo>(&Stub::GetMLSInfo)},
        {"GetLogSweepInfo", byVariant<ep::LogSweepInfo>(&Stub::GetLogSweepInfo)},
        {"GetSlotInfo", byIndex<ep::SlotInfo>(&Stub::GetSlotInfo)},
        {"GetFilterInputInfo", byIndex<ep::FilterChannelInfo>(&Stub::GetFilterInputInfo)},
        {"GetIIRInfo", byVariant<ep::IIRInfo>(&Stub::GetIIRInfo)},
        {"GetFIIRInfo", byVariant<ep::FIIRInfo>(&Stub::GetFIIRInfo)},
        {"GetFIRInfo", byVariant<ep::FIRInfo>(&Stub::GetFIRInfo)},
        {"GetDRFIRInfo", byVariant<ep::DRFIRInfo>(&Stub::GetDRFIRInfo)},
        {"GetDelayGainInfo", byVariant<ep::DelayGainInfo>(&Stub::GetDelayGainInfo)},
        {"SetActiveSlot", byIndex<ep::Void>(&Stub::SetActiveSlot)},
        {"DeleteSlot", byIndex<ep::Void>(&Stub::DeleteSlot)},
    };
    // Requests with several fields do not fit the helpers above, so the cell and filter entries
    // fill theirs in a lambda.
    t.cell = {
        {"GetCellInfo",
         [](Stub& stub, int input, int output, int section) {
             ep::CellIndex request;
             request.set_input_idx(input);
             request.set_output_idx(output);
             request.set_section_idx(section);
             call_rpc<ep::CellIndex, ep::CellInfo>(stub, &Stub::GetCellInfo, request);
         }},
    };
    t.filter = {
        {"GetFilterInfo",
         [](Stub& stub, int variant, ep::FilterType type) {
             ep::FilterInfoQuery request;
             request.set_variant(variant);
             request.set_type(type);
             call_rpc<ep::FilterInfoQuery, ep::FilterInfo>(stub, &Stub::GetFilterInfo, request);
         }},
    };
    return t;
}

// A template because the four maps differ in their value type. Just the keys are used.
template <typename Table>
void addNames(const Table& table, std::set<std::string>& names) {
    for (const auto& entry : table) {
        names.insert(entry.first);
    }
}

// The "orvanio" member as a port candidate, range-checked on the JSON number
// itself: narrowing first would let 2^32 + 50051 pass as 50051. Out-of-range
// values come back as -1, which the port check refuses.
long long portFromJson(const std::string& text) {
    // Text that is not JSON, including no output at all, throws here, and the library's message
    // reaches the user through main.
    nlohmann::json doc = nlohmann::json::parse(text);
    // If the object has no such member, this inserts a null, which matches none of the number
    // branches and makes the final get throw.
    nlohmann::json& value = doc["orvanio"];
    if (value.is_number_float()) {
        // The fraction is dropped first, so 50051.9 gives 50051. The range test must come before
        // the cast, since converting a double that long long cannot hold is undefined.
        const double port = std::trunc(value.get<double>());
        return port >= 0 && port <= 65535 ? static_cast<long long>(port) : -1;
    }
    // Tested before is_number_integer, which is also true for unsigned values. The parser stores
    // non-negative whole numbers as unsigned, so the next branch is left with negative ones.
    if (value.is_number_unsigned()) {
        const auto port = value.get<std::uint64_t>();
        return port <= 65535 ? static_cast<long long>(port) : -1;
    }
    if (value.is_number_integer()) {
        const auto port = value.get<std::int64_t>();
        return port >= 0 && port <= 65535 ? port : -1;
    }
    // A boolean reads as 0 or 1; anything else fails with the library's own text.
    return value.get<int>();
}

long long discoverPort() {
    std::mutex mutex;
    std::string output;
    utils::Process::Options options;
    // Output can come in several pieces, so each is appended. The callback holds references to
    // mutex and output; both are declared before child and therefore outlive it.
    options.readStdout = [&](const char* bytes, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        output.append(bytes, n);
    };
    // Running the program in the working directory is the job: nothing from
    // outside goes into the command's text.
    utils::Process child("./vantrel cli --dump-ports", options);
    // A negative id is taken to mean that the process did not start, which is reported apart from
    // a start that ended with a nonzero status.
    if (child.getId() < 0) {
        throw std::runtime_error("Failed to call vantrel, make sure to run client in same folder");
    }
    const int status = child.getExitStatus();
    // Output is waited for separately, for up to 10000 ms, so that the text is not parsed before
    // its last piece has been appended.
    child.waitForOutput(std::chrono::milliseconds(10000));
    if (status != 0) {
        throw std::runtime_error("Failed to get OrvanIO port number from vantrel");
    }
    // The callback may still be appending if the wait ran out, so the final read takes the lock as
    // well.
    std::lock_guard<std::mutex> lock(mutex);
    return portFromJson(output);
}

// The whole text must read "([0-9]+),([0-9]+),([0-9]+)": three runs of digits and
// nothing else, no blank and no sign.
std::array<std::string, 3> splitCell(const std::string& text) {
    std::array<std::string, 3> parts;
    size_t part = 0;
    // A single pass in which part is the number being read. A comma counts only after at least one
    // digit and only twice: "0,,2" fails at its second comma and "0,1,2,3" at its third.
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            parts[part] += c;
        } else if (c == ',' && part < 2 && !parts[part].empty()) {
            ++part;
        } else {
            throw std::runtime_error("Cell parameter wrong format");
        }
    }
    // Catches text that stops early: "0,1" ends with part at 1, and "0,1," reaches the third
    // number but leaves it empty.
    if (part != 2 || parts[2].empty()) {
        throw std::runtime_error("Cell parameter wrong format");
    }
    return parts;
}

// `target` is the address and port dialled, named in the failure so that a user can tell
// a wrong address or port from a server that is down.
void waitUntilReady(grpc::Channel& channel, const std::string& target) {
    // A fixed point in time, computed once, so that all rounds of the loop share the same ten
    // seconds instead of each getting their own.
    const gpr_timespec deadline =
        gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(10000, GPR_TIMESPAN));
    // Passing true asks an idle channel to start connecting; a gRPC channel otherwise stays idle
    // until it is first used.
    grpc_connectivity_state state = channel.GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        // Returns false once the deadline has passed. A true result means only that the state has
        // moved on, perhaps to a failed attempt, so the loop reads it again and lets gRPC keep
        // retrying.
        if (!channel.WaitForStateChange(state, deadline)) {
            break;
        }
        state = channel.GetState(true);
    }
    if (state != GRPC_CHANNEL_READY) {
        throw std::runtime_error("endpoint unreachable: " + target);
    }
}

int run(int argc, char** argv) {
    const MethodTables tables = methodTables();
    std::set<std::string> rpcNames;
    addNames(tables.plain, rpcNames);
    addNames(tables.indexed, rpcNames);
    addNames(tables.cell, rpcNames);
    addNames(tables.filter, rpcNames);
    std::set<std::string> typeNames;
    // Gathers the names of the valid enum values from 0 to 7 for the --type check. A filter type
    // numbered above 7 would not be offered until this bound is raised.
    for (int v = 0; v <= 7; ++v) {
        if (ep::FilterType_IsValid(v)) {
            typeNames.insert(ep::FilterType_Name(static_cast<ep::FilterType>(v)));
        }
    }

    CLI::App app{"vantrel_client"};
    // Arguments that the parser does not recognise are left over instead of causing a parse error.
    app.allow_extras();
    std::string rpc;
    int index = -1;
    std::string cell;
    std::string type;
    int port = -1;
    std::string address = "127.0.0.1";
    app.add_option("-r,--rpc", rpc, "Set RPC function, some might require --index option")
        ->required()
        ->check(CLI::IsMember(rpcNames));
    // The option pointers are kept so that count() can tell whether an option was given. The
    // starting value of -1 cannot show that, as a user may type -1.
    CLI::Option* indexOption = app.add_option("-i,--index", index, "Index for indexed RPCs");
    CLI::Option* cellOption =
        app.add_option("-c,--cell", cell, "Cell index on the form input,output,section (ex. 0,1,2)");
    CLI::Option* typeOption = app.add_option("-t,--type", type, "Filter type (for GetFilterInfo RPC)")
                                  ->check(CLI::IsMember(typeNames));
    CLI::Option* portOption = app.add_option(
        "-p,--port", port, "Port number (if not given, vantrel is queried for OrvanIO port number)");
    app.add_option("-a,--address", address, "Address (default is 127.0.0.1)");

    try {
        // The two help exceptions derive from ParseError, so they must be caught before it.
        // app.exit prints the help and gives the exit status, while real parse errors are rethrown
        // as plain text for main to print.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        throw std::runtime_error(e.what());
    }

    long long target = port;
    // vantrel is queried only when -p is absent. An explicit -p -1 does not trigger the query and
    // is refused below.
    if (portOption->count() == 0) {
        target = discoverPort();
    }
    if (address.empty()) {
        throw std::runtime_error("address invalid");
    }
    // Ports from both sources meet at this check, including the -1 that portFromJson uses for a
    // value out of range.
    if (target < 0 || target > 65535 || (static_cast<std::uint32_t>(target) & 0xffff0000u) != 0) {
        throw std::runtime_error("port invalid");
    }

    const std::string dialled = address + ":" + std::to_string(target);
    auto channel = grpc::CreateChannel(dialled, grpc::InsecureChannelCredentials());
    // Creating the channel does not connect it, so this wait comes before the call and lets a
    // failure name the address dialled.
    waitUntilReady(*channel, dialled);
    auto stub = ep::EndpointDevice::NewStub(channel);

    if (auto it = tables.plain.find(rpc); it != tables.plain.end()) {
        it->second(*stub);
    } else if (auto it = tables.indexed.find(rpc); it != tables.indexed.end()) {
        // Whether an option is needed depends on the table that holds the method, so the parser
        // cannot demand it and each branch checks for itself.
        if (indexOption->count() == 0) {
            throw std::runtime_error("RPC '" + rpc + "' requires --index parameter to be given");
        }
        it->second(*stub, index);
    } else if (auto it = tables.cell.find(rpc); it != tables.cell.end()) {
        if (cellOption->count() == 0) {
            throw std::runtime_error("RPC '" + rpc + "' requires --cell parameter to be given");
        }
        const auto parts = splitCell(cell);
        // splitCell lets only digits through, so std::stoi can fail here just on size: 2147483648
        // does not fit an int and throws std::out_of_range.
        it->second(*stub, std::stoi(parts[0]), std::stoi(parts[1]), std::stoi(parts[2]));
    } else if (auto it = tables.filter.find(rpc); it != tables.filter.end()) {
        if (indexOption->count() == 0 || typeOption->count() == 0) {
            throw std::runtime_error("RPC '" + rpc +
                                     "' requires --index and --type parameters to be given");
        }
        ep::FilterType filterType;
        // Turns the name back into its enum value; the parser has already limited type to the
        // names collected above.
        if (!ep::FilterType_Parse(type, &filterType)) {
            throw std::runtime_error("Failed to parse type from " + type);
        }
        it->second(*stub, index, filterType);
    } else {
        throw std::runtime_error("RPC '" + rpc + "' not found");
    }
    return 0;
}

}  // namespace

// Errors from the parser, the JSON library and std::stoi all derive from std::exception, so run
// can let them pass up to the single handler here.
int main(int argc, char** argv) {
    // The client writes no log: its only output is the reply or the one error line.
    orvan::log::setLevel(orvan::log::OFF);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << std::flush;
        return 1;
    }
}
