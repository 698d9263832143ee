// A small JSON-RPC 2.0 server over caller-provided buffers: the engine's side of the
// control API.
//
// A request text is tokenized in place (no tree is built, nothing is copied), the
// envelope is checked, the method is found by bisection in a table kept sorted by
// strcmp, and the handler reads its parameters with a typed scanner driven by format
// strings such as "channel:d,delay_ms:f". Replies are written with printf-style writers.
//
// What you may rely on:
// - Integer results, no exceptions. Memory is taken only by jsonrpc_init, from the
//   given allocator; handling a request allocates nothing.
// - Its observable rules are part of the contract with the control library: values are
//   read from the token text without a type check (the string "5" reads as 5 for d),
//   the first of two equal keys wins, dotted keys are flat names, envelope errors carry
//   id -1.
// - One server is used by one thread at a time.
#pragma once

#include <cstddef>

struct nxdsp_allocator;

enum jsonrpc_token_kind {
    JSONRPC_UNDEFINED = 0,
    JSONRPC_OBJECT = 1,
    JSONRPC_ARRAY = 2,
    JSONRPC_STRING = 3,
    JSONRPC_PRIMITIVE = 4,
};

struct jsonrpc_token {
    int kind;
    int start;   // first character (for a string: behind the opening quote)
    int end;     // behind the last character (string: the closing quote); -1 while open
    int size;    // direct children; 1 for a key that has its value
    int parent;  // -1 at top level
};

struct jsonrpc_request {
    const char* text;
    const jsonrpc_token* tokens;
    int num_tokens;
};

// Writes the reply into out; the result is what jsonrpc_process returns. The engine's
// local handlers return JSONRPC_FORWARD to ask for the request to be forwarded.
typedef int (*jsonrpc_handler_fn)(int id, void* user, void* context, const jsonrpc_request* req,
                                  char* out, size_t out_size);

enum {
    JSONRPC_MAX_METHOD_NAME = 64,
    // Objects and arrays inside each other in a request (common/JsonBounds.h's bound).
    JSONRPC_MAX_DEPTH = 64,
    JSONRPC_FORWARD = -32000,
    JSONRPC_PARSE_ERROR = -32700,
    JSONRPC_INVALID_REQUEST = -32600,
    JSONRPC_METHOD_NOT_FOUND = -32601,
    JSONRPC_INVALID_PARAMS = -32602,
    JSONRPC_INTERNAL_ERROR = -32603,
    JSONRPC_WRITE_TOO_SMALL = 4,  // writer result: the header did not fit
};

struct jsonrpc_handler_entry {
    char name[JSONRPC_MAX_METHOD_NAME + 1];
    jsonrpc_handler_fn fn;
    void* user;
    void* context;
};

struct jsonrpc_server {
    int max_handlers;
    int num_handlers;
    jsonrpc_handler_entry* handlers;  // sorted by strcmp of the names
    jsonrpc_token* tokens;
    int max_tokens;
    char method[JSONRPC_MAX_METHOD_NAME];  // method of the request being handled
    int last_id;
};

// Allocates the server, its handler table and its token array (80 tokens when
// max_tokens < 1), zero-filled, from the allocator. Non-zero when the allocation fails.
int jsonrpc_init(nxdsp_allocator* allocator, jsonrpc_server** out, int max_handlers, int max_tokens);

// -1 when the table is full, 1 for a null name or one longer than 64 characters, else 0.
// A name registered twice aborts the process (a programming error).
int jsonrpc_add_rpc_handler(jsonrpc_server* server, const char* name, jsonrpc_handler_fn fn, void* user);

// name "*" sets the context of every entry; 1 when no entry has the name.
int jsonrpc_set_handler_context(jsonrpc_server* server, const char* name, void* context);

// The entry with the 1-based number that jsonrpc_process reports, or null.
const jsonrpc_handler_entry* jsonrpc_get_handler(const jsonrpc_server* server, int number);

// Handles one request. handled (may be null) is set to 0, then to the 1-based table
// position of the handler that was called.
int jsonrpc_process(jsonrpc_server* server, const char* request, size_t length, char* out,
                    size_t out_size, int* handled);

// Token count, or -1 past the capacity, -2 for an invalid character, -3 for partial JSON,
// -4 for containers nested deeper than JSONRPC_MAX_DEPTH.
int jsonrpc_tokenize(const char* text, size_t length, jsonrpc_token* tokens, int capacity);

// Reads keys of object (null: the top-level object) by format; returns the number of
// values stored. Types: d, ld, lld, u, lu, llu, f (float), lf or f with a width
// (double), b, Ns (a buffer of N bytes), t (the value token); '?' marks a key optional.
int jsonrpc_scan(const jsonrpc_request* req, const jsonrpc_token* object, const char* format, ...);
int jsonrpc_scan_params(const jsonrpc_request* req, const char* format, ...);

// {"id":<id>,"jsonrpc":"2.0","result":<text>}; 0, or 4 when the header does not fit.
// A cut result still ends with "}" and a NUL inside out_size.
int jsonrpc_write_result(int id, char* out, size_t out_size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// {"id":<id>,"jsonrpc":"2.0","error":{"code":<code>,"message":"<text>"}}; returns code,
// or 4 when the header does not fit into out_size - 24. A null format writes the
// code's standard message.
int jsonrpc_write_error(int id, int code, char* out, size_t out_size, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// 0 exactly when the token is a string whose text equals s.
int jsonrpc_token_equals(const char* text, const jsonrpc_token* token, const char* s);
// The first character of a string or primitive token, else null.
const char* jsonrpc_token_text(const char* text, const jsonrpc_token* token);
// end - start for string and primitive tokens, else -1.
int jsonrpc_token_length(const jsonrpc_token* token);
