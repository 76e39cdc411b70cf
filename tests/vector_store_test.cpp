// The vector store: its byte form and codecs, SipHash-1-3 against Python's
// own, the hash embedder, the schema, the start-up purge, one asset's vectors
// and "vector.stats" on the real engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <thread>

#include "db/open.hpp"
#include "library_fixture.hpp"
#include "support.hpp"
#include "util.hpp"
#include "vector.hpp"

namespace orvix {
namespace vector_store_test {

using nlohmann::json;

// Called without key arguments, siphash13 must reproduce what Python gives for the same bytes when
// its hash seed is 0. The inputs differ in how they fill the hash's 8-byte words: 1 and 4 bytes
// stay below one word, 21 bytes make two words and a tail of 5, and 8 and 64 bytes leave no tail.
TEST(SipHash13, MatchesPythonsBytesHashWithZeroKeys) {
  // hash(b) & (2**64 - 1) of Debian's /usr/bin/python3 with PYTHONHASHSEED=0.
  struct Case {
    std::string bytes;
    std::uint64_t expected;
  };
  // The string is made with its length first because its first byte is 0. Its 64 bytes count from
  // 0 to 63, so a swapped word or byte order changes the hash.
  std::string range64(64, '\0');
  for (int i = 0; i < 64; ++i) range64[static_cast<std::size_t>(i)] = static_cast<char>(i);
  const std::vector<Case> cases = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},  // one whole word, then only the length
      {"hello world, fifteen+", 0xcc8e2d796706494dULL},
      {range64, 0x75e05fd5bbc870c6ULL},
      {std::string("a\0\0\0", 4), 0x63280ee96b7cc407ULL},  // 'a' as a 32-bit code point
      {"\xff", 0x30406ea523c53defULL},
  };
  for (const auto& c : cases) {
    // The length identifies the failing case, since several inputs hold bytes that cannot be
    // printed.
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(util::siphash13(c.bytes), c.expected);
  }
}

TEST(SipHash13, OfCodePointsIsTheHashOfTheirLittleEndianBytes) {
  // Eleven code points, among them one above U+FFFF. Each prefix from 0 to 11 is tried: an even
  // count fills whole 8-byte words, an odd count leaves 4 bytes over, so both endings of the hash
  // are covered.
  const std::u32string text = U"a\u00e9\u4e2d\U0001f600bcdefgh";
  for (std::size_t size = 0; size <= text.size(); ++size) {
    const auto chars = std::u32string_view(text).substr(0, size);
    std::string bytes;
    for (char32_t c : chars) {
      const auto code = static_cast<std::uint32_t>(c);
      // Shifting writes the low byte first whatever the machine's own order is: U+4E2D becomes 2d
      // 4e 00 00.
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((code >> shift) & 0xff));
    }
    SCOPED_TRACE(size);
    EXPECT_EQ(util::siphash13_le32(chars), util::siphash13(bytes));
    // Two different nonzero keys, so that ignoring a key or swapping the two shows up.
    EXPECT_EQ(util::siphash13_le32(chars, 7, 9), util::siphash13(bytes, 7, 9));
  }
}

TEST(VectorCodecs, BlobsAreLittleEndianFloatsWithoutHeader) {
  const std::vector<float> values = {1.0f, -2.5f, 0.0f};
  // Three floats of 4 bytes give exactly 12, which leaves no room for a count or a header. Low
  // byte first puts the sign and exponent of value i at byte 4 * i + 3, which is why bytes 3 and 7
  // are looked at.
  const auto blob = vector::vector_blob(values);
  ASSERT_EQ(blob.size(), 12u);
  EXPECT_EQ(blob[0], 0x00);
  EXPECT_EQ(blob[3], 0x3f);  // 1.0f is 0x3f800000
  EXPECT_EQ(blob[7], 0xc0);  // -2.5f is 0xc0200000
  EXPECT_EQ(vector::blob_floats(blob), values);

  auto ragged = blob;
  ragged.push_back(0x7f);  // a remainder of 1 to 3 bytes is ignored
  EXPECT_EQ(vector::blob_floats(ragged), values);

  // Ten bytes hold two floats and 2 spare zero bytes. Fitting to 4 keeps both values and adds two
  // zeros, fitting to 1 cuts the second value off, and an empty blob gives a vector of zeros
  // rather than an error.
  std::vector<std::uint8_t> ten(10);
  std::memcpy(ten.data(), values.data(), 8);
  EXPECT_EQ(vector::fit_dim(ten, 4), (std::vector<float>{1.0f, -2.5f, 0.0f, 0.0f}));
  EXPECT_EQ(vector::fit_dim(ten, 1), (std::vector<float>{1.0f}));
  EXPECT_TRUE(vector::fit_dim({}, 3) == std::vector<float>(3, 0.0f));
}

