// The coarse pass of the nearest-neighbour index: 8-bit by 8-bit dot
// products summed in 32 bits over one contiguous code array. Built optimised
// and without instrumentation (cmake/ann_kernel.cmake). Where the processor
// has AVX2, each 32-byte chunk of a row is multiplied by the query's codes
// and summed pairwise in two instructions (vpmaddubsw on the query's
// magnitudes and the row's codes carrying the query's signs, then vpmaddwd),
// eight rows are summed and scored together, and the rows a few kilobytes
// ahead are prefetched: the pass reads the whole array per search, so it runs
// at the speed memory delivers it. Elsewhere the compiler vectorises the
// plain loop for the baseline instruction set. The choice is made once, at
// run time.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "vector/ann.hpp"

namespace orvix::vector::ann {
namespace {

using DotFn = std::int32_t (*)(const std::int8_t*, const std::int8_t*, std::size_t);
using PassFn = void (*)(const std::int8_t*, const float*, std::size_t, std::size_t, const std::int8_t*, float,
                        std::int32_t*);

// How far ahead of the row being summed the pass asks for the codes: a few
// rows of the default width, far enough for memory to answer in time.
constexpr std::size_t kPrefetchBytes = 8192;

std::int32_t dot_plain(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return sum;
}

void pass_plain(const std::int8_t* codes, const float* scales, std::size_t rows, std::size_t dim,
                const std::int8_t* query, float query_scale, std::int32_t* out) {
  const std::int8_t* row = codes;
  for (std::size_t p = 0; p < rows; ++p, row += dim) {
    out[p] = coarse_score(dot_plain(query, row, dim), scales[p], query_scale);
  }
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

// The query split for vpmaddubsw: |q| as unsigned bytes, and q itself, whose
// signs are moved onto the row's codes (vpsignb). Exact while the row's codes
// stay within -127..127: no pair of products reaches the 16-bit limit.
struct SplitQuery {
  std::vector<std::int8_t> magnitude;
  const std::int8_t* signs = nullptr;
};

// The 32-bit lane sums of one row over its whole 32-byte chunks.
__attribute__((target("avx2"))) inline __m256i row_lanes(const std::int8_t* row, const SplitQuery& q,
                                                         std::size_t chunks64, bool odd32) {
  const __m256i ones = _mm256_set1_epi16(1);
  const std::int8_t* mag = q.magnitude.data();
  const std::int8_t* sgn = q.signs;
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (std::size_t c = 0; c < chunks64; ++c, i += 64) {
    const __m256i x0 = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sgn + i)));
    const __m256i x1 = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 32)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sgn + i + 32)));
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mag + i)), x0);
    const __m256i p1 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mag + i + 32)), x1);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(p0, ones));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(p1, ones));
  }
  if (odd32) {
    const __m256i x = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sgn + i)));
    const __m256i p = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mag + i)), x);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(p, ones));
  }
  return _mm256_add_epi32(a0, a1);
}

// Eight rows' lane sums reduced to one vector of their eight totals, in row order.
__attribute__((target("avx2"))) inline __m256i totals8(const __m256i* lanes) {
  const __m256i t0 = _mm256_hadd_epi32(lanes[0], lanes[1]);
  const __m256i t1 = _mm256_hadd_epi32(lanes[2], lanes[3]);
  const __m256i t2 = _mm256_hadd_epi32(lanes[4], lanes[5]);
  const __m256i t3 = _mm256_hadd_epi32(lanes[6], lanes[7]);
  const __m256i u0 = _mm256_hadd_epi32(t0, t1);  // per half: rows 0..3
  const __m256i u1 = _mm256_hadd_epi32(t2, t3);  // per half: rows 4..7
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
}

// coarse_score on eight dot products at once, with the same single-precision
// products in the same order and the same truncation and saturation.
__attribute__((target("avx2"))) inline __m256i scores8(__m256i dots, const float* scales, float query_scale) {
  __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(dots), _mm256_loadu_ps(scales));
  v = _mm256_mul_ps(v, _mm256_set1_ps(query_scale));
  v = _mm256_mul_ps(v, _mm256_set1_ps(1'000'000.0f));
  // Out of range and not-a-number both convert to INT32_MIN: the top end is
  // set to INT32_MAX, not-a-number to 0.
  __m256i out = _mm256_cvttps_epi32(v);
  const __m256 high = _mm256_cmp_ps(v, _mm256_set1_ps(2147483647.0f), _CMP_GE_OQ);
  const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  out = _mm256_blendv_epi8(out, _mm256_set1_epi32(std::numeric_limits<std::int32_t>::max()), _mm256_castps_si256(high));
  return _mm256_andnot_si256(_mm256_castps_si256(nan), out);
}

