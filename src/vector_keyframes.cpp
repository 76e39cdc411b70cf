// Picture vectors of a video's keyframes, through the embedding role when its
// model has a vision projector (pictures and texts then share one space),
// else through "siglip_embed.py"; each stored under a keyframe segment.
#include <filesystem>
#include <limits>

#include "config.hpp"
#include "db/segments.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "util.hpp"
#include "vector.hpp"
#include "vector_script.hpp"

namespace orvix::vector {
namespace {

namespace fs = std::filesystem;
namespace ls = providers::llama_server;
using json = nlohmann::json;

constexpr std::string_view kKeyframesLogTarget = "orvix_engine::vector";
constexpr std::string_view kSiglipScript = "siglip_embed.py";
constexpr std::size_t kMaxKeyframes = 240;
constexpr std::string_view kDefaultMediaMarker = "<__media__>";

struct PictureVector {
  std::vector<float> values;
  std::string model_id;
};

bool siglip_demo() { return config::setting_or_env("ORVIX_SIGLIP_DEMO") == "1"; }

std::string keyframe_id(std::string_view asset_id, std::int64_t time_ms) {
  return "siglip-kf-" + std::string(asset_id) + "-" + std::to_string(time_ms);
}

std::string keyframe_text(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return "keyframe";
  return name;
}

PictureVector embed_on_role(const std::string& data_dir, const std::string& path) {
  const auto model = ls::embed_model(data_dir);
  if (!model || !model->projector) throw Error("the embedding model has no vision projector");
  std::optional<model_budget::UseGuard> admission;
  if (const auto need = ls::embed_vram_need(data_dir); need.placement != ls::Placement::none) {
    admission = model_budget::acquire(need.placement == ls::Placement::gpu, "llama-embed", need.mb,
                                      model_budget::idle_timeout_secs("llm"), ls::evict_embed, false);
  }
  const auto [port, model_id] = ls::embed_server_args(data_dir);
  const auto props = ls::http_request(port, "GET", "/props", std::nullopt, ls::kPropsTimeout);
  json parsed;
  try {
    parsed = json::parse(props.body);
  } catch (const json::exception& e) {
    throw Error({"parse /props", e.what()});
  }
  std::string marker(kDefaultMediaMarker);
  if (parsed.is_object() && parsed.contains("media_marker") && parsed["media_marker"].is_string())
    marker = parsed["media_marker"].get<std::string>();
  int err = 0;
  const auto bytes = util::read_file(path, err);
  if (!bytes) throw os_error("read " + path, err);
  const json body = {{"content", {{"prompt_string", marker}, {"multimodal_data", json::array({ls::base64_encode(*bytes)})}}}};
  const auto reply = ls::http_request(port, "POST", "/embeddings", body.dump(), ls::kPictureEmbedTimeout);
  if (reply.status != 200) throw Error("image embed HTTP " + std::to_string(reply.status));
  auto vectors = ls::parse_embeddings(reply.body);
  return {vectors.empty() ? std::vector<float>{} : std::move(vectors.back()), model_id};
}

PictureVector embed_with_siglip(const std::string& path) {
  std::optional<std::string> script;
  if (auto bin = config::setting_or_env("ORVIX_SIGLIP_BIN"); bin && env_paths::is_regular_file(*bin)) script = *bin;
  else script = env_paths::find_tool(kSiglipScript);
  if (!script) throw Error("siglip_embed.py not found");
  auto command = detail::python_script(*script);
  command.arg(path);
  const bool configured = siglip_model_configured();
  if (siglip_demo() && !configured) command.set_env("ORVIX_SIGLIP_DEMO", "1");
  const auto out = detail::run_script(command, *script, kSiglipScript, {}, siglip_script_timeout());
  if (!out.success()) throw Error("siglip_embed.py failed: " + util::lossy_utf8(out.err));
  json reply;
  try {
    reply = json::parse(util::lossy_utf8(out.out));
  } catch (const json::exception& e) {
    throw Error({"parse siglip_embed.py stdout", e.what()});
  }
  if (!reply.is_object()) throw Error("siglip missing vector");
  if (reply.contains("skipped") || reply.contains("pending")) throw Error("siglip skipped");
  if (reply.contains("error")) throw Error("siglip error");
  if (!reply.contains("vector") || !reply["vector"].is_array()) throw Error("siglip missing vector");
  PictureVector vec{detail::floats_of(reply["vector"]), {}};
  if (reply.contains("modelId") && reply["modelId"].is_string()) vec.model_id = reply["modelId"].get<std::string>();
  else vec.model_id = std::string(configured && !siglip_demo() ? kSiglipModelId : kSiglipDemoModelId);
  return vec;
}

void store_keyframe(db::Connection& library, db::Connection& store, std::string_view asset_id, const Keyframe& frame,
                    const PictureVector& vec) {
  const auto& [time_ms, path] = frame;
  const std::string id = keyframe_id(asset_id, time_ms);
  const std::int64_t end = time_ms == std::numeric_limits<std::int64_t>::max() ? time_ms : time_ms + 1;
  const std::string text = keyframe_text(path);
  {
    // Replaced all or nothing, so a failed insert never loses the old segment.
    db::Savepoint replace(library);
    try {
      library.execute("DELETE FROM segments WHERE id = ?1", id);
    } catch (const std::exception&) {
    }
    db::insert_segment(library, id, asset_id, time_ms, end, "visual", text, std::nullopt);
    replace.release();
  }
  detail::write_vector(store, id, asset_id, vec.model_id, vec.values);
  note_vectors_written();
  store.execute(
      "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
      "VALUES (?1, ?2, 'indexed', ?3, datetime('now')) ON CONFLICT(segment_id) DO UPDATE SET "
      "status = 'indexed', content_fingerprint = excluded.content_fingerprint, updated_at = datetime('now')",
      id, asset_id, content_fingerprint(text));
}

}  // namespace

bool siglip_model_configured() {
  auto path = config::setting_or_env("ORVIX_SIGLIP_MODEL");
  if (!path) return false;
  if (env_paths::is_regular_file(*path)) return true;
  std::error_code ec;
  if (!fs::is_directory(*path, ec)) return false;
  fs::directory_iterator entries(*path, ec);
  return !ec && entries != fs::directory_iterator();
}

std::uint32_t embed_keyframes(db::Connection& library, const std::string& data_dir, std::string_view asset_id,
                              const std::vector<Keyframe>& keyframes) {
  bool on_role = false;
  if (unified_embed_available(data_dir)) {
    const auto model = ls::embed_model(data_dir);
    on_role = model && model->projector;
  }
  if (keyframes.empty()) return 0;
  if (!on_role) {
    if (env_paths::setting_is_off("ORVIX_SIGLIP")) return 0;
    if (!siglip_demo() && !siglip_model_configured()) return 0;
  }
  auto store = open_store(data_dir);
  std::uint32_t stored = 0;
  const std::size_t looked_at = std::min(keyframes.size(), kMaxKeyframes);
  for (std::size_t i = 0; i < looked_at; ++i) {
    const auto& path = keyframes[i].second;
    if (!env_paths::is_regular_file(path)) continue;
    PictureVector vec;
    try {
      vec = on_role ? embed_on_role(data_dir, path) : embed_with_siglip(path);
    } catch (const std::exception&) {
      if (on_role) {
        embed_failures.fetch_add(1);
        log::warn(kKeyframesLogTarget, "unified image embed skip {}: {}", path, current_error().chained());
      } else {
        log::warn(kKeyframesLogTarget, "siglip skip {}: {}", path, current_error().chained());
      }
      continue;
    }
    if (vec.values.empty()) continue;
    store_keyframe(library, store, asset_id, keyframes[i], vec);
    ++stored;
  }
  return stored;
}

}  // namespace orvix::vector
