// The summary store: the summaries of assets kept per template, as deep
// analysis, the summariser and "library.getSummary" read and write them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::deep {

// One stored summary of an asset, as "library.getSummary" answers it.
struct SummaryRecord {
  std::string asset_id;     // as asked
  std::string template_id;  // after the old ids were mapped
  std::string content;
  std::string engine;
  std::string created_at;  // as stored

  // {"assetId", "templateId", "content", "engine", "createdAt", "cached": true}
  nlohmann::json to_json() const;
};

// The current template id for the three old ones ("brief", "bullets",
// "meeting"); any other id as given.
std::string_view summary_template_alias(std::string_view template_id);

// Stores the "content" (trimmed) and "engine" of a summary result under the
// asset and the template id as given, replacing an earlier one. Empty content
// and the extractive engine "extract-v1" store nothing and succeed. Throws the
// database error.
void save_summary(db::Connection& conn, std::string_view asset_id, std::string_view template_id,
                  const nlohmann::json& summary);

// The stored summary of the asset for the template (old ids mapped); none
// without a row. Rows of the retired engine "template-v1" are never read.
// Throws the database error.
std::optional<SummaryRecord> load_summary(db::Connection& conn, std::string_view asset_id,
                                          std::string_view template_id);

// "library.getSummary"
nlohmann::json handle_get_summary(rpc::Call& call);

}  // namespace orvix::deep
