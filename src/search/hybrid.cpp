/*
 * Merges lexical and vector results by reciprocal rank fusion and decides which merged hits are
 * weak. `search_hybrid` runs both searches, filters them by the current access scope, fuses them,
 * attaches surrounding speech, reranks, cuts to the limit and adds speaker labels.
 * `fuse_rrf_weighted` is a separate fusion of two given lists with a weight per hit, sharing the
 * `Fusion` table with the first. Both carry the "lexical" and "partialMatch" flags, which
 * `is_weak_hit` reads together with the vector score. Everything but the lexical search is treated
 * as optional where failures are caught here.
 */
#include "search/hybrid.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "agent_access.hpp"
#include "config.hpp"
#include "rerank.hpp"
#include "search/filters.hpp"
#include "search/hits.hpp"
#include "search/lexical.hpp"
#include "search/words.hpp"
#include "util.hpp"
#include "util/number.hpp"
#include "vector.hpp"
#include "vector/query.hpp"

namespace orvix::search {
namespace {

using json = nlohmann::json;

// The first hit of a list weighs 1/61, about 0.0164, so being first in both lists gives about
// 0.0328.
constexpr double kRrfOffset = 61.0;  // the constant 60 with 0-based ranks
constexpr std::int64_t kContextWindowMs = 20'000;
constexpr std::size_t kContextChars = 800;
constexpr std::int64_t kMaxHybridLimit = 100;

// Blank and NULL texts are excluded in the query, so they do not use up one of the two neighbour
// places on either side of a hit.
constexpr std::string_view kContextSql =
    "SELECT start_ms, end_ms, text FROM segments\n"
    "WHERE asset_id = ?1 AND kind IN ('utterance', 'speech') AND text IS NOT NULL AND trim(text) != ''\n"
    "AND end_ms > ?2 AND start_ms < ?3\n"
    "ORDER BY start_ms";
// The inner join returns no row for a segment without a stored speaker, so a raw speaker id is not
// shown as a label.
constexpr std::string_view kSpeakerSql =
    "SELECT sp.label FROM segments s JOIN asset_speakers sp ON sp.id = s.speaker_id AND sp.asset_id = s.asset_id "
    "WHERE s.id = ?1";

// A float such as 1500.0 is not accepted as a time; the type test precedes the range conversion.
std::optional<std::int64_t> integer_of(const Hit& hit, const char* key) {
  if (!hit.is_object()) return std::nullopt;
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_number_integer()) return std::nullopt;
  return rpc::as_integer(*it);
}

bool flag(const Hit& hit, const char* key) {
  if (!hit.is_object()) return false;
  auto it = hit.find(key);
  return it != hit.end() && it->is_boolean() && it->get<bool>();
}

std::optional<double> number_of(const Hit& hit, const char* key) {
  if (!hit.is_object()) return std::nullopt;
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double rank_weight(std::size_t r) { return 1.0 / (static_cast<double>(r) + kRrfOffset); }

// One key of a fusion: where it was first met, its score, the stored hit.
struct Entry {
  std::size_t first_seen = 0;
  double score = 0.0;
  json hit;
  std::string key;
  bool in_lexical = false;
};

class Fusion {
 public:
  // The entry of the hit's key, made from a copy of the hit when new.
  Entry& entry(const Hit& hit, std::string key, bool& created) {
    // The map holds positions, not pointers, because the vector may reallocate as it grows. For
    // the same reason the returned reference is good only until the next call. The key is copied
    // here and moved into the entry below.
    auto [it, inserted] = by_key_.try_emplace(key, entries_.size());
    created = inserted;
    if (inserted) entries_.push_back({entries_.size(), 0.0, hit, std::move(key)});
    return entries_[it->second];
  }
  // Sorting or moving the entries makes the stored positions stale, so callers do this only after
  // the last `entry` call.
  std::vector<Entry>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, std::size_t> by_key_;
  std::vector<Entry> entries_;
};

// A full lexical match from either list wins over a partial one: it removes "partialMatch", and a
// later partial hit cannot put it back. The order in which the lists are met therefore does not
// change the flags.
void merge_match_flags(json& stored, const Hit& hit) {
  if (!stored.is_object()) return;
  if (flag(hit, "lexical")) {
    stored["lexical"] = true;
    stored.erase("partialMatch");
  } else if (hit.is_object() && hit.contains("partialMatch") && !stored.contains("lexical")) {
    stored["partialMatch"] = true;
  }
}

// Fills a gap without overwriting, so the first value met for a key stays. The two names differ
// where a vector hit's "score" has to sit beside the lexical hit's own "score".
void copy_missing(json& stored, const Hit& hit, const char* from, const char* to) {
  if (!stored.is_object() || !hit.is_object() || !hit.contains(from) || stored.contains(to)) return;
  stored[to] = hit[from];
}

void set_key(json& hit, const char* key, json value) {
  if (hit.is_object()) hit[key] = std::move(value);
}

// Lexical hits, then vector hits, each occurrence adding its rank's weight.
std::vector<Entry> fuse_hybrid(const json& lexical, const json& vectors) {
  Fusion fusion;
  for (std::size_t r = 0; r < lexical.size(); ++r) {
    const Hit& hit = lexical[r];
    bool created = false;
    Entry& e = fusion.entry(hit, hit_key(hit), created);
    // A partial match does not earn the "lexical" mark, because `is_weak_hit` clears every hit
    // that carries it.
    if (created && e.hit.is_object() && !flag(hit, "partialMatch")) e.hit["lexical"] = true;
    e.in_lexical = true;
    e.score += rank_weight(r);
    set_key(e.hit, "source", "hybrid");
  }
  for (std::size_t r = 0; r < vectors.size(); ++r) {
    const Hit& hit = vectors[r];
    bool created = false;
    Entry& e = fusion.entry(hit, hit_key(hit), created);
    e.score += rank_weight(r);
    set_key(e.hit, "source", "hybrid");
    // The sum so far is stored again at each occurrence, so the last write holds the full score. A
    // hit at lexical rank 0 and vector rank 2 gets 1/61 + 1/63, about 0.0323. A hit found only by
    // the lexical search gets no "rrf" here.
    set_key(e.hit, "rrf", e.score);
    copy_missing(e.hit, hit, "score", "vectorScore");
    copy_missing(e.hit, hit, "vectorZ", "vectorZ");
    copy_missing(e.hit, hit, "embedModel", "embedModel");
  }
  return std::move(fusion.entries());
}

// Breaks ties down to the key, which is unique within a fusion, so the order is total and the same
// input gives the same result even with an unstable sort. Equal scores are common, since rank r
// weighs the same in both lists.
bool hybrid_before(const Entry& a, const Entry& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.in_lexical != b.in_lexical) return a.in_lexical;
  const auto name_a = text_or_empty(a.hit, "fileName"), name_b = text_or_empty(b.hit, "fileName");
  if (name_a != name_b) return name_a < name_b;
  const auto start_a = integer_of(a.hit, "startMs").value_or(0), start_b = integer_of(b.hit, "startMs").value_or(0);
  if (start_a != start_b) return start_a < start_b;
  const auto end_a = integer_of(a.hit, "endMs").value_or(0), end_b = integer_of(b.hit, "endMs").value_or(0);
  if (end_a != end_b) return end_a < end_b;
  return a.key < b.key;
}

// The values are matched exactly, so "TRUE" or "yes" leaves hash vectors switched off, as does an
// unset value.
bool hash_vectors_allowed() {
  auto value = config::setting_or_env("ORVIX_HASH_VECTOR_SEARCH");
  return value && (*value == "true" || *value == "on" || *value == "1");
}

// The speech around a hit: the first speech row overlapping it with up to two
// rows on each side, from the rows within 20 s of it.
void attach_context(db::Statement& rows, json& hit) {
  // A hit that is neither a transcript nor tied to a segment, such as a file-name match, has no
  // moment in the speech to show.
  const bool eligible = text_or_empty(hit, "kind") == "transcript" ||
                        (hit.is_object() && hit.contains("segmentId") && !hit["segmentId"].is_null());
  const auto asset = hit.is_object() && hit.contains("assetId") && hit["assetId"].is_string()
                         ? std::optional<std::string>(hit["assetId"].get<std::string>())
                         : std::nullopt;
  const auto start = integer_of(hit, "startMs");
  if (!eligible || !asset || !start) return;
  const std::int64_t s = *start;
  const std::int64_t e = std::max(s, integer_of(hit, "endMs").value_or(s));
  std::vector<ContextRow> window;
  try {
    // The statement is shared by all hits, and SQLite refuses new bindings on one that has been
    // stepped until it is reset.
    rows.reset();
    rows.bind_all(*asset, util::saturating_sub(s, kContextWindowMs), util::saturating_add(e, kContextWindowMs));
    window = context_rows(rows);
  } catch (const std::exception&) {
    return;
  }
  // Gives a hit without duration a width of 1 ms. For a hit at 5000..5000 the limit becomes 5001,
  // so a row starting exactly at 5000 still overlaps.
  const std::int64_t overlap_end = std::max(util::saturating_add(s, 1), e);
  auto j = std::find_if(window.begin(), window.end(),
                        [&](const ContextRow& row) { return row.end_ms > s && row.start_ms < overlap_end; });
  if (j == window.end()) return;
  const auto at = static_cast<std::size_t>(j - window.begin());
  // Both ends are clamped to the window: with 6 rows and the match at 4, rows 2 to 5 are joined;
  // with the match at 1, the range starts at 0. The window is not empty here, so `size() - 1`
  // cannot wrap.
  const std::size_t first = at >= 2 ? at - 2 : 0;
  const std::size_t last = std::min(at + 2, window.size() - 1);
  std::string text;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) text += ' ';
    text += util::trim(window[i].text);
  }
  // The range is widened to take in the hit itself, which may begin before or end after the rows
  // chosen.
  hit["context"] = {{"startMs", std::min(window[first].start_ms, s)},
                    {"endMs", std::max(window[last].end_ms, e)},
                    {"text", truncate_chars(text, kContextChars)}};
}

