// Method handlers of library list items and the folder listing.
#pragma once

#include "rpc/call.hpp"

namespace orvix::folders {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_recent = rpc::not_available;  // "library.listRecent"
inline constexpr rpc::Handler handle_list_folder = rpc::not_available;  // "library.listFolder"

}  // namespace orvix::folders
