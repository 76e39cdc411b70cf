// Terms, term weights, lexical vectors and the two boundary rules.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>

#include "chapters.hpp"
#include "chapters_internal.hpp"
#include "util/number.hpp"
#include "util/unicode.hpp"

namespace orvix::chapters {
namespace {

// Splits a transcript into chapters by where its wording changes. Text becomes terms through a
// TermWalker, terms get weights from how few documents hold them, and lexical_vector folds a
// segment's weighted terms into one vector. texttiling_boundaries compares the mean vectors on
// both sides of each gap and keeps the deepest dips in similarity, while fixed_boundaries looks at
// times alone. Both rules return ascending indices of the segments that begin a chapter, leaving
// out 0, and both take the chapter limit from chapter_limit.
constexpr std::array<std::string_view, 81> kStopWords = {
    "the",   "and",   "that",   "this",  "with", "for",   "you",    "are",    "was",  "were",    "have",
    "has",   "had",   "not",    "but",   "they", "them",  "their",  "there",  "what", "when",    "where",
    "which", "who",   "will",   "would", "could", "should", "about", "just",  "like", "know",    "think",
    "really", "very", "yeah",   "okay",  "right", "well",  "from",   "into",   "your", "our",     "his",
    "her",   "she",   "him",    "its",   "it's", "i'm",   "don't",  "can",    "all",  "one",     "out",
    "get",   "got",   "going",  "some",  "then", "than",  "also",   "because", "been", "being",  "how",
    "here",  "more",  "said",   "say",   "gonna", "want", "kind",   "lot",    "thing", "things", "mean",
    "these", "those", "did",    "does"};

constexpr std::array<std::u32string_view, 27> kStopBigrams = {
    U"我们", U"你们", U"他们", U"这个", U"那个", U"就是", U"一个", U"然后", U"所以",
    U"因为", U"什么", U"没有", U"可以", U"还是", U"这样", U"那么", U"其实", U"现在",
    U"如果", U"但是", U"已经", U"觉得", U"知道", U"这些", U"那些", U"的话", U"一下"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_stop_bigram(std::u32string_view pair) {
  return std::find(kStopBigrams.begin(), kStopBigrams.end(), pair) != kStopBigrams.end();
}

class TermWalker {
 public:
  explicit TermWalker(Terms& out) : out_(out) {}

  void feed(char32_t c) {
    // Each kind of character closes the other kind's buffer, so at most one of word_ and run_
    // holds text and terms come out in text order. "plan会议纪要" gives "plan", "会议", "议纪" and "纪要".
    if (is_cjk_ideograph(c)) {
      end_word();
      run_.push_back(c);
    } else if (util::is_alphanumeric(c) || c == U'\'') {
      end_run();
      word_.push_back(c);
    } else {
      end_word();
      end_run();
    }
  }
  // Must follow the last feed, or a word or run that reaches the end of the text is lost.
  void finish() {
    end_word();
    end_run();
  }

 private:
  void end_word() {
    std::u32string_view bare(word_);
    while (!bare.empty() && bare.front() == U'\'') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == U'\'') bare.remove_suffix(1);
    if (!bare.empty()) {
      std::string lowered = util::to_lower_unicode(util::to_utf8(bare));
      // Looks at bytes, so the UTF-8 bytes of a non-ASCII letter count as non-digits: "2024" is
      // dropped and "q3b" kept. The length test beside it counts characters instead.
      const bool has_non_digit =
          std::any_of(lowered.begin(), lowered.end(), [](char ch) { return ch < '0' || ch > '9'; });
      if (util::char_count(lowered) >= 3 && has_non_digit && !is_stop_word(lowered)) out_.push_back(std::move(lowered));
    }
    word_.clear();
  }
  void end_run() {
    // The form i + 1 < size keeps an empty run from wrapping below zero, and a lone ideograph
    // yields no pair. "我们讨论" gives "们讨" and "讨论", since "我们" is a stop pair.
    for (std::size_t i = 0; i + 1 < run_.size(); ++i) {
      std::u32string_view pair(run_.data() + i, 2);
      if (!is_stop_bigram(pair)) out_.push_back(util::to_utf8(pair));
    }
    run_.clear();
  }

  Terms& out_;
  std::u32string word_;
  std::u32string run_;
};

// Mean of the present vectors among [from, to): its length is that of the
// first present vector; each term is divided by the count before it is added.
std::optional<std::vector<float>> window_mean(const std::vector<SegmentVector>& vectors, std::size_t from,
                                              std::size_t to) {
  std::size_t count = 0;
  const std::vector<float>* first = nullptr;
  for (std::size_t i = from; i < to; ++i) {
    if (!vectors[i]) continue;
    if (first == nullptr) first = &*vectors[i];
    ++count;
  }
  // No vector in the window means no mean, and texttiling_boundaries then skips the gap.
  if (first == nullptr) return std::nullopt;
  std::vector<float> mean(first->size(), 0.0F);
  const auto c = static_cast<float>(count);
  for (std::size_t i = from; i < to; ++i) {
    if (!vectors[i]) continue;
    const auto& v = *vectors[i];
    // Vectors of unequal length are added only over the part they share with the first one, so no
    // index runs past either.
    const std::size_t k_end = std::min(v.size(), mean.size());
    for (std::size_t k = 0; k < k_end; ++k) mean[k] += v[k] / c;
  }
  return mean;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  float dot = 0.0F;
  float aa = 0.0F;
  float bb = 0.0F;
  for (std::size_t k = 0; k < common; ++k) {
    dot += a[k] * b[k];
    aa += a[k] * a[k];
    bb += b[k] * b[k];
  }
  // A vector of zeros has no direction; returning 0 avoids a division by zero, whose NaN would
  // spoil the depths and the threshold.
  if (common == 0 || aa == 0.0F || bb == 0.0F) return 0.0F;
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

// Whether every chapter that the boundaries make lasts at least `minimum` ms.
bool chapters_long_enough(const std::vector<TranscriptSegment>& segments, const std::vector<std::size_t>& boundaries,
                          std::int64_t minimum) {
  // Boundaries must ascend, as each one ends a chapter and starts the next. The extra pass with b
  // equal to the size checks the last chapter, which runs to the final segment.
  std::size_t first = 0;
  for (std::size_t b = 0; b <= boundaries.size(); ++b) {
    const std::size_t end = b < boundaries.size() ? boundaries[b] : segments.size();
    if (end == 0 || util::saturating_sub(segments[end - 1].end_ms, segments[first].start_ms) < minimum) return false;
    first = end;
  }
  return true;
}

}  // namespace

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::int64_t transcript_span_ms(const std::vector<TranscriptSegment>& segments) {
  if (segments.empty()) return 0;
  return util::saturating_sub(segments.back().end_ms, segments.front().start_ms);
}

// A span of 60 minutes gives 4 + 3 = 7, and one of 61 minutes gives 5 + 3 = 8. The result is never
// below 3.
double chapter_limit(std::int64_t span_ms) {
  return std::ceil(std::max(static_cast<double>(span_ms) / 60000.0 / 15.0, 0.0)) + 3.0;
}

Terms terms(std::string_view text) {
  Terms out;
  TermWalker walker(out);
  for (char32_t c : util::to_utf32(text)) walker.feed(c);
  walker.finish();
  return out;
}

TermWeights idf_weights(const std::vector<Terms>& documents) {
  std::map<std::string, std::uint64_t> df;
  for (const auto& document : documents) {
    // The set makes a term count once per document however often it is repeated there.
    for (const auto& term : std::set<std::string>(document.begin(), document.end())) ++df[term];
  }
  const float n = documents.empty() ? 1.0F : static_cast<float>(documents.size());
  TermWeights weights;
  // The + 1 keeps the weight above 0 even for a term in every document: of 10 documents, a term in
  // one weighs ln 11, about 2.40, and a term in all ten ln 2, about 0.69.
  for (const auto& [term, count] : df) weights[term] = std::log(n / static_cast<float>(count) + 1.0F);
  return weights;
}

float term_weight(const TermWeights& weights, const std::string& term) {
  auto found = weights.find(term);
  return found == weights.end() ? 1.0F : found->second;
}

SegmentVector lexical_vector(const Terms& terms, const TermWeights& weights) {
  if (terms.empty()) return std::nullopt;
  std::vector<float> buckets(1024, 0.0F);
  for (const auto& term : terms) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : term) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
    // The mask keeps the low ten bits, an index from 0 to 1023. Repeated terms add their weight
    // each time, and different terms that share a bucket add up there.
    buckets[hash & 1023U] += term_weight(weights, term);
  }
  return buckets;
}

