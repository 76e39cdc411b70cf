// Server clients: clients.json, token look-up, scopes, hello and reply texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "error.hpp"
#include "serve/clients.hpp"
#include "support.hpp"

namespace orvix {
namespace serve_clients_test {

using nlohmann::json;
using serve::Scope;
using testing::CaptureStderr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Checks how the client list is created, completed, read and refused, and then how tokens, scopes,
// hello results and reply texts come out. Each load test works in a fresh temporary directory: it
// leaves clients.json absent or writes one, calls load_clients, and compares the returned list or
// the error with what is on disk afterwards. The later tests touch no disk and call the functions
// with values built in place. The mode helper keeps the nine permission bits alone, so a regular
// file compares equal to 0600 without its type bits.
unsigned file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LoadClients, FirstStartWritesDesktopAndMcpThenLeavesTheFileAlone) {
  TempDir dir;
  auto clients = serve::load_clients(dir.path());
  const std::string path = dir.file("clients.json");
  EXPECT_EQ(file_mode(path), 0600u);

  const std::string text = read_text(path);
  EXPECT_NE(text.back(), '\n');
  json doc = json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["clients"].size(), 2u);
  EXPECT_EQ(doc["clients"][0]["name"], "desktop");
  EXPECT_EQ(doc["clients"][0]["scope"], "full");
  EXPECT_EQ(doc["clients"][1]["name"], "mcp");
  EXPECT_EQ(doc["clients"][1]["scope"], "read");
  // Pretty-printed with two spaces, keys in byte order.
  EXPECT_EQ(text, doc.dump(2));
  // Byte order puts "clients" before "version" and "createdAt" first in an entry, so the opening
  // of the text is fixed; position 0 means it is a prefix.
  EXPECT_EQ(text.find("{\n  \"clients\": [\n    {\n      \"createdAt\""), 0u);

  // 12 + 1 + 31 + 1 + 19 makes 64 lower-case hex digits with a 4 at offsets 12 and 44, the form of
  // two version 4 UUIDs joined without dashes.
  const std::regex token_form("[0-9a-f]{12}4[0-9a-f]{31}4[0-9a-f]{19}");
  // The fraction is absent or has exactly 3, 6 or 9 digits, and UTC is spelled +00:00: a trailing
  // Z would not match.
  const std::regex time_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  for (const auto& entry : doc["clients"]) {
    EXPECT_TRUE(std::regex_match(entry["token"].get<std::string>(), token_form)) << entry["token"];
    EXPECT_TRUE(std::regex_match(entry["createdAt"].get<std::string>(), time_form)) << entry["createdAt"];
  }
  EXPECT_NE(doc["clients"][0]["token"], doc["clients"][1]["token"]);

  ASSERT_EQ(clients.list().size(), 2u);
  EXPECT_EQ(clients.list()[1].scope, Scope::read);

  // Equal text alone would not reveal a rewrite with the same content. The modification time shows
  // a write in place, the inode a new file moved over the old one.
  struct stat before {};
  ::stat(path.c_str(), &before);
  auto again = serve::load_clients(dir.path());
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(read_text(path), text);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The second load takes the token from the file; a newly made one would lock out clients that
  // hold the first.
  EXPECT_EQ(again.list()[0].token, clients.list()[0].token);
}

// The default "mcp" entry belongs to a first start alone: here the list ends with two entries, the
// existing one and "desktop" appended after it.
TEST(LoadClients, AnotherClientOnlyGainsDesktopAndKeepsUnknownMembers) {
  TempDir dir;
  write_text(dir.file("clients.json"),
             R"({"note":"mine","clients":[{"name":"agent","scope":"read","token":"t1","extra":[1,2]}]})");
  auto clients = serve::load_clients(dir.path());
  json doc = json::parse(read_text(dir.file("clients.json")));
  ASSERT_EQ(doc["clients"].size(), 2u);
  EXPECT_EQ(doc["clients"][0]["extra"], json({1, 2}));
  EXPECT_EQ(doc["clients"][0]["token"], "t1");
  EXPECT_EQ(doc["clients"][1]["name"], "desktop");
  EXPECT_EQ(doc["note"], "mine");
  // Completing the file adds no "version" when it had none.
  EXPECT_FALSE(doc.contains("version"));
  // The owner-only mode holds for a completed file too, not just for one the loader created.
  EXPECT_EQ(file_mode(dir.file("clients.json")), 0600u);
  ASSERT_EQ(clients.list().size(), 2u);
  EXPECT_EQ(clients.check("t1")->name, "agent");
}

TEST(LoadClients, RefusesDamagedFiles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"clients":{"name":"desktop"}})", "clients.json: `clients` must be an array"},
      {R"([1,2])", "clients.json: `clients` must be an array"},
      {R"({"version":1})", "clients.json: `clients` must be an array"},
  };
  for (const auto& [text, message] : cases) {
    TempDir dir;
    write_text(dir.file("clients.json"), text);
    try {
      serve::load_clients(dir.path());
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      // For a wrong shape the whole error chain is this one message, without the file's directory.
      EXPECT_EQ(e.chained(), message);
    }
    // A refused file stays byte for byte as it was, so a failed start costs the user none of its
    // content.
    EXPECT_EQ(read_text(dir.file("clients.json")), text);
  }
  TempDir dir;
  write_text(dir.file("clients.json"), "{not json");
  try {
    serve::load_clients(dir.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    // Text that is not JSON fails at an earlier step, and what() names that step and the full path
    // without the parser's own detail.
    EXPECT_EQ(e.what(), "parse " + dir.file("clients.json"));
  }
}

