// vantrel_client end to end against the stand-in endpoint server: the requests
// each method sends, the JSON it prints, port discovery, the order of the
// checks and how every failure is reported.
#include "ClientHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clienttest::Result;
using clienttest::runClient;
using clienttest::StandInServer;
using nlohmann::json;

class EndpointClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new StandInServer();
        // Errors are keyed by method name. The empty message for SetActiveSlot covers a failure
        // that has no text to print.
        failing_ = new StandInServer(json{
            {"errors",
             {{"GetSlotInfo", {{"code", "NOT_FOUND"}, {"message", "slot 4 not found"}}},
              {"SetActiveSlot", {{"code", "INTERNAL"}, {"message", ""}}}}}});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete failing_;
        // GoogleTest can set the suite up again under --gtest_repeat, so no pointer to a destroyed
        // server is kept between rounds.
        server_ = failing_ = nullptr;
    }

    // Takes args by value so the port can be appended without changing the caller's table row.
    Result call(std::vector<std::string> args, const StandInServer& server) {
        args.push_back("-p");
        args.push_back(std::to_string(server.port()));
        return runClient(args, cwd_.path());
    }
    Result call(std::vector<std::string> args) { return call(std::move(args), *server_); }

    // An empty log gives a null JSON value, which fails the caller's comparison; back() on an
    // empty vector would be undefined.
    static json lastRequest(const StandInServer& server) {
        auto all = server.requests();
        return all.empty() ? json() : all.back();
    }

    static StandInServer* server_;
    static StandInServer* failing_;
    testsupport::TempDir cwd_;
};

StandInServer* EndpointClient::server_ = nullptr;
StandInServer* EndpointClient::failing_ = nullptr;

