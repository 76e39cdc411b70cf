// The small rules the search methods share to filter, split and order hit
// lists, and the readers of their row queries. Every rule keeps the relative
// order of what it keeps and never fails: a missing or wrongly typed key
// counts as stated beside each rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "search/hits.hpp"

namespace orvix::search {

// Two lists split from one: (first, second).
using HitSplit = std::pair<nlohmann::json, nlohmann::json>;

// ---- Filters and splits --------------------------------------------------------------

// The hits whose "assetId" is a text in `allowed` (an empty set keeps none).
void keep_allowed_assets(nlohmann::json& hits, const std::unordered_set<std::string>& allowed);
// Every hit but those whose "embedModel" is exactly "hash-ngram-v1".
void drop_hash_ngram_hits(nlohmann::json& hits);
// The first hit of each "{assetId}|{segmentId or startMs as JSON}" key.
void first_per_segment(nlohmann::json& hits);
// At most n visual hits (scene descriptions, keyframes) whose "segKind" is
// not "visual", in order.
nlohmann::json caption_hits(const nlohmann::json& hits, std::size_t n);
// (scene hits whose "weak" is the boolean false, all the others).
HitSplit split_strong_scene_hits(nlohmann::json hits);
// (hits that are not scene hits, scene hits).
HitSplit split_scene_hits(nlohmann::json hits);
// (all but the thin hits, thin hits): a thin snippet is a text that is not
// blank and holds fewer than 4 alphanumeric characters.
HitSplit split_thin_snippets(nlohmann::json hits);
// The `hit_key`s of the hits whose "weak" is the boolean false, frames first.
std::unordered_set<std::string> strong_hit_keys(const nlohmann::json& frames, const nlohmann::json& captions);
// The fused hits with their scores as "rrf" (null when not finite).
nlohmann::json attach_rrf(std::vector<std::pair<double, Hit>> fused);
// The names of the largest count, from (count, file name) pairs.
std::vector<std::string> best_matching_files(const std::vector<std::pair<std::size_t, std::string>>& counts);
// The hits whose "fileName" is one of the names.
nlohmann::json hits_of_files(const nlohmann::json& hits, const std::vector<std::string>& names);
// Adds a context line unless a collected line contains it; the lines it
// contains go first.
void drop_contained_lines(std::vector<std::string>& lines, std::string line);
// The pairs whose number is in `ids`, in their order; all of them when none is.
std::vector<std::pair<std::int64_t, std::string>> keep_ids_or_all(
    const std::vector<std::pair<std::int64_t, std::string>>& pairs, const std::vector<std::int64_t>& ids);

// ---- Orderings (stable) --------------------------------------------------------------

// Hits whose "weak" is the boolean true after all others.
void order_weak_last(nlohmann::json& hits);
// "sceneCheck" as a number, highest first; missing counts as 0.
void order_by_scene_check(nlohmann::json& hits);

// ---- Row readers ------------------------------------------------------------------------

// (text, speaker label or id) rows: "label: text", or the text alone; rows
// with blank text or that cannot be read give nothing.
std::vector<std::string> speech_lines(db::Statement& rows);
// Text rows.
std::vector<std::string> screen_text_lines(db::Statement& rows);
struct ContextRow {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};
// (start_ms, end_ms, text) rows; a row that cannot be read is skipped.
std::vector<ContextRow> context_rows(db::Statement& rows);
// (id, display name, asset count) rows as person catalog items.
nlohmann::json people_rows(db::Statement& rows);

}  // namespace orvix::search
