// The llama-server child processes of the model roles (chat, embeddings,
// picture embeddings, reranking, vision).
#pragma once

#include <optional>
#include <string>

namespace orvix::providers::llama_server {

// The "streamId" of the request the calling thread runs, so that a streaming
// chat can tag its events; none between requests.
void set_stream_id(std::optional<std::string> id);
std::optional<std::string> stream_id();

// Stops every llama-server child the engine started, whatever its role.
void stop_role(const std::string& data_dir);

}  // namespace orvix::providers::llama_server
