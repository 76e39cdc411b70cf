/*
 * Labels a recording by asking a language model and stores the result as facets and tags.
 * classify_asset drives it: it gathers speech and visual text from the segments, asks for a JSON
 * classification, lets choose_domain ask up to two follow-up questions, derives tags and replaces
 * the stored rows. Model answers are matched against fixed label lists, so free text from the
 * model does not reach the database. backfill_topic_tags runs this over assets without tags, while
 * asset_classes and asset_topic_tags read the stored rows back.
 */
#include "topics.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "db/assets.hpp"
#include "db/library_state.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::topics {

namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::topics";
constexpr std::uint32_t kClassifyTokens = 120;
constexpr std::uint32_t kDomainTokens = 8;
// Caps on the text put into the prompt, so that a long recording does not make it grow without
// bound. What lies beyond them is not seen by the model.
constexpr std::size_t kSpeechChars = 1800;
constexpr std::size_t kVisualChars = 800;

// A missing row, a NULL or a failed query all give no duration; topic_tags then leaves out the
// length tag.
std::optional<std::int64_t> duration_of(db::Connection& conn, std::string_view asset_id) {
  try {
    auto stmt = conn.cached("SELECT duration_ms FROM assets WHERE id = ?1");
    stmt->bind(1, asset_id);
    if (stmt->step() && !stmt->is_null(0)) return stmt->column_int64(0);
  } catch (...) {
  }
  return std::nullopt;
}

// The key names here must match those read_classification looks up, and the labels come from the
// same lists it checks against. Doubled braces are fmt's way to print one.
std::string system_text() {
  return fmt::format(
      "You classify recordings. Reply with only JSON: {{\"scenario\": one of [{}], \"sector\": one of [{}], "
      "\"topics\": up to 3 of [{}] (only for meetings, else []), \"keypoints\": up to 2 of [{}] that clearly occur "
      "(a decision is made, important figures are given, tasks are assigned, open questions, risks), else []}}.",
      fmt::join(SCENARIOS, ", "), fmt::join(SECTORS, ", "), fmt::join(MEETING_TOPICS, ", "),
      fmt::join(KEYPOINTS, ", "));
}

// The model's reply; empty when the call fails (logged).
std::string ask_or_empty(const std::string& data_dir, const std::string& system, const std::string& prompt,
                         std::uint32_t limit) {
  try {
    // An empty reply mentions no label, so choose_domain treats a failed call like the answer
    // "none", and the classification already made survives.
    return llm_gguf::generate(data_dir, system, prompt, limit);
  } catch (...) {
    log::debug(kTarget, "domain question failed: {}", current_error().chained());
    return {};
  }
}

const SectorDomain* sector_domain(const std::optional<std::string>& sector) {
  if (!sector) return nullptr;
  auto it = std::find_if(SECTOR_DOMAINS.begin(), SECTOR_DOMAINS.end(),
                         [&](const SectorDomain& row) { return row.sector == *sector; });
  return it == SECTOR_DOMAINS.end() ? nullptr : &*it;
}

const Domain* domain_named(std::string_view name) {
  auto it = std::find_if(DOMAINS.begin(), DOMAINS.end(), [&](const Domain& d) { return d.name == name; });
  return it == DOMAINS.end() ? nullptr : &*it;
}

// Replaces the asset's own six facets and all its topic tags.
void store_classification(db::Connection& conn, std::string_view asset_id, const Classification& classes,
                          const std::vector<std::string>& tags) {
  // The deletes and inserts share one savepoint, released only after the last tag, so that old
  // labels and tags are replaced together.
  db::Savepoint savepoint(conn);
  // Facets are named one by one because the table can also hold others, such as the camera_motion
  // and camera_focus that classes_json reads, which must survive.
  conn.execute(
      "DELETE FROM asset_classes WHERE asset_id = ?1 AND facet IN "
      "('scenario','sector','topic','keypoint','domain','context')",
      asset_id);
  auto insert = [&](std::string_view facet, const std::string& label) {
    conn.execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES (?1, ?2, ?3)", asset_id, facet, label);
  };
  if (classes.scenario) insert("scenario", *classes.scenario);
  if (classes.sector) insert("sector", *classes.sector);
  for (const auto& topic : classes.topics) insert("topic", topic);
  for (const auto& keypoint : classes.keypoints) insert("keypoint", keypoint);
  if (classes.domain) insert("domain", *classes.domain);
  if (classes.context) insert("context", *classes.context);
  conn.execute("DELETE FROM asset_topic_tags WHERE asset_id = ?1", asset_id);
  for (const auto& tag : tags) conn.execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES (?1, ?2)", asset_id, tag);
  savepoint.release();
}

}  // namespace

