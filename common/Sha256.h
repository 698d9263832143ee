// SHA-256 (FIPS 180-4) for the device identifier and the filter ids. Each digest has a
// context of its own; the functions touch nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <mbedtls/sha256.h>

struct sha256_context {
    mbedtls_sha256_context impl;
};

void sha256_init(sha256_context* ctx);
void sha256_update(sha256_context* ctx, const uint8_t* data, size_t len);
void sha256_update(sha256_context* ctx, const std::string& data);
// Writes the 32-byte digest and releases the context.
void sha256_final(sha256_context* ctx, uint8_t out[32]);

// The digest of the string's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& data);

// 2n lower-case hexadecimal digits, high nibble first, no terminator.
void bytesToHex(char* out, const uint8_t* in, size_t n);
