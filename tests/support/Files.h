// Whole-file reads for tests and soaks of writers that compare a file with its old and
// its new content.
//
// Header only, standard library only: the benchmarks and soaks in bench/ include it too.
#pragma once

#include <filesystem>
#include <fstream>
#include <ios>
#include <string>

namespace testsupport {

// The whole file in one read (the files compared run to megabytes); empty when it is
// missing.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::string();
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

}  // namespace testsupport
