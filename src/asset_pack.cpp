#include "asset_pack.hpp"

#include "error.hpp"

namespace orvix::asset_pack {

nlohmann::json import_asset_pack(db::Connection&, const std::string&, const std::string&) {
  throw Error("the per-asset pack import is not available yet");
}

}  // namespace orvix::asset_pack
