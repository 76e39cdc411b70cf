#include "vector.hpp"

namespace orvix::vector {

std::atomic<std::uint64_t> REMOVALS{0};

// The vector store arrives with semantic search. Until then there is no store
// to upgrade and no index or embedder to keep warm, so start-up finds nothing
// to do and starts no thread.
std::uint64_t migrate_store(db::Connection&, const std::string&) { return 0; }

void spawn_embedding_upgrader(const std::string&) {}

void prewarm_index(const std::string&) {}

}  // namespace orvix::vector
