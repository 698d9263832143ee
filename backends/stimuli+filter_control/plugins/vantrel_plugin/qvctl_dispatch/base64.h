// Standard base64 (RFC 4648 alphabet A-Z, a-z, 0-9, "+", "/", "=" padding) over caller
// buffers, for the filter data that the control API carries as JSON strings.
//
// What you may rely on: no allocation, no state; the decoder never writes more bytes than
// its own size query answers for the same text, so a buffer sized by that query (or a
// check of it against a fixed buffer) is always enough.
#pragma once

#include <cstddef>

// The size of the encoded text including its terminating NUL, (length + 2) / 3 * 4 + 1,
// or 0 when that size does not fit in size_t. With a null `out` only the size is
// returned; otherwise the text is written, NUL-terminated, and the same size returned.
size_t nxdsp_base64_encode(const char* data, size_t length, char* out);

// Characters outside the alphabet (line breaks, blanks, the backslash of a JSON escape)
// are skipped. The alphabet characters and "=" must number a positive multiple of 4,
// else the result is 0. With a null `out` the result is the decoded size: groups x 3,
// minus one for each "=" among the last two counted characters. Otherwise the groups are
// decoded in order ("=" as the value 0), decoding ends with the first group that holds
// padding (one "=" gives 2 bytes, two give 1), and the result is the bytes written.
size_t nxdsp_base64_decode(const char* text, size_t length, char* out);
