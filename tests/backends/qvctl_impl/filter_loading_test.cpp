// Filter loaders through the shared library: metadata, chunked base64 writes, the
// statuses a caller loops on, and the loader replacement rules.
#include <vector>

#include "ExportsFixture.h"
#include "qvctl_impl/Base64.h"

using nlohmann::json;
using namespace qvctltest;

namespace {

// Gives each numeric field a different value, so two swapped fields would show up in the
// parameters. filter_id is the largest 64-bit unsigned number, which neither a signed integer nor
// a double can hold exactly. The size of 3000 equals the length of the blob that the chunk test
// writes.
qvdsp_filter_metadata metadata() {
    qvdsp_filter_metadata m{};
    m.filter_tech = 3;
    m.filter_id = 18446744073709551615ull;
    m.legacy_id = 42;
    m.size = 3000;
    m.ignore_cache = true;
    m.slot_index = 2;
    m.sample_rate = 48000;
    m.sub_sampling_factor = 4;
    return m;
}

TEST(Base64, EncodeAndDecode) {
    // Covers the three padding cases: one byte left over ends in "==", two in "=", and a full
    // group of three in none. The last row gives its length because the text holds a zero byte,
    // and its bits 000000 001111 111111 111110 become "AP/+", reaching the two symbols of the
    // alphabet that are neither letters nor digits.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [raw, text] : table) {
        EXPECT_EQ(qvctl_base64_encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), text);
        const auto back = qvctl_base64_decode(text);
        EXPECT_EQ(std::string(back.begin(), back.end()), raw);
    }
    // Malformed text raises no error here: decoding keeps the whole bytes found before the first
    // character it can't use. A single leftover character carries only 6 bits, too few for a byte.
    auto decoded = [](const std::string& t) {
        auto v = qvctl_base64_decode(t);
        return std::string(v.begin(), v.end());
    };
    EXPECT_EQ(decoded("Zm9v YmFy"), "foo");  // stops at the blank
    EXPECT_EQ(decoded("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(decoded("Zm9vY"), "foo");      // one leftover character gives nothing
    EXPECT_EQ(decoded("Zg==Zm9v"), "f");     // stops at the first "="
}

TEST_F(ExportsTest, LoadSendsMetadataAndHandsOutALoader) {
    qvctl_handle h = handle(5);
    const qvdsp_filter_metadata m = metadata();
    const json expected = {{"_instance", 5},          {"filter_id", 18446744073709551615ull},
                           {"filter_tech", 3},        {"ignore_cache", true},
                           {"legacy_id", 42},         {"sample_rate", 48000},
                           {"size", 3000},            {"slot_index", 2},
                           {"sub_sampling_factor", 4}};
    // The element type is taken from one of the loaders, so the table compiles only while the
    // three functions share a signature.
    const std::vector<std::pair<const char*, decltype(&qvctl_bc_load_filter)>> loads = {
        {"qvctl_bc_load_filter", &qvctl_bc_load_filter},
        {"qvctl_drc_load_filter", &qvctl_drc_load_filter},
        {"qvctl_sub_sampling_load_filter", &qvctl_sub_sampling_load_filter},
    };
    // Runs parallel to the table above by index, so the order of both must stay the same. The name
    // on the wire need not match the method: the drc loader is called "rc".
    const char* names[] = {"bc", "rc", "ss"};
    for (size_t i = 0; i < loads.size(); ++i) {
        SCOPED_TRACE(loads[i].first);
        // Starts at null in each round, so the check after the load proves that this call stored a
        // loader.
        qvctl_filter_loader loader = nullptr;
        ASSERT_EQ(loads[i].second(h, &loader, &m), 0);
        ASSERT_NE(loader, nullptr);
        EXPECT_EQ(engine().requests().back()["method"], loads[i].first);
        EXPECT_EQ(engine().lastParams(), expected);
        // Looks at the raw text because the JSON comparison above is too lenient: nlohmann
        // converts mixed number types before comparing, so an id sent as -1 or as a rounded double
        // would still equal the expected unsigned value.
        EXPECT_NE(engine().frames().back().find("18446744073709551615"), std::string::npos);
        // Commit, cancel and invalidate run on the same loader one after the other, so it has to
        // stay usable after a commit and after a cancel. The requests compared in full carry just
        // the instance and the loader's name, both of which the library must work out from the
        // loader alone.
        ASSERT_EQ(qvctl_filter_loader_commit(loader), 0);
        EXPECT_EQ(engine().lastParams(), json({{"_instance", 5}, {"loader", names[i]}}));
        ASSERT_EQ(qvctl_filter_loader_cancel(loader), 0);
        EXPECT_EQ(engine().requests().back()["method"], "qvctl_filter_loader_cancel");
        ASSERT_EQ(qvctl_filter_loader_invalidate(loader), 0);
        EXPECT_EQ(engine().requests().back()["method"], "qvctl_filter_loader_invalidate");
        EXPECT_EQ(engine().lastParams(), json({{"_instance", 5}, {"loader", names[i]}}));
    }
    // A second load of the bc kind on the same handle, now with every field zero, to show that
    // zero values are sent and not dropped.
    qvdsp_filter_metadata zero{};
    qvctl_filter_loader loader = nullptr;
    ASSERT_EQ(qvctl_bc_load_filter(h, &loader, &zero), 0);
    EXPECT_EQ(engine().lastParams().size(), 9u);  // all eight keys, zeros included, and "_instance"
}

TEST_F(ExportsTest, BlobGoesOutInChunksUntilReadyToCommit) {
    // The engine takes 1000 bytes per call; the caller loops on "Load more".
    std::string blob(3000, '\0');
    // As 7 is odd, the pattern repeats only every 256 bytes. The offsets 1000 and 2000 are no
    // multiples of 256, so a chunk cut from the wrong one of these places differs from the
    // expected bytes.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + 1);
    // The four answers are used in turn, one per write. The offset goes 0, 1000, stays at 1000 for
    // 0x7066 although that reply also claims 1000 bytes, then 2000 and 3000. The count 1000.9 must
    // be read as the whole number 1000 for the total to come out right.
    restart({{"methods",
              {{"qvctl_filter_loader_write",
                {ok({{"bytes_written", 1000}, {"status", 0x7064}}), ok({{"bytes_written", 1000}, {"status", 0x7066}}),
                 ok({{"bytes_written", 1000}, {"status", 0x7064}}), ok({{"bytes_written", 1000.9}, {"status", 0x7065}})}}}}});
    qvctl_handle h = handle();
    qvctl_filter_loader loader = nullptr;
    const qvdsp_filter_metadata m = metadata();
    ASSERT_EQ(qvctl_drc_load_filter(h, &loader, &m), 0);
    size_t offset = 0;
    int status = QVDSP_LOAD_MORE;
    std::vector<std::string> chunks;
    int calls = 0;
    // The limit of ten calls ends the loop should the final status never arrive, since the engine
    // repeats its last action for ever.
    while ((status == QVDSP_LOAD_MORE || status == QVDSP_LOAD_NOT_READY) && calls++ < 10) {
        int written = -1;
        const int remaining = static_cast<int>(blob.size() - offset);
        // Offers all that remains and lets the library cut it. The first call sends 1024 bytes of
        // which 1000 are taken, so the next one starts at byte 1000 and sends the other 24 again.
        status = qvctl_filter_loader_write(loader, blob.data() + offset, remaining, &written);
        chunks.push_back(engine().lastParams()["data"]);
        EXPECT_EQ(engine().lastParams()["loader"], "rc");
        // Skips the advance even though written was filled in: with this status the count does not
        // mean progress, and adding it would leave out 1000 bytes of the blob.
        if (status == QVDSP_LOAD_NOT_READY) continue;  // the same chunk again
        offset += static_cast<size_t>(written);
    }
    ASSERT_EQ(status, QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(offset, blob.size());
    ASSERT_EQ(chunks.size(), 4u);
    // With the default chunk size the first write carries 1024 bytes as 1368 characters.
    EXPECT_EQ(chunks[0].size(), 1368u);
    // 1024 bytes are 341 groups of three and one byte more, hence 342 groups of four characters,
    // 1368 in all.
    auto decoded = qvctl_base64_decode(chunks[0]);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), blob.substr(0, 1024));
    EXPECT_EQ(chunks[1], chunks[2]);  // "Load not ready": the same chunk again
    decoded = qvctl_base64_decode(chunks[3]);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), blob.substr(2000, 1000));
    ASSERT_EQ(qvctl_filter_loader_commit(loader), 0);
    EXPECT_EQ(engine().requests().back()["method"], "qvctl_filter_loader_commit");
}

