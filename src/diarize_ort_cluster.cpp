// Speaker clustering: weighted average linkage on the dot products of unit
// embeddings, in chunks above a size limit, with small clusters folded into
// the nearest large one.
#include <algorithm>
#include <cmath>
#include <limits>

#include "config.hpp"
#include "diarize_ort.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::diarize_ort {
namespace {

// Linkage keeps a full matrix of doubles, so memory grows with the square of the item count: 4000
// items take 128 MB, a chunk of 1000 takes 8 MB.
constexpr std::size_t kDefaultExactMax = 4000;
constexpr std::size_t kMaxChunk = 1000;
constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();

std::size_t exact_max_setting() {
  auto value = env_paths::setting_unsigned("ORVIX_DIARIZE_EXACT_MAX");
  // Values below 2 are replaced by the default, not clamped to 2.
  if (!value || *value < 2) return kDefaultExactMax;
  return static_cast<std::size_t>(*value);
}

double min_share_setting() {
  auto text = config::setting_or_env("ORVIX_DIARIZE_MIN_SHARE");
  auto value = text ? util::parse_f64(*text) : std::nullopt;
  return value.value_or(0.0);
}

// ceil(share * n) as an unsigned count: negative and NaN give 0, huge values saturate.
std::size_t min_cluster_size(double share, std::size_t n) {
  const double wanted = std::ceil(share * static_cast<double>(n));
  std::size_t size = 0;
  // Converting a double that is out of range to an integer is undefined, so large values are
  // caught first. NaN fails both comparisons and leaves the size at 0.
  if (wanted >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    size = std::numeric_limits<std::size_t>::max();
  } else if (wanted > 0) {
    size = static_cast<std::size_t>(wanted);
  }
  // The floor of 2 makes a single-window cluster small even at the default share of 0. A share of
  // 0.05 over 130 windows gives 6.5, rounded up to 7.
  return std::max<std::size_t>(size, 2);
}

// The mean of the member vectors over `width` values, each value divided by
// the member count before it is added.
std::vector<float> mean_vector(const Vectors& embeddings, const Cluster& members, std::size_t width) {
  std::vector<float> mean(width, 0.0f);
  const auto count = static_cast<float>(members.size());
  for (std::size_t m : members) {
    const auto& v = embeddings[m];
    const std::size_t n = std::min(v.size(), width);
    for (std::size_t d = 0; d < n; ++d) mean[d] += v[d] / count;
  }
  return mean;
}

// The similarity matrix and, per row, the first column of its greatest
// linkage value among the live columns after it. A merge only touches the
// rows whose cached column changed, so each step's pick is the first
// strictly greatest pair of the full (i, j) scan, found in linear time.
class Linkage {
 public:
  // Each cell holds the sum of the dot products between two clusters, not their average; linkage()
  // divides by the weights when a value is needed. An item that is itself a sum of several
  // embeddings therefore behaves like the cluster it stands for, provided its weight is their
  // number.
  Linkage(const Vectors& items, const std::vector<std::uint64_t>& weights)
      : n_(items.size()), s_(n_ * n_, 0.0), w_(n_), live_(n_, true), best_(n_), column_(n_, kNoColumn) {
    for (std::size_t i = 0; i < n_; ++i) {
      w_[i] = static_cast<double>(weights[i]);
      for (std::size_t j = i + 1; j < n_; ++j) {
        const double value = dot(items[i], items[j]);
        s_[i * n_ + j] = value;
        s_[j * n_ + i] = value;
      }
    }
    for (std::size_t i = 0; i < n_; ++i) rescan(i);
  }

  // The best pair over the live rows; none when no pair is left.
  std::optional<std::pair<std::size_t, std::size_t>> best_pair(double& best) const {
    best = -std::numeric_limits<double>::infinity();
    std::optional<std::pair<std::size_t, std::size_t>> pair;
    for (std::size_t i = 0; i < n_; ++i) {
      // The strict comparison keeps the lowest row on ties, as rescan keeps the lowest column, so
      // the result does not depend on earlier merges' bookkeeping. NaN is never picked.
      if (live_[i] && column_[i] != kNoColumn && best_[i] > best) {
        best = best_[i];
        pair.emplace(i, column_[i]);
      }
    }
    return pair;
  }

