// Proxy media: smaller copies of an asset for playback.
#pragma once

#include <string>
#include <string_view>

namespace orvix::proxy {

// "<data dir>/proxies/<asset id>.mp4", or ".m4a" for audio only. The file
// need not exist.
std::string proxy_path(std::string_view data_dir, std::string_view asset_id, bool audio_only);

}  // namespace orvix::proxy
