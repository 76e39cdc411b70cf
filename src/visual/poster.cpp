// Posters: scoring candidate frames, writing the master poster and its
// scaled copies, and the dominant colour and BlurHash of the result.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>

#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix::visual {
namespace {

namespace fs = std::filesystem;

// Turns one asset, a video or a picture, into poster.jpg in its folder and fills the poster
// columns of its row. For a video, the candidate frames are decoded, measured on a small copy and
// scored, and the best one is extracted from the media again at larger size, unless the user has
// already fixed a time. Size, dominant colour and BlurHash are then read from the finished file
// and the row is saved. The scaled copies are made from that master, so poster_at_width calls
// make_poster first. A blurhash in the row marks the poster files on disk as current; without it
// they are built again.
constexpr std::string_view kLogTarget = "orvix_engine::visual";
// Wider frames are shrunk to this width before measuring, because the sharpness figure depends on
// pixel scale and the thresholds in candidate_score are fixed.
constexpr std::uint32_t kMeasureWidth = 160;
// Inclusive on both sides: for a frame at 5000 ms, a face at 5600 counts and one at 5601 does not.
constexpr std::int64_t kFaceWindowMs = 600;
constexpr std::array<double, 6> kCandidateShares = {0.05, 0.15, 0.3, 0.45, 0.6, 0.75};

// Expects R, G, B byte order; the weights add up to 1, so the result stays within 0 to 255.
double luma(const std::uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

// Never enlarges: with width 1280, a 1920x1080 frame becomes 1280x720 and a 500 pixel wide one
// keeps its width. The -2 keeps the aspect ratio with an even height, and the inner quotes stop
// ffmpeg from reading the comma in min() as the end of the filter.
std::string scale_to(std::uint32_t width) { return "scale='min(" + std::to_string(width) + ",iw)':-2"; }

// Removes a working folder when the build ends, whichever way it ends.
class WorkFolder {
 public:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  ~WorkFolder() {
    // The error_code overload keeps the destructor from throwing while another error unwinds the
    // stack. A folder that was never created is not an error for remove_all.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the first object still needs it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies `source` over `target` through a temporary file beside it, so that
// readers never see a partial poster. Throws the I/O error.
void copy_into_place(const std::string& source, const std::string& target) {
  auto temp = temp_path_beside(target);
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  // Runs only after a complete copy, and either failure ends in the clean-up below with its cause
  // in ec.
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    // A second error code, so that a failed removal does not overwrite the cause reported in the
    // message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw Error("copy " + source + " to " + target + ": " + ec.message());
  }
}

// Empty when the asset has no keyframes, which leaves write_video_poster without a fallback.
std::optional<std::string> nearest_keyframe(const VisualContext& context, std::int64_t time_ms) {
  std::optional<std::string> best;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto& [time, path] : context.keyframes) {
    auto distance = time > time_ms ? time - time_ms : time_ms - time;
    if (distance < best_distance) {  // strict: the earlier keyframe keeps a tie
      best_distance = distance;
      best = path;
    }
  }
  return best;
}

// The moment to extract, with an empty score when the user picked it. The fallback is an image
// file that is copied if extraction fails.
struct Choice {
  std::int64_t time_ms = 0;
  std::optional<double> score;
  std::optional<std::string> fallback;
};

// Stored keyframes are used as they are. Otherwise frames are extracted into the "cand" folder,
// which make_poster's WorkFolder deletes, so the returned paths must be used before that object
// ends.
std::vector<std::pair<std::int64_t, std::string>> candidate_frames(VisualContext& context, std::int64_t duration) {
  if (!context.keyframes.empty()) return context.keyframes;
  std::vector<std::pair<std::int64_t, std::int32_t>> times;
  std::int32_t number = 0;
  for (auto t : candidate_times(duration)) times.emplace_back(t, number++);
  auto samples = media::extract_keyframes_at(context.asset.path, util::join_path(context.folder, "cand"), times);
  std::vector<std::pair<std::int64_t, std::string>> frames;
  for (auto& sample : samples) frames.emplace_back(sample.time_ms, std::move(sample.path));
  return frames;
}

Choice choose_video_frame(db::Connection& conn, VisualContext& context) {
  const auto duration = asset_duration_ms(context);
  const auto frames = candidate_frames(context, duration);
  const auto faces = face_times(conn, context.asset.id);
  // candidates and files grow together, and only after a frame has decoded, so one index fits both
  // of them and scores.
  std::vector<Candidate> candidates;
  std::vector<std::string> files;
  for (const auto& [time, path] : frames) {
    Rgb8Image frame;
    try {
      frame = decode_rgb8(path);
    } catch (const Error& failure) {
      log::debug(kLogTarget, "poster candidate skipped: {}", failure.chained());
      continue;
    }
    Candidate candidate{time, measure_candidate(frame), false};
    candidate.has_face = std::any_of(faces.begin(), faces.end(), [&, at = time](std::int64_t face) {
      return (face > at ? face - at : at - face) <= kFaceWindowMs;
    });
    candidates.push_back(candidate);
    files.push_back(path);
  }
  // best_candidate returns 0 even for an empty list, so this check must come before the indexing
  // below. The wording also matches a prefix in is_media_failure, which makes the failure a
  // remembered one.
  if (candidates.empty()) throw Error("no decodable frame for " + context.asset.id);
  std::vector<double> scores;
  for (const auto& candidate : candidates) scores.push_back(candidate_score(candidate, duration));
  auto best = best_candidate(scores);
  return {candidates[best].time_ms, scores[best], files[best]};
}

// Step 10 of a video poster: the frame at the chosen time, or the fallback
// frame's file when that cannot be had.
void write_video_poster(const VisualContext& context, const Choice& choice, const std::string& master) {
  const auto& media_path = context.asset.path;
  // The cause reported if the file is absent; a failed first attempt replaces it.
  Error why("media file not found: " + media_path);
  if (env_paths::is_regular_file(media_path)) {
    const auto filter = media::hdr_filter(media_path, scale_to(1280));
    const auto input = media::file_arg(media_path);
    // With -ss ahead of -i ffmpeg seeks in the input instead of decoding up to the time. Negative
    // times become 0.
    std::vector<std::vector<std::string>> attempts = {{"-ss", media::seconds_arg(std::max<std::int64_t>(choice.time_ms, 0)),
                                                       "-i", input, "-frames:v", "1", "-vf", filter, "-q:v", "2"}};
    // A time at or past the last frame (a user's time clamped to the stored
    // duration is exactly the end) has no frame: the last frame stands in.
    if (choice.time_ms > 0) {
      // Starts one second before the end and, through -update, writes every frame over the same
      // file, so the last one remains.
      attempts.push_back({"-sseof", "-1", "-i", input, "-vf", filter, "-update", "1", "-q:v", "2"});
    }
    for (const auto& args : attempts) {
      try {
        write_with_ffmpeg(master, args);
        return;
      } catch (const Error& failure) {
        log::debug(kLogTarget, "poster frame of {}: {}", context.asset.id, failure.chained());
        // args refers into the vector, so the address tells the first attempt apart. Its error
        // concerns the chosen time and is kept; the second attempt's error is only logged.
        if (&args == &attempts.front()) why = failure;
      }
    }
  }
  with_context("poster fallback for " + context.asset.id, [&] {
    // Without a frame to copy, the extraction's failure is the cause to log.
    if (!choice.fallback) throw why;
    // The fallback is copied unscaled, so the master then has the size of that image.
    copy_into_place(*choice.fallback, master);
  });
}

// Tries the picture itself, then its first keyframe, then the thumbnail. An ffmpeg failure is only
// logged; the caller sees an error just when the copy fails too.
void write_image_poster(const VisualContext& context, const std::string& master) {
  const auto& media_path = context.asset.path;
  if (env_paths::is_regular_file(media_path)) {
    try {
      write_with_ffmpeg(master, {"-i", media::file_arg(media_path), "-frames:v", "1", "-vf", scale_to(1280), "-q:v", "2"});
      return;
    } catch (const Error& failure) {
      log::debug(kLogTarget, "picture poster of {}: {}", context.asset.id, failure.chained());
    }
  }
  with_context("no image poster for " + context.asset.id, [&] {
    auto source = context.keyframes.empty() ? env_paths::thumb_path(context.data_dir, context.asset.id)
                                            : context.keyframes.front().second;
    copy_into_place(source, master);
  });
}

}  // namespace

// Contrast is the standard deviation of luma, and sharpness the variance of a four-neighbour
// Laplacian. An image without pixels returns the default stats, which avoids a division by zero.
FrameStats measure_frame(const Rgb8Image& frame) {
  FrameStats stats;
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  const std::size_t n = w * h;
  if (n == 0) return stats;
  std::vector<double> lumas(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lumas[i] = luma(frame.pixels.data() + i * 3);
    sum += lumas[i];
  }
  stats.mean_luma = sum / static_cast<double>(n);
  double squares = 0;
  for (double l : lumas) squares += (l - stats.mean_luma) * (l - stats.mean_luma);
  stats.contrast = std::sqrt(squares / static_cast<double>(n));
  // Without an inner pixel there is no Laplacian, and the unsigned w - 2 below would wrap around
  // for a width of 1.
  if (w < 3 || h < 3) return stats;
  std::vector<double> laplacian;
  laplacian.reserve((w - 2) * (h - 2));
  for (std::size_t y = 1; y + 1 < h; ++y) {
    for (std::size_t x = 1; x + 1 < w; ++x) {
      const std::size_t at = y * w + x;
      // Zero on flat areas; a pixel 10 brighter than its four equal neighbours gives -40.
      laplacian.push_back(lumas[at - w] + lumas[at + w] + lumas[at - 1] + lumas[at + 1] - 4 * lumas[at]);
    }
  }
  double lap_sum = 0;
  for (double v : laplacian) lap_sum += v;
  const double lap_mean = lap_sum / static_cast<double>(laplacian.size());
  double lap_squares = 0;
  for (double v : laplacian) lap_squares += (v - lap_mean) * (v - lap_mean);
  stats.sharpness = lap_squares / static_cast<double>(laplacian.size());
  return stats;
}

FrameStats measure_candidate(const Rgb8Image& frame) {
  if (frame.width <= kMeasureWidth) return measure_frame(frame);
  // A 1920x1080 frame is measured at 160x90. Very flat frames could round to 0 rows, hence the
  // minimum of 1 below.
  const double height = std::round(static_cast<double>(frame.height) * kMeasureWidth / frame.width);
  const auto scaled_height = static_cast<std::uint32_t>(std::max(1.0, height));
  return measure_frame(resize_linear(frame, kMeasureWidth, scaled_height));
}

// The picture terms reach at most 0.9, and a face lifts that to 1.2. Contrast 32, sharpness 800
// and mean luma 120 give 0.15 + 0.45 + 0.15 = 0.75, or 1.05 with a face nearby.
double candidate_score(const Candidate& candidate, std::int64_t duration_ms) {
  const auto& s = candidate.stats;
  double score = 0.3 * std::min(s.contrast / 64.0, 1.0) + 0.45 * std::min(std::log(1.0 + s.sharpness) / std::log(801.0), 1.0) +
                 0.15 * (1.0 - std::min(std::abs(s.mean_luma - 120.0) / 120.0, 1.0));
  if (candidate.has_face) score += 0.3;
  // With an unknown duration there is no share to compute, so the penalty for the start and end is
  // left out.
  if (duration_ms >= 1) {
    const double share = static_cast<double>(candidate.time_ms) / static_cast<double>(duration_ms);
    if (share < 0.03 || candidate.time_ms < 1000 || share > 0.97) score -= 0.15;
  }
  // Too bright, flat, dark or blurred. Such a frame scores at most 1.2 - 2.0 = -0.8, while one
  // that passes stays above -0.15, so it wins only when no candidate passes.
  if (s.mean_luma > 235 || s.contrast < 10 || s.mean_luma < 22 || s.sharpness < 8) score -= 2.0;
  return score;
}

// Scores {0.4, 0.7, 0.7} give index 2. An empty list gives 0, so the caller has to rule that out.
std::size_t best_candidate(const std::vector<double>& scores) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] >= scores[best]) best = i;  // ">=": the later candidate wins a tie
  }
  return best;
}

