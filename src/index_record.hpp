// The index records as agent tools read them (the records themselves are
// written by db/index_records): the stored records listed, the memory search
// over them, and the links that open a found moment.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "rpc/call.hpp"

namespace orvix::index_record {

// The stored records (of one asset when given), records without times first;
// the asset's text segments in their place when the index tables are missing.
nlohmann::json list_records(db::Connection& conn, const std::optional<std::string>& asset_id, std::int64_t limit);

nlohmann::json handle_list_index_records(rpc::Call& call);  // "library.listIndexRecords"

}  // namespace orvix::index_record
