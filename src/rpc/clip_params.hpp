// The params helpers of "asset.exportClips": what the export reads of its
// asset, the file it writes, and the ranges of the request.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::rpc {

struct Call;
struct Destination;

struct ClipSource {
  std::string path;
  std::optional<std::string> probe_json;
  std::optional<std::int64_t> duration_ms;
  std::string kind;  // "video", "audio", "image" or "document"
};
// The asset's path, stored probe JSON, duration and kind; fails with "asset
// not found" for an unknown id, or with the database error.
ClipSource asset_clip_source(db::Connection& conn, std::string_view asset_id);

// The file "outPath" names, checked as Call::destination checks a file.
// A clip is one file: a name that makes ffmpeg write several (a streaming
// playlist and its segments, ".m3u8" or ".mpd"; WebM chunks, ".chk"; an
// image sequence, a still-picture extension or a frame-number pattern such
// as "frame%03d.webp") is refused with the reason, before anything is
// written.
Destination clip_output(const Call& call);

// The ffmpeg muxer a clip at `out_path` is written with, by the name's
// extension: a container that takes H.264 video (when `video`) and AAC
// sound. Any other name (".webm", ".gif", none) is refused with the path.
std::string clip_muxer(const std::string& out_path, bool video);

struct ClipRange {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const ClipRange&) const = default;
};
// One range for each element of `ranges` that holds both "startMs" and
// "endMs" as signed 64-bit integers, in array order; every other element is
// skipped, and anything but an array gives none.
std::vector<ClipRange> clip_ranges(const nlohmann::json& ranges);

}  // namespace orvix::rpc
