// Moments of an asset: stretches where one speaker talks, cut where the
// picture changes, and stretches without speech, cut the same way.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::moments {

struct TranscriptLine {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker;  // the speaker's label
};

struct Keyframe {
  std::int64_t time_ms = 0;
  std::string frame_path;
  std::optional<std::vector<float>> vector;  // its picture vector
};

struct Caption {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};

enum class Kind { speech, visual };

struct Moment {
  std::vector<std::size_t> lines;  // positions in the line list; none for a visual moment
  Kind kind = Kind::speech;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The moments of a timeline of `duration_ms` in start order: runs of one
// speaker (gaps up to 1 s, up to 30 s long) cut where the picture changes,
// then the stretches of at least 5 s without speech, cut the same way.
std::vector<Moment> build(const std::vector<TranscriptLine>& lines, const std::vector<Keyframe>& keyframes,
                          std::int64_t duration_ms);

// {"assetId", "items": the moment records by score then start (at most
// limit, clamped to 1..500), "engine": "moments-v2"}.
nlohmann::json list(db::Connection& conn, const std::string& data_dir, const std::string& asset_id,
                    std::int64_t limit);

nlohmann::json handle_list_moments(rpc::Call& call);  // "library.listMoments"

}  // namespace orvix::moments
