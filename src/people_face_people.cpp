// Face people: grouping one asset's faces, matching groups with the people
// already known, automatic "Person N" names, avatars, the start-up repairs,
// and the face pass that stores it all.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <set>
#include <unordered_map>

#include "config.hpp"
#include "db/assets.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "people.hpp"
#include "people_faces.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::people {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::people";
constexpr float kWideModelThreshold = 0.30f;
constexpr float kDefaultThreshold = 0.55f;
// Floor under a vector's length before dividing, so an all-zero vector gives 0 and not NaN.
constexpr float kMinNorm = 1e-12f;
constexpr std::uint64_t kDefaultMaxFrames = 240;
constexpr std::int64_t kDefaultReindexLimit = 32;
constexpr std::int64_t kMaxReindexLimit = 128;

// True while the ORVIX_FACE_HASH_EMBED override was set by enable_face_hash_interim.
// end_face_hash_interim lifts the override only then, so a user's own setting is left alone.
std::atomic<bool> hash_interim_on{false};

bool is_set(std::string_view name) { return config::setting_or_env(name).has_value(); }

// Oldest row first matters: add_face_row takes a person's vector length and starting model from
// the first row it meets.
constexpr std::string_view kFaceRowsSql =
    "SELECT person_id, dim, vector, model_id FROM (\n"
    "SELECT person_id, dim, vector, model_id, created_at FROM person_embeddings\n"
    "UNION ALL\n"
    "SELECT person_id, dim, vector, model_id, created_at FROM person_samples WHERE kind = 'face'\n"
    ") ORDER BY created_at ASC";

// Running total of one person's stored vectors, built by add_face_row and turned into a mean in
// match_face_person. `model_id` changes to the query's model once a row of that model has been
// added.
struct Candidate {
  std::vector<float> sum;
  std::uint64_t count = 0;
  std::string model_id;
};

std::string column_text_strict(sqlite3_stmt* stmt, int column, std::string_view name) {
  // Checking the stored type first keeps SQLite from converting a number or NULL into text; such a
  // row throws and ends the whole match.
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) {
    throw Error(fmt::format("face row: {} is not a text", name));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Adds one stored row to its person's candidate under the model rule: a row
// counts when its model is the candidate's, or either of them is the query's.
void add_face_row(std::unordered_map<std::string, Candidate>& candidates, sqlite3_stmt* stmt,
                  std::string_view model_id) {
  if (sqlite3_column_type(stmt, 1) != SQLITE_INTEGER) throw Error("face row: dim is not an integer");
  if (sqlite3_column_type(stmt, 2) != SQLITE_BLOB) throw Error("face row: vector is not a blob");
  const std::int64_t dim = sqlite3_column_int64(stmt, 1);
  auto person = column_text_strict(stmt, 0, "person_id");
  auto row_model = column_text_strict(stmt, 3, "model_id");
  if (dim < 1) return;
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2));
  // Whole-number division: with dim 128, blobs of 512 to 515 bytes pass, and the loop below reads
  // just the first 512.
  if (bytes / 4 != static_cast<std::size_t>(dim)) return;
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 2));
  auto [it, made] = candidates.try_emplace(std::move(person));
  auto& candidate = it->second;
  if (made) {
    candidate.sum.assign(static_cast<std::size_t>(dim), 0.0f);
    candidate.model_id = row_model;
  }
  if (candidate.sum.size() != static_cast<std::size_t>(dim)) return;
  // Example with query model B: a person starting with an A row takes further A rows, skips a C
  // row, and takes a B row, which then makes the person's model B.
  if (row_model != candidate.model_id && row_model != model_id && candidate.model_id != model_id) return;
  for (std::size_t k = 0; k < candidate.sum.size(); ++k) {
    const unsigned char* at = blob + k * 4;
    const auto bits = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                      static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
    candidate.sum[k] += std::bit_cast<float>(bits);
  }
  ++candidate.count;
  if (row_model == model_id) candidate.model_id = std::string(model_id);
}

