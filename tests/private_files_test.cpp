// The data directory holds a person's transcripts, titles and client tokens:
// the real engine creates it and everything in it closed to other users,
// whatever the umask it was started with, and closes a clients.json that
// others could read.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "serve_engine.hpp"
#include "support.hpp"

using json = nlohmann::json;

namespace private_files_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

// The engine inherits the test's umask: a permissive one shows that the
// engine closes its files itself.
class PermissiveUmask {
 public:
  PermissiveUmask() : old_(::umask(022)) {}
  ~PermissiveUmask() { ::umask(old_); }
  PermissiveUmask(const PermissiveUmask&) = delete;
  PermissiveUmask& operator=(const PermissiveUmask&) = delete;

 private:
  mode_t old_;
};

std::string fmt_mode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every entry from `root` down (root included) that another user could
// reach: folders not 0700, anything else not 0600; with its mode.
std::vector<std::string> open_to_others(const std::string& root) {
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
    unsigned want = S_ISDIR(info.st_mode) ? 0700 : 0600;
    if ((info.st_mode & 07777) != want) open.push_back(path.string() + " " + fmt_mode(info.st_mode & 07777));
  };
  check(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) check(entry.path());
  return open;
}

std::string desktop_token(const std::string& data_dir) {
  json clients = json::parse(read_text(data_dir + "/clients.json"));
  for (const auto& client : clients["clients"]) {
    if (client["name"] == "desktop") return client["token"];
  }
  return {};
}

// Sends the lines on one connection to the engine's socket and gives the
// reply lines, one per request.
std::vector<std::string> socket_exchange(const std::string& socket_path, const std::vector<std::string>& lines) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  std::vector<std::string> replies;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string pending;
    for (const auto& line : lines) {
      std::string text = line + "\n";
      if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) break;
      auto reply = read_line(fd, pending, 30s);
      if (!reply) break;
      replies.push_back(*reply);
    }
  }
  ::close(fd);
  return replies;
}

std::vector<std::string> hello_and_ping(const std::string& data_dir) {
  return socket_exchange(data_dir + "/engine.sock",
                         {R"({"jsonrpc":"2.0","id":1,"method":"engine.hello","params":{"token":")" +
                              desktop_token(data_dir) + "\"}}",
                          R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
}

TEST(PrivateFiles, AFreshDataDirectoryAndEverythingInItAreClosedToOthers) {
  PermissiveUmask umask;
  TempDir dir;
  // Missing parents are made too: the whole path the engine creates.
  const std::string data_dir = dir.file("home/.orvix");

  auto stdio = run_engine({}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", {{"ORVIX_DATA_DIR", data_dir}});
  ASSERT_TRUE(stdio.success()) << stdio.status_text() << stdio.err;
  EXPECT_EQ(mode_of(dir.file("home")), 0700u);
  EXPECT_TRUE(std::filesystem::exists(data_dir + "/library.db"));
  EXPECT_EQ(open_to_others(data_dir), std::vector<std::string>{});

  ServeProcess engine(data_dir, {"--idle-exit", "0"});
  ASSERT_TRUE(engine.ready()) << engine.stderr_text(200ms);
  auto replies = hello_and_ping(data_dir);
  ASSERT_EQ(replies.size(), 2u) << engine.stderr_text(200ms);
  EXPECT_TRUE(json::parse(replies[1]).contains("result")) << replies[1];
  // While it runs: the lock, engine.json, the socket and clients.json are there.
  for (const char* name : {"engine.lock", "engine.json", "engine.sock", "clients.json"}) {
    EXPECT_TRUE(std::filesystem::exists(data_dir + "/" + name)) << name;
  }
  EXPECT_EQ(open_to_others(data_dir), std::vector<std::string>{});
  EXPECT_EQ(engine.stop(), 0) << engine.stderr_text();
  EXPECT_EQ(open_to_others(data_dir), std::vector<std::string>{});
}

TEST(PrivateFiles, AClientsFileOthersCanReachIsClosedWithAWarning) {
  PermissiveUmask umask;
  struct Case {
    unsigned mode;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {0644, "clients.json was open to other users (mode 644); its mode is now 600"},
      {0660, "clients.json was open to other users (mode 660); its mode is now 600"},
      {0600, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string clients = R"({"clients": [{"name": "desktop", "scope": "full", "token": "t-desktop"}]})";
    write_text(dir.file("clients.json"), clients);
    ASSERT_EQ(::chmod(dir.file("clients.json").c_str(), c.mode), 0);

    ServeProcess engine(dir.path(), {"--idle-exit", "0"});
    ASSERT_TRUE(engine.ready()) << engine.stderr_text(200ms);
    unsigned want = c.warning.empty() ? c.mode : 0600;
    EXPECT_EQ(fmt_mode(mode_of(dir.file("clients.json"))), fmt_mode(want)) << fmt_mode(c.mode);
    // The file is only closed, not rewritten: its token still admits.
    EXPECT_EQ(read_text(dir.file("clients.json")), clients);
    auto replies = hello_and_ping(dir.path());
    ASSERT_EQ(replies.size(), 2u) << engine.stderr_text(200ms);
    EXPECT_TRUE(json::parse(replies[0]).contains("result")) << replies[0];
    EXPECT_EQ(engine.stop(), 0) << engine.stderr_text();
    const std::string& log = engine.stderr_text();
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("clients.json was open"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
  }
}

// The engine changes the mode only of a clients.json that is its own: a link
// there is refused and its target left as it was; a file with another name
// (a hard link) keeps its mode, and the other name with it.
TEST(PrivateFiles, AClientsFileThatIsALinkIsRefusedAndNoOtherFileChangesMode) {
  PermissiveUmask umask;
  const std::string clients = R"({"clients": [{"name": "desktop", "scope": "full", "token": "t-desktop"}]})";
  struct Case {
    const char* name;
    bool symlink;
    std::string log;  // what the log says
    bool starts;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", true, "is a symbolic link: the engine keeps its clients' tokens only in a file of its own",
       false},
      {"a hard link", false, "clients.json is open to other users (mode 644) and has other names; its mode is left",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    const std::string target = elsewhere.file("someone-elses.json");
    write_text(target, clients);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    std::filesystem::create_directories(dir.file("data"));
    const std::string data_dir = dir.file("data");
    if (c.symlink) {
      std::filesystem::create_symlink(target, data_dir + "/clients.json");
    } else {
      std::filesystem::create_hard_link(target, data_dir + "/clients.json");
    }
    ServeProcess engine(data_dir, {"--idle-exit", "0"});
    const bool ready = engine.ready().has_value();
    EXPECT_EQ(ready, c.starts) << engine.stderr_text(200ms);
    if (ready) {
      EXPECT_EQ(engine.stop(), 0) << engine.stderr_text();
    } else {
      EXPECT_NE(engine.wait_exit(20s), 0);
    }
    EXPECT_NE(engine.stderr_text().find(c.log), std::string::npos) << engine.stderr_text();
    EXPECT_EQ(fmt_mode(mode_of(target)), fmt_mode(0644));
    EXPECT_EQ(read_text(target), clients);
    EXPECT_EQ(std::filesystem::is_symlink(data_dir + "/clients.json"), c.symlink);
  }
}

}  // namespace private_files_test
