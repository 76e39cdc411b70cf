// Clip export: time ranges of an asset's own media file cut out and joined,
// in time order, into one new H.264/AAC file by a single ffmpeg run. The
// request answers at once with a job id; a watcher thread per export follows
// ffmpeg's progress and records the outcome in a process-wide job table,
// which clients poll.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"
#include "rpc/clip_params.hpp"

namespace orvix::clip_export {

// One entry of the job table; jobs stay there until the engine exits.
struct Job {
  std::string out;    // the output path as the client gave it
  std::string state;  // "running", "done" or "error"
  double progress = 0.0;
  std::optional<std::string> error;
};

// The ranges to cut: starts clamped to 0 and, when the duration is known,
// ends to the duration; empty ranges dropped; sorted by start, then end;
// overlapping and touching ranges joined.
std::vector<rpc::ClipRange> merge_ranges(std::vector<rpc::ClipRange> ranges, std::optional<std::int64_t> duration_ms);

struct Streams {
  bool video = false;  // a video stream that is not an attached picture
  bool audio = false;
};
// The kinds of stream in stored ffprobe JSON; no (readable) "streams" array,
// or an empty one, counts as audio only.
Streams streams_of(const std::optional<std::string>& probe_json);

struct Plan {
  std::vector<rpc::ClipRange> ranges;  // merged, at least one
  Streams streams;
  bool hdr = false;
  std::optional<std::uint32_t> height;  // even
  bool libx264 = true;
  std::string muxer;  // ffmpeg's "-f"; none leaves the choice to the output's name
};
// "-filter_complex"'s graph: the trims of each range, their concat and, with
// video, the tone-map and scale part that makes [vo].
std::string filter_graph(const Plan& plan);
// ffmpeg's arguments after the media layer's own ("-nostdin"); both paths
// are passed as "file:" paths, the output after the plan's muxer.
std::vector<std::string> ffmpeg_args(const std::string& source, const std::string& output, const Plan& plan);

// Starts an export and answers {"jobId", "out", "durationMs"}; a source with
// no video or sound track (a document) and a picture are refused. ffmpeg
// writes a new file the engine made beside the destination and holds, put in
// its place when ffmpeg has succeeded (util::NewFile, noted under `data_dir`
// while unfinished).
nlohmann::json start(const rpc::ClipSource& source, const rpc::Destination& out,
                     const std::vector<rpc::ClipRange>& requested, std::optional<std::uint64_t> height,
                     const std::string& data_dir);
// {"state", "progress", "error", "out"}, or {"state": "unknown"} alone.
nlohmann::json status(std::string_view job_id);

void set_progress(std::string_view job_id, double fraction);

// Tests only: the next watcher threads fail to start, as when the system
// refuses a new thread.
void fail_watcher_start_for_tests(bool fail);

nlohmann::json handle_export_clips(rpc::Call& call);  // "asset.exportClips"
nlohmann::json handle_status(rpc::Call& call);        // "asset.exportStatus"

}  // namespace orvix::clip_export
