// Per-asset packs (".orvixpack"): export and import.
#pragma once

#include "rpc/call.hpp"

namespace orvix::asset_pack {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_export_pack = rpc::not_available;  // "library.exportPack"
inline constexpr rpc::Handler handle_import_pack = rpc::not_available;  // "library.importPack"

}  // namespace orvix::asset_pack
