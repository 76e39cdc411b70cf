// The reranker's two backends: the ONNX cross-encoder (the ML sidecar, else
// one run of "rerank_onnx.py") and the GGUF reranker on the llama-server role
// "rerank", which answers one completion step per document and is read for
// the log-probabilities of "yes" and "no".
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "error.hpp"
#include "log.hpp"
#include "ml_sidecar.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "rerank.hpp"
#include "rerank_internal.hpp"
#include "usage.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vector_script.hpp"

namespace orvix::rerank {
namespace {

using json = nlohmann::json;
namespace ls = providers::llama_server;

constexpr std::string_view kScript = "rerank_onnx.py";
constexpr std::size_t kErrorBodyChars = 200;
constexpr double kLowest = std::numeric_limits<double>::lowest();
std::atomic<std::int64_t> script_timeout_override{0};

std::chrono::seconds script_timeout() {
  const auto secs = script_timeout_override.load();
  return secs > 0 ? std::chrono::seconds(secs) : kScriptTimeout;
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<double> parse_script_reply(const std::string& out, std::size_t documents) {
  json reply;
  try {
    reply = json::parse(util::trim(util::lossy_utf8(out)));
  } catch (const json::exception& e) {
    throw Error({"parse rerank_onnx.py stdout", e.what()});
  }
  if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
    throw Error("rerank_onnx.py: " + reply["error"].get<std::string>());
  if (!reply.is_object() || !reply.contains("scores") || !reply["scores"].is_array())
    throw Error("rerank missing scores");
  const json& scores = reply["scores"];
  if (scores.size() != documents)
    throw Error("rerank size mismatch: got " + std::to_string(scores.size()) + " want " + std::to_string(documents));
  std::vector<double> out_scores;
  out_scores.reserve(scores.size());
  for (const json& s : scores) out_scores.push_back(s.is_number() ? s.get<double>() : 0.0);
  return out_scores;
}

std::vector<double> script_scores(const std::string& data_dir, std::string_view query,
                                  const std::vector<std::string>& documents) {
  auto script = script_path();
  if (!script) throw Error("rerank script not found");
  const std::string folder = model_dir(data_dir);
  if (!onnx_model_file(folder)) throw Error("rerank ONNX missing under " + folder);
  auto command = vector::detail::python_script(*script);
  command.set_env("ORVIX_DATA_DIR", data_dir);
  command.set_env("ORVIX_RERANK_MODEL", folder);
  const std::string request = compact(json{{"query", query}, {"documents", documents}});
  const auto out = vector::detail::run_script(command, *script, kScript, request, script_timeout());
  if (!out.success())
    throw Error("rerank_onnx.py exit " + out.status_text() + ": " + std::string(util::trim(util::lossy_utf8(out.err))));
  return parse_script_reply(out.out, documents.size());
}

// The candidates of a result's first predicted token.
const json* candidates_of(const json& result) {
  static const json::json_pointer kTop("/completion_probabilities/0/top_logprobs");
  static const json::json_pointer kProbs("/completion_probabilities/0/probs");
  if (!result.is_object()) return nullptr;
  if (result.contains(kTop)) return &result.at(kTop);
  if (result.contains(kProbs)) return &result.at(kProbs);
  return nullptr;
}

std::string token_of(const json& candidate) {
  const char* key = candidate.contains("token") ? "token" : "tok_str";
  auto it = candidate.find(key);
  if (it == candidate.end() || !it->is_string()) return {};
  return util::to_lower_unicode(util::trim(it->get_ref<const std::string&>()));
}

double logprob_of(const json& candidate) {
  if (auto it = candidate.find("logprob"); it != candidate.end() && it->is_number()) return it->get<double>();
  if (auto it = candidate.find("prob"); it != candidate.end() && it->is_number())
    return std::log(std::max(it->get<double>(), 1e-12));
  return kLowest;
}

// log P(yes) - log P(no); a side missing from the candidates is one below
// the lowest log-probability seen (and 0).
double yes_no_score(const json& result) {
  const json* list = candidates_of(result);
  if (list == nullptr || !list->is_array() || list->empty()) return 0.0;
  double low = 0.0;
  std::optional<double> yes, no;
  for (const json& candidate : *list) {
    if (!candidate.is_object()) {
      low = std::min(low, kLowest);
      continue;
    }
    const double logprob = logprob_of(candidate);
    low = std::min(low, logprob);
    const std::string token = token_of(candidate);
    if (token == "yes" && !yes) yes = logprob;
    if (token == "no" && !no) no = logprob;
  }
  return yes.value_or(low - 1.0) - no.value_or(low - 1.0);
}

std::optional<std::size_t> index_of(const json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("index");
  if (it == result.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::size_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string gguf_prompt(std::string_view query, std::string_view document) {
  static constexpr std::string_view kSystem =
      "Judge whether the Document meets the requirements based on the Query and the Instruct provided. "
      "Note that the answer can only be \"yes\" or \"no\".";
  static constexpr std::string_view kInstruction = "Given a search query, retrieve relevant passages that answer the query";
  std::string prompt = "<|im_start|>system\n";
  prompt.append(kSystem).append("<|im_end|>\n<|im_start|>user\n<Instruct>: ").append(kInstruction);
  prompt.append("\n\n<Query>: ").append(query).append("\n<Document>: ");
  prompt.append(ls::take_chars(document, kGgufDocChars));
  prompt.append("<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  return prompt;
}

std::vector<double> gguf_scores(std::string_view body, std::size_t documents) {
  json reply;
  try {
    reply = json::parse(body);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  const json results = reply.is_array() ? std::move(reply) : json::array({std::move(reply)});
  std::vector<double> scores(documents, kLowest);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::size_t index = index_of(results[i]).value_or(i);
    if (index < documents) scores[index] = yes_no_score(results[i]);
  }
  return scores;
}

void set_script_timeout_for_tests(std::chrono::seconds limit) { script_timeout_override = limit.count(); }

namespace detail {

GgufNeed gguf_need(const std::string& data_dir, const std::string& gguf) {
  const std::uint64_t m = model_budget::files_mb({gguf}, 0);
  const std::uint64_t gpu_need = model_budget::measured_vram_mb(kBudgetLabel, m + 1700);
  if (ls::choose_offload(data_dir, "rerank", gpu_need)) return {true, gpu_need};
  return {false, m + 500};
}

std::vector<double> onnx_scores(const std::string& data_dir, std::string_view query,
                                const std::vector<std::string>& documents) {
  try {
    return ml_sidecar::rerank(data_dir, std::string(query), documents);
  } catch (...) {
    log::debug(kTarget, "ml_sidecar rerank unavailable ({}); one-shot", current_error().chained());
  }
  return script_scores(data_dir, query, documents);
}

std::vector<double> gguf_backend_scores(const std::string& data_dir, std::string_view query,
                                        const std::vector<std::string>& documents) {
  const auto file = gguf_path(data_dir);
  if (!file) throw Error("no reranker gguf");
  const GgufNeed need = gguf_need(data_dir, *file);
  const model_budget::UseGuard admission = model_budget::acquire(
      need.gpu, std::string(kBudgetLabel), need.mb, model_budget::idle_timeout_secs("llm"), ls::evict_rerank, false);
  const std::vector<std::string> args = ls::lite_blocks_llama() ? std::vector<std::string>{"-c", "4096", "-np", "2"}
                                                                 : std::vector<std::string>{"-c", "8192", "-np", "4"};
  const std::uint16_t port = ls::launch_role(data_dir, "rerank", *file, std::nullopt, args);

  std::vector<std::string> prompts;
  prompts.reserve(documents.size());
  std::uint64_t tokens = 0;
  for (const auto& document : documents) {
    prompts.push_back(gguf_prompt(query, document));
    tokens += usage::estimate_tokens(prompts.back());
  }
  const json body = {{"prompt", prompts}, {"n_predict", 1}, {"n_probs", 100}, {"temperature", 0}, {"cache_prompt", true}};
  const ls::HttpReply reply = ls::http_request(port, "POST", "/completion", compact(body), ls::kCompletionTimeout);
  if (reply.status != 200)
    throw Error("rerank HTTP " + std::to_string(reply.status) + ": " + ls::take_chars(reply.body, kErrorBodyChars));
  auto scores = gguf_scores(reply.body, documents.size());
  usage::record_token_usage(data_dir, tokens, 0);
  return scores;
}

}  // namespace detail
}  // namespace orvix::rerank
