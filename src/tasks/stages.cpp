/*
 * Takes one claimed task from the probe to its finished rows. run_stages and run_stages_inline
 * differ in how progress reaches the database; both go through run_stages_with, which turns an
 * escaping exception into a PipelineFailed. run_all probes the file, then sends a picture or a
 * silent video to its own branch and the rest down the audio path, with Probed carrying the shared
 * state. A failed probe, audio extraction or voice detection fails the task, while a failed
 * thumbnail or speech recognition still gives a PipelineDone. The branches hold a heavy_gate
 * permit while they read text or recognise speech.
 */
#include "tasks/stages.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "config.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "job_opts.hpp"
#include "log.hpp"
#include "ocr.hpp"
#include "ocr_ort.hpp"
#include "providers/heavy_gate.hpp"
#include "punct.hpp"
#include "tasks/dual_channel.hpp"
#include "tasks/keyframes.hpp"
#include "tasks/speakers.hpp"
#include "tasks/utterances.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vad.hpp"

namespace orvix::tasks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::tasks";
// Used both to recognise the error, by exact comparison in is_unsupported_language, and as message
// text. Whoever raises the error must use the same words.
constexpr std::string_view kUnsupportedLanguage = "speech language not supported";
// A grabbed frame: at most 1280 pixels wide, JPEG quality 3.
constexpr const char* kGrabFilter = "scale='min(1280,iw)':-2";
constexpr int kGrabQuality = 3;

// What every branch shares once the file is probed.
struct Probed {
  // These four are references, so a Probed must not outlive the arguments of run_all, where it is
  // a local.
  const ClaimedTask& task;
  const std::string& data_dir;
  const ProgressReporter& report;
  const Services& services;
  media::ProbeResult probe;
  bool is_video = false;
  // When true, the keyframes were not taken here: the list below stays empty and the result asks
  // the post stages for them.
  bool keyframes_in_post = false;
  std::vector<KeyframeWrite> keyframes;
  std::optional<FrameStatsList> frame_stats;
};

// Fills only what the branches have in common; status, message, steps and rows are left to the
// caller. The probe JSON is copied, not moved, because audio_path still reads it afterwards.
PipelineDone done_base(const Probed& p) {
  PipelineDone done;
  done.duration_ms = p.probe.duration_ms;
  done.task_id = p.task.task_id;
  done.asset_id = p.task.asset_id;
  done.probe_json = p.probe.json;
  done.probe_status = "probed";
  return done;
}

PipelineFailed failed(const ClaimedTask& task, std::string message) {
  return PipelineFailed{task.task_id, std::move(message), task.asset_id};
}

std::size_t count_ocr(const std::vector<SegmentWrite>& rows) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.kind == "ocr"; }));
}

std::vector<ocr::Frame> frames_of(const std::vector<KeyframeWrite>& keyframes) {
  std::vector<ocr::Frame> frames;
  frames.reserve(keyframes.size());
  for (const auto& k : keyframes) frames.emplace_back(k.time_ms, k.frame_path);
  return frames;
}

// Takes the drafts by value so that their texts can be moved into the rows.
std::vector<SegmentWrite> ocr_rows(std::vector<ocr::OcrSegmentDraft> drafts) {
  std::vector<SegmentWrite> rows;
  for (auto& draft : drafts) {
    rows.push_back(SegmentWrite{std::move(draft.text), std::nullopt, std::nullopt, "ocr", draft.start_ms,
                                draft.end_ms});
  }
  return rows;
}

std::vector<SegmentWrite> read_screen_text(const std::vector<KeyframeWrite>& keyframes, ocr::FrameArea area,
                                           StageSteps steps = {}) {
  // The permit is a local, so it is held until the function returns and covers the whole reading.
  auto permit = providers::heavy_gate::acquire("ocr");
  return ocr_frame(keyframes, area, [&](std::size_t done, std::size_t total) { steps(done, total, "keyframes"); });
}

// The probe names exactly one video stream.
bool single_video_stream(std::string_view probe_json) {
  // Parsing without exceptions makes bad JSON a plain false, which sends the caller to the
  // separate thumbnail and frame steps.
  auto probe = json::parse(probe_json, nullptr, false);
  if (probe.is_discarded() || !probe.is_object()) return false;
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return false;
  // The json default lets a stream whose codec_type is missing or not a string compare unequal
  // instead of throwing. One video and one audio stream give 1 and pass; two video streams give 2
  // and do not.
  return std::count_if(streams->begin(), streams->end(), [](const json& s) {
           return s.is_object() && s.value("codec_type", json()) == "video";
         }) == 1;
}

