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

// True on the lite tier unless ORVIX_LLAMA_FULL is exactly "1": the model
// servers then run in their reduced forms and the GPU build is not used.
bool lite_blocks_llama();

// The llama-server executable: the GPU runtime's build when an NVIDIA GPU is
// usable (not on a blocked lite tier, not with ORVIX_LLAMA_GPU off), else
// ORVIX_LLAMA_SERVER_BIN when it names a file, the one beside the llama
// command-line tool, one in an entry of the data directory's "dev-tools",
// then the search path.
std::optional<std::string> find_llama_server(const std::string& data_dir);

// The language model of the chat role: ORVIX_GGUF_MODEL when it is a complete
// model file, else the choice under "models/llm".
std::optional<std::string> llm_gguf_path(const std::string& data_dir);

// The model of a folder: the tier's preferred names first, else the complete
// "*.gguf" (not a projector) whose path sorts last.
std::optional<std::string> pick_llm_gguf(const std::string& folder);

// The multimodal projector beside a model: a complete file whose lower-case
// name begins with the model's stem (its name up to the first "-q") and holds
// "mmproj".
std::optional<std::string> find_mmproj(const std::string& model_path);

// Stops every llama-server child the engine started, whatever its role.
void stop_role(const std::string& data_dir);

}  // namespace orvix::providers::llama_server
