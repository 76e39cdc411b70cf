// Translation of texts and of an asset's transcript through the language
// model, with a quality check, stricter retries and a small glossary.
#include <algorithm>
#include <array>
#include <utility>

#include "db/sqlite.hpp"
#include "db/tags_notes.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "log.hpp"
#include "summary.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::summary {
namespace {

constexpr std::size_t kTranslateBatchSize = 3;
constexpr std::uint32_t kTranslateBatchTokens = 768;
constexpr std::uint32_t kRetryTokens = 256;

// (Chinese, English), tried in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kGlossary = {{
    {"不要问你的国家能为你做什么", "ask not what your country can do for you"},
    {"国家", "country"},
    {"自由", "freedom"},
    {"会议", "meeting"},
    {"说话人", "speaker"},
}};

bool code_point_in_range(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lets translation_score see a copied text even when only its spacing changed: "a b" and "ab" come
// out equal.
std::string without_white_space(std::string_view text) {
  std::string out;
  for (const auto& c : util::Utf8Chars(text)) {
    if (!util::is_white_space(c.value)) out += text.substr(c.offset, c.size);
  }
  return out;
}

bool has_letter(std::string_view text) {
  for (const auto& c : util::Utf8Chars(text)) {
    if (util::is_alphabetic(c.value)) return true;
  }
  return false;
}

// Judges by the share of letters in the expected script. For Chinese, 10 letters with 2 ideographs
// fail (10 > 8) and with 3 pass; for Japanese, 20 letters need at least 2 kana; for Korean, 10
// letters need at least 5 hangul. For other keys a single ideograph, kana or hangul character
// fails.
bool wrong_script(std::string_view translation, std::string_view key) {
  std::size_t letters = 0, ideographs = 0, kana = 0, hangul = 0;
  for (const auto& c : util::Utf8Chars(translation)) {
    if (util::is_alphabetic(c.value)) ++letters;
    if (code_point_in_range(c.value, 0x4E00, 0x9FFF)) ++ideographs;
    if (code_point_in_range(c.value, 0x3040, 0x30FF)) ++kana;
    if (code_point_in_range(c.value, 0xAC00, 0xD7AF)) ++hangul;
  }
  // A text of figures or punctuation alone has no script to be wrong in.
  if (letters == 0) return false;
  if (key.size() >= 2 && key.starts_with("zh")) return letters > 4 * ideographs;
  if (key == "ja") return 10 * kana < letters;
  if (key == "ko") return letters > 2 * hangul;
  return ideographs + kana + hangul > 0;
}

// The next character after `offset` that is not white space is one of the
// Chinese counting words that make a figure something else (万, 亿, 月).
bool counted_word_follows(std::string_view text, std::size_t offset) {
  // White space is skipped first, so "10 万" is treated like "10万". Such a figure is usually
  // written with other digits in another language, which is why source_numbers leaves it out.
  while (offset < text.size()) {
    const auto c = util::utf8_char_at(text, offset);
    if (!util::is_white_space(c.value)) return c.value == U'万' || c.value == U'亿' || c.value == U'月';
    offset = c.end();
  }
  return false;
}

// The source's numbers that a translation must keep: runs of digits (a "."
// followed by a digit continues one) of two characters or more.
std::vector<std::string> source_numbers(std::string_view text) {
  std::vector<std::string> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // The "." needs a digit after it: "3.5" is one number, while "12." at the end of a sentence
    // gives "12".
    while (i < text.size() && (is_digit(text[i]) || (text[i] == '.' && i + 1 < text.size() && is_digit(text[i + 1]))))
      ++i;
    // Length is counted in characters, so a lone "5" is dropped but "3.5" is kept. `i` already
    // stands after the run, where the counting word would be.
    if (i - start >= 2 && !counted_word_follows(text, i)) numbers.emplace_back(text.substr(start, i - start));
  }
  return numbers;
}

// Turns "20.0" into "20" and leaves "3.50" alone, so that a translation may drop an empty decimal.
std::string without_zero_decimals(std::string number) {
  while (number.size() >= 2 && number.ends_with(".0")) number.resize(number.size() - 2);
  return number;
}