// Durations below 2000 ms, unknown ones included, count as 2000 and give 100, 300, 600, 900, 1200
// and 1500. For a shorter clip some of these lie past its end.
std::vector<std::int64_t> candidate_times(std::int64_t duration_ms) {
  const double span = static_cast<double>(std::max<std::int64_t>(duration_ms, 2000));
  std::vector<std::int64_t> times;
  for (double share : kCandidateShares) times.push_back(static_cast<std::int64_t>(span * share));
  return times;
}

// Faces only add a bonus to the score, so a failed query is logged and the poster is chosen
// without them.
std::vector<std::int64_t> face_times(db::Connection& conn, std::string_view asset_id) {
  std::vector<std::int64_t> times;
  try {
    auto stmt = conn.cached("SELECT DISTINCT time_ms FROM person_embeddings WHERE asset_id = ?1");
    stmt->bind(1, asset_id);
    while (stmt->step()) {
      // Rows whose time is NULL or not stored as an integer are passed over.
      if (sqlite3_column_type(stmt->handle(), 0) == SQLITE_INTEGER) times.push_back(stmt->column_int64(0));
    }
  } catch (...) {
    log::debug(kLogTarget, "face times of {}: {}", asset_id, current_error().chained());
    // Drops the rows read before the failure, so the result is complete or empty.
    times.clear();
  }
  return times;
}

