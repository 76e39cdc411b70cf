/*
 * Turns the manifests of installed model packs into engine settings that point at model files.
 * sync_pack_env drives a run: it reads the manifests into one table of module bindings, matches
 * each module id against an ordered list of rules to find its setting, and keeps paths that exist
 * on disk. Where several modules want the same setting, the first in id order gets it. Settings
 * that already have a value are left alone unless forcing is switched on. The outcome is written
 * to a JSON report and returned in short form. The resolve functions also serve as the rules' way
 * of finding a model inside a folder.
 */
#include "model_runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>

#include "config.hpp"
#include "db/library_state.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_runtime.hpp"
#include "manifest.hpp"
#include "path_defaults.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"

namespace orvix::model_runtime {

using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

// True for folders as well as files, since some settings name a folder. Links are followed, so a
// dangling one counts as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The extension is given without its dot and compared case-sensitively: "a.b.bin" has "bin", while
// "a.BIN" and ".bin" do not.
bool has_extension(std::string_view name, std::string_view extension) {
  auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == extension;
}

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// The names in a folder, sorted so that every run picks the same file.
std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors do not throw: a folder that is missing or unreadable gives an empty list, and an error
  // midway ends the loop with the names read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The order of the names is the order of preference; names that are not regular files are passed
// over.
std::optional<std::string> first_file(const std::string& folder, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto candidate = util::join_path(folder, name);
    if (env_paths::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Candidate rules: what a module offers for its setting.
using Candidate = std::function<std::optional<std::string>(const std::string& resolved)>;

// Makes no check of its own; push_binding_if_exists later drops a path that is not there.
std::optional<std::string> as_is(const std::string& resolved) { return resolved; }

// A single file must end in .bin. A folder yields the preferred ggml file in it, or the folder
// itself when it has none. Anything else offers nothing.
std::optional<std::string> whisper_model(const std::string& resolved) {
  if (env_paths::is_regular_file(resolved)) {
    if (has_extension(file_name(resolved), "bin")) return resolved;
    return std::nullopt;
  }
  if (env_paths::is_directory(resolved)) return find_ggml_bin(resolved).value_or(resolved);
  return std::nullopt;
}

// A file is accepted under whatever name it has, but a folder must hold one of the two known
// names, otherwise the module offers nothing.
std::optional<std::string> diarize_model(const std::string& resolved) {
  if (env_paths::is_regular_file(resolved)) return resolved;
  if (env_paths::is_directory(resolved)) return first_file(resolved, {"segmentation.onnx", "model.onnx"});
  return std::nullopt;
}

// Falls back to the path itself, so a folder without a known file name is still offered as a
// folder.
std::optional<std::string> siglip_model(const std::string& resolved) {
  return resolve_siglip_file(resolved).value_or(resolved);
}

std::optional<std::string> gguf_model(const std::string& resolved) {
  return resolve_gguf_file(resolved).value_or(resolved);
}

// The joined path is not checked here; if the folder lacks that file, push_binding_if_exists drops
// the binding.
std::optional<std::string> vad_model(const std::string& resolved) {
  if (env_paths::is_directory(resolved)) return util::join_path(resolved, "silero_vad.onnx");
  return resolved;
}

bool contains(std::string_view id, std::string_view part) { return id.find(part) != std::string_view::npos; }

struct IdRule {
  std::function<bool(std::string_view lower_id)> matches;
  // A view, not a copy, so it must point at text that outlives the table, as the string literals
  // below do.
  std::string_view setting;
  Candidate candidate;
};

// Tried in order on the lower-cased id; the first match decides.
const std::vector<IdRule>& id_rules() {
  // Order matters where an id fits several rules: "asr.whisper-vad" stops at the whisper rule and
  // does not reach the vad one, and "llm.qwen-embedding" sets the GGUF model, not the embedding
  // model. Put a narrower rule before a broader one.
  static const std::vector<IdRule> rules = {
      {[](std::string_view id) { return id.starts_with("asr.onnx") || id == "asr-cpu"; }, "ORVIX_ASR_ONNX_DIR", as_is},
      {[](std::string_view id) { return id.starts_with("asr.whisper") || id == "whisper" || contains(id, "asr_en"); },
       "ORVIX_WHISPER_MODEL", whisper_model},
      {[](std::string_view id) { return id.starts_with("asr.sensevoice") || contains(id, "sensevoice"); },
       "ORVIX_SENSEVOICE_MODEL", as_is},
      {[](std::string_view id) {
         return contains(id, "diarization") || contains(id, "pyannote") || id.starts_with("speaker.") || id == "spk" ||
                contains(id, ".spk");
       },
       "ORVIX_DIARIZE_ONNX", diarize_model},
      {[](std::string_view id) { return id.starts_with("ocr") || contains(id, "ppocr") || id == "fq"; },
       "ORVIX_OCR_ONNX", as_is},
      {[](std::string_view id) { return contains(id, "siglip"); }, "ORVIX_SIGLIP_MODEL", siglip_model},
      {[](std::string_view id) {
         // "qwen" alone is not enough: "qwen2-instruct" matches here, while "qwen3-embedding"
         // falls through to the embedding rule below.
         return id.starts_with("llm.") || id.starts_with("agd_") ||
                (contains(id, "qwen") && (contains(id, "llm") || contains(id, "instruct")));
       },
       "ORVIX_GGUF_MODEL", gguf_model},
      {[](std::string_view id) { return id.starts_with("embed.") || contains(id, "embedding"); }, "ORVIX_EMBED_MODEL",
       as_is},
      {[](std::string_view id) { return contains(id, "yunet") || id == "face" || id.starts_with("face."); },
       "ORVIX_YUNET_MODEL", as_is},
      {[](std::string_view id) { return contains(id, "sface") || contains(id, "insightface"); }, "ORVIX_SFACE_MODEL",
       as_is},
      {[](std::string_view id) { return contains(id, "transnet") || contains(id, "shot"); }, "ORVIX_TRANSNET_ONNX",
       as_is},
      {[](std::string_view id) { return contains(id, "vad") || id == "gv_medium"; }, "ORVIX_VAD_MODEL", vad_model},
  };
  return rules;
}

// A higher rank wins when two packs offer the same module. A missing, non-text or unknown tier
// ranks lowest, level with the basic case.
int tier_rank(const json& row) {
  auto it = row.find("tier");
  if (it == row.end() || !it->is_string()) return 1;
  const auto& tier = it->get_ref<const std::string&>();
  if (tier == "pro") return 3;
  if (tier == "standard") return 2;
  return 1;
}

// Missing members and values that are not text both come back as an empty string, so callers need
// only test for empty.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string read_manifest(const std::string& path) {
  return util::read_regular_file(path, manifest::kManifestLimit, "read manifest " + path);
}

// Module id -> binding, visited in ascending id order so that the module
// that wins a shared setting is the same on every run.
using BindingTable = std::map<std::string, ModuleBinding>;

// Merges one pack's modules into the table. Entries that are not objects, or lack an id or a path,
// are skipped without failing the pack.
void add_pack_modules(BindingTable& table, const std::string& manifest_path, const json& manifest, int rank) {
  auto modules = manifest.find("modules");
  if (modules == manifest.end() || !modules->is_array()) return;
  // Module paths in a manifest are relative to its base folder, so they are joined to it below.
  const fs::path folder = manifest::base_dir(manifest_path);
  for (const auto& module : *modules) {
    if (!module.is_object()) continue;
    auto id = text_member(module, "id");
    auto path_text = text_member(module, "path");
    if (id.empty() || path_text.empty()) continue;
    auto found = table.find(id);
    // Makes the tier count regardless of reading order: a pro entry (3) read first is kept when a
    // standard one (2) follows, and replaces the standard one if it comes later. Equal ranks
    // overwrite.
    if (found != table.end() && found->second.tier_rank > rank) continue;
    // Rows come newest first, so within one tier the oldest installation is
    // read last and stays.
    table[id] = ModuleBinding{path_text, (folder / path_text).string(), rank};
  }
}

// Reads every installed pack's manifest; the first unreadable or invalid one
// ends the run.
std::pair<BindingTable, std::size_t> read_bindings(db::Connection& conn) {
  BindingTable table;
  auto rows = manifest::list_model_packages(conn);
  for (const auto& row : rows) {
    auto manifest_path = text_member(row, "manifestPath");
    // A row without a manifest path adds no modules but is still included in the pack count
    // returned below.
    if (manifest_path.empty()) continue;
    auto manifest = manifest::validate_pack_manifest(read_manifest(manifest_path));
    add_pack_modules(table, manifest_path, manifest, tier_rank(row));
  }
  return {std::move(table), rows.size()};
}

// Gives at most one setting for a module, and none when no rule matches, the rule offers nothing
// or the path does not exist.
SettingPaths module_env(const std::string& id, const std::string& resolved) {
  SettingPaths env;
  const auto lower = util::to_lower_ascii(id);
  for (const auto& rule : id_rules()) {
    if (!rule.matches(lower)) continue;
    if (auto candidate = rule.candidate(resolved)) push_binding_if_exists(env, std::string(rule.setting), *candidate);
    // Ends the search even if the matching rule produced no path, so a module with a missing file
    // is not tried under a later rule.
    break;
  }
  return env;
}

// Written over the previous file in place: the file is a report that is
// rewritten whole on every run, never the only copy of anything.
void write_bindings_file(const std::string& path, const json& report) {
  const auto folder = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw os_error("create " + folder.string(), ec.value());
  // With the replace handler, bytes that are not valid UTF-8, which a file path may contain,
  // become replacement characters; by default dump would throw on them.
  util::write_file_in_place(path, report.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace

// Picks among the files named ggml-*.bin by the order that sort_whisper_models gives them, not by
// the alphabetical order of the listing. Names that are not valid UTF-8 are left out.
std::optional<std::string> find_ggml_bin(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& name : folder_names(folder)) {
    if (util::is_valid_utf8(name) && name.starts_with("ggml-") && name.ends_with(".bin")) names.push_back(name);
  }
  // The order of preference comes from here, so front() must be read after the sort, and only once
  // the list is known not to be empty.
  gpu_runtime::sort_whisper_models(names);
  if (names.empty()) return std::nullopt;
  return util::join_path(folder, names.front());
}

std::optional<std::string> resolve_siglip_file(const std::string& path) {
  if (env_paths::is_regular_file(path)) return path;
  // Names directly in the folder are preferred to the copy in its onnx subfolder. If the path is
  // neither a file nor a folder holding one of these, the result is empty.
  if (auto file = first_file(path, {"siglip.onnx", "model.onnx", "vision_model.onnx"})) return file;
  return first_file(path, {"onnx/model.onnx"});
}

// A file must end in .gguf to be accepted. In a folder the first such name in sorted order wins,
// so "a.gguf" is taken before "b.gguf"; subfolders are not searched.
std::optional<std::string> resolve_gguf_file(const std::string& path) {
  if (env_paths::is_regular_file(path)) {
    if (has_extension(file_name(path), "gguf")) return path;
    return std::nullopt;
  }
  if (!env_paths::is_directory(path)) return std::nullopt;
  for (auto& name : folder_names(path)) {
    if (has_extension(name, "gguf")) return util::join_path(path, name);
  }
  return std::nullopt;
}

void push_binding_if_exists(SettingPaths& list, const std::string& setting, const std::string& path) {
  if (exists(path)) list.emplace_back(setting, path);
}

std::string bindings_path(const std::string& data_dir) {
  return util::join_path(util::join_path(data_dir, "config"), "model-bindings.json");
}

json sync_pack_env(db::Connection& conn, const std::string& data_dir) {
  // Reading comes first, so a bad manifest throws before a setting is touched or the report is
  // rewritten.
  auto [bindings, pack_count] = read_bindings(conn);

  json modules = json::array();
  SettingPaths settings;  // in the order of first use
  // The table iterates in id order, which decides who gets a shared setting: of "asr.sensevoice"
  // and "my-sensevoice", both meant for ORVIX_SENSEVOICE_MODEL, the first one supplies the path.
  for (const auto& [id, binding] : bindings) {
    auto env = module_env(id, binding.resolved);
    json env_json = json::array();
    for (const auto& [key, path] : env) {
      // Each module's own result is reported even when another module has already taken the
      // setting, so the report shows the candidates that lost as well.
      env_json.push_back({{"key", key}, {"path", path}});
      auto taken = std::any_of(settings.begin(), settings.end(),
                               [&name = key](const auto& entry) { return entry.first == name; });
      if (!taken) settings.emplace_back(key, path);
    }
    modules.push_back(
        {{"env", env_json}, {"id", id}, {"manifestPath", binding.path_text}, {"resolvedPath", binding.resolved}});
  }

  // Read once before the loop, so one run uses a single mode throughout. Values other than "1"
  // leave forcing off.
  const bool force = config::setting_or_env("ORVIX_PACK_ENV_FORCE") == "1";
  json applied = json::array();
  json env = json::object();
  for (const auto& [key, path] : settings) {
    // env lists each path that was chosen, while applied lists only those really set; a setting
    // present in env alone already had a value that was kept.
    env[key] = path;
    if (!force && !setting_missing_or_blank(key)) continue;
    config::set_setting_override_from(key, path);
    applied.push_back({{"key", key}, {"mode", force ? "force" : "fill-unset"}, {"path", path}});
  }

  const auto bindings_file = bindings_path(data_dir);
  // Written after the overrides are set, so if writing fails the call throws but the settings
  // changed above stay changed.
  write_bindings_file(bindings_file, json{{"applied", applied},
                                          {"env", env},
                                          {"modules", modules},
                                          {"packCount", pack_count},
                                          {"updatedAt", util::utc_rfc3339(std::chrono::system_clock::now())}});
  return json{{"applied", applied},
              {"appliedCount", applied.size()},
              {"bindingsPath", bindings_file},
              {"moduleCount", modules.size()},
              {"ok", true}};
}

json handle_sync_pack_env(rpc::Call& call) { return sync_pack_env(call.conn, call.data_dir); }

}  // namespace orvix::model_runtime
