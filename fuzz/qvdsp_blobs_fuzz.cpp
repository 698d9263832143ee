// The runtime blob directory reader: a bass-control blob and a room-correction blob of
// one rate, read back into a slot as the conversion tool reads a "qvdsp" directory.
//
// Input: one byte says which blobs the directory holds (bit 0 bass control, bit 1 room
// correction) and two bytes (little-endian) the length of the bass-control blob; then
// the bass-control blob, then the room-correction blob (the rest).
//
// Invariant: a slot that was read and converts to blobs again is a fixed point after one
// round: its blobs, read back and converted once more, are the same bytes.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "tools/transcode/QvdspBlobs.h"

namespace {

namespace fs = std::filesystem;
namespace ep = oxi::endpoint;
using fuzzsupport::expect;

fs::path freshDirectory(const char* name) {
    const fs::path dir = fuzzsupport::scratch() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void writeBlobs(const fs::path& dir, const std::vector<transcode::BlobFile>& files) {
    for (const auto& file : files) fuzzsupport::writeFile(dir / file.fileName, file.content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const uint8_t which = input.byte();
    const std::string bass = input.bytes(input.u16());
    const std::string live = input.rest();
    const fs::path in = freshDirectory("read");
    if (which & 1) fuzzsupport::writeFile(in / "bass_control_filter_48000.bin", bass);
    if (which & 2) fuzzsupport::writeFile(in / "live_filter_48000.bin", live);

    ep::FilterSlot slot;
    std::vector<transcode::BlobFile> first;
    try {
        slot = transcode::readQvdspDirectory(in.string());
        first = transcode::renderQvdsp(slot, false);
        transcode::renderQvdsp(slot, true);
    } catch (const std::exception&) {
        return 0;  // refused input, or a slot the converter cannot write: both reported
    }
    if (first.empty()) {
        return 0;  // a slot without a rate to convert: no blobs to read again
    }
    const fs::path out = freshDirectory("again");
    writeBlobs(out, first);
    std::vector<transcode::BlobFile> second;
    try {
        second = transcode::renderQvdsp(transcode::readQvdspDirectory(out.string()), false);
    } catch (const std::exception& e) {
        fuzzsupport::broken(std::string("the blobs written for a slot do not read and convert again: ") + e.what());
    }
    expect(second.size() == first.size(), "a second round gives another number of blobs");
    for (size_t i = 0; i < first.size(); ++i) {
        expect(second[i].fileName == first[i].fileName && second[i].content == first[i].content,
               "blob " + first[i].fileName + " changed on a second round");
    }
    return 0;
}
