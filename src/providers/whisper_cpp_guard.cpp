// whisper.cpp transcription with its guards: no run on silence, levelled
// audio, and repairs for output that repeats itself or lost its timing.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "asr_onnx.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "providers/whisper_cpp.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vad.hpp"

namespace orvix::providers::whisper_cpp {
namespace {

constexpr std::string_view kGuardLogTarget = "orvix_engine::whisper_cpp";
constexpr std::string_view kQ8Model = "models/whisper/ggml-large-v3-turbo-q8_0.bin";
// Longest repeating unit looked for, in tokens; a loop over a longer passage scores 0 unless a
// shorter unit also repeats inside it.
constexpr std::size_t kMaxPeriod = 40;
constexpr std::uint64_t kMinStretch = 24;
// Both floors hold together: a loop needs at least 24 tokens and at least five periods, so a
// single repeated word needs 24 tokens while a ten-token phrase needs 50.
constexpr std::uint64_t kMinRepeats = 5;
constexpr std::int64_t kMinDegenerateSpanMs = 20000;
constexpr std::int64_t kMinDegenerateMeanMs = 9000;
constexpr std::u32string_view kSentenceMarks = U".?!,\u3002\uff1f\uff01\uff0c\u3001";

bool is_cjk(char32_t c) { return c >= 0x3400 && c <= 0x9fff; }
bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// CJK characters one by one, and lower-cased words of letters and digits
// (apostrophes inside them dropped).
std::vector<std::u32string> repeat_tokens(std::string_view text) {
  std::vector<std::u32string> tokens;
  std::u32string word;
  auto flush = [&] {
    // std::exchange leaves the word empty, so flushing twice in a row, as between two CJK
    // characters, adds no empty token.
    if (!word.empty()) tokens.push_back(std::exchange(word, {}));
  };
  for (char32_t c : util::to_utf32(util::to_lower_unicode(text))) {
    if (is_cjk(c)) {
      flush();
      tokens.emplace_back(1, c);
    } else if (util::is_alphanumeric(c)) {
      // An apostrophe reaches neither this branch nor a flush, so "don't" and "dont" give the same
      // single token.
      word += c;
    } else if (!is_apostrophe(c)) {
      flush();
    }
  }
  flush();
  return tokens;
}

// Text with no characters counts as unpunctuated too, because none_of holds for an empty range.
bool unpunctuated(const std::string& text) {
  auto chars = util::to_utf32(text);
  return std::none_of(chars.begin(), chars.end(),
                      [](char32_t c) { return kSentenceMarks.find(c) != std::u32string_view::npos; });
}

// Deletes the levelled copy however the transcription ends.
class LevelledFile {
 public:
  explicit LevelledFile(std::optional<std::string> path) : path_(std::move(path)) {}
  ~LevelledFile() {
    if (path_) ::unlink(path_->c_str());
  }
  // A second owner would unlink the file while the first still hands out its path.
  LevelledFile(const LevelledFile&) = delete;
  LevelledFile& operator=(const LevelledFile&) = delete;
  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
};

// None means that the caller reads the original file: a failed levelling costs quality, not the
// transcription.
std::optional<std::string> levelled_copy(const std::string& wav_path) {
  try {
    return vad::raise_regions(wav_path);
  } catch (const Error& e) {
    log::warn(kGuardLogTarget, "quiet speech left as it is: {}", e.chained());
    return std::nullopt;
  }
}

bool silent(const std::string& wav_path) {
  try {
    return vad::speech_segments(wav_path).no_speech;
  } catch (const Error&) {
    return false;  // whisper decides on its own
  }
}

// A GPU run whose output lost its timing: the on-device route takes over when
// whisper was the first choice, else the q8_0 model on the GPU, else the CPU.
AsrResult repair_degenerate_gpu_output(const std::string& data_dir, const std::string& input,
                                       const std::string& model, bool primary) {
  if (primary && asr_onnx::english_onnx_ready(data_dir)) throw Error("whisper GPU output has no timestamps");
  const std::string q8 = util::canonical_or_same(util::join_path(data_dir, kQ8Model));
  // Both paths went through canonical_or_same before this comparison, so a link to the q8_0 file
  // is not taken for a different model and run again.
  if (q8 != model && env_paths::is_complete_file(q8)) {
    auto r2 = run_with_repeat_guard(data_dir, input, q8, true);
    // An empty result is accepted as well; only output that is degenerate again leads on to the
    // CPU.
    if (!r2 || !output_degenerate(r2->segments)) {
      log::warn(kGuardLogTarget, "whisper GPU output degenerate with {}; used q8", model);
      return r2;
    }
  }
  log::warn(kGuardLogTarget, "whisper GPU output degenerate; re-running on CPU");
  return run_with_repeat_guard(data_dir, input, model, false);
}

}  // namespace

// For each period p, d counts how many tokens in a row equal the token p places before, so p + d
// is the length of a stretch repeating with that period. The longest stretch that meets the floor
// is the score, and 0 means no loop. A word said 30 times gives d = 29 at p = 1 and a score of 30;
// said 20 times it stays under 24 and scores 0.
std::uint64_t repeat_score(std::string_view text) {
  const auto tokens = repeat_tokens(text);
  const std::size_t n = tokens.size();
  std::uint64_t best = 0;
  for (std::size_t p = 1; p <= kMaxPeriod && p < n; ++p) {
    const std::uint64_t needed = std::max<std::uint64_t>(kMinStretch, kMinRepeats * p);
    std::uint64_t d = 0;
    for (std::size_t i = p; i < n; ++i) {
      // One mismatch restarts the count. The stretch is then just p, below the 5p that is needed,
      // so it cannot score.
      d = tokens[i] == tokens[i - p] ? d + 1 : 0;
      const std::uint64_t stretch = p + d;
      if (stretch >= needed) best = std::max(best, stretch);
    }
  }
  return best;
}

// Three conditions must hold: a long span, a high mean length per segment and at least half the
// segments bare of punctuation. Three segments over 60 s have a mean of 20000 ms, and two bare
// ones suffice as 4 >= 3; ten segments over the same span have a mean of 6000 ms and pass as
// normal.
bool output_degenerate(const std::vector<AsrSegment>& segments) {
  // This also protects front(), back() and the division by the count below.
  if (segments.empty()) return false;
  const std::int64_t span = segments.back().end_ms - segments.front().start_ms;
  const auto count = static_cast<std::int64_t>(segments.size());
  const auto bare = std::count_if(segments.begin(), segments.end(),
                                  [](const AsrSegment& s) { return s.text.empty() || unpunctuated(s.text); });
  return span >= kMinDegenerateSpanMs && span / count > kMinDegenerateMeanMs && 2 * bare >= count;
}

AsrResult run_with_repeat_guard(const std::string& data_dir, const std::string& wav_path,
                                const std::string& model_path, bool gpu) {
  auto r1 = run_cli(data_dir, wav_path, model_path, gpu, true);
  if (!r1) return r1;
  const std::uint64_t s1 = repeat_score(r1->text);
  // Normal output ends here, so the second run is paid for only when a loop was found.
  if (s1 == 0) return r1;
  AsrResult r2;
  try {
    r2 = run_cli(data_dir, wav_path, model_path, gpu, false);
  } catch (const Error& e) {
    log::warn(kGuardLogTarget, "whisper rerun without previous text failed: {}", e.chained());
    return r1;
  }
  if (!r2) return r1;
  // The second run must cut the score to less than half: against 60, a score of 29 wins and 30
  // does not. Lost timing rules it out whatever its score.
  if (!output_degenerate(r2->segments) && 2 * repeat_score(r2->text) < s1) {
    log::warn(kGuardLogTarget, "whisper repeated itself; used the run without previous text");
    return r2;
  }
  return r1;
}

AsrResult transcribe_file(const std::string& data_dir, const std::string& wav_path, bool primary) {
  if (silent(wav_path)) {
    log::info(kGuardLogTarget, "no speech in the file; whisper not started");
    return std::nullopt;
  }
  // Declared here so that the copy outlives each run below, the repair runs included, and is
  // removed even when one of them throws.
  LevelledFile levelled(levelled_copy(wav_path));
  const std::string& input = levelled.path() ? *levelled.path() : wav_path;
  const std::string model = util::canonical_or_same(find_model(data_dir));
  const bool gpu = gpu_usable();
  auto r = run_with_repeat_guard(data_dir, input, model, gpu);
  // Only GPU output is checked for lost timing; a CPU result is returned as it is.
  if (gpu && r && output_degenerate(r->segments)) return repair_degenerate_gpu_output(data_dir, input, model, primary);
  return r;
}

}  // namespace orvix::providers::whisper_cpp
