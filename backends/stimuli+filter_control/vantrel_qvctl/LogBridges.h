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

// The cause of the control library's last failed call on the calling thread since the
// last take (qvctl_take_last_failure, so whatever the library's log level; else the text
// of its last ERROR line that reached this bridge), emptied by the take. The library
// logs a failure on the thread whose call failed, before the call returns, so a caller
// that takes right after a failed call reads that call's cause: a time-out, an
// unreadable reply, the engine's end.
std::string takeLastQvctlError();

// For qvctl_set_engine_end_callback: counts the end and keeps how it ended.
void qvctl_engine_end_callback_impl(void* user, const char* how);

// How many engine ends the control library has told through the callback above (learnt
// from the child process, whatever any log level lets through) since the process started.
// An engine that the library ends itself (a reload, the library's end) is not told.
uint64_t qvctlEngineEndsTold();
// How the last engine told ended (its exit status and last words); empty before any.
std::string qvctlLastEngineEnd();

// While one lives on a thread, the control library's lines on that thread are held back
// instead of logged (a failure's cause is still taken by takeLastQvctlError). release()
// logs them as they came; the end of the holder without a release drops them: the
// caller has said what they said in a line of its own. Lines of the library's other
// threads (the engine's standard error, its end) are logged as ever.
class QvctlLinesHeld {
public:
    QvctlLinesHeld();
    ~QvctlLinesHeld();
    QvctlLinesHeld(const QvctlLinesHeld&) = delete;
    QvctlLinesHeld& operator=(const QvctlLinesHeld&) = delete;
    void release();

private:
    bool outer_;
};
