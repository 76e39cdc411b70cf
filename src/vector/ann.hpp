// The approximate nearest-neighbour index of vector search: per embedding
// model, the leading components of every stored vector as signed 8-bit codes
// (one scale per row) scanned in full with integer dot products; the best
// candidates are then scored exactly from the stored vectors. Each index is
// kept current from the store's change counters at the start of a search.
//
// Beside the codes an index may hold every row's whole vector as 8-bit codes
// with a bound on each row's coding error (its fine copy). The copy is made
// in the background once the model memory budget has room for it, and given
// back when idle. From it each candidate gets an approximate score and a
// bound on how far the exact score can lie from it, so the exact pass reads
// back from the store only the candidates that may still be among the k best.
// Without it (while it is made, after it is given back, or when the budget
// has no room) the bounds come from the leading components' codes, with a
// few floats per row on how each whole vector stands to them: looser where
// vectors are longer than the codes, exact where they are not.
#pragma once

#include <cstddef>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "vector/store_file.hpp"

namespace orvix::vector::ann {

inline constexpr std::size_t kDefaultCoarseDim = 256;
inline constexpr std::size_t kMinCoarseDim = 16;
inline constexpr std::size_t kDefaultRerank = 1000;
inline constexpr float kMinScore = 0.05f;
inline constexpr std::string_view kTarget = "orvix_engine::vector::ann";

// ORVIX_VEC_COARSE_DIM: digits with an optional "+", at least 16, else 256.
std::size_t coarse_dim_setting();
// ORVIX_VEC_RERANK: digits with an optional "+" (0 allowed), else 1000.
std::size_t rerank_setting();
// ORVIX_VEC_EXACT exactly "1", "on" or "true": searches scan every vector and
// no index keeps a fine copy.
bool exact_search_enabled();

struct Candidate {
  std::string segment_id;
  std::string asset_id;
  float score = 0.0f;
};

struct Quantized {
  std::vector<std::int8_t> codes;
  float scale = 0.0f;
};
// The first `dim` components (all when fewer) normalised and coded: one scale
// (the largest normalised magnitude / 127) and codes rounded half away from
// zero, clamped to -127..127; 32-bit float arithmetic throughout.
Quantized quantize(std::span<const float> values, std::size_t dim);

// The coarse pass over `rows` rows of `dim` codes each: per row the integer
// dot product with the query codes, times the row's scale, the query's scale
// and 1,000,000, truncated to a saturated 32-bit integer. The rows' codes lie
// within -127..127, as `quantize` makes them.
void coarse_scores(std::span<const std::int8_t> codes, std::span<const float> scales, std::size_t dim,
                   std::span<const std::int8_t> query, float query_scale, std::span<std::int32_t> out);
// The same integer dot product, vectorised (chosen for the processor at run
// time) and plain; the tests hold them equal.
std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n);
std::int32_t dot_i8_scalar(const std::int8_t* a, const std::int8_t* b, std::size_t n);
// The coarse score of one integer dot product.
std::int32_t coarse_score(std::int32_t dot, float row_scale, float query_scale);

// The positions of the `w` highest scores (all when w covers them): those
// above the w-th highest score, then as many of those equal to it as w leaves
// room for, each group in position order. Linear: it counts the scores'
// high and then low 16 bits into `counts` (kept by the caller between calls)
// and sorts nothing.
std::vector<std::size_t> select_highest(std::span<const std::int32_t> scores, std::size_t w,
                                        std::vector<std::uint32_t>& counts);

// The single-precision dot product over the shorter of the two.
float dot_f32(std::span<const float> a, std::span<const float> b);
// dot_f32(query, rows[j]) into out[j] for every row, with the same result
// bit for bit; rows of one length are summed several at a time.
void dot_f32_each(std::span<const float> query, std::span<const std::span<const float>> rows, std::span<float> out);

