// Where people are seen: person media with clips, people of a set of assets,
// shot ranges and the people search.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "folders.hpp"
#include "people.hpp"
#include "util.hpp"

namespace orvix::people {
namespace {

using json = nlohmann::json;

// Added on both sides of an appearance time, so 5000 gives a clip of 4000..6000.
constexpr std::int64_t kClipPaddingMs = 1000;
constexpr std::int64_t kClipJoinMs = 4000;
constexpr std::int64_t kLastShotTailMs = 1000;
constexpr std::int64_t kSightingWithoutShotMs = 2000;
constexpr std::int64_t kSightingJoinMs = 500;
constexpr std::int64_t kMaxSearchLimit = 100;
constexpr std::uint64_t kDefaultSearchLimit = 30;

// Times come from clients and stored rows: sums stop at the 64-bit limits.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // The builtin reports overflow by returning true. A sum can only overflow when both operands
  // have the same sign, so the sign of `b` alone tells which limit was passed.
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  // A difference overflows only when the operands have opposite signs, so taking away a negative
  // `b` can only pass the upper limit.
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Integer division drops the fraction: 1000 and 2001 give 1500, and -3 and 0 give -1.
std::int64_t midpoint_toward_zero(std::int64_t a, std::int64_t b) { return saturating_add(a, b) / 2; }

struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Sorted times into clip windows: a time within kClipJoinMs of the open
// window's end (measured from its own padded end) extends that window.
std::vector<Window> clip_windows(std::vector<std::int64_t> times) {
  // Each time is compared with the last window only, which is enough just because the times
  // ascend.
  std::sort(times.begin(), times.end());
  std::vector<Window> windows;
  for (auto t : times) {
    auto end = saturating_add(t, kClipPaddingMs);
    // Both ends carry the same padding, so this compares the times themselves. Times 500, 4000 and
    // 9000 have the ends 1500, 5000 and 10000: the second is 3500 away and joins, the third is
    // 5000 away and opens a window, giving 0..5000 and 8000..10000.
    if (!windows.empty() && saturating_sub(end, windows.back().end) <= kClipJoinMs) {
      windows.back().end = end;
    } else {
      // A time less than the padding from the beginning would start below zero, so it is held at
      // 0.
      windows.push_back({std::max<std::int64_t>(saturating_sub(t, kClipPaddingMs), 0), end});
    }
  }
  return windows;
}

// The map is ordered by asset id, which also fixes the order of the assets and clips in
// person_media's answer.
std::map<std::string, std::vector<std::int64_t>> appearance_times_by_asset(db::Connection& conn,
                                                                           std::string_view person_id) {
  auto stmt =
      conn.prepare("SELECT asset_id, time_ms FROM person_appearances WHERE person_id = ?1 ORDER BY asset_id, time_ms");
  stmt.bind(1, person_id);
  std::map<std::string, std::vector<std::int64_t>> times;
  while (stmt.step()) {
    try {
      // Both columns are read before the map is touched, so a row that fails to read leaves no
      // asset with an empty list behind.
      auto asset_id = db::text_column(stmt, 0);
      auto time_ms = db::int_column(stmt, 1);
      times[std::move(asset_id)].push_back(time_ms);
    } catch (const Error&) {
    }
  }
  return times;
}

std::string speech_text(db::Statement& stmt, std::string_view asset_id, const Window& window) {
  // One prepared statement serves all windows of all assets, so it must be reset before the new
  // values are bound.
  stmt.reset();
  stmt.bind(1, asset_id).bind(2, window.start).bind(3, window.end);
  std::string text;
  // A flag rather than a test for empty text: an empty first line still gets its separator, so ""
  // and "hi" give " hi".
  bool first = true;
  while (stmt.step()) {
    std::optional<std::string> line;
    try {
      line = db::optional_text_column(stmt, 0);
    } catch (const Error&) {
      continue;
    }
    if (!line) continue;
    if (!first) text += ' ';
    text += *line;
    first = false;
  }
  return text;
}

// The range holding `t`, or t .. t + kSightingWithoutShotMs when none does.
ShotRange sighting_at(const std::vector<ShotRange>& ranges, std::int64_t t) {
  for (const auto& range : ranges) {
    // The end is exclusive, so a time on the border of two shots belongs to the later one.
    if (range.start_ms <= t && t < range.end_ms) return range;
  }
  // The index -1 marks a sighting outside every known shot.
  return {-1, t, saturating_add(t, kSightingWithoutShotMs)};
}

// One appearance joined with its person; `file_name` stays empty when the asset has no row or no
// name.
struct PersonRow {
  std::string person_id;
  std::string display_name;
  std::string asset_id;
  std::optional<std::string> file_name;
  std::int64_t time_ms = 0;
};

// The name is lowered here, so ?1 must arrive in lower case. The sort by name, asset and time puts
// sightings that can be merged next to each other, which search_people depends on.
constexpr std::string_view kSearchPeopleSql =
    "SELECT p.id, p.display_name, a.asset_id, assets.file_name, a.time_ms\n"
    "         FROM people p\n"
    "         JOIN person_appearances a ON a.person_id = p.id\n"
    "         LEFT JOIN assets ON assets.id = a.asset_id\n"
    "         WHERE lower(p.display_name) LIKE '%' || ?1 || '%'\n"
    "         ORDER BY p.display_name COLLATE NOCASE, a.asset_id, a.time_ms";

std::vector<PersonRow> people_named_like(db::Connection& conn, const std::string& needle) {
  auto stmt = conn.prepare(kSearchPeopleSql);
  stmt.bind(1, needle);
  std::vector<PersonRow> rows;
  while (stmt.step()) {
    try {
      rows.push_back({db::text_column(stmt, 0), db::text_column(stmt, 1), db::text_column(stmt, 2),
                      db::optional_text_column(stmt, 3), db::int_column(stmt, 4)});
    } catch (const Error&) {
    }
  }
  return rows;
}

// `sighting` is the merged range and `sightings` the number of rows behind it. Clients get an
// empty file name instead of null.
json person_hit(const PersonRow& row, const ShotRange& sighting, std::int64_t sightings) {
  return {{"kind", "person"},
          {"personId", row.person_id},
          {"assetId", row.asset_id},
          {"segmentId", nullptr},
          {"startMs", sighting.start_ms},
          {"endMs", sighting.end_ms},
          {"sightings", sightings},
          {"snippet", "Person · " + row.display_name},
          {"fileName", row.file_name.value_or("")},
          {"contentType", "People"}};
}

}  // namespace

json person_media(db::Connection& conn, const std::string& data_dir, std::string_view person_id) {
  auto times_by_asset = appearance_times_by_asset(conn, person_id);
  // Strict comparisons keep only real overlap: for a window 4000..6000, a segment 3000..4000 is
  // left out and one of 3000..4001 is taken.
  auto speech = conn.prepare(
      "SELECT text FROM segments WHERE asset_id = ?1 AND kind IN ('utterance','speech') AND start_ms < ?3 AND "
      "end_ms > ?2 ORDER BY start_ms");
  json assets = json::array();
  json clips = json::array();
  for (auto& [asset_id, times] : times_by_asset) {
    auto asset = db::get_asset(conn, asset_id);
    // Appearances can name an asset that is not found; those give neither an asset item nor clips.
    if (!asset) continue;
    assets.push_back(folders::asset_list_item(conn, data_dir, *asset));
    // A still picture is listed as an asset but has no time span to cut clips from.
    if (asset->kind == "image") continue;
    for (const auto& window : clip_windows(std::move(times))) {
      clips.push_back({{"assetId", asset_id},
                       {"fileName", asset->file_name},
                       {"startMs", window.start},
                       {"endMs", window.end},
                       {"text", speech_text(speech, asset_id, window)}});
    }
  }
  return {{"personId", person_id}, {"assets", std::move(assets)}, {"clips", std::move(clips)}};
}

json people_in_assets(db::Connection& conn, const std::vector<std::string>& asset_ids) {
  // People with "face" in their source count under any name. Others count only once their name no
  // longer begins with "Speaker " or "Person ", which keeps unnamed speakers out.
  auto stmt = conn.prepare(
      "SELECT DISTINCT a.person_id, p.display_name, a.asset_id FROM person_appearances a JOIN people p ON p.id = "
      "a.person_id\n"
      "WHERE a.asset_id = ?1\n"
      "AND (p.source LIKE '%face%' OR (p.display_name NOT LIKE 'Speaker %' AND p.display_name NOT LIKE 'Person %'))");
  struct Seen {
    std::string display_name;
    std::vector<std::string> asset_ids;
  };
  std::map<std::string, Seen> people;
  for (const auto& requested : asset_ids) {
    stmt.reset();
    stmt.bind(1, requested);
    while (stmt.step()) {
      try {
        auto person_id = db::text_column(stmt, 0);
        auto display_name = db::text_column(stmt, 1);
        auto asset_id = db::text_column(stmt, 2);
        // An existing entry stays as it is, so the first row read for a person sets the display
        // name and later ones only add assets.
        auto [entry, created] = people.try_emplace(std::move(person_id), Seen{std::move(display_name), {}});
        auto& seen_in = entry->second.asset_ids;
        // DISTINCT works within one query, so an asset id requested twice would otherwise be
        // listed twice.
        if (std::find(seen_in.begin(), seen_in.end(), asset_id) == seen_in.end()) seen_in.push_back(asset_id);
      } catch (const Error&) {
      }
    }
  }
  std::vector<std::pair<std::string, Seen>> ordered(people.begin(), people.end());
  // People seen in the most assets come first. The copy from the map is ordered by person id, and
  // the stable sort keeps that order on equal counts.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second.asset_ids.size() > b.second.asset_ids.size(); });
  json items = json::array();
  for (auto& [person_id, seen] : ordered) {
    items.push_back({{"personId", person_id}, {"displayName", seen.display_name}, {"assetIds", seen.asset_ids}});
  }
  return items;
}

std::vector<ShotRange> shot_ranges(db::Connection& conn, std::string_view asset_id) {
  // A run of neighbouring keyframes with the same shot index. An index that comes back after
  // another shot starts a new group, so one shot can yield several ranges.
  struct Group {
    std::int64_t shot;
    std::int64_t first_ms;
    std::int64_t last_ms;
  };
  std::vector<Group> groups;
  try {
    auto stmt = conn.prepare("SELECT shot_index, time_ms FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms");
    stmt.bind(1, asset_id);
    while (stmt.step()) {
      std::int64_t shot = 0;
      std::int64_t time_ms = 0;
      try {
        shot = db::int_column(stmt, 0);
        time_ms = db::int_column(stmt, 1);
      } catch (const Error&) {
        continue;
      }
      if (!groups.empty() && groups.back().shot == shot) {
        groups.back().last_ms = time_ms;
      } else {
        groups.push_back({shot, time_ms, time_ms});
      }
    }
  } catch (const Error&) {
    // A query that fails midway drops the groups read so far; the caller then gets no ranges
    // instead of wrong borders.
    groups.clear();
  }
  std::int64_t duration_ms = 0;
  try {
    duration_ms = conn.query_int64("SELECT COALESCE(duration_ms, 0) FROM assets WHERE id = ?1", asset_id);
  } catch (const Error&) {
    duration_ms = 0;
  }

  std::vector<ShotRange> ranges;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    // Neighbouring shots meet halfway between their nearest keyframes, and both sides compute the
    // same midpoint, so no gap remains. With keyframes 1000 and 3000 in one shot, 5000 and 7000 in
    // the next and a duration of 6500, the ranges are 0..4000 and 4000..8000, as the last one runs
    // at least kLastShotTailMs past its final keyframe.
    auto start = k == 0 ? 0 : midpoint_toward_zero(groups[k - 1].last_ms, groups[k].first_ms);
    auto end = k + 1 < groups.size() ? midpoint_toward_zero(groups[k].last_ms, groups[k + 1].first_ms)
                                     : std::max(duration_ms, saturating_add(groups[k].last_ms, kLastShotTailMs));
    ranges.push_back({groups[k].shot, start, end});
  }
  return ranges;
}

