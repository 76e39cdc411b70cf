/*
 * Rebuilds the full-text records of an asset from its name and its speech segments. A rebuild
 * deletes the asset's old records, adds one for the file name, two for each sentence with a share
 * of the segment's time, and one for the joined transcript. Each record is a pair of rows, the
 * searchable one and a meta row that ties its rowid to the asset, and deletion relies on that
 * link. One savepoint spans the whole rebuild.
 */
#include "db/index_records.hpp"

#include <algorithm>
#include <limits>

#include "util.hpp"

namespace orvix::db {
namespace {

// Measured in UTF-8 bytes, not characters: three 3-byte characters (9 bytes) pass, two (6 bytes)
// do not.
constexpr std::size_t kMinSegmentBytes = 8;
constexpr std::size_t kMaxWordsWithoutComma = 80;

struct Segment {
  std::string id;
  std::string kind;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};

// Lines too short to search, transcript edits and run-on text without any
// punctuation stay out of the index.
bool indexed(const Segment& segment) {
  if (segment.kind != "speech" && segment.kind != "utterance") return false;
  const std::string_view trimmed = util::trim(segment.text);
  if (trimmed.size() < kMinSegmentBytes) return false;
  if (trimmed.starts_with("B1-edit")) return false;
  // Exactly 80 words still pass without a comma; from 81 on, one ASCII comma anywhere in the text
  // is enough.
  return util::count_words(trimmed) <= kMaxWordsWithoutComma || trimmed.find(',') != std::string_view::npos;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void keep_trimmed(std::vector<std::string>& sentences, std::string_view text) {
  auto trimmed = util::trim(text);
  if (!trimmed.empty()) sentences.emplace_back(trimmed);
}

// The full-text rows go first because they are found through the meta rows; in the other order the
// subquery would match nothing and leave them behind.
void delete_records(Connection& conn, std::string_view asset_id) {
  conn.execute(
      "DELETE FROM index_record_fts WHERE rowid IN (SELECT fts_rowid FROM index_record_meta WHERE asset_uuid = ?1)",
      asset_id);
  conn.execute("DELETE FROM index_record_meta WHERE asset_uuid = ?1", asset_id);
}

// Copies the rows out before any record is written. The order by start time also sets the order of
// sentences in the joined transcript, and a NULL text becomes empty, which indexed() then drops.
std::vector<Segment> read_segments(Connection& conn, std::string_view asset_id) {
  std::vector<Segment> segments;
  auto select = conn.cached(
      "SELECT id, kind, start_ms, end_ms, COALESCE(text,'') FROM segments WHERE asset_id = ?1 ORDER BY start_ms");
  select->bind_all(asset_id);
  while (select->step()) {
    segments.push_back({select->column_text(0), select->column_text(1), select->column_int64(2),
                        select->column_int64(3), select->column_text(4)});
  }
  return segments;
}

}  // namespace

// Preparing resolves table names without running the query, so a missing table shows up here as an
// Error.
bool index_record_tables_ready(Connection& conn) {
  try {
    (void)conn.prepare("SELECT 1 FROM index_record_fts LIMIT 1");
    return true;
  } catch (const Error&) {
    return false;
  }
}

void insert_index_record(Connection& conn, std::string_view content, std::int64_t type, std::int64_t record_id,
                         std::string_view folder_path, std::optional<std::int64_t> start,
                         std::optional<std::int64_t> end, std::string_view content_type, std::string_view asset_id,
                         const std::optional<std::string>& segment_id) {
  // Blank content writes neither row. Other content is stored untrimmed, so a leading space passed
  // by the caller is kept.
  if (util::trim(content).empty()) return;
  conn.execute(
      "INSERT INTO index_record_fts (content, type, recordId, folderPath, start, end, contentType, tag, pos) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '', 0)",
      content, type, record_id, folder_path, start, end, content_type);
  // Must directly follow the full-text insert: last_insert_rowid is the link to that row, and
  // another insert in between would change it.
  conn.execute("INSERT INTO index_record_meta (fts_rowid, asset_uuid, segment_id) VALUES (?1, ?2, ?3)",
               conn.last_insert_rowid(), asset_id, segment_id);
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::string trimmed(util::trim(text));
  if (trimmed.empty()) return {};
  // Turns the comma into a sentence end, so the loop below splits there: "Fine, ask him" gives
  // "Fine." and "ask him".
  replace_all(trimmed, ", ask", ". ask");
  replace_all(trimmed, ", Ask", ". Ask");

  // The marks are ASCII, so walking bytes finds the same places as walking
  // characters: no byte of a multi-byte character is a mark or a space.
  std::vector<std::string> sentences;
  std::size_t start = 0;
  for (std::size_t i = 1; i < trimmed.size(); ++i) {
    const char before = trimmed[i - 1];
    const char at = trimmed[i];
    // A mark splits only when a space or newline follows, so "3.5" stays whole. The mark stays
    // with its sentence and the separator is skipped: "Hi. Go! ok" gives "Hi.", "Go!" and "ok".
    if ((before == '.' || before == '!' || before == '?') && (at == ' ' || at == '\n')) {
      keep_trimmed(sentences, std::string_view(trimmed).substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < trimmed.size()) keep_trimmed(sentences, std::string_view(trimmed).substr(start));
  if (sentences.empty()) sentences.push_back(trimmed);
  return sentences;
}

std::int64_t rebuild_index_records(Connection& conn, std::string_view asset_id) {
  if (!index_record_tables_ready(conn)) return 0;
  // Opened before the old records are deleted and released only after the last insert, so deletion
  // and refill belong together. An unknown asset id throws in between, with the savepoint still
  // unreleased.
  Savepoint savepoint(conn);
  delete_records(conn, asset_id);

  std::int64_t record_id = 0;
  std::string file_name;
  std::string path;
  {
    auto asset = conn.cached("SELECT rowid, file_name, path FROM assets WHERE id = ?1");
    asset->bind_all(asset_id);
    if (!asset->step()) throw Error(std::string(kNoRowsMessage));
    record_id = asset->column_int64(0);
    file_name = asset->column_text(1);
    path = asset->column_text(2);
  }
  insert_index_record(conn, file_name, kRecordTypeAssetName, record_id, path, std::nullopt, std::nullopt, "AssetName",
                      asset_id, std::nullopt);
  std::int64_t count = 1;

  // Starting values for the minimum and maximum; they are stored only if the transcript has a
  // sentence, and by then a segment has replaced the first one.
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  std::int64_t latest = 0;
  std::vector<std::string> transcript;
  for (const auto& segment : read_segments(conn, asset_id)) {
    if (!indexed(segment)) continue;
    earliest = std::min(earliest, segment.start_ms);
    latest = std::max(latest, segment.end_ms);
    auto sentences = split_sentences(segment.text);
    const auto n = static_cast<std::int64_t>(sentences.size());
    const std::int64_t length = std::max<std::int64_t>(segment.end_ms - segment.start_ms, 1);
    // The time is shared out evenly by sentence count, not by length. For 1000 to 2000 ms and
    // three sentences the step is 333, giving 1000-1333, 1333-1666 and 1666-2000; the last one
    // ends at end_ms and so absorbs the remainder. n is at least 1, because indexed() has already
    // refused blank text.
    const std::int64_t step = length / n;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto& sentence = sentences[static_cast<std::size_t>(i)];
      const std::int64_t start = segment.start_ms + step * i;
      const std::int64_t end = i + 1 == n ? segment.end_ms : segment.start_ms + step * (i + 1);
      insert_index_record(conn, sentence, kRecordTypeSentence, record_id, path, start, end, "Speech", asset_id,
                          segment.id);
      insert_index_record(conn, " " + sentence, kRecordTypeTranscript, record_id, path, start, end, "Correct", asset_id,
                          segment.id);
      count += 2;
      transcript.push_back(sentence);
    }
  }
  if (!transcript.empty()) {
    std::string whole;
    for (const auto& sentence : transcript) {
      if (!whole.empty()) whole += ' ';
      whole += sentence;
    }
    // Spans from the earliest start to the latest end of the indexed segments and carries no
    // segment id, as it belongs to no single one.
    insert_index_record(conn, whole, kRecordTypeTranscript, record_id, path, earliest, latest, "Speech", asset_id,
                        std::nullopt);
    ++count;
  }
  savepoint.release();
  return count;
}

// Collects the ids first, so the SELECT is finished before the rebuilds write. An exception from
// one asset ends the loop and reaches the caller.
std::int64_t backfill_index_records(Connection& conn) {
  if (!index_record_tables_ready(conn)) return 0;
  std::vector<std::string> ids;
  {
    auto select = conn.prepare("SELECT id FROM assets");
    while (select.step()) ids.push_back(select.column_text(0));
  }
  std::int64_t total = 0;
  for (const auto& id : ids) total += rebuild_index_records(conn, id);
  return total;
}

}  // namespace orvix::db
