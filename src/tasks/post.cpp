/*
 * Carries an analysis whose main results are already stored through its remaining stages, then
 * closes the task. One connection and one PostWork pass through the steps in a fixed order: the
 * keyframes step refills the frame list and leaves the decode's statistics, screen text, faces and
 * embeddings read that list, and the camera step uses the statistics up. Diarization edits a copy
 * of the task message, because the original text still decides whether the task counts as failed.
 * The asset's status and the task's end are written last, after the results they announce.
 */
#include "tasks/post.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "camera.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "db/tasks_queries.hpp"
#include "deep.hpp"
#include "diarize.hpp"
#include "job_opts.hpp"
#include "log.hpp"
#include "memory.hpp"
#include "people.hpp"
#include "providers/heavy_gate.hpp"
#include "runtime/worker_state.hpp"
#include "tasks.hpp"
#include "tasks/dual_channel.hpp"
#include "tasks/keyframes.hpp"
#include "util.hpp"
#include "vector.hpp"
#include "vlm.hpp"

namespace orvix::tasks {
namespace {

constexpr std::string_view kPostLogTarget = "orvix_engine::tasks";
// Starts with the space after the count, so a match begins exactly where the digits end;
// rewrite_diarize_message walks back from there.
constexpr std::string_view kSpeakerCountMark = " speaker(s) \u00B7";

using Frames = std::vector<std::pair<std::int64_t, std::string>>;

// Runs a step whose loss must not stop the analysis. Whatever it throws ends here without a log
// line, and the rest of that body is skipped.
template <typename F>
void ignore_failure(F&& body) {
  try {
    body();
  } catch (...) {
  }
}

// Step 1: the keyframes of a video whose runner left them to the post stages,
// replaced all or nothing.
void keyframes_step(db::Connection& conn, const std::string& data_dir, PostWork& work, StageSteps steps) {
  // Copied out of the row, so the cached statement is finished with before the long decode and the
  // writes below.
  std::string path;
  std::optional<std::int64_t> duration;
  try {
    auto stmt = conn.cached("SELECT path, duration_ms FROM assets WHERE id = ?1");
    stmt->bind(1, work.asset_id);
    // With no asset row, or an unreadable one, the step ends early and `work` keeps the keyframes
    // it came with.
    if (!stmt->step()) return;
    path = stmt->column_text(0);
    if (!stmt->is_null(1)) duration = stmt->column_int64(1);
  } catch (const Error&) {
    return;
  }
  auto stage = keyframe_stage(data_dir, path, work.asset_id, duration, std::move(steps));
  // Kept in `work` for camera_step, which then has no need of its own pass to collect them.
  work.frame_stats = std::move(stage.frame_stats);
  {
    // The delete and the inserts stand or fall together: an insert that throws skips the release,
    // and the old keyframes stay.
    db::Savepoint replace(conn);
    conn.execute("DELETE FROM keyframes WHERE asset_id = ?1", work.asset_id);
    for (const auto& k : stage.keyframes) insert_keyframe(conn, work.asset_id, k);
    replace.release();
  }
  // Follows the inserts because the loop moves each frame path out of the stage's result. The list
  // in `work` changes only once the rows are in place.
  work.keyframes.clear();
  for (auto& k : stage.keyframes) work.keyframes.emplace_back(k.time_ms, std::move(k.frame_path));
}

struct SpokenRow {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> speaker_id;
};

// Reads the rows in time order. Their positions matter afterwards: row i becomes turn i for the
// diarizer, and label i is written back to row i.
std::vector<SpokenRow> spoken_rows(db::Connection& conn, std::string_view asset_id) {
  auto stmt = conn.cached(
      "SELECT id, start_ms, end_ms, speaker_id FROM segments WHERE asset_id = ?1 AND kind IN ('utterance', "
      "'speech') ORDER BY start_ms, end_ms");
  stmt->bind(1, asset_id);
  std::vector<SpokenRow> rows;
  while (stmt->step()) {
    rows.push_back({stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2), stmt->column_optional_text(3)});
  }
  return rows;
}

// A failed read counts as no audio path, so diarization is still attempted without one.
std::optional<std::string> stored_audio_path(db::Connection& conn, std::string_view asset_id) {
  try {
    return conn.query_text("SELECT derived_audio_path FROM assets WHERE id = ?1", asset_id);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Steps 3.6 and 3.7: the new speaker ids and labels in one savepoint; gives
// the speaker map.
std::map<std::string, std::string> store_speakers(db::Connection& conn, std::string_view asset_id,
                                                  const std::vector<SpokenRow>& rows,
                                                  const diarize::DiarizeResult& result, bool dual) {
  std::map<std::string, std::string> speakers;
  db::Savepoint write(conn);
  // Stops at the shorter list: with five rows and three labels, the last two rows keep the speaker
  // they had.
  for (std::size_t i = 0; i < rows.size() && i < result.labels.size(); ++i) {
    const auto& id = result.labels[i];
    conn.execute("UPDATE segments SET speaker_id = ?1 WHERE id = ?2", id, rows[i].id);
    // The first row of a speaker settles its label. For the ids a, b, a the third row gets its id
    // stored but cannot rename a.
    if (speakers.contains(id)) continue;
    std::string label;
    if (dual) {
      // In a dual-track recording the label comes from the id alone, and labels suggested by the
      // diarizer are not used.
      label = other_speaker_label(id);
    } else if (result.speaker_labels && i < result.speaker_labels->size() &&
               !util::trim((*result.speaker_labels)[i]).empty()) {
      // Suggested labels run parallel to the rows, so index i fits both. A missing or blank one
      // falls through to the display label made from the id.
      label = (*result.speaker_labels)[i];
    } else {
      label = db::speaker_display_label(id);
    }
    speakers.emplace(id, std::move(label));
  }
  // The local speaker's rows were taken out before diarization, so no label names it. It is added
  // here to be among the ids given to the prune and to be upserted with the others.
  if (dual) speakers[std::string(kLocalSpeakerId)] = std::string(kLocalSpeakerLabel);
  // When no row received a label there is nothing to replace the stored speakers with, so they are
  // left alone.
  if (!speakers.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : speakers) ids.push_back(id);
    db::prune_asset_speakers(conn, asset_id, ids);
    for (const auto& [id, label] : speakers) db::upsert_asset_speaker(conn, asset_id, id, label);
  }
  write.release();
  return speakers;
}

// Step 3: speakers of the stored transcript; rewrites the message copy.
void diarize_step(db::Connection& conn, const std::string& data_dir, const PostWork& work, std::string& message,
                  const Services& services) {
  auto audio = stored_audio_path(conn, work.asset_id);
  std::vector<SpokenRow> rows;
  try {
    rows = spoken_rows(conn, work.asset_id);
  } catch (...) {
    // Without the rows there is nothing to diarize; the stage is given up, and the message still
    // says "diarize=pending".
    log::warn(kPostLogTarget, "diarize (post stage): {}", current_error().chained());
    return;
  }
  // One row already assigned to the local speaker marks the whole asset as dual track. A row
  // without a speaker never matches.
  const bool dual = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.speaker_id == kLocalSpeakerId; });
  if (dual) {
    auto remote = others_track_path(data_dir, work.asset_id);
    std::error_code ec;
    // If the other side's track exists it replaces the stored audio, or leaves none when its path
    // is not valid UTF-8. If it does not exist, the stored audio is still used.
    if (std::filesystem::exists(remote, ec)) audio = util::is_valid_utf8(remote) ? std::optional(remote) : std::nullopt;
    // Rows of the local speaker are already attributed, so only the other side's turns go to the
    // diarizer.
    std::erase_if(rows, [](const auto& r) { return r.speaker_id == kLocalSpeakerId; });
  }
  if (rows.empty()) return;

