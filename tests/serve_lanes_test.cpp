// The lane executor on a real library, and the server loop in process with
// its connection handling around executors that misbehave.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.hpp"
#include "db/sqlite.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db_pool.hpp"
#include "error.hpp"
#include "extension.hpp"
#include "process.hpp"
#include "runtime/notify.hpp"
#include "serve/async.hpp"
#include "serve/executor.hpp"
#include "serve/mode.hpp"
#include "serve/server.hpp"
#include "serve_support.hpp"
#include "support.hpp"

namespace orvix {
namespace serve_lanes_test {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::read_line;
using testing::TempDir;

// Methods that misbehave on purpose: "t.count" is declared read-only but
// writes; "t.halfway" opens a transaction and fails inside it; "t.start" is
// read-only and starts the program named in its params.
class TestExtension : public extension::Extension {
 public:
  std::string id() const override { return "t"; }
  std::uint32_t api_version() const override { return extension::kApiVersion; }
  // The declared kind is just a label that the lane executor has to cope with. "t.count" is
  // labelled read so that it can be sent to the read lane, where its INSERT is refused.
  std::vector<extension::Method> methods() const override {
    return {{"t.count", static_cast<int>(extension::MethodKind::read)},
            {"t.halfway", static_cast<int>(extension::MethodKind::write)},
            {"t.rows", static_cast<int>(extension::MethodKind::write)},
            {"t.start", static_cast<int>(extension::MethodKind::read)}};
  }
  std::vector<std::string> migrations() const override { return {"CREATE TABLE t_hits (n INTEGER)"}; }
  // Returning nullopt means that this extension does not know the method. The read-lane test
  // relies on that: "t.nothing" falls through every branch here and comes back as "unknown method:
  // t.nothing".
  std::optional<json> call(extension::Context& context, const std::string& method, const json& params) override {
    if (method == "t.count") {
      // Counted before the INSERT, so an attempt whose INSERT is refused is counted too. A refused
      // read-lane attempt and its rerun therefore add 2.
      ++count_runs;
      context.conn.exec("INSERT INTO t_hits (n) VALUES (1)");
      return json(context.conn.query_int64("SELECT COUNT(*) FROM t_hits"));
    }
    if (method == "t.halfway") {
      // BEGIN IMMEDIATE takes SQLite's write lock at once. The throw below skips both COMMIT and
      // ROLLBACK, so whoever made the call has to end the transaction before the connection can be
      // used again.
      context.conn.exec("BEGIN IMMEDIATE");
      context.conn.exec("INSERT INTO t_hits (n) VALUES (2)");
      throw Error("failed half way");
    }
    if (method == "t.rows") return json(context.conn.query_int64("SELECT COUNT(*) FROM t_hits"));
    if (method == "t.start") {
      ++start_runs;
      return json(process::run(process::Command(params.at("program").get<std::string>())).exit_code);
    }
    return std::nullopt;
  }
  // Both counters are static because one extension instance serves the whole suite and the tests
  // have no handle on it. They keep their values from test to test, so a test notes the value
  // before its call and checks the difference. They are atomic because a call may run on a thread
  // other than the test's.
  static inline std::atomic<int> count_runs{0};
  static inline std::atomic<int> start_runs{0};
};

// Gives each test a migrated library of its own in a temporary directory, with the write
// connection and read pool an executor needs. The extension is installed once for the suite, while
// the database is built anew for each test, so t_hits starts empty every time.
class LaneExecutorTest : public ::testing::Test {
 protected:
  // This has to run before the first SetUp: extension::migrate there can create t_hits only once
  // the extension is installed.
  static void SetUpTestSuite() { extension::install({std::make_shared<TestExtension>()}); }

  void SetUp() override {
    // The order matters. The schema is put in place while conn is still a plain local, then conn
    // is moved into the shared write connection and must not be used again. The read pool comes
    // last, so the tables exist before it is given the path.
    db_path_ = dir_.file("library.db");
    auto conn = db::open(db_path_);
    db::migrate(conn);
    extension::migrate(conn);
    write_ = std::make_shared<WriteConnection>(std::move(conn));
    pool_ = std::make_shared<db_pool::ReadPool>(db_path_, 2);
  }

  // The executor shares write_ and pool_ with the fixture instead of opening its own. That lets a
  // test insert rows through write_ or look at its transaction state between calls and see what
  // the executor sees.
  serve::LaneExecutor executor(serve::WatcherNotify watcher = {}) {
    return serve::LaneExecutor(dir_.path(), db_path_, write_, pool_, std::move(watcher));
  }

