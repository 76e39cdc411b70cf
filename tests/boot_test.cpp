// Start-up: the order of its steps, which failures stop it, what it logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "boot.hpp"
#include "config.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "runtime/worker.hpp"
#include "support.hpp"
#include "util/system_env.hpp"

namespace orvix {
namespace boot_test {

using testing::CaptureStderr;
using testing::EnvGuard;
using testing::TempDir;
using Names = std::vector<std::string>;

// Every start names its compute backend, on a machine without a usable GPU
// as a warning; what these tests look for is everything else.
std::string without_compute_backend_line(const std::string& text) {
  std::string kept;
  std::size_t start = 0;
  // Each piece keeps its newline, and a last line without one still counts. "a\nb" gives "a\n" (0
  // to 2), then find returns npos, end becomes 3 and "b" is the last piece. Text without the
  // backend line therefore comes back byte for byte.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    auto line = text.substr(start, end - start);
    if (line.find("orvix_engine::gpu_probe: compute backend: ") == std::string::npos) kept += line;
    start = end;
  }
  return kept;
}

// Compared as a whole with Recorder::calls, so a step that is added, renamed or moved has to
// change here and in Recorder::steps() alike. Stopping the background work is no entry here, since
// it is kept in a flag of its own.
const Names kOrder = {
    "set_data_dir_env",          "gpu_probe_start",
    "open_library",              "migrate_library",
    "migrate_extensions",        "recover_interrupted_tasks",
    "reconcile_failed_assets",   "migrate_vector_store",
    "repair_failed_audio_extracts", "rebuild_fallback_chapters",
    "compact_auto_face_names",   "repair_segment_time_units",
    "repair_split_numbers",      "drop_stray_english_lines",
    "remove_export_leftovers",   "sync_pack_env",
    "configure_model_paths",     "configure_dev_tools",
    "configure_sidecar_scripts", "whisper_autodetect_gpu",
    "enable_face_hash_interim",  "spawn_embedding_upgrader",
    "prewarm_vector_index",      "queue_pending_analysis",
    "requeue_images_for_ocr",    "start_workers",
    "spawn_document_reread",     "start_extensions"};

// Every step records its name; `fail` names steps that throw, `count` is
// what the counting steps return.
struct Recorder {
  // Holds the failing step too, because hit() records the name before it throws.
  Names calls;
  std::set<std::string> fail;
  // Zero stands for a step that found nothing to do, which start-up passes over in silence.
  std::uint64_t count = 0;
  bool background_stopped = false;

  // Recording comes first, so after a fatal failure calls.back() names the step that threw, and
  // after a tolerated one the list still equals kOrder.
  void hit(const std::string& name) {
    calls.push_back(name);
    // The context goes in front of the cause: for "open_library" the chained text reads
    // "open_library broke: disk on fire".
    if (fail.count(name) != 0) throw Error("disk on fire").context(name + " broke");
  }

