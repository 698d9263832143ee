// A /tmp/orvan of the test program's own. Some endpoints are fixed machine-wide paths
// under /tmp/orvan (the control daemon's command-line endpoint, the default endpoints the
// programs fall back to), so a test that serves or dials one would meet whatever else on
// the machine uses it: another checkout's tests, a developer's daemon. A test program that
// calls enterPrivateOrvan() from a static initializer runs in a mount namespace of its own
// with an empty tmpfs at /tmp/orvan; every program it starts inherits it, and the rest of
// the file system is the machine's as before.
//
// What you may rely on:
// - The namespace is made on the calling thread, before main: every thread and child the
//   program makes later shares it (threads that already exist, such as a sanitizer's
//   own, touch no endpoint).
// - A process that may not make one (without CAP_SYS_ADMIN) keeps the machine's
//   /tmp/orvan; privateOrvan() says so, and EndpointLock then orders it against the
//   machine's other users as before.
// - A /tmp/orvan this makes as the mount point is left behind with the mode of /tmp
//   (01777), never as a folder only its user may write.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace testsupport {

namespace detail {
inline bool& privateOrvanFlag() {
    static bool flag = false;
    return flag;
}
}  // namespace detail

// True once enterPrivateOrvan() gave this process a /tmp/orvan of its own.
inline bool privateOrvan() { return detail::privateOrvanFlag(); }

inline bool enterPrivateOrvan() {
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        // Private first: a mount made while / still propagates would reach the machine's
        // namespace as well.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        // The mount point stays in the machine's /tmp after the program ends (a mount of
        // another program's namespace may sit on it): one this makes is left as /tmp is,
        // so that a daemon of any user can still make its socket folder in it.
        if (::mkdir("/tmp/orvan", 01777) == 0) ::chmod("/tmp/orvan", 01777);
        return ::mount("tmpfs", "/tmp/orvan", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
    }();
    detail::privateOrvanFlag() = entered;
    return entered;
}

}  // namespace testsupport
