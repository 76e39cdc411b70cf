// Where the engine's exports write, under attack by a second process: names
// swapped in one step (RENAME_EXCHANGE) in a loop while exports run, files
// swapped at the commit, the notes of unfinished writes edited or linked, and
// destination names as long as a file system allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "util/new_file.hpp"
#include "util/system_env.hpp"

namespace orvix {
namespace write_places_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::read_text;
using testing::write_text;
using namespace std::chrono_literals;

const testing::EnvList kEnv = {{"ORVIX_EMBED", "off"}, {"ORVIX_PIPELINE_WORKER", "off"}};

// Takes one step over and over on a thread of its own until it is dropped,
// counting what the steps did.
class Repeated {
 public:
  explicit Repeated(std::function<std::uint64_t()> step)
      : step_(std::move(step)), thread_([this](const std::stop_token& stop) {
          while (!stop.stop_requested()) done_.fetch_add(step_());
        }) {}
  ~Repeated() {
    thread_.request_stop();
    thread_.join();
  }
  std::uint64_t done() const { return done_.load(); }

 private:
  std::function<std::uint64_t()> step_;
  std::atomic<std::uint64_t> done_{0};
  std::jthread thread_;
};

// Swaps two names in one step, over and over, until it is dropped.
class NameSwapper {
 public:
  NameSwapper(std::string a, std::string b)
      : a_(std::move(a)), b_(std::move(b)), repeated_([this] {
          return ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0 ? 1u : 0u;
        }) {}
  std::uint64_t swaps() const { return repeated_.done(); }

 private:
  std::string a_, b_;
  Repeated repeated_;
};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string bytes;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, read_text(path)};
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The temporary entries of the engine's shape in a folder.
std::vector<std::string> temp_names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : names_in(folder)) {
    if (util::is_temp_name(name)) out.push_back(name);
  }
  return out;
}

// A library with one video asset and a second original beside it, and what
// no export may ever change: the library file and every original.
class WritePlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    video = lib.media + "/trip.mp4";
    testing::make_tone_video(video, 1);
    lib.conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
        "VALUES ('v1', ?1, 'trip.mp4', 'mp4', 10, 'video', 'transcribed', 1000, datetime('now'), datetime('now'))",
        video);
    other = lib.add_asset("a2", "notes.m4a", true, "transcribed", 1000);
    lib.conn.execute("INSERT INTO app_settings (key, value) VALUES ('marker', 'kept')");
    library_db = lib.data + "/library.db";
    kept_video = identity_of(video);
    kept_other = identity_of(other);
    struct stat st {};
    ASSERT_EQ(::stat(library_db.c_str(), &st), 0);
    library_inode = st.st_ino;
  }

  void expect_unchanged() {
    EXPECT_EQ(identity_of(video), kept_video) << "an original changed";
    EXPECT_EQ(identity_of(other), kept_other) << "an original changed";
    struct stat st {};
    ASSERT_EQ(::lstat(library_db.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_ino, library_inode) << "library.db was replaced";
    EXPECT_EQ(read_text(library_db).substr(0, 16), std::string("SQLite format 3") + '\0');
    auto conn = db::open(library_db);
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(conn.query_text("SELECT value FROM app_settings WHERE key = 'marker'"), "kept");
    EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM assets"), 2);
    for (const auto& folder : {lib.data, lib.media}) {
      for (const auto& name : names_in(folder)) EXPECT_FALSE(util::is_temp_name(name)) << name << " left in " << folder;
    }
  }

  testing::Library lib;
  testing::TempDir out;
  std::string video, other, library_db;
  Identity kept_video, kept_other;
  ino_t library_inode = 0;
};

