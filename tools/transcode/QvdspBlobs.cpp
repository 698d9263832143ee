/*
 * Converts between a filter slot and a directory of blobs made of little-endian 32-bit words, with
 * up to one live and one bass-control blob per sample rate. Reading takes the rates in ascending
 * order and adds the cells of each to the same slot; within a rate the bass-control blob comes
 * first, because the section index at which it ends is where the live blob goes. Writing renders
 * the blobs in memory, builds the new set apart from the old one and swaps it in as one step.
 * Where the parent directory cannot be opened, the files are written one by one instead. Failures
 * leave as exceptions.
 */
#include "tools/transcode/QvdspBlobs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/filterconv/FilterConverter.h"
#include "tools/transcode/OutputFile.h"
#include "common/DirectoryUnit.h"

namespace util {

// The base class is built before the members, so it starts without a buffer, which marks the
// stream bad; attaching buffer_ in the body also clears that state. bytes_ must stay declared
// before buffer_, which points into it.
memstream::memstream(const char* data, size_t size)
    : std::istream(nullptr), bytes_(data, size), buffer_(bytes_.data(), bytes_.size()) {
    rdbuf(&buffer_);
}

}  // namespace util

namespace transcode {

namespace ep = oxi::endpoint;
namespace fs = std::filesystem;

namespace {

// One blob file of a new set, complete on disk before the set is swapped in.
void writeNewFile(int dirFd, const std::string& name, const std::string& bytes, const std::string& path) {
    // Tells a file that could not be created from one that opened but failed while being written;
    // the two are reported with different errors.
    bool opened = false;
    const int err = utils::writeNewFileAt(dirFd, name, bytes, opened);
    if (!opened) {
        throw std::runtime_error("Failed to open output file: " + path + ": " +
                                 std::error_code(err, std::generic_category()).message());
    }
    if (err != 0) {
        throw fs::filesystem_error("cannot write output", path, std::error_code(err, std::generic_category()));
    }
}

// A blob claims its MRFIR cells by count alone (they carry no bytes the tool reads), so
// the count is the only thing that limits how many empty cells a damaged blob can ask
// for. No runtime matrix comes near this.
constexpr uint32_t kMaxEmptyCells = 1u << 16;

// Reads N words as one block and puts each together byte by byte, so the result does not depend on
// the byte order of the host. The bytes 01 02 00 00 give 0x0201, which is 513.
template <size_t N>
std::array<uint32_t, N> readWords(std::istream& in) {
    unsigned char bytes[4 * N];
    in.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    // A partial read throws here, before words built from bytes that were never filled can reach a
    // caller.
    if (static_cast<size_t>(in.gcount()) != sizeof(bytes)) {
        throw std::runtime_error("Failed to read " + std::to_string(sizeof(bytes)) + " bytes from stream");
    }
    std::array<uint32_t, N> words;
    for (size_t i = 0; i < N; ++i) {
        const unsigned char* p = bytes + 4 * i;
        // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        words[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    return words;
}

// Copies the bit pattern and does not convert the number: 0x3f800000 becomes 1.0f, where a cast
// would give 1065353216.0f.
float asFloat(uint32_t word) {
    float value;
    std::memcpy(&value, &word, sizeof(value));
    return value;
}

// Words with the top bit set turn negative: 0xffffffff becomes -1.
int32_t asInt(uint32_t word) { return static_cast<int32_t>(word); }

// One more than a channel index, as a count; an index at the top of the range cannot
// overflow it.
int32_t countAbove(int32_t current, int32_t index) {
    // With current 2, index 5 gives 6; with current 8 it stays 8. A negative index never lowers
    // the count.
    const int64_t next = static_cast<int64_t>(index) + 1;
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(current, next), std::numeric_limits<int32_t>::max()));
}

// Adds in 64 bits so that a huge section count is caught and does not wrap: first 5 with offset
// 0xffffffff gives 4294967300, which throws, where 32-bit arithmetic would give 4.
int32_t sectionIndex(int32_t first, uint32_t offset) {
    const int64_t index = static_cast<int64_t>(first) + offset;
    if (index > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("section index out of range");
    }
    return static_cast<int32_t>(index);
}

// Appends one tap per read, so a count beyond the end of the stream throws at the first missing
// tap, with the earlier ones already in fir.
void readTaps(std::istream& in, uint32_t count, ep::FIR& fir) {
    for (uint32_t i = 0; i < count; ++i) {
        fir.add_fir_taps(asFloat(readWords<1>(in)[0]));
    }
}

// The section as the blob of this rate wants it; an earlier rate that made it something
// else would mix two kinds of cells in one section.
ep::FilterSection& takeSection(ep::FilterSlot& slot, int32_t index, int32_t rate, ep::SectionDisposition disposition,
                               const ep::FilterType* type) {
    auto& sections = *slot.mutable_sections();
    // Must be asked before the operator[] below, which creates the section when it is missing. A
    // new section has no earlier kind to agree with, so only an existing one is compared. With a
    // null type just the disposition is compared, and the filter type is left alone.
    const bool existed = sections.find(index) != sections.end();
    ep::FilterSection& section = sections[index];
    if (existed && (section.disposition() != disposition || (type != nullptr && section.filter_type() != *type))) {
        std::string wanted = ep::SectionDisposition_Name(disposition);
        if (type != nullptr) {
            wanted += " " + ep::FilterType_Name(*type);
        }
        throw std::runtime_error("qvdsp section " + std::to_string(index) + " is " + wanted + " in the blobs of rate " +
                                 std::to_string(rate) + " but " + ep::SectionDisposition_Name(section.disposition()) +
                                 " " + ep::FilterType_Name(section.filter_type()) + " in those of a lower rate");
    }
    section.set_disposition(disposition);
    if (type != nullptr) {
        section.set_filter_type(*type);
    }
    return section;
}

// The first use for a rate creates an empty matrix, so the section records that rate even if no
// cells follow.
ep::FilterMatrix& matrixFor(ep::FilterSection& section, int32_t rate) { return (*section.mutable_rates())[rate]; }

// Fills the buffer from its end and returns the used tail, without leading zeros: 0x1f gives "1f".
// The loop body runs at least once, so 0 gives "0" and not an empty string. Sixteen characters
// hold the largest 64-bit value.
std::string lowHex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    char text[16];
    size_t n = 0;
    do {
        text[15 - n++] = digits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    return std::string(text + 16 - n, n);
}

}  // namespace

