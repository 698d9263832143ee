// Filter files: the forms a filter slot is stored in, the default load/save hook of the
// filter store, signed-filter decoding and the JSON twin.
//
// Forms of filter.bin that are read (the form is told by the first bytes):
//   - the filter container: the 8 bytes a6 0b 2c 32 a4 ad 43 82, then one FilterSlot in
//     protobuf wire format up to the end of the file (the form this system writes);
//   - a signed container (rsa_sign.h) whose payload is one FilterSlot; it counts as
//     signed only when it verifies with key id 1;
//   - a bare FilterSlot protobuf (also the written form when plainProtobuf is set).
// A bare protobuf cannot start with the signed magic: 0x46 is a tag of wire type 6.
//
// What you may rely on:
// - Every file is written through utils::AtomicFile: a failed write leaves the old file
//   whole and no temporary file behind, and a link at the target is replaced, never
//   written through. filter.bin and its filter.json twin are both written out in full
//   before either is renamed into place, the twin first; a failure at any step leaves
//   both old files as they were, and a twin that cannot be created fails the save. The
//   filter manager has the hook write into a new slot directory, which it swaps in as a
//   whole (FilterManager.h), so a crash between the two renames leaves no mixed pair.
// - A signed container that does not verify gets no filter.json.
// - The hook logs nothing; every failure is raised to the caller.
// - Memory: the filter file is serialised straight into its file and the twin is written
//   as it is made, so a save holds little beyond the filter itself. A load reads the file
//   once, holding its bytes and the decoded filter, and refuses a file larger than
//   kMaxFilterFileBytes (FilterStoreNames.h) unread, with a text naming the file, its
//   size and the bound.
#pragma once

#include "common/filterstore/FilterManager.h"

#include <cstddef>
#include <memory>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

namespace util {

// A read-only stream buffer over bytes somebody else owns; copies nothing.
class membuf : public std::streambuf {
public:
    membuf(const char* data, size_t size);
    ~membuf() override;
};

// An input stream over a referenced byte range, which must outlive the stream.
class refmemstream : public std::istream {
public:
    refmemstream(const char* data, size_t size);

private:
    membuf buffer_;
};

}  // namespace util

namespace filter {

constexpr unsigned char kFilterContainerMagic[8] = {0xa6, 0x0b, 0x2c, 0x32, 0xa4, 0xad, 0x43, 0x82};

// Raised with "filter signature error" when a signed container does not verify.
class FilterValidationFailed : public std::runtime_error {
public:
    FilterValidationFailed();
    explicit FilterValidationFailed(const std::string& message);
};

// A filter file or its twin that could not be written: what() is the store's message
// ("Failed to serialize filter to stream") followed by the file that failed (filter.bin or
// filter.json) and the system's reason (a full disk, a file size limit), which path() and
// cause() give apart.
class FilterWriteError : public std::runtime_error {
public:
    FilterWriteError(const std::string& message, std::string path, std::error_code cause);
    const std::string& path() const { return path_; }
    std::error_code cause() const { return cause_; }

private:
    std::string path_;
    std::error_code cause_;
};

// Verifies a signed container (with the key, or the built-in key of its key id when the
// key is empty) and decodes its payload. Raises FilterValidationFailed or
// std::runtime_error "failed to parse filter".
std::shared_ptr<oxi::endpoint::FilterSlot> parseSignedFilter(const std::string& signedBytes,
                                                             const std::string& publicKeyPem);

// Writes filter.json in the directory: the protobuf JSON mapping, indented, primitive
// fields printed at their defaults, enums by name, the schema's field names, map entries
// in key order (oxi/endpoint/json_stream.h: written as it is made, so a long filter's twin
// costs little memory beyond the filter). Returns quietly when the file cannot be
// created; raises the printer's error text.
void writeFilterJson(const std::string& directory, const oxi::endpoint::FilterSlot& slot);

// The hook every filter manager starts with.
std::shared_ptr<FilterManager::FilterStoreHook> makeDefaultLoadSaveHook(bool plainProtobuf, bool writeJson);

}  // namespace filter
