/*
 * Stores sample vectors of people and uses the voice samples to replace speaker labels with known
 * names. Vectors are kept as blobs of 32-bit floats, lowest byte first; insert_sample writes that
 * layout and floats_from_blob reads it back. For naming, match_names opens the library itself,
 * reduces the samples to one reference per name, scores every speaker against every reference and
 * gives names out from the best score down. If the library is absent or cannot be read, the given
 * labels come back unchanged.
 */
#include "person_samples.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "config.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "diarize_ort.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::person_samples {
namespace {

// Applies when the setting is absent or does not parse as a number.
constexpr float kDefaultVoiceThreshold = 0.6f;

struct VoiceReference {
  std::string name;
  std::vector<float> vector;
};

float voice_threshold() {
  auto text = config::setting_or_env("ORVIX_VOICE_MATCH_THRESHOLD");
  auto value = text ? util::parse_f32(*text) : std::nullopt;
  return value.value_or(kDefaultVoiceThreshold);
}

// Voice samples grouped by exact display name, in order of first appearance,
// each group's vectors summed to one unit vector.
std::vector<VoiceReference> voice_references(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT p.display_name, s.vector FROM person_samples s JOIN people p ON p.id = s.person_id "
      "WHERE s.kind = 'voice' ORDER BY p.id");
  std::vector<std::string> names;
  std::vector<diarize_ort::Vectors> groups;
  while (stmt.step()) {
    // SQLite would convert other column types on reading, so a row without a text name and a blob
    // vector is skipped first.
    if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_TEXT || sqlite3_column_type(stmt.handle(), 1) != SQLITE_BLOB) {
      continue;
    }
    auto name = stmt.column_text(0);
    auto blob = stmt.column_blob(1);
    // `names` and `groups` run in parallel: the position of a name is the index of its vectors.
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
      names.push_back(std::move(name));
      groups.emplace_back();
      // push_back may move the elements, so the iterator is taken anew.
      found = names.end() - 1;
    }
    groups[static_cast<std::size_t>(found - names.begin())].push_back(floats_from_blob(blob));
  }
  std::vector<VoiceReference> references;
  for (std::size_t g = 0; g < names.size(); ++g) {
    // A group for which no normalized sum comes back gives no reference, and its name cannot be
    // assigned.
    if (auto sum = diarize_ort::normalized_sum(groups[g])) references.push_back({names[g], std::move(*sum)});
  }
  return references;
}

float norm(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

float cosine(std::span<const float> a, std::span<const float> b) {
  // Vectors of different lengths cannot be compared; they get -1, the lowest cosine, as do those
  // of zero length, which would otherwise divide by zero.
  if (a.empty() || a.size() != b.size()) return -1.0f;
  const float na = norm(a);
  const float nb = norm(b);
  if (na == 0.0f || nb == 0.0f) return -1.0f;
  return diarize_ort::dot(a, b) / (na * nb);
}

// `speaker` and `reference` are indexes into the lists match_names works on.
struct Candidate {
  std::size_t speaker;
  float score;
  std::size_t reference;
};

}  // namespace

std::vector<float> floats_from_blob(std::span<const std::uint8_t> blob) {
  // Leftover bytes are ignored: a blob of 10 bytes gives 2 floats.
  std::vector<float> values(blob.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    // Built by shifts, so the result does not depend on the machine's byte order: 00 00 80 3F
    // reads as 1.0.
    for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

void insert_sample(db::Connection& conn, std::string_view person_id, std::string_view kind, std::string_view path,
                   std::span<const float> vector, std::string_view model_id) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vector.size() * 4);
  for (float v : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (std::size_t b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  auto stmt = conn.prepare(
      "INSERT INTO person_samples (id, person_id, kind, path, dim, vector, model_id, created_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))");
  stmt.bind(1, util::uuid_v4())
      .bind(2, person_id)
      .bind(3, kind)
      .bind(4, path)
      .bind(5, static_cast<std::int64_t>(vector.size()))
      .bind_blob(6, bytes)
      .bind(7, model_id);
  stmt.run();
}

std::vector<std::string> match_names(const std::optional<std::string>& data_dir,
                                     const std::vector<std::string>& speaker_ids,
                                     const std::vector<std::string>& speaker_labels,
                                     const std::vector<std::pair<std::string, std::vector<float>>>& speakers) {
  if (!data_dir) return speaker_labels;
  std::vector<VoiceReference> references;
  const std::string library = *data_dir + "/library.db";
  // A missing library has no samples; opening it would create one.
  if (!env_paths::is_regular_file(library)) return speaker_labels;
  // Naming is optional, so any failure to open or read the library falls back to the labels.
  try {
    auto conn = db::open(library);
    references = voice_references(conn);
  } catch (...) {
    return speaker_labels;
  }
  if (speakers.empty() || references.empty()) return speaker_labels;

  const float threshold = voice_threshold();
  std::vector<Candidate> candidates;
  for (std::size_t s = 0; s < speakers.size(); ++s) {
    for (std::size_t r = 0; r < references.size(); ++r) {
      const float score = cosine(speakers[s].second, references[r].vector);
      if (score >= threshold) candidates.push_back({s, score, r});
    }
  }
  // On equal scores the stable sort keeps the order of speakers, then of references, so results
  // are repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::map<std::string, std::string> named;  // speaker id -> name
  std::vector<bool> given(references.size(), false);
  // Each speaker gets one name and each reference goes to one speaker. If A scores Ann 0.9 and Bob
  // 0.8, and B scores Ann 0.85 and Bob 0.7, A takes Ann first; B finds Ann given and ends up with
  // Bob.
  for (const auto& c : candidates) {
    const auto& id = speakers[c.speaker].first;
    if (named.contains(id) || given[c.reference]) continue;
    named.emplace(id, references[c.reference].name);
    given[c.reference] = true;
  }
  // Ids and labels pair up by position, so the result is as long as the shorter list; the early
  // returns above keep all labels.
  const std::size_t n = std::min(speaker_ids.size(), speaker_labels.size());
  std::vector<std::string> labels;
  labels.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    auto found = named.find(speaker_ids[j]);
    labels.push_back(found != named.end() ? found->second : speaker_labels[j]);
  }
  return labels;
}

}  // namespace orvix::person_samples
