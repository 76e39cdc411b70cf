// Language decisions over the SenseVoice pass of a file, and the short
// SenseVoice probe with which the router picks a route for a whole file.
#include <algorithm>

#include <fmt/format.h>

#include "asr_onnx.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "util/unicode.hpp"

namespace orvix::asr_onnx {
namespace {

// Window tags are weighed by their length in samples to find a file's dominant language, which in
// turn corrects doubtful tags of single windows. In the driver's path, retagging changes the
// records first, then resolve_language gives each window its route from the job language, the
// dominant language, the tag and the text. The probe applies the same weighing to a few chunks
// spread over a file, without routing windows. Thresholds on text count characters, not bytes.
constexpr std::int64_t kUnsupportedMinSamples = 320000;  // 20 s
constexpr std::int64_t kProbeChunk = 240000;              // 15 s

bool is_cjk_ideograph(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }
bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
bool is_hangul(char32_t c) { return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xAC00 && c <= 0xD7AF); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <typename Pred>
std::size_t count_chars(std::string_view text, Pred&& pred) {
  auto chars = util::to_utf32(text);
  return static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), pred));
}

std::size_t non_blank_chars(std::string_view text) {
  return count_chars(text, [](char32_t c) { return !util::is_white_space(c); });
}
std::size_t cjk_ideographs(std::string_view text) { return count_chars(text, is_cjk_ideograph); }
bool has_kana_or_hangul(std::string_view text) {
  return count_chars(text, [](char32_t c) { return is_kana(c) || is_hangul(c); }) > 0;
}
// Counts letters and digits only, so an empty text or one of mere punctuation is short too.
bool is_short_text(std::string_view text) { return count_chars(text, util::is_alphanumeric) < 5; }

// Maximal runs of ASCII letters at least two long.
std::size_t latin_words(std::string_view text) {
  std::size_t words = 0;
  std::size_t run = 0;
  for (char c : text) {
    if (is_ascii_letter(static_cast<unsigned char>(c))) {
      ++run;
      continue;
    }
    if (run >= 2) ++words;
    run = 0;
  }
  // Counts a run that reaches the end of the text, which the loop has not closed.
  return run >= 2 ? words + 1 : words;
}

std::optional<std::string> dominant_by_tag(const std::vector<std::pair<std::int64_t, std::string>>& tagged) {
  std::int64_t zh = 0;
  std::int64_t en = 0;
  for (const auto& [length, tag] : tagged) {
    if (tag == "zh") zh += length;
    if (tag == "en") en += length;
  }
  return dominant_of(zh, en);
}

}  // namespace

LanguageFlags LanguageFlags::read() {
  LanguageFlags flags;
  auto mixed_en = config::setting_or_env("ORVIX_ASR_MIXED_EN");
  // The defaults differ: an unset ORVIX_ASR_MIXED_EN turns its flag on, while ORVIX_ASR_MIXED_ZH
  // must be set to "sv".
  flags.mixed_en_sv = !mixed_en || *mixed_en == "sv";
  flags.mixed_zh_sv = config::setting_or_env("ORVIX_ASR_MIXED_ZH") == "sv";
  flags.reroute = !env_paths::setting_is_off("ORVIX_ASR_REROUTE");
  return flags;
}

// Returns the verdict and the share of speech recognised with low probability. With 400000 samples
// counted and 260000 of them low, the share is 0.65 and the verdict true. Under 20 s of counted
// speech it is false with share 0.
std::pair<bool, float> language_unsupported(const std::vector<WindowRecord>& records) {
  std::int64_t total = 0;
  std::int64_t low = 0;
  for (const auto& record : records) {
    // Windows with almost no text count neither as low nor towards the total.
    if (non_blank_chars(record.sv.text) < 4) continue;
    total += record.length();
    if (record.sv.prob < 0.7f) low += record.length();
  }
  if (total < kUnsupportedMinSamples) return {false, 0.0f};
  const float share = static_cast<float>(low) / static_cast<float>(total);
  return {share > 0.6f, share};
}

// One language needs nine tenths of the Chinese and English total: 90 against 10 gives "zh", 85
// against 15 gives none. Integer products keep the limit exact.
std::optional<std::string> dominant_of(std::int64_t zh, std::int64_t en) {
  if (zh == 0 && en == 0) return std::nullopt;
  if (10 * zh >= 9 * (zh + en)) return "zh";
  if (10 * en >= 9 * (zh + en)) return "en";
  return std::nullopt;
}

