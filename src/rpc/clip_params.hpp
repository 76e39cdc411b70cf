// The params helpers of "asset.exportClips": what the export reads of its
// asset, and the ranges of the request.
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

struct ClipSource {
  std::string path;
  std::optional<std::string> probe_json;
  std::optional<std::int64_t> duration_ms;
};
// The asset's path, stored probe JSON and duration; fails with "asset not
// found" for an unknown id, or with the database error.
ClipSource asset_clip_source(db::Connection& conn, std::string_view asset_id);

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