TEST(VectorCodecs, QuantizeRoundsHalvesAwayAndNeverGivesMinus128) {
  const float n = 2.0f, s = 0.5f;  // x / n / s = x
  // Since the scaling cancels out, the inputs are the values that get rounded. -127.5 rounds away
  // from zero to -128 and is then held at -127; 127.5 would become 128, which does not fit, and is
  // held at 127. 1.49 goes to 1, and -300 and 300 end at the two limits.
  const std::vector<float> xs = {-127.5f, 127.5f, 0.5f, -0.5f, 1.49f, -300.0f, 300.0f, 0.0f};
  EXPECT_EQ(vector::quantize_i8(xs, n, s), (std::vector<std::int8_t>{-127, 127, 1, -1, 1, -127, 127, 0}));
}

TEST(ContentFingerprint, HashesTheTrimmedTextAndOneFFByte) {
  // "%016x" % (hash(b"hello\xff") & (2**64 - 1)), PYTHONHASHSEED=0.
  const std::string fp = vector::content_fingerprint("  hello\n");
  EXPECT_EQ(fp.size(), 16u);
  // Surrounding blanks and line ends do not change the fingerprint, but the case of a letter does.
  EXPECT_EQ(fp, vector::content_fingerprint("hello"));
  EXPECT_NE(fp, vector::content_fingerprint("Hello"));
  // The expected text is built with siphash13 itself, so this test relies on the comparison with
  // Python's values above. It fixes what is added here: the trimming, the closing 0xff byte and
  // the 16 lower-case hex digits.
  std::string bytes = "hello";
  bytes.push_back('\xff');
  // Sixteen digits and the terminating zero.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(util::siphash13(bytes)));
  EXPECT_EQ(fp, expected);
  // A hash with leading zero nibbles keeps its 16 digits.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(vector::content_fingerprint(std::to_string(i)).size(), 16u);
}

TEST(HashEmbed, CountsCharactersPairsAndTriplesIntoBuckets) {
  // Empty and blank texts give 256 zeros, so a caller gets a vector of the usual width and not an
  // error.
  const auto zeros = std::vector<float>(256, 0.0f);
  EXPECT_EQ(vector::hash_embed(""), zeros);
  EXPECT_EQ(vector::hash_embed("   "), zeros);

  // One character forms no pair and no triple, so exactly one bucket is filled, and its value must
  // be exactly 1. Equal vectors for "A" and "a" show that case is folded before hashing.
  const auto upper = vector::hash_embed("A");
  EXPECT_EQ(upper, vector::hash_embed("a"));
  // Counting the filled buckets keeps the test independent of which bucket the character falls
  // into.
  int nonzero = 0;
  for (float x : upper) {
    if (x != 0.0f) {
      ++nonzero;
      EXPECT_EQ(x, 1.0f);
    }
  }
  EXPECT_EQ(nonzero, 1);

  // The n-gram weights themselves are checked against the reference
  // computation in the queue tests.
}

// Gives each test its own library and data folder. vector_row and queue_row write to a store
// connection the test has opened, while segment writes to the library database. The purge needs
// both sides: the library says which segments are camera tags, the store holds their vectors.
struct Store : ::testing::Test {
  testing::Library lib;

  // Writes a vector straight into the store without an embedder. The dim column comes from the
  // number of values, so it agrees with the blob; a test that wants them to differ changes the row
  // afterwards.
  void vector_row(db::Connection& store, const std::string& segment, const std::string& asset,
                  const std::string& model, const std::vector<float>& values) {
    auto stmt = store.prepare(
        "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
    // Fills parameters 1 to 4 only; the blob is bound separately as number 5, and the local that
    // holds it lives until the statement has run.
    stmt.bind_all(segment, asset, model, static_cast<std::int64_t>(values.size()));
    const auto blob = vector::vector_blob(values);
    stmt.bind_blob(5, blob);
    stmt.run();
  }
  void queue_row(db::Connection& store, const std::string& segment, const std::string& asset) {
    store.execute(
        "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
        "VALUES (?1, ?2, 'indexed', 'f', datetime('now'))",
        segment, asset);
  }
  void segment(const std::string& id, const std::string& asset, const std::string& kind) {
    lib.conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
        "VALUES (?1, ?2, 0, 1, ?3, 'x', datetime('now'))",
        id, asset, kind);
  }
};

