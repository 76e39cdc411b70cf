/*
 * Finds, installs, reports on and removes the sample packs. It keeps no state of its own: which
 * samples are installed is worked out afresh from the asset table by comparing each path with the
 * packs folder. Status, install and remove all start from that answer. Install imports a pack only
 * when the answer is empty, then returns the status. Remove collects ids, paths and folders before
 * it deletes anything, because it still needs them once the assets are gone. The handlers at the
 * end only pass on the call's connection, data directory and language.
 */
#include "samples.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "asset_pack.hpp"
#include "config.hpp"
#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "db/upkeep.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "library.hpp"
#include "util.hpp"

namespace orvix::samples {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kFoldersSearched = 6;
constexpr std::array<std::string_view, 2> kLanguages = {"zh", "en"};

std::optional<std::string> existing_file(const fs::path& path) {
  if (!env_paths::is_regular_file(path.string())) return std::nullopt;
  return path.string();
}

// Walks upwards from the executable, trying both subfolders at each level, so the nearest pack
// wins.
std::optional<std::string> pack_beside_executable(const std::string& file_name) {
  auto start = util::executable_dir();
  if (!start) return std::nullopt;
  fs::path folder(*start);
  for (int tried = 0; tried < kFoldersSearched; ++tried) {
    for (auto sub : {"samples", "apps/desktop/samples"}) {
      if (auto found = existing_file(folder / sub / file_name)) return found;
    }
    auto parent = folder.parent_path();
    // The parent of a root folder is the root itself, so the walk has to end here.
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return std::nullopt;
}

// The path's components without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The name of the folder right below `packs` that `path` lies in.
std::optional<std::string> folder_below(const std::vector<fs::path>& packs, const std::string& path) {
  auto parts = components(path);
  // The size test comes first so that the comparison cannot run past the end of `parts`. With
  // packs in /data/packs (3 components), /data/packs/orvix-samples-en/a.mp4 has its folder name at
  // index 3.
  if (parts.size() <= packs.size() || !std::equal(packs.begin(), packs.end(), parts.begin())) return std::nullopt;
  std::string name = parts[packs.size()].string();
  if (name == "." || name == "..") return std::nullopt;
  // `samples_remove` deletes the folder named here with all its contents, so a name without the
  // marker must not get through.
  if (!util::is_valid_utf8(name) || !name.starts_with(kMarker)) return std::nullopt;
  return name;
}

json id_list(const std::vector<std::string>& ids) {
  // Starting from an array makes an empty list come out as [] and not as null.
  json list = json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

bool asset_gone(db::Connection& conn, const std::string& id) {
  try {
    return conn.query_int64("SELECT COUNT(1) FROM assets WHERE id = ?1", id) == 0;
  } catch (const Error&) {
    // When the query fails the asset counts as still present, so its exclusion is kept.
    return false;
  }
}

}  // namespace

std::optional<std::string> samples_dir(std::string_view lang) {
  // The language becomes part of a file name, so other text is turned away before a path is built.
  if (lang != "en" && lang != "zh") return std::nullopt;
  const std::string file_name = std::string(kMarker) + std::string(lang) + ".orvixpack";
  // A folder named in the settings is the only place looked at.
  if (auto folder = config::setting_or_env("ORVIX_SAMPLES_DIR")) return existing_file(fs::path(*folder) / file_name);
  return pack_beside_executable(file_name);
}

SampleAssets sample_assets(db::Connection& conn, const std::string& data_dir) {
  const auto packs = components(fs::path(data_dir) / "packs");
  fs::path packs_folder;
  for (const auto& part : packs) packs_folder /= part;

  // Only a coarse selection: LIKE finds the marker anywhere in the path and ignores ASCII case.
  // /music/orvix-samples-notes.mp3 is selected here and then dropped by `folder_below`.
  auto stmt = conn.prepare("SELECT id, path FROM assets WHERE path LIKE '%' || ?1 || '%'");
  stmt.bind(1, kMarker);
  SampleAssets found;
  while (stmt.step()) {
    auto path = db::text_column(stmt, 1);
    auto folder_name = folder_below(packs, path);
    if (!folder_name) continue;
    auto folder = (packs_folder / *folder_name).string();
    if (std::find(found.folders.begin(), found.folders.end(), folder) == found.folders.end()) {
      found.folders.push_back(std::move(folder));
    }
    found.ids.push_back(db::text_column(stmt, 0));
    found.paths.push_back(std::move(path));
  }
  return found;
}

json samples_status(db::Connection& conn, const std::string& data_dir) {
  auto samples = sample_assets(conn, data_dir);
  auto total = conn.query_int64("SELECT COUNT(1) FROM assets");
  json available = json::array();
  for (auto lang : kLanguages) {
    if (samples_dir(lang)) available.push_back(lang);
  }
  const auto installed = static_cast<std::int64_t>(samples.ids.size());
  // With 3 samples among 3 assets "onlySamples" is true, among 4 it is false. An empty library
  // gives false too, as `installed` must be above 0.
  return {{"available", std::move(available)},
          {"installed", installed},
          {"assetIds", id_list(samples.ids)},
          {"onlySamples", installed > 0 && total == installed}};
}

json samples_install(db::Connection& conn, const std::string& data_dir, std::string_view lang) {
  // Samples of either language block the import: with "zh" installed, a request for "en" just
  // returns the status.
  if (sample_assets(conn, data_dir).ids.empty()) {
    auto pack = samples_dir(lang);
    if (!pack) throw Error("the sample files are not part of this installation");
    asset_pack::import_asset_pack(conn, data_dir, *pack);
  }
  return samples_status(conn, data_dir);
}

json samples_remove(db::Connection& conn, const std::string& data_dir) {
  auto samples = sample_assets(conn, data_dir);
  auto removed = library::remove_assets(conn, data_dir, samples.ids);
  for (const auto& folder : samples.folders) {
    std::error_code ignored;
    // A folder that cannot be deleted does not stop the removal of the others.
    fs::remove_all(folder, ignored);
  }
  // The removal recorded each path as excluded; those exclusions go again so
  // the samples can be installed once more. Exclusions of any other file
  // stay, whatever its path holds.
  for (std::size_t i = 0; i < samples.ids.size(); ++i) {
    if (!asset_gone(conn, samples.ids[i])) continue;
    try {
      conn.execute("DELETE FROM library_exclusions WHERE path = ?1", samples.paths[i]);
    } catch (const Error&) {
    }
  }
  return {{"removed", removed}};
}

json handle_status(rpc::Call& call) { return samples_status(call.conn, call.data_dir); }

json handle_install(rpc::Call& call) { return samples_install(call.conn, call.data_dir, call.text_or("lang", "en")); }

json handle_remove(rpc::Call& call) { return samples_remove(call.conn, call.data_dir); }

}  // namespace orvix::samples
