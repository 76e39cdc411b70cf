// Levelled audio: quiet speakers raised towards the loud ones before a
// recogniser that drops soft speech hears the file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "asr_onnx/common.hpp"
#include "env_paths.hpp"
#include "util.hpp"
#include "vad.hpp"

namespace orvix::vad {
namespace {

constexpr std::uint64_t kSamplesPerMs = 16;
constexpr std::uint64_t kLevelWindow = 320;  // 20 ms
constexpr float kRaiseFromDb = 15.0f;
constexpr float kMaxRaiseDb = 30.0f;

// A region as sample positions already cut to the buffer, at least one level window long when it
// comes from measure.
struct RegionLevel {
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // exclusive
  float db = 0.0f;
};

// Negative times become 0 and late ones n, so a segment padded past the end still gives valid
// positions. 1000 ms is sample 16000.
std::uint64_t sample_at(std::int64_t ms, std::uint64_t n) {
  return std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) * kSamplesPerMs, n);
}

// The 90th-percentile mean square of the region's whole 20 ms windows in dB;
// none for a region without one.
std::optional<RegionLevel> measure(std::span<const float> samples, const SpeechSegment& region) {
  const std::uint64_t n = samples.size();
  RegionLevel level{sample_at(region.start_ms, n), sample_at(region.end_ms, n), 0.0f};
  // The positions are unsigned, so a reversed region would turn the subtraction below into a huge
  // length.
  if (level.end < level.first) return std::nullopt;
  const std::uint64_t windows = (level.end - level.first) / kLevelWindow;
  if (windows == 0) return std::nullopt;
  std::vector<float> mean_squares;
  mean_squares.reserve(windows);
  for (std::uint64_t w = 0; w < windows; ++w) {
    float sum = 0.0f;
    const float* window = samples.data() + level.first + w * kLevelWindow;
    for (std::uint64_t i = 0; i < kLevelWindow; ++i) sum += window[i] * window[i];
    mean_squares.push_back(sum / static_cast<float>(kLevelWindow));
  }
  std::sort(mean_squares.begin(), mean_squares.end());
  // The index stays below the count: 1 window gives 0, 10 give 9, 20 give 18. A high percentile
  // lets pauses inside the region weigh little.
  const float p90 = mean_squares[static_cast<std::size_t>(9 * windows / 10)];
  // The floor keeps digital silence away from the logarithm of zero and puts it at -120 dB.
  level.db = 10.0f * std::log10(std::max(p90, 1e-12f));
  return level;
}

// The level of the region that carries the running length, loudest first,
// past a quarter of all speech.
std::optional<float> reference_level(const std::vector<RegionLevel>& levels) {
  std::vector<std::pair<float, std::int64_t>> ranked;
  std::int64_t total = 0;
  for (const auto& level : levels) {
    auto length = static_cast<std::int64_t>(level.end - level.first);
    ranked.emplace_back(level.db, length);
    total += length;
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // Loudest first, in a total order on floats (as their ordered bit patterns).
    auto key = [](float v) {
      std::int32_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      // For a negative float the lower 31 bits are flipped, so -20 dB ranks above -30 dB when
      // compared as integers. Even a NaN gets a fixed place, which std::sort needs for a
      // consistent order.
      return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    };
    return key(a.first) > key(b.first);
  });
  std::int64_t running = 0;
  for (const auto& [db, length] : ranked) {
    running += length;
    // With 2 s at -20 dB, 4 s at -25 and 10 s at -50, a quarter of the speech is 4 s. The running
    // length is 2 s, then 6 s, so -25 dB is the reference and a short loud burst does not set it.
    // The -50 dB region lies 25 dB below and is raised by that much.
    if (running > total / 4) return db;
  }
  return std::nullopt;
}

void raise(std::span<float> samples, const RegionLevel& level, float diff_db) {
  // The factor less one, so that a ramp of 0 leaves a sample as it is. For 20 dB this is 9, and
  // halfway up the ramp the factor is 1 + 0.5 x 9 = 5.5.
  const float gain = std::pow(10.0f, std::min(diff_db, kMaxRaiseDb) / 20.0f) - 1.0f;
  const auto window = static_cast<float>(kLevelWindow);
  for (std::uint64_t i = level.first; i < level.end; ++i) {
    // The smaller of the distances to both ends rules, so a region under 40 ms never reaches the
    // full gain.
    const float ramp = std::min({static_cast<float>(i - level.first) / window,
                                 static_cast<float>(level.end - 1 - i) / window, 1.0f});
    samples[i] = std::clamp((1.0f + ramp * gain) * samples[i], -1.0f, 1.0f);
  }
}

// WAV fields are little-endian, so the low byte goes first whatever the machine's own order.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

bool raise_quiet_regions(std::span<float> samples, const std::vector<SpeechSegment>& regions) {
  std::vector<RegionLevel> levels;
  for (const auto& region : regions) {
    // All regions are measured before one is changed, so the reference comes from untouched
    // samples. Regions shorter than a window are neither counted nor raised.
    if (auto level = measure(samples, region)) levels.push_back(*level);
  }
  auto reference = reference_level(levels);
  if (!reference) return false;
  bool changed = false;
  for (const auto& level : levels) {
    const float diff = *reference - level.db;
    if (diff < kRaiseFromDb) continue;
    changed = true;
    if (level.first < level.end) raise(samples, level, diff);
  }
  return changed;
}

std::string wav_16k_pcm16(std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the data.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // mono
  put_u32(out, 16000);  // samples per second
  put_u32(out, 32000);  // bytes per second
  put_u16(out, 2);      // block align
  put_u16(out, 16);     // bits per sample
  out += "data";
  put_u32(out, data_bytes);
  for (float sample : samples) {
    const double scaled = std::clamp(static_cast<double>(sample) * 32767.0, -32768.0, 32767.0);
    // The conversion drops the fraction: 0.5 scales to 16383.5 and is stored as 16383.
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return out;
}

std::optional<std::string> raise_regions(const std::string& path) {
  if (env_paths::setting_is_off("ORVIX_AUTO_GAIN")) return std::nullopt;
  // Returns only times, so the samples are read separately below and raised in that copy; the
  // source file is not written to.
  auto activity = speech_segments(path);
  auto wav = asr_onnx::read_wav_mono(path);
  if (wav.sample_rate != 16000) return std::nullopt;
  if (!raise_quiet_regions(wav.samples, activity.segments)) return std::nullopt;
  // Replaces only the last extension: "talk.wav" becomes "talk.level.wav".
  auto levelled = std::filesystem::path(path).replace_extension("level.wav").string();
  util::write_file_in_place(levelled, wav_16k_pcm16(wav.samples));
  return levelled;
}

}  // namespace orvix::vad
