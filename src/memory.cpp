/*
 * Rebuilds the memory of an asset, its events and the links between them, from the segments,
 * keyframes and person appearances already stored. A rebuild deletes the old rows, writes segment
 * events first, and hands the utterances among them to the steps that link shots, form chapters
 * and chain speech. Each rebuild runs in a savepoint and also refreshes the one-row summary and
 * the asset's index records. A library sync runs the same rebuild in groups, carrying row totals
 * from asset to asset instead of recounting. A separate lookup finds the speaker label for a
 * moment of an asset.
 */
#include "memory.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "config.hpp"
#include "db/index_records.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "util.hpp"
#include "util/number.hpp"
#include "util/unicode.hpp"

namespace orvix::memory {
namespace {

constexpr std::int64_t kDefaultGapMs = 8000;
constexpr std::int64_t kPersonSpanMs = 1500;
constexpr std::size_t kSegmentTitleChars = 120;
constexpr std::size_t kShortTitleChars = 80;
constexpr std::size_t kShotBodyChars = 400;
constexpr std::size_t kChapterBodyChars = 500;
constexpr std::size_t kChapterBodyTexts = 6;
constexpr std::string_view kMiddleDot = " \u00b7 ";

// An end that is never before start + 1.
std::int64_t span_end(std::int64_t start, std::int64_t end) { return std::max(end, util::saturating_add(start, 1)); }

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

// Assets rebuilt under one commit by a library sync. A commit writes every
// page the assets touched, and the random ids spread each asset over most
// index pages, so pages shared by neighbouring assets are written once.
constexpr std::size_t kAssetsPerCommit = 32;

// The page cache a library sync works with, in KiB: a group of assets
// dirties most pages of the link indexes, and pages evicted before the
// commit are written to the log twice.
constexpr std::int64_t kSyncCacheKib = 256 * 1024;

// Row counts of the memory tables.
struct Totals {
  std::int64_t events = 0;
  std::int64_t connections = 0;
};

Totals count_rows(db::Connection& conn) {
  return {conn.query_int64("SELECT COUNT(1) FROM memory_events"),
          conn.query_int64("SELECT COUNT(1) FROM memory_connections")};
}

// The table holds its summary in the row with id 1: the first write inserts it at version 1, later
// ones update it and raise the version. People are counted here each time because Totals does not
// carry them.
void write_compound(db::Connection& conn, const Totals& totals) {
  const auto people = conn.query_int64("SELECT COUNT(1) FROM people");
  conn.execute(
      "INSERT INTO memory_compound (id, event_count, connection_count, people_count, last_rebuilt_at, version) "
      "VALUES (1, ?1, ?2, ?3, datetime('now'), 1) ON CONFLICT(id) DO UPDATE SET event_count = excluded.event_count, "
      "connection_count = excluded.connection_count, people_count = excluded.people_count, "
      "last_rebuilt_at = datetime('now'), version = memory_compound.version + 1",
      totals.events, totals.connections, people);
}

// The rows removed, for keeping carried totals exact.
Totals delete_memory(db::Connection& conn, std::string_view asset_id) {
  Totals removed;
  // Links must go first: they are found through the asset's events, and once those are deleted the
  // subqueries would match nothing. Links that come from or lead to other assets' events go too.
  removed.connections = conn.execute(
      "DELETE FROM memory_connections WHERE from_event_id IN ( SELECT id FROM memory_events WHERE asset_id = ?1 ) "
      "OR to_event_id IN (SELECT id FROM memory_events WHERE asset_id = ?1)",
      asset_id);
  removed.events = conn.execute("DELETE FROM memory_events WHERE asset_id = ?1", asset_id);
  return removed;
}

// Every link a rebuild writes starts at one of the asset's new events.
std::int64_t connections_from_asset(db::Connection& conn, std::string_view asset_id) {
  // Counts stored rows rather than insert calls, since insert_connection may skip a link.
  return conn.query_int64(
      "SELECT COUNT(1) FROM memory_connections WHERE from_event_id IN (SELECT id FROM memory_events WHERE asset_id = "
      "?1)",
      asset_id);
}

struct SegmentEvent {
  std::string kind, title, body;
};

// The event one segment gives, by its kind; none for kinds the memory keeps out.
std::optional<SegmentEvent> segment_event(std::string_view kind, const std::string& text) {
  if (kind == "utterance" || kind == "speech" || kind == "correct") {
    return SegmentEvent{"utterance", truncate_chars(text, kSegmentTitleChars), text};
  }
  if (kind == "chapter" || kind == "semantic" || kind == "topic") {
    auto title = truncate_chars(text, kSegmentTitleChars);
    return SegmentEvent{"semantic", title.empty() ? "Semantic chapter" : title, text};
  }
  if (kind == "ocr") return SegmentEvent{"ocr", "On-screen \u00b7 " + truncate_chars(text, kShortTitleChars), text};
  if (kind == "visual") return SegmentEvent{"visual", "Visual keyframe", "Indexed frame for visual search"};
  return std::nullopt;
}

std::uint32_t segment_events(db::Connection& conn, std::string_view asset_id,
                             std::vector<UtteranceEvent>& utterances) {
  // The order by start matters beyond this loop: `utterances` is filled in it, and link_events and
  // semantic_gap_events treat neighbours in that list as neighbours in time.
  auto select = conn.cached(
      "SELECT id, start_ms, end_ms, kind, COALESCE(text, ''), speaker_id FROM segments WHERE asset_id = ?1 "
      "ORDER BY start_ms ASC");
  select->bind_all(asset_id);
  std::uint32_t count = 0;
  while (select->step()) {
    const auto kind = select->column_text(3);
    const auto text = select->column_text(4);
    auto event = segment_event(kind, text);
    if (!event) continue;
    const auto segment_id = select->column_text(0);
    const auto start = select->column_int64(1);
    const auto end = select->column_int64(2);
    const auto speaker = select->column_optional_text(5);
    auto id = util::uuid_v4();
    insert_event(conn, id, asset_id, start, end, event->kind, event->title, event->body, speaker, std::nullopt,
                 segment_id);
    ++count;
    // The id is moved only here, after insert_event has used it. The full text goes along because
    // chapters build their title and body from it.
    if (event->kind == "utterance") utterances.push_back({std::move(id), speaker, start, end, text});
  }
  return count;
}

// What was said or shown during a shot: at most eight texts, screen text marked.
std::string shot_body(db::Connection& conn, std::string_view asset_id, std::int64_t start, std::int64_t end) {
  auto select = conn.cached(
      "SELECT kind, COALESCE(text, '') FROM segments WHERE asset_id = ?1 AND start_ms <= ?2 AND end_ms >= ?3 "
      "AND kind IN ('utterance','speech','correct','ocr','semantic','chapter','topic') ORDER BY start_ms ASC LIMIT 8");
  // The end is bound before the start: a segment overlaps when it starts by the shot's end and
  // ends no earlier than the shot's start. The limit of eight applies before blank texts are
  // dropped, so fewer may be joined.
  select->bind_all(asset_id, end, start);
  std::string body;
  while (select->step()) {
    const auto text = select->column_text(1);
    const auto piece = util::trim(text);
    if (piece.empty()) continue;
    if (!body.empty()) body += kMiddleDot;
    if (select->column_text(0) == "ocr") body += "On-screen: ";
    body += piece;
  }
  return truncate_chars(body, kShotBodyChars);
}

std::uint32_t shot_events(db::Connection& conn, std::string_view asset_id,
                          const std::vector<UtteranceEvent>& utterances) {
  struct Shot {
    std::int64_t index, start, end, frames;
  };
  // All shots are read before the first is written, so the select over keyframes is finished when
  // the inserts and shot_body's queries begin.
  std::vector<Shot> shots;
  {
    auto select = conn.cached(
        "SELECT shot_index, MIN(time_ms), MAX(time_ms), COUNT(1) FROM keyframes WHERE asset_id = ?1 "
        "GROUP BY shot_index ORDER BY shot_index");
    select->bind_all(asset_id);
    while (select->step()) {
      const auto start = select->column_int64(1);
      // A shot runs from its first keyframe to its last, not to the next shot; a single keyframe
      // gives a span of 1 ms.
      shots.push_back({select->column_int64(0), start, span_end(start, select->column_int64(2)),
                       select->column_int64(3)});
    }
  }
  for (const auto& shot : shots) {
    const auto body = shot_body(conn, asset_id, shot.start, shot.end);
    auto id = util::uuid_v4();
    const auto title = "Shot " + std::to_string(shot.index) + " (" + std::to_string(shot.frames) + " frames)";
    insert_event(conn, id, asset_id, shot.start, shot.end, "shot", title, body, std::nullopt, std::nullopt,
                 std::nullopt);
    for (const auto& u : utterances) {
      // Touching ends count as overlap, so an utterance that ends at 4000 belongs to a shot
      // starting at 4000. Links have a direction, hence one row each way.
      if (shot.end >= u.start_ms && u.end_ms >= shot.start) {
        insert_connection(conn, u.id, id, "same_shot", 1.0);
        insert_connection(conn, id, u.id, "same_shot", 1.0);
      }
    }
  }
  return static_cast<std::uint32_t>(shots.size());
}

std::uint32_t person_events(db::Connection& conn, std::string_view asset_id) {
  // The join leaves out appearances whose person has no row in `people`, so these give no event.
  auto select = conn.cached(
      "SELECT pa.person_id, p.display_name, pa.time_ms, pa.speaker_id FROM person_appearances pa "
      "JOIN people p ON p.id = pa.person_id WHERE pa.asset_id = ?1");
  select->bind_all(asset_id);
  std::uint32_t count = 0;
  while (select->step()) {
    const auto time = select->column_int64(2);
    // An appearance has one time only, so it is widened to a span: 4000 becomes 4000 to 5500.
    insert_event(conn, util::uuid_v4(), asset_id, time, util::saturating_add(time, kPersonSpanMs), "person",
                 select->column_text(1) + " appears", "", select->column_optional_text(3), select->column_text(0),
                 std::nullopt);
    ++count;
  }
  return count;
}

// The pause that splits a chapter: ORVIX_MEMORY_SEMANTIC_GAP_MS as a signed
// decimal, 8000 when absent or unreadable.
std::int64_t gap_setting() {
  const auto text = config::setting_or_env("ORVIX_MEMORY_SEMANTIC_GAP_MS");
  if (!text) return kDefaultGapMs;
  return util::parse_int64(*text).value_or(kDefaultGapMs);
}

// Chapters already among the segments keep semantic_gap_events from adding its own. A failed query
// counts as having none.
bool has_own_chapters(db::Connection& conn, std::string_view asset_id) {
  try {
    return conn.query_int64("SELECT COUNT(1) FROM segments WHERE asset_id = ?1 AND kind IN ('semantic','chapter','topic')",
                            asset_id) > 0;
  } catch (const Error&) {
    return false;
  }
}

// Covers `first` to `last` inclusive. `number` shows only when the first utterance has no text to
// serve as title.
void insert_chapter(db::Connection& conn, std::string_view asset_id, const std::vector<UtteranceEvent>& utterances,
                    std::size_t first, std::size_t last, std::uint32_t number) {
  const auto& a = utterances[first];
  auto title = truncate_chars(a.text, kShortTitleChars);
  if (title.empty()) title = "Chapter " + std::to_string(number);
  std::string body;
  std::size_t texts = 0;
  // Blank texts do not use up the limit of six, and the joined body is then cut to 500 characters.
  for (std::size_t i = first; i <= last && texts < kChapterBodyTexts; ++i) {
    if (is_blank(utterances[i].text)) continue;
    if (texts++ > 0) body += ' ';
    body += utterances[i].text;
  }
  auto id = util::uuid_v4();
  insert_event(conn, id, asset_id, a.start_ms, span_end(a.start_ms, utterances[last].end_ms), "semantic", title,
               truncate_chars(body, kChapterBodyChars), a.speaker_id, std::nullopt, std::nullopt);
  // Every utterance of the run is linked, including those whose text was blank or came after the
  // sixth.
  for (std::size_t i = first; i <= last; ++i) insert_connection(conn, utterances[i].id, id, "in_chapter", 1.0);
}

}  // namespace

// The result, ellipsis included, has at most `max_chars` characters: "abcdefgh" at 5 gives "abcd"
// and the ellipsis. Characters are counted, not bytes, so a multi-byte one is not cut apart.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  const auto trimmed = util::trim(text);
  if (util::char_count(trimmed) <= max_chars) return std::string(trimmed);
  if (max_chars == 0) return {};
  return std::string(util::first_chars(trimmed, max_chars - 1)) + "\u2026";
}

