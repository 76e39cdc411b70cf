// Collections of assets and ranges.
#pragma once

#include "rpc/call.hpp"

namespace orvix::collections {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list = rpc::not_available;  // "collections.list"
inline constexpr rpc::Handler handle_get = rpc::not_available;  // "collections.get"
inline constexpr rpc::Handler handle_create = rpc::not_available;  // "collections.create"
inline constexpr rpc::Handler handle_rename = rpc::not_available;  // "collections.rename"
inline constexpr rpc::Handler handle_delete_collection = rpc::not_available;  // "collections.delete"
inline constexpr rpc::Handler handle_add_items = rpc::not_available;  // "collections.addItems"
inline constexpr rpc::Handler handle_remove_items = rpc::not_available;  // "collections.removeItems"
inline constexpr rpc::Handler handle_import_local = rpc::not_available;  // "collections.importLocal"

}  // namespace orvix::collections
