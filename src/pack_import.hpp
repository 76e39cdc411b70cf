// Offline model packs.
#pragma once

#include "rpc/call.hpp"

namespace orvix::pack_import {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_import_offline_pack = rpc::not_available;  // "models.importOfflinePack"

}  // namespace orvix::pack_import
