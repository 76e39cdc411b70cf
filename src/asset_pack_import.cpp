// Taking a per-asset pack into the library: the checks made before anything
// is written, the unpacked folder under "packs", and the rows of every asset
// under new ids.
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "asset_pack.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "db/tags_notes.hpp"
#include "disk_space.hpp"
#include "error.hpp"
#include "log.hpp"
#include "memory.hpp"
#include "pack_import.hpp"
#include "people_faces.hpp"
#include "rpc/call.hpp"
#include "util.hpp"
#include "util/base64.hpp"
#include "vector.hpp"
#include "zip_archive.hpp"

namespace orvix::asset_pack {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "orvix_engine::asset_pack";
constexpr std::string_view kDamaged = "the pack is damaged or not a .orvixpack";
constexpr std::size_t kBatchAssets = 500;
// The embedding queue serves at most this many segments of an asset per import.
constexpr std::int64_t kEmbedPerAsset = 200;
// The page cache of the import's own connection to the embedding store, in KiB.
constexpr std::int64_t kStoreCacheKib = 32 * 1024;

// ---- Lenient readers of manifest values --------------------------------------------

const json kNull = nullptr;

const json& member(const json& object, const char* key) {
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::string> text_of(const json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

std::optional<std::int64_t> integer_of(const json& value) { return rpc::as_integer(value); }

const json& element(const json& row, std::size_t i) { return row.is_array() && i < row.size() ? row[i] : kNull; }

const json& list_of(const json& value) {
  static const json kEmpty = json::array();
  return value.is_array() ? value : kEmpty;
}

std::optional<std::string> row_text(const json& row, std::size_t i) { return text_of(element(row, i)); }
std::optional<std::int64_t> row_integer(const json& row, std::size_t i) { return integer_of(element(row, i)); }

// What a manifest value is, for a message about it ("null", "a number" ...).
std::string kind_of(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "text";
}

// The asset's texts that the library cannot go without (their columns have
// no default): an asset whose value is missing or of another type is refused,
// naming the value, rather than left to a constraint of the table.
void check_required_texts(const json& asset, std::size_t index) {
  if (!asset.is_object()) {
    throw Error(fmt::format("pack manifest: assets[{}] must be an object, but it is {}", index, kind_of(asset)));
  }
  for (const char* key : {"fileName", "ext", "kind"}) {
    const auto found = asset.find(key);
    if (found != asset.end() && found->is_string()) continue;
    throw Error(fmt::format("pack manifest: assets[{}].{} must be text, but it is {}", index, key,
                            found == asset.end() ? std::string("missing") : kind_of(*found)));
  }
}

// ---- Checking the pack ---------------------------------------------------------------

zip_archive::Archive open_pack(const std::string& pack_path) {
  try {
    return zip_archive::Archive::open(pack_path);
  } catch (const Error& e) {
    if (!e.has_code(ErrorKind::archive, zip_archive::kFileNotOpened)) throw e.context(std::string(kDamaged));
    // The client reads the outermost text: it says why the file did not open.
    throw Error(e.context("open " + pack_path).chained()).with_code(e.kind(), e.code());
  }
}

// The fast parser's document as the value the ordinary parser would give:
// non-negative integers unsigned, a repeated key keeping its last value.
json to_json(const simdjson::dom::element& value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      json object = json::object();
      simdjson::dom::object fields;
      if (value.get_object().get(fields) == simdjson::SUCCESS) {
        for (auto field : fields) object[std::string(field.key)] = to_json(field.value);
      }
      return object;
    }
    case element_type::ARRAY: {
      json array = json::array();
      simdjson::dom::array elements;
      if (value.get_array().get(elements) == simdjson::SUCCESS) {
        auto& items = array.get_ref<json::array_t&>();
        for (auto item : elements) items.push_back(to_json(item));
      }
      return array;
    }
    case element_type::STRING: return std::string(value.get_string().value_unsafe());
    case element_type::INT64: {
      const std::int64_t n = value.get_int64().value_unsafe();
      return n >= 0 ? json(static_cast<std::uint64_t>(n)) : json(n);
    }
    case element_type::UINT64: return value.get_uint64().value_unsafe();
    case element_type::DOUBLE: return value.get_double().value_unsafe();
    case element_type::BOOL: return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE: break;
  }
  return nullptr;
}

// The manifest is the bulk of a pack (every vector as base64): it is parsed
// by the fast parser, and by the ordinary one only when the fast one refuses
// it (too deep, a number out of range), so that both accept the same texts.
json parse_manifest(std::string text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const bool padded = text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING;
  if (parser.parse(text.data(), text.size(), !padded).get(root) == simdjson::SUCCESS) {
    std::string().swap(text);  // the document holds its own copy of the strings
    return to_json(root);
  }
  return json::parse(text);
}

json read_manifest(const zip_archive::Archive& archive) {
  return with_context(std::string(kDamaged), [&] {
    const auto index = archive.find("manifest.json");
    if (!index) throw Error("no manifest.json in the archive");
    auto entry = archive.open_entry(*index);
    std::string text;
    // Room for the declared size (a damaged size only costs a reallocation)
    // and the fast parser's padding, so the text is parsed where it lies.
    constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
    text.reserve(static_cast<std::size_t>(std::min(archive.declared_size(*index).value_or(0), kMaxReserve)) +
                 simdjson::SIMDJSON_PADDING);
    char buffer[1 << 16];
    while (const auto n = entry.read(buffer, sizeof buffer)) text.append(buffer, n);
    return parse_manifest(std::move(text));
  });
}

void check_format(const json& manifest) {
  if (member(manifest, "format") != kFormat) throw Error("not a .orvixpack");
  if (auto version = integer_of(member(manifest, "version")); version && *version > kVersion) {
    throw Error("this pack was made by a newer version of Orvix; update Orvix to import it");
  }
}

void check_relative(const std::string& path) {
  try {
    pack_import::safe_entry_name(path);
  } catch (const Error&) {
    throw Error(fmt::format("unsafe path in the pack: {}", path));
  }
}

// Every path the rows will point at stays inside the unpacked folder, and
// every media file the manifest names is there to be unpacked.
void check_paths(const json& manifest, const zip_archive::Archive& archive) {
  for (const json& asset : list_of(member(manifest, "assets"))) {
    const auto media = text_of(member(asset, "media"));
    if (media) check_relative(*media);
    for (const json& keyframe : list_of(member(asset, "keyframes"))) {
      if (auto file = text_of(member(keyframe, "file"))) check_relative(*file);
    }
    if (media && !archive.find(*media)) throw Error(fmt::format("media file missing from the pack: {}", *media));
  }
}

std::string folder_stem(const std::string& pack_path) {
  const std::string stem = fs::path(pack_path).stem().string();
  return util::is_valid_utf8(stem) ? stem : std::string("pack");
}

// ---- Inserting rows --------------------------------------------------------------------

struct Counters {
  std::uint64_t imported = 0;
  std::uint64_t skipped_duplicates = 0;
  std::uint64_t reembedded = 0;
};

bool is_placeholder_name(std::string_view name) {
  return (name.size() > 6 && (name.starts_with("Person ") || name.starts_with("Unknown"))) ||
         (name.size() >= 8 && name.starts_with("Speaker "));
}

class RowImporter {
 public:
  RowImporter(db::Connection& conn, const std::string& data_dir, std::string folder)
      : conn_(conn), data_dir_(data_dir), folder_(std::move(folder)) {
    model_id_ = std::string(vector::onnx_embed_available(data_dir) ? vector::kOnnxModelId : vector::kHashModelId);
    try {
      store_.emplace(vector::open_store(data_dir));
      // An asset's vectors are committed together: a few MB of pages, which
      // with the small default cache would reach the log before the commit
      // and then again.
      store_->exec("PRAGMA cache_size = " + std::to_string(-kStoreCacheKib));
    } catch (const std::exception&) {
      log::warn(kTarget, "pack import without vectors ({})", current_error().chained());
    }
  }

