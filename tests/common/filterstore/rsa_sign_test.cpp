/*
 * Checks the signing code by building containers with sign_payload, damaging or resizing them, and
 * comparing what the readers report with fixed offsets, key ids and error texts. Containers to be
 * read are mostly copied into ExactBytes, and the borrowed view goes through ask, or through
 * expectRefused when it must be turned down. Refusal shows up as false, key id 0 and a null
 * payload pointer, whereas an unusable key shows up as an exception, whose text thrownText
 * captures for comparison with mbedtlsText. Each test builds its own containers, so the tests need
 * no particular order.
 */
#include "common/signing/rsa_sign.h"

#include "tests/common/filterstore/TestKeys.h"

#include <gtest/gtest.h>
#include <mbedtls/asn1.h>
#include <mbedtls/base64.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using filterstore_test::builtinSigningKey;
using filterstore_test::ecKey;
using filterstore_test::ecPublicKey;
using filterstore_test::otherKey;
using filterstore_test::otherPublicKey;
using filterstore_test::smallKey;
using filterstore_test::smallPublicKey;

// A container copied into a heap block of exactly its size, so that the address
// sanitizer catches any read past its end.
class ExactBytes {
public:
    // An empty input still gets a zero-length array with a non-null address, so it is a different
    // case from the default SignedData tested as the null view. The copy is skipped for it.
    explicit ExactBytes(const std::string& bytes) : size_(bytes.size()), data_(new unsigned char[bytes.size()]) {
        if (size_ > 0) {
            std::memcpy(data_.get(), bytes.data(), size_);
        }
    }
    // The view borrows the heap block, so this object must outlive the view and payload pointers
    // obtained through it.
    rsa_sign::SignedData view() const { return rsa_sign::SignedData(data_.get(), size_); }
    const unsigned char* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::unique_ptr<unsigned char[]> data_;
};

// Keeps a null payload and a verified empty one apart in text comparisons: the first gives
// "<null>", the second "".
std::string payloadText(const rsa_sign::Payload& p) {
    return p.first == nullptr ? std::string("<null>") : std::string(reinterpret_cast<const char*>(p.first), p.second);
}

// Every answer a reader may give about a container, with the given key for the
// *_with_key operations.
struct Answers {
    bool builtin;
    bool withKey;
    // Refusal is reported as 0, so a container signed under id 0 could not be told from a refused
    // one by this value; the tests that expect success use ids 1 and 2.
    uint32_t keyIdBuiltin;
    uint32_t keyIdWithKey;
    rsa_sign::Payload payloadBuiltin;
    // Points into the container that was asked about, not at a copy, so it must not be used after
    // those bytes are gone.
    rsa_sign::Payload payloadWithKey;
};

// An exception from a reader leaves this function without any answers. The key must therefore be
// one the library can use, even when the container is expected to be refused.
Answers ask(const rsa_sign::SignedData& c, const std::string& key) {
    return Answers{rsa_sign::verify_builtin(c),
                   rsa_sign::verify_with_key(c, key),
                   rsa_sign::verified_key_id_builtin(c),
                   rsa_sign::verified_key_id_with_key(c, key),
                   rsa_sign::verified_payload_builtin(c),
                   rsa_sign::verified_payload_with_key(c, key)};
}

// Demands refusal through return values; an exception would fail the calling test instead. The
// trace text identifies the loop iteration or variant in a failure message.
void expectRefused(const rsa_sign::SignedData& c, const std::string& key, const std::string& what) {
    SCOPED_TRACE(what);
    Answers a = ask(c, key);
    EXPECT_FALSE(a.builtin);
    EXPECT_FALSE(a.withKey);
    EXPECT_EQ(a.keyIdBuiltin, 0u);
    EXPECT_EQ(a.keyIdWithKey, 0u);
    EXPECT_EQ(a.payloadBuiltin.first, nullptr);
    EXPECT_EQ(a.payloadBuiltin.second, 0u);
    EXPECT_EQ(a.payloadWithKey.first, nullptr);
    EXPECT_EQ(a.payloadWithKey.second, 0u);
    EXPECT_FALSE(rsa_sign::verify_signature_block(c, key));
}

