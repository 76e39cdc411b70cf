// List items built for a whole list at once: one read snapshot, the facet
// tables read for the listed ids only (in chunks of look-ups, or one pass over
// a table that is small next to the list), and the items assembled from
// memory. The replies are those of the per-asset and whole-table readings.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/asset_listing.hpp"
#include "db/media_facts.hpp"
#include "db/search_text.hpp"
#include "env_paths.hpp"
#include "folders.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::folders {

namespace {

// How damaged rows read. Below kBulkRows items read like `asset_list_item`
// (each facet on its own: one unreadable tag empties the asset's tags); from
// kBulkRows on like the whole-table facet maps (an unreadable row is left out,
// and an asset row with any unreadable item column counts as absent).
enum class Reading { per_asset, whole_table };

// Ids bound per look-up statement.
constexpr std::size_t kChunk = 256;
// A pass over a whole table costs about this many times less per row than a
// look-up per listed id; the cheaper of the two is chosen.
constexpr std::int64_t kLookupCost = 8;

// The distinct ids of a list, in list order and as a set.
struct ListedIds {
  std::vector<std::string_view> order;
  std::unordered_set<std::string_view> set;

  void add(std::string_view id) {
    if (set.insert(id).second) order.push_back(id);
  }
};

// "?1, ?2, ..., ?count".
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) out += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  return out;
}

// The number of ids bound for the next `left` ids: a power of two from 8 to
// kChunk, so that a short list does not pay for a long IN list (SQLite reads
// every one of its values) and few statement texts are cached.
std::size_t chunk_size(std::size_t left) {
  std::size_t size = 8;
  while (size < left && size < kChunk) size *= 2;
  return size;
}

// Runs `on_row` on the rows of `table` whose `id_column` is one of `ids`, in
// row order within each id; `columns` start with `id_column`. A failed
// statement throws.
template <typename OnRow>
void read_for_ids(db::Connection& conn, std::string_view table, std::string_view id_column, std::string_view columns,
                  const ListedIds& listed, OnRow on_row) {
  const auto& ids = listed.order;
  if (ids.empty()) return;
  const auto rows = db::table_size_estimate(conn, table);
  if (rows <= static_cast<std::int64_t>(ids.size()) * kLookupCost) {
    auto stmt = conn.cached(fmt::format("SELECT {} FROM {} ORDER BY rowid", columns, table));
    while (stmt->step()) {
      // Most rows of the table are not listed: their ids are not copied.
      auto id = db::text_view(*stmt, 0);
      if (id && listed.set.contains(*id)) on_row(*stmt, *id);
    }
    return;
  }
  for (std::size_t start = 0; start < ids.size();) {
    const auto size = chunk_size(ids.size() - start);
    auto stmt = conn.cached(fmt::format("SELECT {} FROM {} WHERE {} IN ({}) ORDER BY rowid", columns, table,
                                        id_column, placeholders(size)));
    for (std::size_t i = 0; i < size && start < ids.size(); ++i, ++start) {
      stmt->bind(static_cast<int>(i + 1), ids[start]);
    }
    while (stmt->step()) {
      auto id = db::text_view(*stmt, 0);
      if (id) on_row(*stmt, *id);
    }
  }
}

// The facet tables of the listed assets, keyed by asset id.
struct ListFacets {
  std::unordered_map<std::string, std::vector<std::string>> topic_tags;
  std::unordered_map<std::string, std::vector<topics::ClassPair>> classes;
  std::unordered_map<std::string, visual::VisualRow> visuals;
  // Per-asset reading: assets whose tags or classes had an unreadable row.
  std::unordered_set<std::string> failed_tags;
  std::unordered_set<std::string> failed_classes;
};

// A failed statement leaves its table's facets empty, as it does for the
// per-asset and whole-table reads alike.
template <typename Read, typename... Maps>
void read_or_clear(Read read, Maps&... maps) {
  try {
    read();
  } catch (...) {
    (maps.clear(), ...);
  }
}

