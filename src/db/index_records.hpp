// The index records that agent tools search: a flat full-text index of each
// asset's name and what is said in it, rebuilt whole per asset from its row
// and its speech segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

// The record types written here.
inline constexpr std::int64_t kRecordTypeAssetName = 1;
inline constexpr std::int64_t kRecordTypeTranscript = 3;
inline constexpr std::int64_t kRecordTypeSentence = 9;

// True when the index tables exist (an empty table counts).
bool index_record_tables_ready(Connection& conn);

// Replaces every index record of one asset from its row and its speech
// segments; returns the number of records accounted for (the asset-name
// record always counts). Missing tables give 0. Runs in one savepoint
// (nesting inside a caller's transaction), so a failure leaves the asset's
// previous records in place.
std::int64_t rebuild_index_records(Connection& conn, std::string_view asset_id);

// Writes one record and its meta row; a content that is blank after trimming
// writes nothing.
void insert_index_record(Connection& conn, std::string_view content, std::int64_t type, std::int64_t record_id,
                         std::string_view folder_path, std::optional<std::int64_t> start,
                         std::optional<std::int64_t> end, std::string_view content_type, std::string_view asset_id,
                         const std::optional<std::string>& segment_id);

// Splits a transcript line into sentences at ".", "!" or "?" followed by a
// space or a line feed; ", ask" also starts a sentence.
std::vector<std::string> split_sentences(std::string_view text);

// Rebuilds the index records of every asset; returns the sum of the counts.
std::int64_t backfill_index_records(Connection& conn);

}  // namespace orvix::db