  // The steps hold a pointer to this Recorder, so it must outlive the BootSteps and whatever
  // start-up keeps of them. The tests declare it before they call boot_with.
  BootSteps steps() {
    BootSteps s;
    using Conn = db::Connection;
    using Dir = const std::string&;
    // The inner lambda takes arguments of any number and type, so one helper fits steps with
    // different signatures. It copies the name pointer, which stays valid because the callers pass
    // string literals.
    auto rec = [this](const char* name) { return [this, name](auto&&...) { hit(name); }; };
    // Reads count when the step runs, not when steps() is called, so a test may set it up to the
    // moment of the start.
    auto counted = [this](const char* name) {
      return [this, name](auto&&...) -> std::uint64_t {
        hit(name);
        return count;
      };
    };
    s.set_data_dir_env = rec("set_data_dir_env");
    s.gpu_probe_start = rec("gpu_probe_start");
    // Opens a real database even here, because the start hands back a connection that a test
    // queries. hit() goes first, so a failing open leaves no library file behind.
    s.open_library = [this](Dir path) {
      hit("open_library");
      return db::open(path);
    };
    s.migrate_library = rec("migrate_library");
    s.migrate_extensions = rec("migrate_extensions");
    s.recover_interrupted_tasks = counted("recover_interrupted_tasks");
    // The pair is logged as removed files and missing sources. With the second fixed at 0, a count
    // of 2 gives "removed 2 file(s) the import rules skip, 0 missing source(s)".
    s.reconcile_failed_assets = [this](Conn&, Dir) {
      hit("reconcile_failed_assets");
      return std::pair<std::uint64_t, std::uint64_t>{count, 0};
    };
    s.migrate_vector_store = counted("migrate_vector_store");
    s.repair_failed_audio_extracts = counted("repair_failed_audio_extracts");
    s.rebuild_fallback_chapters = counted("rebuild_fallback_chapters");
    s.compact_auto_face_names = counted("compact_auto_face_names");
    // This step returns asset names instead of a number, so count becomes the length of the list:
    // 2 gives {"asset", "asset"}, logged as 2 asset(s).
    s.repair_segment_time_units = [this](Conn&) {
      hit("repair_segment_time_units");
      return Names(count, "asset");
    };
    s.repair_split_numbers = counted("repair_split_numbers");
    s.drop_stray_english_lines = counted("drop_stray_english_lines");
    s.remove_export_leftovers = counted("remove_export_leftovers");
    s.sync_pack_env = rec("sync_pack_env");
    s.configure_model_paths = rec("configure_model_paths");
    s.configure_dev_tools = rec("configure_dev_tools");
    s.configure_sidecar_scripts = rec("configure_sidecar_scripts");
    s.whisper_autodetect_gpu = rec("whisper_autodetect_gpu");
    s.enable_face_hash_interim = rec("enable_face_hash_interim");
    s.spawn_embedding_upgrader = rec("spawn_embedding_upgrader");
    s.prewarm_vector_index = rec("prewarm_vector_index");
    s.queue_pending_analysis = counted("queue_pending_analysis");
    s.requeue_images_for_ocr = counted("requeue_images_for_ocr");
    s.start_workers = rec("start_workers");
    // An empty jthread has nothing to join, so no thread outlives the step.
    s.spawn_document_reread = [this](Dir, Dir) {
      hit("spawn_document_reread");
      return std::jthread();
    };
    s.start_extensions = rec("start_extensions");
    // Sets only the flag and stays out of calls, or a failed start would no longer end with the
    // name of the step that failed.
    s.stop_background = [this] { background_stopped = true; };
    // env and stop_workers keep the values BootSteps gives them; the test of the environment sets
    // them itself.
    return s;
  }
};

class Boot : public ::testing::Test {
 protected:
  // Settings are state of the whole process, so they are reset on both sides of a test: what an
  // earlier test left can't leak in, and what this one configured can't leak out.
  void SetUp() override { config::reset_for_tests(); }
  void TearDown() override { config::reset_for_tests(); }
  TempDir dir_;
  EnvGuard data_dir_{"ORVIX_DATA_DIR", std::nullopt};
  // A value such as "off" from the developer's shell would drop start_workers from the calls and
  // break each comparison with kOrder.
  EnvGuard workers_{"ORVIX_PIPELINE_WORKER", std::nullopt};
};

TEST_F(Boot, StepsRunInOrder) {
  Recorder rec;
  auto state = boot_with(dir_.path(), rec.steps());
  EXPECT_EQ(rec.calls, kOrder);
  EXPECT_FALSE(rec.background_stopped);
  EXPECT_EQ(state.data_dir, dir_.path());
  EXPECT_EQ(state.db_path, dir_.file("library.db"));
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(state.write, nullptr);
  EXPECT_EQ(state.write->lock()->query_int64("SELECT 41"), 41);
}

// What start-up starts reaches the engine's environment from the first step
// until the workers have stopped, and the one before is back afterwards,
// after a failed start too.
TEST_F(Boot, ItsEnvironmentIsInUseFromTheFirstStepUntilTheWorkersHaveStopped) {
  using Envs = std::vector<std::shared_ptr<util::SystemEnv>>;
  // Taken before any start, so the loop can check that each one, failed or not, puts this same
  // object back.
  const auto before = util::system_env();
  auto engine = std::make_shared<util::PosixEnv>();
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed start" : "start");
    Recorder rec;
    // start_extensions is the last step, so this start fails after all the others have run, when
    // there is the most to undo.
    if (fails) rec.fail = {"start_extensions"};
    auto steps = rec.steps();
    steps.env = engine;
    Envs seen;
    // This replaces the recording version of the first step, so the first entry in seen is the
    // environment at the very beginning of the start.
    steps.set_data_dir_env = [&](const std::string&) { seen.push_back(util::system_env()); };
    steps.stop_workers = [&] { seen.push_back(util::system_env()); };
    try {
      // state lives only inside the try block. Its end stops the workers, which adds the last
      // entry to seen before the comparison below.
      auto state = boot_with(dir_.path(), steps);
      seen.push_back(util::system_env());
    } catch (const Error&) {
      EXPECT_TRUE(fails);
    }
    // A good start is seen three times: first step, after boot_with, workers stopping. A failed
    // one never gets past boot_with, which leaves two.
    EXPECT_EQ(seen, fails ? (Envs{engine, engine}) : (Envs{engine, engine, engine}));
    EXPECT_EQ(util::system_env(), before);
  }
  // Steps made while a test's environment is in use carry that one.
  util::SystemEnvScope outer(engine);
  EXPECT_EQ(BootSteps().env, engine);
}