void insert_event(db::Connection& conn, std::string_view id, std::string_view asset_id, std::int64_t start_ms,
                  std::int64_t end_ms, std::string_view kind, std::string_view title, std::string_view body,
                  const std::optional<std::string>& speaker_id, const std::optional<std::string>& person_id,
                  const std::optional<std::string>& segment_id) {
  conn.execute(
      "INSERT INTO memory_events (id, asset_id, start_ms, end_ms, kind, title, body, speaker_id, person_id, "
      "segment_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'), "
      "datetime('now'))",
      id, asset_id, start_ms, end_ms, kind, title, body, speaker_id, person_id, segment_id);
}

void insert_connection(db::Connection& conn, std::string_view from_event_id, std::string_view to_event_id,
                       std::string_view relation, double weight) {
  // An event is not linked to itself. In the insert below, OR IGNORE skips a row that would break
  // a uniqueness rule instead of failing the rebuild.
  if (from_event_id == to_event_id) return;
  conn.execute(
      "INSERT OR IGNORE INTO memory_connections (id, from_event_id, to_event_id, relation, weight, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
      util::uuid_v4(), from_event_id, to_event_id, relation, weight);
}

void link_events(db::Connection& conn, const std::vector<UtteranceEvent>& utterances) {
  // Written as i + 1 < size so that an empty list does not wrap below zero. Three utterances give
  // two "follows" links, each from the earlier to the later.
  for (std::size_t i = 0; i + 1 < utterances.size(); ++i) {
    const auto& a = utterances[i];
    const auto& b = utterances[i + 1];
    insert_connection(conn, a.id, b.id, "follows", 1.0);
    // Two unknown speakers are not taken for the same one.
    if (a.speaker_id && b.speaker_id && *a.speaker_id == *b.speaker_id) {
      insert_connection(conn, a.id, b.id, "same_speaker", 1.2);
    }
  }
}