// Stores each float as four bytes, lowest first, whatever the machine's byte order; add_face_row
// reads the same form back. 1.0f, whose bits are 0x3F800000, becomes 00 00 80 3F.
std::vector<std::uint8_t> blob_of(std::span<const float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

// An optional sign and digits that fit a signed 64-bit value.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = text.empty() || text.front() == '+' ? std::nullopt : util::parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive, so a magnitude of 2^63 passes.
    // Subtracting from 0 in unsigned arithmetic gives the right bits for INT64_MIN too, where
    // negating a signed value would overflow.
    if (*magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

struct EmbeddedFace {
  std::int64_t time_ms = 0;
  std::string frame_path;
  FaceBox face;
  std::vector<float> embedding;
  std::string model_id;
};

std::string face_model_id(const FaceBox& face) {
  if (face.model_id) return *face.model_id;
  return face.demo.value_or(false) ? "face-demo-v1" : "face-hash-v1";
}

// Off wins over everything. Otherwise one of the demo, model or hash switches is enough, and since
// hash_embed_enabled is true when none of these settings exists, faces run by default.
bool faces_may_run() {
  if (env_paths::setting_is_off("ORVIX_FACE")) return false;
  return config::setting_or_env("ORVIX_FACE_DEMO") == "1" || is_set("ORVIX_YUNET_MODEL") ||
         is_set("ORVIX_SFACE_MODEL") || hash_embed_enabled();
}

// Keeps the input order and counts only pictures that are still on disk, so missing files do not
// use up the ORVIX_FACE_MAX_FRAMES allowance.
std::vector<Frame> chosen_frames(const std::vector<std::pair<std::int64_t, std::string>>& keyframes) {
  const auto max_frames = env_paths::setting_unsigned("ORVIX_FACE_MAX_FRAMES").value_or(kDefaultMaxFrames);
  std::vector<Frame> frames;
  for (const auto& [time_ms, path] : keyframes) {
    if (frames.size() >= max_frames) break;
    if (env_paths::is_regular_file(path)) frames.push_back({time_ms, path});
  }
  return frames;
}

void append_face_dump(const std::vector<EmbeddedFace>& faces) {
  auto path = config::setting_or_env("ORVIX_FACE_DUMP");
  if (!path) return;
  const util::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  for (const auto& f : faces) {
    auto line = json{{"emb", f.embedding}, {"h", f.face.h}, {"score", f.face.score}, {"t", f.time_ms},
                     {"w", f.face.w}}.dump() + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
}

template <typename F>
void ignoring_avatar_failure(F&& body) {
  // An avatar is an extra: whatever fails here must not stop the storing of people and appearances
  // around it.
  try {
    body();
  } catch (...) {
  }
}

// The member with the largest w x h x score; a later member wins a tie.
const EmbeddedFace& best_face(const std::vector<EmbeddedFace>& faces, const std::vector<std::size_t>& group) {
  const EmbeddedFace* best = &faces[group.front()];
  for (std::size_t m = 1; m < group.size(); ++m) {
    const auto& face = faces[group[m]];
    const double product = face.face.w * face.face.h * face.face.score;
    // The negated test moves on when the products are equal: with 10, 12 and 12 the third face is
    // chosen.
    if (!(best->face.w * best->face.h * best->face.score > product)) best = &face;
  }
  return *best;
}

// A face without an embedding is a person of its own, keyed by its place.
int store_lone_face(db::Connection& conn, std::string_view asset_id, const DetectedFrame& frame, std::size_t index) {
  const auto& face = frame.faces[index];
  // Asset, time and place in the frame make the id repeatable, so a second pass over the same
  // picture finds the person already there and DO NOTHING keeps the row, its name included.
  auto id = fmt::format("person-face-{}-{}-{}", asset_id, frame.time_ms, index);
  conn.execute(
      "INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, 'face-yunet', datetime('now'))\n"
      "ON CONFLICT(id) DO NOTHING",
      id, next_person_number(conn));
  const int inserted = upsert_appearance(conn, id, asset_id, frame.time_ms);
  ignoring_avatar_failure([&] { update_avatar(conn, id, asset_id, frame.time_ms, face, frame.path); });
  return inserted;
}

std::uint32_t store_groups(db::Connection& conn, std::string_view asset_id, const std::vector<EmbeddedFace>& faces) {
  // `faces` must hold at least one entry. The first face's model decides the threshold and the
  // matching for the whole pass.
  const auto& pass_model = faces.front().model_id;
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(faces.size());
  for (const auto& f : faces) embeddings.push_back(f.embedding);
  std::uint32_t count = 0;
  // Groups are stored one after another, and the rows of one are in the table before the next is
  // matched, so a later group can still join the person an earlier group created.
  for (const auto& group : cluster_faces(embeddings, face_cluster_threshold(pass_model))) {
    std::vector<std::vector<float>> members;
    for (auto m : group) members.push_back(faces[m].embedding);
    const auto vector = cluster_vector(members);
    // Read anew for every group, because the group before may have created a person and taken a
    // number. match_face_person uses the name only when it has to create someone.
    const auto name = next_person_number(conn);
    const auto person = match_face_person(conn, vector, pass_model, name);
    for (auto m : group) {
      const auto& f = faces[m];
      auto insert = conn.cached(
          "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))");
      insert->bind_all(util::uuid_v4(), person, asset_id, f.time_ms, static_cast<std::int64_t>(f.embedding.size()));
      insert->bind_blob(6, blob_of(f.embedding)).bind(7, f.model_id);
      insert->run();
      count += static_cast<std::uint32_t>(upsert_appearance(conn, person, asset_id, f.time_ms));
    }
    const auto& best = best_face(faces, group);
    ignoring_avatar_failure([&] { update_avatar(conn, person, asset_id, best.time_ms, best.face, best.frame_path); });
  }
  return count;
}

}  // namespace

// ---- Grouping and matching ----

float face_cluster_threshold(std::string_view model_id) {
  if (auto text = config::setting_or_env("ORVIX_FACE_CLUSTER_THR")) {
    if (auto value = util::parse_f32(*text)) return *value;
  }
  if (model_id.starts_with("auraface") || model_id.find("glintr") != std::string_view::npos ||
      model_id.find("arcface") != std::string_view::npos) {
    return kWideModelThreshold;
  }
  return kDefaultThreshold;
}

// Cosine of the angle between two vectors, so their lengths do not matter: [1, 0] with [3, 4]
// gives 3 / 5 = 0.6. Vectors that are empty or differ in size get -1, the lowest score.
float face_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return -1.0f;
  float dot = 0.0f;
  float sa = 0.0f;
  float sb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  return dot / std::max(std::sqrt(sa) * std::sqrt(sb), kMinNorm);
}

// Average-linkage grouping: each face starts alone, and the two groups with the highest mean
// pairwise similarity are joined until no pair reaches the threshold. With 0.55 and similarities
// 0-1 = 0.8, 0-2 = 0.6, 1-2 = 0.3, faces 0 and 1 join; face 2 then averages 0.45 and stays alone.
std::vector<std::vector<std::size_t>> cluster_faces(const std::vector<std::vector<float>>& embeddings,
                                                    float threshold) {
  const std::size_t n = embeddings.size();
  std::vector<float> sim(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Both halves are filled because a joined group is not in index order: with {0, 2} and {1}
      // the loop below looks up row 2, column 1.
      sim[i * n + j] = sim[j * n + i] = face_similarity(embeddings[i], embeddings[j]);
    }
  }
  std::vector<std::vector<std::size_t>> groups(n);
  for (std::size_t k = 0; k < n; ++k) groups[k] = {k};
  while (true) {
    std::optional<std::pair<std::size_t, std::size_t>> pick;
    float best = 0.0f;
    for (std::size_t a = 0; a < groups.size(); ++a) {
      for (std::size_t b = a + 1; b < groups.size(); ++b) {
        float sum = 0.0f;
        for (auto i : groups[a]) {
          for (auto j : groups[b]) sum += sim[i * n + j];
        }
        const float average = sum / static_cast<float>(groups[a].size() * groups[b].size());
        if (!(average >= threshold)) continue;
        if (!pick || average > best) {
          pick = {a, b};
          best = average;
        }
      }
    }
    if (!pick) break;
    auto& into = groups[pick->first];
    into.insert(into.end(), groups[pick->second].begin(), groups[pick->second].end());
    // `second` is always the later group, so erasing it leaves the position of `first` unchanged;
    // its members must have been copied over before this.
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(pick->second));
  }
  return groups;
}