  // Imports element `index` of the manifest's assets under a new id; false
  // for a duplicate.
  bool import_asset(const json& asset, std::size_t index) {
    if (is_duplicate(asset)) {
      ++counters.skipped_duplicates;
      return false;
    }
    check_required_texts(asset, index);
    const std::string id = util::uuid_v4();
    insert_asset(id, asset);
    batch_ids_.push_back(id);
    insert_speakers(id, asset);
    const auto segment_ids = insert_segments(id, asset);
    insert_keyframes(id, asset);
    insert_tags_and_facts(id, asset);
    if (store_) insert_vectors(id, asset, segment_ids);
    insert_people(id, asset);
    derive(id);
    ++counters.imported;
    return true;
  }

  // After a COMMIT: the batch's queued segments are embedded outside the
  // library transaction, so no model runs while the write lock is held.
  void embed_committed_batch() {
    for (const auto& id : batch_ids_) {
      try {
        vector::process_pending(conn_, data_dir_, kEmbedPerAsset, id);
      } catch (const std::exception&) {
        log::warn(kTarget, "embed the imported asset {}: {}", id, current_error().chained());
      }
    }
    batch_ids_.clear();
  }

  // After a ROLLBACK: the vectors and queue rows written for the batch's
  // assets, which no longer exist, are taken out of the store again.
  void forget_rolled_back_batch() {
    if (!store_ || batch_ids_.empty()) return;
    try {
      db::Transaction tx(*store_);
      int deleted = 0;
      for (const auto& id : batch_ids_) {
        deleted += store_->execute("DELETE FROM segment_embeddings WHERE asset_id = ?1", id);
        store_->execute("DELETE FROM segment_embed_meta WHERE asset_id = ?1", id);
      }
      tx.commit();
      if (deleted > 0) vector::note_vectors_deleted();
    } catch (const std::exception&) {
      log::warn(kTarget, "remove the vectors of a rolled-back pack batch: {}", current_error().chained());
    }
    batch_ids_.clear();
  }

