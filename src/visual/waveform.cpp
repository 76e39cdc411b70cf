// Waveforms: 400 peaks of an asset's sound, its speaker turns, and the
// "wave.json" / "wave.svg" pair drawn from them.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "media/media.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix::visual {

namespace {

constexpr int kDecodeRate = 8000;
// Samples per read of the cached WAV: 512 KiB pieces keep the reads few while
// each piece is still scanned from the cache it was just copied into.
constexpr std::size_t kReadPiece = 1 << 18;

struct CloseSoundFile {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, CloseSoundFile>;

std::uint32_t magnitude(std::int16_t sample) {
  return static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(sample)));
}

// The scan of the samples is the whole cost of a waveform beyond reading the
// file, so it is built for the wider vector units too and the widest one the
// processor has is chosen when the library loads.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVIX_WIDEST_VECTORS __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define ORVIX_WIDEST_VECTORS
#endif

// The largest magnitude of a run of samples, from its least and greatest
// values (a loop the compiler turns into vector instructions).
ORVIX_WIDEST_VECTORS std::uint32_t run_peak(const std::int16_t* samples, std::size_t count) {
  std::int16_t low = 0, high = 0;
  for (std::size_t i = 0; i < count; ++i) {
    low = std::min(low, samples[i]);
    high = std::max(high, samples[i]);
  }
  return std::max(magnitude(low), magnitude(high));
}

struct Peaks {
  std::vector<int> peaks;
  std::uint64_t samples = 0;
  int rate = 0;
};

// Reads `expected` samples of the open file in pieces into the buckets; the
// number actually read.
std::uint64_t read_into(SNDFILE* file, std::uint64_t expected, PeakBuckets& buckets) {
  std::vector<std::int16_t> piece(kReadPiece);
  std::uint64_t total = 0;
  for (;;) {
    auto got = sf_read_short(file, piece.data(), static_cast<sf_count_t>(piece.size()));
    if (got <= 0) break;
    auto count = static_cast<std::uint64_t>(got);
    if (total + count > expected) count = expected - total;
    buckets.feed(piece.data(), static_cast<std::size_t>(count));
    total += count;
    if (total >= expected) break;
  }
  return total;
}

// The peaks of the cached analysis WAV, read in pieces; none when it does not
// open as WAV or holds no sample.
std::optional<Peaks> cached_wav_peaks(const std::string& path) {
  if (!env_paths::is_regular_file(path)) return std::nullopt;
  SF_INFO info{};
  SoundFile file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || info.frames <= 0 || info.channels <= 0) {
    return std::nullopt;
  }
  const auto expected = static_cast<std::uint64_t>(info.frames) * static_cast<std::uint64_t>(info.channels);
  PeakBuckets buckets(expected);
  auto got = read_into(file.get(), expected, buckets);
  if (got == 0) return std::nullopt;
  if (got != expected) {
    // A file shorter than its header says: the buckets follow what was read.
    if (sf_seek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
    buckets = PeakBuckets(got);
    got = read_into(file.get(), got, buckets);
  }
  return Peaks{buckets.finish(), got, std::max(info.samplerate, 1)};
}

Peaks decoded_peaks(const VisualContext& context) {
  const auto ffmpeg = media::ffmpeg_bin();
  std::optional<std::int64_t> known;
  if (context.asset.duration_ms && *context.asset.duration_ms > 0) known = context.asset.duration_ms;
  auto out = ffmpeg_output(ffmpeg,
                           {"-v", "error", "-i", media::file_arg(context.asset.path), "-vn", "-ac", "1", "-ar",
                            std::to_string(kDecodeRate), "-f", "s16le", "-"},
                           media::decode_deadline(known));
  if (!out.success() || out.out.size() < 2) throw Error("no audio for " + context.asset.id);
  const std::size_t n = out.out.size() / 2;
  PeakBuckets buckets(n);
  std::vector<std::int16_t> piece;
  piece.reserve(kReadPiece);
  const auto* bytes = reinterpret_cast<const unsigned char*>(out.out.data());
  for (std::size_t i = 0; i < n; ++i) {
    piece.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8))));
    if (piece.size() == kReadPiece) {
      buckets.feed(piece.data(), piece.size());
      piece.clear();
    }
  }
  buckets.feed(piece.data(), piece.size());
  return Peaks{buckets.finish(), n, kDecodeRate};
}

struct Speakers {
  std::vector<SpeakerTurn> turns;
  std::vector<std::string> ids;
};

Speakers speaker_turns(db::Connection& conn, std::string_view asset_id) {
  Speakers speakers;
  try {
    auto stmt = conn.prepare(
        "SELECT start_ms, end_ms, speaker_id FROM segments WHERE asset_id = ?1 AND speaker_id IS NOT NULL AND "
        "speaker_id <> '' ORDER BY start_ms");
    stmt.bind(1, asset_id);
    while (stmt.step()) {
      if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_INTEGER ||
          sqlite3_column_type(stmt.handle(), 1) != SQLITE_INTEGER ||
          sqlite3_column_type(stmt.handle(), 2) != SQLITE_TEXT) {
        continue;  // a row that does not read is skipped
      }
      auto id = stmt.column_text(2);
      auto found = std::find(speakers.ids.begin(), speakers.ids.end(), id);
      auto index = static_cast<std::size_t>(found - speakers.ids.begin());
      if (found == speakers.ids.end()) speakers.ids.push_back(std::move(id));
      speakers.turns.push_back({stmt.column_int64(0), stmt.column_int64(1), index});
    }
  } catch (const Error&) {
    return {};  // without turns the waveform is drawn in one lane
  }
  return speakers;
}

void write_file_in_place(const std::string& target, const std::string& text) {
  const auto temp = temp_path_beside(target);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw Error("write " + temp);
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw Error("rename " + temp + " to " + target + ": " + ec.message());
  }
}

}  // namespace

