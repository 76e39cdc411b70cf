// The memory rebuild of one asset (events, links, gap chapters, the summary
// row and the index records) on a real library file.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/index_records.hpp"
#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "memory.hpp"
#include "util/unicode.hpp"

namespace orvix {
namespace memory_rebuild_test {

// One row of memory_events without its own id, since a rebuild hands out new ids. The optional
// fields keep SQL NULL apart from an empty string, and the defaulted comparison lets whole vectors
// of events be checked at once.
struct Event {
  std::string kind, title, body;
  std::int64_t start, end;
  std::optional<std::string> speaker, person, segment;
  bool operator==(const Event&) const = default;
};

// Lets failed expectations print an event readably, and snapshot() builds its text from it too. A
// missing optional prints as "-", so the text alone cannot tell NULL from a stored "-"; comparing
// Event values can.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.kind << " '" << e.title << "' '" << e.body << "' " << e.start << "-" << e.end << " "
             << e.speaker.value_or("-") << " " << e.person.value_or("-") << " " << e.segment.value_or("-");
}

// Adds writers for the input rows and readers for what a rebuild leaves behind. The readers return
// plain values in a fixed order or in sorted containers, so expectations never depend on generated
// event ids.
struct Library : testing::Library {
  // The id passed here comes back as Event::segment on the event made from this line. Pass
  // std::nullopt for a line without a known speaker, because leaving the argument out means
  // "spk-1".
  void line(const std::string& asset, const std::string& id, std::int64_t start, std::int64_t end,
            const std::string& text, std::optional<std::string> speaker = "spk-1",
            const std::string& kind = "utterance") {
    db::insert_segment(conn, id, asset, start, end, kind, text, speaker);
  }
  // The id is built from asset, shot and time, so two keyframes of one shot need different times
  // to get different ids.
  void keyframe(const std::string& asset, std::int64_t shot, std::int64_t time) {
    conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
        "VALUES (?1, ?2, ?3, '/f.jpg', ?4, datetime('now'))",
        asset + "-kf-" + std::to_string(shot) + "-" + std::to_string(time), asset, time, shot);
  }
  // add_meeting may run several times on one library and adds the same person each time; OR IGNORE
  // lets the repeat pass and keeps the first row.
  void person(const std::string& id, const std::string& name) {
    conn.execute("INSERT OR IGNORE INTO people (id, display_name, created_at) VALUES (?1, ?2, datetime('now'))", id,
                 name);
  }
  // As with keyframes, the id comes from the arguments: one person can appear repeatedly in an
  // asset as long as the times differ.
  void appearance(const std::string& asset, const std::string& person, std::int64_t time,
                  std::optional<std::string> speaker = std::nullopt) {
    conn.execute(
        "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
        asset + "-" + person + "-" + std::to_string(time), person, asset, speaker, time);
  }

  // An empty kind switches the filter off. The sort by start, kind and title makes positions
  // predictable: three events starting at 0 come out as semantic, shot, utterance.
  std::vector<Event> events(const std::string& asset, const std::string& kind = "") {
    auto select = conn.prepare(
        "SELECT kind, title, body, start_ms, end_ms, speaker_id, person_id, segment_id FROM memory_events "
        "WHERE asset_id = ?1 AND (?2 = '' OR kind = ?2) ORDER BY start_ms, kind, title");
    select.bind(1, asset).bind(2, kind);
    std::vector<Event> out;
    while (select.step()) {
      out.push_back({select.column_text(0), select.column_text(1), select.column_text(2), select.column_int64(3),
                     select.column_int64(4), select.column_optional_text(5), select.column_optional_text(6),
                     select.column_optional_text(7)});
    }
    return out;
  }

