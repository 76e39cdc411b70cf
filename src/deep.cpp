/*
 * Runs the language-model and chapter stages over a transcribed asset, and fills in assets that
 * lack results on one background thread. run_asset goes through the stages in a fixed order, and a
 * stage that fails counts as zero or false while the rest still run. backfill_async starts
 * run_backfill, which picks assets, passes each to run_asset and announces the result.
 * BACKFILL_RUNNING admits one backfill at a time, BACKFILL_END owns its thread and the stop flag,
 * and ATTEMPTED remembers the assets already taken.
 */
#include "deep.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "chapters.hpp"
#include "config.hpp"
#include "db/assets.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "db/tasks_queries.hpp"
#include "deep_summaries.hpp"
#include "entities.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "llm_gguf.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "runtime/notify.hpp"
#include "summary.hpp"
#include "topics.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::deep {

// Set by backfill_async before the thread exists and cleared when run_backfill ends, or by
// backfill_async itself when no thread was started.
std::atomic<bool> BACKFILL_RUNNING{false};

namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::deep";
constexpr std::uint64_t kDeferBelowMb = 5500;
constexpr std::size_t kTitleChars = 60;
constexpr std::uint32_t kTitleTokens = 40;

// Every asset a backfill of this process took, so none is taken twice.
struct Attempted {
  std::mutex mutex;
  // std::less<> lets forget_attempt search with a string_view without building a string.
  std::set<std::string, std::less<>> ids;
};
Attempted ATTEMPTED;

// The backfill thread, joined before the next one starts and at shutdown.
// Joined, not detached: a thread still ending (its thread-local state being
// freed) while the process exits races with the exit.
struct BackfillEnd {
  std::mutex mutex;  // guards `thread`
  std::jthread thread;
  // Set by stop_backfill and not cleared again here, so no backfill starts after a stop.
  std::atomic<bool> stopping{false};
};
BackfillEnd BACKFILL_END;

