#include "proxy.hpp"

#include <cstdio>

#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::proxy {

std::string proxy_path(std::string_view data_dir, std::string_view asset_id, bool audio_only) {
  env_paths::check_asset_id(asset_id);
  return util::join_path(util::join_path(data_dir, "proxies"),
                         std::string(asset_id) + (audio_only ? ".m4a" : ".mp4"));
}

void remove_proxy_files(std::string_view data_dir, std::string_view asset_id) {
  if (!env_paths::is_safe_asset_id(asset_id)) return;
  for (bool audio_only : {false, true}) std::remove(proxy_path(data_dir, asset_id, audio_only).c_str());
}

}  // namespace orvix::proxy
