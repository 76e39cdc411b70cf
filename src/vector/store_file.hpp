// The vector store's file as this process opens it: only a regular file,
// judged without waiting on a FIFO or a device; never mapped into memory,
// since another process can shorten it under the mapping; and never two
// files under the one name in use at once.
//
// SQLite finds a database's "-wal" and "-shm" files by the database's name.
// Were the file at that name replaced or removed while connections of this
// process use it, a connection to the new file would take those two files
// over from them: it resets the shared index they have mapped, and their
// next read faults. So while a connection to one file is in use, a
// different file under its name is refused rather than opened.
//
// The file is opened for its check once while no connection of the process
// has it open, and that descriptor is kept until the last one has closed:
// closing any descriptor of a file drops every lock the process holds on it,
// SQLite's included.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace orvix::vector::store_file {

// A file's identity: device and inode, and its birth time where the file
// system keeps one (else 0), since an inode number freed by a removed file
// is soon given to a new one.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t born_ns = 0;
  bool operator==(const FileId&) const = default;
  // "dev:ino:born", for keys.
  std::string text() const;
};

// A claim on the file in use under a name, held while it is kept.
using Claim = std::shared_ptr<const void>;

struct Opened {
  db::Connection conn;
  FileId id;    // the file `conn` has open
  Claim claim;  // on that file, from before SQLite first read it
};

// Opens `path` with the SQLite `flags` (SQLITE_OPEN_CREATE makes a missing
// file). Throws "open <path>: <reason>": the file is not a regular one, it
// was replaced while it was opened, or another file is in use under its name
// ("... was replaced while in use; it is opened again once the work on the
// earlier file has ended").
Opened open(const std::string& path, int flags);

// The file `conn` has open, when it is still the one its name gives (none
// when it was replaced or removed since, or cannot be looked at). A
// connection without a file (temporary, in memory) gives FileId{}.
std::optional<FileId> file_of(db::Connection& conn);

}  // namespace orvix::vector::store_file
