#include "proxy.hpp"

#include "util.hpp"

namespace orvix::proxy {

std::string proxy_path(std::string_view data_dir, std::string_view asset_id, bool audio_only) {
  return util::join_path(util::join_path(data_dir, "proxies"),
                         std::string(asset_id) + (audio_only ? ".m4a" : ".mp4"));
}

}  // namespace orvix::proxy
