// The write of a blob through an open filter loader, shared by the benchmarks that load
// filters into a whole instance while it plays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qvdsp_rt/qvdsp.h"

namespace qvdsp_bench {

// Writes `blob` through `l` in chunks of at most `chunk` bytes and commits it; `run_block`
// processes one block, which is what lets a loader that is not ready yet take more. 0 once
// committed, else the status that ended the write.
// `before_commit` runs between the last write and the commit.
template <class RunBlock, class BeforeCommit>
qvdsp_status write_and_commit(qvdsp_filter_loader* l, const std::vector<uint8_t>& blob, uint64_t chunk,
                              RunBlock&& run_block, BeforeCommit&& before_commit) {
  uint64_t done = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  while (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) {
    uint64_t consumed = 0;
    const uint64_t n = std::min<uint64_t>(chunk, blob.size() - done);
    st = qvdsp_filter_loader_write(l, blob.data() + done, n, &consumed);
    done += consumed;
    if (st == QVDSP_LOAD_NOT_READY) run_block();
  }
  if (st != QVDSP_READY_TO_COMMIT) return st;
  before_commit();
  return qvdsp_filter_loader_commit(l);
}

template <class RunBlock>
qvdsp_status write_and_commit(qvdsp_filter_loader* l, const std::vector<uint8_t>& blob, uint64_t chunk,
                              RunBlock&& run_block) {
  return write_and_commit(l, blob, chunk, run_block, [] {});
}

}  // namespace qvdsp_bench
