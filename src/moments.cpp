/*
 * Cuts an asset's timeline into spoken and silent moments and answers them as JSON records.
 * Transcript lines and keyframes are read from the database in time order, and the cutting relies
 * on that order. Lines of one speaker are joined into runs, runs are split between lines where the
 * picture changes, and the long gaps that remain become visual moments. Each moment is then given
 * its caption, thumbnail and label, and the records are ranked before the limit cuts the list.
 */
#include "moments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "db/columns.hpp"
#include "db/sqlite.hpp"
#include "summary.hpp"
#include "util.hpp"
#include "util/number.hpp"
#include "util/unicode.hpp"
#include "vector.hpp"

namespace orvix::moments {
namespace {

constexpr std::int64_t kJoinGapMs = 1000;
constexpr std::int64_t kLongestRunMs = 30000;
constexpr std::int64_t kCuttableRunMs = 8000;
constexpr std::int64_t kCutReachMs = 800;
constexpr std::int64_t kShortestPieceMs = 1000;
constexpr std::int64_t kSilentStretchMs = 5000;
// Speech is cut only below 0.5 but silence already below 0.8, so a similarity of 0.6 splits a
// silent stretch and leaves a run whole.
constexpr float kRunCutSimilarity = 0.5F;
constexpr float kStretchCutSimilarity = 0.8F;
constexpr std::size_t kLabelChars = 48;

using util::saturating_midpoint;
using util::saturating_sub;

std::int64_t distance(std::int64_t a, std::int64_t b) {
  const std::int64_t d = saturating_sub(a, b);
  // The saturated difference can be the smallest int64, whose absolute value does not fit the
  // type, so that case answers the largest value.
  return d == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : std::abs(d);
}

// Cosine of two picture vectors of the same non-zero length; none otherwise.
std::optional<float> similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  float dot = 0.0F;
  float aa = 0.0F;
  float bb = 0.0F;
  for (std::size_t k = 0; k < a.size(); ++k) {
    dot += a[k] * b[k];
    aa += a[k] * a[k];
    bb += b[k] * b[k];
  }
  // The floor keeps the division defined when a vector is all zeros; the result is then 0, which
  // counts as a picture change under both limits.
  return dot / std::max(std::sqrt(aa) * std::sqrt(bb), 1e-12F);
}

struct Run {
  std::vector<std::size_t> lines;
  std::int64_t start_ms;
  // The latest end among the run's lines, which need not be the last line's when lines overlap.
  std::int64_t end_ms;
};

std::vector<Run> speaker_runs(const std::vector<TranscriptLine>& lines) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (!runs.empty()) {
      Run& run = runs.back();
      const auto& last = lines[run.lines.back()];
      // The gap counts from the previous line's end, so overlapping lines give a negative gap and
      // join, and two lines without a speaker count as one speaker. In a run starting at 0 whose
      // last line ends at 29000, a line from 29500 to 31000 passes the gap test but would stretch
      // the run to 31000, so it opens a new one. A single line longer than 30 s still forms a run.
      if (line.speaker == last.speaker && saturating_sub(line.start_ms, last.end_ms) <= kJoinGapMs &&
          saturating_sub(line.end_ms, run.start_ms) <= kLongestRunMs) {
        run.lines.push_back(i);
        run.end_ms = std::max(run.end_ms, line.end_ms);
        continue;
      }
    }
    runs.push_back({{i}, line.start_ms, line.end_ms});
  }
  return runs;
}

// Midpoints between consecutive keyframes with vectors inside the run where
// the picture clearly changes.
std::vector<std::int64_t> picture_cuts(const Run& run, const std::vector<Keyframe>& keyframes) {
  std::vector<const Keyframe*> inside;
  for (const auto& keyframe : keyframes) {
    // Keyframes without a vector are passed over, so the frames on either side of one are compared
    // with each other.
    if (keyframe.vector && keyframe.time_ms >= run.start_ms && keyframe.time_ms < run.end_ms)
      inside.push_back(&keyframe);
  }
  std::vector<std::int64_t> cuts;
  for (std::size_t i = 1; i < inside.size(); ++i) {
    auto sim = similarity(*inside[i - 1]->vector, *inside[i]->vector);
    if (sim && *sim < kRunCutSimilarity) cuts.push_back(saturating_midpoint(inside[i - 1]->time_ms, inside[i]->time_ms));
  }
  return cuts;
}

