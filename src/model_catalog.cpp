/*
 * Answers which model packs exist, how much of each is on disk and where downloads come from. The
 * embedded JSON is checked and parsed once into a catalog for this platform, which find_pack and
 * the status functions read through load_catalog. Status joins it with file checks under the data
 * directory and a copy of the job table taken under its lock. The handlers at the end pass calls
 * on to these functions and to the installer, or register and delete offline packages, where the
 * database changes first and the model environment is synced after it.
 */
#include "model_catalog.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "config.hpp"
#include "db/library_state.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "gpu_runtime.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "model_runtime.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"
#include "vector.hpp"

// Data linked into the program. The views made from it take their length from the matching size
// symbol, so no terminating zero is needed.
extern "C" const unsigned char orvix_model_catalog_json[];
extern "C" const std::size_t orvix_model_catalog_json_size;
extern "C" const unsigned char orvix_ppocr_keys_v1[];
extern "C" const std::size_t orvix_ppocr_keys_v1_size;

namespace orvix::model_catalog {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Install threads may still run when the engine ends (an install under way
// as the client quits), so the table and the catalog they read are never
// destroyed.
JobTable& JOBS = *std::make_unique<JobTable>().release();
std::atomic<bool> MODELS_CHANGED{false};

namespace {

constexpr std::string_view kTarget = "orvix_engine::model_catalog";

#if defined(__APPLE__)
// Compared letter for letter with the entries of a pack's "platforms" list, so the catalog must
// use these same three spellings.
constexpr std::string_view kPlatform = "macos";
#elif defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#else
constexpr std::string_view kPlatform = "linux";
#endif

// An id that names one folder below models/packs and nothing else.
bool is_plain_folder_name(std::string_view id) {
  // Refusing every dot rules out "." and ".." along with names such as "a.b"; a UUID, as
  // handle_register_offline creates, passes.
  return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos;
}

// Finds the first object in the text that repeats one of its keys; the
// value parser keeps only the last of them and would hide it.
class RepeatedKeyCheck : public json::json_sax_t {
 public:
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const json::string_t&) override { return true; }
  bool string(json::string_t&) override { return true; }
  bool binary(json::binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One key set per open object, innermost last. A key may therefore return in a nested or
    // neighbouring object, and only a repeat within the same object is reported.
    keys_.emplace_back();
    return true;
  }
  bool key(json::string_t& key) override {
    if (!keys_.back().insert(key).second) {
      repeated = key;
      // Returning false stops the parser, so the first repeated key is the one reported and the
      // error field stays empty.
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  std::optional<std::string> error;

 private:
  std::vector<std::set<std::string>> keys_;
};

// Gives null for an absent key, while a key holding JSON null gives a pointer to that null; the
// callers decide whether the two mean the same.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The where text is the path to the object, built up by the readers, so a message reads like:
// packs[2].files[0]: "size" missing.
const json& required_member(const json& object, const char* key, const std::string& where) {
  const json* value = member(object, key);
  if (!value) throw Error(fmt::format("{}: \"{}\" missing", where, key));
  return *value;
}

std::string text_value(const json& value, const char* key, const std::string& where) {
  if (!value.is_string()) throw Error(fmt::format("{}: \"{}\" is not a string", where, key));
  return value.get<std::string>();
}

std::uint64_t size_value(const json& value, const char* key, const std::string& where) {
  // A negative number or one with a fraction is refused here instead of being converted; 1.0 is
  // refused too, as the parser stores it as a float.
  if (!value.is_number_unsigned()) throw Error(fmt::format("{}: \"{}\" is not an unsigned integer", where, key));
  return value.get<std::uint64_t>();
}

std::vector<std::string> texts_value(const json& value, const char* key, const std::string& where) {
  if (!value.is_array()) throw Error(fmt::format("{}: \"{}\" is not an array", where, key));
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(text_value(item, key, where));
  return out;
}

std::string required_text(const json& object, const char* key, const std::string& where) {
  return text_value(required_member(object, key, where), key, where);
}

std::optional<std::string> optional_text(const json& object, const char* key, const std::string& where) {
  const json* value = member(object, key);
  // JSON null counts as absent here. optional_texts differs: it accepts a missing key, but a null
  // there fails as not being an array.
  if (!value || value->is_null()) return std::nullopt;
  return text_value(*value, key, where);
}

std::vector<std::string> optional_texts(const json& object, const char* key, const std::string& where) {
  const json* value = member(object, key);
  return value ? texts_value(*value, key, where) : std::vector<std::string>{};
}

// Upper-case digits are refused, so a digest has a single spelling in the catalog.
bool is_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digest_value(const json& object, const std::string& where) {
  std::string digest = required_text(object, "sha256", where);
  if (!is_digest(digest)) throw Error(fmt::format("{}: \"sha256\" is not 64 lower-case hex digits", where));
  return digest;
}

Mirror read_mirror(const json& value, const std::string& where) {
  // A plain string is only another address for the same bytes. An object describes a different
  // file that may stand in for the original, so it must bring its own size and digest.
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) throw Error(where + ": a mirror is neither a URL nor an object");
  Alt alt;
  alt.url = required_text(value, "url", where);
  alt.size = size_value(required_member(value, "size", where), "size", where);
  alt.sha256 = digest_value(value, where);
  return alt;
}

PackFile read_file(const json& value, const std::string& where) {
  if (!value.is_object()) throw Error(where + ": not an object");
  PackFile file;
  file.path = required_text(value, "path", where);
  file.repo = required_text(value, "repo", where);
  file.file = required_text(value, "file", where);
  file.size = size_value(required_member(value, "size", where), "size", where);
  file.sha256 = digest_value(value, where);
  file.url = optional_text(value, "url", where);
  file.extract_to = optional_text(value, "extractTo", where);
  // Without the key the list stays empty; the index in the path tells the mirrors apart in an
  // error message.
  if (const json* mirrors = member(value, "mirrors")) {
    if (!mirrors->is_array()) throw Error(where + ": \"mirrors\" is not an array");
    for (std::size_t i = 0; i < mirrors->size(); ++i) {
      file.mirrors.push_back(read_mirror((*mirrors)[i], fmt::format("{}.mirrors[{}]", where, i)));
    }
  }
  return file;
}

Pack read_pack(const json& value, const std::string& where) {
  if (!value.is_object()) throw Error(where + ": not an object");
  Pack pack;
  pack.id = required_text(value, "id", where);
  pack.name = required_text(value, "name", where);
  pack.description = required_text(value, "description", where);
  pack.tiers = texts_value(required_member(value, "tiers", where), "tiers", where);
  // A missing key keeps the default of the Pack type, but any value other than a boolean, null
  // included, fails the whole catalog.
  if (const json* required = member(value, "required")) {
    if (!required->is_boolean()) throw Error(where + ": \"required\" is not a boolean");
    pack.required = required->get<bool>();
  }
  pack.licenses = optional_texts(value, "licenses", where);
  pack.platforms = optional_texts(value, "platforms", where);
  const json& files = required_member(value, "files", where);
  if (!files.is_array()) throw Error(where + ": \"files\" is not an array");
  for (std::size_t i = 0; i < files.size(); ++i) {
    pack.files.push_back(read_file(files[i], fmt::format("{}.files[{}]", where, i)));
  }
  return pack;
}

// An empty platform list means the pack is offered everywhere.
bool for_this_platform(const Pack& pack) {
  return pack.platforms.empty() ||
         std::find(pack.platforms.begin(), pack.platforms.end(), kPlatform) != pack.platforms.end();
}

Catalog load_embedded() {
  try {
    Catalog catalog = parse_catalog(embedded_catalog_text());
    // Packs for other platforms are dropped at load time, so find_pack and the status lists do not
    // know them at all.
    std::erase_if(catalog.packs, [](const Pack& pack) { return !for_this_platform(pack); });
    return catalog;
  } catch (...) {
    log::error(kTarget, "the embedded model catalog is unreadable: {}", current_error().chained());
    // A broken catalog is logged and becomes an empty one: status then lists no packs and
    // find_pack gives null, instead of each caller having to handle an exception.
    return {};
  }
}

// The mutex orders only the replacing calls among themselves; readers go through the atomic
// pointer and take no lock.
std::mutex test_catalog_mutex;
std::unique_ptr<Catalog> test_catalog;
std::atomic<const Catalog*> test_catalog_view{nullptr};

// The size of a regular file (links followed), or none.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A folder, device or dangling link gives none, as does an error while reading the size, so the
  // callers treat these like a missing file.
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

bool accepted_size(const PackFile& file, const fs::path& path) {
  auto size = regular_size(path);
  if (!size) return false;
  if (*size == file.size) return true;
  return std::any_of(file.mirrors.begin(), file.mirrors.end(), [&](const Mirror& mirror) {
    const Alt* alt = std::get_if<Alt>(&mirror);
    return alt && alt->size == *size;
  });
}

std::uint64_t file_bytes_present(const std::string& data_dir, const PackFile& file) {
  if (file_installed(data_dir, file)) return file.size;
  const std::string target = (fs::path(data_dir) / "models" / file.path).string();
  return std::min(downloaded_bytes(target), file.size);
}

json job_view(const Job& job) {
  return json{{"state", job.state},
              {"message", job.message},
              {"current", job.current ? json(*job.current) : json(nullptr)}};
}

// Works on a copy so that the file checks that follow do not hold up install threads on the job
// lock.
std::map<std::string, Job, std::less<>> copy_jobs() {
  std::lock_guard lock(JOBS.mutex);
  return JOBS.jobs;
}

}  // namespace

// ---- Catalog -----------------------------------------------------------------------

Catalog parse_catalog(std::string_view text) {
  RepeatedKeyCheck check;
  // The result is not needed: when parsing stops early, one of the two fields holds the reason.
  // This pass must come before json::parse, which would silently keep the last of two equal keys.
  json::sax_parse(text, &check);
  if (check.error) throw Error("model catalog: " + *check.error);
  if (check.repeated) throw Error(fmt::format("model catalog: repeated key \"{}\"", *check.repeated));
  const json doc = json::parse(text);
  if (!doc.is_object()) throw Error("model catalog: not an object");
  const json& packs = required_member(doc, "packs", "model catalog");
  if (!packs.is_array()) throw Error("model catalog: \"packs\" is not an array");
  Catalog catalog;
  for (std::size_t i = 0; i < packs.size(); ++i) catalog.packs.push_back(read_pack(packs[i], fmt::format("packs[{}]", i)));
  return catalog;
}

// The view points into the program's own data and stays valid as long as the program runs.
std::string_view embedded_catalog_text() {
  return {reinterpret_cast<const char*>(orvix_model_catalog_json), orvix_model_catalog_json_size};
}

const Catalog& load_catalog() {
  // A test catalog takes precedence; otherwise the embedded text is parsed on the first call, and
  // the language guarantees that concurrent first calls initialise the static only once.
  if (const Catalog* replaced = test_catalog_view.load(std::memory_order_acquire)) return *replaced;
  static const Catalog& catalog = *std::make_unique<Catalog>(load_embedded()).release();
  return catalog;
}

void set_catalog_for_tests(std::optional<Catalog> catalog) {
  std::lock_guard lock(test_catalog_mutex);
  // The pointer is cleared before the old catalog is freed, so a new reader never picks up a freed
  // one. References and Pack pointers taken from the earlier test catalog end here and must not be
  // used afterwards.
  test_catalog_view.store(nullptr, std::memory_order_release);
  test_catalog = catalog ? std::make_unique<Catalog>(std::move(*catalog)) : nullptr;
  test_catalog_view.store(test_catalog.get(), std::memory_order_release);
}

// The pointer refers into the catalog that load_catalog returned and must not be freed; null means
// the id is unknown or belongs to another platform.
const Pack* find_pack(std::string_view id) {
  const auto& packs = load_catalog().packs;
  auto it = std::find_if(packs.begin(), packs.end(), [&](const Pack& pack) { return pack.id == id; });
  return it == packs.end() ? nullptr : &*it;
}

std::optional<std::string_view> bundled_resource(std::string_view name) {
  if (name == "ocr/ppocr_keys_v1.txt") {
    return std::string_view(reinterpret_cast<const char*>(orvix_ppocr_keys_v1), orvix_ppocr_keys_v1_size);
  }
  return std::nullopt;
}

// ---- Presence ----------------------------------------------------------------------

std::string installed_marker_path(const std::string& data_dir, const PackFile& file) {
  // For an archive "a/tool.zip" with extractTo "bin" the marker is "bin/.tool.zip.installed" under
  // the data directory. It carries the archive's name, so several archives can be unpacked into
  // one folder.
  const std::string name = fs::path(file.path).filename().string();
  return (fs::path(data_dir) / file.extract_to.value_or("") / ("." + name + ".installed")).string();
}

bool file_installed(const std::string& data_dir, const PackFile& file) {
  // An unpacked archive can no longer be judged by its size, so its marker decides. The marker
  // must be a regular file itself; a link in its place does not count.
  if (file.extract_to) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(installed_marker_path(data_dir, file), ec));
  }
  const fs::path models = fs::path(data_dir) / "models";
  if (accepted_size(file, models / file.path)) return true;
  std::error_code ec;
  // Offline packages keep the same layout below models/packs/<folder>/models, so a file delivered
  // by one of them counts as installed too. If that folder cannot be opened, only the main models
  // folder decides.
  fs::directory_iterator entries(models / "packs", ec);
  if (ec) return false;
  for (const auto& entry : entries) {
    if (accepted_size(file, entry.path() / "models" / file.path)) return true;
  }
  return false;
}