// Tries the cheap way first, thumbnail and frame from one call, and falls back to making each on
// its own. A picture that yields no frame still completes, with an empty keyframe list and no
// text.
PipelineOutcome picture_branch(Probed& p) {
  const auto output = util::join_path(env_paths::keyframes_dir(p.data_dir, p.task.asset_id), "kf_0001.jpg");
  const auto thumb = env_paths::thumb_path(p.data_dir, p.task.asset_id);
  p.report("thumbnail", 0.22);
  std::optional<media::KeyframeSample> picture = picture_stills(p.task.path, p.probe.json, thumb, output);
  if (!picture) {
    try {
      media::make_thumbnail(p.task.path, thumb, p.task.kind, p.probe.duration_ms);
    } catch (...) {
      // A missing thumbnail is only logged, because the picture can still be read without it.
      log::warn(kTarget, "thumbnail skipped for {}: {}", p.task.asset_id, current_error().chained());
    }
  }
  p.report("thumbnail done", 0.32);

  p.report("keyframes", 0.34);
  // The original is tried before the thumbnail. The break at the top ends the loop as soon as a
  // frame exists, including one that picture_stills already made.
  for (const auto& source : {p.task.path, thumb}) {
    if (picture) break;
    try {
      picture = grab_frame(source, output);
    } catch (...) {
      log::debug(kTarget, "picture grab from {} failed: {}", source, current_error().chained());
    }
  }
  std::vector<KeyframeWrite> keyframes;
  // The path is made valid UTF-8 before it goes into the row, and the zeros place the picture at
  // time 0.
  if (picture) keyframes.push_back(KeyframeWrite{util::lossy_utf8(picture->path), 0, 0});

  p.report("ocr", 0.72);
  // The frame is the whole picture, whose text may be anywhere in it.
  ocr::FramesRead read;
  {
    // The inner block gives the permit back before the result is put together.
    auto permit = providers::heavy_gate::acquire("ocr");
    read = ocr::read_frames(frames_of(keyframes), ocr::FrameArea::whole);
  }
  auto lines = ocr_rows(std::move(read.drafts));
  p.report("ocr done", 0.82);

  auto done = done_base(p);
  const auto k = keyframes.size();
  const auto n = lines.size();
  if (n > 0) {
    done.status = "ocr_ready";
    done.message = fmt::format("image probed — {} kf, {} ocr line(s)", k, n);
  } else {
    // With no lines, the message separates three cases: the models are not available, the reading
    // failed, or it found nothing. Availability is tested first, so a failure is named only when
    // the models were there.
    done.status = "probed";
    // A reading that failed is not "no text": the picture is read again once
    // the models can read it.
    if (!ocr_ort::available()) done.message = fmt::format("image probed — {} keyframe(s)", k);
    else if (read.failure) done.message = fmt::format("image probed — {} keyframe(s), text not read: {}", k, *read.failure);
    else done.message = fmt::format("image probed — {} keyframe(s), no text", k);
  }
  done.segments = std::move(lines);
  done.keyframes = std::move(keyframes);
  done.steps = {step::probe, step::keyframes, step::ocr, step::done};
  return done;
}

PipelineOutcome video_only_branch(Probed& p) {
  p.report("video-only (no audio)", 0.38);
  p.report("ocr", 0.78);
  // Here only the caption band is read, unlike a picture. The keyframes are already in place,
  // since run_all defers them only for a video with audio.
  auto lines = read_screen_text(p.keyframes, ocr::FrameArea::caption_band, StageSteps(p.report, "ocr", 0.78));
  // Both counts are taken before the lists are moved into the result below.
  const auto k = p.keyframes.size();
  const auto n = count_ocr(lines);

  auto done = done_base(p);
  if (n > 0) {
    done.status = "ocr_ready";
    done.message = fmt::format("video-only — {} keyframe(s), {} ocr line(s)", k, n);
  } else {
    done.status = "indexed";
    done.message = fmt::format("video-only — {} keyframe(s)", k);
  }
  p.report("finalize", 0.85);
  done.segments = std::move(lines);
  done.keyframes = std::move(p.keyframes);
  done.frame_stats = std::move(p.frame_stats);
  done.steps = {step::probe, step::keyframes, step::video_only, step::ocr, step::done};
  return done;
}

