// Face people on a real library file: grouping and matching, automatic names
// and their renumbering, avatars, the removal of unseen automatic people, the
// hash interim, and the face pass over real JPEG keyframes with a sidecar
// script written by the test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "config.hpp"
#include "library_fixture.hpp"
#include "model_budget.hpp"
#include "people.hpp"
#include "person_samples.hpp"
#include "support.hpp"
#include "vision_fixture.hpp"

namespace orvix {
namespace face_people_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::EnvGuard;
using Groups = std::vector<std::vector<std::size_t>>;

// Three unit vectors of 3 floats with the given pairwise cosines (0-1, 0-2, 1-2).
std::vector<std::vector<float>> with_cosines(double c01, double c02, double c12) {
  // The first vector is the x axis, the second lies in the x-y plane, and the third gets whatever
  // z makes its length 1. For 0.9, 0.5, 0.1: b1 = sqrt(0.19) = 0.436, b2 = (0.1 - 0.45) / 0.436 =
  // -0.803, b3 = sqrt(1 - 0.25 - 0.645) = 0.324. `c01` must lie strictly between -1 and 1, or b1
  // is 0 or not a number, and the three cosines must be possible together, or b3 is the root of a
  // negative number.
  const double b1 = std::sqrt(1 - c01 * c01);
  const double b2 = (c12 - c01 * c02) / b1;
  const double b3 = std::sqrt(1 - c02 * c02 - b2 * b2);
  return {{1.0f, 0.0f, 0.0f},
          {static_cast<float>(c01), static_cast<float>(b1), 0.0f},
          {static_cast<float>(c02), static_cast<float>(b2), static_cast<float>(b3)}};
}

TEST(FaceGrouping, AverageLinkageAtTheThreshold) {
  const auto three = with_cosines(0.9, 0.5, 0.1);
  struct Case {
    std::string name;
    std::vector<std::vector<float>> embeddings;
    float threshold;
    Groups groups;
  };
  // The case at 0.25 tells average linkage from complete linkage: the weakest pair, 1 and 2, has a
  // cosine of 0.1 and would keep the groups apart, but the mean of 0.5 and 0.1 is 0.3 and joins
  // them. The case of different lengths uses a threshold below 0, so that treating such a pair as
  // cosine 0 would wrongly join it.
  const std::vector<Case> cases = {
      {"0 and 1 first, then {0,1} to 2 averages 0.3", three, 0.55f, {{0, 1}, {2}}},
      {"a low threshold joins all", three, 0.25f, {{0, 1, 2}}},
      {"nothing qualifies", three, 0.95f, {{0}, {1}, {2}}},
      {"different lengths never join", {{1, 0}, {1, 0, 0}}, -0.5f, {{0}, {1}}},
      {"equal averages: the first pair found merges", {{1, 0}, {1, 0}, {0, 1}, {0, 1}}, 0.5f, {{0, 1}, {2, 3}}},
      {"a zero vector joins nothing above 0", {{0, 0}, {1, 0}}, 0.1f, {{0}, {1}}},
      {"none", {}, 0.5f, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(people::cluster_faces(c.embeddings, c.threshold), c.groups) << c.name;
}

TEST(FaceGrouping, ThresholdsByModelOrSetting) {
  config::reset_for_tests();
  testing::ClearedSettings cleared{"ORVIX_FACE_CLUSTER_THR"};
  // What counts is a part of the model name: `glintr` is enough wherever it stands, as in
  // `my-glintr`, while `AuraFace` without it stays at 0.55.
  const std::vector<std::pair<std::string, float>> models = {
      {"auraface-glintr100", 0.30f}, {"my-glintr", 0.30f},   {"arcface50", 0.30f},
      {"AuraFace", 0.55f},           {"face-hash-v1", 0.55f}, {"face-demo-v1", 0.55f},
  };
  for (const auto& [model, threshold] : models) EXPECT_EQ(people::face_cluster_threshold(model), threshold) << model;
  {
    // The setting wins over the model, 0.9 against 0.30. The inner block ends this guard before
    // the next value is tried.
    EnvGuard set("ORVIX_FACE_CLUSTER_THR", "0.9");
    EXPECT_EQ(people::face_cluster_threshold("auraface-glintr100"), 0.9f);
  }
  // Text that is not a number is passed over, and the threshold of the model applies again.
  EnvGuard junk("ORVIX_FACE_CLUSTER_THR", "abc");
  EXPECT_EQ(people::face_cluster_threshold("face-hash-v1"), 0.55f);
}

TEST(FaceGrouping, TheQueryVectorSumsUnitVectorsOverTheFirstLength) {
  // (3, 4) becomes (0.6, 0.8). The second vector has length sqrt(0 + 4 + 81) = sqrt(85), so its 9
  // counts in the length although that third value is then dropped, because the first vector has
  // two. The sum, about (0.6, 1.017), is not scaled back to length 1.
  EXPECT_EQ(people::cluster_vector({{3, 4}, {0, 2, 9}}), (std::vector<float>{0.6f, 0.8f + 2 / std::sqrt(85.0f)}));
  // A vector of length 0 cannot be scaled, and it must add zeros rather than the NaN of a division
  // by 0.
  EXPECT_EQ(people::cluster_vector({{0, 0}}), (std::vector<float>{0, 0}));
}

class FacePeople : public ::testing::Test {
 protected:
  // The body runs after `cleared_` and `lib` are built, and the destructor's reset runs before
  // they go. Resetting at both ends keeps a setting override made inside one test from reaching
  // the next.
  FacePeople() { config::reset_for_tests(); }
  ~FacePeople() override { config::reset_for_tests(); }

  // The default source marks a person as found by the face pass. Tests pass another source to show
  // which people the automatic naming and removal leave alone.
  void person(const std::string& id, const std::string& name, const std::string& source = "face-sface") {
    lib.conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, ?3, datetime('now'))",
                     id, name, source);
  }
  void video(const std::string& id) {
    lib.add_asset(id, id + ".mp4");
    lib.conn.execute("UPDATE assets SET kind = 'video' WHERE id = ?1", id);
  }
  // Appearances lie one second apart from 0 ms on, so `times` is the number of different moments;
  // 0 leaves the person unseen.
  void seen(const std::string& person_id, const std::string& asset, int times) {
    for (int i = 0; i < times; ++i) people::upsert_appearance(lib.conn, person_id, asset, i * 1000);
  }
  // `dim` is given apart from the blob, so a test can store a row whose stated length does not fit
  // its bytes.
  void embedding(const std::string& person_id, const std::string& asset, const std::vector<std::uint8_t>& blob,
                 std::int64_t dim, const std::string& model, const std::string& created = "2026-01-01 00:00:00") {
    auto stmt = lib.conn.prepare(
        "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at) "
        "VALUES (lower(hex(randomblob(8))), ?1, ?2, 0, ?3, ?4, ?5, ?6)");
    stmt.bind(1, person_id).bind(2, asset).bind(3, dim).bind_blob(4, blob).bind(5, model).bind(6, created);
    stmt.run();
  }
  // The bytes are the floats as they lie in memory, 4 for each value, so two floats give a blob of
  // 8 bytes.
  static std::vector<std::uint8_t> blob(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Rowid order does not depend on the name, so a renamed person keeps its place and the lists
    // can be compared before and after.
    auto stmt = lib.conn.prepare("SELECT display_name FROM people ORDER BY rowid");
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }
  std::int64_t count(const std::string& sql) { return lib.conn.query_int64(sql); }

  testing::ClearedSettings cleared_{"ORVIX_FACE_CLUSTER_THR"};
  testing::Library lib;
};

TEST_F(FacePeople, MatchingUsesCompatibleRowsOfBothTablesElseMakesAPerson) {
  video("a1");
  person("p-hash", "Person 1");
  person("p-short", "Person 2");
  person("p-sample", "Ada", "manual");
  // One hash row and one row of the query's model: both count in the mean (1, 1) / 2.
  embedding("p-hash", "a1", blob({1, 0}), 2, "face-hash-v1");
  embedding("p-hash", "a1", blob({0, 1}), 2, "auraface-glintr100");
  // 10 bytes with dim 2: the tail is ignored and (1, -1) is used; the same blob with dim 3 is skipped.
  auto ten = blob({1, -1});
  // Two more bytes make 10. With dim 2 the vector needs 8 and they are there; with dim 3 it would
  // need 12, so that row cannot be read in full.
  ten.push_back(7);
  ten.push_back(7);
  embedding("p-short", "a1", ten, 2, "auraface-glintr100");
  embedding("p-short", "a1", ten, 3, "auraface-glintr100");
  person_samples::insert_sample(lib.conn, "p-sample", "face", "/photos/ada.jpg", std::vector<float>{-1, 0},
                                "auraface-glintr100");

  // Each query lies close to one person: (1, 1.05) has a cosine of about 0.9997 with (1, 1), -0.02
  // with (1, -1) and -0.69 with (-1, 0). With the model's threshold of 0.30, only `p-hash`
  // qualifies there.
  const std::vector<std::pair<std::vector<float>, std::string>> cases = {
      {{1, 1.05f}, "p-hash"}, {{1, -0.9f}, "p-short"}, {{-1, 0.1f}, "p-sample"}};
  for (const auto& [vector, expected] : cases) {
    EXPECT_EQ(people::match_face_person(lib.conn, vector, "auraface-glintr100", "Person 9"), expected);
  }
  // `Person 9` is the name for a person the match has to create, so the count of 3 shows that
  // every query above found somebody who was already there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM people"), 3);

  // Under the hash model's 0.55 and with only the hash model's rows, (0, 1) reaches nobody.
  auto made = people::match_face_person(lib.conn, std::vector<float>{0, 1}, "face-demo-v1", "Person 9");
  // The one row that counts here is (1, 0), whose cosine with (0, 1) is 0. Had the row of the
  // other model been averaged in, (1, 1) / 2 would give 0.71, and `p-hash` would have been found
  // above 0.55.
  EXPECT_TRUE(made.starts_with("person-face-")) << made;
  // 36 characters follow the prefix, the length of a UUID in text form.
  EXPECT_EQ(made.size(), std::string("person-face-").size() + 36);
  EXPECT_EQ(lib.text("SELECT display_name || ' ' || source FROM people WHERE id = ?1", made), "Person 9 face-sface");

  // A row whose vector is not a blob fails the match.
  lib.conn.execute("UPDATE person_embeddings SET vector = 'text' WHERE model_id = 'face-hash-v1'");
  EXPECT_THROW(people::match_face_person(lib.conn, std::vector<float>{1, 0}, "face-hash-v1", "P"), Error);
}

TEST(AutoPersonNumber, OnlyPersonOrTheChineseWordAndAPositiveNumber) {
  // Spaces around the number and a plus sign are accepted, but the word must match in case and be
  // followed by a space. The largest 64-bit integer still counts; one more overflows and gives no
  // number, as 0 and negative numbers do.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"Person 1", 1},       {"Person  12 ", 12},   {"人物 2", 2},          {"Person +3", 3},
      {"Person 0", {}},      {"Person -2", {}},     {"Person 3a", {}},      {"person 3", {}},
      {"Person", {}},        {"Person ", {}},       {"Persons 3", {}},      {"人物2", {}},
      {"Person 9223372036854775807", 9223372036854775807}, {"Person 9223372036854775808", {}},
      {"Person of interest", {}},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(people::auto_person_number(name), number) << name;
}

TEST_F(FacePeople, NextNumberIsTheSmallestFreeOneOfFacePeople) {
  EXPECT_EQ(people::next_person_number(lib.conn), "Person 1");
  person("f1", "Person 1");
  person("f3", "Person 3", "face-yunet");
  person("f2", "人物 2", "face-demo");
  person("s5", "Person 5", "speaker");  // not a face person
  person("ada", "Ada");
  // Taken are 1, 3 and, through the Chinese name, 2, so the answer is 4. Were the Chinese word not
  // read as a number too, 2 would look free.
  EXPECT_EQ(people::next_person_number(lib.conn), "Person 4");
  auto autos = people::auto_face_people(lib.conn);
  // The list follows the numbers and not the order of insertion: `f2` was added after `f3` but
  // comes before it. `Ada` has no number and `s5` no face source, so both are left out.
  EXPECT_EQ(autos, (std::vector<std::pair<std::string, std::int64_t>>{{"f1", 1}, {"f2", 2}, {"f3", 3}}));
}

TEST_F(FacePeople, RenumberingPutsTheMostSeenFirstUnlessAlreadyCompact) {
  video("a1");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> people;  // name, appearances
    std::vector<std::string> after;
    // Counts the people whose name really changed. In the third case `Person 1` is seen most and
    // keeps its name, so one rename is reported although two people are numbered.
    std::uint64_t renamed;
  };
  // The second case keeps its names even though `Person 2` is seen more often: 1 and 2 have no
  // gap, so nothing is sorted again. In the third, 4 and 1 do leave a gap. `Ada` has the most
  // appearances but takes no number.
  const std::vector<Case> cases = {
      {"gaps close, most seen first", {{"Person 2", 5}, {"Person 5", 1}}, {"Person 1", "Person 2"}, 2},
      {"already compact", {{"Person 1", 1}, {"Person 2", 9}}, {"Person 1", "Person 2"}, 0},
      {"the Chinese word is renamed too", {{"人物 4", 2}, {"Person 1", 3}, {"Ada", 9}}, {"Person 2", "Person 1", "Ada"},
       1},
      {"nobody", {}, {}, 0},
  };
  for (const auto& c : cases) {
    // The cases reuse the ids `f0`, `f1` and so on, so the people of the case before have to go
    // first.
    lib.conn.execute("DELETE FROM people");
    for (std::size_t i = 0; i < c.people.size(); ++i) {
      const auto id = fmt::format("f{}", i);
      person(id, c.people[i].first);
      seen(id, "a1", c.people[i].second);
    }
    EXPECT_EQ(people::compact_auto_face_names(lib.conn), c.renamed) << c.name;
    EXPECT_EQ(names(), c.after) << c.name;
  }
}