bool pack_covered(const std::string& data_dir, std::string_view pack_id) {
  namespace llama = providers::llama_server;
  // Any of the three file names covers both packs, so the q8 file, for example, makes the other 2b
  // pack unnecessary. The model must also have its projector file, otherwise the pack is not
  // covered.
  if (pack_id == "llm-qwen3.5-2b" || pack_id == "llm-qwen3.5-2b-q8") {
    auto model = llama::llm_gguf_path(data_dir);
    if (!model) return false;
    const std::string name = fs::path(*model).filename().string();
    if (name != "qwen3.5-2b-q8_0.gguf" && name != "qwen3.5-2b-q4_k_m.gguf" && name != "qwen3.5-4b-q4_k_m.gguf") {
      return false;
    }
    return llama::find_mmproj(*model).has_value();
  }
  if (pack_id == "embed-qwen3-vl-2b") {
    auto family = llama::embed_family(data_dir);
    return family && family->projector.has_value();
  }
  if (pack_id == "embed-qwen3-0.6b") {
    auto family = llama::embed_family(data_dir);
    // The family found must also be one for which vector::embed_family returns nothing; a model
    // being present is not enough by itself.
    return family && !vector::embed_family(data_dir, family);
  }
  return false;
}

// ---- Status ------------------------------------------------------------------------

