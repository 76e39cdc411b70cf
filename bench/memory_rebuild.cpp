// The memory rebuild of a whole library (`memory::sync_library`) over a
// generated library of 2,000 assets x 200 utterances (two to four speakers,
// a pause over 8 s about every 20 lines), 10 shots of 4 keyframes and 2
// person appearances per asset, next to a baseline that inserts the same
// event, connection, index and meta rows with prepared statements, deriving
// nothing, committed as the rebuild commits (32 assets a commit, with the
// rebuild's page cache) into a file holding the same asset rows. Prints rows per second of both and
// their ratio; then p50/p99 of `index_record::search_memory` (limit 30) for
// 50 one-word queries from the texts' vocabulary beside the bare
// "... MATCH ?1 ORDER BY rank LIMIT 30" of the same words on the same file.
//
//   bench_memory_rebuild [--dir FOLDER] [--assets N] [--seed S]
//
// The library is generated once into FOLDER (default
// ~/.cache/orvix-bench/memory-rebuild-<N>-<S>) and reused by later runs.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "index_record_search.hpp"
#include "json_line.hpp"
#include "memory.hpp"
#include "timing.hpp"

namespace {

using orvix::bench::Clock;
using orvix::bench::load_average;
using orvix::bench::ms_since;
using orvix::bench::percentile;

constexpr int kUtterances = 200;
constexpr int kShots = 10;
constexpr int kFramesPerShot = 4;
constexpr int kPeople = 40;
constexpr int kVocabulary = 3000;
// What a library sync commits at once, and the page cache it works with:
// the baseline writes its rows under the same commits, so that the two
// differ only by what the rebuild derives.
constexpr std::size_t kAssetsPerCommit = 32;
constexpr int kSyncCacheKib = 256 * 1024;

// An empty folder means none was given; parse_args then fills in the default. The seed decides the
// generated texts and times and, with 1 added, the choice of search words.
struct Args {
  std::string folder;
  int assets = 2000;
  std::uint32_t seed = 20261216;
};

// Returns false for an unknown option, an option without its value and an asset count that is not
// above 0; atoi gives 0 for text that is no number, so that is refused as well. The caller then
// prints the usage and exits with 2.
bool parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--dir") args.folder = argv[++i];
    else if (arg == "--assets") args.assets = std::atoi(argv[++i]);
    else if (arg == "--seed") args.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else return false;
  }
  // The asset count and the seed are part of the default name, so libraries of different shapes
  // lie side by side and one is not taken for another.
  if (args.folder.empty()) {
    const char* home = std::getenv("HOME");
    args.folder = std::string(home ? home : "/tmp") + "/.cache/orvix-bench/memory-rebuild-" +
                  std::to_string(args.assets) + "-" + std::to_string(args.seed);
  }
  return args.assets > 0;
}

// Pseudo-words of two syllables.
std::vector<std::string> vocabulary() {
  static constexpr char kConsonants[] = "bdfgklmnprstvz";
  static constexpr char kVowels[] = "aeiou";
  std::vector<std::string> words;
  for (int r = 0; r < kVocabulary; ++r) {
    std::string word;
    // Each number picks one of 14 * 5 = 70 syllables. The first two are the digits of r in base
    // 70, so the words stay distinct up to 4900 of them, well above the 3000 in use. In that range
    // r / 4900 is 0 and the third syllable is always number 1, "da". Word 0 is "babada", word 75
    // has syllables 5, 1 and 1 and is "ladada". With six letters each, no word is the beginning of
    // another.
    for (int k : {r % 70, (r / 70) % 70, r / 4900 + 1}) {
      word += kConsonants[k % 14];
      word += kVowels[(k / 14) % 5];
    }
    words.push_back(word);
  }
  return words;
}