  Counters counters;

 private:
  bool is_duplicate(const json& asset) {
    const auto hash = text_of(member(asset, "contentHash"));
    if (!hash || hash->empty()) return false;
    return conn_.query_text("SELECT id FROM assets WHERE content_hash = ?1", *hash).has_value();
  }

  std::string under_folder(const std::string& relative) const { return util::join_path(folder_, relative); }

  void insert_asset(const std::string& id, const json& asset) {
    const auto media = text_of(member(asset, "media"));
    const std::string path = media ? under_folder(*media) : text_of(member(asset, "path")).value_or("");
    conn_.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, content_hash, kind, memory_channel, status, "
        "imported_at, updated_at, duration_ms, probe_json, title)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'media', ?8, datetime('now'), datetime('now'), ?9, ?10, ?11)",
        id, path, text_of(member(asset, "fileName")), text_of(member(asset, "ext")),
        integer_of(member(asset, "sizeBytes")).value_or(0), text_of(member(asset, "contentHash")),
        text_of(member(asset, "kind")), text_of(member(asset, "status")).value_or("indexed"),
        integer_of(member(asset, "durationMs")), text_of(member(asset, "probeJson")),
        text_of(member(asset, "title")));
  }

  void insert_speakers(const std::string& id, const json& asset) {
    for (const json& row : list_of(member(asset, "speakers"))) {
      conn_.execute("INSERT OR IGNORE INTO asset_speakers (id, asset_id, label) VALUES (?1, ?2, ?3)", row_text(row, 0),
                    id, row_text(row, 1));
    }
  }

  std::vector<std::string> insert_segments(const std::string& id, const json& asset) {
    std::vector<std::string> ids;
    for (const json& row : list_of(member(asset, "segments"))) {
      ids.push_back(util::uuid_v4());
      db::insert_segment(conn_, ids.back(), id, row_integer(row, 1).value_or(0), row_integer(row, 2).value_or(0),
                         row_text(row, 3).value_or("utterance"), row_text(row, 4), row_text(row, 5));
    }
    return ids;
  }

  void insert_keyframes(const std::string& id, const json& asset) {
    for (const json& keyframe : list_of(member(asset, "keyframes"))) {
      conn_.execute(
          "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
          util::uuid_v4(), id, integer_of(member(keyframe, "time")).value_or(0),
          under_folder(text_of(member(keyframe, "file")).value_or("")),
          integer_of(member(keyframe, "shot")).value_or(0));
    }
  }

