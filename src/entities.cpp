/*
 * Turns a language model's replies into stored (kind, name) rows and reads them back as JSON. A
 * refresh joins the asset's segment texts, asks the model, keeps the names of the reply that the
 * source text bears out, and replaces the old rows. Scene descriptions then go through the same
 * parse in a second, optional pass. Suggestions rank the stored names and the class labels by how
 * many assets carry them. The handlers only unpack arguments and wrap results.
 */
#include "entities.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "log.hpp"
#include "topics.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::entities {

namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::entities";
constexpr std::size_t kPromptChars = 3000;
constexpr std::size_t kNamesPerList = 6;
constexpr std::uint32_t kSpeechTokens = 200;
constexpr std::uint32_t kVisualTokens = 160;

// Key of the reply's list, then the kind stored for its names. The order matters: a name that the
// model puts in two lists keeps the kind of the earlier one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLists = {{
    {"people", "person"},
    {"organizations", "organization"},
    {"places", "place"},
    {"products", "product"},
}};

constexpr const char* kSpeechInstruction =
    "Extract named entities that are explicitly mentioned. Reply with only JSON: {\"people\": [], \"organizations\": "
    "[], \"places\": [], \"products\": []}. Use the exact spelling from the text, at most 6 per list, no generic "
    "words, no guesses.";
constexpr const char* kVisualInstruction =
    "These are descriptions of video frames. Extract only named things that the descriptions explicitly name: "
    "landmarks or places, brands or products, organizations, and well-known people. Reply with only JSON: "
    "{\"people\": [], \"organizations\": [], \"places\": [], \"products\": []}. Exact spelling from the text, no "
    "generic words.";

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  // Beyond ASCII, a character counts as a capital when lower-casing changes it.
  std::string one;
  util::append_utf8(one, c);
  return util::to_lower_unicode(one) != one;
}

// A plain lower-case Latin word ("the office") names nothing in particular.
bool looks_like_a_name(std::string_view name) {
  bool ascii_letter = false;
  for (char32_t c : util::to_utf32(name)) {
    // Kana and CJK ideographs have no case, so one of them is enough.
    if (c >= 0x3040 && c <= 0x9FFF) return true;
    if (is_upper(c) || (c >= '0' && c <= '9')) return true;
    if ((c >= 'a' && c <= 'z')) ascii_letter = true;
  }
  // "the office" ends here as false; "iPhone" has already passed on its P, and a lower-case
  // Cyrillic word passes because it holds no ASCII letter.
  return !ascii_letter;
}

std::uint64_t insert_pairs(db::Connection& conn, std::string_view asset_id, const std::vector<EntityPair>& pairs,
                           std::string_view source) {
  std::uint64_t inserted = 0;
  for (const auto& [kind, name] : pairs) {
    // A row that would break a uniqueness constraint is skipped instead of failing the batch, so
    // the sum can be smaller than the number of pairs.
    inserted += static_cast<std::uint64_t>(
        conn.execute("INSERT OR IGNORE INTO asset_entities (asset_id, kind, name, source) VALUES (?1, ?2, ?3, ?4)",
                     asset_id, kind, name, source));
  }
  return inserted;
}

// The named things of the scene descriptions, added beside the speech ones;
// any failure here only means none were added.
std::uint64_t add_visual_entities(db::Connection& conn, const std::string& data_dir, std::string_view asset_id) {
  const auto visual = topics::joined_segment_texts(
      conn, "SELECT text FROM segments WHERE asset_id = ?1 AND kind = 'vlm' AND text IS NOT NULL ORDER BY start_ms",
      asset_id);
  if (util::trim(visual).empty() || !llm_gguf::llm_available(data_dir)) return 0;
  try {
    const auto reply = llm_gguf::generate(data_dir, kVisualInstruction,
                                          "Descriptions: " + std::string(util::first_chars(visual, kPromptChars)),
                                          kVisualTokens);
    // Opened only after the model has replied, so the savepoint does not span the generation.
    db::Savepoint savepoint(conn);
    const auto added = insert_pairs(conn, asset_id, parse_entities(reply, visual), "visual");
    savepoint.release();
    return added;
  } catch (...) {
    log::debug(kTarget, "visual entities {}: {}", asset_id, current_error().chained());
    return 0;
  }
}

}  // namespace

// Makes spellings comparable across punctuation, spacing and case: "Coca-Cola" and "coca cola"
// both give "cocacola".
std::string name_key(std::string_view text) {
  std::u32string kept;
  for (char32_t c : util::to_utf32(text)) {
    if (util::is_alphanumeric(c)) kept.push_back(c);
  }
  return util::to_lower_unicode(util::to_utf8(kept));
}

std::vector<EntityPair> parse_entities(std::string_view reply, std::string_view source_text) {
  std::vector<EntityPair> pairs;
  const auto object = topics::reply_object(reply);
  if (!object || !object->is_object()) return pairs;
  // The whole source text is searched, not just the opening characters that went into the prompt.
  const auto source_key = name_key(source_text);
  std::unordered_set<std::string> keys;
  for (const auto& [list, kind] : kLists) {
    const auto it = object->find(list);
    if (it == object->end() || !it->is_array()) continue;
    std::size_t looked_at = 0;
    for (const auto& item : *it) {
      if (!item.is_string()) continue;
      // Counts strings, including those rejected below, but not other JSON values. The old value
      // is compared, so the seventh string ends the list.
      if (looked_at++ == kNamesPerList) break;
      const std::string name(util::trim(item.get_ref<const std::string&>()));
      const auto key = name_key(name);
      if (util::char_count(key) < 2 || source_key.find(key) == std::string::npos || !looks_like_a_name(name)) continue;
      // The key set spans all four lists: "Paris" under both people and places is kept once, as a
      // person.
      if (!keys.insert(key).second) continue;
      pairs.emplace_back(std::string(kind), name);
    }
  }
  return pairs;
}

