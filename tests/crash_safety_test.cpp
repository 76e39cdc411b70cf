// The real engine killed with SIGKILL in the middle of its work: after a
// restart the library passes SQLite's integrity check, keeps every asset
// whose import was answered, has no task left "running" and no asset left
// "processing", and a second start changes nothing more.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "gtest/gtest.h"
#include "support.hpp"
#include "util/new_file.hpp"

using json = nlohmann::json;

namespace crash_safety_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kQuietEngine = {{"ORVIX_PIPELINE_WORKER", "off"},
                                                                       {"ORVIX_ENGINE_WATCH", "off"}};

std::vector<std::string> column_texts(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i) row += (i ? "|" : "") + stmt.column_optional_text(i).value_or("NULL");
    out.push_back(row);
  }
  return out;
}

db::Connection read_only(const std::string& db_path) {
  db::Connection conn(db_path, SQLITE_OPEN_READONLY, "open " + db_path);
  conn.exec("PRAGMA busy_timeout = 30000");
  return conn;
}

// The rows a restart may settle: assets and tasks with their status.
std::vector<std::string> settled_rows(const std::string& db_path) {
  auto conn = read_only(db_path);
  auto rows = column_texts(conn, "SELECT 'asset', id, path, status, content_hash FROM assets ORDER BY id");
  auto tasks = column_texts(conn, "SELECT 'task', id, kind, status, asset_id, progress FROM tasks ORDER BY id");
  rows.insert(rows.end(), tasks.begin(), tasks.end());
  return rows;
}

// Starts the engine on `data_dir`, has it answer one ping and ends it. A
// start that finishes a migration of many rows takes a while under the
// sanitizers.
void start_once(const std::string& data_dir) {
  auto command = engine_command({});
  command.set_env("ORVIX_DATA_DIR", data_dir);
  for (const auto& [name, value] : kQuietEngine) command.set_env(name, value);
  auto out = process::run(command, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", 600s);
  ASSERT_TRUE(out.success()) << out.status_text() << out.err;
  ASSERT_TRUE(out.out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << out.out;
}

// What every restart after a crash must show.
void expect_recovered(const std::string& data_dir, const std::vector<std::string>& answered_paths) {
  const std::string db_path = data_dir + "/library.db";
  start_once(data_dir);
  auto conn = read_only(db_path);
  EXPECT_EQ(column_texts(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM tasks WHERE status = 'running'"), 0);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM assets WHERE status = 'processing'"), 0);
  std::vector<std::string> missing;
  for (const auto& path : answered_paths) {
    if (conn.query_int64("SELECT COUNT(*) FROM assets WHERE path = ?1", path) != 1) missing.push_back(path);
  }
  EXPECT_EQ(missing, std::vector<std::string>{}) << "answered imports lost";
  auto after_first = settled_rows(db_path);
  start_once(data_dir);
  EXPECT_EQ(settled_rows(db_path), after_first) << "a second start changed the library";
}

// A stdio engine that takes requests one line at a time.
process::Child stdio_engine(const std::string& data_dir) {
  auto command = engine_command({});
  command.set_env("ORVIX_DATA_DIR", data_dir);
  for (const auto& [name, value] : kQuietEngine) command.set_env(name, value);
  command.stdin_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::null;
  return process::Child::spawn(command);
}

void write_media_files(const std::string& folder, int count) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) write_text(folder + "/clip-" + std::to_string(i) + ".mp3", "frame " + std::to_string(i));
}

std::vector<std::string> paths_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().string());
  return out;
}

// Makes `count` short tone videos in the temporary folder and imports them with
// the workers off, so that each waits as a queued task; `files` gets their paths.
void import_tone_videos(const TempDir& dir, const std::string& data_dir, int count, std::vector<std::string>& files) {
  std::filesystem::create_directories(dir.file("media"));
  for (int i = 0; i < count; ++i) {
    files.push_back(dir.file("media/tone-" + std::to_string(i) + ".mp4"));
    make_tone_video(files.back(), 2);
  }
  auto replies = stdio_reply_lines(data_dir, {json{{"method", "library.importPaths"}, {"params", {{"paths", files}}}}},
                                   {kQuietEngine.begin(), kQuietEngine.end()});
  ASSERT_TRUE(json::parse(replies.at(0)).contains("result")) << replies.at(0);
}

