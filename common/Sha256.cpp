/*
 * Wraps mbedTLS to hash byte runs or whole strings with SHA-256; sha256_hex chains init, update
 * and final on a local context and spells the digest in hexadecimal.
 */
#include "common/Sha256.h"

void sha256_init(sha256_context* ctx) {
    mbedtls_sha256_init(&ctx->impl);
    // The 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_starts_ret(&ctx->impl, 0);
}

void sha256_update(sha256_context* ctx, const uint8_t* data, size_t len) {
    mbedtls_sha256_update_ret(&ctx->impl, data, len);
}

void sha256_update(sha256_context* ctx, const std::string& data) {
    sha256_update(ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void sha256_final(sha256_context* ctx, uint8_t out[32]) {
    mbedtls_sha256_finish_ret(&ctx->impl, out);
    // The context is released here, so another digest has to begin with sha256_init again.
    mbedtls_sha256_free(&ctx->impl);
}

std::string sha256_hex(const std::string& data) {
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data);
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    std::string hex(64, '0');
    bytesToHex(&hex[0], digest, sizeof digest);
    return hex;
}

void bytesToHex(char* out, const uint8_t* in, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    // Byte 0x3a becomes the characters 3 and a.
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0f];
    }
}
