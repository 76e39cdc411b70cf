/*
 * Gathers caption hits and picture hits for one query, marks each list against its own best score,
 * and fuses them by rank. The marks must be set before fusion, since they decide both the weights
 * and the set of strong keys. Afterwards each fused hit is marked again from that set, given a
 * caption text if it lacks one, and sorted before the cut.
 */
#include "search/visual.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "search/picture.hpp"
#include "search/filters.hpp"
#include "search/hits.hpp"
#include "search/hybrid.hpp"
#include "search/settings.hpp"
#include "vector/query.hpp"

namespace orvix::search {

using json = nlohmann::json;

namespace {

constexpr std::int64_t kMaxVisualLimit = 100;

// The larger of the two, ignoring one that is not a number.
double max_of_numbers(double a, double b) {
  // With a NaN threshold every comparison would be false and no hit would be marked weak.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

void mark_captions(json& captions) {
  for (auto& hit : captions) {
    if (!hit.is_object()) continue;
    hit["kind"] = "visual";
    hit["source"] = "visual";
    const auto* content_type = text_field(hit, "contentType");
    // An existing content type is kept, while "kind" and "source" are overwritten.
    if (!content_type || content_type->empty()) hit["contentType"] = modality_label("visual", "visual");
  }
}

// Maps hit keys to caption snippets; for a repeated key the last snippet wins.
std::unordered_map<std::string, std::string> caption_texts(const json& captions) {
  std::unordered_map<std::string, std::string> texts;
  for (const auto& hit : captions) {
    if (const auto* snippet = text_field(hit, "snippet")) texts[hit_key(hit)] = *snippet;
  }
  return texts;
}

}  // namespace

void mark_weak_hits(json& hits, double z, double rel) {
  if (!hits.is_array() || hits.empty()) return;
  double best = std::numeric_limits<double>::lowest();
  for (const auto& hit : hits) {
    if (auto value = number_field(hit, "vectorZ")) best = std::max(best, *value);
  }
  // With z 5 and rel 0.7, a best of 10 gives a threshold of 7, while a best of 6 gives 4.2 and so
  // falls back to 5. If no hit has a "vectorZ", the very low starting value lets z decide.
  const double threshold = max_of_numbers(z, rel * best);
  for (auto& hit : hits) {
    if (!hit.is_object()) continue;
    const auto value = number_field(hit, "vectorZ");
    hit["weak"] = value && *value < threshold;
  }
}

json search_visual(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit) {
  const std::int64_t k = std::clamp<std::int64_t>(limit, 1, kMaxVisualLimit);
  // Asks for up to three times the wanted number, capped at 100, as the caption hits are drawn
  // from these: a limit of 20 fetches 60, a limit of 50 fetches 100.
  const auto vector_hits = vector::search_vector(conn, data_dir, query, std::min<std::int64_t>(3 * k, kMaxVisualLimit));
  json captions = caption_hits(vector_hits, static_cast<std::size_t>(k));
  mark_captions(captions);

  auto pictures = picture::search(conn, data_dir, query, k);
  json& frames = pictures.hits;
  mark_weak_hits(frames, env_f64("ORVIX_SCENE_FRAME_Z", 5.0), env_f64("ORVIX_SCENE_FRAME_REL", 0.7));
  mark_weak_hits(captions, env_f64("ORVIX_SCENE_CAPTION_Z", 5.0), env_f64("ORVIX_SCENE_CAPTION_REL", 0.75));

  const auto strong = strong_hit_keys(frames, captions);
  const auto texts = caption_texts(captions);
  const bool found_frames = frames.is_array() && !frames.empty();
  json fused = fuse_rrf_weighted(json::array({frames, captions}), [](std::size_t, const json& hit) {
    return bool_field_is(hit, "weak", false) ? 1.0 : 0.5;
  });
  for (auto& hit : fused) {
    if (!hit.is_object()) continue;
    const std::string key = hit_key(hit);
    // Replaces the mark the hit brought from its list: it is strong exactly when its key is in the
    // strong set built from both lists.
    hit["weak"] = strong.count(key) == 0;
    const auto* snippet = text_field(hit, "snippet");
    if (!snippet || snippet->empty()) {
      // Lends the caption's text to a hit with the same key and no snippet of its own.
      if (auto it = texts.find(key); it != texts.end()) hit["snippet"] = it->second;
    }
  }
  // Sorting before the cut makes weak hits the first to be dropped.
  order_weak_last(fused);
  if (fused.size() > static_cast<std::size_t>(k)) fused.erase(fused.begin() + k, fused.end());

  json reply = {{"query", query}, {"mode", "visual"}, {"pictureSearch", found_frames ? "frames" : "captions"},
                {"items", std::move(fused)}};
  if (pictures.note) reply["visualUnavailable"] = *pictures.note;
  return reply;
}

}  // namespace orvix::search
