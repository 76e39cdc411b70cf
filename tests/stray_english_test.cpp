// The one-off start-up repair that removes short English lines a recogniser
// invented in Chinese recordings, on real library files, a real "vectors.db"
// and the engine binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "asr_guard.hpp"
#include "db/index_records.hpp"
#include "db/sqlite.hpp"
#include "library_fixture.hpp"
#include "support.hpp"
#include "vector.hpp"

namespace orvix {
namespace stray_english_test {

namespace fs = std::filesystem;

// `n` CJK ideographs.
std::string ideographs(std::size_t n) {
  // The cycle has 13 characters, so 25 ideographs run through it once and then repeat its first
  // twelve.
  static const std::u32string kCycle = U"我们今天去公园散步天气很好";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = kCycle[i % kCycle.size()];
    // Encodes by hand as three UTF-8 bytes, which is right only for code points U+0800 to U+FFFF.
    // 我 is U+6211 and becomes E6 88 91. A character outside that range in the cycle would come out
    // as broken text.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct Library : testing::Library {
  // Start in milliseconds of the next line. All assets of one library share it, so lines never
  // overlap, even between recordings.
  std::int64_t clock = 0;

  void add_line(const std::string& asset, const std::string& id, std::int64_t length_ms, const std::string& text,
                const std::string& kind = "utterance") {
    // The text is bound once, as ?6, and fills both text and search_text.
    conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, search_text, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, datetime('now'))",
        id, asset, clock, clock + length_ms, kind, text);
    // Leaves a 10 ms gap: a 3000 ms line starting at 0 is followed by one starting at 3010.
    clock += length_ms + 10;
  }

  // Chinese lines holding `count` ideographs in all, 25 to a line, the first
  // `latin` of them carrying one Latin word each.
  void add_chinese(const std::string& asset, std::size_t count, std::size_t latin = 0) {
    for (std::size_t i = 0; count > 0; ++i) {
      // Only the last line can be shorter: 250 gives ten full lines, while 999 gives 39 full ones
      // and one of 24. A `latin` larger than the number of lines has no further effect.
      auto n = std::min<std::size_t>(count, 25);
      count -= n;
      // The 用 of the prefix is itself an ideograph and comes on top of `n`, so a line with a Latin
      // word holds one more than its share.
      add_line(asset, asset + "-zh" + std::to_string(i), 3000, (i < latin ? "用iPhone" : "") + ideographs(n));
    }
  }

  bool has_segment(const std::string& id) {
    return conn.query_int64("SELECT COUNT(1) FROM segments WHERE id = ?1", id) == 1;
  }
  bool recorded() {
    return conn.query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id = 'r042_drop_stray_english_lines'") == 1;
  }

  // Writes one row to each of the two tables that vector_rows counts. `store` is the connection to
  // the vector store, separate from `conn`, which holds the segments.
  void add_vector(db::Connection& store, const std::string& segment, const std::string& asset) {
    store.execute(
        "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES (?1, ?2, 'hash-ngram-v1', 1, x'0000803f', datetime('now'))",
        segment, asset);
    store.execute(
        "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
        "VALUES (?1, ?2, 'done', 'f', datetime('now'))",
        segment, asset);
  }
};

// Adds up both tables, so a segment given by add_vector yields 2, and 0 means that neither the
// vector nor its status row is left.
std::int64_t vector_rows(db::Connection& store, const std::string& segment) {
  return store.query_int64("SELECT COUNT(1) FROM segment_embeddings WHERE segment_id = ?1", segment) +
         store.query_int64("SELECT COUNT(1) FROM segment_embed_meta WHERE segment_id = ?1", segment);
}

// A single ping is the whole input, so the engine starts, answers and exits at end of input.
// Whatever the start-up repair did is then on disk for the test to read.
process::Output start_engine(const Library& lib) {
  return testing::run_engine({}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n",
                             {{"ORVIX_DATA_DIR", lib.data}, {"ORVIX_PIPELINE_WORKER", "off"}});
}

