// The coarse pass of the nearest-neighbour index: 8-bit by 8-bit dot
// products summed in 32 bits over one contiguous code array. Built optimised
// and without instrumentation (cmake/ann_kernel.cmake). Where the processor
// has AVX2, pairs of sign-extended codes are multiplied and added in one
// instruction (vpmaddwd); elsewhere the compiler vectorises the plain loop
// for the baseline instruction set. The choice is made once, at run time.
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "vector/ann.hpp"

namespace orvix::vector::ann {
namespace {

using DotFn = std::int32_t (*)(const std::int8_t*, const std::int8_t*, std::size_t);

std::int32_t dot_plain(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return sum;
}

__attribute__((target("avx2"))) std::int32_t dot_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i y = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, y));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_hadd_epi32(s, s);
  s = _mm_hadd_epi32(s, s);
  std::int32_t sum = _mm_cvtsi128_si32(s);
  for (; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return sum;
}

DotFn chosen_dot() {
  static const DotFn chosen = __builtin_cpu_supports("avx2") ? dot_avx2 : dot_plain;
  return chosen;
}

}  // namespace

std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) { return chosen_dot()(a, b, n); }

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
  const DotFn dot = chosen_dot();
  const std::size_t rows = scales.size();
  const std::int8_t* row = codes.data();
  for (std::size_t p = 0; p < rows; ++p, row += dim) {
    out[p] = coarse_score(dot(query.data(), row, dim), scales[p], query_scale);
  }
}

}  // namespace orvix::vector::ann