TEST(CrashSafety, KilledInTheMiddleOfALargeFolderImport) {
  TempDir dir;
  const std::string data_dir = dir.file("data");
  write_media_files(dir.file("answered"), 50);
  write_media_files(dir.file("large"), 6000);

  auto engine = stdio_engine(data_dir);
  std::string pending;
  auto import = [&](const std::string& folder, int id) {
    engine.write_stdin(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "library.importPaths"},
                            {"params", {{"paths", {folder}}}}}
                           .dump() +
                       "\n");
  };
  import(dir.file("answered"), 1);
  auto reply = read_line(engine.stdout_fd(), pending, 120s);
  ASSERT_TRUE(reply && json::parse(*reply).contains("result")) << reply.value_or("(none)");

  import(dir.file("large"), 2);
  // Killed once some of the large folder's batches are committed, before all are.
  auto conn = read_only(data_dir + "/library.db");
  std::int64_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
    seen = conn.query_int64("SELECT COUNT(*) FROM assets WHERE path LIKE ?1", dir.file("large") + "/%");
    if (seen == 0) std::this_thread::sleep_for(5ms);
  }
  ::kill(engine.pid(), SIGKILL);
  engine.wait();
  ASSERT_GT(seen, 0);
  EXPECT_LT(seen, 6000) << "the import ended before the kill";

  expect_recovered(data_dir, paths_in(dir.file("answered")));
}

// A library an older release left: the first five migrations, with many
// recordings and transcript lines, so that the later migrations (the search
// text of every line, the index records) take a while.
void write_old_library(const std::string& db_path, int assets, int lines_per_asset) {
  auto conn = db::open(db_path);
  conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
  for (std::size_t i = 0; i < 5; ++i) {
    conn.exec(db::migrations()[i].sql);
    conn.execute("INSERT INTO schema_migrations (id, applied_at) VALUES (?1, datetime('now'))", db::migrations()[i].id);
  }
  conn.exec("BEGIN");
  for (int a = 0; a < assets; ++a) {
    const std::string id = "asset-" + std::to_string(a);
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'mp3', 1, 'audio', 'ready', datetime('now'), datetime('now'))",
        id, "/media/" + id + ".mp3", id + " 会议记录.mp3");
    for (int s = 0; s < lines_per_asset; ++s) {
      conn.execute(
          "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 'utterance', ?5, datetime('now'))",
          id + "-" + std::to_string(s), id, s * 1000, s * 1000 + 900,
          "我们今天讨论第" + std::to_string(s) + "个项目的进度和预算安排");
    }
  }
  conn.exec("COMMIT");
}

TEST(CrashSafety, KilledDuringTheMigrationOfAnOldLibrary) {
  TempDir dir;
  const std::string data_dir = dir.file("data");
  const std::string db_path = data_dir + "/library.db";
  write_old_library(db_path, 150, 100);
  const auto total = static_cast<std::int64_t>(db::migrations().size());

  auto engine = stdio_engine(data_dir);
  engine.write_stdin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  // Killed once a later migration is recorded and before the last one is
  // (the start-up repairs record their own ids after the migrations).
  std::int64_t applied = 5;
  {
    auto conn = read_only(db_path);
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (applied <= 5 && std::chrono::steady_clock::now() < deadline) {
      applied = conn.query_int64("SELECT COUNT(*) FROM schema_migrations");
      if (applied <= 5) std::this_thread::sleep_for(1ms);
    }
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
    applied = conn.query_int64("SELECT COUNT(*) FROM schema_migrations");
  }
  ASSERT_GT(applied, 5);
  EXPECT_LT(applied, total) << "the migrations ended before the kill";

  std::vector<std::string> every_asset;
  for (int a = 0; a < 150; ++a) every_asset.push_back("/media/asset-" + std::to_string(a) + ".mp3");
  expect_recovered(data_dir, every_asset);
  auto conn = read_only(db_path);
  std::vector<std::string> unapplied;
  for (const auto& migration : db::migrations()) {
    if (conn.query_int64("SELECT COUNT(*) FROM schema_migrations WHERE id = ?1", migration.id) != 1) {
      unapplied.push_back(migration.id);
    }
  }
  EXPECT_EQ(unapplied, std::vector<std::string>{});
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM segments"), 150 * 100);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM segments_fts"), 150 * 100);
}

