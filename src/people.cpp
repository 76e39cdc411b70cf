/*
 * Turns the speakers of transcripts into people and answers the calls that list them. Speaker rows
 * pass through new_person_id, which ties an automatic label to its recording and a real name to a
 * slug, so one name used in several assets meets in one person; the person and the appearance are
 * then upserted. The read functions first seed demo people when that setting is on, then build
 * JSON from their queries, and with_avatar_fields adds the picture and embedding fields to each
 * person.
 */
#include "people.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "config.hpp"
#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "people_internal.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::people {
namespace {

using json = nlohmann::json;


// Limits the slug before the hash tag is added. The tag takes 13 characters and its hyphen one
// more, so name_slug returns at most 78.
constexpr std::size_t kMaxSlugChars = 64;
// The standard parameters of 64-bit FNV-1a. The hash becomes part of stored person ids, so another
// basis, prime or mask would give existing names new ids.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// 48 bits fill exactly the twelve hexadecimal digits of the tag.
constexpr std::uint64_t kLow48Bits = (1ULL << 48) - 1;

// A face person with at least this many embeddings spanning at least this
// long in one asset is no passing glimpse and is listed under its automatic name.
constexpr int kSteadyFaceEmbeddings = 2;
constexpr int kSteadyFaceSpanMs = 2000;

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// True for empty text as well, which is why a bare "说话人" without a number counts as an automatic
// name.
bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    // The product wraps modulo 2 to the 64th, as the algorithm intends; unsigned arithmetic makes
    // that well defined.
    hash *= kFnvPrime;
  }
  return hash;
}

// What follows `prefix` in `text`, trimmed, when `text` is at least
// `min_bytes` long and begins with it.
std::optional<std::string_view> rest_after(std::string_view text, std::string_view prefix, std::size_t min_bytes) {
  if (text.size() < min_bytes || !text.starts_with(prefix)) return std::nullopt;
  return util::trim(text.substr(prefix.size()));
}

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Runs `body`; a failure is dropped (demo seeding of the read methods).
template <typename F>
void ignoring_failure(F&& body) {
  try {
    body();
  } catch (...) {
  }
}

struct SpeakerRow {
  std::string asset_id;
  std::string speaker_id;
  std::string label;
};

// Reads one asset's speakers, or those of the whole library when no id is given. The rows are
// gathered first so that no read statement is open while sync_speaker_people writes.
std::vector<SpeakerRow> read_speakers(db::Connection& conn, std::optional<std::string_view> asset_id) {
  auto stmt = asset_id ? conn.prepare("SELECT asset_id, id, label FROM asset_speakers WHERE asset_id = ?1 ORDER BY id")
                       : conn.prepare("SELECT DISTINCT asset_id, id, label FROM asset_speakers ORDER BY asset_id, id");
  if (asset_id) stmt.bind(1, *asset_id);
  std::vector<SpeakerRow> rows;
  while (stmt.step()) {
    rows.push_back({db::text_column(stmt, 0), db::text_column(stmt, 1), db::text_column(stmt, 2)});
  }
  return rows;
}

// An existing person takes the new label only if it came from a speaker; one from another source
// keeps its name, and the statement then changes no row. The source and creation time of an
// existing row stay as they were.
constexpr std::string_view kUpsertPersonSql =
    "INSERT INTO people (id, display_name, source, created_at)\n"
    "VALUES (?1, ?2, ?3, datetime('now'))\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "display_name = excluded.display_name\n"
    "WHERE people.source IN ('speaker', 'speaker-demo')";

// Unless ?1 is 1, face people with an automatic name are listed only when seen steadily.
// Embeddings at 1000 and 3500 ms of one asset span 2500 ms and qualify; the same two in different
// assets form groups of one and do not. Automatic "Person" names sort last, by the number from the
// eighth character on, so "Person 2" precedes "Person 10".
std::string list_people_sql() {
  return fmt::format(
      "SELECT p.id, p.display_name, p.source,\n"
      "(SELECT COUNT(1) FROM person_appearances a WHERE a.person_id = p.id) AS appearances,\n"
      "p.avatar_asset_id, p.avatar_time_ms, p.avatar_box_json,\n"
      "(SELECT COUNT(1) FROM person_embeddings e WHERE e.person_id = p.id) AS emb_n\n"
      "FROM people p\n"
      "WHERE ?1 = 1\n"
      "OR p.source NOT LIKE 'face%'\n"
      "OR (p.display_name NOT GLOB 'Person [0-9]*' AND p.display_name NOT GLOB '人物 [0-9]*')\n"
      "OR EXISTS (\n"
      "SELECT 1 FROM (\n"
      "SELECT COUNT(1) AS n, MAX(e.time_ms) - MIN(e.time_ms) AS span\n"
      "FROM person_embeddings e WHERE e.person_id = p.id GROUP BY e.asset_id\n"
      ") WHERE n >= {} AND span >= {})\n"
      "ORDER BY (p.display_name GLOB 'Person [0-9]*'), CAST(SUBSTR(p.display_name, 8) AS INTEGER),\n"
      "p.display_name COLLATE NOCASE ASC",
      kSteadyFaceEmbeddings, kSteadyFaceSpanMs);
}