// Reads a two-word header whose second word counts the sections, then for each section three
// words, of which the second is the kind and the third the cell count. Section k lands at
// firstSection + k in the slot. An exception leaves the sections read so far in the slot, so the
// caller has to drop it.
BlobReadResult readBassControlFilterBlob(ep::FilterSlot& slot, std::istream& in, int32_t sampleRate,
                                         int32_t firstSection) {
    const auto header = readWords<2>(in);
    const uint32_t numSections = header[1];
    BlobReadResult result;
    for (uint32_t k = 0; k < numSections; ++k) {
        const auto sectionHeader = readWords<3>(in);
        const uint32_t kind = sectionHeader[1];
        const uint32_t numCells = sectionHeader[2];
        const int32_t index = sectionIndex(firstSection, k);
        // For an unknown kind this value is a mere filler: takeSection then gets a null pointer
        // and no filter type is set.
        const ep::FilterType type = kind == 0 ? ep::IIR_FILTER : ep::DELAYGAIN_FILTER;
        const bool known = kind == 0 || kind == 1;
        ep::FilterSection& section =
            takeSection(slot, index, sampleRate, ep::SECTION_DISPOSITION_BASS_MANAGEMENT, known ? &type : nullptr);
        ep::FilterMatrix& matrix = matrixFor(section, sampleRate);
        // A section of unknown kind keeps its index, its disposition and an empty matrix for this
        // rate. Its cell count is not used, and the next section header is read directly after
        // this one.
        if (!known) {
            continue;
        }
        for (uint32_t c = 0; c < numCells; ++c) {
            if (kind == 0) {
                const auto cellHeader = readWords<4>(in);
                // Each cell carries its own position; a mismatch shows that the reader is out of
                // step with the data, and it stops before taking wrong words as coefficients.
                if (cellHeader[0] != c) {
                    throw std::runtime_error("cell_idx incorrect value");
                }
                ep::FilterCell& cell = *matrix.add_cells();
                cell.set_input_idx(asInt(cellHeader[1]));
                cell.set_output_idx(asInt(cellHeader[2]));
                ep::IIR& iir = *cell.mutable_iir();
                for (uint32_t b = 0; b < cellHeader[3]; ++b) {
                    // The order in the blob is a1, a2, b0, b1, b2, with the feedback terms first.
                    const auto coefficients = readWords<5>(in);
                    ep::Biquad& biquad = *iir.add_biquads();
                    biquad.set_a1(asFloat(coefficients[0]));
                    biquad.set_a2(asFloat(coefficients[1]));
                    biquad.set_b0(asFloat(coefficients[2]));
                    biquad.set_b1(asFloat(coefficients[3]));
                    biquad.set_b2(asFloat(coefficients[4]));
                }
                // The input count comes from the first section alone, as the highest input index
                // plus one; later sections are fed from within the chain.
                if (k == 0) {
                    result.numInputs = countAbove(result.numInputs, cell.input_idx());
                }
            } else {
                const auto item = readWords<5>(in);
                if (item[0] != c) {
                    throw std::runtime_error("cell_idx incorrect value");
                }
                ep::FilterCell& cell = *matrix.add_cells();
                cell.set_input_idx(asInt(item[1]));
                cell.set_output_idx(asInt(item[2]));
                ep::DelayGain& delayGain = *cell.mutable_delay_gain();
                delayGain.set_delay(asInt(item[3]));
                delayGain.set_gain(asFloat(item[4]));
                // The output count comes only from the fifth section, and only when it holds delay
                // and gain cells; otherwise it stays 0.
                if (k == 4) {
                    result.numOutputs = countAbove(result.numOutputs, cell.output_idx());
                }
            }
        }
    }
    // The index after the last section: five sections from 0 give 5, where readQvdspDirectory
    // places the live blob.
    result.nextSection = sectionIndex(firstSection, numSections);
    return result;
}