  // Links as "relation from-title -> to-title weight", sorted.
  std::multiset<std::string> links() {
    // There is no asset filter, so links of the whole library are returned. The inner joins also
    // drop a connection whose from or to event does not exist; relations() still counts such a
    // row.
    auto select = conn.prepare(
        "SELECT c.relation, f.title, t.title, c.weight FROM memory_connections c "
        "JOIN memory_events f ON f.id = c.from_event_id JOIN memory_events t ON t.id = c.to_event_id");
    // A multiset keeps duplicates, so a link written twice fails a comparison instead of
    // vanishing. The weight is cut, not rounded, to three characters: 1.2 becomes "1.200000" and
    // then "1.2".
    std::multiset<std::string> out;
    while (select.step()) {
      out.insert(select.column_text(0) + " " + select.column_text(1) + " -> " + select.column_text(2) + " " +
                 std::to_string(select.column_double(3)).substr(0, 3));
    }
    return out;
  }

  // Counts straight from the table. A relation without rows has no key, so tests use operator[]
  // where zero is an acceptable answer and at() where a missing relation should fail.
  std::map<std::string, std::int64_t> relations() {
    auto select = conn.prepare("SELECT relation, COUNT(1) FROM memory_connections GROUP BY relation");
    std::map<std::string, std::int64_t> out;
    while (select.step()) out[select.column_text(0)] = select.column_int64(1);
    return out;
  }

  // Everything a rebuild writes for the asset, ids left out, for before/after checks.
  std::string snapshot(const std::string& asset) {
    std::string out;
    // Event ids are absent, but segment, speaker and person ids are part of the text; those belong
    // to the input and stay the same across rebuilds.
    for (const auto& e : events(asset)) (out += testing_text(e)) += "\n";
    // Links of other assets in the library are included here, so a comparison for one asset also
    // notices changes to its neighbours' links.
    for (const auto& l : links()) (out += l) += "\n";
    // The content lives in the full-text table and the owning asset in the meta table, joined by
    // rowid. Sorting by rowid makes the order of the records part of the snapshot as well.
    auto records = conn.prepare(
        "SELECT f.type, f.content, f.start, f.end FROM index_record_fts f JOIN index_record_meta m "
        "ON m.fts_rowid = f.rowid WHERE m.asset_uuid = ?1 ORDER BY f.rowid");
    records.bind(1, asset);
    while (records.step()) {
      out += std::to_string(records.column_int64(0)) + " " + records.column_text(1) + " " +
             std::to_string(records.column_int64(2)) + "-" + std::to_string(records.column_int64(3)) + "\n";
    }
    return out;
  }

  static std::string testing_text(const Event& e) {
    std::ostringstream out;
    out << e;
    return out.str();
  }

  std::int64_t count(const std::string& sql) { return conn.query_int64(sql); }
};

// The asset the walk-through uses: two lines of one speaker close
// together, a late line of another, one shot over the first two and one
// appearance of a person.
void add_meeting(Library& lib, const std::string& asset = "a") {
  // The pause between the first two lines is 500 ms, which keeps them in one chapter; the next is
  // 15000 ms, which leaves the third line on its own and without a chapter.
  lib.add_asset(asset, asset + "-meeting.m4a");
  lib.line(asset, asset + "-s1", 0, 3000, "Hello there. How are you? Fine");
  lib.line(asset, asset + "-s2", 3500, 5000, "We discussed the budget, ask Tom later");
  lib.line(asset, asset + "-s3", 20000, 21000, "Closing remarks on the wi-fi plan", "spk-2");
  // Two keyframes give shot 0 the span 0-4000. It overlaps the first two lines but ends long
  // before the third starts at 20000.
  lib.keyframe(asset, 0, 0);
  lib.keyframe(asset, 0, 4000);
  lib.person("alice", "Alice");
  lib.appearance(asset, "alice", 1500, "spk-1");
}

