// Agent access rules: the rule file, the allowed assets, the checks before a
// restricted call, the filtering of its result, and the audit reader.
#include "agent_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "audit_log.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "rpc/dispatch.hpp"
#include "serve/audit.hpp"
#include "support.hpp"

namespace orvix {
namespace agent_access_test {

using agent_access::Rule;
using nlohmann::json;
using testing::CaptureStderr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Parsing is lenient: entries that cannot be used are dropped, and a mode other than the exact
// "selected" leaves the rule unrestricted.
TEST(Rule, FromJsonCleansListsAndReadsTheModeExactly) {
  struct Case {
    json in;
    bool selected;
    std::vector<std::string> collections;
  };
  // In the first case blanks, the number and the null fall away, and " c1 " and "c1" merge because
  // they are neighbours. The later "c1" stays, since "c2" stands between. A list given as a plain
  // string counts as empty, and the ideographic space is trimmed like a tab.
  const std::vector<Case> cases = {
      {{{"mode", "selected"}, {"collections", {" c1 ", "c1", "c2", "c1", "", "  ", 5, nullptr}}}, true,
       {"c1", "c2", "c1"}},
      {{{"mode", "Selected"}, {"collections", {"c1"}}}, false, {"c1"}},
      {{{"mode", "all"}, {"collections", "c1"}}, false, {}},
      {{{"collections", {"\u3000c3\t"}}}, false, {"c3"}},
      {json::array(), false, {}},
  };
  for (const auto& c : cases) {
    Rule rule = Rule::from_json(c.in);
    EXPECT_EQ(rule.selected, c.selected) << c.in;
    EXPECT_EQ(rule.collections, c.collections) << c.in;
    EXPECT_TRUE(rule.folders.empty());
  }
  // Folders are cleaned the same way: the padded second entry equals the first once trimmed and is
  // dropped.
  Rule rule = Rule::from_json({{"mode", "selected"}, {"folders", {"/lib/a", " /lib/a "}}});
  EXPECT_EQ(rule.to_json().dump(), R"({"collections":[],"folders":["/lib/a"],"mode":"selected"})");
}

// Both paths are compared component by component after "." and ".." are resolved in the text; none
// of these paths has to exist on disk.
TEST(LiesUnder, WholeComponents) {
  struct Case {
    std::string path, folder;
    bool under;
  };
  // The folder itself counts as under itself, and a trailing slash changes nothing. "/lib/ab"
  // shares only letters with "/lib/a". A relative path and an absolute one do not match, whichever
  // side is relative.
  const std::vector<Case> cases = {
      {"/lib/a/x.mp4", "/lib/a", true},
      {"/lib/a/x.mp4", "/lib/a/", true},
      {"/lib/a/deep/er/x.mp4", "/lib/a", true},
      {"/lib/a", "/lib/a", true},
      {"/lib/ab/x.mp4", "/lib/a", false},
      {"/lib/x.mp4", "/lib/a", false},
      {"/lib//a/./x.mp4", "/lib/a", true},
      // A path that climbs out of the folder does not lie under it.
      {"/lib/a/../b/x.mp4", "/lib/a", false},
      {"/lib/b/x.mp4", "/lib/a/../b", true},
      {"/anything/x", "/", true},
      {"lib/a/x", "/lib/a", false},
      {"/lib/a/x", "lib/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_access::lies_under(c.path, c.folder), c.under) << c.path << " under " << c.folder;
  }
}

TEST(RuleFor, MissingFileOrClientIsUnrestrictedAndOddNamesResolve) {
  TempDir dir;
  // No rule file exists yet, which means unrestricted, in contrast to a file that exists but
  // cannot be understood.
  EXPECT_FALSE(agent_access::rule_for(dir.path(), "bot").selected);
  // The name holds "/" and "~", which have a special meaning in a JSON pointer, so it must be
  // looked up as a plain key.
  write_text(dir.file("agent-access.json"),
             R"({"clients":{"a/b~c":{"mode":"selected","folders":["/x"]},"open":{"mode":"all"}},"version":1})");
  Rule odd = agent_access::rule_for(dir.path(), "a/b~c");
  EXPECT_TRUE(odd.selected);
  EXPECT_EQ(odd.folders, std::vector<std::string>{"/x"});
  EXPECT_FALSE(agent_access::rule_for(dir.path(), "open").selected);
  EXPECT_FALSE(agent_access::rule_for(dir.path(), "nobody").selected);
}

// A selected rule with empty lists allows nothing, and that is the answer whenever the file or the
// client's entry cannot be understood.
TEST(RuleFor, DamagedFileOrUnknownModeAllowsNothingWithAWarning) {
  // The texts are broken syntax, a root that is not an object, a client list that is not an
  // object, and an empty file.
  const std::vector<std::string> damaged = {
      "{not json",
      "[]",
      R"({"clients":[{"mode":"all"}]})",
      "",
  };
  for (const auto& text : damaged) {
    TempDir dir;
    write_text(dir.file("agent-access.json"), text);
    // Capturing starts before the lookup, because the warning is written while the rule is being
    // read.
    CaptureStderr err;
    Rule rule = agent_access::rule_for(dir.path(), "mcp");
    EXPECT_TRUE(rule.selected) << text;
    EXPECT_TRUE(rule.collections.empty() && rule.folders.empty()) << text;
    EXPECT_NE(err.text().find("agent-access.json"), std::string::npos) << text;
  }
  TempDir dir;
  // Here the file is sound and the single entries are not: a wrongly cased mode, no mode, and a
  // rule that is no object. `Rule::from_json` alone would read the first two as unrestricted;
  // `rule_for` denies them.
  write_text(dir.file("agent-access.json"),
             R"({"clients":{"a":{"mode":"Selected","collections":["c"]},"b":{"collections":["c"]},"c":"all"}})");
  for (const char* client : {"a", "b", "c"}) {
    CaptureStderr err;
    Rule rule = agent_access::rule_for(dir.path(), client);
    EXPECT_TRUE(rule.selected) << client;
    EXPECT_TRUE(rule.collections.empty()) << client;
    EXPECT_NE(err.text().find("WARN"), std::string::npos) << err.text();
  }
}

// A library with three assets: a1 under /lib/a, a2 under /lib/ab, a3 in
// collection c1 only; person p1 appears in a1 and a2 (twice), p2 in a2 only.
class Library : public ::testing::Test {
 protected:
  // The rows give each asset its own way in: a1 by folder, a3 by collection c1, a2 by collection
  // c2 or the folder "/lib/ab". A rule naming "/lib/a" and c1 therefore allows a1 and a3 and
  // leaves out a2.
  void SetUp() override {
    conn_ = std::make_unique<db::Connection>(db::open(dir_.file("library.db")));
    db::migrate(*conn_);
    conn_->exec(R"(
      INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at) VALUES
        ('a1', '/lib/a/x.mp4', 'x.mp4', 'mp4', 1, 'video', 't', 't'),
        ('a2', '/lib/ab/x.mp4', 'x.mp4', 'mp4', 1, 'video', 't', 't'),
        ('a3', '/other/y.mp4', 'y.mp4', 'mp4', 1, 'video', 't', 't');
      INSERT INTO collections (id, name, created_at, updated_at) VALUES ('c1', 'One', 't', 't'), ('c2', 'Two', 't', 't');
      INSERT INTO collection_items (id, collection_id, asset_id, added_at) VALUES ('i1', 'c1', 'a3', 't'), ('i2', 'c2', 'a2', 't');
      INSERT INTO people (id, display_name, created_at) VALUES ('p1', 'P1', 't'), ('p2', 'P2', 't');
      INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, created_at) VALUES
        ('x1', 'p1', 'a1', 's1', 't'), ('x2', 'p1', 'a2', 's1', 't'), ('x3', 'p1', 'a2', 's2', 't'),
        ('x4', 'p2', 'a2', 's3', 't');
    )");
  }

