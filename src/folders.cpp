#include "folders.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "db/media_facts.hpp"
#include "db/watch_sources.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::folders {

namespace {

// ---- paths compared component by component --------------------------------

// A path split at its slashes. Empty components (repeated or trailing
// slashes) and "." inside the path are dropped, so "/a/b/", "/a//b" and
// "/a/./b" are the same path; a leading "." of a relative path is kept.
struct Parts {
  bool absolute = false;
  std::vector<std::string_view> comps;

  std::size_t depth() const { return comps.size() + (absolute ? 1 : 0); }
};

Parts split(std::string_view path) {
  Parts out;
  out.absolute = !path.empty() && path.front() == '/';
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto comp = path.substr(start, end - start);
    if (!comp.empty()) {
      if (comp != "." || (first && !out.absolute)) out.comps.push_back(comp);
      first = false;
    }
    start = end + 1;
  }
  return out;
}

bool contains(const Parts& outer, const Parts& inner) {
  return outer.absolute == inner.absolute && outer.comps.size() <= inner.comps.size() &&
         std::equal(outer.comps.begin(), outer.comps.end(), inner.comps.begin());
}

bool same_path(const Parts& a, const Parts& b) { return a.absolute == b.absolute && a.comps == b.comps; }

int component_rank(std::string_view comp) {
  if (comp == ".") return 0;
  if (comp == "..") return 1;
  return 2;
}

// Map key: the root first, then "." and ".." before names, names as bytes.
struct Key {
  bool absolute = false;
  std::vector<std::string> comps;

  bool operator<(const Key& other) const {
    if (absolute != other.absolute) return absolute;
    return std::lexicographical_compare(comps.begin(), comps.end(), other.comps.begin(), other.comps.end(),
                                        [](const std::string& a, const std::string& b) {
                                          int ra = component_rank(a), rb = component_rank(b);
                                          if (ra != rb) return ra < rb;
                                          return a < b;
                                        });
  }
};

Key key_of(const Parts& parts) {
  Key key;
  key.absolute = parts.absolute;
  key.comps.assign(parts.comps.begin(), parts.comps.end());
  return key;
}

// `base` joined with one more component.
std::string join(std::string_view base, std::string_view comp) {
  if (base.empty()) return std::string(comp);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += comp;
  return out;
}

struct FolderCount {
  std::string path;  // as first met, bytes unchanged
  std::int64_t count = 0;
};

bool is_hidden_component(std::string_view comp) { return !comp.empty() && comp.front() == '.'; }

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Among the roots from `from` on that contain `target`, the index of the one
// with the most components, starting from `best`; equal depth replaces.
std::pair<std::size_t, std::size_t> deepest_index(const std::vector<Parts>& roots, const Parts& target,
                                                  std::size_t from, std::size_t best, std::size_t best_depth) {
  for (std::size_t r = from; r < roots.size(); ++r) {
    if (contains(roots[r], target) && roots[r].depth() >= best_depth) {
      best = r;
      best_depth = roots[r].depth();
    }
  }
  return {best, best_depth};
}

// The first root in order that contains the path, then the deepest of the
// roots after it.
std::optional<std::size_t> enclosing_root(const std::vector<Parts>& roots, const Parts& target) {
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (contains(roots[r], target)) return deepest_index(roots, target, r + 1, r, roots[r].depth()).first;
  }
  return std::nullopt;
}

}  // namespace

// ---- list items ------------------------------------------------------------

FacetMaps load_facet_maps(db::Connection& conn) {
  FacetMaps maps;
  try {
    auto stmt = conn.prepare("SELECT id, title, probe_json, searchable_at, visual_at, deep_at FROM assets");
    while (stmt.step()) {
      try {
        AssetFacets facets{db::optional_text_column(stmt, 1), db::optional_text_column(stmt, 2),
                           db::optional_text_column(stmt, 3), db::optional_text_column(stmt, 4),
                           db::optional_text_column(stmt, 5)};
        maps.assets.emplace(db::text_column(stmt, 0), std::move(facets));
      } catch (const Error&) {
      }
    }
  } catch (...) {
    maps.assets.clear();
  }
  try {
    auto stmt = conn.prepare("SELECT asset_id, tag FROM asset_topic_tags ORDER BY rowid");
    while (stmt.step()) {
      try {
        auto id = db::text_column(stmt, 0);
        auto tag = db::text_column(stmt, 1);
        maps.topic_tags[id].push_back(std::move(tag));
      } catch (const Error&) {
      }
    }
  } catch (...) {
    maps.topic_tags.clear();
  }
  try {
    auto stmt = conn.prepare("SELECT asset_id, facet, label FROM asset_classes ORDER BY rowid");
    while (stmt.step()) {
      try {
        auto id = db::text_column(stmt, 0);
        topics::ClassPair pair{db::text_column(stmt, 1), db::text_column(stmt, 2)};
        maps.classes[id].push_back(std::move(pair));
      } catch (const Error&) {
      }
    }
  } catch (...) {
    maps.classes.clear();
  }
  maps.visuals = visual::load_visual_rows(conn);
  return maps;
}