  void insert_tags_and_facts(const std::string& id, const json& asset) {
    for (const json& row : list_of(member(asset, "topicTags"))) {
      conn_.execute("INSERT OR IGNORE INTO asset_topic_tags (asset_id, tag) VALUES (?1, ?2)", id, row_text(row, 0));
    }
    for (const json& row : list_of(member(asset, "classes"))) {
      conn_.execute("INSERT OR IGNORE INTO asset_classes (asset_id, facet, label) VALUES (?1, ?2, ?3)", id,
                    row_text(row, 0), row_text(row, 1));
    }
    for (const json& row : list_of(member(asset, "entities"))) {
      conn_.execute("INSERT OR IGNORE INTO asset_entities (asset_id, kind, name, source) VALUES (?1, ?2, ?3, ?4)", id,
                    row_text(row, 0), row_text(row, 1), row_text(row, 2).value_or("speech"));
    }
    std::vector<std::string> user_tags;
    for (const json& row : list_of(member(asset, "userTags"))) {
      if (auto tag = row_text(row, 0)) user_tags.push_back(std::move(*tag));
    }
    db::set_user_tags(conn_, id, user_tags);
    for (const json& row : list_of(member(asset, "translations"))) {
      const auto lang = row_text(row, 0);
      const auto payload_text = row_text(row, 1);
      if (!lang || !payload_text) continue;
      json payload = json::parse(*payload_text, nullptr, false);
      if (payload.is_discarded()) continue;
      if (payload.is_object() && payload.contains("assetId") && payload["assetId"].is_string()) payload["assetId"] = id;
      db::save_translation(conn_, id, *lang, payload);
    }
    for (const json& row : list_of(member(asset, "chapters"))) {
      conn_.execute(
          "INSERT OR IGNORE INTO asset_chapters (asset_id, idx, start_ms, end_ms, title, summary, method) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          id, row_integer(row, 0), row_integer(row, 1), row_integer(row, 2), row_text(row, 3),
          row_text(row, 4).value_or(""), row_text(row, 5).value_or(""));
    }
    for (const json& row : list_of(member(asset, "summaries"))) {
      conn_.execute(
          "INSERT OR IGNORE INTO asset_summaries (asset_id, template_id, content, engine, created_at) "
          "VALUES (?1, ?2, ?3, ?4, datetime('now'))",
          id, row_text(row, 0), row_text(row, 1), row_text(row, 2).value_or(""));
    }
  }

  // The segment a pack vector belongs to, or none when it is not taken over.
  std::optional<std::string> vector_target(const std::string& id, const json& asset, const json& vector,
                                           const std::vector<std::string>& segment_ids, bool& from_segment) const {
    const json& segment = member(vector, "segment");
    const auto n = integer_of(segment);
    from_segment = n && *n >= 0;
    if (from_segment) {
      const auto at = static_cast<std::size_t>(*n);
      if (at >= segment_ids.size()) return std::nullopt;
      const json& row = list_of(member(asset, "segments"))[at];
      if (!is_embeddable_kind(row_text(row, 3).value_or("utterance"))) return std::nullopt;
      return segment_ids[at];
    }
    if (auto k = integer_of(member(vector, "keyframe"))) return fmt::format("siglip-kf-{}-{}", id, *k);
    return std::nullopt;
  }