void split_run(const Run& run, const std::vector<TranscriptLine>& lines, const std::vector<Keyframe>& keyframes,
               std::vector<Moment>& out) {
  // Cuts fall only between lines, so a run of one line has no place for one.
  if (saturating_sub(run.end_ms, run.start_ms) < kCuttableRunMs || run.lines.size() < 2) {
    out.push_back({run.lines, Kind::speech, run.start_ms, run.end_ms});
    return;
  }
  const auto cuts = picture_cuts(run, keyframes);
  // The end of 0 is a placeholder until the piece is closed, at a cut or after the loop.
  Moment piece{{}, Kind::speech, run.start_ms, 0};
  for (std::size_t p = 0; p < run.lines.size(); ++p) {
    const auto& line = lines[run.lines[p]];
    piece.lines.push_back(run.lines[p]);
    if (p + 1 == run.lines.size()) break;
    const auto& next = lines[run.lines[p + 1]];
    // A cut counts within 800 ms of the line's end or anywhere in the pause before the next line.
    // With a line ending at 5000 and the next starting at 5950, a cut at 4300 passes the first
    // test and one at 5900 only the second. A change deep inside a long line is ignored.
    const bool cut_here = std::any_of(cuts.begin(), cuts.end(), [&](std::int64_t c) {
      return distance(c, line.end_ms) <= kCutReachMs || (line.end_ms <= c && c <= next.start_ms);
    });
    const auto& piece_first = lines[piece.lines.front()];
    // Both sides must last at least 1 s; otherwise the cut is passed over and the piece goes on
    // collecting lines.
    if (cut_here && saturating_sub(line.end_ms, piece_first.start_ms) >= kShortestPieceMs &&
        saturating_sub(run.end_ms, next.start_ms) >= kShortestPieceMs) {
      piece.end_ms = line.end_ms;
      out.push_back(std::move(piece));
      // The old piece was moved from, so it needs a whole new value. Starting at the next line
      // leaves the pause outside both pieces.
      piece = Moment{{}, Kind::speech, next.start_ms, 0};
    }
  }
  piece.end_ms = run.end_ms;
  out.push_back(std::move(piece));
}

// Divides the span from a to b into visual moments that follow each other without gaps; v is the
// start of the piece still open. With fewer than two keyframes inside, the span stays one moment.
void split_stretch(std::int64_t a, std::int64_t b, const std::vector<Keyframe>& keyframes, std::vector<Moment>& out) {
  std::vector<const Keyframe*> inside;
  for (const auto& keyframe : keyframes) {
    if (keyframe.time_ms >= a && keyframe.time_ms < b) inside.push_back(&keyframe);
  }
  std::int64_t v = a;
  for (std::size_t i = 1; i < inside.size(); ++i) {
    const auto& first = *inside[i - 1];
    const auto& second = *inside[i];
    // Unlike in a speech run, a missing vector forces a cut. A span of 0 to 10000 with keyframes
    // at 2000 and 6000, both without vectors, gives 0 to 4000 and 4000 to 10000. Vectors of
    // different lengths give no similarity and so no cut.
    bool cut = !first.vector || !second.vector;
    if (!cut) {
      auto sim = similarity(*first.vector, *second.vector);
      cut = sim && *sim < kStretchCutSimilarity;
    }
    if (!cut) continue;
    const std::int64_t c = saturating_midpoint(first.time_ms, second.time_ms);
    // Keeps out empty pieces, as when two keyframes both sit at the start of the span.
    if (c > v) {
      out.push_back({{}, Kind::visual, v, c});
      v = c;
    }
  }
  if (b > v) out.push_back({{}, Kind::visual, v, b});
}

std::vector<TranscriptLine> read_lines(db::Connection& conn, const std::string& asset_id) {
  auto rows = conn.prepare(
      "SELECT s.start_ms, s.end_ms, COALESCE(s.text,''), sp.label FROM segments s\n"
      "             LEFT JOIN asset_speakers sp ON sp.asset_id = s.asset_id AND sp.id = s.speaker_id\n"
      "             WHERE s.asset_id = ?1 AND s.kind IN ('utterance','speech') AND trim(COALESCE(s.text,'')) <> ''\n"
      "             ORDER BY s.start_ms");
  rows.bind(1, asset_id);
  std::vector<TranscriptLine> lines;
  while (rows.step()) {
    lines.push_back({db::strict_int64(rows, 0), db::strict_int64(rows, 1), db::strict_text(rows, 2),
                     db::strict_optional_text(rows, 3)});
  }
  return lines;
}