  // Replaces the whole file, so a test has one client's rule in force at a time.
  void rule(const std::string& client, const json& rule) {
    json doc = {{"clients", {{client, rule}}}, {"version", 1}};
    write_text(dir_.file("agent-access.json"), doc.dump());
  }

  // Runs a call through the filter with a dispatcher that records what it got
  // and answers `answer`.
  json call(const std::string& method, json params, json answer = json::object()) {
    // Cleared before each call, so what a test finds afterwards cannot stem from an earlier one.
    dispatched_ = std::nullopt;
    seen_filter_ = nullptr;
    return agent_access::call_with_filter(*conn_, dir_.path(), method, std::move(params), [&](const json& p) {
      dispatched_ = p;
      // Taken inside the handler, since the filter is current only while the call runs.
      seen_filter_ = agent_access::current_filter();
      return answer;
    });
  }

  // Gives the error's text, or a marker when nothing was thrown; `denied` is written only when an
  // error is caught.
  std::string error_of(const std::string& method, json params, bool* denied = nullptr) {
    try {
      call(method, std::move(params));
    } catch (const Error& e) {
      if (denied != nullptr) *denied = agent_access::is_denied(e);
      return e.what();
    }
    return "<no error>";
  }

  // Declared before the connection, so it is destroyed after it and the database is closed before
  // its folder goes.
  TempDir dir_;
  std::unique_ptr<db::Connection> conn_;
  // Empty means the handler was not reached; a JSON null inside means it was reached with null
  // params.
  std::optional<json> dispatched_;
  std::shared_ptr<const agent_access::Filter> seen_filter_;
};

TEST_F(Library, UnrestrictedCallsLoseTheReservedMemberOnly) {
  rule("open", {{"mode", "all"}, {"collections", {"c1"}}});
  // The four cases are a rule with mode "all", a client without a rule, a name that is not text,
  // and no name. Each reaches the handler without the reserved member and without a filter.
  for (const json& params : {json{{"_agentAccess", "open"}, {"q", 1}}, json{{"_agentAccess", "nobody"}, {"q", 1}},
                             json{{"_agentAccess", 5}, {"q", 1}}, json{{"q", 1}}}) {
    call("search.query", params, {{"items", {{{"assetId", "a2"}}}}});
    EXPECT_EQ(*dispatched_, json({{"q", 1}})) << params;
    EXPECT_EQ(seen_filter_, nullptr);
  }
  // Null params stay null and are not turned into an empty object on the way.
  call("ping", nullptr);
  EXPECT_TRUE(dispatched_->is_null());
}

TEST_F(Library, RestrictedClientIsRefusedUnfilterableMethods) {
  rule("bot", {{"mode", "selected"}, {"collections", {"c1"}}});
  bool denied = false;
  EXPECT_EQ(error_of("search.query", {{"_agentAccess", "bot"}}, &denied),
            "search.query is not available while bot is limited to selected collections and folders");
  EXPECT_TRUE(denied);
  // The refusal comes before the handler runs, so no unfiltered result is produced at all.
  EXPECT_FALSE(dispatched_);
  // Context added on the way out keeps the refusal recognisable.
  try {
    with_context("outer", [&] { return call("tasks.list", {{"_agentAccess", "bot"}}); });
    // Reached only if the refused call returned normally, which would otherwise let the test pass
    // in silence.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(agent_access::is_denied(e));
  }
}

TEST_F(Library, PreChecksOfNamedAssetsAndCollections) {
  // The folder carries spaces and a trailing slash and still has to match a1; a3 comes in through
  // the collection.
  rule("bot", {{"mode", "selected"}, {"collections", {"c1"}}, {"folders", {" /lib/a/ "}}});
  // The handler would have answered "full", so the null asset shows that the check answered in its
  // place.
  EXPECT_EQ(call("library.getAsset", {{"_agentAccess", "bot"}, {"assetId", "a2"}}, {{"asset", "full"}}),
            json({{"asset", nullptr}}));
  EXPECT_FALSE(dispatched_);
  // A call that names no asset is treated like one naming an asset that is not allowed.
  EXPECT_EQ(call("library.getAsset", {{"_agentAccess", "bot"}}, {{"asset", "full"}}), json({{"asset", nullptr}}));
  for (const char* asset : {"a1", "a3"}) {
    EXPECT_EQ(call("library.getAsset", {{"_agentAccess", "bot"}, {"assetId", asset}}, {{"asset", "full"}}),
              json({{"asset", "full"}}));
    // The handler sees the params without the reserved member, even for a restricted client.
    EXPECT_EQ(*dispatched_, json({{"assetId", asset}}));
  }
  // Unlike `library.getAsset`, these methods fail with an error when the asset is not allowed.
  for (const char* method : {"library.getSummary", "library.listSegments", "library.listSpeakers",
                             "library.listChapters", "library.listPeopleForAsset"}) {
    EXPECT_EQ(error_of(method, {{"_agentAccess", "bot"}, {"assetId", "a2"}}), "asset not found") << method;
    // An id that is not text is not converted; it counts as an asset that is not allowed.
    EXPECT_EQ(error_of(method, {{"_agentAccess", "bot"}, {"assetId", 7}}), "asset not found") << method;
    call(method, {{"_agentAccess", "bot"}, {"assetId", "a1"}});
    EXPECT_TRUE(dispatched_) << method;
  }
  EXPECT_EQ(error_of("collections.get", {{"_agentAccess", "bot"}, {"id", "c2"}}), "collection not found");
  // The requested id is compared exactly, though the entries of a rule are trimmed when it is
  // read.
  EXPECT_EQ(error_of("collections.get", {{"_agentAccess", "bot"}, {"id", " c1"}}), "collection not found");
  call("collections.get", {{"_agentAccess", "bot"}, {"id", "c1"}});
  EXPECT_TRUE(dispatched_);
}

TEST_F(Library, ResultsAreCutToTheAllowedAssets) {
  rule("bot", {{"mode", "selected"}, {"collections", {"c1"}}, {"folders", {"/lib/a"}}});
  // The hit without an "assetId" names no asset and is kept, while a2 is cut from both lists.
  // "model" passes through unchanged.
  json hits = {{"items", {{{"assetId", "a1"}}, {{"assetId", "a2"}}, {{"kind", "other"}}, {{"assetId", "a3"}}}},
               {"citations", {{{"assetId", "a2"}}, {{"assetId", "a3"}}}},
               {"model", "m"}};
  json expected = {{"items", {{{"assetId", "a1"}}, {{"kind", "other"}}, {{"assetId", "a3"}}}},
                   {"citations", {{{"assetId", "a3"}}}},
                   {"model", "m"}};
  for (const char* method : {"search.hybrid", "search.overview", "memory.ask"}) {
    EXPECT_EQ(call(method, {{"_agentAccess", "bot"}, {"query", "q"}}, hits), expected) << method;
    ASSERT_NE(seen_filter_, nullptr);
    EXPECT_EQ(seen_filter_->client(), "bot");
    EXPECT_TRUE(seen_filter_->allows("a1") && seen_filter_->allows("a3") && !seen_filter_->allows("a2"));
    // The filter is taken down as soon as the call returns, so the next call on this thread starts
    // without one.
    EXPECT_EQ(agent_access::current_filter(), nullptr);
  }

  // A collection without an id is dropped here, unlike a search hit without an asset.
  json collections = {{"items", {{{"id", "c2"}}, {{"id", "c1"}}, {{"name", "x"}}}}};
  EXPECT_EQ(call("collections.list", {{"_agentAccess", "bot"}}, collections), json({{"items", {{{"id", "c1"}}}}}));

  // Counts are taken anew over allowed assets: p1 has one appearance in a1 and two in a2, so 3
  // becomes 1. p2 appears in a2 alone and drops out.
  json people = {{"items", {{{"id", "p1"}, {"appearanceCount", 3}}, {{"id", "p2"}, {"appearanceCount", 1}}}}};
  EXPECT_EQ(call("library.listPeople", {{"_agentAccess", "bot"}}, people),
            json({{"items", {{{"id", "p1"}, {"appearanceCount", 1}}}}}));

  // Assets are judged by "id" and clips by "assetId", so the clip that has only the id a1 is
  // dropped although a1 is allowed.
  json media = {{"assets", {{{"id", "a1"}}, {{"id", "a2"}}, {{"name", "n"}}}},
                {"clips", {{{"assetId", "a2"}}, {{"assetId", "a3"}}, {{"id", "a1"}}}}};
  EXPECT_EQ(call("library.personMedia", {{"_agentAccess", "bot"}, {"personId", "p1"}}, media),
            json({{"assets", {{{"id", "a1"}}}}, {"clips", {{{"assetId", "a3"}}}}}));

  // Members that are not arrays are left alone.
  EXPECT_EQ(call("search.hybrid", {{"_agentAccess", "bot"}}, {{"items", "x"}}), json({{"items", "x"}}));
}

TEST_F(Library, SelectedRuleWithoutCollectionsOrFoldersAllowsNothing) {
  rule("bot", {{"mode", "selected"}});
  // Denying everything still lets through the hit that names no asset; only the one for a1 is cut.
  EXPECT_EQ(call("search.hybrid", {{"_agentAccess", "bot"}}, {{"items", {{{"assetId", "a1"}}, {{"x", 1}}}}}),
            json({{"items", {{{"x", 1}}}}}));
  EXPECT_EQ(call("collections.list", {{"_agentAccess", "bot"}}, {{"items", {{{"id", "c1"}}}}}),
            json({{"items", json::array()}}));
  EXPECT_EQ(call("library.getAsset", {{"_agentAccess", "bot"}, {"assetId", "a1"}}), json({{"asset", nullptr}}));
}

TEST_F(Library, DamagedRuleFileRestrictsEveryAgent) {
  // The text breaks off inside the bot's rule, yet the calls below come from "mcp" and are
  // restricted as well.
  write_text(dir_.file("agent-access.json"), R"({"clients": {"bot": {"mode": "selected")");
  CaptureStderr err;
  bool denied = false;
  EXPECT_EQ(error_of("search.query", {{"_agentAccess", "mcp"}}, &denied),
            "search.query is not available while mcp is limited to selected collections and folders");
  EXPECT_TRUE(denied);
  // A method that can be filtered is still carried out under the damaged file, but its hits are
  // cut to none.
  EXPECT_EQ(call("search.hybrid", {{"_agentAccess", "mcp"}}, {{"items", {{{"assetId", "a1"}}}}}),
            json({{"items", json::array()}}));
}

TEST_F(Library, FilterIsClearedWhenTheHandlerFails) {
  rule("bot", {{"mode", "selected"}, {"folders", {"/lib/a"}}});
  // Bypasses the `call` helper so that the handler can throw while the filter is in force.
  EXPECT_THROW(agent_access::call_with_filter(*conn_, dir_.path(), "search.hybrid", {{"_agentAccess", "bot"}},
                                              [](const json&) -> json { throw Error("boom"); }),
               Error);
  EXPECT_EQ(agent_access::current_filter(), nullptr);
}

TEST_F(Library, DatabaseErrorFailsTheCall) {
  rule("bot", {{"mode", "selected"}, {"folders", {"/lib/a"}}});
  // Counting a person's allowed appearances needs this table. With it gone the call must fail,
  // even for an empty list, and not fall back to an unfiltered answer.
  conn_->exec("DROP TABLE person_appearances");
  EXPECT_THROW(call("library.listPeople", {{"_agentAccess", "bot"}}, {{"items", json::array()}}), Error);
}

TEST(CurrentFilter, StaysOnItsThreadUnlessPassedAlong) {
  // The rule denies everything while the set holds a1; `allows` answers from the set, as the last
  // check shows.
  auto filter = std::make_shared<const agent_access::Filter>("bot", Rule::deny_all(),
                                                             std::unordered_set<std::string>{"a1"});
  agent_access::FilterScope scope(filter);
  ASSERT_EQ(agent_access::current_filter(), filter);
  std::shared_ptr<const agent_access::Filter> plain_thread, passed_thread;
  // Each thread is joined at once, so the locals it writes can be read afterwards without a lock.
  std::thread([&] { plain_thread = agent_access::current_filter(); }).join();
  // The capture is evaluated on the starting thread, where the filter is current; reading it
  // inside the new thread would give null.
  std::thread([&, carried = agent_access::current_filter()] {
    agent_access::FilterScope inner(carried);
    passed_thread = agent_access::current_filter();
  }).join();
  EXPECT_EQ(plain_thread, nullptr);
  EXPECT_EQ(passed_thread, filter);
  EXPECT_TRUE(passed_thread->allows("a1"));
}

TEST(SetAccess, WritesTheRuleAndReplies) {
  TempDir dir;
  // The padded client name is trimmed, and the trimmed form serves as both the key in the file and
  // the name in the reply.
  json reply = agent_access::set_access(
      dir.path(), " bot ",
      {{"client", " bot "}, {"mode", "selected"}, {"collections", {" c1 ", "c1"}}, {"folders", {"/lib/a"}}});
  EXPECT_EQ(reply.dump(), R"({"access":{"collections":["c1"],"folders":["/lib/a"],"mode":"selected"},"client":"bot"})");
  const std::string path = dir.file("agent-access.json");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_text(path);
  // Parsing and dumping again must give the same text, which fixes the layout: an indent of two,
  // sorted keys and no newline at the end.
  EXPECT_EQ(text, json::parse(text).dump(2));
  EXPECT_EQ(json::parse(text)["clients"]["bot"]["mode"], "selected");
  EXPECT_TRUE(agent_access::rule_for(dir.path(), "bot").selected);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A change touches one client's entry. Members the code does not know, such as "note", survive at
// the top level, while "extra" goes because the entry is replaced and not merged.
TEST(SetAccess, KeepsOtherMembersAndReplacesOneRuleWhole) {
  TempDir dir;
  write_text(dir.file("agent-access.json"),
             R"({"note":"mine","clients":{"a":{"mode":"selected","folders":["/x"],"extra":1},"b":{"mode":"all"}}})");
  agent_access::set_access(dir.path(), "a", {{"mode", "all"}});
  json doc = json::parse(read_text(dir.file("agent-access.json")));
  EXPECT_EQ(doc["note"], "mine");
  // The file had no version; writing it adds one.
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["clients"]["a"], json::parse(R"({"collections":[],"folders":[],"mode":"all"})"));
  // Client b is not rewritten either: its entry does not gain the empty lists that a newly written
  // rule carries.
  EXPECT_EQ(doc["clients"]["b"], json::parse(R"({"mode":"all"})"));
}

TEST(SetAccess, RefusesBadInputAndDamagedFiles) {
  TempDir dir;
  // Gives the error text of one attempt, or a marker when the change went through.
  auto message = [&](std::string_view client, const json& params) {
    try {
      agent_access::set_access(dir.path(), client, params);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message("  ", {{"mode", "all"}}), "client required");
  EXPECT_EQ(message("bot", {{"mode", "Selected"}}), R"(mode must be "all" or "selected")");
  EXPECT_EQ(message("bot", json::object()), R"(mode must be "all" or "selected")");
  // Input is checked before anything is written, so the refused calls did not even create the
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent-access.json")));

  // The three texts fail at different depths: the syntax, the root and the client list. The error
  // has to name the file in each case, and the text has to stay as it was.
  for (const std::string damaged : {"{oops", "[1]", R"({"clients":[]})"}) {
    write_text(dir.file("agent-access.json"), damaged);
    EXPECT_NE(message("bot", {{"mode", "all"}}).find("agent-access.json"), std::string::npos) << damaged;
    EXPECT_EQ(read_text(dir.file("agent-access.json")), damaged);
  }
}

// Each change reads the shared file, alters one entry and writes the whole back. If two of them
// overlapped, the later write would drop the other's rule and fewer than eight would remain.
TEST(SetAccess, ConcurrentChangesKeepEveryRule) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value because the loop goes on changing `i` while the threads run.
    threads.emplace_back([&, i] {
      agent_access::set_access(dir.path(), "bot" + std::to_string(i),
                               {{"mode", "selected"}, {"collections", {"c" + std::to_string(i)}}});
    });
  }
  for (auto& t : threads) t.join();
  json doc = json::parse(read_text(dir.file("agent-access.json")));
  ASSERT_EQ(doc["clients"].size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(doc["clients"]["bot" + std::to_string(i)]["collections"], json({"c" + std::to_string(i)}));
  }
}

