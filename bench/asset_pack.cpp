// Per-asset packs over a generated library of 200 assets x 1,000 segments,
// each segment with a 1,024-float vector, 20 keyframe pictures of 20 KB and 2
// people per asset: "library.exportPack" of every asset (without media) and
// "library.importPack" of the result into a fresh library, each beside a
// baseline of the same run. The export baseline reads the same rows with bare
// prepared statements and writes the same entries with libzip directly; the
// import baseline inserts the same rows with prepared statements in one
// transaction. Prints times, peak resident memory of each phase and the ratios
// (goals: export within 1.5x, import within 3x).
//
//   bench_asset_pack [--dir FOLDER] [--assets N] [--segments N] [--dim N]
//
// The library is generated once into FOLDER (default
// ~/.cache/orvix-bench/asset-pack-<assets>-<segments>-<dim>) and reused.
#include <sqlite3.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "asset_pack.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "json_line.hpp"
#include "timing.hpp"
#include "util.hpp"
#include "vector.hpp"

namespace {

namespace fs = std::filesystem;
using orvix::bench::Clock;
using orvix::bench::load_average;
using orvix::bench::ms_since;

// With f / 4 as the shot index in generate(), these 20 frames fall into shots 0 to 4, four frames
// each.
constexpr int kFrames = 20;
constexpr std::size_t kFrameBytes = 20 * 1024;
constexpr int kPeoplePerAsset = 2;

// An empty folder means none was given; parse_args() then builds one from the three sizes.
struct Args {
  std::string folder;
  int assets = 200;
  int segments = 1000;
  int dim = 1024;
};

// Every option takes a value, so an option in last place fails before its name is even looked at.
// std::atoi() gives 0 for text that is not a number, and the final check refuses it: "--assets
// abc" leaves assets at 0, the result is false, and main() prints the usage and exits with 2.
bool parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--dir") args.folder = argv[++i];
    else if (arg == "--assets") args.assets = std::atoi(argv[++i]);
    else if (arg == "--segments") args.segments = std::atoi(argv[++i]);
    else if (arg == "--dim") args.dim = std::atoi(argv[++i]);
    else return false;
  }
  // The sizes are part of the default name, so runs with different sizes never share a generated
  // library. The defaults give "asset-pack-200-1000-1024". This has to come after the loop, when
  // the sizes are final.
  if (args.folder.empty()) {
    const char* home = std::getenv("HOME");
    args.folder = std::string(home ? home : "/tmp") + "/.cache/orvix-bench/asset-pack-" + std::to_string(args.assets) +
                  "-" + std::to_string(args.segments) + "-" + std::to_string(args.dim);
  }
  return args.assets > 0 && args.segments > 0 && args.dim > 0;
}

// Peak resident memory since the last reset, in MiB (VmHWM; reset through clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The kernel reports this figure in KiB, hence the division by 1024. The result is 0 if the file
// can't be read or has no such entry.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  // Each pass reads the label at the start of a line, and ignore() below drops the rest of that
  // line so that the next read lands on the next label.
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// generate() stores these ids and main() rebuilds the same list from the asset count instead of
// querying the library, so both must keep using this one function.
std::string asset_id(int a) { return "asset-" + std::to_string(a); }