PeakBuckets::PeakBuckets(std::uint64_t total_samples) : total_(total_samples), raw_(kWaveBuckets, 0) {
  bucket_end_ = std::max<std::uint64_t>(1, total_ * 1 / kWaveBuckets);
}

void PeakBuckets::feed(const std::int16_t* samples, std::size_t count) {
  if (total_ < kWaveBuckets) {
    // Short sounds: a sample can count in several buckets, so keep them all.
    few_.insert(few_.end(), samples, samples + count);
    seen_ += count;
    return;
  }
  // With at least one sample per bucket the buckets split the samples exactly.
  // Each bucket's share of the piece is one run, scanned without a bound check
  // per sample (an hour of sound is 57.6 million samples).
  while (count > 0) {
    while (seen_ >= bucket_end_ && bucket_ + 1 < kWaveBuckets) {
      ++bucket_;
      bucket_end_ = total_ * (bucket_ + 1) / kWaveBuckets;
    }
    std::size_t take = count;
    if (bucket_ + 1 < kWaveBuckets) take = static_cast<std::size_t>(std::min<std::uint64_t>(count, bucket_end_ - seen_));
    raw_[bucket_] = std::max(raw_[bucket_], run_peak(samples, take));
    samples += take;
    count -= take;
    seen_ += take;
  }
}

std::vector<int> PeakBuckets::finish() const {
  std::vector<std::uint32_t> raw = raw_;
  if (total_ < kWaveBuckets) {
    const std::uint64_t n = few_.size();
    for (std::size_t j = 0; j < kWaveBuckets && n > 0; ++j) {
      auto start = n * j / kWaveBuckets;
      auto end = std::min<std::uint64_t>(std::max<std::uint64_t>(start + 1, n * (j + 1) / kWaveBuckets), n);
      for (auto i = start; i < end; ++i) raw[j] = std::max(raw[j], magnitude(few_[i]));
    }
  }
  const auto loudest = std::max<std::uint32_t>(1, *std::max_element(raw.begin(), raw.end()));
  std::vector<int> peaks;
  peaks.reserve(kWaveBuckets);
  for (auto value : raw) {
    auto scaled = std::round(static_cast<double>(value) / static_cast<double>(loudest) * 255.0);
    peaks.push_back(static_cast<int>(std::min(scaled, 255.0)));
  }
  return peaks;
}

std::string waveform_svg(const std::vector<int>& peaks, const std::vector<SpeakerTurn>& turns,
                         std::int64_t duration_ms) {
  // Key -1 is the lane of bars outside every turn; it comes first.
  std::map<long long, std::string> lanes;
  const double span = static_cast<double>(std::max<std::int64_t>(duration_ms, 0));
  for (std::size_t j = 0; j < peaks.size(); ++j) {
    const auto t = static_cast<std::int64_t>((static_cast<double>(j) + 0.5) / static_cast<double>(peaks.size()) * span);
    long long lane = -1;
    for (const auto& turn : turns) {
      if (turn.start_ms <= t && t < turn.end_ms) {
        lane = static_cast<long long>(turn.speaker_index);
        break;
      }
    }
    const double h = std::max(static_cast<double>(peaks[j]) / 255.0 * 48.0, 0.75);
    lanes[lane] += fmt::format("M{}.15 {:.1f}h0.7v{:.1f}h-0.7z", j, 50.0 - h, 2.0 * h);
  }
  auto svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {} 100" preserveAspectRatio="none" data-duration-ms="{}">)",
      peaks.size(), duration_ms);
  for (const auto& [lane, path] : lanes) {
    if (lane < 0) {
      svg += fmt::format(R"(<path class="wave" fill="#8c877d" d="{}"/>)", path);
    } else {
      svg += fmt::format(R"(<path class="spk spk-{0}" data-speaker-index="{0}" fill="#8c877d" d="{1}"/>)", lane, path);
    }
  }
  return svg + "</svg>";
}

std::pair<std::string, std::string> make_waveform(db::Connection& conn, VisualContext& context) {
  const auto svg_path = util::join_path(context.folder, "wave.svg");
  const auto json_path = util::join_path(context.folder, "wave.json");
  if (env_paths::is_regular_file(svg_path) && env_paths::is_regular_file(json_path)) return {svg_path, json_path};
  const auto& kind = context.asset.kind;
  if (kind != "audio" && kind != "video") throw Error("no waveform for kind " + kind);

  auto peaks = cached_wav_peaks(env_paths::cache_wav_path(context.data_dir, context.asset.id));
  if (!peaks) peaks = decoded_peaks(context);
  std::int64_t duration = 0;
  if (context.asset.duration_ms && *context.asset.duration_ms > 0) {
    duration = *context.asset.duration_ms;
  } else if (peaks->rate > 0) {
    duration = static_cast<std::int64_t>(peaks->samples * 1000 / static_cast<std::uint64_t>(peaks->rate));
  }
  auto speakers = speaker_turns(conn, context.asset.id);

  nlohmann::json segments = nlohmann::json::array();
  for (const auto& turn : speakers.turns) {
    segments.push_back({{"startMs", turn.start_ms}, {"endMs", turn.end_ms}, {"speakerIndex", turn.speaker_index}});
  }
  const nlohmann::json wave = {{"buckets", kWaveBuckets},
                               {"durationMs", duration},
                               {"peaks", peaks->peaks},
                               {"segments", std::move(segments)},
                               {"speakers", speakers.ids}};
  write_file_in_place(svg_path, waveform_svg(peaks->peaks, speakers.turns, duration));
  write_file_in_place(json_path, wave.dump());
  return {svg_path, json_path};
}

}  // namespace orvix::visual
