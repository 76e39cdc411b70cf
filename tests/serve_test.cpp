// Server mode end to end: the real engine binary, its Unix socket, its files
// and its signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/open.hpp"
#include "gtest/gtest.h"
#include "rpc/dispatch.hpp"
#include "serve/mode.hpp"
#include "support.hpp"
#include "util.hpp"

using json = nlohmann::json;

namespace serve_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// One running `serve` engine; killed by its Child when the test ends early.
class Engine {
 public:
  // By default the engine is started with "--idle-exit 0", which makes it resident: it does not
  // leave for want of clients and declines a conditional shutdown. Tests about idling or about the
  // last client pass another value.
  Engine(const std::string& data_dir, std::vector<std::string> extra = {"--idle-exit", "0"},
         std::vector<std::pair<std::string, std::string>> env = {})
      : child_(start(data_dir, std::move(extra), std::move(env))) {}

  // Static because it runs in the constructor's initializer list, before child_ exists. The extra
  // arguments follow the data directory, and stderr is piped so that tests can search the engine's
  // messages.
  static process::Child start(const std::string& data_dir, std::vector<std::string> extra,
                              std::vector<std::pair<std::string, std::string>> env) {
    std::vector<std::string> args = {"serve", "--data-dir", data_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    auto command = engine_command(args);
    command.stdin_mode = process::Stream::null;
    command.stderr_mode = process::Stream::pipe;
    for (auto& [name, value] : env) command.set_env(name, value);
    return process::Child::spawn(command);
  }

  // The ready line, parsed.
  json ready() {
    auto line = read_line(child_.stdout_fd(), out_, 30s);
    if (!line) ADD_FAILURE() << "no ready line; stderr: " << drain_stderr(200ms);
    // A missing line is recorded as a failure and a null value is returned, so the test carries on
    // and its later checks show what else is wrong.
    return line ? json::parse(*line) : json();
  }
  // Collects lines until none comes for 2 seconds or the stream ends. What is left in out_ is text
  // without a final newline, and it is added so that even a partial line is noticed.
  std::string rest_of_stdout() {
    std::string rest;
    while (auto line = read_line(child_.stdout_fd(), out_, 2s)) rest += *line + "\n";
    return rest + out_;
  }
  // Waits for the exit; the exit status, or -signal.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (!child_.try_wait(&status)) {
      // The engine's stderr is a pipe of limited size. Unless it is emptied during the wait, an
      // engine with much to say would block on writing and not exit.
      drain_stderr(0ms);
      // -1000 stands for "still running". It cannot be mistaken for a result, since exit statuses
      // run from 0 to 255 and signals are returned as small negative numbers.
      if (std::chrono::steady_clock::now() > deadline) return -1000;
      std::this_thread::sleep_for(20ms);
    }
    // Picks up what the engine wrote just before it ended, so that a test can search for its last
    // message.
    drain_stderr(100ms);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Returns everything read since the engine started, not just the new part, so a search also
  // finds earlier messages and a call with 0ms is a cheap way to get the text again. The limit
  // applies to each line, so a steady stream of lines can keep the call going for longer.
  std::string drain_stderr(std::chrono::milliseconds limit) {
    while (auto line = read_line(child_.stderr_fd(), err_pending_, limit)) err_ += *line + "\n";
    return err_;
  }
  void signal(int sig) { ::kill(child_.pid(), sig); }
  pid_t pid() const { return child_.pid(); }

 private:
  process::Child child_;
  std::string out_;
  std::string err_pending_;
  std::string err_;
};

