/*
 * Writes the outcome of a pipeline run to the database and returns the reply, plus the follow-up
 * work when the run finished. A failed run marks its asset and task as failed, unless the source
 * file has vanished, which counts as missing and cancelled. A finished run stores the probe
 * result, replaces the asset's rows, refreshes what is built from them and sets the final status
 * after that. The outcome is emptied into the follow-up work at the very end, so whatever reads
 * its message or pictures must come earlier.
 */
#include "tasks/persist.hpp"

#include <sys/stat.h>

#include <map>
#include <set>

#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "db/tasks_queries.hpp"
#include "memory.hpp"
#include "people.hpp"
#include "tasks.hpp"
#include "tasks/keyframes.hpp"
#include "util.hpp"

namespace orvix::tasks {
namespace {

using json = nlohmann::json;

constexpr std::string_view kDefaultSpeaker = "spk-1";

// stat follows symbolic links, so a link whose target was removed counts as gone.
bool file_is_gone(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0;
}

PersistResult persist_failed(db::Connection& conn, const PipelineFailed& f) {
  if (f.asset_id) {
    std::optional<std::string> path;
    try {
      path = conn.query_text("SELECT path FROM assets WHERE id = ?1", *f.asset_id);
    } catch (const Error&) {
      // A failed lookup is treated like an unknown path, so the failure itself still gets recorded
      // below.
      path.reset();
    }
    if (path && file_is_gone(*path)) {
      // This path never reaches fail_task, so the stage and the progress event are handled here.
      record_stage(conn, f.task_id, std::nullopt);
      db::mark_asset_missing(conn, f.task_id, *f.asset_id);
      emit_task_progress(conn, f.task_id, db::kMissingSourceMessage, "cancelled", 0.0);
      return {json{{"taskId", f.task_id}, {"missing", true}}, std::nullopt};
    }
    conn.execute("UPDATE assets SET status = 'failed', updated_at = datetime('now') WHERE id = ?1", *f.asset_id);
  }
  fail_task(conn, f.task_id, f.message);
  return {json{{"taskId", f.task_id}, {"failed", true}}, std::nullopt};
}

// Segments, keyframes and speakers of the asset, replaced in one savepoint.
void replace_rows(db::Connection& conn, const PipelineDone& d) {
  db::Savepoint replace(conn);
  // Old rows go first, so running a task again does not double them.
  conn.execute("DELETE FROM segments WHERE asset_id = ?1", d.asset_id);
  conn.execute("DELETE FROM keyframes WHERE asset_id = ?1", d.asset_id);

  std::set<std::string> speakers;
  std::map<std::string, std::string> labels;
  for (const auto& s : d.segments) {
    std::optional<std::string> speaker = s.speaker_id;
    // Spoken rows without a speaker go to the default one; other kinds stay without a speaker.
    if (!speaker && is_spoken_kind(s.kind)) speaker = std::string(kDefaultSpeaker);
    if (speaker) {
      speakers.insert(*speaker);
      if (s.speaker_label) {
        auto label = util::trim(*s.speaker_label);
        // The first label that is not blank wins for each speaker; later ones are ignored.
        if (!label.empty() && !labels.contains(*speaker)) labels.emplace(*speaker, std::string(label));
      }
    }
    db::insert_segment(conn, util::uuid_v4(), d.asset_id, s.start_ms, s.end_ms, s.kind, s.text, speaker);
  }
  for (const auto& k : d.keyframes) insert_keyframe(conn, d.asset_id, k);
  db::prune_asset_speakers(conn, d.asset_id, std::vector<std::string>(speakers.begin(), speakers.end()));
  for (const auto& id : speakers) {
    auto label = labels.contains(id) ? labels.at(id) : db::speaker_display_label(id);
    db::upsert_asset_speaker(conn, d.asset_id, id, label);
  }
  // Reached only when every statement above succeeded; an exception leaves the function before the
  // release.
  replace.release();
}

// Moves the picture paths, message and frame statistics out of the outcome, so they must not be
// read from it afterwards.
PostWork post_work_of(PipelineDone& d) {
  PostWork work;
  work.task_id = d.task_id;
  work.asset_id = d.asset_id;
  for (auto& k : d.keyframes) work.keyframes.emplace_back(k.time_ms, std::move(k.frame_path));
  work.status = d.status;
  work.message = std::move(d.message);
  work.frame_stats = std::move(d.frame_stats);
  work.ocr_in_post = d.ocr_in_post;
  work.diarize_in_post = d.diarize_in_post;
  work.keyframes_in_post = d.keyframes_in_post;
  return work;
}

PersistResult persist_done(db::Connection& conn, PipelineDone& d) {
  // The probe's status is provisional: it is replaced further down, or stays when speech
  // recognition failed.
  conn.execute(
      "UPDATE assets SET duration_ms = ?1, probe_json = ?2, status = ?3, updated_at = datetime('now') WHERE id = ?4",
      d.duration_ms, d.probe_json, d.probe_status, d.asset_id);
  if (d.derived_audio_path) {
    conn.execute("UPDATE assets SET derived_audio_path = ?1, updated_at = datetime('now') WHERE id = ?2",
                 *d.derived_audio_path, d.asset_id);
  }
  replace_rows(conn, d);
  // An error here is swallowed, so the rows already stored stay and the remaining steps still run.
  try {
    people::sync_speaker_people(conn, d.asset_id, "speaker");
  } catch (...) {
  }
  try {
    memory::rebuild_asset(conn, d.asset_id);
  } catch (...) {
  }
  for (auto step : d.steps) write_graph_meta(conn, d.task_id, step);

  // Both signs are needed: status 'vad_ready' and the marker in the message, which retry_task also
  // relies on. Such an asset keeps the probe's status and is not marked searchable.
  const bool asr_failed = d.status == "vad_ready" && d.message.find("asr failed") != std::string::npos;
  if (!asr_failed) {
    conn.execute("UPDATE assets SET status = ?1, updated_at = datetime('now') WHERE id = ?2", d.status, d.asset_id);
    db::mark_ready(conn, d.asset_id, db::Readiness::searchable);
  }
  json reply{{"taskId", d.task_id}, {"assetId", d.asset_id}, {"status", d.status}};
  return {std::move(reply), post_work_of(d)};
}

}  // namespace

PersistResult persist_outcome(db::Connection& conn, PipelineOutcome outcome) {
  if (auto* f = std::get_if<PipelineFailed>(&outcome)) return persist_failed(conn, *f);
  return persist_done(conn, std::get<PipelineDone>(outcome));
}

}  // namespace orvix::tasks