// Adds up the members after scaling each to length 1, so a face with large raw values weighs no
// more than the others: [3, 4] goes in as [0.6, 0.8]. The sum is not divided by the count, since
// face_similarity ignores length.
std::vector<float> cluster_vector(const std::vector<std::vector<float>>& members) {
  if (members.empty()) return {};
  std::vector<float> sum(members.front().size(), 0.0f);
  for (const auto& m : members) {
    float squares = 0.0f;
    for (float v : m) squares += v * v;
    const float norm = std::max(std::sqrt(squares), kMinNorm);
    const auto n = std::min(sum.size(), m.size());
    for (std::size_t k = 0; k < n; ++k) sum[k] += m[k] / norm;
  }
  return sum;
}

// Compares the vector with the mean of each person's stored rows and returns the id of the closest
// one at or above the model's threshold. When none reaches it, a new person is created under
// `display_name`.
std::string match_face_person(db::Connection& conn, std::span<const float> vector, std::string_view model_id,
                              std::string_view display_name) {
  const float threshold = face_cluster_threshold(model_id);
  std::unordered_map<std::string, Candidate> candidates;
  {
    auto stmt = conn.cached(kFaceRowsSql);
    while (stmt->step()) add_face_row(candidates, stmt->handle(), model_id);
  }
  const std::string* best_id = nullptr;
  float best = 0.0f;
  for (auto& [id, candidate] : candidates) {
    if (candidate.count == 0) continue;
    const float scale = 1.0f / static_cast<float>(candidate.count);
    for (auto& v : candidate.sum) v *= scale;
    const float score = face_similarity(candidate.sum, vector);
    if (score >= threshold && (!best_id || score > best)) {
      best_id = &id;
      best = score;
    }
  }
  if (best_id) return *best_id;
  auto id = "person-face-" + util::uuid_v4();
  conn.execute(
      "INSERT INTO people (id, display_name, source, created_at)\n"
      "VALUES (?1, ?2, 'face-sface', datetime('now'))\n"
      "ON CONFLICT(id) DO NOTHING",
      id, display_name);
  return id;
}

