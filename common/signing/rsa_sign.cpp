/*
 * Signs filter payloads and checks them with RSA-PSS over SHA-256 through mbedTLS, and turns
 * public keys into fingerprints and raw moduli. A container is a header (magic, version, two-byte
 * signature length), the signature, a four-byte key id and the payload; the signature covers the
 * last two. sign_payload() builds it; the verify functions test the header, choose a key and pass
 * the covered bytes to verify_data(). signed_key_id() and signed_payload() read fields without
 * checking any signature. A failed mbedTLS call throws through check_mbedtls(), while a signature
 * that does not match is an ordinary false.
 */
#include "common/signing/rsa_sign.h"

#include "common/signing/rsa_sign_builtin_key.h"

#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <stdexcept>
#include <vector>

namespace rsa_sign {

namespace {

// Fixed per build; only separates this program's DRBG stream from other users of the
// same entropy sources.
constexpr char kPersonalisation[] = "vantrel-filtersg";
// sizeof counts the ending NUL, so 17 - 1 is 16. Seeding the DRBG passes the same length, without
// the NUL.
static_assert(sizeof(kPersonalisation) - 1 == 16, "personalisation string is 16 characters");

constexpr const char* kNotPss = "Key does not support RSASSA_PSS";

// Owns one mbedTLS key context and frees it on every path out.
class PkContext {
public:
    // Initialising first makes the free in the destructor valid even when parsing throws halfway.
    // Copies are deleted because two owners would free the same key.
    PkContext() { mbedtls_pk_init(&ctx_); }
    ~PkContext() { mbedtls_pk_free(&ctx_); }
    PkContext(const PkContext&) = delete;
    PkContext& operator=(const PkContext&) = delete;
    mbedtls_pk_context* get() { return &ctx_; }

private:
    mbedtls_pk_context ctx_;
};

// The same ownership for a big number, so that a throw between an export and its use leaks
// nothing.
class Mpi {
public:
    Mpi() { mbedtls_mpi_init(&mpi_); }
    ~Mpi() { mbedtls_mpi_free(&mpi_); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    mbedtls_mpi* get() { return &mpi_; }

private:
    mbedtls_mpi mpi_;
};

// The PEM parsers want the terminating NUL counted in the length.
const unsigned char* pemBytes(const std::string& pem) {
    return reinterpret_cast<const unsigned char*>(pem.c_str());
}

void sha256(const unsigned char* data, size_t length, unsigned char digest[32]) {
    // The last argument picks SHA-256; 1 would give SHA-224.
    check_mbedtls(mbedtls_sha256_ret(data, length, digest, 0));
}

// Parses a public key and returns its RSA context, refusing keys that cannot do PSS.
mbedtls_rsa_context* parsePublicRsa(PkContext& pk, const std::string& publicKeyPem) {
    check_mbedtls(mbedtls_pk_parse_public_key(pk.get(), pemBytes(publicKeyPem), publicKeyPem.size() + 1));
    // Must come before mbedtls_pk_rsa, which is meaningful only for an RSA key; an elliptic-curve
    // key parses well and is stopped here.
    if (!mbedtls_pk_can_do(pk.get(), MBEDTLS_PK_RSASSA_PSS)) {
        throw std::runtime_error(kNotPss);
    }
    return mbedtls_pk_rsa(*pk.get());
}

// Looks at the first five bytes only and says nothing of the signature or of what follows. The
// null and size tests stand first so that no byte is read beyond the data.
bool isRecognised(const SignedData& c) {
    return c.data != nullptr && c.size >= 5 && c.data[0] == kMagic[0] && c.data[1] == kMagic[1] &&
           c.data[2] == kMagic[2] && c.data[3] == kMagic[3] && c.data[4] == kVersion;
}

// Big-endian: bytes 01 00 give 256. A header that is cut short gives 0, so callers need no size
// test of their own.
size_t signatureLengthField(const SignedData& c) {
    if (c.size < kSignatureOffset) {
        return 0;
    }
    return (static_cast<size_t>(c.data[5]) << 8) | c.data[6];
}

// The condition for using the fixed offsets: only with a signature of exactly kSignatureLength do
// the key id and payload start where the constants say. A payload of no bytes still counts as
// complete.
bool isComplete(const SignedData& c) {
    return isRecognised(c) && signatureLengthField(c) == kSignatureLength && c.size >= kPayloadOffset;
}

// Needs isComplete() first. Each byte is widened to unsigned before its shift, since one of 0x80
// or more moved up 24 bits would overflow an int.
uint32_t keyIdField(const SignedData& c) {
    const unsigned char* p = c.data + kKeyIdOffset;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Needs isComplete() first: with fewer than kPayloadOffset bytes the subtraction would wrap to a
// huge size.
Payload payloadOf(const SignedData& c) {
    return Payload(c.data + kPayloadOffset, c.size - kPayloadOffset);
}

// Big-endian, filled with zeros on the left up to length; a number that needs more bytes makes
// mbedTLS fail, and this throws.
std::string mpiBytes(const mbedtls_mpi* value, size_t length) {
    std::string out(length, '\0');
    check_mbedtls(mbedtls_mpi_write_binary(value, reinterpret_cast<unsigned char*>(&out[0]), length));
    return out;
}

}  // namespace

// Returns the code only when it is 0 or throwOnError is false; otherwise mbedTLS's text for it
// becomes the exception's message.
int check_mbedtls(int code, bool throwOnError) {
    if (code == 0) {
        return 0;
    }
    char text[128];
    mbedtls_strerror(code, text, sizeof(text));
    if (throwOnError) {
        throw std::runtime_error(text);
    }
    return code;
}

// Two kinds of failure: a key that cannot be parsed or used throws, while a signature that is
// missing, short or wrong returns false.
bool verify_data(const unsigned char* data, size_t dataLength, const unsigned char* signature,
                 size_t signatureLength, const std::string& publicKeyPem) {
    unsigned char digest[32];
    sha256(data, dataLength, digest);

    PkContext pk;
    mbedtls_rsa_context* rsa = parsePublicRsa(pk, publicKeyPem);
    check_mbedtls(mbedtls_rsa_check_pubkey(rsa));

    // mbedTLS reads exactly as many signature bytes as the modulus is long.
    if (signature == nullptr || signatureLength < mbedtls_rsa_get_len(rsa)) {
        return false;
    }
    // The null arguments are the random source, which a public-key operation does not need. The
    // first SHA-256 names the digest's hash, the second that of the mask. Any salt length is
    // accepted because sign_data's salt may be shorter with a small key.
    int rc = mbedtls_rsa_rsassa_pss_verify_ext(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                               sizeof(digest), digest, MBEDTLS_MD_SHA256,
                                               MBEDTLS_RSA_SALT_LEN_ANY, signature);
    return rc == 0;
}

bool verify_data(const std::string& data, const std::string& signature, const std::string& publicKeyPem) {
    return verify_data(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), publicKeyPem);
}

std::string sign_data(const std::string& data, const std::string& privateKeyPem) {
    unsigned char digest[32];
    sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);