// mbedtls_strerror ends its text with a null within the buffer, so at most 127 characters come
// back, the same limit the error text test expects from check_mbedtls.
std::string mbedtlsText(int code) {
    char text[128];
    mbedtls_strerror(code, text, sizeof(text));
    return text;
}

// Catches std::runtime_error alone; another exception type goes through to the test framework and
// fails the test. Tests that accept any error text compare against the "<nothing thrown>" marker.
template <typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

TEST(RsaSignContainer, LayoutIsByteForByteAndVerifiesWithBothKeyChoices) {
    const std::string payload = "slot payload \x01\x02";
    const std::string c = rsa_sign::sign_payload(payload, 2, otherKey());
    // 267 is 7 header bytes, 256 signature bytes and 4 key id bytes; with this 15-byte payload the
    // container has 282. The assertion stops the test here because substr throws when its start
    // lies beyond the end.
    ASSERT_EQ(c.size(), 267 + payload.size());
    // The explicit length keeps the final zero byte, which would otherwise end the literal. The
    // last two bytes are the signature length, high byte first: 0x0100 is 256.
    EXPECT_EQ(c.substr(0, 7), std::string("\x46\x58\xF1\x1F\x01\x01\x00", 7));
    EXPECT_EQ(c.substr(263, 4), std::string("\x00\x00\x00\x02", 4));
    EXPECT_EQ(c.substr(267), payload);
    // The signature field is exactly a signature over the key id and the payload.
    EXPECT_TRUE(rsa_sign::verify_data(c.substr(263), c.substr(7, 256), otherPublicKey()));

    ExactBytes bytes(c);
    Answers a = ask(bytes.view(), otherPublicKey());
    EXPECT_FALSE(a.builtin) << "no built-in key for id 2";
    EXPECT_EQ(a.keyIdBuiltin, 0u);
    EXPECT_EQ(a.payloadBuiltin.first, nullptr);
    EXPECT_TRUE(a.withKey);
    EXPECT_EQ(a.keyIdWithKey, 2u);
    // Comparing addresses rather than contents shows that the payload is handed out in place,
    // without a copy.
    EXPECT_EQ(a.payloadWithKey.first, bytes.data() + 267);
    EXPECT_EQ(payloadText(a.payloadWithKey), payload);
    // These two readers take no key, so they report what the container claims and say nothing
    // about its signature.
    EXPECT_EQ(rsa_sign::signed_key_id(bytes.view()), 2u);
    EXPECT_EQ(payloadText(rsa_sign::signed_payload(bytes.view())), payload);
}

TEST(RsaSignContainer, BuiltinKeyVerifiesKeyIdOne) {
    const std::string signingKey = builtinSigningKey();
    if (signingKey.empty()) {
        GTEST_SKIP() << "this build embeds a publisher key without its private half";
    }
    ExactBytes bytes(rsa_sign::sign_payload("payload", 1, signingKey));
    // Hands the embedded key over explicitly, so that both ways of choosing a key are expected to
    // accept the same container.
    Answers a = ask(bytes.view(), rsa_sign::builtin_key_for_id(1).first);
    EXPECT_TRUE(a.builtin);
    EXPECT_TRUE(a.withKey);
    EXPECT_EQ(a.keyIdBuiltin, 1u);
    EXPECT_EQ(payloadText(a.payloadBuiltin), "payload");
    // Signed by the right key but under an id without a built-in key.
    ExactBytes id0(rsa_sign::sign_payload("payload", 0, signingKey));
    EXPECT_FALSE(rsa_sign::verify_builtin(id0.view()));
    ExactBytes id7(rsa_sign::sign_payload("payload", 7, signingKey));
    EXPECT_FALSE(rsa_sign::verify_builtin(id7.view()));
    // A container of key id 1 signed by some other key.
    ExactBytes forged(rsa_sign::sign_payload("payload", 1, otherKey()));
    EXPECT_FALSE(rsa_sign::verify_builtin(forged.view()));
    EXPECT_EQ(rsa_sign::verified_payload_builtin(forged.view()).first, nullptr);
}