// Each line that stays misses one condition: thanks-long lasts too long, nine-words has one word
// too many, year has no letter, mixed holds Chinese characters, and few-thanks sits in a recording
// with too few ideographs.
TEST(StrayEnglishEngine, TheNextStartRemovesShortEnglishLinesOfChineseRecordingsOnce) {
  Library lib;
  lib.add_asset("zh", "zh.m4a");
  lib.add_chinese("zh", 250);
  lib.add_line("zh", "thanks-short", 1200, "Thank you");
  lib.add_line("zh", "thanks-long", 6000, "Thank you");
  lib.add_line("zh", "nine-words", 3000, "we will all go to the park after lunch");
  lib.add_line("zh", "year", 1000, "2024");
  lib.add_line("zh", "mixed", 1000, "OK 好的");
  lib.add_asset("few", "few.m4a");
  lib.add_chinese("few", 150);
  lib.add_line("few", "few-thanks", 1200, "Thank you");
  {
    // The inner block closes this connection before the engine opens the same data directory.
    auto store = vector::open_store(lib.data);
    lib.add_vector(store, "thanks-short", "zh");
    lib.add_vector(store, "thanks-long", "zh");
  }
  // Index records must exist before the engine runs, or their absence afterwards would prove
  // nothing.
  db::rebuild_index_records(lib.conn, "zh");
  ASSERT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM index_record_meta WHERE segment_id = 'thanks-short'"), 2);

  auto out = start_engine(lib);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.err.find("removed 1 made-up English transcript line(s) from Chinese recordings"), std::string::npos)
      << out.err;

  EXPECT_FALSE(lib.has_segment("thanks-short"));
  for (const char* kept : {"thanks-long", "nine-words", "year", "mixed", "few-thanks", "zh-zh0"}) {
    EXPECT_TRUE(lib.has_segment(kept)) << kept;
  }
  EXPECT_TRUE(lib.recorded());
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments_fts WHERE segment_id = 'thanks-short'"), 0);
  // The agent tools' records were rebuilt without the removed line.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM index_record_meta WHERE segment_id = 'thanks-short'"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM index_record_meta WHERE segment_id = 'thanks-long'"), 2);
  {
    auto store = vector::open_store(lib.data);
    EXPECT_EQ(vector_rows(store, "thanks-short"), 0);
    EXPECT_EQ(vector_rows(store, "thanks-long"), 2);
  }

  // Later starts leave even a new line of the same kind alone.
  lib.add_line("zh", "thanks-again", 1200, "Thank you");
  // thanks-again has the text and length of the line removed before, so it survives because the
  // repair is recorded as done, not because the rule spares it.
  out = start_engine(lib);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err.find("made-up English"), std::string::npos) << out.err;
  EXPECT_TRUE(lib.has_segment("thanks-again"));
}

TEST(StrayEnglish, VectorsGoInOneStepThatTellsTheIndexAndNoStoreIsCreated) {
  Library lib;
  lib.add_asset("zh", "zh.m4a");
  lib.add_chinese("zh", 300);
  lib.add_line("zh", "hello", 800, "Hello everyone");
  lib.add_line("zh", "bye", 800, "bye bye");

  // The counter belongs to the process, not to a library, so only its change since this reading is
  // compared.
  auto before = vector::VECTORS_DELETED.load();
  EXPECT_EQ(asr_guard::drop_stray_english_lines(lib.conn, lib.data), 2u);
  EXPECT_EQ(vector::VECTORS_DELETED.load(), before);
  EXPECT_FALSE(fs::exists(lib.data + "/vectors.db"));
  EXPECT_TRUE(lib.recorded());
  EXPECT_EQ(asr_guard::drop_stray_english_lines(lib.conn, lib.data), 0u);

  Library with_store;
  with_store.add_asset("zh", "zh.m4a");
  with_store.add_chinese("zh", 300);
  with_store.add_line("zh", "hello", 800, "Hello everyone");
  with_store.add_line("zh", "bye", 800, "bye bye");
  {
    auto store = vector::open_store(with_store.data);
    with_store.add_vector(store, "hello", "zh");
    with_store.add_vector(store, "bye", "zh");
  }
  before = vector::VECTORS_DELETED.load();
  EXPECT_EQ(asr_guard::drop_stray_english_lines(with_store.conn, with_store.data), 2u);
  // Two segments lost their vectors, yet the counter rises by one: it counts the deletion step,
  // not the rows.
  EXPECT_EQ(vector::VECTORS_DELETED.load(), before + 1);
  auto store = vector::open_store(with_store.data);
  EXPECT_EQ(vector_rows(store, "hello") + vector_rows(store, "bye"), 0);
}