TEST(MemoryRebuild, AMeetingGivesItsEventsLinksChapterAndSummary) {
  Library lib;
  add_meeting(lib);
  // The return value is the number of events written: three utterances, one shot, one person and
  // one chapter.
  EXPECT_EQ(memory::rebuild_asset(lib.conn, "a"), 6u);

  const std::string first = "Hello there. How are you? Fine";
  const std::string second = "We discussed the budget, ask Tom later";
  const std::string third = "Closing remarks on the wi-fi plan";
  // Listed in the order events() sorts them. The chapter takes its title from its first line and
  // joins texts with a space, while the shot joins them with a middle dot. The person event lasts
  // 1500 ms from the appearance, hence 1500-3000.
  const std::vector<Event> expected = {
      {"semantic", first, first + " " + second, 0, 5000, "spk-1", std::nullopt, std::nullopt},
      {"shot", "Shot 0 (2 frames)", first + " \u00b7 " + second, 0, 4000, std::nullopt, std::nullopt, std::nullopt},
      {"utterance", first, first, 0, 3000, "spk-1", std::nullopt, "a-s1"},
      {"person", "Alice appears", "", 1500, 3000, "spk-1", "alice", std::nullopt},
      {"utterance", second, second, 3500, 5000, "spk-1", std::nullopt, "a-s2"},
      {"utterance", third, third, 20000, 21000, "spk-2", std::nullopt, "a-s3"},
  };
  EXPECT_EQ(lib.events("a"), expected);
  // The chapter shares its title with the first utterance, so "in_chapter first -> first" joins
  // two different events and is not a self-link. The third line has only its "follows" link, as it
  // has another speaker, no shot and no chapter.
  EXPECT_EQ(lib.links(), (std::multiset<std::string>{
                             "follows " + first + " -> " + second + " 1.0",
                             "follows " + second + " -> " + third + " 1.0",
                             "same_speaker " + first + " -> " + second + " 1.2",
                             "same_shot " + first + " -> Shot 0 (2 frames) 1.0",
                             "same_shot Shot 0 (2 frames) -> " + first + " 1.0",
                             "same_shot " + second + " -> Shot 0 (2 frames) 1.0",
                             "same_shot Shot 0 (2 frames) -> " + second + " 1.0",
                             "in_chapter " + first + " -> " + first + " 1.0",
                             "in_chapter " + second + " -> " + first + " 1.0",
                         }));
  // Row 1 sums up the library. Nine connections are two follows, one same_speaker, four same_shot
  // (both directions for two lines) and two in_chapter. The last field is 1 when a rebuild time is
  // set.
  EXPECT_EQ(lib.text("SELECT event_count || ',' || connection_count || ',' || people_count || ',' || version || "
                     "',' || (last_rebuilt_at IS NOT NULL) FROM memory_compound WHERE id = ?1",
                     "1"),
            "6,9,1,1,1");
  // The index records come with the memory.
  EXPECT_EQ(lib.count("SELECT COUNT(1) FROM index_record_meta WHERE asset_uuid = 'a'"), 14);

  // A second rebuild replaces everything under new ids and counts one more version.
  const auto before = lib.snapshot("a");
  // The old ids are joined into one string so that the check below can search it for each new id
  // with instr(); a hit would mean that an event kept its id.
  const auto old_ids = lib.text("SELECT group_concat(id) FROM memory_events WHERE asset_id = ?1", "a");
  EXPECT_EQ(memory::rebuild_asset(lib.conn, "a"), 6u);
  EXPECT_EQ(lib.snapshot("a"), before);
  EXPECT_EQ(lib.count("SELECT COUNT(1) FROM memory_events WHERE instr('" + old_ids + "', id) > 0"), 0);
  EXPECT_EQ(lib.text("SELECT event_count || ',' || connection_count || ',' || version FROM memory_compound "
                     "WHERE id = ?1",
                     "1"),
            "6,9,2");
}

