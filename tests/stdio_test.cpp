// The engine in stdio mode, over its real standard streams: request lines in,
// reply lines out, in the order the lanes allow.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support.hpp"

namespace orvix {
namespace stdio_test {

using testing::run_engine;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

process::Output run_stdio(const TempDir& dir, const std::string& input) {
  return run_engine({}, input, {{"ORVIX_DATA_DIR", dir.path()}});
}

TEST(Stdio, PingRepliesAndEndOfInputExitsZero) {
  TempDir dir;
  auto out = run_stdio(dir, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"dataDir\":\"" + dir.path() +
                         "\",\"engine\":\"orvix-engine\",\"ok\":true,\"version\":\"0.1.0\"}}\n");
}

TEST(Stdio, EachRequestLineGetsItsReply) {
  TempDir dir;
  const std::string ping_result =
      R"({"dataDir":")" + dir.path() + R"(","engine":"orvix-engine","ok":true,"version":"0.1.0"})";
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}})"},
      {R"({"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: missing field `id` at line 1 column 17"}})"},
      {R"({"id":7})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: missing field `method` at line 1 column 8"}})"},
      {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: trailing characters at line 1 column 26"}})"},
      {R"({"id":1,"method":"ping","method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: duplicate field `method` at line 1 column 32"}})"},
      {R"(["2.0",5,"ping",null])", R"({"jsonrpc":"2.0","id":5,"result":)" + ping_result + "}"},
      {R"(["2.0",5,"ping"])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 16"}})"},
      {R"({"id":"a","method":"nope"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"unknown method: nope"}})"},
      {R"({"id":null,"jsonrpc":"1.0","method":"ping","params":[1],"extra":{"x":1,"x":2}})",
       R"({"jsonrpc":"2.0","id":null,"result":)" + ping_result + "}"},
      {R"({"id":{"n":[1,2.5,"x"]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"n":[1,2.5,"x"]},"result":)" + ping_result + "}"},
      {R"({"id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: integer `5`, expected a string at line 1 column 18"}})"},
      {R"({"id":1,"method":"ping","jsonrpc":2})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: integer `2`, expected a string at line 1 column 35"}})"},
      {R"({"id":1,"method":"Ping"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"unknown method: Ping"}})"},
      // Connection-level methods of the server are not methods here.
      {R"({"id":1,"method":"engine.hello"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"unknown method: engine.hello"}})"},
      {R"({"id":2,"method":"events.subscribe"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"unknown method: events.subscribe"}})"},
      {R"({"id":3,"method":"tasks.retry"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"taskId required"}})"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  auto out = run_stdio(dir, input);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), cases.size()) << out.out;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(replies[i], cases[i].reply) << cases[i].line;
}