TEST(GetAccess, ListsAgentClientsThenOtherRulesWithoutTokens) {
  TempDir dir;
  // The desktop client has the scope "full" and the last one's name is a number; neither is
  // listed. The one without a scope is listed with a null scope.
  write_text(dir.file("clients.json"),
             R"({"clients":[{"name":"desktop","scope":"full","token":"tok-desktop"},)"
             R"({"name":"mcp","scope":"read","token":"tok-mcp"},{"name":"odd","token":"tok-odd"},)"
             R"({"name":7,"scope":"read","token":"tok-7"}],"version":1})");
  // "zeta" is set before "alpha" but listed after it: rules whose client is not in the client file
  // follow in name order.
  agent_access::set_access(dir.path(), "zeta", {{"mode", "selected"}, {"folders", {"/z"}}});
  agent_access::set_access(dir.path(), "mcp", {{"mode", "selected"}, {"collections", {"c1"}}});
  agent_access::set_access(dir.path(), "alpha", {{"mode", "all"}});
  json access = agent_access::get_access(dir.path());
  EXPECT_EQ(access, json::parse(R"({"clients":[
      {"collections":["c1"],"folders":[],"mode":"selected","name":"mcp","scope":"read"},
      {"collections":[],"folders":[],"mode":"all","name":"odd","scope":null},
      {"collections":[],"folders":[],"mode":"all","name":"alpha","scope":null},
      {"collections":[],"folders":["/z"],"mode":"selected","name":"zeta","scope":null}]})"));
  EXPECT_EQ(access.dump().find("tok-"), std::string::npos);

  // With neither file present the answer is an empty list, not an error.
  TempDir empty;
  EXPECT_EQ(agent_access::get_access(empty.path()), json::parse(R"({"clients":[]})"));
}

