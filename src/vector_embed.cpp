// The text embedders beside the llama-server role: the ONNX model run by
// Python (the ML sidecar, else one "embed_onnx.py" run per batch) and the
// hash embedder that needs no model.
#include <cmath>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "ml_sidecar.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vector.hpp"
#include "vector_script.hpp"

namespace orvix::vector {
namespace {

using json = nlohmann::json;

constexpr std::string_view kEmbedLogTarget = "orvix_engine::vector";
constexpr std::string_view kEmbedScript = "embed_onnx.py";
constexpr std::chrono::seconds kEmbedScriptTimeout{600};
constexpr std::chrono::seconds kSiglipScriptTimeout{120};
std::atomic<std::int64_t> embed_timeout_override{0};
std::atomic<std::int64_t> siglip_timeout_override{0};

std::size_t bucket_of(std::u32string_view gram) { return static_cast<std::size_t>(util::siphash13_le32(gram) & 0xff); }

EmbedBatch parse_script_reply(const std::string& out, std::size_t text_count) {
  const std::string text(util::trim(util::lossy_utf8(out)));
  json reply;
  try {
    reply = json::parse(text);
  } catch (const json::exception& e) {
    throw Error({"parse embed_onnx.py stdout", e.what()});
  }
  if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
    throw Error("embed_onnx.py: " + reply["error"].get<std::string>());
  EmbedBatch batch;
  batch.model_id = reply.is_object() && reply.contains("modelId") && reply["modelId"].is_string()
                       ? reply["modelId"].get<std::string>()
                       : std::string(kOnnxModelId);
  if (!reply.is_object() || !reply.contains("vectors") || !reply["vectors"].is_array())
    throw Error("embed_onnx.py missing vectors");
  const json& rows = reply["vectors"];
  if (rows.size() != text_count)
    throw Error("embed batch size mismatch: got " + std::to_string(rows.size()) + " want " +
                std::to_string(text_count));
  for (const json& row : rows) {
    if (!row.is_array()) throw Error("vector row not array");
    batch.vectors.push_back(detail::floats_of(row));
  }
  return batch;
}

EmbedBatch embed_onnx_script(const std::string& data_dir, const std::vector<std::string>& texts) {
  auto script = embed_script();
  if (!script) throw Error("embed script not found");
  const std::string folder = embed_model_dir(data_dir);
  if (!onnx_model_file(folder)) throw Error("ONNX model missing under " + folder);
  auto command = detail::python_script(*script);
  command.set_env("ORVIX_DATA_DIR", data_dir);
  command.set_env("ORVIX_EMBED_MODEL", folder);
  const std::string request = json{{"texts", texts}}.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto out = detail::run_script(command, *script, kEmbedScript, request, embed_script_timeout());
  if (!out.success())
    throw Error("embed_onnx.py exit " + out.status_text() + ": " + std::string(util::trim(util::lossy_utf8(out.err))));
  return parse_script_reply(out.out, texts.size());
}

std::chrono::seconds timeout_or(const std::atomic<std::int64_t>& override, std::chrono::seconds fallback) {
  const auto secs = override.load();
  return secs > 0 ? std::chrono::seconds(secs) : fallback;
}

}  // namespace

namespace detail {

process::Command python_script(const std::string& script) {
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(script);
  command.stdin_mode = process::Stream::pipe;
  return command;
}

process::Output run_script(const process::Command& command, const std::string& script, std::string_view name,
                           std::string_view input, std::chrono::seconds limit) {
  std::optional<process::Child> child;
  try {
    child.emplace(process::Child::spawn(command));
  } catch (...) {
    rethrow_with_context("spawn python3 " + script);
  }
  auto out = child->communicate(input, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (out.timed_out) throw Error(std::string(name) + " timed out after " + std::to_string(limit.count()) + " s");
  return out;
}

std::vector<float> floats_of(const json& values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const json& v : values) out.push_back(v.is_number() ? v.get<float>() : 0.0f);
  return out;
}

void set_script_timeouts_for_tests(std::chrono::seconds embed, std::chrono::seconds siglip) {
  embed_timeout_override = embed.count();
  siglip_timeout_override = siglip.count();
}

}  // namespace detail

std::chrono::seconds embed_script_timeout() { return timeout_or(embed_timeout_override, kEmbedScriptTimeout); }
std::chrono::seconds siglip_script_timeout() { return timeout_or(siglip_timeout_override, kSiglipScriptTimeout); }

std::vector<float> hash_embed(std::string_view text) {
  std::vector<float> v(kHashDim, 0.0f);
  const std::u32string chars = util::to_utf32(util::to_lower_unicode(util::trim(text)));
  const std::u32string_view all(chars);
  constexpr float kWeights[] = {1.0f, 1.5f, 2.0f};
  for (std::size_t n = 1; n <= 3; ++n) {
    for (std::size_t i = 0; i + n <= all.size(); ++i) v[bucket_of(all.substr(i, n))] += kWeights[n - 1];
  }
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  if (norm > 1e-9f) {
    for (float& x : v) x /= norm;
  }
  return v;
}

std::string embed_model_dir(const std::string& data_dir) {
  if (auto folder = config::setting_or_env("ORVIX_EMBED_MODEL")) return *folder;
  return util::join_path(data_dir, "models/embed/minilm-multilingual");
}

std::optional<std::string> onnx_model_file(const std::string& folder) {
  return env_paths::onnx_export("ORVIX_EMBED_ONNX", folder);
}

std::optional<std::string> embed_script() { return env_paths::find_script("ORVIX_EMBED_BIN", kEmbedScript); }

bool onnx_embed_available(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_EMBED")) return false;
  return onnx_model_file(embed_model_dir(data_dir)).has_value() && embed_script().has_value();
}

EmbedBatch embed_onnx(const std::string& data_dir, const std::vector<std::string>& texts) {
  try {
    auto [model_id, vectors] = ml_sidecar::embed(data_dir, texts);
    return {std::move(vectors), std::move(model_id)};
  } catch (const std::exception&) {
    log::debug(kEmbedLogTarget, "ml_sidecar embed unavailable ({}); one-shot", current_error().chained());
  }
  if (texts.empty()) return {{}, std::string(kOnnxModelId)};
  return embed_onnx_script(data_dir, texts);
}

}  // namespace orvix::vector
