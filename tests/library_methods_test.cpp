// The library query methods as a client sees them: the real engine over its
// standard streams, on a library file prepared beforehand.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "asr.hpp"
#include "collections.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "support.hpp"
#include "util/base64.hpp"

namespace orvix {
namespace library_methods_test {

using json = nlohmann::json;
using testing::TempDir;

// Drives the library's JSON-RPC methods through the engine's standard streams and compares the
// replies, with a few direct tests of base64 decoding, chunk joining and collection items. The
// fixture prepares library.db with one video, an utterance, an on-screen text segment and a
// speaker. A test then sends a batch of requests, and reply i answers request i, so later requests
// in a batch see what earlier ones stored. Tests that need more rows, or want to see the stored
// values, open the same file themselves.
class Methods : public ::testing::Test {
 protected:
  Methods() {
    // The folder member is declared below but is initialised before this body runs. The connection
    // is local, so it is closed before a test starts the engine on the same file.
    auto conn = db::open(dir.file("library.db"));
    db::migrate(conn);
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at) "
        "VALUES ('a1', '/m/a1.mp4', 'a1.mp4', 'mp4', 1, 'video', datetime('now'), datetime('now'))");
    conn.exec(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, speaker_id, created_at) VALUES "
        "('s1', 'a1', 0, 1000, 'utterance', 'hello', 'spk-2', 'now'),"
        "('o1', 'a1', 500, 900, 'ocr', 'EXIT', NULL, 'now');"
        "INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-2', 'a1', '说话人 2');");
  }
  // The raw reply lines of the requests, one request per entry.
  std::vector<std::string> raw(const std::vector<json>& requests,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    return testing::stdio_reply_lines(dir.path(), requests, std::move(env));
  }
  std::vector<json> call(const std::vector<json>& requests,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<json> replies;
    for (const auto& line : raw(requests, std::move(env))) {
      auto reply = json::parse(line);
      // Errors are reduced to their message under one key, so success and failure can both be
      // compared as plain JSON by request position.
      replies.push_back(reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"]);
    }
    return replies;
  }
  static json req(const std::string& method, json params) { return json{{"method", method}, {"params", params}}; }
  TempDir dir;
};

TEST_F(Methods, SegmentEditsReplyTheRecordShapeAndKeepOtherKinds) {
  // One edit covers three rules: n1 ends before it starts, so its end is raised from 4000 to 5000;
  // n2 has blank text and is not stored, which leaves "updated" at 1; and o1 is on-screen text, so
  // asking to delete it has no effect.
  auto lines = raw({req("library.updateSegments",
                        {{"assetId", "a1"},
                         {"segments", json::array({json{{"id", "n1"}, {"startMs", 5000}, {"endMs", 4000}, {"text", "hi"}},
                                                   json{{"id", "n2"}, {"startMs", 1}, {"endMs", 2}, {"text", " "}}})},
                         {"deleted", json::array({"o1"})}}),
                    req("library.updateSegments", {{"assetId", "a1"}, {"segments", json::array({json{{"text", "x"}}})}}),
                    req("library.updateSegments", {{"assetId", "a1"}, {"segments", "no"}}),
                    req("library.listSegments", {{"assetId", "a1"}, {"transcript", true}})});
  // The items come in order of start time: 0, 500, 5000. The stored Chinese default label of
  // speaker 2 is answered as "Speaker 2".
  const std::string expected_items =
      R"({"items":[{"id":"s1","startMs":0,"endMs":1000,"kind":"utterance","text":"hello","speakerId":"spk-2","speakerLabel":"Speaker 2"},)"
      R"({"id":"o1","startMs":500,"endMs":900,"kind":"ocr","text":"EXIT","speakerId":null,"speakerLabel":null},)"
      R"({"id":"n1","startMs":5000,"endMs":5000,"kind":"utterance","text":"hi","speakerId":null,"speakerLabel":null}],"updated":1})";
  // The whole line is compared as text, not as parsed JSON, so the order of the keys is part of
  // what is checked.
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":0,"result":)" + expected_items + "}");
  EXPECT_NE(lines[1].find("\"segment id required\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"segments array required\""), std::string::npos);
  // The transcript flag leaves out the on-screen text o1. The two rejected edits before it added
  // no segments.
  auto listed = json::parse(lines[3])["result"]["items"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "s1");
  EXPECT_EQ(listed[1]["id"], "n1");
}