std::vector<std::size_t> texttiling_boundaries(const std::vector<TranscriptSegment>& segments,
                                               const std::vector<SegmentVector>& vectors, std::size_t window) {
  const std::size_t n = std::min(segments.size(), vectors.size());
  if (n < 4) return {};

  struct Gap {
    std::size_t index;
    float similarity;
    float depth = 0.0F;
  };
  std::vector<Gap> gaps;
  for (std::size_t i = 1; i < n; ++i) {
    // The windows shrink at the ends of the transcript. With a window of 3, gap 2 compares
    // segments 0 to 1 with 2 to 4; the test i > window stops the unsigned subtraction from
    // wrapping.
    auto left = window_mean(vectors, i > window ? i - window : 0, i);
    auto right = window_mean(vectors, i, std::min(i + window, n));
    if (left && right) gaps.push_back({i, cosine(*left, *right)});
  }
  if (gaps.size() < 3) return {};

  // The highest similarity up to each gap and from each gap on, both
  // counting the gap itself.
  std::vector<float> right_peaks(gaps.size());
  float peak = gaps.back().similarity;
  for (std::size_t g = gaps.size(); g-- > 0;) right_peaks[g] = peak = std::max(peak, gaps[g].similarity);
  float left_peak = gaps.front().similarity;
  for (std::size_t g = 0; g < gaps.size(); ++g) {
    left_peak = std::max(left_peak, gaps[g].similarity);
    // Similarities 0.8, 0.3 and 0.7 give depths 0, 0.5 + 0.4 = 0.9 and 0.1. Their mean is 0.33 and
    // the threshold about 0.53, so only the middle gap passes.
    gaps[g].depth = (left_peak - gaps[g].similarity) + (right_peaks[g] - gaps[g].similarity);
  }
  float sum = 0.0F;
  for (const auto& gap : gaps) sum += gap.depth;
  const float mean = sum / static_cast<float>(gaps.size());
  float squares = 0.0F;
  for (const auto& gap : gaps) squares += (gap.depth - mean) * (gap.depth - mean);
  const float threshold = mean + 0.5F * std::sqrt(squares / static_cast<float>(gaps.size()));

  std::vector<Gap> candidates;
  for (const auto& gap : gaps) {
    // The fixed floor rejects tiny dips in a transcript of nearly even similarity, where the
    // threshold itself is close to 0.
    if (gap.depth > threshold && gap.depth > 0.02F) candidates.push_back(gap);
  }
  // Deepest first, so that the strongest gaps claim the limited places; equal depths keep
  // transcript order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Gap& a, const Gap& b) { return a.depth > b.depth; });

  const std::int64_t span = transcript_span_ms(segments);
  const auto minimum = std::max(static_cast<std::int64_t>(static_cast<double>(span) * 0.06), std::int64_t{20000});
  const double limit = chapter_limit(span);
  std::vector<std::size_t> accepted;
  for (const auto& candidate : candidates) {
    // One more chapter than boundaries exists, so a 30-minute span with limit 5 stops at four
    // boundaries.
    if (static_cast<double>(accepted.size() + 1) >= limit) break;
    auto trial = accepted;
    // Inserted in index order, not depth order, because chapters_long_enough and the callers need
    // ascending boundaries. A candidate that makes a chapter too short is dropped, and shallower
    // ones are still tried.
    trial.insert(std::upper_bound(trial.begin(), trial.end(), candidate.index), candidate.index);
    if (chapters_long_enough(segments, trial, minimum)) accepted = std::move(trial);
  }
  return accepted;
}

std::vector<std::size_t> fixed_boundaries(const std::vector<TranscriptSegment>& segments) {
  if (segments.empty()) return {};
  const std::int64_t span = transcript_span_ms(segments);
  const auto k = std::max(static_cast<std::int64_t>(chapter_limit(span)), std::int64_t{1});
  // For 60 minutes, 3,600,000 / 7 gives chunks of 514,285 ms; for 4 minutes, 240,000 / 4 is only
  // 60,000, so 90,000 applies.
  const std::int64_t chunk = std::max(span / k, std::int64_t{90000});
  std::vector<std::size_t> out;
  std::int64_t t = segments.front().start_ms;
  for (std::size_t j = 1; j < segments.size(); ++j) {
    if (util::saturating_sub(segments[j].start_ms, t) >= chunk) {
      out.push_back(j);
      // Time is counted anew from the segment that opened the chapter, so a late cut shifts those
      // after it. The last chapter may be shorter than a chunk.
      t = segments[j].start_ms;
    }
  }
  return out;
}

}  // namespace orvix::chapters