std::uint64_t refresh_entities(db::Connection& conn, const std::string& data_dir, std::string_view asset_id) {
  const auto speech = topics::joined_segment_texts(
      conn,
      "SELECT text FROM segments WHERE asset_id = ?1 AND kind IN ('utterance','speech','ocr') AND text IS NOT NULL "
      "ORDER BY start_ms",
      asset_id);
  // Nothing to ask about: the asset names nothing, whatever was found before.
  if (util::trim(speech).empty()) {
    conn.execute("DELETE FROM asset_entities WHERE asset_id = ?1", asset_id);
    return 0;
  }
  // Nobody to ask: what was found before stays until a model answers.
  if (!llm_gguf::llm_available(data_dir)) return 0;
  // Runs before anything is deleted, so a call that throws leaves the stored entities as they
  // were.
  const auto reply = llm_gguf::generate(data_dir, kSpeechInstruction,
                                        "Text: " + std::string(util::first_chars(speech, kPromptChars)), kSpeechTokens);
  const auto pairs = parse_entities(reply, speech);
  {
    db::Savepoint savepoint(conn);
    // Clears the rows of both sources, visual ones included; the scene pass below has to add those
    // again. Delete and inserts share one savepoint, so that the old set is not given up without
    // the new one.
    conn.execute("DELETE FROM asset_entities WHERE asset_id = ?1", asset_id);
    insert_pairs(conn, asset_id, pairs, "speech");
    savepoint.release();
  }
  // The speech part counts parsed pairs, the visual part the rows that were really inserted. The
  // scene pass comes last because the delete above would remove its rows.
  return pairs.size() + add_visual_entities(conn, data_dir, asset_id);
}

json list_entities(db::Connection& conn, std::string_view asset_id) {
  json items = json::array();
  try {
    auto stmt = conn.cached("SELECT kind, name, source FROM asset_entities WHERE asset_id = ?1 ORDER BY rowid");
    stmt->bind(1, asset_id);
    while (stmt->step()) {
      items.push_back({{"kind", db::text_column(*stmt, 0)},
                       {"name", db::text_column(*stmt, 1)},
                       {"source", db::text_column(*stmt, 2)}});
    }
  } catch (...) {
    // Rows already read are dropped too, so a failure midway gives an empty list and not a partial
    // one.
    return json::array();
  }
  return items;
}

json suggest_queries(db::Connection& conn, std::int64_t limit) {
  struct Candidate {
    std::string query;
    bool entity;
    std::int64_t files;
  };
  std::vector<Candidate> candidates;
  auto gather = [&](std::string_view sql, bool entity) {
    auto stmt = conn.prepare(sql);
    while (stmt.step()) {
      if (stmt.is_null(0)) continue;
      candidates.push_back({stmt.column_text(0), entity, stmt.column_int64(1)});
    }
  };
  // An asset that has the name from both speech and scenes counts once. SQLite's built-in lower()
  // folds only ASCII, so "ÉCOLE" and "école" can arrive as two candidates; the Unicode folding
  // further down merges them.
  gather("SELECT name, COUNT(DISTINCT asset_id) c FROM asset_entities GROUP BY lower(name) ORDER BY c DESC LIMIT 40",
         true);
  gather(
      "SELECT label, COUNT(DISTINCT asset_id) c FROM asset_classes WHERE facet IN ('sector','topic') AND label <> "
      "'Personal' GROUP BY label ORDER BY c DESC LIMIT 20",
      false);
  // Most files first, then entities before topics, then by text, which makes the order repeatable
  // when counts tie.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.files != b.files) return a.files > b.files;
    if (a.entity != b.entity) return a.entity;
    return a.query < b.query;
  });
  // Clamped while still signed, so a negative limit becomes 1 instead of a huge unsigned count;
  // 500 becomes 50.
  const auto wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 50));
  std::unordered_set<std::string> seen;
  json items = json::array();
  for (const auto& candidate : candidates) {
    if (items.size() >= wanted) break;
    // The first candidate in sorted order wins, so the spelling, source and file count shown are
    // those of the best-ranked one; counts of later duplicates are not added.
    if (!seen.insert(util::to_lower_unicode(candidate.query)).second) continue;
    items.push_back({{"query", candidate.query}, {"source", candidate.entity ? "entity" : "topic"}, {"files", candidate.files}});
  }
  return {{"items", std::move(items)}};
}

json handle_refresh_entities(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  const auto kept = refresh_entities(call.conn, call.data_dir, asset_id);
  // "kept" can be 0 while "items" is not empty: without a model the earlier entities stay and are
  // listed.
  return {{"assetId", asset_id}, {"kept", kept}, {"items", list_entities(call.conn, asset_id)}};
}

json handle_list_entities(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  return {{"assetId", asset_id}, {"items", list_entities(call.conn, asset_id)}};
}

json handle_suggest_queries(rpc::Call& call) { return suggest_queries(call.conn, call.integer("limit", 12)); }

}  // namespace orvix::entities