// Titles are trimmed and shortened, whereas bodies keep the segment text untouched, blanks
// included. The exception is "visual", where both are fixed texts and the segment text is not
// used.
TEST(MemoryRebuild, TitlesAndBodiesFollowTheSegmentKind) {
  const std::string long_text(121, 'x');
  // The limit for an utterance title is 120 characters with the ellipsis counted in, so 121
  // characters become 119 plus the ellipsis, while the case with exactly 120 stays whole.
  // On-screen text is limited to 80 in the same way, not counting its prefix.
  const std::string long_title = std::string(119, 'x') + "\u2026";
  struct Case {
    std::string kind, text, event_kind, title, body;
  };
  const std::vector<Case> cases = {
      {"utterance", "  Short line  ", "utterance", "Short line", "  Short line  "},
      {"speech", std::string(120, 'y'), "utterance", std::string(120, 'y'), std::string(120, 'y')},
      {"correct", long_text, "utterance", long_title, long_text},
      {"utterance", "   ", "utterance", "", "   "},
      {"ocr", "", "ocr", "On-screen \u00b7 ", ""},
      {"ocr", std::string(81, 'z'), "ocr", "On-screen \u00b7 " + std::string(79, 'z') + "\u2026", std::string(81, 'z')},
      {"chapter", "", "semantic", "Semantic chapter", ""},
      {"topic", "  \n ", "semantic", "Semantic chapter", "  \n "},
      {"semantic", "Budget review", "semantic", "Budget review", "Budget review"},
      {"visual", "ignored caption", "visual", "Visual keyframe", "Indexed frame for visual search"},
      {"vlm", "a scene description", "", "", ""},
      {"keywords", "budget", "", "", ""},
  };
  Library lib;
  int n = 0;
  for (const auto& c : cases) {
    // A separate asset for each case keeps events() down to that case's rows. A lone line also
    // cannot form a chapter from pauses, so exactly one event is expected.
    const auto asset = "k" + std::to_string(n++);
    lib.add_asset(asset, asset + ".m4a");
    lib.line(asset, asset + "-s", 100, 900, c.text, "spk-3", c.kind);
    memory::rebuild_asset(lib.conn, asset);
    const auto events = lib.events(asset);
    // An empty event_kind in the table marks segment kinds that produce no event.
    if (c.event_kind.empty()) {
      EXPECT_TRUE(events.empty()) << c.kind;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.kind;
    EXPECT_EQ(events[0], (Event{c.event_kind, c.title, c.body, 100, 900, "spk-3", std::nullopt, asset + "-s"}))
        << c.kind;
  }
}

// Trimming comes before counting, so "  abc  " fits a limit of 3. When a cut is needed the
// ellipsis uses up one place: "abcd" at 3 keeps two letters. Characters are counted rather than
// bytes, and the wide space U+3000 is trimmed too.
TEST(MemoryRebuild, TruncationTrimsAndCountsCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  abc  ", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"会议纪要第一部分", 5, "会议纪要\u2026"},
      {"会议纪要", 4, "会议纪要"},
      {"\u3000 wide space \u3000", 20, "wide space"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory::truncate_chars(c.text, c.max), c.expected) << c.text;
}

// A shot runs from its first to its last keyframe, and a single keyframe gets a length of 1 ms so
// that texts can overlap it. Shot numbers come from the stored index and may have gaps.
TEST(MemoryRebuild, ShotsSpanTheirKeyframesAndGatherOverlappingTexts) {
  Library lib;
  lib.add_asset("v", "walk.mp4");
  lib.keyframe("v", 3, 5000);  // one keyframe: 5000-5001
  lib.keyframe("v", 7, 10000);
  lib.keyframe("v", 7, 12000);
  lib.keyframe("v", 8, 30000);
  // This line overlaps shot 3 but must add neither text nor a stray separator to its body.
  lib.line("v", "v-blank", 4000, 6000, "   ");
  lib.line("v", "v-ocr", 9000, 10500, "  EXIT  ", std::nullopt, "ocr");
  lib.line("v", "v-u", 11000, 13000, "We cross the road", "spk-1");
  lib.line("v", "v-long", 4500, 31000, "A long take", "spk-2");  // overlaps all three shots
  // This caption covers shot 7 exactly and still stays out of the body, because its kind makes no
  // event and is not gathered.
  lib.line("v", "v-cap", 10000, 12000, "caption", std::nullopt, "vlm");
  memory::rebuild_asset(lib.conn, "v");

  const auto shots = lib.events("v", "shot");
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0], (Event{"shot", "Shot 3 (1 frames)", "A long take", 5000, 5001, std::nullopt, std::nullopt,
                             std::nullopt}));
  EXPECT_EQ(shots[1].title, "Shot 7 (2 frames)");
  EXPECT_EQ(shots[1].start, 10000);
  EXPECT_EQ(shots[1].end, 12000);
  // Texts are ordered by start time: 4500, 9000, 11000. On-screen text is trimmed and marked with
  // a colon here, unlike the middle dot in an event title.
  EXPECT_EQ(shots[1].body, "A long take \u00b7 On-screen: EXIT \u00b7 We cross the road");
  EXPECT_EQ(shots[2].body, "A long take");

  // The long line is linked both ways to each shot, the short one to its own.
  const auto links = lib.links();
  for (const auto* shot : {"Shot 3 (1 frames)", "Shot 7 (2 frames)", "Shot 8 (1 frames)"}) {
    // Expecting exactly 1 also catches a link written twice, since links() keeps duplicates.
    EXPECT_EQ(links.count(std::string("same_shot A long take -> ") + shot + " 1.0"), 1u) << shot;
    EXPECT_EQ(links.count(std::string("same_shot ") + shot + " -> A long take 1.0"), 1u) << shot;
  }
  // The line at 11000-13000 overlaps shot 7 (10000-12000) but ends well before shot 8 at 30000.
  EXPECT_EQ(links.count("same_shot We cross the road -> Shot 7 (2 frames) 1.0"), 1u);
  EXPECT_EQ(links.count("same_shot We cross the road -> Shot 8 (1 frames) 1.0"), 0u);
}

