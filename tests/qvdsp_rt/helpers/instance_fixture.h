// A real runtime instance for tests, built as an owner builds it: the library set up,
// qvdsp_alloc on a sizing allocator and again on an arena of the measured size, then
// qvdsp_init. The test thread plays the audio thread with block().
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/instance.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

namespace qvdsp_test {

// Library parameters of the process: re-initialised when they differ.
inline void use_lib_params(const qvdsp_lib_params& p) {
  const qvdsp_lib_params* now = qvdsp_get_lib_params();
  if (now && std::memcmp(now, &p, sizeof p) == 0) return;
  if (now) qvdsp_lib_terminate();
  ASSERT_EQ(qvdsp_lib_init(&p), QVDSP_SUCCESS);
}

inline qvdsp_lib_params lib_params(int32_t cache_entries = 0, uint64_t cache_bytes = 0) {
  qvdsp_lib_params p{};
  p.cache_bank = 2;
  p.cache_entries = cache_entries;
  p.cache_bytes = cache_bytes;
  return p;
}

// A FIIR configuration without bass control or input EQ.
inline qvdsp_config fiir_config(int32_t lanes = 2, bool bypass = true) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
  c.num_lanes = lanes;
  c.drc_bypass_processor_enabled = bypass;
  c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  c.input_eq_num_sos = 0;
  c.dsp_gain = 1.0f;
  c.output_clamping_enabled = false;
  c.use_reframer = false;
  c.delay_gain_enabled = false;
  c.input_delay_gain_enabled = false;
  return c;
}

// qvdsp_alloc on a sizing allocator only: its status and the error text.
inline qvdsp_status sizing_status(const qvdsp_config& c, const qvdsp_io_config& io, int32_t rate, int32_t block,
                                  std::string* text = nullptr) {
  char drop[256];
  nxdsp_get_error_message(nullptr, drop, sizeof drop);
  nxdsp_sizing_allocator sizing;
  EXPECT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  qvdsp* q = nullptr;
  nxdsp_scratch_area area;
  nxdsp_scratch_push(&sizing.base, &area);
  const qvdsp_status st = qvdsp_alloc(&sizing.base, &q, &c, &io, rate, rate, block);
  nxdsp_scratch_pop(&sizing.base, &area);
  nxdsp_sizing_allocator_finish(&sizing);
  char buffer[256];
  const int32_t n = nxdsp_get_error_message(nullptr, buffer, sizeof buffer);
  if (text) *text = std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return st;
}

class RealInstance {
 public:
  RealInstance() = default;
  RealInstance(const RealInstance&) = delete;
  RealInstance& operator=(const RealInstance&) = delete;
  ~RealInstance() {
    if (built_) nxdsp_arena_allocator_release(&arena_);
  }

  // Both passes and the set-up; the status of the first step that failed.
  qvdsp_status build(const qvdsp_config& config, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                     int32_t rate = 48000, int32_t block = 256) {
    config_ = config;
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
    io_ = {static_cast<int32_t>(inputs_.size()), inputs_.data(), static_cast<int32_t>(outputs_.size()),
           outputs_.data()};
    rate_ = rate;
    block_ = block;
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != NXDSP_OK) return QVDSP_MEMORY_ERROR;
    qvdsp_status st = alloc_on(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    if (st != QVDSP_SUCCESS) return st;
    arena_bytes_ = nxdsp_sizing_get_total(&sizing);
    if (nxdsp_arena_allocator_init(&sizing, &arena_) != NXDSP_OK) return QVDSP_MEMORY_ERROR;
    built_ = true;
    st = alloc_on(&arena_.base);
    if (st != QVDSP_SUCCESS) return st;
    return qvdsp_init(q_, &config_, &io_, rate_, rate_, block_);
  }

  qvdsp* get() const { return q_; }
  const qvdsp_io_config& io() const { return io_; }
  const qvdsp_config& config() const { return config_; }
  int32_t block_size() const { return block_; }
  uint64_t arena_bytes() const { return arena_bytes_; }

