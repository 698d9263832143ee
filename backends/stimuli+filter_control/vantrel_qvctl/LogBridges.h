// The sinks that route the log lines of the two libraries the daemon links (the runtime
// qvdsp_rt and the control library) into the daemon's own log core. Both keep no state,
// may run on any thread, and never fail back into the library: a line that cannot be
// built is dropped.
#pragma once

// For qvdsp_set_log_callback: levels 1 TRACE .. 5 ERROR; anything else is dropped. The
// line carries this function's name and source position.
void qvdsp_log_callback_impl(void* user, int level, const char* file, int line, const char* message);

// For qvctl_set_log_callback: levels 1 TRACE .. 4 WARNING, anything else ERROR. A
// "[tag]text" message becomes the function "qvclt_impl:<tag>" with the text after the
// bracket; the library's file and line are kept.
void qvctl_log_callback_impl(void* user, int level, const char* file, int line, const char* message);

#include <cstdint>
#include <string>

// The text of the control library's last ERROR line on the calling thread since the
// last take (whatever the log level lets through), emptied by the take. The library
// logs a failure on the thread whose call failed, before the call returns, so a caller
// that takes right after a failed call reads that call's cause: a time-out, an
// unreadable reply, the engine's end.
std::string takeLastQvctlError();

// How many engine ends the control library has told (its transport's WARNING "Engine (pid
// N) ended, ...") since the process started, whatever the daemon's log level lets through
// (the library's own level must let its WARNING lines out, as its default does). An engine
// that the library ends itself (a reload, the library's end) is not told.
uint64_t qvctlEngineEndsTold();
