/*
 * Turns an asset's stored keyframes into short scene texts by showing one picture per shot to a
 * vision model, and stores them as segments of kind "vlm". describe_keyframes drives it: rows are
 * grouped into time windows by shot, thinned to the frame budget, described one after another, and
 * written in one go. The old texts are replaced only after the model calls are over, so the
 * outcome of those calls decides whether the database is touched at all.
 */
#include "vlm.hpp"

#include <algorithm>
#include <optional>

#include "config.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "providers/heavy_gate.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::vlm {
namespace {

namespace ls = providers::llama_server;

constexpr std::string_view kTarget = "orvix_engine::vlm";
constexpr std::uint32_t kMaxTokens = 160;
constexpr float kTemperature = 0.2f;
constexpr std::size_t kMinChars = 8;
constexpr std::int64_t kLastWindowTailMs = 1000;

struct Description {
  Window window;
  std::string text;
};

std::int64_t mean_ms(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum / 2;
  return a / 2 + b / 2;  // only near the ends of the range, where a unit does not matter
}

// Rows whose columns are not (integer, integer, text) are left out.
std::vector<KeyframeRow> keyframe_rows(db::Connection& conn, std::string_view asset_id) {
  std::vector<KeyframeRow> rows;
  auto stmt = conn.cached("SELECT shot_index, time_ms, frame_path FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms");
  stmt->bind(1, asset_id);
  while (stmt->step()) {
    sqlite3_stmt* raw = stmt->handle();
    if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
        sqlite3_column_type(raw, 2) != SQLITE_TEXT)
      continue;
    rows.push_back({stmt->column_int64(0), stmt->column_int64(1), stmt->column_text(2)});
  }
  return rows;
}

// On failure 0 is enough: shot_windows then ends the last window by its last keyframe alone.
std::int64_t duration_ms(db::Connection& conn, std::string_view asset_id) {
  try {
    return conn.query_int64("SELECT COALESCE(duration_ms, 0) FROM assets WHERE id = ?1", asset_id);
  } catch (const std::exception&) {
    return 0;
  }
}

// The descriptions of the windows, in order, until the model fails; `failed`
// tells whether it did.
std::vector<Description> describe_windows(const std::string& data_dir, const std::vector<Window>& windows,
                                          bool& failed) {
  std::vector<Description> out;
  failed = false;
  for (const auto& window : windows) {
    if (!env_paths::is_regular_file(window.frame_path)) continue;
    std::string reply;
    try {
      // Taken anew for each picture and scoped to this try block, so it is not held across the
      // whole run.
      auto permit = providers::heavy_gate::acquire("vlm");
      reply = ls::complete(data_dir, std::string(kSystemPrompt), std::string(kUserPrompt), {window.frame_path},
                           kMaxTokens, kTemperature);
    } catch (...) {
      // The error is logged and the loop ends, but texts gathered so far are still returned.
      // current_error() needs the active exception, so it belongs inside the handler.
      log::warn(kTarget, "vlm describe {}: {}", window.frame_path, current_error().chained());
      failed = true;
      break;
    }
    std::string text = clean_reply(reply);
    if (util::char_count(text) >= kMinChars) out.push_back({window, std::move(text)});
  }
  return out;
}

// The asset's descriptions replaced by `descriptions`, all or nothing.
void replace_descriptions(db::Connection& conn, std::string_view asset_id,
                          const std::vector<Description>& descriptions) {
  db::Savepoint replace(conn);
  // Only this kind is cleared; other segments of the asset stay. The ids below follow from asset
  // and start, so a rerun can repeat them, and the old rows must go first.
  conn.execute("DELETE FROM segments WHERE asset_id = ?1 AND kind = 'vlm'", asset_id);
  for (const auto& d : descriptions) {
    const std::int64_t start = d.window.start_ms;
    // Keeps each segment at least 1 ms long; the INT64_MAX test stops start + 1 from overflowing.
    const std::int64_t end = start == INT64_MAX ? start : std::max(d.window.end_ms, start + 1);
    db::insert_segment(conn, "vlm-" + std::string(asset_id) + "-" + std::to_string(start), asset_id, start, end,
                       "vlm", d.text, std::nullopt);
  }
  replace.release();
}

}  // namespace