ListFacets read_list_facets(db::Connection& conn, const ListedIds& ids, Reading reading) {
  ListFacets facets;
  read_or_clear(
      [&] {
        read_for_ids(conn, "asset_topic_tags", "asset_id", "asset_id, tag", ids,
                     [&](const db::Statement& stmt, std::string_view id) {
                       auto tag = db::read_text(stmt, 1);
                       if (tag.value) {
                         facets.topic_tags[std::string(id)].push_back(std::move(*tag.value));
                       } else if (reading == Reading::per_asset) {
                         facets.failed_tags.emplace(id);
                       }
                     });
      },
      facets.topic_tags, facets.failed_tags);
  read_or_clear(
      [&] {
        read_for_ids(conn, "asset_classes", "asset_id", "asset_id, facet, label", ids,
                     [&](const db::Statement& stmt, std::string_view id) {
                       auto facet = db::read_text(stmt, 1);
                       auto label = db::read_text(stmt, 2);
                       if (facet.value && label.value) {
                         facets.classes[std::string(id)].emplace_back(std::move(*facet.value),
                                                                      std::move(*label.value));
                       } else if (reading == Reading::per_asset) {
                         facets.failed_classes.emplace(id);
                       }
                     });
      },
      facets.classes, facets.failed_classes);
  read_or_clear(
      [&] {
        read_for_ids(conn, "asset_visuals", "asset_id", "asset_id, " + std::string(visual::kRowColumns), ids,
                     [&](const db::Statement& stmt, std::string_view id) {
                       try {
                         facets.visuals.try_emplace(std::string(id), visual::visual_row_from_sql(stmt, 1));
                       } catch (const Error&) {
                         // a row that does not read shows no visuals
                       }
                     });
      },
      facets.visuals);
  return facets;
}

bool readable(const db::TextRead& read) { return !read.wrong_type; }

// The readiness stamps of an item; none where a stamp is absent.
struct Stamps {
  std::optional<std::string> searchable_at;
  std::optional<std::string> visual_at;
  std::optional<std::string> deep_at;
};

// Title, media tags and readiness from an asset's item columns.
struct AssetFacetValues {
  std::optional<std::string> title;
  std::vector<std::string> media_tags;
  Stamps readiness;
};

AssetFacetValues asset_values(db::ItemColumns& c, Reading reading, db::ProbeLabels& labels) {
  AssetFacetValues values;
  const bool stamps_read = readable(c.searchable_at) && readable(c.visual_at) && readable(c.deep_at);
  if (reading == Reading::whole_table && !(stamps_read && readable(c.title) && readable(c.probe_json))) {
    return values;
  }
  if (c.title.value && !db::is_blank(*c.title.value)) values.title = std::move(c.title.value);
  values.media_tags = labels(c.probe_json.value);
  if (stamps_read) {
    values.readiness = {std::move(c.searchable_at.value), std::move(c.visual_at.value), std::move(c.deep_at.value)};
  }
  return values;
}

// A path as the reply shows it: invalid UTF-8 replaced. Most paths are
// ASCII, which is shown as it stands without decoding it.
std::string shown_path(std::string path) {
  const bool ascii =
      std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? path : util::lossy_utf8(path);
}

std::optional<std::string> thumbnail_of(const std::string& data_dir, const std::string& id) {
  if (!env_paths::is_safe_asset_id(id)) return std::nullopt;  // an id that cannot name a file has none
  auto thumb = env_paths::thumb_path(data_dir, id);
  if (!env_paths::is_regular_file(thumb)) return std::nullopt;
  return util::lossy_utf8(thumb);
}

// The thumbnails of one list. A long list (a good part of the library) reads
// the thumbnail folder once instead of examining a file per item; a thumbnail
// is there when its entry is a regular file, or a link to one.
class Thumbnails {
 public:
  Thumbnails(const std::string& data_dir, std::size_t list_size, std::int64_t library_size)
      : folder_(util::join_path(data_dir, "thumbs")), prefix_(util::join_path(folder_, "")) {
    // Holding the folder open costs about as much as two checks of a file.
    if (list_size >= kFolderHeldFrom) files_.emplace(folder_);
    if (list_size >= kFolderReadFrom && static_cast<std::int64_t>(list_size) * 4 >= library_size) read_folder();
  }

  // Checks of files in the thumbnail folder and below it.
  const env_paths::FileChecks& files() const { return files_ ? *files_ : kWholePaths; }