// Compares both streams whole, so an extra line or a prefix fails too; an empty err means the
// client prints just a newline. The checks don't stop the test, so a table loop goes on to its
// next row, and the caller's SCOPED_TRACE tells which row failed.
void expectFailure(const Result& r, const std::string& err) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err + "\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(EndpointClient, GivenPortCallsWithoutDiscoveryAndPrintsIndentedJson) {
    // Port 0 passes the client's range check, so without this the run would sit through the
    // readiness wait before failing.
    ASSERT_GT(server_->port(), 0);
    // A ./vantrel that leaves a mark shows whether discovery ran.
    clienttest::writeVantrel(cwd_.path(), "touch ran; exit 3");
    Result r = call({"-r", "GetActiveSlot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Indented by the printer, then the newline of its own.
    EXPECT_EQ(r.out.rfind("{\n \"i\": 0\n}\n", 0), 0u) << r.out;
    // Stops here on empty output, since back() and parse() below need text.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(json::parse(r.out), json({{"i", 0}}));
    // The script would touch the file in the client's working directory, so its absence shows that
    // -p kept ./vantrel from being started.
    EXPECT_FALSE(fs::exists(cwd_.path() / "ran"));
    // A method without parameters is logged with an empty object as its request, not null.
    EXPECT_EQ(lastRequest(*server_), json({{"method", "GetActiveSlot"}, {"request", json::object()}}));
}

TEST_F(EndpointClient, EachMethodSendsTheRequestItsTableGives) {
    struct Row {
        std::vector<std::string> args;
        json request;
    };
    const json none = json::object();
    // The key that carries -i depends on the method: GetSlotInfo sends {"i": 6}, GetIIRInfo {"v":
    // 8} and GetFilterInfo uses "variant". GetActiveSlot with -i 5 shows that an option the method
    // doesn't use is dropped, index 0 that zero counts as given, and -1 that a negative index is
    // passed on unchanged.
    const std::vector<Row> rows = {
        {{"-r", "GetDeviceInfo"}, none},
        {{"-r", "GetStreamingInfo"}, none},
        {{"-r", "GetStimuliInfo"}, none},
        {{"-r", "GetSpeakerGainInfo"}, none},
        {{"-r", "GetMicGainInfo"}, none},
        {{"-r", "GetStimuliGainInfo"}, none},
        {{"-r", "GetActiveSlot", "-i", "5"}, none},
        {{"-r", "GetMicInfo", "-i", "0"}, {{"i", 0}}},
        {{"-r", "GetSpeakerInfo", "-i", "1"}, {{"i", 1}}},
        {{"-r", "GetPeriodicSweepInfo", "-i", "2"}, {{"v", 2}}},
        {{"-r", "GetPinkNoiseInfo", "-i", "3"}, {{"v", 3}}},
        {{"-r", "GetMLSInfo", "-i", "4"}, {{"v", 4}}},
        {{"-r", "GetLogSweepInfo", "-i", "5"}, {{"v", 5}}},
        {{"-r", "GetSlotInfo", "-i", "6"}, {{"i", 6}}},
        {{"-r", "GetFilterInputInfo", "-i", "7"}, {{"i", 7}}},
        {{"-r", "GetIIRInfo", "-i", "8"}, {{"v", 8}}},
        {{"-r", "GetFIIRInfo", "-i", "9"}, {{"v", 9}}},
        {{"-r", "GetFIRInfo", "-i", "10"}, {{"v", 10}}},
        {{"-r", "GetDRFIRInfo", "-i", "11"}, {{"v", 11}}},
        {{"-r", "GetDelayGainInfo", "-i", "-1"}, {{"v", -1}}},
        {{"-r", "SetActiveSlot", "-i", "2"}, {{"i", 2}}},
        {{"-r", "DeleteSlot", "-i", "4"}, {{"i", 4}}},
        {{"-r", "GetCellInfo", "-c", "0,1,2"}, {{"input_idx", 0}, {"output_idx", 1}, {"section_idx", 2}}},
        {{"-r", "GetFilterInfo", "-i", "2", "-t", "IIR_FILTER"}, {{"variant", 2}, {"type", "IIR_FILTER"}}},
    };
    for (const Row& row : rows) {
        // Rows start with -r, so args[1] is the method name, used here and in the expected log
        // entry.
        SCOPED_TRACE(row.args[1]);
        Result r = call(row.args);
        // A failed run ends the whole test, because its output could not be parsed below.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_TRUE(json::parse(r.out).is_object());
        EXPECT_EQ(lastRequest(*server_), json({{"method", row.args[1]}, {"request", row.request}}));
    }
}

TEST_F(EndpointClient, RepliesPrintDefaultsEnumNamesAndSchemaFieldNames) {
    struct Row {
        std::vector<std::string> args;
        json reply;
    };
    // Zero, false and empty fields are expected in the output, such as "samplerate": 0, and an
    // enum's default appears by name, as CHANNEL_TYPE_DEFAULT does. Field names keep their mixed
    // spelling, cutoffLow beside group_id, and integer map keys become strings such as "0".
    // DeleteSlot must still print {} rather than nothing.
    const std::vector<Row> rows = {
        {{"-r", "DeleteSlot", "-i", "4"}, json::object()},
        {{"-r", "GetFilterInfo", "-i", "0", "-t", "FIR_FILTER"}, json::object()},
        {{"-r", "GetCellInfo", "-c", "1,1,0"}, {{"filter_type", "FIR_FILTER"}, {"filter_variants", json::array()}}},
        {{"-r", "GetLogSweepInfo", "-i", "0"},
         {{"variant", 0}, {"samplerate", 0}, {"start_freq", 0}, {"end_freq", 0}, {"length", 0},
          {"silence", 0}, {"num_periods", 0}, {"fade_out_tail_hz", 0}}},
        {{"-r", "GetFilterInputInfo", "-i", "0"},
         {{"channel_index", 0}, {"name", ""}, {"type", "CHANNEL_TYPE_DEFAULT"}}},
        {{"-r", "GetSpeakerInfo", "-i", "0"},
         {{"name", "front left"}, {"type", "LARGE_SPEAKER"}, {"group_id", 0}, {"pos_x", 0}, {"pos_y", 0},
          {"pos_z", 0}, {"rot_x", 0}, {"rot_y", 0}, {"rot_z", 0}, {"key_values", {{"room", "lab"}}},
          {"cutoffLow", 40}, {"cutoffHigh", 0}, {"associated_input", {{"i", 2}}},
          {"label", "SPKR_FRONT_LEFT"}, {"exclude_from_support", false},
          {"overlapping_speaker_indices", {1, 3}}}},
        {{"-r", "GetDeviceInfo"},
         {{"manufacturer", "Stand-in"},
          {"name", "bench"},
          {"model_name", "S1"},
          {"unique_device_identifier", "00000000-0000-0000-0000-000000000001"},
          {"num_speakers", 2},
          {"num_mics", 1},
          {"num_filter_slots", 8},
          {"system_name", "sim"},
          {"versions",
           {{{"name", "dsp"},
             {"version_string", "1.2.3"},
             {"semver", {{"major_version", 1}, {"minor_version", 2}, {"patch_version", 3}}},
             {"scm_version", "abc"},
             {"extra", {{"build", "7"}}}}}},
          {"speaker_alignment_info",
           {{"gain_max_db", 6}, {"gain_min_db", 0}, {"gain_step_db", 0}, {"gain_is_analog", true},
            {"delay_max_ms", 0}, {"delay_step_ms", 0}}},
          {"speaker_limitations",
           {{"phase_correction_disabled", {{"speaker_indices", {0, 1}}}},
            {"colocation_groups",
             {{{"speaker_roles", {{"0", "TIMING_REFERENCE"}, {"1", "NON_TIMING_REFERENCE"}}}}}}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1]);
        Result r = call(row.args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing parsed values ignores key order and spacing, and 40 equals 40.0, but a missing
        // or additional field fails.
        EXPECT_EQ(json::parse(r.out), row.reply) << r.out;
    }
}

TEST_F(EndpointClient, MissingOrMalformedArgumentsAreReportedAfterTheChannelIsReady) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // An option of the wrong kind doesn't stand in for the required one. An empty -c counts as
    // given, so it is a format error and not a missing parameter. 99999999999 passes the format
    // check but exceeds the int maximum of 2147483647, so the text is that of the std::stoi
    // exception.
    const std::vector<Row> rows = {
        {{"-r", "GetMicInfo"}, "RPC 'GetMicInfo' requires --index parameter to be given"},
        {{"-r", "DeleteSlot", "-c", "0,1,2"}, "RPC 'DeleteSlot' requires --index parameter to be given"},
        {{"-r", "GetCellInfo", "-i", "1"}, "RPC 'GetCellInfo' requires --cell parameter to be given"},
        {{"-r", "GetFilterInfo", "-t", "IIR_FILTER"},
         "RPC 'GetFilterInfo' requires --index and --type parameters to be given"},
        {{"-r", "GetFilterInfo", "-i", "2"},
         "RPC 'GetFilterInfo' requires --index and --type parameters to be given"},
        {{"-r", "GetCellInfo", "-c", "0,1"}, "Cell parameter wrong format"},
        {{"-r", "GetCellInfo", "-c", "0, 1, 2"}, "Cell parameter wrong format"},
        {{"-r", "GetCellInfo", "-c", "-1,0,0"}, "Cell parameter wrong format"},
        {{"-r", "GetCellInfo", "-c", "0,1,2,"}, "Cell parameter wrong format"},
        {{"-r", "GetCellInfo", "-c", ",0,1"}, "Cell parameter wrong format"},
        {{"-r", "GetCellInfo", "-c", ""}, "Cell parameter wrong format"},
        {{"-r", "GetCellInfo", "-c", "99999999999,0,0"}, "stoi"},
    };
    // The log already holds requests from earlier tests, so only an unchanged count shows that no
    // refused row reached the server.
    const size_t before = server_->requests().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err + " / " + row.args.back());
        expectFailure(call(row.args), row.err);
    }
    EXPECT_EQ(server_->requests().size(), before);
    // The port check comes first.
    expectFailure(runClient({"-r", "GetMicInfo", "-p", "65536"}, cwd_.path()), "port invalid");
}

TEST_F(EndpointClient, PortsOutsideTheRangeAreRefused) {
    // Cut to 16 bits, these would turn into ports that look valid: 65536 and -65536 into 0, -1 and
    // 2147483647 into 65535. The check therefore has to see the full value.
    for (const char* port : {"65536", "-1", "-65536", "2147483647"}) {
        SCOPED_TRACE(port);
        expectFailure(runClient({"-r", "GetActiveSlot", "-p", port}, cwd_.path()), "port invalid");
    }
}

TEST_F(EndpointClient, ServerStatusesPrintTheirMessageAlone) {
    // The exact match also rules out the code name NOT_FOUND or the method name in the text.
    expectFailure(call({"-r", "GetSlotInfo", "-i", "4"}, *failing_), "slot 4 not found");
    expectFailure(call({"-r", "SetActiveSlot", "-i", "1"}, *failing_), "");
    // The logged request shows that the failure came back from the server and was not a refusal by
    // the client itself.
    EXPECT_EQ(lastRequest(*failing_), json({{"method", "SetActiveSlot"}, {"request", {{"i", 1}}}}));
}

TEST_F(EndpointClient, CommandLineErrorsPrintTheParsersMessageAndExitOne) {
    struct Row {
        std::vector<std::string> args;
        std::string contains;
    };
    // Most rows give -p 1 so that only the tested mistake is left to report. GetDeviceinfo shows
    // that method names are case-sensitive. The texts are fragments, because the full wording
    // belongs to the parser.
    const std::vector<Row> rows = {
        {{}, "--rpc is required"},
        {{"-p", "1"}, "--rpc is required"},
        {{"-r", "GetDeviceinfo", "-p", "1"}, "not in"},
        {{"-r", "SetSpeakerGain", "-p", "1"}, "not in"},
        {{"-r", "GetFilterInfo", "-t", "FIR", "-i", "1", "-p", "1"}, "not in"},
        {{"-r", "GetMicInfo", "-i", "x", "-p", "1"}, "--index"},
        {{"-r", "GetMicInfo", "-i", "1", "-p", "port"}, "--port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.contains);
        Result r = runClient(row.args, cwd_.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(row.contains), std::string::npos) << r.err;
        // The first newline must also be the last character, which keeps the error to one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Help works without the otherwise required --rpc and goes to standard output with status 0.
    Result help = runClient({"-h"}, cwd_.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("vantrel_client"), std::string::npos);
    EXPECT_NE(help.out.find("Cell index on the form input,output,section (ex. 0,1,2)"), std::string::npos);
}

TEST_F(EndpointClient, ExtraWordsAreIgnored) {
    // call() puts -p after the stray words, so this also shows that options behind them are still
    // read.
    Result r = call({"-r", "GetActiveSlot", "extra", "words"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json({{"i", 0}}));
}

TEST_F(EndpointClient, DiscoveryReadsThePortFromVantrel) {
    clienttest::installVantrel(cwd_.path());
    Result r = runClient({"-r", "GetActiveSlot"}, cwd_.path(), server_->portFile());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json({{"i", 0}}));

    // A fraction is cut toward zero.
    const std::string port = std::to_string(server_->port());
    // With port 40000 the script prints 40000.9, and rounding up would dial 40001, where this
    // server isn't listening.
    clienttest::writeVantrel(cwd_.path(), "echo '{\"orvanio\": " + port + ".9}'");
    r = runClient({"-r", "GetActiveSlot"}, cwd_.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(EndpointClient, DiscoveryFailuresUseTheirOwnTexts) {
    struct Row {
        const char* body;  // empty: no ./vantrel at all
        std::string err;
    };
    // The exit 3 row prints usable JSON, so the script's status must count as well as its output.
    // -4294917245 is -2^32 + 50051 and would also narrow to 50051. 1e300 fits no integer type, so
    // it has to be checked as a floating-point number.
    const Row rows[] = {
        {"", "Failed to get OrvanIO port number from vantrel"},
        {"echo '{\"orvanio\": 1}'; exit 3", "Failed to get OrvanIO port number from vantrel"},
        {"echo 'not json'", "[json.exception.parse_error.101]"},
        {"echo '[1]'", "[json.exception.type_error.305]"},
        {"echo '{\"other\":1}'", "[json.exception.type_error.302] type must be number, but is null"},
        {"echo '{\"orvanio\": \"50051\"}'", "[json.exception.type_error.302] type must be number, but is string"},
        // Range-checked before narrowing: 2^32 + 50051 must not become 50051.
        {"echo '{\"orvanio\": 4295017347}'", "port invalid"},
        {"echo '{\"orvanio\": -4294917245}'", "port invalid"},
        {"echo '{\"orvanio\": 65536}'", "port invalid"},
        {"echo '{\"orvanio\": -1}'", "port invalid"},
        {"echo '{\"orvanio\": 1e300}'", "port invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // A new directory for each row keeps an earlier script from serving the row that needs
        // none.
        testsupport::TempDir dir;
        if (*row.body) {
            clienttest::writeVantrel(dir.path(), row.body);
        }
        Result r = runClient({"-r", "GetActiveSlot"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The last line is the client's; the shell may have spoken before it.
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.back(), '\n');
        // Starts the search before the final newline. For "sh: x\nport invalid\n", 19 characters,
        // it begins at 17 and finds the newline at 5, so the last line starts at 6. With a single
        // line nothing is found and the text is taken from 0.
        const auto lineStart = r.err.rfind('\n', r.err.size() - 2);
        const std::string last = r.err.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
        EXPECT_EQ(last.rfind(row.err, 0), 0u) << r.err;
        // Texts starting with '[' come from the JSON library and are matched by their beginning
        // only; the client's own must match in full.
        if (row.err[0] != '[') {
            EXPECT_EQ(last, row.err + "\n");
        }
    }
}

TEST_F(EndpointClient, EmptyAddressIsRefusedAfterDiscovery) {
    // Port 1 is in range, which leaves the empty address as the only thing to refuse, and the mark
    // shows that discovery ran first.
    clienttest::writeVantrel(cwd_.path(), "touch ran; echo '{\"orvanio\": 1}'");
    expectFailure(runClient({"-r", "GetActiveSlot", "-a", ""}, cwd_.path()), "address invalid");
    EXPECT_TRUE(fs::exists(cwd_.path() / "ran"));
    // The address is checked before the port.
    expectFailure(runClient({"-r", "GetActiveSlot", "-a", "", "-p", "70000"}, cwd_.path()),
                  "address invalid");
}

}  // namespace
