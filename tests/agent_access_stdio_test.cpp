// Agent access over the engine's real standard streams: the agents.* methods
// and the restriction that "_agentAccess" carries into a call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "audit_log.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "serve/audit.hpp"
#include "support.hpp"

namespace orvix {
namespace agent_access_stdio_test {

using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Runs the engine on `requests` (one per line, each with its "id") and gives
// the replies by id.
std::map<std::string, json> run(const TempDir& dir, const std::vector<json>& requests) {
  std::string input;
  for (const auto& request : requests) input += request.dump() + "\n";
  // The engine works in the test's own directory, so files laid down before the run are what it
  // starts from.
  auto out = testing::run_engine({}, input, {{"ORVIX_DATA_DIR", dir.path()}, {"ORVIX_PIPELINE_WORKER", "off"}});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::map<std::string, json> replies;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    json reply = json::parse(line);
    // The key is the id as JSON text, quotes included, so `reply_of` dumps its id the same way. A
    // repeated id would overwrite a reply and show up in the count below.
    replies[reply["id"].dump()] = reply;
  }
  EXPECT_EQ(replies.size(), requests.size()) << out.out << out.err;
  return replies;
}

json request(const std::string& id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Returns a reference into `replies`, which must outlive it; a missing id gives a shared null,
// static so that the reference stays valid.
const json& reply_of(const std::map<std::string, json>& replies, const std::string& id) {
  static const json none;
  auto it = replies.find(json(id).dump());
  return it == replies.end() ? none : it->second;
}

// One engine run takes all five requests in turn, so the last one reads back the rule that the
// first one wrote.
TEST(AgentsOverStdio, SetAccessAndGetAccess) {
  TempDir dir;
  write_text(dir.file("clients.json"),
             R"({"clients":[{"name":"desktop","scope":"full","token":"tok-desktop"},)"
             R"({"name":"bot","scope":"read","token":"tok-bot"}],"version":1})");
  auto replies = run(dir, {
      request("set", "agents.setAccess",
              {{"client", "bot"}, {"mode", "selected"}, {"collections", {" c1 ", "c1"}}, {"folders", {"/lib/a"}}}),
      request("caps", "agents.setAccess", {{"client", "bot"}, {"mode", "Selected"}}),
      request("noclient", "agents.setAccess", {{"mode", "all"}}),
      request("blank", "agents.setAccess", {{"client", "  "}, {"mode", "all"}}),
      request("get", "agents.getAccess", nullptr),
  });
  // Comparing whole texts works because object keys are dumped in sorted order. " c1 " and "c1"
  // become one entry once trimmed.
  EXPECT_EQ(reply_of(replies, "set").dump(),
            R"({"id":"set","jsonrpc":"2.0","result":{"access":{"collections":["c1"],"folders":["/lib/a"],)"
            R"("mode":"selected"},"client":"bot"}})");
  // The mode is matched with its case, so "Selected" is an error and not another spelling.
  EXPECT_EQ(reply_of(replies, "caps")["error"],
            json({{"code", -32000}, {"message", R"(mode must be "all" or "selected")"}}));
  EXPECT_EQ(reply_of(replies, "noclient")["error"]["message"], "client required");
  EXPECT_EQ(reply_of(replies, "blank")["error"]["message"], "client required");
  // The desktop client, whose scope is "full", is absent from the listing.
  EXPECT_EQ(reply_of(replies, "get")["result"],
            json::parse(R"({"clients":[{"collections":["c1"],"folders":["/lib/a"],"mode":"selected",)"
                        R"("name":"bot","scope":"read"}]})"));
  EXPECT_EQ(reply_of(replies, "get").dump().find("tok-"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(dir.file("agent-access.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(read_text(dir.file("agent-access.json")))["clients"]["bot"]["collections"], json({"c1"}));
}

// A library with a1 at /lib/a/x.mp4 and a2 at /lib/ab/x.mp4, made before the
// engine starts (the engine migrates it again and finds nothing to do).
void make_library(const TempDir& dir) {
  // The connection closes when this function returns, before the engine opens the same file.
  // "/lib/ab" begins with the text "/lib/a" but is another folder, so a bare prefix comparison
  // would let a2 through.
  auto conn = db::open(dir.file("library.db"));
  db::migrate(conn);
  conn.exec(R"(
    INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at) VALUES
      ('a1', '/lib/a/x.mp4', 'x.mp4', 'mp4', 1, 'video', 't', 't'),
      ('a2', '/lib/ab/x.mp4', 'x.mp4', 'mp4', 1, 'video', 't', 't');
  )");
}

TEST(AgentsOverStdio, RestrictedCallsAreCheckedAndFiltered) {
  TempDir dir;
  make_library(dir);
  // Works on its own copy of the params and adds the member that makes the call count as the
  // bot's.
  auto as_bot = [](json params) {
    params["_agentAccess"] = "bot";
    return params;
  };
  // The rule has to be in place before the calls that follow it, so setting it comes first.
  auto replies = run(dir, {
      request("set", "agents.setAccess", {{"client", "bot"}, {"mode", "selected"}, {"folders", {"/lib/a"}}}),
      request("query", "search.query", as_bot({{"query", "x"}})),
      request("outside", "library.getAsset", as_bot({{"assetId", "a2"}})),
      request("inside", "library.getAsset", as_bot({{"assetId", "a1"}})),
      request("segments", "library.listSegments", as_bot({{"assetId", "a2"}})),
      request("collection", "collections.get", as_bot({{"id", "c1"}})),
      request("open", "ping", {{"_agentAccess", "someone-else"}}),
  });
  // A method that cannot be filtered is refused with its own code, -32003, unlike the -32000 of
  // ordinary errors below.
  EXPECT_EQ(reply_of(replies, "query")["error"],
            json({{"code", -32003},
                  {"message", "search.query is not available while bot is limited to selected collections and folders"}}));
  // An asset outside the rule is answered as a null asset, not as an error.
  EXPECT_EQ(reply_of(replies, "outside").dump(), R"({"id":"outside","jsonrpc":"2.0","result":{"asset":null}})");
  // The asset under the folder reaches the handler, whatever it answers.
  const json& inside = reply_of(replies, "inside");
  // `value` gives null when there is no result, so an error reply passes this line and is judged
  // by the next check.
  EXPECT_NE(inside.value("result", json()), json({{"asset", nullptr}})) << inside;
  EXPECT_TRUE(inside.contains("result") ||
              inside["error"]["message"] == "library.getAsset is not available yet")
      << inside;
  // The library does hold a2, so this message comes from the access rule and not from a failed
  // lookup.
  EXPECT_EQ(reply_of(replies, "segments")["error"], json({{"code", -32000}, {"message", "asset not found"}}));
  EXPECT_EQ(reply_of(replies, "collection")["error"]["message"], "collection not found");
  // A client without a rule is unrestricted, and its call goes through.
  EXPECT_EQ(reply_of(replies, "open")["result"]["ok"], true);
}

TEST(AgentsOverStdio, DamagedRuleFileRestrictsAndIsNotOverwritten) {
  TempDir dir;
  // Two closing braces are missing. The query below comes from "mcp", which the text does not
  // mention, so the damage restricts clients beyond those it names.
  const std::string damaged = R"({"clients":{"bot":{"mode":"all"})";
  write_text(dir.file("agent-access.json"), damaged);
  auto replies = run(dir, {
      request("query", "search.query", {{"query", "x"}, {"_agentAccess", "mcp"}}),
      request("set", "agents.setAccess", {{"client", "bot"}, {"mode", "all"}}),
  });
  EXPECT_EQ(reply_of(replies, "query")["error"]["code"], -32003);
  EXPECT_EQ(reply_of(replies, "set")["error"]["code"], -32000);
  EXPECT_NE(reply_of(replies, "set")["error"]["message"].get<std::string>().find("agent-access.json"),
            std::string::npos);
  // The refused change must leave the damaged text as it was, byte for byte.
  EXPECT_EQ(read_text(dir.file("agent-access.json")), damaged);
}

TEST(AgentsOverStdio, AuditLimitsAndOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("logs"));
  // Each line's "ms" is its running number, so the tests can tell from it which line an item came
  // from.
  auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
      text += json{{"client", "mcp"}, {"method", "search.query"}, {"ms", i}, {"outcome", "ok"},
                   {"params", serve::audit_params_text(json{{"query", "q" + std::to_string(i)}})}, {"ts", "t"}}
                  .dump() +
              "\n";
    }
    return text;
  };
  // The older 1500 lines go to the old file and the next 1100 to the current one, so a long
  // listing has to cross from one to the other.
  write_text(audit_log::old_path(dir.path()), lines(0, 1500));
  write_text(audit_log::path(dir.path()), lines(1500, 2600));
  auto replies = run(dir, {
      request("zero", "agents.audit", {{"limit", 0}}),
      request("big", "agents.audit", {{"limit", 5000}}),
      request("text", "agents.audit", {{"limit", "10"}}),
      request("negative", "agents.audit", {{"limit", -5}}),
      request("none", "agents.audit", nullptr),
      request("other", "agents.audit", {{"client", "nobody"}}),
  });
  const json& zero = reply_of(replies, "zero")["result"]["items"];
  // A limit of 0 is raised to 1, which leaves the newest line, 2599.
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0]["ms"], 2599);
  EXPECT_EQ(zero[0]["summary"], "q2599");
  const json& big = reply_of(replies, "big")["result"]["items"];
  ASSERT_EQ(big.size(), 2000u);
  EXPECT_EQ(big[1099]["ms"], 1500);
  EXPECT_EQ(big[1100]["ms"], 1499);
  EXPECT_EQ(big[1999]["ms"], 600);
  // A text, a negative number and no params each fall back to 200 items.
  EXPECT_EQ(reply_of(replies, "text")["result"]["items"].size(), 200u);
  EXPECT_EQ(reply_of(replies, "negative")["result"]["items"].size(), 200u);
  EXPECT_EQ(reply_of(replies, "none")["result"]["items"].size(), 200u);
  EXPECT_EQ(reply_of(replies, "other")["result"], json::parse(R"({"items":[]})"));
}

}  // namespace agent_access_stdio_test
}  // namespace orvix
