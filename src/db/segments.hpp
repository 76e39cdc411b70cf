// Segments of an asset with their speaker labels, the user's transcript
// edits, the full-text rebuild, the asset speakers and the keyframes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

struct SegmentRow {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> speaker_id;
  std::optional<std::string> speaker_label;  // null exactly when speaker_id is
};

struct SpeakerRow {
  std::string id;
  std::string label;
};

struct KeyframeRow {
  std::string id;
  std::int64_t time_ms = 0;
  std::string frame_path;
  std::int32_t shot_index = 0;
};

// One element of a transcript edit.
struct SegmentEdit {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::string id;
  std::string text;
  std::optional<std::string> speaker_id;
};

// The records as clients see them, members in record order.
nlohmann::ordered_json to_json(const SegmentRow& row);
nlohmann::ordered_json to_json(const SpeakerRow& row);
nlohmann::ordered_json to_json(const KeyframeRow& row);

// "spk-2" gives "Speaker 2"; any other id gives "Speaker <id>".
std::string speaker_display_label(std::string_view speaker_id);

// The label shown for a speaker: the stored label trimmed, unless it is blank
// or the legacy Chinese default, in which case the id's display label.
std::string segment_speaker_label(std::string_view speaker_id, const std::optional<std::string>& stored);

// The asset's segments by start, end and creation time, with speaker labels.
std::vector<SegmentRow> list_segments(Connection& conn, std::string_view asset_id);

// Inserts a segment with its search text (null without a text).
void insert_segment(Connection& conn, std::string_view id, std::string_view asset_id, std::int64_t start_ms,
                    std::int64_t end_ms, std::string_view kind, const std::optional<std::string>& text,
                    const std::optional<std::string>& speaker_id);

// Replaces a segment's text and its search text; true when the segment of
// that asset exists.
bool update_segment_text(Connection& conn, std::string_view asset_id, std::string_view segment_id,
                         std::string_view text);

// Re-writes the full-text row of one segment from its current row. Writers
// that change a segment's times or kind without touching its text call this,
// since the full-text trigger watches only the text columns.
void refresh_segment_fts(Connection& conn, std::string_view segment_id);

// The user's transcript edit, all or nothing: deletes the listed transcript
// lines (other kinds are never deleted this way), rewrites or inserts the
// edited ones. Returns the number of rows deleted, updated and inserted.
std::uint64_t update_segments(Connection& conn, std::string_view asset_id, const std::vector<SegmentEdit>& edits,
                              const std::vector<std::string>& deleted);

// Rewrites the search text of every segment with a text, which re-indexes it.
// Returns the number rewritten.
std::uint64_t reindex_fts(Connection& conn);

// The segment's anchor; none when null, missing or unreadable.
std::optional<std::string> segment_anchor(Connection& conn, std::string_view segment_id);

std::vector<SpeakerRow> list_speakers(Connection& conn, std::string_view asset_id);

// Adds a speaker, or relabels it while its stored label is empty or one of
// the generated forms ("Speaker N", "Other N", "说话人 N"), so a name the user
// gave is never overwritten.
void upsert_asset_speaker(Connection& conn, std::string_view asset_id, std::string_view speaker_id,
                          std::string_view label);

// Relabels one speaker of one asset and the speaker people seen there with
// it; true when the speaker row was updated.
bool rename_speaker(Connection& conn, std::string_view asset_id, std::string_view speaker_id, std::string_view label);

// Deletes the asset's speakers that are not in `keep` (all with an empty list).
void prune_asset_speakers(Connection& conn, std::string_view asset_id, const std::vector<std::string>& keep);

std::vector<KeyframeRow> list_keyframes(Connection& conn, std::string_view asset_id);

}  // namespace orvix::db