// A failing count reads as no rows.
std::int64_t count_or_zero(db::Connection& conn, std::string_view sql, std::string_view asset_id) {
  try {
    return conn.query_int64(sql, asset_id);
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Only spoken kinds with text other than spaces count. A failing query reads as no transcript,
// which makes run_asset skip the asset.
bool has_transcript(db::Connection& conn, std::string_view asset_id) {
  return count_or_zero(conn,
                       "SELECT COUNT(1) FROM segments WHERE asset_id = ?1 AND kind IN ('utterance','speech') "
                       "AND COALESCE(TRIM(text),'') != ''",
                       asset_id) > 0;
}

// The transcript is checked first, so an asset without one is "skipped" even if it has summaries.
// After that a single kind of result is enough: chapters alone give "done".
std::string asset_status(db::Connection& conn, std::string_view asset_id) {
  if (!has_transcript(conn, asset_id)) return "skipped";
  for (std::string_view sql : {"SELECT COUNT(1) FROM asset_summaries WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_chapters WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_topic_tags WHERE asset_id = ?1"}) {
    if (count_or_zero(conn, sql, asset_id) != 0) return "done";
  }
  return "pending";
}

namespace {

// Progress reports are information only: a failing reporter stops nothing.
void tell(const Progress& report, std::string_view message, double fraction) {
  // The backfill passes no reporter, so an empty one is normal.
  if (!report) return;
  try {
    report(message, fraction);
  } catch (...) {
  }
}

struct Segment {
  std::string id;
  std::string text;
};

// The order matters: correct_stage pairs these rows with the model's items by position.
std::vector<Segment> correctable_segments(db::Connection& conn, std::string_view asset_id) {
  std::vector<Segment> rows;
  try {
    auto stmt = conn.cached(
        "SELECT id, text FROM segments WHERE asset_id = ?1 AND text IS NOT NULL AND TRIM(text) != '' AND kind IN "
        "('utterance','speech','correct') ORDER BY start_ms ASC");
    stmt->bind(1, asset_id);
    while (stmt->step()) rows.push_back({stmt->column_text(0), stmt->column_text(1)});
  } catch (...) {
    // Drops a half-read list, which would not pair up with the model's items.
    rows.clear();
  }
  return rows;
}

bool text_equals(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Applies the model's corrections once per asset, keeping the recogniser's
// text in asr_text; the number of segments changed.
std::uint64_t correct_stage(db::Connection& conn, const std::string& data_dir, std::string_view asset_id) {
  try {
    // One segment with asr_text set means the asset was corrected before, and the whole stage is
    // skipped. A failing check does not stop the stage.
    if (conn.query_int64("SELECT COUNT(1) FROM segments WHERE asset_id = ?1 AND asr_text IS NOT NULL", asset_id) > 0) {
      return 0;
    }
  } catch (...) {
  }
  const auto rows = correctable_segments(conn, asset_id);
  json result;
  try {
    result = summary::correct_transcript(conn, data_dir, asset_id);
  } catch (...) {
    return 0;
  }
  // Only a result marked as coming from the model is applied.
  if (!result.is_object() || result.value("gguf", json()) != json(true)) return 0;
  const auto items_it = result.find("items");
  const json items = items_it != result.end() && items_it->is_array() ? *items_it : json::array();
  // Items carry no segment id that is used here, so a different count would make the pairing by
  // position meaningless; nothing is changed then.
  if (items.size() != rows.size()) return 0;
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& item = items[i];
    // A second guard on the pairing: the item must quote the very text of its row, otherwise this
    // row is left alone and the next one is tried.
    if (!item.is_object() || !text_equals(item.value("original", json()), rows[i].text)) continue;
    const auto corrected = item.value("corrected", json());
    if (!corrected.is_string()) continue;
    const auto& text = corrected.get_ref<const std::string&>();
    // An item must bring non-blank text that differs from the row and be flagged as changed, so a
    // correction can't blank out a segment.
    if (util::trim(text).empty() || text == rows[i].text || item.value("changed", json()) != json(true)) continue;
    try {
      // Runs before the text is replaced, since afterwards the recogniser's wording would be gone.
      // The IS NULL condition keeps wording saved earlier from being overwritten.
      conn.execute("UPDATE segments SET asr_text = text WHERE id = ?1 AND asr_text IS NULL", rows[i].id);
    } catch (...) {
    }
    try {
      if (db::update_segment_text(conn, asset_id, rows[i].id, text)) ++changed;
    } catch (...) {
    }
  }
  return changed;
}

// Turns a stage that throws into a count of 0, so run_asset goes on to the next stage.
template <typename F>
std::uint64_t count_or_zero_of(F&& stage) {
  try {
    return static_cast<std::uint64_t>(stage());
  } catch (...) {
    return 0;
  }
}

// Stores the brief summary when the language model wrote it.
bool summary_stage(db::Connection& conn, const std::string& data_dir, std::string_view asset_id) {
  try {
    const auto result = summary::summarize_asset(conn, data_dir, asset_id, "brief_summary", std::nullopt);
    // A result not marked as the model's is not stored, so an existing brief summary stays as it
    // is.
    if (!result.is_object() || result.value("gguf", json()) != json(true)) return false;
    save_summary(conn, asset_id, "brief_summary", result);
    return true;
  } catch (...) {
    return false;
  }
}

constexpr std::string_view kRecordingPrefix = "orvix-recording-";

// An untitled recording of the app's own recorder gets a title drawn from its
// brief summary.
bool title_stage(db::Connection& conn, const std::string& data_dir, std::string_view asset_id) {
  // Gives up without a change when the file name lacks the recorder's prefix, a title exists,
  // there is no stored brief summary to draw on, or the cleaned reply is empty. Any exception also
  // counts as no title.
  try {
    const auto file_name = conn.query_text("SELECT file_name FROM assets WHERE id = ?1", asset_id);
    if (!file_name || !file_name->starts_with(kRecordingPrefix)) return false;
    if (db::asset_title(conn, asset_id)) return false;
    std::string content;
    try {
      if (auto stored = load_summary(conn, asset_id, "brief_summary")) content = stored->content;
    } catch (...) {
    }
    if (util::trim(content).empty()) return false;
    const auto instruction = "Write a short title (3 to 8 words) for this recording. No quotes, no trailing period. " +
                             summary::output_language_name(content, std::nullopt);
    const auto title = clean_title(llm_gguf::generate(data_dir, instruction, content, kTitleTokens));
    if (title.empty()) return false;
    conn.execute("UPDATE assets SET title = ?1 WHERE id = ?2", title, asset_id);
    return true;
  } catch (...) {
    return false;
  }
}

bool auto_correct_on() { return config::setting_or_env("ORVIX_AUTO_CORRECT") == "1"; }

// Takes off every copy at the front: "Title:Title:Talk" becomes "Talk". The prefix must not be
// empty, or the loop would never end.
std::string_view strip_prefix_repeatedly(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Besides straight, curly and CJK quotes, the set holds * and #, which a model may put around a
// title as Markdown.
bool is_title_quote(char32_t c) {
  static constexpr std::u32string_view kQuotes = U"\"'\u201C\u201D\u2018\u2019\u300A\u300B\u300C\u300D*#";
  return kQuotes.find(c) != std::u32string_view::npos;
}

// Candidates of the backfill: analysed assets without a queued or running
// task, newest import first.
std::vector<std::string> backfill_candidates(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT a.id FROM assets a WHERE a.status IN ('transcribed','indexed','ready') AND NOT EXISTS (SELECT 1 FROM "
      "tasks t WHERE t.asset_id = a.id AND t.status IN ('queued','running')) ORDER BY a.imported_at DESC");
  std::vector<std::string> ids;
  while (stmt.step()) ids.push_back(stmt.column_text(0));
  return ids;
}

// Stricter than asset_status: one empty kind out of five is enough. An asset with a summary but no
// entities is "done" there and still a candidate here. A failing count reads as 0 and so also
// counts as lacking.
bool lacks_a_result(db::Connection& conn, std::string_view asset_id) {
  for (std::string_view sql : {"SELECT COUNT(1) FROM asset_topic_tags WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_classes WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_entities WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_chapters WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_summaries WHERE asset_id = ?1"}) {
    if (count_or_zero(conn, sql, asset_id) == 0) return true;
  }
  return false;
}

std::vector<std::string> choose_backfill(db::Connection& conn, const std::vector<std::string>& candidates,
                                         std::size_t limit) {
  std::vector<std::string> chosen;
  // Held from the first check to the insert, so that two choices can't take the same asset. The
  // condition below tries the lookup in memory first and queries the database only for ids not yet
  // attempted.
  std::lock_guard lock(ATTEMPTED.mutex);
  for (const auto& id : candidates) {
    if (chosen.size() >= limit) break;
    if (ATTEMPTED.ids.contains(id) || !lacks_a_result(conn, id) || !has_transcript(conn, id)) continue;
    chosen.push_back(id);
  }
  // Recorded before any work is done: an asset whose run fails or is cut off by a stop is not
  // chosen again until forget_attempt is called for it or the process restarts.
  ATTEMPTED.ids.insert(chosen.begin(), chosen.end());
  return chosen;
}

void run_backfill(const std::string& data_dir, std::int64_t limit) {
  // Clears the flag on every way out. It stands outside the try block, so the connection opened
  // there is already closed when the next backfill is let in.
  struct ClearRunning {
    ~ClearRunning() { BACKFILL_RUNNING.store(false); }
  } clear_running;
  try {
    auto conn = db::open(util::join_path(data_dir, "library.db"));
    // The limit is brought into 1 to 50 before the cast: 0 and -5 give 1, 200 gives 50. A negative
    // number cast directly would become a huge size.
    const auto chosen = choose_backfill(conn, backfill_candidates(conn),
                                        static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 50)));
    std::size_t done = 0;
    for (const auto& id : chosen) {
      // Looked at between assets only, so a stop waits for the asset in progress.
      if (BACKFILL_END.stopping.load()) break;
      auto result = run_asset(conn, data_dir, id, nullptr);
      try {
        db::mark_ready(conn, id, db::Readiness::deep);
      } catch (...) {
      }
      log::info(kTarget, "deep backfill {}: {}", id, result.dump());
      // Moves `result` away, so the log line that prints it has to come first.
      runtime::notify::publish("libraryChanged", json{{"assetId", id}, {"deep", std::move(result)}});
      ++done;
    }
    log::info(kTarget, "deep backfill done: {} asset(s)", done);
  } catch (...) {
    log::warn(kTarget, "deep backfill failed: {}", current_error().chained());
  }
}

}  // namespace

// A setting of "1" or "0" decides alone; with any other value the memory budget does: 5499 MB
// defers, 5500 MB does not.
bool should_defer() {
  const auto value = config::setting_or_env("ORVIX_DEEP_DEFER");
  if (value == "1") return true;
  if (value == "0") return false;
  return model_budget::ram_budget_mb() < kDeferBelowMb;
}

// Keeps the first non-blank line of the reply and strips label, quotes and final periods. The line
// Title: "Board meeting." loses the label, then the quotes, then the period, leaving Board
// meeting. Quotes go first because the period may stand inside them. A reply with nothing usable
// gives an empty string, which title_stage takes as no title.
std::string clean_title(std::string_view reply) {
  std::string_view line;
  for (std::size_t start = 0; start <= reply.size();) {
    // Without a further newline, find returns npos and the minimum makes the line end with the
    // reply; `start` then passes the size and the loop stops.
    const auto end = std::min(reply.find('\n', start), reply.size());
    line = util::trim(reply.substr(start, end - start));
    if (!line.empty()) break;
    start = end + 1;
  }
  line = strip_prefix_repeatedly(line, "Title:");
  line = util::trim(strip_prefix_repeatedly(line, "标题："));
  // Works on whole code points, since the curly and CJK marks take several bytes in UTF-8 and
  // could be cut apart.
  auto chars = util::to_utf32(line);
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && is_title_quote(chars[first])) ++first;
  while (last > first && is_title_quote(chars[last - 1])) --last;
  while (last > first && (chars[last - 1] == U'.' || chars[last - 1] == U'\u3002')) --last;
  const auto inner = util::to_utf8(std::u32string_view(chars).substr(first, last - first));
  return std::string(util::first_chars(util::trim(inner), kTitleChars));
}