// Sorts the pixels of a 48x48 copy into 512 buckets, takes the heaviest bucket and returns its
// mean colour as "#rrggbb".
std::string dominant_color(const Rgb8Image& poster) {
  struct Bucket {
    double weight = 0;
    std::uint64_t r = 0, g = 0, b = 0, count = 0;
  };
  const auto small = resize_box(poster, 48, 48);
  auto fill = [&](bool luma_window) {
    std::array<Bucket, 512> buckets{};
    for (std::size_t i = 0; i < small.pixels.size(); i += 3) {
      const std::uint8_t* p = small.pixels.data() + i;
      if (luma_window) {
        const double l = luma(p);
        // Keeps near-black and near-white areas, such as bars, from deciding the colour.
        if (l < 20 || l > 240) continue;
      }
      const int hi = std::max({p[0], p[1], p[2]});
      const int lo = std::min({p[0], p[1], p[2]});
      // Saturated pixels count for more: a grey weighs 1 and a pure red 2.5. Black has hi == 0 and
      // would divide by zero.
      const double weight = hi == 0 ? 1.0 : 1.0 + 1.5 * (hi - lo) / static_cast<double>(hi);
      // The top three bits of each channel form the key: (200, 100, 50) gives 6, 3 and 1, so 384 +
      // 24 + 1 = 409.
      auto& bucket = buckets[static_cast<std::size_t>((p[0] >> 5) << 6 | (p[1] >> 5) << 3 | (p[2] >> 5))];
      bucket.weight += weight;
      bucket.r += p[0];
      bucket.g += p[1];
      bucket.b += p[2];
      ++bucket.count;
    }
    return buckets;
  };
  // Remains the answer only if both passes find no pixel at all.
  std::array<int, 3> colour = {128, 128, 128};
  // The second pass takes in every pixel, for pictures in which all of them fall outside the luma
  // window.
  for (bool luma_window : {true, false}) {
    auto buckets = fill(luma_window);
    const Bucket* best = nullptr;
    for (const auto& bucket : buckets) {  // the lowest key keeps a tie
      if (bucket.count > 0 && (!best || bucket.weight > best->weight)) best = &bucket;
    }
    if (!best) continue;
    // Divides by the count, not the weight: saturation helps to pick the bucket but does not shift
    // its mean.
    auto mean = [&](std::uint64_t total) {
      return std::clamp(static_cast<int>(std::round(static_cast<double>(total) / static_cast<double>(best->count))), 0, 255);
    };
    colour = {mean(best->r), mean(best->g), mean(best->b)};
    break;
  }
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text = "#";
  for (int c : colour) {
    // High digit first: 200 becomes "c8". The clamp above keeps both indexes below 16.
    text += digits[static_cast<std::size_t>(c >> 4)];
    text += digits[static_cast<std::size_t>(c & 15)];
  }
  return text;
}

