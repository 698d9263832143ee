// JSON form of the messages as filter.json and the tools write it: the schema's
// field names, enums by name, defaults printed on request, aliases resolved.
#include "golden_slot.h"

#include "oxi/endpoint/json_stream.h"
#include "oxi/endpoint/section_info.pb.h"
#include "oxi/endpoint/speaker_info.pb.h"
#include "oxi/endpoint/utility_messages.pb.h"
#include "oxi/endpoint/wire.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace ep = oxi::endpoint;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::MessageToJsonString;

// Keeps declared field names such as input_idx, where the printer would otherwise write inputIdx.
// With defaults set, primitive fields at their default value are printed too. A failed conversion
// is recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
// caller then goes on with whatever text there is.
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
    // The text is parsed again so that the checks look at structure and not at spacing or key
    // order. Integer map keys become strings, since JSON object keys can be nothing else, hence
    // "0" and "48000" below.
    const auto json = nlohmann::json::parse(print(slot));

    const auto& cell = json["sections"]["0"]["rates"]["48000"]["cells"][0];
    EXPECT_EQ(cell["input_idx"], 1);
    EXPECT_EQ(cell["cell_delay"], 5);
    // Would fail if print() stopped preserving the schema's names.
    EXPECT_FALSE(cell.contains("inputIdx"));
    EXPECT_EQ(json["sections"]["0"]["filter_type"], "IIR_FILTER");
    EXPECT_EQ(json["sections"]["0"]["disposition"], "SECTION_DISPOSITION_BASS_MANAGEMENT");
    EXPECT_EQ(json["sections"]["1"]["rates"]["48000"]["cells"][0]["parametric_iir"]["biquads"][0]
                  ["type"],
              "PeakNotch");
    // Exact comparison works because 0.75 has an exact float and double form; a value such as 0.1
    // would not compare equal so simply.
    EXPECT_EQ(json["sections"]["1"]["rates"]["48000"]["cells"][0]["parametric_iir"]["biquads"][0]
                  ["Q"],
              0.75);
    EXPECT_EQ(json["info"]["slot_metadata"]["extra"]["author"], "lab");
    EXPECT_EQ(json["info"]["filter_type_name"], "FIIR");
    EXPECT_EQ(json["common"][1]["resample"]["type"], "RESAMPLE_TYPE_IIR");
    EXPECT_EQ(json["design_info"]["2"]["filter_design_delay_ms"], 1.5);

    // The round trip compares whole messages, so it also covers the fields not picked out above.
    ep::FilterSlot parsed;
    auto status = JsonStringToMessage(print(slot), &parsed);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, slot));
}

TEST(Json, DefaultsPrintWhenAsked) {
    // The nested braces make nlohmann build an object with the key "i", not an array. Without the
    // defaults flag the zero would be left out of the text.
    EXPECT_EQ(nlohmann::json::parse(print(ep::Index(), true)), nlohmann::json({{"i", 0}}));
    const auto info = nlohmann::json::parse(print(ep::FilterInfoQuery(), true));
    EXPECT_EQ(info["type"], "FIR_FILTER");
    EXPECT_EQ(info["variant"], 0);
    EXPECT_EQ(nlohmann::json::parse(print(ep::Void(), true)), nlohmann::json::object());
}

TEST(Json, CamelCaseFieldNamesStayAsDeclared) {
    ep::FilterInfo info;
    // The C++ accessor is all lower case whatever the schema's spelling, so delayGain is reached
    // through mutable_delaygain() and cutoffLow through set_cutofflow(). The printed text must
    // still carry the capitals.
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
    // Pairs an input with a piece of text that the error message must contain, so that a refusal
    // also points at what was wrong.
    struct Row {
        const char* json;
        const char* mention;
    };
    // The rows cover an unknown enum name, a word and a fraction for an integer, a number for a
    // string, a bool for an integer, a map key that is no number, an unknown field and text that
    // breaks off. The last has an empty mention, which is found in any message.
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
        // ASSERT leaves the whole test, so rows after an accepted bad input do not run; the trace
        // names the row.
        ASSERT_FALSE(status.ok());
        // Checked on its own because the empty mention of the last row would be found even in an
        // empty message.
        EXPECT_FALSE(std::string(status.message()).empty());
        EXPECT_NE(std::string(status.message()).find(row.mention), std::string::npos)
            << status.message();
    }
}

