/*
 * Runs the smart search, narrows its items to a file the query names, picks a few that lie apart
 * in time and turns them into numbered citations. search_overview drives these steps in order,
 * each working on the previous one's result. Without chosen hits or an available model it replies
 * with the citations alone; otherwise the citations and their excerpt lines go on to
 * overview_model_reply. The window length is read once and used both for spacing the hits and for
 * collecting excerpts.
 */
#include "search/overview.hpp"

#include <algorithm>
#include <limits>

#include "db/segments.hpp"
#include "llm_gguf.hpp"
#include "search/overview_answer.hpp"
#include "search/overview_words.hpp"
#include "search/settings.hpp"
#include "search/smart.hpp"
#include "search/words.hpp"
#include "util/number.hpp"

namespace orvix::search {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMinSnippetAlnum = 4;

// The stretch of one asset that a chosen hit takes up, padding included.
struct Window {
  std::string asset_id;
  std::int64_t start_ms;
  std::int64_t end_ms;

  // Both comparisons are strict, so windows that merely touch do not overlap: one ending at 70000
  // and one starting at 70000 can both be chosen.
  bool overlaps(const Window& other) const {
    return asset_id == other.asset_id && start_ms < other.end_ms && other.start_ms < end_ms;
  }
};

Window hit_window(const Hit& hit, std::int64_t window_ms) {
  const std::string* asset_id = text_field(hit, "assetId");
  auto start = integer_field(hit, "startMs").value_or(0);
  // An end that is missing or lies before the start is raised to the start, so the window never
  // runs backwards.
  auto end = std::max(integer_field(hit, "endMs").value_or(0), start);
  // Saturating arithmetic matters because the padding can be as large as the int64 maximum. Hits
  // without an asset id share the empty id and are compared with each other.
  return {asset_id ? *asset_id : std::string(), util::saturating_sub(start, window_ms), util::saturating_add(end, window_ms)};
}

// Gives absent fields an explicit null, so that each citation carries the same keys.
json field_or_null(const Hit& hit, const char* key) {
  auto it = hit.find(key);
  return it == hit.end() ? json(nullptr) : *it;
}

json citation_of(db::Connection& conn, const Hit& hit, std::size_t n) {
  json citation = {{"n", n}};
  for (const char* key :
       {"assetId", "fileName", "startMs", "endMs", "snippet", "context", "speakerLabel", "segmentId"}) {
    citation[key] = field_or_null(hit, key);
  }
  const std::string* segment_id = text_field(hit, "segmentId");
  // A hit without a segment id skips the database lookup and gets a null anchor.
  auto anchor = segment_id ? db::segment_anchor(conn, *segment_id) : std::nullopt;
  citation["anchor"] = anchor ? json(*anchor) : json(nullptr);
  return citation;
}

std::vector<Hit> smart_items(const json& smart) {
  auto it = smart.find("items");
  if (it == smart.end() || !it->is_array()) return {};
  return std::vector<Hit>(it->begin(), it->end());
}

// Used both when no hit was chosen and when the model is unavailable; "ggufReady" tells the caller
// whether the model was there.
json reply_without_answer(std::string_view query, const json& smart, json citations, bool model_ready) {
  auto intent = smart.find("intent");
  return {{"query", query},
          {"content", nullptr},
          {"citations", std::move(citations)},
          {"intent", intent == smart.end() ? json(nullptr) : *intent},
          {"gguf", false},
          {"ggufReady", model_ready}};
}

}  // namespace

std::int64_t overview_window_ms() {
  auto seconds = env_i64("ORVIX_OVERVIEW_WINDOW_S");
  if (!seconds) return kDefaultOverviewWindowMs;
  std::int64_t ms = 0;
  // A setting too large to multiply becomes the largest window instead of wrapping round; one too
  // far below zero ends up as 0, like other negative settings.
  if (__builtin_mul_overflow(*seconds, std::int64_t{1000}, &ms)) {
    ms = *seconds > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  return std::max<std::int64_t>(ms, 0);
}

std::uint64_t overview_hit_budget(std::uint64_t top_n) {
  auto setting = env_i64("ORVIX_OVERVIEW_HITS");
  // Read as unsigned, a negative setting is above the largest budget.
  std::uint64_t hits = setting ? static_cast<std::uint64_t>(*setting) : std::max(top_n, kMinOverviewHits);
  return std::clamp<std::uint64_t>(hits, 1, kMaxOverviewHits);
}

std::vector<Hit> focus_on_named_file(const std::vector<Hit>& items, const std::vector<std::string>& terms) {
  std::vector<std::string> names;
  for (const auto& item : items) {
    const std::string* name = text_field(item, "fileName");
    if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  }
  // Scoring gets the full item list as well as the name, so the array is built once outside the
  // loop.
  json all_items(items);
  std::vector<std::string> best;
  std::size_t best_score = 0;
  for (const auto& name : names) {
    auto score = file_name_match_score(name, terms, all_items);
    // A higher score discards the names gathered so far, while an equal one joins them: scores 2,
    // 3, 3 keep the last two names.
    if (score > best_score) {
      best_score = score;
      best.clear();
    }
    if (score == best_score) best.push_back(name);
  }
  if (best_score <= 1) return items;
  std::vector<Hit> focused;
  for (const auto& item : items) {
    const std::string* name = text_field(item, "fileName");
    // Once a file is in focus, items without a file name are dropped too.
    if (name && std::find(best.begin(), best.end(), *name) != best.end()) focused.push_back(item);
  }
  return focused;
}

std::vector<Hit> choose_overview_hits(const std::vector<Hit>& items, std::uint64_t budget, std::int64_t window_ms) {
  std::vector<Hit> chosen;
  std::vector<Window> windows;
  for (const auto& item : items) {
    if (chosen.size() >= budget) break;
    const std::string* snippet = text_field(item, "snippet");
    // Skipped items use up neither the budget nor a window, so later items can still fill the
    // list.
    if (!snippet || alnum_count(*snippet) < kMinSnippetAlnum) continue;
    auto window = hit_window(item, window_ms);
    // The first item in a stretch wins, which keeps the better-ranked one. With a 60000 ms window,
    // a hit from 100000 to 105000 takes 40000 to 165000, so a hit at 170000, whose window starts
    // at 110000, is skipped.
    if (std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return w.overlaps(window); })) continue;
    windows.push_back(std::move(window));
    chosen.push_back(item);
  }
  return chosen;
}

json overview_citations(db::Connection& conn, const std::vector<Hit>& chosen) {
  json citations = json::array();
  // Numbers start at 1 and follow the chosen order.
  for (std::size_t i = 0; i < chosen.size(); ++i) citations.push_back(citation_of(conn, chosen[i], i + 1));
  return citations;
}

json search_overview(db::Connection& conn, const std::string& data_dir, std::string_view query, std::uint64_t top_n) {
  json smart = search_smart(conn, data_dir, query, kOverviewSearchLimit);
  auto window_ms = overview_window_ms();
  auto budget = overview_hit_budget(top_n);
  auto items = focus_on_named_file(smart_items(smart), overview_terms(query));
  auto chosen = choose_overview_hits(items, budget, window_ms);
  auto citations = overview_citations(conn, chosen);
  bool model_ready = llm_gguf::llm_available(data_dir);
  if (chosen.empty() || !model_ready) return reply_without_answer(query, smart, std::move(citations), model_ready);
  // The excerpts must be built before the call below, which moves the citations away.
  auto excerpts = excerpt_lines(conn, citations, window_ms);
  return overview_model_reply(conn, data_dir, query, smart, std::move(citations), chosen, std::move(excerpts));
}

}  // namespace orvix::search
