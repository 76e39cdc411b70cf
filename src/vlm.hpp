// Scene descriptions: a vision-capable chat model describes one keyframe of
// each shot, stored as segments of kind 'vlm' over the shot's time range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::vlm {

inline constexpr std::string_view kSystemPrompt = "You describe video frames for a search index.";
inline constexpr std::string_view kUserPrompt =
    "Describe what is visible in this video frame in one or two plain sentences: the people (appearance, "
    "clothing, actions), important objects, the setting, and any large on-screen text. Do not guess anyone's "
    "name or identity. Output only the description.";

struct KeyframeRow {
  std::int64_t shot_index = 0;
  std::int64_t time_ms = 0;
  std::string frame_path;
};

// The span one description covers and the keyframe shown to the model.
struct Window {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string frame_path;
  bool operator==(const Window&) const = default;
};

// One window per run of equal shot indexes (rows in time order): bounds at
// the truncated means of neighbouring keyframes, the last one reaching at
// least a second past its last keyframe and the whole duration; the run's
// middle keyframe.
std::vector<Window> shot_windows(const std::vector<KeyframeRow>& rows, std::int64_t duration_ms);

// At most `budget` windows spread evenly over the list, in order.
std::vector<Window> pick_windows(std::vector<Window> windows, std::uint64_t budget);

// The model's reply as stored: trimmed, outer double quotes and one leading
// "The image shows " (or similar) removed, first character upper-cased.
std::string clean_reply(std::string_view reply);

// How many frames a video gets described: ORVIX_VLM_MAX_FRAMES when it is an
// unsigned number, else 8, 16 or 32 by tier. 0 turns descriptions off.
std::uint64_t frame_budget();

// Describes the asset's keyframes and replaces its scene descriptions;
// returns how many were stored. Earlier descriptions stay when the step is
// off, no vision model is there, or the model failed before describing
// anything. Database errors are thrown.
std::uint32_t describe_keyframes(db::Connection& conn, const std::string& data_dir, std::string_view asset_id);

}  // namespace orvix::vlm