// Splits the utterances into runs at long pauses and makes a chapter of each run with two or more.
// The list must be in start order, as segment_events leaves it.
std::uint32_t semantic_gap_events(db::Connection& conn, std::string_view asset_id,
                                  const std::vector<UtteranceEvent>& utterances) {
  const std::size_t n = utterances.size();
  if (n < 2) return 0;
  if (has_own_chapters(conn, asset_id)) return 0;
  const std::int64_t gap = gap_setting();
  // For 8000 this is 4000. The min matters for a negative setting: -3 / 2 rounds to -1, which
  // would exceed the gap itself.
  const std::int64_t half = std::min(gap, gap / 2);

  std::uint32_t made = 0;
  auto close_run = [&](std::size_t first, std::size_t last) {
    // A lone utterance makes no chapter and uses no number.
    if (last > first) insert_chapter(conn, asset_id, utterances, first, last, ++made);
  };
  std::size_t run_start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto& before = utterances[i - 1];
    const auto& at = utterances[i];
    const std::int64_t pause = util::saturating_sub(at.start_ms, before.end_ms);
    const bool different_speakers = before.speaker_id && at.speaker_id && *before.speaker_id != *at.speaker_id;
    // With the default gap, a 5000 ms pause keeps one speaker's run together but splits between
    // two known speakers. Overlapping speech gives a negative pause, which stays below any
    // positive gap.
    if (pause < (different_speakers ? half : gap)) {
      // No later pause will close the run that reaches the last utterance, so it is closed here.
      // When the split falls just before the last utterance, that one is left alone and needs no
      // closing.
      if (i == n - 1) close_run(run_start, i);
    } else {
      close_run(run_start, i - 1);
      run_start = i;
    }
  }
  return made;
}

