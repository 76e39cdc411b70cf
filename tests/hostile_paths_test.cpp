// Paths a hostile or careless client names, sent to the real engine over its
// stdio: places to write that hold the library, an original or a device, and
// files to read that never end or never open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::read_text;
using testing::write_text;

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
  };
  const std::vector<Reader> readers = {
      {"library.importPack", json::object(), "path", "path is not a regular file"},
      {"vad.detect", json::object(), "path", "path is not a regular file"},
      {"asr.transcribeFile", json::object(), "path", "path is not a regular file"},
      {"people.createWithSamples", {{"name", "Ana"}}, "voices", "voices[0] is not a regular file"},
      {"people.createWithSamples", {{"name", "Ana"}}, "photos", "photos[0] is not a regular file"},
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
      EXPECT_EQ(engine.call(reader.method, params_for(path)), (json{{"error", reader.not_regular}}));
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

}  // namespace
}  // namespace orvix
