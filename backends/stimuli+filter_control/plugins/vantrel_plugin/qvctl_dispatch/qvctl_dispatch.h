// The server side of the control API: a table of 52 JSON-RPC methods, one per remote
// qvctl_ function of the control library, each reading its parameters from the request,
// calling the runtime on one of the dispatcher's instances and writing a small result
// object that always carries "status" (the runtime status in decimal; bad parameters are
// 28675, never a JSON-RPC error).
//
// A host creates a dispatcher, feeds it request texts with qvctl_dispatch_process and
// sends back the replies. The engine's DSP-host back end keeps one with only the three
// configuration queries (flag 1) as its off-line stand-in; a host that runs the runtime
// itself uses the full table.
//
// What you may rely on:
// - Integer results, no exceptions. Only qvctl_alloc allocates (the runtime's memory,
//   measured by a sizing pass and then placed in one arena per instance); every other
//   request is handled in the preallocated table, token array and 32768-byte decode buffer.
// - An instance's runtime is released (destroy callback first, then its loader slots are
//   cleared, then its arena freed) by qvctl_destroy, by a qvctl_alloc over it and by
//   qvctl_dispatch_destroy; a host's audio thread must be stopped by the destroy callback.
// - No locking: a dispatcher is used by one thread at a time, qvctl_dispatch_process_audio
//   included unless the host orders it against the runtime's release itself.
// - Messages go through the runtime's log (qvdsp_log); without a sink they are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"
#include "nxdsp/allocator.h"
#include "qvdsp_rt/qvdsp.h"

constexpr uint32_t QVCTL_DISPATCH_MAGIC = 0x20DA6D76u;           // made by qvctl_dispatch_create_ext
constexpr uint32_t QVCTL_DISPATCH_IN_PLACE_MAGIC = 0xF6D0B065u;  // made by qvctl_dispatch_create_in_place

enum : int {
    QVCTL_DISPATCH_NUM_METHODS = 52,
    // Room for a 64-channel qvctl_output_delay_gain_set (209 tokens) and a 64-in, 64-out
    // qvctl_alloc with every configuration key (up to 223).
    QVCTL_DISPATCH_MAX_TOKENS = 256,
    QVCTL_DISPATCH_DECODE_BUFFER_SIZE = 0x8000,
    // Entries of every array in the params of a request.
    QVCTL_DISPATCH_MAX_ARRAY = 64,
    QVCTL_DISPATCH_IN_PLACE_CHANNELS = 64,
};

// Method flags: which methods a dispatcher registers.
enum : int {
    QVCTL_DISPATCH_CONFIG_QUERIES = 1,  // need no instance
    QVCTL_DISPATCH_INSTANCE = 2,        // work on an allocated instance
    QVCTL_DISPATCH_LIFE_CYCLE = 4,      // alloc, init, destroy
    QVCTL_DISPATCH_DELAY_GAIN = 8,      // the combined output delay and gain setter
    QVCTL_DISPATCH_ALL = 15,
};

// Non-zero refuses the allocation ("pre-init cb error"); may change the configuration and
// the channel description before the runtime is built.
typedef int (*qvctl_dispatch_pre_init_cb)(void* user, qvdsp_config* config, qvdsp_io_config* io);
// Its result is the reply of qvctl_init.
typedef int (*qvctl_dispatch_init_cb)(void* user, int instance, int sample_rate, int stimuli_sample_rate,
                                      int max_block_size, int num_inputs, int num_outputs);
// Called before an instance's runtime is released.
typedef void (*qvctl_dispatch_destroy_cb)(void* user, int instance);

struct qvctl_dispatch_instance {
    int sample_rate;
    int stimuli_sample_rate;
    int max_block_size;
    qvdsp* runtime;  // null until qvctl_alloc succeeds
    nxdsp_arena_allocator arena;
    int32_t* inputs;   // maximum-channels entries
    int32_t* outputs;  // maximum-channels entries
    qvdsp_io_config io;
    qvdsp_filter_loader* rc_loader;
    qvdsp_filter_loader* bc_loader;
    qvdsp_filter_loader* ss_loader;
};