void update_compound(db::Connection& conn) { write_compound(conn, count_rows(conn)); }

RebuildCache::RebuildCache(db::Connection& conn) : conn_(conn), previous_(conn.query_int64("PRAGMA cache_size")) {
  // SQLite reads a negative cache_size as KiB and a positive one as pages. The old value is kept
  // with its sign, so the destructor can put it back unchanged.
  conn_.exec("PRAGMA cache_size = " + std::to_string(-kSyncCacheKib));
}

RebuildCache::~RebuildCache() {
  // Calls SQLite directly and ignores the result, because a destructor may run while another error
  // is unwinding and must not throw.
  sqlite3_exec(conn_.handle(), ("PRAGMA cache_size = " + std::to_string(previous_)).c_str(), nullptr, nullptr,
               nullptr);
}

namespace {

// `totals`, when given, holds the table counts as they stand (inside the
// caller's transaction, so no other writer can move them) and is carried past
// this asset on success; counting whole tables for every asset of a library
// would cost time growing with the library.
std::uint32_t rebuild(db::Connection& conn, std::string_view asset_id, std::optional<Totals>& totals) {
  db::Savepoint savepoint(conn);
  // Must come before the inserts: it removes events by asset, so a later call would take the new
  // ones as well.
  const auto removed = delete_memory(conn, asset_id);
  std::vector<UtteranceEvent> utterances;
  std::uint32_t count = segment_events(conn, asset_id, utterances);
  // Shots and chapters link to utterance events by id, so segment_events has to run before both.
  count += shot_events(conn, asset_id, utterances);
  count += semantic_gap_events(conn, asset_id, utterances);
  count += person_events(conn, asset_id);
  link_events(conn, utterances);
  std::optional<Totals> after;
  if (totals) {
    // With 100 events in total, 10 removed and 12 written, the new total is 102.
    after = Totals{totals->events - removed.events + count,
                   totals->connections - removed.connections + connections_from_asset(conn, asset_id)};
    write_compound(conn, *after);
  } else {
    update_compound(conn);
  }
  (void)db::rebuild_index_records(conn, asset_id);
  savepoint.release();
  // Carried over only once the savepoint is released. If anything above throws, `totals` still
  // holds the counts from before this asset, matching the rolled back tables.
  if (after) totals = after;
  return count;
}

}  // namespace