// Builds the source library from nothing: whatever an interrupted run left in the folder is
// deleted first. Rows go to two databases, the library itself and the vector store beside it,
// linked by segment id and asset id.
void generate(const std::string& data, const Args& args) {
  fs::remove_all(data);
  fs::create_directories(data + "/frames");
  auto conn = orvix::db::open(data + "/library.db");
  orvix::db::migrate(conn);
  auto store = orvix::vector::open_store(data);
  // The fixed seed makes a regenerated library hold the same picture bytes and vectors, so that
  // results stay comparable.
  std::mt19937 rng(20261216);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // One block of random bytes serves as the content of every frame file. It is noise, not a
  // decodable picture, and leaves compression next to nothing to gain.
  std::string picture(kFrameBytes, '\0');
  for (auto& c : picture) c = static_cast<char>(rng() & 0xff);
  // One transaction per database spans the whole generation; committing each of the 200,000
  // default segments separately would be far slower.
  orvix::db::Transaction tx(conn);
  orvix::db::Transaction store_tx(store);
  std::vector<float> values(static_cast<std::size_t>(args.dim));
  for (int a = 0; a < args.assets; ++a) {
    const auto id = asset_id(a);
    // Only the row is made: no media file is written for the path it names.
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, content_hash, kind, status, imported_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'mp4', 10, ?4, 'video', 'indexed', datetime('now'), datetime('now'))",
        id, "/library/" + id + ".mp4", id + ".mp4", "hash-" + id);
    // Segments start every 3,000 ms and last 2,500, leaving a gap of 500: s = 2 runs from 6000 to
    // 8500. The speakers alternate between spk-1 and spk-2.
    for (int s = 0; s < args.segments; ++s) {
      const auto segment = id + "-s" + std::to_string(s);
      const auto text = "line " + std::to_string(s) + " of " + id + " about the harbour and the ferry";
      orvix::db::insert_segment(conn, segment, id, s * 3000, s * 3000 + 2500, "utterance", text,
                                std::string("spk-" + std::to_string(1 + s % 2)));
      for (auto& v : values) v = unit(rng);
      auto blob = orvix::vector::vector_blob(values);
      auto write = store.cached(
          "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, ?2, 'hash-ngram-v1', ?3, ?4, datetime('now'))");
      // bind_all() fills parameters 1 to 3 in order, and the vector goes to parameter 4 by itself
      // because it is bound as a blob.
      write->bind_all(segment, id, static_cast<std::int64_t>(args.dim));
      write->bind_blob(4, blob);
      write->run();
      // The status matters to baseline_export(), which leaves out vectors whose row here says
      // 'pending'.
      store.execute(
          "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
          "VALUES (?1, ?2, 'indexed', ?3, datetime('now'))",
          segment, id, orvix::vector::content_fingerprint(text));
    }
    // Frames are 10 seconds apart, from 0 to 190,000 ms. The stored frame_path begins with the
    // data folder, so the rows are tied to the place where the library was generated.
    for (int f = 0; f < kFrames; ++f) {
      const auto frame = data + "/frames/" + id + "-" + std::to_string(f) + ".jpg";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before its row is inserted.
      std::ofstream(frame, std::ios::binary) << picture;
      conn.execute(
          "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
          id + "-k" + std::to_string(f), id, f * 10000, frame, f / 4);
    }
    // Person 0 is tied to spk-1 and person 1 to spk-2, the same two labels the segments use. A
    // larger kPeoplePerAsset would name speakers that no segment has.
    for (int p = 0; p < kPeoplePerAsset; ++p) {
      const auto person = id + "-person-" + std::to_string(p);
      conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, 'manual', datetime('now'))",
                   person, "Guest " + id + " " + std::to_string(p));
      conn.execute(
          "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
          person + "-ap", person, id, "spk-" + std::to_string(1 + p), p * 1000);
    }
  }
  store_tx.commit();
  tx.commit();
}

// ---- Export baseline: the same rows and entries, written by hand ---------------------

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          // Six characters and the terminating zero need 7 of these 8 bytes.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The choice follows the type of the value stored in this row, not the column's declared type, so
// a NULL in a text column comes out as null. The statement must be standing on a row.
void append_value(std::string& out, sqlite3_stmt* stmt, int c) {
  switch (sqlite3_column_type(stmt, c)) {
    case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(stmt, c)); break;
    case SQLITE_FLOAT: out += std::to_string(sqlite3_column_double(stmt, c)); break;
    case SQLITE_TEXT:
      append_escaped(out, reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
      break;
    case SQLITE_BLOB: {
      // The pointer belongs to the statement and lasts only until it moves on, so the bytes are
      // encoded here at once.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
      out += '"';
      out += orvix::asset_pack::base64_encode({data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))});
      out += '"';
      break;
    }
    default: out += "null";
  }
}