// Diarization waits for the post stages unless ORVIX_DIARIZE_DEFER is exactly
// "false", "off" or "0", the job wants speakers, and some row needs one.
bool diarize_later(const std::vector<SegmentWrite>& rows, bool dual) {
  auto setting = config::setting_or_env("ORVIX_DIARIZE_DEFER");
  if (setting == "false" || setting == "off" || setting == "0") return false;
  if (!job_opts::current().speakers) return false;
  // In a dual-track recording the local voice already has its speaker. If all spoken rows are
  // local this is false, and the inline path then finds nothing to diarize and reports "none".
  return std::any_of(rows.begin(), rows.end(), [&](const SegmentWrite& r) {
    return is_spoken_kind(r.kind) && (!dual || r.speaker_id != kLocalSpeakerId);
  });
}

// Counts distinct ids and never gives less than 1. Rows with ids a, a and b give 2; rows without
// ids, as when diarization is still pending, give 1.
std::size_t speaker_count(const std::vector<SegmentWrite>& rows) {
  std::set<std::string> ids;
  for (const auto& r : rows) {
    if (r.speaker_id) ids.insert(*r.speaker_id);
  }
  return std::max<std::size_t>(ids.size(), 1);
}

// A video lists the keyframes step even when the keyframes themselves are left to the post stages.
std::vector<std::string_view> audio_steps(bool is_video, std::initializer_list<std::string_view> rest) {
  std::vector<std::string_view> steps{step::probe};
  if (is_video) steps.push_back(step::keyframes);
  steps.insert(steps.end(), rest);
  return steps;
}

// Steps 8.1 to 8.5: the transcript becomes the asset's rows.
void take_transcript(Probed& p, PipelineDone& done, TranscriptResult transcript, bool dual, const std::string& wav) {
  // Replaces the "speech" rows that audio_path made from the voice regions. Only the segments are
  // moved out, so the engine, character count and note can still be read below.
  done.segments = std::move(transcript.segments);
  // A dual transcript brings its own punctuation result. A single one is punctuated here, before
  // any speakers are assigned.
  std::optional<std::string> punctuation =
      dual ? transcript.punctuation : punct::punctuate(p.data_dir, done.segments);

  std::string diarize_label;
  if (diarize_later(done.segments, dual)) {
    done.diarize_in_post = true;
    diarize_label = "pending";
  } else {
    // The dual form listens to the others' track alone, so that the local voice cannot be taken
    // for one of the remote speakers.
    auto method = dual ? assign_remote_speakers(done.segments, others_track_path(p.data_dir, p.task.asset_id),
                                                p.data_dir, p.services)
                       : assign_speakers(done.segments, wav, p.data_dir, p.services);
    diarize_label = method.value_or("none");
  }
  done.status = "transcribed";
  // With engine "x", punctuation "y", 120 characters, no speaker ids yet and diarization deferred,
  // this reads "x+y — 120 chars · 1 speaker(s) · diarize=pending", followed by the note.
  done.message = fmt::format("{}{} — {} chars · {} speaker(s) · diarize={}{}", transcript.engine,
                             punctuation ? "+" + *punctuation : std::string(), transcript.chars,
                             speaker_count(done.segments), diarize_label, transcript.note);
  done.steps = audio_steps(p.is_video, {step::extract_audio, step::vad, step::asr, step::diarize, step::align,
                                        step::done});
}

bool is_unsupported_language(const Error& error) {
  // Searches the whole chain, so the error is still recognised after callers have wrapped it. Each
  // entry must equal the text in full, not merely contain it.
  return std::find(error.chain().begin(), error.chain().end(), kUnsupportedLanguage) != error.chain().end();
}