// Every indexed row's whole vector, `dim` 8-bit codes per row by position.
// Row p stands for scales[p] * codes, the scale fitted by least squares to the
// codes (so the coding error is orthogonal to them), with errors[p] a bound
// on the length of that error. A row of another length than `dim`, or holding
// a value that is not finite, is not held: its scale is not a number and its
// codes are zero.
struct Fine {
  // Rows are kept in blocks of 4 MiB (at least one row), so that adding rows
  // moves none but those of a last block not yet full; each whole block asks
  // for huge pages, as candidates' rows are read scattered over all of them.
  static constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
  struct Release {
    void operator()(std::int8_t* block) const;
  };
  using Block = std::unique_ptr<std::int8_t[], Release>;
  std::size_t dim = 0;
  std::vector<Block> blocks;
  std::size_t last_block_rows = 0;  // rows the last block has room for
  std::vector<float> scales;
  std::vector<std::uint32_t> code_norms;  // the sum of the squared codes
  std::vector<float> errors;

  std::size_t size() const { return scales.size(); }
  std::size_t bytes() const;
  // What a copy of `rows` rows of `dim` components holds.
  static std::size_t bytes_for(std::size_t rows, std::size_t dim);
  std::size_t block_rows() const { return std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(dim, 1)); }
  const std::int8_t* row(std::size_t p) const {
    const std::size_t per = block_rows();
    return blocks[p / per].get() + (p % per) * dim;
  }
  std::int8_t* row(std::size_t p) {
    const std::size_t per = block_rows();
    return blocks[p / per].get() + (p % per) * dim;
  }
  // Makes room for `rows` rows when there is less; rows added are not held.
  void reserve_rows(std::size_t rows);
  // Sets row `p` (appending it when p is the row count) from its floats.
  void put(std::size_t p, std::span<const float> values);
  // Row `p` (appended when p is the row count) made a copy of `from`'s row `q`.
  void copy_row(std::size_t p, const Fine& from, std::size_t q);
};

// For each candidate position, the highest exact score its stored vector can
// give the query (`query` of fine.dim components), from the fine copy, and
// the margin it was raised by: the exact score lies within twice the margin
// below it. Both infinite for a row the copy does not hold. Covers the
// rounding of both this sum and dot_f32.
void fine_upper_bounds(const Fine& fine, std::span<const float> query, std::span<const std::size_t> positions,
                       std::span<float> out, std::span<float> margin);

// How a row's leading components stand to their codes: they are scale * codes
// plus an error orthogonal to the codes, of length at most `error`; the
// components after them have length at most `tail`. Not a number in `scale`
// when a component is not finite.
struct CodeFit {
  float scale = 0.0f;
  float error = 0.0f;
  float tail = 0.0f;
};
// The fit of `values`' first codes.size() components to `codes` (scale by
// least squares, lengths in double precision and rounded up), and the length
// of the rest.
CodeFit fit_codes(std::span<const float> values, std::span<const std::int8_t> codes);

// One model's index. Guarded by `mutex`; the fields are only read or written
// with it held.
struct Index {
  std::mutex mutex;
  std::string watermark;  // largest `updated_at` indexed so far
  std::vector<std::int64_t> rowids;
  std::vector<std::pair<std::string, std::string>> ids;  // (segment id, asset id)
  std::vector<std::int8_t> codes;                        // coarse_dim per row, row after row
  std::vector<float> scales;
  // Per row, how the whole stored vector stands to its codes: bounds on a
  // candidate's exact score while there is no fine copy.
  std::vector<CodeFit> fits;
  std::unordered_map<std::string, std::size_t> positions;
  // The coarse pass's scores and the selection's counts, kept between
  // searches so that a search allocates neither.
  std::vector<std::int32_t> coarse_scratch;
  std::vector<std::uint32_t> count_scratch;
  std::size_t coarse_dim = kDefaultCoarseDim;
  std::uint64_t seen_written = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seen_deleted = std::numeric_limits<std::uint64_t>::max();
  // Rows left out for holding fewer than coarse_dim components, since the
  // last full rebuild; and whether a search was already told so.
  std::size_t short_rows = 0;
  bool short_noticed = false;
  // A refresh was cut off part-way: the next search rebuilds in full.
  bool damaged = false;
  // The store file the rows were read from; none before the first build or
  // when the searching connection's file was no longer the one at its name.
  // A search on another file rebuilds in full: its row ids and segments are
  // not those of the codes.
  std::optional<store_file::FileId> built_from;
  // The fine copy is not kept while the budget has no room for it; tried
  // again at the next full rebuild.
  bool fine_declined = false;
  // A copy is being made in the background; the positions written by
  // refreshes meanwhile, read again into it before it is put in place.
  bool making = false;
  std::vector<std::size_t> written_while_making;
  // Full rebuilds so far: a copy made of the rows before one is thrown away.
  std::atomic<std::uint64_t> rebuilds{0};

