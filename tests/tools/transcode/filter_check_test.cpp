// What the conversion tool tells about a slot beyond its format: unknown keys of a filter
// JSON at every level, a type name the control daemon does not take, and FIIR cells
// without one of their parts; and, as a process, that such a cell refuses every output
// but JSON while the rest only warns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "tests/tools/transcode/Fixtures.h"
#include "tools/transcode/FilterCheck.h"

namespace {

using namespace transcode_test;
namespace ep = oxi::endpoint;

// One FIIR cell on the diagonal; the JSON names every part by its schema name.
std::string fiirSlotJson(const std::string& cell, const std::string& typeName = "Orvan Clarity") {
    return R"({"info": {"name": "Room", "filter_type_name": ")" + typeName +
           R"("}, "sections": {"0": {"disposition": "SECTION_DISPOSITION_LIVE", "filter_type": "FIIR_FILTER",
              "rates": {"48000": {"cells": [)" +
           cell + "]}}}}}";
}

const std::string kFir = R"("fir": {"fir_taps": [1, 0.5, 0.25]})";
const std::string kIir = R"("iir": {"biquads": [{"a1": 0, "a2": 0, "b0": 0, "b1": 0}]})";

ep::FilterSlot parsed(const std::string& json) {
    ep::FilterSlot slot;
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &slot, options).ok()) << json;
    return slot;
}

TEST(FilterCheck, UnknownKeysAreNamedByTheirPathAtEveryLevel) {
    struct Case {
        std::string json;
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {fiirSlotJson(R"({"input_idx": 0, "output_idx": 0, "fiir": {)" + kFir + ", " + kIir + "}}"), {}},
        // The JSON names of the schema are keys as well.
        {R"({"info": {"filterTypeName": "Orvan Clarity"}, "gainDelay": []})", {}},
        {fiirSlotJson(R"({"input_idx": 0, "output_idx": 0, "fiir": {"fir": {"fir_tap": [1]}, )" + kIir + "}}"),
         {"sections.0.rates.48000.cells[0].fiir.fir.fir_tap"}},
        {R"({"infos": {}, "info": {"nme": "x"}, "sections": {"3": {"filtertype": 1}}})",
         {"info.nme", "infos", "sections.3.filtertype"}},
        {R"({"design_info": {"0": {"delay_ms": 1}}, "gain_delay": [{}, {"gian": 1}]})",
         {"design_info.0.delay_ms", "gain_delay[1].gian"}},
        // What the file holds is shown, not obeyed, on a terminal.
        {"{\"info\": {\"na\\u001b[2Jme\": 1}}", {"info.na\\x1b[2Jme"}},
        {"not json", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(transcode::unknownJsonKeys(c.json), c.unknown) << c.json;
}

TEST(FilterCheck, FiirCellsNeedBothPartsAndTypeNamesComeFromTheTable) {
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> errorsHolding;  // one text per error, each holding these words
        bool typeWarning;
    };
    const std::string cell0 = "sections.0.rates.48000.cells[0] (input 0, output 0): ";
    const Case cases[] = {
        {"whole", fiirSlotJson(R"({"fiir": {)" + kFir + ", " + kIir + "}}"), {}, false},
        {"FIR only", fiirSlotJson(R"({"fiir": {)" + kFir + "}}"),
         {cell0 + "a FIIR cell needs its IIR part, fiir.iir.biquads, and has no IIR sections"}, false},
        {"IIR only", fiirSlotJson(R"({"fiir": {)" + kIir + "}}"),
         {cell0 + "a FIIR cell needs its FIR part, fiir.fir.fir_taps, and has no taps"}, false},
        {"second cell FIR only",
         fiirSlotJson(R"({"fiir": {)" + kFir + ", " + kIir + R"(}}, {"input_idx": 1, "output_idx": 1, "fiir": {)" +
                      kFir + "}}"),
         {"sections.0.rates.48000.cells[1] (input 1, output 1): a FIIR cell needs its IIR part"}, false},
        {"own type name", fiirSlotJson(R"({"fiir": {)" + kFir + ", " + kIir + "}}", "drc soft"), {}, true},
        // A slot without a type name is the store's business (it may carry none yet).
        {"no type name", fiirSlotJson(R"({"fiir": {)" + kFir + ", " + kIir + "}}", ""), {}, false},
        // Only FIIR sections have the two parts.
        {"dual rate", R"({"sections": {"0": {"filter_type": "DUAL_RATE_FILTER", "rates": {"48000": {"cells": [{}]}}}}})",
         {}, false},
    };
    for (const Case& c : cases) {
        const transcode::SlotFindings findings = transcode::checkSlot(parsed(c.json));
        ASSERT_EQ(findings.errors.size(), c.errorsHolding.size()) << c.what;
        for (size_t i = 0; i < findings.errors.size(); ++i) {
            EXPECT_EQ(findings.errors[i].rfind(c.errorsHolding[i], 0), 0u) << c.what << ": " << findings.errors[i];
        }
        ASSERT_EQ(findings.warnings.size(), c.typeWarning ? 1u : 0u) << c.what;
        if (c.typeWarning) {
            for (const char* name : {"'drc soft'", "\"Orvan Clarity\"", "\"Orvan Clarity Sub Blend\"",
                                     "\"Orvan Clarity Low Steer\"", "\"Orvan Spatial Tuning\""}) {
                EXPECT_NE(findings.warnings[0].find(name), std::string::npos) << findings.warnings[0];
            }
        }
    }
}

TEST(FilterCheck, ToolRefusesACellThatCannotPlayExceptToJson) {
    const std::string firOnly = fiirSlotJson(R"({"fiir": {"fir": {"fir_taps": [1], "fir_tap": [2]}}})");
    for (const char* format : {"vantrel", "proto", "wire"}) {
        const ToolRun run = runTool({"-f", format}, firOnly);
        EXPECT_EQ(run.status, 255) << format;
        EXPECT_EQ(run.out, "") << format;
        EXPECT_NE(run.err.find("WARNING: standard input: unknown key sections.0.rates.48000.cells[0].fiir.fir.fir_tap"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("\nFilter cannot play: standard input: sections.0.rates.48000.cells[0] (input 0, "
                               "output 0): a FIIR cell needs its IIR part"),
                  std::string::npos)
            << run.err;
    }
    const ToolRun json = runTool({"-f", "json"}, firOnly);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("fir_taps"), std::string::npos);
    EXPECT_NE(json.err.find("WARNING: standard input: sections.0.rates.48000.cells[0]"), std::string::npos) << json.err;
}

}  // namespace
