/*
 * Reads and writes an asset's transcript segments, speakers and keyframes through a borrowed
 * Connection, and turns the rows into JSON. Writes that set a segment's text derive its search
 * text in the same statement, so the stored pair stays in step. Speaker labels are resolved on
 * reading: a missing, blank or legacy label is replaced by one made from the speaker's id, while
 * the stored value stays as it is. update_segments groups its writes under one Savepoint; the
 * other functions open no transaction of their own.
 */
#include "db/segments.hpp"

#include <algorithm>
#include <set>

#include "db/search_text.hpp"
#include "util.hpp"

namespace orvix::db {

using ojson = nlohmann::ordered_json;

namespace {

// An absent value becomes an explicit JSON null, so the key is still present.
ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

}  // namespace

ojson to_json(const SegmentRow& row) {
  ojson out;
  out["id"] = row.id;
  out["startMs"] = row.start_ms;
  out["endMs"] = row.end_ms;
  out["kind"] = row.kind;
  out["text"] = optional_text(row.text);
  out["speakerId"] = optional_text(row.speaker_id);
  out["speakerLabel"] = optional_text(row.speaker_label);
  return out;
}

ojson to_json(const SpeakerRow& row) {
  ojson out;
  out["id"] = row.id;
  out["label"] = row.label;
  return out;
}

ojson to_json(const KeyframeRow& row) {
  ojson out;
  out["id"] = row.id;
  out["timeMs"] = row.time_ms;
  out["framePath"] = row.frame_path;
  out["shotIndex"] = row.shot_index;
  return out;
}

std::string speaker_display_label(std::string_view speaker_id) {
  constexpr std::string_view prefix = "spk-";
  if (speaker_id.starts_with(prefix)) speaker_id.remove_prefix(prefix.size());
  return "Speaker " + std::string(speaker_id);
}

std::string segment_speaker_label(std::string_view speaker_id, const std::optional<std::string>& stored) {
  constexpr std::string_view legacy = "说话人";
  if (stored) {
    auto label = util::trim(*stored);
    // The legacy test looks only at the start of the label, so a stored "说话人 3" for "spk-3" is
    // shown as "Speaker 3". substr clamps its length, so a shorter label doesn't throw.
    if (!label.empty() && label.substr(0, legacy.size()) != legacy) return std::string(label);
  }
  return speaker_display_label(speaker_id);
}

std::vector<SegmentRow> list_segments(Connection& conn, std::string_view asset_id) {
  // LEFT JOIN keeps segments that have no speaker or whose speaker has no row in asset_speakers.
  // The join compares the asset too, since speakers are keyed by id and asset together.
  auto stmt = conn.cached(
      "SELECT s.id, s.start_ms, s.end_ms, s.kind, s.text, s.speaker_id, sp.label FROM segments s "
      "LEFT JOIN asset_speakers sp ON sp.asset_id = s.asset_id AND sp.id = s.speaker_id "
      "WHERE s.asset_id = ?1 ORDER BY s.start_ms ASC, s.end_ms ASC, s.created_at ASC");
  stmt->bind(1, asset_id);
  std::vector<SegmentRow> rows;
  while (stmt->step()) {
    SegmentRow row;
    row.id = stmt->column_text(0);
    row.start_ms = stmt->column_int64(1);
    row.end_ms = stmt->column_int64(2);
    row.kind = stmt->column_text(3);
    row.text = stmt->column_optional_text(4);
    row.speaker_id = stmt->column_optional_text(5);
    // Column 6 is null when the join found no speaker row, and the label then comes from the id.
    if (row.speaker_id) row.speaker_label = segment_speaker_label(*row.speaker_id, stmt->column_optional_text(6));
    rows.push_back(std::move(row));
  }
  return rows;
}

void insert_segment(Connection& conn, std::string_view id, std::string_view asset_id, std::int64_t start_ms,
                    std::int64_t end_ms, std::string_view kind, const std::optional<std::string>& text,
                    const std::optional<std::string>& speaker_id) {
  std::optional<std::string> search_text;
  if (text) search_text = fts_search_text(*text);
  conn.execute(
      "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, search_text, speaker_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'))",
      id, asset_id, start_ms, end_ms, kind, text, search_text, speaker_id);
}

bool update_segment_text(Connection& conn, std::string_view asset_id, std::string_view segment_id,
                         std::string_view text) {
  // SQLite counts a matched row as changed even when the new text equals the old, so the result
  // tells whether the row exists. An id that belongs to another asset matches nothing.
  return conn.execute("UPDATE segments SET text = ?1, search_text = ?2 WHERE id = ?3 AND asset_id = ?4", text,
                      fts_search_text(text), segment_id, asset_id) > 0;
}

void refresh_segment_fts(Connection& conn, std::string_view segment_id) {
  // Naming search_text in the SET list fires the full-text update trigger,
  // which rebuilds the row from the segment's current times and kind.
  conn.execute("UPDATE segments SET search_text = search_text WHERE id = ?1", segment_id);
}

std::uint64_t update_segments(Connection& conn, std::string_view asset_id, const std::vector<SegmentEdit>& edits,
                              const std::vector<std::string>& deleted) {
  Savepoint edit(conn);
  std::uint64_t count = 0;
  // Deletes run before edits, so a transcript line in both lists is removed and then treated as
  // new: with both times and a text that isn't blank it is inserted again, and the count rises by
  // two.
  for (const auto& id : deleted) {
    count += static_cast<std::uint64_t>(conn.execute(
        "DELETE FROM segments WHERE id = ?1 AND asset_id = ?2 AND kind IN ('utterance','speech')", id, asset_id));
  }
  for (const auto& e : edits) {
    bool exists = false;
    try {
      exists = conn.query_int64("SELECT 1 FROM segments WHERE id = ?1 AND asset_id = ?2", e.id, asset_id) == 1;
    } catch (const Error&) {
      exists = false;
    }
    const bool timed = e.start && e.end;
    if (exists) {
      // Times first: the full-text row is rebuilt when the text is written,
      // and then carries the new times too.
      if (timed) {
        // An end that lies before the start is raised to it: start 5000 and end 4000 are stored as
        // 5000 and 5000.
        conn.execute("UPDATE segments SET start_ms = ?1, end_ms = ?2 WHERE id = ?3 AND asset_id = ?4", *e.start,
                     std::max(*e.start, *e.end), e.id, asset_id);
      }
      // An existing row takes a blank text too, and keeps its speaker: e.speaker_id is used only
      // for inserts.
      if (update_segment_text(conn, asset_id, e.id, e.text)) ++count;
    } else if (timed && !is_blank(e.text)) {
      // A new line needs both times and a text that isn't blank; other unknown ids are skipped and
      // not counted.
      insert_segment(conn, e.id, asset_id, *e.start, std::max(*e.start, *e.end), "utterance", e.text,
                     e.speaker_id);
      ++count;
    }
  }
  edit.release();
  return count;
}

std::uint64_t reindex_fts(Connection& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // The rows are read into memory and the SELECT is finalized at the end of this scope, so the
    // scan is over before the first UPDATE changes the table. Blank texts are filtered out and
    // keep the search text they have.
    auto select = conn.prepare("SELECT id, text FROM segments WHERE text IS NOT NULL AND trim(text, " +
                               std::string(blank_chars_sql()) + ") <> ''");
    while (select.step()) rows.emplace_back(select.column_text(0), select.column_text(1));
  }
  std::uint64_t done = 0;
  for (const auto& [id, text] : rows) {
    conn.execute("UPDATE segments SET search_text = ?1 WHERE id = ?2", fts_search_text(text), id);
    ++done;
  }
  return done;
}

