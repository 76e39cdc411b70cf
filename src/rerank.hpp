// Reranking of search hits: the best fused hits are scored against the query
// by a relevance model and reordered by that score. Two backends: the ONNX
// cross-encoder (the ML sidecar, else one "rerank_onnx.py" run) and the GGUF
// reranker served by the llama-server role "rerank", asked per document for
// the log-probabilities of the answers "yes" and "no". Reranking never fails
// a search: every failure is logged and the fused order comes back as it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::rerank {

inline constexpr std::string_view kOnnxModelId = "msmarco-minilm-l6-v2";
inline constexpr std::string_view kGgufModelId = "qwen3-vl-reranker-2b";
inline constexpr std::string_view kBudgetLabel = "llama-rerank";
// At most this many hits are scored.
inline constexpr std::size_t kMaxScored = 50;
// Characters of a document sent to the GGUF reranker.
inline constexpr std::size_t kGgufDocChars = 1200;
// A one-shot script that has not answered by then is killed.
inline constexpr std::chrono::seconds kScriptTimeout{60};

enum class Backend { onnx = 0, gguf = 1, none = 2 };

struct Reranked {
  nlohmann::json hits;
  bool reranked = false;                // exactly when `model_id` is set
  std::optional<std::string> model_id;  // the reranker whose scores were applied
};

// Reorders the first min(top, 50) hits (0 counting as 1) by the reranker's
// scores: hits whose snippet has at most 3 alphanumeric characters keep their
// slots, the others are sorted among their own slots by score, stable, and get
// "rerankScore" and "rerankModel"; the rest of the list is appended as it
// came. Any scoring failure logs "rerank failed (...); keeping RRF order" and
// answers the list unchanged, not reranked.
Reranked rerank_in_place(const std::string& data_dir, std::string_view query, nlohmann::json hits, std::size_t top);

// ---- The ONNX cross-encoder --------------------------------------------------------

// Reranking is not switched off, the model file and the script are found.
bool onnx_available(const std::string& data_dir);
// ORVIX_RERANK_MODEL, else "models/rerank/msmarco-minilm-l6" in the data directory.
std::string model_dir(const std::string& data_dir);
// ORVIX_RERANK_ONNX when set (none unless it is a regular file), else the
// first ONNX export found in the folder.
std::optional<std::string> onnx_model_file(const std::string& folder);
// "rerank_onnx.py": ORVIX_RERANK_BIN when it is a regular file, then the
// shipped tools folder, then the tool search.
std::optional<std::string> script_path();

// ---- The GGUF reranker on llama-server ----------------------------------------------

// ORVIX_RERANK_GGUF when set (none unless it is a complete file, and then no
// other file is tried); else "q4_k_m.gguf", then "q8_0.gguf" in
// "models/rerank/qwen3-vl-reranker-2b".
std::optional<std::string> gguf_path(const std::string& data_dir);
// Reranking is not switched off, the model file and a llama-server are found,
// and the role may use the GPU or ORVIX_RERANK_GGUF_CPU is exactly "1".
bool gguf_available(const std::string& data_dir);
// The completion prompt that asks whether `document` answers `query`; the
// document is cut to its first 1200 characters.
std::string gguf_prompt(std::string_view query, std::string_view document);
// One score (log P(yes) - log P(no)) per document from a "/completion" reply
// body; documents without a result keep the lowest finite double. Throws the
// parser's error for a body that is not JSON.
std::vector<double> gguf_scores(std::string_view body, std::size_t documents);

// ---- Which backend answers ------------------------------------------------------------

Backend backend(const std::string& data_dir);
// "msmarco-minilm-l6-v2" with the ONNX backend, "qwen3-vl-reranker-2b" with
// the GGUF one, none without a reranker.
std::optional<std::string> active_model(const std::string& data_dir);

// "rerank.stats": {"backend", "ggufReady", "mlSidecarReady", "modelDir",
// "modelId", "onnxReady"}.
nlohmann::json handle_stats(rpc::Call& call);

// Shortens the script deadline; for tests only (zero restores the default).
void set_script_timeout_for_tests(std::chrono::seconds limit);

}  // namespace orvix::rerank
