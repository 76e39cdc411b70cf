// Deep analysis: the title clean-up and the deferral rule as tables, one
// asset's analysis and the post lane's deep step on a real library file, the
// backfill over the engine's stdio (with and without the scripted
// llama-server stand-in), and the stage statistics.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "db/segments.hpp"
#include "db/tasks_queries.hpp"
#include "deep.hpp"
#include "job_opts.hpp"
#include "engine_client.hpp"
#include "entities.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "model_budget.hpp"
#include "runtime/worker.hpp"
#include "stand_in.hpp"
#include "tasks/persist.hpp"
#include "tasks/post.hpp"

namespace orvix {
namespace deep_test {

using json = nlohmann::json;
using testing::StandIn;

// Each row gives a raw model reply and the title that must come out of it. A reply with nothing
// usable, such as a bare pair of quotes or blank lines, must give an empty string.
TEST(DeepRules, TitleCleanUp) {
  // The fourth row shows that a label is removed more than once: "Title:Title: **#Plan for
  // 2025#**" loses both labels and then the markup on both sides. The third row skips leading
  // blank lines and keeps only the first line with text. The long rows fix the cap: 75 letters
  // become 60, and 70 letters plus an accented one also become 60.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Title: \u201CQuarterly Budget Review.\u201D", "Quarterly Budget Review"},
      {"\u6807\u9898\uFF1A\u300C\u5B63\u5EA6\u9884\u7B97\u8BC4\u5BA1\u300D", "\u5B63\u5EA6\u9884\u7B97\u8BC4\u5BA1"},
      {"\n   \nBudget review\nSecond line", "Budget review"},
      {"Title:Title: **#Plan for 2025#**", "Plan for 2025"},
      {"Budget.\u3002. ", "Budget"},
      {"\u300A'Hiring'\u300B ...", "Hiring'\u300B"},  // the stops come off after the quotes
      {std::string(75, 'a'), std::string(60, 'a')},
      {std::string(70, 'x') + "\u00E9", std::string(60, 'x')},
      {"\"\"", ""},
      {"   \n\t\n", ""},
  };
  // The raw reply is printed on failure, and EXPECT lets the remaining rows run, so one broken
  // rule shows all the rows it affects.
  for (const auto& [reply, title] : cases) EXPECT_EQ(deep::clean_title(reply), title) << reply;
}

// Settings overrides and the model budget are state shared by the whole test process, so tests
// that change them use this fixture. It is aliased below under two names, which only gives the
// tests their own suite names.
class SettingsReset : public ::testing::Test {
 protected:
  // The resets also run before each test, because a test outside this fixture may have left
  // overrides behind. The binary override has to come after them to still be in force when the
  // test body starts.
  void SetUp() override {
    config::reset_for_tests();
    model_budget::reset_for_tests();
    // No command-line model either: the library's files decide.
    config::set_setting_override("ORVIX_LLAMA_BIN", "/nonexistent/llama-cli");
  }
  // Without this the tier, budget and defer overrides of one test would decide the results of
  // tests that run later in the same process.
  void TearDown() override {
    config::reset_for_tests();
    model_budget::reset_for_tests();
  }
};

using DeepDeferral = SettingsReset;

// The rows run from the strongest rule to the weakest. An explicit "0" or "1" wins over the tier,
// then a budget decides with its edge between 5499 (deferred, even on pro) and 5500 (not deferred,
// even on lite), and with neither of them lite defers while standard does not.
TEST_F(DeepDeferral, TheSettingThenTheMemoryBudget) {
  // An empty optional means that the setting is absent, which is a different case from any string
  // value.
  struct Case {
    std::optional<std::string> defer;
    std::string tier;
    std::optional<std::string> budget;
    bool deferred;
  };
  // The last rows fix how odd spellings are read: "true" on lite defers, while "yes" and " 1" with
  // a leading space do not defer on pro.
  const std::vector<Case> cases = {
      {"0", "lite", std::nullopt, false},       {"1", "pro", std::nullopt, true},
      {std::nullopt, "pro", "5499", true},      {std::nullopt, "lite", "5500", false},
      {std::nullopt, "lite", std::nullopt, true}, {std::nullopt, "standard", std::nullopt, false},
      {"yes", "pro", std::nullopt, false},      {"true", "lite", std::nullopt, true},
      {" 1", "pro", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Both optional settings are either set or removed for each row. If an absent value were just
    // skipped, the "5500" row would leak its budget into the lite row after it, which must be
    // deferred for lack of one.
    for (auto [name, value] : {std::pair{"ORVIX_DEEP_DEFER", c.defer}, std::pair{"ORVIX_MODEL_BUDGET_MB", c.budget}}) {
      if (value) {
        config::set_setting_override(name, *value);
      } else {
        config::unset_setting_override(name);
      }
    }
    config::set_setting_override("ORVIX_TIER", c.tier);
    EXPECT_EQ(deep::should_defer(), c.deferred) << c.defer.value_or("-") << " " << c.tier << " " << c.budget.value_or("-");
  }
}

// Stores an asset with evenly spaced speech by one speaker. Segments start every 20 s and last 19
// s, so three lines cover 0-19000, 20000-39000 and 40000-59000 ms. Segment ids are built from the
// asset id, so several talks can share one library without clashing.
void add_talk(testing::Library& lib, const std::string& id, const std::string& name, int lines = 3,
              const std::string& status = "ready") {
  lib.add_asset(id, name, false, status, 60000);
  for (int i = 0; i < lines; ++i) {
    db::insert_segment(lib.conn, fmt::format("{}-s{}", id, i), id, i * 20000, i * 20000 + 19000, "utterance",
                       fmt::format("Budget planning for hiring and travel, part {}.", i), std::string("spk-1"));
  }
}

using DeepAnalysis = SettingsReset;

// Covers the two ways out of the analysis when no model is available: assets without a transcript
// are skipped, and a spoken one still gets chapters while the results that need a model stay
// empty.
TEST_F(DeepAnalysis, WithoutAModelOnlyChaptersAreBuilt) {
  testing::Library lib;
  add_talk(lib, "talk", "talk.m4a");
  lib.add_asset("blank", "blank.m4a", false);
  // The utterance holds only spaces and the readable text is of kind "ocr". Neither may count as a
  // transcript, so this asset must be skipped just like the picture, which has no segments.
  db::insert_segment(lib.conn, "b1", "blank", 0, 1000, "utterance", std::string("   "), std::nullopt);
  db::insert_segment(lib.conn, "b2", "blank", 0, 1000, "ocr", std::string("EXIT"), std::nullopt);
  lib.add_asset("picture", "picture.jpg", false);

  std::vector<std::string> progress;
  auto report = [&](std::string_view message, double fraction) {
    progress.push_back(fmt::format("{} {}", message, fraction));
  };
  // Both skipped assets use the same progress recorder as the real run below, so the check that it
  // is empty has to stand between them.
  for (const char* id : {"blank", "picture"}) {
    EXPECT_EQ(deep::run_asset(lib.conn, lib.data, id, report), (json{{"skipped", "no transcript"}}));
  }
  EXPECT_TRUE(progress.empty());

  const auto result = deep::run_asset(lib.conn, lib.data, "talk", report);
  // The number of chapters is read from the table instead of being fixed here, so the reported
  // count is compared with what was really stored.
  const auto chapters = lib.conn.query_int64("SELECT COUNT(*) FROM asset_chapters WHERE asset_id = 'talk'");
  EXPECT_GT(chapters, 0);
  EXPECT_EQ(result, (json{{"chapters", chapters}, {"corrected", 0}, {"entities", 0}, {"llm", false}, {"summary", false},
                          {"title", false}, {"topics", 0}}));
  // All four steps are announced in this order even though only the chapter step produces anything
  // without a model.
  EXPECT_EQ(progress, (std::vector<std::string>{"deep: correcting transcript 0.87", "deep: topics 0.88",
                                                "deep: chapters 0.92", "deep: summary 0.96"}));
  // After two skipped runs and one complete run, no current asset key may be left set, or later
  // work on this thread could be taken as belonging to an asset that is finished.
  EXPECT_EQ(job_opts::current_asset_key(), std::nullopt);
}

// Waits for the backfill thread of this process to end.
void wait_backfill() {
  // This works only if the flag is already true when backfill_async returns; otherwise the wait
  // could end before the backfill has begun. A failed ASSERT leaves just this helper, and the
  // calling test goes on.
  ASSERT_TRUE(testing::eventually([] { return !deep::BACKFILL_RUNNING.load(); }, testing::kEngineLimit));
}

// Lists the asset ids in the order of their events and passes over payloads without deep results.
// The recorder keeps what it has heard since it was made, so the list grows through a test and is
// not per backfill.
std::vector<std::string> deep_events(testing::EventRecorder& events) {
  std::vector<std::string> ids;
  for (const auto& payload : events.payloads()) {
    if (payload.contains("deep")) ids.push_back(payload["assetId"].get<std::string>());
  }
  return ids;
}

// Follows one asset through two analyses in one process: the first runs the deep step inside the
// post lane, the second leaves it to a backfill.
TEST_F(DeepAnalysis, ThePostLaneRunsOrDefersTheDeepStep) {
  testing::Library lib;
  lib.add_asset("A1", "talk.m4a", true, "processing");
  // The recorder has to exist before the first analysis, since it can only report events sent
  // after it was made.
  testing::EventRecorder events("libraryChanged");
  // Stands for the pipeline: it creates a running task, stores a hand-made outcome for it, and
  // runs the post stages on what persist_outcome hands back. It returns the progress messages,
  // which show whether the deep step ran.
  auto analyse = [&](const std::string& task) {
    db::create_task(lib.conn, task, "analyze", "running", std::string("pipeline start"), std::string("A1"));
    tasks::PipelineDone done;
    done.duration_ms = 60000;
    done.task_id = task;
    done.asset_id = "A1";
    done.probe_json = R"({"streams":[]})";
    done.probe_status = "probed";
    // Gives the asset enough speech for the deep step to have a transcript to work on, with the
    // same 20 s spacing as add_talk.
    for (int i = 0; i < 3; ++i) {
      done.segments.push_back(tasks::SegmentWrite{fmt::format("The plan for the budget, part {}.", i), std::nullopt,
                                                  std::nullopt, "utterance", i * 20000, i * 20000 + 19000});
    }
    done.status = "transcribed";
    done.message = "eng";
    done.steps = {tasks::step::probe, tasks::step::extract_audio, tasks::step::done};
    // Storing comes first because the post stages take their input from its result, and the
    // outcome is moved from here, so it must not be read afterwards.
    auto stored = tasks::persist_outcome(lib.conn, std::move(done));
    std::vector<std::string> progress;
    tasks::run_post_stages(lib.conn, lib.data, *stored.post,
                           [&](std::string_view m, double) { progress.emplace_back(m); });
    return progress;
  };
  const std::vector<std::string> deep_steps = {"deep: correcting transcript", "deep: topics", "deep: chapters",
                                               "deep: summary"};
  // Looks for the four messages as one unbroken run. Other post stages may report before or after
  // them, but a missing, reordered or interrupted deep step makes this false.
  auto has_deep_steps = [&](const std::vector<std::string>& progress) {
    return std::search(progress.begin(), progress.end(), deep_steps.begin(), deep_steps.end()) != progress.end();
  };

  // Lite without a budget would defer by itself, so a deep step that runs here proves that the "0"
  // setting is obeyed.
  config::set_setting_override("ORVIX_TIER", "lite");
  config::set_setting_override("ORVIX_DEEP_DEFER", "0");
  EXPECT_TRUE(has_deep_steps(analyse("T1")));
  // The fixture returns the text "<null>" for an SQL NULL, so this checks that the deep time was
  // written.
  EXPECT_NE(lib.text("SELECT deep_at FROM assets WHERE id = ?1", "A1"), "<null>");
  EXPECT_GT(lib.conn.query_int64("SELECT COUNT(*) FROM asset_chapters WHERE asset_id = 'A1'"), 0);

  // A backfill takes the asset (it lacks topics, entities and a summary)
  // once per process...
  EXPECT_EQ(deep::backfill_async(lib.data, 5), (json{{"started", true}}));
  // The events are sent from the backfill thread, so they may be compared only after it has ended.
  wait_backfill();
  EXPECT_EQ(deep_events(events), (std::vector<std::string>{"A1"}));
  deep::backfill_async(lib.data, 5);
  wait_backfill();
  // The asset still lacks the same results, yet the second backfill adds no event: what counts is
  // that this process has already tried it.
  EXPECT_EQ(deep_events(events).size(), 1u);

  // ...until the post lane defers a new analysis of it.
  lib.conn.execute("UPDATE assets SET deep_at = NULL WHERE id = 'A1'");
  // Pro would not defer by itself, so this time it is the "1" setting that holds the deep step
  // back.
  config::set_setting_override("ORVIX_TIER", "pro");
  config::set_setting_override("ORVIX_DEEP_DEFER", "1");
  // Cleared first, so that finding it true afterwards can only be the work of the deferred
  // analysis.
  runtime::worker::DEEP_BACKFILL_PENDING.store(false);
  EXPECT_FALSE(has_deep_steps(analyse("T2")));
  EXPECT_TRUE(runtime::worker::DEEP_BACKFILL_PENDING.load());
  EXPECT_EQ(lib.text("SELECT deep_at FROM assets WHERE id = ?1", "A1"), "<null>");
  // The same call that took nothing a moment ago now yields a second event for the asset, and its
  // deep time is set again.
  deep::backfill_async(lib.data, 5);
  wait_backfill();
  EXPECT_EQ(deep_events(events), (std::vector<std::string>{"A1", "A1"}));
  EXPECT_NE(lib.text("SELECT deep_at FROM assets WHERE id = ?1", "A1"), "<null>");
}

// Every "libraryChanged" payload of a backfill, by asset id.
std::map<std::string, json> deep_payloads(testing::StdioEngine& engine) {
  // Keyed by asset, so a second deep event for one asset replaces the first, and the size of the
  // map is the number of different assets analysed.
  std::map<std::string, json> out;
  for (const auto& payload : engine.events("libraryChanged")) {
    if (payload.contains("deep")) out[payload["assetId"].get<std::string>()] = payload["deep"];
  }
  return out;
}

// Six assets, of which three may be taken. "complete" has a row of every kind of result, "busy"
// has a queued task and "missing" has the missing status; the other three hold only a brief
// summary and so lack something.
TEST(DeepBackfill, TakesWhatLacksResultsAndTitlesRecordings) {
  testing::Library lib;
  add_talk(lib, "rec", "orvix-recording-2024-05-01.m4a");
  add_talk(lib, "meeting", "meeting.m4a");
  add_talk(lib, "titled", "orvix-recording-2024-05-02.m4a");
  add_talk(lib, "complete", "complete.m4a");
  add_talk(lib, "busy", "busy.m4a");
  add_talk(lib, "missing", "missing.m4a", 3, "missing");
  lib.conn.exec(
      "UPDATE assets SET title = 'Kept title' WHERE id = 'titled';"
      "INSERT INTO asset_summaries (asset_id, template_id, content, engine, created_at) VALUES "
      "('rec', 'brief_summary', 'The team reviews the quarterly budget.', 'gguf', datetime('now')),"
      "('meeting', 'brief_summary', 'The team reviews the quarterly budget.', 'gguf', datetime('now')),"
      "('titled', 'brief_summary', 'The team reviews the quarterly budget.', 'gguf', datetime('now')),"
      "('complete', 'brief_summary', 'Done.', 'gguf', datetime('now'));"
      "INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES ('complete', 0, 0, 1000, 'All');"
      "INSERT INTO asset_topic_tags (asset_id, tag) VALUES ('complete', 'Short');"
      "INSERT INTO asset_classes (asset_id, facet, label) VALUES ('complete', 'scenario', 'Meeting');"
      "INSERT INTO asset_entities (asset_id, kind, name) VALUES ('complete', 'person', 'Alice');"
      "INSERT INTO tasks (id, kind, status, progress, asset_id, created_at, updated_at) VALUES "
      "('t-busy', 'analyze', 'queued', 0, 'busy', datetime('now'), datetime('now'))");
  // The first reply is slow, so that the first backfill is still running
  // when the second request comes.
  const std::string title = "Title: \u201CQuarterly Budget Review.\u201D";
  // Both replies carry the same title text, so the outcome does not depend on which of them
  // answers the title request.
  StandIn stand_in(lib, json::array({{{"content", title}, {"delay_ms", 1500}}, {{"content", title}}}));
  // The pipeline worker is switched off because an idle worker starts a backfill of its own, which
  // would upset the "started" answers and the count of three.
  testing::StdioEngine engine(lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}}));
  engine.call("settings.setDomains", {{"domains", json::array()}});
  EXPECT_EQ(engine.call("library.backfillDeep", {{"limit", 10}}), (json{{"started", true}}));
  EXPECT_EQ(engine.call("library.backfillDeep"), (json{{"started", false}, {"running", true}}));
  // The done line is awaited before the payloads and rows are read. The number in it already
  // proves that no other asset was taken.
  ASSERT_TRUE(engine.log().wait_for("deep backfill done: 3 asset(s)")) << engine.log().text();

  const auto payloads = deep_payloads(engine);
  ASSERT_EQ(payloads.size(), 3u) << engine.log().text();
  for (const char* id : {"rec", "meeting", "titled"}) {
    ASSERT_TRUE(payloads.contains(id)) << id;
    const auto& result = payloads.at(id);
    EXPECT_EQ(result["llm"], true) << result;
    EXPECT_GT(result["chapters"].get<int>(), 0) << result;
    // Only "rec" gets a title: "meeting" does not have a recording's file name, and "titled" has
    // such a name but already carries a title that must not be replaced.
    EXPECT_EQ(result["title"], std::string(id) == "rec") << id << " " << result;
    EXPECT_EQ(engine.call("library.getAsset", {{"assetId", id}})["asset"]["deepState"], "done") << id;
    EXPECT_NE(lib.text("SELECT deep_at FROM assets WHERE id = ?1", id), "<null>");
  }
  EXPECT_EQ(lib.text("SELECT title FROM assets WHERE id = ?1", "rec"), "Quarterly Budget Review");
  EXPECT_EQ(lib.text("SELECT title FROM assets WHERE id = ?1", "meeting"), "<null>");
  EXPECT_EQ(lib.text("SELECT title FROM assets WHERE id = ?1", "titled"), "Kept title");
  // An asset that was passed over keeps its empty deep time.
  EXPECT_EQ(lib.text("SELECT deep_at FROM assets WHERE id = ?1", "complete"), "<null>");

  // The title was asked for with the stored brief summary as the text (the
  // one the model just wrote, or the earlier one).
  const auto summary = lib.text(
      "SELECT content FROM asset_summaries WHERE asset_id = ?1 AND template_id = 'brief_summary'", "rec");
  // Without this flag the loop would pass silently if no title request had been sent.
  bool asked = false;
  for (const auto& body : stand_in.chat_requests()) {
    // The compared prefix stops just before the name of the output language, so the test does not
    // depend on which language is chosen.
    if (StandIn::system_message(body).starts_with("Write a short title (3 to 8 words) for this recording. No quotes, "
                                                  "no trailing period. Write the output in ")) {
      EXPECT_EQ(StandIn::user_text(body), summary);
      EXPECT_EQ(body["max_tokens"], 40);
      asked = true;
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(engine.finish(), 0);
}

// Runs the same library through two engine processes. The first corrects the text and keeps what
// was recognised; the second must change neither.
TEST(DeepBackfill, CorrectionsAreAppliedOnceKeepingTheRecognisedText) {
  testing::Library lib;
  lib.add_asset("fix", "fix.m4a", false, "ready", 60000);
  // Two lines hold a misheard word and the third is right, so the expected count is 2 and the
  // third row must keep an empty recognised text.
  const std::vector<std::string> heard = {"The budget is dew on Friday.", "We meat again on Monday.", "All good."};
  for (std::size_t i = 0; i < heard.size(); ++i) {
    db::insert_segment(lib.conn, fmt::format("fix-s{}", i), "fix", static_cast<std::int64_t>(i) * 20000,
                       static_cast<std::int64_t>(i) * 20000 + 19000, "utterance", heard[i], std::string("spk-1"));
  }
  // The reply is an array with one text per segment, matched by position.
  const json corrected = {"The budget is due on Friday.", "We meet again on Monday.", "All good."};
  auto run = [&](const json& first_reply) {
    StandIn stand_in(lib, json::array({{{"content", first_reply.dump()}}, {{"content", "ok"}}}));
    // Correction happens only on request, hence the extra setting; the real server test leaves it
    // out and expects 0 corrections.
    testing::StdioEngine engine(
        lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}, {"ORVIX_AUTO_CORRECT", "1"}}));
    engine.call("settings.setDomains", {{"domains", json::array()}});
    EXPECT_EQ(engine.call("library.backfillDeep"), (json{{"started", true}}));
    // ASSERT cannot be used here, since it returns without a value and this lambda returns JSON.
    EXPECT_TRUE(engine.log().wait_for("deep backfill done: 1 asset(s)")) << engine.log().text();
    const auto payloads = deep_payloads(engine);
    const int status = engine.finish();
    EXPECT_EQ(status, 0) << engine.log().text();
    // With no payload for the asset this gives a JSON null, and the comparison of its "corrected"
    // member then fails as a normal test failure.
    return payloads.contains("fix") ? payloads.at("fix") : json();
  };
  // Puts the current and the recognised text of each segment side by side, in time order, with "-"
  // where no recognised text was kept.
  auto rows = [&] {
    std::vector<std::string> out;
    auto stmt = lib.conn.prepare("SELECT text || ' | ' || COALESCE(asr_text, '-') FROM segments WHERE asset_id = 'fix' "
                                 "ORDER BY start_ms");
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  };
  EXPECT_EQ(run(corrected)["corrected"], 2);
  EXPECT_EQ(rows(), (std::vector<std::string>{"The budget is due on Friday. | The budget is dew on Friday.",
                                              "We meet again on Monday. | We meat again on Monday.", "All good. | -"}));
  // A later run (a new process) corrects nothing and keeps the recognised text.
  const json again = {"The budget is due on Friday!", "We meet again on Monday!", "All good!"};
  // The new reply ends its lines with "!", so a second correction would be visible in the rows. It
  // would also risk replacing the recognised text with the first correction.
  EXPECT_EQ(run(again)["corrected"], 0);
  EXPECT_EQ(rows(), (std::vector<std::string>{"The budget is due on Friday. | The budget is dew on Friday.",
                                              "We meet again on Monday. | We meat again on Monday.", "All good. | -"}));
}

