// The single-file formats, called in process: names and guesses, the containers, the
// signing key checks and the JSON forms.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/signing/rsa_sign.h"
#include "common/signing/rsa_sign_builtin_key.h"
#include "oxi/endpoint/wire.h"
#include "tests/tools/transcode/Fixtures.h"
#include "tools/transcode/Formats.h"

namespace {

using namespace transcode_test;
using transcode::FilterFormat;

ep::FilterSlot read(const std::string& bytes, FilterFormat format) {
    std::istringstream in(bytes);
    return transcode::readFilter(in, format);
}

TEST(FormatNames, ExactNamesAndExtensions) {
    const std::pair<const char*, FilterFormat> names[] = {
        {"proto", FilterFormat::Proto}, {"wire", FilterFormat::Wire},   {"signed", FilterFormat::Signed},
        {"vantrel", FilterFormat::Vantrel}, {"json", FilterFormat::Json}, {"qvdsp", FilterFormat::Qvdsp},
        {"qvdsp_h", FilterFormat::QvdspH},
    };
    for (const auto& n : names) {
        EXPECT_EQ(transcode::parseFilterFormat(n.first), n.second);
        EXPECT_STREQ(transcode::filterFormatName(n.second), n.first);
    }
    EXPECT_EQ(failure([] { transcode::parseFilterFormat("JSON"); }), "Unknown filter type: JSON");
    EXPECT_EQ(failure([] { transcode::parseFilterFormat(""); }), "Unknown filter type: ");

    EXPECT_EQ(transcode::deduceFilterFormat("/a/filter.bin"), FilterFormat::Proto);
    EXPECT_EQ(transcode::deduceFilterFormat("/a/filter.json"), FilterFormat::Json);
    EXPECT_EQ(transcode::deduceFilterFormat(""), FilterFormat::Json);
    for (const char* path : {"/a/filter.BIN", "/a/filter.wire", "/a/filter", "/a/filter.json.gz"}) {
        EXPECT_EQ(failure([&] { transcode::deduceFilterFormat(path); }), "Unable to determine format") << path;
    }
}

TEST(FormatNames, OperationsRefuseFormatsTheyDoNotHandle) {
    std::istringstream in("x");
    EXPECT_EQ(failure([&] { transcode::readFilter(in, FilterFormat::QvdspH); }), "Unknown filter type");
    EXPECT_EQ(failure([&] { transcode::readFilter(in, FilterFormat::Qvdsp); }), "Unknown filter type");
    EXPECT_EQ(failure([] { transcode::renderFilter(FilterFormat::Qvdsp, ep::FilterSlot(), false); }),
              "Unknown filter type");
    EXPECT_EQ(failure([] { transcode::renderFilter(static_cast<FilterFormat>(9), ep::FilterSlot(), false); }),
              "Unknown filter type");
}

TEST(Containers, HeadersAndTheirReaders) {
    const ep::FilterSlot slot = bassManagementSlot();
    const std::string wire = ep::wire::serialize(slot);

    const std::string proto = transcode::renderFilter(FilterFormat::Proto, slot, false);
    EXPECT_EQ(proto, std::string("NOMBAXIT\x01\x00\x00\x00", 12) + wire);
    // The 12 header bytes are skipped unseen.
    EXPECT_TRUE(sameSlot(read(std::string("anything at!", 12) + wire, FilterFormat::Proto), slot));
    EXPECT_EQ(failure([] { read(std::string("NOMBAXIT\x01\x00\x00", 11), FilterFormat::Proto); }),
              "Failed to parse filter from stream");
    EXPECT_EQ(failure([] { read(std::string(12, 'x') + "\xff\xff", FilterFormat::Proto); }),
              "Failed to parse filter from stream");

    const std::string vantrel = transcode::renderFilter(FilterFormat::Vantrel, slot, false);
    EXPECT_EQ(vantrel, std::string("\xa6\x0b\x2c\x32\xa4\xad\x43\x82", 8) + wire);
    EXPECT_TRUE(sameSlot(read(vantrel, FilterFormat::Vantrel), slot));
    EXPECT_EQ(failure([&] { read(vantrel.substr(0, 7), FilterFormat::Vantrel); }), "failed to read filter header");
    EXPECT_EQ(failure([&] { read(vantrel.substr(0, 8) + "\xff", FilterFormat::Vantrel); }),
              "Failed to parse filter from stream");
    EXPECT_EQ(failure([&] { read(wire, FilterFormat::Vantrel); }),
              "filter verification error: not a whole signed container (cut short, or no signed filter)");

    EXPECT_EQ(transcode::renderFilter(FilterFormat::Wire, slot, false), wire);
    EXPECT_TRUE(sameSlot(read(wire, FilterFormat::Wire), slot));
    EXPECT_EQ(failure([] { read("\xff\xff", FilterFormat::Wire); }), "Failed to parse protobuf wire filter");
}

class Signing : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = builtinSigningKey();
        if (key_.empty()) GTEST_SKIP() << "this build embeds a key whose private half it does not hold";
    }
    std::string key_;
};

