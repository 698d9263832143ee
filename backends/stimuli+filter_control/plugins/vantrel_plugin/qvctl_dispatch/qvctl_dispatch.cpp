/*
 * Serves DSP runtimes over JSON-RPC. A request enters through qvctl_dispatch_process, the table
 * finds the handler by method name, and the handler reads its params, picks the runtime by
 * "_instance", calls the engine and replies with at least a status. Runtimes are built and torn
 * down by requests too, each in an arena of its own that is measured first and filled second. A
 * dispatcher either owns its memory (the create functions) or lives in a caller's allocator; the
 * second kind has no methods until qvctl_dispatch_init registers them.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/base64.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvdsp_engine.h"
#include "qvdsp_rt/topology.h"

namespace {

// The hook's result is used as the engine's status, so it has to return 0 for success like the
// call it replaces.
typedef int (*DrcEnableHook)(void* user, qvdsp* runtime, bool enable);
// Process-wide, not per dispatcher: a hook set once serves the DRC enable requests of all
// dispatchers in the process.
DrcEnableHook g_drc_enable_hook = nullptr;
void* g_drc_enable_user = nullptr;

// Limits both the error text fetched from the runtime library and the part of a message that
// replyMessage sends.
constexpr size_t kMessageSize = 256;

qvctl_dispatch* dispatcherOf(void* user) { return static_cast<qvctl_dispatch*>(user); }

// The value returned is that of jsonrpc_write_result; handlers hand it back unchanged, so an
// engine failure travels in the reply's "status" and not in the handler's return value.
int replyStatus(int id, char* out, size_t out_size, int status) {
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d}", status);
}

// Copies `text` as the inside of a JSON string: quotes, backslashes and control
// characters escaped, cut (never inside an escape) to fit `size` with its NUL.
void escapeJson(const char* text, size_t max_chars, char* out, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    size_t o = 0;
    // Stops at max_chars as well as at a NUL, so a fixed-size field that is filled to its last
    // byte can be passed without a terminator.
    for (size_t i = 0; i < max_chars && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The longest piece is a six-character escape; the array has room for it, and the pieces
        // are copied by length, without a NUL.
        char piece[7];
        size_t n = 0;
        if (c == '"' || c == '\\') {
            piece[n++] = '\\';
            piece[n++] = static_cast<char>(c);
        } else if (c < 0x20) {
            piece[n++] = '\\';
            piece[n++] = 'u';
            piece[n++] = '0';
            piece[n++] = '0';
            piece[n++] = kHex[c >> 4];
            piece[n++] = kHex[c & 15];
        } else {
            piece[n++] = static_cast<char>(c);
        }
        // The extra 1 keeps room for the NUL written after the loop, which is why `size` must be
        // at least 1. Testing the whole piece first is what keeps an escape from being cut in
        // half.
        if (o + n + 1 > size) break;
        std::memcpy(out + o, piece, n);
        o += n;
    }
    out[o] = '\0';
}

int replyMessage(int id, char* out, size_t out_size, int status, const char* message) {
    // Sized for the worst case, 256 characters of six each plus the NUL, 1537 bytes, so escaping
    // itself never shortens the message.
    char escaped[kMessageSize * 6 + 1];
    escapeJson(message, kMessageSize, escaped, sizeof escaped);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"message\":\"%s\"}", status, escaped);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// "_instance" (0 when absent), false when it names no instance of the dispatcher.
bool readInstance(const qvctl_dispatch* d, const jsonrpc_request* req, int* index) {
    // The scan's result is not needed: an absent "_instance" leaves the 0, and the range test
    // below covers what was read.
    int i = 0;
    jsonrpc_scan_params(req, "_instance:?d", &i);
    if (i < 0 || i >= d->num_instances) return false;
    *index = i;
    return true;
}

// Does no range check; the index must have passed readInstance or an equal test in the handler.
qvctl_dispatch_instance& instanceAt(qvctl_dispatch* d, int index) { return d->instances[index]; }

// The entries of an array token, in order; -1 when the token is no array or holds more
// than `capacity` entries. Elements are read as strtol / strtod read their text.
int arraySize(const jsonrpc_token* array, int capacity) {
    if (array == nullptr || array->kind != JSONRPC_ARRAY) return -1;
    // A larger array is refused as a whole and not cut, so the callers' buffers of `capacity`
    // entries cannot be overrun.
    if (array->size < 0 || array->size > capacity) return -1;
    return array->size;
}

// Walks the tokens behind the array and takes those whose parent is the array itself, which steps
// over whatever lies inside a nested element. `array` must point into req->tokens, because its
// index is found by subtracting pointers. Returns the number of entries read, or -1, in which case
// `out` may be partly written.
template <typename T>
int readArray(const jsonrpc_request* req, const jsonrpc_token* array, T* out, int capacity) {
    const int count = arraySize(array, capacity);
    if (count < 0) return -1;
    const int parent = static_cast<int>(array - req->tokens);
    int filled = 0;
    for (int i = parent + 1; i < req->num_tokens && filled < count; ++i) {
        const jsonrpc_token& t = req->tokens[i];
        if (t.parent != parent) continue;
        // The token has no NUL of its own. strtod and strtol stop at the first character that
        // cannot continue a number, here the comma or the closing bracket.
        const char* text = req->text + t.start;
        // A plain if, so both branches are compiled for each T; the casts keep the unused one
        // valid.
        if (std::is_floating_point<T>::value) {
            out[filled++] = static_cast<T>(std::strtod(text, nullptr));
        } else {
            out[filled++] = static_cast<T>(std::strtol(text, nullptr, 10));
        }
    }
    // Comes out as -1 when the token list ends before the array's stated size has been found.
    return filled == count ? count : -1;
}

// The configuration keys: flat names (dots are ordinary characters), all optional.
enum ConfigKind { kInt, kBool, kFloat };

// `format` is the key together with its scan type, and `offset` is where the value goes in
// qvdsp_config. The kind, the type letter and the member's real type must agree, because
// buildConfig scans into a local of that kind and then copies raw bytes over the member.
struct ConfigKey {
    const char* format;
    ConfigKind kind;
    size_t offset;
};

// To add a key, add its row with the matching kind and letter ("d" with kInt, "b" with kBool, "f"
// with kFloat) and raise the count in the assertion below. The "?" marks the key as optional.
const ConfigKey kConfigKeys[] = {
    {"bass_control_topology:?d", kInt, offsetof(qvdsp_config, bass_control_topology)},
    {"input_eq_num_sos:?d", kInt, offsetof(qvdsp_config, input_eq_num_sos)},
    {"instance_index:?d", kInt, offsetof(qvdsp_config, instance_index)},
    {"live_topology:?d", kInt, offsetof(qvdsp_config, live_topology)},
    {"num_lanes:?d", kInt, offsetof(qvdsp_config, num_lanes)},
    {"subsampling_threshold:?d", kInt, offsetof(qvdsp_config, subsampling_threshold)},
    {"delay_gain_enabled:?b", kBool, offsetof(qvdsp_config, delay_gain_enabled)},
    {"drc_bypass_processor_enabled:?b", kBool, offsetof(qvdsp_config, drc_bypass_processor_enabled)},
    {"input_delay_gain_enabled:?b", kBool, offsetof(qvdsp_config, input_delay_gain_enabled)},
    {"output_clamping_enabled:?b", kBool, offsetof(qvdsp_config, output_clamping_enabled)},
    {"stimuli_only:?b", kBool, offsetof(qvdsp_config, stimuli_only)},
    {"lfe_add_10db_gain:?b", kBool, offsetof(qvdsp_config, lfe_add_10db_gain)},
    {"use_reframer:?b", kBool, offsetof(qvdsp_config, use_reframer)},
    {"dsp_gain:?f", kFloat, offsetof(qvdsp_config, dsp_gain)},
    {"maximum_delay_ms:?f", kFloat, offsetof(qvdsp_config, maximum_delay_ms)},
    {"maximum_input_delay_ms:?f", kFloat, offsetof(qvdsp_config, maximum_input_delay_ms)},
    {"topology_details.fiir.max_num_fir_taps:?d", kInt,
     offsetof(qvdsp_config, topology_details.fiir.max_num_fir_taps)},
    {"topology_details.fiir.max_num_iir_sections:?d", kInt,
     offsetof(qvdsp_config, topology_details.fiir.max_num_iir_sections)},
    {"topology_details.drfir.max_num_fir_taps_high:?d", kInt,
     offsetof(qvdsp_config, topology_details.drfir.max_num_fir_taps_high)},
    {"topology_details.drfir.max_num_fir_taps_low:?d", kInt,
     offsetof(qvdsp_config, topology_details.drfir.max_num_fir_taps_low)},
    {"topology_details.drfir.max_num_cells_low:?d", kInt,
     offsetof(qvdsp_config, topology_details.drfir.max_num_cells_low)},
    {"topology_details.mrfir.max_num_fir_taps:?d", kInt,
     offsetof(qvdsp_config, topology_details.mrfir.max_num_fir_taps)},
    {"topology_details.mrfir.max_num_cells_low:?d", kInt,
     offsetof(qvdsp_config, topology_details.mrfir.max_num_cells_low)},
    {"topology_details.mrfir.max_num_layers:?d", kInt,
     offsetof(qvdsp_config, topology_details.mrfir.max_num_layers)},
    {"topology_details.mrfir.fdl_block_size_threshold:?d", kInt,
     offsetof(qvdsp_config, topology_details.mrfir.fdl_block_size_threshold)},
    {"topology_details.mrfir.resampler_type:?d", kInt,
     offsetof(qvdsp_config, topology_details.mrfir.resampler_type)},
    {"topology_details.mrfir.resampler.max_num_iir_sections:?d", kInt,
     offsetof(qvdsp_config, topology_details.mrfir.resampler.max_num_iir_sections)},
    {"topology_details.mrfir.resampler.max_num_fir_taps:?d", kInt,
     offsetof(qvdsp_config, topology_details.mrfir.resampler.max_num_fir_taps)},
    {"topology_details.drfir.max_delay_high_ms:?f", kFloat,
     offsetof(qvdsp_config, topology_details.drfir.max_delay_high_ms)},
    {"log_sweep_options.length:?f", kFloat, offsetof(qvdsp_config, log_sweep_options.length)},
    {"log_sweep_options.start_freq:?f", kFloat, offsetof(qvdsp_config, log_sweep_options.start_freq)},
    {"log_sweep_options.end_freq:?f", kFloat, offsetof(qvdsp_config, log_sweep_options.end_freq)},
    {"log_sweep_options.fadeout_tail_hz:?f", kFloat, offsetof(qvdsp_config, log_sweep_options.fadeout_tail_hz)},
    {"topology_details.mrfir.cross_terms_short_float:?b", kBool,
     offsetof(qvdsp_config, topology_details.mrfir.cross_terms_short_float)},
    {"log_sweep_options.soft_start:?b", kBool, offsetof(qvdsp_config, log_sweep_options.soft_start)},
};
static_assert(sizeof kConfigKeys / sizeof kConfigKeys[0] == 35, "every configuration key");

// The default configuration with the members of `object` (null: none) laid over it.
void buildConfig(const jsonrpc_request* req, const jsonrpc_token* object, qvdsp_config* config) {
    *config = *qvdsp_default_config();
    // A "config" that is not an object is treated like an absent one: the defaults stand and no
    // error is raised.
    if (object == nullptr || object->kind != JSONRPC_OBJECT) return;
    // The members are reached by byte offset from here, which lets one loop fill nested structs as
    // well as flat fields.
    auto* base = reinterpret_cast<unsigned char*>(config);
    for (const ConfigKey& key : kConfigKeys) {
        switch (key.kind) {
            case kInt: {
                int value = 0;
                // Only a key that was found and read counts 1; otherwise the default copied in
                // above stays as it is.
                if (jsonrpc_scan(req, object, key.format, &value) == 1) {
                    const int32_t v = value;
                    std::memcpy(base + key.offset, &v, sizeof v);
                }
                break;
            }
            case kBool: {
                bool value = false;
                // Copies a single byte, so the target member has to be a one-byte bool.
                if (jsonrpc_scan(req, object, key.format, &value) == 1) std::memcpy(base + key.offset, &value, 1);
                break;
            }
            case kFloat: {
                float value = 0.0f;
                if (jsonrpc_scan(req, object, key.format, &value) == 1) {
                    std::memcpy(base + key.offset, &value, sizeof value);
                }
                break;
            }
        }
    }
}

// Reads "input_groups" and "output_channels" into arrays of QVCTL_DISPATCH_MAX_ARRAY.
bool readChannels(const jsonrpc_request* req, const jsonrpc_token* groups, const jsonrpc_token* channels,
                  int32_t* inputs, int32_t* outputs, qvdsp_io_config* io) {
    // Both arrays are read before either result is tested. On success `io` points into the
    // caller's two arrays, which therefore have to live as long as `io` is used.
    const int num_inputs = readArray(req, groups, inputs, QVCTL_DISPATCH_MAX_ARRAY);
    const int num_outputs = readArray(req, channels, outputs, QVCTL_DISPATCH_MAX_ARRAY);
    if (num_inputs < 0 || num_outputs < 0) return false;
    *io = qvdsp_io_config{num_inputs, inputs, num_outputs, outputs};
    return true;
}

// Gives the address of the slot, not its content, so that an unknown name (null) differs from a
// known slot that holds no loader. The "rc" slot is the one filled by qvctl_drc_load_filter, "bc"
// by qvctl_bc_load_filter and "ss" by qvctl_sub_sampling_load_filter.
qvdsp_filter_loader** loaderSlot(qvctl_dispatch_instance& instance, const char* name) {
    if (std::strcmp(name, "rc") == 0) return &instance.rc_loader;
    if (std::strcmp(name, "bc") == 0) return &instance.bc_loader;
    if (std::strcmp(name, "ss") == 0) return &instance.ss_loader;
    return nullptr;
}

// Null has two meanings here: an unknown name, or a name whose filter load has not been opened
// since the last release.
qvdsp_filter_loader* loaderByName(qvctl_dispatch_instance& instance, const char* name) {
    qvdsp_filter_loader** slot = loaderSlot(instance, name);
    return slot == nullptr ? nullptr : *slot;
}

// Destroy callback first (a host stops its audio thread there), then the loader slots
// (they point into the arena), then the arena itself. The status of qvdsp_destroy when
// asked for, else 0.
qvdsp_status releaseRuntime(qvctl_dispatch* d, int index, bool destroy_runtime = false) {
    qvctl_dispatch_instance& instance = d->instances[index];
    // With no runtime nothing happens, not even the callback, so a second release of the same
    // instance does no harm.
    if (instance.runtime == nullptr) return QVDSP_SUCCESS;
    // Called while the runtime and its memory are still whole, which gives the host the chance to
    // stop using them before the lines below take them away.
    if (d->destroy != nullptr) d->destroy(d->callback_user, index);
    // Only the destroy request asks for this step. A new allocation and the end of the dispatcher
    // just drop the arena.
    const qvdsp_status status = destroy_runtime ? qvdsp_destroy(instance.runtime) : QVDSP_SUCCESS;
    instance.rc_loader = nullptr;
    instance.bc_loader = nullptr;
    instance.ss_loader = nullptr;
    instance.runtime = nullptr;
    // Comes last because the runtime was built in this arena, and qvdsp_destroy above still needs
    // it.
    nxdsp_arena_allocator_release(&instance.arena);
    return status;
}

// --- life cycle ----------------------------------------------------------------------

int replyAllocFailure(int id, char* out, size_t out_size, int status) {
    // Prefers the text the library left about the failure, and falls back to a bare status when
    // there is none. This is why rpcAlloc empties the error text before its first pass: the text
    // found here then belongs to the current request.
    char message[kMessageSize];
    if (nxdsp_get_error_message(nullptr, message, sizeof message) > 0) {
        return replyMessage(id, out, out_size, status, message);
    }
    return replyStatus(id, out, out_size, status);
}

// One pass of the runtime's construction; its temporary memory lives in a scratch scope.
qvdsp_status allocOn(nxdsp_allocator* allocator, qvdsp** runtime, const qvdsp_config* config,
                     const qvdsp_io_config* io, int sample_rate, int stimuli_rate, int block_size) {
    nxdsp_scratch_area area;
    // `area` lives on this stack frame, so the push must be matched by the pop before returning.
    // The status is kept in a local so that a failed construction is popped as well.
    nxdsp_scratch_push(allocator, &area);
    const qvdsp_status status = qvdsp_alloc(allocator, runtime, config, io, sample_rate, stimuli_rate, block_size);
    nxdsp_scratch_pop(allocator, &area);
    return status;
}

// Builds the runtime of one instance in two passes of allocOn: the first against a sizing
// allocator to learn how much memory is needed, the second inside an arena of that size. Then
// qvdsp_init prepares it. The request is checked before the old runtime is released, but a failure
// after that point leaves the instance without a runtime.
int rpcAlloc(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    qvctl_dispatch* d = dispatcherOf(user);
    const jsonrpc_token* groups = nullptr;
    const jsonrpc_token* channels = nullptr;
    int block_size = 0;
    int sample_rate = 0;
    int stimuli_rate = 0;
    // All five fields are required; the optional ones are scanned separately below so that they
    // cannot make up for a missing one in this count.
    if (jsonrpc_scan_params(req,
                            "input_groups:t,max_block_size:d,output_channels:t,samplerate:d,stimuli_samplerate:d",
                            &groups, &block_size, &channels, &sample_rate, &stimuli_rate) < 5) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    int index = 0;
    const jsonrpc_token* config_object = nullptr;
    jsonrpc_scan_params(req, "_instance:?d,config:?t", &index, &config_object);
    // Only an index that is too high gets the explaining message; a negative one is answered with
    // a bare status further down.
    if (index >= d->num_instances) {
        return replyMessage(id, out, out_size, QVDSP_INVALID_ARGUMENT, "instance >= max_num_instances");
    }
    // The limit is max_channels, the size the dispatcher's input and output arrays were created
    // with, and not the fixed array size of the stateless queries.
    const int num_inputs = arraySize(groups, d->max_channels);
    const int num_outputs = arraySize(channels, d->max_channels);
    if (index < 0 || num_inputs < 0 || num_outputs < 0) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }

    qvdsp_config config;
    // Built from the request's tokens into a local; both passes and qvdsp_init use this one copy.
    buildConfig(req, config_object, &config);
    // Must come before the instance's fields and arrays are overwritten, since the old runtime was
    // built from them, and before its arena is set up anew.
    releaseRuntime(d, index);
    qvctl_dispatch_instance& instance = instanceAt(d, index);
    // These three figures are kept for a later qvctl_init request, which passes them to the host's
    // init callback.
    instance.sample_rate = sample_rate;
    instance.stimuli_sample_rate = stimuli_rate;
    instance.max_block_size = block_size;
    readArray(req, groups, instance.inputs, d->max_channels);
    readArray(req, channels, instance.outputs, d->max_channels);
    // Points at the instance's own arrays, so the channel lists outlive the request text they were
    // read from.
    instance.io = qvdsp_io_config{num_inputs, instance.inputs, num_outputs, instance.outputs};

    // Without bass control the counts must match. Two input groups and six output channels, for
    // example, are answered with "#in(2)!=#out(6)".
    if (config.bass_control_topology == QVDSP_BASS_CONTROL_NONE && num_inputs != num_outputs) {
        return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"message\":\"#in(%d)!=#out(%d)\"}",
                                    QVDSP_INVALID_ARGUMENT, num_inputs, num_outputs);
    }

    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) {
        nxdsp_sizing_allocator_finish(&sizing);
        return replyStatus(id, out, out_size, QVDSP_MEMORY_ERROR);
    }
    // Set on the arena too, further down, so that both passes find the same user pointer on their
    // allocator.
    nxdsp_allocator_set_user_data(&sizing.base, d->allocator_user);
    // Runs before the first pass, while the request can still be refused cheaply. Any result other
    // than 0 ends the allocation and goes to the caller as the status.
    if (d->pre_init != nullptr) {
        const int result = d->pre_init(d->callback_user, &config, &instance.io);
        if (result != 0) {
            nxdsp_sizing_allocator_finish(&sizing);
            return replyMessage(id, out, out_size, result, "pre-init cb error");
        }
    }
    // The error text is process-wide: drop what an earlier failure left behind.
    char stale[kMessageSize];
    nxdsp_get_error_message(nullptr, stale, sizeof stale);

    qvdsp* runtime = nullptr;
    // The measuring pass: what it leaves in `runtime` is not a usable object, and the pointer is
    // cleared before the second pass.
    qvdsp_status status =
        allocOn(&sizing.base, &runtime, &config, &instance.io, sample_rate, stimuli_rate, block_size);
    // Two separate signs of failure: the construction may report success although the allocator
    // has run into an error. In that case the memory error stands in for the missing status.
    if (status != QVDSP_SUCCESS || !nxdsp_allocator_ok(&sizing.base)) {
        nxdsp_sizing_allocator_finish(&sizing);
        return replyAllocFailure(id, out, out_size, status != QVDSP_SUCCESS ? status : QVDSP_MEMORY_ERROR);
    }
    // Closes the measurement; the arena is created from its result on the next line.
    nxdsp_sizing_allocator_finish(&sizing);
    if (nxdsp_arena_allocator_init(&sizing, &instance.arena) != 0) {
        return replyAllocFailure(id, out, out_size, QVDSP_MEMORY_ERROR);
    }
    nxdsp_allocator_set_user_data(&instance.arena.base, d->allocator_user);
    runtime = nullptr;
    // Takes exactly the arguments of the first pass. Any difference could make it ask for more
    // memory than was measured.
    status = allocOn(&instance.arena.base, &runtime, &config, &instance.io, sample_rate, stimuli_rate, block_size);
    // Tests the pointer as well, because from here on the runtime is really used.
    if (status != QVDSP_SUCCESS || !nxdsp_allocator_ok(&instance.arena.base) || runtime == nullptr) {
        nxdsp_arena_allocator_release(&instance.arena);
        return replyAllocFailure(id, out, out_size, status != QVDSP_SUCCESS ? status : QVDSP_MEMORY_ERROR);
    }
    status = qvdsp_init(runtime, &config, &instance.io, sample_rate, stimuli_rate, block_size);
    // Stores the dispatcher in the runtime, which is how qvctl_dispatch_get_instance_index finds
    // its way back from a runtime to its instance.
    if (status == QVDSP_SUCCESS) status = qvdsp_set_user_data(runtime, d);
    if (status != QVDSP_SUCCESS) {
        nxdsp_arena_allocator_release(&instance.arena);
        return replyStatus(id, out, out_size, status);
    }
    // Set only after all steps have succeeded. The failure exits above therefore leave null here,
    // which releaseRuntime and qvctl_dispatch_is_allocated read as "nothing allocated".
    instance.runtime = runtime;
    return replyStatus(id, out, out_size, QVDSP_SUCCESS);
}

// Does not touch the engine: it hands the host the figures noted by the last qvctl_alloc, and the
// callback's result becomes the reply's status. Without a callback the answer is success.
int rpcInit(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    qvctl_dispatch* d = dispatcherOf(user);
    int index = 0;
    if (!readInstance(d, req, &index)) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    if (d->init == nullptr) return replyStatus(id, out, out_size, QVDSP_SUCCESS);
    // A reference, so the values are those of the instance at the time of the call, not copies
    // from the allocation request.
    const qvctl_dispatch_instance& instance = instanceAt(d, index);
    const int result = d->init(d->callback_user, index, instance.sample_rate, instance.stimuli_sample_rate,
                               instance.max_block_size, instance.io.num_inputs, instance.io.num_outputs);
    return replyStatus(id, out, out_size, result);
}

int rpcDestroy(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    qvctl_dispatch* d = dispatcherOf(user);
    int index = 0;
    if (!readInstance(d, req, &index)) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    qvctl_dispatch_instance& instance = instanceAt(d, index);
    // releaseRuntime would answer success for an empty instance, so the case is caught here to let
    // the caller know that there was nothing to destroy.
    if (instance.runtime == nullptr) return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    // The `true` adds the call of qvdsp_destroy, whose status is replied after the memory is gone.
    return replyStatus(id, out, out_size, releaseRuntime(d, index, true));
}

// --- instance methods ------------------------------------------------------------------

// The runtime of the request's instance; false (and the reply written) for a bad index.
bool runtimeOf(qvctl_dispatch* d, const jsonrpc_request* req, int id, char* out, size_t out_size, int* reply,
               qvdsp** runtime) {
    int index = 0;
    // A valid index may still have no runtime. Then `*runtime` is null, the result is true, and it
    // is up to the handler or the engine function to deal with it.
    if (!readInstance(d, req, &index)) {
        *reply = replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
        return false;
    }
    *runtime = instanceAt(d, index).runtime;
    return true;
}

// For use inside handlers only: it relies on their parameter names user, req, id, out and
// out_size, declares the variable named by its argument, and returns from the handler when the
// index is bad. The inner braces keep early_reply out of the handler's scope. It expands to
// several statements, so it cannot be the body of an if without braces.
#define QVCTL_RUNTIME_OR_REPLY(runtime)                                                   \
    qvdsp* runtime = nullptr;                                                             \
    {                                                                                     \
        int early_reply = 0;                                                              \
        if (!runtimeOf(dispatcherOf(user), req, id, out, out_size, &early_reply, &runtime)) \
            return early_reply;                                                           \
    }

// The "status" of the full reply can only be success, since failures leave earlier with a status
// alone; a client must not expect the other members then.
int rpcRuntimeParameters(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    qvdsp_runtime_params p{};
    const qvdsp_status status = qvdsp_runtime_parameters(runtime, &p);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    return jsonrpc_write_result(
        id, out, out_size, "{\"status\":%d,\"sample_rate\":%d,\"block_size\":%d,\"num_inputs\":%d,\"num_outputs\":%d}",
        status, p.sample_rate, p.block_size, p.num_inputs, p.num_outputs);
}

// The one instance-group method that takes no params and needs no runtime: it ignores the
// dispatcher and the request altogether.
int rpcVersion(int id, void*, void*, const jsonrpc_request*, char* out, size_t out_size) {
    char version[32];
    const qvdsp_status status = qvdsp_version(version, sizeof version);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"version\":\"%s\"}", status, version);
}

int rpcGetLatency(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    // Tested here because qvdsp_get_latency returns the latency itself and has no status through
    // which a missing runtime could be reported.
    if (runtime == nullptr) return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":0,\"latency\":%d}", qvdsp_get_latency(runtime));
}

// One handler body for the enable methods. The engine function is a template argument, so each
// instantiation is a plain function with the signature the method table needs.
template <qvdsp_status (*Setter)(qvdsp*, bool)>
int rpcEnable(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    int index = 0;
    bool on = false;
    if (jsonrpc_scan_params(req, "_instance:?d,should_be_enabled:b", &index, &on) < 1) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    // Reads "_instance" a second time, now with the range check; the `index` above only gives the
    // scan a place to write.
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, Setter(runtime, on));
}

// Has the signature of an engine setter, so the DRC method can use rpcEnable like the others. An
// installed hook replaces the engine call completely; it has to make that call itself if it still
// wants it.
qvdsp_status drcEnable(qvdsp* runtime, bool on) {
    if (g_drc_enable_hook != nullptr) return g_drc_enable_hook(g_drc_enable_user, runtime, on);
    return qvdsp_drc_enable(runtime, on);
}

// The counterpart of rpcEnable for reading. The flag is sent as a JSON true or false, not as a
// number.
template <qvdsp_status (*Getter)(qvdsp*, bool*)>
int rpcIsEnabled(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    bool on = false;
    const qvdsp_status status = Getter(runtime, &on);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"is_enabled\":%s}", status, boolText(on));
}

// The common shape of the three engine functions that open a loader; it lets them be template
// arguments of rpcLoadFilter.
typedef qvdsp_status (*LoaderOpener)(qvdsp*, qvdsp_filter_loader**, const qvdsp_filter_metadata*);

// Starts the loading of one filter. `Slot` is the instance member that receives the loader, and
// the write, commit, cancel and invalidate requests that follow find it there by its short name.
// The order for a client is thus load, one or more writes, then commit or cancel.
template <LoaderOpener Open, qvdsp_filter_loader* qvctl_dispatch_instance::*Slot>
int rpcLoadFilter(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    qvctl_dispatch* d = dispatcherOf(user);
    int index = 0;
    unsigned long long filter_id = 0;
    int filter_tech = 0;
    bool ignore_cache = false;
    unsigned long long legacy_id = 0;
    int sample_rate = 0;
    // Starts as all ones, so that a request without a readable size is refused below even when
    // eight other fields were read.
    unsigned long long size = ~0ull;
    int slot_index = 0;
    int sub_sampling_factor = 0;
    const int n = jsonrpc_scan_params(req,
                                      "_instance:?d,filter_id:llu,filter_tech:d,ignore_cache:b,legacy_id:llu,"
                                      "sample_rate:d,size:llu,slot_index:d,sub_sampling_factor:d",
                                      &index, &filter_id, &filter_tech, &ignore_cache, &legacy_id, &sample_rate,
                                      &size, &slot_index, &sub_sampling_factor);
    if (n < 8 || size == ~0ull) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    if (index < 0 || index >= d->num_instances) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    qvdsp_filter_metadata metadata;
    // Clears the whole struct, padding included, so that members not set below reach the engine as
    // zero.
    std::memset(&metadata, 0, sizeof metadata);
    metadata.filter_tech = static_cast<uint32_t>(filter_tech);
    metadata.filter_id = filter_id;
    metadata.legacy_id = legacy_id;
    metadata.size = size;
    metadata.ignore_cache = ignore_cache;
    metadata.slot_index = slot_index;
    metadata.sample_rate = sample_rate;
    metadata.sub_sampling_factor = sub_sampling_factor;
    qvctl_dispatch_instance& instance = instanceAt(d, index);
    // Passes the address of the slot, not its content, so that the opener can store the new loader
    // where later requests look for it.
    return replyStatus(id, out, out_size, Open(instance.runtime, &(instance.*Slot), &metadata));
}

// Takes one chunk of filter data: finds the loader by name, decodes the base64 text into the
// dispatcher's buffer and feeds it to the loader until it is used up or the loader stops. The
// buffer belongs to the dispatcher and is shared by its instances, so its content is only good
// within one request.
int rpcFilterLoaderWrite(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    qvctl_dispatch* d = dispatcherOf(user);
    int index = 0;
    const jsonrpc_token* data = nullptr;
    char name[8] = {0};
    const int n = jsonrpc_scan_params(req, "_instance:?d,data:t,loader:8s", &index, &data, name);
    if (n < 2) {
        QVDSP_LOG_AT(QVDSP_LOG_ERROR, "rpc_qvctl_filter_loader_write() fail with error code %d", n);
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    if (index < 0 || index >= d->num_instances) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    // Needs an earlier load request on the same instance; without it the slot is empty and the
    // write is answered as a general failure.
    qvdsp_filter_loader* loader = loaderByName(instanceAt(d, index), name);
    if (loader == nullptr) {
        QVDSP_LOG_AT(QVDSP_LOG_ERROR, "Filter loader is NULL for '%s'", name);
        return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    }
    if (data == nullptr || data->kind != JSONRPC_STRING) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    // The token marks a range of the request text and has no NUL, hence the explicit length.
    const char* text = req->text + data->start;
    const size_t length = static_cast<size_t>(data->end - data->start);
    // A size query only, with no output. For "QUJD" it answers 3.
    const size_t decoded_size = nxdsp_base64_decode(text, length, nullptr);
    // Text that is present but decodes to nothing is malformed. An empty string is let through and
    // becomes the empty write below.
    if (length > 0 && decoded_size == 0) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    // Must stand before the decoding, which has no limit of its own to stop at. A client has to
    // split larger filters into chunks whose decoded size fits.
    if (decoded_size > d->decode_buffer_size) {
        QVDSP_LOG_AT(QVDSP_LOG_ERROR, "rpc_qvctl_filter_loader_write() decoded_size > me->base64_buffer_size");
        return replyStatus(id, out, out_size, QVDSP_DATA_OVERRUN);
    }

    uint64_t total = 0;
    qvdsp_status status;
    if (decoded_size == 0) {
        uint64_t consumed = 0;
        // An empty chunk still reaches the loader, so its status is the one replied, with 0 bytes
        // written.
        status = qvdsp_filter_loader_write(loader, nullptr, 0, &consumed);
    } else {
        // The bytes really written can be fewer than the query said, as decoding ends at the first
        // padded group. "====" is counted as 1 but yields 0, and the loop below still calls the
        // loader once.
        const size_t size = nxdsp_base64_decode(text, length, d->decode_buffer);
        do {
            uint64_t consumed = 0;
            // Offers what is left. Of 1000 bytes with 600 taken and QVDSP_LOAD_MORE returned, the
            // second call gets 400, starting at offset 600.
            status = qvdsp_filter_loader_write(loader, d->decode_buffer + total, size - total, &consumed);
            // Keeps `total` from passing `size`; otherwise the unsigned size - total would wrap to
            // a huge length on the next round.
            if (consumed > size - total) consumed = size - total;
            total += consumed;
            // A loader that asks for more but takes nothing would never end the loop.
            if (consumed == 0) break;
        } while (status == QVDSP_LOAD_MORE && total < size);
    }
    // "bytes_written" counts decoded bytes taken by the loader, not base64 characters. A status of
    // QVDSP_LOAD_MORE with the full count means the chunk is used up and the next one is expected.
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"bytes_written\":%d}", status,
                                static_cast<int>(total));
}

// Commit, cancel and invalidate differ only in the engine function. An unknown or unopened loader
// name is passed on as null, so its answer is the engine function's. The slot keeps its pointer
// afterwards, until another load or a release changes it.
template <qvdsp_status (*Operation)(qvdsp_filter_loader*)>
int rpcLoaderOperation(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    qvctl_dispatch* d = dispatcherOf(user);
    int index = 0;
    char name[8] = {0};
    if (jsonrpc_scan_params(req, "_instance:?d,loader:8s", &index, name) < 1) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    if (index < 0 || index >= d->num_instances) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    return replyStatus(id, out, out_size, Operation(loaderByName(instanceAt(d, index), name)));
}

// --- configuration queries (no instance) -----------------------------------------------

int rpcGetNumberOfSections(int id, void*, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    const jsonrpc_token* object = nullptr;
    // The result is ignored because the object is optional: null makes buildConfig return the
    // plain defaults.
    jsonrpc_scan_params(req, "config:?t", &object);
    qvdsp_config config;
    buildConfig(req, object, &config);
    int32_t count = 0;
    const qvdsp_status status = qvdsp_get_number_of_sections(&config, &count);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"num_sections\":%d}", status, count);
}

// Answers from the request alone, without a dispatcher or runtime, so a client can ask before
// anything is allocated.
int rpcGetChannelConfigInfo(int id, void*, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    const jsonrpc_token* groups = nullptr;
    const jsonrpc_token* channels = nullptr;
    // Stack arrays of the fixed maximum, as no dispatcher with its own max_channels is consulted
    // here; `io` points into them, which is enough for a call that ends before they do.
    int32_t inputs[QVCTL_DISPATCH_MAX_ARRAY];
    int32_t outputs[QVCTL_DISPATCH_MAX_ARRAY];
    qvdsp_io_config io;
    if (jsonrpc_scan_params(req, "input_groups:t,output_channels:t", &groups, &channels) < 2 ||
        !readChannels(req, groups, channels, inputs, outputs, &io)) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    // Zeroed first, so the members are defined whatever the engine call fills in.
    qvdsp_channel_config_info info{};
    const qvdsp_status status = qvdsp_get_channel_config_info(&io, &info);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    return jsonrpc_write_result(
        id, out, out_size,
        "{\"status\":%d,\"num_pre_buses\":%d,\"num_buses\":%d,\"num_non_lfe_channels\":%d,\"num_sub_woofers\":%d}",
        status, info.num_pre_buses, info.num_buses, info.num_non_lfe_channels, info.num_sub_woofers);
}

int rpcGetSectionInfo(int id, void*, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    const jsonrpc_token* groups = nullptr;
    const jsonrpc_token* channels = nullptr;
    const jsonrpc_token* object = nullptr;
    int section = 0;
    int32_t inputs[QVCTL_DISPATCH_MAX_ARRAY];
    int32_t outputs[QVCTL_DISPATCH_MAX_ARRAY];
    qvdsp_io_config io;
    // The short circuit matters: the tokens are looked at only after all three required fields
    // were found.
    if (jsonrpc_scan_params(req, "input_groups:t,output_channels:t,section_idx:d", &groups, &channels, &section) < 3 ||
        !readChannels(req, groups, channels, inputs, outputs, &io)) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    // Scanned apart from the required fields so that it does not disturb their count.
    jsonrpc_scan_params(req, "config:?t", &object);
    qvdsp_config config;
    buildConfig(req, object, &config);
    qvdsp_section_info info{};
    const qvdsp_status status = qvdsp_get_section_info(section, &config, &io, &info);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    return jsonrpc_write_result(id, out, out_size,
                                "{\"status\":%d,\"num_inputs\":%d,\"num_outputs\":%d,\"num_cells\":%d,\"type\":%d}",
                                status, info.num_inputs, info.num_outputs, info.num_cells, info.type);
}

// --- delays, gains, EQ -----------------------------------------------------------------

// A value that is not finite has no JSON form: a caller would wait for a reply it cannot
// parse, so it is answered as a failure instead.
bool finite(float value) { return std::isfinite(value); }

// The "channel" of the params read through `get`, replied under `key` beside the status.
int replyChannelValue(int id, void* user, const jsonrpc_request* req, char* out, size_t out_size,
                      qvdsp_status (*get)(qvdsp*, int32_t, float*), const char* key) {
    // The shared body of the reading methods for a single channel. The channel number is not
    // checked here; a wrong one is left to the status of `get`.
    int channel = 0;
    if (jsonrpc_scan_params(req, "channel:d", &channel) < 1) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    float value = 0.0f;
    const qvdsp_status status = get(runtime, channel, &value);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    // Can happen with ordinary settings: by the conversions in delay_gain_units.h, a linear gain
    // of 0 reads as -inf dB.
    if (!finite(value)) return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    // The key is inserted without escaping, so it must be a plain literal from the callers. %f
    // gives six decimals.
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"%s\":%f}", status, key,
                                static_cast<double>(value));
}

// Sets the "channel" and the value of the params, read by `format` (the channel first),
// through `set`, and replies its status. The params are checked before the runtime.
int setChannelValue(int id, void* user, const jsonrpc_request* req, char* out, size_t out_size,
                    const char* format, qvdsp_status (*set)(qvdsp*, int32_t, float)) {
    int channel = 0;
    float value = 0.0f;
    // The scan writes through the pointers in the order of the format, so a format that does not
    // name an int and then a float would put the values in the wrong places.
    if (jsonrpc_scan_params(req, format, &channel, &value) < 2) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, set(runtime, channel, value));
}

// A missing or unreadable "delay_ms" is refused in setChannelValue; the range of the delay is left
// to the engine.
int rpcDelaySet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    return setChannelValue(id, user, req, out, out_size, "channel:d,delay_ms:f", qvdsp_delay_set);
}

int rpcDelayGet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    return replyChannelValue(id, user, req, out, out_size, qvdsp_delay_get, "delay_ms");
}

// The gain is in dB, as the key says; any conversion to a linear factor is made behind
// qvdsp_gain_set.
int rpcGainSet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    return setChannelValue(id, user, req, out, out_size, "channel:d,db_gain:f", qvdsp_gain_set);
}

int rpcGainGet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    return replyChannelValue(id, user, req, out, out_size, qvdsp_gain_get, "db_gain");
}

// Sets one biquad section of one channel. The five coefficients come in an object of their own,
// and all must be present: there is no default for a missing one, and no a0 is read.
int rpcEqSetCoefficients(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    int channel = 0;
    const jsonrpc_token* coeffs = nullptr;
    bool smooth = false;
    int section = 0;
    if (jsonrpc_scan_params(req, "channel:d,coeffs:t,smooth:b,sos_idx:d", &channel, &coeffs, &smooth, &section) < 4) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    qvdsp_biquad_coeffs c{};
    // Scans the members of the nested object, hence jsonrpc_scan with the token and not the params
    // form.
    if (jsonrpc_scan(req, coeffs, "a1:f,a2:f,b0:f,b1:f,b2:f", &c.a1, &c.a2, &c.b0, &c.b1, &c.b2) < 5) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, qvdsp_eq_set_coefficients(runtime, channel, section, smooth, &c));
}

// Asks the engine with both the runtime and a configuration rebuilt from the request. The
// configuration given to qvctl_alloc is not remembered, so a client that used its own must send it
// again.
int rpcEqGetNumSos(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    // The control library sends no "config" for the default configuration.
    const jsonrpc_token* object = nullptr;
    jsonrpc_scan_params(req, "config:?t", &object);
    qvdsp_config config;
    buildConfig(req, object, &config);
    unsigned count = 0;
    const qvdsp_status status = qvdsp_eq_get_num_sos(runtime, &config, &count);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"num_sos\":%d}", status, static_cast<int>(count));
}

// Gain and delay go to the engine in one call. The delay's key is "ms_delay" here, but "delay_ms"
// in qvctl_delay_set.
int rpcInputDelayGainSet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    int channel = 0;
    float db = 0.0f;
    float ms = 0.0f;
    if (jsonrpc_scan_params(req, "channel:d,db_gain:f,ms_delay:f", &channel, &db, &ms) < 3) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, qvdsp_input_delay_gain_set(runtime, channel, db, ms));
}

int rpcInputDelayGainGet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    int channel = 0;
    if (jsonrpc_scan_params(req, "channel:d", &channel) < 1) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    float db = 0.0f;
    float ms = 0.0f;
    const qvdsp_status status = qvdsp_input_delay_gain_get(runtime, channel, &db, &ms);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    // One value that cannot be written as JSON spoils the whole reply; the other is not sent
    // alone.
    if (!finite(db) || !finite(ms)) return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"db_gain\":%f,\"ms_delay\":%f}", status,
                                static_cast<double>(db), static_cast<double>(ms));
}

// Sets several channels with one request from three parallel arrays: entry i of each belongs
// together.
int rpcOutputDelayGainSet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    const jsonrpc_token* channels_token = nullptr;
    const jsonrpc_token* gains_token = nullptr;
    const jsonrpc_token* delays_token = nullptr;
    if (jsonrpc_scan_params(req, "channels:t,gains_db:t,delays_ms:t", &channels_token, &gains_token, &delays_token) <
        3) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    int channels[QVCTL_DISPATCH_MAX_ARRAY];
    float gains[QVCTL_DISPATCH_MAX_ARRAY];
    float delays[QVCTL_DISPATCH_MAX_ARRAY];
    const int count = readArray(req, channels_token, channels, QVCTL_DISPATCH_MAX_ARRAY);
    // All three lengths must be equal. Channels [0, 1] with gains [-3] are refused here, before
    // the engine sees any entry.
    if (count < 0 || readArray(req, gains_token, gains, QVCTL_DISPATCH_MAX_ARRAY) != count ||
        readArray(req, delays_token, delays, QVCTL_DISPATCH_MAX_ARRAY) != count) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    // The engine takes the delays before the gains, the reverse of the request's order. Both are
    // float arrays, so the compiler would not notice a swap.
    return replyStatus(id, out, out_size, qvdsp_output_delay_gain_set(runtime, channels, delays, gains, count));
}

// --- master gain and measurement mode --------------------------------------------------

void* handleOf(void* context, qvdsp* runtime) { return context != nullptr ? context : runtime; }

// The context set for this method by qvctl_dispatch_set_handler_context takes the runtime's place
// as the handle, and the runtime is used if there is none. The implementation receives a bare
// void* and must know which of the two it gets.
int rpcMasterGainSet(int id, void* user, void* context, const jsonrpc_request* req, char* out, size_t out_size) {
    float gain = 0.0f;
    if (jsonrpc_scan_params(req, "gain:f", &gain) < 1) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, qvdsp_master_gain_set(handleOf(context, runtime), gain));
}

int rpcMasterGainGet(int id, void* user, void* context, const jsonrpc_request* req, char* out, size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    // The start value matters: the definitions in master_gain.cpp return success without writing,
    // and the reply is then a gain of 0.
    float gain = 0.0f;
    const qvdsp_status status = qvdsp_master_gain_get(handleOf(context, runtime), &gain);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    if (!finite(gain)) return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"gain\":%f}", status, static_cast<double>(gain));
}

int rpcMasterGainRangeGet(int id, void* user, void* context, const jsonrpc_request* req, char* out,
                          size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    qvdsp_gain_range range;
    // Zeroed for the same reason as the gain above: an implementation that writes nothing leads to
    // a range of zeros with empty units.
    std::memset(&range, 0, sizeof range);
    const qvdsp_status status = qvdsp_master_gain_range_get(handleOf(context, runtime), &range);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    // A single value without a JSON form, even the step size alone, turns the whole reply into a
    // failure.
    if (!finite(range.max) || !finite(range.min) || !finite(range.step_size)) {
        return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    }
    // Room for each character as a six-character escape, plus the NUL. The units come from outside
    // this code and are escaped like any other text.
    char units[sizeof range.units * 6 + 1];
    escapeJson(range.units, sizeof range.units, units, sizeof units);
    return jsonrpc_write_result(id, out, out_size,
                                "{\"status\":%d,\"max\":%f,\"min\":%f,\"step_size\":%f,\"units\":\"%s\"}", status,
                                static_cast<double>(range.max), static_cast<double>(range.min),
                                static_cast<double>(range.step_size), units);
}

// Uses the handle rule of the master gain methods. A context is set per method name, so setting it
// for the gain methods does not cover this one.
int rpcMeasurementModeSet(int id, void* user, void* context, const jsonrpc_request* req, char* out,
                          size_t out_size) {
    bool in_measurement = false;
    if (jsonrpc_scan_params(req, "in_measurement:b", &in_measurement) < 1) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, qvdsp_measurement_mode_set(handleOf(context, runtime), in_measurement));
}

// --- stimuli ----------------------------------------------------------------------------

int rpcStimuliStart(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    const jsonrpc_token* channels_token = nullptr;
    int32_t channels[QVCTL_DISPATCH_MAX_ARRAY];
    // Stays -1 both when "channels" is missing and when it is no readable array, so one test
    // covers the two. An empty array gives 0 and is passed to the engine.
    int count = -1;
    if (jsonrpc_scan_params(req, "channels:t", &channels_token) == 1) {
        count = readArray(req, channels_token, channels, QVCTL_DISPATCH_MAX_ARRAY);
    }
    if (count < 0) return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, qvdsp_stimuli_start(runtime, nullptr, nullptr, channels, count));
}

int rpcStimuliOverlappedStart(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    const jsonrpc_token* channels_token = nullptr;
    const jsonrpc_token* offsets_token = nullptr;
    if (jsonrpc_scan_params(req, "channels:t,offsets:t", &channels_token, &offsets_token) < 2) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    float start_freq = 0.0f;
    int sweep_len = 0;
    // Optional, so the result is ignored; a field that is absent goes to the engine as 0.
    jsonrpc_scan_params(req, "start_freq:?f,sweep_len:?d", &start_freq, &sweep_len);
    int32_t channels[QVCTL_DISPATCH_MAX_ARRAY];
    int32_t offsets[QVCTL_DISPATCH_MAX_ARRAY];
    const int count = readArray(req, channels_token, channels, QVCTL_DISPATCH_MAX_ARRAY);
    // Each channel needs its own offset, so arrays of different length are refused.
    if (count < 0 || readArray(req, offsets_token, offsets, QVCTL_DISPATCH_MAX_ARRAY) != count) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size,
                       qvdsp_stimuli_overlapped_start(runtime, nullptr, nullptr, sweep_len, channels, offsets, count,
                                                      start_freq));
}

// Takes one channel, unlike the two start methods above, which take lists.
int rpcStimuliLevelCalStart(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    int channel = 0;
    if (jsonrpc_scan_params(req, "channel:d", &channel) < 1) {
        return replyStatus(id, out, out_size, QVDSP_INVALID_ARGUMENT);
    }
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, qvdsp_stimuli_level_cal_start(runtime, channel));
}

// Reports how far the running stimuli have come, as a poll: the state is fetched from the engine
// at each request and nothing is kept here.
int rpcStimuliWatchdog(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    qvdsp_stimuli_watchdog_info info{};
    const qvdsp_status status = qvdsp_stimuli_watchdog(runtime, &info);
    if (status != QVDSP_SUCCESS) return replyStatus(id, out, out_size, status);
    if (!finite(info.progress)) return replyStatus(id, out, out_size, QVDSP_GENERAL_FAILURE);
    // The mask is written as an unsigned 64-bit decimal number; PRIu64 picks the right length
    // modifier for the platform. JSON readers that hold numbers as doubles are exact only up to
    // 2^53.
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"progress\":%f,\"current_channel_mask\":%" PRIu64 "}",
                                status, static_cast<double>(info.progress), info.current_channel_mask);
}

int rpcStimuliSetChannelAtten(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    return setChannelValue(id, user, req, out, out_size, "channel:d,atten_db:f", qvdsp_stimuli_set_channel_atten);
}

// Uses the same key "atten_db" as the setter, so a value read can be sent back unchanged.
int rpcStimuliGetChannelAtten(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    return replyChannelValue(id, user, req, out, out_size, qvdsp_stimuli_get_channel_atten, "atten_db");
}

int rpcStimuliStop(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    QVCTL_RUNTIME_OR_REPLY(runtime);
    return replyStatus(id, out, out_size, qvdsp_stimuli_stop(runtime));
}

#undef QVCTL_RUNTIME_OR_REPLY

// --- the table --------------------------------------------------------------------------

struct MethodEntry {
    // The method name as clients send it.
    const char* name;
    jsonrpc_handler_fn fn;
    // The group of the method, as a bit. It is registered when the creator's handler_flags contain
    // that bit.
    int flags;
};

// The flags are single bits: 1 for the queries that need no instance, 2 for the instance methods,
// 4 for allocation, init and destruction, 8 for the combined output delay and gain. The templates
// turn into one function per engine call here, so a new enable or query method of the usual form
// needs only a row.
const MethodEntry kMethods[] = {
    {"qvctl_runtime_parameters", rpcRuntimeParameters, 2},
    {"qvctl_version", rpcVersion, 2},
    {"qvctl_alloc", rpcAlloc, 4},
    {"qvctl_init", rpcInit, 4},
    {"qvctl_destroy", rpcDestroy, 4},
    {"qvctl_get_latency", rpcGetLatency, 2},
    {"qvctl_enable", rpcEnable<qvdsp_enable>, 2},
    {"qvctl_is_enabled", rpcIsEnabled<qvdsp_is_enabled>, 2},
    {"qvctl_bc_load_filter", rpcLoadFilter<qvdsp_bc_load_filter, &qvctl_dispatch_instance::bc_loader>, 2},
    {"qvctl_drc_load_filter", rpcLoadFilter<qvdsp_drc_load_filter, &qvctl_dispatch_instance::rc_loader>, 2},
    {"qvctl_sub_sampling_load_filter",
     rpcLoadFilter<qvdsp_sub_sampling_load_filter, &qvctl_dispatch_instance::ss_loader>, 2},
    {"qvctl_filter_loader_write", rpcFilterLoaderWrite, 2},
    {"qvctl_filter_loader_commit", rpcLoaderOperation<qvdsp_filter_loader_commit>, 2},
    {"qvctl_filter_loader_cancel", rpcLoaderOperation<qvdsp_filter_loader_cancel>, 2},
    {"qvctl_filter_loader_invalidate", rpcLoaderOperation<qvdsp_filter_loader_invalidate>, 2},
    {"qvctl_get_number_of_sections", rpcGetNumberOfSections, 1},
    {"qvctl_get_channel_config_info", rpcGetChannelConfigInfo, 1},
    {"qvctl_get_section_info", rpcGetSectionInfo, 1},
    {"qvctl_bc_enable", rpcEnable<qvdsp_bc_enable>, 2},
    {"qvctl_bc_is_enabled", rpcIsEnabled<qvdsp_bc_is_enabled>, 2},
    {"qvctl_delay_set", rpcDelaySet, 2},
    {"qvctl_delay_get", rpcDelayGet, 2},
    {"qvctl_delay_enable", rpcEnable<qvdsp_delay_enable>, 2},
    {"qvctl_delay_is_enabled", rpcIsEnabled<qvdsp_delay_is_enabled>, 2},
    {"qvctl_drc_enable", rpcEnable<drcEnable>, 2},
    {"qvctl_drc_is_enabled", rpcIsEnabled<qvdsp_drc_is_enabled>, 2},
    {"qvctl_eq_set_coefficients", rpcEqSetCoefficients, 2},
    {"qvctl_eq_get_num_sos", rpcEqGetNumSos, 2},
    {"qvctl_eq_enable", rpcEnable<qvdsp_eq_enable>, 2},
    {"qvctl_eq_is_enabled", rpcIsEnabled<qvdsp_eq_is_enabled>, 2},
    {"qvctl_input_delay_gain_set", rpcInputDelayGainSet, 2},
    {"qvctl_input_delay_gain_get", rpcInputDelayGainGet, 2},
    {"qvctl_input_delay_gain_enable", rpcEnable<qvdsp_input_delay_gain_enable>, 2},
    {"qvctl_input_delay_gain_is_enabled", rpcIsEnabled<qvdsp_input_delay_gain_is_enabled>, 2},
    {"qvctl_gain_set", rpcGainSet, 2},
    {"qvctl_gain_get", rpcGainGet, 2},
    {"qvctl_gain_enable", rpcEnable<qvdsp_gain_enable>, 2},
    {"qvctl_gain_is_enabled", rpcIsEnabled<qvdsp_gain_is_enabled>, 2},
    {"qvctl_master_gain_set", rpcMasterGainSet, 2},
    {"qvctl_master_gain_get", rpcMasterGainGet, 2},
    {"qvctl_master_gain_range_get", rpcMasterGainRangeGet, 2},
    {"qvctl_measurement_mode_set", rpcMeasurementModeSet, 2},
    {"qvctl_stimuli_start", rpcStimuliStart, 2},
    {"qvctl_stimuli_overlapped_start", rpcStimuliOverlappedStart, 2},
    {"qvctl_stimuli_level_cal_start", rpcStimuliLevelCalStart, 2},
    {"qvctl_stimuli_watchdog", rpcStimuliWatchdog, 2},
    {"qvctl_stimuli_set_channel_atten", rpcStimuliSetChannelAtten, 2},
    {"qvctl_stimuli_get_channel_atten", rpcStimuliGetChannelAtten, 2},
    {"qvctl_stimuli_stop", rpcStimuliStop, 2},
    {"qvctl_sub_sampling_enable", rpcEnable<qvdsp_sub_sampling_enable>, 2},
    {"qvctl_sub_sampling_is_enabled", rpcIsEnabled<qvdsp_sub_sampling_is_enabled>, 2},
    {"qvctl_output_delay_gain_set", rpcOutputDelayGainSet, 8},
};
// The same constant sizes the handler table in jsonrpc_init, so a row added without raising it
// would not fit; the assertion turns that into a build error.
static_assert(sizeof kMethods / sizeof kMethods[0] == QVCTL_DISPATCH_NUM_METHODS, "every method");

// 0, or the first failing registration's code.
int registerMethods(qvctl_dispatch* d, int handler_flags) {
    for (const MethodEntry& m : kMethods) {
        // With flags 3, for example, the rows marked 1 and 2 are added, and those marked 4 and 8
        // are passed over and remain unknown to the table.
        if ((m.flags & handler_flags) == 0) continue;
        // `d` is registered as the user pointer that dispatcherOf casts back, so a dispatcher must
        // not be moved or copied once its methods are registered.
        const int r = jsonrpc_add_rpc_handler(d->table, m.name, m.fn, d);
        if (r != 0) return r;
    }
    return 0;
}

// Takes apart a dispatcher made on the heap, finished or not. The zeroed allocation makes the
// tests work at any stage of creation. It does not release runtimes: qvctl_dispatch_destroy does
// that first.
void freeCreated(qvctl_dispatch* d) {
    if (d->instances != nullptr) {
        for (int i = 0; i < d->num_instances; ++i) {
            nxdsp_aligned_free(d->instances[i].inputs);
            nxdsp_aligned_free(d->instances[i].outputs);
        }
        nxdsp_aligned_free(d->instances);
    }
    // The ops pointer is zero until the allocator has been set up. The handler table and the
    // decode buffer were taken from this allocator and go with it; since it is a member of `d`, it
    // must be released before `d` is freed.
    if (d->allocator.base.ops != nullptr) nxdsp_malloc_allocator_release(&d->allocator);
    nxdsp_aligned_free(d);
}

}  // namespace

// Creates a dispatcher that owns its memory. Each failing step logs, hands the partly built object
// to freeCreated and returns null, so the caller has nothing to clean up. Runtimes come later, by
// request.
qvctl_dispatch* qvctl_dispatch_create_ext(int max_channels, int num_instances, int handler_flags) {
    if (max_channels < 1 || num_instances < 1) return nullptr;
    auto* d = static_cast<qvctl_dispatch*>(nxdsp_aligned_calloc(1, sizeof(qvctl_dispatch)));
    if (d == nullptr) {
        QVDSP_LOG_AT(QVDSP_LOG_WARN, "Could not allocate %i bytes for qvctl_dispatch",
                     static_cast<int>(sizeof(qvctl_dispatch)));
        return nullptr;
    }
    // Marks the heap kind. qvctl_dispatch_destroy and qvctl_dispatch_set_callbacks accept no
    // other.
    d->magic = QVCTL_DISPATCH_MAGIC;
    d->instances = static_cast<qvctl_dispatch_instance*>(
        nxdsp_aligned_calloc(static_cast<size_t>(num_instances), sizeof(qvctl_dispatch_instance)));
    if (d->instances == nullptr) {
        QVDSP_LOG_AT(QVDSP_LOG_WARN, "Could not allocate %i bytes for %i instances of qvctl_dispatch",
                     static_cast<int>(sizeof(qvctl_dispatch_instance) * static_cast<size_t>(num_instances)),
                     num_instances);
        freeCreated(d);
        return nullptr;
    }
    // Set only once the array exists, as freeCreated uses it to walk the instances.
    d->num_instances = num_instances;
    for (int i = 0; i < num_instances; ++i) {
        qvctl_dispatch_instance& instance = d->instances[i];
        instance.inputs = static_cast<int32_t*>(nxdsp_aligned_calloc(static_cast<size_t>(max_channels), sizeof(int32_t)));
        if (instance.inputs == nullptr) {
            QVDSP_LOG_AT(QVDSP_LOG_WARN, "Could not allocate m_inputs");
            freeCreated(d);
            return nullptr;
        }
        instance.outputs = static_cast<int32_t*>(nxdsp_aligned_calloc(static_cast<size_t>(max_channels), sizeof(int32_t)));
        if (instance.outputs == nullptr) {
            QVDSP_LOG_AT(QVDSP_LOG_WARN, "Could not allocate m_outputs");
            freeCreated(d);
            return nullptr;
        }
        // Counts of 0 with valid arrays, so the configuration can be read before the first
        // qvctl_alloc.
        instance.io = qvdsp_io_config{0, instance.inputs, 0, instance.outputs};
    }
    // The order of the tests is the order of work: the table is taken from the allocator, so it is
    // created only after the allocator's own setup has succeeded.
    if (nxdsp_malloc_allocator_init(0, &d->allocator) != 0 ||
        jsonrpc_init(&d->allocator.base, &d->table, QVCTL_DISPATCH_NUM_METHODS, QVCTL_DISPATCH_MAX_TOKENS) != 0 ||
        !nxdsp_allocator_ok(&d->allocator.base)) {
        QVDSP_LOG_AT(QVDSP_LOG_WARN, "Could not allocate alloc");
        freeCreated(d);
        return nullptr;
    }
    const int r = registerMethods(d, handler_flags);
    if (r != 0) {
        QVDSP_LOG_AT(QVDSP_LOG_WARN, "jsonrpc_add_rpc_handler could not be added in qvctl_dispatch_create_ext() - error code %i", r);
        freeCreated(d);
        return nullptr;
    }
    // Taken from the dispatcher's allocator, so it needs no release of its own.
    d->decode_buffer = static_cast<char*>(nxdsp_alloc_persistent(&d->allocator.base, QVCTL_DISPATCH_DECODE_BUFFER_SIZE, 1));
    if (d->decode_buffer == nullptr || !nxdsp_allocator_ok(&d->allocator.base)) {
        QVDSP_LOG_AT(QVDSP_LOG_WARN, "Could not allocate alloc");
        freeCreated(d);
        return nullptr;
    }
    d->max_channels = max_channels;
    d->decode_buffer_size = QVCTL_DISPATCH_DECODE_BUFFER_SIZE;
    return d;
}

qvctl_dispatch* qvctl_dispatch_create(int max_channels) {
    // One instance, so requests may leave out "_instance", and all method groups.
    return qvctl_dispatch_create_ext(max_channels, 1, QVCTL_DISPATCH_ALL);
}

// Builds a dispatcher with one instance inside the caller's allocator. It is meant to be run
// twice, with a sizing allocator and then a real one, and must ask for the same blocks in the same
// order both times. No methods are registered yet; qvctl_dispatch_init does that.
int qvctl_dispatch_create_in_place(nxdsp_allocator* allocator, qvctl_dispatch** out) {
    if (allocator == nullptr || out == nullptr) return NXDSP_INVALID_ARGUMENT;
    // The result is not tested at once: the sizing pass needs to go through all requests, and the
    // real pass tests them together below.
    auto* d = static_cast<qvctl_dispatch*>(nxdsp_alloc_persistent_zeroed(allocator, 1, sizeof(qvctl_dispatch)));
    auto* instances = static_cast<qvctl_dispatch_instance*>(
        nxdsp_alloc_persistent_zeroed(allocator, 1, sizeof(qvctl_dispatch_instance)));
    auto* inputs = static_cast<int32_t*>(
        nxdsp_alloc_persistent_zeroed(allocator, QVCTL_DISPATCH_IN_PLACE_CHANNELS, sizeof(int32_t)));
    auto* outputs = static_cast<int32_t*>(
        nxdsp_alloc_persistent_zeroed(allocator, QVCTL_DISPATCH_IN_PLACE_CHANNELS, sizeof(int32_t)));
    auto* buffer = static_cast<char*>(
        nxdsp_alloc_persistent_zeroed(allocator, QVCTL_DISPATCH_DECODE_BUFFER_SIZE, 1));
    if (nxdsp_allocator_is_sizing(allocator)) {
        // Every pointer of a sizing pass is the same guard area, so the table is not set up
        // in it; its three blocks are only measured.
        nxdsp_alloc_persistent_zeroed(allocator, 1, sizeof(jsonrpc_server));
        // These requests stand in for those of jsonrpc_init. If its blocks change in number, size
        // or order, they have to follow, or the real pass will need other memory than was
        // measured.
        nxdsp_alloc_persistent_zeroed(allocator, QVCTL_DISPATCH_NUM_METHODS, sizeof(jsonrpc_handler_entry));
        nxdsp_alloc_persistent_zeroed(allocator, QVCTL_DISPATCH_MAX_TOKENS, sizeof(jsonrpc_token));
        // A sizing pass that succeeds returns 0 but leaves `*out` untouched, as there is no
        // dispatcher to use.
        return nxdsp_allocator_ok(allocator) ? 0 : static_cast<int>(NXDSP_NO_MEMORY);
    }
    jsonrpc_server* table = nullptr;
    const int r = jsonrpc_init(allocator, &table, QVCTL_DISPATCH_NUM_METHODS, QVCTL_DISPATCH_MAX_TOKENS);
    // On failure nothing is given back here; the memory belongs to the caller's allocator.
    if (r != 0 || d == nullptr || instances == nullptr || inputs == nullptr || outputs == nullptr ||
        buffer == nullptr || !nxdsp_allocator_ok(allocator)) {
        return NXDSP_NO_MEMORY;
    }
    // A mark of its own, so that qvctl_dispatch_destroy refuses to free memory the dispatcher does
    // not own, while qvctl_dispatch_init accepts only this kind.
    d->magic = QVCTL_DISPATCH_IN_PLACE_MAGIC;
    d->max_channels = QVCTL_DISPATCH_IN_PLACE_CHANNELS;
    d->num_instances = 1;
    d->table = table;
    d->instances = instances;
    instances->inputs = inputs;
    instances->outputs = outputs;
    instances->io = qvdsp_io_config{0, inputs, 0, outputs};
    d->decode_buffer = buffer;
    d->decode_buffer_size = QVCTL_DISPATCH_DECODE_BUFFER_SIZE;
    // Passed on to the sizing allocator and the arena in rpcAlloc, so runtimes built by request
    // see the same user pointer as the dispatcher's own allocator.
    d->allocator_user = allocator->user;
    *out = d;
    return 0;
}

// The second step for a dispatcher created in place: it stores the runtime, which may be null, and
// registers the methods. Requests find no method before this call.
int qvctl_dispatch_init(qvctl_dispatch* d, qvdsp* runtime) {
    if (d == nullptr || d->magic != QVCTL_DISPATCH_IN_PLACE_MAGIC) return NXDSP_INVALID_ARGUMENT;
    d->num_instances = 1;
    d->decode_buffer_size = QVCTL_DISPATCH_DECODE_BUFFER_SIZE;
    d->instances[0].runtime = runtime;
    const int with_runtime = QVCTL_DISPATCH_CONFIG_QUERIES | QVCTL_DISPATCH_INSTANCE | QVCTL_DISPATCH_DELAY_GAIN;
    // With a runtime handed in, just the three groups named above are registered. With null all
    // groups are, so that a request can allocate the runtime.
    const int flags = runtime != nullptr ? with_runtime : static_cast<int>(QVCTL_DISPATCH_ALL);
    const int r = registerMethods(d, flags);
    if (r != 0) {
        QVDSP_LOG_AT(QVDSP_LOG_WARN, "jsonrpc_add_rpc_handler could not be added in qvctl_dispatch_init() - error code %i", r);
        // The caller gets one general code; the table's own code appears only in the log.
        return NXDSP_ERROR;
    }
    return 0;
}

// Ends a dispatcher made by one of the heap create functions: releases the runtimes, then the
// memory. Null and the in-place kind are logged and refused with -1.
int qvctl_dispatch_destroy(qvctl_dispatch* d) {
    if (d == nullptr) {
        QVDSP_LOG_AT(QVDSP_LOG_ERROR, "Failure in qvctl_dispatch_destroy(). The qvctl_dispatch me is NULL");
        return -1;
    }
    if (d->magic != QVCTL_DISPATCH_MAGIC) {
        QVDSP_LOG_AT(QVDSP_LOG_ERROR, "Failure in qvctl_dispatch_destroy(). me->magik is %d, not %d as expected.",
                     static_cast<int>(d->magic), static_cast<int>(QVCTL_DISPATCH_MAGIC));
        return -1;
    }
    // Runs the host's destroy callback for each instance that still has a runtime, but not
    // qvdsp_destroy, as the flag keeps its default.
    for (int i = 0; i < d->num_instances; ++i) releaseRuntime(d, i);
    freeCreated(d);
    return 0;
}

// The way in for all requests. `d` is used without a null test, and the result and `handled` are
// those of jsonrpc_process.
int qvctl_dispatch_process(qvctl_dispatch* d, const char* request, size_t length, char* reply, size_t reply_size,
                           int* handled) {
    return jsonrpc_process(d->table, request, length, reply, reply_size, handled);
}

const jsonrpc_handler_entry* qvctl_dispatch_get_handler(qvctl_dispatch* d, int number) {
    return jsonrpc_get_handler(d->table, number);
}

void qvctl_dispatch_set_callbacks(qvctl_dispatch* d, qvctl_dispatch_pre_init_cb pre_init, qvctl_dispatch_init_cb init,
                                  qvctl_dispatch_destroy_cb destroy, void* user) {
    // A null or in-place dispatcher is passed over without a sign to the caller, who therefore
    // cannot tell that the callbacks were not set.
    if (d == nullptr || d->magic != QVCTL_DISPATCH_MAGIC) return;
    // All four values are replaced together; a null callback switches that notification off, as
    // each use tests for it.
    d->pre_init = pre_init;
    d->init = init;
    d->destroy = destroy;
    d->callback_user = user;
}

// This is the pointer given with the callbacks, not the allocator's user data.
void* qvctl_dispatch_get_user_data(qvctl_dispatch* d) { return d->callback_user; }

// The context belongs to one method name and reaches its handler as the third argument. Here only
// the master gain and measurement mode handlers look at it.
int qvctl_dispatch_set_handler_context(qvctl_dispatch* d, const char* name, void* context) {
    return jsonrpc_set_handler_context(d->table, name, context);
}

bool qvctl_dispatch_is_allocated(qvctl_dispatch* d, int index) {
    return d != nullptr && index >= 0 && index < d->num_instances && d->instances[index].runtime != nullptr;
}

// Null stands for a bad index as well as for an instance with nothing allocated. The pointer is
// valid only until the instance is released or allocated again.
qvdsp* qvctl_dispatch_get_runtime(qvctl_dispatch* d, int index) {
    if (d == nullptr || index < 0 || index >= d->num_instances) return nullptr;
    return d->instances[index].runtime;
}

// The way back from a runtime to its instance, by the dispatcher that rpcAlloc stored as user
// data. qvctl_dispatch_init stores none, so a runtime handed in there is found only if its owner
// has set that user data.
int qvctl_dispatch_get_instance_index(qvdsp* runtime) {
    if (runtime == nullptr) return -1;
    void* user = nullptr;
    if (qvdsp_get_user_data(runtime, &user) != QVDSP_SUCCESS || user == nullptr) return -1;
    const auto* d = static_cast<const qvctl_dispatch*>(user);
    // Tells a dispatcher of either kind from other user data before its instance list is read.
    if (d->magic != QVCTL_DISPATCH_MAGIC && d->magic != QVCTL_DISPATCH_IN_PLACE_MAGIC) return -1;
    for (int i = 0; i < d->num_instances; ++i) {
        if (d->instances[i].runtime == runtime) return i;
    }
    return -1;
}

int qvctl_dispatch_process_audio(qvctl_dispatch* d, int index, float** inputs, float** outputs, int frames) {
    qvdsp* runtime = qvctl_dispatch_get_runtime(d, index);
    // Returns -1 without touching `outputs`, so the caller has to provide silence itself when no
    // runtime exists.
    if (runtime == nullptr) return -1;
    // No lock is taken between the lookup and this call. The host must keep allocation and
    // destruction from running meanwhile, for which the destroy callback comes before the release.
    return qvdsp_process(runtime, inputs, outputs, frames);
}

void qvctl_dispatch_reset(qvctl_dispatch* d) {
    for (int i = 0; i < d->num_instances; ++i) {
        // Instances without a runtime are skipped; the runtimes stay allocated and keep their
        // place.
        if (d->instances[i].runtime != nullptr) qvdsp_reset(d->instances[i].runtime);
    }
}

// Passing a null hook brings back the direct engine call. The setting is not tied to a dispatcher
// and stays when one is destroyed, so `user` must remain valid until the hook is replaced.
void qvctl_dispatch_set_drc_enable_hook(int (*hook)(void* user, qvdsp* runtime, bool enable), void* user) {
    g_drc_enable_hook = hook;
    g_drc_enable_user = user;
}
