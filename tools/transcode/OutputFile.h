// Delivery of a finished output: the bytes are complete in memory before anything is
// opened, so a failure while producing them never touches an existing file.
//
// What you may rely on:
// - A regular file, or a path that does not exist yet, is replaced through
//   utils::AtomicFile (a temporary file in the same directory renamed over it): readers
//   see the old content or the new content, never a part, and a failed write leaves the
//   old file and no temporary file behind.
// - A symbolic link at the path is followed first, so the file it names is replaced and
//   the link stays.
// - Anything else that exists (a pipe, a character device such as /dev/null) is opened
//   and written directly, since it cannot be renamed over.
// - A target that cannot be opened fails with "Failed to open output file: <path>"; a
//   failed write or rename with the operating system's text.
#pragma once

#include <string>

namespace transcode {

void writeOutputFile(const std::string& path, const std::string& bytes);
void writeStandardOutput(const std::string& bytes);

}  // namespace transcode
