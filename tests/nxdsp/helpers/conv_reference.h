// Direct convolution in double precision, the reference for both convolvers.
//
// It keeps every input sample it has seen. A partitioned convolver's bank switch empties
// the input history that its older partitions see: partition k of a filter that became
// active at block s contributes to block t only when t - k >= s. `partition` is that
// partition size B; 0 models a convolver that keeps its whole history across a change of
// filter, and kCutHistory one that starts from silence (its histories cleared at the
// change).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace nxdsp_test {

class ConvReference {
 public:
  static constexpr int32_t kCutHistory = -1;

  ConvReference(int32_t inputs, int32_t outputs, int32_t block, int32_t partition)
      : inputs_(inputs), outputs_(outputs), block_(block), partition_(partition), history_(inputs) {}

  // Replaces the whole filter; it takes effect with the next block.
  void set_filter(const std::map<std::pair<int32_t, int32_t>, std::vector<float>>& cells) {
    cells_ = cells;
    switch_block_ = blocks_;
  }

  // Appends one block of input (null = silence) and returns the block of every output.
  std::vector<std::vector<double>> process(const std::vector<const float*>& in) {
    for (int32_t i = 0; i < inputs_; ++i) {
      for (int32_t n = 0; n < block_; ++n) history_[i].push_back(in[i] ? in[i][n] : 0.0f);
    }
    std::vector<std::vector<double>> y(outputs_, std::vector<double>(block_, 0.0));
    const int64_t t = blocks_;
    for (const auto& cell : cells_) {
      const int32_t i = cell.first.first, o = cell.first.second;
      const std::vector<float>& h = cell.second;
      for (int32_t n = 0; n < block_; ++n) {
        const int64_t at = t * block_ + n;
        double sum = 0.0;
        for (size_t j = 0; j < h.size(); ++j) {
          if (partition_ > 0) {
            const int64_t k = static_cast<int64_t>(j) / partition_;
            if (t - k < switch_block_) continue;
          }
          const int64_t idx = at - static_cast<int64_t>(j);
          if (partition_ == kCutHistory && idx < switch_block_ * block_) continue;
          if (idx >= 0) sum += static_cast<double>(h[j]) * history_[i][idx];
        }
        y[o][n] += sum;
      }
    }
    ++blocks_;
    return y;
  }

 private:
  int32_t inputs_, outputs_, block_, partition_;
  std::vector<std::vector<double>> history_;
  std::map<std::pair<int32_t, int32_t>, std::vector<float>> cells_;
  int64_t blocks_ = 0;
  int64_t switch_block_ = 0;
};

inline std::vector<float> random_taps(std::mt19937& rng, int32_t count) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> taps(count);
  const float scale = 1.0f / static_cast<float>(count);
  for (float& t : taps) t = d(rng) * scale * 4.0f;
  return taps;
}

inline std::vector<float> random_block(std::mt19937& rng, int32_t count) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(count);
  for (float& v : x) v = d(rng);
  return x;
}

}  // namespace nxdsp_test
