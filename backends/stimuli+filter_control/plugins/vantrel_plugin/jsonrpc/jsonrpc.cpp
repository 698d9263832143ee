/*
 * Parses JSON-RPC 2.0 requests, calls the handler registered for the method and formats the
 * replies. jsonrpc_process splits the text into the server's fixed token array, reads the envelope
 * with a scan format, looks the method up in the sorted handler table and returns what the handler
 * returns. Handlers read their arguments with jsonrpc_scan_params and answer through the two
 * writers. Tokens are offsets into the request text, so that text must outlive them, and the next
 * request overwrites them: one server handles one request at a time.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/qvdsp.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool endsPrimitive(char c) {
    return isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}';
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Returns null when the array is full. An end of -1 marks a container as still open, which the
// closing brackets and the final check of the tokenizer rely on; a parent of -1 means top level.
jsonrpc_token* newToken(jsonrpc_token* tokens, int* count, int capacity) {
    if (*count >= capacity) {
        return nullptr;
    }
    jsonrpc_token* t = &tokens[(*count)++];
    t->kind = JSONRPC_UNDEFINED;
    t->start = t->end = -1;
    t->size = 0;
    t->parent = -1;
    return t;
}

// Also the check for duplicates: equal names become neighbours in the sorted order, so the sort
// has to compare them, and the program is aborted. An entry compared with itself is no duplicate.
int compareEntries(const void* a, const void* b) {
    const auto* ea = static_cast<const jsonrpc_handler_entry*>(a);
    const auto* eb = static_cast<const jsonrpc_handler_entry*>(b);
    int r = std::strcmp(ea->name, eb->name);
    if (r == 0 && ea != eb) {
        std::fprintf(stderr, "jsonrpc: handler '%s' registered twice\n", ea->name);
        std::abort();
    }
    return r;
}

int compareNameToEntry(const void* key, const void* entry) {
    return std::strcmp(static_cast<const char*>(key),
                       static_cast<const jsonrpc_handler_entry*>(entry)->name);
}

// The binary search needs the order that jsonrpc_add_rpc_handler restores after each addition.
// Returns null for an unknown name.
const jsonrpc_handler_entry* findEntry(const jsonrpc_server* server, const char* name) {
    return static_cast<const jsonrpc_handler_entry*>(
        std::bsearch(name, server->handlers, static_cast<size_t>(server->num_handlers),
                     sizeof(jsonrpc_handler_entry), compareNameToEntry));
}

const char* standardMessage(int code) {
    switch (code) {
        case JSONRPC_PARSE_ERROR: return "Parse error";
        case JSONRPC_INVALID_REQUEST: return "Invalid request";
        case JSONRPC_METHOD_NOT_FOUND: return "Method not found";
        case JSONRPC_INVALID_PARAMS: return "Invalid params";
        case JSONRPC_INTERNAL_ERROR: return "Internal error";
        default: return "Server error";
    }
}

// Writes the header, then as much of the message as fits, then the closing part, for which
// kReserve bytes were held back; a long message is cut but the braces still close. With 512 bytes,
// limit is 488; a header of 58 characters leaves a room of 430, so at most 429 characters of
// message are kept. Returns the code, so that callers can write and return in one statement.
int vwriteError(int id, int code, char* out, size_t out_size, const char* format, va_list args) {
    constexpr size_t kReserve = 24;  // room for the closing quote, braces and NUL
    if (out_size <= kReserve) {
        if (out_size > 0) out[0] = '\0';
        return JSONRPC_WRITE_TOO_SMALL;
    }
    const size_t limit = out_size - kReserve;
    int header = std::snprintf(out, limit, "{\"id\":%d,\"jsonrpc\":\"2.0\",\"error\":{\"code\":%d,\"message\":\"",
                               id, code);
    if (header < 0 || static_cast<size_t>(header) >= limit) {
        out[0] = '\0';
        return JSONRPC_WRITE_TOO_SMALL;
    }
    size_t room = limit - static_cast<size_t>(header);
    int n = format != nullptr ? std::vsnprintf(out + header, room, format, args)
                              : std::snprintf(out + header, room, "%s", standardMessage(code));
    size_t written = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
    std::memcpy(out + header + written, "\"}}", 4);
    return code;
}

// Declared apart from its definition to carry the printf attribute, which lets the compiler check
// the arguments against the format.
int writeErrorf(int id, int code, char* out, size_t out_size, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int writeErrorf(int id, int code, char* out, size_t out_size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vwriteError(id, code, out, out_size, format, args);
    va_end(args);
    return r;
}

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_';
}

// Index of the value token of key in object, or -1.
int findValue(const jsonrpc_request* req, int object, const char* key, size_t key_len) {
    // A negative object means token 0, the request itself. A value's parent is its key and not the
    // object, so a value is not mistaken for a key: in {"a":"id","id":5} token 2 has parent 1 and
    // is passed over, token 3 matches and 4 is returned. The first of two equal keys wins, and
    // keys are compared as raw text, escapes included.
    const int parent = object < 0 ? 0 : object;
    for (int i = parent; i < req->num_tokens; ++i) {
        const jsonrpc_token& t = req->tokens[i];
        if (t.kind != JSONRPC_STRING || t.parent != parent) continue;
        if (static_cast<size_t>(t.end - t.start) != key_len) continue;
        if (std::memcmp(req->text + t.start, key, key_len) != 0) continue;
        // Only the key's own child is its value: in {"id"}2 the token behind the key lies
        // behind the object's closing brace, so the key has no value.
        return i + 1 < req->num_tokens && req->tokens[i + 1].parent == i ? i + 1 : -1;
    }
    return -1;
}

// A NUL-terminated copy of a token's text for the strto* functions, which read on until
// a character stops them: a request is `length` bytes with nothing promised behind them.
// No number a method takes comes near the copy's length; a longer text is read as far
// as it goes.
class TokenText {
public:
    explicit TokenText(const char* text, const jsonrpc_token& token) {
        const int length = token.end > token.start ? token.end - token.start : 0;
        const size_t n = static_cast<size_t>(length) < sizeof(copy_) - 1 ? static_cast<size_t>(length)
                                                                           : sizeof(copy_) - 1;
        std::memcpy(copy_, text, n);
        copy_[n] = '\0';
    }
    const char* c_str() const { return copy_; }

private:
    char copy_[128];
};

// Reads entries of the form key:letter, separated by commas or blanks, with ?, a width or l before
// the letter, and stores each value through the next pointer argument. Returns the number of
// values stored. The first missing required key, bad entry or unfit string ends the scan, leaving
// later targets untouched, so callers must preset them or check the count. Absent optional keys
// are not counted.
int vscan(const jsonrpc_request* req, const jsonrpc_token* object, const char* format, va_list args) {
    const int object_index = object == nullptr ? -1 : static_cast<int>(object - req->tokens);
    int stored = 0;
    const char* f = format;
    for (;;) {
        while (*f != '\0' && (isSpace(*f) || *f == ',')) ++f;
        if (*f == '\0') return stored;
        const char* key = f;
        while (isKeyChar(*f)) ++f;
        const size_t key_len = static_cast<size_t>(f - key);
        while (isSpace(*f)) ++f;
        if (key_len == 0 || *f != ':') return stored;
        ++f;
        int width = 0;
        bool optional = false;
        int longs = 0;
        for (;; ++f) {
            if (isSpace(*f)) continue;
            if (*f >= '0' && *f <= '9') {
                width = width * 10 + (*f - '0');
                // Keeps the next step within int: 1048576 * 10 + 9 still fits.
                if (width > 1 << 20) return stored;
            } else if (*f == '?') {
                optional = true;
            } else if (*f == 'l') {
                ++longs;
            } else {
                break;
            }
        }
        if (longs > 2) return stored;
        const char letter = *f;
        if (letter == '\0') return stored;
        ++f;

        const int value = findValue(req, object_index, key, key_len);
        if (value < 0) {
            // An absent optional key still uses up its pointer, or the values after it would be
            // stored through the wrong ones.
            if (!optional) return stored;
            (void)va_arg(args, void*);
            continue;
        }
        const jsonrpc_token& t = req->tokens[value];
        const char* text = req->text + t.start;
        const bool numeric = letter == 'd' || letter == 'u' || letter == 'f';
        const TokenText number(text, numeric ? t : jsonrpc_token{});
        switch (letter) {
            // Only ll selects the 64-bit target; with a single l the pointer must still be an
            // int*. Text that is no number is stored as 0.
            case 'd':
                if (longs == 2) {
                    *va_arg(args, long long*) = std::strtoll(number.c_str(), nullptr, 10);
                } else {
                    *va_arg(args, int*) = static_cast<int>(std::strtol(number.c_str(), nullptr, 10));
                }
                break;
            case 'u':
                if (longs == 2) {
                    *va_arg(args, unsigned long long*) = std::strtoull(number.c_str(), nullptr, 10);
                } else {
                    *va_arg(args, unsigned int*) = static_cast<unsigned int>(std::strtoul(number.c_str(), nullptr, 10));
                }
                break;
            case 'f':
                if (longs > 0 || width > 0) {
                    *va_arg(args, double*) = std::strtod(number.c_str(), nullptr);
                } else {
                    *va_arg(args, float*) = static_cast<float>(std::strtod(number.c_str(), nullptr));
                }
                break;
            // Text that begins with true gives true and any other value false; the length test
            // keeps memcmp inside the token.
            case 'b': {
                const int len = t.end - t.start;
                *va_arg(args, bool*) = len >= 4 && std::memcmp(text, "true", 4) == 0;
                break;
            }
            // The width is the size of the caller's buffer, NUL included: 64s takes up to 63
            // characters. Escapes are copied as they stand in the request, and an object or array
            // is refused.
            case 's': {
                char* buffer = va_arg(args, char*);
                if (width == 0) return stored;
                if (t.kind != JSONRPC_STRING && t.kind != JSONRPC_PRIMITIVE) return stored;
                const size_t len = static_cast<size_t>(t.end - t.start);
                if (len >= static_cast<size_t>(width)) {
                    // Never leave a cut, unterminated copy behind for the caller to read.
                    buffer[0] = '\0';
                    return stored;
                }
                std::memcpy(buffer, text, len);
                buffer[len] = '\0';
                break;
            }
            // Points into the request's token array, so it must not be kept beyond the request.
            case 't':
                *va_arg(args, const jsonrpc_token**) = &t;
                break;
            default:
                return stored;
        }
        ++stored;
    }
}

}  // namespace

// Returns 0 on success and 1 on failure, and sets *out only on success. Nothing is freed here on
// failure: the blocks belong to the allocator, and the caller releases them with it.
int jsonrpc_init(nxdsp_allocator* allocator, jsonrpc_server** out, int max_handlers, int max_tokens) {
    if (out == nullptr || max_handlers < 0) {
        return 1;
    }
    if (max_tokens < 1) {
        max_tokens = 80;
    }
    auto* server = static_cast<jsonrpc_server*>(nxdsp_alloc_persistent_zeroed(allocator, 1, sizeof(jsonrpc_server)));
    // At least one slot is asked for, so the size is not zero; max_handlers itself stays 0 and
    // registration is then refused.
    auto* handlers = static_cast<jsonrpc_handler_entry*>(nxdsp_alloc_persistent_zeroed(
        allocator, static_cast<size_t>(max_handlers > 0 ? max_handlers : 1), sizeof(jsonrpc_handler_entry)));
    auto* tokens = static_cast<jsonrpc_token*>(
        nxdsp_alloc_persistent_zeroed(allocator, static_cast<size_t>(max_tokens), sizeof(jsonrpc_token)));
    if (server == nullptr || handlers == nullptr || tokens == nullptr) {
        return 1;
    }
    server->max_handlers = max_handlers;
    server->num_handlers = 0;
    server->handlers = handlers;
    server->tokens = tokens;
    server->max_tokens = max_tokens;
    // Lets a first id of 0 pass the order check in jsonrpc_process.
    server->last_id = -1;
    *out = server;
    return 0;
}

// Returns -1 for a full table, 1 for a missing or overlong name and 0 on success. Sorting moves
// entries, so entry pointers and handler numbers taken before a registration may no longer fit;
// register everything first.
int jsonrpc_add_rpc_handler(jsonrpc_server* server, const char* name, jsonrpc_handler_fn fn, void* user) {
    if (server->num_handlers >= server->max_handlers) {
        return -1;
    }
    if (name == nullptr || std::strlen(name) > JSONRPC_MAX_METHOD_NAME) {
        return 1;
    }
    jsonrpc_handler_entry& e = server->handlers[server->num_handlers++];
    std::memset(&e, 0, sizeof e);
    std::strcpy(e.name, name);
    e.fn = fn;
    e.user = user;
    e.context = nullptr;
    std::qsort(server->handlers, static_cast<size_t>(server->num_handlers), sizeof(jsonrpc_handler_entry),
               compareEntries);
    return 0;
}

int jsonrpc_set_handler_context(jsonrpc_server* server, const char* name, void* context) {
    // The name "*" sets the context of all handlers registered so far; later ones start with null.
    if (name != nullptr && std::strcmp(name, "*") == 0) {
        for (int i = 0; i < server->num_handlers; ++i) server->handlers[i].context = context;
        return 0;
    }
    if (name == nullptr) return 1;
    auto* entry = const_cast<jsonrpc_handler_entry*>(findEntry(server, name));
    if (entry == nullptr) return 1;
    entry->context = context;
    return 0;
}

const jsonrpc_handler_entry* jsonrpc_get_handler(const jsonrpc_server* server, int number) {
    // Numbers count from 1 and match what jsonrpc_process stores in handled, where 0 means that no
    // handler was called.
    if (number < 1 || number > server->num_handlers) return nullptr;
    return &server->handlers[number - 1];
}

// Makes one pass over the text and returns the number of tokens, or -1 for a full array, -2 for a
// misplaced or invalid character, -3 for text that ends too early and -4 for too much nesting.
// {"id":7} gives three tokens: the object from 0 to 8, the key from 2 to 4 with parent 0, and the
// value from 6 to 7 with parent 1. Ends are exclusive and strings are stored without their quotes.
int jsonrpc_tokenize(const char* js, size_t length, jsonrpc_token* tokens, int capacity) {
    int count = 0;
    int super = -1;  // the current container, or the key whose value comes next
    int depth = 0;   // containers open
    bool too_deep = false;  // told after the other refusals, which keep their texts
    size_t pos = 0;
    for (; pos < length && js[pos] != '\0'; ++pos) {
        const char c = js[pos];
        switch (c) {
            case '{':
            case '[': {
                if (++depth > JSONRPC_MAX_DEPTH) too_deep = true;
                jsonrpc_token* t = newToken(tokens, &count, capacity);
                if (t == nullptr) return -1;
                t->kind = c == '{' ? JSONRPC_OBJECT : JSONRPC_ARRAY;
                t->start = static_cast<int>(pos);
                t->parent = super;
                if (super != -1) tokens[super].size++;
                super = count - 1;
                break;
            }
            case '}':
            case ']': {
                const int kind = c == '}' ? JSONRPC_OBJECT : JSONRPC_ARRAY;
                if (count == 0) return -2;
                --depth;
                // Climbs from the last token through the parents to the nearest open container. In
                // [1} that is the array, whose kind does not match; in {}} none is open any more.
                // Both give -2.
                int i = count - 1;
                for (;;) {
                    jsonrpc_token& t = tokens[i];
                    if ((t.kind == JSONRPC_OBJECT || t.kind == JSONRPC_ARRAY) && t.end == -1) {
                        if (t.kind != kind) return -2;
                        t.end = static_cast<int>(pos) + 1;
                        // This may be a key; the next comma then moves super on to the enclosing
                        // object.
                        super = t.parent;
                        break;
                    }
                    if (t.parent == -1) return -2;
                    i = t.parent;
                }
                break;
            }
            case '"': {
                const size_t start = pos + 1;
                size_t p = start;
                bool closed = false;
                for (; p < length && js[p] != '\0'; ++p) {
                    if (js[p] == '"') {
                        closed = true;
                        break;
                    }
                    if (js[p] == '\\') {
                        // A text that ends inside an escape is incomplete (-3), while a wrong
                        // escape letter is invalid (-2). Escapes are checked but not decoded.
                        if (p + 1 >= length || js[p + 1] == '\0') return -3;
                        ++p;
                        switch (js[p]) {
                            case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
                                break;
                            case 'u':
                                for (int k = 0; k < 4; ++k) {
                                    if (p + 1 >= length || js[p + 1] == '\0') return -3;
                                    if (!isHex(js[p + 1])) return -2;
                                    ++p;
                                }
                                break;
                            default:
                                return -2;
                        }
                    }
                }
                if (!closed) return -3;
                jsonrpc_token* t = newToken(tokens, &count, capacity);
                if (t == nullptr) return -1;
                t->kind = JSONRPC_STRING;
                t->start = static_cast<int>(start);
                t->end = static_cast<int>(p);
                t->parent = super;
                if (super != -1) tokens[super].size++;
                pos = p;
                break;
            }
            case ' ': case '\t': case '\r': case '\n':
                break;
            case ':':
                // The last token is the key, so the value that follows becomes its child.
                super = count - 1;
                break;
            case ',':
                // Leaves the finished key for its object, so that the next key becomes a child of
                // the object. In an array super is the array already and stays.
                if (super != -1 && tokens[super].kind != JSONRPC_OBJECT && tokens[super].kind != JSONRPC_ARRAY) {
                    super = tokens[super].parent;
                }
                break;
            // Takes a run of printable ASCII without checking that it is a number, true, false or
            // null; judging the text is left to whoever reads the token.
            default: {
                const size_t start = pos;
                size_t p = pos;
                for (; p < length && js[p] != '\0' && !endsPrimitive(js[p]); ++p) {
                    const unsigned char u = static_cast<unsigned char>(js[p]);
                    if (u < 32 || u > 126) return -2;
                }
                jsonrpc_token* t = newToken(tokens, &count, capacity);
                if (t == nullptr) return -1;
                t->kind = JSONRPC_PRIMITIVE;
                t->start = static_cast<int>(start);
                t->end = static_cast<int>(p);
                t->parent = super;
                if (super != -1) tokens[super].size++;
                // The loop's own step then lands on the character that ended the value, which may
                // be a comma or bracket that still has to be handled.
                pos = p - 1;
                break;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        if ((tokens[i].kind == JSONRPC_OBJECT || tokens[i].kind == JSONRPC_ARRAY) && tokens[i].end == -1) {
            return -3;
        }
    }
    return too_deep ? -4 : count;
}

// Returns the handler's result, or the error code after writing an error reply. Errors found
// before the envelope is accepted carry the id -1. Exceptions from a handler pass through.
int jsonrpc_process(jsonrpc_server* server, const char* request, size_t length, char* out, size_t out_size,
                    int* handled) {
    if (handled != nullptr) *handled = 0;
    const int n = jsonrpc_tokenize(request, length, server->tokens, server->max_tokens);
    switch (n) {
        case -1:
            return writeErrorf(-1, JSONRPC_PARSE_ERROR, out, out_size, "More than %u tokens",
                               static_cast<unsigned>(server->max_tokens));
        case -2:
            return writeErrorf(-1, JSONRPC_PARSE_ERROR, out, out_size, "Invalid character in string");
        case -3:
            return writeErrorf(-1, JSONRPC_PARSE_ERROR, out, out_size, "Partial JSON parsed");
        case -4:
            return writeErrorf(-1, JSONRPC_PARSE_ERROR, out, out_size, "Nested deeper than %d levels",
                               static_cast<int>(JSONRPC_MAX_DEPTH));
        default:
            break;
    }
    if (n <= 0 || server->tokens[0].kind != JSONRPC_OBJECT) {
        return jsonrpc_write_error(-1, JSONRPC_INVALID_REQUEST, out, out_size, nullptr);
    }

    const jsonrpc_request req{request, server->tokens, n};
    std::memset(server->method, 0, sizeof server->method);
    int id = -1;
    const jsonrpc_token* version = nullptr;
    const jsonrpc_token* params = nullptr;
    unsigned long long ts = 0;  // sent by some peers; not used
    // id, method and params are required, so a full request stores at least three values. With
    // jsonrpc present but params missing the count is also 3, hence the separate test of params
    // below. The 64 must not exceed the size of server->method.
    const int count = jsonrpc_scan(&req, nullptr, "id:d,jsonrpc:?t,method:64s,params:t,ts:?llu", &id, &version,
                                   server->method, &params, &ts);
    if (count < 3) {
        return writeErrorf(-1, JSONRPC_INVALID_REQUEST, out, out_size, "Invalid request");
    }
    if (params == nullptr) {
        return writeErrorf(-1, JSONRPC_INVALID_REQUEST, out, out_size, "No params object");
    }
    // The version must be the string "2.0"; the bare number 2.0 is refused.
    if (version == nullptr || jsonrpc_token_equals(request, version, "2.0") != 0) {
        return writeErrorf(-1, JSONRPC_INVALID_REQUEST, out, out_size, "Version error");
    }
    // An id that repeats or goes back is only logged; the request is still served and its id
    // becomes the new reference.
    if (server->last_id >= id) {
        QVDSP_LOG_AT(QVDSP_LOG_WARN, "Message ID %i not monotonic (last id was %i)",
                  id, server->last_id);
    }
    server->last_id = id;

    const jsonrpc_handler_entry* entry = findEntry(server, server->method);
    if (entry == nullptr) {
        return writeErrorf(id, JSONRPC_METHOD_NOT_FOUND, out, out_size, "Method not found: %s", server->method);
    }
    if (handled != nullptr) *handled = static_cast<int>(entry - server->handlers) + 1;
    return entry->fn(id, entry->user, entry->context, &req, out, out_size);
}

int jsonrpc_scan(const jsonrpc_request* req, const jsonrpc_token* object, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vscan(req, object, format, args);
    va_end(args);
    return r;
}

int jsonrpc_scan_params(const jsonrpc_request* req, const char* format, ...) {
    const jsonrpc_token* params = nullptr;
    int r = jsonrpc_scan(req, nullptr, "params:t", &params);
    // Without params nothing is stored and 0 is returned, as for a missing first key.
    if (r != 1) return r;
    va_list args;
    va_start(args, format);
    r = vscan(req, params, format, args);
    va_end(args);
    return r;
}

// Wraps the formatted text as the result member, keeping back one byte for the closing brace. With
// 512 bytes and id 7 the header takes 33, room is 478 and up to 477 characters of body fit. A
// longer body is cut and 0 is still returned, so size the buffer for the longest result.
int jsonrpc_write_result(int id, char* out, size_t out_size, const char* format, ...) {
    int header = std::snprintf(out, out_size, "{\"id\":%d,\"jsonrpc\":\"2.0\",\"result\":", id);
    // The header, the closing brace and the NUL must fit.
    if (header < 0 || static_cast<size_t>(header) + 2 > out_size) {
        if (out_size > 0) out[0] = '\0';
        return JSONRPC_WRITE_TOO_SMALL;
    }
    const size_t room = out_size - static_cast<size_t>(header) - 1;  // keeps one byte for "}"
    size_t written = 0;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(out + header, room, format, args);
        va_end(args);
        written = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
    }
    out[header + written] = '}';
    out[header + written + 1] = '\0';
    return 0;
}

int jsonrpc_write_error(int id, int code, char* out, size_t out_size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vwriteError(id, code, out, out_size, format, args);
    va_end(args);
    return r;
}

// Returns 0 for equality, as strcmp does; a null token or one that is no string counts as
// different.
int jsonrpc_token_equals(const char* text, const jsonrpc_token* token, const char* s) {
    if (token == nullptr || token->kind != JSONRPC_STRING) return 1;
    const size_t len = static_cast<size_t>(token->end - token->start);
    if (std::strlen(s) != len) return 1;
    return std::memcmp(text + token->start, s, len) == 0 ? 0 : 1;
}

// The result points into the request and has no NUL at the token's end, so use it together with
// jsonrpc_token_length.
const char* jsonrpc_token_text(const char* text, const jsonrpc_token* token) {
    if (token == nullptr || (token->kind != JSONRPC_STRING && token->kind != JSONRPC_PRIMITIVE)) return nullptr;
    return text + token->start;
}

int jsonrpc_token_length(const jsonrpc_token* token) {
    if (token == nullptr || (token->kind != JSONRPC_STRING && token->kind != JSONRPC_PRIMITIVE)) return -1;
    return token->end - token->start;
}