std::string poster_blurhash(const Rgb8Image& poster) {
  // Taken from the full poster, since the 32x32 copy has lost its shape. The longer side gets four
  // components, and a square counts as landscape.
  const bool landscape = poster.width >= poster.height;
  return blurhash_encode(resize_box(poster, 32, 32), landscape ? 4 : 3, landscape ? 3 : 4);
}

std::string make_poster(db::Connection& conn, VisualContext& context) {
  const auto master = util::join_path(context.folder, "poster.jpg");
  // The file alone is not enough: blurhash is set only after a poster has been written and
  // decoded, so a poster left by an unfinished run is rebuilt.
  if (context.row.blurhash && env_paths::is_regular_file(master)) return master;
  const auto& kind = context.asset.kind;
  if (kind != "video" && kind != "image") throw Error("no poster for kind " + kind);

  {
    // Has to outlive write_video_poster, because the fallback frame may lie in this folder.
    WorkFolder candidates(util::join_path(context.folder, "cand"));
    if (kind == "video") {
      Choice choice;
      // A user's choice skips the scoring; the keyframe nearest to it serves as fallback.
      if (context.row.poster_source == "user" && context.row.poster_time_ms) {
        choice = {*context.row.poster_time_ms, std::nullopt, nearest_keyframe(context, *context.row.poster_time_ms)};
      } else {
        choice = choose_video_frame(conn, context);
      }
      write_video_poster(context, choice, master);
      context.row.poster_time_ms = choice.time_ms;
      // NaN and infinity are stored as no score.
      context.row.poster_score = choice.score && std::isfinite(*choice.score) ? choice.score : std::nullopt;
    } else {
      write_image_poster(context, master);
      context.row.poster_time_ms = 0;
      context.row.poster_source = "image";
    }
  }

  // Read back from the written file, because scaling or a fallback can give it another size than
  // the source.
  const auto picture = decode_rgb8(master);
  context.row.poster_w = picture.width;
  context.row.poster_h = picture.height;
  context.row.dominant_color = dominant_color(picture);
  context.row.blurhash = poster_blurhash(picture);
  save_visual_row(conn, context.asset.id, context.row);
  return master;
}

std::string poster_at_width(db::Connection& conn, VisualContext& context, std::uint32_t width) {
  const auto target = util::join_path(context.folder, "poster_" + std::to_string(width) + "." + derived_ext());
  if (context.row.blurhash && env_paths::is_regular_file(target)) return target;
  // Returns at once when the master is current. Otherwise it rebuilds the master, and the copy
  // below replaces an existing one of this width.
  const auto master = make_poster(conn, context);
  // Scaled from the master, so a width above the master's own yields the master's width.
  std::vector<std::string> args{"-i", media::file_arg(master), "-frames:v", "1", "-vf", scale_to(width)};
  for (auto& arg : encoder_args()) args.push_back(std::move(arg));
  write_with_ffmpeg(target, args);
  return target;
}

}  // namespace orvix::visual