TEST_F(Boot, FatalStepsEndStartUpWithTheirOwnError) {
  // Each step gets a start of its own, since the first failure ends the start and would hide the
  // others.
  for (const char* step : {"open_library", "migrate_library", "migrate_extensions", "recover_interrupted_tasks",
                           "queue_pending_analysis", "start_extensions"}) {
    Recorder rec;
    rec.fail = {step};
    try {
      boot_with(dir_.path(), rec.steps());
      // Reached only if boot_with returned. ADD_FAILURE records the failure without throwing, so
      // the handler below doesn't take it for the expected error.
      ADD_FAILURE() << step << " did not stop start-up";
    } catch (const Error& e) {
      EXPECT_EQ(e.chained(), std::string(step) + " broke: disk on fire");
    }
    // The failing step is the last one called: nothing after it ran.
    EXPECT_EQ(rec.calls.back(), step);
    // What the steps before started is stopped with the failed start.
    EXPECT_TRUE(rec.background_stopped) << step;
  }
}

TEST_F(Boot, OtherFailuresAreLoggedAndStartUpGoesOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"reconcile_failed_assets", "start-up tidy failed"},
      {"migrate_vector_store", "camera-tag vector purge failed"},
      {"repair_failed_audio_extracts", "silent-video requeue failed"},
      {"rebuild_fallback_chapters", "chapter refresh failed"},
      {"compact_auto_face_names", "face name compaction failed"},
      {"repair_segment_time_units", "timestamp repair failed"},
      {"repair_split_numbers", "split-number repair failed"},
      {"drop_stray_english_lines", "stray-English repair failed"},
      {"remove_export_leftovers", "pack export clean-up failed"},
      {"requeue_images_for_ocr", "picture OCR requeue failed"},
  };
  for (const auto& [step, warning] : cases) {
    Recorder rec;
    rec.fail = {step};
    CaptureStderr err;
    boot_with(dir_.path(), rec.steps());
    // The full order includes the failing step itself, so this shows that the steps after it still
    // ran.
    EXPECT_EQ(rec.calls, kOrder) << step;
    auto text = err.text();
    // For the first case the line contains "start-up tidy failed: reconcile_failed_assets broke:
    // disk on fire", so the log names both the task and its cause.
    EXPECT_NE(text.find(std::string(warning) + ": " + step + " broke: disk on fire"), std::string::npos) << text;
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
  }
  // The pack bindings fail without a word.
  Recorder rec;
  rec.fail = {"sync_pack_env"};
  CaptureStderr err;
  boot_with(dir_.path(), rec.steps());
  EXPECT_EQ(rec.calls, kOrder);
  // count is 0 here, so no other step has anything to log and the output must be completely empty.
  EXPECT_EQ(err.text(), "");
}