// Prepares the query once for all hits. If that fails the hits stay without a context, and the
// search still answers.
void attach_contexts(db::Connection& conn, json& hits) {
  std::optional<db::Statement> rows;
  try {
    rows.emplace(conn.prepare(kContextSql));
  } catch (const std::exception&) {
    return;
  }
  for (auto& hit : hits) attach_context(*rows, hit);
}

void attach_speaker_labels(db::Connection& conn, json& hits) {
  std::optional<db::Statement> label;
  try {
    label.emplace(conn.prepare(kSpeakerSql));
  } catch (const std::exception&) {
    return;
  }
  for (auto& hit : hits) {
    if (!hit.is_object() || !hit.contains("segmentId") || !hit["segmentId"].is_string()) continue;
    // The guard sits inside the loop, so a failure costs one hit its label and the next one starts
    // again with a reset.
    try {
      label->reset();
      label->bind(1, hit["segmentId"].get<std::string>());
      if (!label->step() || label->is_null(0)) continue;
      auto text = label->column_text(0);
      if (!util::trim(text).empty()) hit["speakerLabel"] = std::move(text);
    } catch (const std::exception&) {
      // The hit keeps no label.
    }
  }
}

// Gives (model id, engine) for the first embedder available, in the order unified, ONNX, hash. It
// describes the present setup and does not look at the hits, whose own "embedModel" may differ.
std::pair<std::string, std::string> embedder_names(const std::string& data_dir) {
  if (vector::unified_embed_available(data_dir)) {
    auto model = providers::llama_server::embed_model(data_dir);
    return {model ? model->id : std::string(vector::kHashModelId), "llama-server"};
  }
  if (vector::onnx_embed_available(data_dir)) return {std::string(vector::kOnnxModelId), "onnxruntime"};
  return {std::string(vector::kHashModelId), "hash-ngram"};
}

}  // namespace

