// The process's stop flag for daemons: SIGINT and SIGTERM set it, the main thread
// waits for it. The handler does nothing but set the flag (async-signal-safe).
#pragma once

namespace utils {

// Installs the stop handler for SIGINT and SIGTERM; later calls change nothing.
void setupSignalHandlers();
// True once a stop signal arrived (or requestStop ran).
bool isStopped();
// Returns once the stop flag is set, testing it every 100 ms.
void waitForStop();
// Sets the stop flag as a signal would.
void requestStop();

}  // namespace utils
