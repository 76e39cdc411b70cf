// The coarse pass of the nearest-neighbour index: 8-bit by 8-bit dot
// products summed in 32 bits over one contiguous code array. Built optimised
// and without instrumentation (cmake/ann_kernel.cmake) so that the compiler
// vectorises the plain loop; the clone for the processor is picked at load
// time, and the default clone runs anywhere.
#include <cmath>
#include <limits>

#include "vector/ann.hpp"

namespace orvix::vector::ann {

__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) std::int32_t dot_i8(const std::int8_t* a,
                                                                                   const std::int8_t* b,
                                                                                   std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return sum;
}

std::int32_t coarse_score(std::int32_t dot, float row_scale, float query_scale) {
  const float value = static_cast<float>(dot) * row_scale * query_scale * 1'000'000.0f;
  // Truncation toward zero, saturating at the ends; not-a-number gives 0.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

void coarse_scores(std::span<const std::int8_t> codes, std::span<const float> scales, std::size_t dim,
                   std::span<const std::int8_t> query, float query_scale, std::span<std::int32_t> out) {
  const std::size_t rows = scales.size();
  const std::int8_t* row = codes.data();
  for (std::size_t p = 0; p < rows; ++p, row += dim) {
    out[p] = coarse_score(dot_i8(query.data(), row, dim), scales[p], query_scale);
  }
}

}  // namespace orvix::vector::ann
