// A long-lived connection for reading one vector store file, with the file's
// pages mapped into memory. The exact pass of every search reads about a
// thousand scattered vectors; through a fresh connection each is a read call
// into the page cache, through a mapping kept from search to search it is a
// memory read. The holder guards it (one thread at a time).
#pragma once

#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "util/unique_fd.hpp"

namespace orvix::vector {

class StoreReader {
 public:
  // The reading connection to the file that `conn` has open, for reads
  // outside any transaction of `conn`: reopened when that file is another
  // than last time, or when the file at its path was replaced or removed
  // since. `conn` itself while it is inside a transaction (so the reads see
  // its own writes), when its file has no path (a temporary or in-memory
  // database) and when the file cannot be opened again.
  db::Connection& connection_for(db::Connection& conn);

 private:
  bool current(const std::string& path) const;
  void open(const std::string& path);

  std::string path_;
  // Held open beside the connection: while it is open, no other file can
  // take its identity (device and inode), which the path is compared with.
  util::UniqueFd file_;
  std::optional<db::Connection> conn_;
};

}  // namespace orvix::vector
