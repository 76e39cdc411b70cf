// The task table as the desktop application reads it: the real engine over
// its standard streams, with tasks seeded into its library file while it runs
// (so the start-up recovery leaves them as they are).
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "engine_client.hpp"
#include "support.hpp"
#include "task_table.hpp"

namespace orvix {
namespace task_table_test {

using json = nlohmann::json;
using testing::TempDir;

// Each test seeds rows through a second connection to the library file and then asks the running
// engine for tasks.listAll. The rows() and ids() helpers flatten the grouped reply, the first for
// lookup by id and the second to keep the listing order.
class TaskTable : public ::testing::Test {
 protected:
  // The pipeline worker is switched off so that queued rows stay as seeded instead of being taken
  // up while the test looks at them.
  TaskTable() : engine(dir.path(), {{"ORVIX_PIPELINE_WORKER", "off"}}) {
    engine.call("tasks.queueStats");  // the start-up steps are done once it answers
  }

  // The connection lives only for this call, so the change is in the file before the next request
  // is sent. The helpers below paste values in as SQL text, so ids and paths must not contain a
  // single quote.
  void seed(const std::string& sql) {
    auto conn = db::open(dir.file("library.db"));
    conn.exec(sql);
  }
  // An asset row for `path` (its file name the last component).
  void asset(const std::string& id, const std::string& path) {
    // Without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole path becomes
    // the file name.
    std::string name = path.substr(path.rfind('/') + 1);
    seed("INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) VALUES ('" +
         id + "', '" + path + "', '" + name + "', 'mp4', 1, 'video', 'indexed', 'now', 'now')");
  }
  // A task updated at second `second` of one minute, so that the listing's
  // order is known.
  void task(const std::string& id, const std::string& status, const std::string& asset_id, int second,
            const std::string& progress = "0", const std::string& message = "NULL",
            const std::string& kind = "analyze") {
    // Two digits keep the text sortable as time: second 5 gives 00:00:05, which sorts before
    // 00:00:10. Callers must stay within 0 to 59. The quotes are part of the string because it
    // goes straight into the SQL.
    std::string at = "'2026-01-01 00:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "'";
    // progress and message are pasted in as SQL expressions, so a caller writes the quotes around
    // a text itself and can pass NULL, or a text where a number belongs. An empty asset_id becomes
    // NULL, and started_at is NULL only for a queued task.
    seed("INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at, started_at) "
         "VALUES ('" + id + "', '" + kind + "', '" + status + "', " + progress + ", " + message + ", " +
         (asset_id.empty() ? std::string("NULL") : "'" + asset_id + "'") + ", " + at + ", " + at + ", " +
         (status == "queued" ? std::string("NULL") : at) + ")");
  }

  json list(const json& params = json::object()) { return engine.call("tasks.listAll", params); }

  // Every listed row by its task id.
  static std::map<std::string, json> rows(const json& reply) {
    // Keyed by id, so the order is lost and a task listed twice would collapse into one entry.
    // Tests that care about order or repeats use ids() instead.
    std::map<std::string, json> out;
    for (const auto& group : reply["groups"]) {
      for (const auto& row : group["tasks"]) out[row["eventId"]] = row;
    }
    return out;
  }
  static std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    for (const auto& group : reply["groups"]) {
      for (const auto& row : group["tasks"]) out.push_back(row["eventId"]);
    }
    return out;
  }

