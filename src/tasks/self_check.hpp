// The engine's self check: what it can do right now and why not, as one
// report of library counts, tools, models, queues, budgets and lanes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

// [ingest, post]: the threads of the two model lanes.
nlohmann::json threads_pair_json(unsigned ingest, unsigned post);

// The lane split for `processors` CPUs as that pair.
nlohmann::json lane_threads_json(unsigned processors);

// The number of elements of the "applied" array of the bindings file that the
// pack set-up writes; 0 when the file cannot be read, is not JSON or has no
// such array.
std::uint64_t applied_binding_count(const std::string& data_dir);

// The report ("engine.selfCheck"). Only the counts of `schema_migrations` and
// `assets` can fail it (with the database error); every other missing piece
// reads null, false, 0 or a status word. Changes nothing in the library.
nlohmann::json self_check(db::Connection& conn, const std::string& data_dir);

}  // namespace orvix::tasks