TEST_F(Store, OpeningCreatesTheFolderAndSchemaOnceAndChangesNothingLater) {
  // Several folder levels are missing, so opening has to create the whole chain. The first
  // connection is closed by its block before the second one opens the same file.
  const std::string data = lib.dir.file("not/yet/there");
  {
    auto store = vector::open_store(data);
    EXPECT_EQ(store.query_text("PRAGMA journal_mode"), "wal");
    vector_row(store, "s1", "a1", "m", {1.0f});
  }
  auto store = vector::open_store(data);
  std::vector<std::string> names;
  // Names starting with "sqlite_" belong to SQLite's own tables and automatic indexes. Sorting
  // makes the list comparable as a whole, so an extra table or index fails the test as well as a
  // missing one.
  auto rows = store.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (rows.step()) names.push_back(rows.column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_embed_meta_asset", "idx_embed_meta_pending",
                                             "idx_segment_embeddings_asset", "idx_segment_embeddings_updated",
                                             "segment_embed_meta", "segment_embeddings"}));
  // The row written through the first connection is still there, so opening again did not rebuild
  // the tables.
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embeddings"), 1);
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embed_meta"), 0);
}

// The store is created by whichever call needs it first, and calls run on
// several threads: connections meeting at a new file all open it.
TEST_F(Store, ConnectionsOpeningANewStoreAtOnceAllSucceed) {
  // Whether the threads collide depends on timing, so the race is repeated 40 times, each round on
  // a new path.
  constexpr int kThreads = 6;
  for (int round = 0; round < 40; ++round) {
    const std::string data = lib.dir.file("race-" + std::to_string(round));
    // Holds the threads until the last one has arrived, so that they reach open_store together
    // instead of one after another.
    std::latch start(kThreads);
    // Sized before the threads start and written at a different index by each, so no lock is
    // needed. It is read after the joins.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        try {
          auto store = vector::open_store(data);
          // Matches no row, but it needs the table to exist and takes SQLite's write lock. A
          // thread that got a connection before the schema was complete would fail here.
          store.execute("UPDATE segment_embed_meta SET status = 'pending'");
        } catch (const std::exception& e) {
          // An exception that left the thread function would end the whole test program, so its
          // text is kept for the main thread to check.
          failures[static_cast<std::size_t>(t)] = e.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) ASSERT_EQ(failure, "") << "round " << round;
    EXPECT_EQ(vector::open_store(data).query_text("PRAGMA journal_mode"), "wal");
  }
}

TEST_F(Store, StartUpPurgeRemovesCameraTagVectorsOnceAndCreatesNoStore) {
  // A fresh data directory: nothing to upgrade and no file made.
  EXPECT_EQ(vector::migrate_store(lib.conn, lib.data), 0u);
  EXPECT_FALSE(std::filesystem::exists(lib.data + "/vectors.db"));

  lib.add_asset("a1", "a1.m4a");
  segment("cam1", "a1", "camera");
  segment("cam2", "a1", "camera");
  segment("line", "a1", "utterance");
  {
    auto store = vector::open_store(lib.data);
    for (const char* id : {"cam1", "cam2", "line"}) {
      vector_row(store, id, "a1", "hash-ngram-v1", {0.5f});
      queue_row(store, id, "a1");
    }
  }
  // The counter is shared by the whole process and other tests may have raised it, so only the
  // difference is compared.
  const auto deleted_before = vector::VECTORS_DELETED.load();
  EXPECT_EQ(vector::migrate_store(lib.conn, lib.data), 2u);
  // Two camera vectors went, but the counter rises by one for the whole purge.
  EXPECT_EQ(vector::VECTORS_DELETED.load(), deleted_before + 1);
  auto store = vector::open_store(lib.data);
  EXPECT_EQ(store.query_int64("PRAGMA user_version"), 1);
  // group_concat joins the ids left over, so the plain "line" means that both camera rows are gone
  // and the utterance is kept. The queue table is cleaned in the same way.
  EXPECT_EQ(store.query_text("SELECT group_concat(segment_id) FROM segment_embeddings"), "line");
  EXPECT_EQ(store.query_text("SELECT group_concat(segment_id) FROM segment_embed_meta"), "line");

  // Version 1 is reached: a second start does nothing, even with new camera vectors.
  vector_row(store, "cam1", "a1", "hash-ngram-v1", {0.5f});
  EXPECT_EQ(vector::migrate_store(lib.conn, lib.data), 0u);
  EXPECT_EQ(vector::VECTORS_DELETED.load(), deleted_before + 1);
  // The kept utterance and the camera vector just put back.
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embeddings"), 2);
}