// Reads a four-word header, with the filter type in the second word and the cell count in the
// fourth, and puts all cells into the one section given. The three filter types have different
// cell layouts, so the loop branches on the type.
BlobReadResult readLiveFilterBlob(ep::FilterSlot& slot, std::istream& in, int32_t sampleRate, int32_t section) {
    const auto header = readWords<4>(in);
    const uint32_t blobType = header[1];
    const uint32_t numCells = header[3];
    // Makes the slot's info present even when the blob holds no cells.
    slot.mutable_info();
    // Has to come before the table lookup below, which has entries for 0 to 2 only.
    if (blobType > 2) {
        throw std::runtime_error("Filter type not found");
    }
    static const ep::FilterType kTypes[3] = {ep::FIIR_FILTER, ep::DUAL_RATE_FILTER, ep::MULTI_RATE_FILTER};
    const ep::FilterType type = kTypes[blobType];
    ep::FilterMatrix& matrix =
        matrixFor(takeSection(slot, section, sampleRate, ep::SECTION_DISPOSITION_LIVE, &type), sampleRate);

    BlobReadResult result;
    result.nextSection = sectionIndex(section, 1);
    // The section and its matrix for this rate already exist here, so a blob without cells still
    // takes up one section index; its channel counts stay 0.
    if (numCells == 0) {
        return result;
    }
    // 65536 cells pass and 65537 throw. The other two types need no such limit, as every cell of
    // theirs reads a header and so runs into the end of the stream.
    if (type == ep::MULTI_RATE_FILTER && numCells > kMaxEmptyCells) {
        throw std::runtime_error("MRFIR cell count " + std::to_string(numCells) + " out of range");
    }
    // With a count of 0xffffffff, j <= numCells would hold for every j; the test for 0 ends the
    // loop when j wraps. A multi-rate cell matches neither branch below, so it stays empty and
    // adds nothing to the channel counts.
    for (uint32_t j = 1; j <= numCells && j != 0; ++j) {
        ep::FilterCell& cell = *matrix.add_cells();
        if (type == ep::FIIR_FILTER) {
            // One channel index serves as input and output, since this type filters each channel
            // on its own. The other two words count the taps and the biquads.
            const auto cellHeader = readWords<3>(in);
            cell.set_input_idx(asInt(cellHeader[0]));
            cell.set_output_idx(asInt(cellHeader[0]));
            ep::FIIR& fiir = *cell.mutable_fiir();
            readTaps(in, cellHeader[1], *fiir.mutable_fir());
            ep::IIR& iir = *fiir.mutable_iir();
            for (uint32_t b = 0; b < cellHeader[2]; ++b) {
                // Four words per biquad here, against five in the bass-control blob: b2 is not
                // read and stays unset.
                const auto coefficients = readWords<4>(in);
                ep::Biquad& biquad = *iir.add_biquads();
                biquad.set_a1(asFloat(coefficients[0]));
                biquad.set_a2(asFloat(coefficients[1]));
                biquad.set_b0(asFloat(coefficients[2]));
                biquad.set_b1(asFloat(coefficients[3]));
            }
            // Counts cells and not indices: after the third cell both counts are 3, whatever
            // channels the cells name.
            const int32_t count = static_cast<int32_t>(std::min<uint32_t>(j, std::numeric_limits<int32_t>::max()));
            result.numInputs = count;
            result.numOutputs = count;
        } else if (type == ep::DUAL_RATE_FILTER) {
            const auto cellHeader = readWords<6>(in);
            // The blob numbers its cells from 0 while j starts at 1, so the first cell must carry
            // 0.
            if (cellHeader[0] != j - 1) {
                throw std::runtime_error("cell_idx incorrect value");
            }
            cell.set_input_idx(asInt(cellHeader[1]));
            cell.set_output_idx(asInt(cellHeader[2]));
            result.numInputs = countAbove(result.numInputs, cell.input_idx());
            result.numOutputs = countAbove(result.numOutputs, cell.output_idx());
            ep::DRFIR& drfir = *cell.mutable_drfir();
            readTaps(in, cellHeader[4], *drfir.mutable_fir_lo());
            // The delay belongs to the high-rate taps: without any, neither it nor fir_hi is set,
            // though the delay word has been read with the header.
            if (cellHeader[5] > 0) {
                drfir.set_delay_hi(asInt(cellHeader[3]));
                readTaps(in, cellHeader[5], *drfir.mutable_fir_hi());
            }
        }
    }
    return result;
}