TEST_F(Methods, SpeakersKeyframesAndRenamesOfOneAsset) {
  // The last request passes an array as its parameters; it gets the same error as a missing
  // assetId, not a different failure.
  auto r = call({req("library.listSpeakers", {{"assetId", "a1"}}),
                 req("library.renameSpeaker", {{"assetId", "a1"}, {"speakerId", "spk-2"}, {"label", "Ana"},
                                               {"libraryWide", false}}),
                 req("library.listKeyframes", {{"assetId", "a1"}}), req("library.listSpeakers", json::array())});
  EXPECT_EQ(r[0], json::parse(R"({"items":[{"id":"spk-2","label":"Speaker 2"}]})"));
  EXPECT_EQ(r[1]["updated"], true);
  EXPECT_EQ(r[1]["items"], json::parse(R"([{"id":"spk-2","label":"Ana"}])"));
  // The rename reply also carries the segments, already showing the new label, so a client need
  // not list them again.
  EXPECT_EQ(r[1]["segments"][0]["speakerLabel"], "Ana");
  EXPECT_EQ(r[2], json::parse(R"({"items":[]})"));
  EXPECT_EQ(r[3], (json{{"error", "assetId required"}}));
}

TEST_F(Methods, TagsNotesTabsAndTranslations) {
  auto r = call({req("tags.set", {{"assetId", "a1"}, {"tags", {"  Travel ", "travel", "Travel", "", " ", 3}}}),
                 req("tags.list", nullptr), req("tags.importLocal", {{"tags", {{"a1", {"x"}}}}}),
                 req("notes.add", {{"assetId", "a1"}, {"content", "  \n "}}),
                 req("notes.add", {{"assetId", "a1"}, {"content", " kept "}}),
                 req("notes.list", {{"assetId", "a1"}}), req("notes.delete", {{"noteId", "nope"}}),
                 req("library.getViewTabs", {{"assetId", "a1"}}),
                 req("library.setViewTabs", {{"assetId", "a1"}, {"tabs", {{"a", 1}}}}),
                 req("library.getViewTabs", {{"assetId", "a1"}}),
                 req("library.getTranslation", {{"assetId", "a1"}, {"lang", "fr"}}),
                 req("library.getTranslation", {{"assetId", "a1"}})});
  // Tags are trimmed, then blanks, the number 3 and exact repeats are dropped. Comparison respects
  // case, so "Travel" and "travel" both stay.
  EXPECT_EQ(r[0], json::parse(R"({"tags":["Travel","travel"]})"));
  EXPECT_EQ(r[1], json::parse(R"({"tags":{"a1":["Travel","travel"]}})"));
  // The asset already has tags at this point, and the import of "x" adds none.
  EXPECT_EQ(r[2], json::parse(R"({"imported":0})"));
  EXPECT_EQ(r[3], (json{{"error", "empty note"}}));
  EXPECT_EQ(r[5]["items"][0]["content"], "kept");
  // The request named no source, so "chat" is the default.
  EXPECT_EQ(r[5]["items"][0]["source"], "chat");
  EXPECT_EQ(r[6], json::parse(R"({"deleted":false})"));
  EXPECT_EQ(r[7], json::parse(R"({"tabs":[]})"));
  EXPECT_EQ(r[8], json::parse(R"({"ok":true})"));
  // Tabs come back in the shape they were stored: an object here, while an asset without saved
  // tabs gives an empty array.
  EXPECT_EQ(r[9], json::parse(R"({"tabs":{"a":1}})"));
  // A translation that does not exist is a null result; only a missing language is an error.
  EXPECT_EQ(r[10], nullptr);
  EXPECT_EQ(r[11], (json{{"error", "lang required"}}));
}

