// Start-up repairs of the library, on real library files: interrupted tasks,
// assets the import now skips or whose files vanished, transcript times in
// the wrong unit, and lines split inside a number.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/repairs.hpp"
#include "library.hpp"
#include "library_fixture.hpp"
#include "support.hpp"

namespace orvix {
namespace repairs_test {

namespace fs = std::filesystem;

// Builds a small library by direct SQL on top of the shared fixture, runs a start-up repair on the
// same open connection, then reads the tables back. Rows are written by hand so that a test can
// put tasks, assets and transcript lines into states left by an interrupted run or an older
// import. Times are checked both in segments and in its full-text copy, since a repair has to
// change the two together. Each test runs its repair more than once, because these repairs run at
// every start and must find nothing more to do or carry on where they stopped. The last test runs
// the whole engine on the same data directory and also reads its log.
struct Library : testing::Library {
  // The message 'working' marks a row as untouched: another message read back later was written by
  // a repair. The default updated_at is one fixed moment, so a test in which the newest task
  // matters passes its own times.
  void add_task(const std::string& id, const std::optional<std::string>& asset, const std::string& status,
                const std::string& updated_at = "2024-01-01 00:00:00") {
    // The values bind by number, so status (?2) comes before asset (?3) here although the
    // parameters above have them the other way round. A missing asset is stored as NULL.
    conn.execute(
        "INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at) "
        "VALUES (?1, 'analyze', ?2, 0.5, 'working', ?3, datetime('now'), ?4)",
        id, status, asset, updated_at);
  }

  // Writes only the segments row. The tests then expect a matching row in segments_fts, so they
  // rely on the database to keep the index in step with inserts.
  void add_segment(const std::string& id, const std::string& asset, std::int64_t start, std::int64_t end,
                   const std::string& text, const std::optional<std::string>& speaker = "spk-1",
                   const std::string& kind = "utterance") {
    // ?6 is used twice: text and search_text start out equal, so a word of the line can be
    // searched for as it is written.
    conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, search_text, speaker_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, datetime('now'))",
        id, asset, start, end, kind, text, speaker);
  }

  std::string task_status(const std::string& id) { return text("SELECT status FROM tasks WHERE id = ?1", id); }
  std::string task_message(const std::string& id) { return text("SELECT message FROM tasks WHERE id = ?1", id); }
  // Both ends come back as one pair, so a single expectation covers the start and the end of a
  // line.
  std::pair<std::int64_t, std::int64_t> times(const std::string& segment) {
    auto row = conn.prepare("SELECT start_ms, end_ms FROM segments WHERE id = ?1");
    row.bind(1, segment);
    EXPECT_TRUE(row.step()) << segment;
    return {row.column_int64(0), row.column_int64(1)};
  }
  // The full-text table holds its own copy of the times, keyed by segment_id. A repair that
  // updated segments alone would satisfy times() and fail here.
  std::pair<std::int64_t, std::int64_t> fts_times(const std::string& segment) {
    auto row = conn.prepare("SELECT start_ms, end_ms FROM segments_fts WHERE segment_id = ?1");
    row.bind(1, segment);
    EXPECT_TRUE(row.step()) << segment;
    return {row.column_int64(0), row.column_int64(1)};
  }
};

// A Unix socket: the path exists, but opening it for reading fails (also for
// root, which file permissions would not stop).
void make_socket(const std::string& path) {
  // The function returns void because the ASSERT macros leave it with a plain return; a caller
  // goes on after such a failure, which is still recorded.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes: the path and its terminating
  // null must both fit into sun_path.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding is what creates the file at the path. Closing the descriptor does not remove it, so
  // the asset's path still exists when the repair looks at it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  ::close(fd);
}