// The replies of a real model cannot be foreseen, so this checks the shape of the result and its
// agreement with the database, not the wording.
TEST(DeepBackfill, OneWholeAnalysisWithTheRealServer) {
  auto real = testing::real_llama();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  testing::Library lib;
  const auto model = lib.data + "/" + testing::kStandInChatModel;
  // copy_file does not create folders, so the parent has to exist before the model is put at the
  // path where the library's chat model is looked for.
  std::filesystem::create_directories(std::filesystem::path(model).parent_path());
  std::filesystem::copy_file(real->model, model);
  add_talk(lib, "talk", "orvix-recording-2024-06-01.m4a", 4);
  testing::StdioEngine engine(lib.data, {{"ORVIX_LLAMA_SERVER_BIN", real->exe},
                                         {"ORVIX_TIER", "standard"},
                                         {"ORVIX_PIPELINE_WORKER", "0"},
                                         {"ORVIX_LLAMA_THREADS_CHAT", "1"}});
  engine.call("settings.setDomains", {{"domains", {"Business"}}});
  EXPECT_EQ(engine.call("library.backfillDeep", {{"limit", 1}}), (json{{"started", true}}));
  ASSERT_TRUE(engine.log().wait_for("deep backfill done: 1 asset(s)")) << engine.log().text();
  const auto payloads = deep_payloads(engine);
  ASSERT_TRUE(payloads.contains("talk")) << engine.log().text();
  const auto& result = payloads.at("talk");
  for (const char* key : {"chapters", "corrected", "entities", "llm", "summary", "title", "topics"}) {
    EXPECT_TRUE(result.contains(key)) << key << " " << result;
  }
  // Together with the loop above this proves that the result has exactly these seven keys and no
  // others.
  EXPECT_EQ(result.size(), 7u) << result;
  EXPECT_EQ(result["llm"], true);
  EXPECT_EQ(result["corrected"], 0);  // not asked for
  // The model's brief summary is stored.
  EXPECT_EQ(result["summary"], true) << result;
  // The trim makes a summary of spaces only count as none, so the reported "summary" flag must
  // stand for real text.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(*) FROM asset_summaries WHERE asset_id = 'talk' AND template_id = "
                                 "'brief_summary' AND TRIM(content) != ''"),
            1);
  const auto chapters = lib.conn.query_int64("SELECT COUNT(*) FROM asset_chapters WHERE asset_id = 'talk'");
  EXPECT_GT(chapters, 0);
  EXPECT_EQ(result["chapters"], chapters);
  // The tiny model's replies are noise: whatever it named must occur in the transcript.
  const auto source_key = entities::name_key(
      lib.text("SELECT group_concat(text, ' ') FROM segments WHERE asset_id = ?1", "talk"));
  const auto listed = engine.call("library.listEntities", {{"assetId", "talk"}});
  // Both sides go through name_key, so they are compared in the same form. The model may name
  // nothing at all, in which case the loop has nothing to check and that is accepted.
  for (const auto& item : listed["items"]) {
    EXPECT_NE(source_key.find(entities::name_key(item["name"].get<std::string>())), std::string::npos) << item;
  }
  EXPECT_EQ(engine.call("library.getAsset", {{"assetId", "talk"}})["asset"]["deepState"], "done");
  EXPECT_NE(lib.text("SELECT deep_at FROM assets WHERE id = ?1", "talk"), "<null>");
  EXPECT_EQ(engine.finish(), 0);
}

