// What every fuzz target shares: a private scratch directory, the reader of the input's
// leading control bytes, and the way an invariant fails.
//
// An invariant that does not hold prints what broke and aborts, which libFuzzer reports
// as a crash and keeps the input of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fuzzsupport {

[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void expect(bool holds, const std::string& what) {
    if (!holds) broken(what);
}

// One scratch directory per process, removed at exit.
inline const std::filesystem::path& scratch() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            const char* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) broken("cannot make a scratch directory");
            path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Dir dir;
    return dir.path;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) broken("cannot write " + path.string());
}

// Takes control values from the front of the input; what is left is the payload. An
// input that runs out gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
    // Little-endian. The two reads are sequenced: the operands of one expression may be
    // evaluated in either order, and compilers differ, so a kept input would mean other
    // things in other builds.
    uint16_t u16() {
        const uint16_t lo = byte();
        const uint16_t hi = byte();
        return static_cast<uint16_t>(lo | (hi << 8));
    }
    std::string bytes(size_t n) {
        n = n < size_ ? n : size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }
    std::string rest() { return bytes(size_); }
    size_t left() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace fuzzsupport
