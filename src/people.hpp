// People gathered from speakers and faces.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::people {

// Start-up repair: renumbers the automatic face people ("Person N") to 1..n.
// Returns how many were renamed.
std::uint64_t compact_auto_face_names(db::Connection& conn);

// While no face model is installed (and faces are not switched off or in demo
// mode), faces are embedded with a cheap hash; this switches that on.
void enable_face_hash_interim();
// Once a face model is set, switches the hash stand-in off again, but only
// when enable_face_hash_interim switched it on in this process.
void end_face_hash_interim();

// People whose display name contains the query: {"query", "items"}. Person
// search is not built yet, so no person is found.
nlohmann::json search_people(db::Connection& conn, std::string_view query, std::int64_t limit);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_people = rpc::not_available;  // "library.listPeople"
inline constexpr rpc::Handler handle_get_person = rpc::not_available;  // "library.getPerson"
inline constexpr rpc::Handler handle_list_people_for_asset = rpc::not_available;  // "library.listPeopleForAsset"
inline constexpr rpc::Handler handle_people_in_assets = rpc::not_available;  // "library.peopleInAssets"
inline constexpr rpc::Handler handle_person_media = rpc::not_available;  // "library.personMedia"
inline constexpr rpc::Handler handle_rename_person = rpc::not_available;  // "library.renamePerson"
inline constexpr rpc::Handler handle_merge_people = rpc::not_available;  // "library.mergePeople"
inline constexpr rpc::Handler handle_merge_people_by_name = rpc::not_available;  // "library.mergePeopleByName"
inline constexpr rpc::Handler handle_delete_person = rpc::not_available;  // "library.deletePerson"
inline constexpr rpc::Handler handle_reindex_people_faces = rpc::not_available;  // "library.reindexPeopleFaces"
inline constexpr rpc::Handler handle_search_people = rpc::not_available;  // "search.people"

}  // namespace orvix::people