// Each row becomes an array of bare values in the order of the SELECT list, without column names:
// two rows give [["a",1],["b",2]], and no rows give []. The SQL must take the asset id as ?1.
void append_rows(std::string& out, orvix::db::Connection& conn, const std::string& sql, const std::string& id) {
  auto stmt = conn.cached(sql);
  stmt->bind(1, id);
  out += '[';
  bool first = true;
  while (stmt->step()) {
    out += first ? "[" : ",[";
    first = false;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) out += ',';
      append_value(out, stmt->handle(), c);
    }
    out += ']';
  }
  out += ']';
}

// Walks the assets once, building the whole manifest as one string in memory while registering the
// pictures with the archive by path. The manifest goes in as the last entry, and its size in bytes
// is returned.
std::size_t baseline_export(orvix::db::Connection& conn, orvix::db::Connection& store, const std::vector<std::string>& ids,
                            const std::string& path) {
  int code = 0;
  // ZIP_TRUNCATE starts from an empty archive even if a file is already at the path.
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // Adds one entry with its own compression method. The date 33 is 1 January 1980 in DOS form
  // (year 0, month 1 times 32, day 1) and the time 0 is midnight, so entries don't differ by when
  // they were written.
  auto add = [&](const std::string& name, zip_source_t* source, zip_int32_t method) {
    const auto index = static_cast<zip_uint64_t>(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8));
    zip_set_file_compression(zip, index, method, 0);
    zip_file_set_dostime(zip, index, 0, 33, 0);
  };
  std::string manifest = "{\"assets\":[";
  for (std::size_t a = 0; a < ids.size(); ++a) {
    const auto& id = ids[a];
    if (a > 0) manifest += ',';
    manifest += "{\"classes\":";
    append_rows(manifest, conn, "SELECT facet, label FROM asset_classes WHERE asset_id = ?1", id);
    manifest += ",\"embeddings\":[";
    {
      std::vector<std::string> segment_ids;
      auto segs = conn.cached("SELECT id FROM segments WHERE asset_id = ?1 ORDER BY start_ms");
      segs->bind(1, id);
      while (segs->step()) segment_ids.push_back(segs->column_text(0));
      // IS NOT also keeps vectors without a metadata row: the LEFT JOIN gives them a NULL status,
      // and a plain <> comparison would drop them.
      auto vectors = store.cached(
          "SELECT e.segment_id, e.model_id, e.dim, e.vector FROM segment_embeddings e LEFT JOIN segment_embed_meta m "
          "ON m.segment_id = e.segment_id WHERE e.asset_id = ?1 AND m.status IS NOT 'pending'");
      vectors->bind(1, id);
      bool first = true;
      std::size_t position = 0;
      while (vectors->step()) {
        manifest += first ? "{\"dim\":" : ",{\"dim\":";
        first = false;
        manifest += std::to_string(vectors->column_int64(2));
        manifest += ",\"model\":";
        append_escaped(manifest, vectors->column_text(1));
        manifest += ",\"segment\":" + std::to_string(position++) + ",\"v\":";
        // Column 3 is the vector blob, so this takes the base64 branch of append_value() and grows
        // the manifest by about a third more than the blob's size.
        append_value(manifest, vectors->handle(), 3);
        manifest += '}';
      }
    }
    manifest += "],\"keyframes\":[";
    {
      auto frames = conn.cached("SELECT time_ms, frame_path, shot_index FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms");
      frames->bind(1, id);
      int n = 0;
      while (frames->step()) {
        char name[64];
        // Names follow time order and are padded to five digits, so the first frame of asset-0
        // becomes keyframes/asset-0/00000.jpg.
        std::snprintf(name, sizeof name, "%05d", n);
        const std::string entry = "keyframes/" + id + "/" + name + ".jpg";
        // This only registers the path; libzip reads the file during zip_close(), so the pictures
        // must stay in place until then. The 0 and -1 select the whole file, and it is stored
        // without compression.
        add(entry, zip_source_file(zip, frames->column_text(1).c_str(), 0, -1), ZIP_CM_STORE);
        // The increment does two jobs: it decides whether a comma is needed and moves on to the
        // next name. It must therefore stay after the snprintf() that uses n.
        manifest += n++ > 0 ? ",{\"file\":" : "{\"file\":";
        append_escaped(manifest, entry);
        manifest += ",\"shot\":" + std::to_string(frames->column_int64(2)) +
                    ",\"time\":" + std::to_string(frames->column_int64(0)) + "}";
      }
    }
    manifest += "],\"people\":[";
    {
      // The join yields one row for each appearance, and DISTINCT reduces them to one per person.
      auto people = conn.cached(
          "SELECT DISTINCT p.id, p.display_name, p.source FROM people p JOIN person_appearances a "
          "ON a.person_id = p.id WHERE a.asset_id = ?1");
      people->bind(1, id);
      bool first = true;
      while (people->step()) {
        manifest += first ? "{\"appearances\":" : ",{\"appearances\":";
        first = false;
        const auto person = people->column_text(0);
        // This runs while the outer people statement is still partway through its rows; its text
        // differs, so the two are separate statements.
        auto apps = conn.cached("SELECT speaker_id, time_ms FROM person_appearances WHERE person_id = ?1 AND asset_id = ?2");
        apps->bind_all(person, id);
        manifest += '[';
        bool first_app = true;
        while (apps->step()) {
          manifest += first_app ? "{\"speaker\":" : ",{\"speaker\":";
          first_app = false;
          // Going through append_value() lets an appearance without a speaker be written as null.
          append_value(manifest, apps->handle(), 0);
          manifest += ",\"time\":" + std::to_string(apps->column_int64(1)) + "}";
        }
        // The people's embeddings are a fixed empty list, as generate() creates none.
        manifest += "],\"embeddings\":[],\"name\":";
        append_escaped(manifest, people->column_text(1));
        manifest += ",\"source\":";
        append_escaped(manifest, people->column_text(2));
        manifest += '}';
      }
    }
    manifest += "],\"segments\":";
    append_rows(manifest, conn,
                "SELECT id, start_ms, end_ms, kind, text, speaker_id FROM segments WHERE asset_id = ?1 ORDER BY start_ms",
                id);
    // A table name can't be a bound parameter, so it is joined into the SQL from this fixed list.
    // generate() inserts nothing into these tables itself, but each one still costs its query.
    for (const char* table : {"asset_speakers", "asset_topic_tags", "asset_entities", "asset_chapters",
                              "asset_summaries", "asset_user_tags", "asset_translations"}) {
      manifest += std::string(",\"") + table + "\":";
      append_rows(manifest, conn, std::string("SELECT * FROM ") + table + " WHERE asset_id = ?1", id);
    }
    // The seven columns are written as f0 (path) to f6 (status), so the loop limit must change
    // together with the SELECT list. Each id has to name an existing asset, since the row is read
    // straight after step().
    auto row = conn.cached("SELECT path, file_name, ext, kind, size_bytes, content_hash, status FROM assets WHERE id = ?1");
    row->bind(1, id);
    row->step();
    for (int c = 0; c < 7; ++c) {
      manifest += ",\"f" + std::to_string(c) + "\":";
      append_value(manifest, row->handle(), c);
    }
    manifest += '}';
  }
  manifest += "],\"format\":\"orvixpack\",\"version\":1}";
  // With a last argument of 0, libzip neither copies nor frees the buffer. The manifest must stay
  // alive and unchanged until zip_close(), which is why it is added only once it is finished.
  add("manifest.json", zip_source_buffer(zip, manifest.data(), manifest.size(), 0), ZIP_CM_DEFLATE);
  // The real work happens here: the pictures are read, the manifest is deflated and the archive is
  // written, all within the time measured by the caller.
  zip_close(zip);
  return manifest.size();
}

