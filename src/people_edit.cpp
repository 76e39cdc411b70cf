// Renaming, merging and deleting people, and naming the person behind a
// speaker. Every statement runs on its own (no transaction), so a failure
// part way leaves the writes before it in place.
#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "db/assets.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "library.hpp"
#include "people.hpp"
#include "people_internal.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"

namespace orvix::people {
namespace {

using json = nlohmann::json;

constexpr std::string_view kNamedPrefix = "person-named-";

// The tables whose rows name a person and follow it when it moves.
constexpr std::array<std::string_view, 4> kPersonRowTables = {"person_appearances", "person_embeddings",
                                                              "person_samples", "memory_events"};

std::string required_label(std::string_view label) {
  std::string trimmed(util::trim(label));
  if (trimmed.empty()) throw Error("label required");
  return trimmed;
}

bool person_exists(db::Connection& conn, std::string_view person_id) {
  try {
    return conn.query_int64("SELECT COUNT(1) FROM people WHERE id = ?1", person_id) > 0;
  } catch (const Error&) {
    return false;
  }
}

struct SpeakerKey {
  std::string asset_id;
  std::string speaker_id;
};

std::vector<SpeakerKey> speakers_of(db::Connection& conn, std::string_view person_id) {
  auto stmt = conn.prepare(
      "SELECT DISTINCT asset_id, speaker_id FROM person_appearances\n"
      "WHERE person_id = ?1 AND speaker_id IS NOT NULL");
  stmt.bind(1, person_id);
  std::vector<SpeakerKey> speakers;
  while (stmt.step()) speakers.push_back({db::text_column(stmt, 0), db::text_column(stmt, 1)});
  return speakers;
}

std::int64_t relabel_speakers(db::Connection& conn, const std::vector<SpeakerKey>& speakers, std::string_view label) {
  std::int64_t relabelled = 0;
  for (const auto& speaker : speakers) {
    relabelled += conn.execute("UPDATE asset_speakers SET label = ?1 WHERE asset_id = ?2 AND id = ?3", label,
                               speaker.asset_id, speaker.speaker_id);
  }
  return relabelled;
}

// An automatic name leaves a person where it is; a real name moves it to the
// one person of that name.
std::string target_person_id(std::string_view person_id, std::string_view label) {
  if (is_auto_speaker_name(label)) return std::string(person_id);
  return std::string(kNamedPrefix) + name_slug(label);
}

// Makes (or names) the target row: a face source stays a face source, any
// other becomes 'speaker'; then moves the person onto it.
void move_to_named_person(db::Connection& conn, std::string_view target_id, std::string_view person_id,
                          std::string_view label) {
  std::string old_source = "speaker";
  try {
    old_source = conn.query_text("SELECT source FROM people WHERE id = ?1", person_id).value_or("speaker");
  } catch (const Error&) {
  }
  const std::string_view new_source = old_source.starts_with("face") ? std::string_view(old_source) : "speaker";
  conn.execute(
      "INSERT INTO people (id, display_name, source, created_at)\n"
      "VALUES (?1, ?2, ?3, datetime('now'))\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "display_name = excluded.display_name,\n"
      "source = CASE WHEN people.source LIKE 'face%' THEN people.source ELSE excluded.source END",
      target_id, label, new_source);
  merge_person_into(conn, target_id, person_id);
}

// The person row copied under the new id, every row naming it moved along.
std::uint64_t rekey_person(db::Connection& conn, std::string_view into_id, std::string_view from_id) {
  auto copied = conn.execute(
      "INSERT INTO people (id, display_name, source, created_at, avatar_asset_id, avatar_time_ms, avatar_box_json)\n"
      "SELECT ?1, display_name, source, created_at, avatar_asset_id, avatar_time_ms, avatar_box_json FROM people "
      "WHERE id = ?2",
      into_id, from_id);
  // Neither id names a person: there is nothing to re-key.
  if (copied == 0) return 0;
  for (auto table : kPersonRowTables) {
    conn.execute(fmt::format("UPDATE {} SET person_id = ?1 WHERE person_id = ?2", table), into_id, from_id);
  }
  conn.execute("DELETE FROM people WHERE id = ?1", from_id);
  return 1;
}

struct Appearance {
  std::string id;
  std::string asset_id;
  std::optional<std::string> speaker_id;
  std::int64_t time_ms = 0;
};

std::vector<Appearance> appearances_of(db::Connection& conn, std::string_view person_id) {
  auto stmt = conn.prepare("SELECT id, asset_id, speaker_id, time_ms FROM person_appearances WHERE person_id = ?1");
  stmt.bind(1, person_id);
  std::vector<Appearance> rows;
  while (stmt.step()) {
    rows.push_back({db::text_column(stmt, 0), db::text_column(stmt, 1), db::optional_text_column(stmt, 2),
                    db::int_column(stmt, 3)});
  }
  return rows;
}

// One by one, so that an appearance the target already has (same asset and
// speaker) takes the moved one's time instead of failing the move.
std::uint64_t move_appearances(db::Connection& conn, std::string_view into_id, std::string_view from_id) {
  std::uint64_t moved = 0;
  for (const auto& row : appearances_of(conn, from_id)) {
    if (conn.execute(kUpsertAppearanceSql, util::uuid_v4(), into_id, row.asset_id, row.speaker_id, row.time_ms) > 0) {
      ++moved;
    }
    try {
      conn.execute("DELETE FROM person_appearances WHERE id = ?1", row.id);
    } catch (const Error&) {
      // The old row goes with its person at the end of the merge.
    }
  }
  return moved;
}

std::uint64_t merge_into_existing(db::Connection& conn, std::string_view into_id, std::string_view from_id) {
  conn.execute("UPDATE person_samples SET person_id = ?1 WHERE person_id = ?2", into_id, from_id);
  auto moved = move_appearances(conn, into_id, from_id);
  conn.execute("UPDATE person_embeddings SET person_id = ?1 WHERE person_id = ?2", into_id, from_id);
  conn.execute("UPDATE memory_events SET person_id = ?1 WHERE person_id = ?2", into_id, from_id);
  conn.execute(
      "UPDATE people SET\n"
      "avatar_asset_id = (SELECT avatar_asset_id FROM people WHERE id = ?2),\n"
      "avatar_time_ms = (SELECT avatar_time_ms FROM people WHERE id = ?2),\n"
      "avatar_box_json = (SELECT avatar_box_json FROM people WHERE id = ?2)\n"
      "WHERE id = ?1 AND avatar_asset_id IS NULL",
      into_id, from_id);
  conn.execute("DELETE FROM people WHERE id = ?1", from_id);
  return moved;
}

std::vector<std::string> names_shared_by_several(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT lower(display_name) AS k, COUNT(1) AS n\n"
      "FROM people\n"
      "WHERE trim(display_name) != ''\n"
      "GROUP BY lower(display_name)\n"
      "HAVING n > 1");
  std::vector<std::string> keys;
  while (stmt.step()) keys.push_back(db::text_column(stmt, 0));
  return keys;
}

// Read apart from the grouping: a person id may hold commas (it carries a
// speaker id of a sidecar), so joined ids could not be split back.
std::vector<std::string> people_named(db::Connection& conn, std::string_view folded_name) {
  auto stmt = conn.prepare("SELECT id FROM people WHERE lower(display_name) = ?1 AND trim(display_name) != ''");
  stmt.bind(1, folded_name);
  std::vector<std::string> ids;
  while (stmt.step()) ids.push_back(db::text_column(stmt, 0));
  return ids;
}

// "person-named-" ids first, then byte order; the first one is kept.
void order_for_merge(std::vector<std::string>& ids) {
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    bool a_named = a.starts_with(kNamedPrefix);
    bool b_named = b.starts_with(kNamedPrefix);
    if (a_named != b_named) return a_named;
    return a < b;
  });
}