// A line client on a Unix socket.
class Client {
 public:
  // A failed connection is recorded without ending the test, since a constructor cannot use a
  // fatal check. The system's reason is added to tell a missing socket from a refused one.
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    }
  }
  ~Client() { close(); }
  // The object owns its descriptor. A copy would close the same number twice, and by then it might
  // belong to another connection.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Can be called more than once: the descriptor is set to -1, so the destructor does nothing
  // after a test has closed the client itself.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // send may take only part of a long text, so the loop goes on from where it stopped. It returns
  // false once the server has closed the connection, which is how the 20 MiB write further down
  // comes to an end. MSG_NOSIGNAL keeps that case from raising SIGPIPE.
  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void send_json(const json& message) { send(message.dump() + "\n"); }
  std::optional<json> next(std::chrono::milliseconds limit = 10s) {
    auto line = next_line(limit);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  std::optional<std::string> next_line(std::chrono::milliseconds limit = 10s) {
    return read_line(fd_, pending_, limit);
  }
  // Takes the next line as the reply without comparing ids. On a connection with a subscription an
  // event could arrive first and be taken for the reply, so tests that expect events read them
  // separately.
  json call(const json& message) {
    send_json(message);
    auto reply = next();
    EXPECT_TRUE(reply) << "no reply to " << message.dump();
    return reply.value_or(json());
  }
  // True when the server closed the connection within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit) {
    // Polls in steps of 50 ms so that the deadline is checked even when nothing arrives. Data that
    // does arrive is thrown away, so replies must be read before this is called. An orderly close
    // and a reset both count as closed.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The engine writes clients.json itself, so callers wait for the ready line first. An unknown name
// gives an empty string.
std::string token_of(const std::string& data_dir, const std::string& name) {
  auto clients = json::parse(read_text(data_dir + "/clients.json"));
  for (const auto& client : clients["clients"]) {
    if (client["name"] == name) return client["token"];
  }
  return {};
}

// Uses id 1 and returns the whole reply, so callers can check the client, the scope or an error.
// Their own requests start from id 2.
json hello(Client& client, const std::string& data_dir, const std::string& name) {
  return client.call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "engine.hello"},
                      {"params", {{"token", token_of(data_dir, name)}}}});
}

// Follows one engine through its life: the ready line, the files it creates, a second engine
// turned away, a client served, and a stop by SIGTERM that removes the socket and engine.json.
TEST(ServeStartup, ReadyLineSocketModeEngineJsonSecondInstanceAndSigterm) {
  TempDir dir;
  Engine engine(dir.path());
  json ready = engine.ready();
  std::string sock = dir.file("engine.sock");
  json expected = {{"apiVersion", "1.0"}, {"endpoint", sock}, {"event", "ready"}, {"pid", engine.pid()}};
  // The JSON library writes object members sorted by name, so comparing the texts is stable and
  // also catches any extra member.
  EXPECT_EQ(ready.dump(), expected.dump());

  struct stat info {};
  ASSERT_EQ(::stat(sock.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Mode 0600 lets nobody but the owner connect to the socket.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  json engine_json = json::parse(read_text(dir.file("engine.json")));
  std::vector<std::string> keys;
  for (auto& [key, value] : engine_json.items()) keys.push_back(key);
  // The list is complete, so any new member fails this check. An engine started without "--http"
  // has no "http" member, unlike the one in the shutdown tests, which read their port from it.
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "endpoint", "engineVersion", "pid", "startedAt", "transport"}));
  EXPECT_EQ(engine_json["endpoint"], sock);
  EXPECT_EQ(engine_json["pid"], engine.pid());
  EXPECT_EQ(engine_json["transport"], "unix");

  // A second engine on the same folder reports the first and leaves it be.
  auto second = run_engine({"serve", "--data-dir", dir.path()}, "");
  // Exit status 3 tells "already running" from an ordinary failure, which gives 1. The line
  // printed repeats the first engine's engine.json, so whoever started the second one learns where
  // to connect.
  EXPECT_EQ(second.exit_code, 3) << second.err;
  EXPECT_EQ(second.out, json({{"engine", engine_json}, {"event", "alreadyRunning"}}).dump() + "\n");
  EXPECT_EQ(json::parse(read_text(dir.file("engine.json"))), engine_json);
  {
    // The first engine still admits clients after the second attempt, so its socket was not
    // replaced.
    Client client(sock);
    EXPECT_EQ(hello(client, dir.path(), "desktop")["result"]["client"], "desktop");
  }

  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_FALSE(exists(sock));
  EXPECT_FALSE(exists(dir.file("engine.json")));
  // The lock file stays after a clean stop. Its presence therefore says nothing about whether an
  // engine is running.
  EXPECT_TRUE(exists(dir.file("engine.lock")));
}

