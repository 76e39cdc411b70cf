// The queue methods as a client sees them: the real engine over its standard
// streams, on a library file seeded beforehand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "support.hpp"

namespace orvix {
namespace task_methods_test {

using json = nlohmann::json;
using testing::TempDir;

// Runs queue requests through a real engine process and checks both the replies and the rows left
// in the database. The constructor prepares a migrated library.db in a temporary folder; a test
// then seeds rows with SQL, sends a batch with `call` and reads the outcome with `text`. Each
// `call` starts one engine, so requests in a batch share its memory and run in order, while
// separate calls share just what is in the folder. The database helpers open a connection of their
// own each time and drop it on return.
class TaskMethods : public ::testing::Test {
 protected:
  // The tables must exist before `seed` can insert into them. `dir` is ready here although it is
  // declared last, since members are built before the constructor's body runs.
  TaskMethods() {
    auto conn = db::open(dir.file("library.db"));
    db::migrate(conn);
  }
  // The replies (result, or {"code", "error"}) to the requests in order.
  std::vector<json> call(const std::vector<json>& requests,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<json> replies;
    for (const auto& line : testing::stdio_reply_lines(dir.path(), requests, std::move(env))) {
      auto reply = json::parse(line);
      // Flattens the reply so that a test can compare it whole: an error with code -32000 and
      // message "taskId required" becomes {"code": -32000, "error": "taskId required"}, and a
      // success is its bare result.
      replies.push_back(reply.contains("error")
                            ? json{{"code", reply["error"]["code"]}, {"error", reply["error"]["message"]}}
                            : reply["result"]);
    }
    return replies;
  }
  // Without `params` the request carries an empty object, which is how the tests leave out an
  // argument. The number and "jsonrpc" are added later by `stdio_reply_lines`.
  static json req(const std::string& method, json params = json::object()) {
    return json{{"method", method}, {"params", std::move(params)}};
  }
  void seed(const std::string& sql) {
    auto conn = db::open(dir.file("library.db"));
    conn.exec(sql);
  }
  // An absent value becomes the text "<null>", so a test can tell it from an empty string.
  std::string text(const std::string& sql) {
    auto conn = db::open(dir.file("library.db"));
    return conn.query_text(sql).value_or("<null>");
  }
  TempDir dir;
};

TEST_F(TaskMethods, QueueStatsAndHold) {
  // One engine answers all eight, so each reply depends on the requests before it. Hold is set
  // again before the call without parameters; otherwise that call would have nothing to release.
  auto replies = call({req("tasks.queueStats"), req("tasks.setHold", {{"hold", true}}), req("tasks.queueStats"),
                       req("tasks.setHold", {{"hold", "yes"}}), req("tasks.queueStats"),
                       req("tasks.setHold", {{"hold", true}}), req("tasks.setHold"), req("tasks.queueStats")});
  // Comparing the dumped text also fixes the set of fields; nlohmann's default object sorts its
  // keys, so the order is stable.
  EXPECT_EQ(replies[0].dump(), R"({"diskLow":false,"freeBytes":null,"held":false,"queued":0,"running":0})");
  // The outer parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ(replies[1], (json{{"held", true}}));
  EXPECT_EQ(replies[2]["held"], true);
  // The string "yes" is not a boolean and counts as false: it releases the hold instead of giving
  // an error. A missing "hold" does the same in reply 6.
  EXPECT_EQ(replies[3], (json{{"held", false}}));
  EXPECT_EQ(replies[4]["held"], false);
  EXPECT_EQ(replies[6], (json{{"held", false}}));
  EXPECT_EQ(replies[7]["held"], false);
}

TEST_F(TaskMethods, QueueStatsCountsQueuedAndRunning) {
  seed(
      "INSERT INTO tasks (id, kind, status, progress, asset_id, created_at, updated_at) VALUES "
      "('q1', 'analyze', 'queued', 0, NULL, 'now', 'now'), ('q2', 'analyze', 'queued', 0, NULL, 'now', 'now'),"
      "('r1', 'analyze', 'running', 0, NULL, 'now', 'now'), ('f1', 'analyze', 'failed', 0, NULL, 'now', 'now');");
  // Start-up puts the task a previous process left running back in the queue.
  auto replies = call({req("tasks.queueStats")}, {{"ORVIX_PIPELINE_WORKER", "off"}});
  // Two seeded as queued plus the one found running make three; the failed task is in neither
  // count. The worker is off so that none of them is taken up before the count.
  EXPECT_EQ(replies[0]["queued"], 3);
  EXPECT_EQ(replies[0]["running"], 0);
}

TEST_F(TaskMethods, DiskFloorFromTheSetting) {
  // This is 2^64 - 1, the largest unsigned 64-bit number, so the free space of a real disk lies
  // below it and the answer does not depend on the machine.
  auto low = call({req("tasks.queueStats")}, {{"ORVIX_MIN_FREE_BYTES", "18446744073709551615"}});
  EXPECT_EQ(low[0]["diskLow"], true);
  EXPECT_TRUE(low[0]["freeBytes"].is_number_unsigned()) << low[0];
  // A floor of zero asks for no free space, and the reply then gives null for `freeBytes` instead
  // of a number.
  auto floor_zero = call({req("tasks.queueStats")}, {{"ORVIX_MIN_FREE_BYTES", "0"}});
  EXPECT_EQ(floor_zero[0]["diskLow"], false);
  EXPECT_EQ(floor_zero[0]["freeBytes"], nullptr);
}

TEST_F(TaskMethods, RetryAndCancel) {
  // The files exist, so the start-up tidy leaves the assets as they are.
  for (const char* name : {"1.m4a", "2.m4a", "3.m4a"}) testing::write_text(dir.file(name), "media");
  // Each task stands for one case of retry or cancel. "asr-failed" is completed, but its message
  // tells of a failed step; "other-kind" has failed, but is no analysis. Four tasks share the
  // asset "a-done".
  seed(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) VALUES "
      "('a-failed', '" + dir.file("1.m4a") + "', '1.m4a', 'm4a', 1, 'audio', 'failed', 'now', 'now'),"
      "('a-vad', '" + dir.file("2.m4a") + "', '2.m4a', 'm4a', 1, 'audio', 'vad_ready', 'now', 'now'),"
      "('a-done', '" + dir.file("3.m4a") + "', '3.m4a', 'm4a', 1, 'audio', 'transcribed', 'now', 'now');"
      "INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at) VALUES "
      "('failed', 'analyze', 'failed', 0.4, 'asr: boom', 'a-failed', 'now', 'now'),"
      "('asr-failed', 'analyze', 'completed', 1, 'vad_ready — asr failed: x', 'a-vad', 'now', 'now'),"
      "('done', 'analyze', 'completed', 1, 'transcribed — 3 lines', 'a-done', 'now', 'now'),"
      "('waiting', 'analyze', 'queued', 0.3, 'asr', 'a-done', 'now', 'now'),"
      "('other-kind', 'export', 'failed', 0, 'x', 'a-done', 'now', 'now'),"
      "('queued', 'analyze', 'queued', 0, 'queued', 'a-done', 'now', 'now');");
  // The order matters for two tasks: "waiting" is refused a retry while still queued and cancelled
  // afterwards, and "queued" is cancelled at index 8 so that the last request can retry it.
  auto replies = call({req("tasks.retry"), req("tasks.retry", {{"taskId", 7}}), req("tasks.retry", {{"taskId", "nope"}}),
                       req("tasks.retry", {{"taskId", "failed"}}), req("tasks.retry", {{"taskId", "asr-failed"}}),
                       req("tasks.retry", {{"taskId", "done"}}), req("tasks.retry", {{"taskId", "waiting"}}),
                       req("tasks.retry", {{"taskId", "other-kind"}}), req("tasks.cancel", {{"taskId", "queued"}}),
                       req("tasks.cancel", {{"taskId", "done"}}), req("tasks.cancel", {{"taskId", "waiting"}}),
                       req("tasks.cancel"), req("tasks.retry", {{"taskId", "queued"}})},
                      {{"ORVIX_PIPELINE_WORKER", "off"}});
  // A missing id and one that is a number get this same error, whereas an unknown id such as
  // "nope" is an ordinary reply of false.
  json required{{"code", -32000}, {"error", "taskId required"}};
  EXPECT_EQ(replies[0], required);
  EXPECT_EQ(replies[1], required);
  EXPECT_EQ(replies[11], required);
  // Pairs of reply index and expected answer. Accepted are the failed analysis (3) and the
  // completed one whose message reports a failed step (4); refused are the unknown id, the clean
  // completion, the task already queued and the export.
  std::vector<std::pair<int, bool>> retried = {{2, false}, {3, true}, {4, true}, {5, false}, {6, false}, {7, false}};
  for (auto [index, want] : retried) EXPECT_EQ(replies[index], (json{{"retried", want}})) << index;
  EXPECT_EQ(replies[8], (json{{"cancelled", true}}));
  EXPECT_EQ(replies[9], (json{{"cancelled", false}}));
  EXPECT_EQ(replies[10], (json{{"cancelled", true}}));
  EXPECT_EQ(replies[12], (json{{"retried", true}}));  // cancelled, so queued again

  // Progress went from 0.4 back to zero, and SQLite writes a real number as "0.0" when joining it
  // to text.
  EXPECT_EQ(text("SELECT status || '|' || progress || '|' || message FROM tasks WHERE id = 'failed'"),
            "queued|0.0|requeued after retry");
  EXPECT_EQ(text("SELECT status FROM tasks WHERE id = 'asr-failed'"), "queued");
  EXPECT_EQ(text("SELECT status || '|' || message FROM tasks WHERE id = 'done'"), "completed|transcribed — 3 lines");
  EXPECT_EQ(text("SELECT status FROM tasks WHERE id = 'other-kind'"), "failed");
  // The assets of both retried tasks go back to "pending", from "failed" and from "vad_ready".
  // "a-done" stays "transcribed" although the last request queued one of its tasks again.
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = 'a-failed'"), "pending");
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = 'a-vad'"), "pending");
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = 'a-done'"), "transcribed");
  // The row was seeded without a completion time, so a value here was set by the cancel.
  EXPECT_NE(text("SELECT completed_at FROM tasks WHERE id = 'waiting'"), "<null>");
}

}  // namespace task_methods_test
}  // namespace orvix
