#include "tools/transcode/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/AtomicFile.h"

namespace transcode {

namespace fs = std::filesystem;

namespace {

// The same bound the kernel puts on a chain of links.
constexpr int kMaxLinkDepth = 40;

fs::path resolveLinks(fs::path path) {
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) {
            return path;
        }
        fs::path target = fs::read_symlink(path, ec);
        if (ec) {
            return path;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

void openFailed(const std::string& path) {
    throw std::runtime_error("Failed to open output file: " + path);
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fs::filesystem_error("cannot write output", path, std::error_code(errno, std::generic_category()));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void writeOutputFile(const std::string& path, const std::string& bytes) {
    if (path.empty()) {
        openFailed(path);
    }
    const fs::path target = resolveLinks(path);
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        if (fs::is_directory(status)) {
            openFailed(path);
        }
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            openFailed(path);
        }
        try {
            writeAll(fd, bytes, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return;
    }
    utils::AtomicFile file(target.string());
    if (!file.open()) {
        openFailed(path);
    }
    file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.commit();
}

void writeStandardOutput(const std::string& bytes) {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    if (!std::cout) {
        throw std::runtime_error("Failed to write to standard output");
    }
}

}  // namespace transcode
