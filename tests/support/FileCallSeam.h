// A seam over the C library's calls that change files (creating opens, writes, syncs,
// renames, links, unlinks, directory creation and removal): each is counted while the
// seam is armed, and the process kills itself with SIGKILL at a chosen call, before that
// call runs. A crash test traces one write (armed without a kill point) to learn how many
// calls it makes, then kills a forked child at every call and checks the files left.
//
// The wrappers are defined in FileCallSeam.cpp, which must be linked into the test
// executable itself: symbols of the executable come first in the dynamic lookup, so calls
// from the C++ runtime are counted too. Unarmed, every call goes straight through.
#pragma once

#include <cstdint>

namespace testsupport {

// From now on count file-changing calls; with killAt > 0, die at call number killAt.
void armFileCalls(uint64_t killAt);
// Stops counting; answers the number of calls counted since armFileCalls().
uint64_t disarmFileCalls();

// A listing or locking call that fails: the next call of it (armed or not) answers err
// instead of running, once. dup, fdopendir and flock fail before the call, readdir after
// the first entry.
enum class ListingCall { Dup, Fdopendir, Readdir, Flock };
void failNextListingCall(ListingCall call, int err);
// True while a failure set above has not happened yet.
bool listingFailurePending();

// The next open or openat that creates a file (O_CREAT) with `part` in its path answers
// err instead of running, once: a full disk or inode table for that one file.
void failNextCreatingOpen(const char* part, int err);
// True while the failure set above has not happened yet.
bool creatingOpenFailurePending();

}  // namespace testsupport
