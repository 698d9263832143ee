// The runtime blob directory ("qvdsp") and its C-header form ("qvdsp_h"): writing a slot
// as the blobs the filter converter makes, and reading a directory of blobs back into as
// much of a slot as the blobs carry.
//
// What you may rely on:
// - The readers take each item with one exact read of its size and fail with "Failed to
//   read <n> bytes from stream" on a short read; no count read from a blob sizes an
//   allocation, so a damaged count ends in a short read instead of a huge reservation.
// - A section that an earlier rate's blob already filled must get the same disposition
//   and filter type from every later rate, else the read fails: the cells of one rate
//   never land in a section of another kind.
// - Rendering works in memory only; writing a blob directory renders every blob first,
//   so a conversion error leaves the directory as it was.
// - Nothing here keeps state between calls; the functions may run on any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "common/filterstore/FilterHooks.h"
#include "oxi/endpoint/filter_slot.pb.h"

namespace util {

// An input stream over its own copy of a byte range; the copy goes with the stream.
class memstream : public std::istream {
public:
    memstream(const char* data, size_t size);
    memstream(const memstream&) = delete;
    memstream& operator=(const memstream&) = delete;

private:
    std::string bytes_;
    membuf buffer_;
};

}  // namespace util

namespace transcode {

// What a blob reader leaves for the next one: the next free section index and the
// input and output counts it found.
struct BlobReadResult {
    int32_t nextSection = 0;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
};

BlobReadResult readBassControlFilterBlob(oxi::endpoint::FilterSlot& slot, std::istream& in, int32_t sampleRate,
                                         int32_t firstSection);
BlobReadResult readLiveFilterBlob(oxi::endpoint::FilterSlot& slot, std::istream& in, int32_t sampleRate,
                                  int32_t section);

// Reads every blob file of a directory into a new slot.
oxi::endpoint::FilterSlot readQvdspDirectory(const std::string& directory);

// One file of a blob directory: its name inside the directory and its content.
struct BlobFile {
    std::string fileName;
    std::string content;
};

// The content of <name>.h: the slot's information as comments and the blob as a byte
// array named after the blob.
std::string qvdspHeaderText(const oxi::endpoint::FilterSlot& slot, const std::string& blobName,
                            const std::vector<uint8_t>& blob);

// The files of a slot's blob directory, per rate ascending the live blob then the
// bass-control blob; as headers when asHeaders is set.
std::vector<BlobFile> renderQvdsp(const oxi::endpoint::FilterSlot& slot, bool asHeaders);

// Writes one blob file into an existing directory.
void writeQvdspBlob(const std::string& directory, const oxi::endpoint::FilterSlot& slot,
                    const std::vector<uint8_t>& blob, const std::string& blobName, bool asHeader);

// Writes a slot as a blob directory (which must exist).
void writeQvdsp(const std::string& directory, const oxi::endpoint::FilterSlot& slot, bool asHeaders);

}  // namespace transcode
