// What the import shares with the document passages inside the scan module.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.hpp"
#include "db/upkeep.hpp"
#include "doc_text.hpp"
#include "vector.hpp"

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

  // The asset's passages are embedded at the next index_deferred instead of
  // at once: one store transaction for many documents instead of two each.
  void defer_index(const std::string& data_dir, const std::string& asset_id);
  // Documents just written with their passages: embedded and stored on a
  // thread of the scope's own while the caller goes on, in a store
  // transaction that the next index_deferred commits.
  void index_written(const std::string& data_dir, std::vector<vector::GivenAsset> assets);
  // Embeds what was deferred, reading the passages through `library` (which
  // may hold them uncommitted), waits for the documents handed to
  // index_written and commits their vectors. Failures are logged: the store
  // is derived.
  void index_deferred(db::Connection& library);
  // Forgets what was deferred and rolls back what index_written stored (the
  // passages were rolled back).
  void drop_deferred();

 private:
  class Worker;

  VectorStoreScope* saved_;
  std::optional<db::Connection> store_;
  bool tried_ = false;
  std::string data_dir_;
  std::vector<std::string> deferred_;
  std::unique_ptr<Worker> worker_;
};

// A document's passages as segment rows with their ids (one empty row when
// it has none), as store_document_passages writes them; the test hook of
// set_passage_fault_for_testing runs first.
std::vector<db::NewAssetRows::Passage> passage_rows(const std::vector<doc_text::Passage>& passages);

// Logs, in the handler of the error, that a document's text could not be
// read; the document is then stored without passages.
void warn_unread_document(const std::string& path);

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