  std::size_t size() const { return rowids.size(); }
  // The fine copy, none when it was never made or was given back. The
  // pointer alone has its own lock, so that the budget can drop it from any
  // thread without waiting for a search; a search keeps its own reference.
  std::shared_ptr<Fine> fine() const;
  void set_fine(std::shared_ptr<Fine> copy);
  void clear();
  // Bytes held per indexed row (codes, scale, row id, the id texts, the map
  // entry, the search's score buffers and the fine copy), approximately.
  std::size_t bytes_per_row() const;

 private:
  mutable std::mutex fine_mutex_;
  std::shared_ptr<Fine> fine_;
};

// fine_upper_bounds from the index's own codes of each row's leading
// components and its fit, for a query of at least coarse_dim components: the
// rest of the row is bounded by its length only, so the bound is looser than
// the fine copy's. The index must be locked by the caller.
void code_upper_bounds(const Index& index, std::span<const float> query, std::span<const std::size_t> positions,
                       std::span<float> out, std::span<float> margin);

// Adds the model's rows to the index (all when `since` is empty, else those
// whose `updated_at` is not below it), overwriting the rows of known segment
// ids in place. The index must be locked by the caller.
void build(Index& index, db::Connection& conn, std::string_view model_id, const std::optional<std::string>& since);

struct SearchOutcome {
  std::vector<Candidate> candidates;
  // The index holds no row while it left rows out for being too short.
  bool rows_too_short = false;
  // This is the first search of the index to see `rows_too_short`.
  bool first_short_notice = false;
};

// Refreshes the model's index from the change counters (in full when the
// store file is another than last time), then scores every row coarsely and
// the best max(20k, R) (at most all) exactly; the results scoring above
// 0.05, in no particular order. Candidates whose bound (from the fine copy,
// else from the codes) cannot reach the k best exact scores are left unread
// and out of the result: the k best, and all tied with the k-th, are the
// same as reading every candidate. Without the copy (and outside exact
// search) it is asked for in the background.
// Fails only when a refresh cannot read the store's rows.
std::vector<Candidate> search(db::Connection& conn, const std::string& data_dir, std::string_view model_id,
                              std::span<const float> query, std::size_t k);
// The same search reading every candidate from the store, with no bound: the
// answer the bounded reads must agree with.
std::vector<Candidate> search_reading_every_candidate(db::Connection& conn, const std::string& data_dir,
                                                      std::string_view model_id, std::span<const float> query,
                                                      std::size_t k);
SearchOutcome search_outcome(db::Connection& conn, const std::string& data_dir, std::string_view model_id,
                             std::span<const float> query, std::size_t k);

// The registry entry of (data directory, model, coarse_dim), made empty on
// first use and kept for the life of the process.
std::shared_ptr<Index> index_for(const std::string& data_dir, std::string_view model_id, std::size_t coarse_dim);

// Blocks until no fine copy is being made or waiting to be made.
void wait_for_copies();

}  // namespace orvix::vector::ann
