// Shared by the parts of the reranker: the budget need of the GGUF model and
// the two backends' scoring.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::rerank::detail {

inline constexpr std::string_view kTarget = "orvix_engine::rerank";

// Where the GGUF reranker is admitted and with how many MB: on the GPU its
// measured size (else the file's MiB + 1700), on the CPU the file's MiB + 500.
struct GgufNeed {
  bool gpu = false;
  std::uint64_t mb = 0;
};
GgufNeed gguf_need(const std::string& data_dir, const std::string& gguf);

// One score per document, in order; any failure is thrown.
std::vector<double> onnx_scores(const std::string& data_dir, std::string_view query,
                                const std::vector<std::string>& documents);
std::vector<double> gguf_backend_scores(const std::string& data_dir, std::string_view query,
                                        const std::vector<std::string>& documents);

}  // namespace orvix::rerank::detail