// A folder name flipped between a real folder and a link to the data
// directory (or to the originals' folder) while exports to it run: whatever
// each call answers, nothing outside the real folder changes.
TEST_F(WritePlaces, AFolderFlippedForALinkWhileExportsRunReachesNothingElse) {
  struct Pair {
    const char* name;
    std::string target;  // what the link leads to
    std::string leaf;    // the name written there: the target's own file
  };
  const std::vector<Pair> pairs = {
      {"the data directory", lib.data, "library.db"},
      {"the originals' folder", lib.media, "trip.mp4"},
  };
  constexpr int kRounds = 300;
  testing::StdioEngine engine(lib.data, kEnv);
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const std::string real = out.file(std::string("real-") + pair.leaf), linked = out.file(std::string("link-") + pair.leaf);
    fs::create_directories(real);
    fs::create_directory_symlink(pair.target, linked);
    std::uint64_t swaps = 0;
    {
      const NameSwapper swapper(real, linked);
      for (int i = 0; i < kRounds; ++i) {
        // Both spellings, so the check meets the link at either moment.
        const std::string folder = i % 2 == 0 ? real : linked;
        const json pack = engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", folder + "/" + pair.leaf}});
        ASSERT_TRUE(pack.contains("path") || pack.contains("error")) << pack;
        if (i % 50 == 0) {
          const json package = engine.call("library.exportPackage",
                                           {{"assetIds", {"a2"}}, {"destDir", folder}, {"inventory", i % 100 == 0}});
          if (package.contains("jobId")) testing::job_end(engine, "library.exportPackageStatus", package["jobId"]);
        }
      }
      swaps = swapper.swaps();
    }
    EXPECT_GT(swaps, 0u) << "the names were never swapped";
    expect_unchanged();
  }
  // A clip is written by ffmpeg through the engine's descriptor of its folder.
  {
    const std::string real = out.file("real-clips"), linked = out.file("link-clips");
    fs::create_directories(real);
    fs::create_directory_symlink(lib.media, linked);
    const NameSwapper swapper(real, linked);
    for (int i = 0; i < 6; ++i) {
      const json reply = engine.call("asset.exportClips", {{"assetId", "v1"},
                                                           {"outPath", (i % 2 == 0 ? real : linked) + "/notes.m4a"},
                                                           {"ranges", {{{"startMs", 0}, {"endMs", 300}}}}});
      if (reply.contains("jobId")) testing::job_end(engine, "asset.exportStatus", reply["jobId"]);
    }
  }
  EXPECT_EQ(engine.finish(60s), 0);
  expect_unchanged();
}