// Builds a complete voice-detection result first and lets recognition improve on it. That way a
// recogniser that is not ready, hears nothing or fails still leaves a usable PipelineDone.
PipelineOutcome audio_path(Probed& p) {
  const auto wav = env_paths::cache_wav_path(p.data_dir, p.task.asset_id);
  p.report("extract audio", 0.38);
  try {
    media::extract_audio_wav(p.task.path, wav, p.probe.duration_ms);
  } catch (...) {
    return failed(p.task, "extract_audio failed: " + media::explain_failure(current_error(), p.task.path));
  }

  p.report("vad", 0.48);
  std::vector<vad::SpeechSegment> regions;
  try {
    regions = vad::speech_segments(wav).segments;
  } catch (...) {
    return failed(p.task, std::string("vad failed: ") + current_error().what());
  }
  auto done = done_base(p);
  // These rows carry times but no text. They are what the asset keeps unless a transcript replaces
  // them.
  for (const auto& region : regions) {
    done.segments.push_back(SegmentWrite{std::nullopt, std::nullopt, std::nullopt, "speech", region.start_ms,
                                         region.end_ms});
  }
  const auto n = regions.size();
  p.report(fmt::format("vad: {} segments", n), 0.58);
  // The fallback outcome, set before recognition starts; take_transcript overwrites all three
  // values on success.
  done.status = "vad_ready";
  done.message = fmt::format("vad: {} segments — ASR skipped", n);
  done.steps = audio_steps(p.is_video, {step::extract_audio, step::vad, step::asr_skipped, step::done});

  p.report("asr", 0.62);
  {
    // The permit covers the rest of this block: track detection, recognition, punctuation and any
    // diarization done inline.
    auto permit = providers::heavy_gate::acquire("asr");
    // Only audio tasks are checked for two tracks; a video takes the single-track way.
    const bool dual = p.task.kind == "audio" && detect_dual_track(p.task.path, p.probe.json);
    try {
      // Stays empty in two cases, which the second readiness test below tells apart: the
      // recogniser is not ready, or it ran and returned nothing.
      std::optional<TranscriptResult> transcript;
      if (p.services.asr_ready(p.data_dir)) {
        if (dual) {
          transcript = transcribe_dual(p.data_dir, p.task.path, p.task.asset_id, p.probe.duration_ms, p.services);
        } else if (auto heard = p.services.transcribe(p.data_dir, wav)) {
          transcript = transcript_from_asr(*heard, p.probe.duration_ms);
        }
      }
      if (transcript) {
        take_transcript(p, done, std::move(*transcript), dual, wav);
      } else if (p.services.asr_ready(p.data_dir)) {
        // Reached when the recogniser is ready but gave no transcript. If it is not ready, the
        // message "ASR skipped" stands.
        done.message = fmt::format("vad: {} segments — no speech recognised", n);
      }
    } catch (...) {
      // A recognition error does not fail the task. An unsupported language changes only the
      // message, while other errors also record the asr and asr_failed steps and add a set-up
      // hint.
      auto error = current_error();
      if (is_unsupported_language(error)) {
        done.message = fmt::format("vad: {} segments — {}", n, kUnsupportedLanguage);
      } else {
        done.message = fmt::format("vad ok; asr failed: {}{}", error.what(), asr_failure_hint(p.data_dir));
        done.steps =
            audio_steps(p.is_video, {step::extract_audio, step::vad, step::asr, step::asr_failed, step::done});
      }
    }
  }

  // Reading screen text is requested only if there are keyframes now or there will be some later;
  // a plain audio file has neither.
  if (p.keyframes_in_post || !p.keyframes.empty()) {
    done.ocr_in_post = !env_paths::setting_is_off("ORVIX_OCR");
    // The new step goes just before the last one, so "done" stays at the end: "align, done"
    // becomes "align, ocr, done".
    if (done.ocr_in_post && !done.steps.empty() && done.steps.back() == step::done) {
      done.steps.insert(done.steps.end() - 1, step::ocr);
    }
  }
  p.report("finalize", 0.85);
  done.keyframes = std::move(p.keyframes);
  // A path that is not valid UTF-8 is left out of the result instead of being altered, since an
  // altered path would no longer name the file.
  if (util::is_valid_utf8(wav)) done.derived_audio_path = wav;
  done.frame_stats = std::move(p.frame_stats);
  done.keyframes_in_post = p.keyframes_in_post;
  return done;
}