TEST(ReadAudit, NewestFirstAcrossBothFilesWithSummaries) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("logs"));
  // Builds a line with the params stored as text, and uses `ms` for the time stamp too, so each
  // line can be recognised by its number.
  auto line = [](const std::string& client, const std::string& method, const std::string& outcome,
                 const std::optional<json>& params, int ms) {
    return json{{"client", client}, {"method", method}, {"ms", ms}, {"outcome", outcome},
                {"params", serve::audit_params_text(params)}, {"ts", "t" + std::to_string(ms)}}
               .dump();
  };
  write_text(audit_log::old_path(dir.path()),
             line("mcp", "search.hybrid", "ok", json{{"query", "old"}}, 1) + "\n" +
                 line("bot", "library.getAsset", "ok", json{{"assetId", "a1"}, {"query", 5}}, 2) + "\n");
  // The current file mixes in a Windows line ending, a line that is not JSON and a blank one, and
  // its last line has no newline. The sound lines must be read in spite of these.
  write_text(audit_log::path(dir.path()),
             line("mcp", "engine.hello", "ok", json{{"token", "x"}}, 3) + "\n" +
                 line("?", "engine.hello", "denied", json{{"token", "x"}}, 4) + "\r\n" + "not json\n\n" +
                 line("mcp", "tasks.list", "denied", json::object(), 5) + "\n" +
                 line("mcp", "search.query", "ok", json{{"query", std::string(600, 'q')}}, 6) + "\n" +
                 line("mcp", "watch.list", "ok", json{{"limit", 3}}, 7) + "\n" +
                 line("mcp", "collections.get", "ok", json{{"id", "c9"}, {"query_text", "qt"}}, 8));

  json all = agent_access::read_audit(dir.path(), 200, std::nullopt)["items"];
  std::vector<int> order;
  for (const auto& item : all) order.push_back(item["ms"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{8, 7, 6, 5, 4, 2, 1}));
  // "query_text" is preferred to the id "c9" as the summary.
  EXPECT_EQ(all[0], json::parse(R"({"client":"mcp","method":"collections.get","ms":8,"outcome":"ok",)"
                                R"("summary":"qt","ts":"t8"})"));
  // Without a member that serves as a summary, the params text itself is shown.
  EXPECT_EQ(all[1]["summary"], R"({"limit":3})");
  // A cut text does not parse and is shown as it is.
  EXPECT_EQ(all[2]["summary"].get<std::string>().size(), 500u + 3u);
  // Empty params give a null summary and not the text "{}".
  EXPECT_TRUE(all[3]["summary"].is_null());
  EXPECT_EQ(all[4]["client"], "?");
  EXPECT_TRUE(all[4]["summary"].is_null());
  // This line's "query" is a number, so it is passed over and the asset id is used.
  EXPECT_EQ(all[5]["summary"], "a1");
  EXPECT_EQ(all[6]["summary"], "old");

  // The client is matched while reading across both files; the bot's one line lies in the older
  // file.
  json bot = agent_access::read_audit(dir.path(), 200, std::string("bot"))["items"];
  ASSERT_EQ(bot.size(), 1u);
  EXPECT_EQ(bot[0]["ms"], 2);
  EXPECT_EQ(agent_access::read_audit(dir.path(), 6, std::nullopt)["items"].size(), 6u);
  EXPECT_EQ(agent_access::read_audit(dir.path(), 1, std::nullopt)["items"][0]["ms"], 8);

  TempDir empty;
  EXPECT_EQ(agent_access::read_audit(empty.path(), 200, std::nullopt), json::parse(R"({"items":[]})"));
}

