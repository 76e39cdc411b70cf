// Full-text, hybrid, smart, visual and catalog search.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rpc/call.hpp"
#include "search/catalogs.hpp"
#include "search/filters.hpp"
#include "search/hits.hpp"
#include "search/hybrid.hpp"
#include "search/lexical.hpp"
#include "search/overview.hpp"
#include "search/scene_checks.hpp"
#include "search/settings.hpp"
#include "search/smart.hpp"
#include "search/visual.hpp"
#include "search/words.hpp"

namespace orvix::search {

// "search.query": "mode" "people" searches people, "hybrid" and "vector" the
// fused search, any other mode the lexical search.
nlohmann::json handle_query(rpc::Call& call);  // "search.query"

nlohmann::json handle_hybrid(rpc::Call& call);  // "search.hybrid"
nlohmann::json handle_smart(rpc::Call& call);   // "search.smart"
nlohmann::json handle_visual(rpc::Call& call);  // "search.visual"
nlohmann::json handle_overview(rpc::Call& call);  // "search.overview"

}  // namespace orvix::search