// Seven tasks are left running and one is queued. Two of the seven have lost their source and are
// closed; the other five go back to the queue, and that is the number the repair returns.
TEST(RecoverInterruptedTasks, QueuesAgainOrClosesByWhatIsLeftOfTheSource) {
  Library lib;
  // The file is created with the asset and then removed, so the row names a path where nothing is
  // left.
  auto gone = lib.add_asset("gone", "gone.m4a", true, "processing");
  fs::remove(gone);
  lib.add_task("t-gone", "gone", "running");

  // The socket lies in the fixture's own folder, not below media, so the asset is first added
  // without a file and its path is then pointed at the socket by hand.
  auto sock = lib.dir.file("s.m4a");
  make_socket(sock);
  lib.add_asset("sock", "sock.m4a", false, "processing");
  lib.conn.execute("UPDATE assets SET path = ?1 WHERE id = 'sock'", sock);
  lib.add_task("t-sock", "sock", "running");

  // Neither task has an asset row to examine: one names an id that does not exist, the other has
  // NULL. With no source that could be judged missing, both are queued again.
  lib.add_task("t-orphan", std::string("no-such-asset"), "running");
  lib.add_task("t-none", std::nullopt, "running");

  // The source itself is present; what is gone is the derived audio file. That must not close the
  // task, as the proxy can be made again from the source.
  lib.add_asset("proxy", "proxy.m4a", true, "processing");
  lib.conn.execute("UPDATE assets SET derived_audio_path = ?1 WHERE id = 'proxy'", lib.data + "/cache/gone.wav");
  lib.add_task("t-proxy", "proxy", "running");

  // An empty derived_audio_path means no proxy, just as NULL does. Taken for a path, it would be
  // found missing and the task would get the proxy message.
  lib.add_asset("blank", "blank.m4a");
  lib.conn.execute("UPDATE assets SET derived_audio_path = '' WHERE id = 'blank'");
  lib.add_task("t-blank", "blank", "running");

  // Opening a FIFO for reading waits until somebody opens it for writing, and nobody does here. A
  // recovery that opened this source to test it would hang the start-up, so the test also proves
  // that it does not.
  auto fifo = lib.media + "/pipe.m4a";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  lib.add_asset("fifo", "pipe.m4a", false);
  lib.add_task("t-fifo", "fifo", "running");

  // The task was still waiting, so it needs no recovery and is not counted, but its asset is stuck
  // in 'processing' and has to be released all the same.
  lib.add_asset("idle", "idle.m4a", true, "processing");
  lib.add_task("t-queued", "idle", "queued");

  // t-orphan, t-none, t-proxy, t-blank and t-fifo are counted; the closed t-gone and t-sock are
  // not.
  EXPECT_EQ(db::recover_interrupted_tasks(lib.conn), 5u);

  // A source that is gone cancels the task and sets completed_at, so the task counts as finished.
  EXPECT_EQ(lib.task_status("t-gone"), "cancelled");
  EXPECT_EQ(lib.task_message("t-gone"), "missing: The file is no longer there (moved or deleted).");
  EXPECT_NE(lib.text("SELECT completed_at FROM tasks WHERE id = ?1", "t-gone"), "<null>");
  EXPECT_EQ(lib.status("gone"), "missing");

  // Here the path exists but cannot be read, which ends the task as 'failed' instead of
  // 'cancelled'. The asset is marked missing in both cases.
  EXPECT_EQ(lib.task_status("t-sock"), "failed");
  EXPECT_EQ(lib.task_message("t-sock"), "source unreadable: the file was moved, renamed or deleted");
  EXPECT_EQ(lib.status("sock"), "missing");

  for (const auto& task : {"t-orphan", "t-none", "t-blank", "t-fifo"}) {
    EXPECT_EQ(lib.task_status(task), "queued") << task;
    EXPECT_EQ(lib.task_message(task), "recovered after engine restart") << task;
    EXPECT_EQ(lib.conn.query_int64("SELECT progress FROM tasks WHERE id = ?1", task), 0) << task;
  }
  // The stale path is set to NULL, so later work does not take the lost file for a usable proxy.
  EXPECT_EQ(lib.task_status("t-proxy"), "queued");
  EXPECT_EQ(lib.task_message("t-proxy"), "recovered: audio proxy missing, it will be rebuilt");
  EXPECT_EQ(lib.text("SELECT derived_audio_path FROM assets WHERE id = ?1", "proxy"), "<null>");
  EXPECT_EQ(lib.text("SELECT derived_audio_path FROM assets WHERE id = ?1", "blank"), "");

  // The waiting task keeps its message, which shows that recovery did not touch its row.
  EXPECT_EQ(lib.task_message("t-queued"), "working");
  // No asset may stay in 'processing' after a restart, whatever became of its task: nothing is
  // working on it any more.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets WHERE status = 'processing'"), 0);
  EXPECT_EQ(lib.status("idle"), "pending");
  EXPECT_EQ(lib.status("proxy"), "pending");
  // The first call left no task running, so a second one has nothing to count.
  EXPECT_EQ(db::recover_interrupted_tasks(lib.conn), 0u);
}