// Tags other than "zh" and "en" carry no weight, so a mostly Japanese file with a little Chinese
// still yields "zh".
std::optional<std::string> dominant_language(const std::vector<WindowRecord>& records) {
  std::vector<std::pair<std::int64_t, std::string>> tagged;
  for (const auto& record : records) tagged.emplace_back(record.length(), record.sv.language);
  return dominant_by_tag(tagged);
}

void retag_stray_english(std::vector<WindowRecord>& records, const std::optional<std::string>& dominant,
                         const LanguageFlags& flags) {
  if (!flags.reroute || dominant != "zh") return;
  for (auto& record : records) {
    const auto& text = record.sv.text;
    if (record.sv.language != "en") continue;
    // Stray means shorter than 2 s or fewer than three Latin words.
    const bool stray = record.length() < 32000 || latin_words(text) < 3;
    // With mixed_en_sv on, a text with two or more ideographs keeps its "en" tag, so that
    // resolve_language can send it to "other".
    const bool not_mixed = !flags.mixed_en_sv || text.empty() || cjk_ideographs(text) < 2;
    if (stray && not_mixed) record.sv.language = "zh";
  }
}

std::string resolve_language(const std::optional<std::string>& job_language, const std::optional<std::string>& dominant,
                             const std::string& tag, const std::string& text, const LanguageFlags& flags) {
  // A named job language overrides tag and text. "auto" matches neither prefix and becomes
  // "other", which keeps SenseVoice's text.
  if (job_language) {
    const auto& lang = *job_language;
    if (lang.starts_with("zh") || lang == "chinese") return "zh";
    if (lang.starts_with("en") || lang == "english") return "en";
    return "other";
  }
  // The dominant-language corrections come before the mixed-text checks, and a short text keeps
  // its own "zh" or "en" tag.
  if (dominant == "en" && flags.reroute && tag != "zh" && tag != "en" && is_short_text(text)) return "en";
  if (dominant == "zh" && flags.reroute && (tag == "ja" || tag == "ko") && has_kana_or_hangul(text)) return "zh";
  if (tag == "en" && flags.mixed_en_sv && cjk_ideographs(text) >= 2) return "other";
  if (tag == "zh" && flags.mixed_zh_sv && latin_words(text) >= 2) return "other";
  // A tag such as "ja" matches neither dedicated recogniser in the driver, so SenseVoice's text is
  // used.
  return tag;
}

// Spreads the chunks evenly, the last one ending at n. For n = 500000 and max_chunks = 3 the
// starts are 0, 130000 and 260000. Chunks may overlap, and audio under 1 s gives none.
std::vector<std::int64_t> probe_chunk_starts(std::int64_t n, std::size_t max_chunks) {
  if (n < 16000 || max_chunks == 0) return {};
  const auto chunks = static_cast<std::size_t>((n + kProbeChunk - 1) / kProbeChunk);
  const std::size_t k = std::min(max_chunks, chunks);
  // Returns early because the spacing below divides by k - 1.
  if (k == 1) return {0};
  std::vector<std::int64_t> starts;
  const std::int64_t span = n - std::min(n, kProbeChunk);
  for (std::size_t j = 0; j < k; ++j) starts.push_back(static_cast<std::int64_t>(j) * span / static_cast<std::int64_t>(k - 1));
  return starts;
}

// Gives no language when the audio is too short to probe or when neither Chinese nor English
// dominates.
std::optional<std::string> language_probe(const std::string& data_dir, const std::string& wav_path,
                                          std::size_t max_chunks) {
  const auto samples = read_wav_16k(wav_path);
  const auto n = static_cast<std::int64_t>(samples.size());
  const auto starts = probe_chunk_starts(n, max_chunks);
  if (starts.empty()) return std::nullopt;
  auto tagged = with_models(data_dir, [&](ModelUse& use) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (auto start : starts) {
      // Shortens the chunk when the file is smaller than one, and the true length then serves as
      // its weight.
      const auto end = std::min(start + kProbeChunk, n);
      std::span<const float> chunk(samples.data() + start, static_cast<std::size_t>(end - start));
      out.emplace_back(end - start, use.sensevoice().run(chunk).language);
    }
    return out;
  });
  return dominant_by_tag(tagged);
}

}  // namespace orvix::asr_onnx