TEST(ReadAudit, LimitParamThroughTheDispatcher) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("logs"));
  std::string log;
  // 2100 lines are more than the cap of 2000, so the cap shows in the count.
  for (int i = 0; i < 2100; ++i) {
    log += json{{"client", "mcp"}, {"method", "m"}, {"ms", i}, {"outcome", "ok"}, {"params", "{}"}, {"ts", "t"}}
               .dump() +
           "\n";
  }
  write_text(audit_log::path(dir.path()), log);
  // The dispatcher takes a connection, but the schema is not set up here: the audit method answers
  // from the log.
  auto conn = db::open(dir.file("library.db"));
  // Whole numbers are held between 1 and 2000. A text, a negative number, a fraction such as 10.5,
  // a missing limit and null params each give the default of 200.
  const std::vector<std::pair<json, std::size_t>> cases = {
      {{{"limit", 0}}, 1},      {{{"limit", 5000}}, 2000}, {{{"limit", "10"}}, 200}, {{{"limit", -5}}, 200},
      {{{"limit", 10.5}}, 200}, {{{"limit", 37}}, 37},     {json::object(), 200},     {nullptr, 200},
  };
  for (const auto& [params, limit] : cases) {
    json result = rpc::dispatch(conn, dir.path(), "agents.audit", params);
    EXPECT_EQ(result["items"].size(), limit) << params;
  }
}

}  // namespace agent_access_test
}  // namespace orvix
