// Person samples on a real library file: the stored rows, and the naming of
// diarized speakers by the people's voice samples.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "config.hpp"
#include "library_fixture.hpp"
#include "person_samples.hpp"
#include "support.hpp"

namespace orvix {
namespace person_samples_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Voices = std::vector<std::pair<std::string, std::vector<float>>>;

class PersonSamples : public ::testing::Test {
 protected:
  PersonSamples() { config::reset_for_tests(); }
  ~PersonSamples() override { config::reset_for_tests(); }

  void add_person(const std::string& id, const std::string& name) {
    lib.conn.execute("INSERT INTO people (id, display_name, created_at) VALUES (?1, ?2, datetime('now'))", id, name);
  }
  void add_voice(const std::string& person, const std::vector<float>& vector) {
    person_samples::insert_sample(lib.conn, person, "voice", "/clips/" + person + ".wav", vector, "embedding");
  }
  Strings names(const Voices& speakers, const Strings& ids) {
    Strings labels;
    for (const auto& id : ids) labels.push_back("Speaker " + id.substr(4));
    return person_samples::match_names(lib.data, ids, labels, speakers);
  }

  testing::EnvGuard threshold{"ORVIX_VOICE_MATCH_THRESHOLD", std::nullopt};
  testing::Library lib;
};

// A unit vector with cosine `c` to (1, 0, 0) in the plane of the first two axes.
std::vector<float> at_cosine(double c) { return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c)), 0}; }

