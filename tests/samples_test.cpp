// The demonstration sample pack methods through the real engine over stdio:
// which assets count as samples, where the packs are found, installing and
// removing them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library_fixture.hpp"

namespace orvix {
namespace samples_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

json req(const std::string& method, json params) { return json{{"method", method}, {"params", std::move(params)}}; }

// Flattens a reply so both outcomes compare as plain JSON: a failed call becomes {"error":
// message}, without the error's other fields, and a successful one becomes its bare result.
json result_of(const std::string& line) {
  auto reply = json::parse(line);
  return reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"];
}

class Samples : public ::testing::Test {
 protected:
  // Sends the requests as one batch and keeps the results in the order the reply lines arrive, so
  // tests index them by request position. The engine is pointed at packs_dir, which is empty until
  // ship_pack writes to it.
  std::vector<json> call(const std::vector<json>& requests) {
    std::vector<json> results;
    for (const auto& line : testing::stdio_reply_lines(lib.data, requests, {{"ORVIX_SAMPLES_DIR", packs_dir}})) {
      results.push_back(result_of(line));
    }
    return results;
  }
  // at(0) throws when no reply line came back, so a silent engine fails the test instead of
  // reading past the end.
  json call1(const std::string& method, json params = json::object()) { return call({req(method, params)}).at(0); }

  // An asset row with its media file at `path`.
  void asset_at(const std::string& id, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    testing::write_text(path, "media of " + id);
    // The row is inserted directly, without an import, and keeps the path exactly as given, ".."
    // parts included. The size is a fixed 10 whatever the file holds.
    lib.conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'mp4', 10, 'video', 'ready', datetime('now'), datetime('now'))",
        id, path, fs::path(path).filename().string());
  }
  // The content is just the word "pack": enough for the file to be listed as available, but not to
  // be imported.
  void ship_pack(const std::string& lang) { testing::write_text(packs_dir + "/orvix-samples-" + lang + ".orvixpack", "pack"); }
  // Gives "1" when the path has an exclusion row with removed_at set. IS NOT NULL never yields
  // NULL itself, so "<null>" means that there is no row for the path.
  std::string exclusion(const std::string& path) {
    return lib.text("SELECT removed_at IS NOT NULL FROM library_exclusions WHERE path = ?1", path);
  }

  testing::Library lib;
  testing::TempDir shipped;
  // Members are initialised in declaration order, so this must stay below shipped, and packs below
  // lib.
  std::string packs_dir = shipped.path();
  std::string packs = lib.data + "/packs";
};

TEST_F(Samples, OnlyAssetsInAMarkedFolderRightUnderPacksAreSamples) {
  struct Case {
    std::string id, path;
    bool sample;
  };
  // Each false case breaks one part of the rule: the mark is only in the file name, the marked
  // folder is outside packs, "packsx" merely begins like "packs", the case differs, or the path
  // starts in a marked folder but its ".." parts lead out to media beside packs.
  const std::vector<Case> cases = {
      {"en", packs + "/orvix-samples-en-1a2b3c4d/talk.mp4", true},
      {"zh", packs + "/orvix-samples-zh-00000000/sub/dir/clip.mp4", true},
      {"user-pack", packs + "/holiday-1234abcd/orvix-samples-en.mp4", false},
      {"elsewhere", lib.media + "/orvix-samples-en-1a2b3c4d/talk.mp4", false},
      {"packs-like", lib.data + "/packsx/orvix-samples-en-1/a.mp4", false},
      {"other-case", packs + "/ORVIX-SAMPLES-en-1/a.mp4", false},
      {"climbs-out", packs + "/orvix-samples-en-1/../../media/orvix-samples-x.mp4", false},
  };
  // An empty library does not count as holding only samples.
  EXPECT_EQ(call1("samples.status"),
            json::parse(R"({"available": [], "installed": 0, "assetIds": [], "onlySamples": false})"));

  asset_at("en", cases[0].path);
  auto alone = call1("samples.status");
  EXPECT_EQ(alone["installed"], 1);
  EXPECT_EQ(alone["assetIds"], json::array({"en"}));
  EXPECT_EQ(alone["onlySamples"], true);

  // Starts at 1 because case 0 is already in the library. JSON arrays compare in order, so the
  // sample cases must be listed in the order the engine reports them.
  for (std::size_t i = 1; i < cases.size(); ++i) asset_at(cases[i].id, cases[i].path);
  json expected = json::array();
  for (const auto& c : cases) {
    if (c.sample) expected.push_back(c.id);
  }
  auto status = call1("samples.status");
  EXPECT_EQ(status["assetIds"], expected);
  EXPECT_EQ(status["installed"], expected.size());
  EXPECT_EQ(status["onlySamples"], false);
}

TEST_F(Samples, PacksAreFoundOnlyInTheNamedFolderAndForTwoLanguages) {
  auto status = [&] { return call1("samples.status")["available"]; };
  EXPECT_EQ(status(), json::array());
  ship_pack("en");
  ship_pack("fr");
  EXPECT_EQ(status(), json::array({"en"}));
  // The zh pack comes first although it was shipped last, so the order follows neither shipping
  // nor the alphabet.
  ship_pack("zh");
  EXPECT_EQ(status(), json::array({"zh", "en"}));
}