TEST(CrashSafety, KilledWhileTasksRunAndWriteTheirOutcomes) {
  TempDir dir;
  const std::string data_dir = dir.file("data");
  std::vector<std::string> files;
  ASSERT_NO_FATAL_FAILURE(import_tone_videos(dir, data_dir, 4, files));

  auto engine = stdio_engine(data_dir);
  std::string requests;
  for (int i = 0; i < 4; ++i) requests += json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tasks.processNext"}}.dump() + "\n";
  engine.write_stdin(requests);
  // Killed once one task's outcome is stored while the next task runs.
  bool caught = false;
  {
    auto conn = read_only(data_dir + "/library.db");
    auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!caught && std::chrono::steady_clock::now() < deadline) {
      caught = conn.query_int64("SELECT COUNT(*) FROM tasks WHERE status IN ('completed', 'failed')") >= 1 &&
               conn.query_int64("SELECT COUNT(*) FROM tasks WHERE status = 'running'") == 1;
      if (!caught) std::this_thread::sleep_for(1ms);
    }
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
  }
  ASSERT_TRUE(caught) << "no moment with a stored outcome and a running task";
  expect_recovered(data_dir, files);
}

// A task whose outcome a worker is writing: its asset took the outcome's first
// write (status "probed") and the task has not had its last step recorded
// ("done", written shortly before the searchable mark), while it still runs.
constexpr std::string_view kOutcomeHalfWritten =
    "SELECT t.id FROM tasks t JOIN assets a ON a.id = t.asset_id "
    "LEFT JOIN task_graph_meta g ON g.task_id = t.id "
    "WHERE t.status = 'running' AND a.status = 'probed' AND a.searchable_at IS NULL "
    "AND g.step IS NOT 'done'";

// Retries for a lock at once, so that it is had in the gap between two of the
// engine's statements rather than after the engine has moved on.
int retry_at_once(void*, int) {
  std::this_thread::yield();
  return 1;
}

// A connection of the test's own that can take the library's write lock;
// while it holds it, the engine's next write waits.
db::Connection lock_taker(const std::string& db_path) {
  db::Connection conn(db_path, SQLITE_OPEN_READWRITE, "open " + db_path);
  sqlite3_busy_handler(conn.handle(), retry_at_once, nullptr);
  return conn;
}

std::int64_t data_version(db::Connection& conn) { return conn.query_int64("PRAGMA data_version"); }

// Starts the engine with workers over the library's queued tasks. After each
// commit of the engine the test takes the write lock, which holds the engine at
// its next write; once a task's outcome is half written, the engine is killed
// with the lock still held, so it cannot have written one more statement. The
// id of that task, or none when the engine got through every outcome between
// two of the test's looks.
std::optional<std::string> kill_with_an_outcome_half_written(const std::string& data_dir) {
  const std::string db_path = data_dir + "/library.db";
  auto command = engine_command({});
  command.set_env("ORVIX_DATA_DIR", data_dir);
  command.set_env("ORVIX_ENGINE_WATCH", "off");
  command.stdin_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::null;
  auto engine = process::Child::spawn(command);

  std::optional<std::string> half_written;
  auto conn = lock_taker(db_path);
  auto seen = data_version(conn);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (!half_written && std::chrono::steady_clock::now() < deadline) {
    if (auto now = data_version(conn); now == seen) {
      std::this_thread::yield();
      continue;
    } else {
      seen = now;
    }
    conn.exec("BEGIN IMMEDIATE");
    half_written = conn.query_text(kOutcomeHalfWritten);
    if (half_written) {
      ::kill(engine.pid(), SIGKILL);
      engine.wait();
    }
    const bool work_left = conn.query_int64("SELECT COUNT(*) FROM tasks WHERE status IN ('queued', 'running')") > 0;
    conn.exec(half_written ? "ROLLBACK" : "COMMIT");
    if (!work_left) break;
  }
  if (!half_written) {
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
  }
  return half_written;
}

