/*
 * Puts its own definitions of the C library's file calls in front of the real ones, so a test can
 * cut the program off at a chosen step or make a chosen call fail. Each definition looks up the
 * real function once, does its bookkeeping and then passes the call on. Calls that change files go
 * through one shared counter, which kills the process at the kill point while armed. Listing calls
 * and creating opens can instead be told to fail once with a given errno. The state is global to
 * the process, so one setting applies to calls from every thread.
 */
#include "tests/support/FileCallSeam.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<bool> armed{false};
std::atomic<uint64_t> calls{0};
// 0 means count only; otherwise the 1-based number of the call to die at.
uint64_t killPoint = 0;

// Runs before the real call, so the call at the kill point never takes effect. With an open, a
// write, an fsync and a rename, a kill point of 4 leaves the new file written and synced but not
// yet renamed. SIGKILL runs no handlers or destructors, so nothing gets tidied up.
void counted() {
    if (!armed.load(std::memory_order_relaxed)) {
        return;
    }
    const uint64_t n = calls.fetch_add(1) + 1;
    if (killPoint != 0 && n == killPoint) {
        ::kill(::getpid(), SIGKILL);
    }
}

template <typename F>
F next(const char* name) {
    // RTLD_NEXT skips the definition in this object; a plain lookup by name could find the wrapper
    // again and recurse without end.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// -1 means no failure is pending, which relies on the ListingCall values not being negative.
std::atomic<int> failingCall{-1};
std::atomic<int> failingError{0};
std::atomic<int> entriesRead{0};

// Takes the pending failure of `call`; 0 when there is none.
int failureOf(testsupport::ListingCall call) {
    int expected = static_cast<int>(call);
    // The exchange succeeds only for the call that was asked for, so a pending Flock failure
    // survives a dup, and only one caller can take it.
    return failingCall.compare_exchange_strong(expected, -1) ? failingError.load() : 0;
}

// O_RDONLY has no bit of its own, so a plain read-only open matches none of these and is not
// counted.
bool changes(int flags) { return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0; }

// The creating open that fails next: set by the test's thread before the write it fails.
char failingOpenPart[256] = {};
std::atomic<int> failingOpenError{0};

// Matches the text anywhere in the path as the caller passed it; opens without O_CREAT leave the
// failure pending. The exchange clears it, so a retry of the same open goes through.
int creatingOpenFailureOf(const char* path, int flags) {
    if ((flags & O_CREAT) == 0 || failingOpenError.load() == 0 || std::strstr(path, failingOpenPart) == nullptr) {
        return 0;
    }
    return failingOpenError.exchange(0);
}

}  // namespace

namespace testsupport {

// A run armed with 0 yields the total from disarmFileCalls(); values from 1 to that total then
// reach each step in turn. Arming comes last, after the count is back at zero.
void armFileCalls(uint64_t killAt) {
    killPoint = killAt;
    calls = 0;
    armed = true;
}

uint64_t disarmFileCalls() {
    armed = false;
    return calls.load();
}

// The error must not be 0, which the wrappers read as no failure. failingCall is set last because
// it is what makes the failure take hold.
void failNextListingCall(ListingCall call, int err) {
    failingError = err;
    entriesRead = 0;
    failingCall = static_cast<int>(call);
}

bool listingFailurePending() { return failingCall.load() >= 0; }

void failNextCreatingOpen(const char* part, int err) {
    // Copies at most 255 characters, so the array's last byte stays zero and ends the string.
    std::strncpy(failingOpenPart, part, sizeof failingOpenPart - 1);
    failingOpenError = err;
}

bool creatingOpenFailurePending() { return failingOpenError.load() != 0; }

}  // namespace testsupport

extern "C" {

int dup(int fd) {
    static auto real = next<int (*)(int)>("dup");
    if (const int err = failureOf(testsupport::ListingCall::Dup)) {
        errno = err;
        return -1;
    }
    return real(fd);
}

DIR* fdopendir(int fd) {
    static auto real = next<DIR* (*)(int)>("fdopendir");
    if (const int err = failureOf(testsupport::ListingCall::Fdopendir)) {
        errno = err;
        return nullptr;
    }
    return real(fd);
}

int flock(int fd, int operation) {
    static auto real = next<int (*)(int, int)>("flock");
    if (const int err = failureOf(testsupport::ListingCall::Flock)) {
        errno = err;
        return -1;
    }
    return real(fd, operation);
}

struct dirent* readdir(DIR* dir) {
    static auto real = next<struct dirent* (*)(DIR*)>("readdir");
    // The first readdir after the failure is set goes through and the second fails, so the listing
    // breaks off partway. A null result with errno set is how a caller tells an error from the end
    // of the directory.
    if (failingCall.load() == static_cast<int>(testsupport::ListingCall::Readdir) && entriesRead.fetch_add(1) >= 1) {
        if (const int err = failureOf(testsupport::ListingCall::Readdir)) {
            errno = err;
            return nullptr;
        }
    }
    return real(dir);
}

int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // The mode argument exists only for these flags, and reading it otherwise is undefined.
    // O_TMPFILE shares bits with O_DIRECTORY, hence the comparison with the whole mask.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    // Counted before the injected failure is looked up, so an open that is made to fail still uses
    // up a number.
    if (changes(flags)) counted();
    if (const int err = creatingOpenFailureOf(path, flags)) {
        errno = err;
        return -1;
    }
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (changes(flags)) counted();
    if (const int err = creatingOpenFailureOf(path, flags)) {
        errno = err;
        return -1;
    }
    return real(dir, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    counted();
    return real(fd, data, size);
}

// Syncs are numbered too, so a kill can fall between a write and its sync.
int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    counted();
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    counted();
    return real(fd);
}

int rename(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    counted();
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    counted();
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    counted();
    return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("link");
    counted();
    return real(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    counted();
    return real(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
    static auto real = next<int (*)(const char*)>("unlink");
    counted();
    return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    counted();
    return real(dir, path, flags);
}

int remove(const char* path) {
    static auto real = next<int (*)(const char*)>("remove");
    counted();
    return real(path);
}

// Numbered whatever the outcome: a mkdir that fails because the folder exists counts as well.
int mkdir(const char* path, mode_t mode) {
    static auto real = next<int (*)(const char*, mode_t)>("mkdir");
    counted();
    return real(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
    static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
    counted();
    return real(dir, path, mode);
}

int rmdir(const char* path) {
    static auto real = next<int (*)(const char*)>("rmdir");
    counted();
    return real(path);
}

}  // extern "C"