json pack_status(const std::string& data_dir, const std::map<std::string, Job, std::less<>>& jobs, const Pack& pack) {
  std::uint64_t total = 0, present = 0;
  bool every_file = true;
  for (const auto& file : pack.files) {
    total += file.size;
    const bool here = file_installed(data_dir, file);
    // A pack without files would count as installed, since nothing clears the flag.
    every_file = every_file && here;
    present += here ? file.size : file_bytes_present(data_dir, file);
  }
  // For this pack the runtime itself decides and not the file list, so it can be installed with
  // files missing, or the reverse.
  const bool installed = pack.id == "gpu-cuda-llama" ? gpu_runtime::runtime_complete() : every_file;
  auto job = jobs.find(pack.id);
  return json{{"id", pack.id},
              {"name", pack.name},
              {"description", pack.description},
              {"tiers", pack.tiers},
              {"licenses", pack.licenses},
              {"required", pack.required},
              {"files", pack.files.size()},
              {"totalBytes", total},
              {"bytesPresent", present},
              {"installed", installed},
              {"covered", installed || pack_covered(data_dir, pack.id)},
              {"install", job == jobs.end() ? json(nullptr) : job_view(job->second)}};
}

json catalog_status(const std::string& data_dir) {
  // One copy serves the whole list, so the packs in an answer show the job table at a single
  // moment.
  const auto jobs = copy_jobs();
  json packs = json::array();
  for (const auto& pack : load_catalog().packs) packs.push_back(pack_status(data_dir, jobs, pack));
  return json{{"packs", std::move(packs)}, {"endpoint", sources_label(std::nullopt)}};
}

