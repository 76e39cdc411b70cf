/*
 * Connects the search calls to the functions that do the work. A handler takes the query text and
 * a count from the call, falls back to a default count, and returns the search's JSON unchanged,
 * so ranking and limits on the count are left to the search functions.
 */
#include "search.hpp"

#include "error.hpp"
#include "people.hpp"

namespace orvix::search {

using json = nlohmann::json;

namespace {
constexpr std::int64_t kDefaultLimit = 30;
}

json handle_hybrid(rpc::Call& call) {
  auto query = call.required_text("query");
  return search_hybrid(call.conn, call.data_dir, query, call.integer("limit", kDefaultLimit));
}

json handle_smart(rpc::Call& call) {
  auto query = call.required_text("query");
  return search_smart(call.conn, call.data_dir, query, call.integer("limit", kDefaultLimit));
}

json handle_visual(rpc::Call& call) {
  auto query = call.required_text("query");
  return search_visual(call.conn, call.data_dir, query, call.integer("limit", kDefaultLimit));
}

json handle_overview(rpc::Call& call) {
  auto query = call.required_text("query");
  // Takes its count through non_negative instead of integer, with a default separate from the one
  // the other handlers share.
  return search_overview(call.conn, call.data_dir, query, call.non_negative("topN", kDefaultOverviewTopN));
}

json handle_query(rpc::Call& call) {
  auto mode = call.text("mode");
  // The people mode reads its params exactly as "search.people" does.
  if (mode == "people") return people::handle_search_people(call);
  // Read only after the people branch, so that a people call is not held to this handler's need
  // for a query.
  auto query = call.required_text("query");
  auto limit = call.integer("limit", kDefaultLimit);
  if (mode == "hybrid" || mode == "vector") return search_hybrid(call.conn, call.data_dir, query, limit);
  return search_query(call.conn, query, limit);
}

}  // namespace orvix::search