// ---- Import baseline: the same rows inserted with prepared statements ----------------

void baseline_import(orvix::db::Connection& source, orvix::db::Connection& source_store, const std::string& source_db,
                     const std::string& data, const std::vector<std::string>& ids) {
  auto conn = orvix::db::open(data + "/library.db");
  orvix::db::migrate(conn);
  // With the source attached, assets, keyframes and people can be copied inside SQLite by INSERT
  // ... SELECT. Segments go through the loop below instead, since each needs a new id that its
  // vector row must share.
  conn.exec("ATTACH DATABASE '" + source_db + "' AS src");
  auto store = orvix::vector::open_store(data);
  orvix::db::Transaction tx(conn);
  orvix::db::Transaction store_tx(store);
  for (const auto& id : ids) {
    const auto new_id = orvix::util::uuid_v4();
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, content_hash, kind, status, imported_at, updated_at) "
        "SELECT ?2, path || '.copy', file_name, ext, size_bytes, content_hash, kind, status, imported_at, updated_at "
        "FROM src.assets WHERE id = ?1",
        id, new_id);
    auto segments = source.cached("SELECT id, start_ms, end_ms, kind, text, speaker_id FROM segments WHERE asset_id = ?1");
    segments->bind(1, id);
    while (segments->step()) {
      const auto segment = orvix::util::uuid_v4();
      orvix::db::insert_segment(conn, segment, new_id, segments->column_int64(1), segments->column_int64(2),
                                segments->column_text(3), segments->column_optional_text(4),
                                segments->column_optional_text(5));
      auto vector = source_store.cached("SELECT model_id, dim, vector FROM segment_embeddings WHERE segment_id = ?1");
      vector->bind(1, segments->column_text(0));
      // A segment without a vector keeps its copied row but gets neither a vector nor a metadata
      // row.
      if (!vector->step()) continue;
      auto write = store.cached(
          "INSERT OR REPLACE INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
      write->bind_all(segment, new_id, vector->column_text(0), vector->column_int64(1));
      // The local keeps the bytes alive until run() has executed.
      const auto blob = vector->column_blob(2);
      write->bind_blob(5, blob);
      write->run();
      // The fingerprint is computed again from the segment's text, not copied from the source
      // store.
      store.execute(
          "INSERT OR REPLACE INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
          "VALUES (?1, ?2, 'indexed', ?3, datetime('now'))",
          segment, new_id, orvix::vector::content_fingerprint(segments->column_text(4)));
    }
    // Prefixing the old id with the new asset id gives a unique key without generating one per
    // row. frame_path is copied as it is, so the new rows point to the source library's pictures.
    conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
        "SELECT ?2 || '-' || id, ?2, time_ms, frame_path, shot_index, created_at FROM src.keyframes WHERE asset_id = ?1",
        id, new_id);
    // A person seen in several assets is copied once per asset, because the id carries the new
    // asset's prefix. DISTINCT prevents a second insert of the same id when someone appears twice
    // in one asset.
    conn.execute(
        "INSERT INTO people (id, display_name, source, created_at) SELECT DISTINCT ?2 || '-' || p.id, p.display_name, "
        "p.source, p.created_at FROM src.people p JOIN src.person_appearances a ON a.person_id = p.id "
        "WHERE a.asset_id = ?1",
        id, new_id);
    // person_id is rebuilt with the same prefix as in the statement above; the two expressions
    // must stay identical or the appearances would point to nobody.
    conn.execute(
        "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
        "SELECT ?2 || '-' || id, ?2 || '-' || person_id, ?2, speaker_id, time_ms, created_at "
        "FROM src.person_appearances WHERE asset_id = ?1",
        id, new_id);
  }
  store_tx.commit();
  tx.commit();
}

