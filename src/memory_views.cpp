// Read-only views of the memory: filtered event listings, the summary
// statistics and a small graph for drawing.
#include <algorithm>

#include "db/columns.hpp"
#include "db/sqlite.hpp"
#include "memory.hpp"

namespace orvix::memory {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::int64_t kDefaultListLimit = 50;
constexpr std::int64_t kMaxListLimit = 200;
constexpr std::int64_t kDefaultGraphLimit = 40;
constexpr std::int64_t kMinGraphLimit = 8;
constexpr std::int64_t kMaxGraphLimit = 80;

// The numbers are positions in the select list of list_events, so a change to that list must be
// made here too. Speaker, person and segment ids go through the null-aware helper, so a missing
// one becomes JSON null.
json event_record(const db::Statement& row) {
  ordered record;
  record["id"] = row.column_text(0);
  record["assetId"] = row.column_text(1);
  record["startMs"] = row.column_int64(2);
  record["endMs"] = row.column_int64(3);
  record["kind"] = row.column_text(4);
  record["title"] = row.column_text(5);
  record["body"] = row.column_text(6);
  record["speakerId"] = db::json_text_or_null(row, 7);
  record["personId"] = db::json_text_or_null(row, 8);
  record["segmentId"] = db::json_text_or_null(row, 9);
  record["fileName"] = row.column_text(10);
  return rpc::in_record_order(record);
}

// The count of one statement, 0 when it fails.
std::int64_t count_or_zero(db::Connection& conn, std::string_view sql) {
  try {
    // Only Error is caught: a failed count becomes 0 and the other statistics survive, while any
    // other exception still reaches the caller.
    return conn.query_int64(sql);
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace

// Filters are exact matches joined by AND, with the highest start time first. The inner join
// leaves out an event whose asset row is gone. The limit is bound as given; its range is enforced
// in handle_list_events.
json list_events(db::Connection& conn, const std::optional<std::string>& asset_id,
                 const std::optional<std::string>& person_id, const std::optional<std::string>& kind,
                 std::int64_t limit) {
  // The filters present, in the order asset, person, kind, each bound as the
  // next numbered parameter; the limit comes last.
  std::string sql =
      "SELECT e.id, e.asset_id, e.start_ms, e.end_ms, e.kind, e.title, e.body, e.speaker_id, e.person_id, "
      "e.segment_id, a.file_name FROM memory_events e JOIN assets a ON a.id = e.asset_id";
  std::vector<std::string> values;
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"e.asset_id", &asset_id}, {"e.person_id", &person_id}, {"e.kind", &kind}};
  for (const auto& [column, value] : filters) {
    // An absent filter is skipped, but one that is present and empty still applies and matches
    // only empty values.
    if (!*value) continue;
    sql += values.empty() ? " WHERE " : " AND ";
    // The value is stored before its number is written, so numbering starts at 1. With a person
    // and a kind but no asset, the text becomes WHERE e.person_id = ?1 AND e.kind = ?2, and the
    // limit below becomes ?3.
    values.push_back(**value);
    sql += std::string(column) + " = ?" + std::to_string(values.size());
  }
  sql += " ORDER BY e.start_ms DESC LIMIT ?" + std::to_string(values.size() + 1);

  auto select = conn.prepare(sql);
  int index = 0;
  for (const auto& value : values) select.bind(++index, value);
  select.bind(++index, limit);
  json items = json::array();
  while (select.step()) items.push_back(event_record(select));
  // Taken before the move: the braces below are evaluated left to right, so a size read there
  // would come from the emptied array.
  const auto count = items.size();
  return json{{"items", std::move(items)}, {"count", count}};
}

// The totals come from the stored summary row, while indexed assets and growth are counted afresh
// on each call, so the two groups need not agree.
json stats(db::Connection& conn) {
  std::int64_t events = 0, connections = 0, people = 0, version = 0;
  json last_rebuilt = nullptr;
  // Without the row, or when the query cannot be prepared, the zeros and the null set above stand
  // and the rest is still built.
  try {
    auto select = conn.prepare(
        "SELECT event_count, connection_count, people_count, version, last_rebuilt_at FROM memory_compound "
        "WHERE id = 1");
    if (select.step()) {
      events = select.column_int64(0);
      connections = select.column_int64(1);
      people = select.column_int64(2);
      version = select.column_int64(3);
      last_rebuilt = db::json_text_or_null(select, 4);
    }
  } catch (const Error&) {
  }
  const auto indexed = count_or_zero(conn, "SELECT COUNT(1) FROM assets WHERE status LIKE '%transcribed%'");
  // The windows nest: an event created two days ago counts in all three. For 7 the bound is
  // datetime('now', '-7 days'), which SQLite computes in UTC. The number is joined into the SQL,
  // not bound, so pass only fixed literals.
  const auto growth = [&](std::string_view days) {
    return count_or_zero(conn, "SELECT COUNT(1) FROM memory_events WHERE created_at >= datetime('now', '-" +
                                   std::string(days) + " days')");
  };
  ordered growth_record;
  growth_record["events7d"] = growth("7");
  growth_record["events30d"] = growth("30");
  growth_record["events90d"] = growth("90");
  growth_record["version"] = version;

  ordered record;
  record["eventCount"] = events;
  record["connectionCount"] = connections;
  record["peopleCount"] = people;
  record["indexedAssets"] = indexed;
  record["memoryVersion"] = version;
  record["lastRebuiltAt"] = last_rebuilt;
  record["growth"] = growth_record;
  record["engine"] = "memory-compound-v1";
  return rpc::in_record_order(record);
}

// The limit applies to each query separately, not to the whole graph. A limit of 40 gives up to 20
// people, 40 events and 40 stored connections, plus up to 40 person edges.
json graph_snapshot(db::Connection& conn, std::int64_t limit) {
  json people = json::array();
  {
    // ORDER BY 3 means the third result column, the number of appearances; equal numbers fall back
    // to the name without regard to ASCII case.
    auto select = conn.prepare(
        "SELECT id, display_name, (SELECT COUNT(1) FROM person_appearances a WHERE a.person_id = p.id) FROM people p "
        "ORDER BY 3 DESC, display_name COLLATE NOCASE LIMIT ?1");
    select.bind(1, limit / 2);
    while (select.step()) {
      people.push_back(json{{"id", select.column_text(0)},
                            {"label", select.column_text(1)},
                            {"kind", "person"},
                            {"weight", select.column_int64(2)}});
    }
  }
  json events = json::array();
  {
    auto select = conn.prepare("SELECT id, kind, title, person_id, asset_id FROM memory_events "
                               "ORDER BY created_at DESC LIMIT ?1");
    select.bind(1, limit);
    while (select.step()) {
      events.push_back(json{{"id", select.column_text(0)},
                            {"kind", select.column_text(1)},
                            {"label", select.column_text(2)},
                            {"personId", db::json_text_or_null(select, 3)},
                            {"assetId", select.column_text(4)},
                            {"nodeKind", "event"}});
    }
  }
  json edges = json::array();
  {
    auto select = conn.prepare(
        "SELECT from_event_id, to_event_id, relation, weight FROM memory_connections ORDER BY weight DESC LIMIT ?1");
    select.bind(1, limit);
    while (select.step()) {
      edges.push_back(json{{"from", select.column_text(0)},
                           {"to", select.column_text(1)},
                           {"relation", select.column_text(2)},
                           {"weight", select.column_double(3)}});
    }
  }
  // Links each loaded event to its person without another query. This has to run before events is
  // moved into the result, and it adds at most one edge per event on top of the limited
  // connections.
  for (const auto& event : events) {
    if (!event["personId"].is_string()) continue;
    edges.push_back(json{{"from", event["personId"]}, {"to", event["id"]}, {"relation", "person_event"}, {"weight", 1.0}});
  }
  return json{{"people", std::move(people)},
              {"events", std::move(events)},
              {"edges", std::move(edges)},
              {"engine", "memory-graph-v1"}};
}

json handle_list_events(rpc::Call& call) {
  // A request for 500 becomes 200, and 0 or -1 becomes 1. The lower bound matters because SQLite
  // reads a negative LIMIT as no limit at all.
  const auto limit = std::clamp<std::int64_t>(call.integer("limit", kDefaultListLimit), 1, kMaxListLimit);
  return list_events(call.conn, call.text("assetId"), call.text("personId"), call.text("kind"), limit);
}

json handle_stats(rpc::Call& call) { return stats(call.conn); }

json handle_graph_snapshot(rpc::Call& call) {
  // The floor of 8 still leaves room for four people after graph_snapshot halves the limit.
  const auto limit = std::clamp<std::int64_t>(call.integer("limit", kDefaultGraphLimit), kMinGraphLimit, kMaxGraphLimit);
  return graph_snapshot(call.conn, limit);
}

}  // namespace orvix::memory