TEST_F(Boot, CountsAreLoggedOnlyWhenNotZero) {
  {
    Recorder rec;
    CaptureStderr err;
    boot_with(dir_.path(), rec.steps());
    EXPECT_EQ(err.text(), "");
  }
  // The flag belongs to the process and may still be set from an earlier start. Clearing it ties
  // the check at the end to the start below.
  runtime::worker::DEEP_BACKFILL_PENDING.store(false);
  Recorder rec;
  rec.count = 2;
  CaptureStderr err;
  boot_with(dir_.path(), rec.steps());
  auto text = err.text();
  for (const char* line : {
           "start-up tidy: removed 2 file(s) the import rules skip, 0 missing source(s)",
           "start-up: removed 2 camera-tag vector(s) from the search index",
           "start-up: requeued 2 video(s) without audio that an older version failed",
           "start-up: rebuilt fallback chapters of 2 recording(s)",
           "start-up: renumbered 2 unnamed face cluster(s)",
           "repaired x1000 timestamps on 2 asset(s); chapters will be recomputed",
           "repaired 2 transcript line(s) split inside a number",
           "removed 2 made-up English transcript line(s) from Chinese recordings",
           "start-up: removed 2 file(s) that interrupted pack exports left",
           "requeued 2 vad_ready asset(s) for ASR backlog drain",
           "start-up: 2 picture(s) analysed before OCR was installed queued to read their text",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The recorded steps don't touch this flag, so it is start-up itself that raises it when work
  // was found.
  EXPECT_TRUE(runtime::worker::DEEP_BACKFILL_PENDING.load());
}

TEST_F(Boot, PipelineWorkersCanBeSwitchedOff) {
  // "OFF" shows that case doesn't matter.
  for (const char* value : {"off", "OFF", "0", "false", "no"}) {
    EnvGuard off("ORVIX_PIPELINE_WORKER", value);
    Recorder rec;
    boot_with(dir_.path(), rec.steps());
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "start_workers"), 0) << value;
    // Switching the workers off skips that one step; the extensions still start after it.
    EXPECT_EQ(rec.calls.back(), "start_extensions");
  }
  // " off" with its leading space is not trimmed, so it doesn't count as off and the workers
  // start.
  for (const char* value : {"1", "on", " off"}) {
    EnvGuard on("ORVIX_PIPELINE_WORKER", value);
    Recorder rec;
    boot_with(dir_.path(), rec.steps());
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "start_workers"), 1) << value;
  }
}