TEST(StrayEnglish, AnUnopenableVectorStoreFailsTheRepairSoItRunsAgain) {
  Library lib;
  lib.add_asset("zh", "zh.m4a");
  lib.add_chinese("zh", 300);
  lib.add_line("zh", "hello", 800, "Hello everyone");
  // A folder in the place of the database file makes SQLite fail to open it.
  fs::create_directories(lib.data + "/vectors.db");

  EXPECT_THROW(asr_guard::drop_stray_english_lines(lib.conn, lib.data), Error);
  EXPECT_FALSE(lib.has_segment("hello"));  // the asset's own commit stands
  EXPECT_FALSE(lib.recorded());

  // The first run already removed "hello", so the second needs a new stray line to have something
  // to count.
  lib.add_line("zh", "again", 800, "Thank you");
  fs::remove(lib.data + "/vectors.db");
  EXPECT_EQ(asr_guard::drop_stray_english_lines(lib.conn, lib.data), 1u);
  EXPECT_TRUE(lib.recorded());
}

TEST(StrayEnglish, AnAssetIsChineseByItsIdeographsAndTheLatinWordsOfItsChineseLines) {
  struct Case {
    std::string asset;
    std::size_t ideographs, latin_words, english_lines;
    bool chinese;
  };
  // The pairs sit on either side of a limit: 199 ideographs against 200, and 10 Latin words
  // against 11 at about 1000 ideographs. In "many", thirty lines of "so good" would add 60 Latin
  // words if they counted.
  const std::vector<Case> cases = {
      {"p10", 1000, 10, 1, true},  {"p11", 1000, 11, 1, false}, {"c199", 199, 0, 1, false},
      {"c200", 200, 0, 1, true},   {"c150", 150, 0, 3, false},
      // English-only lines do not count as Latin words of the recording.
      {"many", 1000, 10, 30, true},
  };
  Library lib;
  for (const auto& c : cases) {
    lib.add_asset(c.asset, c.asset + ".m4a");
    // The line of single letters below holds the last ideograph.
    lib.add_chinese(c.asset, c.ideographs - 1, c.latin_words);
    for (std::size_t i = 0; i < c.english_lines; ++i) {
      // Two words in 1500 ms pass the test for a single line, so only the judgement on the
      // recording decides whether they go.
      lib.add_line(c.asset, c.asset + "-en" + std::to_string(i), 1500, "so good");
    }
    // Single letters are not words, and other kinds of segment are not lines.
    lib.add_line(c.asset, c.asset + "-letters", 3000, "a b c d e f g h i j k l 好");
    // As an utterance this text would be short enough to be removed; its kind alone keeps it.
    lib.add_line(c.asset, c.asset + "-ocr", 1000, "EXIT", "ocr");
  }
  // Comes to 32: one line each from p10 and c200, and thirty from many. One call handles all six
  // assets.
  std::size_t expected = 0;
  for (const auto& c : cases) expected += c.chinese ? c.english_lines : 0;
  EXPECT_EQ(asr_guard::drop_stray_english_lines(lib.conn, lib.data), expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset);
    for (std::size_t i = 0; i < c.english_lines; ++i) {
      EXPECT_EQ(lib.has_segment(c.asset + "-en" + std::to_string(i)), !c.chinese) << i;
    }
    EXPECT_TRUE(lib.has_segment(c.asset + "-ocr"));
  }
}

TEST(StrayEnglish, LinesThatLookInventedInAChineseRecording) {
  struct Case {
    std::string text;
    std::int64_t length_ms;
    bool stray;
  };
  // Both limits are inclusive: 5500 ms and eight words still count as stray. The line with a tab
  // and U+3000 has nine words only if both separate words; splitting at plain spaces alone would
  // give seven and make it stray.
  const std::vector<Case> cases = {
      {"Thank you", 1200, true},
      {"Thank you", 5500, true},
      {"Thank you", 5501, false},
      {"  Please subscribe to the channel  ", 2000, true},
      {"one two three four five six seven eight", 3000, true},
      {"one two three four five six seven eight nine", 3000, false},
      {"one\ttwo\u3000three four five six seven eight nine", 3000, false},
      {"2024", 1000, false},
      {"...", 500, false},
      {"", 500, false},
      {"OK 好的", 1000, false},
      {"OK はい", 1000, false},
      {"OK 네", 1000, false},
      {"\xEF\xBC\xA8\xEF\xBD\x89", 1000, false},  // full-width "Hi" holds no ASCII letter
      {"x", 200, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asr_guard::is_stray_english(c.text, c.length_ms), c.stray) << c.text << " " << c.length_ms;
  }
}

}  // namespace stray_english_test
}  // namespace orvix
