/*
 * Gathers the brief summaries of recent assets into one reply. Each asset's stored summary is
 * preferred, and one is made on the spot when none can be loaded. An asset for which both fail is
 * left out, so one bad asset does not spoil the whole overview.
 */
#include <algorithm>
#include <string>

#include "db/assets.hpp"
#include "deep_summaries.hpp"
#include "summary.hpp"

namespace orvix::summary {

namespace {

constexpr std::int64_t kOverviewMax = 20;

// The stored brief summary of the asset, else one made now (not stored);
// none when that fails too.
std::optional<nlohmann::json> brief_item(db::Connection& conn, const std::string& data_dir, const std::string& id) {
  try {
    if (auto stored = deep::load_summary(conn, id, "brief_summary")) return stored->to_json();
  } catch (const std::exception&) {
  }
  try {
    return summarize_asset(conn, data_dir, id, "brief", std::nullopt);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::json overview(db::Connection& conn, const std::string& data_dir, std::int64_t limit) {
  // The limit applies before the status filter, so fewer items than asked for may come back.
  const auto recent = db::list_recent_assets(conn, std::clamp<std::int64_t>(limit, 1, kOverviewMax), false);
  nlohmann::json items = nlohmann::json::array();
  std::string content;
  bool first = true;
  for (const auto& asset : recent) {
    if (asset.status != "ready" && asset.status != "transcribed") continue;
    auto item = brief_item(conn, data_dir, asset.id);
    if (!item) continue;
    // An item without text content is still listed and counted, but adds nothing to the joined
    // text.
    if (const auto& text = item->value("content", nlohmann::json()); text.is_string()) {
      if (!first) content += "\n\n";
      content += text.get<std::string>();
      first = false;
    }
    items.push_back(std::move(*item));
  }
  if (content.empty()) content = "No transcribed assets for overview.";
  // Braced initializers run in order, so the count is read before the items are moved.
  return {{"templateId", "overview"},
          {"assetCount", items.size()},
          {"items", std::move(items)},
          {"content", std::move(content)},
          {"engine", "template-overview-v1"}};
}

nlohmann::json handle_overview(rpc::Call& call) {
  return overview(call.conn, call.data_dir, call.integer("limit", 8));
}

}  // namespace orvix::summary
