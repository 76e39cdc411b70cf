// The people store: slugs, automatic speaker names, person ids, the
// speaker sync on a real library, avatar fields and shot ranges.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <nlohmann/json.hpp>
#include <string>

#include "library_fixture.hpp"
#include "people.hpp"

namespace orvix {
namespace people_test {

using json = nlohmann::json;

// Letters are lowercased, runs of other characters become one dash and dashes at the ends go.
// Letters outside ASCII are dropped from the readable part, and a tag of "u" and 12 hex digits
// stands for them: "Zoë Kravitz" gives "zo-kravitz" plus a tag, and a name with no ASCII letters
// is the tag alone. Wide and no-break spaces are trimmed without adding a tag.
TEST(NameSlug, FoldsNamesToShortAsciiIds) {
  // The dash for the space is character 64, so the cut falls right after it and nothing trims it
  // again.
  const std::string long_name = std::string(63, 'a') + " bcdefg";  // 70 characters
  const struct {
    std::string name;
    std::string slug;
  } cases[] = {
      {"Alice", "alice"},
      {" Dr. Jane O'Neil ", "dr-jane-o-neil"},
      {"!!!", "unnamed"},
      {"", "unnamed"},
      {"\u3000Bob\u00a0", "bob"},
      {"张三", "ueb2520bd703b"},
      {"Zoë Kravitz", "zo-kravitz-ue1313875e013"},
      {"R2-D2", "r2-d2"},
      {"--a  b--", "a-b"},
      // The cut at 64 characters may keep the dash before the next word.
      {long_name, std::string(63, 'a') + "-"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(people::name_slug(c.name), c.slug) << c.name;
}

TEST(NameSlug, NonAsciiNamesDifferingInCaseShareTheirTagAndOthersDoNot) {
  // The tag must be made from the case-folded name, with Ë folded as well as the ASCII letters;
  // otherwise one person typed in two ways would get two ids.
  EXPECT_EQ(people::name_slug("Zoë Kravitz"), people::name_slug("ZOË KRAVITZ"));
  // Both names shrink to "zo", so the tag is all that keeps these two people apart.
  EXPECT_NE(people::name_slug("Zoë"), people::name_slug("Zoé"));
  // Punctuation that is not a letter or digit adds no tag.
  EXPECT_EQ(people::name_slug("Ann — Lee"), "ann-lee");
}

// "Speaker" and "other", in either case, need a space and then digits to the end, with blanks
// allowed after them. The Chinese label needs no space and may stand without a number, but not
// with a letter. A blank label counts as automatic. The answer decides whether a speaker gets an
// id of its own or one shared by name.
TEST(AutoSpeakerName, TellsEngineLabelsFromNames) {
  const struct {
    std::string label;
    bool automatic;
  } cases[] = {
      {"Speaker 1", true},  {"speaker 12", true}, {"SPEAKER  3 ", true}, {"Speaker ", false},
      {"Speaker", false},   {"Speaker 1a", false}, {"Speakers 1", false}, {"other 2", true},
      {"Other 2", true},    {"other", false},      {"other ", false},     {"other x", false},
      {"说话人 3", true},   {"说话人3", true},     {"说话人", true},      {"说话人 A", false},
      {"", true},           {"   ", true},         {"Person 3", false},   {"Alice", false},
      {"Speaker 1 Bob", false},
  };
  for (const auto& c : cases) EXPECT_EQ(people::is_auto_speaker_name(c.label), c.automatic) << '"' << c.label << '"';
}

// An automatic label says nothing about who speaks, so the id is built from asset and speaker id,
// and "Speaker 1" of two recordings stays two people. The demo source leaves the asset out. A real
// name gives a slug id under either source, which joins that name across assets; "!!!" counts as a
// name and lands on "unnamed".
TEST(NewPersonId, FollowsTheLabelAndTheSource) {
  EXPECT_EQ(people::new_person_id("speaker", "A", "spk-1", "Speaker 1"), "person-spk-A-spk-1");
  EXPECT_EQ(people::new_person_id("speaker-demo", "A", "spk-1", "Speaker 1"), "person-demo-spk-1");
  EXPECT_EQ(people::new_person_id("speaker-demo", "A", "spk-1", "Alice"), "person-named-alice");
  EXPECT_EQ(people::new_person_id("speaker", "A", "spk-2", "!!!"), "person-named-unnamed");
  EXPECT_EQ(people::new_person_id("speaker", "A", "spk-2", "张三"), "person-named-ueb2520bd703b");
}

// The speaker id spk-1 exists in both assets under different labels, and "Alice" is spk-2 in one
// and spk-1 in the other. A sync that looked up speakers by id alone, or people by speaker id,
// would mix them up.
class SpeakerSync : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_asset("A", "a.m4a");
    lib.add_asset("B", "b.m4a");
    speaker("A", "spk-1", "Speaker 1");
    speaker("A", "spk-2", "Alice");
    speaker("B", "spk-1", "Alice");
    // The later segment goes in first, so taking the first row found instead of the smallest start
    // would give 4200 and not 1500.
    segment("A", "spk-1", 4200);
    segment("A", "spk-1", 1500);
    segment("B", "spk-1", 700);
  }
  void speaker(const std::string& asset, const std::string& id, const std::string& label) {
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES (?1, ?2, ?3)", id, asset, label);
  }
  void segment(const std::string& asset, const std::string& speaker_id, std::int64_t start) {
    // The row id is asset and start time, so two segments of one asset need different starts. Each
    // lasts one second.
    lib.conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, speaker_id, created_at) "
        "VALUES (?1, ?2, ?3, ?3 + 1000, 'utterance', 'words', ?4, datetime('now'))",
        asset + "-" + std::to_string(start), asset, start, speaker_id);
  }
  // "person|name|source" rows, by id.
  std::vector<std::string> people_rows() {
    std::vector<std::string> rows;
    // Sorting by id makes the rows comparable whatever order they were written in.
    auto stmt = lib.conn.prepare("SELECT id || '|' || display_name || '|' || source FROM people ORDER BY id");
    while (stmt.step()) rows.push_back(stmt.column_text(0));
    return rows;
  }
  // "person|asset|speaker|time" rows.
  std::vector<std::string> appearance_rows() {
    std::vector<std::string> rows;
    auto stmt = lib.conn.prepare(
        "SELECT person_id || '|' || asset_id || '|' || speaker_id || '|' || time_ms FROM person_appearances "
        "ORDER BY person_id, asset_id, speaker_id");
    while (stmt.step()) rows.push_back(stmt.column_text(0));
    return rows;
  }
  testing::Library lib;
};