struct qvctl_dispatch {
    uint32_t magic;
    int max_channels;
    int num_instances;
    jsonrpc_server* table;
    qvctl_dispatch_instance* instances;
    qvctl_dispatch_pre_init_cb pre_init;
    qvctl_dispatch_init_cb init;
    qvctl_dispatch_destroy_cb destroy;
    void* callback_user;
    nxdsp_malloc_allocator allocator;  // owns the table and the decode buffer (create_ext)
    char* decode_buffer;
    size_t decode_buffer_size;
    void* allocator_user;  // handed to every allocator of the runtimes
};

// All methods whose flags share a bit with handler_flags; null on any failure.
qvctl_dispatch* qvctl_dispatch_create_ext(int max_channels, int num_instances, int handler_flags);
// qvctl_dispatch_create_ext(max_channels, 1, QVCTL_DISPATCH_ALL).
qvctl_dispatch* qvctl_dispatch_create(int max_channels);
// Builds a one-instance dispatcher of 64 channels entirely from the caller's allocator
// (which also frees it; qvctl_dispatch_destroy refuses it) and registers nothing. On a
// sizing allocator it only measures and leaves *out alone. 0, or NXDSP_NO_MEMORY /
// NXDSP_INVALID_ARGUMENT.
int qvctl_dispatch_create_in_place(nxdsp_allocator* allocator, qvctl_dispatch** out);
// For an in-place dispatcher only (else NXDSP_INVALID_ARGUMENT): stores `runtime` (may be
// null) as instance 0's runtime and registers flags 1, 2, 8 with a runtime or all without
// one. 0, or NXDSP_ERROR when a registration fails.
int qvctl_dispatch_init(qvctl_dispatch* dispatcher, qvdsp* runtime);
// -1 for null or a wrong magic (nothing freed), else 0.
int qvctl_dispatch_destroy(qvctl_dispatch* dispatcher);

int qvctl_dispatch_process(qvctl_dispatch* dispatcher, const char* request, size_t length, char* reply,
                           size_t reply_size, int* handled);
const jsonrpc_handler_entry* qvctl_dispatch_get_handler(qvctl_dispatch* dispatcher, int number);
// Only for dispatchers of qvctl_dispatch_create_ext.
void qvctl_dispatch_set_callbacks(qvctl_dispatch* dispatcher, qvctl_dispatch_pre_init_cb pre_init,
                                  qvctl_dispatch_init_cb init, qvctl_dispatch_destroy_cb destroy, void* user);
void* qvctl_dispatch_get_user_data(qvctl_dispatch* dispatcher);
// "*" for every method. A context replaces the runtime as the handle of the master-gain
// and measurement-mode methods. 1 when no method has the name.
int qvctl_dispatch_set_handler_context(qvctl_dispatch* dispatcher, const char* name, void* context);
bool qvctl_dispatch_is_allocated(qvctl_dispatch* dispatcher, int index);
qvdsp* qvctl_dispatch_get_runtime(qvctl_dispatch* dispatcher, int index);
// The index of the instance that holds `runtime` in the dispatcher stored as its user
// data by qvctl_alloc, or -1.
int qvctl_dispatch_get_instance_index(qvdsp* runtime);
// qvdsp_process on the instance's runtime; -1 when it has none.
int qvctl_dispatch_process_audio(qvctl_dispatch* dispatcher, int index, float** inputs, float** outputs,
                                 int frames);
void qvctl_dispatch_reset(qvctl_dispatch* dispatcher);
// Process-wide; a set hook answers qvctl_drc_enable in place of qvdsp_drc_enable. Set it
// before any dispatcher serves requests.
void qvctl_dispatch_set_drc_enable_hook(int (*hook)(void* user, qvdsp* runtime, bool enable), void* user);
