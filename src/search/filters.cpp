/*
 * Filters, splits and reorders JSON hit arrays, and turns database rows into lines or JSON items.
 * Many of the list rules are small predicates handed to the templates `keep_if`, `split_by` and
 * `stable_order`, which do the moving. Rules that edit in place leave a value that is not an array
 * as it is, while those that build a new array from such a value answer with an empty one. The row
 * readers step a statement that the caller has already prepared and bound, and they differ in
 * whether a failing step ends the reading quietly or reaches the caller.
 */
#include "search/filters.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "search/hits.hpp"
#include "search/words.hpp"
#include "util.hpp"

namespace orvix::search {
namespace {

using json = nlohmann::json;

// The pointer refers into the hit itself, so it must be used before the hit is moved or changed.
const std::string* text_of(const Hit& hit, const char* key) {
  if (!hit.is_object()) return nullptr;
  auto it = hit.find(key);
  return it != hit.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool bool_is(const Hit& hit, const char* key, bool value) {
  if (!hit.is_object()) return false;
  auto it = hit.find(key);
  return it != hit.end() && it->is_boolean() && it->get<bool>() == value;
}

// Rebuilds the array from the hits that pass. Each hit is tested before it is moved, so `keep` may
// read it but must not hold on to pointers into it.
template <typename Keep>
void keep_if(json& hits, Keep keep) {
  if (!hits.is_array()) return;
  json kept = json::array();
  for (auto& hit : hits) {
    if (keep(hit)) kept.push_back(std::move(hit));
  }
  hits = std::move(kept);
}

template <typename First>
HitSplit split_by(json hits, First first) {
  HitSplit out{json::array(), json::array()};
  if (!hits.is_array()) return out;
  for (auto& hit : hits) (first(hit) ? out.first : out.second).push_back(std::move(hit));
  return out;
}

// Sorts by ascending key, so a rule that wants large values first returns a negated key. The hits
// are moved into a vector and back, and `key` runs again for each comparison, so it should stay
// cheap and give the same result every time.
template <typename Key>
void stable_order(json& hits, Key key) {
  if (!hits.is_array()) return;
  std::vector<json> ordered(std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
  std::stable_sort(ordered.begin(), ordered.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  hits = json(std::move(ordered));
}

// A missing or blank snippet is not thin, so picture hits without text are not pushed aside. "ok."
// has two alphanumeric characters and is thin, while "stop" has four and is not.
bool is_thin(const Hit& hit) {
  const auto* snippet = text_of(hit, "snippet");
  return snippet && !util::trim(*snippet).empty() && alnum_count(*snippet) < 4;
}

// Runs `row` on each row until the rows end or one cannot be stepped to.
template <typename Row>
void each_readable_row(db::Statement& rows, Row row) {
  while (true) {
    try {
      // Only the step is guarded: a failure here ends the loop and the rows gathered so far stand.
      // An exception from `row` itself still reaches the caller.
      if (!rows.step()) return;
    } catch (const std::exception&) {
      return;
    }
    row();
  }
}

}  // namespace

void keep_allowed_assets(json& hits, const std::unordered_set<std::string>& allowed) {
  // A hit whose "assetId" is missing or not a text is dropped, so nothing passes the filter
  // without a known asset.
  keep_if(hits, [&](const json& hit) {
    const auto* id = text_of(hit, "assetId");
    return id && allowed.count(*id) != 0;
  });
}

void drop_hash_ngram_hits(json& hits) {
  // A hit without an "embedModel" stays, so lexical hits pass through untouched.
  keep_if(hits, [](const json& hit) {
    const auto* model = text_of(hit, "embedModel");
    return !(model && *model == "hash-ngram-v1");
  });
}

// Keys look like "a1|s7", or "a1|1500" when there is no text "segmentId". Hits of one asset with
// neither a segment nor a start share the key "a1|", so just the first of them remains.
void first_per_segment(json& hits) {
  std::unordered_set<std::string> seen;
  keep_if(hits, [&](const json& hit) {
    std::string key;
    if (const auto* asset = text_of(hit, "assetId")) key = *asset;
    key += '|';
    if (const auto* segment = text_of(hit, "segmentId")) {
      key += *segment;
    } else if (hit.is_object() && hit.contains("startMs")) {
      key += hit["startMs"].dump();
    }
    // `insert` reports false for a key already seen, which drops the later duplicate; the incoming
    // order therefore decides which hit survives.
    return seen.insert(std::move(key)).second;
  });
}

json caption_hits(const json& hits, std::size_t n) {
  json out = json::array();
  if (!hits.is_array()) return out;
  for (const auto& hit : hits) {
    // The limit counts accepted hits, not inspected ones, and is checked first so that n = 0 gives
    // an empty array.
    if (out.size() >= n) break;
    const auto* seg_kind = text_of(hit, "segKind");
    if (is_frame_hit(hit) && !(seg_kind && *seg_kind == "visual")) out.push_back(hit);
  }
  return out;
}

HitSplit split_strong_scene_hits(json hits) {
  // A scene hit with no "weak" key is not strong and goes to the second list: strength has to be
  // stated as the boolean false.
  return split_by(std::move(hits), [](const json& hit) { return is_visual_hit(hit) && bool_is(hit, "weak", false); });
}

HitSplit split_scene_hits(json hits) {
  return split_by(std::move(hits), [](const json& hit) { return !is_visual_hit(hit); });
}

HitSplit split_thin_snippets(json hits) {
  return split_by(std::move(hits), [](const json& hit) { return !is_thin(hit); });
}

std::unordered_set<std::string> strong_hit_keys(const json& frames, const json& captions) {
  std::unordered_set<std::string> keys;
  for (const json* list : {&frames, &captions}) {
    if (!list->is_array()) continue;
    for (const auto& hit : *list) {
      // The keys come from `hit_key`, so a scene description and a keyframe of the same asset and
      // start give one entry, and callers must look hits up with that same function.
      if (bool_is(hit, "weak", false)) keys.insert(hit_key(hit));
    }
  }
  return keys;
}

json attach_rrf(std::vector<std::pair<double, Hit>> fused) {
  json out = json::array();
  for (auto& [score, hit] : fused) {
    // JSON has no infinity or NaN, hence the null. An entry that is not an object passes through
    // without a score, since a key cannot be set on it.
    if (hit.is_object()) hit["rrf"] = std::isfinite(score) ? json(score) : json(nullptr);
    out.push_back(std::move(hit));
  }
  return out;
}

// The first pass finds the maximum and the second collects every name that reaches it, so ties all
// stay: (2, a), (5, b), (5, c) gives b and c. When all counts are 0, all names are returned.
std::vector<std::string> best_matching_files(const std::vector<std::pair<std::size_t, std::string>>& counts) {
  std::size_t best = 0;
  for (const auto& [count, name] : counts) best = std::max(best, count);
  std::vector<std::string> names;
  for (const auto& [count, name] : counts) {
    if (count == best) names.push_back(name);
  }
  return names;
}

json hits_of_files(const json& hits, const std::vector<std::string>& names) {
  json out = json::array();
  if (!hits.is_array()) return out;
  for (const auto& hit : hits) {
    const auto* name = text_of(hit, "fileName");
    if (name && std::find(names.begin(), names.end(), *name) != names.end()) out.push_back(hit);
  }
  return out;
}

// Keeps the rule that no collected line contains another. With "red car" collected, "a red car
// stops" replaces it, and a later "car" is then dropped. An equal line counts as contained.
void drop_contained_lines(std::vector<std::string>& lines, std::string line) {
  for (const auto& kept : lines) {
    if (kept.find(line) != std::string::npos) return;
  }
  // The comparison reads `line`, so the erase has to come before the move below.
  std::erase_if(lines, [&](const std::string& kept) { return line.find(kept) != std::string::npos; });
  lines.push_back(std::move(line));
}

std::vector<std::pair<std::int64_t, std::string>> keep_ids_or_all(
    const std::vector<std::pair<std::int64_t, std::string>>& pairs, const std::vector<std::int64_t>& ids) {
  std::vector<std::pair<std::int64_t, std::string>> kept;
  for (const auto& pair : pairs) {
    if (std::find(ids.begin(), ids.end(), pair.first) != ids.end()) kept.push_back(pair);
  }
  // An empty result means the ids matched nothing, and the full list is then returned instead of
  // leaving the caller with none.
  return kept.empty() ? pairs : kept;
}

void order_weak_last(json& hits) {
  stable_order(hits, [](const json& hit) { return bool_is(hit, "weak", true) ? 1 : 0; });
}

void order_by_scene_check(json& hits) {
  stable_order(hits, [](const json& hit) {
    double check = 0.0;
    if (hit.is_object()) {
      auto it = hit.find("sceneCheck");
      if (it != hit.end() && it->is_number()) check = it->get<double>();
    }
    // Negated because `stable_order` sorts upwards: checks of 0.9, 0 and 0.4 become -0.9, 0 and
    // -0.4, which puts 0.9 first and 0 last.
    return -check;
  });
}

std::vector<std::string> speech_lines(db::Statement& rows) {
  std::vector<std::string> lines;
  each_readable_row(rows, [&] {
    // Types are checked before reading, so NULL or numeric text is skipped rather than converted
    // by SQLite.
    if (rows.column_type(0) != SQLITE_TEXT) return;
    const std::string text(util::trim(rows.column_text(0)));
    if (text.empty()) return;
    std::string label = rows.column_type(1) == SQLITE_TEXT ? rows.column_text(1) : std::string();
    lines.push_back(label.empty() ? text : label + ": " + text);
  });
  return lines;
}

std::vector<std::string> screen_text_lines(db::Statement& rows) {
  std::vector<std::string> lines;
  each_readable_row(rows, [&] {
    if (rows.column_type(0) == SQLITE_TEXT) lines.push_back(rows.column_text(0));
  });
  return lines;
}

// Steps outside any guard, so a failing statement throws to the caller and discards the rows read
// so far; only rows with wrong column types are skipped.
std::vector<ContextRow> context_rows(db::Statement& rows) {
  std::vector<ContextRow> out;
  while (rows.step()) {
    if (rows.column_type(0) != SQLITE_INTEGER || rows.column_type(1) != SQLITE_INTEGER ||
        rows.column_type(2) != SQLITE_TEXT)
      continue;
    out.push_back({rows.column_int64(0), rows.column_int64(1), rows.column_text(2)});
  }
  return out;
}

// As in `context_rows`, a step that fails throws; a row is skipped when its id or name is not text
// or its count is not an integer.
json people_rows(db::Statement& rows) {
  json out = json::array();
  while (rows.step()) {
    if (rows.column_type(0) != SQLITE_TEXT || rows.column_type(1) != SQLITE_TEXT ||
        rows.column_type(2) != SQLITE_INTEGER)
      continue;
    out.push_back({{"kind", "person"},
                   {"personId", rows.column_text(0)},
                   {"displayName", rows.column_text(1)},
                   {"assetCount", rows.column_int64(2)}});
  }
  return out;
}

}  // namespace orvix::search