  // One block: `in[c]` (padded with zeros) on every input; every output comes back.
  std::vector<std::vector<float>> block(const std::vector<std::vector<float>>& in, int32_t* status = nullptr) {
    std::vector<std::vector<float>> ins(io_.num_inputs, std::vector<float>(block_, 0.0f));
    for (size_t c = 0; c < ins.size() && c < in.size(); ++c)
      for (size_t i = 0; i < in[c].size() && i < ins[c].size(); ++i) ins[c][i] = in[c][i];
    std::vector<std::vector<float>> outs(io_.num_outputs, std::vector<float>(block_, -9.0f));
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (auto& c : ins) ip.push_back(c.data());
    for (auto& c : outs) op.push_back(c.data());
    const int32_t st = qvdsp_process(q_, ip.data(), op.data(), block_);
    if (status) {
      *status = st;
    } else {
      EXPECT_EQ(st, 0);
    }
    return outs;
  }

  // A block of a constant level on every input.
  std::vector<std::vector<float>> level_block(float level) {
    return block(std::vector<std::vector<float>>(io_.num_inputs, std::vector<float>(block_, level)));
  }

 private:
  qvdsp_status alloc_on(nxdsp_allocator* a) {
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    const qvdsp_status st = qvdsp_alloc(a, &q_, &config_, &io_, rate_, rate_, block_);
    nxdsp_scratch_pop(a, &area);
    return st;
  }

  qvdsp_config config_{};
  std::vector<int32_t> inputs_, outputs_;
  qvdsp_io_config io_{};
  int32_t rate_ = 0;
  int32_t block_ = 0;
  nxdsp_arena_allocator arena_{};
  bool built_ = false;
  uint64_t arena_bytes_ = 0;
  qvdsp* q_ = nullptr;
};

// A FIIR blob of `taps[c]` on channel c and the latency word `latency`.
inline std::vector<uint8_t> fiir_blob(const std::vector<std::vector<float>>& taps, uint32_t latency = 0) {
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, latency, static_cast<int32_t>(taps.size()));
    for (size_t c = 0; c < taps.size(); ++c)
      qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(c), taps[c].data(), static_cast<int32_t>(taps[c].size()),
                                    nullptr, 0);
  });
}

// Writes `blob` in chunks of `chunk` bytes (0 = whole) and returns the last answer;
// QVDSP_LOAD_NOT_READY is returned, not waited on.
inline qvdsp_status write_blob(qvdsp_filter_loader* loader, const std::vector<uint8_t>& blob, uint64_t chunk = 0) {
  uint64_t done = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  while (st == QVDSP_LOAD_MORE) {
    uint64_t n = blob.size() - done;
    if (chunk && n > chunk) n = chunk;
    uint64_t consumed = 0;
    st = qvdsp_filter_loader_write(loader, n ? blob.data() + done : nullptr, n, &consumed);
    done += consumed;
    if (st == QVDSP_LOAD_MORE && consumed == 0 && n == 0) break;
  }
  return st;
}

// Opens, writes and commits a room-correction blob; the answer of the open.
inline qvdsp_status load_rc(qvdsp* q, const std::vector<uint8_t>& blob, uint64_t id = 0) {
  qvdsp_filter_metadata m{};
  m.filter_id = id;
  m.size = blob.size();
  qvdsp_filter_loader* l = nullptr;
  const qvdsp_status open = qvdsp_drc_load_filter(q, &l, &m);
  if (open != QVDSP_SUCCESS && open != QVDSP_CACHE_HIT) return open;
  EXPECT_EQ(write_blob(l, open == QVDSP_CACHE_HIT ? std::vector<uint8_t>{} : blob), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
  return open;
}

// A two-channel MRFIR blob of one identity IIR stage and a one-tap cell of `level` per
// channel on every layer, the slowest ones running on time-domain convolvers.
inline std::vector<uint8_t> mrfir_identity_blob(float level) {
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_mrfir_version(a, &w, 2, 0, 1, 4);
    qvdsp_filter_writer_mrfir_factor(&w, 4, 1, 1);
    const float identity[5] = {0.0f, 0.0f, 0.5f, 0.0f, 0.0f};
    qvdsp_filter_writer_mrfir_iir_stage(&w, 0, 4, identity, 1);
    const int32_t delays[4] = {1104, 204, 102, 100};
    for (uint32_t layer = 0; layer < 4; ++layer) {
      qvdsp_filter_writer_mrfir_layer(&w, layer, layer == 0 ? -1 : 0, delays[layer], 2);
      for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_mrfir_cell(&w, c, c, c, 0, 0, &level, 1);
    }
  });
}

inline std::vector<float> sine(int32_t n, double freq, double rate, int64_t start, float amplitude) {
  std::vector<float> s(n);
  for (int32_t i = 0; i < n; ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * static_cast<double>(start + i) / rate));
  return s;
}

}  // namespace qvdsp_test
