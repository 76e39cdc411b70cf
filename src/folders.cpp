#include "folders.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "db/asset_listing.hpp"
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

// ---- the rows a listing reads -------------------------------------------------

// The text every plain path under an absolute folder starts with: "/a/b" for
// /a/b, "" for the file-system root.
std::string canonical_base(const Parts& parts) {
  std::string base;
  for (auto comp : parts.comps) {
    base += '/';
    base += comp;
  }
  return base;
}

// Plain rows come from path ranges; every other row from the read of unusual
// paths, so each asset is there once. Newest first, as the listing shows them.
void complete_with_unusual_paths(db::Connection& conn, std::vector<db::ListedAsset>& rows) {
  std::erase_if(rows, [](const db::ListedAsset& asset) { return !db::is_plain_path(asset.row.path); });
  db::append_assets_with_unusual_paths(conn, rows);
  db::sort_newest_first(rows);
}

// Every asset that can lie in or under the folder: the plain paths of its
// range of the path index and the unusual paths.
std::vector<db::ListedAsset> folder_candidates(db::Connection& conn, const Parts& folder) {
  std::vector<db::ListedAsset> rows;
  if (folder.absolute) {
    const auto base = canonical_base(folder);
    if (!base.empty()) db::append_asset_at(conn, base, rows);
    db::append_assets_in_range(conn, db::below_range(base), rows);
  }
  complete_with_unusual_paths(conn, rows);
  return rows;
}

// An absolute root folder of the root view, in the tree that nesting makes.
struct RootNode {
  Parts parts;
  std::string base;
  FolderCount* entry = nullptr;
  std::optional<std::size_t> parent;  // the deepest other root folder holding it
};

// The absolute root folders of the folder map (relative roots hold only
// unusual paths, which are counted one by one).
std::vector<RootNode> root_tree(std::map<Key, FolderCount>& folder_map) {
  std::vector<RootNode> tree;
  for (auto& [key, entry] : folder_map) {
    if (!key.absolute) continue;
    RootNode node;
    node.parts.absolute = true;
    node.parts.comps.assign(key.comps.begin(), key.comps.end());
    node.base = canonical_base(node.parts);
    node.entry = &entry;
    tree.push_back(std::move(node));
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (std::size_t j = 0; j < tree.size(); ++j) {
      if (i == j || !contains(tree[j].parts, tree[i].parts)) continue;
      if (!tree[i].parent || tree[j].parts.comps.size() > tree[*tree[i].parent].parts.comps.size()) {
        tree[i].parent = j;
      }
    }
  }
  return tree;
}

// What a root folder covers in the path index: its own path (a single
// path), or the range below it.
struct Piece {
  std::string low;
  std::optional<std::string> high;  // none for a root's own path
};

// The pieces of root folders: own paths and ranges below them.
std::vector<Piece> pieces_of(const std::vector<const RootNode*>& nodes) {
  std::vector<Piece> pieces;
  for (const auto* node : nodes) {
    if (!node->base.empty()) pieces.push_back({node->base, std::nullopt});
    auto below = db::below_range(node->base);
    pieces.push_back({std::move(*below.low), std::move(below.high)});
  }
  return pieces;
}

// The ranges of `outer` that no piece covers. The pieces must not overlap
// (those of roots none of which holds another never do, and a root's own
// path lies in no other such root's range). A root's own path is one path:
// the gap around it leaves it out instead of ending there, so that each root
// costs one gap, not two.
std::vector<db::PathRange> gaps_between(std::vector<Piece> pieces, db::PathRange outer) {
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.low < b.low; });
  std::vector<db::PathRange> gaps;
  db::PathRange gap{std::move(outer.low), std::nullopt, std::nullopt};
  for (auto& piece : pieces) {
    if (!piece.high && !gap.except) {
      gap.except = std::move(piece.low);
      continue;
    }
    gap.high = piece.low;
    gaps.push_back(std::move(gap));
    gap = piece.high ? db::PathRange{std::move(piece.high), std::nullopt, std::nullopt}
                     : db::PathRange{piece.low, piece.low, std::nullopt};
  }
  gap.high = std::move(outer.high);
  gaps.push_back(std::move(gap));
  return gaps;
}

// The rows of the root view that can lie outside every root: the plain paths
// in the gaps between the outermost roots' pieces and the unusual paths.
std::vector<db::ListedAsset> root_view_candidates(db::Connection& conn, const std::vector<RootNode>& tree) {
  std::vector<const RootNode*> outermost;
  for (const auto& node : tree) {
    if (!node.parent) outermost.push_back(&node);
  }
  const auto gaps = gaps_between(pieces_of(outermost), db::PathRange{});
  std::vector<db::ListedAsset> rows;
  db::append_assets_in_ranges(conn, gaps, rows);
  complete_with_unusual_paths(conn, rows);
  return rows;
}

