// One control daemon per machine. The daemon drives the one DSP host through the engine
// it starts, and serves endpoints only one program can serve: a second daemon that got
// as far as starting an engine would set the host up under the first one's feet before
// it failed on the taken endpoints. Daemon mode therefore takes this lock before it
// builds its RPC handler (which starts the engine and may set the DSP up), and a daemon
// that cannot take it ends at once, naming the daemon that holds it.
//
// What you may rely on:
// - The lock is a file, "vantrel_qvctl.lock", in the folder of the command-line
//   endpoint's socket, held with flock() on a close-on-exec descriptor: the engine and
//   every other child never inherit it, and it goes with the daemon however the daemon
//   ends (a SIGKILL included).
// - The folder is prepared and checked as the endpoints' own socket folder is (made
//   0770 where missing; an existing one must not be writable by others), and the lock
//   file is opened without following a symbolic link.
// - The holder's process id is in the file while it holds the lock. The lock taken is
//   always the one on the file the path names: a lock file that a departing daemon
//   removed under a newcomer's open is opened again.
// - Destruction removes the file and then releases the lock.
#pragma once

#include <sys/types.h>

#include <string>

#include "orpc/Server.h"

namespace vantrel_qvctl_cli {

class InstanceLock {
public:
    // endpointUrl: an ipc:// URL whose folder holds the lock. Throws std::runtime_error
    // "Another control daemon (pid <pid>) holds <path>; this one ends before it starts an
    // engine" when one does ("(pid unknown)" when the holder has not written it within a
    // second), and std::runtime_error or the file-system library's error when the folder
    // or the file cannot be made or opened.
    InstanceLock(const std::string& endpointUrl, const orpc::SocketAccess& access);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The lock file's path for an ipc:// endpoint URL.
std::string instanceLockPath(const std::string& endpointUrl);

}  // namespace vantrel_qvctl_cli