  // Declared first and so destroyed last: the pool and the write connection are released before
  // the directory that holds their database.
  TempDir dir_;
  std::string db_path_;
  SharedWriteConnection write_;
  std::shared_ptr<db_pool::ReadPool> pool_;
};

// On the read lane the INSERT fails, so no row is stored and the call is made a second time on the
// write connection. That run stores one row and counts it, which gives result 1 after 2 runs. A
// first attempt that had left its row behind would make the result 2.
TEST_F(LaneExecutorTest, ReadLaneCallThatWritesRunsAgainOnTheWriteConnection) {
  auto lanes = executor();
  int before = TestExtension::count_runs.load();
  std::string reply;
  std::string log;
  {
    // The capture lives in a block of its own, so it has ended before the checks below and before
    // the second capture in this test starts.
    testing::CaptureStderr capture;
    reply = lanes.run_on_lane(R"({"id":1,"method":"t.count"})", rpc::Lane::read);
    log = capture.text();
  }
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":1,"result":1})");
  EXPECT_EQ(TestExtension::count_runs.load() - before, 2);
  EXPECT_NE(log.find(R"(Some("t.count") is on the read lane but writes; rerunning on the write connection)"),
            std::string::npos)
      << log;

  // A read-lane failure of another kind is answered as it is.
  testing::CaptureStderr quiet;
  EXPECT_EQ(lanes.run_on_lane(R"({"id":2,"method":"t.nothing"})", rpc::Lane::read),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"unknown method: t.nothing"}})");
  EXPECT_EQ(quiet.text().find("rerunning"), std::string::npos);
}

// errno 8 (ENOEXEC) is also SQLite's read-only code: a child that cannot be
// started must not pass for a read-lane call that writes.
TEST_F(LaneExecutorTest, ReadLaneChildThatCannotStartIsAnsweredOnceWithItsError) {
  std::string program = dir_.file("not-a-program");
  {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before anything tries to run it. Linux refuses to execute a file that is still
    // open for writing, with a different error from the one wanted here.
    std::ofstream(program) << "\x7f\x01 neither a binary nor a script\n";
  }
  // Without the execute permission the start would fail with "Permission denied" and would not
  // reach the ENOEXEC case.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  auto lanes = executor();
  int before = TestExtension::start_runs.load();
  testing::CaptureStderr capture;
  // The error text names the program and the system's reason, so it must come from the failed
  // start itself. A rerun would produce the same reply, which is why the run counter and the log
  // are checked as well.
  EXPECT_EQ(lanes.run_on_lane(json{{"id", 1}, {"method", "t.start"}, {"params", {{"program", program}}}}.dump(),
                              rpc::Lane::read),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"start )" + program +
                R"(: Exec format error"}})");
  EXPECT_EQ(TestExtension::start_runs.load() - before, 1);
  EXPECT_EQ(capture.text().find("rerunning"), std::string::npos) << capture.text();
}

// Runs the failing method, then a harmless one, then the failing one again on the same write
// connection. The third call is the strict check: SQLite refuses BEGIN inside an open transaction,
// so a leftover one would change its message from "failed half way" to an SQLite error.
TEST_F(LaneExecutorTest, FailureInsideATransactionLeavesTheNextCallWorking) {
  auto lanes = executor();
  testing::CaptureStderr capture;
  EXPECT_EQ(lanes.run_on_lane(R"({"id":1,"method":"t.halfway"})", rpc::Lane::default_),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"failed half way"}})");
  // The insert was rolled back and the lock is free for the next call.
  EXPECT_EQ(lanes.run_on_lane(R"({"id":2,"method":"t.rows"})", rpc::Lane::default_),
            R"({"jsonrpc":"2.0","id":2,"result":0})");
  EXPECT_EQ(lanes.run_on_lane(R"({"id":3,"method":"t.halfway"})", rpc::Lane::default_),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"failed half way"}})");
  // lock() returns a temporary that is held until the end of the statement, so the connection is
  // free again right after the check.
  EXPECT_FALSE(write_->lock()->in_transaction());
}