std::vector<Keyframe> read_keyframes(db::Connection& conn, const std::string& data_dir, const std::string& asset_id) {
  std::map<std::string, std::vector<float>> vectors;
  try {
    // A failed read leaves the map empty and the keyframes without vectors: speech runs then stay
    // uncut, while silent stretches are cut between neighbouring keyframes.
    vectors = vector::asset_embeddings_of(data_dir, asset_id, vector::VectorSource::keyframes);
  } catch (const std::exception&) {
    // Without readable vectors no picture change is seen.
  }
  auto rows = conn.prepare("SELECT time_ms, frame_path FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms");
  rows.bind(1, asset_id);
  std::vector<Keyframe> keyframes;
  while (rows.step()) {
    Keyframe keyframe{db::strict_int64(rows, 0), db::strict_text(rows, 1), std::nullopt};
    auto found = vectors.find("siglip-kf-" + asset_id + "-" + std::to_string(keyframe.time_ms));
    if (found != vectors.end()) keyframe.vector = found->second;
    keyframes.push_back(std::move(keyframe));
  }
  return keyframes;
}

std::vector<Caption> read_captions(db::Connection& conn, const std::string& asset_id) {
  auto rows =
      conn.prepare("SELECT start_ms, end_ms, text FROM segments WHERE asset_id = ?1 AND kind = 'vlm' ORDER BY start_ms");
  rows.bind(1, asset_id);
  std::vector<Caption> captions;
  while (rows.step()) {
    captions.push_back({db::strict_int64(rows, 0), db::strict_int64(rows, 1), db::strict_text(rows, 2)});
  }
  return captions;
}

std::int64_t read_duration(db::Connection& conn, const std::string& asset_id) {
  try {
    return conn.query_int64("SELECT COALESCE(duration_ms,0) FROM assets WHERE id = ?1", asset_id);
  } catch (const std::exception&) {
    // With 0 the timeline ends at the last line, and an asset without lines has no moments.
    return 0;
  }
}

const Caption* caption_of(const Moment& moment, const std::vector<Caption>& captions) {
  const Caption* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& caption : captions) {
    if (caption.start_ms >= moment.end_ms || caption.end_ms <= moment.start_ms) continue;
    const std::int64_t overlap =
        saturating_sub(std::min(caption.end_ms, moment.end_ms), std::max(caption.start_ms, moment.start_ms));
    // On equal overlap the later caption wins: for a moment from 0 to 10000, captions at 0 to 4000
    // and 4000 to 8000 tie, and the second is taken.
    if (best == nullptr || overlap >= best_overlap) {
      best = &caption;
      best_overlap = overlap;
    }
  }
  return best;
}

const Keyframe* thumbnail_of(const Moment& moment, const std::vector<Keyframe>& keyframes) {
  const std::int64_t mid = saturating_midpoint(moment.start_ms, moment.end_ms);
  const Keyframe* best = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& keyframe : keyframes) {
    const std::int64_t d = distance(keyframe.time_ms, mid);
    // On equal distance the earlier keyframe stays. The nearest one is taken even if it lies
    // outside the moment, so the result is null only when there are no keyframes.
    if (best == nullptr || d < best_distance) {
      best = &keyframe;
      best_distance = d;
    }
  }
  return best;
}