// At the commit (the engine's write gate) the temporary file is swapped for a
// link to an original, or the checked folder for a link to the data
// directory: the swapped file is never put in place, and the folder that was
// checked is the one written.
TEST_F(WritePlaces, WhatIsSwappedInAtTheCommitIsNeverPutInPlace) {
  const std::string gate = out.file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto env = kEnv;
  env.emplace_back("ORVIX_WRITE_GATE", gate);
  testing::StdioEngine engine(lib.data, env);
  const std::string replaced = ": the new file was replaced before it was put in place";

  // The pack's temporary file becomes a link to the original.
  {
    const std::string dest = out.file("swapped.orvixpack");
    json reply;
    std::thread call([&] { reply = engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", dest}}); });
    EXPECT_TRUE(testing::through_write_gate(gate, [&] {
      const auto temps = temp_names_in(out.path());
      ASSERT_EQ(temps.size(), 1u);
      const std::string bait = out.file("bait");
      fs::create_symlink(video, bait);
      ASSERT_EQ(::renameat2(AT_FDCWD, bait.c_str(), AT_FDCWD, out.file(temps[0]).c_str(), RENAME_EXCHANGE), 0);
    }));
    call.join();
    EXPECT_EQ(reply, (json{{"error", "create " + dest + replaced}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
  }
  // The same over an older pack: what was there is put back as it was.
  {
    const std::string dest = out.file("older.orvixpack");
    write_text(dest, "an older pack");
    const Identity older = identity_of(dest);
    json reply;
    std::thread call([&] { reply = engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", dest}}); });
    EXPECT_TRUE(testing::through_write_gate(gate, [&] {
      std::vector<std::string> temps;
      for (const auto& name : temp_names_in(out.path())) {
        if (fs::is_regular_file(fs::symlink_status(out.file(name)))) temps.push_back(name);
      }
      ASSERT_EQ(temps.size(), 1u);
      const std::string bait = out.file("bait-older");
      fs::create_symlink(video, bait);
      ASSERT_EQ(::renameat2(AT_FDCWD, bait.c_str(), AT_FDCWD, out.file(temps[0]).c_str(), RENAME_EXCHANGE), 0);
    }));
    call.join();
    EXPECT_EQ(reply, (json{{"error", "create " + dest + replaced}}));
    EXPECT_EQ(identity_of(dest), older);
  }
  // Each file of a package: the first one's temporary file is swapped, and
  // the run ends there.
  {
    const std::string dest = out.file("packages");
    fs::create_directories(dest);
    // The media copy alone, so it is the first file at the gate.
    const json reply = engine.call("library.exportPackage",
                                   {{"assetIds", {"a2"}}, {"destDir", dest}, {"transcripts", false}, {"inventory", false}});
    ASSERT_TRUE(reply.contains("jobId")) << reply;
    const std::string package = reply["out"].get<std::string>();
    // Each file waits at the gate in turn; the first one's temporary file is
    // swapped while it waits.
    bool first = true;
    json status;
    EXPECT_TRUE(testing::eventually(
        [&] {
          status = engine.call("library.exportPackageStatus", {{"jobId", reply["jobId"]}});
          if (status["state"] != "running") return true;
          const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return false;
          for (const auto& entry : fs::recursive_directory_iterator(package)) {
            if (!first || !util::is_temp_name(entry.path().filename().string())) continue;
            first = false;
            const std::string bait = entry.path().parent_path().string() + "/bait";
            fs::create_symlink(other, bait);
            EXPECT_EQ(::renameat2(AT_FDCWD, bait.c_str(), AT_FDCWD, entry.path().c_str(), RENAME_EXCHANGE), 0);
            break;
          }
          ::close(fd);
          return false;
        },
        120s));
    EXPECT_FALSE(first) << "no file of the package was seen at its commit";
    // The swapped media copy is skipped; no link was put in place anywhere.
    EXPECT_EQ(status["skipped"], json::array({"notes.m4a"})) << status;
    for (const auto& entry : fs::recursive_directory_iterator(package)) {
      if (entry.is_symlink()) {
        EXPECT_TRUE(util::is_temp_name(entry.path().filename().string())) << entry.path();
      }
    }
    EXPECT_EQ(identity_of(other), kept_other);
  }
  // The checked folder is swapped for a link to the data directory: the pack
  // still goes into the folder that was checked.
  {
    const std::string real = out.file("checked"), linked = out.file("to-data");
    fs::create_directories(real);
    fs::create_directory_symlink(lib.data, linked);
    json reply;
    std::thread call([&] { reply = engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", real + "/library.db"}}); });
    EXPECT_TRUE(testing::through_write_gate(gate, [&] {
      ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, linked.c_str(), RENAME_EXCHANGE), 0);
    }));
    call.join();
    EXPECT_EQ(reply, (json{{"path", real + "/library.db"}, {"assets", 1}}));
    // The real folder now goes by the other name.
    EXPECT_EQ(read_text(linked + "/library.db").substr(0, 2), "PK");
  }
  // The clip's file, written by ffmpeg, is swapped for a link.
  {
    const std::string dest = out.file("clip.m4a");
    const json reply = engine.call("asset.exportClips", {{"assetId", "v1"}, {"outPath", dest},
                                                         {"ranges", {{{"startMs", 0}, {"endMs", 300}}}}});
    ASSERT_TRUE(reply.contains("jobId")) << reply;
    EXPECT_TRUE(testing::through_write_gate(gate, [&] {
      std::vector<std::string> temps;
      for (const auto& name : temp_names_in(out.path())) {
        if (fs::is_regular_file(fs::symlink_status(out.file(name)))) temps.push_back(name);
      }
      ASSERT_EQ(temps.size(), 1u);
      const std::string bait = out.file("bait-clip");
      fs::create_symlink(video, bait);
      ASSERT_EQ(::renameat2(AT_FDCWD, bait.c_str(), AT_FDCWD, out.file(temps[0]).c_str(), RENAME_EXCHANGE), 0);
    }));
    const json status = testing::job_end(engine, "asset.exportStatus", reply["jobId"]);
    EXPECT_EQ(status["state"], "error") << status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
  }
  EXPECT_EQ(engine.finish(60s), 0);
  expect_unchanged();
}

// Makes every temporary file of the engine's shape under `root` a link to
// `target`: the file's name is removed and a link made at it, so a file
// system that hands a freed inode number out again gives it to the link.
// Returns how many were made links.
std::uint64_t link_temps(const std::string& root, const std::string& target) {
  std::uint64_t linked = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path at = it->path();
    struct stat st {};
    if (!util::is_temp_name(at.filename().string()) || ::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(at.c_str()) == 0 && ::symlink(target.c_str(), at.c_str()) == 0) ++linked;
  }
  return linked;
}


bool failed(const json& outcome) {
  return outcome.value("state", "") == "error" || (!outcome.contains("state") && outcome.contains("error"));
}

// Every destination under `root`: none is a link (the racer's links stay
// only under temporary names, where the engine refused them).
void expect_no_link_in_place(const std::string& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) {
      EXPECT_TRUE(util::is_temp_name(entry.path().filename().string())) << entry.path();
    }
  }
}

// Each kind of export runs while its temporary files are made links to an
// original, at any moment (a racing thread) and at the commit itself (the
// engine's write gate): no destination is ever a link, and no original
// changes, whatever each export answers.
TEST_F(WritePlaces, ATemporaryFileMadeALinkIsNeverPutInPlace) {
  struct Kind {
    const char* name;
    int rounds;
    // Starts one export into `folder`; its outcome, once it has ended, as a
    // reply or a job's last status.
    std::function<json(testing::StdioEngine&, const std::string& folder, int round)> run;
  };
  const auto job = [](testing::StdioEngine& engine, const json& reply, const char* status_method) {
    return reply.contains("jobId") ? testing::job_end(engine, status_method, reply["jobId"]) : reply;
  };
  const std::vector<Kind> kinds = {
      {"pack", 200,
       [](testing::StdioEngine& engine, const std::string& folder, int round) {
         return engine.call("library.exportPack",
                            {{"assetIds", {"a2"}}, {"path", folder + "/p" + std::to_string(round) + ".orvixpack"}});
       }},
      {"package", 12,
       [&](testing::StdioEngine& engine, const std::string& folder, int) {
         return job(engine, engine.call("library.exportPackage", {{"assetIds", {"a2", "v1"}}, {"destDir", folder}}),
                    "library.exportPackageStatus");
       }},
      {"clip", 6,
       [&](testing::StdioEngine& engine, const std::string& folder, int round) {
         return job(engine,
                    engine.call("asset.exportClips", {{"assetId", "v1"},
                                                      {"outPath", folder + "/c" + std::to_string(round) + ".mp4"},
                                                      {"ranges", {{{"startMs", 0}, {"endMs", 300}}}}}),
                    "asset.exportStatus");
       }},
  };
  // At any moment, by a racing thread.
  {
    testing::StdioEngine engine(lib.data, kEnv);
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name);
      const std::string folder = out.file(std::string("raced-") + kind.name);
      fs::create_directories(folder);
      std::uint64_t links = 0;
      {
        const Repeated linker([&] { return link_temps(folder, other); });
        for (int i = 0; i < kind.rounds; ++i) {
          const json outcome = kind.run(engine, folder, i);
          ASSERT_TRUE(outcome.contains("path") || outcome.contains("state") || outcome.contains("error")) << outcome;
        }
        links = linker.done();
      }
      EXPECT_GT(links, 0u) << "no temporary file was ever made a link";
      expect_no_link_in_place(folder);
    }
    EXPECT_EQ(engine.finish(60s), 0);
  }
  // At the commit: every temporary file there is made a link while the
  // engine waits at its gate, so each export is refused.
  const std::string gate = out.file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto env = kEnv;
  env.emplace_back("ORVIX_WRITE_GATE", gate);
  testing::StdioEngine engine(lib.data, env);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string folder = out.file(std::string("gated-") + kind.name);
    fs::create_directories(folder);
    for (int i = 0; i < std::min(kind.rounds, 4); ++i) {
      json outcome;
      std::atomic<bool> ended{false};
      std::thread call([&] {
        outcome = kind.run(engine, folder, i);
        ended = true;
      });
      // Each of the export's files waits at the gate in turn, its temporary
      // file made a link meanwhile, until the export has ended.
      std::uint64_t links = 0;
      EXPECT_TRUE(testing::eventually(
          [&] {
            if (ended) return true;
            const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return false;
            links += link_temps(folder, other);
            ::close(fd);
            return false;
          },
          120s));
      call.join();
      EXPECT_GT(links, 0u);
      EXPECT_TRUE(failed(outcome)) << outcome;
    }
    expect_no_link_in_place(folder);
  }
  EXPECT_EQ(engine.finish(60s), 0);
  expect_unchanged();
}

// A ".." is read as the system reads it: after a link, it is the parent of
// the link's target. A bind mount of a folder of the data directory is that
// folder, however it is reached (skipped where the test may not mount).
TEST_F(WritePlaces, DotDotAfterALinkAndBindMountsAreWhatTheSystemMakesOfThem) {
  fs::create_directories(lib.data + "/config");
  fs::create_directories(out.file("x"));
  fs::create_directories(out.file("a/b/c"));
  fs::create_directory_symlink(lib.data + "/config", out.file("x/lnk"));
  fs::create_directory_symlink(out.file("a/b/c"), out.file("x/la"));
  testing::StdioEngine engine(lib.data, kEnv);
  const auto pack = [&](const std::string& path) {
    return engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", path}});
  };
  // x/lnk/.. is the data directory.
  EXPECT_EQ(pack(out.file("x/lnk/../library.db")),
            (json{{"error", "path is inside the engine's data directory"}}));
  // x/la/../.. is a, not the folder above x.
  const std::string deep = out.file("x/la/../../v.orvixpack");
  EXPECT_EQ(pack(deep), (json{{"path", deep}, {"assets", 1}}));
  EXPECT_TRUE(fs::is_regular_file(out.file("a/v.orvixpack")));
  EXPECT_FALSE(fs::exists(out.file("v.orvixpack")));
  // Below a missing folder, ".." leads nowhere.
  EXPECT_EQ(pack(out.file("x/missing/../w.orvixpack")),
            (json{{"error", "create " + out.file("x/missing/../w.orvixpack") + ": No such file or directory"}}));
  EXPECT_FALSE(fs::exists(out.file("x/w.orvixpack")));

  const std::string mounted = out.file("mnt-config");
  fs::create_directories(mounted);
  if (::mount((lib.data + "/config").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    write_text(lib.data + "/config/model-bindings.json", "{}");
    EXPECT_EQ(pack(mounted + "/model-bindings.json"), (json{{"error", "path is inside the engine's data directory"}}));
    const json package = engine.call("library.exportPackage", {{"assetIds", {"a2"}}, {"destDir", mounted}});
    EXPECT_EQ(package, (json{{"error", "destDir is inside the engine's data directory"}}));
    EXPECT_EQ(read_text(lib.data + "/config/model-bindings.json"), "{}");
  } else {
    std::cerr << "no right to bind mount: that part is skipped\n";
  }
  EXPECT_EQ(engine.finish(60s), 0);
  expect_unchanged();
}

// What the engine makes in the user's folders takes the user's umask as it
// was when the engine started (022 here); its own files stay private.
TEST_F(WritePlaces, ExportsIntoTheUsersFoldersTakeTheUsersUmask) {
  const mode_t before = ::umask(022);
  std::optional<testing::StdioEngine> engine;
  engine.emplace(lib.data, kEnv);
  ::umask(before);
  const auto mode_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string pack = out.file("modes.orvixpack");
  EXPECT_EQ(engine->call("library.exportPack", {{"assetIds", {"a2"}}, {"path", pack}}), (json{{"path", pack}, {"assets", 1}}));
  EXPECT_EQ(mode_of(pack), 0644u);
  const json reply = engine->call("library.exportPackage", {{"assetIds", {"a2"}}, {"destDir", out.file("new/packages")}});
  ASSERT_TRUE(reply.contains("jobId")) << reply;
  EXPECT_EQ(testing::job_end(*engine, "library.exportPackageStatus", reply["jobId"])["state"], "done");
  EXPECT_EQ(mode_of(out.file("new")), 0755u);
  for (const auto& entry : fs::recursive_directory_iterator(reply["out"].get<std::string>())) {
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0755u : 0644u) << entry.path();
  }
  EXPECT_EQ(mode_of(reply["out"].get<std::string>()), 0755u);
  const std::string clip = out.file("modes.m4a");
  const json started = engine->call("asset.exportClips", {{"assetId", "v1"}, {"outPath", clip},
                                                          {"ranges", {{{"startMs", 0}, {"endMs", 300}}}}});
  ASSERT_TRUE(started.contains("jobId")) << started;
  EXPECT_EQ(testing::job_end(*engine, "asset.exportStatus", started["jobId"])["state"], "done");
  EXPECT_EQ(mode_of(clip), 0644u);
  EXPECT_EQ(engine->finish(60s), 0);
  EXPECT_EQ(mode_of(util::unfinished_writes_dir(lib.data)), 0700u);
}

// A user's files of the names an export once used beside its target stay.
TEST_F(WritePlaces, AUsersPartFilesSurviveAnExport) {
  const std::string dest = out.file("notes");
  for (const char* suffix : {".part", ".part.abc123", ".tmp-1"}) write_text(dest + suffix, "the user's download");
  testing::StdioEngine engine(lib.data, kEnv);
  EXPECT_EQ(engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", dest}}), (json{{"path", dest}, {"assets", 1}}));
  EXPECT_EQ(engine.finish(60s), 0);
  for (const char* suffix : {".part", ".part.abc123", ".tmp-1"}) {
    EXPECT_EQ(read_text(dest + suffix), "the user's download") << suffix;
  }
  EXPECT_EQ(names_in(out.path()), (std::set<std::string>{"notes", "notes.part", "notes.part.abc123", "notes.tmp-1"}));
}

// Every name a file system takes, 255 bytes, in ASCII and in Chinese (three
// bytes a character), for each kind of export.
TEST_F(WritePlaces, EveryNameUpTo255BytesExports) {
  std::string chinese;
  for (int i = 0; i < 79; ++i) chinese += "视";  // 237 bytes
  const std::string pack_ascii = std::string(245, 'p') + ".orvixpack", pack_chinese = chinese + "剪辑片段打包";
  const std::string clip_ascii = std::string(251, 'c') + ".m4a", clip_chinese = chinese + "剪辑片段.m4a";
  ASSERT_EQ(pack_ascii.size(), 255u);
  ASSERT_EQ(pack_chinese.size(), 255u);
  ASSERT_EQ(clip_ascii.size(), 255u);
  ASSERT_EQ(clip_chinese.size(), 253u);
  // A package of an original with a long Chinese name, titled so that its
  // folder and its workbook's name are as long as names go.
  std::string long_original;
  for (int i = 0; i < 74; ++i) long_original += "视";
  long_original += ".mp4";  // 226 bytes
  const std::string long_path = lib.media + "/" + long_original;
  fs::copy_file(video, long_path);
  lib.conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
      "VALUES ('v2', ?1, ?2, 'mp4', 10, 'video', 'transcribed', 1000, datetime('now'), datetime('now'))",
      long_path, long_original);
  lib.conn.execute("INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) VALUES ('s1', 'v2', 0, 900, 'speech', 'hi', datetime('now'))");
  const std::string title = chinese;  // " Footage Log.xlsx" brings the workbook to 254 bytes

  testing::StdioEngine engine(lib.data, kEnv);
  for (const auto& name : {pack_ascii, pack_chinese}) {
    const std::string dest = out.file(name);
    EXPECT_EQ(engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", dest}}), (json{{"path", dest}, {"assets", 1}}));
    EXPECT_EQ(read_text(dest).substr(0, 2), "PK") << name;
  }
  for (const auto& name : {clip_ascii, clip_chinese}) {
    const std::string dest = out.file(name);
    const json reply = engine.call("asset.exportClips", {{"assetId", "v1"}, {"outPath", dest},
                                                         {"ranges", {{{"startMs", 0}, {"endMs", 300}}}}});
    ASSERT_TRUE(reply.contains("jobId")) << reply;
    const json status = testing::job_end(engine, "asset.exportStatus", reply["jobId"]);
    EXPECT_EQ(status["state"], "done") << status;
    EXPECT_GT(fs::file_size(dest), 0u) << name;
  }
  const std::string packages = out.file("packages");
  const json reply = engine.call("library.exportPackage", {{"assetIds", {"v2"}}, {"destDir", packages}, {"title", title}});
  ASSERT_TRUE(reply.contains("jobId")) << reply;
  const json status = testing::job_end(engine, "library.exportPackageStatus", reply["jobId"]);
  EXPECT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["skipped"], json::array()) << status;
  const fs::path package = reply["out"].get<std::string>();
  EXPECT_EQ(package.filename().string(), title);
  EXPECT_EQ(read_text(package / "media" / long_original), read_text(long_path));
  EXPECT_TRUE(fs::exists(package / (title + " Footage Log.xlsx")));
  EXPECT_TRUE(fs::exists(package / "manifest.json"));
  EXPECT_EQ(engine.finish(60s), 0);
  for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
    EXPECT_FALSE(util::is_temp_name(entry.path().filename().string())) << entry.path();
  }
}