TEST(RsaSignContainer, VerifiedEmptyPayloadIsToldApartFromFailureByItsPointer) {
    ExactBytes ok(rsa_sign::sign_payload("", 2, otherKey()));
    ASSERT_EQ(ok.size(), 267u);
    rsa_sign::Payload p = rsa_sign::verified_payload_with_key(ok.view(), otherPublicKey());
    // The payload starts at offset 267, which is also the size, so this pointer is one past the
    // last byte: it may be compared but not read.
    EXPECT_EQ(p.first, ok.data() + 267);
    EXPECT_EQ(p.second, 0u);

    // One byte short of a complete container: everything refuses, nothing is read past it.
    std::string shortened(reinterpret_cast<const char*>(ok.data()), 266);
    // The 266 bytes hold the header, the whole signature and three of the four key id bytes.
    ExactBytes cut(shortened);
    expectRefused(cut.view(), otherPublicKey(), "266 bytes");
    EXPECT_EQ(rsa_sign::signed_key_id(cut.view()), 0u);
    // Its declared header (11 + 256) is longer than the bytes.
    EXPECT_EQ(rsa_sign::signed_payload(cut.view()).first, nullptr);
}

TEST(RsaSignContainer, EveryChangedByteFromTheKeyIdOnIsRefused) {
    const std::string c = rsa_sign::sign_payload("sixteen byte pay", 2, otherKey());
    // Covers 20 offsets: four key id bytes and 16 payload bytes. At offset 266 the id changes from
    // 2 to 3 while the caller still passes the same key, so the refusal depends on the signature
    // covering the id.
    for (size_t offset = 263; offset < c.size(); ++offset) {
        std::string changed = c;
        changed[offset] = static_cast<char>(changed[offset] ^ 0x01);
        ExactBytes bytes(changed);
        expectRefused(bytes.view(), otherPublicKey(), "offset " + std::to_string(offset));
    }
    // A changed signature byte is refused too.
    std::string badSignature = c;
    // Offset 100 lies within the signature field, which occupies offsets 7 to 262.
    badSignature[100] = static_cast<char>(badSignature[100] ^ 0x80);
    ExactBytes bytes(badSignature);
    expectRefused(bytes.view(), otherPublicKey(), "signature byte");
}

TEST(RsaSignContainer, HeaderChangesMakeTheContainerUnrecognisedOrIncomplete) {
    const std::string c = rsa_sign::sign_payload("abc", 2, otherKey());
    struct Case {
        size_t offset;
        char value;
        const char* what;
    };
    // Each case changes one byte of a valid container. The length starts as 0x0100, so clearing
    // byte 5 gives 0 and setting byte 6 to 1 gives 257.
    const Case cases[] = {
        {0, 0x47, "magic byte 0"}, {3, 0x1E, "magic byte 3"}, {4, 0x02, "version"},
        {5, 0x00, "signature length 0x0000"}, {6, 0x01, "signature length 0x0101"},
    };
    for (const Case& k : cases) {
        std::string changed = c;
        changed[k.offset] = k.value;
        ExactBytes bytes(changed);
        expectRefused(bytes.view(), otherPublicKey(), k.what);
        EXPECT_EQ(rsa_sign::signed_key_id(bytes.view()), 0u) << k.what;
    }
    // An unrecognised container has no payload; a recognised one with another
    // signature length is cut at 11 plus that length.
    std::string badMagic = c;
    badMagic[0] = 0;
    // The temporary lives until the end of the full expression, long enough for the call and the
    // comparison with null.
    EXPECT_EQ(rsa_sign::signed_payload(ExactBytes(badMagic).view()).first, nullptr);
    std::string length255 = c;
    length255[6] = static_cast<char>(0xFF);
    length255[5] = 0x00;
    ExactBytes l255(length255);
    // The declared length is now 0x00FF, so the payload is taken from 11 + 255 = 266, the last
    // byte of the real key id. The split follows the declared length without checking the
    // signature.
    EXPECT_EQ(rsa_sign::signed_payload(l255.view()).first, l255.data() + 266);

    // Too short to carry even the version byte, and no bytes at all.
    for (size_t n : {0u, 4u, 6u}) {
        // Four bytes end right after the magic, and six end between the two bytes of the signature
        // length.
        ExactBytes head(c.substr(0, n));
        expectRefused(head.view(), otherPublicKey(), std::to_string(n) + " bytes");
        EXPECT_EQ(rsa_sign::signed_payload(head.view()).first, nullptr);
    }
    expectRefused(rsa_sign::SignedData(), otherPublicKey(), "null view");
}

