// Calls that reach an installed extension, and the stdio loop run in process
// over pipes with an extension whose heavy method lasts until a reply has been
// written.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "extension.hpp"
#include "providers/llama_server.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "rpc/reply.hpp"
#include "stdio.hpp"
#include "support.hpp"

namespace orvix {
namespace rpc_extension_test {

using json = nlohmann::json;
using testing::TempDir;

// Each method name stands for one way a call can end: a value, an Error with or without its own
// code, an exception that is not an Error, or a decline.
class Probe : public extension::Extension {
 public:
  std::string id() const override { return "probe"; }
  std::uint32_t api_version() const override { return extension::kApiVersion; }
  // The number is the method's kind. As the lane test shows, 2 puts a method on the heavy lane, 0
  // on the read lane and 1 on the default one.
  std::vector<extension::Method> methods() const override {
    return {{"probe.wait", 2},   {"probe.read", 0},   {"probe.write", 1},  {"probe.denied", 1},
            {"probe.bug", 1},    {"probe.readonly", 0}, {"probe.decline", 1}, {"probe.stream", 1}};
  }
  std::optional<json> call(extension::Context& context, const std::string& method, const json& params) override {
    if (method == "probe.wait") {
      // Lasts until the reply stream has something to read (bounded, so a
      // loop that holds the other replies back still ends).
      if (int fd = held_until_readable.load(); fd >= 0) {
        // The descriptor is only polled, not read, so the reply bytes stay in the pipe for the
        // test and both heavy calls can be woken by the same first reply.
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, 30'000);
      }
      // Echoes the params, so that each reply can be matched to the request that caused it.
      return json{{"waited", params}};
    }
    if (method == "probe.read" || method == "probe.write") return json{{"dataDir", context.data_dir}, {"params", params}};
    if (method == "probe.denied") throw Error("probe.denied is not available while bot is limited").with_code(ErrorKind::access_denied, -32003);
    if (method == "probe.bug") throw std::logic_error("index out of range");
    if (method == "probe.readonly") throw Error("attempt to write a readonly database").context("save row");
    if (method == "probe.stream") {
      auto id = providers::llama_server::stream_id();
      return id ? json(*id) : json(nullptr);
    }
    // An empty optional declines the call; the caller then sees the same "unknown method" error as
    // for a name nobody declared.
    return std::nullopt;
  }
  // A negative value means no waiting. It is atomic because the test sets it while the calls that
  // read it may run on other threads.
  static inline std::atomic<int> held_until_readable{-1};
};

class WithExtension : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The installed extension outlives a single test, so a repeated set-up must not install a
    // second one.
    if (extension::installed().empty()) extension::install({std::make_shared<Probe>()});
  }
  // Must stay declared before conn, whose initializer uses it; members are destroyed in reverse,
  // so the connection closes before the directory object goes.
  TempDir dir;
  db::Connection conn = db::open(dir.file("library.db"));

  rpc::JsonRpcReply run(const std::string& line) { return rpc::handle_line(conn, dir.path(), line); }
};

TEST_F(WithExtension, DeclaredKindsDecideTheLane) {
  EXPECT_EQ(rpc::lane("probe.wait", nullptr), rpc::Lane::heavy);
  EXPECT_EQ(rpc::lane("probe.read", nullptr), rpc::Lane::read);
  EXPECT_EQ(rpc::lane("probe.write", nullptr), rpc::Lane::default_);
  // Names are compared with case, so "probe.Read" misses the declared method and gets the default
  // lane.
  EXPECT_EQ(rpc::lane("probe.Read", nullptr), rpc::Lane::default_);
  EXPECT_TRUE(rpc::is_heavy_method("probe.wait", false));
  EXPECT_FALSE(rpc::is_heavy_method("probe.read", true));
}

TEST_F(WithExtension, FailuresBecomeTheirCodes) {
  struct Case {
    std::string line;
    std::string reply;
    bool readonly;
  };
  // An Error without a code answers -32000, one with a code keeps it, and another exception
  // answers -32603 with a "handler panicked" prefix. Case 1 also shows "_agentAccess" removed
  // before the extension sees the params. In case 4 the outer context is the message, yet the
  // read-only flag is still found from the cause beneath it.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"probe.write","params":{"a":1,"_agentAccess":"bot"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"dataDir":")" + dir.path() + R"(","params":{"a":1}}})", false},
      {R"({"id":2,"method":"probe.denied"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32003,"message":"probe.denied is not available while bot is limited"}})",
       false},
      {R"({"id":3,"method":"probe.bug"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"handler panicked: index out of range"}})", false},
      {R"({"id":4,"method":"probe.readonly"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"save row"}})", true},
      {R"({"id":5,"method":"probe.decline"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"unknown method: probe.decline"}})", false},
      {R"({"id":6,"method":"probe.Write"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"unknown method: probe.Write"}})", false},
      {R"({"id":7,"method":"probe.stream","params":{"streamId":"s-1"}})", R"({"jsonrpc":"2.0","id":7,"result":"s-1"})",
       false},
      {R"({"id":8,"method":"probe.stream","params":{"streamId":5}})", R"({"jsonrpc":"2.0","id":8,"result":null})", false},
  };
  for (const auto& c : cases) {
    auto reply = run(c.line);
    EXPECT_EQ(rpc::reply_text(reply), c.reply) << c.line;
    EXPECT_EQ(reply.readonly_failure, c.readonly) << c.line;
  }
  // The stream id lives for one call only.
  EXPECT_EQ(providers::llama_server::stream_id(), std::nullopt);
}

// Reads until end of stream, which comes only once every write end of the pipe is closed; the
// caller must close its own first or this blocks.
std::vector<std::string> read_lines(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(WithExtension, PingOvertakesHeavyRequestsAndEndOfInputWaitsForThem) {
  BootState state{.data_dir = dir.path(),
                  .db_path = dir.file("library.db"),
                  .write = std::make_shared<WriteConnection>(db::open(dir.file("library.db")))};
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string input =
      "{\"id\":\"h1\",\"method\":\"probe.wait\",\"params\":1}\n"
      "{\"id\":\"h2\",\"method\":\"probe.wait\",\"params\":2}\n"
      "{\"id\":\"p\",\"method\":\"ping\"}\n";
  // Nothing reads the pipe yet, so the input has to fit in its buffer; three short lines do.
  // Closing the write end afterwards gives the loop its end of input.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // The heavy calls last until the first reply is written.
  Probe::held_until_readable = out[0];
  stdio::set_reply_fd(out[1]);
  // Runs on the test's own thread, and the replies are read only after it returns, so they too
  // must fit in the pipe.
  stdio::run_stdio_on(state, in[0]);
  stdio::set_reply_fd(STDOUT_FILENO);
  // Cleared before the descriptor is closed, so that a later probe.wait cannot poll a closed or
  // reused number.
  Probe::held_until_readable = -1;
  ::close(in[0]);
  ::close(out[1]);
  auto lines = read_lines(out[0]);
  ::close(out[0]);
  ASSERT_EQ(lines.size(), 3u);
  // If ping had to wait behind the heavy calls, they would sit out their poll limit and one of
  // their replies would come first.
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":"p","result":)")) << lines[0];
  // The two heavy calls may finish in either order, so only the lines after ping are sorted before
  // comparing.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":"h1","result":{"waited":1}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":"h2","result":{"waited":2}})");
}

}  // namespace rpc_extension_test
}  // namespace orvix
