// Start-up repairs of the library: each brings one kind of leftover back to a
// consistent state and returns a count for the start-up log.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvix::db {

class Connection;

// Tasks left 'running' by an engine that stopped; returns the number queued
// again.
std::uint64_t recover_interrupted_tasks(Connection& conn);

// Removes assets the import rules now skip and marks failed assets whose
// source is gone missing; returns (removed, marked missing).
std::pair<std::uint64_t, std::uint64_t> reconcile_failed_assets(Connection& conn, const std::string& data_dir);

// Scales segment times stored a thousand times too large; returns the ids of
// the assets repaired.
std::vector<std::string> repair_segment_time_units(Connection& conn);

// Joins transcript lines split inside a decimal number (once per library);
// returns the number of joins.
std::uint64_t repair_split_numbers(Connection& conn);

}  // namespace orvix::db
