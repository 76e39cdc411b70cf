/*
 * Reads an asset's spoken lines from the library and shapes transcript text for further use. The
 * query behind transcript_lines supplies the lines that list_moments ranks by length, and
 * labelled_lines accepts the same type. The packing and figure helpers work on plain strings and
 * touch no database. Nothing is cached, so each call to list_moments reads the library anew.
 */
#include "summary.hpp"

#include <algorithm>

#include "db/columns.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::summary {

std::vector<TranscriptLine> transcript_lines(db::Connection& conn, std::string_view asset_id) {
  // The left join keeps lines without a matching speaker; their label is then empty. Blank texts
  // are filtered out here.
  auto rows = conn.prepare(
      "SELECT s.start_ms, sp.label, s.text, s.id\n"
      " FROM segments s\n"
      " LEFT JOIN asset_speakers sp ON sp.asset_id = s.asset_id AND sp.id = s.speaker_id\n"
      " WHERE s.asset_id = ?1\n"
      " AND s.text IS NOT NULL AND length(trim(s.text)) > 0\n"
      " AND s.kind IN ('utterance', 'speech', 'correct')\n"
      " ORDER BY s.start_ms ASC");
  rows.bind(1, asset_id);
  std::vector<TranscriptLine> lines;
  while (rows.step()) {
    lines.push_back({db::strict_int64(rows, 0), db::strict_optional_text(rows, 1), db::strict_text(rows, 2),
                     db::strict_text(rows, 3)});
  }
  return lines;
}

// Gives one output per line in the same order, with "Speaker" standing in for a missing label.
std::vector<std::string> labelled_lines(const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    out.push_back("[" + line.label.value_or("Speaker") + "] " + std::string(util::trim(line.text)));
  }
  return out;
}

// Fills chunks greedily in order and never splits a text, so one longer than `max_chars` makes an
// oversized chunk. With a maximum of 10 and lengths 4, 5 and 3, the first two join into 4 + 1 + 5
// = 10, and the third starts a new chunk.
std::vector<std::string> pack_chunks(const std::vector<std::string>& texts, std::size_t max_chars) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_chars = 0;
  for (const auto& text : texts) {
    const std::size_t chars = util::char_count(text);
    if (!current.empty()) {
      if (current_chars + chars > max_chars) {
        chunks.push_back(std::move(current));
        // A moved-from string has unspecified content, so it is cleared before reuse.
        current.clear();
        current_chars = 0;
      } else {
        current.push_back('\n');
        ++current_chars;
      }
    }
    current += text;
    current_chars += chars;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

nlohmann::json list_moments(db::Connection& conn, const std::string& asset_id, std::int64_t limit) {
  struct Candidate {
    std::size_t chars;
    // Points into `lines`, which must stay alive and unchanged until the items are built.
    const TranscriptLine* line;
  };
  const auto lines = transcript_lines(conn, asset_id);
  std::vector<Candidate> candidates;
  candidates.reserve(lines.size());
  for (const auto& line : lines) candidates.push_back({util::char_count(line.text), &line});
  // Longest text first, then the earlier start; remaining ties keep the query's order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.chars != b.chars) return a.chars > b.chars;
    return a.line->start_ms < b.line->start_ms;
  });
  // A limit of 0 or less still gives one moment, and 100 gives at most 40.
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 40));
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < candidates.size() && i < count; ++i) {
    const auto& candidate = candidates[i];
    // The id carries the rank, not the segment, so it can name another line once the transcript
    // changes.
    items.push_back({{"id", "moment-" + asset_id + "-" + std::to_string(i)},
                     {"startMs", candidate.line->start_ms},
                     {"score", candidate.chars},
                     {"label", std::string(util::first_chars(candidate.line->text, 48))}});
  }
  return {{"assetId", asset_id}, {"items", std::move(items)}, {"engine", "moments-utterance-v1"}};
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string tidy_figure(std::string_view number) {
  while (!number.empty() && number.back() == '.') number.remove_suffix(1);
  // "3.0" becomes "3", while "2.50" stays as it is.
  if (number.size() >= 2 && number.ends_with(".0")) number.remove_suffix(2);
  return std::string(number);
}

}  // namespace

// A figure starts at a digit and runs over digits and dots, so signs and a leading dot are left
// out. "from 3.0 to 12." gives "3" and "12"; repeats are kept, in text order.
std::vector<std::string> figures_in(std::string_view text) {
  std::vector<std::string> figures;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && (is_ascii_digit(text[i]) || text[i] == '.')) ++i;
    figures.push_back(tidy_figure(text.substr(start, i - start)));
  }
  return figures;
}

}  // namespace orvix::summary