  // Merges slot j into slot i (i < j).
  void merge(std::size_t i, std::size_t j) {
    w_[i] += w_[j];
    double* row_i = &s_[i * n_];
    const double* row_j = &s_[j * n_];
    // Sums simply add up when clusters merge. If two single items have similarities 0.8 and 0.6 to
    // a third, the merged cell is 1.4 and its linkage 1.4 / (2 * 1) = 0.7.
    for (std::size_t e = 0; e < n_; ++e) row_i[e] += row_j[e];
    // Rows above i read their value from column i, so the new row has to be mirrored there before
    // any of them is rescanned.
    for (std::size_t e = 0; e < n_; ++e) s_[e * n_ + i] = row_i[e];
    // Slot j must be dead before the rescan, or row i could choose the slot it has just absorbed.
    live_[j] = false;
    rescan(i);
    // Rows after j cache only columns beyond themselves, so neither i nor j can appear there. Rows
    // between i and j can lose column j but never looked at column i.
    for (std::size_t e = 0; e < j; ++e) {
      if (!live_[e] || e == i) continue;
      // A cached column j is gone, and the value of a cached column i may have dropped, so another
      // column may now be the best.
      if (column_[e] == j || column_[e] == i) {
        rescan(e);
      } else if (e < i) {
        // Only column i of this row changed.
        const double value = linkage(e, i);
        // On equal values the lower column wins, which is what a fresh left-to-right scan would
        // choose.
        if (value > best_[e] || (value == best_[e] && i < column_[e])) {
          best_[e] = value;
          column_[e] = i;
        }
      }
    }
  }

 private:
  double linkage(std::size_t i, std::size_t j) const { return s_[i * n_ + j] / (w_[i] * w_[j]); }

  void rescan(std::size_t i) {
    best_[i] = -std::numeric_limits<double>::infinity();
    column_[i] = kNoColumn;
    for (std::size_t j = i + 1; j < n_; ++j) {
      if (!live_[j]) continue;
      const double value = linkage(i, j);
      if (value > best_[i]) {
        best_[i] = value;
        column_[i] = j;
      }
    }
  }

  // The constructor sizes the other members from n_, and members are initialised in declaration
  // order, so n_ must stay first.
  std::size_t n_;
  std::vector<double> s_;
  std::vector<double> w_;
  std::vector<bool> live_;
  std::vector<double> best_;
  std::vector<std::size_t> column_;
};

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<Cluster> agglomerate(const Vectors& items, const std::vector<std::uint64_t>& weights, std::size_t cap,
                                 bool forced, std::size_t target, double threshold) {
  std::vector<Cluster> clusters(items.size());
  // Every item starts as its own cluster, in the slot with its own index. Slots line up with the
  // rows of the Linkage, so both must be merged with the same pair.
  for (std::size_t i = 0; i < items.size(); ++i) clusters[i] = {i};
  if (items.size() < 2) return clusters;
  Linkage linkage(items, weights);
  std::vector<bool> live(items.size(), true);
  std::size_t m = items.size();
  const std::size_t stop = forced ? target : 1;
  while (m > stop) {
    double best = 0;
    auto pair = linkage.best_pair(best);
    if (!pair) break;
    // The distance ends the loop only once the cap is met. With a cap of 8 and 10 clusters left,
    // two merges happen however dissimilar the pairs are.
    if (!forced && m <= cap && 1.0 - best > threshold) break;
    auto [i, j] = *pair;
    // The pair has i < j, so a cluster lives in the slot of its smallest item and the result comes
    // out ordered by that item.
    clusters[i].insert(clusters[i].end(), clusters[j].begin(), clusters[j].end());
    clusters[j].clear();
    live[j] = false;
    linkage.merge(i, j);
    --m;
  }
  std::vector<Cluster> out;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (live[i]) out.push_back(std::move(clusters[i]));
  }
  return out;
}

std::vector<std::size_t> chunk_starts(std::size_t items, std::size_t exact_max) {
  // The lower bound of 2 keeps the step from being zero, which would loop forever. With an
  // exact_max of 4000, 4500 items start chunks at 0, 1000, 2000, 3000 and 4000, the last holding
  // 500.
  const std::size_t size = std::min(std::max<std::size_t>(exact_max, 2), kMaxChunk);
  std::vector<std::size_t> starts;
  for (std::size_t start = 0; start < items; start += size) starts.push_back(start);
  return starts;
}

