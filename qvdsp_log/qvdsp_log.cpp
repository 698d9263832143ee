// The log entry, its threshold and its callback.
#include "qvdsp_log/qvdsp_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The runtime's QVDSP_SUCCESS and QVDSP_GENERAL_FAILURE (qvdsp_rt/qvdsp.h).
constexpr qvdsp_status kSuccess = 0;
constexpr qvdsp_status kGeneralFailure = 0x7001;

struct log_state {
  qvdsp_log_callback callback;
  void* user;
  int32_t threshold;  // internal numbering
};

// No callback at first, so nothing is delivered until one is set; the threshold already admits
// every named level.
log_state logging = {nullptr, nullptr, QVDSP_LOG_TRACE};

// Indexed by callback level, 0 to 5; the order has to follow the QVDSP_LOG_LEVEL_ values.
const char* const level_names[] = {"RESERVED", "TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

int32_t to_callback_level(int32_t internal) {
  switch (internal) {
    case QVDSP_LOG_TRACE: return QVDSP_LOG_LEVEL_TRACE;
    case QVDSP_LOG_DEBUG: return QVDSP_LOG_LEVEL_DEBUG;
    case QVDSP_LOG_INFO: return QVDSP_LOG_LEVEL_INFO;
    case QVDSP_LOG_WARN: return QVDSP_LOG_LEVEL_WARN;
    case 5: return QVDSP_LOG_LEVEL_INFO;
    default: return QVDSP_LOG_LEVEL_ERROR;
  }
}

}  // namespace

qvdsp_status qvdsp_set_log_callback(qvdsp_log_callback callback, void* user) {
  logging.callback = callback;
  logging.user = user;
  return kSuccess;
}

qvdsp_status qvdsp_set_log_level(int32_t level) {
  // Turns the scale round: 1 (TRACE) gives 50 and 4 (WARN) gives 20. All other values, 0 and 5
  // included, give 10, so errors still pass.
  logging.threshold = (level >= 1 && level <= 4) ? 60 - 10 * level : QVDSP_LOG_ERROR;
  return kSuccess;
}

int32_t qvdsp_get_log_level() { return to_callback_level(logging.threshold); }

qvdsp_status qvdsp_set_log_level_name(const char* name) {
  if (!name) return kGeneralFailure;
  for (int32_t i = 0; i < 6; ++i) {
    // The comparison is case-sensitive, and a name's index is its callback level.
    if (std::strcmp(name, level_names[i]) == 0) return qvdsp_set_log_level(i);
  }
  return kGeneralFailure;
}

const char* qvdsp_log_level_name(int32_t level) {
  if (level < 0 || level > 5) return "Unknown";
  return level_names[level];
}

void qvdsp_log(void* context, int32_t level, int32_t module, const char* file, int32_t line, const char* format, ...) {
  (void)context;
  (void)module;
  const qvdsp_log_callback callback = logging.callback;
  // Higher internal numbers are chattier: at threshold 30, WARN (20) passes and DEBUG (40) is
  // dropped before any formatting.
  if (!callback || level > logging.threshold || !format) return;
  char message[QVDSP_LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) message[0] = '\0';
  // message lives in this stack frame, so a callback that keeps the text must copy it.
  callback(logging.user, to_callback_level(level), file, line, message);
}