PipelineOutcome run_all(const ClaimedTask& task, const std::string& data_dir, const ProgressReporter& report,
                        const Services& services) {
  report("probing", 0.08);
  // Filled by position, so the values must follow the order of the fields in Probed.
  Probed p{task, data_dir, report, services, {}, task.kind == "video", false, {}, std::nullopt};
  try {
    // Has to come first: the branch choice, the thumbnail time and the audio steps all use the
    // probe's streams or duration.
    p.probe = media::probe(task.path);
  } catch (...) {
    return failed(task, "probe failed: " + media::explain_failure(current_error(), task.path));
  }
  report("probe ok", 0.18);

  // Pictures leave before the shared thumbnail step, because their branch makes its own.
  if (task.kind == "image") return picture_branch(p);
  if (task.kind == "video") {
    report("thumbnail", 0.22);
    try {
      media::make_thumbnail(task.path, env_paths::thumb_path(data_dir, task.asset_id), task.kind,
                            p.probe.duration_ms);
    } catch (...) {
      log::warn(kTarget, "thumbnail skipped for {}: {}", task.asset_id, current_error().chained());
    }
    report("thumbnail done", 0.32);
  }

  // An audio task is taken to have sound without asking the probe; a video must show it.
  const bool has_audio = task.kind == "audio" || (p.is_video && probe_streams(p.probe.json));
  // Keyframes wait only when there is audio to handle first. A silent video takes them now,
  // because video_only_branch reads text from them straight away.
  p.keyframes_in_post = p.is_video && has_audio && !env_paths::setting_is_off("ORVIX_AUDIO_FIRST");
  if (p.is_video && !p.keyframes_in_post) {
    report("keyframes", 0.34);
    auto stage =
        keyframe_stage(data_dir, task.path, task.asset_id, p.probe.duration_ms, StageSteps(report, "keyframes", 0.34));
    p.keyframes = std::move(stage.keyframes);
    p.frame_stats = std::move(stage.frame_stats);
  }

  if (p.is_video && !has_audio) return video_only_branch(p);
  return audio_path(p);
}

}  // namespace

// The last catch for both entry points: callers get an outcome value and need not handle
// exceptions from the stages.
PipelineOutcome run_stages_with(const ClaimedTask& task, const std::string& data_dir, const ProgressReporter& report,
                                const Services& services) {
  try {
    return run_all(task, data_dir, report, services);
  } catch (...) {
    // Only an unusable asset id or a broken folder gets here.
    return failed(task, "analysis failed: " + current_error().chained());
  }
}

PipelineOutcome run_stages(const ClaimedTask& task, const std::string& data_dir, const WorkerContext& worker,
                           const Services& services) {
  ProgressReporter report = [&](std::string_view message, double fraction) {
    // The stop test sits outside the try on purpose. Inside it, the throw would be logged as a
    // failed report and the work would go on; here it can leave the stages and end in
    // run_stages_with.
    if (worker.stop_requested && worker.stop_requested()) throw Error("the engine is stopping");
    try {
      // The write lock is taken for one report and released at the end of the try, so other
      // writers can get in between reports.
      auto guard = worker.write->lock();
      set_progress(*guard, worker.task_id, message, fraction);
    } catch (...) {
      log::debug(kTarget, "progress report failed: {}", current_error().chained());
    }
  };
  return run_stages_with(task, data_dir, report, services);
}

// Writes progress straight to the caller's connection, with no lock and no stop test. As in
// run_stages, a failed progress write is logged and the analysis continues.
PipelineOutcome run_stages_inline(const ClaimedTask& task, const std::string& data_dir, db::Connection& conn,
                                  const Services& services) {
  ProgressReporter report = [&](std::string_view message, double fraction) {
    try {
      set_progress(conn, task.task_id, message, fraction);
    } catch (...) {
      log::debug(kTarget, "progress report failed: {}", current_error().chained());
    }
  };
  return run_stages_with(task, data_dir, report, services);
}

