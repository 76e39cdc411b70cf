#include "model_runtime.hpp"

namespace orvix::model_runtime {

// Offline packs cannot be installed in this build yet, so there are no
// bindings to apply.
nlohmann::json sync_pack_env(db::Connection&, const std::string&) {
  return nlohmann::json{{"env", nlohmann::json::array()}};
}

nlohmann::json handle_sync_pack_env(rpc::Call& call) { return sync_pack_env(call.conn, call.data_dir); }

}  // namespace orvix::model_runtime
