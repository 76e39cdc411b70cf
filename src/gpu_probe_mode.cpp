/*
 * Switches the compute mode and answers with the fresh status either way; the model servers stop
 * and the backend is logged only when store_compute_mode reports a change.
 */
#include "gpu_probe_mode.hpp"

#include "gpu_probe.hpp"
#include "providers/llama_server.hpp"

namespace orvix::gpu_probe {

nlohmann::json set_compute_mode(const std::string& data_dir, std::string_view mode) {
  if (store_compute_mode(data_dir, mode)) {
    providers::llama_server::stop_all(data_dir);
    log_compute_backend();
  }
  return status_json();
}

nlohmann::json handle_set_compute_mode(rpc::Call& call) {
  return set_compute_mode(call.data_dir, call.text("mode").value_or("auto"));
}

}  // namespace orvix::gpu_probe
