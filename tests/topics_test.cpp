// Topic classes, topic tags and domains: the label rules as tables, the
// stored domain choice on a real library file, and classification over the
// engine's stdio with the scripted llama-server stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/library_state.hpp"
#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "stand_in.hpp"
#include "topics.hpp"

namespace orvix {
namespace topics_test {

using json = nlohmann::json;
using testing::StandIn;

// The comparisons with this list are sensitive to order, so it also fixes the order in which
// active domains are reported.
const std::vector<std::string> kAllDomains = {"Art",      "Business", "Entertainment", "Media",      "Others",
                                              "Politics", "Society",  "Sport",         "Technology", "Virtual"};

// The reply value may be a comma-separated string or an array. Entries are trimmed and matched
// whole, ignoring case, and come back in the list's spelling and the reply's order. Unknown,
// repeated and non-string entries are dropped.
TEST(TopicLabels, AnswersMapOntoTheFixedLabels) {
  struct Case {
    json reply;
    std::string key;
    topics::Labels list;
    std::size_t n;
    std::vector<std::string> picked;
  };
  // An unknown entry does not use up a pick: with a limit of 3, "Budget" is passed over and
  // "Actions" still gets in. Matching is exact after trimming, so "Agendas" and "Timeline." with
  // its full stop both fail. A number as the value, or a missing key, gives an empty list.
  const std::vector<Case> cases = {
      {{{"topics", "Agenda, Risks, Budget, Actions"}}, "topics", topics::MEETING_TOPICS, 3, {"Agenda", "Risks", "Actions"}},
      {{{"topics", " agenda ,AGENDA, updates"}}, "topics", topics::MEETING_TOPICS, 3, {"Agenda", "Updates"}},
      {{{"keypoints", {"Decision", "Task", "Risk"}}}, "keypoints", topics::KEYPOINTS, 2, {"Decision", "Task"}},
      {{{"keypoints", {1, "risk", nullptr, "Data"}}}, "keypoints", topics::KEYPOINTS, 2, {"Risk", "Data"}},
      {{{"keypoints", 3}}, "keypoints", topics::KEYPOINTS, 2, {}},
      {{{"other", "Decision"}}, "keypoints", topics::KEYPOINTS, 2, {}},
      {{{"topics", "Agendas, Timeline."}}, "topics", topics::MEETING_TOPICS, 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(topics::pick_labels(c.reply, c.key, c.list, c.n), c.picked) << c.reply;

  // The result takes the list's spelling, so "hr" becomes "HR". A near match such as "Meetings"
  // gives no label at all.
  EXPECT_EQ(topics::normalize_label("  real estate\n", topics::SECTORS), "Real Estate");
  EXPECT_EQ(topics::normalize_label("hr", topics::SECTORS), "HR");
  EXPECT_EQ(topics::normalize_label("Meetings", topics::SCENARIOS), std::nullopt);
}

// The JSON object is taken out of the text around it, so code fences and polite phrases do no
// harm. Readable means only that an object could be parsed: an unknown scenario such as "a
// seminar" leaves that field empty but keeps the reply readable.
TEST(TopicLabels, ReadingTheClassificationReply) {
  const std::string meeting =
      R"({"scenario":"meeting","sector":"tech","topics":"Agenda, Risks, Budget, Actions","keypoints":["Decision","Task","Risk"]})";
  struct Case {
    std::string reply;
    bool readable;
    std::optional<std::string> scenario;
    std::vector<std::string> topics;
  };
  // Topics survive only when the scenario is Meeting, so the Lecture row loses its "Agenda". The
  // first unreadable row lacks the closing brace, and the next has its braces in the wrong order.
  const std::vector<Case> cases = {
      {meeting, true, "Meeting", {"Agenda", "Risks", "Actions"}},
      {"```json\n" + meeting + "\n```", true, "Meeting", {"Agenda", "Risks", "Actions"}},
      {"Here you go: " + meeting + " Hope it helps", true, "Meeting", {"Agenda", "Risks", "Actions"}},
      {R"({"scenario":"Lecture","topics":["Agenda"]})", true, "Lecture", {}},
      {R"({"scenario":"a seminar","topics":["Agenda"]})", true, std::nullopt, {}},
      {R"({"scenario":"Meeting","topics":["Agenda"])", false, std::nullopt, {}},
      {"} no object {", false, std::nullopt, {}},
      {"The recording is a meeting.", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto read = topics::read_classification(c.reply);
    // ASSERT ends the test on a mismatch, so the code below dereferences the result only where the
    // table says there is one.
    ASSERT_EQ(read.has_value(), c.readable) << c.reply;
    if (!read) continue;
    EXPECT_EQ(read->scenario, c.scenario) << c.reply;
    EXPECT_EQ(read->topics, c.topics) << c.reply;
  }
  auto read = topics::read_classification(meeting);
  EXPECT_EQ(read->sector, "Tech");
  EXPECT_EQ(read->keypoints, (std::vector<std::string>{"Decision", "Task"}));
}

// The tags are the first key point, the scenario, the sector, the context and a length word, in
// that order, each left out when absent. Topics, the domain and the second key point never show up
// as tags here.
TEST(TopicLabels, TagsOfAClassification) {
  topics::Classification meeting{"Meeting", "Tech", {"Agenda"}, {"Decision", "Task"}, std::nullopt, std::nullopt};
  topics::Classification travel{std::nullopt, "Travel", {}, {}, "Others", "travel"};
  topics::Classification none;
  struct Case {
    // This is a reference, so the classifications above must outlive the table.
    const topics::Classification& classes;
    std::optional<std::int64_t> duration;
    std::vector<std::string> tags;
  };
  // The length word turns at one minute: 60000 ms is Long and 59999 ms is Short. An unknown
  // duration gives no length word, while 0 counts as Short.
  const std::vector<Case> cases = {
      {meeting, 60000, {"Decision", "Meeting", "Tech", "Long"}},
      {meeting, 59999, {"Decision", "Meeting", "Tech", "Short"}},
      {meeting, std::nullopt, {"Decision", "Meeting", "Tech"}},
      {travel, 0, {"Travel", "Short"}},  // the context repeats the sector
      {none, 61000, {"Long"}},
      {none, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(topics::topic_tags(c.classes, c.duration), c.tags);
}

// The label whose text starts earliest in the reply wins, whatever its place in the list: "Sport,
// maybe Art" gives Sport although Art is listed first. Matching ignores case, also for accented
// letters, and the label's own spelling is returned.
TEST(TopicDomains, EarliestMention) {
  std::vector<std::string_view> domains(kAllDomains.begin(), kAllDomains.end());
  const std::vector<std::string_view> sport_or_sports = {"Sport", "Sports"};
  const std::vector<std::string_view> accented = {"àrt", "ünïcode"};
  struct Case {
    std::string reply;
    topics::Labels labels;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"Sport, maybe Art", domains, "Sport"},
      {"Smart technology", domains, "Art"},  // inside "Smart", before "technology"
      {"none", domains, std::nullopt},
      {"", domains, std::nullopt},
      {"TECHNOLOGY.", domains, "Technology"},
      {"Real estate", topics::contexts::BUSINESS, "Real estate"},
      {"virtual production", topics::contexts::VIRTUAL, "Virtual production"},
      {"I think: Sports", sport_or_sports, "Sports"},  // same place, the longer one
      {"Ünïcode ÀRT", accented, "ünïcode"},
  };
  for (const auto& c : cases) EXPECT_EQ(topics::first_mentioned(c.reply, c.labels), c.found) << c.reply;
}

// With nothing stored, the full list is active.
TEST(TopicDomains, TheStoredChoice) {
  testing::Library lib;
  EXPECT_EQ(topics::active_domains(lib.conn), kAllDomains);
  struct Case {
    std::string stored;
    std::vector<std::string> active;
  };
  // A stored array of strings is filtered to the known domains, ignoring case and repeats, and
  // comes back in the fixed order: "technology", "ART", "art" gives Art, Technology. An empty
  // array is a real choice of none. An object, broken JSON or an array with one non-string element
  // is ignored as a whole, which brings back the full list.
  const std::vector<Case> cases = {
      {R"(["sport","Gaming"])", {"Sport"}},
      {R"(["technology","ART","art"])", {"Art", "Technology"}},
      {"[]", {}},
      {R"(["Business",1])", kAllDomains},
      {R"({"Business":true})", kAllDomains},
      {"not json", kAllDomains},
  };
  for (const auto& c : cases) {
    db::set_setting(lib.conn, "domains.active", c.stored);
    EXPECT_EQ(topics::active_domains(lib.conn), c.active) << c.stored;
  }
}

// The system message of a classification request is compared with this text as a whole, so a
// change to the prompt's wording or to a label in it has to be made here too.
constexpr const char* kSystemText =
    "You classify recordings. Reply with only JSON: {\"scenario\": one of [Meeting, Interview, Lecture, Briefing, "
    "Panel, Podcast, News, Speech, Tutorial, Consultation, Hearing, Performance, Vlog, Conversation], \"sector\": one "
    "of [Finance, Real Estate, Tech, Product, Marketing, Sales, Policy, Legal, HR, Health, Education, Travel, Sports, "
    "Entertainment, Personal], \"topics\": up to 3 of [Agenda, Updates, Actions, Resources, Timeline, Risks, "
    "Collaboration] (only for meetings, else []), \"keypoints\": up to 2 of [Decision, Data, Task, Question, Risk] "
    "that clearly occur (a decision is made, important figures are given, tasks are assigned, open questions, "
    "risks), else []}.";

// (facet, label) rows of the asset in row order.
std::vector<std::string> class_rows(testing::Library& lib, const std::string& asset) {
  std::vector<std::string> out;
  // Sorting by rowid makes the expected lists below check the order in which the facets were
  // written, too.
  auto stmt = lib.conn.prepare("SELECT facet || ':' || label FROM asset_classes WHERE asset_id = ?1 ORDER BY rowid");
  stmt.bind(1, asset);
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

// The speech segment covers 0 to 5000 ms whatever the duration. The duration is what decides
// between the Long and Short tags.
void add_talk(testing::Library& lib, const std::string& id, std::int64_t duration, const std::string& text) {
  lib.add_asset(id, id + ".m4a", false, "ready", duration);
  db::insert_segment(lib.conn, id + "-s1", id, 0, 5000, "utterance", text, std::nullopt);
}

// The reply is untidy on purpose: lower-case labels, an unknown "Budget" and one key point too
// many. What remains of it is Meeting, Tech, three topics, and Decision and Task.
const json kMeetingReply = {{"scenario", "meeting"},
                            {"sector", "tech"},
                            {"topics", "Agenda, Risks, Budget, Actions"},
                            {"keypoints", {"Decision", "Task", "Risk"}}};

// The scripted replies are used up in the order of the model calls: "long", "short", "lecture",
// then "long" again, which gets the status 500. "silent" must not take one, or the replies would
// no longer line up.
TEST(TopicClassification, RepliesAreStoredAndFailuresKeepWhatWasStored) {
  testing::Library lib;
  add_talk(lib, "long", 60000, "We agree on the budget and assign the tasks.");
  add_talk(lib, "short", 59999, "Short stand-up.");
  add_talk(lib, "lecture", 120000, "Today we learn about tensors.");
  lib.add_asset("silent", "silent.m4a", false, "ready", 61000);
  // "silent" starts with an old classification and tag. The scenario row and the tag have to go,
  // while the camera_motion row has to stay.
  lib.conn.exec(
      "INSERT INTO asset_classes (asset_id, facet, label) VALUES ('silent', 'scenario', 'Meeting'), "
      "('silent', 'camera_motion', 'Panning'); INSERT INTO asset_topic_tags (asset_id, tag) VALUES ('silent', 'Meeting')");
  json lecture = kMeetingReply;
  lecture["scenario"] = "Lecture";
  StandIn stand_in(lib, json::array({{{"content", "```json\n" + kMeetingReply.dump() + "\n```"}},
                                     {{"content", "Sure! " + kMeetingReply.dump() + " Anything else?"}},
                                     {{"content", lecture.dump()}},
                                     {{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}}));
  testing::StdioEngine engine(lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}}));
  // With no active domain the domain and context questions are left out, so each asset costs one
  // reply. This call has to come before the first tagging.
  EXPECT_EQ(engine.call("settings.setDomains", json::object()), (json{{"active", json::array()}}));

  EXPECT_EQ(engine.call("library.generateTopicTags", {{"assetId", "long"}}),
            (json{{"assetId", "long"}, {"tags", {"Decision", "Meeting", "Tech", "Long"}}}));
  const std::vector<std::string> meeting_rows = {"scenario:Meeting", "sector:Tech",      "topic:Agenda", "topic:Risks",
                                                 "topic:Actions",    "keypoint:Decision", "keypoint:Task"};
  EXPECT_EQ(class_rows(lib, "long"), meeting_rows);
  EXPECT_EQ(engine.call("library.generateTopicTags", {{"assetId", "short"}})["tags"],
            json({"Decision", "Meeting", "Tech", "Short"}));
  EXPECT_EQ(engine.call("library.generateTopicTags", {{"assetId", "lecture"}})["tags"],
            json({"Decision", "Lecture", "Tech", "Long"}));
  // The lecture reply carried the same topics as the others, yet no topic row is stored for it.
  EXPECT_EQ(class_rows(lib, "lecture"),
            (std::vector<std::string>{"scenario:Lecture", "sector:Tech", "keypoint:Decision", "keypoint:Task"}));

  // No speech and no scene text: not sent to the model, left unclassified
  // apart from the camera's own facets.
  EXPECT_EQ(engine.call("library.generateTopicTags", {{"assetId", "silent"}})["tags"], json({"Long"}));
  // The seeded scenario row is gone although no new classification replaced it.
  EXPECT_EQ(class_rows(lib, "silent"), (std::vector<std::string>{"camera_motion:Panning"}));

  // A failing model keeps the earlier classification.
  EXPECT_EQ(engine.call("library.generateTopicTags", {{"assetId", "long"}})["tags"],
            json({"Decision", "Meeting", "Tech", "Long"}));
  // The rows are the same as after the first run, so the failed run neither cleared nor doubled
  // them.
  EXPECT_EQ(class_rows(lib, "long"), meeting_rows);
  EXPECT_EQ(engine.call("library.generateTopicTags", json::object()), (json{{"error", "assetId required"}}));

  const auto requests = stand_in.chat_requests();
  // ASSERT guards the indexing below. The bound is a minimum, and only the three successful
  // classifications are looked at closely.
  ASSERT_GE(requests.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(StandIn::system_message(requests[i]), kSystemText);
    EXPECT_EQ(requests[i]["max_tokens"], 120);
  }
  // The user text always names both sources here: an asset without a scene description gets
  // "(none)" in its place.
  EXPECT_EQ(StandIn::user_text(requests[0]),
            "Video Speech: We agree on the budget and assign the tasks.\nVisual Description: (none)");
  EXPECT_EQ(engine.finish(), 0);
}

// "finance" costs two model calls, classification and context. "cycling" costs three, with the
// domain question in between. The five replies follow that order.
TEST(TopicClassification, TheDomainStep) {
  testing::Library lib;
  add_talk(lib, "finance", 30000, "The quarterly earnings and the bank loan.");
  add_talk(lib, "cycling", 30000, "The new carbon frame and its software.");
  // Speech text is taken from segments of kind 'speech' as well as 'utterance', and the 'vlm'
  // segment supplies the visual description. The prompt checked at the end shows both.
  lib.conn.execute("UPDATE segments SET kind = 'speech' WHERE asset_id = 'cycling'");
  db::insert_segment(lib.conn, "cycling-v", "cycling", 0, 1000, "vlm", std::string("A bike on a road."), std::nullopt);
  StandIn stand_in(lib, json::array({
                            {{"content", R"({"scenario":"Meeting","sector":"Finance"})"}},
                            {{"content", "I cannot tell."}},  // the context question
                            {{"content", R"({"scenario":"Vlog","sector":"Tech"})"}},
                            {{"content", "Sport, maybe Art"}},
                            {{"content", "cycling"}},
                        }));
  testing::StdioEngine engine(lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}}));
  // Before a choice is stored, the full list is active. The later call replaces the earlier choice
  // instead of adding to it, and both answers show the list as it was filtered.
  EXPECT_EQ(engine.call("settings.getDomains"), (json{{"active", kAllDomains}}));
  EXPECT_EQ(engine.call("settings.setDomains", {{"domains", {"sport", "Gaming"}}}), (json{{"active", {"Sport"}}}));
  EXPECT_EQ(engine.call("settings.setDomains", {{"domains", {"business", "Sport"}}}),
            (json{{"active", {"Business", "Sport"}}}));

  // The sector's domain is active: no domain question, and the sector's
  // default context when the answer names none (one tag for both).
  EXPECT_EQ(engine.call("library.generateTopicTags", {{"assetId", "finance"}})["tags"],
            json({"Meeting", "Finance", "Short"}));
  // The context gets its own row even though it equals the sector. Only the tags fold the two into
  // one.
  EXPECT_EQ(class_rows(lib, "finance"),
            (std::vector<std::string>{"scenario:Meeting", "sector:Finance", "domain:Business", "context:Finance"}));
  // The sector's domain is not active: the model chooses among the active ones.
  EXPECT_EQ(engine.call("library.generateTopicTags", {{"assetId", "cycling"}})["tags"],
            json({"Vlog", "Tech", "Cycling", "Short"}));
  EXPECT_EQ(class_rows(lib, "cycling"),
            (std::vector<std::string>{"scenario:Vlog", "sector:Tech", "domain:Sport", "context:Cycling"}));

  const auto requests = stand_in.chat_requests();
  // Two requests for "finance" and three for "cycling". ASSERT also protects the indexing up to 4.
  ASSERT_EQ(requests.size(), 5u);
  const std::string cycling_prompt =
      "Video Speech: The new carbon frame and its software.\nVisual Description: A bike on a road.";
  EXPECT_EQ(StandIn::system_message(requests[1]),
            "This recording is about Business. Which of these fits best: Finance, Marketing, Sales, Startups, Economy, "
            "Real estate, Management? Answer with exactly one of them, or none.");
  // The question offers only the active domains. "Art" in the scripted answer is therefore not a
  // choice, and "Sport" is what gets matched.
  EXPECT_EQ(StandIn::system_message(requests[3]),
            "Which domain is this recording about? Answer with exactly one word from: Business, Sport. Answer none if "
            "nothing fits.");
  EXPECT_EQ(StandIn::user_text(requests[3]), cycling_prompt);
  EXPECT_EQ(StandIn::system_message(requests[4]),
            "This recording is about Sport. Which of these fits best: Football, Basketball, Tennis, Running, Swimming, "
            "Cycling, Esports? Answer with exactly one of them, or none.");
  EXPECT_EQ(engine.finish(), 0);
}

// Assets without tags are taken newest import first, so "new" comes before "mid" and "old".
// "tagged" has the latest date but must be passed over because it already has a tag.
TEST(TopicClassification, BackfillOfUntaggedAssets) {
  testing::Library lib;
  add_talk(lib, "old", 1000, "Old talk.");
  add_talk(lib, "mid", 1000, "Middle talk.");
  add_talk(lib, "new", 1000, "New talk.");
  add_talk(lib, "tagged", 1000, "Tagged talk.");
  lib.conn.exec(
      "UPDATE assets SET imported_at = CASE id WHEN 'old' THEN '2024-01-01' WHEN 'mid' THEN '2024-02-01' "
      "WHEN 'new' THEN '2024-03-01' ELSE '2024-04-01' END;"
      "INSERT INTO asset_topic_tags (asset_id, tag) VALUES ('tagged', 'Mine')");
  StandIn stand_in(lib, json::array({{{"content", R"({"scenario":"Podcast"})"}}}));
  testing::StdioEngine engine(lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}}));
  // An empty choice keeps the domain questions out of the backfill.
  engine.call("settings.setDomains", {{"domains", json::array()}});
  // A limit of 0 is treated as 1: one asset is tagged and returned.
  EXPECT_EQ(engine.call("library.backfillTopicTags", {{"sync", true}, {"limit", 0}}),
            (json{{"items", {{{"assetId", "new"}, {"tags", {"Podcast", "Short"}}}}}}));
  auto rest = engine.call("library.backfillTopicTags", {{"sync", true}, {"limit", 10}});
  ASSERT_EQ(rest["items"].size(), 2u) << rest;
  EXPECT_EQ(rest["items"][0]["assetId"], "mid");
  EXPECT_EQ(rest["items"][1]["assetId"], "old");
  // A tag that was there before stays as it was, with nothing added to it.
  EXPECT_EQ(lib.text("SELECT group_concat(tag) FROM asset_topic_tags WHERE asset_id = ?1", "tagged"), "Mine");
  // Each run leaves its assets tagged, so a further run finds nothing to do and returns an empty
  // list.
  EXPECT_EQ(engine.call("library.backfillTopicTags", {{"sync", true}})["items"], json::array());
  // Without "sync" the answer says only that the work has started and lists no items. The engine
  // must still end with status 0 right after it.
  EXPECT_EQ(engine.call("library.backfillTopicTags", {{"limit", 2}}), (json{{"started", true}}));
  const int status = engine.finish();
  EXPECT_EQ(status, 0) << engine.log().text();
}

}  // namespace topics_test
}  // namespace orvix
