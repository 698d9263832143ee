// SHA-256 against the FIPS 180-4 vectors, whole and byte by byte; hex output; the
// hardware-address lookup's refusal of the loopback interface.
#include "common/MacAddress.h"
#include "common/Sha256.h"

#include <gtest/gtest.h>

namespace {

// Hashes each test vector twice, once through sha256_hex() and once through this helper, which
// feeds single bytes between sha256_init() and sha256_final(). Equal results show that the digest
// does not depend on how the input is split. The other tests cover the hex conversion and the
// interface lookup.
std::string digestBytewise(const std::string& data) {
    sha256_context ctx;
    sha256_init(&ctx);
    for (char c : data) {
        const uint8_t b = static_cast<uint8_t>(c);
        sha256_update(&ctx, &b, 1);
    }
    uint8_t out[32];
    sha256_final(&ctx, out);
    std::string hex(64, '0');
    bytesToHex(&hex[0], out, 32);
    return hex;
}

TEST(Sha256, FipsVectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, hex] : vectors) {
        EXPECT_EQ(sha256_hex(input), hex) << input.size();
        EXPECT_EQ(digestBytewise(input), hex) << input.size();
    }
}

TEST(Sha256, BytesToHex) {
    const uint8_t in[] = {0x0a, 0xf5};
    // The '#' marks reveal any digit that is not written, and the leading zero of 0x0a must
    // survive as "0a".
    char out[5] = "####";
    bytesToHex(out, in, 2);
    EXPECT_STREQ(out, "0af5");
    const uint8_t one[] = {0x00};
    char two[3] = "##";
    bytesToHex(two, one, 1);
    EXPECT_STREQ(two, "00");
}

TEST(MacAddress, LoopbackOnlyPatternFails) {
    try {
        get_mac_address("^lo$");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get MAC address");
    }
    // A pattern that matches no interface throws as well, instead of returning an empty address.
    EXPECT_THROW(get_mac_address("no-such-interface-name"), std::runtime_error);
}

}  // namespace