// Sorts the matching files by rate into two maps, then runs the blob readers over one slot, rate
// by rate. Any unreadable blob fails the whole directory, and no partly filled slot is returned.
ep::FilterSlot readQvdspDirectory(const std::string& directory) {
    const fs::path dir(directory);
    std::error_code statusError;
    const fs::file_status status = fs::status(dir, statusError);
    if (!fs::is_directory(status)) {
        // Uses the system's reason if there is one; otherwise the path either exists as something
        // else or does not exist at all.
        const std::error_code cause =
            statusError ? statusError : std::make_error_code(fs::exists(status) ? std::errc::not_a_directory
                                                                                : std::errc::no_such_file_or_directory);
        throw std::runtime_error("input path is not a directory: " + directory + ": " + cause.message());
    }
    // The whole name has to match, with any ending after the digits: live_filter_48000.bin is the
    // live blob of rate 48000.
    static const std::regex bassPattern("bass_control_filter_([0-9]+).*");
    static const std::regex livePattern("live_filter_([0-9]+).*");
    std::map<int32_t, fs::path> bassFiles;
    std::map<int32_t, fs::path> liveFiles;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        // Follows links, so a link to a regular file counts as a blob.
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, bassPattern)) {
            // The rate is the key, so one file is kept per rate and kind. A number too large for
            // an int makes stoi throw.
            bassFiles[std::stoi(match[1].str())] = entry.path();
        } else if (std::regex_match(name, match, livePattern)) {
            liveFiles[std::stoi(match[1].str())] = entry.path();
        }
    }
    if (bassFiles.empty() && liveFiles.empty()) {
        throw std::runtime_error("No qvdsp filter files found in " + directory);
    }
    // Joins the rates of both maps without duplicates and in ascending order, so a rate with just
    // one of the two blobs is read too.
    std::set<int32_t> rates;
    for (const auto& entry : bassFiles) rates.insert(entry.first);
    for (const auto& entry : liveFiles) rates.insert(entry.first);

    auto openBlob = [](const fs::path& path) {
        // Cleared first so that the message cannot show the reason of some earlier failure.
        errno = 0;
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open()) {
            throw std::runtime_error("Failed to open file: " + path.string() + ": " +
                                     std::error_code(errno, std::generic_category()).message());
        }
        return file;
    };

    ep::FilterSlot slot;
    for (int32_t rate : rates) {
        // Starts anew for each rate, so section numbers line up across rates: if every
        // bass-control blob has five sections, every live blob goes to section 5. A rate without a
        // bass-control blob has its live section at 0, which takeSection refuses if a lower rate
        // put a bass section there.
        BlobReadResult current;
        auto bass = bassFiles.find(rate);
        if (bass != bassFiles.end()) {
            std::ifstream file = openBlob(bass->second);
            current = readBassControlFilterBlob(slot, file, rate, 0);
        }
        auto live = liveFiles.find(rate);
        if (live != liveFiles.end()) {
            std::ifstream file = openBlob(live->second);
            // The live section follows the bass sections, so its outputs are those of the whole
            // chain, while the chain's inputs remain those of the bass blob unless it found none.
            // Bass with 8 inputs and 6 outputs, then live with 6 and 4, gives 8 inputs and 4
            // outputs.
            const BlobReadResult read = readLiveFilterBlob(slot, file, rate, current.nextSection);
            current.nextSection = read.nextSection;
            current.numOutputs = read.numOutputs;
            if (current.numInputs == 0) {
                current.numInputs = read.numInputs;
            }
        }
        // Overwritten on each pass, so the counts of the highest rate remain.
        ep::SlotInfo& info = *slot.mutable_info();
        info.set_num_inputs(current.numInputs);
        info.set_num_outputs(current.numOutputs);
        info.set_num_sections(current.nextSection);
    }
    fs::path absolute = fs::absolute(dir).lexically_normal();
    // A path with a trailing slash, such as sets/room/, has an empty last part; its parent path
    // ends in room, which becomes the slot's name.
    if (absolute.filename().empty()) {
        absolute = absolute.parent_path();
    }
    slot.mutable_info()->set_name(absolute.filename().string());
    return slot;
}