std::string joined_segment_texts(db::Connection& conn, std::string_view sql, std::string_view asset_id) {
  try {
    auto stmt = conn.cached(sql);
    stmt->bind(1, asset_id);
    std::string joined;
    // A flag rather than a test for an empty `joined`, so that an empty first text still gets its
    // separator.
    bool first = true;
    while (stmt->step()) {
      if (!first) joined += ' ';
      joined += stmt->column_text(0);
      first = false;
    }
    return joined;
  } catch (...) {
    return {};
  }
}

// A setting that is missing, unreadable, not an array or holds a non-string turns all domains on,
// whereas a stored `[]` turns them all off. Unknown names are ignored, so a list of nothing else
// also gives none.
std::vector<std::string> active_domains(db::Connection& conn) {
  std::vector<std::string> all;
  for (const auto& domain : DOMAINS) all.emplace_back(domain.name);
  std::optional<std::string> stored;
  try {
    stored = db::get_setting(conn, "domains.active");
  } catch (...) {
  }
  if (!stored) return all;
  auto value = json::parse(*stored, nullptr, false);
  if (!value.is_array()) return all;
  std::vector<std::string> named;
  for (const auto& item : value) {
    if (!item.is_string()) return all;
    named.push_back(util::to_lower_ascii(item.get_ref<const std::string&>()));
  }
  std::vector<std::string> active;
  // Walking DOMAINS rather than `named` gives the table's order and spelling and drops duplicates.
  for (const auto& domain : DOMAINS) {
    if (std::find(named.begin(), named.end(), util::to_lower_ascii(domain.name)) != named.end()) {
      active.emplace_back(domain.name);
    }
  }
  return active;
}

std::optional<std::string> normalize_label(std::string_view text, Labels list) {
  const auto wanted = util::to_lower_ascii(util::trim(text));
  for (auto label : list) {
    if (util::to_lower_ascii(label) == wanted) return std::string(label);
  }
  return std::nullopt;
}

// Accepts an array of strings or one comma-separated string, since a model may answer either way.
// A repeated or unknown candidate does not use up one of the `n` places: with n = 2 and the labels
// a and b listed, "a, x, a, b" gives a and b.
std::vector<std::string> pick_labels(const json& reply, std::string_view key, Labels list, std::size_t n) {
  std::vector<std::string> candidates;
  const auto it = reply.is_object() ? reply.find(key) : reply.end();
  if (reply.is_object() && it != reply.end()) {
    if (it->is_string()) {
      std::string_view text = it->get_ref<const std::string&>();
      for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        candidates.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) candidates.push_back(item.get<std::string>());
      }
    }
  }
  std::vector<std::string> picked;
  for (const auto& candidate : candidates) {
    if (picked.size() >= n) break;
    auto label = normalize_label(candidate, list);
    if (label && std::find(picked.begin(), picked.end(), *label) == picked.end()) picked.push_back(std::move(*label));
  }
  return picked;
}