TEST_F(Store, StartUpPurgeSetsTheVersionWithoutCameraSegmentsAndKeepsItOnFailure) {
  { auto store = vector::open_store(lib.data); }
  const auto deleted_before = vector::VECTORS_DELETED.load();
  // With nothing to delete the version still moves to 1, and the deletion counter stays as it was.
  EXPECT_EQ(vector::migrate_store(lib.conn, lib.data), 0u);
  EXPECT_EQ(vector::VECTORS_DELETED.load(), deleted_before);
  EXPECT_EQ(vector::open_store(lib.data).query_int64("PRAGMA user_version"), 1);

  // A library that cannot be read leaves the version where it was.
  testing::TempDir other;
  { auto store = vector::open_store(other.path()); }
  auto empty_library = db::open(other.file("library.db"));  // no segments table
  EXPECT_THROW(vector::migrate_store(empty_library, other.path()), Error);
  // The version stays 0 after the failure, so a later start tries the purge again instead of
  // taking it as done.
  EXPECT_EQ(vector::open_store(other.path()).query_int64("PRAGMA user_version"), 0);
}

TEST_F(Store, AssetVectorsComeFromTheModelWithMostRowsAndTiesAreRepeatable) {
  auto store = vector::open_store(lib.data);
  // 40 rows of one model against 30 of another for the same asset. The answer holds just the 40;
  // vectors of different models, here even of different lengths, are not mixed.
  for (int i = 0; i < 40; ++i) vector_row(store, "siglip-kf-a1-" + std::to_string(i), "a1", "siglip-demo-v1", {1, 2});
  for (int i = 0; i < 30; ++i) vector_row(store, "line-" + std::to_string(i), "a1", "hash-ngram-v1", {3});
  vector_row(store, "other", "a2", "siglip-demo-v1", {9});
  auto map = vector::asset_embeddings(lib.data, "a1");
  ASSERT_EQ(map.size(), 40u);
  // rfind with start position 0 can match at the very beginning only, so this tests the prefix of
  // the id.
  EXPECT_EQ(map.begin()->first.rfind("siglip-kf-a1-", 0), 0u);
  EXPECT_EQ(map.begin()->second, (std::vector<float>{1, 2}));

  // A row whose dim says more than its BLOB holds is filled up with zeros.
  store.execute("UPDATE segment_embeddings SET dim = 3 WHERE segment_id = 'other'");
  EXPECT_EQ(vector::asset_embeddings(lib.data, "a2").at("other"), (std::vector<float>{9, 0, 0}));

  // One row for each model makes a tie. "model-b" is inserted first, so an answer that followed
  // insertion order would give "t-b"; the expected "t-a" belongs to the model whose name sorts
  // first, on repeated calls too.
  vector_row(store, "t-b", "tie", "model-b", {2});
  vector_row(store, "t-a", "tie", "model-a", {1});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vector::asset_embeddings(lib.data, "tie").begin()->first, "t-a");
  EXPECT_TRUE(vector::asset_embeddings(lib.data, "none").empty());
}

TEST(VectorStats, NewDataDirectoryAnswersTheHashEmbedderAndEmptyCounts) {
  testing::TempDir dir;
  const std::string data = dir.file("data");
  const auto lines = testing::stdio_reply_lines(data, {json{{"method", "vector.stats"}}});
  const auto result = json::parse(lines.at(0)).at("result");
  // The whole object is compared, so an added field fails as much as a wrong value. The request
  // must work on a data folder without vectors or model files.
  EXPECT_EQ(result, (json{{"total", 0},
                          {"pending", 0},
                          {"indexed", 0},
                          {"modelId", "hash-ngram-v1"},
                          {"dim", 256},
                          {"engine", "hash-ngram"},
                          {"onnxReady", false},
                          {"dbPath", data + "/vectors.db"},
                          {"modelDir", data + "/models/embed/minilm-multilingual"}}));
}

TEST(VectorStats, StartUpOfAFreshDataDirectoryMakesNoStore) {
  testing::TempDir dir;
  const std::string data = dir.file("data");
  const auto lines = testing::stdio_reply_lines(data, {json{{"method", "ping"}}});
  EXPECT_NE(lines.at(0).find("result"), std::string::npos);
  // The library file shows that start-up did its work in this folder, so the missing vectors.db is
  // a result and not a sign of an engine that never got that far.
  EXPECT_TRUE(std::filesystem::exists(data + "/library.db"));
  EXPECT_FALSE(std::filesystem::exists(data + "/vectors.db"));
}

}  // namespace vector_store_test
}  // namespace orvix
