// Smart search: the query's intent chooses a route (people and hybrid
// search, visual and hybrid search, or hybrid search alone), whose lists are
// merged, de-duplicated, scoped, cut and marked where their vector evidence
// is weak.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "search/filters.hpp"

namespace orvix::search {

// (hits whose "source" is exactly "visual", the others), copies in order.
HitSplit split_visual(const nlohmann::json& hits);

// {"intent", "items", "terms"} and "visualUnavailable" when a scenery route
// met it. A negative limit counts as 0. Fails with the first error of the
// intent, people, visual or hybrid search.
nlohmann::json search_smart(db::Connection& conn, const std::string& data_dir, std::string_view query,
                            std::int64_t limit);

}  // namespace orvix::search
