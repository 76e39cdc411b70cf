// The ffmpeg runs that make speech audio, thumbnails and keyframe pictures,
// and the HDR test that puts tone mapping in front of their scaling.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "env_paths.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "util.hpp"

namespace orvix::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFramesLogTarget = "orvix_engine::media";
// Upper limit on the inputs of one ffmpeg command in extract_keyframes_at; 50 times run as batches
// of 24, 24 and 2.
constexpr std::size_t kBatchInputs = 24;
// Must agree with the "fps=1/2" filter in sample_video_keyframes: the filter spaces the pictures
// and this value gives them their times, so changing one alone would make the reported times
// wrong.
constexpr std::int64_t kSampleIntervalMs = 2000;
constexpr int kThumbnailWidth = 320;
// The two keyframe functions pass their own "4", so a change here does not reach them.
constexpr int kFrameQuality = 4;  // -q:v of extract_frame's pictures and thumbnails

// An empty path is accepted because create_parent passes one for a bare file name such as "a.wav",
// whose folder is the current one. A folder that already exists is no error.
void create_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("create folder " + folder.string() + ": " + ec.message());
}

void create_parent(const std::string& file) { create_folder(fs::path(file).parent_path()); }

// Empties a keyframe folder: whatever was there belongs to an earlier run.
void reset_folder(const std::string& folder) {
  // Errors of the lookup and the removal are dropped; what gets thrown is create_folder's failure
  // to make the folder.
  std::error_code ignored;
  if (fs::exists(folder, ignored)) fs::remove_all(folder, ignored);
  create_folder(folder);
}

// An ffmpeg output pattern: a '%' of the folder itself must stay a literal.
std::string pattern_arg(const std::string& folder, std::string_view pattern) {
  auto target = file_arg(folder);
  std::string escaped;
  for (char c : target) {
    // ffmpeg reads "%04d" in an output name as the picture number and "%%" as a plain percent
    // sign. A folder ending in "50%" therefore becomes "50%%/", while the pattern is appended
    // unescaped so that its number still works.
    if (c == '%') escaped += '%';
    escaped += c;
  }
  if (escaped.empty() || escaped.back() != '/') escaped += '/';
  return escaped + std::string(pattern);
}

// The min() keeps narrow pictures from being enlarged, and -2 keeps the proportions with an even
// height: at 320, a 1920x1080 picture becomes 320x180 and a 200 wide one stays 200 wide. The
// quotes stop the comma inside min() from ending the filter.
std::string scale_filter(int width) { return "scale='min(" + std::to_string(width) + ",iw)':-2"; }

std::string spawn_message(std::string_view what, const std::string& bin) { return std::string(what) + ": " + bin; }

// A run writing a few pictures, under the frame deadline.
process::Output run_picture_ffmpeg(const std::string& ffmpeg, std::vector<std::string> args) {
  try {
    return run_ffmpeg(ffmpeg, std::move(args), kFrameDeadline);
  } catch (...) {
    rethrow_with_context(spawn_message("spawn ffmpeg", ffmpeg));
  }
}

// The modification time is part of the key, so a file rewritten under the same path misses its old
// entry and is probed again. The defaulted comparison supplies the ordering std::map needs.
struct HdrKey {
  std::string path;
  std::optional<std::pair<long long, long long>> mtime;
  auto operator<=>(const HdrKey&) const = default;
};

std::mutex& hdr_mutex() {
  static std::mutex m;
  return m;
}
// Hold hdr_mutex() around each use of this map, as is_hdr does for both the lookup and the insert.
std::map<HdrKey, bool>& hdr_cache() {
  static std::map<HdrKey, bool> cache;
  return cache;
}

// The two names are ffmpeg's for the PQ and HLG transfer curves. A failed probe counts as not HDR,
// and is_hdr caches that answer like a real one until the file's modification time changes.
bool probe_hdr_transfer(const std::string& path) {
  try {
    auto out = first_video_entry(path, "color_transfer", "csv=p=0");
    auto transfer = util::trim(out);
    return transfer == "smpte2084" || transfer == "arib-std-b67";
  } catch (...) {
    return false;
  }
}

