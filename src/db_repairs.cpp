#include "db_repairs.hpp"

namespace orvix::db {

// The repairs arrive with the task and asset queries they build on. Until
// then each pass finds nothing to repair, and the one-off repairs record
// nothing, so they still run once when they arrive.
std::uint64_t recover_interrupted_tasks(Connection&) { return 0; }

std::pair<std::uint64_t, std::uint64_t> reconcile_failed_assets(Connection&, const std::string&) { return {0, 0}; }

std::vector<std::string> repair_segment_time_units(Connection&) { return {}; }

std::uint64_t repair_split_numbers(Connection&) { return 0; }

}  // namespace orvix::db
