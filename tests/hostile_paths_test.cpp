// Paths a hostile or careless client names, sent to the real engine over its
// stdio: places to write that hold the library, an original or a device, and
// files to read that never end or never open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "util/new_file.hpp"

namespace orvix {
namespace hostile_paths_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::read_text;
using testing::write_text;
using namespace std::chrono_literals;

const testing::EnvList kEnv = {{"ORVIX_EMBED", "off"}, {"ORVIX_PIPELINE_WORKER", "off"}};

std::string with_nul(const std::string& before, const std::string& after) { return before + std::string(1, '\0') + after; }

// A library with one asset whose original lies outside the data directory,
// and beside it the things a path can name: a FIFO, a character device of
// the test's own (the null device's numbers, so that a write that got through
// harms nothing of the machine's) and a link to each of these.
class HostilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    source = lib.add_asset("a1", "trip.mp4");
    source_bytes = read_text(source);
    lib.conn.execute("INSERT INTO app_settings (key, value) VALUES ('marker', 'kept')");
    library_db = lib.data + "/library.db";
    fifo = out.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    device = out.file("null-device");
    has_device = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    victim = out.file("victim.txt");
    write_text(victim, "the user's own text");
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"to-library", library_db}, {"to-source", source}, {"to-fifo", fifo}, {"to-device", device}, {"to-zero", "/dev/zero"}}) {
      fs::create_symlink(target, out.file(link));
    }
  }

  // What a write must have left as it was.
  void expect_untouched() {
    EXPECT_EQ(read_text(source), source_bytes);
    EXPECT_EQ(read_text(victim), "the user's own text");
    EXPECT_EQ(read_text(library_db).substr(0, 16), std::string("SQLite format 3") + '\0');
    auto conn = db::open(library_db);
    EXPECT_EQ(conn.query_text("SELECT value FROM app_settings WHERE key = 'marker'"), "kept");
    EXPECT_EQ(conn.query_text("PRAGMA integrity_check"), "ok");
    struct stat st{};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (has_device) {
      ASSERT_EQ(::stat(device.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    for (const char* link : {"to-library", "to-source", "to-fifo", "to-device"}) {
      EXPECT_TRUE(fs::is_symlink(out.file(link))) << link;
    }
  }

  testing::Library lib;
  testing::TempDir out;
  std::string source, source_bytes, library_db, fifo, device, victim;
  bool has_device = false;
};

struct Target {
  const char* name;
  std::string path;
  std::string refusal;  // the reply's error, as a suffix of "<key> ..."
};

TEST_F(HostilePaths, EveryWriterRefusesTheLibraryAnOriginalAndWhatIsNoRegularFile) {
  struct Writer {
    const char* method;
    const char* key;
    json params;
    bool folder;
  };
  const std::vector<Writer> writers = {
      {"library.exportPack", "path", {{"assetIds", {"a1"}}}, false},
      {"library.exportPackage", "destDir", {{"assetIds", {"a1"}}}, true},
      {"asset.exportClips", "outPath", {{"assetId", "a1"}, {"ranges", {{{"startMs", 0}, {"endMs", 1000}}}}}, false},
  };
  std::vector<Target> targets = {
      {"the library", library_db, "is inside the engine's data directory"},
      {"a link to the library", out.file("to-library"), "is inside the engine's data directory"},
      {"a new file in the data directory", lib.data + "/vectors/new.bin", "is inside the engine's data directory"},
      {"the data directory, spelt with a detour", out.path() + "/../" + fs::path(lib.dir.path()).filename().string() +
                                                      "/data/./library.db",
       "is inside the engine's data directory"},
      {"the asset's original", source, "is the source file"},
      {"a link to the original", out.file("to-source"), "is the source file"},
      {"the original, spelt with a detour", lib.media + "/sub/../trip.mp4", "is the source file"},
      {"a NUL that would cut the name at the user's file", with_nul(victim, ".orvixpack"),
       "invalid path: contains a NUL byte"},
  };
  if (has_device) {
    targets.push_back({"a device", device, ""});
    targets.push_back({"a link to a device", out.file("to-device"), ""});
  }
  targets.push_back({"a FIFO", fifo, ""});
  targets.push_back({"a link to a FIFO", out.file("to-fifo"), ""});

  testing::StdioEngine engine(lib.data, kEnv);
  for (const auto& writer : writers) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(writer.method) + " to " + target.name);
      json params = writer.params;
      params[writer.key] = target.path;
      std::string expected = target.refusal;
      if (expected.empty()) expected = writer.folder ? "is not a folder" : "is not a regular file";
      if (!expected.starts_with("invalid path")) expected = std::string(writer.key) + " " + expected;
      EXPECT_EQ(engine.call(writer.method, params), (json{{"error", expected}}));
    }
  }
  EXPECT_EQ(engine.call("ping").value("ok", false), true);
  EXPECT_EQ(engine.finish(std::chrono::seconds(60)), 0);
  expect_untouched();
}

