// JSON form of the messages as filter.json and the tools write it: the schema's
// field names, enums by name, defaults printed on request, aliases resolved.
#include "golden_slot.h"

#include "oxi/endpoint/speaker_info.pb.h"
#include "oxi/endpoint/utility_messages.pb.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace ep = oxi::endpoint;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::MessageToJsonString;

std::string print(const google::protobuf::Message& m, bool defaults = false) {
    JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.always_print_primitive_fields = defaults;
    std::string out;
    auto status = MessageToJsonString(m, &out, options);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return out;
}

TEST(Json, SlotPrintsWithSchemaFieldNamesAndParsesBack) {
    const ep::FilterSlot slot = prototest::goldenSlot();
    const auto json = nlohmann::json::parse(print(slot));

    const auto& cell = json["sections"]["0"]["rates"]["48000"]["cells"][0];
    EXPECT_EQ(cell["input_idx"], 1);
    EXPECT_EQ(cell["cell_delay"], 5);
    EXPECT_FALSE(cell.contains("inputIdx"));
    EXPECT_EQ(json["sections"]["0"]["filter_type"], "IIR_FILTER");
    EXPECT_EQ(json["sections"]["0"]["disposition"], "SECTION_DISPOSITION_BASS_MANAGEMENT");
    EXPECT_EQ(json["sections"]["1"]["rates"]["48000"]["cells"][0]["parametric_iir"]["biquads"][0]
                  ["type"],
              "PeakNotch");
    EXPECT_EQ(json["sections"]["1"]["rates"]["48000"]["cells"][0]["parametric_iir"]["biquads"][0]
                  ["Q"],
              0.75);
    EXPECT_EQ(json["info"]["slot_metadata"]["extra"]["author"], "lab");
    EXPECT_EQ(json["info"]["filter_type_name"], "FIIR");
    EXPECT_EQ(json["common"][1]["resample"]["type"], "RESAMPLE_TYPE_IIR");
    EXPECT_EQ(json["design_info"]["2"]["filter_design_delay_ms"], 1.5);

    ep::FilterSlot parsed;
    auto status = JsonStringToMessage(print(slot), &parsed);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, slot));
}

TEST(Json, DefaultsPrintWhenAsked) {
    EXPECT_EQ(nlohmann::json::parse(print(ep::Index(), true)), nlohmann::json({{"i", 0}}));
    const auto info = nlohmann::json::parse(print(ep::FilterInfoQuery(), true));
    EXPECT_EQ(info["type"], "FIR_FILTER");
    EXPECT_EQ(info["variant"], 0);
    EXPECT_EQ(nlohmann::json::parse(print(ep::Void(), true)), nlohmann::json::object());
}

TEST(Json, CamelCaseFieldNamesStayAsDeclared) {
    ep::FilterInfo info;
    info.mutable_delaygain()->set_max_delay(10);
    EXPECT_EQ(nlohmann::json::parse(print(info)), nlohmann::json::parse(R"({"delayGain":{"max_delay":10}})"));
    ep::SpeakerInfo speaker;
    speaker.set_cutofflow(40);
    speaker.set_cutoffhigh(200);
    const auto json = nlohmann::json::parse(print(speaker));
    EXPECT_EQ(json["cutoffLow"], 40);
    EXPECT_EQ(json["cutoffHigh"], 200);
}

TEST(Json, BadInputIsRefusedWithTheParsersMessage) {
    struct Row {
        const char* json;
        const char* mention;
    };
    const Row rows[] = {
        {R"({"sections":{"0":{"filter_type":"NOT_A_FILTER"}}})", "NOT_A_FILTER"},
        {R"({"info":{"slot_index":"three"}})", "three"},
        {R"({"info":{"slot_index":1.5}})", "1.5"},
        {R"({"info":{"name":5}})", "name"},
        {R"({"gain_delay":[{"input_idx":true}]})", "input_idx"},
        {R"({"sections":{"x":{}}})", "x"},
        {R"({"no_such_field":1})", "no_such_field"},
        {R"({"info":)", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        ep::FilterSlot slot;
        auto status = JsonStringToMessage(row.json, &slot);
        ASSERT_FALSE(status.ok());
        EXPECT_FALSE(std::string(status.message()).empty());
        EXPECT_NE(std::string(status.message()).find(row.mention), std::string::npos)
            << status.message();
    }
}

TEST(Json, AliasedSpeakerTypesPrintTheFirstNameAndParseEither) {
    struct Row {
        const char* name;
        ep::SpeakerType value;
        const char* printed;
    };
    const Row rows[] = {
        {"LARGE_SPEAKER", ep::LARGE_SPEAKER, "LARGE_SPEAKER"},
        {"FULLRANGE_SPEAKER", ep::FULLRANGE_SPEAKER, "LARGE_SPEAKER"},
        {"SMALL_SPEAKER", ep::SMALL_SPEAKER, "SMALL_SPEAKER"},
        {"BASS_MANAGED_SPEAKER", ep::BASS_MANAGED_SPEAKER, "SMALL_SPEAKER"},
        {"DOLBY_ATMOS_SPEAKER", ep::DOLBY_ATMOS_SPEAKER, "DOLBY_ATMOS_SPEAKER"},
        {"TWEETER_SPEAKER", ep::TWEETER_SPEAKER, "TWEETER_SPEAKER"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ep::SpeakerInfo speaker;
        auto status = JsonStringToMessage(std::string(R"({"type":")") + row.name + "\"}", &speaker);
        ASSERT_TRUE(status.ok()) << status.ToString();
        EXPECT_EQ(speaker.type(), row.value);
        EXPECT_EQ(nlohmann::json::parse(print(speaker))["type"], row.printed);
    }
    EXPECT_EQ(ep::FULLRANGE_SPEAKER, ep::LARGE_SPEAKER);
    EXPECT_EQ(ep::BASS_MANAGED_SPEAKER, ep::SMALL_SPEAKER);
    EXPECT_EQ(ep::DOLBY_ATMOS_SPEAKER, 101);
}

}  // namespace