json merge_reply(db::Connection& conn, json reply) {
  reply["items"] = list_people(conn, false);
  return reply;
}

}  // namespace

json rename_person(db::Connection& conn, std::string_view person_id, std::string_view label) {
  const auto name = required_label(label);
  if (!person_exists(conn, person_id)) throw Error(fmt::format("person not found: {}", person_id));

  auto relabelled = relabel_speakers(conn, speakers_of(conn, person_id), name);
  conn.execute("UPDATE people SET display_name = ?1 WHERE id = ?2", name, person_id);
  const auto target_id = target_person_id(person_id, name);
  if (target_id != person_id) move_to_named_person(conn, target_id, person_id, name);
  merge_people_same_name(conn);

  auto person = get_person(conn, target_id);
  return {{"updated", true},
          {"personId", target_id},
          {"displayName", name},
          {"speakersUpdated", relabelled},
          {"person", person ? std::move(*person) : json(nullptr)}};
}

json rename_speaker(db::Connection& conn, std::string_view asset_id, std::string_view speaker_id,
                    std::string_view label) {
  const auto name = required_label(label);
  if (conn.execute("UPDATE asset_speakers SET label = ?1 WHERE asset_id = ?2 AND id = ?3", name, asset_id,
                   speaker_id) == 0) {
    return {{"updated", false}, {"speakersUpdated", 0}};
  }

  std::optional<std::string> linked;
  try {
    linked = conn.query_text("SELECT person_id FROM person_appearances\nWHERE asset_id = ?1 AND speaker_id = ?2 LIMIT 1",
                             asset_id, speaker_id);
  } catch (const Error&) {
  }
  if (linked) return rename_person(conn, *linked, name);

  sync_speaker_people(conn, asset_id, "speaker");
  const auto person_id = new_person_id("speaker", asset_id, speaker_id, name);
  // Unlike the sync, this names the person whatever its source.
  conn.execute(
      "INSERT INTO people (id, display_name, source, created_at)\n"
      "VALUES (?1, ?2, 'speaker', datetime('now'))\n"
      "ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name",
      person_id, name);
  conn.execute(kUpsertAppearanceSql, util::uuid_v4(), person_id, asset_id, speaker_id,
               speaker_first_words_ms(conn, asset_id, speaker_id));
  return rename_person(conn, person_id, name);
}