std::string qvdspHeaderText(const ep::FilterSlot& slot, const std::string& blobName, const std::vector<uint8_t>& blob) {
    const ep::SlotInfo& info = slot.info();
    std::string text;
    // Reserves six characters for each blob byte plus room for the comment lines, to avoid
    // repeated copying of a large text.
    text.reserve(512 + info.name().size() + info.description().size() + info.filter_type_name().size() +
                 6 * blob.size());
    text += "#include <stdint.h>\n\n";
    text += "// Name       : " + info.name() + "\n";
    text += "// Description: " + info.description() + "\n";
    text += "// Filter type: " + info.filter_type_name() + "\n";
    text += "// Inputs     : " + std::to_string(info.num_inputs()) + "\n";
    text += "// Outputs    : " + std::to_string(info.num_outputs()) + "\n";
    text += "// Time stamp : " + std::to_string(info.creation_time()) + "\n";
    text += "// UUID       : 0x" + lowHex(info.unique_id().low()) + lowHex(info.unique_id().high()) + "\n";
    text += "static const uint8_t " + blobName + "[" + std::to_string(blob.size()) + "] = {\n";
    static const char digits[] = "0123456789abcdef";
    const size_t start = text.size();
    // Sized in full before the pointer is taken, since growing the string in the loop could move
    // it and leave out dangling. Each byte fills exactly six characters: 10 becomes 0x0a, a comma
    // and a line break.
    text.resize(start + 6 * blob.size());
    char* out = &text[start];
    for (uint8_t byte : blob) {
        out[0] = '0';
        out[1] = 'x';
        out[2] = digits[byte >> 4];
        out[3] = digits[byte & 0xf];
        out[4] = ',';
        out[5] = '\n';
        out += 6;
    }
    text += "};\n";
    return text;
}

std::vector<BlobFile> renderQvdsp(const ep::FilterSlot& slot, bool asHeaders) {
    std::vector<BlobFile> files;
    auto add = [&](const std::string& blobName, const std::vector<uint8_t>& blob) {
        BlobFile file;
        if (asHeaders) {
            file.fileName = blobName + ".h";
            file.content = qvdspHeaderText(slot, blobName, blob);
        } else {
            file.fileName = blobName + ".bin";
            file.content.assign(blob.begin(), blob.end());
        }
        files.push_back(std::move(file));
    };
    // Asked once for the whole slot: each rate then gets a blob for every disposition found. A
    // slot with neither gives an empty list.
    const bool live = filter::qvdsp_rt::hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_LIVE);
    const bool bass = filter::qvdsp_rt::hasSectionWithDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
    for (int32_t rate : filter::qvdsp_rt::getSampleRates(slot, false)) {
        if (live) {
            add("live_filter_" + std::to_string(rate), filter::qvdsp_rt::convertLiveFilter(slot, nullptr, rate, 0).data);
        }
        if (bass) {
            add("bass_control_filter_" + std::to_string(rate),
                filter::qvdsp_rt::convertBassControlFilter(slot, rate).data);
        }
    }
    return files;
}

// Writes this one file in place through writeOutputFile and, unlike writeQvdsp, leaves other blobs
// in the directory alone.
void writeQvdspBlob(const std::string& directory, const ep::FilterSlot& slot, const std::vector<uint8_t>& blob,
                    const std::string& blobName, bool asHeader) {
    const std::string path = (fs::path(directory) / (blobName + (asHeader ? ".h" : ".bin"))).string();
    if (asHeader) {
        writeOutputFile(path, qvdspHeaderText(slot, blobName, blob));
    } else {
        writeOutputFile(path, std::string(blob.begin(), blob.end()));
    }
}