  std::vector<diarize::Turn> turns;
  for (const auto& r : rows) turns.emplace_back(r.start_ms, r.end_ms);
  diarize::DiarizeResult result;
  {
    // The permit lives only in this block, so it is given back before the database work that
    // follows.
    auto permit = providers::heavy_gate::acquire("diarize");
    result = services.diarize(turns, audio, data_dir);
  }
  std::map<std::string, std::string> speakers;
  try {
    speakers = store_speakers(conn, work.asset_id, rows, result, dual);
  } catch (...) {
    log::warn(kPostLogTarget, "diarize (post stage): {}", current_error().chained());
    return;
  }
  // Both calls come after the savepoint is released, so they see the new speaker ids. Each is
  // ignored separately: a failure in the first does not skip the second.
  ignore_failure([&] { people::sync_speaker_people(conn, work.asset_id, "speaker"); });
  ignore_failure([&] { memory::rebuild_asset(conn, work.asset_id); });

  const auto engine = result.engine.value_or("none");
  // The message names at least one speaker even if no label was stored. In a dual-track asset the
  // local speaker is counted too, so two remote voices give 3.
  const auto count = std::max<std::size_t>(speakers.size(), 1);
  log::info(kPostLogTarget, "diarize (post stage) for {} engine={} speakers={}", work.asset_id, engine, count);
  message = rewrite_diarize_message(std::move(message), engine, count);
}