// SIGKILL cannot be handled, so the first engine has no chance to tidy up and its socket file
// stays behind. Binding to an existing path fails on Unix, so the next engine has to get the old
// file out of the way before it can start.
TEST(ServeStartup, KilledEngineLeavesNothingThatBlocksTheNext) {
  TempDir dir;
  {
    Engine engine(dir.path());
    engine.ready();
    engine.signal(SIGKILL);
    EXPECT_EQ(engine.wait_exit(), -SIGKILL);
  }
  // Checks the starting point: without the leftover socket the rest of the test would prove
  // nothing.
  ASSERT_TRUE(exists(dir.file("engine.sock")));
  Engine engine(dir.path(), {"--idle-exit", "0"});
  engine.ready();
  Client client(dir.file("engine.sock"));
  EXPECT_EQ(hello(client, dir.path(), "desktop")["result"]["scope"], "full");
  // Ends with SIGINT where the previous test used SIGTERM; both must give status 0.
  engine.signal(SIGINT);
  EXPECT_EQ(engine.wait_exit(), 0);
}

// A Unix socket address holds little more than 100 bytes, so a long data directory needs its
// socket elsewhere. The test first checks the path calculation on both sides of the limit, then
// starts an engine to see that it uses the same path.
TEST(ServeStartup, LongDataDirPutsTheSocketInAPrivateFolder) {
  TempDir dir;
  EnvGuard runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
  // Exactly 100 bytes with "/engine.sock" keeps the socket in the folder.
  std::string base = dir.path() + "/";
  // "/engine.sock" is 12 bytes. With a base of 20 bytes, for instance, 68 letters are added: 20 +
  // 68 + 12 = 100. One more letter in the next step passes the limit and moves the socket.
  std::string fits = base + std::string(100 - base.size() - std::string("/engine.sock").size(), 'a');
  EXPECT_EQ(serve::engine_socket_path(fits), fits + "/engine.sock");
  std::string longer = fits + "b";
  std::string moved = serve::engine_socket_path(longer);
  // With XDG_RUNTIME_DIR unset the folder lies in the temporary directory and carries the user's
  // id, so users do not share one.
  std::string folder = std::filesystem::temp_directory_path().string() + "/orvix-" + std::to_string(::geteuid());
  EXPECT_EQ(std::filesystem::path(moved).parent_path().string(), folder);
  EXPECT_TRUE(std::filesystem::path(moved).filename().string().starts_with("orvix-engine-"));
  // Sixteen characters stand between the prefix and ".sock", whatever the length of the data
  // directory.
  EXPECT_EQ(std::filesystem::path(moved).filename().string().size(), std::string("orvix-engine-.sock").size() + 16);
  // The same directory must give the same path each time, because a client has to find the socket
  // without asking the engine.
  EXPECT_EQ(serve::engine_socket_path(longer), moved);

  std::filesystem::create_directories(longer);
  Engine engine(longer);
  EXPECT_EQ(engine.ready()["endpoint"], moved);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The temporary directory is open to everyone, so the folder itself has to shut others out: mode
  // 0700 and owned by this user.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  Client client(moved);
  EXPECT_EQ(hello(client, longer, "desktop")["result"]["client"], "desktop");
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_FALSE(exists(moved));
}

