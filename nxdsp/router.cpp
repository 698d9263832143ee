// The router processor (type 14).
#include "nxdsp/router.h"

#include <cstring>
#include <new>

#include "nxdsp/vec.h"

namespace {

// Mixes input channels into output channels through a table of routes, and lets that table be
// replaced while audio runs. An edit fills the idle table through begin and add; commit sorts and
// indexes it and raises the swap flag, and the next process call switches to it. Process then runs
// the routes in table order and, unless it accumulates, silences the outputs that no route
// reached. The live index and the swap flag together decide which side may touch which table.
int32_t router_type_id() { return NXDSP_TYPE_ROUTER; }

int32_t router_latency(nxdsp_processor*) { return 0; }

int32_t router_reset(nxdsp_processor* self) {
  nxdsp_router* r = reinterpret_cast<nxdsp_router*>(self);
  for (const nxdsp_route_table& t : r->tables) {
    for (int32_t i = 0; i < t.count; ++i) nxdsp_filter_reset(t.routes[i].element);
  }
  return 0;
}

void router_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                    float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_router* r = reinterpret_cast<nxdsp_router*>(self);
  // Pairs with the release store in commit, so the sorted routes and their slots are visible
  // before they are read here.
  if (r->swap_pending.load(std::memory_order_acquire)) {
    const int32_t now_live = 1 - r->live.load(std::memory_order_relaxed);
    r->live.store(now_live, std::memory_order_relaxed);
    const nxdsp_route_table& t = r->tables[now_live];
    for (int32_t i = 0; i < t.count; ++i) nxdsp_filter_reset(t.routes[i].element);
    // Cleared last: from here on an editor may empty the other table, so the switch must already
    // be complete. The release also publishes the new live index, which is why its own store can
    // be relaxed.
    r->swap_pending.store(false, std::memory_order_release);
  }
  const nxdsp_route_table& t = r->tables[r->live.load(std::memory_order_relaxed)];
  if (t.num_outputs > 0) std::memset(r->touched, 0, static_cast<size_t>(t.num_outputs));
  for (int32_t i = 0; i < t.count; ++i) {
    const nxdsp_route& route = t.routes[i];
    // Add does not know the channel counts of a block, so a route outside them is skipped here and
    // leaves its output slot untouched.
    if (route.input >= num_in || route.output >= num_out) continue;
    if (r->callback) r->callback(r->callback_user, route.input, route.output);
    const bool first = !r->touched[route.output_slot];
    r->touched[route.output_slot] = 1;
    // Without accumulation, two routes to output 3 run with mode 0 and then mode 1; with
    // accumulation both run with mode 1.
    const int32_t mode = (first && accumulate == 0) ? 0 : 1;
    nxdsp_filter_process(route.element, status, in[route.input], out[route.output], frames, mode);
    if (status->code != 0) return;
  }
  // An accumulating caller keeps what its buffers already hold, so nothing may be zeroed.
  if (accumulate != 0) return;
  // Both the channel numbers and the table's outputs ascend, so k only moves forward. With outputs
  // {1, 3} and four channels, channels 0 and 2 are zeroed, as are 1 and 3 if their routes were
  // skipped.
  int32_t k = 0;
  for (int32_t o = 0; o < num_out; ++o) {
    while (k < t.num_outputs && t.outputs[k] < o) ++k;
    const bool routed = k < t.num_outputs && t.outputs[k] == o && r->touched[k];
    if (!routed) nxdsp_vec_zero(out[o], frames);
  }
}

const nxdsp_processor_ops router_ops = {router_type_id, router_latency, router_reset, router_process};

bool route_less(const nxdsp_route& a, const nxdsp_route& b) {
  return a.input != b.input ? a.input < b.input : a.output < b.output;
}

// Insertion sort: tables are small, edited off the audio thread, and the sort is stable.
void sort_routes(nxdsp_route* routes, int32_t count) {
  for (int32_t i = 1; i < count; ++i) {
    const nxdsp_route key = routes[i];
    int32_t j = i - 1;
    // The strict comparison leaves equal routes in the order they were added, so find returns the
    // one added first.
    while (j >= 0 && route_less(key, routes[j])) {
      routes[j + 1] = routes[j];
      --j;
    }
    routes[j + 1] = key;
  }
}

// Builds the ascending list of distinct outputs and gives each route its index in it. Routes with
// outputs 2, 0, 2 yield the list {0, 2} and the slots 1, 0, 1.
void index_outputs(nxdsp_route_table* t) {
  t->num_outputs = 0;
  for (int32_t i = 0; i < t->count; ++i) {
    const int32_t o = t->routes[i].output;
    int32_t pos = 0;
    while (pos < t->num_outputs && t->outputs[pos] < o) ++pos;
    if (pos < t->num_outputs && t->outputs[pos] == o) continue;
    std::memmove(t->outputs + pos + 1, t->outputs + pos, sizeof(int32_t) * static_cast<size_t>(t->num_outputs - pos));
    t->outputs[pos] = o;
    ++t->num_outputs;
  }
  // Slots need a second pass, because an insertion above can shift outputs that were already
  // placed.
  for (int32_t i = 0; i < t->count; ++i) {
    int32_t pos = 0;
    while (t->outputs[pos] != t->routes[i].output) ++pos;
    t->routes[i].output_slot = pos;
  }
}

}  // namespace

