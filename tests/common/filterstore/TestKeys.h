// Keys for the filter store tests. They are made by the build in its own tree (no key
// is kept in the sources): the development signing key whose public half is built in
// (absent when the build was given the publisher's key), another 2048-bit key, a
// 1024-bit key and an EC key. Each private key file has its public half beside it
// under the same name with ".pub" appended.
#pragma once

#include "tests/support/TempDir.h"

#include <string>

#ifndef VANTREL_TEST_KEY_DIR
#error "VANTREL_TEST_KEY_DIR must name the build's key directory"
#endif
#ifndef VANTREL_TEST_SIGNING_KEY
#define VANTREL_TEST_SIGNING_KEY ""
#endif

namespace filterstore_test {

inline std::string keyText(const std::string& name) {
    return testsupport::readFile(std::string(VANTREL_TEST_KEY_DIR) + "/" + name);
}

// The private half of the built-in key, or empty when this build embeds a key whose
// private half it does not hold.
inline std::string builtinSigningKey() {
    const std::string path = VANTREL_TEST_SIGNING_KEY;
    return path.empty() ? std::string() : testsupport::readFile(path);
}

inline std::string otherKey() { return keyText("test_other_2048.pem"); }
inline std::string otherPublicKey() { return keyText("test_other_2048.pem.pub"); }
inline std::string smallKey() { return keyText("test_rsa_1024.pem"); }
inline std::string smallPublicKey() { return keyText("test_rsa_1024.pem.pub"); }
inline std::string ecKey() { return keyText("test_ec_p256.pem"); }
inline std::string ecPublicKey() { return keyText("test_ec_p256.pem.pub"); }

}  // namespace filterstore_test
