// Rank fusion: the key that recognises one hit across result lists, weighted
// reciprocal-rank fusion of two lists, hybrid search (lexical and vector hits
// fused, given their speech context, reranked and labelled with speakers)
// and the vector-strength test of fused hits.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "search/hits.hpp"

namespace orvix::search {

// Reciprocal-rank fusion of exactly two lists: the hit at 0-based position r
// adds weight(list, hit) / (r + 61) to its key; a key repeated within one
// list counts once (its position is still used up); "lexical" and
// "partialMatch" are merged into the first copy met. Highest score first,
// first-seen order among equals.
using FusionWeight = std::function<double(std::size_t list, const Hit& hit)>;
nlohmann::json fuse_rrf_weighted(const nlohmann::json& lists, const FusionWeight& weight);

// {"query", "mode": "hybrid", "embedModel", "embedEngine", "reranked",
// "rerankModel", "items"}. Fails only with the lexical search's error.
nlohmann::json search_hybrid(db::Connection& conn, const std::string& data_dir, std::string_view query,
                             std::int64_t limit);

// A text vector of the picture-and-text embedding model (not a visual hit).
bool is_unified_text_hit(const Hit& hit);
// 3.6 when any hit is a unified text hit, else 3.0; for queries of fewer
// than three terms at least 0.6 times the largest "vectorZ".
double weak_threshold(const nlohmann::json& hits, std::string_view query);
// Whether a hit's vector evidence is too weak to show it as a match.
bool is_weak_hit(const Hit& hit, double threshold);

}  // namespace orvix::search