// Two reasons to act are tested, each beside a near miss: a failed task whose file is still there,
// and a vanished file without a failed task. Both near misses stay 'ready'.
TEST(ReconcileFailedAssets, RemovesHiddenFilesAndMarksFailedAssetsWhoseFileIsGone) {
  Library lib;
  auto apple = lib.add_asset("apple", "._song.m4a");
  auto macosx = lib.add_asset("macosx", "__MACOSX/song.m4a");
  auto failed_gone = lib.add_asset("failed-gone", "failed.m4a");
  // Two failed tasks of one asset, five months apart. The first call may close just the newer one,
  // t-new.
  lib.add_task("t-old", "failed-gone", "failed", "2024-01-01 00:00:00");
  lib.add_task("t-new", "failed-gone", "failed", "2024-06-01 00:00:00");
  fs::remove(failed_gone);
  lib.add_asset("failed-here", "here.m4a");
  lib.add_task("t-here", "failed-here", "failed");
  auto quiet_gone = lib.add_asset("quiet-gone", "quiet.m4a");
  fs::remove(quiet_gone);

  // The pair holds the assets removed by the import rules, then the assets with a failed task
  // whose file is gone: apple and macosx make 2, failed-gone makes 1.
  auto counts = library::reconcile_failed_assets(lib.conn, lib.data);
  EXPECT_EQ(counts, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));

  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets WHERE id IN ('apple', 'macosx')"), 0);
  // Each removed path is also entered in library_exclusions, so the removal leaves a record beyond
  // the deleted asset row.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM library_exclusions WHERE path IN (?1, ?2)", apple, macosx), 2);
  EXPECT_EQ(lib.status("failed-gone"), "missing");
  EXPECT_EQ(lib.task_status("t-new"), "cancelled");
  EXPECT_EQ(lib.task_status("t-old"), "failed");
  EXPECT_EQ(lib.status("failed-here"), "ready");
  EXPECT_EQ(lib.status("quiet-gone"), "ready");

  // Each start closes the newest failed task of such an asset; once none is
  // left, nothing more is counted.
  EXPECT_EQ(library::reconcile_failed_assets(lib.conn, lib.data), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  // The asset was already 'missing' before the second call, so what that call counted was the
  // closing of t-old.
  EXPECT_EQ(lib.task_status("t-old"), "cancelled");
  EXPECT_EQ(library::reconcile_failed_assets(lib.conn, lib.data), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A large overrun marks the whole asset as stored in the wrong unit; after that each of its values
// is judged alone against the duration and divided by 1000 if it lies beyond it.
TEST(RepairSegmentTimeUnits, ScalesOnlyAssetsPlainlyInTheWrongUnit) {
  Library lib;
  // 60 s recording whose transcript was stored in microseconds.
  lib.add_asset("wrong", "wrong.m4a", true, "ready", 60'000);
  lib.add_segment("w1", "wrong", 5'000'000, 5'200'000, "first line");
  // 62'000 is just past the 60'000 ms of the recording. In this asset it is divided and becomes
  // 62, while the same times in n1 below stay, because nothing in that asset is far enough off.
  lib.add_segment("w2", "wrong", 62'000, 63'000, "second line");
  // Both values lie past the end, so both are divided: the start becomes 59'000 and the end 61.
  // The end would then precede the start, so it is raised to 59'000.
  lib.add_segment("w3", "wrong", 59'000'000, 61'500, "start scaled, end not");
  lib.add_segment("w4", "wrong", 1'000, 2'000, "within the recording");
  // Chapters carry times as well, so those of a repaired asset must be dropped to be computed
  // afresh.
  lib.conn.execute("INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES ('wrong', 0, 0, 1, 'x')");
  // A short recording whose last line runs a little past its end.
  lib.add_asset("short", "short.m4a", true, "ready", 3'000);
  // 4'500 is one and a half times the duration of 3'000, yet only 1.5 s too long. A short
  // recording must not be rescaled for that.
  lib.add_segment("s1", "short", 2'500, 4'500, "last words");
  lib.conn.execute("INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES ('short', 0, 0, 1, 'x')");
  // Times a little beyond the end only.
  lib.add_asset("near", "near.m4a", true, "ready", 60'000);
  lib.add_segment("n1", "near", 62'000, 63'000, "overrun");
  lib.add_segment("n2", "near", 60'500, 61'000, "overrun");
  // No duration known: nothing to compare with.
  lib.add_asset("unknown", "unknown.m4a", true, "ready");
  // The times look just like those of w1, but without a duration they cannot be called wrong.
  lib.add_segment("u1", "unknown", 5'000'000, 5'200'000, "line");

  EXPECT_EQ(db::repair_segment_time_units(lib.conn), std::vector<std::string>{"wrong"});

  EXPECT_EQ(lib.times("w1"), (std::pair<std::int64_t, std::int64_t>{5'000, 5'200}));
  EXPECT_EQ(lib.times("w2"), (std::pair<std::int64_t, std::int64_t>{62, 63}));
  EXPECT_EQ(lib.times("w3"), (std::pair<std::int64_t, std::int64_t>{59'000, 59'000}));
  EXPECT_EQ(lib.times("w4"), (std::pair<std::int64_t, std::int64_t>{1'000, 2'000}));
  EXPECT_EQ(lib.times("s1"), (std::pair<std::int64_t, std::int64_t>{2'500, 4'500}));
  EXPECT_EQ(lib.times("n1"), (std::pair<std::int64_t, std::int64_t>{62'000, 63'000}));
  EXPECT_EQ(lib.times("u1"), (std::pair<std::int64_t, std::int64_t>{5'000'000, 5'200'000}));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments WHERE end_ms < start_ms"), 0);
  // IS NOT treats NULL as a value, so a time missing on one side counts as a difference; with <>
  // such a row would slip through.
  EXPECT_EQ(lib.conn.query_int64(
                "SELECT COUNT(1) FROM segments s JOIN segments_fts f ON f.segment_id = s.id "
                "WHERE f.start_ms IS NOT s.start_ms OR f.end_ms IS NOT s.end_ms"),
            0);
  // Four lines of wrong, one of short, two of near and one of unknown. The join above ignores
  // lines that have no index row, so the total is checked as well.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments_fts"), 8);
  EXPECT_EQ(lib.fts_times("w1"), (std::pair<std::int64_t, std::int64_t>{5'000, 5'200}));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM asset_chapters WHERE asset_id = ?1", "wrong"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM asset_chapters WHERE asset_id = ?1", "short"), 1);

  // Once repaired, a later start finds nothing and keeps the new chapters.
  lib.conn.execute("INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES ('wrong', 0, 0, 1, 'x')");
  // All times of the asset now lie within 60'000 ms, so it is not picked again, and the chapter
  // just added survives.
  EXPECT_TRUE(db::repair_segment_time_units(lib.conn).empty());
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM asset_chapters WHERE asset_id = ?1", "wrong"), 1);
}

// Apart from the two groups that are joined, each pair breaks exactly one condition: the gap, the
// speaker, the decimal point, the kind or the asset.
TEST(RepairSplitNumbers, JoinsOnlyLinesSplitInsideANumberOnce) {
  Library lib;
  lib.add_asset("a", "a.m4a");
  // The gap is 30 ms and the blanks at the seam are dropped: "3. " and "  5" become "3.5", not "3.
  // 5".
  lib.add_segment("j1", "a", 10'000, 12'000, "costs 3. ");
  lib.add_segment("j2", "a", 12'030, 13'000, "  5 dollars");
  // 21'000 to 21'051 is a gap of 51 ms, which is too long for one number spoken without a pause.
  lib.add_segment("gap1", "a", 20'000, 21'000, "costs 3.");
  lib.add_segment("gap2", "a", 21'051, 22'000, "5 dollars");
  lib.add_segment("spk1", "a", 30'000, 31'000, "costs 3.");
  lib.add_segment("spk2", "a", 31'010, 32'000, "5 dollars", "spk-2");
  lib.add_segment("pt1", "a", 40'000, 41'000, "costs 3");
  lib.add_segment("pt2", "a", 41'010, 42'000, "5 dollars");
  // Two missing speakers count as the same one. "1." and "5." give "1.5.", which also ends in a
  // point, but 3 must not be added to a number that already has its decimals.
  lib.add_segment("tr1", "a", 50'000, 51'000, "1.", std::nullopt);
  lib.add_segment("tr2", "a", 51'010, 52'000, "5.", std::nullopt);
  lib.add_segment("tr3", "a", 52'010, 53'000, "3 apples", std::nullopt);
  lib.add_segment("ocr1", "a", 60'000, 61'000, "costs 3.", "spk-1", "ocr");
  lib.add_segment("ocr2", "a", 61'010, 62'000, "5 dollars", "spk-1", "ocr");
  // x1 and x2 follow each other in time but belong to different recordings, so comparing times
  // alone would join them.
  lib.add_asset("b", "b.m4a");
  lib.add_segment("x1", "a", 70'000, 71'000, "price 2.");
  lib.add_segment("x2", "b", 71'010, 72'000, "5 here");

  EXPECT_EQ(db::repair_split_numbers(lib.conn), 2u);

  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "j1"), "costs 3.5 dollars");
  // The first line survives under its own id and takes over the end of the second.
  EXPECT_EQ(lib.times("j1"), (std::pair<std::int64_t, std::int64_t>{10'000, 13'000}));
  EXPECT_EQ(lib.fts_times("j1"), (std::pair<std::int64_t, std::int64_t>{10'000, 13'000}));
  // The number stands in quotes so that it is searched for as one phrase. Finding j1 shows that
  // the index was given the joined text.
  EXPECT_EQ(lib.text("SELECT segment_id FROM segments_fts WHERE segments_fts MATCH ?1", "\"3.5\" dollars"), "j1");
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments WHERE id IN ('j2', 'tr2')"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments_fts WHERE segment_id IN ('j2', 'tr2')"), 0);
  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "tr1"), "1.5.");
  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "tr3"), "3 apples");
  // The count is 1 when the line still exists and was not joined, so one query covers both a
  // deleted and a changed line.
  for (const auto& id : {"gap1", "gap2", "spk1", "spk2", "pt1", "pt2", "ocr1", "ocr2", "x1", "x2"}) {
    EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments WHERE id = ?1 AND text NOT LIKE '%.5%'", id), 1)
        << id;
  }
  // This row records that the repair is done. The pair added next would qualify, with a gap of 0
  // ms, but is left alone because of it.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id = 'r021_repair_split_numbers'"), 1);

  lib.add_segment("late1", "b", 80'000, 81'000, "costs 4.");
  lib.add_segment("late2", "b", 81'000, 82'000, "5 dollars");
  EXPECT_EQ(db::repair_split_numbers(lib.conn), 0u);
  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "late1"), "costs 4.");
}

