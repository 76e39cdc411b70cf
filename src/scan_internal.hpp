// What the import shares with the document passages inside the scan module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.hpp"

namespace orvix::scan {

// While alive, document storage on this thread keeps one connection to the
// embedding store instead of opening it for every document; it is opened on
// first use, and a store that fails to open is not tried again in the scope.
class VectorStoreScope {
 public:
  VectorStoreScope();
  ~VectorStoreScope();
  VectorStoreScope(const VectorStoreScope&) = delete;
  VectorStoreScope& operator=(const VectorStoreScope&) = delete;

  // The scope of this thread, or none.
  static VectorStoreScope* current();
  db::Connection* store(const std::string& data_dir);

 private:
  VectorStoreScope* saved_;
  std::optional<db::Connection> store_;
  bool tried_ = false;
};

// While alive, is_excluded_location on this thread answers once per folder:
// an import asks it for every document, and the answer reads the folder and
// up to five above it. Folders that change meanwhile are seen by the next
// import.
class LocationCache {
 public:
  LocationCache();
  ~LocationCache();
  LocationCache(const LocationCache&) = delete;
  LocationCache& operator=(const LocationCache&) = delete;

 private:
  friend bool is_excluded_location(std::string_view path);
  LocationCache* saved_;
  std::unordered_map<std::string, bool> verdicts_;
};

}  // namespace orvix::scan