// The embeddings are counted within this asset only, whereas list_people counts them over the
// whole library. The result has one row for each appearance, earliest first.
constexpr std::string_view kPeopleForAssetSql =
    "SELECT p.id, p.display_name, p.source, a.speaker_id, a.time_ms,\n"
    "(SELECT COUNT(1) FROM person_embeddings e\n"
    "WHERE e.person_id = p.id AND e.asset_id = a.asset_id) AS emb_n,\n"
    "p.avatar_asset_id, p.avatar_time_ms, p.avatar_box_json\n"
    "FROM person_appearances a\n"
    "JOIN people p ON p.id = a.person_id\n"
    "WHERE a.asset_id = ?1\n"
    "ORDER BY a.time_ms ASC, p.display_name COLLATE NOCASE ASC";

// The default value means no picture and no embeddings; person_avatar returns it when it finds
// nothing.
struct Avatar {
  std::optional<std::string> asset_id;
  std::optional<std::int64_t> time_ms;
  std::optional<std::string> box_json;
  std::int64_t embedding_count = 0;
};

// The avatar columns at `first`, `first + 1`, `first + 2`.
Avatar avatar_columns(const db::Statement& stmt, int first, std::int64_t embedding_count) {
  return {db::optional_text_column(stmt, first), db::optional_int_column(stmt, first + 1),
          db::optional_text_column(stmt, first + 2), embedding_count};
}

json with_avatar(json object, const Avatar& avatar) {
  return with_avatar_fields(std::move(object), avatar.asset_id, avatar.time_ms, avatar.box_json,
                            avatar.embedding_count);
}

// A database error here is treated like a missing row, so get_person can still answer, only
// without a picture.
Avatar person_avatar(db::Connection& conn, std::string_view person_id) {
  try {
    auto stmt = conn.prepare(
        "SELECT avatar_asset_id, avatar_time_ms, avatar_box_json,\n"
        "(SELECT COUNT(1) FROM person_embeddings e WHERE e.person_id = people.id)\n"
        "FROM people WHERE id = ?1");
    stmt.bind(1, person_id);
    if (stmt.step()) return avatar_columns(stmt, 0, db::int_column(stmt, 3));
  } catch (const Error&) {
  }
  return {};
}

// Lists the newest appearances first. The left join keeps those whose asset has no row in the
// library, with a null file name. Errors pass to the caller, unlike in person_avatar.
json person_appearances(db::Connection& conn, std::string_view person_id) {
  auto stmt = conn.prepare(
      "SELECT a.asset_id, a.speaker_id, a.time_ms, assets.file_name\n"
      "FROM person_appearances a\n"
      "LEFT JOIN assets ON assets.id = a.asset_id\n"
      "WHERE a.person_id = ?1\n"
      "ORDER BY a.created_at DESC");
  stmt.bind(1, person_id);
  json out = json::array();
  while (stmt.step()) {
    out.push_back({{"assetId", db::text_column(stmt, 0)},
                   {"speakerId", optional_text(db::optional_text_column(stmt, 1))},
                   {"timeMs", db::int_column(stmt, 2)},
                   {"fileName", optional_text(db::optional_text_column(stmt, 3))}});
  }
  return out;
}

}  // namespace

// Makes the stable part of a named person's id. "Anna  Müller" becomes "anna-m-ller" followed by
// "-u" and twelve hash digits; "Anna Lee" is plain "anna-lee".
std::string name_slug(std::string_view name) {
  auto trimmed = util::trim(name);
  std::string slug;
  bool non_ascii_word_char = false;
  for (char32_t c : util::to_utf32(trimmed)) {
    if (is_ascii_letter(c)) {
      // Setting this bit turns an ASCII capital into its small letter and leaves small letters
      // unchanged.
      slug.push_back(static_cast<char>(c | 0x20));
    } else if (is_ascii_digit(c)) {
      slug.push_back(static_cast<char>(c));
    } else {
      // Only letters and digits outside ASCII call for the tag. A typographic dash or quote is
      // just a separator, like its ASCII counterpart.
      if (c >= 0x80 && util::is_alphanumeric(c)) non_ascii_word_char = true;
      // A run of separators gives one hyphen. One at the start or end of the name is removed after
      // the loop.
      if (!slug.ends_with('-')) slug.push_back('-');
    }
  }
  auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII by now, so cutting by bytes cannot split a character.
  if (slug.size() > kMaxSlugChars) slug.resize(kMaxSlugChars);

  if (non_ascii_word_char) {
    // Names written wholly in another script all leave an empty slug, so the hash is what tells
    // them apart. It covers the whole lowercased name, not the shortened slug, so a change of case
    // keeps the id.
    auto tag = fmt::format("u{:012x}", fnv1a_64(util::to_lower_unicode(trimmed)) & kLow48Bits);
    return slug.empty() ? tag : slug + "-" + tag;
  }
  return slug.empty() ? "unnamed" : slug;
}