    // Supplies the random salt and the blinding of the private-key operation, so signing the same
    // data twice gives different signatures.
    RandomContext& random = random_context();
    PkContext pk;
    check_mbedtls(mbedtls_pk_parse_key(pk.get(), pemBytes(privateKeyPem), privateKeyPem.size() + 1, nullptr, 0));
    if (!mbedtls_pk_can_do(pk.get(), MBEDTLS_PK_RSASSA_PSS)) {
        throw std::runtime_error(kNotPss);
    }
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk.get());
    check_mbedtls(mbedtls_rsa_check_privkey(rsa));
    // mbedTLS refuses to make a PSS signature unless the context is set to PKCS#1 v2.1 padding.
    // The hash named here is the mask's and must be the one verify_data() passes.
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);

    // The salt is as long as the hash, or the largest that fits a small key.
    std::string signature(mbedtls_rsa_get_len(rsa), '\0');
    // Writes exactly as many bytes as the modulus has, which is how the buffer was sized: 256 for
    // a 2048-bit key.
    check_mbedtls(mbedtls_rsa_rsassa_pss_sign(rsa, &RandomContext::random, &random, MBEDTLS_RSA_PRIVATE,
                                              MBEDTLS_MD_SHA256, sizeof(digest), digest,
                                              reinterpret_cast<unsigned char*>(&signature[0])));
    return signature;
}

