// People gathered from speakers and faces: the people store, the people of
// an asset's speakers, the person records clients read, where a person is seen
// and the people search.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "people_faces.hpp"
#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::people {

// ---- People store ----

// The ASCII slug of a display name: lower-case letters, digits and single
// "-" between runs of anything else, at most 64 characters. A name holding a
// non-ASCII letter or digit gets the tag "u" + 12 hex digits (a hash of the
// lower-cased name) so that names differing only there stay apart; a name
// with nothing left is "unnamed".
std::string name_slug(std::string_view name);

// True for the labels the engine gives speakers itself ("Speaker 3",
// "other 2", "说话人 1", blank), which name nobody.
bool is_auto_speaker_name(std::string_view label);

// The person id of a speaker: "person-demo-{speaker}" for an automatic label
// in demo mode, "person-spk-{asset}-{speaker}" for any other automatic label,
// "person-named-{slug}" for a real name (one person per name library-wide).
std::string new_person_id(std::string_view source, std::string_view asset_id, std::string_view speaker_id,
                          std::string_view label);

// Turns the speakers of one asset (all assets without an id) into people of
// `source` with an appearance at each speaker's first words. Writes only
// upserts, so a second run adds nothing; a person of another source keeps its
// name and gains the link. Returns how many person rows were written.
std::uint64_t sync_speaker_people(db::Connection& conn, std::optional<std::string_view> asset_id,
                                  std::string_view source);

// "ORVIX_PEOPLE_DEMO" is exactly "1".
bool people_demo_enabled();
// In demo mode, every asset's speakers become 'speaker-demo' people; else 0.
std::uint64_t seed_demo_people(db::Connection& conn);

// "face", "voice" or "manual" for a stored source.
std::string_view source_kind(std::string_view source);

// ---- Person records ----

// Adds "hasFaceEmbedding", "sourceKind" and the avatar keys to a person
// object; any other value comes back unchanged.
nlohmann::json with_avatar_fields(nlohmann::json object, const std::optional<std::string>& avatar_asset_id,
                                  std::optional<std::int64_t> avatar_time_ms,
                                  const std::optional<std::string>& avatar_box_json, std::int64_t embedding_count);

// One person with all appearances, newest link first; none when the person
// is not found (or its row cannot be read).
std::optional<nlohmann::json> get_person(db::Connection& conn, std::string_view person_id);
// Everybody, named people first, without the automatic face people seen
// only briefly unless `include_transient`.
nlohmann::json list_people(db::Connection& conn, bool include_transient);
// One item per appearance of the asset, earliest first.
nlohmann::json list_people_for_asset(db::Connection& conn, std::string_view asset_id);

// ---- Where people are seen ----

// {"personId", "assets": list items, "clips": [{"assetId", "fileName",
// "startMs", "endMs", "text"}]}: the assets a person is seen in and short
// clips around the sightings with the words spoken there.
nlohmann::json person_media(db::Connection& conn, const std::string& data_dir, std::string_view person_id);
// [{"personId", "displayName", "assetIds"}] of the people seen in the given
// assets, the most widely seen first.
nlohmann::json people_in_assets(db::Connection& conn, const std::vector<std::string>& asset_ids);

struct ShotRange {
  std::int64_t shot = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const ShotRange&) const = default;
};
// The shots of an asset from its keyframes, tiling its time line in time
// order; empty without keyframes. Never fails.
std::vector<ShotRange> shot_ranges(db::Connection& conn, std::string_view asset_id);

// People whose display name contains the query: {"query", "items": person
// hits}, each hit a stretch of media the person is seen in.
nlohmann::json search_people(db::Connection& conn, std::string_view query, std::int64_t limit);

// ---- Methods ----

nlohmann::json handle_list_people(rpc::Call& call);             // "library.listPeople"
nlohmann::json handle_get_person(rpc::Call& call);              // "library.getPerson"
nlohmann::json handle_list_people_for_asset(rpc::Call& call);   // "library.listPeopleForAsset"
nlohmann::json handle_people_in_assets(rpc::Call& call);        // "library.peopleInAssets"
nlohmann::json handle_person_media(rpc::Call& call);            // "library.personMedia"
nlohmann::json handle_search_people(rpc::Call& call);           // "search.people"

// ---- Renaming, merging and deleting ----
// Each statement of these runs on its own: a failure part way returns the
// error and leaves the earlier writes in place.

// Gives the person the trimmed label ("label required" when blank; "person
// not found: {id}"), relabels every speaker linked to it, moves it to the id
// the new name implies and merges the people that now share a name. Reply
// {"updated": true, "personId", "displayName", "speakersUpdated", "person":
// the person record or null}.
nlohmann::json rename_person(db::Connection& conn, std::string_view person_id, std::string_view label);

// Names the person behind one speaker of an asset, library-wide: relabels
// the speaker and renames the person linked to it, making and linking one
// first when there is none. {"updated": false, "speakersUpdated": 0} when the
// asset has no such speaker.
nlohmann::json rename_speaker(db::Connection& conn, std::string_view asset_id, std::string_view speaker_id,
                              std::string_view label);

// Moves everything of `from_id` (samples, appearances, face embeddings,
// memory events, the avatar when `into_id` has none) onto `into_id` and
// deletes `from_id`; the count of appearances moved. When `into_id` names no
// person, the person is re-keyed under it with its name and source instead
// (count 1, or 0 when `from_id` names no person either). The same id: 0.
std::uint64_t merge_person_into(db::Connection& conn, std::string_view into_id, std::string_view from_id);

// Merges every group of people whose names differ at most in ASCII case
// (automatic speaker names excepted) into one, a "person-named-" id first,
// else the smallest id. {"mergedGroups", "reassignedAppearances", "items":
// the people list}.
nlohmann::json merge_people_same_name(db::Connection& conn);

// Removes the person with its appearances, embeddings and samples (memory
// events keep naming it, sample files stay); 1 when a person was removed.
std::uint64_t delete_person(db::Connection& conn, std::string_view person_id);

nlohmann::json handle_rename_person(rpc::Call& call);          // "library.renamePerson"
nlohmann::json handle_rename_speaker(rpc::Call& call);         // "library.renameSpeaker"
nlohmann::json handle_merge_people(rpc::Call& call);           // "library.mergePeople"
nlohmann::json handle_merge_people_by_name(rpc::Call& call);   // "library.mergePeopleByName"
nlohmann::json handle_delete_person(rpc::Call& call);          // "library.deletePerson"

}  // namespace orvix::people
