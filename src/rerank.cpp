#include "rerank.hpp"

namespace orvix::rerank {

Reranked rerank_in_place(const std::string&, std::string_view, nlohmann::json hits, std::size_t) {
  return Reranked{std::move(hits), false, std::nullopt};
}

}  // namespace orvix::rerank