TEST_F(Methods, WatchTasksMetricsDomainsAndModels) {
  {
    // The inner scope closes this connection before the engine opens the library.
    auto conn = db::open(dir.file("library.db"));
    conn.exec(
        "INSERT INTO tasks (id, kind, status, progress, asset_id, created_at, updated_at) VALUES "
        "('t1', 'analyze', 'failed', 0, 'a1', '2025-01-01 10:00:00', '2025-01-01 10:00:00'),"
        "('t2', 'analyze', 'completed', 1, 'a1', '2025-01-01 10:05:00', '2025-01-01 10:05:00');"
        "INSERT INTO stage_metrics (task_id, asset_id, stage, started_at, ms) VALUES "
        "('t1', 'a1', 'probe', 'x', 5), ('t1', 'a1', 'asr', 'y', 6);");
  }
  auto r = call({req("watch.add", {{"path", "/w"}}), req("watch.add", {{"path", "/w"}, {"watch", false}}),
                 req("watch.add", json::object()), req("tasks.list", {{"status", "failed"}}),
                 req("tasks.list", {{"status", "completed"}, {"limit", 2.5}}),
                 req("tasks.stageMetrics", {{"limit", 0}}), req("tasks.stageMetrics", {{"limit", 100000}}),
                 req("settings.setDomains", {{"domains", {"Business", 1, "Sport"}}}), req("settings.getDomains", {}),
                 req("models.list", {}), req("search.reindexFts", {}), req("watch.add", {{"path", "/off"}, {"watch", false}}),
                 req("watch.list", {})});
  EXPECT_EQ(r[0], json::parse(R"({"path":"/w","watched":true})"));
  EXPECT_EQ(r[1], json::parse(R"({"path":"/w","watched":false})"));
  EXPECT_EQ(r[2], (json{{"error", "path required"}}));
  // t1 is stored as failed, yet the failed list is empty: t2, of the same kind and asset,
  // completed five minutes later.
  EXPECT_EQ(r[3]["items"], json::array());
  ASSERT_EQ(r[4]["items"].size(), 1u);
  EXPECT_EQ(r[4]["items"][0]["id"], "t2");
  EXPECT_EQ(r[4]["items"][0]["fileName"], "a1.mp4");
  // A limit of 0 still gives one row, the later one ("asr"), and the very large limit simply gives
  // both.
  ASSERT_EQ(r[5]["items"].size(), 1u);
  EXPECT_EQ(r[5]["items"][0]["stage"], "asr");
  EXPECT_EQ(r[6]["items"].size(), 2u);
  EXPECT_EQ(r[7], json::parse(R"({"active":["Business","Sport"]})"));
  EXPECT_EQ(r[8], r[7]);
  EXPECT_EQ(r[9], json::parse(R"({"items":[]})"));
  // Both fixture segments are counted, the utterance and the on-screen text.
  EXPECT_EQ(r[10]["reindexed"], 2);
  ASSERT_EQ(r[12]["items"].size(), 2u);
  EXPECT_EQ(r[12]["items"][0]["path"], "/w");
  EXPECT_EQ(r[12]["items"][0]["enabled"], 1);  // the stored integer, not a boolean
  EXPECT_TRUE(r[12]["items"][0]["enabled"].is_number_integer());
  // The second add of /w with watch off answered false but left the stored flag at 1; a path first
  // added with watch off is stored as 0.
  EXPECT_EQ(r[12]["items"][1]["enabled"], 0);
  auto conn = db::open(dir.file("library.db"));
  EXPECT_EQ(conn.query_int64("SELECT enabled FROM watch_sources WHERE path = '/w'"), 1);
}

TEST(ChunkText, Base64DecodesInEveryFormAndRejectsForeignCharacters) {
  const std::string plain = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA+/w==";
  auto bytes = util::decode_base64(plain);
  EXPECT_EQ(bytes.size(), 46u);
  // Line breaks are skipped, the URL-safe characters - and _ stand for + and /, and the padding
  // may be missing.
  EXPECT_EQ(util::decode_base64("UklGRiQAAABXQVZFZm10IBAAAAAB\r\nAAEAgD4AAAB9AAACABAA\nZGF0YQAAAAA-_w"), bytes);
  EXPECT_EQ(util::decode_base64(" UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA+/w"), bytes);
  EXPECT_TRUE(util::decode_base64("").empty());
  EXPECT_EQ(util::decode_base64("QQ"), (std::vector<std::uint8_t>{'A'}));
  EXPECT_EQ(util::decode_base64("QUI"), (std::vector<std::uint8_t>{'A', 'B'}));
  // A lone character carries six bits, which fill the top of one byte: Q is 16, and 16 shifted
  // left by two is 0x40. In "QQ" above, the four spare bits are dropped.
  EXPECT_EQ(util::decode_base64("Q"), (std::vector<std::uint8_t>{0x40}));
  // The vertical tab is rejected here although other white space is skipped, which matches the
  // stripping check below, where it is the one kept.
  for (const char* bad : {"@@", "QQ\vQQ", "QQ.Q"}) {
    EXPECT_THROW(
        {
          try {
            // The message is checked in the handler and the error thrown again, because
            // EXPECT_THROW looks only at the type.
            util::decode_base64(bad);
          } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "invalid base64");
            throw;
          }
        },
        Error)
        << bad;
  }
  EXPECT_EQ(util::strip_base64_padding("a =\tb\n\f\rc\v"), "abc\v");
}