TEST(RsaSignContainer, SmallerKeysWriteContainersThatNoReaderAccepts) {
    const std::string c = rsa_sign::sign_payload("x", 2, smallKey());
    // A 1024-bit key gives a 128-byte signature, so the container has 140 bytes and its length
    // field reads 0x0080.
    ASSERT_EQ(c.size(), 7 + 128 + 4 + 1u);
    EXPECT_EQ(c.substr(5, 2), std::string("\x00\x80", 2));
    ExactBytes bytes(c);
    // Uses the public key belonging to the signing key, so the refusal comes from the signature
    // size and not from a mismatched key.
    expectRefused(bytes.view(), smallPublicKey(), "1024-bit key");
    EXPECT_EQ(rsa_sign::signed_key_id(bytes.view()), 0u);
    // The unverified payload starts after the declared 128-byte signature and the key id.
    EXPECT_EQ(payloadText(rsa_sign::signed_payload(bytes.view())), "x");
}

TEST(RsaSignData, SignaturesVerifyOnlyWithTheirKeyAndWholeLength) {
    const std::string sig = rsa_sign::sign_data("data", otherKey());
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(rsa_sign::verify_data("data", sig, otherPublicKey()));
    EXPECT_FALSE(rsa_sign::verify_data("datA", sig, otherPublicKey()));
    // An RSA signature is as long as the modulus, so with this key 255 bytes or none must give
    // false rather than an exception.
    EXPECT_FALSE(rsa_sign::verify_data("data", sig.substr(0, 255), otherPublicKey()));
    EXPECT_FALSE(rsa_sign::verify_data("data", "", otherPublicKey()));
    EXPECT_FALSE(rsa_sign::verify_data("data", sig, smallPublicKey()));
    // Salts are random: two signatures differ, both verify.
    const std::string again = rsa_sign::sign_data("data", otherKey());
    EXPECT_NE(sig, again);
    EXPECT_TRUE(rsa_sign::verify_data("data", again, otherPublicKey()));
    // A signature made with a smaller key is as long as that key's modulus.
    EXPECT_EQ(rsa_sign::sign_data("data", smallKey()).size(), 128u);
}