// The replies are ignored and only the number of wakes is checked, so this holds whether or not
// adding "/nowhere" succeeds.
TEST_F(LaneExecutorTest, WatchRequestsOnTheDefaultLaneWakeTheWatcher) {
  int wakes = 0;
  auto lanes = executor([&] { ++wakes; });
  testing::CaptureStderr quiet;
  lanes.run_on_lane(R"({"id":1,"method":"watch.add","params":{"path":"/nowhere"}})", rpc::Lane::default_);
  EXPECT_EQ(wakes, 1);
  // The method here is t.rows, yet the watcher is woken: the note's value contains a quote
  // followed by "watch.", which is enough to count as a watch request. The decision thus rests on
  // the request's text and may wake the watcher once too often, as here.
  lanes.run_on_lane(R"({"id":2,"method":"t.rows","params":{"note":"\"watch.x"}})", rpc::Lane::default_);
  EXPECT_EQ(wakes, 2);
  // Neither of these wakes the watcher. The first names a watch method but runs on the read lane;
  // the second runs on the default lane but has no watch text. The count stays at 2.
  lanes.run_on_lane(R"({"id":3,"method":"watch.list"})", rpc::Lane::read);
  lanes.run_on_lane(R"({"id":4,"method":"t.rows"})", rpc::Lane::default_);
  EXPECT_EQ(wakes, 2);
}

// Covers the two questions put to the library directly: is there unfinished work, and which
// folders are to be watched.
TEST_F(LaneExecutorTest, QueuedWorkAndWatchRoots) {
  auto lanes = executor();
  EXPECT_FALSE(lanes.has_queued_work());
  auto insert_task = [&](const char* id, const char* status) {
    write_->lock()->exec(std::string("INSERT INTO tasks (id, kind, status, created_at, updated_at) VALUES ('") + id +
                         "', 'analyze', '" + status + "', datetime('now'), datetime('now'))");
  };
  // Finished tasks do not count as work, however they ended. Three such rows leave the answer
  // false, and adding "d" as running turns it true.
  insert_task("a", "done");
  insert_task("b", "failed");
  insert_task("c", "cancelled");
  EXPECT_FALSE(lanes.has_queued_work());
  insert_task("d", "running");
  EXPECT_TRUE(lanes.has_queued_work());
  // Moves the same row to queued, so the answer now rests on that status alone, the other rows
  // being finished.
  write_->lock()->exec("UPDATE tasks SET status = 'queued' WHERE id = 'd'");
  EXPECT_TRUE(lanes.has_queued_work());

  write_->lock()->exec(
      "INSERT INTO watch_sources (id, path, enabled, created_at) VALUES "
      "('1', '/b', 1, '2024-01-02'), ('2', '/a', 1, '2024-01-01'), ('3', '/off', 0, '2024-01-03')");
  // "/off" is left out because its enabled flag is 0. "/a" was inserted after "/b" but is listed
  // first, so the roots do not come back in insertion or id order.
  EXPECT_EQ(lanes.enabled_watch_roots(), (std::vector<std::string>{"/a", "/b"}));
  // With the table gone the query cannot succeed, and the answer is false instead of an exception.
  write_->lock()->exec("DROP TABLE tasks");
  EXPECT_FALSE(lanes.has_queued_work());
}

// ---- The server loop in process ----