// Lets ffmpeg write a scaled JPEG, and copies the source unchanged if that does not work. It
// throws only when the folder cannot be made or the copy fails too, which picture_branch catches
// before trying its next source.
media::KeyframeSample grab_frame(const std::string& source, const std::string& output) {
  const auto parent = fs::path(output).parent_path();
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) throw Error("create folder " + parent.string() + ": " + ec.message());
  try {
    // The filter never enlarges: 4000x3000 becomes 1280x960, while a picture 800 wide keeps its
    // width. The -2 keeps the proportions and makes the height even.
    auto run = media::run_ffmpeg(media::ffmpeg_bin(),
                                 {"-y", "-v", "error", "-i", media::file_arg(source), "-frames:v", "1", "-vf",
                                  std::string(kGrabFilter), "-q:v", std::to_string(kGrabQuality),
                                  media::file_arg(output)},
                                 media::kFrameDeadline);
    // Success alone is not enough; the file must exist as well. Otherwise control falls through to
    // the copy.
    if (run.success() && env_paths::is_regular_file(output)) return media::KeyframeSample{output, 0, 0};
  } catch (const Error& e) {
    log::debug(kTarget, "frame grab of {}: {}", source, e.chained());
  }
  // Overwriting is needed because an earlier run or a failed grab may have left a file there. The
  // copy is neither scaled nor re-encoded.
  fs::copy_file(source, output, fs::copy_options::overwrite_existing, ec);
  // A copy keeps the source's mode; the data directory's files are the user's alone.
  if (!ec) fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write, ec);
  // One test serves both steps: permissions are changed only after a good copy, so the code holds
  // the first failure.
  if (ec) throw Error("copy " + source + " to " + output + ": " + ec.message());
  return media::KeyframeSample{output, 0, 0};
}

std::optional<media::KeyframeSample> picture_stills(const std::string& source, std::string_view probe_json,
                                                   const std::string& thumb, const std::string& frame) {
  // A file with several video streams, or with none, is left to the separate thumbnail and frame
  // steps.
  if (!single_video_stream(probe_json)) return std::nullopt;
  try {
    // Both images come from one call, which spares a second decoding of the source. A false result
    // and an exception end alike, in nullopt, and the caller falls back.
    if (media::extract_first_frame(source, {media::picture_thumbnail(thumb), {kGrabFilter, kGrabQuality, frame}})) {
      return media::KeyframeSample{frame, 0, 0};
    }
  } catch (...) {
    log::debug(kTarget, "thumbnail and keyframe of {}: {}", source, current_error().chained());
  }
  return std::nullopt;
}

std::vector<SegmentWrite> ocr_frame(const std::vector<KeyframeWrite>& keyframes, ocr::FrameArea area,
                                    const util::StepCount& on_frame) {
  return ocr_keyframes(frames_of(keyframes), area, on_frame);
}

std::vector<SegmentWrite> ocr_keyframes(const std::vector<std::pair<std::int64_t, std::string>>& frames,
                                        ocr::FrameArea area, const util::StepCount& on_frame) {
  // Takes no heavy_gate permit of its own; read_screen_text acquires one before it gets here.
  return ocr_rows(ocr::ocr_frames(frames, area, on_frame));
}

// The character count comes from the recogniser's text, not from the utterances built out of it.
// Punctuation is not set here, since take_transcript adds it for single-track transcripts.
TranscriptResult transcript_from_asr(const providers::AsrTranscript& transcript,
                                     std::optional<std::int64_t> duration_ms) {
  TranscriptResult result;
  result.segments = build_utterances(transcript, duration_ms);
  result.engine = transcript.engine;
  result.chars = util::char_count(transcript.text);
  return result;
}

std::string asr_failure_hint(const std::string& data_dir) {
  std::string hint = " — npm run setup:asr-prod";
  auto whisper = providers::asr_router::whisper_setup(data_dir);
  if (!whisper.ready) {
    // With no executable found and a model at /m/x, this adds " whisperReady=false bin=missing
    // model=/m/x". When Whisper is ready the part is left out.
    hint += fmt::format(" whisperReady=false bin={} model={}", whisper.executable.value_or("missing"),
                        whisper.model.value_or("missing"));
  }
  if (!providers::asr_router::sensevoice_setup(data_dir).ready) hint += " sensevoice=missing";
  return hint;
}

const Services& engine_services() {
  // Built once, on first use, and kept until the program ends, so the returned reference stays
  // valid as a default argument. The lambdas must follow the field order of Services: readiness,
  // transcription, diarization.
  static const Services services{
      [](const std::string& data_dir) { return asr_ready(data_dir); },
      [](const std::string& data_dir, const std::string& wav) {
        return providers::asr_router::transcribe(data_dir, wav, false);
      },
      [](const std::vector<diarize::Turn>& turns, const std::optional<std::string>& audio,
         const std::string& data_dir) { return diarize::diarize_asset(turns, audio, data_dir); }};
  return services;
}

}  // namespace orvix::tasks