TEST_F(SpeakerSync, SpeakersBecomePeopleLinkedAtTheirFirstWords) {
  // The result counts speakers whose person was written, not distinct people: three speakers, two
  // of them Alice, make two people and return 3.
  EXPECT_EQ(people::sync_speaker_people(lib.conn, std::nullopt, "speaker"), 3u);
  EXPECT_EQ(people_rows(), (std::vector<std::string>{"person-named-alice|Alice|speaker",
                                                     "person-spk-A-spk-1|Speaker 1|speaker"}));
  // spk-2 of A has no segments: it is met at 0.
  EXPECT_EQ(appearance_rows(), (std::vector<std::string>{"person-named-alice|A|spk-2|0", "person-named-alice|B|spk-1|700",
                                                         "person-spk-A-spk-1|A|spk-1|1500"}));
  // Appearance ids are random, so only their form can be checked: a version 4 UUID has a 4 at the
  // start of its third group and 8, 9, a or b at the start of the fourth. No row gives an empty
  // string, which fails the match.
  auto uuid = lib.conn.query_text("SELECT id FROM person_appearances LIMIT 1").value_or("");
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;

  // A second sync over unchanged speakers arrives at the same person ids and must change neither
  // table, nor link a speaker twice.
  auto people_before = people_rows();
  auto appearances_before = appearance_rows();
  people::sync_speaker_people(lib.conn, std::nullopt, "speaker");
  EXPECT_EQ(people_rows(), people_before);
  EXPECT_EQ(appearance_rows(), appearances_before);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM person_appearances"), 3);
}

TEST_F(SpeakerSync, OneAssetOnlyTouchesThatAsset) {
  // Alice also speaks in A, but her link there must not appear when only B is synced.
  people::sync_speaker_people(lib.conn, std::string_view("B"), "speaker");
  EXPECT_EQ(people_rows(), (std::vector<std::string>{"person-named-alice|Alice|speaker"}));
  EXPECT_EQ(appearance_rows(), (std::vector<std::string>{"person-named-alice|B|spk-1|700"}));
}

TEST_F(SpeakerSync, APersonOfAnotherSourceKeepsItsNameAndGainsTheLinks) {
  // This id is the one the label "Alice" leads to, so the sync meets a person that was entered by
  // hand.
  lib.conn.execute(
      "INSERT INTO people (id, display_name, source, created_at) VALUES ('person-named-alice', 'ALICE', 'manual', "
      "datetime('now'))");
  // Only "Speaker 1" counts. Both Alice speakers find a row of another source, which keeps its
  // spelling and source and is not counted, though their appearances are still linked.
  EXPECT_EQ(people::sync_speaker_people(lib.conn, std::nullopt, "speaker"), 1u);
  EXPECT_EQ(people_rows(), (std::vector<std::string>{"person-named-alice|ALICE|manual",
                                                     "person-spk-A-spk-1|Speaker 1|speaker"}));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM person_appearances WHERE person_id = 'person-named-alice'"), 2);
}