// Each source number must turn up among the translation's figures, as written or without its ".0".
// Order, repetition and extra figures in the translation do not matter, and a source without such
// numbers passes.
bool keeps_numbers(std::string_view translation, std::string_view source) {
  const auto found = figures_in(translation);
  auto present = [&](const std::string& n) { return std::find(found.begin(), found.end(), n) != found.end(); };
  for (const auto& number : source_numbers(source)) {
    if (!present(number) && !present(without_zero_decimals(number))) return false;
  }
  return true;
}

// The answer of a single-text retry, trimmed of white space and then of
// double quotes at both ends.
std::string unquoted(std::string_view answer) {
  answer = util::trim(answer);
  while (!answer.empty() && answer.front() == '"') answer.remove_prefix(1);
  while (!answer.empty() && answer.back() == '"') answer.remove_suffix(1);
  return std::string(answer);
}

// The best answer so far with its translation_score. The default, no text and 0, loses to any
// answer that scores 1 or more.
struct Scored {
  std::optional<std::string> text;
  int score = 0;
};

// Asks for one text again with each stricter prompt while the result scores 2
// or less; an answer is kept only when it scores higher.
void retry_weak(const std::string& data_dir, Scored& result, std::string_view source, std::string_view key,
                const std::string& base, const std::string& name) {
  const std::array<std::string, 2> prompts = {
      base + " Output only the " + name + " translation.",
      base + " Rewrite the whole sentence in " + name + "; never copy the input text. Output only the translation.",
  };
  const std::string user = "Translate into " + name + ": " + std::string(util::trim(source));
  for (const auto& system : prompts) {
    // Checked before each call, so a text that already scores 3 costs no further model run.
    if (result.score > 2) break;
    std::string answer;
    try {
      answer = unquoted(llm_gguf::generate(data_dir, system, user, kRetryTokens));
    } catch (const std::exception&) {
      log::debug(kLogTarget, "translation retry failed: {}", current_error().chained());
      // A failed call uses up its prompt only; the next, stricter one is still tried.
      continue;
    }
    if (answer.empty()) continue;
    const int score = translation_score(answer, source, key);
    // Strictly greater, so on a tie the earlier answer stays, and a copy of the source, scoring 0,
    // never gets in.
    if (score > result.score) result = {std::move(answer), score};
  }
}

}  // namespace

// Normalises a target before it is compared: " ZH-CN " becomes "zh-cn", which the "zh" prefix
// tests then match.
std::string language_key(std::string_view target) { return util::to_lower_ascii(util::trim(target)); }

// Takes the bare name out of the sentence that output_language_name builds: "Write the output in
// French." would give "French". A sentence with another beginning is kept whole apart from its
// final full stops.
std::string language_name(std::string_view key) {
  std::string sentence = output_language_name("", std::string(key));
  std::string_view name = sentence;
  constexpr std::string_view kLead = "Write the output in ";
  if (name.starts_with(kLead)) name.remove_prefix(kLead.size());
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

// Runs the checks from worst to mildest and lets the first failure decide: 0 for a copy of the
// source, 1 for the wrong script, 2 for a lost number, 3 when all pass. A source without letters,
// such as "2024", may stay as it is, so it is not counted as a copy.
int translation_score(std::string_view translation, std::string_view source, std::string_view key) {
  if (without_white_space(translation) == without_white_space(source) && has_letter(source)) return 0;
  if (wrong_script(translation, key)) return 1;
  if (!keeps_numbers(translation, source)) return 2;
  return 3;
}

// Last resort without the model: replaces the first occurrence of the first glossary entry that
// matches and leaves the rest untranslated. To English, "会议开始" becomes "meeting开始"; with no match,
// the original text comes back behind a language mark.
std::string glossary_translate(std::string_view text, std::string_view code) {
  if (code == "zh") {
    // The glossary's English side is lower case, so the text is lowered for the search, and a
    // match returns that lowered text: "Freedom now" becomes "自由 now".
    std::string lower = util::to_lower_unicode(text);
    for (const auto& [chinese, english] : kGlossary) {
      if (auto at = lower.find(english); at != std::string::npos) return lower.replace(at, english.size(), chinese);
    }
    return "[zh] " + std::string(text);
  }
  std::string out(text);
  // Order matters: the long sentence contains "国家", so it has to be tried before that shorter
  // entry.
  for (const auto& [chinese, english] : kGlossary) {
    if (auto at = out.find(chinese); at != std::string::npos) return out.replace(at, chinese.size(), english);
  }
  return "[en] " + std::string(text);
}

// Sends all texts through the batch call, retries weak items one by one and falls back to the
// glossary. The result holds exactly one item per input text in input order, which translate_asset
// relies on when it pairs items with transcript lines.
Translations translate_texts(const std::string& data_dir, const std::vector<std::string>& texts, std::string_view key) {
  const std::string name = language_name(key);
  // Used for the glossary alone, which knows two directions: a key such as "ja" falls back to the
  // English one, though the model is asked for the language in `name`.
  const std::string code = key.size() >= 2 && key.starts_with("zh") ? "zh" : "en";
  const std::string base =
      "You translate Chinese, English and other languages into " + name + ". Keep names, figures and units.";
  const std::string instruction = base + " The user sends a JSON array of strings. Reply with only a JSON array of the " +
                                  name + " translations, same length and order.";
  Translations out;
  auto batch = llm_json_batch(data_dir, instruction, texts, kTranslateBatchSize, kTranslateBatchTokens);
  // Tells whether the batch call gave a result at all; single items may still come from the
  // glossary when this is true.
  out.gguf = batch.has_value();
  out.items.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Scored result;
    // The batch may be shorter than the input or lack single items. Such a text keeps the default
    // score of 0 and goes on to the retries.
    if (batch && i < batch->size() && (*batch)[i]) {
      result = {(*batch)[i], translation_score(*(*batch)[i], texts[i], key)};
    }
    // Without a batch result no retries are made, and every text goes straight to the glossary.
    if (batch) retry_weak(data_dir, result, texts[i], key, base, name);
    // A weak answer with score 1 or 2 is still preferred to the glossary; a copy or a missing
    // answer is not.
    out.items.push_back(result.score > 0 && result.text ? std::move(*result.text) : glossary_translate(texts[i], code));
  }
  return out;
}