  // The path of `env_paths::thumb_path` when the thumbnail is there.
  std::optional<std::string> of(const std::string& id) const {
    if (!env_paths::is_safe_asset_id(id)) return std::nullopt;  // an id that cannot name a file has none
    if (present_ && !present_->contains(id)) return std::nullopt;
    std::string thumb;
    thumb.reserve(prefix_.size() + id.size() + 4);
    thumb.append(prefix_).append(id).append(".jpg");
    if (!present_ && !files().is_regular_file(thumb)) return std::nullopt;
    return shown_path(std::move(thumb));
  }

 private:
  static constexpr std::size_t kFolderReadFrom = 256;
  static constexpr std::size_t kFolderHeldFrom = 8;
  static inline const env_paths::FileChecks kWholePaths;

  void read_folder() {
    util::UniqueDir dir = util::open_dir(folder_.c_str());
    if (!dir) return;  // examined one by one, which tells what is there
    std::unordered_set<std::string> present;
    while (const auto* entry = ::readdir(dir.get())) {
      std::string_view name(entry->d_name);
      if (name.size() <= 4 || !name.ends_with(".jpg")) continue;
      bool regular = entry->d_type == DT_REG;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat st{};
        regular = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
      }
      if (regular) present.emplace(name.substr(0, name.size() - 4));
    }
    present_ = std::move(present);
  }

  std::string folder_;
  std::string prefix_;  // the folder's path and a slash
  std::optional<env_paths::FileChecks> files_;
  std::optional<std::unordered_set<std::string>> present_;
};

// The item with the thumbnail already decided.
LibraryItem make_item(db::AssetRow row, std::optional<std::string> title, std::vector<std::string> media_tags,
                      const std::vector<std::string>& topic_tags, nlohmann::json classes, nlohmann::json readiness,
                      const nlohmann::json& visuals, std::optional<std::string> thumbnail) {
  auto text_or_null = [](std::optional<std::string>& value) {
    return value ? nlohmann::json(std::move(*value)) : nlohmann::json(nullptr);
  };
  LibraryItem item(nlohmann::json::value_t::object);
  auto& fields = *item.get_ptr<nlohmann::json::object_t*>();
  // In key order, each at the end of the ordered map: no search per key.
  auto add = [&fields](const char* key, nlohmann::json value) {
    fields.emplace_hint(fields.end(), key, std::move(value));
  };
  add("classes", std::move(classes));
  add("durationMs", row.duration_ms ? nlohmann::json(*row.duration_ms) : nlohmann::json(nullptr));
  add("ext", std::move(row.ext));
  add("fileName", std::move(row.file_name));
  add("id", std::move(row.id));
  add("importedAt", std::move(row.imported_at));
  add("kind", std::move(row.kind));
  add("mediaTags", std::move(media_tags));
  add("memoryChannel", std::move(row.memory_channel));
  add("path", std::move(row.path));
  add("readiness", std::move(readiness));
  add("sizeBytes", row.size_bytes);
  add("status", std::move(row.status));
  add("thumbnailPath", text_or_null(thumbnail));
  add("title", text_or_null(title));
  add("topicTags", topic_tags);
  if (visuals.is_object()) {
    for (const auto& [key, value] : visuals.items()) fields.insert_or_assign(key, value);
  }
  return item;
}

// Everything one item shows, gathered for a writer of items.
struct ItemParts {
  db::AssetRow& row;
  AssetFacetValues& values;
  const std::vector<std::string>& topic_tags;
  const std::vector<topics::ClassPair>& classes;
  const nlohmann::json& visuals;  // the visuals record, or null
  std::optional<std::string>& thumbnail;
};

// Whether the asset's facets had an unreadable row; without any such row
// no id is hashed.
bool failed(const std::unordered_set<std::string>& failed_ids, const std::string& id) {
  return !failed_ids.empty() && failed_ids.contains(id);
}