json gpu_pack_status(const std::string& data_dir) {
  const Pack* pack = find_pack("gpu-cuda-llama");
  // The pack may be absent because load_embedded dropped it for this platform. This short answer
  // has neither "nvidia" nor "missingBytes", so readers must check "available" first.
  if (!pack) return json{{"id", "gpu-cuda-llama"}, {"available", false}, {"installed", false}, {"recommended", false}};
  std::uint64_t missing = 0;
  for (const auto& file : pack->files) {
    if (!file_installed(data_dir, file)) missing += file.size;
  }
  // Either sign is enough: a complete runtime with catalog files missing, or the full set of
  // files. pack_status asks only the runtime, so the two answers can differ.
  const bool installed = gpu_runtime::runtime_complete() || missing == 0;
  // The tier is tested first, so the lite tier never probes for an NVIDIA card and never gets the
  // recommendation.
  const bool nvidia = env_paths::tier() != "lite" && gpu_probe::nvidia_present();
  return json{{"id", "gpu-cuda-llama"},
              {"available", true},
              {"installed", installed},
              {"nvidia", nvidia},
              {"recommended", nvidia && !installed},
              {"missingBytes", installed ? 0 : missing}};
}

bool is_install_running(std::string_view pack_id) {
  std::lock_guard lock(JOBS.mutex);
  // A finished or failed job stays distinct from a running one by its state text; a pack without a
  // job is simply not running.
  auto it = JOBS.jobs.find(pack_id);
  return it != JOBS.jobs.end() && it->second.state == "running";
}

