/*
 * Turns a list of hits into yes probabilities from the vision model and uses them to re-mark and
 * reorder the list. The request handler passes its items to the check, which first tests whether
 * judging is possible, then picks candidate hits with a frame each and sends the frames in one
 * call. The probabilities come back by position, so candidates, frames and probabilities must keep
 * the same order until the marks are written. Reordering comes last, because candidates refer to
 * hits by index.
 */
#include "search/scene_checks.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_judge.hpp"
#include "runtime/worker_state.hpp"
#include "search/catalogs.hpp"
#include "search/filters.hpp"
#include "search/hits.hpp"
#include "search/settings.hpp"

namespace orvix::search {

using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "orvix_engine::search";
// Upper bound on the frames sent to the model for one request.
constexpr std::size_t kMaxCandidates = 8;
// A scene hit whose "vectorZ" is below this is not worth a model call; a hit without the field is
// still considered.
constexpr double kMinVectorZ = 2.5;
constexpr std::string_view kKeyframePrefix = "siglip-kf-";
constexpr std::string_view kKeyframeSql = "SELECT frame_path FROM keyframes WHERE asset_id = ?1 AND time_ms = ?2";

// Ties a frame path to the position of its hit in the list as received. The index stays valid only
// while that list is neither reordered nor cut.
struct Candidate {
  std::size_t index;
  std::string frame;
};

// A missing or non-integer "startMs" counts as 0, so the frame is then looked up at the start of
// the asset.
std::int64_t start_ms(const Hit& hit) {
  auto it = hit.find("startMs");
  if (it == hit.end()) return 0;
  return rpc::as_integer(*it).value_or(0);
}

// The frame of a keyframe's own hit, as stored (the file is not checked).
std::optional<std::string> own_keyframe(db::Connection& conn, const std::string& asset_id, std::int64_t time_ms) {
  // A database error here counts as no frame, which lets the caller fall back to the nearest
  // keyframe instead of losing the whole check.
  try {
    auto row = conn.cached(kKeyframeSql);
    row->bind_all(asset_id, time_ms);
    // The type test keeps a NULL or other non-text path from being taken as a frame.
    if (row->step() && sqlite3_column_type(row->handle(), 0) == SQLITE_TEXT) return row->column_text(0);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Tries the exact keyframe first when the segment id marks the hit as one, then the keyframe
// nearest to the hit's start time. Only the nearest one must exist as a regular file; the error
// code overload turns a failed file test into no frame rather than an exception.
std::optional<std::string> frame_of(db::Connection& conn, const Hit& hit, const std::string& asset_id) {
  const auto time = start_ms(hit);
  const auto* segment = text_field(hit, "segmentId");
  if (segment && segment->size() >= 10 && segment->starts_with(kKeyframePrefix)) {
    if (auto frame = own_keyframe(conn, asset_id, time)) return frame;
  }
  auto nearest = nearest_keyframe_path(conn, asset_id, time);
  std::error_code ec;
  if (!nearest || !std::filesystem::is_regular_file(*nearest, ec)) return std::nullopt;
  return nearest;
}

// Walks the hits in their given order, so the earliest usable hit stands for its asset. The cheap
// field tests come before the frame lookup, which goes to the database and the disk.
std::vector<Candidate> pick_candidates(db::Connection& conn, const json& hits) {
  std::vector<Candidate> candidates;
  std::unordered_set<std::string> used_assets;
  for (std::size_t i = 0; i < hits.size() && candidates.size() < kMaxCandidates; ++i) {
    const auto& hit = hits[i];
    if (!is_visual_hit(hit)) continue;
    if (auto z = number_field(hit, "vectorZ"); z && *z < kMinVectorZ) continue;
    const auto* asset_id = text_field(hit, "assetId");
    if (!asset_id || used_assets.count(*asset_id)) continue;
    auto frame = frame_of(conn, hit, *asset_id);
    if (!frame) continue;
    candidates.push_back({i, std::move(*frame)});
    // The asset is marked as used only once a frame was found, so a later hit of the same asset
    // can step in for one without a frame.
    used_assets.insert(*asset_id);
  }
  return candidates;
}

// The probability cut (not rounded) to three decimals.
double cut_to_thousandths(double p) { return std::trunc(p * 1000.0) / 1000.0; }

// Rewrites "weak" on the scene hits from the model's answers. With the default threshold of 0.7, a
// probability of 0.82 gives "sceneCheck" 0.82 and "weak" false, while 0.4 gives "weak" true.
void mark_checked(json& hits, const std::vector<Candidate>& candidates, const std::vector<double>& probs) {
  const double threshold = env_f64("ORVIX_SCENE_JUDGE_YES", 0.7);
  std::vector<json> earlier;
  // The marks must be saved before the loop below overwrites them; null stands for a hit that had
  // none.
  for (const auto& c : candidates) earlier.push_back(hits[c.index].value("weak", json(nullptr)));
  // Every scene hit starts as weak, so one that was never sent to the model, or got no probability
  // back, does not count as confirmed.
  for (auto& hit : hits) {
    if (is_visual_hit(hit)) hit["weak"] = true;
  }
  for (std::size_t k = 0; k < std::min(candidates.size(), probs.size()); ++k) {
    auto& hit = hits[candidates[k].index];
    const double p = probs[k];
    // NaN means no usable answer for this frame: the hit gets its earlier mark back, or false if
    // it had none, and no "sceneCheck".
    if (std::isnan(p)) {
      hit["weak"] = earlier[k].is_null() ? json(false) : earlier[k];
      continue;
    }
    // Cutting keeps the shown value from reaching the threshold when the real one did not: 0.6996
    // shows as 0.699, where rounding would show 0.7 beside "weak" true. The comparison itself uses
    // the uncut value.
    hit["sceneCheck"] = cut_to_thousandths(p);
    hit["weak"] = p < threshold;
  }
}

// Confirmed scenes (best check first), then the other hits, then the
// remaining scene hits, each group in its order.
json confirmed_first(json hits) {
  auto [confirmed, rest] = split_strong_scene_hits(std::move(hits));
  order_by_scene_check(confirmed);
  auto [others, scenes] = split_scene_hits(std::move(rest));
  json items = std::move(confirmed);
  for (auto* group : {&others, &scenes}) {
    for (auto& hit : *group) items.push_back(std::move(hit));
  }
  return items;
}

}  // namespace

json unjudged_reply(std::string_view query, const json& hits, std::string_view reason) {
  return {{"query", query}, {"judged", false}, {"reason", reason}, {"items", hits}};
}

json apply_scene_checks(db::Connection& conn, const std::string& data_dir, std::string_view query, const json& hits) {
  const bool any_scene = std::any_of(hits.begin(), hits.end(), [](const json& hit) { return is_visual_hit(hit); });
  if (!any_scene) return unjudged_reply(query, hits, "no scene hits");
  if (!providers::llama_server::vision_available(data_dir)) return unjudged_reply(query, hits, "no vision model");
  // While worker tasks run, the check goes ahead only if the chat model is already resident.
  if (runtime::worker::RUNNING_TASKS.load() != 0 && !model_budget::is_resident("llama-chat")) {
    return unjudged_reply(query, hits, "busy");
  }

  const auto candidates = pick_candidates(conn, hits);
  std::vector<std::string> frames;
  for (const auto& c : candidates) frames.push_back(c.frame);
  const auto started = std::chrono::steady_clock::now();
  std::vector<double> probs;
  try {
    probs = providers::llama_server::vision_yes_probs(data_dir, std::string(query), frames);
  } catch (const std::exception&) {
    log::warn(kTarget, "scene check failed: {}", current_error().chained());
    return unjudged_reply(query, hits, "check failed");
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  // The marks go on a copy, made only after the model call succeeded, so the failure replies above
  // return the hits untouched.
  json marked = hits;
  mark_checked(marked, candidates, probs);
  log::info(kTarget, "scene check frames={} ms={}", candidates.size(), ms.count());
  return {{"query", query},
          {"judged", true},
          {"checked", candidates.size()},
          {"ms", ms.count()},
          {"items", confirmed_first(std::move(marked))}};
}

json handle_judge_scenes(rpc::Call& call) {
  auto query = call.required_text("query");
  const json& items = call.param("items");
  // Items that are not an array become an empty list, which ends in the "no scene hits" reply.
  return apply_scene_checks(call.conn, call.data_dir, query, items.is_array() ? items : json::array());
}

}  // namespace orvix::search
