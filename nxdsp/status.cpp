// The processing status record and the process-wide last-error text.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nxdsp/status.h"

namespace {

// Keeps one shared error text that threads write and read without waiting for each other. Failures
// reach it through record, either with a status code or alone, and the getter copies the text out
// and empties it. A busy flag guards text and length together, so both are touched only between
// take and give_back.
constexpr size_t kErrorBufferSize = 256;

// 0 = free, 1 = held by one writer or reader. Whoever finds it held gives up at once, so
// neither side ever waits; acquire on taking and release on giving back publish the text.
std::atomic<int> error_busy{0};
char error_text[kErrorBufferSize];
size_t error_length = 0;

bool take() {
  int expected = 0;
  // The strong form matters because there is no retry: a spurious failure would drop a text while
  // the buffer was free.
  return error_busy.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void give_back() { error_busy.store(0, std::memory_order_release); }

void record(const char* format, va_list args) {
  if (!format || !take()) return;
  if (error_length == 0) {
    const int n = std::vsnprintf(error_text, kErrorBufferSize, format, args);
    // The length is measured rather than taken from n, because vsnprintf returns the untruncated
    // length, which may exceed the buffer.
    error_length = n < 0 ? 0 : std::strlen(error_text);
  } else {
    error_text[0] = '*';
    const int n = std::vsnprintf(error_text + 1, kErrorBufferSize - 1, format, args);
    error_length = n < 0 ? 1 : 1 + std::strlen(error_text + 1);
    // Needed when formatting fails: the length is then 1 and the text must end right after the
    // star.
    error_text[error_length] = '\0';
  }
  give_back();
}

}  // namespace

void nxdsp_status_init(nxdsp_status* status) {
  if (status) std::memset(status, 0, sizeof *status);
}

uint32_t nxdsp_status_code(const nxdsp_status* status) { return status ? status->code : NXDSP_INVALID_ARGUMENT; }

void nxdsp_status_fail(nxdsp_status* status, uint32_t code, const char* format, ...) {
  // A null status loses only the code; the text is still recorded.
  if (status) status->code = code;
  va_list args;
  va_start(args, format);
  record(format, args);
  va_end(args);
}

const char* nxdsp_source_basename(const char* path) {
  if (!path) return "";
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    // Returns a pointer into `path`, not a copy; a path that ends in a separator gives an empty
    // string.
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

void nxdsp_last_error_record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  record(format, args);
  va_end(args);
}

void nxdsp_last_error_record_v(const char* format, va_list args) { record(format, args); }

int32_t nxdsp_get_error_message(void* context, char* buffer, size_t size) {
  (void)context;
  if (!buffer || size == 0 || !take()) return 0;
  size_t n = error_length < size - 1 ? error_length : size - 1;
  std::memcpy(buffer, error_text, n);
  buffer[n] = '\0';
  // Emptying also drops whatever did not fit in `buffer`, and lets the next message start without
  // a star.
  error_length = 0;
  error_text[0] = '\0';
  give_back();
  return static_cast<int32_t>(n);
}