TEST(RsaSignData, UnusableKeysThrowInsteadOfFailingVerification) {
    const std::string c = rsa_sign::sign_payload("p", 2, otherKey());
    ExactBytes bytes(c);

    // A private key where a public one belongs: the parser's own text.
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    const std::string priv = otherKey();
    // The mbedtls parser needs the terminating null counted in the length of PEM text, hence the
    // extra byte.
    int rc = mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char*>(priv.c_str()), priv.size() + 1);
    // Freed before the assertion, since a failed ASSERT returns from the test at once and would
    // skip the cleanup.
    mbedtls_pk_free(&pk);
    ASSERT_NE(rc, 0);
    const std::string parserText = mbedtlsText(rc);
    EXPECT_EQ(thrownText([&] { rsa_sign::verify_data("d", c.substr(7, 256), priv); }), parserText);
    EXPECT_EQ(thrownText([&] { rsa_sign::verify_with_key(bytes.view(), priv); }), parserText);
    EXPECT_EQ(thrownText([&] { rsa_sign::verified_payload_with_key(bytes.view(), priv); }), parserText);
    EXPECT_NE(thrownText([&] { rsa_sign::verify_data("d", "s", "not a key"); }), "<nothing thrown>");

    // EC keys cannot do RSASSA-PSS.
    const std::string notPss = "Key does not support RSASSA_PSS";
    EXPECT_EQ(thrownText([&] { rsa_sign::verify_data("d", c.substr(7, 256), ecPublicKey()); }), notPss);
    EXPECT_EQ(thrownText([&] { rsa_sign::verified_key_id_with_key(bytes.view(), ecPublicKey()); }), notPss);
    // An EC private key gives the same text as an EC public key, so callers see one message for
    // signing and verifying.
    EXPECT_EQ(thrownText([&] { rsa_sign::sign_data("d", ecKey()); }), notPss);
    EXPECT_EQ(thrownText([&] { rsa_sign::sign_payload("d", 1, ecKey()); }), notPss);
    EXPECT_EQ(thrownText([&] { rsa_sign::fingerprint(ecPublicKey()); }), notPss);
    EXPECT_EQ(thrownText([&] { rsa_sign::pub::pem2bytes(ecPublicKey()); }), notPss);

    // A public key where a private one belongs.
    EXPECT_NE(thrownText([&] { rsa_sign::sign_data("d", otherPublicKey()); }), "<nothing thrown>");

    // A key that is refused is refused before a container is even looked at closely;
    // a container that is not one never reaches the key.
    EXPECT_FALSE(rsa_sign::verify_with_key(rsa_sign::SignedData("abc", 3), priv));
}

TEST(RsaSignKeys, BuiltinKeyTableAndEmbeddedForm) {
    auto one = rsa_sign::builtin_key_for_id(1);
    EXPECT_TRUE(one.second);
    const std::string& pem = one.first;
    // 27 characters for the first line with its newline, six rows of 65, a last row of 8 plus
    // newline, and 24 for the end line make 450. There is no newline at the end.
    ASSERT_EQ(pem.size(), 450u);
    EXPECT_EQ(pem.substr(0, 27), "-----BEGIN PUBLIC KEY-----\n");
    EXPECT_EQ(pem.substr(426), "-----END PUBLIC KEY-----");
    for (int line = 0; line < 6; ++line) {
        // Each full row has 64 base64 characters, so its newline is the 65th; for the first row
        // that is index 91.
        EXPECT_EQ(pem[27 + 65 * line + 64], '\n') << "line " << line;
    }
    EXPECT_EQ(pem[27 + 390 + 8], '\n');
    EXPECT_EQ(rsa_sign::pub::pem2bytes(pem).size(), 256u);
    EXPECT_EQ(pem, filterstore_test::keyText("builtin_filter_public_key.pem"));

    for (uint32_t id : {0u, 2u, 0xFFFFFFFFu}) {
        auto none = rsa_sign::builtin_key_for_id(id);
        EXPECT_FALSE(none.second) << id;
        EXPECT_TRUE(none.first.empty()) << id;
    }
}