TEST_F(Signing, SignedContainerReadsAsSignedAndAsVantrel) {
    const ep::FilterSlot slot = drfirSlot();
    testsupport::ScopedEnv key("KEY", key_);
    const std::string container = transcode::renderFilter(FilterFormat::Signed, slot, false);
    EXPECT_EQ(container.substr(0, 7), std::string("\x46\x58\xF1\x1F\x01\x01\x00", 7));
    EXPECT_EQ(container.substr(263, 4), std::string("\x00\x00\x00\x01", 4));
    EXPECT_EQ(container.substr(267), ep::wire::serialize(slot));
    // The signed part is the same every time; only the salted signature changes.
    EXPECT_EQ(transcode::renderFilter(FilterFormat::Signed, slot, false).substr(263), container.substr(263));

    EXPECT_TRUE(sameSlot(read(container, FilterFormat::Signed), slot));
    EXPECT_TRUE(sameSlot(read(container, FilterFormat::Vantrel), slot));
    // Each refusal keeps its first words and says why: what the bytes are, or which key
    // the signature was checked with (a container signed with another key reads as one
    // changed after signing: the signature cannot tell them apart).
    const std::string otherKey = keyText("test_other_2048.pem");
    const std::string otherSigned = rsa_sign::sign_payload(ep::wire::serialize(slot), 1, otherKey);
    const std::string notVerified = std::string("its signature does not verify with ") +
                                    rsa_sign::detail::builtinPublicKeyOrigin() +
                                    " (key id 1): the filter was signed with another key, or changed after signing";
    struct Damage {
        size_t at;  // the byte flipped; npos: signed with another key
        std::string reason;
    };
    const Damage damages[] = {
        {3, "not a whole signed container (cut short, or no signed filter)"},
        {100, notVerified},
        {265, "it names key id 16385, and this build has a built-in key for key id 1 only"},
        {container.size() - 1, notVerified},
        {std::string::npos, notVerified},
    };
    for (const Damage& d : damages) {
        std::string damaged = d.at == std::string::npos ? otherSigned : container;
        if (d.at != std::string::npos) damaged[d.at] = static_cast<char>(damaged[d.at] ^ 0x40);
        EXPECT_EQ(failure([&] { read(damaged, FilterFormat::Signed); }), "Failed to verify signed filter: " + d.reason)
            << d.at;
        EXPECT_EQ(failure([&] { read(damaged, FilterFormat::Vantrel); }), "filter verification error: " + d.reason)
            << d.at;
    }
    const std::string garbage = rsa_sign::sign_payload("\xff\xff", 1, key_);
    EXPECT_EQ(failure([&] { read(garbage, FilterFormat::Signed); }), "Failed to parse protobuf filter");
    EXPECT_EQ(failure([&] { read(garbage, FilterFormat::Vantrel); }), "Failed to parse filter from stream");
}

TEST_F(Signing, KeyMustBeAUsable2048BitRsaKey) {
    const ep::FilterSlot slot = drfirSlot();
    {
        testsupport::ScopedEnv key("KEY", std::nullopt);
        EXPECT_EQ(failure([&] { transcode::renderFilter(FilterFormat::Signed, slot, false); }),
                  "To write a signed filter, environment variable KEY must be set");
    }
    const std::string secret = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0IGtleSB0ZXh0\n-----END PRIVATE KEY-----\n";
    struct Case {
        std::string key;
        const char* expected;
    };
    const Case cases[] = {
        {keyText("test_rsa_1024.pem"), "The key in KEY must be a 2048-bit RSA private key"},
        {keyText("test_ec_p256.pem"), "The key in KEY cannot sign the filter: "},
        {secret, "The key in KEY cannot sign the filter: "},
        {"", "The key in KEY cannot sign the filter: "},
    };
    for (const Case& c : cases) {
        testsupport::ScopedEnv key("KEY", c.key);
        const std::string text = failure([&] { transcode::renderFilter(FilterFormat::Signed, slot, false); });
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
    }
    // Another 2048-bit key signs; only the built-in key's holder makes readable files.
    testsupport::ScopedEnv key("KEY", keyText("test_other_2048.pem"));
    const std::string other = transcode::renderFilter(FilterFormat::Signed, slot, false);
    EXPECT_EQ(failure([&] { read(other, FilterFormat::Signed); }).rfind("Failed to verify signed filter: ", 0), 0u);
}

