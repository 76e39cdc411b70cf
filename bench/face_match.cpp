// Matching one face group against a library of 20,000 face embeddings of 512
// floats (200 people) and 200 face samples, against the bare read of the same
// rows: the matching's statement stepped to its end with every blob touched.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "json_line.hpp"
#include "people_faces.hpp"
#include "person_samples.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With 100 embeddings each, the 200 people make 20,000 rows, and one face sample per person brings
// the total read to 20,200.
constexpr int kPeople = 200;
constexpr int kEmbeddingsPerPerson = 100;
constexpr std::size_t kDim = 512;
// An odd count gives the median one true middle value: of 7 sorted times, index 3.
constexpr int kRounds = 7;
constexpr std::string_view kModel = "auraface-glintr100";

// The baseline holds only while this stays the statement the matching itself steps through.
// bare_read_ms reads the columns by position, so their order matters too; created_at is carried
// along just for the sort.
constexpr std::string_view kRowsSql =
    "SELECT person_id, dim, vector, model_id FROM (\n"
    "SELECT person_id, dim, vector, model_id, created_at FROM person_embeddings\n"
    "UNION ALL\n"
    "SELECT person_id, dim, vector, model_id, created_at FROM person_samples WHERE kind = 'face'\n"
    ") ORDER BY created_at ASC";

// Copies the floats' raw bytes in the machine's own order, four per value, so 512 floats become
// 2048 bytes.
std::vector<std::uint8_t> blob_of(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Noise of 0.02 per value adds up to a length of about 0.02 * sqrt(512) = 0.45 beside a centre of
// length about 1, so the result keeps a cosine of roughly 0.91 with its centre. It is not scaled
// back to unit length.
std::vector<float> near(const std::vector<float>& centre, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> v = centre;
  for (float& x : v) x += noise(rng);
  return v;
}

// Returns one person's centre, to match against.
std::vector<float> fill(orvix::db::Connection& conn) {
  // The fixed seed makes the same vectors on every run; adding or reordering draws changes all the
  // later ones.
  std::mt19937 rng(57);
  std::normal_distribution<float> normal;
  // One transaction spans all the inserts, sparing a commit for each of the 20,000 rows.
  orvix::db::Transaction tx(conn);
  conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
      "VALUES ('a', '/m/a.mp4', 'a.mp4', 'mp4', 1, 'video', 'ready', datetime('now'), datetime('now'))");
  std::vector<float> first_centre;
  for (int p = 0; p < kPeople; ++p) {
    const auto id = "person-face-" + std::to_string(p);
    conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, 'face-sface', "
                 "datetime('now'))",
                 id, "Person " + std::to_string(p + 1));
    std::vector<float> centre(kDim);
    // Dividing by sqrt(512), about 22.6, brings the centre's length close to 1, though not exactly
    // to it.
    for (float& x : centre) x = normal(rng) / std::sqrt(static_cast<float>(kDim));
    if (p == 0) first_centre = centre;
    for (int e = 0; e < kEmbeddingsPerPerson; ++e) {
      auto stmt = conn.cached(
          "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at) "
          "VALUES (?1, ?2, 'a', ?3, ?4, ?5, ?6, datetime('now', ?7))");
      stmt->bind(1, id + "-" + std::to_string(e)).bind(2, id).bind(3, e * 1000).bind(4, static_cast<std::int64_t>(kDim));
      // Embedding e is dated e seconds back, so the rows' time order runs against their insertion
      // order and mixes the people, leaving the ORDER BY real sorting to do.
      stmt->bind_blob(5, blob_of(near(centre, rng))).bind(6, kModel).bind(7, "-" + std::to_string(e) + " seconds");
      stmt->run();
    }
    orvix::person_samples::insert_sample(conn, id, "face", "/photos/" + id + ".jpg", near(centre, rng), kModel);
  }
  tx.commit();
  return first_centre;
}

// Adding up every blob byte forces the data to be read, and the checksum, which grows across calls
// and is printed at the end, keeps that work from being optimised away.
double bare_read_ms(orvix::db::Connection& conn, std::uint64_t& checksum) {
  const auto start = Clock::now();
  auto stmt = conn.cached(kRowsSql);
  while (stmt->step()) {
    auto* handle = stmt->handle();
    const auto* id = sqlite3_column_text(handle, 0);
    const auto dim = sqlite3_column_int64(handle, 1);
    // The blob is fetched before its byte count, the order SQLite advises, and the pointer holds
    // only until the next step.
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(handle, 2));
    const auto bytes = sqlite3_column_bytes(handle, 2);
    const auto* model = sqlite3_column_text(handle, 3);
    std::uint64_t sum = 0;
    for (int i = 0; i < bytes; ++i) sum += blob[i];
    checksum += sum + static_cast<std::uint64_t>(dim) + id[0] + model[0];
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double match_ms(orvix::db::Connection& conn, const std::vector<float>& query, std::string& matched) {
  const auto start = Clock::now();
  // The people are named "Person 1" to "Person 200", so this name belongs to none of them.
  matched = orvix::people::match_face_person(conn, query, kModel, "Person 999");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, leaving the caller's times in order. The list must not be empty; an even
// count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto dir = fs::temp_directory_path() / ("orvix-bench-face-match-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 0;
  {
    // The connection lives in this inner block so that it is closed before the folder holding its
    // database is removed.
    auto conn = orvix::db::open((dir / "library.db").string());
    orvix::db::migrate(conn);
    const auto query = fill(conn);
    const auto rows = conn.query_int64("SELECT (SELECT COUNT(*) FROM person_embeddings) + "
                                       "(SELECT COUNT(*) FROM person_samples WHERE kind = 'face')");
    std::vector<double> match_times;
    std::vector<double> read_times;
    std::uint64_t checksum = 0;
    std::string matched;
    bare_read_ms(conn, checksum);  // warm the page cache for both
    for (int r = 0; r < kRounds; ++r) {
      // Read and match take turns, so a change in machine load falls on both sides.
      read_times.push_back(bare_read_ms(conn, checksum));
      match_times.push_back(match_ms(conn, query, matched));
    }
    const double match = median(match_times);
    const double read = median(read_times);
    std::printf("rows %lld, %d rounds (median): match_face_person %.1f ms, bare read %.1f ms, ratio %.2f (goal <= 1.5)\n",
                static_cast<long long>(rows), kRounds, match, read, match / read);
    std::printf("matched %s (checksum %llu)\n", matched.c_str(), static_cast<unsigned long long>(checksum % 1000));
    // The query is the exact centre of person 0, so any other answer means the timing measured a
    // wrong match.
    const bool first = matched == "person-face-0";
    orvix::bench::print_json_line("face_match", {orvix::bench::at_most("", match / read, 1.5)},
                                  {{"met", match / read <= 1.5 && first}, {"matchedFirst", first},
                                   {"rows", rows}, {"matchMs", match}, {"readMs", read}});
    // Only a wrong match fails the run; a ratio above the goal shows in the printed figures but
    // leaves the exit status at 0.
    if (!first) status = 1;
  }
  fs::remove_all(dir);
  return status;
}