// Joins 6 to 16 random words and ends them with a full stop. The order of the draws is part of the
// result: one draw more or less shifts every later text and time made from the same generator.
std::string line_text(std::mt19937& rng, const std::vector<std::string>& words) {
  std::uniform_int_distribution<int> length(6, 16), pick(0, kVocabulary - 1), mark(0, 9);
  std::string text;
  const int n = length(rng);
  for (int w = 0; w < n; ++w) {
    // The second draw happens only when the first is not 0. A gap is therefore a sentence end in
    // 10% of cases, ", ask " in 0.9 * 0.1 = 9% and a plain space in the other 81%.
    if (w > 0) text += mark(rng) == 0 ? ". " : (mark(rng) == 1 ? ", ask " : " ");
    text += words[static_cast<std::size_t>(pick(rng))];
  }
  return text + ".";
}

// Builds the library from scratch: people first, then per asset its row, its utterances, its
// keyframes and its appearances. It leaves the memory and index tables to sync_library, whose work
// is what main measures.
void generate(const std::string& path, const Args& args, const std::vector<std::string>& words) {
  std::filesystem::remove(path);
  auto conn = orvix::db::open(path);
  orvix::db::migrate(conn);
  // One generator serves the whole library, so each asset depends on the draws of those before it.
  // The numbers of mt19937 are fixed by the standard, but how a distribution maps them is left to
  // the library, so another standard library may give other texts for the same seed.
  std::mt19937 rng(args.seed);
  // One transaction around the whole load. Without it each insert would be a commit of its own,
  // which SQLite makes far slower.
  orvix::db::Transaction tx(conn);
  for (int p = 0; p < kPeople; ++p) {
    conn.execute("INSERT INTO people (id, display_name, created_at) VALUES (?1, ?2, datetime('now'))",
                 "person-" + std::to_string(p), "Person " + std::to_string(p));
  }
  std::uniform_int_distribution<int> speakers(2, 4), length(1500, 4500), pause(200, 1200), person(0, kPeople - 1);
  for (int a = 0; a < args.assets; ++a) {
    const auto asset = "asset-" + std::to_string(a);
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'mp4', 10, 'video', 'transcribed', datetime('now'), datetime('now'))",
        asset, "/library/" + words[static_cast<std::size_t>(a % kVocabulary)] + "/" + asset + ".mp4",
        asset + ".mp4");
    const int voices = speakers(rng);
    std::int64_t t = 0;
    for (int u = 0; u < kUtterances; ++u) {
      t += (u % 20 == 19) ? 9000 : pause(rng);
      const std::int64_t end = t + length(rng);
      const auto speaker = "spk-" + std::to_string(1 + (u / 3) % voices);
      orvix::db::insert_segment(conn, asset + "-u" + std::to_string(u), asset, t, end, "utterance",
                                line_text(rng, words), speaker);
      // Moves on to the end of this line. After the last one t is the length of the asset, from
      // which the shots and appearances below are placed.
      t = end;
    }
    const std::int64_t shot_length = t / kShots;
    for (int s = 0; s < kShots; ++s) {
      for (int f = 0; f < kFramesPerShot; ++f) {
        // Frames are spread evenly from the start of their shot. With t = 428000 a shot lasts
        // 42800 ms and frames lie 10700 ms apart, so shot 1 has them at 42800, 53500, 64200 and
        // 74900.
        const std::int64_t time = s * shot_length + f * (shot_length / kFramesPerShot);
        conn.execute(
            "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
            "VALUES (?1, ?2, ?3, '/frames/f.jpg', ?4, datetime('now'))",
            asset + "-kf-" + std::to_string(s) + "-" + std::to_string(f), asset, time, s);
      }
    }
    const int first = person(rng);
    for (int k = 0; k < 2; ++k) {
      // The second person is the next one in the list, with 39 wrapping round to 0, so an asset
      // shows two different people. They appear at half and at a third of its length.
      conn.execute(
          "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
          "VALUES (?1, ?2, ?3, NULL, ?4, datetime('now'))",
          asset + "-p" + std::to_string(k), "person-" + std::to_string((first + k) % kPeople), asset, t / (k + 2));
    }
  }
  tx.commit();
}

std::string ensure_library(const Args& args, const std::vector<std::string>& words) {
  std::filesystem::create_directories(args.folder);
  const auto path = args.folder + "/library.db";
  const auto marker = args.folder + "/ready";
  // The marker is written after generate() has returned, so a run broken off halfway leaves none
  // and the next one starts over. Its content is not read; what counts is that it exists.
  if (!std::filesystem::exists(marker) || !std::filesystem::exists(path)) {
    generate(path, args, words);
    std::ofstream(marker) << args.seed << "\n";
  }
  return path;
}

