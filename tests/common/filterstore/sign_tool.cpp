// Command-line face of the signed-container code, for the interoperability script:
//   sign_tool sign <private key PEM file> <key id> <payload file> <container file>
//   sign_tool verify <public key PEM file | builtin> <container file>
//   sign_tool fingerprint <public key PEM file>
// verify exits 0 when the container verifies and 1 when it does not.
#include "common/signing/rsa_sign.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "sign" && argc == 6) {
        std::string container =
            rsa_sign::sign_payload(readAll(argv[4]), static_cast<uint32_t>(std::stoul(argv[3])), readAll(argv[2]));
        std::ofstream out(argv[5], std::ios::binary);
        out << container;
        return out ? 0 : 2;
    }
    if (command == "verify" && argc == 4) {
        const std::string container = readAll(argv[3]);
        rsa_sign::SignedData view(container);
        const std::string key = argv[2];
        rsa_sign::Payload payload = key == "builtin" ? rsa_sign::verified_payload_builtin(view)
                                                     : rsa_sign::verified_payload_with_key(view, readAll(key));
        if (payload.first == nullptr) {
            std::cout << "not verified\n";
            return 1;
        }
        std::cout << "verified, payload " << payload.second << " bytes\n";
        return 0;
    }
    if (command == "fingerprint" && argc == 3) {
        std::cout << rsa_sign::fingerprint(readAll(argv[2])) << "\n";
        return 0;
    }
    std::cerr << "usage: sign_tool sign KEY ID PAYLOAD OUT | verify KEY|builtin CONTAINER | fingerprint KEY\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "sign_tool: " << e.what() << "\n";
        return 2;
    }
}