  // Declared before the engine because the engine is started on this path. Members are destroyed
  // in reverse order, so the engine also goes before its directory does.
  TempDir dir;
  testing::StdioEngine engine;
};

// The seconds count down from 59, so the rows are seeded newest first and the expected order can
// be read off the calls. The progress values include ones outside 0 to 1, to show the clamping:
// 1.7 is listed as 100 and -0.2 as 0.
TEST_F(TaskTable, StatusesProgressMessagesAndGroups) {
  asset("a1", dir.file("one.mp4"));
  asset("a2", dir.file("two.mp4"));
  task("queued", "queued", "a1", 59, "1.7", "'queued'");
  task("running", "running", "a1", 58, "-0.2", "'whisper-small \u2014 transcribing'");
  task("done", "completed", "a2", 57, "0.5", "'transcribed \u2014 12 lines'");
  task("failed-silent", "failed", "a2", 56, "0.25");
  task("failed", "failed", "a2", 55, "1", "'asr: boom'");
  task("cancelled", "cancelled", "a1", 54);
  task("weird", "weird", "a1", 53);
  task("loose-1", "queued", "", 52, "0", "NULL", "export");
  task("loose-2", "completed", "", 51, "1", "NULL", "export");
  task("orphan", "completed", "gone", 50, "1");
  task("unreadable", "queued", "a1", 49, "'abc'");

  auto reply = list();
  auto by_id = rows(reply);
  ASSERT_EQ(by_id.size(), 10U) << reply;  // the row whose progress is text is left out
  EXPECT_FALSE(by_id.contains("unreadable"));

  struct Want {
    const char* id;
    const char* status;
    double progress;
    json err;
  };
  // A stored status the table does not know, such as "weird", is shown as "wait". errMsg is JSON
  // null unless the task failed, and a failed task without a message gets an empty string, so a
  // client can tell the two apart.
  for (const auto& want : std::vector<Want>{{"queued", "wait", 100, nullptr},
                                            {"running", "processing", 0, nullptr},
                                            {"done", "done", 50, nullptr},
                                            {"failed-silent", "error", 25, ""},
                                            {"failed", "error", 100, "asr: boom"},
                                            {"cancelled", "canceled", 0, nullptr},
                                            {"weird", "wait", 0, nullptr}}) {
    const json& row = by_id[want.id];
    EXPECT_EQ(row["status"], want.status) << want.id;
    EXPECT_DOUBLE_EQ(row["progress"].get<double>(), want.progress) << want.id;
    EXPECT_EQ(row["errMsg"], want.err) << want.id;
    EXPECT_EQ(row["type"], "analyze") << want.id;
  }

  const json& running = by_id["running"];
  EXPECT_EQ(running["path"], dir.file("one.mp4"));
  EXPECT_EQ(running["assetId"], "a1");
  EXPECT_EQ(running["source"], "import");
  EXPECT_EQ(running["modelVersion"], "whisper-small");
  EXPECT_EQ(running["created_at"], "2026-01-01 00:00:58");
  EXPECT_EQ(running["started_at"], "2026-01-01 00:00:58");
  EXPECT_EQ(running["completed_at"], nullptr);
  EXPECT_EQ(by_id["queued"]["started_at"], nullptr);
  // The message is "transcribed — 12 lines". The rule takes the single word before the dash
  // without checking that it names a model.
  EXPECT_EQ(by_id["done"]["modelVersion"], "transcribed");

  // A task whose asset row is gone keeps its assetId and the source "import", while a task that
  // never had an asset has a null assetId and an empty source. Both show "(no file)" as their
  // path.
  const json& orphan = by_id["orphan"];
  EXPECT_EQ(orphan["path"], "(no file)");
  EXPECT_EQ(orphan["source"], "import");
  EXPECT_EQ(orphan["assetId"], "gone");
  EXPECT_EQ(by_id["loose-1"]["assetId"], nullptr);
  EXPECT_EQ(by_id["loose-1"]["source"], "");
  EXPECT_EQ(by_id["loose-1"]["path"], "(no file)");

  // Keys in byte order, as the engine writes every object.
  EXPECT_EQ(running.dump().substr(0, 40), R"({"assetId":"a1","completed_at":null,"cre)");

  // One group per asset in the order of its newest row; each task without an
  // asset alone; the asset that is gone keyed by its id.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  // Collected into a list of pairs and not a map, because three of the groups share the path "(no
  // file)" and their order is part of the check.
  for (const auto& group : reply["groups"]) {
    std::vector<std::string> members;
    for (const auto& row : group["tasks"]) members.push_back(row["eventId"]);
    groups.emplace_back(group["path"], members);
  }
  // The newest rows of the groups are at seconds 59, 57, 52, 51 and 50, which gives this order.
  // Within one.mp4 the members run 59, 58, 54, 53.
  std::vector<std::pair<std::string, std::vector<std::string>>> want_groups = {
      {dir.file("one.mp4"), {"queued", "running", "cancelled", "weird"}},
      {dir.file("two.mp4"), {"done", "failed-silent", "failed"}},
      {"(no file)", {"loose-1"}},
      {"(no file)", {"loose-2"}},
      {"(no file)", {"orphan"}},
  };
  EXPECT_EQ(groups, want_groups);
}

// The text before the first spaced em dash is trimmed and used if it is exactly one word, so "a —
// b — c" gives "a" and "two words — x" gives null. A glued dash or a hyphen does not split. The
// exact word "video-only" is left out, but "Video-only" is not, as the comparison is
// case-sensitive.
TEST_F(TaskTable, ModelVersionIsTheOneWordBeforeTheDash) {
  struct Case {
    const char* message;  // SQL text
    json version;
  };
  std::vector<Case> cases = {
      {"'whisper-small \u2014 12 lines'", "whisper-small"},
      {"'  sensevoice\t \u2014 x'", "sensevoice"},
      {"'a \u2014 b \u2014 c'", "a"},
      {"'two words \u2014 x'", nullptr},
      {"' \u2014 x'", nullptr},
      {"'video-only \u2014 no audio'", nullptr},
      {"'Video-only \u2014 no audio'", "Video-only"},
      {"'transcribed'", nullptr},
      {"'word\u2014glued'", nullptr},
      {"'word - hyphen'", nullptr},
      {"NULL", nullptr},
  };
  asset("a", dir.file("a.mp4"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    task("t" + std::to_string(i), "completed", "a", static_cast<int>(i), "1", cases[i].message);
  }
  auto by_id = rows(list());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(by_id["t" + std::to_string(i)]["modelVersion"], cases[i].version) << cases[i].message;
  }
}

// The filter takes the listed words, not the stored ones, so "failed" and "cancelled" match
// nothing, and neither does "ERROR". An empty array or a plain string means no filter, and an
// element that is not a string is passed over. Unfiltered, c (second 1) comes before f2 (second 2)
// because it belongs to the group whose newest row is q.
TEST_F(TaskTable, StatusFilter) {
  asset("a", dir.file("a.mp4"));
  task("q", "queued", "a", 5);
  task("d", "completed", "a", 4, "1");
  task("f1", "failed", "a", 3, "0", "'probe: damaged'");
  task("f2", "failed", "", 2);
  task("c", "cancelled", "a", 1);

  std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {json::object(), {"q", "d", "f1", "c", "f2"}},
      {{{"status", json::array({"error"})}}, {"f1", "f2"}},
      {{{"status", json::array({"canceled", 7, "done"})}}, {"d", "c"}},
      {{{"status", json::array({"wait"})}}, {"q"}},
      {{{"status", json::array()}}, {"q", "d", "f1", "c", "f2"}},
      {{{"status", "error"}}, {"q", "d", "f1", "c", "f2"}},
      {{{"status", json::array({"failed"})}}, {}},
      {{{"status", json::array({"cancelled", "ERROR"})}}, {}},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(ids(list(params)), want) << params;

  // The inner braces build a one-element JSON array. A bare string here would turn the filter off
  // and list every task.
  auto errors = list({{"status", {"error"}}});
  for (const auto& group : errors["groups"]) {
    // f2 was seeded with a NULL message, so this also covers the empty string that a failed task
    // gets in its place.
    for (const auto& row : group["tasks"]) EXPECT_TRUE(row["errMsg"].is_string()) << row;
  }
  EXPECT_EQ(list({{"status", {"failed"}}}).dump(), R"({"groups":[]})");
}

// The recordings folder is tested first, then the enabled watch folders, and what is left counts
// as an import. Paths are compared by component as written: "recordings2" is not "recordings",
// doubled slashes and "." are ignored, and ".." is not resolved, so "../x/clip.mp4" under the data
// directory still counts as inside it.
TEST_F(TaskTable, SourceOfTheFile) {
  const std::string watched = dir.file("watched");
  // w1 is stored with a trailing slash, which must not stop files below it from matching, and w2
  // is disabled.
  seed("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES "
       "('w1', '" + watched + "/', 1, 'now'), ('w2', '" + dir.file("off") + "', 0, 'now'),"
       "('w3', '" + dir.path() + "', 1, 'now')");
  struct Case {
    const char* id;
    std::string path;
    const char* source;
  };
  // The data directory itself is watched, so every file below it is inside a
  // watched folder; the recordings folder still wins.
  std::vector<Case> cases = {
      {"rec", dir.file("recordings/call.wav"), "recording"},
      {"rec-deep", dir.file("recordings//2026/./call.wav"), "recording"},
      {"rec-folder", dir.file("recordings"), "recording"},
      {"near-rec", dir.file("recordings2/call.wav"), "watch folder"},
      {"watched", watched + "/clip.mp4", "watch folder"},
      {"outside", "/elsewhere/recordings/clip.mp4", "import"},
      {"relative", "watched/clip.mp4", "import"},
      {"dotdot", dir.file("../x/clip.mp4"), "watch folder"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    asset(cases[i].id, cases[i].path);
    task(cases[i].id, "completed", cases[i].id, static_cast<int>(i), "1");
  }
  auto by_id = rows(list());
  for (const auto& c : cases) EXPECT_EQ(by_id[c.id]["source"], c.source) << c.path;

  // Without the watch on the data directory: only the enabled folder counts.
  seed("DELETE FROM watch_sources WHERE id = 'w3'");
  // This file lies in the folder of w2, whose enabled value is 0. The sibling below shares only
  // the leading text "watched" with w1's folder, not a whole component.
  asset("disabled", dir.file("off/clip.mp4"));
  asset("sibling", dir.file("watched-too/clip.mp4"));
  task("disabled", "completed", "disabled", 30, "1");
  task("sibling", "completed", "sibling", 31, "1");
  // The same engine is asked again without a restart, so the listing has to reflect the watch
  // folders as they are now.
  by_id = rows(list());
  EXPECT_EQ(by_id["disabled"]["source"], "import");
  EXPECT_EQ(by_id["sibling"]["source"], "import");
  EXPECT_EQ(by_id["watched"]["source"], "watch folder");
  EXPECT_EQ(by_id["rec"]["source"], "recording");
}

TEST_F(TaskTable, TokensOnlyOnTheNewestAnalyzeTaskOfAnAsset) {
  // Each byAsset entry is a pair of input and output counts. The file is written while the engine
  // runs, so the listing has to pick it up without a restart.
  testing::write_text(dir.file("usage-tokens.json"),
                      R"({"in": 150, "out": 30, "byAsset": {"a": [100, 20], "b": [50, 10]}})");
  asset("a", dir.file("a.mp4"));
  asset("b", dir.file("b.mp4"));
  asset("c", dir.file("c.mp4"));
  // The newest row of asset a, but of kind export, so the counts go to a-new instead. An asset
  // without an entry in the file, like c, gets null and not 0.
  task("a-export", "completed", "a", 9, "1", "NULL", "export");
  task("a-new", "completed", "a", 8, "1");
  task("a-old", "failed", "a", 7, "1");
  task("b-only", "queued", "b", 6);
  task("c-none", "completed", "c", 5, "1");

  auto by_id = rows(list());
  std::vector<std::tuple<std::string, json, json>> want = {
      {"a-export", nullptr, nullptr}, {"a-new", 100, 20}, {"a-old", nullptr, nullptr},
      {"b-only", 50, 10},             {"c-none", nullptr, nullptr},
  };
  for (const auto& [id, in, out] : want) {
    EXPECT_EQ(by_id[id]["input_token"], in) << id;
    EXPECT_EQ(by_id[id]["output_token"], out) << id;
  }

  // A filtered view shows the counts on the asset's newest listed analyze task.
  auto failed = rows(list({{"status", {"error"}}}));
  EXPECT_EQ(failed["a-old"]["input_token"], 100);
}

// There are 2001 rows and the limit keeps the newest 2000. It applies before the status filter, so
// asking for errors gives an empty list even though one failed task is stored.
TEST_F(TaskTable, AtMostTheNewestTwoThousandTasksBeforeFiltering) {
  // The oldest task is the only failed one and falls outside the limit.
  seed("INSERT INTO tasks (id, kind, status, progress, created_at, updated_at) VALUES "
       "('oldest', 'analyze', 'failed', 0, '2000-01-01', '2000-01-01');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
       "INSERT INTO tasks (id, kind, status, progress, created_at, updated_at) "
       "SELECT 't' || i, 'analyze', 'queued', 0, '2026-01-01', '2026-01-01' FROM n");
  auto all = list();
  // The seeded rows have no asset, so each forms a group of its own and the number of groups
  // equals the number of listed tasks.
  EXPECT_EQ(all["groups"].size(), 2000U);
  EXPECT_EQ(ids(all).back().substr(0, 1), "t");
  EXPECT_EQ(list({{"status", {"error"}}}).dump(), R"({"groups":[]})");
}

// In server mode the listing runs on a pooled read-only connection.
TEST(TaskTableServe, ListsOnTheReadPool) {
  TempDir dir;
  testing::ServeEngine engine(dir.path(), {{"ORVIX_PIPELINE_WORKER", "off"}});
  testing::DesktopClient client(dir.path(), engine.endpoint());
  {
    // The inner block closes this writing connection before the client sends its request.
    auto conn = db::open(dir.file("library.db"));
    conn.exec(
        "INSERT INTO tasks (id, kind, status, progress, message, created_at, updated_at) VALUES "
        "('f', 'analyze', 'failed', 0.5, 'probe: damaged', 'now', 'now')");
  }
  auto reply = client.call("tasks.listAll", {{"status", {"error"}}});
  ASSERT_EQ(reply["groups"].size(), 1U) << reply;
  const json& row = reply["groups"][0]["tasks"][0];
  EXPECT_EQ(row["eventId"], "f");
  EXPECT_EQ(row["errMsg"], "probe: damaged");
  EXPECT_DOUBLE_EQ(row["progress"].get<double>(), 50);
  EXPECT_EQ(engine.stop(), 0);
}

// The comparison works on the text alone and needs no files on disk. A path equal to the folder
// counts as inside, a trailing slash on either side makes no difference, and a relative path does
// not match an absolute folder or the reverse. "/a/../b" is not inside "/b" because ".." stays an
// ordinary component.
TEST(TaskTableRules, LyingInsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{{"/a/b/c.mp4", "/a/b", true},
                                         {"/a/b", "/a/b", true},
                                         {"/a/b/", "/a/b", true},
                                         {"/a/b", "/a/b/", true},
                                         {"/a//b/./c", "/a/b", true},
                                         {"/a/bc/d", "/a/b", false},
                                         {"/a", "/a/b", false},
                                         {"a/b", "/a", false},
                                         {"/a/b", "a", false},
                                         {"/a/../b", "/b", false},
                                         {"/anything", "/", true}}) {
    EXPECT_EQ(task_table::lies_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

}  // namespace task_table_test
}  // namespace orvix
