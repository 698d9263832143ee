// Status codes, the processing status record and the library's last-error text.
//
// Every processing call of the library reports through an nxdsp_status record that the
// caller of a top-level call zeroes first; after each sub-call the caller reads `code`
// and returns at once when it is non-zero. The texts of failures go to one process-wide
// last-error buffer of 256 bytes. That buffer is handed between threads through an
// atomic busy flag: a writer that finds it busy drops its text instead of waiting, so
// recording a failure never blocks (it may be called on the audio thread), and a reader
// that finds it busy reads nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  NXDSP_OK = 0,
  NXDSP_ERROR = 0x1001,
  NXDSP_NO_MEMORY = 0x1002,
  NXDSP_INVALID_ARGUMENT = 0x1003,
  NXDSP_SIZE_ERROR = 0x1004,
  NXDSP_BLOCK_SIZE_ERROR = 0x1006,
  NXDSP_UNSUPPORTED = 0x1009,
  NXDSP_FFT_ERROR = 0x100a,
  NXDSP_NOT_AVAILABLE = 0x100c,
  NXDSP_BAD_STATE = 0x100d,
  NXDSP_BUSY = 0x100e,
};

struct nxdsp_status {
  uint32_t code;  // 0 = OK, else an NXDSP_ code
  void* reserved[3];
};

#if defined(__GNUC__)
#define NXDSP_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NXDSP_PRINTF(fmt, args)
#endif

void nxdsp_status_init(nxdsp_status* status);
uint32_t nxdsp_status_code(const nxdsp_status* status);
// Stores `code` and records the formatted text as the last error.
void nxdsp_status_fail(nxdsp_status* status, uint32_t code, const char* format, ...) NXDSP_PRINTF(3, 4);

// The part of `path` after its last '/' or '\\' (all of it when it has neither).
const char* nxdsp_source_basename(const char* path);

// Fails `status` with "<file>:<line>" of the call site, the library's usual failure text.
#define NXDSP_FAIL(status, code) nxdsp_status_fail((status), (code), "%s:%d", nxdsp_source_basename(__FILE__), __LINE__)

// Records a message as the last error: written when the buffer is empty (cut to 255
// characters), else the buffer becomes "*" and the new message (cut to 254).
void nxdsp_last_error_record(const char* format, ...) NXDSP_PRINTF(1, 2);
void nxdsp_last_error_record_v(const char* format, va_list args);
// Copies the last-error text into `buffer` (cut to size - 1), empties it and returns the
// copied length; 0 when there is none, the buffer is null or busy.
int32_t nxdsp_get_error_message(void* context, char* buffer, size_t size);