// Without a transcript the answer holds only "skipped"; otherwise it holds one entry per stage
// plus "llm". The fractions passed to tell() rise from 0.87 to 0.96, so the order of the stages is
// also the order of the progress shown.
json run_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id, const Progress& report) {
  job_opts::AssetScope scope(asset_id);
  if (!has_transcript(conn, asset_id)) return {{"skipped", "no transcript"}};
  bool llm = false;
  // A failing check counts as no model. Correction, topics, entities, summary and title are then
  // left out, and only the chapters are built.
  try {
    llm = llm_gguf::llm_available(data_dir);
  } catch (...) {
  }

  tell(report, "deep: correcting transcript", 0.87);
  // Needs both the model and the setting at "1"; it runs before the stages that derive results
  // from the asset.
  const std::uint64_t corrected = llm && auto_correct_on() ? correct_stage(conn, data_dir, asset_id) : 0;

  tell(report, "deep: topics", 0.88);
  std::uint64_t topics = 0;
  std::uint64_t entities = 0;
  if (llm) {
    topics = count_or_zero_of([&] { return topics::classify_asset(conn, data_dir, asset_id).size(); });
    try {
      entities = entities::refresh_entities(conn, data_dir, asset_id);
    } catch (...) {
      log::warn(kTarget, "entities {}: {}", asset_id, current_error().chained());
    }
  }

  tell(report, "deep: chapters", 0.92);
  const std::string id(asset_id);
  // Stands outside the model checks, so chapters are tried for every asset with a transcript.
  const auto chapters = count_or_zero_of([&] { return chapters::build_chapters(conn, data_dir, id).size(); });

  tell(report, "deep: summary", 0.96);
  bool summary = false;
  bool title = false;
  if (llm) {
    // Has to come before the title, which title_stage draws from the stored brief summary.
    summary = summary_stage(conn, data_dir, asset_id);
    title = title_stage(conn, data_dir, asset_id);
  }
  return {{"corrected", corrected}, {"topics", topics},   {"entities", entities}, {"chapters", chapters},
          {"summary", summary},     {"title", title},     {"llm", llm}};
}