// "Speaker 3", "other 2", "说话人1" and an empty label are automatic; "Speaker Anna" is a name. The
// answer decides in new_person_id whether people of different assets are joined.
bool is_auto_speaker_name(std::string_view label) {
  auto trimmed = util::trim(label);
  if (trimmed.empty()) return true;
  auto lower = util::to_lower_ascii(trimmed);
  if (auto rest = rest_after(lower, "speaker ", 8)) return all_ascii_digits(*rest);
  if (auto rest = rest_after(lower, "other ", 6)) return !rest->empty() && all_ascii_digits(*rest);
  // The minimum of 9 is the length of the three characters in UTF-8 bytes.
  if (auto rest = rest_after(trimmed, "说话人", 9)) return all_ascii_digits(*rest);
  return false;
}

// The name "Anna" gives "person-named-anna" in any asset, so her appearances gather under one
// person. An automatic label says nothing across recordings, so its id includes the asset; demo
// ids leave the asset out and are shared by equal speaker ids.
std::string new_person_id(std::string_view source, std::string_view asset_id, std::string_view speaker_id,
                          std::string_view label) {
  if (is_auto_speaker_name(label)) {
    if (source == "speaker-demo") return fmt::format("person-demo-{}", speaker_id);
    return fmt::format("person-spk-{}-{}", asset_id, speaker_id);
  }
  return "person-named-" + name_slug(label);
}

std::uint64_t sync_speaker_people(db::Connection& conn, std::optional<std::string_view> asset_id,
                                  std::string_view source) {
  std::uint64_t written = 0;
  for (const auto& speaker : read_speakers(conn, asset_id)) {
    auto person_id = new_person_id(source, speaker.asset_id, speaker.speaker_id, speaker.label);
    // Counts the upserts that changed a row, not distinct people: a name found in two assets can
    // count twice, and a person whose name is protected does not count. The appearance is written
    // in either case.
    if (conn.execute(kUpsertPersonSql, person_id, speaker.label, source) > 0) ++written;
    auto time_ms = speaker_first_words_ms(conn, speaker.asset_id, speaker.speaker_id);
    conn.execute(kUpsertAppearanceSql, util::uuid_v4(), person_id, speaker.asset_id, speaker.speaker_id, time_ms);
  }
  return written;
}

// Returns 0 both for a speaker without segments and after a database error, so 0 does not prove
// that the speaker opens the recording.
std::int64_t speaker_first_words_ms(db::Connection& conn, std::string_view asset_id, std::string_view speaker_id) {
  try {
    return conn.query_int64(
        "SELECT COALESCE(MIN(start_ms), 0) FROM segments\nWHERE asset_id = ?1 AND speaker_id = ?2", asset_id,
        speaker_id);
  } catch (const Error&) {
    return 0;
  }
}

// Only the exact text "1" switches the demo on; an unset value or "true" leaves it off.
bool people_demo_enabled() { return config::setting_or_env("ORVIX_PEOPLE_DEMO") == "1"; }

// With the demo off this returns before touching the database, so the read functions then write
// nothing.
std::uint64_t seed_demo_people(db::Connection& conn) {
  if (!people_demo_enabled()) return 0;
  return sync_speaker_people(conn, std::nullopt, "speaker-demo");
}

std::string_view source_kind(std::string_view source) {
  // A prefix test, so every source beginning with "face" counts; list_people_sql picks out face
  // people by the same prefix.
  if (source.starts_with("face")) return "face";
  if (source == "speaker" || source == "speaker-demo") return "voice";
  return "manual";
}

