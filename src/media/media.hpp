// The media tool layer: finding ffmpeg and ffprobe, probing files, explaining
// failed reads, the encoder and filter facts of the local ffmpeg, and the
// ffmpeg runs that make speech audio, thumbnails and keyframe pictures.
//
// Every run goes through `run_ffmpeg` / `run_ffprobe`: the setting overrides
// reach the child's environment, standard input is /dev/null (and ffmpeg gets
// "-nostdin"), a watchdog deadline kills a stuck run, and media paths are
// handed over with `file_arg` so that no file name is ever read as an option
// or a protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "process.hpp"
#include "util/step_count.hpp"

namespace orvix::media {

// ---- tools and probes ----------------------------------------------------

struct ProbeResult {
  std::optional<std::int64_t> duration_ms;
  std::string json;  // ffprobe's whole answer ("format" and "streams")
};

// Resolved on every call: `ORVIX_FFMPEG` / `ORVIX_FFPROBE` when set (it must
// name an existing regular file, else "ORVIX_FFMPEG not a file: ..."), the
// first executable of that name on PATH only when unset.
std::string ffmpeg_bin();
std::string ffprobe_bin();

ProbeResult probe(const std::string& path);
// ffprobe's standard output for one entry of the first video stream ("-of"
// `output_format`); its exit status is not looked at. Throws when ffprobe
// cannot be found or started.
std::string first_video_entry(const std::string& path, std::string_view entry, std::string_view output_format);
// Average frame rate of the first video stream; 25.0 whenever it cannot be read.
double probe_fps(const std::string& path);

// "code: text" or "code: text (detail)" for a failed probe or extraction of `path`.
std::string explain_failure(const Error& failure, const std::string& path);

// Facts of the local ffmpeg, found once per process (a failure is kept too).
const std::string& ffmpeg_encoder_list();
bool ffmpeg_has_encoder(std::string_view name);
bool ffmpeg_can_tonemap();
bool thumbnail_format_webp();

// ---- frames, keyframes, thumbnails and audio -----------------------------

inline constexpr std::string_view kToneMapChain =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=mobius:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

struct KeyframeSample {
  std::string path;
  std::int64_t time_ms = 0;
  std::int32_t index = 0;
  bool operator==(const KeyframeSample&) const = default;
};

// Mono 16 kHz WAV. The duration, when the caller knows it, sizes the
// watchdog; without it the file is probed for it.
void extract_audio_wav(const std::string& input, const std::string& output,
                       std::optional<std::int64_t> duration_ms = std::nullopt);
// `kind` is "video" or "image"; one frame at most 320 pixels wide.
void make_thumbnail(const std::string& input, const std::string& output, std::string_view kind,
                    std::optional<std::int64_t> duration_ms);
// True when ffmpeg succeeded and the picture exists; throws only when ffmpeg
// cannot be started.
bool extract_frame(const std::string& ffmpeg, const std::string& input, const std::string& filter,
                   const std::string& output, std::int64_t time_ms);
// A still made of a file's first frame: its filter chain, its JPEG quality
// (ffmpeg's -q:v) and the file written.
struct Still {
  std::string filter;
  int quality = 4;
  std::string path;
};
// A picture's thumbnail as make_thumbnail writes it for kind "image".
Still picture_thumbnail(const std::string& output);
// The first frame of `input` decoded once and written to every still through
// its own filter chain, each file with the bytes of a run writing it alone
// (extract_frame at time 0). The input must hold a single video stream: a run
// with one output picks the largest of several, this one the first. True when
// ffmpeg succeeded and every file exists; throws only when ffmpeg cannot be
// started.
bool extract_first_frame(const std::string& input, const std::vector<Still>& stills);
// One picture every 2 s (at most 120; 30 when the duration is unknown) into a
// freshly emptied `folder`; nothing at all when `ORVIX_KEYFRAMES` is off.
// `on_pictures` hears the pictures written so far of those planned, about
// twice a second while ffmpeg runs.
std::vector<KeyframeSample> sample_video_keyframes(const std::string& video, const std::string& folder,
                                                   std::optional<std::int64_t> duration_ms,
                                                   const util::StepCount& on_pictures = {});
// One picture per (time in ms, number) into a freshly emptied `folder`, 24
// inputs per ffmpeg run; times whose picture is missing are left out.
// `on_pictures` hears the times done after each run.
std::vector<KeyframeSample> extract_keyframes_at(const std::string& video, const std::string& folder,
                                                 const std::vector<std::pair<std::int64_t, std::int32_t>>& times,
                                                 const util::StepCount& on_pictures = {});
// The first video stream has a PQ or HLG transfer and ffmpeg can tone-map it.
bool is_hdr(const std::string& path);
// `filter` with the tone-map chain in front for an HDR source.
std::string hdr_filter(const std::string& path, std::string_view filter);

// "kf_0001.jpg" for k = 1.
std::string keyframe_file_name(std::int64_t k);
// Milliseconds as seconds with exactly three decimals: 1500 gives "1.500".
std::string seconds_arg(std::int64_t ms);

// ---- the run conventions, for every caller that starts ffmpeg or ffprobe --

// "file:" and the absolute form of `path`.
std::string file_arg(const std::string& path);

// The command of an ffmpeg run that the caller drives itself (reading its
// output as it comes): the conventions above, both outputs piped, no watchdog.
process::Command ffmpeg_command(const std::string& program, std::vector<std::string> args);

// Runs the tool to its end with the conventions above; stdout and stderr are
// captured (and stdout also handed to `on_stdout` as it comes). Throws only
// when the program cannot be started. A run still going at the deadline is
// killed and comes back with `timed_out` set.
process::Output run_ffmpeg(const std::string& program, std::vector<std::string> args,
                           std::chrono::milliseconds deadline, const process::OutputSink& on_stdout = {});
process::Output run_ffprobe(const std::string& program, std::vector<std::string> args,
                            std::chrono::milliseconds deadline);

// Watchdog deadlines.
inline constexpr std::chrono::milliseconds kProbeDeadline{60'000};
inline constexpr std::chrono::milliseconds kFrameDeadline{120'000};
// A run that decodes `media_ms` of media: two minutes plus twice that span;
// three hours when the span is unknown.
std::chrono::milliseconds decode_deadline(std::optional<std::int64_t> media_ms);

}  // namespace orvix::media