// The checked bytes run from the key id to the end, so changing either the id or the payload
// breaks the signature. The header lies outside them, but isComplete() pins each of its fields to
// one value.
bool verify_signature_block(const SignedData& container, const std::string& publicKeyPem) {
    if (!isComplete(container)) {
        return false;
    }
    return verify_data(container.data + kKeyIdOffset, container.size - kKeyIdOffset,
                       container.data + kSignatureOffset, kSignatureLength, publicKeyPem);
}

// The flag tells whether the id is known; the string is empty when it is not.
std::pair<std::string, bool> builtin_key_for_id(uint32_t keyId) {
    if (keyId == 1) {
        return {detail::builtinPublicKeyPem(), true};
    }
    return {std::string(), false};
}

// Words for a container that verify_builtin() has turned down, tested in the same order. It checks
// no signature itself: the last text is simply what remains, so it is true only after such a
// failure.
std::string builtin_verify_failure(const SignedData& container) {
    const uint32_t keyId = signed_key_id(container);
    if (!isRecognised(container) || keyId == 0) {
        return "not a whole signed container (cut short, or no signed filter)";
    }
    if (!builtin_key_for_id(keyId).second) {
        return "it names key id " + std::to_string(keyId) + ", and this build has a built-in key for key id 1 only";
    }
    return "its signature does not verify with " + std::string(detail::builtinPublicKeyOrigin()) +
           " (key id 1): the filter was signed with another key, or changed after signing";
}

bool verify_builtin(const SignedData& container) {
    if (!isRecognised(container)) {
        return false;
    }
    // The id is not yet verified here and only selects the key. An incomplete container gives id
    // 0, for which there is no key.
    auto key = builtin_key_for_id(signed_key_id(container));
    if (!key.second) {
        return false;
    }
    return verify_signature_block(container, key.first);
}

// The key id inside the container is not looked at: the caller's key alone decides.
bool verify_with_key(const SignedData& container, const std::string& publicKeyPem) {
    if (!isRecognised(container)) {
        return false;
    }
    return verify_signature_block(container, publicKeyPem);
}

// Only key id 1 has a built-in key, so the result is 1 or 0.
uint32_t verified_key_id_builtin(const SignedData& container) {
    return verify_builtin(container) ? keyIdField(container) : 0;
}

// 0 means the check failed, but a container signed under key id 0 gives it too; verify_with_key()
// tells the two apart.
uint32_t verified_key_id_with_key(const SignedData& container, const std::string& publicKeyPem) {
    return verify_with_key(container, publicKeyPem) ? keyIdField(container) : 0;
}

// A failed check gives a null pointer, while a verified payload of no bytes is built from a
// pointer into the container.
Payload verified_payload_builtin(const SignedData& container) {
    return verify_builtin(container) ? payloadOf(container) : Payload(nullptr, 0);
}

Payload verified_payload_with_key(const SignedData& container, const std::string& publicKeyPem) {
    return verify_with_key(container, publicKeyPem) ? payloadOf(container) : Payload(nullptr, 0);
}

uint32_t signed_key_id(const SignedData& container) {
    return isComplete(container) ? keyIdField(container) : 0;
}