TEST_F(SpeakerSync, ARelabelledSpeakerRenamesItsVoicePersonAndMovesTheTime) {
  people::sync_speaker_people(lib.conn, std::nullopt, "speaker");
  // "Speaker 01" is still an automatic label, so the person id stays the same and only the name
  // follows. A real name would lead to a "person-named-" id instead.
  lib.conn.execute("UPDATE asset_speakers SET label = 'Speaker 01' WHERE id = 'spk-1' AND asset_id = 'A'");
  // Now the earliest segment, ahead of 1500, so the existing appearance has to move to 300.
  segment("A", "spk-1", 300);
  // Both speakers of A are written again, the unchanged Alice included, hence 2.
  EXPECT_EQ(people::sync_speaker_people(lib.conn, std::string_view("A"), "speaker"), 2u);
  EXPECT_EQ(lib.text("SELECT display_name FROM people WHERE id = ?1", "person-spk-A-spk-1"), "Speaker 01");
  EXPECT_EQ(lib.text("SELECT time_ms FROM person_appearances WHERE person_id = ?1", "person-spk-A-spk-1"), "300");
}

TEST_F(SpeakerSync, DemoSpeakersShareOnePersonPerSpeakerId) {
  // With these two changes spk-1 is "Speaker 1" in both assets, and spk-2 of B carries that same
  // label under another id. The demo ids must join the first pair and keep the second apart.
  speaker("B", "spk-2", "Speaker 1");
  lib.conn.execute("UPDATE asset_speakers SET label = 'Speaker 1' WHERE asset_id = 'B' AND id = 'spk-1'");
  {
    // Without the setting nothing is seeded. The inner scope ends this guard before the next one
    // sets the variable.
    testing::EnvGuard demo("ORVIX_PEOPLE_DEMO", std::nullopt);
    EXPECT_EQ(people::seed_demo_people(lib.conn), 0u);
    EXPECT_TRUE(people_rows().empty());
  }
  testing::EnvGuard demo("ORVIX_PEOPLE_DEMO", "1");
  people::seed_demo_people(lib.conn);
  EXPECT_EQ(people_rows(), (std::vector<std::string>{"person-demo-spk-1|Speaker 1|speaker-demo",
                                                     "person-demo-spk-2|Speaker 1|speaker-demo",
                                                     "person-named-alice|Alice|speaker-demo"}));
  // One demo person, met once in A and once in B.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM person_appearances WHERE person_id = 'person-demo-spk-1'"), 2);
}

TEST_F(SpeakerSync, AnUnreadableSpeakerRowWritesNothing) {
  // The id is a blob where text is expected, so reading this row throws.
  lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES (X'00', 'A', 'Speaker 9')");
  EXPECT_THROW(people::sync_speaker_people(lib.conn, std::nullopt, "speaker"), Error);
  // The three good speakers are not stored either: a failed sync leaves no partial result.
  EXPECT_TRUE(people_rows().empty());
}