TEST_F(FacePeople, AvatarTextIsCompactSortedAndWrittenOnce) {
  video("a1");
  person("f1", "Person 1");
  people::FaceBox face{.x = 10, .y = 20, .w = 30, .h = 40, .score = 0.5};
  people::update_avatar(lib.conn, "f1", "a1", 3000, face, "f.jpg");
  // Avatar text is compared as a string, so key order and number format matter: keys are sorted,
  // there are no spaces, and whole values keep their `.0`.
  const std::string first = R"({"framePath":"f.jpg","h":40.0,"score":0.5,"w":30.0,"x":10.0,"y":20.0})";
  EXPECT_EQ(lib.text("SELECT avatar_box_json FROM people WHERE id = ?1", "f1"), first);
  // A person who already has an avatar keeps it, even when the new face has a higher score; asset,
  // time and box all stay those of the first call.
  people::update_avatar(lib.conn, "f1", "a2", 5000, {.x = 1, .y = 1, .w = 1, .h = 1, .score = 1}, "g.jpg");
  EXPECT_EQ(lib.text("SELECT avatar_asset_id || ' ' || avatar_time_ms || ' ' || avatar_box_json FROM people "
                     "WHERE id = ?1",
                     "f1"),
            "a1 3000 " + first);
  // JSON has no NaN or infinity, so such coordinates are written as null and the text can still be
  // parsed.
  EXPECT_EQ(people::avatar_box_json({.x = NAN, .y = INFINITY, .w = 1.25, .h = 2, .score = 0}, "a/b.jpg"),
            R"({"framePath":"a/b.jpg","h":2.0,"score":0.0,"w":1.25,"x":null,"y":null})");
}