__attribute__((target("avx2"))) void pass_avx2(const std::int8_t* codes, const float* scales, std::size_t rows,
                                               std::size_t dim, const std::int8_t* query, float query_scale,
                                               std::int32_t* out) {
  SplitQuery q;
  q.magnitude.resize(dim);
  for (std::size_t i = 0; i < dim; ++i) q.magnitude[i] = static_cast<std::int8_t>(std::abs(query[i]));
  q.signs = query;
  const std::size_t chunks64 = dim / 64;
  const bool odd32 = (dim % 64) >= 32;
  const std::size_t whole = dim - dim % 32;  // bytes summed by row_lanes
  const std::size_t tail = dim - whole;

  const std::size_t total = rows * dim;
  std::size_t p = 0;
  for (; p + 8 <= rows; p += 8) {
    const std::int8_t* base = codes + p * dim;
    __m256i lanes[8];
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t at = (p + r) * dim;
      for (std::size_t ahead = at + kPrefetchBytes; ahead < std::min(at + kPrefetchBytes + dim, total); ahead += 64)
        _mm_prefetch(reinterpret_cast<const char*>(codes + ahead), _MM_HINT_T0);
      lanes[r] = row_lanes(codes + at, q, chunks64, odd32);
    }
    __m256i dots = totals8(lanes);
    if (tail > 0) {
      alignas(32) std::int32_t rest[8];
      for (std::size_t r = 0; r < 8; ++r) rest[r] = dot_plain(query + whole, base + r * dim + whole, tail);
      dots = _mm256_add_epi32(dots, _mm256_load_si256(reinterpret_cast<const __m256i*>(rest)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), scores8(dots, scales + p, query_scale));
  }
  for (; p < rows; ++p) out[p] = coarse_score(dot_avx2(query, codes + p * dim, dim), scales[p], query_scale);
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

bool has_avx2_fma() {
  static const bool both = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return both;
}

float dot_q8_plain(const float* q, const std::int8_t* c, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += q[i] * static_cast<float>(c[i]);
  return sum;
}

__attribute__((target("avx2,fma"))) float dot_q8_avx2(const float* q, const std::int8_t* c, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m256 c0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(w));
    const __m256 c1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(w, 8)));
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), c0, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), c1, a1);
  }
  const __m256 a = _mm256_add_ps(a0, a1);
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  s = _mm_hadd_ps(s, s);
  s = _mm_hadd_ps(s, s);
  float sum = _mm_cvtss_f32(s);
  for (; i < n; ++i) sum += q[i] * static_cast<float>(c[i]);
  return sum;
}

}  // namespace

std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  return has_avx2() ? dot_avx2(a, b, n) : dot_plain(a, b, n);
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
  const PassFn pass = has_avx2() ? pass_avx2 : pass_plain;
  pass(codes.data(), scales.data(), scales.size(), dim, query.data(), query_scale, out.data());
}