// Follows the "-progress pipe:1" report of a run writing pictures: each
// "frame=N" line says N of the `planned` pictures are written.
process::OutputSink pictures_written(const util::StepCount& on_pictures, std::size_t planned) {
  if (!on_pictures) return {};
  // The report arrives in pieces that may end inside a line, so the unfinished line is kept in the
  // closure between calls: "fra" followed by "me=12\n" gives one report of 12. The closure holds
  // its own copy of the callback.
  return [on_pictures, planned, line = std::string()](std::string_view piece) mutable {
    for (const char c : piece) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      constexpr std::string_view kFrame = "frame=";
      if (line.starts_with(kFrame)) {
        if (auto made = util::parse_unsigned(util::trim(std::string_view(line).substr(kFrame.size())))) {
          // Capped so that the callback cannot be told of more pictures than planned.
          on_pictures(std::min<std::size_t>(static_cast<std::size_t>(*made), planned), planned);
        }
      }
      line.clear();
    }
  };
}

}  // namespace

void extract_audio_wav(const std::string& input, const std::string& output, std::optional<std::int64_t> duration_ms) {
  create_parent(output);
  auto bin = ffmpeg_bin();
  if (!duration_ms) {
    try {
      // The length serves only to choose the deadline below, which is why a failed probe does not
      // stop the extraction.
      duration_ms = probe(input).duration_ms;
    } catch (...) {
      // Unknown length: the watchdog takes its longest deadline.
    }
  }
  process::Output out;
  try {
    out =
        run_ffmpeg(bin, {"-y", "-i", file_arg(input), "-vn", "-ac", "1", "-ar", "16000", "-f", "wav", file_arg(output)},
                   decode_deadline(duration_ms));
  } catch (...) {
    rethrow_with_context(spawn_message("spawn ffmpeg", bin));
  }
  if (!out.success()) {
    log::debug(kFramesLogTarget, "audio extraction of {} ended with {}", input, out.status_text());
    throw Error("ffmpeg extract failed for " + input);
  }
}

// A failed ffmpeg run gives false, so that the caller can try again, while an exception from the
// run passes through.
bool extract_frame(const std::string& ffmpeg, const std::string& input, const std::string& filter,
                   const std::string& output, std::int64_t time_ms) {
  std::vector<std::string> args{"-y", "-v", "error"};
  // Placed before "-i", "-ss" seeks in the input rather than decoding and discarding all that
  // precedes the time. It is left out at 0, where there is nothing to skip.
  if (time_ms > 0) {
    args.push_back("-ss");
    args.push_back(seconds_arg(time_ms));
  }
  for (auto a : {std::string("-i"), file_arg(input), std::string("-frames:v"), std::string("1"), std::string("-vf"),
                 filter, std::string("-q:v"), std::to_string(kFrameQuality), file_arg(output)}) {
    args.push_back(std::move(a));
  }
  auto out = run_picture_ffmpeg(ffmpeg, std::move(args));
  // The exit status is not enough: ffmpeg can succeed without writing a picture, for instance when
  // the seek lands past the end.
  return out.success() && env_paths::is_regular_file(output);
}

// Same width and quality as make_thumbnail, but without its HDR test; a caller that needs tone
// mapping must put it in the filter.
Still picture_thumbnail(const std::string& output) {
  return Still{scale_filter(kThumbnailWidth), kFrameQuality, output};
}

bool extract_first_frame(const std::string& input, const std::vector<Still>& stills) {
  // Nothing to make counts as success, and it keeps a "split=0" from reaching ffmpeg.
  if (stills.empty()) return true;
  auto bin = ffmpeg_bin();
  // "[0:v]split=N[s0]...;[s0]<filter>[o0];..." and one output per still, each
  // with its own frame count and quality: the split hands every chain the
  // same decoded frame, and each chain converts it as a lone -vf would.
  std::string graph = "[0:v]split=" + std::to_string(stills.size());
  for (std::size_t i = 0; i < stills.size(); ++i) graph += "[s" + std::to_string(i) + "]";
  for (std::size_t i = 0; i < stills.size(); ++i) {
    graph += ";[s" + std::to_string(i) + "]" + stills[i].filter + "[o" + std::to_string(i) + "]";
  }
  std::vector<std::string> args{"-y", "-v", "error", "-i", file_arg(input), "-filter_complex", graph};
  for (std::size_t i = 0; i < stills.size(); ++i) {
    create_parent(stills[i].path);
    // ffmpeg applies output options to the next output file, so each still's map, frame count and
    // quality must come before its path.
    for (auto a : {std::string("-map"), "[o" + std::to_string(i) + "]", std::string("-frames:v"), std::string("1"),
                   std::string("-q:v"), std::to_string(stills[i].quality), file_arg(stills[i].path)}) {
      args.push_back(std::move(a));
    }
  }
  auto out = run_picture_ffmpeg(bin, std::move(args));
  // One missing picture makes the whole call false, although the others may have been written.
  return out.success() && std::all_of(stills.begin(), stills.end(),
                                      [](const Still& s) { return env_paths::is_regular_file(s.path); });
}

