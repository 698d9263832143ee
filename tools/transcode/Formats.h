// The filter file formats of the conversion tool: their names, the guess from a path,
// and reading and writing one filter slot in each.
//
// Formats (the value is the tool's FilterFormat):
//   proto    the 12-byte header "NOMBAXIT" + u32 1 (little-endian), then the slot's wire
//            form; readers skip the 12 bytes unseen
//   wire     the slot's wire form alone
//   signed   a signed container (rsa_sign.h) over the wire form, key id 1
//   vantrel  the filter store's container (magic + wire form); a signed container that
//            verifies with the built-in key of its key id is read as well
//   json     protobuf JSON with every primitive field, enum names and the schema's
//            field names
//   qvdsp    a directory of runtime blobs (QvdspBlobs.h), read and written
//   qvdsp_h  the runtime blobs as C headers, written only
//
// What you may rely on:
// - Byte outputs are deterministic: equal slots give equal bytes (map entries sorted by
//   key), and a signed output carries the same signed part every time.
// - Every output is finished in memory before the destination is touched, so a missing
//   or unusable signing key or a printer error leaves an existing output as it was and
//   creates none (OutputFile.h tells how a destination is replaced).
// - The signing key is taken from the environment variable KEY and appears in no
//   message.
// - Failures are std::runtime_error (or a file-system error) with the text the user
//   sees; nothing is logged.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "oxi/endpoint/filter_slot.pb.h"

namespace transcode {

enum class FilterFormat : int {
    Proto = 0,
    Wire = 1,
    Signed = 2,
    Vantrel = 3,
    Json = 4,
    Qvdsp = 5,
    QvdspH = 6,
};

constexpr unsigned char kProtoHeader[12] = {'N', 'O', 'M', 'B', 'A', 'X', 'I', 'T', 0x01, 0x00, 0x00, 0x00};
constexpr unsigned int kSigningKeyId = 1;

// Exact, case-sensitive name to value; "Unknown filter type: <name>" otherwise.
FilterFormat parseFilterFormat(const std::string& name);
const char* filterFormatName(FilterFormat format);
// ".bin" gives proto; ".json" or an empty path json; anything else fails with "Unable
// to determine format".
FilterFormat deduceFilterFormat(const std::string& path);

// Reads the whole stream in a single-file format. For JSON, the paths of the keys the
// format does not define (which the reader ignores) are added to unknownKeys when given.
oxi::endpoint::FilterSlot readFilter(std::istream& in, FilterFormat format);
oxi::endpoint::FilterSlot readFilter(std::istream& in, FilterFormat format, std::vector<std::string>* unknownKeys);

// The bytes of a single-file output; sorted applies to JSON only.
std::string renderFilter(FilterFormat format, const oxi::endpoint::FilterSlot& slot, bool sorted);

// Writes the slot to the path (standard output when empty) or, for qvdsp and qvdsp_h,
// into the directory the path names, which must exist.
void writeFilter(const std::string& outputPath, FilterFormat format, const oxi::endpoint::FilterSlot& slot,
                 bool sorted);

}  // namespace transcode