TEST(CrashSafety, KilledWhileAPipelineWorkerWritesAnOutcome) {
  TempDir dir;
  std::string data_dir;
  std::vector<std::string> files;
  std::optional<std::string> half_written;
  // On a busy machine the test may not be scheduled while one of the eight
  // outcomes is half written; each further try is a new library of the same files.
  for (int attempt = 1; attempt <= 4 && !half_written; ++attempt) {
    data_dir = dir.file("data-" + std::to_string(attempt));
    files.clear();
    ASSERT_NO_FATAL_FAILURE(import_tone_videos(dir, data_dir, 8, files));
    half_written = kill_with_an_outcome_half_written(data_dir);
  }
  ASSERT_TRUE(half_written) << "no task was seen with its outcome half written";

  expect_recovered(data_dir, files);
  // The half-written task runs again at the next start with workers.
  auto conn = read_only(data_dir + "/library.db");
  EXPECT_EQ(conn.query_text("SELECT status FROM tasks WHERE id = ?1", *half_written), "queued");
  EXPECT_EQ(conn.query_text("SELECT message FROM tasks WHERE id = ?1", *half_written),
            "recovered after engine restart");
}

namespace fs = std::filesystem;

// A file of `mib` MiB in which each MiB holds another letter, so that a short
// or misplaced copy shows in its bytes.
void write_large_file(const std::string& path, int mib) {
  std::string block(std::size_t{1} << 20, '\0');
  std::string content;
  content.reserve(block.size() * static_cast<std::size_t>(mib));
  for (int i = 0; i < mib; ++i) {
    std::fill(block.begin(), block.end(), static_cast<char>('a' + i % 26));
    content += block;
  }
  write_text(path, content);
}

// Imports the files (with the workers off) and marks them analysed, so that
// an export takes them; their ids, in the order of `files`.
std::vector<std::string> import_analysed(const std::string& data_dir, const std::vector<std::string>& files) {
  auto replies = stdio_reply_lines(data_dir, {json{{"method", "library.importPaths"}, {"params", {{"paths", files}}}}},
                                   {kQuietEngine.begin(), kQuietEngine.end()});
  EXPECT_TRUE(json::parse(replies.at(0)).contains("result")) << replies.at(0);
  db::Connection conn(data_dir + "/library.db", SQLITE_OPEN_READWRITE, "open library");
  conn.exec("UPDATE assets SET status = 'indexed'");
  std::vector<std::string> ids;
  for (const auto& file : files) ids.push_back(conn.query_text("SELECT id FROM assets WHERE path = ?1", file).value_or(""));
  return ids;
}