TEST_F(FacePeople, OnlyAutomaticFacePeopleWithoutAppearancesAreRemoved) {
  video("a1");
  person("gone", "Person 7");
  // An embedding does not count as being seen: this person is removed, and its embedding row goes
  // with it.
  embedding("gone", "a1", blob({1, 0}), 2, "face-hash-v1");
  person("seen", "Person 8");
  seen("seen", "a1", 1);
  // Starts with the automatic word but has no number, so it is taken for a name the user gave. A
  // check of the prefix alone would delete this person.
  person("named", "Person of interest");
  person("lower", "person x");
  person("ada", "Ada", "face-yunet");
  person("speaker", "Person 9", "speaker");
  EXPECT_EQ(people::remove_empty_face_people(lib.conn), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"Person 8", "Person of interest", "person x", "Ada", "Person 9"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_embeddings"), 0);
}

TEST_F(FacePeople, TheHashInterimEndsOnlyWhenItBeganHereAndSaysSo) {
  testing::ClearedSettings cleared{"ORVIX_FACE", "ORVIX_FACE_HASH_EMBED", "ORVIX_YUNET_MODEL", "ORVIX_SFACE_MODEL",
                                   "ORVIX_FACE_DEMO"};
  EXPECT_FALSE(people::end_face_hash_interim());  // no model set
  people::enable_face_hash_interim();
  EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), "1");
  EXPECT_FALSE(people::end_face_hash_interim());  // still no model
  {
    // The YuNet model on its own is enough to end the interim, as the SFace setting is still
    // cleared here.
    EnvGuard model("ORVIX_YUNET_MODEL", "/m/yunet.onnx");
    EXPECT_TRUE(people::end_face_hash_interim());
    EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), std::nullopt);
    // The first call already took the setting away, so there is nothing left to end and the answer
    // is false.
    EXPECT_FALSE(people::end_face_hash_interim());
  }
  // A setting given, even empty, keeps the interim away.
  config::reset_for_tests();
  EnvGuard empty("ORVIX_FACE_HASH_EMBED", "");
  people::enable_face_hash_interim();
  EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), "");
}