// The same backfill seen through a served engine, where a connected client learns of each finished
// asset from its events.
TEST(DeepBackfill, ServeModeClientsSeeEachAssetAnalysed) {
  testing::Library lib;
  add_talk(lib, "rec", "orvix-recording-2024-07-01.m4a");
  add_talk(lib, "talk", "talk.m4a");
  lib.conn.exec(
      "INSERT INTO asset_summaries (asset_id, template_id, content, engine, created_at) VALUES "
      "('rec', 'brief_summary', 'Hiring plans for the new office.', 'gguf', datetime('now'))");
  const json meeting = {{"scenario", "Meeting"}, {"sector", "HR"}, {"keypoints", {"Task"}}};
  // The replies are used in order, so the tag request must be made before the backfill: it takes
  // the first reply, and the title for "rec" comes from the second.
  StandIn stand_in(lib, json::array({{{"content", meeting.dump()}}, {{"content", "Title: Hiring plans."}}}));
  testing::ServeEngine engine(lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}}));
  testing::DesktopClient client(lib.data, engine.endpoint());
  client.call("settings.setDomains", {{"domains", json::array()}});
  // The key point comes first, then the scenario and the sector. "Long" is not in the scripted
  // reply, so the engine adds it.
  EXPECT_EQ(client.call("library.generateTopicTags", {{"assetId", "talk"}}),
            (json{{"assetId", "talk"}, {"tags", {"Task", "Meeting", "HR", "Long"}}}));
  EXPECT_EQ(client.call("library.backfillDeep", {{"limit", 5}}), (json{{"started", true}}));
  for (const char* id : {"rec", "talk"}) {
    // The default in value() lets the test pass over events without an asset id. The wait gives
    // back an index into the client's event list, which is used below to read the payload.
    auto changed = client.wait_event("libraryChanged", [&](const json& p) {
      return p.value("assetId", "") == id && p.contains("deep");
    });
    ASSERT_TRUE(changed) << id << engine.log().text();
    EXPECT_EQ(client.events()[*changed].second["deep"]["llm"], true);
  }
  EXPECT_EQ(client.call("library.getAsset", {{"assetId", "rec"}})["asset"]["title"], "Hiring plans");
  EXPECT_EQ(client.call("library.getAsset", {{"assetId", "talk"}})["asset"]["deepState"], "done");
  // Neither asset has a task, so both appear only in the total, although their deep analysis is
  // done.
  EXPECT_EQ(client.call("library.stageStats"),
            (json{{"deep", 0}, {"enhanced", 0}, {"failed", 0}, {"foundation", 0}, {"total", 2}}));
  EXPECT_EQ(engine.stop(), 0);
}