// A full file system: the export's error carries the system's reason, and
// nothing of the write stays. A small file system of its own needs the right
// to mount one; without it the test is skipped.
TEST_F(WritePlaces, AFullFileSystemIsNamedAsTheCause) {
  const std::string small = out.file("small");
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) GTEST_SKIP() << "no right to mount a file system";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  write_text(other, std::string(1u << 20, 'x'));  // more than the file system holds
  kept_other = identity_of(other);
  testing::StdioEngine engine(lib.data, kEnv);
  const json pack = engine.call("library.exportPack", {{"assetIds", {"a2"}}, {"path", small + "/full.orvixpack"}});
  EXPECT_EQ(pack.value("error", ""), "create " + small + "/full.orvixpack: Write error: No space left on device") << pack;
  {
    // What room is left is taken, so the clip finds none.
    const int fd = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const json clip = engine.call("asset.exportClips", {{"assetId", "v1"}, {"outPath", small + "/full.mp4"},
                                                      {"ranges", {{{"startMs", 0}, {"endMs", 1000}}}}});
  ASSERT_TRUE(clip.contains("jobId")) << clip;
  const json status = testing::job_end(engine, "asset.exportStatus", clip["jobId"]);
  EXPECT_EQ(status["state"], "error") << status;
  EXPECT_NE(status.value("error", json()).dump().find("No space left on device"), std::string::npos) << status;
  EXPECT_EQ(engine.finish(60s), 0);
  EXPECT_EQ(names_in(small), std::set<std::string>{"filler"});
  expect_unchanged();
}