// The rows one asset's rebuild wrote, read back so the baseline can insert
// exactly them.
struct AssetRows {
  // Columns kept as text in the order of the SELECT in read_rows. insert_rows addresses them by
  // position, so a change to one list has to be made in both.
  std::vector<std::vector<std::string>> events, connections;
  struct Record {
    std::string content, content_type, folder;
    std::int64_t type, record_id;
    std::optional<std::int64_t> start, end;
    std::optional<std::string> segment;
  };
  std::vector<Record> records;
  // A record stands for two rows, one in index_record_fts and one in index_record_meta, hence the
  // factor. 10 events, 9 connections and 12 records make 43 rows.
  std::size_t count() const { return events.size() + connections.size() + 2 * records.size(); }
};

AssetRows read_rows(orvix::db::Connection& conn, const std::string& asset) {
  AssetRows rows;
  auto events = conn.cached(
      "SELECT id, start_ms, end_ms, kind, title, body, COALESCE(speaker_id, ''), COALESCE(person_id, ''), "
      "COALESCE(segment_id, '') FROM memory_events WHERE asset_id = ?1");
  events->bind_all(asset);
  while (events->step()) {
    std::vector<std::string> row;
    for (int c = 0; c < 9; ++c) row.push_back(events->column_text(c));
    rows.events.push_back(std::move(row));
  }
  // A connection is counted with the asset of its starting event. It is thus read once over the
  // whole library, even if its other end belongs to another asset.
  auto links = conn.cached(
      "SELECT c.id, c.from_event_id, c.to_event_id, c.relation, c.weight FROM memory_connections c "
      "JOIN memory_events e ON e.id = c.from_event_id WHERE e.asset_id = ?1");
  links->bind_all(asset);
  while (links->step()) {
    std::vector<std::string> row;
    for (int c = 0; c < 5; ++c) row.push_back(links->column_text(c));
    rows.connections.push_back(std::move(row));
  }
  auto records = conn.cached(
      "SELECT f.content, f.contentType, f.folderPath, f.type, f.recordId, f.start, f.end, m.segment_id "
      "FROM index_record_fts f JOIN index_record_meta m ON m.fts_rowid = f.rowid WHERE m.asset_uuid = ?1");
  records->bind_all(asset);
  while (records->step()) {
    // SQLite gives 0 for a null read as an integer, so null has to be asked for first. Otherwise a
    // record without a time would come back as one at 0.
    auto optional_int = [&](int c) {
      return records->is_null(c) ? std::nullopt : std::optional<std::int64_t>(records->column_int64(c));
    };
    // Filled by position, so the columns have to follow the order in which Record declares its
    // fields.
    rows.records.push_back({records->column_text(0), records->column_text(1), records->column_text(2),
                            records->column_int64(3), records->column_int64(4), optional_int(5), optional_int(6),
                            records->column_optional_text(7)});
  }
  return rows;
}