// The first engine has no work and leaves after its 2 seconds. The second has a queued task,
// outlasts its 1 second repeatedly, and leaves once the task is deleted.
TEST(ServeIdle, ExitsWhenIdleAndStaysWhileTasksAreQueued) {
  TempDir dir;
  {
    Engine engine(dir.path(), {"--idle-exit", "2"});
    engine.ready();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.wait_exit(), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // The clock here starts after the ready line has been read, later than the engine's own, so
    // the bound is 100 ms below the 2 seconds.
    EXPECT_GE(took, 1900ms);
    EXPECT_NE(engine.drain_stderr(0ms).find("no clients for 2s and no queued work: exiting"), std::string::npos);
    EXPECT_FALSE(exists(dir.file("engine.sock")));
  }

  // The "staying for queued work" message that is counted below needs the debug level.
  Engine engine(dir.path(), {"--idle-exit", "1"}, {{"RUST_LOG", "orvix_engine::serve=debug"}});
  engine.ready();
  {
    // The block ends the client's connection, since the engine counts as idle only without
    // clients.
    Client client(dir.file("engine.sock"));
    hello(client, dir.path(), "desktop");
    // Hold the pipeline so the queued task stays queued.
    EXPECT_EQ(client.call({{"id", 2}, {"method", "tasks.setHold"}, {"params", {{"hold", true}}}})["result"]["held"],
              true);
    // The task is inserted straight into the database file over a second connection, beside the
    // engine's own.
    auto conn = db::open(dir.file("library.db"));
    conn.exec(
        "INSERT INTO tasks (id, kind, status, created_at, updated_at) "
        "VALUES ('t1', 'analyze', 'queued', datetime('now'), datetime('now'))");
  }
  // The idle check has run past the idle time twice and found the task each time.
  auto stays_or_exits = [&] {
    // drain_stderr returns the whole text so far, so the messages are counted from the start at
    // every try and the count cannot fall.
    const std::string text = engine.drain_stderr(50ms);
    int stays = 0;
    for (auto at = text.find("staying for queued work"); at != std::string::npos;
         at = text.find("staying for queued work", at + 1)) {
      ++stays;
    }
    // Also true when the engine has decided to exit, so a wrong exit is noticed at once instead of
    // after 30 seconds. The two checks after the wait tell the cases apart.
    return stays >= 2 || text.find("no queued work: exiting") != std::string::npos;
  };
  EXPECT_TRUE(eventually(stays_or_exits, 30s)) << engine.drain_stderr(0ms);
  ASSERT_EQ(engine.drain_stderr(0ms).find("no queued work: exiting"), std::string::npos) << "exits with a queued task";
  // With a limit of 0 this is merely a look: -1000 says that the process is still alive.
  ASSERT_EQ(engine.wait_exit(0ms), -1000) << "exited with a queued task";
  // With the row gone, a following idle check finds no work and the engine ends by itself, without
  // a signal.
  db::open(dir.file("library.db")).exec("DELETE FROM tasks");
  EXPECT_EQ(engine.wait_exit(5s), 0);
}

// A desktop client's ping is answered on its connection's thread, without
// the lanes: its reply is the dispatcher's, byte for byte.
TEST(ServeConnection, PingAnsweredOnTheConnectionIsTheDispatchersReply) {
  TempDir dir;
  // The expected replies are computed in this process with a library of their own, so the running
  // engine's database is not touched. The data directory passed along is still the engine's.
  TempDir other;
  Engine engine(dir.path(), {"--idle-exit", "30"});
  engine.ready();
  Client desktop(dir.file("engine.sock"));
  EXPECT_EQ(hello(desktop, dir.path(), "desktop")["result"]["scope"], "full");
  auto conn = db::open(other.file("library.db"));
  // The requests differ in what a reply must repeat or ignore: a number, a text and a nested array
  // as id, a missing "jsonrpc", and params that are absent, an empty object or an empty array.
  for (std::string request : {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":"p","method":"ping","params":{}})",
                              R"({"jsonrpc":"2.0","id":[1,{"a":2}],"method":"ping","params":[]})"}) {
    desktop.send(request + "\n");
    auto reply = desktop.next_line();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(*reply, rpc::reply_text(rpc::handle_line(conn, dir.path(), request))) << request;
    EXPECT_EQ(json::parse(*reply)["result"]["ok"], true) << *reply;
  }
}