std::vector<LibraryItem> library_facets(db::Connection& conn, const std::string& data_dir,
                                        std::span<const db::AssetRow> rows) {
  std::vector<LibraryItem> items;
  items.reserve(rows.size());
  if (rows.size() < kBulkRows) {
    for (const auto& row : rows) items.push_back(db::asset_list_item(conn, data_dir, row));
    return items;
  }
  const auto maps = load_facet_maps(conn);
  for (const auto& row : rows) items.push_back(item_from_facets(maps, data_dir, row));
  return items;
}

LibraryItem item_from_facets(const FacetMaps& maps, const std::string& data_dir, const db::AssetRow& row) {
  std::optional<std::string> title;
  std::vector<std::string> media_tags;
  auto readiness = db::readiness_json(std::nullopt, std::nullopt, std::nullopt);
  if (auto it = maps.assets.find(row.id); it != maps.assets.end()) {
    const auto& facets = it->second;
    if (facets.title && !db::is_blank(*facets.title)) title = facets.title;
    if (auto probe = db::parse_probe(facets.probe_json)) media_tags = db::media_facts(*probe);
    readiness = db::readiness_json(facets.searchable_at, facets.visual_at, facets.deep_at);
  }

  static const std::vector<std::string> kNoTags;
  static const std::vector<topics::ClassPair> kNoClasses;
  auto tags = maps.topic_tags.find(row.id);
  auto classes = maps.classes.find(row.id);

  nlohmann::json visuals = nullptr;
  if (auto it = maps.visuals.find(row.id); it != maps.visuals.end()) {
    visuals = visual::visuals_json(data_dir, row.id, it->second);
  }
  return asset_item_json(data_dir, row, title, media_tags, tags != maps.topic_tags.end() ? tags->second : kNoTags,
                         topics::classes_json(classes != maps.classes.end() ? classes->second : kNoClasses),
                         readiness, visuals);
}

LibraryItem asset_item_json(const std::string& data_dir, const db::AssetRow& row,
                            const std::optional<std::string>& title, const std::vector<std::string>& media_tags,
                            const std::vector<std::string>& topic_tags, const nlohmann::json& classes,
                            const nlohmann::json& readiness, const nlohmann::json& visuals) {
  // An id that cannot name a file has no thumbnail.
  const auto thumb = env_paths::is_safe_asset_id(row.id) ? env_paths::thumb_path(data_dir, row.id) : std::string();
  LibraryItem item{
      {"id", row.id},
      {"path", row.path},
      {"fileName", row.file_name},
      {"title", optional_json(title)},
      {"ext", row.ext},
      {"sizeBytes", row.size_bytes},
      {"kind", row.kind},
      {"status", row.status},
      {"importedAt", row.imported_at},
      {"memoryChannel", row.memory_channel},
      {"durationMs", row.duration_ms ? nlohmann::json(*row.duration_ms) : nlohmann::json(nullptr)},
      {"thumbnailPath", env_paths::is_regular_file(thumb) ? nlohmann::json(util::lossy_utf8(thumb))
                                                          : nlohmann::json(nullptr)},
      {"mediaTags", media_tags},
      {"topicTags", topic_tags},
      {"classes", classes},
      {"readiness", readiness},
  };
  if (visuals.is_object()) {
    for (const auto& [key, value] : visuals.items()) item[key] = value;
  }
  return item;
}

// ---- folder listing ----------------------------------------------------------

std::string folder_name(std::string_view path) {
  auto parts = split(path);
  if (!parts.comps.empty()) {
    auto last = parts.comps.back();
    if (last != "." && last != "..") return util::lossy_utf8(last);
  }
  return util::lossy_utf8(path);
}

