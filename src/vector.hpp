// The embedding store ("vectors.db"), its nearest-neighbour index and its queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orvix::db {
class Connection;
}

namespace orvix::vector {

// Bumped by every writer that deletes vectors outside the embedding queue,
// after its deletes; the in-memory index compares it with the value it was
// built at and rebuilds when they differ.
extern std::atomic<std::uint64_t> REMOVALS;

// Upgrades "vectors.db" to the current layout; returns the number of vectors
// removed on the way.
std::uint64_t migrate_store(db::Connection& conn, const std::string& data_dir);

// Background threads of the store: "embed-upgrade" (once per process) and
// "vector-index".
void spawn_embedding_upgrader(const std::string& data_dir);
void prewarm_index(const std::string& data_dir);

}  // namespace orvix::vector
