// Names in the filter store's layout that more than one of its sources must read alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace filter {

// The file in the store's root that the project's writers lock around each slot change,
// and how long a tool's change waits for another process's to end.
constexpr const char* kLockFile = ".filterstore.lock";
constexpr std::chrono::seconds kLockWait{60};
// How long a slot change of the control daemon's filter manager waits for the lock. The
// daemon makes its changes while a client waits for the answer (2000 ms by default in the
// project's clients) or while it starts: a lock held longer (a writer stopped in a
// terminal, a stuck tool) fails the change with the lock's cause well within that, and a
// writer that is only slow (a slot change takes milliseconds to a few hundred) still
// gets its turn.
constexpr std::chrono::milliseconds kStoreLockWait{1000};

// The largest filter file the store reads. The largest filter the runtime can play: 64
// channels (QVDSP_MAX_CHANNELS), every input to every output a cell, the 64 diagonal
// cells with 2048 taps in each of the two bands and the 4032 cross cells with 2048
// low-band taps (2048 is the largest tap count the runtime's configuration admits),
// 8,519,680 taps per rate; at 6 rates (44.1 to 192 kHz) 51,118,080 taps of 4 bytes,
// 204,472,320 bytes (195 MiB). 256 MiB leaves room for the IIR and delay sections, the
// protobuf framing and a signature. A larger file is refused before it is read.
constexpr uint64_t kMaxFilterFileBytes = uint64_t(256) << 20;
// "its <size> bytes are more than the <bound> bytes a filter file may hold".
std::string oversizedFilterText(uint64_t size);

// Slot directory names: "^([0-9]+)$".
bool isSlotDirectoryName(const std::string& name);

// The files of a slot derived from its filter.bin, and the record of what they were made
// from: one line as sha256sum writes it ("<64 hex digits>  filter.bin"), so that
// `sha256sum -c` in the slot directory tells whether they still belong to it. They are
// served only while the record names the SHA-256 of the filter.bin there now: a filter
// rewritten by any other writer leaves them unserved until they are designed again.
constexpr const char* kSubSamplingFile = "sub_sampling_filters.bin";
constexpr const char* kJsonTwinFile = "filter.json";
constexpr const char* kDerivedRecord = "derived.sha256";

// The SHA-256 of the regular file `name` below dirFd (AT_FDCWD: a path; links followed)
// as 64 lower-case hexadecimal digits; empty when it cannot be opened or read, or is
// larger than kMaxFilterFileBytes (such a file holds no filter the store serves).
std::string fileDigestAt(int dirFd, const std::string& name);
// The record's text for a digest, and the digest a record's text names (empty: none).
std::string derivedRecordText(const std::string& digest);
std::string recordedDigest(const std::string& text);
// The digest derived.sha256 below dirFd names; empty when there is none (or it is no
// regular file, or names no digest).
std::string recordedDigestAt(int dirFd);
// A design that was refused is recorded with what it was tried with (a line
// "# refused: <inputs>" after the digest's), so that it is tried again only when the
// factors or the runtime's limits change, a raised tap limit say, or the design itself (its
// version is among the inputs), and not at every start.
std::string refusedDesignRecordText(const std::string& digest, const std::string& inputs);
// The inputs a record names a refused design with; empty when it names none.
std::string recordedRefusalAt(int dirFd);

// A designed section is recorded with its own digest and the inputs it was designed with
// (a line as sha256sum writes it for sub_sampling_filters.bin, then "# designed:
// <inputs>"): a reader serves the section only when all three lines match what it read
// and the inputs it would design with, so that a section copied in beside another filter,
// or made on a device with other factors or limits, is never served. A record without
// those lines (an older store) gets its section designed again.
std::string designedRecordText(const std::string& digest, const std::string& sectionDigest, const std::string& inputs);
struct DerivedRecord {
    std::string filter;    // filter.bin's digest; empty when there is no record
    std::string section;   // sub_sampling_filters.bin's digest; empty when none is named
    std::string designed;  // the inputs the section was designed with
    std::string refused;   // the inputs a refused design was tried with
};
DerivedRecord derivedRecordAt(int dirFd);
// The SHA-256 of the bytes, as the records write it.
std::string sha256Text(const std::string& bytes);

}  // namespace filter