// Gathers the parts of each asset's item, in order, and hands them to
// `write`; the rows are moved into the items. An asset without a row reads as
// one whose item columns are all NULL.
template <typename Write>
void for_each_item(db::Connection& conn, const std::string& data_dir, std::vector<db::ListedAsset>& assets,
                   Write write) {
  const Reading reading = assets.size() < kBulkRows ? Reading::per_asset : Reading::whole_table;
  ListedIds ids;
  for (const auto& asset : assets) ids.add(asset.row.id);
  const auto facets = read_list_facets(conn, ids, reading);

  static const std::vector<std::string> kNoTags;
  static const std::vector<topics::ClassPair> kNoClasses;
  db::ProbeLabels labels;
  const Thumbnails thumbnails(data_dir, assets.size(), db::table_size_estimate(conn, "assets"));
  for (auto& [rowid, row, columns] : assets) {
    auto values = asset_values(columns, reading, labels);
    auto tags = facets.topic_tags.find(row.id);
    const auto& topic_tags = tags == facets.topic_tags.end() || failed(facets.failed_tags, row.id) ? kNoTags
                                                                                                  : tags->second;
    auto classes = facets.classes.find(row.id);
    const auto& class_pairs = classes == facets.classes.end() || failed(facets.failed_classes, row.id)
                                  ? kNoClasses
                                  : classes->second;
    nlohmann::json visuals = nullptr;
    if (auto it = facets.visuals.find(row.id); it != facets.visuals.end()) {
      visuals = visual::visuals_json(data_dir, row.id, it->second, thumbnails.files());
    }
    auto thumbnail = thumbnails.of(row.id);
    write(ItemParts{row, values, topic_tags, class_pairs, visuals, thumbnail});
  }
}

std::vector<LibraryItem> build_items(db::Connection& conn, const std::string& data_dir,
                                     std::vector<db::ListedAsset>& assets) {
  std::vector<LibraryItem> items;
  items.reserve(assets.size());
  for_each_item(conn, data_dir, assets, [&](ItemParts parts) {
    const auto& stamps = parts.values.readiness;
    items.push_back(make_item(std::move(parts.row), std::move(parts.values.title),
                              std::move(parts.values.media_tags), parts.topic_tags,
                              topics::classes_json(parts.classes),
                              db::readiness_json(stamps.searchable_at, stamps.visual_at, stamps.deep_at),
                              parts.visuals, std::move(parts.thumbnail)));
  });
  return items;
}

// ---- items written as reply text --------------------------------------------
// The same text the reply writer makes of `make_item`'s object, written
// straight from the parts: a long list builds no object per item.

void write_json(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text that needs neither escapes nor UTF-8 checks goes in as it stands;
// anything else through the JSON library's writer, which escapes it and
// replaces invalid UTF-8 as the reply writer does.
void write_text(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) return write_json(out, nlohmann::json(std::string(text)));
  out += '"';
  out += text;
  out += '"';
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    write_text(out, *text);
  } else {
    out += "null";
  }
}

void write_integer(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void write_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    write_text(out, texts[i]);
  }
  out += ']';
}

// The text of `topics::classes_json(pairs)`: its members in key order, a
// single facet's last label, the topics and keypoints in row order, other
// facets left out.
void write_classes(std::string& out, const std::vector<topics::ClassPair>& pairs) {
  if (pairs.empty()) {
    static const std::string kEmpty = topics::classes_json({}).dump();
    out += kEmpty;
    return;
  }
  static constexpr std::string_view kSingles[] = {"camera_focus", "camera_motion", "context",
                                                  "domain",       "scenario",      "sector"};
  const std::string* single[std::size(kSingles)] = {};
  std::vector<const std::string*> keypoints, topic_labels;
  for (const auto& [facet, label] : pairs) {
    if (facet == "topic") {
      topic_labels.push_back(&label);
    } else if (facet == "keypoint") {
      keypoints.push_back(&label);
    } else if (auto it = std::find(std::begin(kSingles), std::end(kSingles), facet); it != std::end(kSingles)) {
      single[it - std::begin(kSingles)] = &label;
    }
  }
  auto write_single = [&](std::size_t index) {
    out += '"';
    out += kSingles[index];
    out += "\":";
    if (single[index]) {
      write_text(out, *single[index]);
    } else {
      out += "null";
    }
  };
  auto write_labels = [&](const std::vector<const std::string*>& labels) {
    out += '[';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      write_text(out, *labels[i]);
    }
    out += ']';
  };
  out += '{';
  for (std::size_t i = 0; i < 4; ++i) {
    write_single(i);
    out += ',';
  }
  out += "\"keypoints\":";
  write_labels(keypoints);
  out += ',';
  write_single(4);
  out += ',';
  write_single(5);
  out += ",\"topics\":";
  write_labels(topic_labels);
  out += '}';
}