std::optional<std::string> segment_anchor(Connection& conn, std::string_view segment_id) {
  try {
    // query_text already gives nullopt for a missing row or a null anchor; the catch adds failures
    // of the query itself.
    return conn.query_text("SELECT anchor FROM segments WHERE id = ?1", segment_id);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<SpeakerRow> list_speakers(Connection& conn, std::string_view asset_id) {
  auto stmt = conn.cached("SELECT id, label FROM asset_speakers WHERE asset_id = ?1 ORDER BY id ASC");
  stmt->bind(1, asset_id);
  std::vector<SpeakerRow> rows;
  while (stmt->step()) {
    std::string id = stmt->column_text(0);
    std::string label = segment_speaker_label(id, stmt->column_optional_text(1));
    rows.push_back({std::move(id), std::move(label)});
  }
  return rows;
}

void upsert_asset_speaker(Connection& conn, std::string_view asset_id, std::string_view speaker_id,
                          std::string_view label) {
  // The WHERE clause belongs to the conflict update: when it is false the existing row stays and
  // no error is raised. "Speaker 12" matches its pattern and is replaced, while "Speaker Anna" has
  // no digit after the space and is kept.
  conn.execute(
      "INSERT INTO asset_speakers (id, asset_id, label) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(id, asset_id) DO UPDATE SET label = excluded.label "
      "WHERE asset_speakers.label = '' OR asset_speakers.label GLOB 'Speaker [0-9]*' "
      "OR asset_speakers.label GLOB 'Other [0-9]*' OR asset_speakers.label GLOB '说话人 [0-9]*' "
      "OR asset_speakers.label GLOB '说话人[0-9]*'",
      speaker_id, asset_id, label);
}

bool rename_speaker(Connection& conn, std::string_view asset_id, std::string_view speaker_id,
                    std::string_view label) {
  bool updated =
      conn.execute("UPDATE asset_speakers SET label = ?1 WHERE asset_id = ?2 AND id = ?3", label, asset_id,
                   speaker_id) > 0;
  if (!updated) return false;
  try {
    // Only people whose source is one of these two take the new name; others who appear with this
    // speaker keep theirs.
    conn.execute(
        "UPDATE people SET display_name = ?1 WHERE source IN ('speaker', 'speaker-demo') AND id IN "
        "(SELECT person_id FROM person_appearances WHERE asset_id = ?2 AND speaker_id = ?3)",
        label, asset_id, speaker_id);
  } catch (const Error&) {
    // The speaker's own label is what the transcript shows; the people view
    // catches up on its next rename or merge.
  }
  return true;
}

void prune_asset_speakers(Connection& conn, std::string_view asset_id, const std::vector<std::string>& keep) {
  if (keep.empty()) {
    conn.execute("DELETE FROM asset_speakers WHERE asset_id = ?1", asset_id);
    return;
  }
  const std::set<std::string, std::less<>> kept(keep.begin(), keep.end());
  std::vector<std::string> ids;
  {
    // The ids are collected first and the cached statement is given back at the end of this scope,
    // so this read is closed before the loop below deletes.
    auto stmt = conn.cached("SELECT id FROM asset_speakers WHERE asset_id = ?1 ORDER BY id ASC");
    stmt->bind(1, asset_id);
    while (stmt->step()) ids.push_back(stmt->column_text(0));
  }
  for (const auto& id : ids) {
    if (!kept.contains(id)) conn.execute("DELETE FROM asset_speakers WHERE asset_id = ?1 AND id = ?2", asset_id, id);
  }
}

std::vector<KeyframeRow> list_keyframes(Connection& conn, std::string_view asset_id) {
  auto stmt = conn.cached(
      "SELECT id, time_ms, frame_path, shot_index FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms ASC");
  stmt->bind(1, asset_id);
  std::vector<KeyframeRow> rows;
  while (stmt->step()) {
    rows.push_back({stmt->column_text(0), stmt->column_int64(1), stmt->column_text(2),
                    static_cast<std::int32_t>(stmt->column_int64(3))});
  }
  return rows;
}

}  // namespace orvix::db
