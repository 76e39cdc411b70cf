// The embedding role of llama-server: which model it serves, its memory and
// server arguments, and the embedding of documents and queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/llama_server.hpp"

namespace orvix::providers::llama_server {

// The large, picture-capable family installed under "models/embed".
std::optional<EmbedModel> embed_family(const std::string& data_dir);
// The model the "embed" role serves: the small text model when it is present
// and the vector store asks for it, else the family. None: nothing installed.
std::optional<EmbedModel> embed_model(const std::string& data_dir);
// The query as sent to that model (its retrieval instruction, if any).
std::string query_prefix(std::string_view model_id, std::string_view text);

// Whether the embedding model is too large for the GPU memory known.
bool embed_exceeds_vram(const std::string& data_dir);

enum class Placement { none, gpu, cpu };
struct EmbedNeed {
  Placement placement = Placement::none;
  std::uint64_t mb = 0;
  bool operator==(const EmbedNeed&) const = default;
};
// Where the embedding model is admitted and with how many MB; (none, 0)
// without a model.
EmbedNeed embed_vram_need(const std::string& data_dir);

// Starts or reuses the "embed" role: (port, model id). Throws "no embedding gguf".
std::pair<std::uint16_t, std::string> embed_server_args(const std::string& data_dir);

struct EmbedResult {
  std::string model_id;
  std::vector<std::vector<float>> vectors;  // one per text, unit length
};
// Embeds the texts on the "embed" role, queries in one request, documents in
// batches that give way to queries in flight. Records the estimated tokens.
EmbedResult embed_texts(const std::string& data_dir, const std::vector<std::string>& texts, bool is_query);
// The vectors of an "/embeddings" reply in "index" order, each normalised to
// unit length (an all-zero vector stays as it is). Throws "bad embedding".
std::vector<std::vector<float>> parse_embeddings(std::string_view body);
// One search query, phrased for the model, through the 32-entry query cache.
std::pair<std::string, std::vector<float>> embed_query(const std::string& data_dir, const std::string& query);
// Several queries in one request, not cached.
std::vector<std::vector<float>> embed_query_batch(const std::string& data_dir, const std::vector<std::string>& queries);

}  // namespace orvix::providers::llama_server
