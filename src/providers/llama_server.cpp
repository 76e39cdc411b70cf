#include "providers/llama_server.hpp"

namespace orvix::providers::llama_server {
namespace {

thread_local std::optional<std::string> current_stream_id;

}  // namespace

void set_stream_id(std::optional<std::string> id) { current_stream_id = std::move(id); }

std::optional<std::string> stream_id() { return current_stream_id; }

// No role starts a llama-server child in this build yet, so there is none to
// stop.
void stop_role(const std::string&) {}

}  // namespace orvix::providers::llama_server