std::uint32_t rebuild_asset(db::Connection& conn, std::string_view asset_id) {
  // Left empty so that rebuild counts the tables in full, which is affordable for one asset.
  std::optional<Totals> uncounted;
  return rebuild(conn, asset_id, uncounted);
}

std::uint64_t sync_library(db::Connection& conn) {
  std::vector<std::string> ids;
  {
    auto select = conn.prepare("SELECT id FROM assets");
    while (select.step()) ids.push_back(select.column_text(0));
  }
  std::uint64_t total = 0;
  // Lives for the whole loop, so the former cache size returns both at the normal end and when an
  // error leaves the function.
  const RebuildCache cache(conn);
  for (std::size_t first = 0; first < ids.size(); first += kAssetsPerCommit) {
    db::Savepoint batch(conn);
    // Counted afresh inside each group's savepoint, since other writers may change the tables
    // between groups. 70 assets take three counts, for groups of 32, 32 and 6.
    std::optional<Totals> totals = count_rows(conn);
    const auto end = std::min(ids.size(), first + kAssetsPerCommit);
    for (std::size_t i = first; i < end; ++i) {
      try {
        total += rebuild(conn, ids[i], totals);
      } catch (...) {
        // The failed asset rolled itself back; the ones before it keep their
        // rebuild, and the rebuild's own error is the one reported.
        try {
          batch.release();
        } catch (const Error&) {
        }
        throw;
      }
    }
    batch.release();
  }
  return total;
}

std::string speaker_label_at(db::Connection& conn, std::string_view asset_id,
                             const std::optional<std::string>& segment_id, std::int64_t time_ms) {
  // The segment's own speaker comes first; without one, or if that query fails, the speech
  // covering the time decides.
  auto speaker_of = [&]() -> std::optional<std::string> {
    if (segment_id) {
      try {
        if (auto own = conn.query_text("SELECT speaker_id FROM segments WHERE id = ?1 AND asset_id = ?2",
                                       *segment_id, asset_id)) {
          return own;
        }
      } catch (const Error&) {
      }
    }
    try {
      // Every candidate has started by the time asked for, so the smallest distance means the
      // latest start: at 7000, speech from 6000 to 8000 wins over speech from 4000 to 9000.
      return conn.query_text(
          "SELECT speaker_id FROM segments WHERE asset_id = ?1 AND start_ms <= ?2 AND end_ms >= ?2 "
          "AND kind IN ('utterance','speech','correct') ORDER BY ABS(start_ms - ?2) LIMIT 1",
          asset_id, time_ms);
    } catch (const Error&) {
      return std::nullopt;
    }
  };
  const auto speaker = speaker_of();
  if (!speaker) return "\u2014";
  // A label stored for this asset wins; if there is none or the query fails, the label is derived
  // from the speaker id.
  try {
    if (auto label = conn.query_text("SELECT label FROM asset_speakers WHERE asset_id = ?1 AND id = ?2", asset_id,
                                     *speaker)) {
      return *label;
    }
  } catch (const Error&) {
  }
  return db::speaker_display_label(*speaker);
}

nlohmann::json handle_sync_library(rpc::Call& call) {
  // The number is the sum of events written over all assets, links not included.
  return nlohmann::json{{"eventsWritten", sync_library(call.conn)}};
}

}  // namespace orvix::memory