json search_people(db::Connection& conn, std::string_view query, std::int64_t limit) {
  if (people_demo_enabled()) {
    // The demo sync is a side step: its failure must not stop the search.
    try {
      sync_speaker_people(conn, std::nullopt, "speaker-demo");
    } catch (...) {
    }
  }
  json reply = {{"query", query}, {"items", json::array()}};
  // Folded as the database folds display names (ASCII letters only), so a
  // name typed exactly is found whatever other letters it holds.
  auto needle = util::to_lower_ascii(util::trim(query));
  if (needle.empty()) return reply;
  // Out-of-range limits are pulled in, not refused: -5 becomes 1 and 500 becomes 100.
  auto max_hits = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, kMaxSearchLimit));

  auto rows = people_named_like(conn, needle);
  // Shot ranges are loaded once per asset and search. References into an unordered_map survive
  // later inserts, so `shots` below stays valid.
  std::unordered_map<std::string, std::vector<ShotRange>> shots_by_asset;
  auto shots_of = [&](const std::string& asset_id) -> const std::vector<ShotRange>& {
    auto found = shots_by_asset.find(asset_id);
    if (found == shots_by_asset.end()) found = shots_by_asset.emplace(asset_id, shot_ranges(conn, asset_id)).first;
    return found->second;
  };

  auto& items = reply["items"];
  std::size_t next = 0;
  // The limit counts merged hits, not rows.
  while (next < rows.size() && items.size() < max_hits) {
    const auto& row = rows[next];
    const auto& shots = shots_of(row.asset_id);
    auto sighting = sighting_at(shots, row.time_ms);
    std::size_t merged = 1;
    // Takes in following rows while person and asset stay the same and the gap is small. With
    // shots 0..4000 and 4000..8000, times 1000, 3000 and 5000 become one hit 0..8000 with 3
    // sightings.
    for (; next + merged < rows.size(); ++merged) {
      const auto& following = rows[next + merged];
      if (following.person_id != row.person_id || following.asset_id != row.asset_id) break;
      auto range = sighting_at(shots, following.time_ms);
      if (saturating_sub(range.start_ms, sighting.end_ms) > kSightingJoinMs) break;
      // A later row may fall in the same shot or a shorter range, so the end must never move back.
      sighting.end_ms = std::max(sighting.end_ms, range.end_ms);
    }
    items.push_back(person_hit(row, sighting, static_cast<std::int64_t>(merged)));
    // `merged` starts at 1, so the loop always advances and no row is counted in two hits.
    next += merged;
  }
  return reply;
}

json handle_person_media(rpc::Call& call) {
  return person_media(call.conn, call.data_dir, call.required_text("personId"));
}

json handle_people_in_assets(rpc::Call& call) { return {{"items", people_in_assets(call.conn, call.texts("assetIds"))}}; }

json handle_search_people(rpc::Call& call) {
  auto query = call.required_text("query");
  // Capped while still unsigned, so the cast below cannot turn a huge value negative. A limit of 0
  // passes here and is raised to 1 by search_people.
  auto limit = std::min<std::uint64_t>(call.non_negative("limit", kDefaultSearchLimit), kMaxSearchLimit);
  return search_people(call.conn, query, static_cast<std::int64_t>(limit));
}

}  // namespace orvix::people