TEST_F(ExportsTest, LoaderWriteEdgeCases) {
    // One answer for each write below that reaches the engine, in the same order. A write added or
    // removed in between shifts all later answers to the wrong check. The refused calls at the end
    // send nothing and use up none.
    restart({{"methods",
              {{"qvctl_filter_loader_write",
                {ok({{"bytes_written", 0}, {"status", 0x7064}}), ok({{"bytes_written", 0}, {"status", 0x7064}}),
                 ok({{"bytes_written", 5}, {"status", 0x7064}}), ok({{"bytes_written", -1}, {"status", 0}}),
                 ok({{"bytes_written", "3"}, {"status", 0}}), ok({{"bytes_written", 2}, {"status", "x"}}),
                 {{"error", {{"code", -32601}, {"message", "no"}}}}}}}}});
    qvctl_handle h = handle();
    qvctl_filter_loader loader = nullptr;
    const qvdsp_filter_metadata m = metadata();
    ASSERT_EQ(qvctl_bc_load_filter(h, &loader, &m), 0);
    const char data[4] = {1, 2, 3, 4};
    int written = 77;
    // Null data is no bad argument, even with a length of 100: it goes out as an empty chunk, just
    // like a length of 0.
    EXPECT_EQ(qvctl_filter_loader_write(loader, nullptr, 100, &written), QVDSP_LOAD_MORE);
    EXPECT_EQ(engine().lastParams()["data"], "");
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, 0, &written), QVDSP_LOAD_MORE);
    EXPECT_EQ(engine().lastParams()["data"], "");
    // The engine may not claim more than was sent, nor a negative count.
    written = 77;
    // The reply claims 5 bytes for the 4 sent. The 77 set before shows that a refused count never
    // reaches the caller's variable.
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, 4, &written), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(written, 77);
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, 4, &written), QVDSP_GENERAL_FAILURE);
    // Here the count is the string "3", which is not converted to a number although 3 would be in
    // range.
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, 4, &written), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(written, 77);
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, 4, &written), QVDSP_GENERAL_FAILURE);
    // A caller therefore can't take a changed count as a sign of success; only the returned status
    // tells.
    EXPECT_EQ(written, 2);  // stored before the status failed to read
    // Loader operations read their reply themselves: an error reply is a general failure.
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, 4, &written), QVDSP_GENERAL_FAILURE);

    // Bad arguments are refused before anything is sent.
    const size_t before = engine().frames().size();
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, -1, &written), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_filter_loader_write(loader, data, 4, nullptr), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_filter_loader_write(nullptr, data, 4, &written), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_filter_loader_commit(nullptr), QVDSP_INVALID_ARGUMENT);
    uint64_t junk[8] = {};
    // The pointer is neither null nor a loader that was handed out, so a mere null check would let
    // it through. It points at real, zeroed memory.
    EXPECT_EQ(qvctl_filter_loader_cancel(reinterpret_cast<qvctl_filter_loader>(junk)), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_bc_load_filter(h, nullptr, &m), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_bc_load_filter(h, &loader, nullptr), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_bc_load_filter(nullptr, &loader, &m), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(engine().frames().size(), before);
}