namespace {

// One coded row as the bounds read it.
struct CodedRow {
  const std::int8_t* codes = nullptr;
  double scale = 0.0;  // not a number: no bound
  double norm = 0.0;   // the sum of the squared codes
  double error = 0.0;
  double tail = 0.0;
};

// The bounds of fine_upper_bounds over rows coded in their first `dim`
// components, each row's later components bounded by their length alone.
template <typename CodesOf, typename RowOf>
void coded_upper_bounds(std::size_t dim, std::span<const float> query, std::span<const std::size_t> positions,
                        CodesOf codes_of, RowOf row_of, std::span<float> out, std::span<float> margin) {
  double squares = 0.0, tail_squares = 0.0;
  for (std::size_t i = 0; i < dim; ++i) squares += static_cast<double>(query[i]) * query[i];
  for (std::size_t i = dim; i < query.size(); ++i) tail_squares += static_cast<double>(query[i]) * query[i];
  // A row v is s * c + e in its coded components, with e orthogonal to the
  // codes c and |e| <= E, and has length at most T in the rest. Split the
  // query's coded part into its part along c, of length a = q.c / |c|, and
  // the rest, of length sqrt(|q|^2 - a^2): only the rest meets e, so q.v lies
  // within E times that length, plus T times the length of the query's other
  // components, of s * (q.c). The float sums of n products (q.c here and
  // dot_f32) are each off by under n * 2^-24 of |q| * |v|: the rounding term
  // allows 2e-4 of it per 1,024 components, over both; a^2 is widened by four
  // times that share of |q|^2, which its own rounding stays within.
  const double length = std::sqrt(squares + tail_squares);
  const double tail_length = std::sqrt(tail_squares);
  const double share = static_cast<double>(std::max<std::size_t>(query.size(), 1024)) / 1024.0;
  const double rounding = length * 2e-4 * share;
  const double widen = squares * 4.0 * static_cast<double>(std::max<std::size_t>(dim, 1)) * 0x1p-24;
  // Products that fall below the smallest normal float lose up to that much each.
  const double tiny = static_cast<double>(query.size() + 1) * 4.0 * std::numeric_limits<float>::denorm_min();
  const auto dot = has_avx2_fma() ? dot_q8_avx2 : dot_q8_plain;
  constexpr float kNone = std::numeric_limits<float>::infinity();
  // The candidates' rows lie apart in memory: each is asked for a few rows
  // ahead of its turn, so that memory answers while the rows before it are summed.
  constexpr std::size_t kAhead = 4;
  const auto prefetch = [&](std::size_t j) {
    if (j >= positions.size()) return;
    const char* at = reinterpret_cast<const char*>(codes_of(positions[j]));
    for (std::size_t b = 0; b < dim; b += 64) _mm_prefetch(at + b, _MM_HINT_T0);
  };
  for (std::size_t j = 0; j < kAhead; ++j) prefetch(j);
  for (std::size_t j = 0; j < positions.size(); ++j) {
    prefetch(j + kAhead);
    const CodedRow row = row_of(positions[j]);
    out[j] = margin[j] = kNone;
    if (std::isnan(row.scale)) continue;
    const double along = static_cast<double>(dot(query.data(), row.codes, dim));
    const double a = row.norm > 0.0 ? along / std::sqrt(row.norm) : 0.0;
    const double rest = std::sqrt(std::max(0.0, squares - a * a) + widen);
    // A bound on the length of both the stored and the coded vector.
    const double row_length =
        std::sqrt(row.scale * row.scale * row.norm + row.error * row.error + row.tail * row.tail) * 1.001;
    const double within =
        (rest * row.error + tail_length * row.tail + rounding * row_length + tiny * (1.0 + std::fabs(row.scale))) *
        1.0001;
    const double bound = row.scale * along + within;
    if (!std::isfinite(bound) || !std::isfinite(within)) continue;
    // Rounded outwards to float; the margin also covers the bound's own
    // rounding and that of taking twice the margin from it in float.
    out[j] = std::nextafter(static_cast<float>(bound), kNone);
    margin[j] = std::nextafter(static_cast<float>(within + std::fabs(bound) * 0x1p-21), kNone);
  }
}

}  // namespace

void fine_upper_bounds(const Fine& fine, std::span<const float> query, std::span<const std::size_t> positions,
                       std::span<float> out, std::span<float> margin) {
  coded_upper_bounds(
      fine.dim, query.first(fine.dim), positions, [&](std::size_t p) { return fine.row(p); },
      [&](std::size_t p) {
        return CodedRow{fine.row(p), fine.scales[p], static_cast<double>(fine.code_norms[p]), fine.errors[p], 0.0};
      },
      out, margin);
}

void code_upper_bounds(const Index& index, std::span<const float> query, std::span<const std::size_t> positions,
                       std::span<float> out, std::span<float> margin) {
  const std::size_t dim = index.coarse_dim;
  const auto dot = has_avx2() ? dot_avx2 : dot_plain;
  const auto codes_of = [&](std::size_t p) { return index.codes.data() + p * dim; };
  coded_upper_bounds(
      dim, query, positions, codes_of,
      [&](std::size_t p) {
        const std::int8_t* codes = codes_of(p);
        const CodeFit& fit = index.fits[p];
        return CodedRow{codes, fit.scale, static_cast<double>(dot(codes, codes, dim)), fit.error, fit.tail};
      },
      out, margin);
}

}  // namespace orvix::vector::ann