Payload signed_payload(const SignedData& container) {
    if (!isRecognised(container)) {
        return Payload(nullptr, 0);
    }
    // Uses the length the container states, not kSignatureLength, so signatures of other sizes can
    // be read too. 11 is the 7 header bytes and the 4 of the key id: a length of 128 puts the
    // payload at 139. The field holds at most 65535, so the sum cannot overflow.
    size_t offset = 11 + signatureLengthField(container);
    if (container.size < offset) {
        return Payload(nullptr, 0);
    }
    return Payload(container.data + offset, container.size - offset);
}

// The key id and payload are joined once, and the same string is both signed and written, so the
// two cannot differ. Key id 1 becomes 00 00 00 01.
std::string sign_payload(const std::string& payload, uint32_t keyId, const std::string& privateKeyPem) {
    std::string signedPart;
    signedPart.reserve(4 + payload.size());
    signedPart.push_back(static_cast<char>((keyId >> 24) & 0xFF));
    signedPart.push_back(static_cast<char>((keyId >> 16) & 0xFF));
    signedPart.push_back(static_cast<char>((keyId >> 8) & 0xFF));
    signedPart.push_back(static_cast<char>(keyId & 0xFF));
    signedPart.append(payload);

    std::string signature = sign_data(signedPart, privateKeyPem);

    std::string out;
    out.reserve(kSignatureOffset + signature.size() + signedPart.size());
    out.append(reinterpret_cast<const char*>(kMagic), sizeof(kMagic));
    out.push_back(static_cast<char>(kVersion));
    // The length of the signature actually made, high byte first. A key that gives another length
    // than kSignatureLength still yields a container, but the verify functions answer false for
    // it.
    out.push_back(static_cast<char>((signature.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(signature.size() & 0xFF));
    out.append(signature);
    out.append(signedPart);
    return out;
}

// SSH's wire form: a four-byte big-endian length, then the bytes; "ssh-rsa" is 00 00 00 07 and its
// seven letters. The extra zero counts in the length and keeps a number whose top bit is set from
// reading as negative. The caller decides on it; the bytes are not examined.
void write_ssh_mpint(std::string& out, const std::string& minimalBigEndian, bool leadingZero) {
    uint32_t length = static_cast<uint32_t>(minimalBigEndian.size() + (leadingZero ? 1 : 0));
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    if (leadingZero) {
        out.push_back('\0');
    }
    out.append(minimalBigEndian);
}

std::string fingerprint(const std::string& publicKeyPem) {
    PkContext pk;
    mbedtls_rsa_context* rsa = parsePublicRsa(pk, publicKeyPem);
    Mpi n;
    Mpi e;
    // The null arguments are the two primes and the private exponent, which a public key does not
    // have.
    check_mbedtls(mbedtls_rsa_export(rsa, n.get(), nullptr, nullptr, nullptr, e.get()));

    std::string wire;
    const std::string type = "ssh-rsa";
    write_ssh_mpint(wire, type, false);  // a string has the same length-prefixed form
    // The exponent goes before the modulus, as in an SSH public key; another order would change
    // the hash. A common exponent such as 01 00 01 has its top bit clear and needs no zero, while
    // a modulus of whole bytes, say 2048 bits, has it set.
    write_ssh_mpint(wire, mpiBytes(e.get(), mbedtls_mpi_size(e.get())), false);
    write_ssh_mpint(wire, mpiBytes(n.get(), mbedtls_mpi_size(n.get())), true);

    unsigned char digest[32];
    sha256(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), digest);
    // 32 bytes encode to 44 characters and a NUL, which fits. The last is a "=" that SSH
    // fingerprints leave off, so 43 remain.
    unsigned char encoded[64];
    size_t encodedLength = 0;
    check_mbedtls(mbedtls_base64_encode(encoded, sizeof(encoded), &encodedLength, digest, sizeof(digest)));
    std::string text(reinterpret_cast<const char*>(encoded), encodedLength);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return "SHA256:" + text;
}

std::string base64_decode(const std::string& text) {
    const unsigned char* src = reinterpret_cast<const unsigned char*>(text.data());
    size_t required = 0;
    // A first pass without a buffer only measures, so "buffer too small" is its normal answer; any
    // other error, such as an invalid character, throws. Empty text needs 0 bytes and skips the
    // second pass.
    int rc = mbedtls_base64_decode(nullptr, 0, &required, src, text.size());
    if (rc != 0 && rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) {
        check_mbedtls(rc);
    }
    std::string out(required, '\0');
    size_t written = 0;
    if (required > 0) {
        check_mbedtls(mbedtls_base64_decode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &written, src,
                                            text.size()));
    }
    if (written != required) {
        throw std::runtime_error("output size mismatch");
    }
    return out;
}