TEST(MemoryRebuild, AShotBodyHoldsTheFirstEightTextsCutTo400Characters) {
  Library lib;
  for (const auto* asset : {"short", "long"}) {
    lib.add_asset(asset, std::string(asset) + ".mp4");
    lib.keyframe(asset, 0, 0);
    // The second keyframe stretches the shot to 100000 ms, so the ten lines below fall inside it
    // and only the limits on the body decide what is kept.
    lib.keyframe(asset, 0, 100000);
  }
  for (int i = 0; i < 10; ++i) {
    const auto n = std::to_string(i);
    lib.line("short", "short-" + n, i * 1000, i * 1000 + 900, "l" + n);
    // Eight texts of 60 characters with seven separators of three make 501 characters, enough to
    // force the cut at 400. The short asset stays far below that and shows the limit of eight
    // texts alone.
    lib.line("long", "long-" + n, i * 1000, i * 1000 + 900, std::string(60, static_cast<char>('a' + i)));
  }
  memory::rebuild_asset(lib.conn, "short");
  memory::rebuild_asset(lib.conn, "long");
  const std::string dot = " \u00b7 ";
  EXPECT_EQ(lib.events("short", "shot").at(0).body,
            "l0" + dot + "l1" + dot + "l2" + dot + "l3" + dot + "l4" + dot + "l5" + dot + "l6" + dot + "l7");
  const auto body = lib.events("long", "shot").at(0).body;
  EXPECT_EQ(util::char_count(body), 400u);
  EXPECT_TRUE(body.ends_with("\u2026")) << body;
}

