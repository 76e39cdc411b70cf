// Proxy media: smaller copies of an asset for playback.
#pragma once

#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::proxy {

// "<data dir>/proxies/<asset id>.mp4", or ".m4a" for audio only. The file
// need not exist. Fails for an id that cannot name a file
// (`env_paths::check_asset_id`).
std::string proxy_path(std::string_view data_dir, std::string_view asset_id, bool audio_only);

// Removes both proxy files of an asset (video, then audio only); every
// failure, an unusable id included, is ignored.
void remove_proxy_files(std::string_view data_dir, std::string_view asset_id);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_ensure_proxy = rpc::not_available;  // "asset.ensureProxy"
inline constexpr rpc::Handler handle_proxy_status = rpc::not_available;  // "asset.proxyStatus"

}  // namespace orvix::proxy
