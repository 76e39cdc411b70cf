// What the import shares with the document passages inside the scan module.
#pragma once

#include <optional>

#include "db.hpp"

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

}  // namespace orvix::scan
