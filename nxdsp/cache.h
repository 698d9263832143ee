// Checksummed cache entries: a fixed number of equal slots in a storage object, each a
// 24-byte little-endian header {id u64, counter i32, checksum u32, size u64} and a data
// area of `capacity` bytes.
//
// An entry becomes valid only once it is sealed with nxdsp_cache_finish_entry: the
// checksum (djb2 over the data, then the header's id, counter and size) is checked again
// by nxdsp_cache_validate, so a torn or altered entry is never found. A slot whose write
// was interrupted keeps its id but stays invalid; allocating the same id again re-uses
// that slot, while an id that a valid entry holds is refused. All of this runs on control
// threads, one writer at a time; nothing here is used by the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nxdsp/allocator.h"

enum {
  NXDSP_CACHE_HEADER_SIZE = 24,
  NXDSP_CACHE_MAX_SLOTS = 64,
  NXDSP_CACHE_BOUNCE_SIZE = 512,
};

struct nxdsp_cache_storage;

// Argument of `configure`: the memory region and the byte size the storage must hold.
struct nxdsp_cache_storage_config {
  int32_t region;
  uint64_t size;
};

struct nxdsp_cache_storage_ops {
  int32_t (*configure)(nxdsp_cache_storage* storage, int32_t slots, uint64_t stride, const void* config);
  int32_t (*read)(nxdsp_cache_storage* storage, uint64_t offset, void* buffer, uint64_t length, uint64_t* done);
  int32_t (*write)(nxdsp_cache_storage* storage, uint64_t offset, const void* buffer, uint64_t length,
                   uint64_t* done);
};

struct nxdsp_cache_storage {
  const nxdsp_cache_storage_ops* ops;
};

// The built-in storage: one buffer of slots x stride bytes of persistent memory.
struct nxdsp_memory_storage {
  nxdsp_cache_storage base;
  uint8_t* buffer;
  uint64_t size;
  int32_t region;
};

struct nxdsp_cache;

typedef nxdsp_cache_storage* (*nxdsp_cache_storage_factory)(nxdsp_allocator* allocator, nxdsp_cache* cache,
                                                           void* arg);
typedef int32_t (*nxdsp_cache_configure_fn)(nxdsp_cache_storage* storage, int32_t slots, uint64_t stride,
                                            const void* config);

struct nxdsp_cache {
  nxdsp_cache_storage* storage;
  int32_t slots;
  uint64_t stride;
  uint32_t header_size;
  uint64_t capacity;
  int64_t checksum;  // running checksum of the entry being written, -1 = none
  uint64_t written;  // bytes of the entry being written
  uint8_t* bounce;   // NXDSP_CACHE_BOUNCE_SIZE bytes
  uint64_t valid;    // one bit per slot
  int32_t created_slots;
  uint64_t created_capacity;
};

struct nxdsp_cache_header {
  uint64_t id;
  int32_t counter;
  uint32_t checksum;
  uint64_t size;
};

uint64_t nxdsp_cache_fit_count(uint64_t total_bytes, uint64_t max_size);
void nxdsp_cache_create(nxdsp_allocator* a, nxdsp_cache** out, int32_t bank, int32_t slots, uint64_t max_size,
                        nxdsp_cache_storage_factory factory, void* factory_arg);
// `config_fn`, when given, configures the storage in place of its own `configure`; `config`
// null = {region 2, slots x stride}.
int32_t nxdsp_cache_init(nxdsp_cache* cache, int32_t slots, uint64_t max_size, nxdsp_cache_configure_fn config_fn,
                         const void* config);
int32_t nxdsp_cache_validate(nxdsp_cache* cache);
int32_t nxdsp_cache_find(nxdsp_cache* cache, uint64_t id);
int32_t nxdsp_cache_allocate(nxdsp_cache* cache, uint64_t id);
int32_t nxdsp_cache_get_entry_size(nxdsp_cache* cache, int32_t slot, uint64_t* size);
int32_t nxdsp_cache_get_num_entries(const nxdsp_cache* cache, int32_t* n);
int32_t nxdsp_cache_read_entry(nxdsp_cache* cache, int32_t slot, void* buffer, uint64_t buffer_size);
int32_t nxdsp_cache_read_data(nxdsp_cache* cache, int32_t slot, uint64_t offset, void* buffer, uint64_t length,
                              uint64_t* done);
int32_t nxdsp_cache_set_header(nxdsp_cache* cache, int32_t slot, uint64_t id, uint64_t size);
int32_t nxdsp_cache_write_data(nxdsp_cache* cache, int32_t slot, uint64_t offset, const void* data, uint64_t length,
                               uint64_t* done);
int32_t nxdsp_cache_finish_entry(nxdsp_cache* cache, int32_t slot);
int32_t nxdsp_cache_invalidate(nxdsp_cache* cache, uint64_t id);
// Header of a slot as stored (valid or not).
int32_t nxdsp_cache_read_header(nxdsp_cache* cache, int32_t slot, nxdsp_cache_header* header);
