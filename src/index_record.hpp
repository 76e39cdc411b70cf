// Index records searched by agent tools: a flat full-text index of each
// asset's name and what is said in it, rebuilt whole per asset.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "rpc/call.hpp"

namespace orvix::index_record {

// True when the index tables exist (an empty table counts).
bool table_ready(db::Connection& conn);

// Replaces every index record of one asset from its row and its speech
// segments; returns the number of records accounted for (the asset-name
// record always counts). Missing tables give 0. Runs in one savepoint
// (nesting inside a caller's transaction), so a failure leaves the asset's
// previous records in place.
std::int64_t rebuild_asset(db::Connection& conn, std::string_view asset_id);

// Writes one record and its meta row; a content that is blank after trimming
// writes nothing.
void insert_record(db::Connection& conn, std::string_view content, std::int64_t type, std::int64_t record_id,
                   std::string_view folder_path, std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                   std::string_view content_type, std::string_view asset_id,
                   const std::optional<std::string>& segment_id);

// Splits a transcript line into sentences at ".", "!" or "?" followed by a
// space or a line feed; ", ask" also starts a sentence.
std::vector<std::string> split_sentences(std::string_view text);

// Rebuilds the index records of every asset; returns the sum of the counts.
std::int64_t backfill_all(db::Connection& conn);

// The stored records (of one asset when given), records without times first;
// the asset's text segments in their place when the index tables are missing.
nlohmann::json list_records(db::Connection& conn, const std::optional<std::string>& asset_id, std::int64_t limit);

nlohmann::json handle_list_index_records(rpc::Call& call);  // "library.listIndexRecords"

}  // namespace orvix::index_record
