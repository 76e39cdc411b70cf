// Reranking of search hits.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::rerank {

struct Reranked {
  nlohmann::json hits;
  bool reranked = false;
  std::optional<std::string> model_id;
};

// Reorders the head of a fused hit list by a reranker's scores. No reranker
// is built yet: the hits come back unchanged, not reranked, with no model.
Reranked rerank_in_place(const std::string& data_dir, std::string_view query, nlohmann::json hits, std::size_t k);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_stats = rpc::not_available;  // "rerank.stats"

}  // namespace orvix::rerank
