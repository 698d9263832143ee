// The runtime's log entry (qvdsp_log), its levels and its callback.
//
// A target of its own, below both the processing library (nxdsp) and the runtime
// (qvdsp_rt): both log through it, so the processing library needs nothing from the
// runtime above it. The runtime's public header (qvdsp_rt/qvdsp.h) includes this one.
//
// The callback and threshold are process-wide and unlocked: install them before other
// threads log. The callback runs on whichever thread logs; the audio path never logs.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t qvdsp_status;

// Messages carry an internal level (10 ERROR, 20 WARN, 30 INFO, 40 DEBUG, 50 TRACE); the
// callback and the level setters number 0 RESERVED, 1 TRACE, 2 DEBUG, 3 INFO, 4 WARN,
// 5 ERROR.
enum : int32_t {
  QVDSP_LOG_ERROR = 10,
  QVDSP_LOG_WARN = 20,
  QVDSP_LOG_INFO = 30,
  QVDSP_LOG_DEBUG = 40,
  QVDSP_LOG_TRACE = 50,
};

enum : int32_t {
  QVDSP_LOG_LEVEL_RESERVED = 0,
  QVDSP_LOG_LEVEL_TRACE = 1,
  QVDSP_LOG_LEVEL_DEBUG = 2,
  QVDSP_LOG_LEVEL_INFO = 3,
  QVDSP_LOG_LEVEL_WARN = 4,
  QVDSP_LOG_LEVEL_ERROR = 5,
};

// The module number the runtime passes to qvdsp_log.
constexpr int32_t QVDSP_LOG_MODULE = 4;
// Messages are cut to this buffer size, terminator included.
constexpr size_t QVDSP_LOG_BUFFER_SIZE = 288;

typedef void (*qvdsp_log_callback)(void* user, int32_t level, const char* file, int32_t line, const char* message);

// null callback = logging off. The setters answer 0 (QVDSP_SUCCESS), and the name setter
// 0x7001 (QVDSP_GENERAL_FAILURE) for a name it does not know.
qvdsp_status qvdsp_set_log_callback(qvdsp_log_callback callback, void* user);
qvdsp_status qvdsp_set_log_level(int32_t level);
int32_t qvdsp_get_log_level();
qvdsp_status qvdsp_set_log_level_name(const char* name);
const char* qvdsp_log_level_name(int32_t level);

#if defined(__GNUC__)
__attribute__((format(printf, 6, 7)))
#endif
void qvdsp_log(void* context, int32_t level, int32_t module, const char* file, int32_t line, const char* format, ...);

#define QVDSP_LOG_AT(level, ...) qvdsp_log(nullptr, (level), QVDSP_LOG_MODULE, __FILE__, __LINE__, __VA_ARGS__)