// The pause is second_start minus 1000, the end of the first line. A split leaves two runs of one
// line, too short for a chapter, so 0 chapters means the pause did split and 1 means it did not.
TEST(MemoryRebuild, PausesSplitChaptersByTheSpeakersOnBothSides) {
  struct Case {
    const char* name;
    std::optional<std::string> gap_setting;
    std::optional<std::string> speaker_a, speaker_b;
    std::int64_t second_start;
    bool own_chapter;
    int chapters;
  };
  // One speaker splits at 8000 ms by default, with the limit itself included. Two different known
  // speakers split sooner: 3900 ms holds, 5000 ms does not. An unknown speaker counts as the same
  // one. Settings that cannot be read, such as " 3000", fall back to the default, so a pause of
  // 7999 ms holds, while "+3000" is read as a number. With "-1" even a pause of 0 ms splits.
  const std::vector<Case> cases = {
      {"same speaker, 5 s", std::nullopt, "spk-1", "spk-1", 6000, false, 1},
      {"different speakers, 5 s", std::nullopt, "spk-1", "spk-2", 6000, false, 0},
      {"different speakers, 3.9 s", std::nullopt, "spk-1", "spk-2", 4900, false, 1},
      {"one speaker unknown, 5 s", std::nullopt, "spk-1", std::nullopt, 6000, false, 1},
      {"same speaker, exactly 8 s", std::nullopt, "spk-1", "spk-1", 9000, false, 0},
      {"unreadable setting", "abc", "spk-1", "spk-1", 8999, false, 1},
      {"empty setting", "", "spk-1", "spk-1", 8999, false, 1},
      {"spaced setting", " 3000", "spk-1", "spk-1", 8999, false, 1},
      {"signed setting", "+3000", "spk-1", "spk-1", 6000, false, 0},
      {"negative setting", "-1", "spk-1", "spk-1", 1000, false, 0},
      {"own chapters", std::nullopt, "spk-1", "spk-1", 2000, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Declared inside the loop and ahead of the rebuild, so the setting is in place when the
    // pauses are measured and covers one case only.
    testing::EnvGuard gap("ORVIX_MEMORY_SEMANTIC_GAP_MS", c.gap_setting);
    Library lib;
    const auto asset = "g" + std::to_string(n++);
    lib.add_asset(asset, asset + ".m4a");
    lib.line(asset, asset + "-1", 0, 1000, "First line here", c.speaker_a);
    lib.line(asset, asset + "-2", c.second_start, c.second_start + 1000, "Second line here", c.speaker_b);
    // A chapter supplied as a segment turns off chapters made from pauses for the asset, even
    // though the two lines are only 1000 ms apart.
    if (c.own_chapter) lib.line(asset, asset + "-c", 0, 3000, "Opening", std::nullopt, "chapter");
    memory::rebuild_asset(lib.conn, asset);
    // Chapters made from pauses have no segment, which tells them apart from semantic events that
    // come from a chapter segment.
    const auto chapters = lib.count("SELECT COUNT(1) FROM memory_events WHERE kind = 'semantic' AND segment_id IS NULL");
    EXPECT_EQ(chapters, c.chapters) << c.name;
    // Both lines of a chapter link to it. No chapter means no such key, which operator[] reads as
    // 0.
    EXPECT_EQ(lib.relations()["in_chapter"], 2 * c.chapters) << c.name;
  }
}

// The long pauses around "Alone" give three runs: two lines, one line and ten lines. The single
// line gets no chapter.
TEST(MemoryRebuild, RunsOfAtLeastTwoBecomeNumberedChapters) {
  Library lib;
  lib.add_asset("r", "long.m4a");
  lib.line("r", "r1", 0, 1000, "   ");
  lib.line("r", "r2", 1500, 3000, "Agenda first");
  lib.line("r", "r3", 20000, 21000, "Alone");
  lib.line("r", "r4", 40000, 41000, "Budget");
  lib.line("r", "r5", 41000, 41000, "");
  // Eight short lines close together; the last one runs 41570-41575, which sets the end of the
  // second chapter.
  for (int i = 0; i < 8; ++i) lib.line("r", "r6-" + std::to_string(i), 41500 + i * 10, 41505 + i * 10, "w" + std::to_string(i));
  memory::rebuild_asset(lib.conn, "r");
  std::vector<std::string> got;
  auto select = lib.conn.prepare(
      "SELECT title || '|' || body || '|' || start_ms || '-' || end_ms FROM memory_events WHERE kind = 'semantic' "
      "ORDER BY start_ms");
  while (select.step()) got.push_back(select.column_text(0));
  // The first line of the first run is blank, so its title falls back to a number although a later
  // line has text. Bodies skip blank lines, and the second stops after six texts, yet its time
  // span still reaches the end of the run.
  EXPECT_EQ(got, (std::vector<std::string>{"Chapter 1|Agenda first|0-3000", "Budget|Budget w0 w1 w2 w3 w4|40000-41575"}));
  // Blank lines and lines left out of the body still belong to their chapter and are linked: two
  // in the first run, ten in the second.
  EXPECT_EQ(lib.relations()["in_chapter"], 2 + 10);
}

// Links join neighbours only: four lines give three "follows". The same speaker on lines one to
// three gives two links, with none from "One" to "Three", and the line without a speaker gets
// none.
TEST(MemoryRebuild, LinksFollowTheUtteranceOrder) {
  Library lib;
  lib.add_asset("l", "three.m4a");
  lib.line("l", "l1", 0, 1000, "One", "spk-1");
  lib.line("l", "l2", 1000, 2000, "Two", "spk-1");
  lib.line("l", "l3", 2000, 3000, "Three", "spk-1");
  lib.line("l", "l4", 3000, 4000, "Four", std::nullopt);
  memory::rebuild_asset(lib.conn, "l");
  const auto relations = lib.relations();
  EXPECT_EQ(relations.at("follows"), 3);
  EXPECT_EQ(relations.at("same_speaker"), 2);

  // A link from an event to itself writes nothing.
  memory::insert_connection(lib.conn, "x", "x", "follows", 1.0);
  // relations() reads the table without joins, so a row for the made-up id "x" would show up here;
  // links() would hide it.
  EXPECT_EQ(lib.relations().at("follows"), 3);
}

TEST(MemoryRebuild, APersonAtTheLastMomentDoesNotOverflow) {
  Library lib;
  lib.add_asset("p", "cam.mp4");
  lib.person("bob", "Bob");
  // A person event normally ends 1500 ms after it starts, which would pass the largest 64-bit
  // value from here. The end must stop at that value, giving an event of zero length.
  constexpr auto kLast = std::numeric_limits<std::int64_t>::max();
  lib.appearance("p", "bob", kLast);
  lib.appearance("p", "bob", 100, "spk-2");
  EXPECT_EQ(memory::rebuild_asset(lib.conn, "p"), 2u);
  EXPECT_EQ(lib.events("p"), (std::vector<Event>{
                                 {"person", "Bob appears", "", 100, 1600, "spk-2", "bob", std::nullopt},
                                 {"person", "Bob appears", "", kLast, kLast, std::nullopt, "bob", std::nullopt},
                             }));
  EXPECT_TRUE(lib.links().empty());
}

// The version counts rebuilds, not changes. An asset without segments adds no events but still
// raises it, both when rebuilt directly and when visited by the library sync.
TEST(MemoryRebuild, AnEmptyAssetStillCountsARebuild) {
  Library lib;
  lib.add_asset("e", "empty.m4a");
  EXPECT_EQ(memory::rebuild_asset(lib.conn, "e"), 0u);
  EXPECT_EQ(lib.text("SELECT event_count || ',' || version FROM memory_compound WHERE id = ?1", "1"), "0,1");
  EXPECT_EQ(memory::sync_library(lib.conn), 0u);
  EXPECT_EQ(lib.text("SELECT version FROM memory_compound WHERE id = ?1", "1"), "2");
}

// An insert of index records for the named asset aborts.
void break_index_records(Library& lib, const std::string& asset) {
  // ABORT undoes just the failing statement and leaves the surrounding transaction open, so
  // undoing the earlier writes is up to the rebuild itself. The asset name goes straight into the
  // SQL and must not contain a quote.
  lib.conn.exec("CREATE TRIGGER break_records BEFORE INSERT ON index_record_meta WHEN NEW.asset_uuid = '" + asset +
                "' BEGIN SELECT RAISE(ABORT, 'records refused'); END");
}

TEST(MemoryRebuild, AFailedRebuildLeavesThePreviousMemoryAndRecords) {
  Library lib;
  add_meeting(lib);
  memory::rebuild_asset(lib.conn, "a");
  const auto before = lib.snapshot("a");
  const auto compound = lib.text("SELECT version FROM memory_compound WHERE id = ?1", "1");

  // The new line makes the next memory differ from the old one; without it, rows left behind by
  // the failed rebuild could look the same as the previous state.
  lib.line("a", "a-s4", 22000, 23000, "A line added later", "spk-2");
  break_index_records(lib, "a");
  // Caught by hand rather than with EXPECT_THROW so that the message can be checked: the failure
  // has to come from the trigger and not from some earlier step.
  try {
    memory::rebuild_asset(lib.conn, "a");
    ADD_FAILURE() << "the rebuild succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("records refused"), std::string::npos) << e.what();
  }
  EXPECT_EQ(lib.snapshot("a"), before);
  EXPECT_EQ(lib.text("SELECT version FROM memory_compound WHERE id = ?1", "1"), compound);
  // With no transaction of the caller's around it, the failed rebuild must also close whatever it
  // opened, or later work on this connection would land in a stale transaction.
  EXPECT_FALSE(lib.conn.in_transaction());

  // The same inside a caller's transaction: the caller's own writes stay and it can commit.
  {
    db::Transaction tx(lib.conn);
    lib.conn.execute("UPDATE assets SET status = 'imported' WHERE id = 'a'");
    EXPECT_THROW(memory::rebuild_asset(lib.conn, "a"), Error);
    // Inside a caller's transaction the rebuild may take back only its own writes. Ending the
    // outer transaction would lose the status update and break the commit below.
    EXPECT_TRUE(lib.conn.in_transaction());
    tx.commit();
  }
  EXPECT_EQ(lib.status("a"), "imported");
  EXPECT_EQ(lib.snapshot("a"), before);

  // The index records rebuilt on their own keep their previous state the same way.
  EXPECT_THROW(db::rebuild_index_records(lib.conn, "a"), Error);
  EXPECT_EQ(lib.snapshot("a"), before);

  // With the trigger gone the rebuild goes through and picks up the added line, which shows that
  // the failures left the connection usable.
  lib.conn.exec("DROP TRIGGER break_records");
  memory::rebuild_asset(lib.conn, "a");
  EXPECT_EQ(lib.count("SELECT COUNT(1) FROM memory_events WHERE asset_id = 'a' AND kind = 'utterance'"), 4);
}

TEST(MemoryRebuild, ALibrarySyncStopsAtTheFirstFailingAsset) {
  Library lib;
  add_meeting(lib, "a");
  add_meeting(lib, "b");
  add_meeting(lib, "c");
  // Three meetings of six events each; the sync returns the total over the assets.
  EXPECT_EQ(memory::sync_library(lib.conn), 18u);
  break_index_records(lib, "b");
  // Emptying the table makes the counts below meaningful: without it, the six events from the
  // first sync would be there whether or not "a" was visited again.
  lib.conn.exec("DELETE FROM memory_events");
  EXPECT_THROW(memory::sync_library(lib.conn), Error);
  // Assets are visited in the order the library returns them: "a" before "b".
  EXPECT_EQ(lib.count("SELECT COUNT(1) FROM memory_events WHERE asset_id = 'a'"), 6);
  // "b" wrote nothing that lasted and "c" was not reached. The events of "a" remain, so the sync
  // keeps each finished asset instead of undoing the whole run.
  EXPECT_EQ(lib.count("SELECT COUNT(1) FROM memory_events WHERE asset_id IN ('b', 'c')"), 0);
}

}  // namespace memory_rebuild_test
}  // namespace orvix
