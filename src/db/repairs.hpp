// Start-up repairs of the library: each brings one kind of leftover back to a
// consistent state and returns a count for the start-up log. They run on the
// write connection before any worker or client, statement by statement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

inline constexpr std::string_view kRecoveredMessage = "recovered after engine restart";
inline constexpr std::string_view kRecoveredProxyMessage = "recovered: audio proxy missing, it will be rebuilt";
inline constexpr std::string_view kSourceUnreadableMessage = "source unreadable: the file was moved, renamed or deleted";

// Tasks left 'running' by an engine that stopped go back to the queue, or
// are closed when their source is gone or unreadable; assets left
// 'processing' become 'pending'. Returns the number queued again.
std::uint64_t recover_interrupted_tasks(Connection& conn);

// Scales back segment times that were stored in microseconds, on assets whose
// transcript plainly lies beyond their duration; returns the ids of the
// assets repaired (their chapters are dropped to be built again).
std::vector<std::string> repair_segment_time_units(Connection& conn);

// Joins transcript lines that a recogniser split inside a decimal number
// ("costs 3." + "5 dollars"), once per library; returns the number of joins.
std::uint64_t repair_split_numbers(Connection& conn);

}  // namespace orvix::db
