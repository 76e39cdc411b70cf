// The analysis of one asset on a real library file: the stage runner's
// transcript paths with test recognisers and diarizers, the persistence of
// its outcome and the post stages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "db/tasks_queries.hpp"
#include "env_paths.hpp"
#include "job_opts.hpp"
#include "library_fixture.hpp"
#include "tasks.hpp"
#include "tasks/dual_channel.hpp"
#include "tasks/persist.hpp"
#include "tasks/post.hpp"
#include "tasks/stages.hpp"

namespace orvix {
namespace analysis_outcome_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Transcript = providers::AsrTranscript;
using tasks::PipelineDone;
using tasks::SegmentWrite;

// Takes the times before the speaker, so that tests can leave the speaker out, and puts the values
// into the field order of SegmentWrite. The kind is fixed to "utterance"; "speech" and "ocr" rows
// are written out by hand in the tests.
SegmentWrite utterance(std::string text, std::int64_t start, std::int64_t end,
                       std::optional<std::string> speaker = std::nullopt,
                       std::optional<std::string> label = std::nullopt) {
  return SegmentWrite{std::move(text), std::move(speaker), std::move(label), "utterance", start, end};
}

// Each test starts with asset A1 in processing and task T1 running, as if a worker had just
// claimed it. The usual order is done(), persist_outcome(), then run_post_stages() with the post
// data that persisting returned.
class AnalysisOutcome : public ::testing::Test {
 protected:
  AnalysisOutcome() {
    lib.add_asset("A1", "talk.m4a", true, "processing");
    db::create_task(lib.conn, "T1", "analyze", "running", std::string("pipeline start"), std::string("A1"));
  }

  // Builds a finished outcome without running any stage. The message isn't worked out from the
  // segments: tests that check its speaker count rely on the "1 speaker(s)" and "diarize=pending"
  // given here, which the post stages rewrite.
  PipelineDone done(std::vector<SegmentWrite> segments, std::string status = "transcribed",
                    std::string message = "eng — 10 chars · 1 speaker(s) · diarize=pending") {
    PipelineDone d;
    d.duration_ms = 9000;
    d.task_id = "T1";
    d.asset_id = "A1";
    d.probe_json = R"({"streams":[]})";
    d.probe_status = "probed";
    d.segments = std::move(segments);
    d.status = std::move(status);
    d.message = std::move(message);
    d.steps = {tasks::step::probe, tasks::step::extract_audio, tasks::step::done};
    return d;
  }

  // The map sorts by id, so comparisons don't depend on the order of the rows.
  std::map<std::string, std::string> speakers() {
    std::map<std::string, std::string> out;
    auto stmt = lib.conn.prepare("SELECT id, label FROM asset_speakers WHERE asset_id = 'A1'");
    while (stmt.step()) out[stmt.column_text(0)] = stmt.column_text(1);
    return out;
  }
  std::vector<std::string> segment_texts() {
    std::vector<std::string> out;
    // Gives each row as text@speaker, with "-" for NULL. A speech region without text that belongs
    // to spk-1 reads "-@spk-1". The kind breaks ties between rows that start together.
    auto stmt = lib.conn.prepare("SELECT COALESCE(text, '-') || '@' || COALESCE(speaker_id, '-') FROM segments "
                                 "WHERE asset_id = 'A1' ORDER BY start_ms, kind");
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }
  // The column name is joined into the SQL because a bound parameter can't stand for a column.
  // Pass literal names here.
  std::string task_field(const std::string& column) {
    return lib.text("SELECT " + column + " FROM tasks WHERE id = ?1", "T1");
  }
  std::string asset_field(const std::string& column) {
    return lib.text("SELECT " + column + " FROM assets WHERE id = ?1", "A1");
  }