  void insert_vectors(const std::string& id, const json& asset, const std::vector<std::string>& segment_ids) {
    db::Connection& store = *store_;
    db::Transaction tx(store);
    std::uint64_t written = 0;
    for (const json& vector : list_of(member(asset, "embeddings"))) {
      const auto model = text_of(member(vector, "model"));
      bool from_segment = false;
      const auto target = model == model_id_ ? vector_target(id, asset, vector, segment_ids, from_segment)
                                             : std::nullopt;
      const auto values = target ? decode_vector_b64(text_of(member(vector, "v")).value_or("")) : std::vector<float>();
      const auto dim = integer_of(member(vector, "dim"));
      // A vector that does not decode, or not to its stated length, would
      // enter the index as garbage: its segment goes back to the queue instead.
      if (!target || values.empty() || (dim && *dim != static_cast<std::int64_t>(values.size()))) {
        ++counters.reembedded;
        continue;
      }
      const auto blob = vector::vector_blob(values);
      auto write = store.cached(
          "INSERT OR REPLACE INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
      write->bind_all(*target, id, *model, static_cast<std::int64_t>(values.size()));
      write->bind_blob(5, blob);
      write->run();
      ++written;
      if (!from_segment) continue;
      const auto n = static_cast<std::size_t>(*integer_of(member(vector, "segment")));
      if (auto text = segment_text(asset, n)) {
        store.execute(
            "INSERT OR REPLACE INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, "
            "updated_at) VALUES (?1, ?2, 'indexed', ?3, datetime('now'))",
            *target, id, vector::content_fingerprint(util::trim(*text)));
      }
    }
    tx.commit();
    if (written > 0) vector::note_vectors_written(written);
  }

  std::string new_pack_person(const std::string& name, const json& person) {
    auto person_id = "person-pack-" + util::uuid_v4();
    conn_.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, ?3, datetime('now'))",
                  person_id, name, text_of(member(person, "source")).value_or("pack"));
    return person_id;
  }

  struct Face {
    std::int64_t time = 0;
    std::vector<float> vector;
    std::string model;
  };

  std::string face_person(const std::string& id, const std::string& name, const std::vector<Face>& faces) {
    std::vector<std::vector<float>> members;
    for (const auto& face : faces) members.push_back(face.vector);
    const auto person_id = people::match_face_person(conn_, people::cluster_vector(members), faces.front().model, name);
    if (!is_placeholder_name(name)) {
      conn_.execute(
          "UPDATE people SET display_name = ?1 WHERE id = ?2 "
          "AND (display_name LIKE 'Person %' OR display_name LIKE 'Speaker %')",
          name, person_id);
    }
    for (const auto& face : faces) {
      auto insert = conn_.cached(
          "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))");
      insert->bind_all(util::uuid_v4(), person_id, id, face.time, static_cast<std::int64_t>(face.vector.size()));
      const auto blob = vector::vector_blob(face.vector);
      insert->bind_blob(6, blob);
      insert->bind(7, face.model);
      insert->run();
    }
    return person_id;
  }

  void insert_people(const std::string& id, const json& asset) {
    for (const json& person : list_of(member(asset, "people"))) {
      const std::string name = text_of(member(person, "name")).value_or("Person");
      std::vector<Face> faces;
      for (const json& embedding : list_of(member(person, "embeddings"))) {
        Face face{integer_of(member(embedding, "time")).value_or(0),
                  decode_vector_b64(text_of(member(embedding, "v")).value_or("")),
                  text_of(member(embedding, "model")).value_or("")};
        if (!face.vector.empty()) faces.push_back(std::move(face));
      }
      std::string person_id;
      if (!faces.empty()) {
        person_id = face_person(id, name, faces);
      } else if (auto existing = is_placeholder_name(name) ? std::nullopt : person_id_by_name(conn_, name)) {
        person_id = *existing;
      } else {
        person_id = new_pack_person(name, person);
      }
      for (const json& appearance : list_of(member(person, "appearances"))) {
        conn_.execute(
            "INSERT OR IGNORE INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
            util::uuid_v4(), person_id, id, text_of(member(appearance, "speaker")),
            integer_of(member(appearance, "time")).value_or(0));
      }
    }
  }

  // The memory events, and the asset's segments queued for embedding; the
  // embedding itself waits for the batch's COMMIT.
  void derive(const std::string& id) {
    try {
      memory::rebuild_asset(conn_, id);
    } catch (const std::exception&) {
      log::warn(kTarget, "memory rebuild of the imported asset {}: {}", id, current_error().chained());
    }
    try {
      vector::enqueue_asset(conn_, data_dir_, id);
    } catch (const std::exception&) {
      log::warn(kTarget, "queue the imported asset {} for embedding: {}", id, current_error().chained());
    }
  }

  db::Connection& conn_;
  const std::string& data_dir_;
  std::string folder_;
  std::string model_id_;
  std::optional<db::Connection> store_;
  std::vector<std::string> batch_ids_;  // the assets inserted since the last COMMIT
};

// What a base64 character stands for: its six bits, kSkip for the white space
// and padding that are passed over anywhere, kInvalid for anything else. Both
// alphabets are taken ("+/" and "-_").
constexpr std::uint8_t kSkip = 64;
constexpr std::uint8_t kInvalid = 255;
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (int i = 0; i < 26; ++i) {
    values[static_cast<std::size_t>('A' + i)] = static_cast<std::uint8_t>(i);
    values[static_cast<std::size_t>('a' + i)] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values[static_cast<std::size_t>('0' + i)] = static_cast<std::uint8_t>(52 + i);
  values['+'] = values['-'] = 62;
  values['/'] = values['_'] = 63;
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r', '='}) values[c] = kSkip;
  return values;
}();