// ---- Automatic face people ----

std::optional<std::int64_t> auto_person_number(std::string_view display_name) {
  std::string_view rest;
  if (display_name.starts_with("Person ")) {
    rest = display_name.substr(7);
  } else if (display_name.starts_with("人物 ")) {
    rest = display_name.substr(std::string_view("人物 ").size());
  } else {
    return std::nullopt;
  }
  auto number = parse_signed(util::trim(rest));
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

// Face people who still have an automatic name, lowest number first; the stable sort keeps equal
// numbers in rowid order.
std::vector<std::pair<std::string, std::int64_t>> auto_face_people(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id, display_name FROM people\n"
      "WHERE source LIKE 'face%' OR source IN ('face-yunet', 'face-sface') ORDER BY rowid");
  std::vector<std::pair<std::string, std::int64_t>> people;
  while (stmt.step()) {
    if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_TEXT || sqlite3_column_type(stmt.handle(), 1) != SQLITE_TEXT) {
      continue;
    }
    if (auto number = auto_person_number(stmt.column_text(1))) people.emplace_back(stmt.column_text(0), *number);
  }
  std::stable_sort(people.begin(), people.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return people;
}

// The lowest free number: with 1, 2 and 4 taken the answer is "Person 3". Nothing is reserved, so
// the number stays free until the caller inserts the person.
std::string next_person_number(db::Connection& conn) {
  std::set<std::int64_t> taken;
  for (const auto& [id, number] : auto_face_people(conn)) taken.insert(number);
  std::int64_t n = 1;
  while (taken.contains(n)) ++n;
  return fmt::format("Person {}", n);
}

