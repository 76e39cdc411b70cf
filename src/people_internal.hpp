// What the people store's source files share: the appearance upsert and the
// time a speaker first speaks.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvix::db {
class Connection;
}

namespace orvix::people {

// Binds (new id, person id, asset id, speaker id or NULL, time); a person
// seen again as the same speaker of the same asset only takes the new time.
inline constexpr std::string_view kUpsertAppearanceSql =
    "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))\n"
    "ON CONFLICT(person_id, asset_id, speaker_id) DO UPDATE SET\n"
    "time_ms = excluded.time_ms";

// The start of the speaker's earliest segment in the asset; 0 without one or
// when the query fails.
std::int64_t speaker_first_words_ms(db::Connection& conn, std::string_view asset_id, std::string_view speaker_id);

}  // namespace orvix::people
