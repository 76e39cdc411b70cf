// Index records of the agent tools, rebuilt per asset on a real library file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/index_records.hpp"
#include "library_fixture.hpp"

namespace orvix {
namespace index_record_test {

// One indexed row as the test sees it. The defaulted equality compares the six fields together, so
// one EXPECT_EQ checks a row and a vector of rows alike.
struct Record {
  std::int64_t type;
  std::string content_type, content;
  std::optional<std::int64_t> start, end;
  std::optional<std::string> segment;
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this operator through the namespace of Record and uses it in failure messages.
// A missing time prints as -1 and a missing segment as "-", so a NULL start can be told from a
// start of 0.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << r.type << " " << r.content_type << " '" << r.content << "' " << r.start.value_or(-1) << "-"
             << r.end.value_or(-1) << " " << r.segment.value_or("-");
}

struct Library : testing::Library {
  void add_segment(const std::string& asset, const std::string& id, std::int64_t start, std::int64_t end,
                   const std::string& text, const std::string& kind = "utterance") {
    conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))",
        id, asset, start, end, kind, text);
  }

  // Reads back an asset's rows in rowid order, which lets the tests name a record by its position.
  // The inner join leaves out a full-text row that has no matching meta row.
  std::vector<Record> records(const std::string& asset) {
    auto select = conn.prepare(
        "SELECT f.type, f.contentType, f.content, f.start, f.end, m.segment_id FROM index_record_fts f "
        "JOIN index_record_meta m ON m.fts_rowid = f.rowid WHERE m.asset_uuid = ?1 ORDER BY f.rowid");
    select.bind(1, asset);
    std::vector<Record> out;
    while (select.step()) {
      // NULL has to stay distinct from 0, because 0 is a real start time for the first segment.
      auto optional_int = [&](int column) {
        return select.is_null(column) ? std::nullopt : std::optional<std::int64_t>(select.column_int64(column));
      };
      out.push_back({select.column_int64(0), select.column_text(1), select.column_text(2), optional_int(3),
                     optional_int(4), select.column_optional_text(5)});
    }
    return out;
  }
};

TEST(IndexRecords, SentencesEndAtAsciiMarksFollowedByASpace) {
  struct Case {
    std::string text;
    std::vector<std::string> sentences;
  };
  // A comma ends a sentence before "ask" or "Ask" and is rewritten as a full stop, but not before
  // "ASK". The dots in "3.5" and "e.g.x" have no space after them, so they don't cut; a newline
  // counts as a space, and the Chinese full stop is no mark here. Blank text gives no sentences.
  const std::vector<Case> cases = {
      {"Hello there. How are you? Fine", {"Hello there.", "How are you?", "Fine"}},
      {"Please review this, ask Tom later", {"Please review this.", "ask Tom later"}},
      {"Done, Ask me", {"Done.", "Ask me"}},
      {"Done, ASK me", {"Done, ASK me"}},
      {"版本3.5已发布。下一步", {"版本3.5已发布。下一步"}},
      {"e.g.x works!\nNext", {"e.g.x works!", "Next"}},
      {"  Wow!  ", {"Wow!"}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::split_sentences(c.text), c.sentences) << c.text;
}

TEST(IndexRecords, ARebuildWritesTheNameEachSentenceTwiceAndTheWholeTranscript) {
  Library lib;
  lib.add_asset("a", "talk.m4a");
  lib.add_segment("a", "s1", 0, 3000, "Hello there. How are you? Fine");
  lib.add_segment("a", "s2", 4000, 5000, "One. Two. Three");
  lib.add_segment("a", "s3", 6000, 6000, "Same time. Again");
  lib.add_segment("a", "ocr", 7000, 8000, "Text on a sign", "ocr");

  // One row for the name, two per sentence for s1 (3), s2 (3) and s3 (2), and one for the
  // transcript: 18. The "ocr" segment adds nothing.
  EXPECT_EQ(db::rebuild_index_records(lib.conn, "a"), 1 + 6 + 6 + 4 + 1);
  auto records = lib.records("a");
  ASSERT_EQ(records.size(), 18u);
  EXPECT_EQ(records[0], (Record{1, "AssetName", "talk.m4a", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(records[1], (Record{9, "Speech", "Hello there.", 0, 1000, "s1"}));
  EXPECT_EQ(records[2], (Record{3, "Correct", " Hello there.", 0, 1000, "s1"}));
  EXPECT_EQ(records[5], (Record{9, "Speech", "Fine", 2000, 3000, "s1"}));
  // The segment's time is shared out evenly, with the cut points in whole milliseconds: 1000 ms
  // over three sentences gives 4000, 4333, 4666 and 5000. The last sentence ends exactly at the
  // segment's end, not at 4999 as repeated steps of 333 would give.
  EXPECT_EQ(records[7], (Record{9, "Speech", "One.", 4000, 4333, "s2"}));
  EXPECT_EQ(records[9], (Record{9, "Speech", "Two.", 4333, 4666, "s2"}));
  EXPECT_EQ(records[11], (Record{9, "Speech", "Three", 4666, 5000, "s2"}));
  EXPECT_EQ(records[13], (Record{9, "Speech", "Same time.", 6000, 6000, "s3"}));
  EXPECT_EQ(records[15], (Record{9, "Speech", "Again", 6000, 6000, "s3"}));
  // The transcript joins the segment texts with a space and belongs to no segment. Its end is
  // 6000, from s3; the "ocr" segment ending at 8000 doesn't stretch it.
  EXPECT_EQ(records[17], (Record{3, "Speech",
                                 "Hello there. How are you? Fine One. Two. Three Same time. Again", 0, 6000,
                                 std::nullopt}));

  // A second rebuild replaces the records rather than adding to them.
  EXPECT_EQ(db::rebuild_index_records(lib.conn, "a"), 18);
  EXPECT_EQ(lib.records("a"), records);
}

TEST(IndexRecords, ShortEditedAndRunOnLinesStayOutOfTheIndex) {
  std::string run_on;
  for (int i = 0; i < 81; ++i) run_on += "word ";
  struct Case {
    std::string text, kind;
    std::int64_t count;
  };
  // A count of 1 is the name alone; 4 is the name, one sentence twice and the transcript. "Hi
  // all!" has 7 bytes and is left out, "Hi all!!" has 8 and is kept, as are three Chinese
  // characters, which take 9 bytes in UTF-8. The 81 unpunctuated words are dropped, yet a longer
  // line with a comma is kept.
  const std::vector<Case> cases = {
      {"Hi all!", "utterance", 1},     {"Hi all!!", "utterance", 4},   {"三个字", "speech", 4},
      {"B1-edit fixed line", "utterance", 1}, {run_on, "utterance", 1}, {run_on + "and, more", "utterance", 4},
      {"A chapter title", "chapter", 1},
  };
  Library lib;
  int n = 0;
  for (const auto& c : cases) {
    // A separate asset per case keeps the counts apart, since a rebuild covers one asset.
    auto asset = "a" + std::to_string(n++);
    lib.add_asset(asset, asset + ".m4a");
    lib.add_segment(asset, asset + "-s", 0, 1000, c.text, c.kind);
    EXPECT_EQ(db::rebuild_index_records(lib.conn, asset), c.count) << c.text;
  }
  EXPECT_THROW(db::rebuild_index_records(lib.conn, "no-such-asset"), Error);
}

}  // namespace index_record_test
}  // namespace orvix