// Two names can share one enum number, and the message stores just the number. Which name was
// parsed is therefore lost, and FULLRANGE_SPEAKER comes back as LARGE_SPEAKER.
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
    // Pins the shared numbers that the table relies on.
    EXPECT_EQ(ep::FULLRANGE_SPEAKER, ep::LARGE_SPEAKER);
    EXPECT_EQ(ep::BASS_MANAGED_SPEAKER, ep::SMALL_SPEAKER);
    EXPECT_EQ(ep::DOLBY_ATMOS_SPEAKER, 101);
}

// The printer's text of the deterministic wire form: what filter.json held when the
// store printed it whole (with map entries in key order).
std::string printerText(const google::protobuf::Message& m, bool indented) {
    // Built on the first call and reused by later ones. Its URL prefix must equal the one in the
    // type URL below, or the type is not found.
    static const std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
        google::protobuf::util::NewTypeResolverForDescriptorPool("type.googleapis.com",
                                                                 google::protobuf::DescriptorPool::generated_pool()));
    std::string out;
    // The printer works from serialized bytes here, not from the message as in print(). Map
    // entries then come out in the order of the bytes; a map's own iteration order is unspecified
    // and would make a byte comparison unreliable.
    auto status = google::protobuf::util::BinaryToJsonString(
        resolver.get(), "type.googleapis.com/" + m.GetDescriptor()->full_name(), oxi::endpoint::wire::serialize(m),
        &out, oxi::endpoint::wire::jsonOptions(indented));
    EXPECT_TRUE(status.ok()) << status.ToString();
    return out;
}

// Goes through the detail function because it takes the size threshold as an argument, which lets
// a test steer between walking a message and printing it whole.
std::string streamed(const google::protobuf::Message& m, bool indented, size_t wholeBelow) {
    std::ostringstream out;
    oxi::endpoint::wire::detail::writeJson(m, out, indented, wholeBelow);
    return out.str();
}

