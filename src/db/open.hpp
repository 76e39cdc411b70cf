// Opening the library database read-write, with the connection rules every
// connection to it follows.
#pragma once

#include <string>

#include "db/sqlite.hpp"

namespace orvix::db {

inline constexpr int kBusyTimeoutMs = 30'000;

// Opens the library database read-write: creates the parent folder, turns on
// the WAL journal and foreign keys and sets the 30 s busy time-out.
Connection open(const std::string& path);

// Puts `conn`'s database in WAL mode, waiting up to the busy time-out while
// another connection holds the lock the switch needs.
void use_wal(Connection& conn);

}  // namespace orvix::db