// Returns at once with whether a backfill was started; the work itself happens on the thread.
json backfill_async(const std::string& data_dir, std::int64_t limit) {
  if (BACKFILL_END.stopping.load()) return {{"started", false}};
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous calls
  // only one goes on. From here each way out without a running thread must clear the flag again.
  if (BACKFILL_RUNNING.exchange(true)) return {{"started", false}, {"running", true}};
  std::lock_guard lock(BACKFILL_END.mutex);
  // Checked again under the lock: a shutdown that has joined the thread
  // already must not see a new one start after it.
  if (BACKFILL_END.stopping.load()) {
    BACKFILL_RUNNING.store(false);
    return {{"started", false}};
  }
  // The previous backfill has cleared the running flag; it is at most ending.
  if (BACKFILL_END.thread.joinable()) BACKFILL_END.thread.join();
  try {
    // The thread gets its own copy of `data_dir`, so the caller's string may end before the
    // backfill does.
    BACKFILL_END.thread = std::jthread(run_backfill, data_dir, limit);
  } catch (const std::system_error&) {
    // run_backfill never began, so its own clearing does not happen; a flag left set would refuse
    // every later backfill.
    BACKFILL_RUNNING.store(false);
    rethrow_with_context("start the deep backfill");
  }
  return {{"started", true}};
}