// Elapsed milliseconds and peak resident memory in MiB for one measured step.
struct Phase {
  double ms = 0;
  double peak = 0;
};

// The peak counts the whole process, including memory already held before body() starts. The
// braced list is evaluated from left to right, so the clock is read before the memory figure is
// looked up.
template <typename F>
Phase measure(F&& body) {
  reset_peak();
  const auto start = Clock::now();
  body();
  return {ms_since(start), peak_mib()};
}

// A ratio below 1 means our code was faster than the baseline. The goal is only printed beside it,
// not compared.
void print_pair(const char* name, const Phase& ours, const Phase& base, double goal) {
  std::printf("%-8s %10.0f ms %8.0f MiB | baseline %10.0f ms %8.0f MiB | ratio %.2fx (goal %.1fx)\n", name, ours.ms,
              ours.peak, base.ms, base.peak, ours.ms / base.ms, goal);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(stderr, "usage: bench_asset_pack [--dir FOLDER] [--assets N] [--segments N] [--dim N]\n");
    return 2;
  }
  const std::string source = args.folder + "/source";
  // The marker is written after generate() returns, so an interrupted generation is started over
  // next time. A folder already marked is reused as it is: after a change to generate(), delete it
  // to see the effect.
  if (!fs::exists(args.folder + "/ready")) {
    generate(source, args);
    std::ofstream(args.folder + "/ready") << "1\n";
  }
  const std::string work = args.folder + "/run";
  // Output left by an aborted run is removed first; the generated source beside it is not touched.
  fs::remove_all(work);
  fs::create_directories(work);
  std::vector<std::string> ids;
  for (int a = 0; a < args.assets; ++a) ids.push_back(asset_id(a));
  std::printf("load %.2f; %d assets x %d segments, %d-float vectors, %d pictures of %zu KB\n", load_average(),
              args.assets, args.segments, args.dim, kFrames, kFrameBytes / 1024);

  auto conn = orvix::db::open(source + "/library.db");
  const auto pack = work + "/all.orvixpack";
  const auto export_ours =
      measure([&] { orvix::asset_pack::export_asset_pack(conn, source, ids, pack, false); });
  Phase export_base;
  {
    // The vector store is opened before the clock starts, so the baseline's time covers reading
    // and writing only.
    auto store = orvix::vector::open_store(source);
    export_base = measure([&] { baseline_export(conn, store, ids, work + "/baseline.zip"); });
  }
  std::printf("pack %.0f MiB, baseline archive %.0f MiB\n", static_cast<double>(fs::file_size(pack)) / 1048576.0,
              static_cast<double>(fs::file_size(work + "/baseline.zip")) / 1048576.0);

  const std::string fresh = work + "/fresh";
  Phase import_ours;
  {
    // Opening and migrating happen before the measurement. The import reads the pack written by
    // the export above, so the two steps can't change places.
    auto target = orvix::db::open(fresh + "/library.db");
    orvix::db::migrate(target);
    import_ours = measure([&] { orvix::asset_pack::import_asset_pack(target, fresh, pack); });
  }
  Phase import_base;
  {
    const std::string plain = work + "/plain";
    auto source_store = orvix::vector::open_store(source);
    import_base = measure([&] {
      fs::create_directories(plain);
      {
        // The inner block closes this connection before baseline_import() opens the same database
        // file.
        auto attach = orvix::db::open(plain + "/library.db");
        orvix::db::migrate(attach);
      }
      baseline_import(conn, source_store, source + "/library.db", plain, ids);
    });
  }
  print_pair("export", export_ours, export_base, 1.5);
  print_pair("import", import_ours, import_base, 3.0);
  // The packs and both imported libraries go, while the source and its marker stay for the next
  // run.
  fs::remove_all(work);
  namespace b = orvix::bench;
  b::print_json_line("asset_pack",
                     {b::at_most("export", export_ours.ms / export_base.ms, 1.5),
                      b::at_most("import", import_ours.ms / import_base.ms, 3.0)},
                     {{"exportPeakMib", export_ours.peak}, {"importPeakMib", import_ours.peak}});
  // The exit status does not depend on the ratios; whether the goals were met shows only in the
  // output.
  return 0;
}
