// The folder watcher end to end: the real `serve` engine on a temporary
// folder, real file operations (cp, mv, rm, chmod, a chunked write), and the
// engine's own log lines, events and library file as what is waited on.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/open.hpp"
#include "gtest/gtest.h"
#include "support.hpp"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace watcher_engine_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// One `serve` engine whose log is read as it comes.
class WatchingEngine {
 public:
  explicit WatchingEngine(const std::string& data_dir, std::vector<std::pair<std::string, std::string>> env = {})
      : child_(start(data_dir, std::move(env))) {}

  static process::Child start(const std::string& data_dir, std::vector<std::pair<std::string, std::string>> env) {
    auto command = engine_command({"serve", "--data-dir", data_dir, "--idle-exit", "0"});
    command.stdin_mode = process::Stream::null;
    command.stderr_mode = process::Stream::pipe;
    // The statuses these tests read are the watcher's: no worker analyses
    // the files meanwhile.
    command.set_env("ORVIX_PIPELINE_WORKER", "off");
    for (auto& [name, value] : env) command.set_env(name, value);
    return process::Child::spawn(command);
  }

  // Waits for the ready line; the time it came.
  Clock::time_point ready() {
    auto line = read_line(child_.stdout_fd(), out_, 60s);
    EXPECT_TRUE(line) << "no ready line; log: " << log_so_far();
    return Clock::now();
  }