// Adds each root's plain paths to its count: the paths in its range of the
// path index, less those of the roots nested in it, which count only there.
// Each part of the path index is walked once: a root's own count covers the
// gaps between the roots nested directly in it (their own paths included,
// which the gaps hold), and theirs are added to it.
// The unusual paths among `counted_one_by_one` were already counted.
void add_plain_counts(db::Connection& conn, const std::vector<RootNode>& tree,
                      const std::vector<db::ListedAsset>& counted_one_by_one) {
  std::vector<std::vector<const RootNode*>> children(tree.size());
  for (const auto& node : tree) {
    if (node.parent) children[*node.parent].push_back(&node);
  }
  std::vector<db::CountedPaths> counted;
  counted.reserve(tree.size());
  for (std::size_t n = 0; n < tree.size(); ++n) {
    const auto& base = tree[n].base;
    counted.push_back({base.empty() ? std::nullopt : std::optional<std::string>(base),
                       gaps_between(pieces_of(children[n]), db::below_range(base))});
  }
  const auto counts = db::count_assets_in(conn, counted);
  std::vector<std::int64_t> at_or_below(tree.size());
  for (std::size_t n = 0; n < tree.size(); ++n) at_or_below[n] = counts[n].own + counts[n].ranges;
  // Deepest roots first, so that each nested root's whole count is known
  // before it is added to the root holding it, less its own path, which the
  // holder's gaps counted already.
  std::vector<std::size_t> deepest_first(tree.size());
  for (std::size_t n = 0; n < tree.size(); ++n) deepest_first[n] = n;
  std::sort(deepest_first.begin(), deepest_first.end(), [&tree](std::size_t a, std::size_t b) {
    return tree[a].parts.comps.size() > tree[b].parts.comps.size();
  });
  for (auto n : deepest_first) {
    if (tree[n].parent) at_or_below[*tree[n].parent] += at_or_below[n] - counts[n].own;
  }

  std::vector<std::string_view> unusual;
  for (const auto& asset : counted_one_by_one) {
    if (!db::is_plain_path(asset.row.path)) unusual.push_back(asset.row.path);
  }
  for (std::size_t n = 0; n < tree.size(); ++n) {
    const auto& node = tree[n];
    const auto below = db::below_range(node.base);
    std::int64_t plain = at_or_below[n];
    for (auto p : unusual) {
      if (p == node.base || db::in_range(below, p)) --plain;
    }
    node.entry->count += plain;
    if (node.parent) tree[*node.parent].entry->count -= plain;
  }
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

FolderListing folder_listing(db::Connection& conn, const std::optional<std::string>& path) {
  const auto sources = db::list_watch_sources(conn);

  std::vector<std::string> roots;
  std::vector<Parts> root_parts;
  roots.reserve(sources.size());
  for (const auto& source : sources) roots.push_back(source.path);
  for (const auto& root : roots) root_parts.push_back(split(root));

  std::map<Key, FolderCount> folder_map;
  std::vector<std::size_t> positions;
  const bool folder_view = path && !path->empty();
  std::vector<db::ListedAsset> assets;

  if (folder_view) {
    const auto folder = split(*path);
    assets = folder_candidates(conn, folder);
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const auto parts = split(assets[i].row.path);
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
    const auto tree = root_tree(folder_map);
    assets = root_view_candidates(conn, tree);
    for (std::size_t i = 0; i < assets.size(); ++i) {
      auto root = enclosing_root(root_parts, split(assets[i].row.path));
      if (!root) {
        positions.push_back(i);
        continue;
      }
      ++root_entry[*root]->count;
    }
    add_plain_counts(conn, tree, assets);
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

  std::vector<db::ListedAsset> listed;
  listed.reserve(positions.size());
  for (auto i : positions) listed.push_back(std::move(assets[i]));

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

  return FolderListing{nlohmann::json{{"path", folder_view ? nlohmann::json(*path) : nlohmann::json(nullptr)},
                                      {"breadcrumb", std::move(breadcrumb)},
                                      {"folders", std::move(folders)}},
                       std::move(listed)};
}

nlohmann::json list_folder(db::Connection& conn, const std::string& data_dir, const std::optional<std::string>& path) {
  db::ReadSnapshot snapshot(conn);
  auto listing = folder_listing(conn, path);
  nlohmann::json items = nlohmann::json::array();
  for (auto& item : listed_items(conn, data_dir, std::move(listing.listed))) items.push_back(std::move(item));
  listing.answer["items"] = std::move(items);
  return std::move(listing.answer);
}

}  // namespace orvix::folders