std::string avatar_box_json(const FaceBox& face, std::string_view frame_path) {
  // Sorted keys; a whole float keeps its ".0" and a value that is not finite is null.
  return json{{"framePath", util::lossy_utf8(frame_path)}, {"h", face.h}, {"score", face.score},
              {"w", face.w},                                 {"x", face.x}, {"y", face.y}}
      .dump();
}

// Fills the avatar only while the person has none. SQLite works out every right-hand side from the
// old row, so the later CASE lines still see avatar_asset_id as NULL although the first line sets
// it.
void update_avatar(db::Connection& conn, std::string_view person_id, std::string_view asset_id, std::int64_t time_ms,
                   const FaceBox& face, std::string_view frame_path) {
  conn.execute(
      "UPDATE people SET\n"
      "avatar_asset_id = COALESCE(avatar_asset_id, ?2),\n"
      "avatar_time_ms = CASE WHEN avatar_asset_id IS NULL THEN ?3 ELSE avatar_time_ms END,\n"
      "avatar_box_json = CASE WHEN avatar_asset_id IS NULL THEN ?4 ELSE avatar_box_json END\n"
      "WHERE id = ?1",
      person_id, asset_id, time_ms, avatar_box_json(face, frame_path));
}

std::uint64_t remove_empty_face_people(db::Connection& conn) {
  // Only automatic names go: a face person the user named (even "Person of
  // interest") stays without appearances.
  std::uint64_t removed = 0;
  for (const auto& [id, number] : auto_face_people(conn)) {
    removed += static_cast<std::uint64_t>(conn.execute(
        "DELETE FROM people WHERE id = ?1\nAND id NOT IN (SELECT person_id FROM person_appearances)", id));
  }
  return removed;
}

// Renumbers automatic people 1, 2, 3 with the most seen first. With "Person 2" at 3 appearances
// and "Person 5" at 9, number 5 becomes "Person 1" and number 2 keeps its name.
std::uint64_t compact_auto_face_names(db::Connection& conn) {
  auto people = auto_face_people(conn);
  if (people.empty()) return 0;
  if (people.back().second == static_cast<std::int64_t>(people.size())) return 0;
  struct Entry {
    std::string id;
    std::int64_t number;
    std::int64_t appearances;
  };
  std::vector<Entry> entries;
  for (auto& [id, number] : people) {
    std::int64_t appearances = 0;
    // A count that fails is taken as 0, which puts the person behind those with appearances and
    // lets the renumbering go on.
    try {
      appearances = conn.query_int64("SELECT count(*) FROM person_appearances WHERE person_id = ?1", id);
    } catch (const Error&) {
    }
    entries.push_back({std::move(id), number, appearances});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.appearances != b.appearances ? a.appearances > b.appearances : a.number < b.number;
  });
  std::uint64_t renamed = 0;
  std::int64_t position = 1;
  for (const auto& entry : entries) {
    if (entry.number != position) {
      conn.execute("UPDATE people SET display_name = ?1 WHERE id = ?2", fmt::format("Person {}", position), entry.id);
      ++renamed;
    }
    ++position;
  }
  return renamed;
}

// Turns hash embeddings on while no model is configured. A hash setting, model or demo mode that
// is already chosen stays in charge.
void enable_face_hash_interim() {
  if (env_paths::setting_is_off("ORVIX_FACE")) return;
  if (is_set("ORVIX_FACE_HASH_EMBED") || is_set("ORVIX_YUNET_MODEL") || is_set("ORVIX_SFACE_MODEL")) return;
  if (config::setting_or_env("ORVIX_FACE_DEMO") == "1") return;
  config::set_setting_override("ORVIX_FACE_HASH_EMBED", "1");
  hash_interim_on.store(true);
}

bool end_face_hash_interim() {
  if (!is_set("ORVIX_YUNET_MODEL") && !is_set("ORVIX_SFACE_MODEL")) return false;
  // exchange lets just one caller see true, so the override is lifted once. The model test comes
  // first so that the flag survives while no model is set.
  if (!hash_interim_on.exchange(false)) return false;
  config::unset_setting_override("ORVIX_FACE_HASH_EMBED");
  log::info(kTarget, "face models installed: hash embed interim off");
  return true;
}