TEST(ChunkText, LinesJoinWithASpaceOnlyBetweenWords) {
  struct Case {
    std::string a, b, joined;
  };
  for (const auto& c : std::vector<Case>{{"hello", "world", "hello world"},
                                         {"你好", "世界", "你好世界"},
                                         {"Hi.", "Bob", "Hi. Bob"},
                                         {"1", "2", "1 2"},
                                         {"你好", "world", "你好world"},
                                         {"world", "你好", "world你好"},
                                         {" hello ", "  ", "hello"},
                                         {"ok", "-no", "ok-no"},
                                         {"こんにちは", "世界", "こんにちは世界"}}) {
    // A space is added between Latin words or digits and after a full stop, but not before a
    // hyphen or where either side is Chinese or Japanese. Each part is trimmed first, so a blank
    // second part leaves no trailing space.
    EXPECT_EQ(asr::join_chunk_text({{0, 500, c.a}, {500, 900, c.b}}), c.joined) << c.a << "+" << c.b;
  }
}

TEST(CollectionItems, NeedAnAssetIdAndTakeIntegerTimes) {
  auto item = collections::collection_item_from_json(json::parse(R"({"assetId":"a","startMs":-5,"endMs":2.5})"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->asset_id, "a");
  EXPECT_EQ(item->start_ms, -5);
  // A fractional time is left empty rather than rounded, and the item is still accepted; a
  // negative integer is kept as it is.
  EXPECT_EQ(item->end_ms, std::nullopt);
  // The asset id must be a string in an object; a number, or an array around the id, gives no
  // item.
  EXPECT_FALSE(collections::collection_item_from_json(json::parse(R"({"assetId":7})")));
  EXPECT_FALSE(collections::collection_item_from_json(json::parse(R"(["a"])")));
}

TEST_F(Methods, ChunksAreCheckedDecodedAndNeverLeftInTheCache) {
  const std::string wav = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA=";
  // The SenseVoice route without its tool falls back to whisper.cpp, which has no model: its error is the answer.
  const std::vector<std::pair<std::string, std::string>> no_tool = {
      {"ORVIX_ASR_ROUTE", "zh"}, {"ORVIX_SENSEVOICE_BIN", dir.file("no-tool")}, {"ORVIX_WHISPER_MODEL", dir.file("none")}};
  // The requests fail at successive stages: valid base64 that is not a WAV, characters outside the
  // alphabet, no data at all, and a proper chunk that gets as far as the recogniser.
  auto r = call({req("asr.transcribeChunk", {{"wavBase64", "UklGRg=="}}),
                 req("asr.transcribeChunk", {{"wavBase64", "@@"}}), req("asr.transcribeChunk", json::object()),
                 req("asr.transcribeChunk", {{"wavBase64", wav}})},
                no_tool);
  EXPECT_EQ(r[0], (json{{"error", "expected a WAV chunk"}}));
  EXPECT_EQ(r[1], (json{{"error", "invalid base64"}}));
  EXPECT_EQ(r[2], (json{{"error", "wavBase64 required"}}));
  EXPECT_EQ(r[3], (json{{"error", "ORVIX_WHISPER_MODEL not found: " + dir.file("none")}}));
  auto off = call({req("asr.transcribeChunk", {{"wavBase64", wav}})}, {{"ORVIX_ASR", "off"}});
  // With recognition switched off a good chunk gives empty text instead of an error.
  EXPECT_EQ(off[0], json::parse(R"({"text":""})"));
  // The folder has to exist as well as be empty; otherwise the check would pass without any chunk
  // having reached the cache.
  ASSERT_TRUE(std::filesystem::is_directory(dir.file("cache")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("cache")));
}

}  // namespace library_methods_test
}  // namespace orvix