void writeQvdsp(const std::string& directory, const ep::FilterSlot& slot, bool asHeaders) {
    const std::vector<BlobFile> files = renderQvdsp(slot, asHeaders);
    // The directory as one set of blobs (common/DirectoryUnit.h): a link to it is followed
    // once, here, and everything after resolves from the descriptors opened below.
    std::error_code ec;
    fs::path target;
    try {
        // canonical reports a missing directory through ec and yields a path without links, so the
        // name and parent taken from it below belong to the real directory.
        target = fs::canonical(followAsTheKernelWould(directory), ec);
    } catch (const LinkRefused& e) {
        throw std::runtime_error("Failed to open output file: " + directory + ": " + e.what());
    }
    // An existing path of another kind joins the missing one in the report below.
    if (!ec && !fs::is_directory(target)) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        // Names the first blob, as if opening it had failed; the list may be empty, so front() is
        // guarded.
        throw std::runtime_error(
            "Failed to open output file: " +
            (fs::path(directory) / (files.empty() ? std::string() : files.front().fileName)).string() + ": " +
            std::error_code(ec.value(), std::generic_category()).message());
    }
    // A blob name taken by a directory is refused, as a file that does not open.
    for (const BlobFile& file : files) {
        // Looks at the entry itself without following a link. A name that does not exist yet
        // passes.
        if (fs::is_directory(fs::symlink_status(target / file.fileName, ec))) {
            throw std::runtime_error("Failed to open output file: " + (target / file.fileName).string() + ": " +
                                     std::make_error_code(std::errc::is_a_directory).message());
        }
    }
    const std::string name = target.filename().string();
    const fs::path parent = target.parent_path();
    // Every name the new set replaces or drops: first the files about to be written, then the old
    // blobs found below.
    std::vector<std::string> names;
    for (const BlobFile& file : files) {
        names.push_back(file.fileName);
    }
    // Blobs of an earlier filter that this one does not write (a rate it lacks) go with
    // the old set: the directory is read back as one filter. Files of other names stay.
    static const std::regex blobPattern("(live_filter|bass_control_filter)_([0-9]+).*");
    // The constructor sets ec afresh, so what the checks above left in it does not matter. A set
    // of .bin files for 48000 also drops live_filter_96000.bin and live_filter_48000.h, while
    // directories with such names stay.
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        std::error_code statusError;
        if (std::regex_match(entry, blobPattern) && !fs::is_directory(it->symlink_status(statusError)) &&
            std::find(names.begin(), names.end(), entry) == names.end()) {
            names.push_back(entry);
        }
    }
    // An incomplete listing could miss old blobs, which would then be mixed with the new set, so
    // nothing is replaced.
    if (ec) {
        throw fs::filesystem_error("Failed to list output directory", target,
                                   std::error_code(ec.value(), std::generic_category()));
    }
    // A parent that cannot be opened, for example for lack of permission, takes the same way as
    // the root directory: the files are then written in place and not swapped as a set.
    const int parentFd = name.empty() ? -1 : ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        // The root directory has no parent to build a new set in: the files one by one.
        for (const BlobFile& file : files) {
            writeOutputFile((target / file.fileName).string(), file.content);
        }
        return;
    }
    // parentFd is a bare descriptor, closed by hand on both ways out. unit lives inside the block,
    // so it is destroyed before the descriptor it was given is closed.
    try {
        // What earlier runs that were killed left beside the directory.
        utils::removeStaleDirectories(parentFd, name);
        const int current = utils::openDirectoryAt(parentFd, name);
        if (current < 0) {
            throw fs::filesystem_error("Failed to open output directory", target,
                                       std::error_code(errno, std::generic_category()));
        }
        utils::DirectoryReplacement unit(parentFd, name, target.string(), current, names);
        for (const BlobFile& file : files) {
            // Written relative to the new directory's descriptor; the path serves only for
            // messages and shows the final place.
            writeNewFile(unit.newFd(), file.fileName, file.content, (target / file.fileName).string());
        }
        // Comes after the last file, so a failed write leaves through the handler before the swap.
        unit.commit();
    } catch (...) {
        ::close(parentFd);
        throw;
    }
    ::close(parentFd);
}

}  // namespace transcode
