// The library schema as an ordered list of named migrations. A listed
// migration never changes; a schema change is a new id at the end.
#include "db/migrations.hpp"

#include <string>

#include "db/search_text.hpp"

namespace orvix::db {

namespace {

// The full-text row of a segment: (row id, indexed text, asset, segment, times).
constexpr std::string_view kFtsValues =
    "NEW.rowid, COALESCE(NEW.search_text, NEW.text), NEW.asset_id, NEW.id, NEW.start_ms, NEW.end_ms";

// "{B}" in a migration text stands for the set of blank characters.
std::string with_blank(std::string sql) {
  // blank_chars_sql gives SQL text that is pasted in as the second argument of trim, so it has to
  // be a complete SQL expression.
  const std::string blank(blank_chars_sql());
  // The search resumes after the inserted text, so the replacement is never scanned itself and the
  // loop ends even if it contained the marker. A text without the marker passes through unchanged.
  for (auto pos = sql.find("{B}"); pos != std::string::npos; pos = sql.find("{B}", pos + blank.size())) {
    sql.replace(pos, 3, blank);
  }
  return sql;
}

// The two segment triggers whose indexed text is COALESCE(search_text, text),
// for rows whose kind passes `kind_condition` (SQL over NEW, may be empty).
std::string segment_triggers(const std::string& kind_condition) {
  // Copied into a std::string because the text below is joined with operator+, which this
  // string_view does not offer in every standard.
  const std::string values(kFtsValues);
  // COALESCE falls back to text only when search_text is NULL. An empty search_text is still a
  // value, so a row with search_text '' and text 'hello' is not indexed.
  std::string when = "COALESCE(NEW.search_text, NEW.text) IS NOT NULL AND trim(COALESCE(NEW.search_text, NEW.text), {B}) <> ''";
  // The condition is joined with AND and gets no parentheses, so a condition with OR at its top
  // level must bring its own. It goes into both triggers, which keeps inserts and updates under
  // one rule.
  if (!kind_condition.empty()) when = kind_condition + " AND " + when;
  // The drops are needed because CREATE TRIGGER IF NOT EXISTS would keep an older trigger of the
  // same name. In the update trigger the test sits in the SELECT, not in a WHEN clause: the old
  // index row must be deleted even if the new text is blank. That trigger fires for text and
  // search_text only, so changing just the kind or the times leaves the index row as it was.
  return "DROP TRIGGER IF EXISTS segments_fts_insert;\n"
         "DROP TRIGGER IF EXISTS segments_fts_update_text;\n"
         "CREATE TRIGGER IF NOT EXISTS segments_fts_insert AFTER INSERT ON segments\n"
         "WHEN " + when + "\n"
         "BEGIN\n"
         "  INSERT INTO segments_fts (rowid, text, asset_id, segment_id, start_ms, end_ms) VALUES (" + values + ");\n"
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS segments_fts_update_text AFTER UPDATE OF text, search_text ON segments\n"
         "BEGIN\n"
         "  DELETE FROM segments_fts WHERE rowid = OLD.rowid;\n"
         "  INSERT INTO segments_fts (rowid, text, asset_id, segment_id, start_ms, end_ms)\n"
         "    SELECT " + values + " WHERE " + when + ";\n"
         "END;\n";
}

// Builds the list in the order in which the entries depend on each other: later ones alter tables
// and replace triggers of earlier ones. Many entries use ALTER TABLE ADD COLUMN, which SQLite
// rejects when the column exists, so an entry must not be applied twice to one database.
std::vector<Migration> build() {
  std::vector<Migration> list;
  // Each text passes through with_blank here, so an entry can use the {B} marker without expanding
  // it itself.
  auto add = [&](std::string id, std::string sql) { list.push_back({std::move(id), with_blank(std::move(sql))}); };

  // The unique path on assets allows one row per file path. The unique path on watch_sources is
  // also what the ON CONFLICT(path) clause of add_watch_source relies on. These tables keep
  // SQLite's implicit rowid despite their text keys, and the full-text triggers of 004 use it to
  // tie index rows to their source rows.
  add("001_init", R"(
CREATE TABLE IF NOT EXISTS schema_migrations (
  id TEXT PRIMARY KEY,
  applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  file_name TEXT NOT NULL,
  ext TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  content_hash TEXT,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  imported_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assets_imported ON assets(imported_at DESC);
CREATE INDEX IF NOT EXISTS idx_assets_content_hash ON assets(content_hash);
CREATE TABLE IF NOT EXISTS watch_sources (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  progress REAL NOT NULL DEFAULT 0,
  message TEXT,
  asset_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS model_packages (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  tier TEXT NOT NULL,
  manifest_path TEXT NOT NULL,
  installed_at TEXT NOT NULL
);
)");

  // The index serves reading one asset's segments in time order. ON DELETE CASCADE, here and in
  // later tables, acts only on connections where SQLite's foreign key enforcement is on.
  add("002_media_segments", R"(
ALTER TABLE assets ADD COLUMN duration_ms INTEGER;
ALTER TABLE assets ADD COLUMN probe_json TEXT;
CREATE TABLE IF NOT EXISTS segments (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT,
  speaker_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_segments_asset ON segments(asset_id, start_ms);
CREATE TABLE IF NOT EXISTS task_graph_meta (
  task_id TEXT PRIMARY KEY,
  pipeline_version TEXT NOT NULL,
  step TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)");

  // An added column without a default is NULL in the rows already there, so readers must accept
  // NULL as not set.
  add("003_derived_audio", "ALTER TABLE assets ADD COLUMN derived_audio_path TEXT;\n");

  // The first segment triggers index the text itself; 006 replaces them.
  add("004_fts5_search", R"(
CREATE VIRTUAL TABLE IF NOT EXISTS segments_fts USING fts5(
  text, asset_id UNINDEXED, segment_id UNINDEXED, start_ms UNINDEXED, end_ms UNINDEXED,
  tokenize='unicode61'
);
CREATE VIRTUAL TABLE IF NOT EXISTS asset_titles_fts USING fts5(
  file_name, asset_id UNINDEXED,
  tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS segments_fts_insert AFTER INSERT ON segments
WHEN NEW.text IS NOT NULL AND trim(NEW.text, {B}) <> ''
BEGIN
  INSERT INTO segments_fts (rowid, text, asset_id, segment_id, start_ms, end_ms)
  VALUES (NEW.rowid, NEW.text, NEW.asset_id, NEW.id, NEW.start_ms, NEW.end_ms);
END;
CREATE TRIGGER IF NOT EXISTS segments_fts_update_text AFTER UPDATE OF text ON segments
BEGIN
  DELETE FROM segments_fts WHERE rowid = OLD.rowid;
  INSERT INTO segments_fts (rowid, text, asset_id, segment_id, start_ms, end_ms)
    SELECT NEW.rowid, NEW.text, NEW.asset_id, NEW.id, NEW.start_ms, NEW.end_ms
    WHERE NEW.text IS NOT NULL AND trim(NEW.text, {B}) <> '';
END;
CREATE TRIGGER IF NOT EXISTS segments_fts_delete AFTER DELETE ON segments
BEGIN
  DELETE FROM segments_fts WHERE rowid = OLD.rowid;
END;
CREATE TRIGGER IF NOT EXISTS assets_fts_insert AFTER INSERT ON assets
BEGIN
  INSERT INTO asset_titles_fts (rowid, file_name, asset_id) VALUES (NEW.rowid, NEW.file_name, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS assets_fts_update_name AFTER UPDATE OF file_name ON assets
BEGIN
  DELETE FROM asset_titles_fts WHERE rowid = OLD.rowid;
  INSERT INTO asset_titles_fts (rowid, file_name, asset_id) VALUES (NEW.rowid, NEW.file_name, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS assets_fts_delete AFTER DELETE ON assets
BEGIN
  DELETE FROM asset_titles_fts WHERE rowid = OLD.rowid;
END;
INSERT INTO segments_fts (rowid, text, asset_id, segment_id, start_ms, end_ms)
  SELECT rowid, text, asset_id, id, start_ms, end_ms FROM segments
  WHERE text IS NOT NULL AND trim(text, {B}) <> '';
INSERT INTO asset_titles_fts (rowid, file_name, asset_id)
  SELECT rowid, file_name, id FROM assets;
)");

  // Gives older speech that has text but no speaker the id spk-1, then adds one speaker row for
  // each such asset. The UPDATE must come first, because the INSERT looks for segments that
  // already carry spk-1. OR IGNORE keeps a speaker row that exists, along with its label.
  add("005_asset_speakers", R"(
CREATE TABLE IF NOT EXISTS asset_speakers (
  id TEXT NOT NULL,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  PRIMARY KEY (id, asset_id)
);
CREATE INDEX IF NOT EXISTS idx_asset_speakers_asset ON asset_speakers(asset_id);
UPDATE segments SET speaker_id = 'spk-1'
  WHERE kind IN ('utterance', 'speech') AND text IS NOT NULL AND trim(text, {B}) <> '' AND speaker_id IS NULL;
INSERT OR IGNORE INTO asset_speakers (id, asset_id, label)
  SELECT DISTINCT 'spk-1', asset_id, '说话人 1' FROM segments
  WHERE kind IN ('utterance', 'speech') AND text IS NOT NULL AND trim(text, {B}) <> '' AND speaker_id = 'spk-1';
)");

  // The column is added before the triggers that read it. Existing segments have a NULL
  // search_text and fall back to text, which 004 has already indexed, so no refill is needed. The
  // empty condition lets segments of every kind into the index until 039 narrows it.
  add("006_fts_jieba_search_text",
      "ALTER TABLE segments ADD COLUMN search_text TEXT;\n"
      "DROP TRIGGER IF EXISTS segments_fts_delete;\n"
      "CREATE TRIGGER IF NOT EXISTS segments_fts_delete AFTER DELETE ON segments\n"
      "BEGIN\n"
      "  DELETE FROM segments_fts WHERE rowid = OLD.rowid;\n"
      "END;\n" +
          segment_triggers(""));

  // SQLite accepts a NOT NULL column on an existing table only with a non-NULL default; rows
  // already there become 'media'.
  add("007_memory_channel", R"(
ALTER TABLE assets ADD COLUMN memory_channel TEXT NOT NULL DEFAULT 'media';
CREATE INDEX IF NOT EXISTS idx_assets_memory_channel ON assets(memory_channel);
)");

  // upsert_model_package writes this column, so it needs a database that has reached this entry.
  add("008_model_package_validation", "ALTER TABLE model_packages ADD COLUMN last_validation_json TEXT;\n");

  // The index returns an asset's keyframes by time; shot_index is not part of a key, so several
  // frames can share a shot.
  add("009_keyframes", R"(
CREATE TABLE IF NOT EXISTS keyframes (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  time_ms INTEGER NOT NULL,
  frame_path TEXT NOT NULL,
  shot_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_keyframes_asset ON keyframes(asset_id, time_ms);
)");

  // SQLite treats NULLs in a UNIQUE constraint as distinct, so the constraint stops duplicates
  // only among appearances that have a speaker_id. Deleting either the person or the asset removes
  // the appearance.
  add("010_people", R"(
CREATE TABLE IF NOT EXISTS people (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS person_appearances (
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  speaker_id TEXT,
  time_ms INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE (person_id, asset_id, speaker_id)
);
CREATE INDEX IF NOT EXISTS idx_person_appearances_person ON person_appearances(person_id);
CREATE INDEX IF NOT EXISTS idx_people_name ON people(display_name);
)");

  // dim and model_id are stored with each vector, so vectors from different models or of different
  // lengths can share the table; a reader has to tell them apart by these columns.
  add("011_person_embeddings", R"(
CREATE TABLE IF NOT EXISTS person_embeddings (
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  time_ms INTEGER NOT NULL DEFAULT 0,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL,
  model_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_person_embeddings_person ON person_embeddings(person_id);
CREATE INDEX IF NOT EXISTS idx_person_embeddings_asset ON person_embeddings(asset_id);
)");

  {
    // For n = 3, a row with id spk-3 becomes 'Speaker 3' only if its label is one of the two
    // default spellings, with or without the space. A label someone changed matches neither and
    // stays. Ids above spk-8 are not touched.
    std::string sql;
    for (int n = 1; n <= 8; ++n) {
      auto s = std::to_string(n);
      sql += "UPDATE asset_speakers SET label = 'Speaker " + s + "' WHERE id = 'spk-" + s +
             "' AND label IN ('说话人 " + s + "', '说话人" + s + "');\n";
    }
    add("012_speaker_labels_en", sql);
  }

  // Deleting an asset removes its events, and each event takes the connections at either end with
  // it. person_id and segment_id have no foreign key, so they can outlive what they name. The
  // CHECK limits memory_compound to one row, and the final INSERT creates it, so later code can
  // update id 1 without inserting first.
  add("013_local_memory", R"(
CREATE TABLE IF NOT EXISTS memory_events (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  speaker_id TEXT,
  person_id TEXT,
  segment_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_connections (
  id TEXT PRIMARY KEY,
  from_event_id TEXT NOT NULL REFERENCES memory_events(id) ON DELETE CASCADE,
  to_event_id TEXT NOT NULL REFERENCES memory_events(id) ON DELETE CASCADE,
  relation TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 1.0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_compound (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  event_count INTEGER NOT NULL DEFAULT 0,
  connection_count INTEGER NOT NULL DEFAULT 0,
  people_count INTEGER NOT NULL DEFAULT 0,
  last_rebuilt_at TEXT,
  version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_memory_events_asset ON memory_events(asset_id, start_ms);
CREATE INDEX IF NOT EXISTS idx_memory_events_person ON memory_events(person_id);
CREATE INDEX IF NOT EXISTS idx_memory_connections_from ON memory_connections(from_event_id);
INSERT OR IGNORE INTO memory_compound (id) VALUES (1);
)");

  // A full-text table cannot carry foreign keys or ordinary indexes, so the meta table links each
  // fts_rowid to its asset. The cascade reaches the meta row only; the full-text row has to be
  // deleted separately, while the meta row can still name it. Only content is searchable, and the
  // porter tokenizer stems English words, so "running" also finds "run".
  add("014_index_record_fts", R"(
CREATE VIRTUAL TABLE IF NOT EXISTS index_record_fts USING fts5(
  content, type UNINDEXED, recordId UNINDEXED, folderPath UNINDEXED, start UNINDEXED, end UNINDEXED,
  contentType UNINDEXED, tag UNINDEXED, pos UNINDEXED,
  tokenize = 'porter'
);
CREATE TABLE IF NOT EXISTS index_record_meta (
  fts_rowid INTEGER PRIMARY KEY,
  asset_uuid TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  segment_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_index_record_meta_asset ON index_record_meta(asset_uuid);
)");

  // All three are nullable, so people already stored simply have no avatar set.
  add("015_people_avatar", R"(
ALTER TABLE people ADD COLUMN avatar_asset_id TEXT;
ALTER TABLE people ADD COLUMN avatar_time_ms INTEGER;
ALTER TABLE people ADD COLUMN avatar_box_json TEXT;
)");

  {
    // Same scheme as 012 for numbers 1 to 12, but matched by name alone: for n = 2, every person
    // whose name is one of the two default spellings becomes 'Person 2'.
    std::string sql;
    for (int n = 1; n <= 12; ++n) {
      auto s = std::to_string(n);
      sql += "UPDATE people SET display_name = 'Person " + s + "' WHERE display_name IN ('人物 " + s +
             "', '人物" + s + "');\n";
    }
    add("016_people_face_labels_en", sql);
  }

  // The key keeps a tag from repeating within an asset, and the index serves the opposite lookup,
  // from a tag to its assets. asset_id has no foreign key here, so deleting an asset does not
  // clear its tags by itself.
  add("017_asset_topic_tags", R"(
CREATE TABLE IF NOT EXISTS asset_topic_tags (
  asset_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY (asset_id, tag)
);
CREATE INDEX IF NOT EXISTS idx_asset_topic_tags_tag ON asset_topic_tags(tag);
)");

  // One chapter per asset and idx: writing a new chapter list has to remove or replace the old
  // rows first, or the inserts collide. There is no cascade from assets.
  add("018_asset_chapters", R"(
CREATE TABLE IF NOT EXISTS asset_chapters (
  asset_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (asset_id, idx)
);
)");

  // An asset holds at most one summary per template, so a new run has to replace the earlier row.
  add("019_asset_summaries", R"(
CREATE TABLE IF NOT EXISTS asset_summaries (
  asset_id TEXT NOT NULL,
  template_id TEXT NOT NULL,
  content TEXT NOT NULL,
  engine TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (asset_id, template_id)
);
)");

  // An asset may already have a summary under the new id. A plain UPDATE would then fail on the
  // primary key; OR REPLACE deletes that row and keeps the renamed one.
  add("020_summary_template_ids", R"(
UPDATE OR REPLACE asset_summaries SET template_id = 'brief_summary' WHERE template_id = 'brief';
UPDATE OR REPLACE asset_summaries SET template_id = 'detailed_summary' WHERE template_id = 'bullets';
UPDATE OR REPLACE asset_summaries SET template_id = 'meeting_discussion' WHERE template_id = 'meeting';
)");

  // label is part of the key, so an asset can have several labels in one facet.
  add("021_asset_classes", R"(
CREATE TABLE IF NOT EXISTS asset_classes (
  asset_id TEXT NOT NULL,
  facet TEXT NOT NULL,
  label TEXT NOT NULL,
  PRIMARY KEY (asset_id, facet, label)
);
)");

  // The same name may appear under two kinds in one asset, as two rows. The index on name finds
  // the assets that mention it.
  add("022_asset_entities", R"(
CREATE TABLE IF NOT EXISTS asset_entities (
  asset_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (asset_id, kind, name)
);
CREATE INDEX IF NOT EXISTS idx_asset_entities_name ON asset_entities(name);
)");

  // asset_titles_fts is filled from file_name alone, so setting a title does not change what that
  // index finds.
  add("023_asset_title", "ALTER TABLE assets ADD COLUMN title TEXT;\n");

  // One translation per asset and language, and one tab list per asset, because the primary keys
  // allow no second row.
  add("024_viewer_tabs", R"(
CREATE TABLE IF NOT EXISTS asset_translations (
  asset_id TEXT NOT NULL,
  lang TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (asset_id, lang)
);
CREATE TABLE IF NOT EXISTS asset_view_tabs (
  asset_id TEXT PRIMARY KEY,
  tabs_json TEXT NOT NULL
);
)");

  // Notes have their own id, so an asset can have many; the index lists them by creation time.
  add("025_asset_notes", R"(
CREATE TABLE IF NOT EXISTS asset_notes (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  content TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'chat',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_asset_notes_asset ON asset_notes(asset_id, created_at);
)");

  // The segment triggers do not watch this column, so writing it alone leaves the full-text row
  // unchanged.
  add("026_segment_asr_text", "ALTER TABLE segments ADD COLUMN asr_text TEXT;\n");

  // Items have their own id and no uniqueness over collection and asset, so one asset can be in a
  // collection several times, for instance with different time ranges. Both times may be NULL.
  // Deleting a collection does not remove its items by cascade.
  add("027_collections", R"(
CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  accessed_at TEXT
);
CREATE TABLE IF NOT EXISTS collection_items (
  id TEXT PRIMARY KEY,
  collection_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  start_ms INTEGER,
  end_ms INTEGER,
  added_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_collection_items_col ON collection_items(collection_id);
)");

  // Kept apart from asset_topic_tags, so replacing one set leaves the other alone; the same tag
  // can be in both.
  add("028_user_tags", R"(
CREATE TABLE IF NOT EXISTS asset_user_tags (
  asset_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  added_at TEXT NOT NULL,
  PRIMARY KEY (asset_id, tag)
);
)");

  // Keyed by path rather than asset id, so an entry stays meaningful after the asset row is gone.
  add("029_library_exclusions", R"(
CREATE TABLE IF NOT EXISTS library_exclusions (
  path TEXT PRIMARY KEY,
  removed_at TEXT NOT NULL
);
)");

  // One row per asset; an asset without a row has no stored options, and the default of 1 applies
  // only when a row is inserted without speakers.
  add("030_asset_transcribe_opts", R"(
CREATE TABLE IF NOT EXISTS asset_transcribe_opts (
  asset_id TEXT PRIMARY KEY,
  language TEXT,
  translate_to TEXT,
  speakers INTEGER NOT NULL DEFAULT 1
);
)");

  // Samples belong to a person and not to an asset, so they survive the deletion of assets and go
  // with the person.
  add("031_person_samples", R"(
CREATE TABLE IF NOT EXISTS person_samples (
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL,
  model_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_person_samples_kind ON person_samples(kind);
)");

  // The primary key on key is what the ON CONFLICT(key) clause of set_setting needs.
  add("032_app_settings", R"(
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)");

  // Entities already stored are marked 'speech'. source is not part of the primary key, so a name
  // found by two sources is still one row.
  add("033_entity_source", "ALTER TABLE asset_entities ADD COLUMN source TEXT NOT NULL DEFAULT 'speech';\n");

  // The triggers react to a change of status only: writing 'running' over 'running' keeps the
  // first start time, and a task inserted as 'running' gets none. A restart clears completed_at,
  // so a finish time never belongs to an earlier run. Their own updates do not set status, so they
  // do not fire these triggers again.
  add("034_task_times", R"(
ALTER TABLE tasks ADD COLUMN started_at TEXT;
ALTER TABLE tasks ADD COLUMN completed_at TEXT;
CREATE TRIGGER IF NOT EXISTS trg_tasks_started AFTER UPDATE OF status ON tasks
WHEN NEW.status = 'running' AND OLD.status IS NOT 'running'
BEGIN
  UPDATE tasks SET started_at = datetime('now'), completed_at = NULL WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_tasks_finished AFTER UPDATE OF status ON tasks
WHEN NEW.status IN ('completed', 'failed', 'cancelled') AND NEW.status IS NOT OLD.status
BEGIN
  UPDATE tasks SET completed_at = datetime('now') WHERE id = NEW.id;
END;
)");

  // One row per asset, removed with it. Only source_sig and updated_at must be supplied besides
  // the id; the other values may be missing or take a default.
  add("035_asset_visuals", R"(
CREATE TABLE IF NOT EXISTS asset_visuals (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  source_sig TEXT NOT NULL,
  poster_time_ms INTEGER,
  poster_source TEXT NOT NULL DEFAULT 'auto',
  poster_score REAL,
  poster_w INTEGER,
  poster_h INTEGER,
  dominant_color TEXT,
  blurhash TEXT,
  sprite_frames INTEGER,
  sprite_frame_w INTEGER,
  sprite_frame_h INTEGER,
  sprite_times_json TEXT,
  updated_at TEXT NOT NULL
);
)");

  // The content_hash index repeats 001 and does nothing where it exists. The second index covers
  // the other end of a connection: deleting an event must find the connections that point to it,
  // which would otherwise scan the whole table.
  add("036_import_indexes", R"(
CREATE INDEX IF NOT EXISTS idx_assets_content_hash ON assets(content_hash);
CREATE INDEX IF NOT EXISTS idx_memory_connections_to ON memory_connections(to_event_id);
)");

  // AUTOINCREMENT never hands out the id of a deleted row again. The three asset times start as
  // NULL for assets already in the library.
  add("037_stage_metrics_readiness", R"(
CREATE TABLE IF NOT EXISTS stage_metrics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  asset_id TEXT,
  stage TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_stage_metrics_asset ON stage_metrics(asset_id);
ALTER TABLE assets ADD COLUMN searchable_at TEXT;
ALTER TABLE assets ADD COLUMN visual_at TEXT;
ALTER TABLE assets ADD COLUMN deep_at TEXT;
)");

  // The first index serves one asset's tasks in creation order, the second the tasks of one status
  // by last update.
  add("038_w1_scale_indexes", R"(
CREATE INDEX IF NOT EXISTS idx_tasks_asset ON tasks(asset_id, created_at);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status, updated_at);
)");

  // The new triggers affect later writes only, so the rows already indexed for camera segments are
  // deleted here. The segments themselves stay.
  add("039_camera_tags_not_searchable",
      segment_triggers("NEW.kind <> 'camera'") +
          "DELETE FROM segments_fts WHERE rowid IN (SELECT rowid FROM segments WHERE kind = 'camera');\n");

  // The condition names 'camera' again because segment_triggers replaces both triggers whole;
  // leaving it out would undo 039. The cleanup needs only 'visual', since 039 has already removed
  // the camera rows.
  add("040_keyframe_rows_not_searchable",
      segment_triggers("NEW.kind NOT IN ('camera', 'visual')") +
          "DELETE FROM segments_fts WHERE rowid IN (SELECT rowid FROM segments WHERE kind = 'visual');\n");

  // Not read by the segment triggers, so an anchor can be set without reindexing the segment.
  add("041_segment_anchor", "ALTER TABLE segments ADD COLUMN anchor TEXT;\n");

  // Listings. Asset paths whose text order is not their component order
  // (relative, repeated or trailing slashes, "." components): folder listings
  // read these few beside the range of the path index under the folder. An
  // ascending index on imported_at, read backwards, gives the newest-first
  // order (imported_at, then row id, descending) without a sort.
  add("042_listing_indexes", R"(
CREATE INDEX IF NOT EXISTS idx_assets_unusual_path ON assets(path)
WHERE substr(path, 1, 1) <> '/' OR instr(path, '//') > 0 OR instr(path, '/./') > 0
OR substr(path, -1) = '/' OR substr(path, -2) = '/.';
CREATE INDEX IF NOT EXISTS idx_assets_imported_asc ON assets(imported_at);
)");

  return list;
}

}  // namespace

// The list is built on the first call and then shared. C++ lets only one thread run that
// initialisation, and the returned reference stays valid until static objects are destroyed at
// exit.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = build();
  return list;
}

}  // namespace orvix::db