TEST(RepairSplitNumbers, AFailedJoinLeavesBothLinesAndRunsAgainNextStart) {
  Library lib;
  lib.add_asset("a", "a.m4a");
  lib.add_segment("j1", "a", 10'000, 12'000, "costs 3.");
  lib.add_segment("j2", "a", 12'030, 13'000, "5 dollars");
  // A temporary trigger belongs to this connection, the one the repair is given. It refuses the
  // removal of the second line, so the join fails halfway.
  lib.conn.exec(
      "CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON segments BEGIN SELECT RAISE(ABORT, 'disk said no'); END;");

  // ABORT undoes only the statement that hit the trigger. That the first line has its old text and
  // times again, in both tables, is due to the repair rolling back its transaction.
  EXPECT_THROW(db::repair_split_numbers(lib.conn), Error);
  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "j1"), "costs 3.");
  EXPECT_EQ(lib.times("j1"), (std::pair<std::int64_t, std::int64_t>{10'000, 12'000}));
  EXPECT_EQ(lib.fts_times("j1"), (std::pair<std::int64_t, std::int64_t>{10'000, 12'000}));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments_fts WHERE segments_fts MATCH 'dollars'"), 1);
  // Without the record the next start tries again; had it been written before the failure, the
  // lines would stay split for good.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id = 'r021_repair_split_numbers'"), 0);
  EXPECT_FALSE(lib.conn.in_transaction());

  lib.conn.exec("DROP TRIGGER refuse_delete");
  EXPECT_EQ(db::repair_split_numbers(lib.conn), 1u);
  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "j1"), "costs 3.5 dollars");
}