// Translates the transcript line by line and returns it twice: as items with time and speaker, and
// as `content`, the same translations joined by line breaks. The reply carries the normalised key,
// which handle_translate also stores it under.
nlohmann::json translate_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                               std::string_view target) {
  const std::string key = language_key(target);
  const auto lines = transcript_lines(conn, asset_id);
  std::vector<std::string> sources;
  sources.reserve(lines.size());
  for (const auto& line : lines) sources.push_back(line.text);
  auto translations = translate_texts(data_dir, sources, key);
  nlohmann::json items = nlohmann::json::array();
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) content += '\n';
    content += translations.items[i];
    items.push_back({{"startMs", lines[i].start_ms},
                     {"speaker", lines[i].label ? nlohmann::json(*lines[i].label) : nlohmann::json(nullptr)},
                     {"source", lines[i].text},
                     {"translated", translations.items[i]}});
  }
  return {{"assetId", asset_id},
          {"target", key},
          {"items", std::move(items)},
          {"content", std::move(content)},
          {"engine", translations.gguf ? "gguf-translate-v2" : "local-glossary-v1"},
          {"gguf", translations.gguf}};
}

nlohmann::json handle_translate(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  auto reply = translate_asset(call.conn, call.data_dir, asset_id, call.text_or("target", "zh"));
  // Glossary results are returned but not stored, so they never replace a stored model
  // translation.
  if (reply["gguf"].get<bool>()) {
    try {
      // A failed save is only logged; the caller still gets the finished translation.
      db::save_translation(call.conn, asset_id, reply["target"].get<std::string>(), reply);
    } catch (const std::exception&) {
      log::warn(kLogTarget, "translation of {} not stored: {}", asset_id, current_error().chained());
    }
  }
  return reply;
}

nlohmann::json handle_translate_text(rpc::Call& call) {
  const auto& given = call.param("texts");
  if (!given.is_array()) throw Error("texts required");
  std::vector<std::string> texts;
  texts.reserve(given.size());
  // An element that is not a string becomes an empty text instead of being skipped, so the reply's
  // items keep the positions of the request.
  for (const auto& element : given) texts.push_back(element.is_string() ? element.get<std::string>() : std::string());
  const std::string key = language_key(call.text_or("target", "en"));
  auto translations = translate_texts(call.data_dir, texts, key);
  return {{"target", key}, {"items", std::move(translations.items)}, {"gguf", translations.gguf}};
}

}  // namespace orvix::summary