// The same file under another name: an original reached through a linked
// folder or a hard link, the library hard-linked outside the data directory,
// a link put at the destination (or at the pack's ".part") while the export
// runs. The engine waits at ORVIX_WRITE_GATE before it puts each new file in
// place, so the test changes the destination exactly between the check and
// the rename.
TEST_F(HostilePaths, NoWriterReachesAnOriginalOrTheLibraryUnderAnotherName) {
  const std::string real = out.file("real"), linked = out.file("linked");
  fs::create_directories(real);
  fs::create_directory_symlink(real, linked);
  const std::string video = real + "/orig.mp4";
  testing::make_tone_video(video, 1);
  // Imported through the linked folder, and stored under that spelling.
  lib.conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
      "VALUES ('v1', ?1, 'orig.mp4', 'mp4', 10, 'video', 'ready', 1000, datetime('now'), datetime('now'))",
      linked + "/orig.mp4");
  const std::string video_bytes = read_text(video);
  const std::string hard_video = out.file("hard-orig.mp4"), hard_source = out.file("hard-trip.mp4");
  const std::string hard_library = out.file("library-kept.db");
  fs::create_hard_link(video, hard_video);
  fs::create_hard_link(source, hard_source);
  fs::create_hard_link(library_db, hard_library);
  const std::string gate = out.file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);

  enum class Swap { none, symlink, hard_link, over_old_file, part_link };
  struct Case {
    const char* name;
    std::string dest;
    Swap swap;
    std::string refusal;  // the call's error after "<key> ", or the write's error; empty: written
  };
  struct Writer {
    const char* method;
    const char* key;
    json params;
    bool job;  // answers a job id and writes afterwards
  };
  const std::vector<Writer> writers = {
      {"library.exportPack", "path", {{"assetIds", {"v1"}}}, false},
      {"asset.exportClips", "outPath", {{"assetId", "v1"}, {"ranges", {{{"startMs", 0}, {"endMs", 500}}}}}, true},
  };
  auto changed = [](const std::string& dest) {
    return "create " + dest + ": something else was put there after it was checked";
  };
  testing::StdioEngine engine(lib.data, [&] {
    auto env = kEnv;
    env.emplace_back("ORVIX_WRITE_GATE", gate);
    return env;
  }());
  for (const auto& writer : writers) {
    const std::string tag = writer.job ? "clip" : "pack";
    std::vector<Case> cases = {
        {"the original by its folder's real path", video, Swap::none, "is the source file"},
        {"the original by the spelling it was imported under", linked + "/orig.mp4", Swap::none, "is the source file"},
        {"a hard link to an original", hard_video, Swap::none, "is the source file"},
        {"a hard link to the other original", hard_source, Swap::none, "is the source file"},
        {"a hard link to the library kept outside the data directory", hard_library, Swap::none,
         "is one of the engine's own files"},
        {"a link to the original put there after the check", out.file("swap-" + tag + ".mp4"), Swap::symlink, ""},
        {"a hard link to the original put there after the check", out.file("hard-" + tag + ".mp4"), Swap::hard_link,
         ""},
        {"a hard link to the original put over an older export after the check", out.file("old-" + tag + ".mp4"),
         Swap::over_old_file, ""},
    };
    if (!writer.job) {
      cases.push_back({"a \".part\" that links to the original", out.file("linked-part.orvixpack"), Swap::part_link, ""});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.method) + " to " + c.name);
      json params = writer.params;
      params[writer.key] = c.dest;
      if (c.swap == Swap::part_link) fs::create_symlink(video, c.dest + ".part");
      if (c.swap == Swap::over_old_file) write_text(c.dest, "an older export");
      auto put_there = [&] {
        if (c.swap == Swap::symlink) fs::create_symlink(video, c.dest);
        if (c.swap == Swap::hard_link) fs::create_hard_link(video, c.dest);
        if (c.swap == Swap::over_old_file) {
          fs::remove(c.dest);
          fs::create_hard_link(video, c.dest);
        }
      };
      json reply, outcome;
      if (c.swap == Swap::none) {
        reply = engine.call(writer.method, params);
      } else if (!writer.job) {
        std::thread call([&] { reply = engine.call(writer.method, params); });
        EXPECT_TRUE(testing::through_write_gate(gate, put_there)) << "the pack never reached its rename";
        call.join();
      } else {
        reply = engine.call(writer.method, params);
        ASSERT_TRUE(reply.contains("jobId")) << reply;
        EXPECT_TRUE(testing::through_write_gate(gate, put_there)) << "the clip never reached its rename";
        testing::eventually(
            [&] {
              outcome = engine.call("asset.exportStatus", {{"jobId", reply["jobId"]}});
              return outcome.value("state", "") != "running";
            },
            120s);
      }
      if (c.swap == Swap::none) {
        EXPECT_EQ(reply, (json{{"error", std::string(writer.key) + " " + c.refusal}}));
      } else if (c.swap == Swap::part_link) {
        // The user's "<name>.part" is none of the export's business: it stays.
        EXPECT_EQ(reply, (json{{"path", c.dest}, {"assets", 1}}));
        EXPECT_EQ(read_text(c.dest).substr(0, 2), "PK");
        EXPECT_TRUE(fs::is_symlink(c.dest + ".part"));
        EXPECT_EQ(fs::read_symlink(c.dest + ".part"), video);
      } else if (writer.job) {
        EXPECT_EQ(outcome.value("state", ""), "error") << outcome;
        EXPECT_EQ(outcome.value("error", ""), changed(c.dest)) << outcome;
      } else {
        EXPECT_EQ(reply, (json{{"error", changed(c.dest)}}));
      }
      // What was put there is left as it was, and nothing of the write stays.
      if (c.swap == Swap::symlink) {
        EXPECT_TRUE(fs::is_symlink(c.dest));
      }
      if (c.swap == Swap::hard_link || c.swap == Swap::over_old_file) {
        EXPECT_TRUE(fs::equivalent(c.dest, video)) << "the original's other name was replaced";
      }
      for (const auto& entry : fs::directory_iterator(out.path())) {
        EXPECT_FALSE(util::is_temp_name(entry.path().filename().string())) << entry.path();
      }
      EXPECT_EQ(read_text(video), video_bytes);
      EXPECT_EQ(read_text(source), source_bytes);
    }
  }
  EXPECT_EQ(engine.call("ping").value("ok", false), true);
  EXPECT_EQ(engine.finish(std::chrono::seconds(60)), 0);
  expect_untouched();
  struct stat kept {}, library {};
  ASSERT_EQ(::stat(hard_library.c_str(), &kept), 0);
  ASSERT_EQ(::stat(library_db.c_str(), &library), 0);
  EXPECT_EQ(kept.st_ino, library.st_ino) << "the library's other name still names the library";
  EXPECT_EQ(read_text(hard_video), video_bytes);
}