// ---- the clean-up of a killed engine's unfinished writes ----

// Who writes the unfinished file: the engine through its descriptor, or a
// child of its (as ffmpeg does) through the engine's descriptor path.
enum class Writer { engine, child };

// A child process makes a new file under the data directory's notes, has it
// written, and dies without a word, as a killed engine does: the note and
// the temporary entry stay. Returns the entry.
std::string leave_unfinished(const std::string& data_dir, const std::string& folder, Writer writer) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    try {
      const util::Place place = util::place_of(folder + "/out.bin");
      util::NewFile file(place, util::NewFile::Replace::nothing, data_dir);
      if (writer == Writer::engine) {
        util::write_all(file.fd(), "half a file");
      } else {
        // Opened again by the descriptor's path, with truncation, as ffmpeg opens its output.
        const int fd = ::open(file.descriptor_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        util::write_all(fd, "half a clip");
      }
      util::write_all(pipe_fds[1], "made");
      ::_exit(0);  // no destructor runs: what was made stays
    } catch (...) {
    }
    ::_exit(0);  // no destructor runs: what was made stays
  }
  ::close(pipe_fds[1]);
  char buffer[8] = {};
  const bool made = ::read(pipe_fds[0], buffer, sizeof buffer) == 4;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!made) return {};
  const auto temps = temp_names_in(folder);
  return temps.size() == 1 ? folder + "/" + temps[0] : std::string();
}