TEST_F(PersonSamples, InsertedRowsHoldTheVectorAsLittleEndianFloats) {
  add_person("p1", "Ana");
  person_samples::insert_sample(lib.conn, "p1", "face", "/photos/ana.jpg", std::vector<float>{1.0f, -2.5f},
                                "auraface-glintr100");
  auto stmt =
      lib.conn.prepare("SELECT id, person_id, kind, path, dim, vector, model_id, created_at FROM person_samples");
  ASSERT_TRUE(stmt.step());
  EXPECT_TRUE(std::regex_match(stmt.column_text(0),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << stmt.column_text(0);
  EXPECT_EQ(stmt.column_text(2), "face");
  EXPECT_EQ(stmt.column_text(3), "/photos/ana.jpg");
  EXPECT_EQ(stmt.column_int64(4), 2);
  EXPECT_EQ(stmt.column_blob(5), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  EXPECT_EQ(stmt.column_text(6), "auraface-glintr100");
  EXPECT_FALSE(stmt.column_text(7).empty());
  // An unknown person breaks the foreign key; the database error reaches the caller.
  EXPECT_THROW(add_voice("nobody", {1.0f}), Error);
  EXPECT_EQ(person_samples::floats_from_blob(std::vector<std::uint8_t>{0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 1, 2}),
            (std::vector<float>{1.0f, 2.0f}));
}

TEST_F(PersonSamples, OnlyTheCloseEnoughSpeakerTakesTheName) {
  // Ana's two samples sum to the direction (1, 0, 0).
  add_person("p1", "Ana");
  add_voice("p1", {0.8f, 0.6f, 0.0f});
  add_voice("p1", {0.8f, -0.6f, 0.0f});
  const Voices speakers = {{"spk-1", at_cosine(0.72)}, {"spk-2", at_cosine(0.65)}};
  const Strings ids = {"spk-1", "spk-2", "spk-1"};
  struct Case {
    std::optional<std::string> threshold;
    Strings want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"Ana", "Speaker 2", "Ana"}},
      {"0.8", {"Speaker 1", "Speaker 2", "Speaker 1"}},
      {" 0.8", {"Ana", "Speaker 2", "Ana"}},        // not a number: 0.6
      {"0.7e0", {"Ana", "Speaker 2", "Ana"}},
      {"0.66", {"Ana", "Speaker 2", "Ana"}},
      {"0.649", {"Ana", "Speaker 2", "Ana"}},        // the name goes to one speaker only
  };
  for (const auto& c : cases) {
    testing::EnvGuard setting("ORVIX_VOICE_MATCH_THRESHOLD", c.threshold);
    EXPECT_EQ(names(speakers, ids), c.want) << c.threshold.value_or("<unset>");
  }
}

TEST_F(PersonSamples, NamesGoBestFirstOneToOne) {
  add_person("p1", "Ana");
  add_voice("p1", {1.0f, 0.0f, 0.0f});
  add_person("p2", "Bob");
  add_voice("p2", {0.0f, 1.0f, 0.0f});
  // Two people with one name make one reference: (0, 0, 1) and (0, 0, -1) cancel out.
  add_person("p3", "Cy");
  add_voice("p3", {0.0f, 0.0f, 1.0f});
  add_person("p4", "Cy");
  add_voice("p4", {0.0f, 0.0f, -1.0f});
  // spk-1 is close to both, nearer Ana; spk-2 is near Ana too but further.
  const Voices speakers = {{"spk-1", {0.8f, 0.6f, 0.0f}}, {"spk-2", {0.7f, 0.1f, 0.7f}}, {"spk-3", {0.0f, 0.0f, 1.0f}}};
  const Strings ids = {"spk-1", "spk-2", "spk-3"};
  EXPECT_EQ(names(speakers, ids), (Strings{"Ana", "Speaker 2", "Speaker 3"}));
  testing::EnvGuard low("ORVIX_VOICE_MATCH_THRESHOLD", "-1");
  // Every speaker takes a name: spk-1 Ana (0.8), then spk-2 Bob (0.1 beats nothing left), and no
  // name is left for spk-3.
  EXPECT_EQ(names(speakers, ids), (Strings{"Ana", "Bob", "Speaker 3"}));
}

TEST_F(PersonSamples, LabelsStayWithoutUsableSamples) {
  const Voices speakers = {{"spk-1", {1.0f, 0.0f}}, {"spk-2", {0.0f, 1.0f}}};
  const Strings ids = {"spk-1", "spk-2"};
  const Strings unchanged = {"Speaker 1", "Speaker 2"};
  EXPECT_EQ(names(speakers, ids), unchanged);  // no samples at all
  EXPECT_EQ(person_samples::match_names(std::nullopt, ids, unchanged, speakers), unchanged);
  const auto elsewhere = lib.dir.file("nowhere");
  EXPECT_EQ(person_samples::match_names(elsewhere, ids, unchanged, speakers), unchanged);
  EXPECT_FALSE(fs::exists(elsewhere));

  // A sample of another length never matches, unless the bar is at -1.
  add_person("p1", "Ana");
  add_voice("p1", {1.0f, 0.0f, 0.0f});
  EXPECT_EQ(names(speakers, ids), unchanged);
  {
    testing::EnvGuard low("ORVIX_VOICE_MATCH_THRESHOLD", "-1");
    EXPECT_EQ(names(speakers, ids), (Strings{"Ana", "Speaker 2"}));
  }
  // A 10-byte blob reads as two floats and matches a two-value speaker.
  add_person("p2", "Bo");
  lib.conn.execute(
      "INSERT INTO person_samples (id, person_id, kind, path, dim, vector, model_id, created_at) "
      "VALUES ('s2', 'p2', 'voice', 'b.wav', 2, X'000000000000803F0102', 'embedding', datetime('now'))");
  EXPECT_EQ(names(speakers, ids), (Strings{"Speaker 1", "Bo"}));
  // Rows that are not text and blob are skipped; a face sample is not a voice.
  lib.conn.execute(
      "INSERT INTO person_samples (id, person_id, kind, path, dim, vector, model_id, created_at) "
      "VALUES ('s3', 'p1', 'voice', 'c.wav', 2, 'text', 'embedding', datetime('now')),"
      "       ('s4', 'p1', 'face', 'd.jpg', 2, X'0000803F00000000', 'auraface-glintr100', datetime('now'))");
  EXPECT_EQ(names(speakers, ids), (Strings{"Speaker 1", "Bo"}));
  // Lists of unequal length give the shorter.
  EXPECT_EQ(person_samples::match_names(lib.data, {"spk-2"}, unchanged, speakers), (Strings{"Bo"}));
  // A library that cannot be read leaves the labels.
  const auto broken = lib.dir.file("broken");
  fs::create_directories(broken);
  testing::write_text(broken + "/library.db", "not a database, but long enough to be read as a header page");
  EXPECT_EQ(person_samples::match_names(broken, ids, unchanged, speakers), unchanged);
}

}  // namespace person_samples_test
}  // namespace orvix
