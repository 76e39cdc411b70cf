// Method handlers of library list items and the folder listing.
#pragma once

#include "rpc/call.hpp"

namespace orvix::folders {

// "library.listRecent": {"items"} of the newest assets ("limit", default 50;
// "mediaOnly", default true).
nlohmann::json handle_list_recent(rpc::Call& call);
// "library.listFolder": the folder listing of "path", or of the roots.
nlohmann::json handle_list_folder(rpc::Call& call);

}  // namespace orvix::folders