TEST_F(Samples, InstallImportsOnlyWhenNoSampleIsInTheLibrary) {
  ship_pack("en");
  auto r = call({req("samples.install", {{"lang", "fr"}}), req("samples.install", {{"lang", 7}}),
                 req("samples.install", json::object())});
  const json missing = {{"error", "the sample files are not part of this installation"}};
  EXPECT_EQ(r[0], missing);
  // Without a usable "lang" the English pack is the one taken to the importer,
  // which finds the shipped stand-in is no archive.
  const json not_a_pack = {{"error", "the pack is damaged or not a .orvixpack"}};
  EXPECT_EQ(r[1], not_a_pack);
  EXPECT_EQ(r[2], not_a_pack);
  // With this gone no pack is left, which the empty "available" list at the end of the test also
  // relies on.
  fs::remove(packs_dir + "/orvix-samples-en.orvixpack");
  EXPECT_EQ(call1("samples.install", {{"lang", "zh"}}), missing);

  asset_at("s1", packs + "/orvix-samples-en-1a2b3c4d/a.mp4");
  // The same "fr" request failed above; with a sample present it answers with the status instead
  // and needs no pack.
  auto installed = call1("samples.install", {{"lang", "fr"}});
  EXPECT_EQ(installed, json::parse(R"({"available": [], "installed": 1, "assetIds": ["s1"], "onlySamples": true})"));
}

TEST_F(Samples, RemoveTakesOutTheSamplesAndTheirFoldersOnly) {
  const std::string folder = packs + "/orvix-samples-en-1a2b3c4d";
  asset_at("s1", folder + "/a.mp4");
  // The nested file checks that the whole folder tree goes, not just its top level.
  asset_at("s2", folder + "/b/c.mp4");
  asset_at("mine", lib.media + "/orvix-samples-en-1a2b3c4d/talk.mp4");
  const std::string user_pack = packs + "/holiday-1234abcd";
  asset_at("user", user_pack + "/orvix-samples-en.mp4");
  // This path has the mark in its name but lies outside packs, so removal must leave the row
  // alone.
  lib.conn.execute("INSERT INTO library_exclusions (path, removed_at) VALUES ('/m/orvix-samples-notes.mp4', 'x')");

  // The second removal finds nothing left and must report 0, not an error.
  auto r = call({req("samples.remove", json::object()), req("samples.status", json::object()),
                 req("samples.remove", json::object())});
  EXPECT_EQ(r[0], json::parse(R"({"removed": 2})"));
  EXPECT_EQ(r[1]["installed"], 0);
  EXPECT_EQ(r[1]["assetIds"], json::array());
  EXPECT_EQ(r[2], json::parse(R"({"removed": 0})"));

  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(user_pack + "/orvix-samples-en.mp4"));
  EXPECT_EQ(lib.conn.query_text("SELECT group_concat(id, ',') FROM (SELECT id FROM assets ORDER BY id)"), "mine,user");
  // The samples may come back; the user's own exclusion stays.
  EXPECT_EQ(exclusion(folder + "/a.mp4"), "<null>");
  EXPECT_EQ(exclusion(folder + "/b/c.mp4"), "<null>");
  EXPECT_EQ(exclusion("/m/orvix-samples-notes.mp4"), "1");
}

// The engine looks for the pack beside its own executable when no folder is
// named: a copy of it is placed in a folder tree of the test's own.
TEST_F(Samples, WithoutASettingThePackIsFoundNearTheExecutable) {
  struct Case {
    std::string name, engine_folder, pack_folder;
    bool found;
  };
  // The engine's own folder counts as the first. From t/1/2/3/4/5/bin the search passes bin, 5, 4,
  // 3, 2 and reaches t/1 as the sixth; t would be the seventh and is not searched.
  const std::vector<Case> cases = {
      {"own samples folder", "t/bin", "t/bin/samples", true},
      {"desktop samples of a parent", "t/a/b/bin", "t/a/apps/desktop/samples", true},
      {"sixth folder", "t/1/2/3/4/5/bin", "t/1/samples", true},
      {"seventh folder", "t/1/2/3/4/5/bin", "t/samples", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh tree: the pack left in t/1/samples by the third case would otherwise
    // be found in the fourth.
    testing::TempDir tree;
    const auto engine = tree.file(c.engine_folder) + "/engine";
    fs::create_directories(tree.file(c.engine_folder));
    fs::copy_file(testing::engine_bin(), engine);
    fs::permissions(engine, fs::perms::owner_all);
    fs::create_directories(tree.file(c.pack_folder));
    testing::write_text(tree.file(c.pack_folder) + "/orvix-samples-zh.orvixpack", "pack");

    process::Command command(engine);
    command.stdin_mode = process::Stream::pipe;
    command.set_env("ORVIX_DATA_DIR", lib.data);
    // The child could inherit this variable from the environment the tests run in, and a named
    // folder would defeat the case.
    command.unset_env("ORVIX_SAMPLES_DIR");
    auto out = process::run(command, R"({"jsonrpc":"2.0","id":1,"method":"samples.status"})"
                                     "\n",
                            std::chrono::seconds(60));
    // Stops at the first failed run, since there would be no dependable reply to parse. The whole
    // output is parsed as one JSON value, so the engine must print exactly one reply.
    ASSERT_TRUE(out.success()) << out.status_text() << out.err;
    EXPECT_EQ(result_of(out.out)["available"], c.found ? json::array({"zh"}) : json::array());
  }
}

}  // namespace samples_test
}  // namespace orvix