// Polls the folder until one of its files has a name the test wants.
template <typename Wanted>
bool wait_for_file(const fs::path& folder, Wanted wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (wanted(it->path().filename().string())) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string rpc_line(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

// Killed while a package export copies the media: every file under the name
// of a media file in the package is a whole copy of it; only a file under
// another name may be short.
TEST(CrashSafety, KilledWhileAPackageExportCopiesMedia) {
  TempDir dir;
  constexpr int kFiles = 4, kMib = 64;
  bool interrupted = false;
  // On a busy machine every copy may end between two looks; each further try
  // is a new library of the same files.
  for (int attempt = 1; attempt <= 3 && !interrupted; ++attempt) {
    const std::string n = std::to_string(attempt);
    const std::string data_dir = dir.file("data-" + n), media = dir.file("media-" + n), dest = dir.file("export-" + n);
    fs::create_directories(media);
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(media + "/talk-" + std::to_string(i) + ".mp3");
      write_large_file(files.back(), kMib);
    }
    const auto ids = import_analysed(data_dir, files);

    auto engine = stdio_engine(data_dir);
    engine.write_stdin(rpc_line(1, "library.exportPackage",
                                {{"assetIds", ids}, {"destDir", dest}, {"transcripts", false}, {"inventory", false}}));
    std::string pending;
    const auto reply = read_line(engine.stdout_fd(), pending, 120s);
    const auto started = json::parse(reply.value_or("{}"));
    ASSERT_TRUE(started.contains("result")) << reply.value_or("(none)");
    const std::string package = started["result"]["out"].get<std::string>();
    const bool copying = wait_for_file(package + "/media", [](const std::string&) { return true; });
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
    ASSERT_TRUE(copying) << "no media copy was seen";

    for (const auto& name : names_in(package + "/media")) {
      const auto copy = read_text(package + "/media/" + name);
      const auto source = std::find_if(files.begin(), files.end(),
                                       [&](const std::string& file) { return fs::path(file).filename() == name; });
      if (source != files.end()) {
        EXPECT_TRUE(copy == read_text(*source)) << name << " holds " << copy.size() << " bytes";
      } else if (copy.size() < (std::size_t{kMib} << 20)) {
        interrupted = true;
      }
    }
    EXPECT_FALSE(fs::exists(package + "/manifest.json")) << "the package looks complete";
    // The next start removes the unfinished copies the kill left, and only
    // those: every whole copy stays.
    const auto before = names_in(package + "/media");
    start_once(data_dir);
    std::vector<std::string> whole;
    for (const auto& name : before) {
      if (!util::is_temp_name(name)) whole.push_back(name);
    }
    EXPECT_EQ(names_in(package + "/media"), whole);
  }
  EXPECT_TRUE(interrupted) << "every copy ended before the kill";
}

// Killed while it writes a pack: the next export to the same target leaves
// only the pack there. Exports into the data directory are refused, but an
// engine before that check could leave such files there; start-up removes
// them and nothing else.
TEST(CrashSafety, KilledWhileAPackExportWrites) {
  TempDir dir;
  const std::string data_dir = dir.file("data");
  fs::create_directories(dir.file("media"));
  fs::create_directories(dir.file("out"));
  const std::string file = dir.file("media/long-talk.mp3");
  write_large_file(file, 256);
  const auto ids = import_analysed(data_dir, {file});

  const std::string target = dir.file("out/talk.orvixpack");
  {
    auto engine = stdio_engine(data_dir);
    engine.write_stdin(rpc_line(1, "library.exportPack", {{"assetIds", ids}, {"path", target}}));
    const bool writing = wait_for_file(dir.file("out"), [](const std::string& name) { return util::is_temp_name(name); });
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
    ASSERT_TRUE(writing) << "the pack was never seen being written";
    EXPECT_FALSE(fs::exists(target));
  }

  for (const char* name : {"old.orvixpack.part", "old.orvixpack.part.k3X9aQ", "old.orvixpack.partial", "notes.part"}) {
    write_text(data_dir + "/" + name, "left over");
  }
  start_once(data_dir);
  std::vector<std::string> planted_left;
  for (const auto& name : names_in(data_dir)) {
    if (name.starts_with("old.") || name.starts_with("notes.")) planted_left.push_back(name);
  }
  EXPECT_EQ(planted_left, (std::vector<std::string>{"notes.part", "old.orvixpack.partial"}));
  auto replies = stdio_reply_lines(data_dir, {json{{"method", "library.exportPack"},
                                                   {"params", {{"assetIds", ids}, {"path", target}}}}},
                                   {kQuietEngine.begin(), kQuietEngine.end()});
  ASSERT_TRUE(json::parse(replies.at(0)).contains("result")) << replies.at(0);
  EXPECT_EQ(names_in(dir.file("out")), std::vector<std::string>{"talk.orvixpack"});
}

}  // namespace crash_safety_test