TEST_F(ExportsTest, LoaderReplacementRules) {
    // The bc loads are answered in turn: success, a refusal with 0x7068, then the cache hit
    // 0x7009. The drc load has no entry here and so takes none of these answers.
    restart({{"methods",
              {{"qvctl_bc_load_filter",
                {ok(), {{"result", {{"status", 0x7068}}}}, {{"result", {{"status", 0x7009}}}}, ok()}},
               {"qvctl_filter_loader_commit", {{{"error", {{"code", -32601}, {"message", "no"}}}}}},
               {"qvctl_bc_enable", {{{"error", {{"code", -32601}, {"message", "no"}}}}}}}}});
    qvctl_handle h = handle();
    const qvdsp_filter_metadata m = metadata();
    qvctl_filter_loader first = nullptr;
    ASSERT_EQ(qvctl_bc_load_filter(h, &first, &m), 0);
    qvctl_filter_loader rc = nullptr;
    ASSERT_EQ(qvctl_drc_load_filter(h, &rc, &m), 0);

    // A refused load leaves the earlier loader valid and *out untouched.
    qvctl_filter_loader out = first;
    EXPECT_EQ(qvctl_bc_load_filter(h, &out, &m), 0x7068);
    EXPECT_EQ(out, first);
    // A commit answered with "method not found" is a general failure; an enable gets 0x7005.
    EXPECT_EQ(qvctl_filter_loader_commit(first), QVDSP_GENERAL_FAILURE);
    // The engine gives the same error reply as for the commit, yet the result differs, because
    // only loader operations turn it into a general failure.
    EXPECT_EQ(qvctl_bc_enable(h, true), QVDSP_NOT_IMPLEMENTED);

    // "Cache hit" still hands out a fresh loader, which replaces the old one of its kind.
    qvctl_filter_loader hit = nullptr;
    // A status other than 0 does not by itself mean that no loader was stored: 0x7068 leaves the
    // pointer alone, 0x7009 sets it.
    EXPECT_EQ(qvctl_bc_load_filter(h, &hit, &m), QVDSP_CACHE_HIT);
    ASSERT_NE(hit, nullptr);
    // The room-correction loader is unaffected by bass-control loads.
    EXPECT_EQ(qvctl_filter_loader_invalidate(rc), 0);
    EXPECT_EQ(engine().lastParams()["loader"], "rc");
    EXPECT_EQ(qvctl_filter_loader_invalidate(hit), 0);
    EXPECT_EQ(engine().lastParams()["loader"], "bc");
}