void make_thumbnail(const std::string& input, const std::string& output, std::string_view kind,
                    std::optional<std::int64_t> duration_ms) {
  if (kind != "video" && kind != "image") throw Error("no thumbnail for kind " + std::string(kind));
  create_parent(output);
  auto bin = ffmpeg_bin();
  std::int64_t seek_ms = 0;
  std::string filter = scale_filter(kThumbnailWidth);
  if (kind == "video") {
    // A tenth of the way in, at most 3 s: a 12 s video is read at 1.2 s, a 60 s one at 3 s, and
    // one of unknown length at 1 s.
    seek_ms = duration_ms ? std::min<std::int64_t>(*duration_ms / 10, 3000) : 1000;
    filter = hdr_filter(input, filter);
  }
  bool written = extract_frame(bin, input, filter, output, seek_ms);
  // A clip shorter than the seek gives no picture, so the start is tried next. With a seek of 0
  // that would only repeat the same run.
  if (!written && seek_ms > 0) written = extract_frame(bin, input, filter, output, 0);
  if (!written) throw Error("ffmpeg thumbnail failed for " + input);
}

std::vector<KeyframeSample> sample_video_keyframes(const std::string& video, const std::string& folder,
                                                   std::optional<std::int64_t> duration_ms,
                                                   const util::StepCount& on_pictures) {
  // Returns before the folder is reset, as does the throw for a missing video below, so earlier
  // pictures survive in both cases.
  if (env_paths::setting_is_off("ORVIX_KEYFRAMES")) return {};
  if (!env_paths::is_regular_file(video)) throw Error("file not found: " + video);
  reset_folder(folder);
  auto bin = ffmpeg_bin();

  std::int64_t limit = 30;
  if (duration_ms) {
    auto span = std::max<std::int64_t>(*duration_ms, 1);
    // Rounds up to one picture per started interval: 5000 ms gives (5000 + 1999) / 2000 = 3, and
    // ten minutes would give 300 but stop at 120. With no known length the limit of 30 covers the
    // first minute.
    limit = std::clamp<std::int64_t>((span + kSampleIntervalMs - 1) / kSampleIntervalMs, 1, 120);
  }
  std::string filter = "fps=1/2,";
  // Stands after "fps" so that only the pictures kept are tone mapped, and before the scaling.
  if (is_hdr(video)) filter += std::string(kToneMapChain) + ",";
  filter += scale_filter(640);

  // ffmpeg stops after `limit` pictures, so it never decodes more than that span.
  auto decoded_ms = limit * kSampleIntervalMs;
  // For 5000 ms the limit of 3 allows 6000 ms, which is cut back to the real 5000.
  if (duration_ms) decoded_ms = std::min(decoded_ms, std::max<std::int64_t>(*duration_ms, 0));
  process::Output out;
  try {
    out = run_ffmpeg(bin,
                     {"-y", "-v", "error", "-progress", "pipe:1", "-i", file_arg(video), "-vf", filter, "-frames:v",
                      std::to_string(limit), "-q:v", "4", pattern_arg(folder, "kf_%04d.jpg")},
                     decode_deadline(decoded_ms), pictures_written(on_pictures, static_cast<std::size_t>(limit)));
  } catch (...) {
    rethrow_with_context(spawn_message("spawn ffmpeg keyframes", bin));
  }
  if (!out.success()) throw Error("ffmpeg keyframe sample failed for " + video);

  std::vector<std::string> names;
  try {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".jpg") names.push_back(entry.path().filename().string());
    }
  } catch (...) {
    rethrow_with_context("list keyframe folder " + folder);
  }
  // Directory order is unspecified. Sorting by name restores the picture order because the numbers
  // are padded to four digits and the limit is at most 120.
  std::sort(names.begin(), names.end());
  std::vector<KeyframeSample> samples;
  samples.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The time follows from the position alone: kf_0001.jpg is at 0 ms and kf_0003.jpg at 4000 ms.
    samples.push_back({util::join_path(folder, names[i]), static_cast<std::int64_t>(i) * kSampleIntervalMs,
                       static_cast<std::int32_t>(i)});
  }
  return samples;
}

