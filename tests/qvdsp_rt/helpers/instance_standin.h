// A small stand-in for the runtime instance, for loader tests until the instance exists:
// a loader host whose room-correction group holds a real crossfade switch over one or two
// stand-in lanes, and a test-only loader kind ("values") that parses a blob of
// {u32 0x76, u32 count} and count f32 values, item by item, into the target lane.
#pragma once

#include <cstring>
#include <vector>

#include "../../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/loader.h"

namespace qvdsp_test {

// A lane whose every output sample is its coefficient; counts resets.
struct Lane {
  nxdsp_processor base;
  float coefficient;
  int32_t resets;
};

struct LaneSlot {
  Lane* made = nullptr;  // set by the placing pass
};

inline int32_t lane_type() { return 9998; }
inline int32_t lane_latency(nxdsp_processor*) { return 0; }
inline int32_t lane_reset(nxdsp_processor* p) {
  ++reinterpret_cast<Lane*>(p)->resets;
  return 0;
}
inline void lane_process(nxdsp_processor* p, nxdsp_status*, const float* const*, int32_t, float* const* out,
                         int32_t num_out, uint32_t frames, int32_t accumulate) {
  const float k = reinterpret_cast<Lane*>(p)->coefficient;
  for (int32_t c = 0; c < num_out; ++c)
    for (uint32_t i = 0; i < frames; ++i) out[c][i] = (accumulate == 1 ? out[c][i] : 0.0f) + k;
}
inline const nxdsp_processor_ops* lane_ops() {
  static const nxdsp_processor_ops ops = {lane_type, lane_latency, lane_reset, lane_process};
  return &ops;
}

inline void lane_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  Lane* l = static_cast<Lane*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(Lane)));
  if (nxdsp_allocator_is_sizing(a) || !l) {
    *slot = nullptr;
    return;
  }
  l->base.ops = lane_ops();
  static_cast<LaneSlot*>(context)->made = l;
  *slot = &l->base;
}

constexpr uint32_t kValuesMagic = 0x76;
constexpr uint32_t kMaxValues = 1024;

struct ValuesLoader {
  qvdsp_filter_loader head;
  int32_t state;  // 0 idle, 1 opened, 2 values, 3 complete
  uint32_t header[2];
  uint64_t header_filled;
  float values[kMaxValues];
  uint64_t values_filled;
  qvdsp_lane_load lane;
  Lane* targets[2];
  int commits;
  int cancels;
};

inline ValuesLoader* values_of(qvdsp_filter_loader* l) { return reinterpret_cast<ValuesLoader*>(l); }

inline qvdsp_status values_write(qvdsp_filter_loader* self, const uint8_t* data, uint64_t size, uint64_t* consumed) {
  ValuesLoader* v = values_of(self);
  *consumed = 0;
  if (v->state == 0) return QVDSP_GENERAL_FAILURE;
  if (!qvdsp_lane_ready(&v->lane)) return QVDSP_LOAD_NOT_READY;
  while (v->state != 3) {
    if (v->state == 1) {
      *consumed += qvdsp_loader_gather(v->header, sizeof v->header, &v->header_filled, data + *consumed,
                                       size - *consumed);
      if (v->header_filled < sizeof v->header) return QVDSP_LOAD_MORE;
      if (v->header[0] != kValuesMagic) return QVDSP_INVALID_FILTER_VERSION;
      if (v->header[1] > kMaxValues) return QVDSP_INVALID_ARGUMENT;  // more than the lane holds
      v->state = 2;
    } else {
      *consumed += qvdsp_loader_gather(v->values, 4ull * v->header[1], &v->values_filled, data + *consumed,
                                       size - *consumed);
      if (v->values_filled < 4ull * v->header[1]) return QVDSP_LOAD_MORE;
      v->state = 3;
    }
  }
  return QVDSP_READY_TO_COMMIT;
}

inline qvdsp_status values_commit(qvdsp_filter_loader* self) {
  ValuesLoader* v = values_of(self);
  if (v->state != 3) return QVDSP_GENERAL_FAILURE;
  Lane* target = v->targets[v->lane.lane];
  target->base.ops->reset(&target->base);
  float sum = 0;
  for (uint32_t i = 0; i < v->header[1]; ++i) sum += v->values[i];
  target->coefficient = sum;
  v->state = 0;
  ++v->commits;
  return qvdsp_lane_commit(&v->lane);
}