std::vector<std::string> notes_in(const std::string& data_dir) {
  std::vector<std::string> notes;
  for (const auto& entry : fs::directory_iterator(util::unfinished_writes_dir(data_dir))) notes.push_back(entry.path());
  return notes;
}

void edit_note(const std::string& note, const std::function<std::string(std::string)>& change) {
  write_text(note, change(read_text(note)));
}

std::string replaced_line(std::string text, const std::string& tag, const std::string& value) {
  const auto at = text.find("\n" + tag + " ");
  if (at == std::string::npos) return text;
  const auto end = tag == "path" ? text.size() : text.find('\n', at + 1);
  return text.replace(at + 1, end - at - 1, tag + " " + value);
}

TEST(UnfinishedWrites, TheCleanUpRemovesOnlyWhatTheEngineMadeAndCanShowItMade) {
  using Maker = Writer;
  struct Case {
    const char* name;
    Maker maker;
    // Changes the scene after the kill; returns the files that must stay,
    // with their content.
    std::function<std::vector<std::pair<std::string, std::string>>(const std::string& data, const std::string& folder,
                                                                    const std::string& temp, const std::string& note)>
        change;
    bool temp_removed;
  };
  const auto user_file = [](const std::string& path) {
    write_text(path, "the user's own");
    return std::pair<std::string, std::string>{path, "the user's own"};
  };
  const std::vector<Case> cases = {
      {"as it was left", Maker::engine, [](auto&, auto&, auto&, auto&) { return std::vector<std::pair<std::string, std::string>>{}; }, true},
      {"a file a child wrote through the engine's descriptor, as it was left", Maker::child,
       [](auto&, auto&, auto&, auto&) { return std::vector<std::pair<std::string, std::string>>{}; }, true},
      {"the note names a user's file of the engine's name shape", Maker::engine,
       [&](auto&, const std::string& folder, auto&, const std::string& note) {
         const std::string name = ".orvix-0123456789abcdef";
         edit_note(note, [&](std::string t) { return replaced_line(t, "name", name); });
         return std::vector{user_file(folder + "/" + name)};
       },
       false},
      {"the note names a user's \"notes.part\"", Maker::engine,
       [&](auto&, const std::string& folder, auto&, const std::string& note) {
         edit_note(note, [&](std::string t) { return replaced_line(t, "name", "notes.part"); });
         return std::vector{user_file(folder + "/notes.part")};
       },
       false},
      {"the note names another folder holding a file of the recorded name", Maker::engine,
       [&](const std::string& data, auto&, const std::string& temp, const std::string& note) {
         const std::string elsewhere = data + "/../elsewhere";
         fs::create_directories(elsewhere);
         edit_note(note, [&](std::string t) { return replaced_line(t, "path", fs::canonical(elsewhere).string()); });
         return std::vector{user_file(elsewhere + "/" + fs::path(temp).filename().string())};
       },
       false},
      {"the file of the recorded inode was born at another moment (a user's file that got the freed number)",
       Maker::engine,
       [&](auto&, auto&, const std::string& temp, const std::string& note) {
         edit_note(note, [&](std::string t) {
           const auto made = t.find("\nmade ");
           const auto end = t.find('\n', made + 1);
           return t.replace(end - 16, 16, "0000000000000001");
         });
         return std::vector{std::pair<std::string, std::string>{temp, "half a file"}};
       },
       false},
      {"the temporary file was replaced by a user's file of its name", Maker::engine,
       [&](auto&, const std::string& folder, const std::string& temp, auto&) {
         auto kept = user_file(folder + "/letter.txt");
         fs::rename(kept.first, temp);
         kept.first = temp;
         return std::vector{kept};
       },
       false},
      {"the export folder was swapped for a link to a user's folder", Maker::engine,
       [&](const std::string& data, const std::string& folder, const std::string& temp, auto&) {
         const std::string users = data + "/../users";
         fs::create_directories(users);
         auto kept = user_file(users + "/" + fs::path(temp).filename().string());
         fs::rename(folder, data + "/../moved-away");
         fs::create_directory_symlink(users, folder);
         return std::vector{kept};
       },
       false},
      {"the notes folder is a link to a user's folder", Maker::engine,
       [&](const std::string& data, auto&, auto&, const std::string& note) {
         const std::string users = data + "/../users-notes";
         fs::create_directories(users);
         fs::copy_file(note, users + "/copied-note");
         auto kept = user_file(users + "/letter.txt");
         const std::string notes = util::unfinished_writes_dir(data);
         fs::rename(notes, data + "/../old-notes");
         fs::create_directory_symlink(users, notes);
         return std::vector{kept, std::pair{users + "/copied-note", read_text(users + "/copied-note")}};
       },
       false},
      {"a note that is a link to a user's file", Maker::engine,
       [&](const std::string& data, auto&, auto&, const std::string& note) {
         const std::string letter = data + "/../letter.txt";
         auto kept = user_file(letter);
         fs::remove(note);
         fs::create_symlink(fs::canonical(letter), note);
         return std::vector{kept};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string data = dir.file("data"), folder = dir.file("exports");
    fs::create_directories(data);
    fs::create_directories(folder);
    const std::string temp = leave_unfinished(data, folder, c.maker);
    ASSERT_FALSE(temp.empty()) << "nothing was left";
    const auto notes = notes_in(data);
    ASSERT_EQ(notes.size(), 1u);
    const auto kept = c.change(data, folder, temp, notes[0]);
    util::remove_unfinished_writes(data);
    for (const auto& [path, content] : kept) EXPECT_EQ(read_text(path), content) << path;
    if (c.temp_removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << temp;
    }
  }
}

// A killed export's folder moved away: its leftover is not found, so its
// note stays, and the clean-up after the folder is back removes it.
TEST(UnfinishedWrites, AMovedFoldersLeftoverKeepsItsNote) {
  testing::TempDir dir;
  const std::string data = dir.file("data"), folder = dir.file("exports"), moved = dir.file("moved");
  fs::create_directories(data);
  fs::create_directories(folder);
  const std::string temp = leave_unfinished(data, folder, Writer::engine);
  ASSERT_FALSE(temp.empty()) << "nothing was left";
  fs::rename(folder, moved);
  EXPECT_EQ(util::remove_unfinished_writes(data), 0u);
  EXPECT_EQ(notes_in(data).size(), 1u);
  EXPECT_EQ(read_text(moved + "/" + fs::path(temp).filename().string()), "half a file");
  fs::rename(moved, folder);
  EXPECT_EQ(util::remove_unfinished_writes(data), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_TRUE(notes_in(data).empty());
}


// A folder below a held one, as a package reaches each of its folders: the
// whole way in one step when it is all there, otherwise step by step, never
// through a link on the way and never above the held folder; what cannot be
// reached fails with the path asked for, and nothing is made through a link.
TEST(NewFileFolders, AFolderBelowIsReachedOnlyThroughRealFolders) {
  testing::TempDir dir;
  const std::string root = dir.file("package"), outside = dir.file("outside");
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(outside + "/c");
  fs::create_directory_symlink(outside, root + "/a/link");
  fs::create_directory_symlink(outside, root + "/a/b/last");
  fs::create_directory_symlink("b", root + "/a/inner");  // a link that stays inside
  const util::HeldFolder held = util::HeldFolder::open(root, root);
  const fs::path real = fs::canonical(root);
  struct Case {
    const char* relative;
    bool create;
    const char* error;  // the text after "create <shown>: ", none when reached
  };
  const std::vector<Case> cases = {
      {"a/b/c", false, nullptr},
      {"a/./b//c", false, nullptr},
      {"a/b/new/deeper", true, nullptr},
      {"a/b/missing", false, "No such file or directory"},
      {"a/link/c", false, "Not a directory"},
      {"a/link/made", true, "Not a directory"},
      {"a/b/last", true, "Not a directory"},
      {"a/inner/c", false, "Not a directory"},
      {"a/../a/b", false, "not a folder below the package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string shown = "shown/" + std::string(c.relative);
    if (c.error == nullptr) {
      const util::HeldFolder below = held.below(c.relative, c.create, shown);
      const std::string path = (real / fs::path(c.relative).lexically_normal()).string();
      EXPECT_EQ(below.text(), path);
      EXPECT_EQ(util::file_id_of(below.fd()), util::file_id_of(path));
      EXPECT_EQ(below.id(), util::file_id_of(path));
    } else {
      try {
        (void)held.below(c.relative, c.create, shown);
        ADD_FAILURE() << "reached";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "create " + shown + ": " + c.error);
      }
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "made through a link";
}

}  // namespace write_places_test
}  // namespace orvix