// Adds fields step by step and returns at the first missing piece, keeping what is already set. A
// person without a picture still gets hasFaceEmbedding, and one whose box cannot be parsed still
// gets the avatar's asset and time.
json with_avatar_fields(json object, const std::optional<std::string>& avatar_asset_id,
                        std::optional<std::int64_t> avatar_time_ms, const std::optional<std::string>& avatar_box_json,
                        std::int64_t embedding_count) {
  if (!object.is_object()) return object;
  object["hasFaceEmbedding"] = embedding_count > 0;
  if (auto source = object.find("source"); source != object.end() && source->is_string()) {
    object["sourceKind"] = source_kind(source->get_ref<const std::string&>());
  }
  if (!avatar_asset_id || avatar_asset_id->empty()) return object;
  object["avatarAssetId"] = *avatar_asset_id;
  object["avatarTimeMs"] = avatar_time_ms.value_or(0);
  if (!avatar_box_json) return object;
  // The last argument turns exceptions off; malformed text gives a discarded value, tested next.
  auto box = json::parse(*avatar_box_json, nullptr, false);
  if (box.is_discarded()) return object;
  if (box.is_object()) {
    // Copied out before the box is moved below, since the iterator points into the box.
    if (auto path = box.find("framePath"); path != box.end() && path->is_string()) object["avatarFramePath"] = *path;
  }
  object["avatarBox"] = std::move(box);
  return object;
}

// An unknown id and a failed lookup both give no person. A failure while reading the appearances
// is not caught here and reaches the caller.
std::optional<json> get_person(db::Connection& conn, std::string_view person_id) {
  ignoring_failure([&] { seed_demo_people(conn); });
  json person;
  try {
    auto stmt = conn.prepare("SELECT id, display_name, source FROM people WHERE id = ?1");
    stmt.bind(1, person_id);
    if (!stmt.step()) return std::nullopt;
    person = {{"id", db::text_column(stmt, 0)},
              {"displayName", db::text_column(stmt, 1)},
              {"source", db::text_column(stmt, 2)}};
  } catch (const Error&) {
    return std::nullopt;
  }
  auto avatar = person_avatar(conn, person_id);
  person["appearances"] = person_appearances(conn, person_id);
  person["demo"] = people_demo_enabled();
  return with_avatar(std::move(person), avatar);
}

json list_people(db::Connection& conn, bool include_transient) {
  // Seeding writes, which can fail on a read-only connection; the list is then still read from
  // what is already stored.
  ignoring_failure([&] { seed_demo_people(conn); });
  auto stmt = conn.prepare(list_people_sql());
  stmt.bind(1, include_transient ? 1 : 0);
  auto demo = people_demo_enabled();
  json items = json::array();
  while (stmt.step()) {
    json item = {{"id", db::text_column(stmt, 0)},
                 {"displayName", db::text_column(stmt, 1)},
                 {"source", db::text_column(stmt, 2)},
                 {"appearanceCount", db::int_column(stmt, 3)},
                 {"demo", demo}};
    // The column numbers follow the select list of list_people_sql: the picture in 4 to 6, the
    // embedding count in 7.
    items.push_back(with_avatar(std::move(item), avatar_columns(stmt, 4, db::int_column(stmt, 7))));
  }
  return items;
}

json list_people_for_asset(db::Connection& conn, std::string_view asset_id) {
  ignoring_failure([&] { seed_demo_people(conn); });
  auto stmt = conn.prepare(kPeopleForAssetSql);
  stmt.bind(1, asset_id);
  json items = json::array();
  while (stmt.step()) {
    auto embeddings = db::int_column(stmt, 5);
    json item = {{"personId", db::text_column(stmt, 0)},
                 {"displayName", db::text_column(stmt, 1)},
                 {"source", db::text_column(stmt, 2)},
                 {"speakerId", optional_text(db::optional_text_column(stmt, 3))},
                 {"timeMs", db::int_column(stmt, 4)},
                 {"hasEmbedding", embeddings > 0}};
    // Here the picture starts at column 6. Passing this asset's count makes hasFaceEmbedding agree
    // with hasEmbedding.
    items.push_back(with_avatar(std::move(item), avatar_columns(stmt, 6, embeddings)));
  }
  return items;
}

json handle_list_people(rpc::Call& call) {
  // In server mode this first seeding is what fails on a read-only
  // connection, so the call is run again on the write connection.
  seed_demo_people(call.conn);
  const auto& include = call.param("includeTransient");
  // A missing parameter or one that is not a boolean counts as false, which hides the passing
  // glimpses.
  bool include_transient = include.is_boolean() && include.get<bool>();
  return {{"items", list_people(call.conn, include_transient)}, {"demo", people_demo_enabled()}};
}

json handle_get_person(rpc::Call& call) {
  auto person = get_person(call.conn, call.required_text("personId"));
  // An id that names no person is answered with a null person, not with an error.
  return {{"person", person ? std::move(*person) : json(nullptr)}};
}

json handle_list_people_for_asset(rpc::Call& call) {
  auto items = list_people_for_asset(call.conn, call.required_text("assetId"));
  return {{"items", std::move(items)}, {"demo", people_demo_enabled()}};
}

}  // namespace orvix::people