// Decodes in one pass into `out` (replacing its contents), with the same
// reading as the engine's base64 decoder: skipped characters anywhere, a
// trailing group of two or three characters giving one or two bytes, a lone
// last character its six bits; false on any other character.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  std::uint8_t* at = out.data();
  std::uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    const std::uint8_t v = kBase64Values[static_cast<unsigned char>(c)];
    if (v >= kSkip) {
      if (v == kInvalid) return false;
      continue;
    }
    group = (group << 6) | v;
    if (++count == 4) {
      *at++ = static_cast<std::uint8_t>(group >> 16);
      *at++ = static_cast<std::uint8_t>(group >> 8);
      *at++ = static_cast<std::uint8_t>(group);
      group = 0;
      count = 0;
    }
  }
  if (count == 3) {
    group <<= 6;
    *at++ = static_cast<std::uint8_t>(group >> 16);
    *at++ = static_cast<std::uint8_t>(group >> 8);
  } else if (count == 2) {
    group <<= 12;
    *at++ = static_cast<std::uint8_t>(group >> 16);
  } else if (count == 1) {
    *at++ = static_cast<std::uint8_t>(group << 2);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return true;
}

}  // namespace

std::vector<float> decode_vector_b64(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (!decode_base64(text, bytes)) return {};
  return vector::blob_floats(bytes);
}

std::optional<std::string> person_id_by_name(db::Connection& conn, std::string_view name) {
  try {
    return conn.query_text("SELECT id FROM people WHERE display_name = ?1", name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_embeddable_kind(std::string_view kind) { return kind != "camera" && kind != "visual"; }

std::optional<std::string> segment_text(const json& asset, std::size_t n) {
  const json& segments = list_of(member(asset, "segments"));
  return n < segments.size() ? row_text(segments[n], 4) : std::nullopt;
}

json import_pack_rows(db::Connection& conn, const std::string& data_dir, const json& manifest,
                      const std::string& folder, bool& committed) {
  // A batch of assets with their memory rebuilds is committed at once.
  const memory::RebuildCache cache(conn);
  RowImporter importer(conn, data_dir, folder);
  std::optional<db::Transaction> tx(std::in_place, conn);
  try {
    std::size_t in_batch = 0;
    std::size_t index = 0;
    for (const json& asset : list_of(member(manifest, "assets"))) {
      if (in_batch == kBatchAssets) {
        tx->commit();
        committed = true;
        tx.reset();
        importer.embed_committed_batch();
        tx.emplace(conn);
        in_batch = 0;
      }
      ++in_batch;
      importer.import_asset(asset, index++);
    }
    tx->commit();
  } catch (...) {
    tx.reset();
    importer.forget_rolled_back_batch();
    throw;
  }
  importer.embed_committed_batch();
  return {{"imported", importer.counters.imported},
          {"skippedDuplicates", importer.counters.skipped_duplicates},
          {"reembedded", importer.counters.reembedded},
          {"dir", folder}};
}

json import_asset_pack(db::Connection& conn, const std::string& data_dir, const std::string& pack_path) {
  json manifest;
  std::uint64_t unpacked_size = 0;
  {
    auto archive = open_pack(pack_path);
    manifest = read_manifest(archive);
    check_format(manifest);
    check_paths(manifest, archive);
    unpacked_size = pack_import::zip_unpacked_size(archive);
  }
  const std::string packs_dir = util::join_path(data_dir, "packs");
  const auto need = unpacked_size > UINT64_MAX - pack_import::kSpaceMargin ? UINT64_MAX
                                                                           : unpacked_size + pack_import::kSpaceMargin;
  if (auto shortfall = disk_space::shortfall_message(need, disk_space::free_bytes(packs_dir), packs_dir)) {
    throw Error(*shortfall);
  }
  const std::string folder =
      util::join_path(packs_dir, folder_stem(pack_path) + "-" + util::uuid_v4().substr(0, 8));
  bool committed = false;
  try {
    with_context("the pack is damaged or could not be unpacked",
                 [&] { pack_import::extract_zip(pack_path, folder); });
    return import_pack_rows(conn, data_dir, manifest, folder, committed);
  } catch (...) {
    if (!committed) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    throw;
  }
}

json handle_import_pack(rpc::Call& call) {
  return import_asset_pack(call.conn, call.data_dir, call.source_file("path"));
}

}  // namespace orvix::asset_pack