// The real steps on a fresh data directory.
TEST_F(Boot, AFreshLibraryBootsQuietly) {
  // Installed models fill the settings a later child sees.
  auto model = dir_.file("models/diarize/pyannote-pack/segmentation.onnx");
  // The model must be in place before the start, which looks for installed models while it
  // configures their paths.
  std::filesystem::create_directories(std::filesystem::path(model).parent_path());
  testing::write_text(model, "onnx");
  EnvGuard diarize("ORVIX_DIARIZE_ONNX", "");

  // Default steps are the real ones; only the re-read is replaced, to keep it from running on
  // beside the test.
  BootSteps steps;
  steps.spawn_document_reread = [](const std::string& db, const std::string& dir) {
    boot_reread_documents(db, dir);  // inline, so it ends with the test
    return std::jthread();
  };
  CaptureStderr err;
  auto state = boot_with(dir_.path(), steps);

  EXPECT_STREQ(std::getenv("ORVIX_DATA_DIR"), dir_.path().c_str());
  // Declared after state, so the lock is released before state is torn down.
  auto conn = state.write->lock();
  // The schema's migrations; one-off repairs ("r…") record themselves beside them.
  EXPECT_EQ(conn->query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id NOT LIKE 'r%'"),
            static_cast<std::int64_t>(db::migrations().size()));
  EXPECT_EQ(conn->query_int64("SELECT COUNT(1) FROM sqlite_master WHERE name = 'ext_schema'"), 0);
  // Shows that the real start_workers ran, unlike in the tests with a Recorder.
  EXPECT_TRUE(runtime::worker::WORKERS_STARTED.load());
  auto text = without_compute_backend_line(err.text());
  EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
  EXPECT_EQ(text.find("repaired"), std::string::npos) << text;
  EXPECT_EQ(text.find("start-up"), std::string::npos) << text;

  // Runs env as a child to print the variables it was given, which shows what a child really
  // receives and not just what the settings hold.
  auto env = process::run(config::command_with_settings("/usr/bin/env")).out;
  // The newlines on both sides make this match a whole line, so a longer path or a variable whose
  // name merely ends the same way doesn't pass.
  EXPECT_NE(env.find("\nORVIX_DIARIZE_ONNX=" + model + "\n"), std::string::npos);
}

TEST_F(Boot, DocumentRereadLogsAnOpenFailure) {
  ::mkdir(dir_.file("library.db").c_str(), 0700);
  CaptureStderr err;
  // Called directly on the test's thread. The failure has to end up in the log, since an exception
  // leaving this call would fail the test.
  boot_reread_documents(dir_.file("library.db"), dir_.path());
  auto text = err.text();
  EXPECT_NE(text.find("document re-read failed: open library.db: "), std::string::npos) << text;
}

TEST(BootEngine, AFolderNamedLikeTheLibraryEndsTheEngine) {
  TempDir dir;
  ::mkdir(dir.file("library.db").c_str(), 0700);
  auto out = testing::run_engine({}, "", {{"ORVIX_DATA_DIR", dir.path()}});
  EXPECT_EQ(out.exit_code, 1);
  // rfind with position 0 tests for a prefix. The text after "Caused by:" comes from the failed
  // open and is left unchecked, but shown if the test fails.
  EXPECT_EQ(without_compute_backend_line(out.err).rfind("Error: open library.db\n\nCaused by:\n    ", 0), 0u)
      << out.err;
}

TEST(BootEngine, AFreshDataDirectoryGetsItsLibraryAndAnswers) {
  TempDir dir;
  // One request per line. The input ends after the second, and the engine is expected to answer
  // both and then exit with 0.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tasks.processNext\"}\n";
  auto out = testing::run_engine({}, input, {{"ORVIX_DATA_DIR", dir.path()}});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(without_compute_backend_line(out.err).find("WARN"), std::string::npos) << out.err;
  EXPECT_NE(out.out.find("\"id\":1,\"result\":{"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("\"ok\":true"), std::string::npos) << out.out;
  // The pipeline workers took the queue, so a task is not run inline.
  EXPECT_NE(out.out.find("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"deferred\":true}}"), std::string::npos)
      << out.out;
  // Opened only after the engine has exited, so this reads what it left on disk.
  auto conn = db::open(dir.file("library.db"));
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id NOT LIKE 'r%'"),
            static_cast<std::int64_t>(db::migrations().size()));
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM sqlite_master WHERE name = 'ext_schema'"), 0);
}

TEST(BootEngine, WithoutPipelineWorkersTasksAreNotDeferred) {
  TempDir dir;
  auto out = testing::run_engine({}, "{\"id\":2,\"method\":\"tasks.processNext\"}\n",
                                 {{"ORVIX_DATA_DIR", dir.path()}, {"ORVIX_PIPELINE_WORKER", "off"}});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out.find("deferred"), std::string::npos) << out.out;
  // Without this check an engine that answered nothing would pass the one above.
  EXPECT_NE(out.out.find("\"id\":2,"), std::string::npos) << out.out;
}

}  // namespace boot_test
}  // namespace orvix
