// Frame labels and speaker turns: the clustered windows spread onto the frame
// grid, the turns made from the frames, and the labels of transcript segments.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "diarize_ort.hpp"

namespace orvix::diarize_ort {
namespace {

// The gap is compared with "at most", so two runs of one speaker exactly this far apart still
// become one turn.
constexpr double kMergeGapSeconds = 0.25;
// Applied after merging: two runs of 0.1 s with 0.1 s between them count as one turn of 0.3 s and
// stay, while a lone run of 0.1 s goes.
constexpr double kMinTurnSeconds = 0.15;
// A positive floor, so that even a window unlike its own centroid leaves a vote and its frames
// count as covered.
constexpr float kMinWindowWeight = 0.05f;

// Rounds down to the frame that holds the time: 0.05 s at a step of 0.02 s is position 2.5, so
// frame 2. A negative or NaN position gives 0. There is no upper limit here, so callers must bound
// their loops by the frame count.
std::size_t first_frame(double seconds, double step) {
  const double position = seconds / step;
  return position > 0 ? static_cast<std::size_t>(position) : std::size_t{0};
}

// The exclusive end, rounded up so that a partly covered frame counts: 0.05 s at a step of 0.02 s
// gives 3.
std::size_t end_frame(double seconds, double step) {
  const double position = std::ceil(seconds / step);
  // Written as a negation so that NaN, which fails every comparison, also ends up at 0.
  if (!(position > 0)) return 0;
  // Converting a double too large for the target type is undefined behaviour, hence the clamp
  // before the cast.
  if (position >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(position);
}

// The mean of each speaker's embeddings, scaled to unit length. `speaker_of` needs an entry below
// `speakers` for each embedding, as it is used as an index unchecked. A speaker with no embeddings
// keeps a zero vector.
Vectors centroids(const Vectors& embeddings, const std::vector<std::size_t>& speaker_of, std::size_t speakers) {
  const std::size_t width = embeddings.empty() ? 0 : embeddings.front().size();
  Vectors sums(speakers, std::vector<float>(width, 0.0f));
  std::vector<std::size_t> counts(speakers, 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto& sum = sums[speaker_of[i]];
    // The first embedding sets the width; a shorter one adds what it has and a longer one is cut.
    const std::size_t n = std::min(width, embeddings[i].size());
    for (std::size_t d = 0; d < n; ++d) sum[d] += embeddings[i][d];
    ++counts[speaker_of[i]];
  }
  for (std::size_t k = 0; k < speakers; ++k) {
    // At least 1, so that a speaker without embeddings does not divide zero by zero and fill the
    // centroid with NaN.
    const auto count = static_cast<float>(std::max<std::size_t>(counts[k], 1));
    float norm = 0.0f;
    for (float& v : sums[k]) {
      v /= count;
      norm += v * v;
    }
    const float divisor = std::max(std::sqrt(norm), 1e-12f);
    for (float& v : sums[k]) v /= divisor;
  }
  return sums;
}

std::string speaker_id(std::size_t number) { return "spk-" + std::to_string(number); }

// Strips the prefix as often as it is repeated, so "spk-2" and "spk-spk-2" both become "Speaker
// 2".
std::string display_label(std::string label) {
  constexpr std::string_view prefix = "spk-";
  std::string_view rest = label;
  while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return "Speaker " + std::string(rest);
}

// Speaker numbers from 1 in order of first kept turn; 1 for a speaker without one.
std::vector<std::size_t> speaker_numbers(const std::vector<SpeakerTurn>& turns, std::size_t speakers) {
  // Zero marks a speaker not met yet, which is why real numbers start at 1.
  std::vector<std::size_t> number(speakers, 0);
  std::size_t next = 1;
  for (const auto& turn : turns) {
    // With turns of speakers 2, 0, 2 in that order, speaker 2 gets number 1 and speaker 0 gets
    // number 2.
    if (turn.speaker < speakers && number[turn.speaker] == 0) number[turn.speaker] = next++;
  }
  for (auto& n : number) n = n == 0 ? 1 : n;
  return number;
}

// The speaker flagged in most frames of the segment, the lower index winning a tie. If none is
// flagged there, the turn with an edge nearest to the segment's middle decides, and with no turns
// at all the answer is speaker 0.
std::size_t segment_speaker(const FrameFlags& flags, const std::vector<SpeakerTurn>& turns, double step,
                            const Segment& segment) {
  // Segments are in milliseconds, while turns and the frame step are in seconds.
  const double start = static_cast<double>(segment.first) / 1000.0;
  const double end = static_cast<double>(segment.second) / 1000.0;
  const std::size_t first = first_frame(start, step);
  // A segment of zero length still looks at one frame. One that starts past the grid gets an end
  // at or below its start, so the counting loop does not run.
  const std::size_t last = std::min(std::max(end_frame(end, step), first + 1), flags.frames);
  std::vector<std::size_t> counts(flags.speakers, 0);
  for (std::size_t t = first; t < last; ++t) {
    for (std::size_t k = 0; k < flags.speakers; ++k) counts[k] += flags.at(t, k) ? 1 : 0;
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < counts.size(); ++k) {
    if (counts[k] > counts[best]) best = k;
  }
  if (!counts.empty() && counts[best] > 0) return best;
  const double middle = (start + end) / 2.0;
  std::optional<std::size_t> nearest;
  double distance = std::numeric_limits<double>::infinity();
  for (const auto& turn : turns) {
    const double d = std::min(std::abs(turn.start - middle), std::abs(turn.end - middle));
    // The first turn is taken whatever its distance; after that the strict comparison keeps the
    // earlier turn on a tie.
    if (!nearest || d < distance) {
      distance = d;
      nearest = turn.speaker;
    }
  }
  return nearest.value_or(0);
}

}  // namespace

// Works in three passes: windows vote for their speaker on the frames they cover, covered speech
// frames take the winner and perhaps a runner-up, and uncovered speech frames borrow the winner of
// the nearest covered frame.
FrameFlags frame_labels(const FrameGrid& grid, const std::vector<Window>& windows, const Vectors& embeddings,
                        const std::vector<std::size_t>& speaker_of, std::size_t speakers) {
  const std::size_t frames = grid.frames;
  const auto centre = centroids(embeddings, speaker_of, speakers);
  std::vector<float> score(frames * speakers, 0.0f);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::size_t k = speaker_of[i];
    const float product = dot(embeddings[i], centre[k]);
    // NaN is tested first because std::max would return it here, and one NaN in a row would make
    // the frame's sum fail the test for being active.
    const float weight = std::isnan(product) ? kMinWindowWeight : std::max(product, kMinWindowWeight);
    const std::size_t from = first_frame(windows[i].first, grid.step);
    const std::size_t to = std::min(end_frame(windows[i].second, grid.step), frames);
    for (std::size_t t = from; t < to; ++t) score[t * speakers + k] += weight;
  }
  std::vector<bool> active(frames, false);
  std::vector<std::size_t> best(frames, 0);
  for (std::size_t t = 0; t < frames; ++t) {
    std::span<const float> row(score.data() + t * speakers, speakers);
    float sum = 0.0f;
    for (float v : row) sum += v;
    // Each vote is at least the floor above zero, so a positive sum means that some window covers
    // the frame.
    active[t] = sum > 0.0f;
    // Filled for uncovered frames too, but read only for active ones.
    best[t] = winning_class(row);
  }
  FrameFlags out{frames, speakers, std::vector<std::uint8_t>(frames * speakers, 0)};
  std::vector<std::size_t> order(speakers);
  for (std::size_t t = 0; t < frames; ++t) {
    if (!active[t] || !grid.speech[t]) continue;
    out.flags[t * speakers + best[t]] = 1;
    // A second speaker needs a frame count of two or more. The test for a single speaker also
    // keeps `order[1]` below in range.
    if (speakers == 1 || grid.count[t] < 2) continue;
    std::iota(order.begin(), order.end(), std::size_t{0});
    const float* row = score.data() + t * speakers;
    // Stable, so speakers with equal scores stay in index order and the result is repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return row[a] > row[b]; });
    // A runner-up without a single vote in this frame is not marked, even if the grid counts two
    // voices.
    if (row[order[1]] > 0.0f) out.flags[t * speakers + order[1]] = 1;
  }
  std::vector<std::size_t> active_frames;
  for (std::size_t t = 0; t < frames; ++t) {
    // Collected in rising order, which the binary search below depends on.
    if (active[t]) active_frames.push_back(t);
  }
  if (active_frames.empty()) return out;
  for (std::size_t t = 0; t < frames; ++t) {
    if (!grid.speech[t] || active[t]) continue;
    auto after = std::lower_bound(active_frames.begin(), active_frames.end(), t);
    std::size_t nearest = 0;
    if (after == active_frames.end()) {
      nearest = active_frames.back();
    } else if (after == active_frames.begin()) {
      nearest = *after;
    } else {
      const std::size_t before = *(after - 1);
      // A tie goes to the earlier frame: frame 5 between active frames 3 and 7 takes the label of
      // 3.
      nearest = t - before <= *after - t ? before : *after;
    }
    out.flags[t * speakers + best[nearest]] = 1;
  }
  return out;
}

// Turns each speaker's runs of flagged frames into times, joins runs separated by a short gap and
// drops what is still too short. Turns of different speakers may overlap.
std::vector<SpeakerTurn> turns_from_frames(const FrameFlags& flags, double step) {
  std::vector<SpeakerTurn> turns;
  for (std::size_t k = 0; k < flags.speakers; ++k) {
    std::size_t t = 0;
    while (t < flags.frames) {
      if (!flags.at(t, k)) {
        ++t;
        continue;
      }
      std::size_t b = t;
      while (b < flags.frames && flags.at(b, k)) ++b;
      // `b` is one past the run, so frames 3 to 5 at a step of 0.02 s give 0.06 to 0.12 s.
      turns.push_back({static_cast<double>(t) * step, static_cast<double>(b) * step, k});
      t = b;
    }
  }
  // The runs were gathered speaker by speaker; merging and speaker numbering both need them in
  // order of start.
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    // Values that do not compare count as equal and leave the order to the next key.
    if (a.start < b.start || b.start < a.start) return a.start < b.start;
    if (a.end < b.end || b.end < a.end) return a.end < b.end;
    return a.speaker < b.speaker;
  });
  std::vector<SpeakerTurn> merged;
  for (const auto& turn : turns) {
    // Searching from the back finds this speaker's latest turn even if others spoke since: A 0 to
    // 1, B 1 to 1.1 and A 1.2 to 2 leave A with one turn from 0 to 2.
    auto last = std::find_if(merged.rbegin(), merged.rend(), [&](const SpeakerTurn& kept) {
      return kept.speaker == turn.speaker;
    });
    if (last != merged.rend() && turn.start - last->end <= kMergeGapSeconds) {
      // A later run may end before the kept one does, so the end never moves back.
      last->end = std::max(last->end, turn.end);
    } else {
      merged.push_back(turn);
    }
  }
  std::erase_if(merged, [](const SpeakerTurn& turn) { return turn.end - turn.start < kMinTurnSeconds; });
  return merged;
}

Labelling label_segments(const FrameGrid& grid, const std::vector<Window>& windows, const Vectors& embeddings,
                         const std::vector<std::size_t>& speaker_of, std::size_t speakers,
                         const std::vector<Segment>& segments) {
  const auto flags = frame_labels(grid, windows, embeddings, speaker_of, speakers);
  const auto turns = turns_from_frames(flags, grid.step);
  // Numbers come from the kept turns, so segment labels and the voices returned below use the same
  // ids.
  const auto number = speaker_numbers(turns, speakers);
  Labelling out;
  for (const auto& segment : segments) {
    auto label = speaker_id(number[segment_speaker(flags, turns, grid.step, segment)]);
    out.speaker_labels.push_back(display_label(label));
    out.labels.push_back(std::move(label));
  }
  for (std::size_t k = 0; k < speakers; ++k) {
    Vectors members;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
      if (speaker_of[i] == k) members.push_back(embeddings[i]);
    }
    // A speaker for whom no normalised sum can be made is left out of the list of voices.
    if (auto voice = normalized_sum(members)) out.speakers.emplace_back(speaker_id(number[k]), std::move(*voice));
  }
  return out;
}

}  // namespace orvix::diarize_ort