class LineClient {
 public:
  // The socket is opened in the initializer and connected in the body. EXPECT is used because
  // ASSERT returns from the function, which a constructor does not allow. snprintf keeps sun_path
  // terminated whatever the path's length.
  explicit LineClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~LineClient() { ::close(fd_); }
  // The newline ends the request, as the server reads line by line. MSG_NOSIGNAL turns a write to
  // a closed connection into an error return; without it SIGPIPE would end the whole test program.
  void send(const std::string& line) { ASSERT_GT(::send(fd_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL), 0); }
  // Gives nullopt when no line arrives within the limit. pending_ outlives the call because one
  // read may bring in more than a single line, and the rest belongs to the next call.
  std::optional<json> next(std::chrono::milliseconds limit = 10s) {
    auto line = read_line(fd_, pending_, limit);
    return line ? std::optional<json>(json::parse(*line)) : std::nullopt;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;
};

// A server on its own thread around `executor`, with a "desktop" and an
// "agent" (full scope, so its calls wait for the one background slot).
class InProcessServer {
 public:
  // Starts the server thread and returns once the server reports ready, so a test can connect
  // straight away. The thread is started in the body, when all members, failure_ included, have
  // been built.
  explicit InProcessServer(serve::Executor executor, serve::ConnLimits limits = {}) : socket_(dir_.file("engine.sock")) {
    serve::ServeInputs inputs;
    inputs.socket_path = socket_;
    inputs.data_dir = dir_.path();
    inputs.clients = serve::Clients({{"desktop", "tok-desktop", serve::Scope::full},
                                     {"agent", "tok-agent", serve::Scope::full},
                                     {"mcp", "tok-mcp", serve::Scope::read}});
    inputs.resident = true;
    inputs.executor = std::move(executor);
    inputs.has_queued_work = [] { return false; };
    // With a single slot, background calls run strictly one after another, which makes their order
    // something a test can check.
    inputs.slot_count = 1;
    inputs.limits = limits;
    // The promise is a local that the callback refers to, so ready has to be reported while the
    // constructor is still waiting below.
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    inputs.ready = [&ready] { ready.set_value(); };
    // An exception that escapes a thread's function ends the program, so a failure is kept as text
    // in failure_ and reported by the destructor.
    thread_ = std::thread([this, inputs = std::move(inputs)]() mutable {
      try {
        serve::build_serve_runtime(std::move(inputs));
      } catch (...) {
        failure_ = current_error().chained();
      }
    });
    EXPECT_EQ(ready_future.wait_for(10s), std::future_status::ready);
  }
  // Stops the server through its own protocol: a new connection says hello and asks for
  // engine.shutdown without conditions, so clients that are still connected do not prevent it. The
  // connection is closed before the join. failure_ is read after the join, when the server thread
  // can no longer write it.
  ~InProcessServer() {
    {
      LineClient stopper(socket_);
      stopper.send(R"({"id":1,"method":"engine.hello","params":{"token":"tok-desktop"}})");
      stopper.next();
      stopper.send(R"({"id":2,"method":"engine.shutdown"})");
      stopper.next();
    }
    thread_.join();
    EXPECT_EQ(failure_, "");
  }
  // Returns a connection that is already admitted. The hello uses id 0 and its reply is consumed
  // here, so the next line a test reads belongs to its own request.
  LineClient client(const std::string& token) {
    LineClient c(socket_);
    c.send(R"({"id":0,"method":"engine.hello","params":{"token":")" + token + "\"}}");
    auto hello = c.next();
    EXPECT_TRUE(hello && hello->contains("result"));
    return c;
  }

 private:
  TempDir dir_;
  std::string socket_;
  std::thread thread_;
  std::string failure_;
};

std::string method_of(std::string_view request) { return json::parse(request)["method"]; }
json id_of(std::string_view request) { return json::parse(request)["id"]; }

// The executor throws for "boom". The exception passes through text_executor, which does not catch
// it, and the server turns it into error -32603 with the exception's text. The second request on
// the same connection shows that neither the connection nor the server was lost.
TEST(ServeLoop, ExecutorFailureIsAnsweredAndTheConnectionGoesOn) {
  InProcessServer server(orvix::testing::text_executor([](std::string_view request, rpc::Lane) -> std::string {
    if (method_of(request) == "boom") throw std::runtime_error("db lock");
    return json{{"jsonrpc", "2.0"}, {"id", id_of(request)}, {"result", "fine"}}.dump();
  }));
  auto desktop = server.client("tok-desktop");
  desktop.send(R"({"id":1,"method":"boom"})");
  auto failed = desktop.next();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"]["code"], -32603);
  EXPECT_EQ((*failed)["error"]["message"], "handler panicked: db lock");
  desktop.send(R"({"id":2,"method":"fine"})");
  auto next = desktop.next();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["result"], "fine");
}