  testing::Library lib;
};

TEST_F(AnalysisOutcome, DoneStoresRowsSpeakersStepsAndReadiness) {
  // Each row stands for one rule: a name given by the user, a generated label in Chinese, a
  // generated one in English, and a speaker that no new segment uses.
  lib.conn.exec(
      "INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'A1', 'Alice'), ('spk-2', 'A1', '说话人2'), "
      "('spk-3', 'A1', 'Speaker 3'), ('spk-9', 'A1', 'Gone')");
  // Traced by speaker: spk-1 arrives as "Carol" but stays "Alice". spk-2 has no new label and
  // becomes "Speaker 2". spk-3 takes "Dana", trimmed, and ignores the later "Eve". spk-9 isn't
  // used and disappears.
  auto d = done({utterance("one", 0, 1000, "spk-1", "Carol"), utterance("two", 1000, 2000, "spk-2"),
                 utterance("three", 2000, 3000, "spk-3", "  Dana  "), utterance("again", 3000, 4000, "spk-3", "Eve"),
                 SegmentWrite{std::nullopt, std::nullopt, std::nullopt, "speech", 4000, 5000},
                 SegmentWrite{"SALE", std::nullopt, std::nullopt, "ocr", 5000, 6000}});
  d.keyframes = {{"/kf/1.jpg", 0, 0}, {"/kf/2.jpg", 2000, 1}};
  d.derived_audio_path = "/cache/A1.16k.wav";
  auto stored = tasks::persist_outcome(lib.conn, std::move(d));

  EXPECT_EQ(stored.reply, (json{{"taskId", "T1"}, {"assetId", "A1"}, {"status", "transcribed"}}));
  ASSERT_TRUE(stored.post);
  // Note the swapped order: the outcome lists the path before the time, while the post data holds
  // pairs of time and path.
  EXPECT_EQ(stored.post->keyframes, (std::vector<std::pair<std::int64_t, std::string>>{{0, "/kf/1.jpg"}, {2000, "/kf/2.jpg"}}));
  // A name the user gave stays; generated labels are replaced; labels are trimmed, the first wins.
  EXPECT_EQ(speakers(), (std::map<std::string, std::string>{{"spk-1", "Alice"}, {"spk-2", "Speaker 2"}, {"spk-3", "Dana"}}));
  // The speech region came without a speaker and is stored under spk-1, but the screen text stays
  // without one.
  EXPECT_EQ(segment_texts(), (std::vector<std::string>{"one@spk-1", "two@spk-2", "three@spk-3", "again@spk-3",
                                                       "-@spk-1", "SALE@-"}));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(*) FROM keyframes WHERE asset_id = 'A1'"), 2);
  EXPECT_EQ(asset_field("status"), "transcribed");
  EXPECT_EQ(asset_field("duration_ms"), "9000");
  EXPECT_EQ(asset_field("derived_audio_path"), "/cache/A1.16k.wav");
  EXPECT_NE(asset_field("searchable_at"), "<null>");
  EXPECT_EQ(lib.text("SELECT step || ' ' || pipeline_version FROM task_graph_meta WHERE task_id = ?1", "T1"),
            "done v5-keyframes-ocr");
  // The task itself waits for the post stages.
  EXPECT_EQ(task_field("status"), "running");
}

// Even a name given by the user goes when no spoken segment is left to carry it. Screen text
// doesn't count as speech.
TEST_F(AnalysisOutcome, OnlyScreenTextLeavesNoSpeakers) {
  lib.conn.exec("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'A1', 'Alice')");
  tasks::persist_outcome(lib.conn, done({SegmentWrite{"EXIT", std::nullopt, std::nullopt, "ocr", 0, 10}}, "ocr_ready"));
  EXPECT_TRUE(speakers().empty());
}

// Storing an outcome replaces segments, speakers and keyframes together or not at all. The
// keyframe insert is made to fail, and the new segment and its speaker must vanish with it.
TEST_F(AnalysisOutcome, AFailedWriteKeepsTheOldRows) {
  tasks::persist_outcome(lib.conn, done({utterance("old line", 0, 1000)}));
  // Inserted directly and before the trigger exists, which would otherwise block this row too.
  lib.conn.exec("INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
                "VALUES ('K0', 'A1', 0, '/old.jpg', 0, datetime('now'))");
  const auto old_id = lib.text("SELECT id FROM segments WHERE asset_id = ?1", "A1");
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open in SQLite. The
  // rollback therefore has to come from persist_outcome, which the in_transaction check at the end
  // confirms.
  lib.conn.exec("CREATE TRIGGER no_keyframes BEFORE INSERT ON keyframes BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  auto d = done({utterance("new line", 0, 1000, "spk-2")});
  d.keyframes = {{"/new.jpg", 0, 0}};
  // A try block and not EXPECT_THROW, because the text of the whole error chain is checked as
  // well.
  try {
    tasks::persist_outcome(lib.conn, std::move(d));
    FAIL() << "the failed keyframe insert was not reported";
  } catch (const Error& e) {
    EXPECT_NE(e.chained().find("disk is full"), std::string::npos) << e.chained();
  }
  EXPECT_EQ(segment_texts(), (std::vector<std::string>{"old line@spk-1"}));
  // The text alone could match after a delete and a fresh insert. The unchanged id shows that the
  // old row itself survived.
  EXPECT_EQ(lib.text("SELECT id FROM segments WHERE asset_id = ?1", "A1"), old_id);
  EXPECT_EQ(lib.text("SELECT frame_path FROM keyframes WHERE asset_id = ?1", "A1"), "/old.jpg");
  EXPECT_EQ(speakers(), (std::map<std::string, std::string>{{"spk-1", "Speaker 1"}}));
  EXPECT_FALSE(lib.conn.in_transaction());
}

// The failure shows in two steps. Persisting leaves the asset at "probed" and not searchable; the
// post stages then set it to "vad_ready" and end the task as failed. The keyframe test further
// down also stores "vad_ready" but ends completed, so that status alone doesn't decide the result.
TEST_F(AnalysisOutcome, RecognitionFailureFailsTheTaskAfterThePostStages) {
  auto stored = tasks::persist_outcome(
      lib.conn, done({SegmentWrite{std::nullopt, std::nullopt, std::nullopt, "speech", 0, 9000}}, "vad_ready",
                     "vad ok; asr failed: model crashed"));
  EXPECT_EQ(asset_field("status"), "probed");
  EXPECT_EQ(asset_field("searchable_at"), "<null>");
  ASSERT_TRUE(stored.post);
  tasks::run_post_stages(lib.conn, lib.data, *stored.post, [](std::string_view, double) {});
  EXPECT_EQ(task_field("status"), "failed");
  EXPECT_EQ(task_field("message"), "vad ok; asr failed: model crashed");
  EXPECT_EQ(asset_field("status"), "vad_ready");
  EXPECT_EQ(asset_field("deep_at"), "<null>");
}

// Returns the engine's own services with just the diarizer replaced, so the other post stages run
// as they normally do. Ids and method are copied into the lambda, but audio_seen is a bare
// pointer: its vector must outlive the services.
tasks::Services diarizer(std::vector<std::string> ids, std::optional<std::string> method,
                         std::vector<std::optional<std::string>>* audio_seen = nullptr) {
  tasks::Services services = tasks::engine_services();
  services.diarize = [=](const std::vector<diarize::Turn>& turns, const std::optional<std::string>& audio,
                         const std::string&) {
    if (audio_seen) audio_seen->push_back(audio);
    diarize::DiarizeResult result;
    // Never gives more labels than there are turns: three ids for a single turn yield one label.
    // With fewer ids than turns the result is shorter than the list of turns.
    result.labels.assign(ids.begin(), ids.begin() + static_cast<long>(std::min(ids.size(), turns.size())));
    result.engine = method;
    return result;
  };
  return services;
}

// Four turns get the ids 1, 2, 3 and 2, which makes three different speakers. The message
// therefore goes from "1 speaker(s)" to "3 speaker(s)" and from "pending" to the engine name
// "stub".
TEST_F(AnalysisOutcome, PostStageDiarizationRewritesTheMessage) {
  auto d = done({utterance("a", 0, 1000), utterance("b", 1000, 2000), utterance("c", 2000, 3000),
                 utterance("d", 3000, 4000)});
  d.diarize_in_post = true;
  auto stored = tasks::persist_outcome(lib.conn, std::move(d));
  std::vector<std::string> progress;
  tasks::run_post_stages(lib.conn, lib.data, *stored.post,
                         [&](std::string_view m, double f) { progress.push_back(fmt::format("{} {}", m, f)); },
                         diarizer({"spk-1", "spk-2", "spk-3", "spk-2"}, "stub"));
  EXPECT_EQ(task_field("message"), "eng — 10 chars · 3 speaker(s) · diarize=stub");
  EXPECT_EQ(task_field("status"), "completed");
  EXPECT_EQ(task_field("progress"), "1.0");
  EXPECT_EQ(speakers(), (std::map<std::string, std::string>{
                            {"spk-1", "Speaker 1"}, {"spk-2", "Speaker 2"}, {"spk-3", "Speaker 3"}}));
  EXPECT_EQ(segment_texts(), (std::vector<std::string>{"a@spk-1", "b@spk-2", "c@spk-3", "d@spk-2"}));
  // The face and scene steps are reported even though this outcome brought no keyframes.
  EXPECT_EQ(progress, (std::vector<std::string>{"diarize 0.85", "faces 0.85", "vlm: describing scenes 0.855",
                                                "embeddings 0.86"}));
  EXPECT_EQ(asset_field("status"), "transcribed");
  EXPECT_NE(asset_field("visual_at"), "<null>");
}

// Of the four rows, the two of spk-me keep their speaker. The other two get the labels spk-1 and
// spk-2 in order, so "others" moves to spk-2 and that new speaker is named "Other 2", not "Speaker
// 2". With the local voice that makes three speakers.
TEST_F(AnalysisOutcome, DualTrackDiarizesOnlyTheRemoteVoice) {
  auto d = done({utterance("mine", 0, 1000, "spk-me", "Me"), utterance("theirs", 1000, 2000, "spk-1", "Other 1"),
                 utterance("mine again", 2000, 3000, "spk-me", "Me"), utterance("others", 3000, 4000, "spk-1", "Other 1")},
                "transcribed", "eng — 9 chars · 2 speaker(s) · diarize=pending · dual-track (me 2, echo dropped 0)");
  d.diarize_in_post = true;
  const auto remote = tasks::others_track_path(lib.data, "A1");
  fs::create_directories(fs::path(remote).parent_path());
  // The content doesn't matter, since the test diarizer just notes the path it is given.
  testing::write_text(remote, "RIFF");
  auto stored = tasks::persist_outcome(lib.conn, std::move(d));
  std::vector<std::optional<std::string>> audio;
  tasks::run_post_stages(lib.conn, lib.data, *stored.post, [](std::string_view, double) {},
                         diarizer({"spk-1", "spk-2"}, std::nullopt, &audio));
  EXPECT_EQ(speakers(), (std::map<std::string, std::string>{{"spk-1", "Other 1"}, {"spk-2", "Other 2"}, {"spk-me", "Me"}}));
  EXPECT_EQ(segment_texts(),
            (std::vector<std::string>{"mine@spk-me", "theirs@spk-1", "mine again@spk-me", "others@spk-2"}));
  // One entry means one diarizer call, and it got the remote track rather than the mixed
  // recording.
  EXPECT_EQ(audio, (std::vector<std::optional<std::string>>{remote}));
  // A diarizer without an engine name appears as "none", and the dual-track part after it stays as
  // it was.
  EXPECT_EQ(task_field("message"), "eng — 9 chars · 3 speaker(s) · diarize=none · dual-track (me 2, echo dropped 0)");
}

// A failed speaker write in the post stages isn't fatal. The segments keep their old speaker, the
// message still says one speaker and "pending", in line with the stored rows, and the task
// completes.
TEST_F(AnalysisOutcome, FailedSpeakerWriteKeepsTheMessageAndGoesOn) {
  auto d = done({utterance("a", 0, 1000), utterance("b", 1000, 2000)});
  d.diarize_in_post = true;
  auto stored = tasks::persist_outcome(lib.conn, std::move(d));
  // Created after persisting, which has to insert speakers itself. Put earlier, the trigger would
  // already break the setup.
  lib.conn.exec("CREATE TRIGGER no_speakers BEFORE INSERT ON asset_speakers BEGIN SELECT RAISE(ABORT, 'locked'); END");
  tasks::run_post_stages(lib.conn, lib.data, *stored.post, [](std::string_view, double) {},
                         diarizer({"spk-1", "spk-2"}, "stub"));
  EXPECT_EQ(segment_texts(), (std::vector<std::string>{"a@spk-1", "b@spk-1"}));
  EXPECT_EQ(task_field("message"), "eng — 10 chars · 1 speaker(s) · diarize=pending");
  EXPECT_EQ(task_field("status"), "completed");
}

// Unlike a failed speaker write, a failed keyframe write leaves run_post_stages as an exception
// and the task stays running. The same post data must then work for a second attempt.
TEST_F(AnalysisOutcome, FailedPostKeyframeReplacementKeepsTheOldOnes) {
  const auto video = lib.media + "/clip.mp4";
  testing::make_silent_video(video, 5);
  // The fixture's asset is a sound file. It becomes a video that points to the generated clip, so
  // the post stages have something to take keyframes from.
  lib.conn.execute("UPDATE assets SET path = ?1, kind = 'video', duration_ms = 5000 WHERE id = 'A1'", video);
  auto d = done({}, "vad_ready", "vad: 0 segments — ASR skipped");
  d.keyframes = {{"/old.jpg", 0, 0}};
  d.keyframes_in_post = true;
  auto stored = tasks::persist_outcome(lib.conn, std::move(d));
  // The first new keyframe goes in, the second fails: the old set must stay whole.
  lib.conn.exec("CREATE TRIGGER second_keyframe BEFORE INSERT ON keyframes WHEN NEW.time_ms >= 2000 "
                "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_THROW(tasks::run_post_stages(lib.conn, lib.data, *stored.post, [](std::string_view, double) {}), Error);
  EXPECT_EQ(lib.text("SELECT group_concat(frame_path) FROM keyframes WHERE asset_id = ?1", "A1"), "/old.jpg");
  EXPECT_EQ(task_field("status"), "running");

  // With the cause removed, the second call gets the same post object that the failed one used, so
  // a failed run must leave it usable.
  lib.conn.exec("DROP TRIGGER second_keyframe");
  tasks::run_post_stages(lib.conn, lib.data, *stored.post, [](std::string_view, double) {});
  EXPECT_GE(lib.conn.query_int64("SELECT COUNT(*) FROM keyframes WHERE asset_id = 'A1'"), 2);
  // run_post_stages also updates the list in the post object: it began with the one old frame and
  // now has as many entries as the table.
  EXPECT_EQ(stored.post->keyframes.size(),
            static_cast<std::size_t>(lib.conn.query_int64("SELECT COUNT(*) FROM keyframes WHERE asset_id = 'A1'")));
  EXPECT_EQ(task_field("status"), "completed");
}

TEST(DiarizeMessage, PendingNamedAndCountReplaced) {
  // The count replaces the run of digits right before " speaker(s)", so 12 becomes 1 as a whole.
  // With no digits there, the number is simply put in, giving "e ·2 speaker(s)". Without that
  // phrase no count is added. Each "diarize=pending" is replaced, but the result isn't searched
  // again, so "pendingpending" keeps its second half.
  const std::vector<std::tuple<std::string, std::string, std::size_t, std::string>> cases = {
      {"e — 5 chars · 2 speaker(s) · diarize=pending", "stub", 3, "e — 5 chars · 3 speaker(s) · diarize=stub"},
      {"e — 5 chars · 12 speaker(s) · diarize=pending", "none", 1, "e — 5 chars · 1 speaker(s) · diarize=none"},
      {"e · speaker(s) · diarize=pending", "x", 2, "e ·2 speaker(s) · diarize=x"},
      {"no count diarize=pending, diarize=pending", "x", 2, "no count diarize=x, diarize=x"},
      {"diarize=pendingpending", "x", 2, "diarize=xpending"},
  };
  for (const auto& [message, engine, count, expected] : cases) {
    EXPECT_EQ(tasks::rewrite_diarize_message(message, engine, count), expected) << message;
  }
}

// The stage runner's audio path on a generated recording, with recognisers
// and diarizers of the test.
class TranscriptPaths : public ::testing::Test {
 protected:
  // The recordings are generated once and shared by all tests of the suite, so a test must not
  // change them. The library and the reports are new for each test.
  static void SetUpTestSuite() {
    store = std::make_unique<testing::TempDir>();
    testing::make_media({"-f", "lavfi", "-i", "sine=f=300:d=2"}, store->file("tone.wav"));
    testing::make_call_recording(store->file("Record_0001.WAV"));
  }
  static void TearDownTestSuite() { store.reset(); }

  // Builds the claimed task by hand and passes the data folder but no database connection, so the
  // tests need no asset or task rows. Just the message of each report is kept, and a second run in
  // the same test adds to the same list.
  tasks::PipelineOutcome run(const std::string& file, const tasks::Services& services) {
    tasks::ClaimedTask task{"T1", "A1", store->file(file), "audio"};
    return tasks::run_stages_with(task, lib.data, [&](std::string_view m, double) { reports.emplace_back(m); },
                                  services);
  }
  // asr_ready says yes, so the runner goes on to transcribe without an installed model. The
  // diarizer would find two speakers in three turns, which lets a test see from the count whether
  // it was used. Of the arguments to transcribe, hear gets just the path of the sound file.
  static tasks::Services recogniser(std::function<std::optional<Transcript>(const std::string&)> hear) {
    tasks::Services services = diarizer({"spk-1", "spk-2", "spk-2"}, "stub");
    services.asr_ready = [](const std::string&) { return true; };
    services.transcribe = [hear](const std::string&, const std::string& wav) { return hear(wav); };
    return services;
  }
  // One segment over the full two seconds of the tone, so any finer split in the outcome was made
  // by the stage runner.
  static Transcript heard(std::string text) {
    Transcript t;
    t.text = text;
    t.segments = {{0, 2000, text}};
    t.engine = "stub-asr";
    return t;
  }

  // Static, because SetUpTestSuite runs before any test object exists. It is inline so that it
  // needs no definition outside the class.
  static inline std::unique_ptr<testing::TempDir> store;
  testing::Library lib;
  std::vector<std::string> reports;
};

// The text has 26 characters and three sentences, and the single heard segment comes back as three
// rows. The message still counts one speaker, although the diarizer would give two, because its
// work is left to the post stages.
TEST_F(TranscriptPaths, TranscriptWithDiarizationLeftToThePostStages) {
  auto outcome = run("tone.wav", recogniser([](const std::string&) { return heard("One two. Three four! Five."); }));
  auto& d = std::get<PipelineDone>(outcome);
  EXPECT_EQ(d.status, "transcribed");
  EXPECT_EQ(d.message, "stub-asr — 26 chars · 1 speaker(s) · diarize=pending");
  EXPECT_TRUE(d.diarize_in_post);
  EXPECT_FALSE(d.keyframes_in_post);
  EXPECT_FALSE(d.ocr_in_post);
  EXPECT_EQ(d.segments.size(), 3u);
  // "diarize" and "align" are listed as steps even when the speakers are still pending.
  EXPECT_EQ(d.steps, (std::vector<std::string_view>{"probe", "extract_audio", "vad", "asr", "diarize", "align", "done"}));
  EXPECT_EQ(d.derived_audio_path, env_paths::cache_wav_path(lib.data, "A1"));
  // A sound file has no thumbnail steps, unlike the video run through the whole engine.
  EXPECT_EQ(reports, (std::vector<std::string>{"probing", "probe ok", "extract audio", "vad", "vad: 1 segments", "asr",
                                               "finalize"}));
}

TEST_F(TranscriptPaths, InlineSpeakersWhenDiarizationIsNotDeferred) {
  struct Case {
    std::optional<std::string> defer;
    bool speakers;
    std::string message;
  };
  // "0" and "off" turn deferral off, so the diarizer runs at once and finds two speakers. "FALSE"
  // and "no" don't, and the message stays pending. The last case asks for no speakers at all,
  // which gives "none" rather than "pending".
  const std::vector<Case> cases = {
      {"0", true, "stub-asr — 26 chars · 2 speaker(s) · diarize=stub"},
      {"off", true, "stub-asr — 26 chars · 2 speaker(s) · diarize=stub"},
      {"FALSE", true, "stub-asr — 26 chars · 1 speaker(s) · diarize=pending"},
      {"no", true, "stub-asr — 26 chars · 1 speaker(s) · diarize=pending"},
      {std::nullopt, false, "stub-asr — 26 chars · 1 speaker(s) · diarize=none"},
  };
  for (const auto& c : cases) {
    // Both guards live for one pass of the loop, so the settings of one case don't carry over to
    // the next.
    testing::EnvGuard defer("ORVIX_DIARIZE_DEFER", c.defer);
    job_opts::Guard clear;
    job_opts::set(job_opts::JobOpts{std::nullopt, std::nullopt, c.speakers});
    auto outcome = run("tone.wav", recogniser([](const std::string&) { return heard("One two. Three four! Five."); }));
    EXPECT_EQ(std::get<PipelineDone>(outcome).message, c.message) << c.defer.value_or("<unset>");
  }
}

// However recognition ends, the analysis still gives a PipelineDone with the detected speech
// region. The step and the message tell whether it was skipped or failed.
TEST_F(TranscriptPaths, RecognitionEndsWithoutFailingTheAnalysis) {
  struct Case {
    std::string name;
    std::function<std::optional<Transcript>(const std::string&)> hear;
    std::string message_start;
    std::string_view step;
  };
  // The last two cases throw the same Error type, so the text is what separates an unsupported
  // language, which counts as skipped, from a real failure. A real failure also adds the setup
  // command to its message.
  const std::vector<Case> cases = {
      {"nothing heard", [](const std::string&) { return std::optional<Transcript>(); },
       "vad: 1 segments — no speech recognised", "asr_skipped"},
      {"unsupported language",
       [](const std::string&) -> std::optional<Transcript> { throw Error("speech language not supported"); },
       "vad: 1 segments — speech language not supported", "asr_skipped"},
      {"recogniser failure", [](const std::string&) -> std::optional<Transcript> { throw Error("model crashed"); },
       "vad ok; asr failed: model crashed — npm run setup:asr-prod", "asr_failed"},
  };
  for (const auto& c : cases) {
    auto outcome = run("tone.wav", recogniser(c.hear));
    auto& d = std::get<PipelineDone>(outcome);
    EXPECT_EQ(d.status, "vad_ready") << c.name;
    EXPECT_TRUE(d.message.starts_with(c.message_start)) << c.name << ": " << d.message;
    EXPECT_NE(std::find(d.steps.begin(), d.steps.end(), c.step), d.steps.end()) << c.name;
    // ASSERT, because the next line reads the first segment.
    ASSERT_EQ(d.segments.size(), 1u) << c.name;
    EXPECT_EQ(d.segments[0].kind, "speech");
  }
}

// Each channel is transcribed on its own, and the recogniser tells them apart by the end of the
// file name. The lengths add up: 22 characters from the local voice and 11 from the remote one
// make 33.
TEST_F(TranscriptPaths, CallRecordingTranscribedPerChannel) {
  // Turns deferral off, so the remote voice gets its speaker within this run and the message
  // already names the engine.
  testing::EnvGuard defer("ORVIX_DIARIZE_DEFER", "0");
  auto outcome = run("Record_0001.WAV", recogniser([](const std::string& wav) {
                       return wav.ends_with(".me.16k.wav") ? heard("Good morning everyone.") : heard("Sure thing.");
                     }));
  auto& d = std::get<PipelineDone>(outcome);
  EXPECT_EQ(d.status, "transcribed");
  // The local row keeps "spk-me"; the remote one is diarized as "spk-1".
  EXPECT_EQ(d.message, "stub-asr — 33 chars · 2 speaker(s) · diarize=stub · dual-track (me 1, echo dropped 0)");
  // Both texts cover the same two seconds, but they differ, so neither is dropped as an echo and
  // both rows remain.
  ASSERT_EQ(d.segments.size(), 2u);
  EXPECT_EQ(d.segments[0].speaker_id, "spk-me");
  EXPECT_EQ(d.segments[1].speaker_label, "Other 1");
  // The remote track stays on disk after the run, at the path where the post stages look for it.
  EXPECT_TRUE(fs::exists(tasks::others_track_path(lib.data, "A1")));
}

}  // namespace analysis_outcome_test
}  // namespace orvix