// Takes the label named earliest in the reply, so "Music, not Sports" gives Music if both are
// listed. When two start at the same place, one is the beginning of the other, and the longer
// wins: "Art history" over "Art".
std::optional<std::string> first_mentioned(std::string_view reply, Labels labels) {
  const auto lowered = util::to_lower_unicode(reply);
  std::optional<std::string_view> best;
  std::size_t best_pos = 0;
  std::size_t best_len = 0;
  for (auto label : labels) {
    const auto pos = lowered.find(util::to_lower_unicode(label));
    if (pos == std::string::npos) continue;
    const auto len = util::char_count(label);
    if (!best || pos < best_pos || (pos == best_pos && len > best_len)) {
      best = label;
      best_pos = pos;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

// Cuts from the first opening to the last closing brace, which removes prose or code fences around
// the JSON. Two separate objects in one reply end up in one cut, which does not parse, and give
// none.
std::optional<json> reply_object(std::string_view reply) {
  const auto open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  auto value = json::parse(reply.substr(open, close - open + 1), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // Text that starts with a brace and parses is an object, which the lookups by key in
  // read_classification rely on.
  return value;
}

// An unknown label only leaves its field empty; none is returned just when no JSON can be read.
// classify_asset depends on the difference: none keeps the stored labels, an empty result replaces
// them.
std::optional<Classification> read_classification(std::string_view reply) {
  auto object = reply_object(reply);
  if (!object) return std::nullopt;
  Classification classes;
  const json& value = *object;
  if (auto it = value.find("scenario"); it != value.end() && it->is_string()) {
    classes.scenario = normalize_label(it->get_ref<const std::string&>(), SCENARIOS);
  }
  // Needs the scenario, so it must follow that lookup; topics for other scenarios are ignored even
  // if the model sends them.
  if (classes.scenario == "Meeting") classes.topics = pick_labels(value, "topics", MEETING_TOPICS, 3);
  if (auto it = value.find("sector"); it != value.end() && it->is_string()) {
    classes.sector = normalize_label(it->get_ref<const std::string&>(), SECTORS);
  }
  classes.keypoints = pick_labels(value, "keypoints", KEYPOINTS, 2);
  return classes;
}

// A sector whose domain is active settles the domain without a model call. Otherwise the model
// picks among the active domains, and without a pick there is neither domain nor context.
DomainChoice choose_domain(const std::string& data_dir, const std::optional<std::string>& sector,
                           const std::vector<std::string>& active, const std::string& prompt) {
  DomainChoice choice;
  const SectorDomain* from_sector = sector_domain(sector);
  const bool sector_active =
      from_sector && std::find(active.begin(), active.end(), from_sector->domain) != active.end();
  if (sector_active) {
    choice.domain = std::string(from_sector->domain);
  } else {
    const std::vector<std::string_view> names(active.begin(), active.end());
    const auto reply = ask_or_empty(
        data_dir,
        fmt::format("Which domain is this recording about? Answer with exactly one word from: {}. Answer none if "
                    "nothing fits.",
                    fmt::join(active, ", ")),
        prompt, kDomainTokens);
    choice.domain = first_mentioned(reply, names);
    if (!choice.domain) return choice;
  }
  const Domain* domain = domain_named(*choice.domain);
  if (!domain) return choice;
  const auto reply = ask_or_empty(data_dir,
                                  fmt::format("This recording is about {}. Which of these fits best: {}? Answer with "
                                              "exactly one of them, or none.",
                                              domain->name, fmt::join(domain->contexts, ", ")),
                                  prompt, kDomainTokens);
  choice.context = first_mentioned(reply, domain->contexts);
  // The default context belongs to the sector's own domain, so it is used only when the domain
  // came from there.
  if (!choice.context && sector_active && !from_sector->default_context.empty()) {
    choice.context = std::string(from_sector->default_context);
  }
  return choice;
}

// Tags come out as first keypoint, scenario, sector, context and length, and are stored and read
// back in that order. A context that repeats an earlier tag is left out, ignoring case.
std::vector<std::string> topic_tags(const Classification& classes, std::optional<std::int64_t> duration_ms) {
  std::vector<std::string> tags;
  if (!classes.keypoints.empty()) tags.push_back(classes.keypoints.front());
  if (classes.scenario) tags.push_back(*classes.scenario);
  if (classes.sector) tags.push_back(*classes.sector);
  if (classes.context) {
    const auto lowered = util::to_lower_ascii(*classes.context);
    const bool present = std::any_of(tags.begin(), tags.end(),
                                     [&](const std::string& tag) { return util::to_lower_ascii(tag) == lowered; });
    if (!present) tags.push_back(*classes.context);
  }
  if (duration_ms) tags.emplace_back(*duration_ms <= 59999 ? "Short" : "Long");
  return tags;
}

std::vector<std::string> classify_asset(db::Connection& conn, const std::string& data_dir,
                                        std::string_view asset_id) {
  const auto duration = duration_of(conn, asset_id);
  const std::string speech(util::first_chars(
      joined_segment_texts(conn,
                   "SELECT text FROM segments WHERE asset_id = ?1 AND kind IN ('utterance','speech') AND text IS NOT "
                   "NULL ORDER BY start_ms",
                   asset_id),
      kSpeechChars));
  const std::string visual(util::first_chars(
      joined_segment_texts(conn, "SELECT text FROM segments WHERE asset_id = ?1 AND kind = 'vlm' ORDER BY start_ms", asset_id),
      kVisualChars));
  const auto active = active_domains(conn);
  // Without speech and visual text the model is not asked: the empty classes are stored and only a
  // length tag can remain.
  const bool no_speech = util::trim(speech).empty();

  Classification classes;
  if (!no_speech || !visual.empty()) {
    // Without a readable answer the earlier classification is kept: an
    // unavailable or failing model says nothing about the recording.
    if (!llm_gguf::llm_available(data_dir)) return asset_topic_tags(conn, asset_id);
    const std::string prompt = "Video Speech: " + (no_speech ? std::string("(none)") : speech) +
                               "\nVisual Description: " + (visual.empty() ? std::string("(none)") : visual);
    std::optional<Classification> read;
    try {
      read = read_classification(llm_gguf::generate(data_dir, system_text(), prompt, kClassifyTokens));
      if (!read) log::debug(kTarget, "classification of {}: the reply holds no JSON object", asset_id);
    } catch (...) {
      log::debug(kTarget, "classification of {} failed: {}", asset_id, current_error().chained());
    }
    if (!read) return asset_topic_tags(conn, asset_id);
    classes = std::move(*read);
    if (!active.empty()) {
      auto choice = choose_domain(data_dir, classes.sector, active, prompt);
      classes.domain = std::move(choice.domain);
      classes.context = std::move(choice.context);
    }
  }
  auto tags = topic_tags(classes, duration);
  // Writing starts only after the last model call, so the savepoint is not open while the model
  // runs.
  store_classification(conn, asset_id, classes, tags);
  return tags;
}

json backfill_topic_tags(db::Connection& conn, const std::string& data_dir, std::int64_t limit) {
  // Bounds the model work of one call: 0 becomes 1 and 500 becomes 50.
  limit = std::clamp<std::int64_t>(limit, 1, 50);
  std::vector<std::string> ids;
  {
    // Ids are collected first, and the statement leaves scope before classify_asset changes
    // asset_topic_tags, which this query reads. An asset that ends with no tags is eligible again
    // at the next call.
    auto stmt = conn.cached(
        "SELECT a.id FROM assets a WHERE a.status IN ('transcribed','indexed','ready')\n"
        "AND NOT EXISTS (SELECT 1 FROM asset_topic_tags t WHERE t.asset_id = a.id)\n"
        "ORDER BY a.imported_at DESC LIMIT ?1");
    stmt->bind(1, limit);
    while (stmt->step()) ids.push_back(stmt->column_text(0));
  }
  json items = json::array();
  for (const auto& id : ids) items.push_back({{"assetId", id}, {"tags", classify_asset(conn, data_dir, id)}});
  return {{"items", std::move(items)}};
}

nlohmann::json classes_json(const std::vector<ClassPair>& pairs) {
  // Built once and copied: most assets have no classes.
  static const nlohmann::json kEmpty{
      {"scenario", nullptr},       {"sector", nullptr}, {"topics", nlohmann::json::array()},
      {"keypoints", nlohmann::json::array()}, {"camera_motion", nullptr}, {"camera_focus", nullptr},
      {"domain", nullptr},         {"context", nullptr},
  };
  nlohmann::json classes = kEmpty;
  for (const auto& [facet, label] : pairs) {
    // One value per facet: a repeated row overwrites the former. Facets not listed here are
    // ignored.
    if (facet == "scenario" || facet == "sector" || facet == "camera_motion" || facet == "camera_focus" ||
        facet == "domain" || facet == "context") {
      classes[facet] = label;
    } else if (facet == "topic") {
      classes["topics"].push_back(label);
    } else if (facet == "keypoint") {
      classes["keypoints"].push_back(label);
    }
  }
  return classes;
}

std::vector<std::string> asset_topic_tags(db::Connection& conn, std::string_view asset_id) {
  try {
    auto stmt = conn.cached("SELECT tag FROM asset_topic_tags WHERE asset_id = ?1 ORDER BY rowid");
    stmt->bind(1, asset_id);
    std::vector<std::string> tags;
    while (stmt->step()) tags.push_back(db::text_column(*stmt, 0));
    return tags;
  } catch (...) {
    return {};
  }
}

nlohmann::json asset_classes(db::Connection& conn, std::string_view asset_id) {
  std::vector<ClassPair> pairs;
  try {
    auto stmt = conn.cached("SELECT facet, label FROM asset_classes WHERE asset_id = ?1 ORDER BY rowid");
    stmt->bind(1, asset_id);
    while (stmt->step()) pairs.emplace_back(db::text_column(*stmt, 0), db::text_column(*stmt, 1));
  } catch (...) {
    // Rows read before the failure are discarded, so the caller gets the empty shape rather than
    // part of the labels.
    pairs.clear();
  }
  return classes_json(pairs);
}

}  // namespace orvix::topics
