/*
 * Labels the query, collects hits along the route for that label, and passes them through one
 * shared clean-up. The scenery routes also carry along a note from visual search when it has one.
 * The clean-up order matters: repeats and thin snippets are handled first, then the access scope,
 * then the cut to the limit, and weak marks last. Marks already set by a route survive that final
 * step.
 */
#include "search/smart.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "agent_access.hpp"
#include "intent.hpp"
#include "log.hpp"
#include "people.hpp"
#include "search/hits.hpp"
#include "search/hybrid.hpp"
#include "search/settings.hpp"
#include "search/visual.hpp"
#include "search/words.hpp"

namespace orvix::search {

using json = nlohmann::json;

namespace {

constexpr std::string_view kSmartLogTarget = "orvix_engine::search";
// Searches that take at least this long are logged with their intent and total times.
constexpr std::chrono::milliseconds kSlowCall{1000};

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A reply that is not an object, or has no "items" array, adds nothing.
void append_items(json& to, const json& reply) {
  if (!reply.is_object()) return;
  auto it = reply.find("items");
  if (it == reply.end() || !it->is_array()) return;
  for (const auto& hit : *it) to.push_back(hit);
}

std::optional<json> visual_note(const json& visual) {
  if (visual.is_object() && visual.contains("visualUnavailable")) return visual["visualUnavailable"];
  return std::nullopt;
}

// A hybrid hit of a confident scenery query that no word matched is weak
// unless its vector evidence reaches the text z.
void mark_weak_text_hits(json& hits, double text_z) {
  // Sets only true and leaves the other hits unmarked, so the marking by group at the end of the
  // search still judges them. A hit without "vectorZ" counts as below the limit.
  for (auto& hit : hits) {
    if (!hit.is_object() || bool_field_is(hit, "lexical", true)) continue;
    const auto z = number_field(hit, "vectorZ");
    if (!z || *z < text_z) hit["weak"] = true;
  }
}

// Visual hits and the others each get a threshold computed from their own group, so scores of one
// kind do not set the bar for the other.
void mark_weak_by_group(json& hits, std::string_view query) {
  auto [visual, other] = split_visual(hits);
  const double visual_threshold = weak_threshold(visual, query);
  const double other_threshold = weak_threshold(other, query);
  for (auto& hit : hits) {
    // A hit that already has a "weak" field, true or false, keeps the verdict of its route.
    if (!hit.is_object() || hit.contains("weak")) continue;
    const auto* source = text_field(hit, "source");
    const double threshold = source && *source == "visual" ? visual_threshold : other_threshold;
    if (is_weak_hit(hit, threshold)) hit["weak"] = true;
  }
}

}  // namespace

HitSplit split_visual(const json& hits) {
  HitSplit out{json::array(), json::array()};
  if (!hits.is_array()) return out;
  for (const auto& hit : hits) {
    const auto* source = text_field(hit, "source");
    (source && *source == "visual" ? out.first : out.second).push_back(hit);
  }
  return out;
}

json search_smart(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit) {
  const auto t0 = Clock::now();
  // A negative limit keeps nothing, as 0 does, and every route is asked for 0.
  limit = std::max<std::int64_t>(limit, 0);
  json intent = intent::prototype_label(conn, data_dir, query);
  const std::int64_t intent_ms = ms_since(t0);
  const auto* label_text = text_field(intent, "label");
  // Without a text label the query is treated as "speech", which, like any label other than
  // "people" and "scenery", leads to hybrid search alone.
  const std::string label = label_text ? *label_text : "speech";
  const bool low_confidence = bool_field_is(intent, "lowConfidence", true);

  json candidates = json::array();
  std::optional<json> unavailable;
  if (label == "people") {
    // People hits go in front of the hybrid ones; the two lists are joined, not fused by rank.
    append_items(candidates, people::search_people(conn, query, limit));
    append_items(candidates, search_hybrid(conn, data_dir, query, limit));
  } else if (label == "scenery" && low_confidence) {
    // With an unsure scenery label neither list is put first: both are fused by rank, and visual
    // hits marked strong weigh three times as much as any other hit.
    const json visual = search_visual(conn, data_dir, query, limit);
    unavailable = visual_note(visual);
    const json hybrid = search_hybrid(conn, data_dir, query, limit);
    candidates = fuse_rrf_weighted(json::array({reply_items(visual), reply_items(hybrid)}),
                                   [](std::size_t list, const json& hit) {
                                     // The weight of 3 needs an explicit "weak": false in list 0,
                                     // the visual one; a missing mark counts as 1.
                                     return list == 0 && bool_field_is(hit, "weak", false) ? 3.0 : 1.0;
                                   });
  } else if (label == "scenery") {
    // With a confident scenery label the visual hits lead, and text hits follow after the
    // unsupported ones have been marked weak.
    const json visual = search_visual(conn, data_dir, query, limit);
    unavailable = visual_note(visual);
    append_items(candidates, visual);
    const double text_z = env_f64("ORVIX_SCENE_TEXT_Z", 6.0);
    json text_hits = reply_items(search_hybrid(conn, data_dir, query, limit));
    mark_weak_text_hits(text_hits, text_z);
    for (auto& hit : text_hits) candidates.push_back(std::move(hit));
  } else {
    append_items(candidates, search_hybrid(conn, data_dir, query, limit));
  }

  first_per_segment(candidates);
  // Hits with thin snippets move behind the rest instead of being dropped, so they are the first
  // to go at the cut.
  auto [kept, thin] = split_thin_snippets(std::move(candidates));
  for (auto& hit : thin) kept.push_back(std::move(hit));
  candidates = std::move(kept);
  // Scoping comes before the cut, so hits outside the allowed assets do not use up places within
  // the limit.
  if (const auto scope = agent_access::current_filter()) keep_allowed_assets(candidates, scope->allowed());
  // The cast relies on the limit having been raised to at least 0; a negative one would become a
  // huge size and nothing would be cut.
  const auto keep = static_cast<std::size_t>(limit);
  if (candidates.size() > keep) candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end());
  // Runs after the cut, so the thresholds come from the hits that are actually returned.
  mark_weak_by_group(candidates, query);

  const std::int64_t total_ms = ms_since(t0);
  if (total_ms >= kSlowCall.count())
    log::info(kSmartLogTarget, "search.smart slow intent_ms={} total_ms={} label={}", intent_ms, total_ms, label);

  json reply = {{"intent", std::move(intent)}, {"items", std::move(candidates)}, {"terms", query_terms(query)}};
  if (unavailable) reply["visualUnavailable"] = std::move(*unavailable);
  return reply;
}

}  // namespace orvix::search