std::vector<KeyframeSample> extract_keyframes_at(const std::string& video, const std::string& folder,
                                                 const std::vector<std::pair<std::int64_t, std::int32_t>>& times,
                                                 const util::StepCount& on_pictures) {
  reset_folder(folder);
  auto bin = ffmpeg_bin();
  std::string filter = hdr_filter(video, scale_filter(640));
  const std::string input = file_arg(video);

  std::vector<std::string> outputs;
  outputs.reserve(times.size());
  for (std::size_t k = 0; k < times.size(); ++k) {
    // File k + 1 belongs to times[k] whether or not other pictures fail, which is what lets the
    // final loop pair them again.
    outputs.push_back(util::join_path(folder, keyframe_file_name(static_cast<std::int64_t>(k) + 1)));
  }

  for (std::size_t first = 0; first < times.size(); first += kBatchInputs) {
    std::size_t count = std::min(kBatchInputs, times.size() - first);
    std::vector<std::string> args{"-y", "-v", "error"};
    for (std::size_t j = 0; j < count; ++j) {
      // The video is opened once per time, each with its own seek, so ffmpeg jumps to every time
      // instead of decoding the stretches between them.
      for (auto a : {std::string("-ss"), seconds_arg(times[first + j].first), std::string("-i"), input}) {
        args.push_back(std::move(a));
      }
    }
    for (std::size_t j = 0; j < count; ++j) {
      for (auto a : {std::string("-map"), std::to_string(j) + ":v:0", std::string("-frames:v"), std::string("1"),
                     std::string("-vf"), filter, std::string("-q:v"), std::string("4"), file_arg(outputs[first + j])}) {
        args.push_back(std::move(a));
      }
    }
    bool batch_ok = false;
    try {
      // The time allowed grows with the batch: 24 pictures get 240 s on top of the frame deadline.
      auto deadline = kFrameDeadline + std::chrono::milliseconds(10'000) * static_cast<long long>(count);
      batch_ok = run_ffmpeg(bin, std::move(args), deadline).success();
    } catch (...) {
      log::debug(kFramesLogTarget, "keyframe batch could not start: {}", current_error().chained());
    }
    // One bad time can fail a whole batch, so each of its pictures is then made by itself; "-y"
    // lets these runs replace what the batch already wrote.
    for (std::size_t j = 0; !batch_ok && j < count; ++j) {
      try {
        run_ffmpeg(bin,
                   {"-y", "-v", "error", "-ss", seconds_arg(times[first + j].first), "-i", input, "-frames:v", "1",
                    "-vf", filter, "-q:v", "4", file_arg(outputs[first + j])},
                   kFrameDeadline);
      } catch (...) {
        // A picture that cannot be made is left out of the answer.
      }
    }
    // Counts pictures attempted, not made: 50 times report 24, 48 and 50.
    if (on_pictures) on_pictures(first + count, times.size());
  }

  std::vector<KeyframeSample> samples;
  for (std::size_t k = 0; k < times.size(); ++k) {
    // Missing pictures are skipped, so the answer may be shorter than `times` but keeps its order.
    if (env_paths::is_regular_file(outputs[k])) samples.push_back({outputs[k], times[k].first, times[k].second});
  }
  return samples;
}

bool is_hdr(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  HdrKey key{path, std::pair<long long, long long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  std::optional<bool> transfer;
  {
    std::lock_guard lock(hdr_mutex());
    auto hit = hdr_cache().find(key);
    if (hit != hdr_cache().end()) transfer = hit->second;
  }
  if (!transfer) {
    // Probed outside the lock: two threads may probe one file, both store the same answer.
    transfer = probe_hdr_transfer(path);
    std::lock_guard lock(hdr_mutex());
    hdr_cache().emplace(std::move(key), *transfer);
  }
  // The cache holds only what the file is; whether ffmpeg can tone map is asked on each call. An
  // HDR file that cannot be tone mapped therefore answers false and gets the plain filter.
  return *transfer && ffmpeg_can_tonemap();
}

std::string hdr_filter(const std::string& path, std::string_view filter) {
  if (is_hdr(path)) return std::string(kToneMapChain) + "," + std::string(filter);
  return std::string(filter);
}

}  // namespace orvix::media
