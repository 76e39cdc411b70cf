/*
 * Builds the quotable text around a hit from the segments stored for its asset. `hit_context_text`
 * turns the hit into a time span, reads the speech and the OCR text overlapping the widened span,
 * joins them and cuts the result around the snippet. Speech is required to be readable, whereas a
 * failure on the OCR side only leaves that part out. All lengths and cuts are counted in
 * characters rather than bytes, so a multi-byte character is not split.
 */
#include "search/hit_text.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util.hpp"
#include "util/number.hpp"
#include "util/unicode.hpp"

namespace orvix::search {
namespace {

// The left join keeps segments without a speaker row, and COALESCE then falls back to the raw
// speaker id. The time test selects any overlap, not just segments lying wholly inside; one that
// ends exactly at ?2 or starts exactly at ?3 is left out.
constexpr std::string_view kSpeechSql =
    "SELECT s.text, COALESCE(sp.label, s.speaker_id) FROM segments s LEFT JOIN asset_speakers sp ON sp.id = "
    "s.speaker_id AND sp.asset_id = s.asset_id WHERE s.asset_id = ?1 AND s.kind IN ('utterance', 'speech') AND "
    "s.end_ms > ?2 AND s.start_ms < ?3 ORDER BY s.start_ms";
constexpr std::string_view kOnScreenSql =
    "SELECT text FROM segments WHERE asset_id = ?1 AND kind = 'ocr' AND end_ms > ?2 AND start_ms < ?3 ORDER BY "
    "start_ms";

// Holds a reference to the id inside the hit, so a span must not outlive the hit it was made from.
struct Span {
  const std::string& asset_id;
  std::int64_t start_ms;
  std::int64_t end_ms;
};

// "label: text" per segment with a non-empty trimmed text; throws when the
// statement fails.
std::vector<std::string> speech_lines(db::Connection& conn, const Span& span, std::int64_t window_ms) {
  auto stmt = conn.prepare(kSpeechSql);
  // Saturating arithmetic keeps extreme times from overflowing a signed integer. A hit at
  // 10000..12000 with a window of 8000 reads 2000..20000.
  stmt.bind_all(span.asset_id, util::saturating_sub(span.start_ms, window_ms),
                util::saturating_add(span.end_ms, window_ms));
  std::vector<std::string> lines;
  while (stmt.step()) {
    auto stored = stmt.column_optional_text(0).value_or("");
    auto text = util::trim(stored);
    if (text.empty()) continue;
    auto label = stmt.column_optional_text(1).value_or("");
    lines.push_back(label.empty() ? std::string(text) : label + ": " + std::string(text));
  }
  return lines;
}

// Counts characters after decoding, so an accented letter counts once although it takes several
// bytes.
std::size_t letter_count(std::string_view text) {
  auto chars = util::to_utf32(text);
  return static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), util::is_alphabetic));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The OCR texts with more than 3 letters, each kept once: a text inside a
// kept one is dropped, and a longer text replaces the kept ones it holds.
std::vector<std::string> distinct_screen_texts(db::Connection& conn, const Span& span) {
  auto stmt = conn.prepare(kOnScreenSql);
  stmt.bind_all(span.asset_id, util::saturating_sub(span.start_ms, kOnScreenWindowMs),
                util::saturating_add(span.end_ms, kOnScreenWindowMs));
  std::vector<std::string> taken;
  while (stmt.step()) {
    auto text = stmt.column_optional_text(0).value_or("");
    // Drops texts made mostly of digits or signs: "12:30 PM" has two letters and is skipped.
    if (letter_count(text) <= 3) continue;
    // An identical text also counts as contained, so a caption that stays on screen over several
    // segments appears once.
    if (std::any_of(taken.begin(), taken.end(), [&](const std::string& kept) { return contains(kept, text); })) {
      continue;
    }
    // Runs only when no kept text holds the new one, so erasing here cannot lose anything that the
    // new text does not include.
    std::erase_if(taken, [&](const std::string& kept) { return contains(text, kept); });
    taken.push_back(std::move(text));
  }
  return taken;
}

std::string on_screen_text(db::Connection& conn, const Span& span) {
  std::vector<std::string> texts;
  try {
    texts = distinct_screen_texts(conn, span);
  } catch (const Error&) {
    // An empty result is the same as having no on-screen text.
    return {};  // the speech alone still makes an excerpt
  }
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += " / ";
    joined += text;
  }
  // The cut applies to the joined string, so the earliest texts survive and the last one may end
  // midway.
  return std::string(util::first_chars(joined, kOnScreenMaxChars));
}

// `budget` characters of the text, starting a third of the budget before the
// snippet (or at the start when the snippet is not in it).
std::string cut_around(const std::string& text, std::string_view snippet, std::size_t budget) {
  auto chars = util::to_utf32(text);
  if (chars.size() <= budget) return text;
  auto byte_pos = text.find(snippet);
  // `find` answers in bytes while the budget is in characters, so the prefix is counted in
  // characters first. An empty snippet is found at 0 and gives a cut from the start.
  std::size_t pos = byte_pos == std::string::npos ? 0 : util::char_count(std::string_view(text).substr(0, byte_pos));
  std::size_t start = pos > budget / 3 ? pos - budget / 3 : 0;
  // Moves the window back so that it stays full near the end; the early return above keeps the
  // subtraction from going below zero. With 2000 characters and a budget of 900, a snippet at 1000
  // starts the cut at 700, and one at 1900 at 1100 instead of 1600.
  start = std::min(start, chars.size() - budget);
  return util::to_utf8(std::u32string_view(chars).substr(start, budget));
}

}  // namespace

std::optional<std::string> hit_context_text(db::Connection& conn, const Hit& hit, std::int64_t window_ms,
                                            std::size_t budget) {
  const std::string* asset_id = text_field(hit, "assetId");
  auto start_ms = integer_field(hit, "startMs");
  if (!asset_id || !start_ms) return std::nullopt;
  auto end_ms = integer_field(hit, "endMs");
  // An end that is missing or lies before the start collapses the span to the start.
  Span span{*asset_id, *start_ms, end_ms ? std::max(*start_ms, *end_ms) : *start_ms};

  std::vector<std::string> lines;
  try {
    lines = speech_lines(conn, span, window_ms);
  } catch (const Error&) {
    return std::nullopt;
  }
  auto screen = on_screen_text(conn, span);
  // A single speech line with nothing on screen adds too little to the snippet, so the caller is
  // told to use the snippet.
  if (lines.size() <= 1 && screen.empty()) return std::nullopt;

  const std::string* snippet_field = text_field(hit, "snippet");
  auto snippet = snippet_field ? util::trim(*snippet_field) : std::string_view();
  std::string text;
  if (lines.empty()) {
    text = snippet;
  } else {
    for (const auto& line : lines) {
      if (!text.empty()) text += " / ";
      text += line;
    }
  }
  if (!screen.empty()) text += " / On screen: " + screen;
  // The snippet is searched in the joined text, labels and separators included; one that runs
  // across two lines is not found, and the cut then begins at the start.
  return cut_around(text, snippet, budget);
}

}  // namespace orvix::search