std::vector<Cluster> cluster_chunked(const Vectors& items, const std::vector<std::uint64_t>& weights,
                                     std::size_t speaker_cap, std::size_t exact_max, double threshold) {
  const std::size_t n = items.size();
  if (n <= exact_max || n < 2) return agglomerate(items, weights, speaker_cap, false, 0, threshold);
  // A chunk sees only part of the items, so the speaker cap is held back for the final level and
  // the threshold alone ends the merging here.
  constexpr std::size_t kUncapped = std::numeric_limits<std::size_t>::max();
  const auto starts = chunk_starts(n, exact_max);
  std::vector<Cluster> chunk_clusters;
  for (std::size_t c = 0; c < starts.size(); ++c) {
    const std::size_t begin = starts[c];
    const std::size_t end = c + 1 < starts.size() ? starts[c + 1] : n;
    const std::size_t length = end - begin;
    const Vectors part(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<std::uint64_t> part_weights(weights.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  weights.begin() + static_cast<std::ptrdiff_t>(end));
    auto found = agglomerate(part, part_weights, kUncapped, false, 0, threshold);
    // A chunk that barely merged is forced down to half, so every level shrinks.
    if (10 * found.size() > 9 * length) {
      // For 1000 items this runs from 901 clusters upwards and starts again from the single items
      // with a target of 500. Without it the recursion below could receive as many items as this
      // call did.
      found = agglomerate(part, part_weights, kUncapped, true, (length + 1) / 2, threshold);
    }
    for (auto& cluster : found) {
      // Agglomerate numbers items from the start of the chunk; adding the offset makes them
      // indices into this level's items.
      for (auto& member : cluster) member += begin;
      chunk_clusters.push_back(std::move(cluster));
    }
  }
  const std::size_t width = items.front().size();
  // Each chunk cluster becomes one item: the plain sum of its members, with their summed weight.
  // It is deliberately not normalised, since the dot product of two sums equals the sum over all
  // member pairs, which Linkage then averages.
  Vectors next(chunk_clusters.size(), std::vector<float>(width, 0.0f));
  std::vector<std::uint64_t> next_weights(chunk_clusters.size(), 0);
  for (std::size_t c = 0; c < chunk_clusters.size(); ++c) {
    for (std::size_t member : chunk_clusters[c]) {
      const auto& v = items[member];
      const std::size_t d_end = std::min(v.size(), width);
      for (std::size_t d = 0; d < d_end; ++d) next[c][d] += v[d];
      next_weights[c] += weights[member];
    }
  }
  auto upper = cluster_chunked(next, next_weights, speaker_cap, exact_max, threshold);
  std::vector<Cluster> out;
  out.reserve(upper.size());
  for (const auto& group : upper) {
    Cluster members;
    // The recursive call returns indices of chunk clusters, so each level translates them back to
    // its own items before returning.
    for (std::size_t c : group) members.insert(members.end(), chunk_clusters[c].begin(), chunk_clusters[c].end());
    out.push_back(std::move(members));
  }
  return out;
}

SpeakerIndices cluster(const Vectors& embeddings, double threshold, std::size_t speaker_cap) {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  if (n == 1) return {{0}, 1};
  const std::vector<std::uint64_t> weights(n, 1);
  auto clusters = cluster_chunked(embeddings, weights, speaker_cap, exact_max_setting(), threshold);
  if (clusters.size() >= 2) {
    // Sorting by smallest member gives the lowest number to the cluster with the earliest window,
    // as long as the embeddings come in time order.
    std::stable_sort(clusters.begin(), clusters.end(), [](const Cluster& a, const Cluster& b) {
      return *std::min_element(a.begin(), a.end()) < *std::min_element(b.begin(), b.end());
    });
  }
  const std::size_t min_size = min_cluster_size(min_share_setting(), n);
  std::vector<std::size_t> large;
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    if (clusters[c].size() >= min_size) large.push_back(c);
  }
  // When no cluster reaches the minimum size there is nothing to fold into, so all are kept: three
  // windows in three clusters stay three speakers.
  const bool all_large = large.empty();
  if (all_large) {
    for (std::size_t c = 0; c < clusters.size(); ++c) large.push_back(c);
  }
  SpeakerIndices out;
  out.index.assign(n, 0);
  // Speakers are numbered by position among the large clusters. With sizes 40, 1 and 30, the third
  // cluster becomes speaker 1.
  for (std::size_t position = 0; position < large.size(); ++position) {
    for (std::size_t member : clusters[large[position]]) out.index[member] = position;
  }
  if (!all_large) {
    const std::size_t width = embeddings.front().size();
    std::vector<std::vector<float>> large_means;
    // These means are taken before any folding, so small clusters do not influence where other
    // small ones go.
    for (std::size_t c : large) large_means.push_back(mean_vector(embeddings, clusters[c], width));
    std::size_t next_large = 0;
    for (std::size_t c = 0; c < clusters.size(); ++c) {
      // The large list is in ascending order, so one cursor is enough to recognise and skip its
      // clusters.
      if (next_large < large.size() && large[next_large] == c) {
        ++next_large;
        continue;
      }
      const auto mean = mean_vector(embeddings, clusters[c], width);
      std::size_t nearest = 0;
      float best = std::numeric_limits<float>::lowest();
      for (std::size_t position = 0; position < large_means.size(); ++position) {
        // The means are not rescaled to unit length, so this product is the average similarity
        // over all member pairs, the same measure the merging uses.
        const float value = dot(mean, large_means[position]);
        if (value > best) {
          best = value;
          nearest = position;
        }
      }
      for (std::size_t member : clusters[c]) out.index[member] = nearest;
    }
  }
  out.count = *std::max_element(out.index.begin(), out.index.end()) + 1;
  return out;
}

}  // namespace orvix::diarize_ort