void write_stamps(std::string& out, const Stamps& stamps) {
  out += "{\"deepAt\":";
  write_optional_text(out, stamps.deep_at);
  out += ",\"searchableAt\":";
  write_optional_text(out, stamps.searchable_at);
  out += ",\"visualAt\":";
  write_optional_text(out, stamps.visual_at);
  out += '}';
}

// Writes an object's members in byte order of their keys: the item's own,
// given in that order, merged with the members of the visuals record, whose
// value replaces the item's where a key is in both (as `make_item` does).
class MemberWriter {
 public:
  MemberWriter(std::string& out, const nlohmann::json& visuals) : out_(out) {
    if (const auto* record = visuals.get_ptr<const nlohmann::json::object_t*>()) {
      next_ = record->begin();
      end_ = record->end();
    }
    out_ += '{';
  }

  template <typename WriteValue>
  void member(std::string_view key, WriteValue write_value) {
    while (next_ != end_ && std::string_view(next_->first) < key) visual_member();
    if (next_ != end_ && next_->first == key) {
      visual_member();
      return;
    }
    write_own_key(key);
    write_value();
  }

  void finish() {
    while (next_ != end_) visual_member();
    out_ += '}';
  }

 private:
  void write_key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    write_text(out_, key);
    out_ += ':';
  }

  // The item's own keys are plain ASCII names: nothing to escape or check.
  void write_own_key(std::string_view key) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += key;
    out_ += "\":";
  }

  void visual_member() {
    write_key(next_->first);
    const auto& value = next_->second;
    if (const auto* text = value.get_ptr<const std::string*>()) {
      write_text(out_, *text);
    } else if (const auto* number = value.get_ptr<const std::int64_t*>()) {
      write_integer(out_, *number);
    } else {
      write_json(out_, value);
    }
    ++next_;
  }

  std::string& out_;
  bool first_ = true;
  nlohmann::json::object_t::const_iterator next_{}, end_{};
};

void write_item(std::string& out, const ItemParts& parts) {
  const auto& row = parts.row;
  MemberWriter item(out, parts.visuals);
  item.member("classes", [&] { write_classes(out, parts.classes); });
  item.member("durationMs", [&] {
    if (row.duration_ms) {
      write_integer(out, *row.duration_ms);
    } else {
      out += "null";
    }
  });
  item.member("ext", [&] { write_text(out, row.ext); });
  item.member("fileName", [&] { write_text(out, row.file_name); });
  item.member("id", [&] { write_text(out, row.id); });
  item.member("importedAt", [&] { write_text(out, row.imported_at); });
  item.member("kind", [&] { write_text(out, row.kind); });
  item.member("mediaTags", [&] { write_texts(out, parts.values.media_tags); });
  item.member("memoryChannel", [&] { write_text(out, row.memory_channel); });
  item.member("path", [&] { write_text(out, row.path); });
  item.member("readiness", [&] { write_stamps(out, parts.values.readiness); });
  item.member("sizeBytes", [&] { write_integer(out, row.size_bytes); });
  item.member("status", [&] { write_text(out, row.status); });
  item.member("thumbnailPath", [&] { write_optional_text(out, parts.thumbnail); });
  item.member("title", [&] { write_optional_text(out, parts.values.title); });
  item.member("topicTags", [&] { write_texts(out, parts.topic_tags); });
  item.finish();
}

// About the length of the items' text (the member names, the row's texts,
// the thumbnail path), so that a long list is written into one buffer
// instead of being copied each time the text outgrows its buffer.
std::size_t text_size_estimate(const std::string& data_dir, const std::vector<db::ListedAsset>& assets) {
  constexpr std::size_t kPerItem = 320;  // member names, numbers, stamps, media tags
  std::size_t size = 2;
  for (const auto& [rowid, row, columns] : assets) {
    size += kPerItem + data_dir.size() + row.path.size() + row.file_name.size() + 2 * row.id.size() +
            row.ext.size() + row.kind.size() + row.status.size() + row.imported_at.size() +
            row.memory_channel.size();
    if (columns.title.value) size += columns.title.value->size();
  }
  return size;
}