inline qvdsp_status values_cancel(qvdsp_filter_loader* self) {
  ValuesLoader* v = values_of(self);
  v->state = 0;
  ++v->cancels;
  return QVDSP_SUCCESS;
}

inline const qvdsp_filter_loader_ops* values_ops() {
  static const qvdsp_filter_loader_ops ops = {values_write, values_commit, values_cancel, nullptr};
  return &ops;
}

// The blob {magic, count, values...}.
inline std::vector<uint8_t> values_blob(const std::vector<float>& values) {
  std::vector<uint8_t> b(8 + 4 * values.size());
  const uint32_t header[2] = {kValuesMagic, static_cast<uint32_t>(values.size())};
  std::memcpy(b.data(), header, 8);
  if (!values.empty()) std::memcpy(b.data() + 8, values.data(), 4 * values.size());
  return b;
}

struct Instance {
  nxdsp_test::TwoPass memory;
  LaneSlot lanes[2];
  nxdsp_xfade* xfade = nullptr;
  qvdsp_group group;
  qvdsp_loader_host host{};
  ValuesLoader loader{};
  qvdsp_filter_cache* cache = nullptr;
  std::vector<float> in = std::vector<float>(64, 0.0f), out = std::vector<float>(64, 0.0f);

  // `cache_slots` 0 = no cache; a storage hook replaces the in-memory storage.
  Instance(int32_t num_lanes, bool enabled, int32_t cache_slots = 0, uint64_t max_blob = 256,
           qvdsp_cache_storage_hook hook = nullptr, void* hook_arg = nullptr) {
    nxdsp_xfade_params p{};
    p.fade_length = 128;
    p.num_in = p.num_out = 1;
    p.block_size = 64;
    p.lane0_factory = lane_factory;
    p.lane0_context = &lanes[0];
    if (num_lanes == 2) {
      p.lane1_factory = lane_factory;
      p.lane1_context = &lanes[1];
    }
    EXPECT_TRUE(memory.build([&](nxdsp_allocator* a) {
      nxdsp_xfade_create(a, &xfade, &p);
      if (cache_slots > 0) qvdsp_filter_cache_create(a, &cache, 2, cache_slots, max_blob, hook, hook_arg);
    }));
    EXPECT_EQ(nxdsp_xfade_init(xfade, &p), NXDSP_OK);
    if (cache) {
      EXPECT_EQ(qvdsp_filter_cache_init(cache, cache_slots, max_blob), QVDSP_SUCCESS);
    }
    qvdsp_group_init(&group, xfade, QVDSP_GROUP_STATE_ON, enabled);
    host.num_lanes = num_lanes;
    host.groups[QVDSP_LOADER_ROOM_CORRECTION] = &group;
    loader.head.ops = values_ops();
    loader.head.instance = &host;
    loader.head.type = QVDSP_LOADER_ROOM_CORRECTION;
    loader.targets[0] = lanes[0].made;
    loader.targets[1] = lanes[1].made;
    lanes[0].made->coefficient = 10.0f;
    if (lanes[1].made) lanes[1].made->coefficient = 20.0f;
    if (!enabled) nxdsp_xfade_set_muted(xfade, 1);
  }

  // Opens a load as an opener does: lane rules, then the cache step.
  int32_t open(qvdsp_filter_loader** out_loader, uint64_t id = 0, bool ignore_cache = false) {
    loader.head.metadata = qvdsp_filter_metadata{};
    loader.head.metadata.filter_id = id;
    loader.head.metadata.ignore_cache = ignore_cache;
    const qvdsp_status st = qvdsp_lane_open(&host, QVDSP_GROUP_ROOM_CORRECTION, &loader.lane);
    if (st != QVDSP_SUCCESS) return st;
    loader.state = 1;
    loader.header_filled = loader.values_filled = 0;
    return qvdsp_loader_open_cached(cache, out_loader, &loader.head);
  }

  // One audio block; returns the first output sample.
  float block() {
    qvdsp_group_update(&group);
    const float* ins[1] = {in.data()};
    float* outs[1] = {out.data()};
    nxdsp_status st;
    nxdsp_status_init(&st);
    nxdsp_processor_process(&xfade->base, &st, ins, 1, outs, 1, 64, 0);
    EXPECT_EQ(st.code, 0u);
    return out[63];
  }
};

}  // namespace qvdsp_test