// Goes through admission, the two scopes, the audit log and the conditional shutdown on one
// engine. A finite idle time is used so that the engine is not resident and may agree to stop with
// its last client.
TEST(ServeConnection, AdmissionScopesConnectionMethodsAndShutdown) {
  TempDir dir;
  Engine engine(dir.path(), {"--idle-exit", "30"});
  engine.ready();
  std::string sock = dir.file("engine.sock");

  {
    Client stranger(sock);
    // The blank line gets no answer, so the first reply belongs to "{", which is not complete
    // JSON. Its id is null because none could be read. The connection survives this error: the
    // ping sent next is still answered, and that refusal is what closes it.
    stranger.send("   \n{\n");
    auto parse = stranger.next();
    ASSERT_TRUE(parse);
    EXPECT_EQ((*parse)["error"]["code"], -32700);
    EXPECT_TRUE((*parse)["id"].is_null());
    stranger.send_json({{"id", 7}, {"method", "ping"}});
    auto refused = stranger.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->dump(), R"({"error":{"code":-32001,"message":"engine.hello with a token must come first"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_TRUE(stranger.closed_by_server(2s));
  }
  {
    Client wrong(sock);
    auto reply = wrong.call({{"id", 1}, {"method", "engine.hello"}, {"params", {{"token", "nope"}}}});
    EXPECT_EQ(reply["error"]["message"], "unknown token");
    // A wrong token ends the connection, so a stranger has one try on each.
    EXPECT_TRUE(wrong.closed_by_server(2s));
  }

  Client desktop(sock);
  json hello_reply = hello(desktop, dir.path(), "desktop");
  EXPECT_EQ(hello_reply["result"]["client"], "desktop");
  EXPECT_EQ(hello_reply["result"]["scope"], "full");
  EXPECT_EQ(hello_reply["result"]["dataDir"], dir.path());
  EXPECT_EQ(hello_reply["result"]["apiVersion"], "1.0");
  EXPECT_EQ(desktop.call({{"id", 2}, {"method", "ping"}})["result"]["ok"], true);
  EXPECT_EQ(desktop.call({{"id", 3}, {"method", "events.subscribe"}})["result"]["topics"], "all");
  EXPECT_EQ(desktop.call({{"id", 4}, {"method", "events.unsubscribe"}})["result"]["unsubscribed"], true);
  // The engine inherits this process's CPU affinity: half its read connections, at least one,
  // where it has one read connection per usable core, two to four.
  unsigned slots = std::max(1u, std::clamp(util::cpu_count(), 2u, 4u) / 2);
  // With 8 usable cores there are 4 read connections and 2 slots; with 3 cores, 3 connections and
  // 1 slot; with 1 core, 2 connections and 1 slot.
  EXPECT_EQ(desktop.call({{"id", 5}, {"method", "engine.queues"}})["result"],
            (json{{"background", {{"running", 0}, {"slots", slots}, {"waiting", 0}}}, {"interactive", {{"running", 0}}}}));

  Client mcp(sock);
  EXPECT_EQ(hello(mcp, dir.path(), "mcp")["result"]["scope"], "read");
  // The refusal comes from the client's scope, before the empty list of paths matters. It does not
  // end the connection, as the next calls on it show.
  json denied = mcp.call({{"id", 2}, {"method", "library.importPaths"}, {"params", {{"paths", json::array()}}}});
  EXPECT_EQ(denied["error"]["code"], -32003);
  EXPECT_EQ(denied["error"]["message"], "library.importPaths is not allowed for scope read");
  EXPECT_EQ(mcp.call({{"id", 3}, {"method", "events.subscribe"}})["result"]["topics"],
            json::parse(R"(["taskProgress","libraryChanged"])"));
  // A topic outside the client's scope is left out of the answer without an error, so the list
  // shows what was really granted.
  EXPECT_EQ(mcp.call({{"id", 4}, {"method", "events.subscribe"}, {"params", {{"topics", {"llmDelta"}}}}})["result"]["topics"],
            json::array());
  // Its id alone is checked, because the call is made for the audit record it leaves.
  EXPECT_EQ(mcp.call({{"id", 5}, {"method", "tasks.queueStats"}})["id"], 5);

  // Read directly after the reply, without waiting, so records are expected to be in the file by
  // the time a client has its answer. Refused calls are recorded too, with 0 ms, whereas the
  // desktop's calls leave no record.
  std::string audit = read_text(dir.file("logs/audit.jsonl"));
  EXPECT_NE(audit.find(R"("client":"mcp","method":"library.importPaths","ms":0,"outcome":"denied")"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("client":"mcp","method":"tasks.queueStats")"), std::string::npos) << audit;
  EXPECT_EQ(audit.find(R"("client":"desktop")"), std::string::npos) << audit;

  // With "mcp" still connected the request is declined, and the reply gives the reason: two
  // clients, not resident.
  json declined = desktop.call({{"id", 6}, {"method", "engine.shutdown"}, {"params", {{"onlyIfLastClient", true}}}});
  EXPECT_EQ(declined["result"], json::parse(R"({"clients":2,"resident":false,"stopping":false})"));
  mcp.close();
  // Declining has no effect, so ask until the engine has seen the other client go.
  json stopping;
  for (int id = 7; id < 500; ++id) {
    stopping = desktop.call({{"id", id}, {"method", "engine.shutdown"}, {"params", {{"onlyIfLastClient", true}}}});
    // A reply that agrees to stop has no "clients" member, so value() gives 0 and the loop ends.
    // While the other client is still counted it reads 2 and the question is asked again after 20
    // ms.
    if (stopping["result"].value("clients", 0) != 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stopping["result"], json::parse(R"({"stopping":true})"));
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_FALSE(exists(sock));
}

// The desktop is the sole client, yet the conditional request is declined because the engine is
// resident.
TEST(ServeConnection, ResidentEngineDeclinesOnlyIfLastClient) {
  TempDir dir;
  Engine engine(dir.path());
  engine.ready();
  Client desktop(dir.file("engine.sock"));
  hello(desktop, dir.path(), "desktop");
  EXPECT_EQ(desktop.call({{"id", 2}, {"method", "engine.shutdown"}, {"params", {{"onlyIfLastClient", true}}}})["result"],
            json::parse(R"({"clients":1,"resident":true,"stopping":false})"));
  // The condition counts only as the boolean true. The text "yes" is treated as if it were absent,
  // so this is an unconditional shutdown.
  EXPECT_EQ(desktop.call({{"id", 3}, {"method", "engine.shutdown"}, {"params", {{"onlyIfLastClient", "yes"}}}})["result"],
            json::parse(R"({"stopping":true})"));
  EXPECT_EQ(engine.wait_exit(), 0);
}

// Before hello a connection is limited in two ways, by the length of a line and by time. The
// timeout is set to 1 second here to keep the test short.
TEST(ServeConnection, StrangersAreBoundedInLineLengthAndTime) {
  TempDir dir;
  Engine engine(dir.path(), {"--idle-exit", "0"}, {{"ORVIX_SERVE_HELLO_TIMEOUT", "1"}});
  engine.ready();
  std::string sock = dir.file("engine.sock");
  {
    Client big(sock);
    // 20 MiB without a newline is far more than the socket buffers hold, so send blocks and needs
    // its own thread while this one watches for the close. The close also makes send fail, which
    // lets the thread finish before the join.
    std::thread writer([&] { big.send(std::string(20 * 1024 * 1024, 'x')); });
    EXPECT_TRUE(big.closed_by_server(10s));
    writer.join();
  }
  {
    Client silent(sock);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_by_server(10s));
    // 100 ms are allowed because the engine's clock may start before the one here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }
  {
    // Once admitted, a silent client stays.
    Client admitted(sock);
    hello(admitted, dir.path(), "desktop");
    // 1500 ms is longer than the 1 second allowed for hello, so a timeout that went on after
    // admission would show up here.
    EXPECT_FALSE(admitted.closed_by_server(1500ms));
    EXPECT_EQ(admitted.call({{"id", 2}, {"method", "ping"}})["result"]["ok"], true);
  }
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST(ServeLanes, HeavyCallOnAnUnopenableLibrary) {
  TempDir dir;
  Engine engine(dir.path());
  engine.ready();
  Client desktop(dir.file("engine.sock"));
  hello(desktop, dir.path(), "desktop");
  // The open write connection keeps the old file; a new connection finds a
  // folder where the library should be.
  std::filesystem::rename(dir.file("library.db"), dir.file("library.old"));
  std::filesystem::create_directory(dir.file("library.db"));
  json reply = desktop.call({{"id", "h"}, {"method", "llm.chat"}, {"params", json::object()}});
  EXPECT_EQ(reply["id"], "h");
  EXPECT_EQ(reply["error"]["code"], -32000);
  EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("open db: ")) << reply.dump();
  // The failed open is answered to the caller alone; the connection and the engine go on working.
  EXPECT_EQ(desktop.call({{"id", 3}, {"method", "ping"}})["result"]["ok"], true);
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
}

TEST(ServeConnection, SubscriberHearsOfRemovedAssets) {
  TempDir dir;
  Engine engine(dir.path());
  engine.ready();
  Client listener(dir.file("engine.sock"));
  hello(listener, dir.path(), "mcp");
  // Naming a topic narrows the subscription to it. The reply is awaited before the desktop acts,
  // so the event cannot be published too early.
  EXPECT_EQ(listener.call({{"id", 2}, {"method", "events.subscribe"}, {"params", {{"topics", {"libraryChanged"}}}}})["result"]["topics"],
            json::parse(R"(["libraryChanged"])"));
  Client desktop(dir.file("engine.sock"));
  hello(desktop, dir.path(), "desktop");
  // Even a request that names no assets publishes the event, so no library content has to be set
  // up.
  json removed = desktop.call({{"id", 3}, {"method", "library.removeAssets"}, {"params", json::object()}});
  EXPECT_TRUE(removed.contains("result")) << removed.dump();
  auto event = listener.next();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["method"], "event");
  EXPECT_EQ((*event)["params"]["topic"], "libraryChanged");
  // Events have no id, which is how a client tells them from replies on the same connection.
  EXPECT_FALSE(event->contains("id"));
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
}

// The data directory's name is too long for a socket inside it, so the engine turns to
// XDG_RUNTIME_DIR. That path is too long as well, with a 110-byte name where Linux allows 108
// bytes for the whole address, so the bind must fail.
TEST(ServeStartup, SocketThatCannotBeBoundEndsStartUpWithoutEngineJson) {
  TempDir dir;
  std::string data_dir = dir.path() + "/" + std::string(100, 'd');
  std::filesystem::create_directories(data_dir);
  std::string runtime_dir = dir.path() + "/" + std::string(110, 'r');
  std::filesystem::create_directories(runtime_dir);
  Engine engine(data_dir, {"--idle-exit", "0"}, {{"XDG_RUNTIME_DIR", runtime_dir}});
  EXPECT_EQ(engine.wait_exit(120s), 1);
  // Nothing on stdout means that no ready line was printed, so a program waiting for one is not
  // misled.
  EXPECT_EQ(engine.rest_of_stdout(), "");
  EXPECT_NE(engine.drain_stderr(0ms).find("Error: bind " + runtime_dir + "/orvix-engine-"), std::string::npos)
      << engine.drain_stderr(0ms);
  // engine.json would announce an engine that cannot be reached, so it must be absent. The lock
  // file is there because the lock is taken before the socket is bound.
  EXPECT_FALSE(exists(data_dir + "/engine.json"));
  EXPECT_TRUE(exists(data_dir + "/engine.lock"));
}

}  // namespace serve_test