namespace pub {

// Gives the modulus at its full length, 256 bytes for 2048 bits. The exponent is not part of it,
// so bytes2pem() restores the same key only if that was 65537.
std::string pem2bytes(const std::string& publicKeyPem) {
    PkContext pk;
    mbedtls_rsa_context* rsa = parsePublicRsa(pk, publicKeyPem);
    Mpi n;
    check_mbedtls(mbedtls_rsa_export(rsa, n.get(), nullptr, nullptr, nullptr, nullptr));
    return mpiBytes(n.get(), mbedtls_rsa_get_len(rsa));
}

std::string bytes2pem(const std::string& modulus) {
    // 65537 in big-endian bytes.
    static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
    PkContext pk;
    check_mbedtls(mbedtls_pk_setup(pk.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)));
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk.get());
    // The null pairs are the primes and the private exponent. With only modulus and exponent
    // given, mbedtls_rsa_complete below finishes the context as a public key.
    check_mbedtls(mbedtls_rsa_import_raw(rsa, reinterpret_cast<const unsigned char*>(modulus.data()), modulus.size(),
                                         nullptr, 0, nullptr, 0, nullptr, 0, kExponent, sizeof(kExponent)));
    check_mbedtls(mbedtls_rsa_complete(rsa));
    std::vector<unsigned char> buffer(16384);
    // Ends the text with a NUL, which the string built from the bare pointer relies on; a buffer
    // too small for it would throw.
    check_mbedtls(mbedtls_pk_write_pubkey_pem(pk.get(), buffer.data(), buffer.size()));
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

}  // namespace pub

RandomContext::RandomContext()
    : entropy_(new mbedtls_entropy_context), drbg_(new mbedtls_ctr_drbg_context) {
    mbedtls_entropy_init(entropy_);
    mbedtls_ctr_drbg_init(drbg_);
    // A constructor that throws never reaches its destructor, so both contexts are freed here. The
    // elliptic-curve self-test must pass before the generator is seeded.
    try {
        check_mbedtls(mbedtls_ecp_self_test(0));
        check_mbedtls(mbedtls_ctr_drbg_seed(drbg_, mbedtls_entropy_func, entropy_,
                                            reinterpret_cast<const unsigned char*>(kPersonalisation),
                                            sizeof(kPersonalisation) - 1));
    } catch (...) {
        mbedtls_ctr_drbg_free(drbg_);
        mbedtls_entropy_free(entropy_);
        delete drbg_;
        delete entropy_;
        throw;
    }
}

RandomContext::~RandomContext() {
    // The generator keeps a pointer to the entropy context for reseeding, so it goes first.
    mbedtls_ctr_drbg_free(drbg_);
    mbedtls_entropy_free(entropy_);
    delete drbg_;
    delete entropy_;
}

// Has the form mbedTLS wants for a random callback; context must be the RandomContext passed
// beside it, as sign_data() does.
int RandomContext::random(void* context, unsigned char* output, size_t length) {
    return mbedtls_ctr_drbg_random(static_cast<RandomContext*>(context)->drbg_, output, length);
}

// If the constructor throws, the object does not count as created and the next call tries again.
RandomContext& random_context() {
    // Thread-safe one-time creation; released when the process exits.
    static RandomContext context;
    return context;
}

}  // namespace rsa_sign