// ---- Endpoint ----------------------------------------------------------------------

Endpoint download_endpoint(const std::optional<std::string>& requested) {
  std::optional<std::string> chosen = requested;
  // The order is the request, then ORVIX_HF_ENDPOINT, then HF_ENDPOINT. A request that is present
  // but blank stops this search and leads straight to the default below.
  if (!chosen) chosen = config::setting_or_env("ORVIX_HF_ENDPOINT");
  if (!chosen && !requested) chosen = config::setting_or_env("HF_ENDPOINT");
  if (!chosen || util::trim(*chosen).empty()) return Endpoint{std::string(kDefaultEndpoint), false};
  // Trailing slashes go, so that a path can be appended with one slash: "host//" becomes "host".
  // The true flag marks the address as chosen, which makes sources_label name it alone.
  std::string base = *chosen;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Endpoint{std::move(base), true};
}

std::string sources_label(const std::optional<std::string>& requested) {
  Endpoint endpoint = download_endpoint(requested);
  if (endpoint.explicit_choice) return endpoint.base;
  std::string_view host = kDefaultEndpoint;
  // Cuts a fixed number of characters without looking at them, so the default endpoint must keep
  // starting with this scheme.
  host.remove_prefix(std::string_view("https://").size());
  return fmt::format("{} / {} / {}", "models.orvix.app", "huggingface.co", host);
}