TEST(RsaSignKeys, FingerprintMatchesTheSshFormOfTheKey) {
    // The reference value was computed with an SSH key tool from this public key.
    const std::string key =
        "-----BEGIN PUBLIC KEY-----\n"
        "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAxS42D01ml+dK65Nl98Lm\n"
        "ZDrugH0D5ZmgJf8AhftZfk754fCxPEzPL/ORkO3NXpQwZiI6pJPUTOxsM1evvIww\n"
        "mHkkfuna1w0BlbJOMDaZgQV5m0Q8CdlxaXy43Bi7zWz2i0w5NUcKmKruXgOCJTwD\n"
        "zQo9gilWkgoXgTSTuY8LRRVz3TzHjs7fJheyokKmaF0b4jZO7zCjABeaa4FxFHc0\n"
        "osb5v2YwZhf3uhmoJ4gplP/clw4RFIPz084EeYeKnnDnkPEDTV5B3qlWkucggPP7\n"
        "3+p5JPpZ9oFQ0GwiG0cgulR/TVSnqOADLO81lKamYznFaU2ILBPlznTPcEa8RDRh\n"
        "XwIDAQAB\n"
        "-----END PUBLIC KEY-----";
    EXPECT_EQ(rsa_sign::fingerprint(key), "SHA256:uMruTn61FMJjY73Klkme/WO8B3ATub/fy0uZgnZ6Cmo");
    EXPECT_EQ(rsa_sign::fingerprint(key + "\n"), rsa_sign::fingerprint(key));

    std::string mpint;
    // An SSH mpint is a four-byte length, high byte first, followed by the number. With false the
    // three bytes are written unchanged, giving length 3.
    rsa_sign::write_ssh_mpint(mpint, std::string("\x01\x00\x01", 3), false);
    EXPECT_EQ(mpint, std::string("\x00\x00\x00\x03\x01\x00\x01", 7));
    mpint.clear();
    // SSH reads an mpint as signed, so a number whose top bit is set, as in 0xC5, needs a zero
    // byte in front. The flag adds it, and the length counts it: two bytes become 3.
    rsa_sign::write_ssh_mpint(mpint, "\xC5\x2E", true);
    EXPECT_EQ(mpint, std::string("\x00\x00\x00\x03\x00\xC5\x2E", 7));

    // Modulus round trip: the rebuilt key is the same key.
    const std::string modulus = rsa_sign::pub::pem2bytes(key);
    ASSERT_EQ(modulus.size(), 256u);
    // The cast matters where char is signed: 0xC5 would otherwise be negative and compare unequal.
    EXPECT_EQ(static_cast<unsigned char>(modulus[0]), 0xC5);
    // Only the modulus is passed in, so bytes2pem has to supply the public exponent itself; the
    // equality with the original text below covers that too.
    const std::string rebuilt = rsa_sign::pub::bytes2pem(modulus);
    EXPECT_EQ(rsa_sign::pub::pem2bytes(rebuilt), modulus);
    EXPECT_EQ(rsa_sign::fingerprint(rebuilt), rsa_sign::fingerprint(key));
    // The rebuilt text ends with a newline that the original lacks, so callers comparing PEM text
    // must allow for it.
    EXPECT_EQ(rebuilt, key + "\n");
    EXPECT_NE(thrownText([] { rsa_sign::pub::bytes2pem(""); }), "<nothing thrown>");
}

TEST(RsaSignUtilities, Base64AndErrorTexts) {
    EXPECT_EQ(rsa_sign::base64_decode("aGVsbG8="), "hello");
    // The expected bytes begin with zero, so the length is given explicitly; it also shows that
    // decoding does not stop at a null byte.
    EXPECT_EQ(rsa_sign::base64_decode("AAEC/w=="), std::string("\x00\x01\x02\xFF", 4));
    EXPECT_EQ(rsa_sign::base64_decode(""), "");
    EXPECT_EQ(thrownText([] { rsa_sign::base64_decode("a$b="); }), mbedtlsText(MBEDTLS_ERR_BASE64_INVALID_CHARACTER));

    EXPECT_EQ(rsa_sign::check_mbedtls(0), 0);
    // With false as second argument the error code is returned to the caller instead of being
    // thrown.
    EXPECT_EQ(rsa_sign::check_mbedtls(MBEDTLS_ERR_PK_TYPE_MISMATCH, false), MBEDTLS_ERR_PK_TYPE_MISMATCH);
    const std::string text = thrownText([] { rsa_sign::check_mbedtls(MBEDTLS_ERR_PK_KEY_INVALID_FORMAT); });
    EXPECT_EQ(text, mbedtlsText(MBEDTLS_ERR_PK_KEY_INVALID_FORMAT));
    EXPECT_LE(text.size(), 127u);
    // A combined high/low level code gives the longest texts; they are cut at 127.
    EXPECT_LE(thrownText([] { rsa_sign::check_mbedtls(MBEDTLS_ERR_PK_KEY_INVALID_FORMAT + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH); }).size(),
              127u);
}

}  // namespace