// Rows must come sorted by time. Neighbouring rows with the same shot form a group, and windows
// meet halfway between groups. Shot 0 at 1000 and 3000, shot 1 at 5000, duration 9000 gives 0 to
// 4000 and 4000 to 9000.
std::vector<Window> shot_windows(const std::vector<KeyframeRow>& rows, std::int64_t duration) {
  struct Group {
    std::size_t first, last;  // row positions, inclusive
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (groups.empty() || rows[i].shot_index != rows[i - 1].shot_index) {
      groups.push_back({i, i});
    } else {
      groups.back().last = i;
    }
  }
  std::vector<Window> windows;
  windows.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    Window w;
    w.start_ms = g == 0 ? 0 : mean_ms(rows[groups[g - 1].last].time_ms, rows[group.first].time_ms);
    const std::int64_t last_time = rows[group.last].time_ms;
    if (g + 1 == groups.size()) {
      const std::int64_t tail = last_time > INT64_MAX - kLastWindowTailMs ? INT64_MAX : last_time + kLastWindowTailMs;
      w.end_ms = std::max(tail, duration);
    } else {
      w.end_ms = mean_ms(last_time, rows[groups[g + 1].first].time_ms);
    }
    const std::size_t n = group.last - group.first + 1;
    // The middle row of the group; with two rows it is the second.
    w.frame_path = rows[group.first + n / 2].frame_path;
    windows.push_back(std::move(w));
  }
  return windows;
}

std::vector<Window> pick_windows(std::vector<Window> windows, std::uint64_t budget) {
  if (windows.size() <= budget) return windows;
  const double step = static_cast<double>(windows.size()) / static_cast<double>(budget);
  std::vector<Window> kept;
  kept.reserve(budget);
  for (std::uint64_t i = 0; i < budget; ++i) {
    const auto at = static_cast<std::size_t>(step * static_cast<double>(i));
    // The step is above 1 here, so no position comes twice and no moved-out window is read again.
    kept.push_back(std::move(windows[std::min(at, windows.size() - 1)]));
  }
  return kept;
}

// Strips outer quotes and at most one stock opening, then capitalises: "The image shows a red
// car." in quotes becomes A red car.
std::string clean_reply(std::string_view reply) {
  std::string_view text = util::trim(reply);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  text = util::trim(text);
  for (std::string_view phrase : {"The image shows ", "This image shows ", "The frame shows "}) {
    if (text.starts_with(phrase)) {
      text.remove_prefix(phrase.size());
      break;
    }
  }
  // Taken as a whole character, not a byte, so a multi-byte letter is not split.
  const std::string_view first = util::first_chars(text, 1);
  return util::to_upper_unicode(first) + std::string(text.substr(first.size()));
}

// The setting wins over the tier, and a value of 0 turns describing off.
std::uint64_t frame_budget() {
  if (auto set = env_paths::setting_unsigned("ORVIX_VLM_MAX_FRAMES")) return *set;
  const std::string tier = env_paths::tier();
  if (tier == "standard") return 16;
  if (tier == "pro") return 32;
  return 8;
}

std::uint32_t describe_keyframes(db::Connection& conn, const std::string& data_dir, std::string_view asset_id) {
  const std::uint64_t budget = frame_budget();
  if (budget == 0) return 0;
  if (!ls::vision_available(data_dir)) return 0;
  const auto rows = with_context("read keyframes", [&] { return keyframe_rows(conn, asset_id); });
  const auto windows = pick_windows(shot_windows(rows, duration_ms(conn, asset_id)), budget);

  bool model_failed = false;
  const auto descriptions = describe_windows(data_dir, windows, model_failed);
  // A model that failed before describing anything keeps the old
  // descriptions: a server that is down must not wipe a video's scenes.
  if (descriptions.empty() && model_failed) return 0;
  // Reached also when the model failed partway, so the texts it did give replace the whole old
  // set.
  with_context("store scene descriptions", [&] { replace_descriptions(conn, asset_id, descriptions); });
  return static_cast<std::uint32_t>(descriptions.size());
}

}  // namespace orvix::vlm