void check_endpoint(const Endpoint& endpoint) {
  // The comparison is case-sensitive and looks only at the scheme; the rest of the address is not
  // examined.
  if (!endpoint.base.starts_with("http://") && !endpoint.base.starts_with("https://")) {
    throw Error("endpoint must be an http:// or https:// address");
  }
}

// ---- Method handlers ---------------------------------------------------------------

json handle_catalog(rpc::Call& call) { return catalog_status(call.data_dir); }

namespace {
bool network_allowed(const rpc::Call& call) {
  const json& value = call.param("allowNetwork");
  // Only the JSON value true gives consent; the text "true", the number 1 or null all count as a
  // refusal.
  return value.is_boolean() && value.get<bool>();
}
}  // namespace

json handle_install_pack(rpc::Call& call) {
  const std::string id = call.required_text("id");
  return start_install(call.data_dir, id, network_allowed(call), call.text("endpoint"));
}

json handle_install_queue(rpc::Call& call) {
  return start_install_queue(call.data_dir, call.texts("ids"), network_allowed(call), call.text("endpoint"));
}

json handle_cancel_install(rpc::Call& call) { return cancel_install(call.required_text("id")); }

json handle_register_offline(rpc::Call& call) {
  const std::string manifest_path = call.required_path("manifestPath");
  struct stat st{};
  // Tested ahead of the read so that a missing manifest gets its own message with the path.
  if (::stat(manifest_path.c_str(), &st) != 0) throw Error(fmt::format("manifest not found: {}", manifest_path));
  // The reason stays in the answer: a folder, a FIFO, a file too large or
  // not UTF-8 each say so.
  auto text = manifest::read_manifest_text(manifest_path, "read manifest");
  const json manifest = manifest::validate_pack_manifest(text);
  // The report is not judged here: it is stored with the package and returned, so the client sees
  // the state of each module.
  json validation = manifest::verify_manifest_modules(manifest_path, manifest);

  // Values in the call win over the manifest's, and the fixed texts apply only when both lack one.
  const std::string tier = call.text("tier").value_or(manifest::text_or(manifest, "tier", "lite"));
  const std::string name = call.text("name").value_or(manifest::text_or(manifest, "name", "offline-pack"));
  const std::string id = util::uuid_v4();
  db::upsert_model_package(call.conn, id, name, tier, manifest_path,
                           manifest::report_text(validation));
  // Runs after the row is written, so the sync can take the new package into account.
  json env_sync = model_runtime::sync_pack_env(call.conn, call.data_dir);

  auto modules = manifest.find("modules");
  // A missing or malformed module list gives null, which keeps it apart from a list with 0
  // entries.
  json module_count = modules != manifest.end() && modules->is_array() ? json(modules->size()) : json(nullptr);
  return json{{"id", id},
              {"name", name},
              {"tier", tier},
              {"moduleCount", std::move(module_count)},
              {"validation", std::move(validation)},
              {"envSync", std::move(env_sync)}};
}

json handle_delete_package(rpc::Call& call) {
  const std::string id = call.required_text("packageId");
  const int deleted = db::delete_model_package(call.conn, id);
  // The folder is touched only when a row was really deleted and the id cannot lead out of
  // models/packs; an unknown id leaves the disk alone.
  if (deleted > 0 && is_plain_folder_name(id)) {
    const auto folder = fs::path(call.data_dir) / "models" / "packs" / id;
    std::error_code ec;
    // The check does not follow links, so a link in place of the folder is left as it is. Errors
    // go into ec and are not reported: the row is gone already, and the answer still tells the
    // count.
    if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
  }
  json env_sync = model_runtime::sync_pack_env(call.conn, call.data_dir);
  return json{{"deleted", deleted}, {"envSync", std::move(env_sync)}};
}

}  // namespace orvix::model_catalog