// ---- The face pass ----

int upsert_appearance(db::Connection& conn, std::string_view person_id, std::string_view asset_id,
                      std::int64_t time_ms) {
  return conn.execute(
      "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))\n"
      "ON CONFLICT(person_id, asset_id, speaker_id) DO NOTHING",
      util::uuid_v4(), person_id, asset_id, fmt::format("face@{}", time_ms), time_ms);
}

// Replaces the asset's face data and returns how many appearances were added. The order is detect,
// delete, store, then remove people left empty.
std::uint32_t detect_faces_for_asset(db::Connection& conn, std::string_view asset_id,
                                     const std::vector<std::pair<std::int64_t, std::string>>& keyframes) {
  if (keyframes.empty() || !faces_may_run()) return 0;
  auto detection = detect_faces_frames(chosen_frames(keyframes));
  // Without any detector answer (script missing, runs failing or overrunning)
  // the asset keeps what an earlier pass found.
  if (!detection.answered) return 0;

  // The asset's old vectors go before the matching, so its new groups are not compared with the
  // rows of its own earlier pass.
  conn.execute("DELETE FROM person_embeddings WHERE asset_id = ?1", asset_id);
  conn.execute(
      "DELETE FROM person_appearances WHERE asset_id = ?1 AND (speaker_id LIKE 'face-%' OR speaker_id LIKE 'face@%')",
      asset_id);

  std::uint32_t count = 0;
  std::vector<EmbeddedFace> embedded;
  for (const auto& frame : detection.frames) {
    for (std::size_t i = 0; i < frame.faces.size(); ++i) {
      const auto& face = frame.faces[i];
      // Faces without an embedding cannot be compared, so they are stored at once; the rest wait
      // until all frames are read, because grouping works across the whole asset.
      if (!face.embedding || face.embedding->empty()) {
        count += static_cast<std::uint32_t>(store_lone_face(conn, asset_id, frame, i));
        continue;
      }
      embedded.push_back({frame.time_ms, frame.path, face, *face.embedding, face_model_id(face)});
    }
  }
  if (embedded.empty()) return count;
  append_face_dump(embedded);
  count += store_groups(conn, asset_id, embedded);
  // Comes last, since a person who lost the old appearances above may have gained new ones in
  // store_groups.
  remove_empty_face_people(conn);
  return count;
}

json reindex_people_faces(db::Connection& conn, std::int64_t limit) {
  enable_face_hash_interim();
  // A limit of 0 becomes 1 and 500 becomes 128.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxReindexLimit);
  std::vector<std::string> assets;
  {
    // Videos with the newest keyframe come first, so a small limit covers the most recent ones.
    // The ids are collected before the pass starts writing.
    auto stmt = conn.prepare(
        "SELECT asset_id FROM (\n"
        "SELECT asset_id, MAX(created_at) AS latest\n"
        "FROM keyframes\n"
        "WHERE asset_id IN (SELECT id FROM assets WHERE kind = 'video')\n"
        "GROUP BY asset_id\n"
        ")\n"
        "ORDER BY latest DESC\n"
        "LIMIT ?1");
    stmt.bind(1, limit);
    while (stmt.step()) assets.push_back(stmt.column_text(0));
  }
  std::uint64_t seeded = 0;
  for (const auto& asset_id : assets) {
    std::vector<std::pair<std::int64_t, std::string>> frames;
    for (auto& row : db::list_keyframes(conn, asset_id)) frames.emplace_back(row.time_ms, std::move(row.frame_path));
    seeded += detect_faces_for_asset(conn, asset_id, frames);
  }
  return {{"assetsScanned", assets.size()}, {"faceSeeded", seeded}, {"items", list_people(conn, false)}};
}

json handle_reindex_people_faces(rpc::Call& call) {
  return reindex_people_faces(call.conn, call.integer("limit", kDefaultReindexLimit));
}

}  // namespace orvix::people