// The item columns of the rows' assets by id, read in chunks of look-ups
// (or in one pass when the list is most of the library).
std::unordered_map<std::string, db::ItemColumns> read_item_columns(db::Connection& conn,
                                                                   std::span<const db::AssetRow> rows) {
  std::unordered_map<std::string, db::ItemColumns> columns;
  ListedIds ids;
  for (const auto& row : rows) ids.add(row.id);
  try {
    read_for_ids(conn, "assets", "id", "id, " + std::string(db::kItemColumns), ids,
                 [&](const db::Statement& stmt, std::string_view id) {
                   columns.try_emplace(std::string(id), db::item_columns_from(stmt, 1));
                 });
  } catch (...) {
    columns.clear();
  }
  return columns;
}

}  // namespace

std::vector<LibraryItem> library_facets(db::Connection& conn, const std::string& data_dir,
                                        std::span<const db::AssetRow> rows) {
  db::ReadSnapshot snapshot(conn);
  auto columns = read_item_columns(conn, rows);
  std::vector<db::ListedAsset> assets;
  assets.reserve(rows.size());
  for (const auto& row : rows) {
    db::ListedAsset asset{0, row, {}};
    if (auto it = columns.find(row.id); it != columns.end()) asset.columns = it->second;
    assets.push_back(std::move(asset));
  }
  return build_items(conn, data_dir, assets);
}

std::vector<LibraryItem> listed_items(db::Connection& conn, const std::string& data_dir,
                                      std::vector<db::ListedAsset> assets) {
  db::ReadSnapshot snapshot(conn);
  return build_items(conn, data_dir, assets);
}

std::string listed_items_text(db::Connection& conn, const std::string& data_dir,
                              std::vector<db::ListedAsset> assets) {
  db::ReadSnapshot snapshot(conn);
  std::string out;
  out.reserve(text_size_estimate(data_dir, assets));
  out += '[';
  bool first = true;
  for_each_item(conn, data_dir, assets, [&](const ItemParts& parts) {
    if (!first) out += ',';
    first = false;
    write_item(out, parts);
  });
  out += ']';
  return out;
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
  return make_item(row, title, media_tags, topic_tags, classes, readiness, visuals, thumbnail_of(data_dir, row.id));
}

LibraryItem asset_list_item(db::Connection& conn, const std::string& data_dir, const db::AssetRow& row) {
  auto title = db::asset_title(conn, row.id);

  std::vector<std::string> tags;
  try {
    auto stmt = conn.cached("SELECT probe_json FROM assets WHERE id = ?1");
    stmt->bind(1, row.id);
    if (stmt->step()) {
      if (auto probe = db::parse_probe(db::optional_text_column(*stmt, 0))) tags = db::media_facts(*probe);
    }
  } catch (...) {
    tags.clear();
  }

  auto topic_tags = topics::asset_topic_tags(conn, row.id);
  auto classes = topics::asset_classes(conn, row.id);

  auto readiness = db::readiness_json(std::nullopt, std::nullopt, std::nullopt);
  try {
    auto stmt = conn.cached("SELECT searchable_at, visual_at, deep_at FROM assets WHERE id = ?1");
    stmt->bind(1, row.id);
    if (stmt->step()) {
      readiness = db::readiness_json(db::optional_text_column(*stmt, 0), db::optional_text_column(*stmt, 1),
                                 db::optional_text_column(*stmt, 2));
    }
  } catch (...) {
    readiness = db::readiness_json(std::nullopt, std::nullopt, std::nullopt);
  }

  nlohmann::json visuals = nullptr;
  try {
    if (auto visual_row = visual::load_visual_row(conn, row.id)) {
      visuals = visual::visuals_json(data_dir, row.id, *visual_row);
    }
  } catch (...) {
    visuals = nullptr;
  }

  return asset_item_json(data_dir, row, title, tags, topic_tags, classes, readiness, visuals);
}

}  // namespace orvix::folders