// Undoes the COALESCE in read_rows, which turned null ids into empty text, so that the baseline
// stores nulls again.
std::optional<std::string> or_null(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Events go in before the connections that name them. The caller opens the transaction and
// commits; this function does neither. Turning text back into numbers happens in here and so falls
// into the measured time.
void insert_rows(orvix::db::Connection& conn, const std::string& asset, const AssetRows& rows) {
  for (const auto& e : rows.events) {
    conn.execute(
        "INSERT INTO memory_events (id, asset_id, start_ms, end_ms, kind, title, body, speaker_id, person_id, "
        "segment_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'), "
        "datetime('now'))",
        e[0], asset, static_cast<std::int64_t>(std::stoll(e[1])), static_cast<std::int64_t>(std::stoll(e[2])), e[3],
        e[4], e[5], or_null(e[6]), or_null(e[7]), or_null(e[8]));
  }
  for (const auto& c : rows.connections) {
    conn.execute(
        "INSERT INTO memory_connections (id, from_event_id, to_event_id, relation, weight, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
        c[0], c[1], c[2], c[3], std::stod(c[4]));
  }
  for (const auto& r : rows.records) {
    conn.execute(
        "INSERT INTO index_record_fts (content, type, recordId, folderPath, start, end, contentType, tag, pos) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '', 0)",
        r.content, r.type, r.record_id, r.folder, r.start, r.end, r.content_type);
    // The rowid has to be taken right after the insert into the index, before another insert on
    // this connection replaces it. It is what ties the meta row to its text.
    conn.execute("INSERT INTO index_record_meta (fts_rowid, asset_uuid, segment_id) VALUES (?1, ?2, ?3)",
                 conn.last_insert_rowid(), asset, r.segment);
  }
}

// The baseline: a fresh library with the same asset rows, then the rebuilt
// rows of every asset inserted as they are, in commits of the rebuild's size.
double baseline_ms(orvix::db::Connection& source, const std::string& folder, const std::vector<std::string>& ids,
                   std::size_t& rows) {
  const auto path = folder + "/baseline.db";
  // The two side files of the write-ahead log go with the database, so that nothing of an earlier
  // run is left beside the new file.
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto conn = orvix::db::open(path);
  orvix::db::migrate(conn);
  conn.exec("ATTACH DATABASE '" + folder + "/library.db' AS source");
  // SELECT * copies by column position. That fits because both files get their tables from the
  // same migrate().
  conn.exec("INSERT INTO main.assets SELECT * FROM source.assets; INSERT INTO main.people SELECT * FROM source.people;");
  // Detached before the clock first starts, so the measured commits concern the baseline file
  // alone.
  conn.exec("DETACH DATABASE source");
  conn.exec("PRAGMA cache_size = " + std::to_string(-kSyncCacheKib));
  double total = 0;
  // An output parameter: the sum of count() over the assets, which main uses for both rates.
  rows = 0;
  // 2000 assets make 63 commits, the last one with the remaining 16.
  for (std::size_t first = 0; first < ids.size(); first += kAssetsPerCommit) {
    const auto end = std::min(ids.size(), first + kAssetsPerCommit);
    std::vector<AssetRows> batch;
    for (std::size_t i = first; i < end; ++i) {
      // Read before the clock starts, so fetching the rows is not charged to the baseline. Going
      // batch by batch also keeps the rows of no more than 32 assets in memory.
      batch.push_back(read_rows(source, ids[i]));
      rows += batch.back().count();
    }
    // Taken before the transaction opens and read after its commit, so the cost of writing to disk
    // is included.
    const auto start = Clock::now();
    orvix::db::Transaction tx(conn);
    // The batch starts at 0 while i runs over the whole list: with first = 32, asset 33 is
    // batch[1].
    for (std::size_t i = first; i < end; ++i) insert_rows(conn, ids[i], batch[i - first]);
    tx.commit();
    total += ms_since(start);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(stderr, "usage: bench_memory_rebuild [--dir FOLDER] [--assets N] [--seed S]\n");
    return 2;
  }
  const auto words = vocabulary();
  const auto generate_start = Clock::now();
  const auto path = ensure_library(args, words);
  std::printf("library: %s (%d assets x %d utterances, seed %u; ready in %.1f s)\n", path.c_str(), args.assets,
              kUtterances, args.seed, ms_since(generate_start) / 1000);

  auto conn = orvix::db::open(path);
  std::vector<std::string> ids;
  {
    // Kept in a block of its own, so the statement is gone before sync_library writes through the
    // same connection.
    auto select = conn.prepare("SELECT id FROM assets");
    while (select.step()) ids.push_back(select.column_text(0));
  }

  std::printf("load average before: %.2f\n", load_average());
  const auto sync_start = Clock::now();
  const auto events = orvix::memory::sync_library(conn);
  const double sync_ms = ms_since(sync_start);
  std::size_t rows = 0;
  // Has to come after the sync, as it reads back the rows that the sync has written. It also sets
  // rows, which is 0 until then.
  const double base_ms = baseline_ms(conn, args.folder, ids, rows);
  std::printf("load average after: %.2f\n\n", load_average());

  // Both rates use the same number of rows, so their ratio is simply one time over the other. A
  // rebuild of 30 s against a baseline of 20 s gives 1.5, within the goal of 2.
  const double sync_rate = static_cast<double>(rows) / (sync_ms / 1000);
  const double base_rate = static_cast<double>(rows) / (base_ms / 1000);
  std::printf("memory::sync_library against inserting the same rows (%zu rows, %llu events)\n", rows,
              static_cast<unsigned long long>(events));
  std::printf("%-28s %12s %12s\n", "", "seconds", "rows/s");
  std::printf("%-28s %12.2f %12.0f\n", "rebuild", sync_ms / 1000, sync_rate);
  std::printf("%-28s %12.2f %12.0f\n", "baseline (inserts only)", base_ms / 1000, base_rate);
  std::printf("ratio (baseline / rebuild rows per second): %.2f  goal <= 2\n\n", base_rate / sync_rate);

  // A seed of its own keeps the choice of words apart from the draws that made the library, while
  // the same seed still leads to the same 50 queries.
  std::mt19937 rng(args.seed + 1);
  std::uniform_int_distribution<int> pick(0, kVocabulary - 1);
  std::vector<std::string> queries;
  for (int q = 0; q < 50; ++q) queries.push_back(words[static_cast<std::size_t>(pick(rng))]);
  auto bare = conn.prepare(
      "SELECT f.rowid, f.content FROM index_record_fts f WHERE index_record_fts MATCH ?1 ORDER BY rank LIMIT 30");
  auto run_bare = [&](const std::string& q) {
    // SQLite refuses new values for a statement that has been stepped and not reset, so the reset
    // comes first.
    bare.reset();
    bare.bind(1, q);
    // Looking at the content column makes the bare query fetch the texts too, instead of just
    // stepping over the matches.
    std::size_t n = 0;
    while (bare.step()) n += bare.column_text(1).size() > 0;
    return n;
  };
  for (const auto& q : queries) {  // warms the page cache
    run_bare(q);
    (void)orvix::index_record::search_memory(conn, args.folder, q, 30, {});
  }
  std::vector<double> engine_ms, bare_ms;
  std::size_t results = 0;
  // Three rounds of 50 queries give 150 times per side. The two searches take turns on the same
  // word, so a change in load affects both.
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : queries) {
      auto t0 = Clock::now();
      run_bare(q);
      bare_ms.push_back(ms_since(t0));
      auto t1 = Clock::now();
      // Adds up the counts of these 150 searches; the figure printed below is this total, not that
      // of one query.
      results += orvix::index_record::search_memory(conn, args.folder, q, 30, {})["result_count"].get<std::size_t>();
      engine_ms.push_back(ms_since(t1));
    }
  }
  const double e50 = percentile(engine_ms, 0.5), e99 = percentile(engine_ms, 0.99);
  const double b50 = percentile(bare_ms, 0.5), b99 = percentile(bare_ms, 0.99);
  std::printf("index_record::search_memory (limit 30) against the bare MATCH (LIMIT 30), ms, %zu results\n", results);
  std::printf("%-28s %9s %9s\n", "", "p50", "p99");
  std::printf("%-28s %9.2f %9.2f\n", "search_memory", e50, e99);
  std::printf("%-28s %9.2f %9.2f\n", "bare MATCH", b50, b99);
  // A percentile of 0 is printed as ratio 0.00, which avoids dividing by it.
  std::printf("ratio: p50 %.2f  p99 %.2f  goal <= 3\n", b50 > 0 ? e50 / b50 : 0.0, b99 > 0 ? e99 / b99 : 0.0);
  namespace b = orvix::bench;
  b::print_json_line("memory_rebuild",
                     {b::at_most("rebuild", base_rate / sync_rate, 2.0), b::at_most("searchP50", e50 / b50, 3.0),
                      b::at_most("searchP99", e99 / b99, 3.0)},
                     {{"rows", rows}, {"rebuildRowsPerSecond", sync_rate}, {"baseRowsPerSecond", base_rate}});
  return 0;
}