// Values at the edges of every field kind, in a slot that also holds the golden one's.
ep::FilterSlot edgeSlot() {
    ep::FilterSlot slot = prototest::goldenSlot();
    ep::SlotInfo* info = slot.mutable_info();
    // Escapes: quotes, backslash, controls, HTML, non-ASCII of every length, the line
    // separators and invisible characters the printer writes as \u escapes.
    info->set_name(std::string("Wohnzimmer \"gro\xc3\x9f\" \\ \t\n\r\x01\x1f\x7f <b>&amp;</b> ") +
                   "\xe2\x80\xa8\xe2\x80\xa9\xc2\xad\xef\xbb\xbf\xe2\x80\x8b \xe6\xb8\xac\xe5\xae\x9a \xf0\x9f\x94\x8a");
    info->set_filter_type_name("");
    // The JSON mapping writes 64-bit integers as quoted strings, unlike 32-bit ones, so the
    // extremes of both signed and unsigned are tried.
    info->set_creation_time(std::numeric_limits<int64_t>::min());
    info->mutable_unique_id()->set_low(std::numeric_limits<uint64_t>::max());
    info->mutable_unique_id()->set_high(0);
    info->set_slot_index(-1);
    // Appended after the golden 2 and 4. The 0 that follows must still be printed, because list
    // elements are not dropped for having a default value.
    info->add_sub_sampling_factor(std::numeric_limits<int32_t>::min());
    info->add_sub_sampling_factor(0);
    // Inserted out of order: by bytes, "A" comes before the golden "author", "z" after it, and the
    // key starting with 0xc3 last.
    auto& extra = *info->mutable_slot_metadata()->mutable_extra();
    extra["z"] = "last";
    extra[""] = "empty key";
    extra["\xc3\xa4"] = "\"";
    extra["A"] = "";
    // Sections: a negative key, an empty one and one whose enums hold unnamed numbers.
    (*slot.mutable_sections())[-3];
    // As a number this key follows the golden sections 0 to 6; sorted as text it would land
    // between 1 and 2, so it shows up a writer that orders keys as strings.
    ep::FilterSection& odd = (*slot.mutable_sections())[100000];
    odd.set_filter_type(static_cast<ep::FilterType>(77));
    odd.set_disposition(static_cast<ep::SectionDisposition>(-2));
    // Calling the mutable accessor is enough to make the submessage present, although nothing is
    // put in it.
    odd.mutable_channel_names();
    ep::FilterCell* cell = (*odd.mutable_rates())[192000].add_cells();
    cell->set_input_idx(1);
    cell->set_output_idx(0);
    cell->set_cell_delay(-48);
    ep::FIR* fir = cell->mutable_fir();
    // Includes negative zero, whose sign must survive, fractions that need many digits, and the
    // smallest and largest magnitudes. 16777217 is 2^24 + 1, which a float cannot hold, so it is
    // stored as 16777216. NaN and the infinities have no JSON number form and are written as
    // strings.
    const float taps[] = {0.0f,
                          -0.0f,
                          -1.0f,
                          1.0f / 3.0f,
                          0.1f,
                          1e-45f,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::epsilon(),
                          16777217.0f,
                          123456.789f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
    for (float t : taps) {
        fir->add_fir_taps(t);
    }
    // An empty FIR (no info, no taps) and a biquad of default values.
    (*odd.mutable_rates())[96000].add_cells()->mutable_fir();
    (*odd.mutable_rates())[96000].add_cells()->mutable_iir()->add_biquads();
    // Each add_cells() call appends, so this is the third cell at rate 96000, after the empty FIR
    // and the default biquad.
    ep::ParametricBiquad* b = (*odd.mutable_rates())[96000].add_cells()->mutable_parametric_iir()->add_biquads();
    b->set_type(static_cast<ep::BiquadType>(12));
    b->set_gain(std::numeric_limits<float>::quiet_NaN());
    b->set_q(-std::numeric_limits<float>::infinity());
    // Negative zero compares equal to zero but has different bits, so it separates a default check
    // by value from one by bits.
    slot.add_gain_delay()->set_gain_db(-0.0f);
    slot.add_crossover_info()->set_frequency(1e30f);
    (*slot.mutable_design_info())[-1].set_filter_design_delay_ms(-1e-30f);
    return slot;
}

// A correction filter as users store them: a linear-phase FIR (its energy in the middle)
// at 96 kHz in a 2x2 matrix with cross cells, beyond the size printed whole.
ep::FilterSlot correctionSlot() {
    ep::FilterSlot slot;
    slot.mutable_info()->set_name("Room");
    ep::FilterSection& section = (*slot.mutable_sections())[1];
    section.set_filter_type(ep::FIR_FILTER);
    section.set_num_inputs(2);
    section.set_num_outputs(2);
    // The fixed seed makes the taps repeat from run to run with the same library. Other libraries
    // may draw other noise, which does no harm, as both texts compared come from one message.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1e-3f);
    // Two rates with four cells each and 6000 taps per cell make 48000 taps, or 192000 bytes of
    // floats. The higher rate goes in first, so insertion order is again not key order.
    for (int rate : {96000, 48000}) {
        for (int in = 0; in < 2; ++in) {
            for (int out = 0; out < 2; ++out) {
                ep::FilterCell* cell = (*section.mutable_rates())[rate].add_cells();
                cell->set_input_idx(in);
                cell->set_output_idx(out);
                ep::FIR* fir = cell->mutable_fir();
                fir->mutable_info()->set_samplerate(static_cast<float>(rate));
                fir->mutable_info()->set_num_fir_taps(6000);
                for (int t = 0; t < 6000; ++t) {
                    const float x = static_cast<float>(t - 3000) * 0.01f;
                    // At t = 3000 x is 0 and sin(x) / x would be NaN, so the centre tap is given
                    // as 1. One step away x is 0.01 and the tap is about 0.1, before noise, fading
                    // towards both ends.
                    fir->add_fir_taps((t == 3000 ? 1.0f : std::sin(x) / x * 0.1f) + noise(random));
                }
            }
        }
    }
    section.mutable_channel_names()->add_inputs("L");
    section.mutable_channel_names()->add_inputs("R");
    slot.add_gain_delay()->set_delay_ms(62.5f);
    return slot;
}

// The streamed text is the printer's, byte for byte, whether the writer walks a part or
// has the printer print it, indented or on one line, and for other messages than slots.
TEST(JsonStream, WritesThePrintersTextByteForByte) {
    ep::SpeakerInfo aliased;
    aliased.set_type(ep::FULLRANGE_SPEAKER);
    ep::SectionInfo wrapped;  // a well-known wrapper inside, and a map of numbers
    // A wrapper holding 0 is present, unlike an unset one, so it must appear in the text as a
    // plain 0.
    wrapped.mutable_max_cross_terms()->set_value(0);
    wrapped.add_subsection_infos()->mutable_max_cross_terms()->set_value(-4);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    (*wrapped.mutable_max_cells_for_variant())[9] = 1;
    (*wrapped.mutable_max_cells_for_variant())[-9] = 2;
#pragma GCC diagnostic pop
    // Holds the base class by pointer because the rows mix message types.
    struct Row {
        const char* name;
        std::shared_ptr<google::protobuf::Message> message;
    };
    const Row rows[] = {
        {"empty slot", std::make_shared<ep::FilterSlot>()},
        {"golden slot", std::make_shared<ep::FilterSlot>(prototest::goldenSlot())},
        {"edge values", std::make_shared<ep::FilterSlot>(edgeSlot())},
        {"correction filter", std::make_shared<ep::FilterSlot>(correctionSlot())},
        {"aliased enum", std::make_shared<ep::SpeakerInfo>(aliased)},
        {"wrappers and a number map", std::make_shared<ep::SectionInfo>(wrapped)},
    };
    for (const Row& row : rows) {
        for (bool indented : {true, false}) {
            // The expected text depends on the indentation but not on the threshold, so one copy
            // serves the three sizes and the public call.
            const std::string expected = printerText(*row.message, indented);
            // Nothing is smaller than 0, so that threshold leaves no part to be printed whole; 64
            // mixes both ways within one message; 2^30 is above the size of every message in the
            // table.
            for (size_t wholeBelow : {size_t{0}, size_t{64}, size_t{1} << 30}) {
                SCOPED_TRACE(std::string(row.name) + (indented ? ", indented" : ", one line") +
                             ", printed whole below " + std::to_string(wholeBelow));
                EXPECT_EQ(streamed(*row.message, indented, wholeBelow), expected);
            }
            std::ostringstream out;
            // The public function takes no threshold and so runs with its own. The trace above has
            // gone out of scope here, which is why the row name is added by hand.
            oxi::endpoint::wire::writeJson(*row.message, out, indented);
            EXPECT_EQ(out.str(), expected) << row.name;
        }
    }
}

// Strings and map keys of random code points from every plane (seeded, printed).
TEST(JsonStream, EscapesRandomStringsAsThePrinterDoes) {
    // Drawn anew for each run, so repeated runs try different strings. A failure prints the seed;
    // putting that number here replays the case in the same build.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Appends one code point as UTF-8, one to four bytes by range. U+20AC takes the three-byte
    // branch: 0xe0 | 2, 0x80 | 0x02, 0x80 | 0x2c, giving e2 82 ac.
    auto utf8 = [](uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    };
    // Exclusive upper bounds, one picked at random before the code point. A single draw over the
    // full range would hit ASCII about once in 8700 tries, and the characters with short escapes
    // hardly ever.
    const uint32_t limits[] = {0x80, 0x800, 0x3000, 0x10000, 0x110000};
    auto text = [&] {
        std::string s;
        // Lengths run from 0 to 11, so empty strings and keys occur too.
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) {
            uint32_t cp = static_cast<uint32_t>(random() % limits[random() % 5]);
            // Moves 0xd800 to 0xdfff down to 0xd000 to 0xd7ff. Encoded surrogates would be invalid
            // UTF-8, which a protobuf string field must not hold.
            if (cp >= 0xd800 && cp < 0xe000) {
                cp -= 0x800;  // surrogates are not characters
            }
            utf8(cp, s);
        }
        return s;
    };
    ep::FilterSlot slot;
    // A key drawn twice overwrites its earlier value, so the map may end with fewer than 300
    // entries. The names spread over sections 0 to 6, some 43 in each.
    for (int i = 0; i < 300; ++i) {
        (*slot.mutable_info()->mutable_slot_metadata()->mutable_extra())[text()] = text();
        (*slot.mutable_sections())[i % 7].mutable_channel_names()->add_inputs(text());
    }
    slot.mutable_info()->set_description(text());
    // The threshold of 0 makes the writer walk the message and escape the strings itself; a large
    // one would compare the printer with itself.
    EXPECT_EQ(streamed(slot, true, 0), printerText(slot, true));
}

}  // namespace