std::pair<std::string_view, std::size_t> deepest_root(std::span<const std::string> roots, std::string_view path,
                                                      std::string_view best, std::size_t best_depth) {
  std::vector<Parts> parts;
  parts.reserve(roots.size());
  for (const auto& root : roots) parts.push_back(split(root));
  auto [index, depth] = deepest_index(parts, split(path), 0, parts.size(), best_depth);
  return {index == parts.size() ? best : std::string_view(roots[index]), depth};
}

nlohmann::json list_folder(db::Connection& conn, const std::string& data_dir, const std::optional<std::string>& path) {
  const auto sources = db::list_watch_sources(conn);
  const auto assets = db::list_recent_assets(conn, std::numeric_limits<std::int64_t>::max(), false);

  std::vector<std::string> roots;
  std::vector<Parts> root_parts;
  roots.reserve(sources.size());
  for (const auto& source : sources) roots.push_back(source.path);
  for (const auto& root : roots) root_parts.push_back(split(root));

  std::map<Key, FolderCount> folder_map;
  std::vector<std::size_t> positions;
  const bool folder_view = path && !path->empty();

  if (folder_view) {
    const auto folder = split(*path);
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const auto parts = split(assets[i].path);
      if (!contains(folder, parts)) continue;
      auto rel = std::span<const std::string_view>(parts.comps).subspan(folder.comps.size());
      if (std::any_of(rel.begin(), rel.end(), is_hidden_component)) continue;
      if (rel.size() <= 1) {
        positions.push_back(i);
        continue;
      }
      Key key = key_of(folder);
      key.comps.emplace_back(rel.front());
      auto [it, inserted] = folder_map.try_emplace(std::move(key));
      if (inserted) it->second.path = join(*path, rel.front());
      ++it->second.count;
    }
  } else {
    // Every root is listed, with or without files; roots that name the same
    // folder share one entry.
    std::vector<FolderCount*> root_entry;
    for (std::size_t r = 0; r < roots.size(); ++r) {
      auto [it, inserted] = folder_map.try_emplace(key_of(root_parts[r]));
      if (inserted) it->second.path = roots[r];
      root_entry.push_back(&it->second);
    }
    for (std::size_t i = 0; i < assets.size(); ++i) {
      auto root = enclosing_root(root_parts, split(assets[i].path));
      if (!root) {
        positions.push_back(i);
        continue;
      }
      ++root_entry[*root]->count;
    }
  }

  nlohmann::json folders = nlohmann::json::array();
  for (const auto& [key, entry] : folder_map) {
    const auto parts = split(entry.path);
    nlohmann::json watched = nullptr;
    bool is_root = false;
    for (std::size_t r = 0; r < sources.size(); ++r) {
      if (same_path(root_parts[r], parts)) {
        is_root = true;
        watched = sources[r].enabled == 1;
        break;
      }
    }
    folders.push_back({{"path", util::lossy_utf8(entry.path)},
                       {"name", folder_name(entry.path)},
                       {"assetCount", entry.count},
                       {"root", is_root},
                       {"watched", watched},
                       {"missing", !db::path_exists(entry.path)}});
  }

  std::vector<db::AssetRow> listed;
  listed.reserve(positions.size());
  for (auto i : positions) listed.push_back(assets[i]);
  nlohmann::json items = nlohmann::json::array();
  for (auto& item : library_facets(conn, data_dir, listed)) items.push_back(std::move(item));

  nlohmann::json breadcrumb = nlohmann::json::array();
  if (folder_view) {
    const auto folder = split(*path);
    if (auto root = enclosing_root(root_parts, folder)) {
      std::string crumb = roots[*root];
      breadcrumb.push_back({{"path", util::lossy_utf8(crumb)}, {"name", folder_name(crumb)}});
      const auto below = root_parts[*root].comps.size();
      for (std::size_t c = below; c < folder.comps.size(); ++c) {
        crumb = join(crumb, folder.comps[c]);
        breadcrumb.push_back({{"path", util::lossy_utf8(crumb)}, {"name", folder_name(crumb)}});
      }
    }
  }

  return nlohmann::json{{"path", folder_view ? nlohmann::json(*path) : nlohmann::json(nullptr)},
                        {"breadcrumb", std::move(breadcrumb)},
                        {"folders", std::move(folders)},
                        {"items", std::move(items)}};
}

}  // namespace orvix::folders
