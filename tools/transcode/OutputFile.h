// Delivery of a finished output: the bytes are complete in memory before anything is
// opened, so a failure while producing them never touches an existing file.
//
// What you may rely on:
// - A regular file, or a path that does not exist yet, is replaced through
//   utils::AtomicFile (a temporary file in the same directory renamed over it): readers
//   see the old content or the new content, never a part, and a failed write leaves the
//   old file and no temporary file behind.
// - A symbolic link at the path (or on the way to it) is followed first, so the file it
//   names is replaced and the link stays; but only where the kernel's guard for shared
//   folders would let an open through it (followAsTheKernelWould): another user's link in
//   a sticky folder that anyone may write (/tmp) is refused with "Failed to open output
//   file: <path>: " and the link, its owner and the folder.
// - Anything else that exists (a pipe, a character device such as /dev/null) is opened
//   and written directly, since it cannot be renamed over.
// - Temporary files that earlier writes of the same output left (a killed run) are
//   removed before the new one is made; one held by a write in progress is kept.
// - With installInterruptCleanup(), SIGINT, SIGTERM, SIGHUP and SIGXFSZ (a file size
//   limit reached) remove the temporary file of the write in progress before the
//   process ends by the signal's default action.
// - An output in a filter store (its lock file beside the output, or above the output's
//   numbered slot directory) is written holding the store's lock, as the store's own
//   writers do (common/filterstore/FilterManager.h).
// - A target that cannot be opened fails with "Failed to open output file: <path>"; a
//   failed write or rename with the operating system's text.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace transcode {

// A link on an output's path that is not followed; what() names the link, its owner,
// the folder it is in and what to do.
struct LinkRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The path made absolute with every symbolic link on it resolved, as an open resolves it,
// where a link in a folder that is both sticky and writable by all is followed only when
// it belongs to this process's user or to the folder's owner (the kernel's own rule for
// such folders, which a path resolved here before the open would otherwise escape).
// Throws LinkRefused for one that is not; a missing part ends the resolution, and the
// rest is taken as it stands.
std::filesystem::path followAsTheKernelWould(const std::filesystem::path& path);

void writeOutputFile(const std::string& path, const std::string& bytes);
void writeStandardOutput(const std::string& bytes);
// Installs the signal handlers described above; once, at the start of the program.
void installInterruptCleanup();

}  // namespace transcode