  // Waits until a log line holds `text`; the line.
  std::optional<std::string> wait_for_log(const std::string& text, std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (true) {
      for (; checked_ < lines_.size(); ++checked_) {
        if (lines_[checked_].find(text) != std::string::npos) return lines_[checked_++];
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      if (auto line = read_line(child_.stderr_fd(), err_pending_, std::min(left, 200ms))) lines_.push_back(*line);
    }
  }
  // The log lines holding `text` read so far (after taking in what is waiting).
  std::size_t count_log(const std::string& text) {
    while (auto line = read_line(child_.stderr_fd(), err_pending_, 50ms)) lines_.push_back(*line);
    std::size_t count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }
  std::string log_so_far() {
    count_log("");
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

  int stop() {
    ::kill(child_.pid(), SIGTERM);
    auto deadline = Clock::now() + 60s;
    int status = 0;
    while (!child_.try_wait(&status)) {
      count_log("");
      if (Clock::now() > deadline) return -1000;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  process::Child child_;
  std::string out_;
  std::string err_pending_;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
};

// A desktop client on the engine's socket, subscribed to every event.
class Subscriber {
 public:
  explicit Subscriber(const std::string& data_dir) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (data_dir + "/engine.sock").c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
    auto clients = json::parse(read_text(data_dir + "/clients.json"));
    std::string token;
    for (const auto& client : clients["clients"]) {
      if (client["name"] == "desktop") token = client["token"];
    }
    hello_ = call("engine.hello", {{"token", token}});
    call("events.subscribe", json::object());
  }
  ~Subscriber() { ::close(fd_); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const json& hello() const { return hello_; }

  json call(const std::string& method, const json& params) {
    int id = ++last_id_;
    std::string line = json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump() + "\n";
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      auto message = read_message(1s);
      if (!message) continue;
      if (message->contains("id") && (*message)["id"] == id) return message->value("result", (*message)["error"]);
      if (message->value("method", "") == "event") queued_.push_back(*message);
    }
    ADD_FAILURE() << "no reply to " << method;
    return json();
  }

  // The next "libraryChanged" payload within `limit`, with the time it came.
  std::optional<std::pair<json, Clock::time_point>> next_change(std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (true) {
      while (!queued_.empty()) {
        json message = std::move(queued_.front());
        queued_.erase(queued_.begin());
        if (message["params"]["topic"] == "libraryChanged") return std::pair{message["params"]["payload"], Clock::now()};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      if (auto message = read_message(std::min(left, 500ms)); message && message->value("method", "") == "event") {
        queued_.push_back(*message);
      }
    }
  }

 private:
  std::optional<json> read_message(std::chrono::milliseconds limit) {
    auto line = read_line(fd_, pending_, limit);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  int fd_ = -1;
  int last_id_ = 0;
  std::string pending_;
  std::vector<json> queued_;
  json hello_;
};

void run_tool(std::vector<std::string> args) {
  process::Command command(args.front());
  command.args.assign(args.begin() + 1, args.end());
  auto result = process::run(command, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.success()) << args.front() << ": " << result.err;
}

void make_video(const std::string& out) {
  run_tool({"/usr/bin/ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=1",
            "-c:v", "mpeg4", out});
}

struct AssetRow {
  std::string id;
  std::string status;
};

std::optional<AssetRow> asset_at(const std::string& data_dir, const std::string& path) {
  auto conn = db::open(data_dir + "/library.db");
  auto select = conn.prepare("SELECT id, status FROM assets WHERE path = ?1");
  select.bind(1, path);
  if (!select.step()) return std::nullopt;
  return AssetRow{select.column_text(0), select.column_text(1)};
}

std::int64_t count_rows(const std::string& data_dir, const std::string& sql) {
  auto conn = db::open(data_dir + "/library.db");
  auto select = conn.prepare(sql);
  select.step();
  return select.column_int64(0);
}

json watch_detail(const json& payload) { return payload.value("watch", json()); }

// The start-up catch-up runs once, a few seconds after start; tests of other
// changes let it pass first so that its event is not taken for theirs.
void let_catch_up_pass(Subscriber& client) {
  auto change = client.next_change();
  ASSERT_TRUE(change);
  ASSERT_EQ(watch_detail(change->first), json({{"catchUp", true}}));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// An engine watching the folder `w`, its start-up catch-up passed. Its
// catch-up comes 1.5 s after start (a client is subscribed well before) and a
// removal is declared after 2 s, where the engine's own are 4 s and 5 s.
class WatchedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.ready();
    subscriber.emplace(data.path());
    client().call("watch.add", {{"path", w.path()}});
    ASSERT_TRUE(engine.wait_for_log("watch: watching " + w.path()));
    let_catch_up_pass(client());
  }
  Subscriber& client() { return *subscriber; }

  TempDir data;
  TempDir w;
  WatchingEngine engine{data.path(), {{"ORVIX_WATCH_CATCH_UP_MS", "1500"}, {"ORVIX_WATCH_REMOVAL_MS", "2000"}}};
  std::optional<Subscriber> subscriber;
};

TEST(WatcherEngine, HelloListsWatchOnlyWhenTheWatcherRunsAndWatchAddIsFollowed) {
  TempDir data;
  {
    WatchingEngine engine(data.path(), {{"ORVIX_ENGINE_WATCH", "off"}});
    engine.ready();
    Subscriber client(data.path());
    EXPECT_EQ(client.hello()["capabilities"], json({"rpc", "events"}));
    EXPECT_EQ(engine.stop(), 0);
  }
  TempDir w;
  WatchingEngine engine(data.path());
  engine.ready();
  Subscriber client(data.path());
  EXPECT_EQ(client.hello()["capabilities"], json({"rpc", "events", "watch"}));
  client.call("watch.add", {{"path", w.path()}});
  auto watching = engine.wait_for_log("watch: watching " + w.path(), 10s);
  EXPECT_TRUE(watching) << engine.log_so_far();
  EXPECT_EQ(engine.stop(), 0);
}

TEST_F(WatchedFolder, CopyChunkedWriteMoveRemoveAndRewrite) {
  TempDir staging;
  make_video(staging.file("va.mp4"));
  fs::create_directories(w.file("a"));
  auto& client = this->client();

  // A copied video: imported once, after two quiet checks.
  auto copied = Clock::now();
  run_tool({"cp", staging.file("va.mp4"), w.file("a/va.mp4")});
  auto change = client.next_change();
  ASSERT_TRUE(change) << engine.log_so_far();
  EXPECT_EQ(watch_detail(change->first), json({{"imported", 1}}));
  double after = seconds_between(copied, change->second);
  EXPECT_GE(after, 1.6);
  EXPECT_LT(after, 10.0);
  auto asset = asset_at(data.path(), w.file("a/va.mp4"));
  ASSERT_TRUE(asset);
  std::int64_t tasks = count_rows(data.path(), "SELECT COUNT(*) FROM tasks");
  EXPECT_EQ(tasks, 1);

  // A file written in chunks with pauses shorter than a quiet period.
  Clock::time_point last_chunk;
  {
    std::ofstream slow(w.file("a/slow.mp4"), std::ios::binary);
    for (int chunk = 0; chunk < 4; ++chunk) {
      slow << std::string(64 * 1024, static_cast<char>('a' + chunk)) << std::flush;
      last_chunk = Clock::now();
      if (chunk < 3) std::this_thread::sleep_for(300ms);  // the writer's own pace, not a wait
    }
  }
  change = client.next_change();
  ASSERT_TRUE(change);
  EXPECT_EQ(watch_detail(change->first), json({{"imported", 1}}));
  EXPECT_GE(seconds_between(last_chunk, change->second), 1.6);
  EXPECT_TRUE(asset_at(data.path(), w.file("a/slow.mp4")));
  EXPECT_EQ(count_rows(data.path(), "SELECT COUNT(*) FROM tasks"), tasks + 1);
  tasks += 1;

  // A rename keeps the asset and queues nothing.
  auto moved = Clock::now();
  run_tool({"mv", w.file("a/va.mp4"), w.file("a/vb.mp4")});
  change = client.next_change();
  ASSERT_TRUE(change);
  EXPECT_EQ(watch_detail(change->first), json({{"move", w.file("a/vb.mp4")}}));
  EXPECT_LT(seconds_between(moved, change->second), 5.0);
  auto renamed = asset_at(data.path(), w.file("a/vb.mp4"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, asset->id);
  EXPECT_FALSE(asset_at(data.path(), w.file("a/va.mp4")));
  EXPECT_EQ(count_rows(data.path(), "SELECT COUNT(*) FROM tasks"), tasks);

  // Removed for good: missing after the removal window.
  auto removed = Clock::now();
  run_tool({"rm", w.file("a/vb.mp4")});
  change = client.next_change();
  ASSERT_TRUE(change);
  EXPECT_EQ(watch_detail(change->first), json({{"missing", w.file("a/vb.mp4")}}));
  EXPECT_GE(seconds_between(removed, change->second), 2.0);
  EXPECT_EQ(asset_at(data.path(), w.file("a/vb.mp4"))->status, "missing");

  // Deleted and written again at the same path: a change, nothing missing.
  // The removal of the still picture after it shows its check has passed.
  write_text(w.file("a/still.jpg"), "still");
  change = client.next_change();
  ASSERT_TRUE(change);
  EXPECT_EQ(watch_detail(change->first), json({{"imported", 1}}));
  std::string slow_id = asset_at(data.path(), w.file("a/slow.mp4"))->id;
  run_tool({"rm", w.file("a/slow.mp4")});
  write_text(w.file("a/slow.mp4"), "rewritten");
  run_tool({"rm", w.file("a/still.jpg")});
  // The rewritten file's import and the picture's missing mark, in either
  // order: the import's quiet checks can end after the removal window.
  std::vector<json> details;
  for (int i = 0; i < 2; ++i) {
    change = client.next_change();
    ASSERT_TRUE(change);
    details.push_back(watch_detail(change->first));
  }
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<json>{json({{"imported", 1}}), json({{"missing", w.file("a/still.jpg")}})}));
  auto rewritten = asset_at(data.path(), w.file("a/slow.mp4"));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->id, slow_id);
  EXPECT_EQ(rewritten->status, "pending");
  EXPECT_EQ(engine.stop(), 0);
}

TEST_F(WatchedFolder, HiddenDeepAndMetadataChangesCauseNoCall) {
  auto& client = this->client();
  write_text(w.file("keep.mp4"), "keep");
  auto change = client.next_change();
  ASSERT_TRUE(change);
  EXPECT_EQ(watch_detail(change->first), json({{"imported", 1}}));

  fs::create_directories(w.file(".git"));
  write_text(w.file(".git/config"), "[core]");
  fs::create_directories(w.file("__MACOSX"));
  write_text(w.file("__MACOSX/x.jpg"), "x");
  fs::create_directories(w.file("a/b/c/d/e"));
  write_text(w.file("a/b/c/d/e/f.mp4"), "too deep");
  run_tool({"chmod", "600", w.file("keep.mp4")});
  write_text(w.file("a/b/c/d/f.mp4"), "deep enough");

  // The first change after all of them is the one file within the limits.
  change = client.next_change();
  ASSERT_TRUE(change);
  EXPECT_EQ(watch_detail(change->first), json({{"imported", 1}}));
  EXPECT_TRUE(asset_at(data.path(), w.file("a/b/c/d/f.mp4")));
  EXPECT_EQ(count_rows(data.path(), "SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(engine.count_log("watch: importing 1 file(s)"), 2u);
  EXPECT_EQ(engine.count_log("watch: importing"), 2u);
  EXPECT_EQ(engine.stop(), 0);
}

TEST(WatcherEngine, CatchUpAfterStartAndNestedRoots) {
  TempDir data;
  TempDir w;
  fs::create_directories(w.file("in"));
  {
    WatchingEngine engine(data.path());
    engine.ready();
    Subscriber client(data.path());
    client.call("watch.add", {{"path", w.path()}});
    client.call("watch.add", {{"path", w.file("in")}});
    ASSERT_TRUE(engine.wait_for_log("watch: watching " + w.file("in")));
    EXPECT_EQ(engine.stop(), 0);
  }
  // Added while no engine ran.
  write_text(w.file("x.mp4"), "x");
  fs::create_directories(w.file("sub"));
  write_text(w.file("sub/y.jpg"), "y");

  WatchingEngine engine(data.path());
  auto ready = engine.ready();
  Subscriber client(data.path());
  auto change = client.next_change();
  ASSERT_TRUE(change) << engine.log_so_far();
  EXPECT_EQ(watch_detail(change->first), json({{"catchUp", true}}));
  double after = seconds_between(ready, change->second);
  EXPECT_GE(after, 3.0);
  EXPECT_LT(after, 15.0);
  EXPECT_TRUE(asset_at(data.path(), w.file("x.mp4")));
  EXPECT_TRUE(asset_at(data.path(), w.file("sub/y.jpg")));

  // Six components below the outer root, five below the inner one.
  fs::create_directories(w.file("in/a/b/c/d"));
  write_text(w.file("in/a/b/c/d/f.mp4"), "f");
  change = client.next_change();
  ASSERT_TRUE(change);
  EXPECT_EQ(watch_detail(change->first), json({{"imported", 1}}));
  EXPECT_TRUE(asset_at(data.path(), w.file("in/a/b/c/d/f.mp4")));
  EXPECT_EQ(engine.stop(), 0);
}

TEST_F(WatchedFolder, BurstOfPicturesIsImportedInAFewBatches) {
  TempDir staging;
  constexpr int kPictures = 2000;
  std::vector<std::string> copy = {"cp", "-t", w.path()};
  for (int i = 0; i < kPictures; ++i) {
    std::string name = staging.file("p" + std::to_string(i) + ".jpg");
    write_text(name, "picture " + std::to_string(i));
    copy.push_back(name);
  }
  auto& client = this->client();
  run_tool(copy);

  int imported = 0;
  int calls = 0;
  while (imported < kPictures) {
    auto change = client.next_change(120s);
    ASSERT_TRUE(change) << imported << " imported; log: " << engine.log_so_far();
    ASSERT_TRUE(watch_detail(change->first).contains("imported")) << change->first;
    imported += watch_detail(change->first)["imported"].get<int>();
    ++calls;
  }
  EXPECT_EQ(imported, kPictures);
  EXPECT_LE(calls, 50);
  EXPECT_EQ(count_rows(data.path(), "SELECT COUNT(*) FROM assets"), kPictures);
  const int status = engine.stop();
  EXPECT_EQ(status, 0) << engine.log_so_far();
}

}  // namespace watcher_engine_test