// The repairs as the engine runs them at start-up, logs included.
TEST(StartUpRepairs, EngineRepairsTheLibraryOnceAndLogsWhatItDid) {
  // One library holds work for each of the repairs. The split pair lies within the 60 s of the
  // recording, so the change of unit leaves its times alone.
  Library lib;
  lib.add_asset("wrong", "wrong.m4a", true, "ready", 60'000);
  lib.add_segment("w1", "wrong", 5'000'000, 5'200'000, "first line");
  lib.add_segment("j1", "wrong", 10'000, 12'000, "costs 3.");
  lib.add_segment("j2", "wrong", 12'030, 13'000, "5 dollars");
  auto gone = lib.add_asset("gone", "gone.m4a", true, "processing");
  fs::remove(gone);
  lib.add_task("t-gone", "gone", "running");
  lib.add_task("t-none", std::nullopt, "running");
  lib.add_asset("apple", "._x.m4a");
  // With the worker off nobody picks up the task queued again, so its status can still be read
  // after the engine has ended.
  const std::vector<std::pair<std::string, std::string>> env = {{"ORVIX_DATA_DIR", lib.data},
                                                                {"ORVIX_PIPELINE_WORKER", "off"}};

  auto first = testing::run_engine({}, "", env);
  ASSERT_TRUE(first.success()) << first.status_text() << first.err;
  EXPECT_NE(first.err.find("repaired x1000 timestamps on 1 asset(s); chapters will be recomputed"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("repaired 1 transcript line(s) split inside a number"), std::string::npos) << first.err;
  // No missing source is counted here: the task of gone was running, not failed, so its recovery
  // dealt with it.
  EXPECT_NE(first.err.find("start-up tidy: removed 1 file(s) the import rules skip, 0 missing source(s)"),
            std::string::npos)
      << first.err;

  EXPECT_EQ(lib.task_status("t-gone"), "cancelled");
  EXPECT_EQ(lib.status("gone"), "missing");
  EXPECT_EQ(lib.task_status("t-none"), "queued");
  EXPECT_EQ(lib.times("w1"), (std::pair<std::int64_t, std::int64_t>{5'000, 5'200}));
  EXPECT_EQ(lib.fts_times("w1"), (std::pair<std::int64_t, std::int64_t>{5'000, 5'200}));
  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "j1"), "costs 3.5 dollars");

  // A pair that could be joined, added after the first start, proves that the record kept in the
  // database also holds for a new process.
  lib.add_segment("late1", "wrong", 20'000, 21'000, "costs 4.");
  lib.add_segment("late2", "wrong", 21'000, 22'000, "5 dollars");
  auto second = testing::run_engine({}, "", env);
  ASSERT_TRUE(second.success()) << second.status_text() << second.err;
  // Both repair messages contain the word "repaired", so one search rules out either of them.
  EXPECT_EQ(second.err.find("repaired"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("start-up tidy"), std::string::npos) << second.err;
  EXPECT_EQ(lib.text("SELECT text FROM segments WHERE id = ?1", "late1"), "costs 4.");
}

}  // namespace repairs_test
}  // namespace orvix
