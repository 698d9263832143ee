// Signed filter containers: RSASSA-PSS (SHA-256, MGF1 with SHA-256) over a key id and
// a payload, plus the key utilities that come with them.
//
// Container layout (big-endian integers):
//   0    4    magic 46 58 F1 1F
//   4    1    version 01
//   5    2    signature length, 256 (readers accept no other value)
//   7    256  signature over bytes 263..end
//   263  4    key id (1 for every container this system writes)
//   267  ...  payload, any bytes, may be empty
//
// What you may rely on:
// - The read operations take a borrowed view of the container and never read outside
//   it. A payload they return points into the same bytes and lives as long as they do.
//   A failed verification gives a null payload pointer; a verified empty payload gives
//   a non-null pointer and length 0.
// - Verification failures (wrong key, damaged bytes, short signature, not a container)
//   give false / key id 0 / a null payload and never throw. An unusable key (PEM that
//   does not parse, a failed key check) throws std::runtime_error with mbedTLS's text;
//   a non-RSA key throws "Key does not support RSASSA_PSS".
// - Every operation builds and frees its own key context; the read operations and
//   verify_data may run on any number of threads. Signing draws from the one
//   process-wide random generator, which is not synchronised: sign from one thread at
//   a time.
// - Key id 1 maps to the publisher's public key built into this program; no other id
//   has a built-in key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

struct mbedtls_entropy_context;
struct mbedtls_ctr_drbg_context;

namespace rsa_sign {

constexpr unsigned char kMagic[4] = {0x46, 0x58, 0xF1, 0x1F};
constexpr unsigned char kVersion = 0x01;
constexpr size_t kSignatureLength = 256;
constexpr size_t kSignatureOffset = 7;
constexpr size_t kKeyIdOffset = 263;
constexpr size_t kPayloadOffset = 267;

// A borrowed view of a signed container: the bytes belong to the caller.
struct SignedData {
    const unsigned char* data = nullptr;
    size_t size = 0;

    SignedData() = default;
    SignedData(const void* bytes, size_t length)
        : data(static_cast<const unsigned char*>(bytes)), size(length) {}
    explicit SignedData(const std::string& bytes)
        : SignedData(bytes.data(), bytes.size()) {}
};

// (pointer, length) into a container's bytes; (nullptr, 0) when there is none.
using Payload = std::pair<const unsigned char*, size_t>;

// Container reading. The *_builtin operations pick the key by the container's key id;
// the *_with_key operations take a PEM public key.
bool verify_signature_block(const SignedData& container, const std::string& publicKeyPem);
bool verify_builtin(const SignedData& container);
bool verify_with_key(const SignedData& container, const std::string& publicKeyPem);
uint32_t verified_key_id_builtin(const SignedData& container);
uint32_t verified_key_id_with_key(const SignedData& container, const std::string& publicKeyPem);
Payload verified_payload_builtin(const SignedData& container);
Payload verified_payload_with_key(const SignedData& container, const std::string& publicKeyPem);
// Unverified fields: the key id of a complete container (else 0), and the payload of a
// recognised container (from 11 + its signature length field; (nullptr, 0) when the
// container is shorter than that).
uint32_t signed_key_id(const SignedData& container);
Payload signed_payload(const SignedData& container);
// The built-in PEM key for id 1 and true; an empty string and false for any other id.
std::pair<std::string, bool> builtin_key_for_id(uint32_t keyId);

// Why the container does not verify with the built-in key of its key id, in words a
// refusal can carry: not a whole signed container, a key id this build has no key for,
// or a signature that does not verify with the built-in key, named by what it is (the
// publisher's key or the development key of the build) and its key id.
std::string builtin_verify_failure(const SignedData& container);

// Container writing: magic, version, signature length, signature, key id, payload.
// Signing errors propagate as std::runtime_error.
std::string sign_payload(const std::string& payload, uint32_t keyId, const std::string& privateKeyPem);

// Signatures and keys. PEM keys are text; the parsers see them with their terminating NUL.
bool verify_data(const std::string& data, const std::string& signature, const std::string& publicKeyPem);
// Raw form of verify_data, for callers that hold a view rather than strings.
bool verify_data(const unsigned char* data, size_t dataLength, const unsigned char* signature,
                 size_t signatureLength, const std::string& publicKeyPem);
std::string sign_data(const std::string& data, const std::string& privateKeyPem);
// "SHA256:" and the unpadded base64 SHA-256 of the key's SSH wire form.
std::string fingerprint(const std::string& publicKeyPem);
// Appends an SSH mpint: 4-byte big-endian length and the number's minimal big-endian
// bytes, with one 00 byte in front when leadingZero is set.
void write_ssh_mpint(std::string& out, const std::string& minimalBigEndian, bool leadingZero);
std::string base64_decode(const std::string& text);
// 0 passes through; otherwise mbedTLS's text for the code (at most 127 characters) is
// thrown as std::runtime_error when throwOnError is set, and the code returned when not.
int check_mbedtls(int code, bool throwOnError = true);

namespace pub {
// The RSA modulus as big-endian bytes, as long as the modulus.
std::string pem2bytes(const std::string& publicKeyPem);
// A PEM public key for the modulus (big-endian) with public exponent 65537.
std::string bytes2pem(const std::string& modulus);
}  // namespace pub

// The process-wide generator: an entropy context with the platform's default sources
// feeding a CTR-DRBG, created on first use (after the elliptic-curve self-test) and
// released at process exit.
class RandomContext {
public:
    RandomContext();
    ~RandomContext();
    RandomContext(const RandomContext&) = delete;
    RandomContext& operator=(const RandomContext&) = delete;

    // Suitable as an mbedTLS f_rng with this object as p_rng.
    static int random(void* context, unsigned char* output, size_t length);

private:
    mbedtls_entropy_context* entropy_;
    mbedtls_ctr_drbg_context* drbg_;
};

RandomContext& random_context();

}  // namespace rsa_sign
