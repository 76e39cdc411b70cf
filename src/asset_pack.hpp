// Per-asset packs (".orvixpack"): export and import.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::asset_pack {

// Imports the assets of the pack at `pack_path`, unpacked into a folder
// under "packs" in the data directory, and answers the import's reply. Not
// part of this build yet: fails with "the per-asset pack import is not
// available yet".
nlohmann::json import_asset_pack(db::Connection& conn, const std::string& data_dir, const std::string& pack_path);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_export_pack = rpc::not_available;  // "library.exportPack"
inline constexpr rpc::Handler handle_import_pack = rpc::not_available;  // "library.importPack"

}  // namespace orvix::asset_pack