// A requested limit is held between 1 and 50, and a missing or fractional one gives 3. The idle
// worker's own backfill takes 50.
TEST(DeepBackfill, LimitsAndTheIdleWorker) {
  struct Case {
    std::string name;
    std::optional<json> limit;  // none: the idle worker's own backfill
    std::size_t taken;
  };
  // json() is a null value inside a filled optional, which is not the same as nullopt: the first
  // sends a request without a limit, the second sends no request.
  const std::vector<Case> cases = {
      {"zero", json(0), 1},        {"negative", json(-5), 1}, {"large", json(500), 50},
      {"missing", json(), 3},      {"fraction", json(2.5), 3}, {"idle worker", std::nullopt, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Library lib;
    // 52 assets are two more than the largest batch, so the cap shows in the count. One segment
    // each keeps the run short.
    for (int i = 0; i < 52; ++i) add_talk(lib, fmt::format("a{:02}", i), fmt::format("a{:02}.m4a", i), 1);
    testing::EnvList env = {{"ORVIX_TIER", "standard"}};
    // For the requested cases the worker must be off, or its own backfill of 50 could start first
    // and the request would be refused as already running.
    if (c.limit) env.emplace_back("ORVIX_PIPELINE_WORKER", "0");
    testing::StdioEngine engine(lib.data, env);
    if (c.limit) {
      const json params = c.limit->is_null() ? json::object() : json{{"limit", *c.limit}};
      EXPECT_EQ(engine.call("library.backfillDeep", params), (json{{"started", true}}));
    }
    // Waits for the line without its number, so a wrong count fails at once in the next check,
    // with the log, instead of running into the time limit.
    ASSERT_TRUE(engine.log().wait_for("deep backfill done: ")) << engine.log().text();
    EXPECT_EQ(engine.log().count(fmt::format("deep backfill done: {} asset(s)", c.taken)), 1u) << engine.log().text();
    EXPECT_EQ(deep_payloads(engine).size(), c.taken);
    EXPECT_EQ(engine.finish(), 0);
  }
}

// Each stage includes the ones after it, judged by the newest task. Progress 0.8 reaches
// foundation only and 0.85 also reaches enhanced. So foundation counts running, enhanced, quiet,
// spoken and chaptered (5), enhanced drops running (4), and deep keeps quiet and chaptered (2).
TEST(StageStats, CountsTheLatestTaskOfEachMediaAsset) {
  testing::Library lib;
  testing::StdioEngine empty(lib.data, {{"ORVIX_PIPELINE_WORKER", "0"}});
  EXPECT_EQ(empty.call("library.stageStats"),
            (json{{"deep", 0}, {"enhanced", 0}, {"failed", 0}, {"foundation", 0}, {"total", 0}}));
  EXPECT_EQ(empty.finish(), 0);

  // The given time is stored as both the creation and the update time, so these rows cannot show
  // which of the two decides what is newest.
  auto task = [&](const std::string& id, const std::string& asset, const std::string& status, double progress,
                  const std::string& created) {
    lib.conn.execute(
        "INSERT INTO tasks (id, kind, status, progress, asset_id, created_at, updated_at) VALUES "
        "(?1, 'analyze', ?2, ?3, ?4, ?5, ?5)",
        id, status, progress, asset, created);
  };
  add_talk(lib, "running", "running.m4a", 1);
  task("r1", "running", "completed", 1.0, "2024-01-01");
  task("r2", "running", "running", 0.8, "2024-01-02");  // the newest counts
  add_talk(lib, "enhanced", "enhanced.m4a", 1);
  task("e1", "enhanced", "running", 0.85, "2024-01-01");
  // Its completed task must not count: a missing asset is left out of the total and of every
  // stage.
  add_talk(lib, "missing", "missing.m4a", 1, "missing");
  task("m1", "missing", "completed", 1.0, "2024-01-01");
  // With no speech there is nothing to analyse, so a completed task is enough for it to count as
  // deep.
  lib.add_asset("quiet", "quiet.m4a", false);  // no speech at all
  task("q1", "quiet", "completed", 1.0, "2024-01-01");
  add_talk(lib, "spoken", "spoken.m4a", 1);  // speech, nothing deep yet
  task("s1", "spoken", "completed", 1.0, "2024-01-01");
  add_talk(lib, "chaptered", "chaptered.m4a", 1);
  task("c1", "chaptered", "completed", 1.0, "2024-01-01");
  // A single chapter row is enough to move this asset from enhanced to deep, which is all that
  // sets it apart from "spoken".
  lib.conn.exec("INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES ('chaptered', 0, 0, 1, 'x')");
  add_talk(lib, "failed", "failed.m4a", 1);
  task("f1", "failed", "completed", 1.0, "2024-01-01");
  task("f2", "failed", "failed", 0.3, "2024-01-01");  // same time: the later row wins
  // An asset without a task counts in the total but in no stage.
  lib.add_asset("untasked", "untasked.m4a", false);
  lib.add_asset("doc", "doc.pdf", false);
  // The kind is changed after the insert, and this alone must keep the document and its completed
  // task out of all the numbers.
  lib.conn.exec("UPDATE assets SET kind = 'document' WHERE id = 'doc'");
  task("d1", "doc", "completed", 1.0, "2024-01-01");
  // The helper takes the asset id as a string and cannot store NULL, so the link is removed by the
  // update that follows. A failed task without an asset must not raise the failed count.
  task("x1", "", "failed", 0.0, "2024-01-01");
  lib.conn.exec("UPDATE tasks SET asset_id = NULL WHERE id = 'x1'");

  // Read in place: the engine's start-up would requeue the running tasks and
  // mark the assets without files missing. total: running, enhanced, quiet,
  // spoken, chaptered, failed, untasked.
  EXPECT_EQ(deep::stage_stats(lib.conn),
            (json{{"deep", 2}, {"enhanced", 4}, {"failed", 1}, {"foundation", 5}, {"total", 7}}));
}

}  // namespace deep_test
}  // namespace orvix
