/*
 * Runs the router with elements whose gains are powers of ten, so that each output sum tells which
 * routes went into it. Routes are added to a pending table, a commit hands that table over, and
 * the next process call makes it live and resets its elements. The tests step through this order
 * and check what the router returns when a step comes too early or has nothing to act on. The
 * fixture builds and initialises a router of a given capacity and processes single frames.
 */
#include <gtest/gtest.h>

#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/router.h"

namespace router_test {

namespace {

// An element that scales its input and counts resets; accumulate as the router asks.
struct Scale {
  // Has to stay the first member: the router passes a pointer to it, and the functions below cast
  // that back to Scale.
  nxdsp_filter base;
  float gain;
  int resets;
};

int32_t scale_type() { return 99; }
// The count shows when the router resets an element, which the tests use to see a new table being
// taken over.
int32_t scale_reset(nxdsp_filter* f) {
  ++reinterpret_cast<Scale*>(f)->resets;
  return 0;
}
void scale_process(nxdsp_filter* f, nxdsp_status*, const float* in, float* out, uint32_t n, int32_t acc) {
  const float g = reinterpret_cast<Scale*>(f)->gain;
  // When not accumulating, the old output value plays no part in the result.
  for (uint32_t i = 0; i < n; ++i) out[i] = (acc ? out[i] : 0.0f) + g * in[i];
}
const nxdsp_filter_ops scale_ops = {scale_type, scale_reset, scale_process};

struct Fixture {
  nxdsp_test::TwoPass pass;
  nxdsp_router* router = nullptr;
  Scale elements[4] = {{{&scale_ops}, 1.0f, 0}, {{&scale_ops}, 10.0f, 0}, {{&scale_ops}, 100.0f, 0},
                       {{&scale_ops}, 1000.0f, 0}};
  explicit Fixture(int32_t capacity) {
    // A constructor cannot use ASSERT, since that returns from the function, so a failure here is
    // recorded and the test carries on.
    EXPECT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_router_create(a, &router, capacity); }));
    EXPECT_EQ(nxdsp_router_init(router, capacity), NXDSP_OK);
  }
  // Runs one frame with inputs {1, 2} into outputs preset to 7.
  std::vector<float> run(int32_t num_out, int32_t accumulate, nxdsp_status* status = nullptr) {
    float inputs[2] = {1.0f, 2.0f};
    std::vector<float> outputs(static_cast<size_t>(num_out), 7.0f);
    const float* in[2] = {&inputs[0], &inputs[1]};
    std::vector<float*> out;
    // The pointers refer into outputs, which therefore must not grow until processing is done.
    for (float& o : outputs) out.push_back(&o);
    nxdsp_status local;
    nxdsp_status_init(&local);
    nxdsp_processor_process(&router->base, status ? status : &local, in, 2, out.data(), num_out, 1, accumulate);
    return outputs;
  }
};

TEST(Router, OverwritesFirstRouteAddsOthersAndClearsUnroutedOutputs) {
  Fixture f(4);
  EXPECT_EQ(nxdsp_processor_type(&f.router->base), NXDSP_TYPE_ROUTER);
  EXPECT_EQ(nxdsp_processor_latency(&f.router->base), 0);
  // No begin is needed here, as the first add opens an edit by itself. Both routes lead to output
  // 1 and are added in reverse order of input.
  ASSERT_EQ(nxdsp_router_add(f.router, 1, 1, &f.elements[1].base), NXDSP_OK);
  ASSERT_EQ(nxdsp_router_add(f.router, 0, 1, &f.elements[0].base), NXDSP_OK);
  EXPECT_EQ(nxdsp_router_count_pending(f.router), 2);
  ASSERT_EQ(nxdsp_router_commit(f.router), NXDSP_OK);
  EXPECT_EQ(nxdsp_router_count_pending(f.router), 0);
  // Output 1 = 1 * in0 + 10 * in1 = 21; outputs 0 and 2 have no route.
  EXPECT_EQ(f.run(3, 0), (std::vector<float>{0.0f, 21.0f, 0.0f}));
  // Accumulating adds 21 to the preset 7 and leaves the two outputs without a route at 7.
  EXPECT_EQ(f.run(3, 1), (std::vector<float>{7.0f, 28.0f, 7.0f}));
  // A route whose output is beyond the caller's outputs is skipped.
  EXPECT_EQ(f.run(1, 0), (std::vector<float>{0.0f}));
}