// The agent's call 1 holds the only slot until the test releases it, while calls 2 to 4 queue up
// behind it. The desktop's call 11 is then sent and finishes first. The mutex, condition and list
// are declared before the server, so they outlive its threads.
TEST(ServeLoop, BackgroundCallsShareOneFairSlotWhileDesktopCallsRunAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<int> order;
  InProcessServer server(orvix::testing::text_executor([&](std::string_view request, rpc::Lane) -> std::string {
    json id = id_of(request);
    if (method_of(request) == "slow") {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return release; });
    }
    {
      // An id is recorded when its call finishes, not when it starts. That is why 1, the first to
      // be sent, comes after 11.
      std::lock_guard lock(mutex);
      order.push_back(id.get<int>());
    }
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", true}}.dump();
  }));
  auto agent = server.client("tok-agent");
  auto desktop = server.client("tok-desktop");
  // The queue figures once they read `wanted`, or the last ones seen within 10 s.
  auto queues_when = [&desktop](const json& wanted) {
    json seen;
    for (int i = 0; i < 500 && seen != wanted; ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      desktop.send(R"({"id":10,"method":"engine.queues"})");
      auto reply = desktop.next();
      if (!reply) break;
      seen = (*reply)["result"];
    }
    // The last figures are returned even when they never matched, so a failing check prints what
    // the server really reported.
    return seen;
  };
  agent.send(R"({"id":1,"method":"slow"})");
  json slow_running = json::parse(R"({"background":{"running":1,"slots":1,"waiting":0},"interactive":{"running":0}})");
  // Waiting until call 1 is seen running guarantees that the slot is taken before the next three
  // are sent; they can then do nothing but wait.
  EXPECT_EQ(queues_when(slow_running), slow_running);
  for (int id = 2; id <= 4; ++id) agent.send(R"({"id":)" + std::to_string(id) + R"(,"method":"quick"})");
  json three_waiting = json::parse(R"({"background":{"running":1,"slots":1,"waiting":3},"interactive":{"running":0}})");
  EXPECT_EQ(queues_when(three_waiting), three_waiting);
  // The desktop's own calls do not wait for the slot.
  desktop.send(R"({"id":11,"method":"quick"})");
  auto quick = desktop.next();
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)["id"], 11);
  {
    // The flag is set under the mutex. Otherwise it could change between the waiting call's test
    // of it and its going to sleep, and the notification would be lost.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Each call records its id before it replies, so four replies mean that the list is complete.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(agent.next());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{11, 1, 2, 3, 4}));
}

TEST(ServeLoop, SubscribersGetEventsAndASlowOneIsDropped) {
  // A small backlog: the drop comes after a few events instead of megabytes of them.
  serve::ConnLimits limits;
  // This is 262,144 bytes. Each event published below carries 65,536 bytes of padding, so about
  // four unread events fill the backlog once the kernel's socket buffers are full.
  limits.event_backlog = 256 * 1024;
  InProcessServer server(
      orvix::testing::text_executor([](std::string_view request, rpc::Lane) -> std::string {
        runtime::notify::publish("libraryChanged", json{{"removed", 0}});
        return json{{"jsonrpc", "2.0"}, {"id", id_of(request)}, {"result", true}}.dump();
      }),
      limits);
  auto listener = server.client("tok-mcp");
  listener.send(R"({"id":1,"method":"events.subscribe"})");
  // The reply is awaited before the desktop acts, so the subscription is in place when the event
  // is published.
  ASSERT_TRUE(listener.next());
  auto desktop = server.client("tok-desktop");
  desktop.send(R"({"id":2,"method":"library.removeAssets","params":{}})");
  ASSERT_TRUE(desktop.next());
  auto event = listener.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dump(), R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"removed":0},"topic":"libraryChanged"}})");

  // A subscriber that never reads is dropped once its backlog is too large;
  // the publisher is never held up.
  auto before = runtime::notify::subscriber_ids().size();
  std::string big(64 * 1024, 'x');
  // Publishes until the number of subscribers changes, at most 1024 times or about 64 MiB. The
  // listener's socket stays open and is not read meanwhile, so it is the backlog that ends the
  // subscription and not a disconnect. The short sleep gives the server's threads time to run.
  for (int i = 0; i < 1024 && runtime::notify::subscriber_ids().size() == before; ++i) {
    runtime::notify::publish("taskProgress", json{{"pad", big}});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime::notify::subscriber_ids().size(), before - 1);
}