// Only the first two lists are fused, and one that is absent or not an array adds nothing. The
// scores serve the ordering alone and are not written to the hits.
json fuse_rrf_weighted(const json& lists, const FusionWeight& weight) {
  Fusion fusion;
  for (std::size_t list = 0; list < 2; ++list) {
    if (!lists.is_array() || list >= lists.size() || !lists[list].is_array()) continue;
    const json& hits = lists[list];
    std::unordered_set<std::string> in_this_list;
    for (std::size_t r = 0; r < hits.size(); ++r) {
      const Hit& hit = hits[r];
      std::string key = hit_key(hit);
      // Only the best rank of a key counts within one list, whereas `fuse_hybrid` adds up every
      // occurrence. A skipped duplicate still takes up its rank, so later hits do not move up.
      if (!in_this_list.insert(key).second) continue;
      bool created = false;
      Entry& e = fusion.entry(hit, std::move(key), created);
      e.score += weight(list, hit) / (static_cast<double>(r) + kRrfOffset);
      merge_match_flags(e.hit, hit);
    }
  }
  auto& entries = fusion.entries();
  // Ties stay in the order first met, which puts hits of the first list ahead of those found only
  // in the second.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
  json out = json::array();
  for (auto& e : entries) out.push_back(std::move(e.hit));
  return out;
}

