// Proxy media: smaller, widely playable copies of an asset for playback (an
// H.264/AAC MP4 of at most 720 lines for a video, an AAC file for audio).
//
// "asset.ensureProxy" queues a transcode and answers at once; at most
// `kMaxTranscodes` ffmpeg runs go on together, later jobs wait in
// "preparing" and start in the order asked. The transcodes belong to this
// module: `stop_all` ends them (ffmpeg killed, work file deleted, threads
// joined) when the engine exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::proxy {

inline constexpr std::size_t kMaxTranscodes = 2;

// "<data dir>/proxies/<asset id>.mp4", or ".m4a" for audio only. The file
// need not exist. Fails for an id that cannot name a file
// (`env_paths::check_asset_id`).
std::string proxy_path(std::string_view data_dir, std::string_view asset_id, bool audio_only);

// Removes both proxy files of an asset (video, then audio only); every
// failure, an unusable id included, is ignored.
void remove_proxy_files(std::string_view data_dir, std::string_view asset_id);

// The ".mp4" proxy when it is a regular file, else the ".m4a" one, else none
// (an unusable id has none).
std::optional<std::string> existing_proxy(std::string_view data_dir, std::string_view asset_id);

// {"path","progress":1.0,"state":"ready"} when a proxy file exists, else
// {"error","progress","state"} of the asset's job, else {"state":"none"}.
// Never fails.
nlohmann::json status(std::string_view data_dir, std::string_view asset_id);

// Starts making the asset's proxy unless it exists or its job is preparing,
// and answers `status`. Fails with "invalid asset id: …", "source file not
// found", "proxy jobs poisoned", or the reason the job could not be started
// (the job is then "failed" with it).
nlohmann::json ensure(std::string_view data_dir, std::string_view asset_id, const std::string& source,
                      bool audio_only, std::optional<std::int64_t> duration_ms);

// The ffmpeg arguments of one transcode (ffmpeg's "-nostdin" comes from the
// media layer's command); both paths are passed as "file:" paths.
std::vector<std::string> ffmpeg_args(const std::string& source, const std::string& output, bool audio_only,
                                     bool hdr, bool libx264);

// The progress that one line of ffmpeg's "-progress" output gives: lines
// "out_time_us=" / "out_time_ms=" carry microseconds (both keys); the share of
// `duration_secs` is clamped to 0..0.99. None for any other line, a time that
// is not a number, or no known duration.
std::optional<double> progress_from_line(std::string_view line, double duration_secs);

// Ends every transcode and forgets every job that has not finished (as after
// a restart, their status reads "none"); waits until the threads are gone.
// Later calls of `ensure` start afresh.
void stop_all();

// Tests only: marks the job map as left broken by a failed thread (or clears it).
void set_jobs_broken_for_tests(bool broken);

nlohmann::json handle_ensure_proxy(rpc::Call& call);  // "asset.ensureProxy"
nlohmann::json handle_proxy_status(rpc::Call& call);  // "asset.proxyStatus"

}  // namespace orvix::proxy