// Step 4: screen text of the keyframes.
void ocr_step(db::Connection& conn, const PostWork& work, StageSteps steps) {
  // Declared outside the block so that the lines outlive the permit, which covers recognition but
  // not the inserts.
  std::vector<SegmentWrite> lines;
  {
    auto permit = providers::heavy_gate::acquire("ocr");
    lines = ocr_keyframes(work.keyframes, ocr::FrameArea::caption_band,
                          [&](std::size_t done, std::size_t total) { steps(done, total, "keyframes"); });
  }
  for (const auto& line : lines) {
    std::optional<std::string> speaker;
    // Only a spoken kind gets a default speaker; an "ocr" line is stored with none.
    if (is_spoken_kind(line.kind)) speaker = "spk-1";
    db::insert_segment(conn, util::uuid_v4(), work.asset_id, line.start_ms, line.end_ms, line.kind, line.text,
                       speaker);
  }
  if (!lines.empty()) {
    log::info(kPostLogTarget, "ocr (post stage) for {} lines={}", work.asset_id, lines.size());
    ignore_failure([&] { memory::rebuild_asset(conn, work.asset_id); });
  }
}

// Step 6: camera facets of a video.
void camera_step(db::Connection& conn, PostWork& work, const ProgressReporter& report) {
  std::string path;
  std::string kind;
  try {
    auto stmt = conn.cached("SELECT path, kind FROM assets WHERE id = ?1");
    stmt->bind(1, work.asset_id);
    if (!stmt->step()) return;
    path = stmt->column_text(0);
    kind = stmt->column_text(1);
  } catch (const Error&) {
    return;
  }
  if (kind != "video") return;
  report("shots: camera tags", 0.852);
  // Moves the statistics out and leaves the optional empty; a plain move would leave it engaged
  // with a moved-from list.
  auto stats = std::exchange(work.frame_stats, std::nullopt);
  try {
    camera::tag_asset(conn, work.asset_id, path, std::move(stats));
  } catch (...) {
    log::warn(kPostLogTarget, "camera tags: {}", current_error().chained());
  }
}

void describe_step(db::Connection& conn, const std::string& data_dir, const PostWork& work,
                   const ProgressReporter& report) {
  report("vlm: describing scenes", 0.855);
  try {
    auto count = vlm::describe_keyframes(conn, data_dir, work.asset_id);
    if (count > 0) log::info(kPostLogTarget, "vlm: {} scene description(s) for {}", count, work.asset_id);
  } catch (...) {
    log::warn(kPostLogTarget, "vlm: {}", current_error().chained());
  }
}

void embeddings_step(db::Connection& conn, const std::string& data_dir, const PostWork& work, const Frames& view,
                     const ProgressReporter& report) {
  report("embeddings", 0.86);
  // Queueing and processing share one body: if queueing throws, processing is skipped, but the
  // keyframe embeddings below still run.
  ignore_failure([&] {
    vector::enqueue_asset(conn, data_dir, work.asset_id);
    (void)vector::process_pending(conn, data_dir, 200, std::nullopt);
  });
  // Taken only after the text embeddings and held until the function returns.
  auto permit = providers::heavy_gate::acquire("siglip");
  ignore_failure([&] { vector::embed_keyframes(conn, data_dir, work.asset_id, view); });
}