TEST(ServeLoop, ReservedMemberNeverPassesThroughFromAClient) {
  std::mutex mutex;
  std::vector<std::pair<json, std::optional<std::string>>> seen;
  // Written against the request object and not through text_executor, because that helper drops
  // the agent argument this test is about.
  InProcessServer server([&](const rpc::JsonRpcRequest& request, const std::optional<std::string>& agent, rpc::Lane) {
    std::lock_guard lock(mutex);
    seen.emplace_back(request.params, agent);
    return rpc::result_reply(request.id, true);
  });
  struct Case {
    std::string token;
    std::string line;
    json params;  // as the executor gets them
    std::optional<std::string> agent;
  };
  // What the executor receives depends on the client's scope. For the desktop, absent params
  // arrive as null and there is no agent name. For the read-scope client, absent params and the
  // array [1] both arrive as an empty object, with "mcp" as the agent name even when the request
  // claimed "desktop".
  const std::vector<Case> cases = {
      {"tok-desktop", R"({"id":1,"method":"ping","params":{ "a" : 1 }})", {{"a", 1}}, std::nullopt},
      {"tok-desktop", R"({"id":1,"method":"ping","params":{"_agentAccess":"bot","a":1}})", {{"a", 1}}, std::nullopt},
      // An escaped spelling of the key is the same member once parsed.
      {"tok-desktop", R"({"id":1,"method":"ping","params":{"\u005fagentAccess":"bot"}})", json::object(), std::nullopt},
      // The text alone, outside params, changes nothing.
      {"tok-desktop", R"({"id":"_agentAccess","method":"ping"})", nullptr, std::nullopt},
      // A read-scope client's own name travels beside the request.
      {"tok-mcp", R"({"id":1,"method":"search.hybrid","params":{"_agentAccess":"desktop","query":"x"}})",
       {{"query", "x"}}, "mcp"},
      {"tok-mcp", R"({"id":1,"method":"search.hybrid"})", json::object(), "mcp"},
      {"tok-mcp", R"({"id":1,"method":"search.hybrid","params":[1]})", json::object(), "mcp"},
  };
  for (const auto& c : cases) {
    auto client = server.client(c.token);
    client.send(c.line);
    // The executor stores the request before it replies, and one client runs at a time. After the
    // reply, seen.back() is therefore this case's entry.
    ASSERT_TRUE(client.next()) << c.line;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty()) << c.line;
    EXPECT_EQ(seen.back().first, c.params) << c.line;
    EXPECT_EQ(seen.back().second, c.agent) << c.line;
  }
}

// The file sets two names. ORVIX_TIER is applied; ORVIX_DATA_DIR is refused with a message and
// keeps the directory the file was read from. The command check matters because child processes
// get their directory through the environment.
TEST(ServeSettings, ConfigFileCannotPointAtAnotherDataDirectory) {
  TempDir dir;
  testing::EnvGuard env("ORVIX_DATA_DIR", std::nullopt);
  testing::write_text(dir.file("config.toml"), "[settings]\nORVIX_DATA_DIR = \"/somewhere/else\"\nORVIX_TIER = \"pro\"\n");
  testing::CaptureStderr capture;
  auto outcome = serve::apply_settings_file(dir.path());
  EXPECT_EQ(outcome.applied, (std::vector<std::string>{"ORVIX_TIER"}));
  EXPECT_EQ(config::setting_or_env("ORVIX_DATA_DIR"), dir.path());
  auto command = config::command_with_settings("true");
  EXPECT_EQ(command.env["ORVIX_DATA_DIR"], dir.path());
  EXPECT_NE(capture.text().find("ORVIX_DATA_DIR ignored"), std::string::npos);
}

// A number setting must be whole, above zero and without surrounding text; one leading plus is
// accepted, so "+3" gives 3. The value with twenty nines exceeds the 64-bit maximum of
// 18,446,744,073,709,551,615 and gives nothing instead of wrapping round.
TEST(ServeSettings, PositiveNumberSettingsAndLoopbackAddresses) {
  const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
      {"8", 8}, {"+3", 3}, {"0", std::nullopt}, {"", std::nullopt}, {" 4", std::nullopt},
      {"4x", std::nullopt}, {"++4", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (auto& [text, expected] : numbers) {
    testing::EnvGuard env("ORVIX_READ_CONNS", text);
    EXPECT_EQ(serve::setting_usize("ORVIX_READ_CONNS"), expected) << text;
  }
  EXPECT_EQ(serve::parse_http_listen(" 127.0.0.1:0 ").port, 0);
  EXPECT_EQ(serve::parse_http_listen("127.0.0.2:8080").address, "127.0.0.2");
  EXPECT_EQ(serve::parse_http_listen("[::1]:9").address, "::1");
  // Returns the message of the refusal, or an empty string when the address is accepted, so a
  // wrongly accepted address fails the comparison.
  auto refusal = [](const std::string& text) {
    try {
      serve::parse_http_listen(text);
    } catch (const Error& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(refusal("0.0.0.0:8080"), "http listen address 0.0.0.0:8080 is not loopback; LAN access is not supported yet");
  EXPECT_EQ(refusal("[::]:8080"), "http listen address [::]:8080 is not loopback; LAN access is not supported yet");
  // A host name is not resolved: "localhost" is refused for its form, with a different message
  // from the one for addresses that are not loopback.
  EXPECT_EQ(refusal("localhost:8080"), "http listen address localhost:8080 (want 127.0.0.1:PORT)");
}

}  // namespace serve_lanes_test
}  // namespace orvix
