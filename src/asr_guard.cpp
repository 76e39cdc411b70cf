/*
 * Recognises transcript lines that a speech recogniser made up and clears stored ones out of the
 * database. Character counts are summed over an asset's lines to decide whether the recording is
 * Chinese, and that verdict decides whether short English lines in it count as stray. The repair
 * walks the assets holding utterances, deletes the condemned rows of each in its own transaction
 * and rebuilds that asset's index records. It then removes the vectors of the deleted rows and
 * records itself as done, so later calls return at once.
 */
#include "asr_guard.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "db/index_records.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "tasks.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vector.hpp"

namespace orvix::asr_guard {
namespace {

constexpr std::uint64_t kMinIdeographs = 200;
constexpr std::size_t kMaxStrayWords = 8;
constexpr std::int64_t kMaxStrayMs = 5500;

struct Line {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};

// Runs from Extension A to the end of the basic block; the rarer ideographs above U+FFFF are not
// counted.
bool is_ideograph(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Calls `visit` with each character of the text; invalid bytes are passed
// as U+FFFD, which belongs to none of the classes here.
template <typename Visit>
void for_each_char(std::string_view text, Visit&& visit) {
  for (util::Utf8Char c : util::Utf8Chars(text)) visit(c.value);
}

bool has_east_asian(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t c) { found = found || is_east_asian(c); });
  return found;
}

// The ids are collected in full, so this query is finished before the caller deletes from the same
// table.
std::vector<std::string> utterance_assets(db::Connection& conn) {
  std::vector<std::string> assets;
  auto select = conn.prepare("SELECT DISTINCT asset_id FROM segments WHERE kind = 'utterance'");
  while (select.step()) assets.push_back(select.column_text(0));
  return assets;
}

std::vector<Line> utterances(db::Connection& conn, const std::string& asset_id) {
  std::vector<Line> lines;
  auto select = conn.cached(
      "SELECT id, start_ms, end_ms, COALESCE(text, '') FROM segments WHERE asset_id = ?1 AND kind = 'utterance' "
      "ORDER BY start_ms, rowid");
  select->bind_all(asset_id);
  while (select->step()) {
    lines.push_back({select->column_text(0), select->column_int64(1), select->column_int64(2),
                     select->column_text(3)});
  }
  return lines;
}

// Takes two passes, since the language verdict needs the counts of all lines before one can be
// judged. The result points into `lines`, which must stay alive and unchanged while it is used.
std::vector<const Line*> lines_to_drop(const std::vector<Line>& lines) {
  ScriptCounts counts;
  for (const auto& line : lines) count_line(counts, line.text);
  const bool chinese = is_chinese(counts);
  std::vector<const Line*> drop;
  for (const auto& line : lines) {
    const std::int64_t length = line.end_ms - line.start_ms;
    if (tasks::is_short_profanity(line.text, length) || (chinese && is_stray_english(line.text, length))) {
      drop.push_back(&line);
    }
  }
  return drop;
}

// Deletes the lines of one asset in one transaction; returns the ids of the
// rows that were there to delete.
std::vector<std::string> delete_lines(db::Connection& conn, const std::string& asset_id,
                                      const std::vector<const Line*>& lines) {
  std::vector<std::string> deleted;
  db::Transaction tx(conn);
  for (const auto* line : lines) {
    if (conn.execute("DELETE FROM segments WHERE id = ?1 AND asset_id = ?2", line->id, asset_id) > 0) {
      deleted.push_back(line->id);
    }
  }
  tx.commit();
  return deleted;
}

// The vectors live in a database of their own, outside the transaction that deleted the segments.
// Without that file there is nothing to remove.
void delete_vectors(const std::string& data_dir, const std::vector<std::string>& segment_ids) {
  std::error_code ec;
  if (!std::filesystem::exists(util::join_path(data_dir, "vectors.db"), ec)) return;
  auto store = vector::open_store(data_dir);
  db::Transaction tx(store);
  for (const auto& id : segment_ids) {
    store.execute("DELETE FROM segment_embeddings WHERE segment_id = ?1", id);
    store.execute("DELETE FROM segment_embed_meta WHERE segment_id = ?1", id);
  }
  tx.commit();
  vector::note_vectors_deleted();
}

}  // namespace

bool is_east_asian(char32_t c) {
  return is_ideograph(c) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Words are held in a local count because the East Asian character that makes them count may come
// later in the line. A word needs a run of two ASCII letters: "我用 Python 写 a" adds 3 to `cjk` and
// 1 to `latin`, while a purely English line adds nothing.
void count_line(ScriptCounts& counts, std::string_view line) {
  std::uint64_t latin = 0;
  std::size_t run = 0;
  bool east_asian = false;
  auto end_run = [&] {
    if (run >= 2) ++latin;
    run = 0;
  };
  for_each_char(line, [&](char32_t c) {
    if (is_ideograph(c)) ++counts.cjk;
    east_asian = east_asian || is_east_asian(c);
    if (is_ascii_letter(c)) {
      ++run;
    } else {
      end_run();
    }
  });
  // Closes a word that reaches the end of the line.
  end_run();
  if (east_asian) counts.latin += latin;
}

bool is_chinese(const ScriptCounts& counts) {
  // The 1 % limit in whole numbers: 200 ideographs allow 2 Latin words (2000 <= 2000) but not 3.
  return counts.cjk >= kMinIdeographs && counts.latin * 1000 <= counts.cjk * 10;
}

bool is_stray_english(std::string_view text, std::int64_t length_ms) {
  bool letter = false;
  for_each_char(text, [&](char32_t c) { letter = letter || is_ascii_letter(c); });
  // A letter is required so that lines of digits or punctuation alone stay. Both limits are
  // inclusive.
  return letter && !has_east_asian(text) && util::count_words(text) <= kMaxStrayWords && length_ms <= kMaxStrayMs;
}

std::uint64_t drop_stray_english_lines(db::Connection& conn, const std::string& data_dir) {
  if (conn.query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id = ?1", db::kRepairStrayEnglishLines) > 0) {
    return 0;
  }
  std::vector<std::string> deleted;
  for (const auto& asset : utterance_assets(conn)) {
    const auto lines = utterances(conn, asset);
    const auto drop = lines_to_drop(lines);
    if (drop.empty()) continue;
    auto ids = delete_lines(conn, asset, drop);
    deleted.insert(deleted.end(), ids.begin(), ids.end());
    // The agent tools' records are derived data; a failed rebuild leaves
    // them to the next one and does not undo the repair.
    try {
      (void)db::rebuild_index_records(conn, asset);
    } catch (...) {
    }
  }
  if (!deleted.empty()) delete_vectors(data_dir, deleted);
  // Written last: an exception before this leaves the repair unrecorded, and the next call scans
  // again.
  conn.execute("INSERT INTO schema_migrations (id, applied_at) VALUES (?1, datetime('now'))",
               db::kRepairStrayEnglishLines);
  return deleted.size();
}

}  // namespace orvix::asr_guard