// The face pass over JPEG keyframes made by ffmpeg, with a sidecar script
// that answers for each picture what `answers.json` (picture file name ->
// faces) holds, or exits 1 when it holds "fail".
class FacePass : public FacePeople {
 protected:
  // The cap is set through a free function and not held by this fixture, so without this the 1 s
  // of one test would stay in force for the tests after it.
  ~FacePass() override { people::set_face_run_cap_for_tests(std::nullopt); }
  // All members exist by now, so the paths and the environment are set; the body writes the files
  // behind them. The three pictures are taken at 0, 1 and 2 s of the clip and listed at 0, 1000
  // and 2000 ms.
  FacePass() {
    model_budget::reset_for_tests();
    video("a1");
    testing::make_silent_video(clip_, 3);
    for (int i = 0; i < 3; ++i) {
      frames_.emplace_back(i * 1000, dir_.file(fmt::format("kf_{}.jpg", i)));
      testing::make_media({"-ss", fmt::format("{}", i), "-i", clip_, "-frames:v", "1"}, frames_.back().second);
    }
    testing::write_text(script_, R"(import json, os, sys
with open(os.path.join(os.path.dirname(sys.argv[0]), "answers.json")) as f:
    answers = json.load(f)
if answers == "fail":
    sys.exit(1)
print(json.dumps({"faces": answers.get(os.path.basename(sys.argv[1]), [])}))
)");
  }
  // Has to run before the first `pass`: the script opens this file on each run and would end with
  // an error if it were not there.
  void answer(const json& answers) { testing::write_text(dir_.file("answers.json"), answers.dump()); }
  std::uint32_t pass() { return people::detect_faces_for_asset(lib.conn, "a1", frames_); }
  std::vector<std::string> appearances() {
    std::vector<std::string> out;
    auto stmt = lib.conn.prepare(
        "SELECT p.display_name || ' ' || a.speaker_id FROM person_appearances a JOIN people p ON p.id = a.person_id "
        "ORDER BY a.time_ms, p.display_name");
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }

  // The order of these members matters. `clip_` and `script_` are paths inside `dir_`, `bin_`
  // points to `script_`, and the three guards come after `face_settings_` so that the clearing
  // does not undo them.
  testing::TempDir dir_;
  std::string clip_ = dir_.file("clip.mp4");
  std::string script_ = dir_.file("face.py");
  std::vector<std::pair<std::int64_t, std::string>> frames_;
  testing::ClearedSettings face_settings_{"ORVIX_FACE",         "ORVIX_FACE_DEMO",      "ORVIX_FACE_HASH_EMBED",
                                          "ORVIX_YUNET_MODEL",  "ORVIX_SFACE_MODEL",    "ORVIX_FACE_MAX_FRAMES",
                                          "ORVIX_FACE_DUMP",    "ORVIX_FACE_EMBED_MODEL"};
  EnvGuard demo_{"ORVIX_FACE_DEMO", "1"};  // the per-picture route, no hash variable for the child
  EnvGuard python_{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard bin_{"ORVIX_FACE_BIN", script_};
};

TEST_F(FacePass, GroupsMatchesAndStoresTheFacesOfTheKeyframes) {
  // `a` and `b` are at right angles, so their cosine is 0 and they stay apart at any positive
  // threshold, while the faces that carry `a` match each other exactly.
  const json a = {1.0, 0.0, 0.0};
  const json b = {0.0, 1.0, 0.0};
  answer({{"kf_0.jpg", {{{"x", 1}, {"y", 2}, {"w", 10}, {"h", 10}, {"score", 0.9}, {"embedding", a}, {"demo", true}},
                        {{"x", 50}, {"y", 2}, {"w", 20}, {"h", 20}, {"score", 0.9}, {"embedding", a}, {"demo", true}},
                        {{"x", 9}, {"y", 9}, {"w", 5}, {"h", 5}, {"score", 0.5}}}},
          {"kf_1.jpg", {{{"w", 8}, {"h", 8}, {"score", 0.8}, {"embedding", b}, {"modelId", "other-model"}}}},
          {"kf_2.jpg", {{{"w", 12}, {"h", 12}, {"score", 0.7}, {"embedding", a}, {"demo", true}}}}});
  const auto dump = dir_.file("faces.jsonl");
  EnvGuard dump_to("ORVIX_FACE_DUMP", dump);

  // The lone face without embedding is its own person, named first; groups {a x3} and {b} follow.
  EXPECT_EQ(pass(), 4u);
  const auto lone = "person-face-a1-0-2";
  EXPECT_EQ(lib.text("SELECT display_name || ' ' || source FROM people WHERE id = ?1", lone), "Person 1 face-yunet");
  EXPECT_EQ(appearances(),
            (std::vector<std::string>{"Person 1 face@0", "Person 2 face@0", "Person 3 face@1000", "Person 2 face@2000"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_embeddings"), 4);
  // The answer decides the model stored with the embedding: `demo` gives `face-demo-v1`, and a
  // `modelId` is kept as it stands.
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_embeddings WHERE model_id = 'face-demo-v1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_embeddings WHERE model_id = 'other-model'"), 1);
  // The best face of the group is the largest: 20 x 20 at 0 ms.
  EXPECT_EQ(lib.text("SELECT avatar_time_ms || ' ' || avatar_box_json FROM people WHERE display_name = ?1", "Person 2"),
            fmt::format(R"(0 {{"framePath":"{}","h":20.0,"score":0.9,"w":20.0,"x":50.0,"y":2.0}})", frames_[0].second));
  std::ifstream lines(dump);
  std::string first;
  // The dump holds one JSON object per line. This is the first face of the first picture, with its
  // time and size but not its position.
  std::getline(lines, first);
  EXPECT_EQ(first, R"({"emb":[1.0,0.0,0.0],"h":10.0,"score":0.9,"t":0,"w":10.0})");

  // A second pass replaces the asset's results. The lone face keeps its id and
  // name; the groups are matched anew after the asset's old embeddings went,
  // so they become new people and the old automatic ones, now unseen, go. A
  // person the user named stays without appearances.
  lib.conn.execute("UPDATE people SET display_name = 'Ada' WHERE display_name = 'Person 3'");
  EXPECT_EQ(pass(), 4u);
  // While the new groups are named, `Person 2` still exists from the first pass and the lone face
  // holds 1. Renaming to `Ada` has freed 3, so the groups become 3 and 4. The old `Person 2` goes
  // only afterwards, which leaves the gap.
  EXPECT_EQ(appearances(), (std::vector<std::string>{"Person 1 face@0", "Person 3 face@0", "Person 4 face@1000",
                                                     "Person 3 face@2000"}));
  EXPECT_EQ(lib.text("SELECT display_name FROM people WHERE id = ?1", lone), "Person 1");
  EXPECT_EQ(names(), (std::vector<std::string>{"Person 1", "Ada", "Person 3", "Person 4"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_embeddings"), 4);

  // A detector that answers "no faces" clears the asset's faces.
  answer(json::object());
  // The result 0 looks the same as after a failed run, but here the detector did answer, so the
  // old faces are replaced by none.
  EXPECT_EQ(pass(), 0u);
  EXPECT_TRUE(appearances().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_embeddings"), 0);
}

TEST_F(FacePass, AFailingDetectorLeavesTheEarlierResults) {
  answer({{"kf_1.jpg", {{{"w", 8}, {"h", 8}, {"score", 0.8}, {"embedding", {1.0, 0.0}}}}}});
  // Ends the test if nothing was stored, since "unchanged" would mean little with an empty start.
  ASSERT_EQ(pass(), 1u);
  const auto before = appearances();
  people::set_face_run_cap_for_tests(std::chrono::milliseconds(1'000));
  // The failures are applied one after another and not undone, so their order matters: each later
  // one has to take effect whatever the earlier ones left behind. The sleeping script no longer
  // reads the answers, and a missing interpreter gets to no script at all.
  const std::vector<std::pair<std::string, std::function<void()>>> failures = {
      {"every run exits 1", [&] { answer("fail"); }},
      {"every run overruns its time", [&] { testing::write_text(script_, "import time\ntime.sleep(60)\n"); }},
      {"the interpreter cannot start", [&] { config::set_setting_override("ORVIX_PYTHON", dir_.file("none")); }},
  };
  for (const auto& [name, fail] : failures) {
    fail();
    EXPECT_EQ(pass(), 0u) << name;
    EXPECT_EQ(appearances(), before) << name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM person_embeddings"), 1) << name;
  }
  {
    // No picture left to look at: nothing was asked, nothing changes.
    EnvGuard none("ORVIX_FACE_MAX_FRAMES", "0");
    testing::write_text(script_, "print('{\"faces\": []}')\n");
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(appearances(), before);
  }
  // Faces off, or no face mode at all: the pass does nothing.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"ORVIX_FACE", "off"},
                                                                                   {"ORVIX_FACE_DEMO", "0"}}) {
    EnvGuard set(name, value);
    // With the demo mode at 0, the hash setting could still be a way to run the pass, so it is
    // switched off as well.
    EnvGuard hash("ORVIX_FACE_HASH_EMBED", "0");
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(appearances(), before);
  }
}

TEST_F(FacePass, FrameLimitTakesTheFirstExistingPictures) {
  answer({{"kf_0.jpg", {{{"w", 8}, {"h", 8}, {"score", 0.8}}}},
          {"kf_1.jpg", {{{"w", 8}, {"h", 8}, {"score", 0.8}}}},
          {"kf_2.jpg", {{{"w", 8}, {"h", 8}, {"score", 0.8}}}}});
  // The missing picture must not use up the limit: with a limit of 1, the pass goes on to the
  // picture at 1000 ms and still finds one face.
  fs::remove(frames_[0].second);
  // Only a plain whole number, with or without a plus sign, limits the pass. "-5", " 1" with its
  // leading space and "1.0" are treated as if unset, so both remaining pictures are looked at.
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {std::nullopt, 2}, {"+1", 1}, {"1", 1}, {"-5", 2}, {" 1", 2}, {"1.0", 2}};
  for (const auto& [value, seen] : cases) {
    EnvGuard limit("ORVIX_FACE_MAX_FRAMES", value);
    EXPECT_EQ(pass(), seen) << value.value_or("<unset>");
  }
  // The runs with a limit of 1 drop the person at 2000 ms, and the later runs bring it back. By
  // then 2 is free again, so the names end as they were after the first run.
  EXPECT_EQ(appearances(), (std::vector<std::string>{"Person 1 face@1000", "Person 2 face@2000"}));
}

}  // namespace face_people_test
}  // namespace orvix
