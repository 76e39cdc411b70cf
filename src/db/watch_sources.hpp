// The watched folders of the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

struct WatchSourceRow {
  std::string id;
  std::string path;
  std::int64_t enabled = 1;  // 1 for on
  std::string created_at;
};

// Every watch source, enabled or not, oldest first.
std::vector<WatchSourceRow> list_watch_sources(Connection& conn);

}  // namespace orvix::db
