// Importing paths and scanning folders into assets.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::scan {

// An AppleDouble companion ("._name") or a file inside a "__MACOSX" folder.
bool is_hidden_file(std::string_view path);

// True when the import would skip this asset now: a hidden file, or a
// document (its id in `document_ids`) that the document rules exclude.
bool walk_filter(const std::set<std::string, std::less<>>& document_ids, std::string_view asset_id,
                 std::string_view path);

// Re-reads the text of the documents stored by an older text extractor;
// returns the number re-read.
std::uint64_t upgrade_document_text(db::Connection& conn, const std::string& data_dir);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_import_paths = rpc::not_available;  // "library.importPaths"

}  // namespace orvix::scan