void nxdsp_router_create(nxdsp_allocator* a, nxdsp_router** out, int32_t capacity) {
  if (capacity < 0) capacity = 0;
  // All requests are made before the sizing test below, so a sizing pass counts the same blocks
  // that a real one takes.
  nxdsp_router* r = static_cast<nxdsp_router*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_router)));
  const size_t n = static_cast<size_t>(capacity);
  nxdsp_route* routes[2];
  int32_t* outputs[2];
  for (int i = 0; i < 2; ++i) {
    routes[i] = static_cast<nxdsp_route*>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(nxdsp_route)));
    outputs[i] = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, n, sizeof(int32_t)));
  }
  uint8_t* touched = static_cast<uint8_t*>(nxdsp_alloc_persistent_zeroed(a, n, 1));
  if (!r || nxdsp_allocator_is_sizing(a)) {
    if (out) *out = r;
    return;
  }
  r->base.ops = &router_ops;
  r->capacity = capacity;
  for (int i = 0; i < 2; ++i) {
    r->tables[i].routes = routes[i];
    r->tables[i].outputs = outputs[i];
  }
  r->touched = touched;
  new (&r->swap_pending) std::atomic<bool>(false);
  new (&r->live) std::atomic<int32_t>(0);
  if (out) *out = r;
}

int32_t nxdsp_router_init(nxdsp_router* router, int32_t capacity) {
  if (!router || capacity < 0 || capacity > router->capacity) return NXDSP_INVALID_ARGUMENT;
  for (nxdsp_route_table& t : router->tables) {
    t.count = 0;
    t.num_outputs = 0;
  }
  // Live table and counts are rewritten without a handshake, so process must not be running during
  // init.
  router->live.store(0, std::memory_order_relaxed);
  router->editing = false;
  router->swap_pending.store(false, std::memory_order_release);
  return NXDSP_OK;
}

int32_t nxdsp_router_begin(nxdsp_router* router) {
  if (!router) return NXDSP_INVALID_ARGUMENT;
  if (router->swap_pending.load(std::memory_order_acquire)) return NXDSP_BAD_STATE;
  // An edit that is already open keeps its routes; only a new one empties the idle table. That
  // lets add call begin every time.
  if (!router->editing) {
    router->tables[1 - router->live.load(std::memory_order_relaxed)].count = 0;
    router->editing = true;
  }
  return NXDSP_OK;
}

int32_t nxdsp_router_add(nxdsp_router* router, int32_t input, int32_t output, nxdsp_filter* element) {
  if (!router || !element || input < 0 || output < 0) return NXDSP_INVALID_ARGUMENT;
  const int32_t rc = nxdsp_router_begin(router);
  if (rc != NXDSP_OK) return rc;
  nxdsp_route_table& t = router->tables[1 - router->live.load(std::memory_order_relaxed)];
  // A full table refuses the route but leaves the edit open, so the routes added so far can still
  // be committed.
  if (t.count >= router->capacity) return NXDSP_ERROR;
  t.routes[t.count++] = nxdsp_route{element, input, output, 0};
  return NXDSP_OK;
}

int32_t nxdsp_router_commit(nxdsp_router* router) {
  if (!router) return NXDSP_INVALID_ARGUMENT;
  if (!router->editing) return NXDSP_ERROR;
  if (router->swap_pending.load(std::memory_order_acquire)) return NXDSP_BAD_STATE;
  nxdsp_route_table& t = router->tables[1 - router->live.load(std::memory_order_relaxed)];
  sort_routes(t.routes, t.count);
  index_outputs(&t);
  router->editing = false;
  // Must follow the sort and the indexing: once the flag is up, process may take the table at any
  // moment.
  router->swap_pending.store(true, std::memory_order_release);
  return NXDSP_OK;
}

int32_t nxdsp_router_cancel(nxdsp_router* router) {
  if (!router) return NXDSP_INVALID_ARGUMENT;
  if (!router->editing) return NXDSP_ERROR;
  // The routes stay in the idle table, but the live one is unaffected and the next begin drops
  // them.
  router->editing = false;
  return NXDSP_OK;
}

int32_t nxdsp_router_count_pending(const nxdsp_router* router) {
  if (!router || !router->editing) return 0;
  return router->tables[1 - router->live.load(std::memory_order_relaxed)].count;
}

// Searches the live table, so a committed route is found only after process has made the swap.
int32_t nxdsp_router_find(const nxdsp_router* router, int32_t input, int32_t output, nxdsp_filter** element) {
  if (!router || !element) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_route_table& t = router->tables[router->live.load(std::memory_order_relaxed)];
  const nxdsp_route key{nullptr, input, output, 0};
  // Lower bound search: lo ends at the first route not below the key, or at count when there is
  // none. It relies on the order that commit established.
  int32_t lo = 0, hi = t.count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (route_less(t.routes[mid], key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < t.count && t.routes[lo].input == input && t.routes[lo].output == output) {
    *element = t.routes[lo].element;
    return NXDSP_OK;
  }
  return NXDSP_INVALID_ARGUMENT;
}

void nxdsp_router_set_callback(nxdsp_router* router, nxdsp_router_callback fn, void* user) {
  if (!router) return;
  router->callback = fn;
  router->callback_user = user;
}
