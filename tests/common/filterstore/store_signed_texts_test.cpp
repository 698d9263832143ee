// A slot whose filter.bin is a signed filter that does not verify is logged as such, with
// the key the store checked it with, whether it was signed with another key or changed
// after signing; bytes that are no signed filter keep their plain text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/filterstore/FilterManager.h"
#include "common/signing/rsa_sign.h"
#include "common/signing/rsa_sign_builtin_key.h"
#include "oxi/endpoint/wire.h"
#include "tests/common/filterstore/StoreFixture.h"
#include "tests/common/filterstore/TestKeys.h"

namespace {

using namespace filterstore_test;

// Only ERROR records are kept, one per line, so records of other levels can neither satisfy nor
// upset the searches below.
std::string errorsOf(const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records)
        if (r.level == orvan::log::ERROR) text += r.message + "\n";
    return text;
}

TEST(StoreSignedTexts, ASignedFilterThatDoesNotVerifyIsNamedWithItsKey) {
    const std::string payload = oxi::endpoint::wire::serialize(makeSlot("room"));
    std::string changed = rsa_sign::sign_payload(payload, 1, otherKey());
    const std::string byAnotherKey = changed;
    changed = rsa_sign::sign_payload(payload, 1, otherKey());
    // Flipping the lowest bit of the last byte keeps the length, so the byte count expected below
    // still comes from the bytes as written.
    changed.back() = static_cast<char>(changed.back() ^ 1);
    // The key id 1 in this text is the second argument of the sign_payload calls above.
    const std::string signedPart = "; they are a signed filter (key id 1) whose signature does not verify with the key "
                                   "the store checks with (\"key\" or \"key_data\" of \"topology/signing\" in "
                                   "vantrel.json when given, else " +
                                   std::string(rsa_sign::detail::builtinPublicKeyOrigin()) + ")";
    struct Case {
        const char* what;
        std::string bytes;
        bool named;
    } cases[] = {
        {"signed with another key", byAnotherKey, true},
        {"changed after signing", changed, true},
        {"no signed filter", "\x0f\x0f\x0f\x0f\x0f\x0f\x0f\x0f damaged", false},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        fs::create_directories(dir.path() / "0");
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before the manager reads slot 0.
        std::ofstream(dir.path() / "0" / "filter.bin", std::ios::binary) << c.bytes;
        filter::FilterManager manager(1, dir.path().string(), true);
        // Starts after the manager is built, so it takes up what populateFromFilterStore logs.
        LogCapture log;
        manager.populateFromFilterStore();
        EXPECT_EQ(manager.getNumPopulatedSlots(), 0) << c.what;
        const std::string errors = errorsOf(log.take());
        // Common to the three cases; for the unsigned bytes the count is 16, eight 0x0f bytes and
        // the eight of " damaged".
        const std::string plain = ": no read error; its " + std::to_string(c.bytes.size()) + " bytes do not hold a filter";
        EXPECT_NE(errors.find(plain), std::string::npos) << c.what << ": " << errors;
        // Compares with the flag instead of expecting a match, so the unsigned case fails if the
        // signature text turns up.
        EXPECT_EQ(errors.find(plain + signedPart) != std::string::npos, c.named) << c.what << ": " << errors;
    }
}

}  // namespace