// An avatar needs a non-empty asset id; without one, the time and box are left out even when the
// row has them. With one, a missing time becomes 0 and a box that is not valid JSON is dropped. A
// valid box is copied whole, but its framePath is lifted out only when it is a string, so
// {"framePath":7} gives avatarBox and no avatarFramePath. The embedding flag is true for a count
// above zero.
TEST(AvatarFields, AddWhatTheRowHolds) {
  const json base = {{"source", "face-cluster"}};
  const struct {
    std::optional<std::string> asset;
    std::optional<std::int64_t> time;
    std::optional<std::string> box;
    std::int64_t embeddings;
    json expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0,
       {{"source", "face-cluster"}, {"hasFaceEmbedding", false}, {"sourceKind", "face"}}},
      {"", 10, R"({"framePath":"/f.jpg"})", 2,
       {{"source", "face-cluster"}, {"hasFaceEmbedding", true}, {"sourceKind", "face"}}},
      {"a1", std::nullopt, "{not json", 1,
       {{"source", "face-cluster"},
        {"hasFaceEmbedding", true},
        {"sourceKind", "face"},
        {"avatarAssetId", "a1"},
        {"avatarTimeMs", 0}}},
      {"a1", 2500, R"({"framePath":"/f.jpg","x":1})", 1,
       {{"source", "face-cluster"},
        {"hasFaceEmbedding", true},
        {"sourceKind", "face"},
        {"avatarAssetId", "a1"},
        {"avatarTimeMs", 2500},
        {"avatarFramePath", "/f.jpg"},
        {"avatarBox", {{"framePath", "/f.jpg"}, {"x", 1}}}}},
      {"a1", 5, R"({"framePath":7})", 1,
       {{"source", "face-cluster"},
        {"hasFaceEmbedding", true},
        {"sourceKind", "face"},
        {"avatarAssetId", "a1"},
        {"avatarTimeMs", 5},
        {"avatarBox", {{"framePath", 7}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(people::with_avatar_fields(base, c.asset, c.time, c.box, c.embeddings), c.expected) << c.expected;
  }
  // A base that is not an object cannot take fields and comes back as it was.
  EXPECT_EQ(people::with_avatar_fields(json::array(), "a1", 1, "{}", 1), json::array());
  // Without a source there is nothing to derive sourceKind from, so only the embedding flag is
  // added.
  EXPECT_EQ(people::with_avatar_fields(json::object(), std::nullopt, std::nullopt, std::nullopt, 0),
            json({{"hasFaceEmbedding", false}}));
}

// "speakers" falls to "manual" although it begins with "speaker", so a bare prefix test would be
// wrong. Sources that are not recognised count as manual.
TEST(SourceKind, FacesVoicesAndTheRest) {
  EXPECT_EQ(people::source_kind("face"), "face");
  EXPECT_EQ(people::source_kind("face-cluster"), "face");
  EXPECT_EQ(people::source_kind("speaker"), "voice");
  EXPECT_EQ(people::source_kind("speaker-demo"), "voice");
  EXPECT_EQ(people::source_kind("speakers"), "manual");
  EXPECT_EQ(people::source_kind("manual"), "manual");
}

class ShotRanges : public ::testing::Test {
 protected:
  // The row id is asset and time, so two keyframes of one asset cannot share a time.
  void keyframe(const std::string& asset, std::int64_t shot, std::int64_t time) {
    lib.conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
        "VALUES (?1, ?2, ?3, '/f.jpg', ?4, datetime('now'))",
        asset + "-" + std::to_string(time), asset, time, shot);
  }
  testing::Library lib;
};

TEST_F(ShotRanges, TileTheTimeLineBetweenKeyframes) {
  lib.add_asset("V", "v.mp4", false, "ready", 5000);
  // Neighbouring shots meet halfway between the last keyframe of one and the first of the next:
  // (2000 + 4000) / 2 = 3000. The last shot ends at the later of the duration and one second past
  // its final keyframe, here 7000 rather than 5000.
  for (auto [shot, time] : {std::pair{0, 0}, {0, 2000}, {1, 4000}, {1, 6000}}) keyframe("V", shot, time);
  EXPECT_EQ(people::shot_ranges(lib.conn, "V"),
            (std::vector<people::ShotRange>{{0, 0, 3000}, {1, 3000, 7000}}));

  lib.add_asset("W", "w.mp4", false, "ready", 20000);
  // A shot index that comes back after another one starts a new shot; the
  // last one reaches the duration.
  for (auto [shot, time] : {std::pair{0, 0}, {1, 1001}, {0, 3000}}) keyframe("W", shot, time);
  // Midpoints round down: 1001 / 2 gives 500 and (1001 + 3000) / 2 gives 2000. Here the duration,
  // 20000, is later than 3000 + 1000.
  EXPECT_EQ(people::shot_ranges(lib.conn, "W"),
            (std::vector<people::ShotRange>{{0, 0, 500}, {1, 500, 2000}, {0, 2000, 20000}}));

  EXPECT_TRUE(people::shot_ranges(lib.conn, "none").empty());
  // Keyframes of an asset without a row: the last shot ends a second after its keyframe.
  lib.conn.exec("PRAGMA foreign_keys = OFF");
  // The asset has no row, which is why foreign keys were switched off before this insert.
  keyframe("gone", 0, 500);
  // The first shot starts at 0 even though its keyframe is at 500.
  EXPECT_EQ(people::shot_ranges(lib.conn, "gone"), (std::vector<people::ShotRange>{{0, 0, 1500}}));
}

TEST_F(ShotRanges, TimesNearTheLimitsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  lib.add_asset("X", "x.mp4", false, "ready", 0);
  keyframe("X", 0, kMax - 10);
  keyframe("X", 1, kMax);
  // The sum of the two times stops at kMax before it is halved, so the border is kMax / 2 and not
  // the true midpoint, kMax - 5. The second added after the last keyframe also stops at kMax
  // instead of wrapping to a negative end.
  EXPECT_EQ(people::shot_ranges(lib.conn, "X"), (std::vector<people::ShotRange>{{0, 0, kMax / 2}, {1, kMax / 2, kMax}}));
}

}  // namespace people_test
}  // namespace orvix