TEST(Router, CommittedTableBecomesLiveAtNextProcessAndResetsItsElements) {
  Fixture f(4);
  nxdsp_router_add(f.router, 0, 0, &f.elements[0].base);
  nxdsp_router_commit(f.router);
  EXPECT_EQ(f.run(1, 0), (std::vector<float>{1.0f}));
  EXPECT_EQ(f.elements[0].resets, 1);

  ASSERT_EQ(nxdsp_router_begin(f.router), NXDSP_OK);
  nxdsp_router_add(f.router, 0, 0, &f.elements[2].base);
  nxdsp_filter* found = nullptr;
  // Find looks in the live table, not the one being edited.
  ASSERT_EQ(nxdsp_router_find(f.router, 0, 0, &found), NXDSP_OK);
  EXPECT_EQ(found, &f.elements[0].base);  // the edit is not live yet
  EXPECT_EQ(f.run(1, 0), (std::vector<float>{1.0f}));
  ASSERT_EQ(nxdsp_router_commit(f.router), NXDSP_OK);
  // A pending swap owns the edited table.
  EXPECT_EQ(nxdsp_router_begin(f.router), NXDSP_BAD_STATE);
  EXPECT_EQ(nxdsp_router_add(f.router, 1, 1, &f.elements[3].base), NXDSP_BAD_STATE);
  // This call takes over the pending table. A result of 100 and not 101 shows that the new table
  // replaces the old route and does not add to it.
  EXPECT_EQ(f.run(1, 0), (std::vector<float>{100.0f}));
  EXPECT_EQ(f.elements[2].resets, 1);
  ASSERT_EQ(nxdsp_router_find(f.router, 0, 0, &found), NXDSP_OK);
  EXPECT_EQ(found, &f.elements[2].base);

  // Cancel leaves the live table alone.
  nxdsp_router_add(f.router, 0, 0, &f.elements[3].base);
  EXPECT_EQ(nxdsp_router_cancel(f.router), NXDSP_OK);
  // The edit is gone after the first cancel, so a second cancel and a commit both have nothing to
  // work on.
  EXPECT_EQ(nxdsp_router_cancel(f.router), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_router_commit(f.router), NXDSP_ERROR);
  EXPECT_EQ(f.run(1, 0), (std::vector<float>{100.0f}));

  EXPECT_EQ(nxdsp_processor_reset(&f.router->base), 0);
  // A reset of the router reaches the elements of the live table: one reset came from the
  // takeover, the second from here.
  EXPECT_EQ(f.elements[2].resets, 2);
}

TEST(Router, FullTableFindAndCallback) {
  Fixture f(3);
  EXPECT_EQ(nxdsp_router_add(f.router, 1, 2, &f.elements[0].base), NXDSP_OK);
  EXPECT_EQ(nxdsp_router_add(f.router, 0, 1, &f.elements[1].base), NXDSP_OK);
  EXPECT_EQ(nxdsp_router_add(f.router, 1, 0, &f.elements[2].base), NXDSP_OK);
  // The table holds three routes, so a valid fourth gets an error, while a negative channel is
  // refused as an argument.
  EXPECT_EQ(nxdsp_router_add(f.router, 0, 0, &f.elements[3].base), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_router_add(f.router, -1, 0, &f.elements[3].base), NXDSP_INVALID_ARGUMENT);
  ASSERT_EQ(nxdsp_router_commit(f.router), NXDSP_OK);
  std::vector<std::pair<int32_t, int32_t>> seen;
  // The lambda captures nothing, so it converts to a plain function pointer. The vector reaches it
  // through the user pointer.
  nxdsp_router_set_callback(
      f.router,
      [](void* user, int32_t in, int32_t out) {
        static_cast<std::vector<std::pair<int32_t, int32_t>>*>(user)->emplace_back(in, out);
      },
      &seen);
  // Output 0 is 100 * 2 from input 1, output 1 is 10 * 1 from input 0, and output 2 is 1 * 2 from
  // input 1.
  EXPECT_EQ(f.run(3, 0), (std::vector<float>{200.0f, 10.0f, 2.0f}));
  // Sorted by input, then output.
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 0}, {1, 2}}));
  nxdsp_filter* found = nullptr;
  EXPECT_EQ(nxdsp_router_find(f.router, 1, 0, &found), NXDSP_OK);
  EXPECT_EQ(found, &f.elements[2].base);
  // A pair without a route and a null result pointer are both refused, the latter even though the
  // route from 0 to 1 exists.
  EXPECT_EQ(nxdsp_router_find(f.router, 1, 1, &found), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_router_find(f.router, 0, 1, nullptr), NXDSP_INVALID_ARGUMENT);
  // Init cannot go beyond the capacity the router was created with.
  EXPECT_EQ(nxdsp_router_init(f.router, 4), NXDSP_INVALID_ARGUMENT);
}

}  // namespace

}  // namespace router_test