TEST(Stdio, BlankLinesAreSkippedAndCrLfEndsALine) {
  TempDir dir;
  // Blank lines, including Unicode white space (U+3000), get no reply.
  auto out = run_stdio(dir, "\n   \n\t\r\n\xe3\x80\x80\n{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), 2u) << out.out;
  EXPECT_TRUE(replies[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{)")) << replies[0];
  EXPECT_TRUE(replies[1].starts_with(R"({"jsonrpc":"2.0","id":2,"result":{)")) << replies[1];
}

TEST(Stdio, InvalidUtf8LineIsAParseErrorAndTheLoopGoesOn) {
  TempDir dir;
  auto out = run_stdio(dir, "{\"id\":1,\"method\":\"p\xff\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), 2u) << out.out;
  EXPECT_EQ(replies[0],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: stream did not contain valid UTF-8"}})");
  EXPECT_TRUE(replies[1].starts_with(R"({"jsonrpc":"2.0","id":2,"result":)"));
}

TEST(Stdio, HeavyRepliesArriveBeforeExit) {
  TempDir dir;
  // Heavy requests run on threads of their own; at the end of input the loop
  // waits for their replies.
  auto out = run_stdio(dir,
                       "{\"id\":\"h1\",\"method\":\"llm.chat\"}\n"
                       "{\"id\":\"h2\",\"method\":\"library.listChapters\",\"params\":{\"generate\":true}}\n"
                       "{\"id\":\"p\",\"method\":\"ping\"}\n");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto replies = lines_of(out.out);
  ASSERT_EQ(replies.size(), 3u) << out.out;
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","id":"h1","error":{"code":-32000,"message":"assetId required"}})");
  EXPECT_EQ(replies[1],
            R"({"jsonrpc":"2.0","id":"h2","error":{"code":-32000,"message":"assetId required"}})");
  EXPECT_TRUE(replies[2].starts_with(R"({"jsonrpc":"2.0","id":"p","result":)"));
}

TEST(Stdio, HeavyRequestWithAnUnopenableLibraryGetsOpenDbError) {
  TempDir dir;
  // The engine reaches its data directory through a link. Boot opens the
  // library; afterwards the link is turned, in one step, to a folder whose
  // "library.db" is a folder, so only connections opened later fail. (Moving
  // the file away and making the folder in two steps left a moment in which a
  // background connection of boot could create a fresh library there.)
  std::filesystem::create_directories(dir.file("real"));
  std::filesystem::create_directories(dir.file("broken/library.db"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("data"));
  auto command = testing::engine_command({});
  command.set_env("ORVIX_DATA_DIR", dir.file("data"));
  command.stdin_mode = process::Stream::pipe;
  auto child = process::Child::spawn(command);
  child.write_stdin("{\"id\":0,\"method\":\"ping\"}\n");
  // Wait for the ping reply so boot has finished.
  std::string pending;
  auto first = testing::read_line(child.stdout_fd(), pending, std::chrono::seconds(60));
  ASSERT_TRUE(first && first->starts_with(R"({"jsonrpc":"2.0","id":0,"result":)")) << first.value_or("(none)");
  std::filesystem::create_directory_symlink(dir.file("broken"), dir.file("data.next"));
  std::filesystem::rename(dir.file("data.next"), dir.file("data"));
  auto out = child.communicate("{\"id\":9,\"method\":\"llm.chat\"}\n", std::chrono::seconds(60));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::string replies = pending + out.out;
  EXPECT_TRUE(replies.starts_with(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"open db: )"))
      << replies;
}

// A quick call read in the same write as a long one is answered while the
// long one still runs: replies held for lines read together do not wait for
// a call that takes long, here a folder import of 1,500 files.
TEST(Stdio, AQuickReplyReadWithALongImportGoesOutBeforeTheImport) {
  TempDir dir;
  TempDir media;
  for (int i = 0; i < 1500; ++i) testing::write_text(media.file("note" + std::to_string(i) + ".txt"), "note");
  auto command = testing::engine_command({});
  command.set_env("ORVIX_DATA_DIR", dir.path());
  command.stderr_mode = process::Stream::null;
  auto child = process::Child::spawn(command);
  std::string pending;
  child.write_stdin("{\"id\":0,\"method\":\"ping\"}\n");
  auto booted = testing::read_line(child.stdout_fd(), pending, std::chrono::seconds(60));
  ASSERT_TRUE(booted && booted->starts_with(R"({"jsonrpc":"2.0","id":0,"result":)")) << booted.value_or("(none)");

  const nlohmann::json import = {{"id", 2}, {"method", "library.importPaths"}, {"params", {{"paths", {media.path()}}}}};
  child.write_stdin("{\"id\":1,\"method\":\"ping\"}\n" + import.dump() + "\n");
  auto first = testing::read_line(child.stdout_fd(), pending, std::chrono::seconds(60));
  ASSERT_TRUE(first && first->starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << first.value_or("(none)");
  // The ping's reply came by itself: the import's is not written yet.
  EXPECT_TRUE(pending.empty()) << pending.substr(0, 200);
  pollfd out{child.stdout_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&out, 1, 0), 0);

  auto second = testing::read_line(child.stdout_fd(), pending, std::chrono::seconds(300));
  ASSERT_TRUE(second);
  const auto reply = nlohmann::json::parse(*second);
  EXPECT_EQ(reply["id"], 2);
  EXPECT_EQ(reply["result"]["imported"].size(), 1500u) << second->substr(0, 300);
  auto out_rest = child.communicate("", std::chrono::seconds(60));
  EXPECT_EQ(out_rest.exit_code, 0);
}

}  // namespace stdio_test
}  // namespace orvix