TEST(LoadClients, MalformedEntriesAreSkippedAndLoggedWithoutTheirToken) {
  TempDir dir;
  // One good entry and three bad ones: an unknown scope, no scope at all, and a string where an
  // object belongs.
  write_text(dir.file("clients.json"),
             R"({"clients":[{"name":"desktop","scope":"full","token":"d"},)"
             R"({"name":"boss","scope":"admin","token":"secret-admin-token"},)"
             R"({"name":"x","token":"secret-2"},"oops"]})");
  // The capture has to be in place before the load, which is when the skipped entries are logged.
  CaptureStderr err;
  auto clients = serve::load_clients(dir.path());
  const std::string log = err.text();
  ASSERT_EQ(clients.list().size(), 1u);
  EXPECT_FALSE(clients.check("secret-admin-token"));
  // The entry is logged with its token member taken out and the rest kept, so it can still be
  // recognised.
  EXPECT_NE(log.find(R"(clients.json: skipping malformed entry {"name":"boss","scope":"admin"})"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(clients.json: skipping malformed entry "oops")"), std::string::npos) << log;
  // Both bad tokens begin with "secret", so one search covers them.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// The entry lacks a token and is skipped, yet its name still counts as taken: no new "desktop" is
// written, and the load succeeds with an empty list.
TEST(LoadClients, MalformedDesktopEntryIsNotReplaced) {
  TempDir dir;
  const std::string text = R"({"clients":[{"name":"desktop","scope":"full"}]})";
  write_text(dir.file("clients.json"), text);
  auto clients = serve::load_clients(dir.path());
  EXPECT_TRUE(clients.list().empty());
  EXPECT_EQ(read_text(dir.file("clients.json")), text);
}

TEST(ClientsCheck, ExactTokensFirstMatchWinsEmptyNeverMatches) {
  serve::Clients clients({{"a", "", Scope::full},
                          {"b", "tok", Scope::read},
                          {"c", "tok", Scope::full},
                          {"d", "tok2", Scope::full}});
  // Client "a" has an empty token, and even so an empty one presented does not match it.
  EXPECT_FALSE(clients.check(""));
  // "b" and "c" share a token, so list order decides: the caller gets read scope, not the full
  // scope of "c".
  EXPECT_EQ(clients.check("tok")->name, "b");
  EXPECT_EQ(clients.check("tok2")->name, "d");
  // Other case, a mere prefix and a trailing space each fail: nothing is folded or trimmed.
  EXPECT_FALSE(clients.check("TOK"));
  EXPECT_FALSE(clients.check("to"));
  EXPECT_FALSE(clients.check("tok "));
}

TEST(Allowed, ReadScopeTable) {
  struct Case {
    std::string method;
    json message;
    // The answer expected for read scope; full scope is expected to allow each row, the unknown
    // method included.
    bool read;
  };
  // For library.listChapters the parameters count as well: "generate" closes it to read scope as
  // the boolean true, while the string "true" does not.
  const std::vector<Case> cases = {
      {"library.listChapters", {{"params", {{"assetId", "a"}}}}, true},
      {"library.listChapters", {{"params", {{"assetId", "a"}, {"generate", true}}}}, false},
      {"library.listChapters", {{"params", {{"assetId", "a"}, {"generate", "true"}}}}, true},
      {"library.importPaths", {{"params", {{"paths", {"/x"}}}}}, false},
      {"search.hybrid", json::object(), true},
      {"events.unsubscribe", json::object(), true},
      {"agents.setAccess", json::object(), false},
      {"no.such.method", json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve::allowed(Scope::read, c.method, c.message), c.read) << c.method << " " << c.message;
    EXPECT_TRUE(serve::allowed(Scope::full, c.method, c.message)) << c.method;
  }
  // The message here has no params, so a listed method has to be allowed without them.
  for (auto method : serve::read_scope_methods()) {
    EXPECT_TRUE(serve::allowed(Scope::read, method, json::object())) << method;
  }
}

TEST(HelloResult, ReadScopeHidesTheDataDirectory) {
  json mcp = serve::hello_result({"mcp", "t", Scope::read}, "/data");
  // Comparing the whole object makes any extra member fail, "dataDir" among them.
  EXPECT_EQ(mcp, json::parse(R"({"apiVersion":"1.0","capabilities":["rpc","events"],"client":"mcp",)"
                             R"("engineVersion":"0.1.0","scope":"read"})"));
  json desktop = serve::hello_result({"desktop", "t", Scope::full}, "/data");
  EXPECT_EQ(desktop["dataDir"], "/data");
  EXPECT_EQ(desktop["scope"], "full");
  EXPECT_FALSE(desktop.contains("token"));
}

TEST(ReplyTexts, ExactWireForms) {
  EXPECT_EQ(serve::rpc_error(nullptr, -32001, "unknown token"),
            R"({"error":{"code":-32001,"message":"unknown token"},"id":null,"jsonrpc":"2.0"})");
  // Members given as z, b are written as b, z: the key order of the reply does not depend on how
  // the caller built it.
  EXPECT_EQ(serve::rpc_result("a", {{"z", 1}, {"b", 2}}), R"({"id":"a","jsonrpc":"2.0","result":{"b":2,"z":1}})");
  EXPECT_EQ(serve::rpc_result(7, nullptr), R"({"id":7,"jsonrpc":"2.0","result":null})");
  // A null "error" member is not an error; text that cannot be parsed, next, is one.
  EXPECT_FALSE(serve::is_error_reply(R"({"id":1,"jsonrpc":"2.0","error":null,"result":3})"));
  EXPECT_TRUE(serve::is_error_reply("not json"));
  EXPECT_TRUE(serve::is_error_reply(serve::rpc_error(1, -32003, "x")));
  EXPECT_FALSE(serve::is_error_reply(serve::rpc_result(1, json::object())));
}

}  // namespace serve_clients_test
}  // namespace orvix