// A place that cannot be written names itself and the system's reason.
TEST_F(HostilePaths, EveryWriterNamesWhatItCouldNotCreateAndWhy) {
  lib.conn.execute("UPDATE assets SET duration_ms = 5000, status = 'transcribed' WHERE id = 'a1'");
  write_text(out.file("plain-file"), "x");
  const std::string missing = out.file("no/such");
  struct Case {
    const char* method;
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"library.exportPack", {{"assetIds", {"a1"}}, {"path", missing + "/x.orvixpack"}},
       "create " + missing + "/x.orvixpack: No such file or directory"},
      {"asset.exportClips",
       {{"assetId", "a1"}, {"outPath", missing + "/x.m4a"}, {"ranges", {{{"startMs", 0}, {"endMs", 1000}}}}},
       "create " + missing + "/x.m4a: No such file or directory"},
      // A package's folder is made with its parents; one under a file cannot be.
      {"library.exportPackage", {{"assetIds", {"a1"}}, {"destDir", out.file("plain-file/sub")}},
       "create " + out.file("plain-file/sub") + ": Not a directory"},
  };
  testing::StdioEngine engine(lib.data, kEnv);
  for (const auto& c : cases) EXPECT_EQ(engine.call(c.method, c.params), (json{{"error", c.error}})) << c.method;
  EXPECT_EQ(engine.finish(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(fs::exists(out.file("no")));
  expect_untouched();
}

TEST_F(HostilePaths, AFolderBesideTheDataDirectoryIsNoPartOfIt) {
  // "data-exports" starts with the data directory's name but lies outside it.
  const std::string beside = lib.data + "-exports";
  fs::create_directories(beside);
  testing::StdioEngine engine(lib.data, kEnv);
  const auto pack = beside + "/trip.orvixpack";
  EXPECT_EQ(engine.call("library.exportPack", {{"assetIds", {"a1"}}, {"path", pack}}),
            (json{{"path", pack}, {"assets", 1}}));
  // A file that is there and is no original is replaced, as before.
  EXPECT_EQ(engine.call("library.exportPack", {{"assetIds", {"a1"}}, {"path", victim}}),
            (json{{"path", victim}, {"assets", 1}}));
  EXPECT_EQ(engine.finish(std::chrono::seconds(60)), 0);
  EXPECT_EQ(read_text(victim).substr(0, 2), "PK");
  EXPECT_EQ(read_text(source), source_bytes);
}

TEST_F(HostilePaths, EveryReaderRefusesFifosDevicesAndTheEnginesOwnStreamsWithoutWaiting) {
  struct Reader {
    const char* method;
    json params;
    const char* key;             // where the path goes; "voices" and "photos" take a list
    std::string not_regular;     // the refusal of something that is no regular file
    bool names_path = false;     // the refusal ends with ": PATH"
  };
  const std::vector<Reader> readers = {
      {"library.importPack", json::object(), "path", "path is not a regular file", true},
      {"vad.detect", json::object(), "path", "path is not a regular file", true},
      {"asr.transcribeFile", json::object(), "path", "path is not a regular file", true},
      // A voice recording that is no regular file is an unusable sample, which the
      // speaker model judges: with none installed nothing is opened.
      {"people.createWithSamples", {{"name", "Ana"}}, "voices", "speaker model not installed"},
      {"people.createWithSamples", {{"name", "Ana"}}, "photos", "photos[0] is not a regular file", true},
      // These two keep their own words for what is neither a file nor a folder.
      {"models.registerOffline", json::object(), "manifestPath", "read manifest: not a regular file"},
      {"models.importOfflinePack", json::object(), "sourcePath", "not a file or directory"},
  };
  const auto real = out.file("a");
  write_text(real, "{}");
  const std::vector<std::pair<const char*, std::string>> sources = {
      {"a FIFO nobody writes to", fifo},
      {"a link to that FIFO", out.file("to-fifo")},
      {"an endless device", "/dev/zero"},
      {"a link to it", out.file("to-zero")},
      {"the engine's own requests", "/dev/stdin"},
      {"the engine's own replies", "/dev/stdout"},
  };
  testing::StdioEngine engine(lib.data, kEnv);
  for (const auto& reader : readers) {
    const bool list = std::string_view(reader.key) == "voices" || std::string_view(reader.key) == "photos";
    auto params_for = [&](const std::string& path) {
      json params = reader.params;
      params[reader.key] = list ? json::array({path}) : json(path);
      return params;
    };
    for (const auto& [name, path] : sources) {
      SCOPED_TRACE(std::string(reader.method) + " " + reader.key + " of " + name);
      const std::string refusal = reader.names_path ? reader.not_regular + ": " + path : reader.not_regular;
      EXPECT_EQ(engine.call(reader.method, params_for(path)), (json{{"error", refusal}}));
    }
    SCOPED_TRACE(std::string(reader.method) + " " + reader.key + " cut at a NUL");
    EXPECT_EQ(engine.call(reader.method, params_for(with_nul(real, "b"))),
              (json{{"error", "invalid path: contains a NUL byte"}}));
  }
  // Every call was answered in turn, the stream is still the engine's, and it
  // ends when its input does.
  EXPECT_EQ(engine.call("ping").value("ok", false), true);
  EXPECT_EQ(engine.finish(std::chrono::seconds(60)), 0);
}

TEST_F(HostilePaths, ParametersThatOnlyNamePlacesRefuseANul) {
  const std::string cut = with_nul(lib.media + "/trip.mp4", "x");
  const std::vector<std::pair<const char*, json>> calls = {
      {"library.markPathMissing", {{"path", cut}}},
      {"library.updateAssetPath", {{"oldPath", cut}, {"newPath", lib.media + "/b.mp4"}}},
      {"library.updateAssetPath", {{"oldPath", lib.media + "/trip.mp4"}, {"newPath", cut}}},
      {"library.importPaths", {{"paths", {lib.media, cut}}}},
      {"library.listFolder", {{"path", with_nul(lib.media, "")}}},
      {"watch.add", {{"path", with_nul(lib.media, "/x")}}},
      {"memory.searchMemory", {{"query", "trip"}, {"path", {cut}}}},
  };
  testing::StdioEngine engine(lib.data, kEnv);
  for (const auto& [method, params] : calls) {
    EXPECT_EQ(engine.call(method, params), (json{{"error", "invalid path: contains a NUL byte"}})) << method;
  }
  EXPECT_EQ(engine.finish(std::chrono::seconds(60)), 0);
  auto conn = db::open(library_db);
  EXPECT_EQ(conn.query_text("SELECT status FROM assets WHERE id = 'a1'"), "ready");
  EXPECT_EQ(conn.query_text("SELECT path FROM assets WHERE id = 'a1'"), source);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM watch_sources"), 0);
}

}  // namespace hostile_paths_test
}  // namespace orvix