// The position is the moment's place in start order, so its id does not depend on the ranking or
// the limit.
nlohmann::json record(const std::string& asset_id, std::size_t position, const Moment& moment,
                      const std::vector<TranscriptLine>& lines, const std::vector<Keyframe>& keyframes,
                      const std::vector<Caption>& captions) {
  std::string text;
  for (std::size_t i : moment.lines) {
    if (!text.empty()) text.push_back(' ');
    text += util::trim(lines[i].text);
  }
  const Caption* caption = caption_of(moment, captions);
  const Keyframe* thumbnail = thumbnail_of(moment, keyframes);
  const std::string& label_source = !text.empty() ? text : caption ? caption->text : text;
  nlohmann::json speaker = nullptr;
  // The first line speaks for the whole moment, since a run holds lines of one speaker only.
  if (!moment.lines.empty() && lines[moment.lines.front()].speaker) speaker = *lines[moment.lines.front()].speaker;
  const bool speech = moment.kind == Kind::speech;
  return {{"id", "moment-" + asset_id + "-" + std::to_string(position)},
          {"startMs", moment.start_ms},
          {"endMs", moment.end_ms},
          {"kind", speech ? "speech" : "visual"},
          {"label", std::string(util::first_chars(label_source, kLabelChars))},
          {"text", text},
          {"visual", caption ? nlohmann::json(caption->text) : nlohmann::json(nullptr)},
          {"speaker", speaker},
          {"thumbnail", thumbnail ? nlohmann::json(thumbnail->frame_path) : nlohmann::json(nullptr)},
          {"score", speech ? 1.0 : 0.5}};
}

}  // namespace

std::vector<Moment> build(const std::vector<TranscriptLine>& lines, const std::vector<Keyframe>& keyframes,
                          std::int64_t duration_ms) {
  std::vector<Moment> moments;
  for (const auto& run : speaker_runs(lines)) split_run(run, lines, keyframes, moments);

  // Taken before the silent stretches are appended to the same vector, so the loop below visits
  // speech only.
  const std::size_t speech_count = moments.size();
  std::int64_t d = 0;
  for (std::size_t i = 0; i < speech_count; ++i) {
    // Copied out, because split_stretch may grow the vector and leave references into it dangling.
    const std::int64_t start = moments[i].start_ms;
    const std::int64_t end = moments[i].end_ms;
    // Here d is the latest end of speech so far. With speech from 6000 to 9000 in a timeline of
    // 20000, the stretches are 0 to 6000 and, after the loop, 9000 to 20000.
    if (saturating_sub(start, d) >= kSilentStretchMs) split_stretch(d, start, keyframes, moments);
    d = std::max(d, end);
  }
  if (saturating_sub(duration_ms, d) >= kSilentStretchMs) split_stretch(d, duration_ms, keyframes, moments);

  // Visual moments were appended behind the speech, so start order has to be restored.
  std::stable_sort(moments.begin(), moments.end(),
                   [](const Moment& a, const Moment& b) { return a.start_ms < b.start_ms; });
  return moments;
}

nlohmann::json list(db::Connection& conn, const std::string& data_dir, const std::string& asset_id,
                    std::int64_t limit) {
  const auto lines = read_lines(conn, asset_id);
  const auto keyframes = read_keyframes(conn, data_dir, asset_id);
  const auto captions = read_captions(conn, asset_id);
  std::int64_t duration = read_duration(conn, asset_id);
  if (!lines.empty()) duration = std::max(duration, lines.back().end_ms);

  const auto moments = build(lines, keyframes, duration);
  std::vector<nlohmann::json> records;
  records.reserve(moments.size());
  for (std::size_t i = 0; i < moments.size(); ++i) {
    records.push_back(record(asset_id, i, moments[i], lines, keyframes, captions));
  }
  // Speech scores 1.0 and visual 0.5, so visual moments appear only when the limit leaves room
  // after all the speech.
  std::stable_sort(records.begin(), records.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    const double sa = a["score"].get<double>();
    const double sb = b["score"].get<double>();
    if (sa != sb) return sa > sb;
    return a["startMs"].get<std::int64_t>() < b["startMs"].get<std::int64_t>();
  });
  // A limit of 0 or less still answers one record if there is one. The smaller of the two sizes is
  // used so that resize never pads the list with nulls.
  records.resize(std::min(records.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 500))));
  return {{"assetId", asset_id}, {"items", std::move(records)}, {"engine", "moments-v2"}};
}

nlohmann::json handle_list_moments(rpc::Call& call) {
  const std::string asset_id = call.required_text("assetId");
  const std::int64_t limit = call.integer("limit", 12);
  if (call.param("legacy") == true) return summary::list_moments(call.conn, asset_id, limit);
  return list(call.conn, call.data_dir, asset_id, limit);
}

}  // namespace orvix::moments