TEST_F(ExportsTest, FilterKindSwitches) {
    // One default answer serves all six methods; the enable calls must cope with the is_enabled
    // member they have no use for.
    restart({{"default", ok({{"is_enabled", false}})}});
    qvctl_handle h = handle(1);
    // Starts as true, so the false checked after the loop must have been stored from a reply.
    bool b = true;
    struct Case {
        const char* method;
        std::function<int()> call;
        json params;
    };
    // The lambdas capture the handle and b by reference, so both must outlive the table.
    // Parameters are compared as a whole, which makes an extra key fail as well as a missing one.
    const std::vector<Case> cases = {
        {"qvctl_bc_enable", [&] { return qvctl_bc_enable(h, true); }, {{"_instance", 1}, {"should_be_enabled", true}}},
        {"qvctl_drc_enable", [&] { return qvctl_drc_enable(h, false); }, {{"_instance", 1}, {"should_be_enabled", false}}},
        {"qvctl_sub_sampling_enable", [&] { return qvctl_sub_sampling_enable(h, true); },
         {{"_instance", 1}, {"should_be_enabled", true}}},
        {"qvctl_bc_is_enabled", [&] { return qvctl_bc_is_enabled(h, &b); }, {{"_instance", 1}}},
        {"qvctl_drc_is_enabled", [&] { return qvctl_drc_is_enabled(h, &b); }, {{"_instance", 1}}},
        {"qvctl_sub_sampling_is_enabled", [&] { return qvctl_sub_sampling_is_enabled(h, &b); }, {{"_instance", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.call(), 0);
        // Stops the test if nothing was sent, since back() on an empty list is undefined.
        ASSERT_FALSE(engine().requests().empty());
        EXPECT_EQ(engine().requests().back()["method"], c.method);
        EXPECT_EQ(engine().lastParams(), c.params);
    }
    EXPECT_FALSE(b);
    const size_t before = engine().frames().size();
    // Empties the log so that the line looked for next can only come from the refused call.
    log().clear();
    // Both arguments are null, and the log still has to name is_enabled.
    EXPECT_EQ(qvctl_drc_is_enabled(nullptr, nullptr), QVDSP_INVALID_ARGUMENT);
    EXPECT_TRUE(log().find("[qvctl_drc_is_enabled]is_enabled").has_value());
    EXPECT_EQ(qvctl_sub_sampling_is_enabled(h, nullptr), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvctl_bc_is_enabled(h, nullptr), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(engine().frames().size(), before);
}

}  // namespace