json search_hybrid(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit) {
  const std::int64_t n = std::clamp<std::int64_t>(limit, 1, kMaxHybridLimit);
  const auto scope = agent_access::current_filter();
  // The scope filter runs after the searches, so four times as many hits are requested to have
  // enough left: a limit of 10 asks for 40.
  const std::int64_t k = scope ? 4 * n : n;

  // Not guarded, unlike the vector search below: a failure of the lexical search fails the whole
  // call.
  json lexical = reply_items(search_query(conn, query, k));
  json vectors = json::array();
  try {
    vectors = vector::search_vector(conn, data_dir, query, k);
  } catch (const std::exception&) {
    // Semantic search is a bonus: without it the lexical hits still answer.
  }
  if (!hash_vectors_allowed()) drop_hash_ngram_hits(vectors);
  // Filtering before the fusion means that ranks count allowed hits only, and that no context is
  // read or reranked for an asset outside the scope.
  if (scope) {
    keep_allowed_assets(lexical, scope->allowed());
    keep_allowed_assets(vectors, scope->allowed());
  }

  auto entries = fuse_hybrid(lexical, vectors);
  std::sort(entries.begin(), entries.end(), hybrid_before);
  // Candidates for reranking: twice the limit, held within 20..40, but at least the limit itself.
  // A limit of 5 gives 20, 15 gives 30, 30 gives 40 and 80 gives 80.
  const std::int64_t p = std::max(n, std::min<std::int64_t>(40, std::max<std::int64_t>(20, 2 * n)));
  if (entries.size() > static_cast<std::size_t>(p)) entries.resize(static_cast<std::size_t>(p));
  json hits = json::array();
  for (auto& e : entries) hits.push_back(std::move(e.hit));

  // Contexts go on before the reranker is called, for every candidate; speaker labels wait until
  // the list has been cut, so their lookups run only for hits that are returned.
  attach_contexts(conn, hits);
  auto reranked = rerank::rerank_in_place(data_dir, query, std::move(hits), static_cast<std::size_t>(p));
  hits = std::move(reranked.hits);
  // The reranker is handed up to `p` hits, so the caller's limit is applied only now, after a
  // lower candidate has had the chance to rise.
  if (hits.is_array() && hits.size() > static_cast<std::size_t>(n)) hits.erase(hits.begin() + n, hits.end());
  attach_speaker_labels(conn, hits);

  auto [embed_model, embed_engine] = embedder_names(data_dir);
  return json{{"query", query},
              {"mode", "hybrid"},
              {"embedModel", std::move(embed_model)},
              {"embedEngine", std::move(embed_engine)},
              {"reranked", reranked.reranked},
              {"rerankModel", reranked.model_id ? json(*reranked.model_id) : json(nullptr)},
              {"items", std::move(hits)}};
}

bool is_unified_text_hit(const Hit& hit) {
  return text_or_empty(hit, "source") != "visual" && text_or_empty(hit, "embedModel") == "qwen3-vl-emb-2b-v1";
}

// For one or two query terms the bar also rises with the best vector score: with unified hits and
// a top of 8.0 it is max(3.6, 4.8) = 4.8. From three terms on, the base of 3.6 or 3.0 stands
// alone. One unified hit is enough to choose the higher base for the whole list.
double weak_threshold(const json& hits, std::string_view query) {
  bool unified = false;
  double top_z = 0.0;
  bool any_z = false;
  if (hits.is_array()) {
    for (const auto& hit : hits) {
      unified = unified || is_unified_text_hit(hit);
      if (auto z = number_of(hit, "vectorZ")) {
        // The first score is taken as it is, so a list with only negative scores still has its
        // true maximum.
        top_z = any_z ? std::max(top_z, *z) : *z;
        any_z = true;
      }
    }
  }
  const double base = unified ? 3.6 : 3.0;
  if (query_terms(query).size() >= 3) return base;
  return std::max(base, 0.6 * (any_z ? top_z : 0.0));
}

// The order of the tests matters. A full lexical match is not weak whatever its vector score. A
// partial match needs a vector score of at least 4.0 (unified) or 3.0, and without one it is weak;
// `threshold` plays no part there. Any other hit is weak only when it has a score below
// `threshold`, so one with neither flags nor a score is not weak.
bool is_weak_hit(const Hit& hit, double threshold) {
  if (flag(hit, "lexical")) return false;
  const auto z = number_of(hit, "vectorZ");
  if (flag(hit, "partialMatch")) return !z || *z < (is_unified_text_hit(hit) ? 4.0 : 3.0);
  return z && *z < threshold;
}

}  // namespace orvix::search