std::uint64_t merge_person_into(db::Connection& conn, std::string_view into_id, std::string_view from_id) {
  if (into_id == from_id) return 0;
  if (!person_exists(conn, into_id)) return rekey_person(conn, into_id, from_id);
  return merge_into_existing(conn, into_id, from_id);
}

json merge_people_same_name(db::Connection& conn) {
  std::uint64_t groups = 0;
  std::uint64_t reassigned = 0;
  for (const auto& folded : names_shared_by_several(conn)) {
    // "Speaker 1" of one recording is nobody's "Speaker 1" of another.
    if (is_auto_speaker_name(folded)) continue;
    auto ids = people_named(conn, folded);
    if (ids.size() < 2) continue;
    order_for_merge(ids);
    for (std::size_t i = 1; i < ids.size(); ++i) reassigned += merge_person_into(conn, ids.front(), ids[i]);
    ++groups;
  }
  return merge_reply(conn, {{"mergedGroups", groups}, {"reassignedAppearances", reassigned}});
}

std::uint64_t delete_person(db::Connection& conn, std::string_view person_id) {
  conn.execute("DELETE FROM person_appearances WHERE person_id = ?1", person_id);
  conn.execute("DELETE FROM person_embeddings WHERE person_id = ?1", person_id);
  conn.execute("DELETE FROM person_samples WHERE person_id = ?1", person_id);
  return static_cast<std::uint64_t>(conn.execute("DELETE FROM people WHERE id = ?1", person_id));
}

json handle_rename_person(rpc::Call& call) {
  auto person_id = call.required_text("personId");
  auto label = call.required_text("label");
  return rename_person(call.conn, person_id, label);
}

json handle_rename_speaker(rpc::Call& call) {
  auto asset_id = call.required_text("assetId");
  auto speaker_id = call.required_text("speakerId");
  auto label = call.required_text("label");
  // Only an explicit false keeps the rename to this one asset; the label is
  // then stored as given, blank included.
  if (!call.boolean("libraryWide", true)) {
    bool updated = db::rename_speaker(call.conn, asset_id, speaker_id, label);
    return library::with_speaker_lists(call.conn, asset_id, {{"updated", updated}});
  }
  return library::with_speaker_lists(call.conn, asset_id, people::rename_speaker(call.conn, asset_id, speaker_id, label));
}

json handle_merge_people(rpc::Call& call) {
  auto into_id = call.required_text("intoPersonId");
  auto from_id = call.required_text("fromPersonId");
  auto moved = merge_person_into(call.conn, into_id, from_id);
  return merge_reply(call.conn, {{"intoPersonId", into_id}, {"fromPersonId", from_id}, {"reassignedAppearances", moved}});
}

json handle_merge_people_by_name(rpc::Call& call) { return merge_people_same_name(call.conn); }

json handle_delete_person(rpc::Call& call) {
  auto deleted = delete_person(call.conn, call.required_text("personId"));
  runtime::notify::publish("libraryChanged", {{"people", true}});
  return {{"deleted", deleted}};
}

}  // namespace orvix::people
