#include "db/repairs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "db/assets.hpp"
#include "db/migrations.hpp"
#include "db/segments.hpp"
#include "db/tasks_queries.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::db {

namespace {

// Whether the file can be opened for reading. Non-blocking, so that a named
// pipe at the path cannot hang start-up.
bool opens_for_reading(const std::string& path) {
  return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)).valid();
}

std::string_view trim_start(std::string_view text) {
  auto trimmed = util::trim(text);
  return trimmed.empty() ? std::string_view() : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
  auto trimmed = util::trim(text);
  return trimmed.empty() ? std::string_view()
                         : text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A segment time counts as stored in microseconds when it lies more than a
// second past the asset's end while a thousandth of it would fall inside.
// The asset itself is repaired only when some time is also more than ten
// times its duration: a transcript in the wrong unit runs far past the end,
// while a line that merely overruns a short recording by a little does not.
// After the repair no time of the asset meets the first test, so later starts
// find nothing.
constexpr std::string_view kWrongUnitAssets =
    "SELECT DISTINCT s.asset_id FROM segments s JOIN assets a ON a.id = s.asset_id "
    "WHERE a.duration_ms > 0 "
    "AND MAX(s.start_ms, s.end_ms) > a.duration_ms + 1000 "
    "AND MAX(s.start_ms, s.end_ms) / 1000 <= a.duration_ms + 1000 "
    "AND MAX(s.start_ms, s.end_ms) > 10 * a.duration_ms";

// Both times of a segment are scaled together, the end kept at or after the
// start; naming search_text renews the segment's full-text row with the new
// times.
constexpr std::string_view kScaleSegments =
    "UPDATE segments SET start_ms = start_ms / 1000, end_ms = MAX(start_ms / 1000, end_ms / 1000), "
    "search_text = search_text "
    "WHERE asset_id = ?1 "
    "AND MAX(start_ms, end_ms) > (SELECT duration_ms FROM assets WHERE id = ?1) + 1000 "
    "AND MAX(start_ms, end_ms) / 1000 <= (SELECT duration_ms FROM assets WHERE id = ?1) + 1000";

struct Utterance {
  std::string id;
  std::string asset_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> speaker_id;
  std::string text;
};

// B continues a number that A's line ended in the middle of ("3." + "5 ...").
bool splits_number(const Utterance& a, const Utterance& b) {
  auto b_text = trim_start(b.text);
  if (b_text.empty() || !is_ascii_digit(b_text.front())) return false;
  if (a.asset_id != b.asset_id || a.speaker_id != b.speaker_id) return false;
  auto a_text = trim_end(a.text);
  if (a_text.size() < 2 || a_text.back() != '.' || !is_ascii_digit(a_text[a_text.size() - 2])) return false;
  return std::llabs(b.start_ms - a.end_ms) <= 50;
}

}  // namespace

std::uint64_t recover_interrupted_tasks(Connection& conn) {
  struct Running {
    std::string task_id;
    std::optional<std::string> asset_id;
    std::optional<std::string> path;
    std::optional<std::string> audio_path;
  };
  std::vector<Running> running;
  {
    auto select = conn.prepare(
        "SELECT t.id, t.asset_id, a.path, a.derived_audio_path FROM tasks t "
        "LEFT JOIN assets a ON a.id = t.asset_id WHERE t.status = 'running'");
    while (select.step()) {
      running.push_back({select.column_text(0), select.column_optional_text(1), select.column_optional_text(2),
                         select.column_optional_text(3)});
    }
  }

  std::uint64_t queued = 0;
  for (const auto& task : running) {
    if (!task.path || opens_for_reading(*task.path)) {
      std::string_view message = kRecoveredMessage;
      if (task.audio_path && !task.audio_path->empty() && !path_exists(*task.audio_path)) {
        message = kRecoveredProxyMessage;
        if (task.asset_id) {
          conn.execute("UPDATE assets SET derived_audio_path = NULL WHERE id = ?1", *task.asset_id);
        }
      }
      conn.execute(
          "UPDATE tasks SET status = 'queued', progress = 0, message = ?2, updated_at = datetime('now') WHERE id = ?1",
          task.task_id, message);
      ++queued;
      continue;
    }
    const std::string asset_id = task.asset_id.value_or("");
    if (!path_exists(*task.path)) {
      mark_asset_missing(conn, task.task_id, asset_id);
      continue;
    }
    conn.execute("UPDATE tasks SET status = 'failed', message = ?2, updated_at = datetime('now') WHERE id = ?1",
                 task.task_id, kSourceUnreadableMessage);
    conn.execute("UPDATE assets SET status = 'missing', updated_at = datetime('now') WHERE id = ?1", asset_id);
  }

  conn.execute("UPDATE assets SET status = 'pending', updated_at = datetime('now') WHERE status = 'processing'");
  return queued;
}

std::vector<std::string> repair_segment_time_units(Connection& conn) {
  std::vector<std::string> assets;
  {
    auto select = conn.prepare(kWrongUnitAssets);
    while (select.step()) assets.push_back(select.column_text(0));
  }
  for (const auto& asset : assets) {
    conn.execute(kScaleSegments, asset);
    conn.execute("DELETE FROM asset_chapters WHERE asset_id = ?1", asset);
  }
  return assets;
}

std::uint64_t repair_split_numbers(Connection& conn) {
  if (conn.query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id = ?1", kRepairSplitNumbers) > 0) return 0;

  std::vector<Utterance> rows;
  {
    auto select = conn.prepare(
        "SELECT id, asset_id, start_ms, end_ms, speaker_id, COALESCE(text, '') FROM segments "
        "WHERE kind = 'utterance' ORDER BY asset_id, start_ms, rowid");
    while (select.step()) {
      rows.push_back({select.column_text(0), select.column_text(1), select.column_int64(2), select.column_int64(3),
                      select.column_optional_text(4), select.column_text(5)});
    }
  }

  std::uint64_t joins = 0;
  for (std::size_t i = 0; i + 1 < rows.size();) {
    const auto& a = rows[i];
    const auto& b = rows[i + 1];
    if (!splits_number(a, b)) {
      ++i;
      continue;
    }
    // One join is three writes; together they either happen or do not, so
    // an interrupted join can never leave the second half both appended and
    // still standing as a line of its own.
    Savepoint join(conn);
    update_segment_text(conn, a.asset_id, a.id, std::string(trim_end(a.text)) + std::string(trim_start(b.text)));
    conn.execute("UPDATE segments SET end_ms = ?1, search_text = search_text WHERE id = ?2", b.end_ms, a.id);
    conn.execute("DELETE FROM segments WHERE id = ?1", b.id);
    join.release();
    ++joins;
    i += 2;
  }

  conn.execute("INSERT INTO schema_migrations (id, applied_at) VALUES (?1, datetime('now'))", kRepairSplitNumbers);
  return joins;
}

}  // namespace orvix::db
