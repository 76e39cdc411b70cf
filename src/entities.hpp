// Named entities of assets, found by the language model in their speech,
// screen text and scene descriptions, and the query suggestions drawn from
// the library's entities and topic labels.
#pragma once

#include "rpc/call.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::entities {

// The text's Unicode letters and digits, lower-cased; everything else dropped.
std::string name_key(std::string_view text);

using EntityPair = std::pair<std::string, std::string>;  // (kind, name)

// The names of a model reply ({"people", "organizations", "places",
// "products"}, read from its first "{" to its last "}") that really occur in
// `source_text`: at most six strings looked at per list; a name is kept when
// its key has two characters or more and lies inside the source's key, when it
// is not plain lower-case Latin (a capital, an ASCII digit, kana or CJK, or no
// ASCII letter at all), and when no earlier name of the reply has its key.
std::vector<EntityPair> parse_entities(std::string_view reply, std::string_view source_text);

// Asks the language model for the entities of the asset's speech and screen
// text (and then of its scene descriptions) and replaces the stored ones once
// the model answered; returns how many it stored. Without speech text the
// stored entities are deleted, without a model they stay; the count is 0
// either way. Throws a failed speech call or write.
std::uint64_t refresh_entities(db::Connection& conn, const std::string& data_dir, std::string_view asset_id);

// The asset's stored entities [{"kind", "name", "source"}] in row order;
// empty when the read fails.
nlohmann::json list_entities(db::Connection& conn, std::string_view asset_id);

// {"items": [{"query", "source": "entity"|"topic", "files"}]}: the entity
// names and topic labels found in the most assets, at most `limit` (1..50),
// each lower-cased text once. Throws a statement that cannot be prepared.
nlohmann::json suggest_queries(db::Connection& conn, std::int64_t limit);

// "library.refreshEntities"
nlohmann::json handle_refresh_entities(rpc::Call& call);
// "library.listEntities"
nlohmann::json handle_list_entities(rpc::Call& call);
// "library.suggestQueries"
nlohmann::json handle_suggest_queries(rpc::Call& call);

}  // namespace orvix::entities