// The asset's status is written on both paths, so a failed task still leaves its asset at the
// stage it reached.
void finish_task(db::Connection& conn, const PostWork& work, const std::string& message, bool failed) {
  conn.execute("UPDATE assets SET status = ?1, updated_at = datetime('now') WHERE id = ?2", work.status,
               work.asset_id);
  if (failed) {
    // Uses the message as persisted, not the copy that diarization may have rewritten.
    fail_task(conn, work.task_id, work.message);
    return;
  }
  // Ends the stage still open, so the last stage gets its timing row too.
  record_stage(conn, work.task_id, std::nullopt);
  conn.execute(
      "UPDATE tasks SET status = 'completed', progress = ?1, message = ?2, updated_at = datetime('now') WHERE id = ?3",
      1.0, message, work.task_id);
  emit_task_progress(conn, work.task_id, message, "completed", 1.0);
}

}  // namespace

std::string rewrite_diarize_message(std::string message, std::string_view engine, std::size_t speakers) {
  constexpr std::string_view pending = "diarize=pending";
  const std::string named = "diarize=" + std::string(engine);
  // The search resumes behind the inserted text. An engine whose name begins with "pending" would
  // otherwise be found again and again.
  for (auto at = message.find(pending); at != std::string::npos; at = message.find(pending, at + named.size())) {
    message.replace(at, pending.size(), named);
  }
  auto mark = message.find(kSpeakerCountMark);
  if (mark == std::string::npos) return message;
  // Walks back over the whole number: in "12 speaker(s) ·" the mark is at 2 and digits reaches 0,
  // so both characters are replaced. With no digits before the mark, the count is inserted there.
  auto digits = mark;
  while (digits > 0 && message[digits - 1] >= '0' && message[digits - 1] <= '9') --digits;
  message.replace(digits, mark - digits, std::to_string(speakers));
  return message;
}

void run_post_stages(db::Connection& conn, const std::string& data_dir, PostWork& work,
                     const ProgressReporter& report, const Services& services) {
  job_opts::AssetScope scope(work.asset_id);
  if (work.keyframes_in_post) {
    report("keyframes", 0.85);
    keyframes_step(conn, data_dir, work, StageSteps(report, "keyframes", 0.85));
  }
  // Must be copied after the keyframes step, which replaces the list; faces and embeddings work
  // from this copy.
  const Frames view = work.keyframes;
  std::string message = work.message;

  if (work.diarize_in_post) {
    report("diarize", 0.85);
    diarize_step(conn, data_dir, work, message, services);
  }
  if (work.ocr_in_post) {
    report("ocr", 0.85);
    ocr_step(conn, work, StageSteps(report, "ocr", 0.85));
  }
  report("faces", 0.85);
  ignore_failure([&] { people::detect_faces_for_asset(conn, work.asset_id, view); });
  camera_step(conn, work, report);
  describe_step(conn, data_dir, work, report);
  embeddings_step(conn, data_dir, work, view, report);
  ignore_failure([&] { db::mark_ready(conn, work.asset_id, db::Readiness::visual); });

  // Both signs are needed: a message with "asr failed" under another status still completes. A
  // failed task skips the deep stage but has been through all the stages above.
  const bool failed = work.status == "vad_ready" && work.message.find("asr failed") != std::string::npos;
  if (!failed) {
    if (deep::should_defer()) {
      // A deferred asset is not marked deep-ready here; the flag records that deep work is
      // waiting, and the task completes without it.
      deep::forget_attempt(work.asset_id);
      runtime::worker::DEEP_BACKFILL_PENDING.store(true, std::memory_order_release);
    } else {
      auto deep_report = deep::run_asset(conn, data_dir, work.asset_id, report);
      log::info(kPostLogTarget, "deep stage {}: {}", work.asset_id, deep_report.dump());
      ignore_failure([&] { db::mark_ready(conn, work.asset_id, db::Readiness::deep); });
    }
  }
  finish_task(conn, work, message, failed);
}

}  // namespace orvix::tasks