// The flag is set before the mutex is taken, so a running backfill sees it early and a
// backfill_async still waiting for the mutex finds it on its second check. Returns only once the
// thread has ended, which can take as long as the current asset.
void stop_backfill() {
  BACKFILL_END.stopping.store(true);
  std::lock_guard lock(BACKFILL_END.mutex);
  if (BACKFILL_END.thread.joinable()) BACKFILL_END.thread.join();
}

// Lets a later backfill choose the asset again; an id that was not attempted changes nothing.
void forget_attempt(std::string_view asset_id) {
  std::lock_guard lock(ATTEMPTED.mutex);
  if (auto it = ATTEMPTED.ids.find(asset_id); it != ATTEMPTED.ids.end()) ATTEMPTED.ids.erase(it);
}

json stage_stats(db::Connection& conn) {
  // Judges each asset by its newest task, the higher rowid winning a tie. A task running at 0.8
  // counts as foundation but not enhanced, a completed one as both. "Deep" needs a completed task
  // and either no transcript or one of the results asset_status accepts. The left join keeps
  // assets without a task in the total, IS NOT keeps those with a NULL status, and COALESCE turns
  // the NULL sums of an empty library into 0.
  static constexpr std::string_view kSql = R"(WITH latest AS (
  SELECT asset_id, status, progress FROM (
    SELECT asset_id, status, progress,
           ROW_NUMBER() OVER (PARTITION BY asset_id ORDER BY created_at DESC, rowid DESC) AS n
    FROM tasks WHERE asset_id IS NOT NULL)
  WHERE n = 1)
SELECT COUNT(*),
  COALESCE(SUM(CASE WHEN t.status = 'completed' OR (t.status = 'running' AND t.progress >= 0.7) THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(CASE WHEN t.status = 'completed' OR (t.status = 'running' AND t.progress >= 0.85) THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(CASE WHEN t.status = 'completed' AND (
      NOT EXISTS (SELECT 1 FROM segments s WHERE s.asset_id = a.id AND s.kind IN ('utterance','speech')
                  AND COALESCE(TRIM(s.text),'') != '')
      OR EXISTS (SELECT 1 FROM asset_summaries x WHERE x.asset_id = a.id)
      OR EXISTS (SELECT 1 FROM asset_chapters x WHERE x.asset_id = a.id)
      OR EXISTS (SELECT 1 FROM asset_topic_tags x WHERE x.asset_id = a.id)) THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(CASE WHEN t.status = 'failed' THEN 1 ELSE 0 END), 0)
FROM assets a LEFT JOIN latest t ON t.asset_id = a.id
WHERE a.kind IN ('video','audio','image') AND a.status IS NOT 'missing')";
  std::array<std::int64_t, 5> n{};
  try {
    auto stmt = conn.cached(kSql);
    if (stmt->step()) {
      for (int i = 0; i < 5; ++i) n[static_cast<std::size_t>(i)] = stmt->column_int64(i);
    }
  } catch (...) {
    // A failure part-way reports all zeros rather than a mix of read and unread counts.
    n = {};
  }
  return {{"total", n[0]}, {"foundation", n[1]}, {"enhanced", n[2]}, {"deep", n[3]}, {"failed", n[4]}};
}

json handle_stage_stats(rpc::Call& call) { return stage_stats(call.conn); }

// Takes 3 assets when no limit is given; run_backfill brings other values into range.
json handle_backfill_deep(rpc::Call& call) { return backfill_async(call.data_dir, call.integer("limit", 3)); }

}  // namespace orvix::deep