TEST(Json, PrintsEveryFieldWithSchemaNames) {
    const ep::FilterSlot slot = bassManagementSlot();
    const std::string text = transcode::renderFilter(FilterFormat::Json, slot, false);
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["info"]["creation_time"], "-1234567890123");
    EXPECT_EQ(doc["info"]["unique_id"]["low"], "81985529216486895");
    EXPECT_EQ(doc["info"]["sub_sampling_factor"], nlohmann::json::array());
    const nlohmann::json& live = doc["sections"]["5"];
    EXPECT_EQ(live["disposition"], "SECTION_DISPOSITION_LIVE");
    EXPECT_EQ(live["filter_type"], "FIIR_FILTER");
    const nlohmann::json& cell0 = live["rates"]["44100"]["cells"][0];
    EXPECT_EQ(cell0["input_idx"], 0);
    EXPECT_EQ(cell0["cell_delay"], 0);
    EXPECT_EQ(doc["sections"]["0"]["num_inputs"], 0);
    // Map entries come in key order whatever the map's own order.
    EXPECT_LT(text.find("\"44100\""), text.find("\"48000\""));
    EXPECT_EQ(text, transcode::renderFilter(FilterFormat::Json, read(text, FilterFormat::Json), false));
    EXPECT_TRUE(sameSlot(read(text, FilterFormat::Json), slot));
}

void expectSortedKeys(const nlohmann::json& node, const std::string& where) {
    if (node.is_object()) {
        std::string previous;
        for (auto it = node.begin(); it != node.end(); ++it) {
            EXPECT_LT(previous, it.key()) << where;
            previous = it.key();
            expectSortedKeys(it.value(), where + "/" + it.key());
        }
    } else if (node.is_array()) {
        for (const auto& element : node) expectSortedKeys(element, where + "[]");
    }
}

TEST(Json, SortedOutputHasAscendingKeysTwoSpacesAndNoFinalNewline) {
    const ep::FilterSlot slot = bassManagementSlot();
    const std::string text = transcode::renderFilter(FilterFormat::Json, slot, true);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.rfind("{\n  \"common\": [],\n  \"crossover_info\": [\n    {\n", 0), 0u) << text.substr(0, 80);
    expectSortedKeys(nlohmann::json::parse(text), "");
    // The schema order of the printer is not ascending: the two forms differ.
    EXPECT_NE(text, nlohmann::json::parse(transcode::renderFilter(FilterFormat::Json, slot, false)).dump(4));
    EXPECT_TRUE(sameSlot(read(text, FilterFormat::Json), slot));
}

TEST(Json, UnknownFieldsAreDroppedAndBadInputIsNamed) {
    const ep::FilterSlot slot =
        read(R"({"info": {"name": "x", "colour": "blue"}, "future": [1, 2], "sections": {"0": {"disposition": "SECTION_DISPOSITION_LIVE"}}})",
             FilterFormat::Json);
    EXPECT_EQ(slot.info().name(), "x");
    EXPECT_EQ(slot.sections().at(0).disposition(), ep::SECTION_DISPOSITION_LIVE);
    EXPECT_EQ(ep::wire::serialize(slot), ep::wire::serialize(read(ep::wire::serialize(slot), FilterFormat::Wire)));
    const std::string text = failure([] { read("{\"info\": ", FilterFormat::Json); });
    EXPECT_EQ(text.rfind("Failed to parse json filter ", 0), 0u);
    EXPECT_GT(text.size(), std::string("Failed to parse json filter ").size());
    const std::string badType = failure([] { read(R"({"info": {"num_inputs": "many"}})", FilterFormat::Json); });
    EXPECT_EQ(badType.rfind("Failed to parse json filter ", 0), 0u) << badType;
}

}  // namespace
