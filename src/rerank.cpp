// Which reranker answers, which hits it scores and how the scores reorder
// them. The two backends' scoring lies in rerank_score.cpp.
#include "rerank.hpp"
#include "rerank_internal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "ml_sidecar.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "runtime/worker_state.hpp"
#include "search/words.hpp"
#include "util.hpp"

namespace orvix::rerank {
namespace {

using json = nlohmann::json;

// Both availability checks ask this first, so switching off makes backend answer none.
bool switched_off() { return env_paths::setting_is_off("ORVIX_RERANK"); }

Reranked unchanged(json hits) { return Reranked{std::move(hits), false, std::nullopt}; }

// While analysis runs, the reranker is loaded for a search only when it is
// resident already or fits the budget at once.
bool gguf_may_load_now(const std::string& data_dir) {
  // With no task running the answer is yes without a look at the budget.
  if (runtime::worker::RUNNING_TASKS.load() == 0 || model_budget::is_resident(kBudgetLabel)) return true;
  bool fits = false;
  // fits stays false when the model file is no longer found, although gguf_available saw it a
  // moment before.
  if (auto file = gguf_path(data_dir)) {
    const detail::GgufNeed need = detail::gguf_need(data_dir, *file);
    fits = model_budget::fits(need.gpu, kBudgetLabel, need.mb);
  }
  if (!fits) log::info(detail::kTarget, "rerank skipped: reranker not loaded and analysis running");
  return fits;
}

// The head hits the reranker scores: their slots and their documents.
struct Head {
  std::size_t size = 0;
  std::vector<std::size_t> slots;
  std::vector<std::string> documents;
};

// at throws for a missing path, so head_of passes only paths known to exist: eligible has checked
// the snippet, and contains checks the context text. head_of runs outside the try of
// rerank_in_place, so a throw here would fail the search.
std::string text_at(const json& hit, const json::json_pointer& path) {
  const json& value = hit.at(path);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool eligible(const json& hit) {
  if (!hit.is_object()) return false;
  auto snippet = hit.find("snippet");
  return snippet != hit.end() && snippet->is_string() && search::alnum_count(snippet->get_ref<const std::string&>()) > 3;
}

// documents[k] is the text of hits[slots[k]]. An ineligible hit uses up its place in the head and
// is not replaced from the tail: a head of 10 with 3 such hits gives 7 documents.
Head head_of(const json& hits, std::size_t top) {
  Head head;
  // top is held to 1..50 and then to the length of the list: 0 gives 1, 80 gives 50, and 80 with
  // 30 hits gives 30.
  head.size = std::min(std::max<std::size_t>(std::min(top, kMaxScored), 1), hits.size());
  static const json::json_pointer kContextText("/context/text");
  static const json::json_pointer kSnippet("/snippet");
  for (std::size_t i = 0; i < head.size; ++i) {
    const json& hit = hits[i];
    if (!eligible(hit)) continue;
    head.slots.push_back(i);
    head.documents.push_back(text_at(hit, hit.contains(kContextText) ? kContextText : kSnippet));
  }
  return head;
}

// JSON has no number for NaN or infinity, so such a score is written as null.
json score_value(double score) { return std::isfinite(score) ? json(score) : json(nullptr); }

// Eligible hits are sorted by score among their own slots; ineligible ones
// and the tail stay where they are.
json apply_scores(json hits, const Head& head, const std::vector<double>& scores, const std::string& model_id) {
  std::vector<std::pair<double, json>> scored;
  scored.reserve(head.slots.size());
  for (std::size_t k = 0; k < head.slots.size(); ++k) {
    // A hit without a score gets the lowest finite double, which puts it behind hits with ordinary
    // scores; surplus scores are ignored.
    const double score = k < scores.size() ? scores[k] : std::numeric_limits<double>::lowest();
    // Moving the hit out leaves a gap at its slot, which the last loop fills; there are exactly as
    // many sorted hits as slots.
    json hit = std::move(hits[head.slots[k]]);
    hit["rerankScore"] = score_value(score);
    hit["rerankModel"] = model_id;
    scored.emplace_back(score, std::move(hit));
  }
  // A NaN compares false both ways, so it counts as equal to everything.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The slots are in rising order, so the best hit takes the first of them. For hits A B C D with
  // slots {0, 2, 3} and scores {0.1, 0.9, 0.5} the list becomes C B D A; B was ineligible and has
  // not moved.
  for (std::size_t k = 0; k < head.slots.size(); ++k) hits[head.slots[k]] = std::move(scored[k].second);
  return hits;
}

}  // namespace

Reranked rerank_in_place(const std::string& data_dir, std::string_view query, json hits, std::size_t top) {
  // Asked once and kept, so that the scorer and the reported model id belong to the same backend
  // even if the files change meanwhile.
  const bool onnx = onnx_available(data_dir);
  if (!hits.is_array() || hits.empty()) return unchanged(std::move(hits));
  if (!onnx && (!gguf_available(data_dir) || !gguf_may_load_now(data_dir))) return unchanged(std::move(hits));

  const Head head = head_of(hits, top);
  if (head.slots.empty()) return unchanged(std::move(hits));
  const std::string model_id(onnx ? kOnnxModelId : kGgufModelId);
  std::vector<double> scores;
  // The hits are not touched in here and are moved only once scoring has succeeded, so the catch
  // can still return them in their first order. A failed ONNX run is not tried again with the GGUF
  // reranker.
  try {
    scores = onnx ? detail::onnx_scores(data_dir, query, head.documents)
                  : detail::gguf_backend_scores(data_dir, query, head.documents);
  } catch (...) {
    log::warn(detail::kTarget, "rerank failed ({}); keeping RRF order", current_error().chained());
    return unchanged(std::move(hits));
  }
  return Reranked{apply_scores(std::move(hits), head, scores, model_id), true, model_id};
}

bool onnx_available(const std::string& data_dir) {
  return !switched_off() && onnx_model_file(model_dir(data_dir)).has_value() && script_path().has_value();
}

std::string model_dir(const std::string& data_dir) {
  // A folder from the setting is returned without a look at the disk; onnx_model_file decides
  // whether it holds a model.
  if (auto folder = config::setting_or_env("ORVIX_RERANK_MODEL")) return *folder;
  return util::join_path(data_dir, "models/rerank/msmarco-minilm-l6");
}

std::optional<std::string> onnx_model_file(const std::string& folder) {
  return env_paths::onnx_export("ORVIX_RERANK_ONNX", folder);
}

std::optional<std::string> script_path() { return env_paths::find_script("ORVIX_RERANK_BIN", "rerank_onnx.py"); }

std::optional<std::string> gguf_path(const std::string& data_dir) {
  if (auto file = config::setting_or_env("ORVIX_RERANK_GGUF")) {
    if (env_paths::is_complete_file(*file)) return *file;
    return std::nullopt;
  }
  const std::string folder = util::join_path(data_dir, "models/rerank/qwen3-vl-reranker-2b");
  for (std::string_view name : {"q4_k_m.gguf", "q8_0.gguf"}) {
    auto candidate = util::join_path(folder, name);
    if (env_paths::is_complete_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool gguf_available(const std::string& data_dir) {
  if (switched_off() || !gguf_path(data_dir) || !providers::llama_server::find_llama_server(data_dir)) return false;
  if (providers::llama_server::ngl_override(data_dir, "rerank")) return true;
  // An unset option is an empty optional, which never equals "1", so running on the CPU has to be
  // asked for.
  return config::setting_or_env("ORVIX_RERANK_GGUF_CPU") == "1";
}

// ONNX wins when both are available. The answer does not say that a search will use the backend
// now: gguf_may_load_now can still turn the GGUF reranker down while analysis runs.
Backend backend(const std::string& data_dir) {
  if (onnx_available(data_dir)) return Backend::onnx;
  if (gguf_available(data_dir)) return Backend::gguf;
  return Backend::none;
}

std::optional<std::string> active_model(const std::string& data_dir) {
  switch (backend(data_dir)) {
    case Backend::onnx:
      return std::string(kOnnxModelId);
    case Backend::gguf:
      return std::string(kGgufModelId);
    case Backend::none:
      break;
  }
  return std::nullopt;
}

// "modelDir" is the ONNX folder whichever backend answers. The checks run again for several
// fields, so files that change during the call can make the fields disagree.
json handle_stats(rpc::Call& call) {
  const std::string& data_dir = call.data_dir;
  const Backend which = backend(data_dir);
  const auto model = active_model(data_dir);
  return json{{"onnxReady", onnx_available(data_dir)},
              {"ggufReady", gguf_available(data_dir)},
              {"backend", which == Backend::onnx   ? json("onnx")
                          : which == Backend::gguf ? json("gguf")
                                                   : json(nullptr)},
              {"modelId", model ? json(*model) : json(nullptr)},
              {"modelDir", model_dir(data_dir)},
              {"mlSidecarReady", ml_sidecar::enabled()}};
}

}  // namespace orvix::rerank
