// Per-asset packs: the archive as another zip reader sees it, the export's
// refusals, the round trip between two libraries over the engine's stdio, the
// import's checks made before anything is written, people re-linked, and
// batches that fail part-way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "asset_pack.hpp"
#include "util/new_file.hpp"
#include "db/segments.hpp"
#include "db/tags_notes.hpp"
#include "disk_space.hpp"
#include "library_fixture.hpp"
#include "process.hpp"
#include "util.hpp"
#include "util/base64.hpp"
#include "vector.hpp"

namespace orvix {
namespace asset_pack_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What Debian's zipfile module reads from a pack: per entry its name,
// compression and date, the archive comment, the manifest, and whether the
// manifest text is its own compact sorted-key serialisation.
constexpr const char* kInspectScript = R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    entries = [[i.filename, i.compress_type, list(i.date_time), i.flag_bits & 1] for i in z.infolist()]
    text = z.read("manifest.json").decode("utf-8")
    manifest = json.loads(text)
    canonical = json.dumps(manifest, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    print(json.dumps({"entries": entries, "comment": z.comment.decode("latin-1"), "manifest": manifest,
                      "canonical": canonical == text}))
)PY";

// Compression method numbers of the zip format, as zipfile reports them in compress_type.
constexpr int kStored = 0;
constexpr int kDeflated = 8;

// With -c, the argument after the script becomes sys.argv[1]. A pack that zipfile cannot read
// throws here with Python's own message, so the test fails with the reason.
json inspect_pack(const std::string& path) {
  process::Command python("/usr/bin/python3");
  python.arg("-c").arg(kInspectScript).arg(path);
  auto result = process::run(python, {}, std::chrono::seconds(120));
  if (!result.success()) throw std::runtime_error("inspect " + path + ": " + result.err);
  return json::parse(result.out);
}

// unzip -t reads every entry and checks it against its stored CRC, a second opinion from a reader
// other than zipfile.
bool unzip_tests_clean(const std::string& path) {
  process::Command unzip("/usr/bin/unzip");
  unzip.arg("-t").arg(path);
  return process::run(unzip, {}, std::chrono::seconds(120)).success();
}

// Gives the form of the "v" field in a manifest's embeddings: the floats' raw bytes in base64. For
// example, 1.0f is the bytes 00 00 80 3F and becomes AACAPw==.
std::string floats_b64(const std::vector<float>& values) {
  const auto blob = vector::vector_blob(values);
  return asset_pack::base64_encode(blob);
}

// Writes a pack by hand: the manifest and any other entries.
void write_pack(const std::string& path, const json& manifest, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  json entries = json::array();
  for (const auto& [name, data] : extra) entries.push_back({name, data});
  // The manifest goes last, as it does in exported packs.
  entries.push_back({"manifest.json", manifest.dump()});
  testing::write_document_fixture("zip", path, entries.dump());
}

// Expects a JSON array of assets. Tests that need a bad format or version change the result
// afterwards.
json manifest_of(json assets) { return {{"format", "orvixpack"}, {"version", 1}, {"assets", std::move(assets)}}; }

// Has the texts an import requires and nothing to unpack. It carries no contentHash, so many
// assets built from it can be imported without being counted as duplicates.
json minimal_asset(const std::string& id) {
  return {{"id", id},          {"path", "/elsewhere/" + id + ".m4a"}, {"fileName", id + ".m4a"}, {"ext", "m4a"},
          {"kind", "audio"},   {"sizeBytes", 10},                      {"media", nullptr}};
}

// arg is bound only when the statement mentions ?1, because SQLite refuses to bind a parameter
// that is not there. SQL NULL reads as "<null>", which keeps it apart from an empty text.
std::vector<std::string> column(db::Connection& conn, const std::string& sql, const std::string& arg = "") {
  auto stmt = conn.prepare(sql);
  if (sql.find("?1") != std::string::npos) stmt.bind(1, arg);
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.column_optional_text(0).value_or("<null>"));
  return out;
}

// A folder that does not exist gives an empty list and no exception. The import tests rely on
// this, since packs/ may not be there after a refused import. The order of the names is
// unspecified.
std::vector<std::string> folders_under(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().string());
  return out;
}

// Handed to each engine the SourceLibrary tests start. The PackImport tests call the import inside
// this process, so these settings do not reach them.
const std::vector<std::pair<std::string, std::string>> kEngineEnv = {{"ORVIX_EMBED", "off"}, {"ORVIX_PIPELINE_WORKER", "off"}};

json request(const std::string& method, json params) { return {{"method", method}, {"params", std::move(params)}}; }

// ---- The source library -------------------------------------------------------------

class SourceLibrary : public ::testing::Test {
 protected:
  // Builds one asset with an example of each thing the export tests look for: segments, keyframes,
  // tags, a translation, a person and vectors, including some that must not be exported.
  void SetUp() override {
    media_path = lib.add_asset("a1", "clip.mp4");
    // The content hash is what later makes the pack a duplicate in this same library, and the
    // extension gives the media entry its name, media/a1.mp4.
    lib.conn.execute("UPDATE assets SET ext = 'mp4', kind = 'video', content_hash = 'hash-a1', title = 'Clip' WHERE id = 'a1'");
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', 'Host')");
    // The blanks around the text are deliberate. The manifest must keep them, while the vector's
    // fingerprint further down is taken from the trimmed text.
    db::insert_segment(lib.conn, "s1", "a1", 0, 900, "utterance", std::string("  hello there  "), std::string("spk-1"));
    db::insert_segment(lib.conn, "s2", "a1", 1000, 1900, "camera", std::string("camera note"), std::nullopt);
    db::insert_segment(lib.conn, "s3", "a1", 2000, 2900, "utterance", std::string("still queued"), std::string("spk-1"));
    fs::create_directories(lib.dir.file("frames"));
    testing::write_text(lib.dir.file("frames/f0.jpg"), "picture zero");
    // This picture has no extension on disk; the pack still has to name it 00001.jpg.
    testing::write_text(lib.dir.file("frames/f1"), "picture one");
    lib.conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) VALUES "
        "('k0', 'a1', 0, ?1, 0, datetime('now')), ('k1', 'a1', 1500, ?2, 1, datetime('now'))",
        lib.dir.file("frames/f0.jpg"), lib.dir.file("frames/f1"));
    // Not in alphabetical order, so a sorted export or import would show.
    db::set_user_tags(lib.conn, "a1", {"zeta", "alpha"});
    // The payload repeats the asset id inside, which an import has to rewrite to the new id.
    db::save_translation(lib.conn, "a1", "fr", json{{"assetId", "a1"}, {"lines", {"bonjour"}}});
    lib.conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES ('p-alice', 'Alice', 'manual', datetime('now'))");
    lib.conn.execute(
        "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
        "VALUES ('ap1', 'p-alice', 'a1', 'spk-1', 0, datetime('now'))");
    // The vectors live in a store opened apart from lib.conn, so a transaction on the library does
    // not cover them.
    auto store = vector::open_store(lib.data);
    // Without a status the vector gets no row in segment_embed_meta, which is how the keyframe
    // vectors are stored. The text is then unused.
    auto put = [&](const std::string& segment, const std::string& model, const std::vector<float>& v,
                   const std::optional<std::string>& status, const std::string& text) {
      auto blob = vector::vector_blob(v);
      auto stmt = store.prepare(
          "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, 'a1', ?2, ?3, ?4, datetime('now'))");
      // Binds the first three parameters; the blob goes in separately as the fourth.
      stmt.bind_all(segment, model, static_cast<std::int64_t>(v.size()));
      stmt.bind_blob(4, blob);
      stmt.run();
      if (status) {
        store.execute(
            "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
            "VALUES (?1, 'a1', ?2, ?3, datetime('now'))",
            segment, *status, vector::content_fingerprint(text));
      }
    };
    // Of these four vectors two are exported. s1 is indexed and siglip-kf-a1-1500 names the
    // keyframe at 1500 ms. s3 is still pending, and "12a" is not a whole number, so both stay out.
    put("s1", "hash-ngram-v1", {1, 2, 3, 4}, "indexed", "hello there");
    put("s3", "hash-ngram-v1", {9, 9, 9, 9}, "pending", "still queued");
    put("siglip-kf-a1-1500", "siglip-base-v1", {0.5f, 0.5f}, std::nullopt, "");
    put("siglip-kf-a1-12a", "siglip-base-v1", {0.25f}, std::nullopt, "");
  }

  std::vector<json> engine(const std::string& data_dir, const std::vector<json>& requests) {
    return testing::stdio_results(data_dir, requests, kEngineEnv);
  }
  // at(0) throws if the engine gave no reply, so the test fails instead of reading past the end.
  json export_pack(json params) { return engine(lib.data, {request("library.exportPack", std::move(params))}).at(0); }

  testing::Library lib;
  std::string media_path;
  testing::TempDir out;
};

TEST_F(SourceLibrary, PackHoldsEntriesInOrderWithFixedDatesAndACanonicalManifest) {
  const auto pack = out.file("one.orvixpack");
  // The id is given twice, and the reply counts one asset: repeated ids are exported once.
  auto reply = export_pack({{"assetIds", {"a1", "a1"}}, {"path", pack}});
  ASSERT_EQ(reply, (json{{"path", pack}, {"assets", 1}}));

  const auto seen = inspect_pack(pack);
  // 1980-01-01 is the earliest date a zip entry can hold. A fixed date keeps the time of the
  // export out of the pack.
  const json dated = {1980, 1, 1, 0, 0, 0};
  // The columns are name, method, date and flag bit 0, which marks encryption and must be clear.
  // Pictures and media are stored as they are, the manifest is compressed, and it comes after all
  // the files it names.
  EXPECT_EQ(seen["entries"], (json{{"keyframes/a1/00000.jpg", kStored, dated, 0},
                                   {"keyframes/a1/00001.jpg", kStored, dated, 0},
                                   {"media/a1.mp4", kStored, dated, 0},
                                   {"manifest.json", kDeflated, dated, 0}}));
  EXPECT_EQ(seen["comment"], "");
  EXPECT_TRUE(seen["canonical"]);
  EXPECT_TRUE(unzip_tests_clean(pack));

  const json& manifest = seen["manifest"];
  EXPECT_EQ(manifest["format"], "orvixpack");
  EXPECT_EQ(manifest["version"], 1);
  ASSERT_EQ(manifest["assets"].size(), 1u);
  const json& asset = manifest["assets"][0];
  EXPECT_EQ(asset["media"], "media/a1.mp4");
  EXPECT_EQ(asset["contentHash"], "hash-a1");
  // manifest is const, and indexing a const json needs the key to exist. An unknown duration is
  // therefore written as null, not left out.
  EXPECT_EQ(asset["durationMs"], nullptr);
  // A segment is a list read by position: id, start, end, kind, text and speaker.
  EXPECT_EQ(asset["segments"][0], (json{"s1", 0, 900, "utterance", "  hello there  ", "spk-1"}));
  EXPECT_EQ(asset["keyframes"], (json{{{"file", "keyframes/a1/00000.jpg"}, {"shot", 0}, {"time", 0}},
                                      {{"file", "keyframes/a1/00001.jpg"}, {"shot", 1}, {"time", 1500}}}));
  // Each tag is a row with one column, in the order the tags were set.
  EXPECT_EQ(asset["userTags"], (json{{"zeta"}, {"alpha"}}));
  // A person is described by name and source without the library's own id, which is why an import
  // has to find or create the matching person.
  EXPECT_EQ(asset["people"], (json{{{"appearances", {{{"speaker", "spk-1"}, {"time", 0}}}},
                                    {"embeddings", json::array()},
                                    {"name", "Alice"},
                                    {"source", "manual"}}}));
  // The pending vector and the one whose keyframe number is not an integer stay out.
  EXPECT_EQ(asset["embeddings"],
            (json{{{"dim", 4}, {"model", "hash-ngram-v1"}, {"segment", 0}, {"v", floats_b64({1, 2, 3, 4})}},
                  {{"dim", 2}, {"keyframe", 1500}, {"model", "siglip-base-v1"}, {"v", floats_b64({0.5f, 0.5f})}}}));
}

// A refused export must leave an existing pack at the target untouched, and no temporary file
// beside it.
TEST_F(SourceLibrary, RefusedExportsLeaveTheTargetAsItWas) {
  const auto target = out.file("kept.orvixpack");
  testing::write_text(target, "an older pack");
  struct Case {
    const char* name;
    json params;
    std::string error;
  };
  // An empty list gives the same message as ids the library does not know, while a plain text in
  // place of the list counts as no assetIds at all.
  const std::vector<Case> cases = {
      {"unknown ids", {{"assetIds", {"nope", "gone"}}, {"path", target}},
       "nothing to export: none of these files is in the library"},
      {"no ids", {{"assetIds", json::array()}, {"path", target}},
       "nothing to export: none of these files is in the library"},
      {"ids not a list", {{"assetIds", "a1"}, {"path", target}}, "assetIds required"},
      {"no path", {{"assetIds", {"a1"}}}, "path required"},
      {"folder missing", {{"assetIds", {"a1"}}, {"path", out.file("no/such/x.orvixpack")}},
       "create " + out.file("no/such/x.orvixpack") + ": No such file or directory"},
  };
  std::vector<json> requests;
  for (const auto& c : cases) requests.push_back(request("library.exportPack", c.params));
  // All refusals go through one engine run, so each must also leave the engine able to answer the
  // next request.
  const auto replies = engine(lib.data, requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(replies[i], (json{{"error", cases[i].error}}));
  }
  EXPECT_EQ(testing::read_text(target), "an older pack");
  // Looks for leftovers of a write that was given up, which would carry a temporary name in the
  // target's folder.
  for (const auto& entry : fs::directory_iterator(out.path())) {
    EXPECT_FALSE(util::is_temp_name(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(SourceLibrary, MediaIsLeftOutOnlyForFalse) {
  struct Case {
    json include;
    bool media;
  };
  // Only a real false leaves the media out; the text "no" does not. Null here means the parameter
  // is not sent, so it covers the default.
  for (const auto& c : std::vector<Case>{{false, false}, {"no", true}, {nullptr, true}}) {
    SCOPED_TRACE(c.include.dump());
    // The same path is used in each round, so the later exports also replace the pack before them.
    const auto pack = out.file("media.orvixpack");
    json params = {{"assetIds", {"a1"}}, {"path", pack}};
    if (!c.include.is_null()) params["includeMedia"] = c.include;
    ASSERT_EQ(export_pack(params)["assets"], 1);
    const auto seen = inspect_pack(pack);
    bool has_media_entry = false;
    for (const auto& entry : seen["entries"]) has_media_entry |= entry[0].get<std::string>().starts_with("media/");
    EXPECT_EQ(has_media_entry, c.media);
    EXPECT_EQ(seen["manifest"]["assets"][0]["media"], c.media ? json("media/a1.mp4") : json(nullptr));
  }
}

TEST_F(SourceLibrary, MissingPicturesKeepTheirKeyframeAndAnExistingPackIsReplaced) {
  // Takes away the first picture and the media file while their rows stay in the library.
  fs::remove(lib.dir.file("frames/f0.jpg"));
  fs::remove(media_path);
  const auto pack = out.file("replace.orvixpack");
  testing::write_text(pack, "old");
  ASSERT_EQ(export_pack({{"assetIds", {"a1"}}, {"path", pack}})["assets"], 1);
  const auto seen = inspect_pack(pack);
  EXPECT_EQ(seen["entries"].size(), 2u);
  // The number follows the keyframe's place in the asset, not the pictures found, so the second
  // one keeps 00001 although 00000 has no entry. The manifest still names the absent picture,
  // whereas missing media becomes null.
  EXPECT_EQ(seen["entries"][0][0], "keyframes/a1/00001.jpg");
  EXPECT_EQ(seen["manifest"]["assets"][0]["keyframes"][0]["file"], "keyframes/a1/00000.jpg");
  EXPECT_EQ(seen["manifest"]["assets"][0]["media"], nullptr);
}

TEST_F(SourceLibrary, RoundTripTakesTheAssetOverUnderNewIds) {
  const auto pack = out.file("trip.orvixpack");
  ASSERT_EQ(export_pack({{"assetIds", {"a1"}}, {"path", pack}})["assets"], 1);

  // An empty second library. Its engine runs as another process, and other.conn then reads what
  // that process committed.
  testing::Library other;
  const auto reply = engine(other.data, {request("library.importPack", {{"path", pack}})}).at(0);
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["imported"], 1);
  EXPECT_EQ(reply["skippedDuplicates"], 0);
  EXPECT_EQ(reply["reembedded"], 1);  // the keyframe picture vector of another model
  const std::string dir = reply["dir"];
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(other.data) / "packs");
  const std::string folder = fs::path(dir).filename().string();
  // The folder is the pack's name without its extension, a dash and eight more characters: 5 + 8 =
  // 13 here. The added part keeps two imports of one pack from needing the same folder.
  ASSERT_EQ(folder.size(), std::string("trip-").size() + 8) << folder;
  EXPECT_TRUE(folder.starts_with("trip-"));

  auto& conn = other.conn;
  const auto ids = column(conn, "SELECT id FROM assets");
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  EXPECT_NE(id, "a1");
  // The row has a new id, but the unpacked file keeps the name it had in the pack, which is built
  // from the old one.
  EXPECT_EQ(other.text("SELECT path FROM assets WHERE id = ?1", id), dir + "/media/a1.mp4");
  EXPECT_EQ(testing::read_text(dir + "/media/a1.mp4"), "media of a1");
  EXPECT_EQ(other.text("SELECT status FROM assets WHERE id = ?1", id), "ready");
  EXPECT_EQ(column(conn, "SELECT frame_path FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms", id),
            (std::vector<std::string>{dir + "/keyframes/a1/00000.jpg", dir + "/keyframes/a1/00001.jpg"}));
  const auto segments = column(conn, "SELECT id FROM segments WHERE asset_id = ?1 ORDER BY start_ms", id);
  ASSERT_EQ(segments.size(), 3u);
  // Segments get new ids as well, so vectors and speakers have to be tied to the new ones.
  for (const auto& s : segments) EXPECT_FALSE(s == "s1" || s == "s2" || s == "s3");
  // The tags may share one added_at value, so rowid decides and shows the order of insertion.
  EXPECT_EQ(column(conn, "SELECT tag FROM asset_user_tags WHERE asset_id = ?1 ORDER BY added_at, rowid", id),
            (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(db::get_translation(conn, id, "fr").value_or(json())["assetId"], id);
  EXPECT_GT(conn.query_int64("SELECT COUNT(1) FROM memory_events WHERE asset_id = ?1", id), 0);
  // This library had no Alice, so a new person is made; the prefix marks it as coming from a pack.
  const auto alice = column(conn, "SELECT p.id FROM people p JOIN person_appearances a ON a.person_id = p.id "
                                  "WHERE a.asset_id = ?1 AND p.display_name = 'Alice'", id);
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_TRUE(alice[0].starts_with("person-pack-"));

  auto store = vector::open_store(other.data);
  // The inner join finds nothing when either row is missing, so one step checks that the vector
  // and its status were both written.
  auto taken = store.prepare(
      "SELECT e.model_id, e.vector, m.status, m.content_fingerprint FROM segment_embeddings e "
      "JOIN segment_embed_meta m ON m.segment_id = e.segment_id WHERE e.segment_id = ?1");
  taken.bind(1, segments[0]);
  ASSERT_TRUE(taken.step());
  EXPECT_EQ(taken.column_text(0), "hash-ngram-v1");
  EXPECT_EQ(vector::blob_floats(taken.column_blob(1)), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(taken.column_text(2), "indexed");
  // The segment's text still has its blanks, but the fingerprint is that of the trimmed text. One
  // made from the raw text would not match here.
  EXPECT_EQ(taken.column_text(3), vector::content_fingerprint("hello there"));

  // Back into the library it came from: the content hash is known there.
  const auto again = engine(lib.data, {request("library.importPack", {{"path", pack}})}).at(0);
  EXPECT_EQ(again["imported"], 0);
  EXPECT_EQ(again["skippedDuplicates"], 1);
  // The folder is there even though the one asset in the pack was skipped as a duplicate.
  EXPECT_TRUE(fs::is_directory(again["dir"].get<std::string>()));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets"), 1);
}

// ---- Import checks ------------------------------------------------------------------

class PackImport : public ::testing::Test {
 protected:
  // The measuring function is shared by the whole process. Setting an empty one ends the
  // replacement, so a test that fakes the free space does not affect those after it.
  void TearDown() override { disk_space::set_measure_for_tests({}); }

  // Runs the import in this process, so refusals arrive as an Error instead of a JSON reply.
  json import(const std::string& pack) { return asset_pack::import_asset_pack(lib.conn, lib.data, pack); }
  // Catches Error and nothing else; an exception of another type escapes and fails the test. A
  // successful import gives "<no error>", which equals none of the expected messages.
  std::string error_of(const std::string& pack) {
    try {
      import(pack);
    } catch (const Error& e) {
      return e.what();
    }
    return "<no error>";
  }
  std::string packs() const { return lib.data + "/packs"; }

  testing::Library lib;
  testing::TempDir in;
};

TEST_F(PackImport, RefusedPacksLeaveNoFolderAndNoRows) {
  // Names a media file for which the pack gets no entry.
  json with_media = minimal_asset("m");
  with_media["media"] = "media/m.mp4";
  // Puts the given text in the manifest as a keyframe's file, so the path is refused from the
  // manifest alone, without any such entry in the archive.
  auto keyframe_at = [](const std::string& file) {
    json asset = minimal_asset("k");
    asset["keyframes"] = {{{"time", 0}, {"shot", 0}, {"file", file}}};
    return manifest_of(json::array({asset}));
  };
  json newer = manifest_of(json::array());
  newer["version"] = 2;
  json other_format = manifest_of(json::array());
  other_format["format"] = "zip";
  struct Case {
    const char* name;
    std::optional<json> manifest;  // none: the file is not a zip at all
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  const std::string damaged = "the pack is damaged or not a .orvixpack";
  // The path cases cover a step to the parent, a root, a drive letter and a network share, the
  // last two in Windows form whatever the platform. In the last case the manifest is fine and the
  // bad name belongs to an archive entry, so the refusal comes from unpacking and has another
  // message.
  const std::vector<Case> cases = {
      {"parent folder", keyframe_at("../x.jpg"), {}, "unsafe path in the pack: ../x.jpg"},
      {"absolute", keyframe_at("/etc/x.jpg"), {}, "unsafe path in the pack: /etc/x.jpg"},
      {"drive", keyframe_at("C:\\x.jpg"), {}, "unsafe path in the pack: C:\\x.jpg"},
      {"share", keyframe_at("\\\\host\\x.jpg"), {}, "unsafe path in the pack: \\\\host\\x.jpg"},
      {"media missing", manifest_of(json::array({with_media})), {}, "media file missing from the pack: media/m.mp4"},
      {"newer", newer, {}, "this pack was made by a newer version of Orvix; update Orvix to import it"},
      {"other format", other_format, {}, "not a .orvixpack"},
      {"not a zip", std::nullopt, {}, damaged},
      {"unsafe entry", manifest_of(json::array()), {{"../outside.txt", "x"}},
       "the pack is damaged or could not be unpacked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pack = in.file("case.orvixpack");
    if (c.manifest) write_pack(pack, *c.manifest, c.entries);
    else testing::write_text(pack, "plain text, not an archive");
    EXPECT_EQ(error_of(pack), c.error);
    // Checked after each case, so a leftover folder is reported under the case that made it.
    EXPECT_TRUE(folders_under(packs()).empty());
    fs::remove(pack);
  }
  // A proper zip without manifest.json gives the same message as a file that is no zip.
  testing::write_document_fixture("zip", in.file("bare.zip"), json::array({{"other.txt", "x"}}).dump());
  EXPECT_EQ(error_of(in.file("bare.zip")), damaged);
  // A file that does not open is named with the reason.
  EXPECT_EQ(error_of(in.file("absent.orvixpack")), "open " + in.file("absent.orvixpack") + ": No such file or directory");
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets"), 0);
}

// An asset whose file name, extension or kind is missing or of another type
// has no row the library could hold: the import is refused naming the value
// and what it is, and the batch it was in leaves nothing behind.
TEST_F(PackImport, AssetsWithoutTheirRequiredTextsAreRefusedNamingTheValue) {
  // Gives an otherwise complete asset with one field replaced, so the message can only be about
  // that field.
  const auto with = [](const char* key, json value) {
    json asset = minimal_asset("bad");
    asset[key] = std::move(value);
    return asset;
  };
  json without_kind = minimal_asset("bad");
  without_kind.erase("kind");
  const std::vector<std::pair<json, std::string>> cases = {
      {with("fileName", 5), "pack manifest: assets[1].fileName must be text, but it is a number"},
      {with("fileName", json::array({"a.m4a"})), "pack manifest: assets[1].fileName must be text, but it is an array"},
      {with("ext", nullptr), "pack manifest: assets[1].ext must be text, but it is null"},
      {with("kind", json::object()), "pack manifest: assets[1].kind must be text, but it is an object"},
      {with("kind", true), "pack manifest: assets[1].kind must be text, but it is a boolean"},
      {without_kind, "pack manifest: assets[1].kind must be text, but it is missing"},
      {"bad.m4a", "pack manifest: assets[1] must be an object, but it is text"},
      {7, "pack manifest: assets[1] must be an object, but it is a number"},
  };
  for (const auto& [bad, error] : cases) {
    SCOPED_TRACE(bad.dump());
    const auto pack = in.file("fields.orvixpack");
    // The good asset comes first. That makes the reported index 1, and the row count of 0 below
    // shows that the good one is not kept either.
    write_pack(pack, manifest_of({minimal_asset("good"), bad}));
    EXPECT_EQ(error_of(pack), error);
    EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets"), 0);
    EXPECT_TRUE(folders_under(packs()).empty());
    fs::remove(pack);
  }
}

TEST_F(PackImport, AcceptedVersionsAndDotPathsImport) {
  // The manifest says "./keyframes/...", while the archive entry has no "./". Both must lead to
  // the same unpacked file.
  json dotted = minimal_asset("d");
  dotted["keyframes"] = {{{"time", 5}, {"shot", 0}, {"file", "./keyframes/d/00000.jpg"}}};
  struct Case {
    const char* name;
    json version;  // null: no "version" at all
    json assets;
  };
  // The integer 2 is refused as newer in RefusedPacksLeaveNoFolderAndNoRows. Here the text "2",
  // the number 2.5 and a missing version all pass, since none of them is an integer above 1.
  const std::vector<Case> cases = {
      {"one", 1, json::array()}, {"text two", "2", json::array()}, {"none", nullptr, json::array()},
      {"a float", 2.5, json::array()}, {"dot path", 1, json::array({dotted})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = manifest_of(c.assets);
    if (c.version.is_null()) manifest.erase("version");
    else manifest["version"] = c.version;
    const auto pack = in.file("ok.orvixpack");
    // The picture is in each pack, also where no asset mentions it, so an entry that nothing
    // refers to must not stop an import.
    write_pack(pack, manifest, {{"keyframes/d/00000.jpg", "pic"}});
    const auto reply = import(pack);
    EXPECT_EQ(reply["imported"], c.assets.size());
    EXPECT_EQ(reply["skippedDuplicates"], 0);
    EXPECT_TRUE(fs::is_directory(reply["dir"].get<std::string>()));
  }
  const auto frame = lib.text("SELECT frame_path FROM keyframes WHERE time_ms = ?1", "5");
  // The stored path points into the new folder under packs/, named after ok.orvixpack, and the
  // picture can be read from there.
  EXPECT_TRUE(frame.starts_with(packs() + "/ok-")) << frame;
  EXPECT_EQ(testing::read_text(frame), "pic");
}

// Manifest texts written by other tools: repeated keys, numbers beyond the
// 64-bit range, deep nesting. Each reads as the ordinary JSON reading of the
// text would: the last of repeated keys counts, an integer too large for 64
// bits is no integer, and nesting deeper than the fast parser goes still reads.
TEST_F(PackImport, ManifestTextsReadAsTheirJson) {
  // The manifests are put together as text because a json object cannot hold a repeated key.
  const std::string asset = minimal_asset("t").dump();
  std::string deep;
  // 3,000 lists inside each other, with as many closing brackets, under a key the import has no
  // use for.
  for (int i = 0; i < 3000; ++i) deep += '[';
  for (int i = 0; i < 3000; ++i) deep += ']';
  struct Case {
    const char* name;
    std::string manifest;
    std::string outcome;  // "imported N" or the error
    std::optional<std::int64_t> size_bytes;
  };
  // For the size cases the asset's closing brace is cut off and a second sizeBytes added, which
  // replaces the earlier 10. 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and
  // 12.0 is not an integer, so both are stored as 0. The version with 24 digits is no integer
  // either and so not newer.
  const std::vector<Case> cases = {
      {"last format counts", R"({"format":"zip","format":"orvixpack","version":1,"assets":[)" + asset + "]}",
       "imported 1", 10},
      {"earlier format replaced", R"({"format":"orvixpack","format":"zip","version":1,"assets":[]})",
       "not a .orvixpack", std::nullopt},
      {"version past 64 bits", R"({"format":"orvixpack","version":100000000000000000000000,"assets":[)" + asset +
       "]}", "imported 1", 10},
      {"negative version", R"({"format":"orvixpack","version":-3,"assets":[)" + asset + "]}", "imported 1", 10},
      {"size past int64", R"({"format":"orvixpack","version":1,"assets":[)" +
       asset.substr(0, asset.size() - 1) + R"(,"sizeBytes":18446744073709551615}]})", "imported 1", 0},
      {"size as a float", R"({"format":"orvixpack","version":1,"assets":[)" +
       asset.substr(0, asset.size() - 1) + R"(,"sizeBytes":12.0}]})", "imported 1", 0},
      {"deep nesting", R"({"format":"orvixpack","version":1,"extra":)" + deep + R"(,"assets":[)" + asset + "]}",
       "imported 1", 10},
      {"not json", R"({"format":"orvixpack","version":1,"assets":[)", "the pack is damaged or not a .orvixpack",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row of the case before, so the size read below belongs to this case.
    lib.conn.exec("DELETE FROM assets");
    const auto pack = in.file("text.orvixpack");
    // Written directly, not through write_pack, which takes a parsed manifest and would lose the
    // repeated keys.
    testing::write_document_fixture("zip", pack, json::array({{"manifest.json", c.manifest}}).dump());
    // Success and refusal end up in one text, so a case that should fail but imports shows both
    // results in the message.
    std::string outcome;
    try {
      outcome = "imported " + import(pack)["imported"].dump();
    } catch (const Error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    if (c.size_bytes) {
      EXPECT_EQ(lib.conn.query_int64("SELECT size_bytes FROM assets"), *c.size_bytes);
    }
    fs::remove(pack);
  }
}

TEST_F(PackImport, TooLittleSpaceIsRefusedBeforeUnpacking) {
  const auto pack = in.file("big.orvixpack");
  write_pack(pack, manifest_of(json::array()));
  // Reports 1,000,000 bytes free, which the message shows as 1 MB. The pack holds an empty
  // manifest, so nearly all of the 67 MB is a margin added to the unpacked size.
  disk_space::set_measure_for_tests([](const std::string&) { return std::optional<std::uint64_t>(1'000'000); });
  EXPECT_TRUE(error_of(pack).starts_with("not enough disk space: needs 67 MB, 1 MB free on ")) << error_of(pack);
  EXPECT_TRUE(folders_under(packs()).empty());
}

TEST_F(PackImport, PeopleAreLinkedByFaceOrExactNameAndPlaceholdersStayApart) {
  // The faces already known need an asset to belong to. Its rows are left out again when the
  // imported appearances are looked up.
  lib.add_asset("x1", "x1.m4a");
  // Bob and Dana have real names, while Person 3 and Speaker 3 have placeholder names of the kind
  // given before anyone names a person.
  lib.conn.execute(
      "INSERT INTO people (id, display_name, source, created_at) VALUES "
      "('p-bob', 'Bob', 'manual', datetime('now')), ('p-person3', 'Person 3', 'face-sface', datetime('now')), "
      "('p-speaker3', 'Speaker 3', 'voice', datetime('now')), ('p-dana', 'Dana', 'manual', datetime('now'))");
  auto face = [&](const std::string& person, const std::vector<float>& v) {
    auto blob = vector::vector_blob(v);
    auto stmt = lib.conn.prepare(
        "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at) "
        "VALUES (?1, ?2, 'x1', 0, ?3, ?4, 'face-test', datetime('now'))");
    stmt.bind_all("e-" + person, person, static_cast<std::int64_t>(v.size()));
    stmt.bind_blob(4, blob);
    stmt.run();
  };
  // The two known faces are at right angles to each other, so a vector pointing along one of them
  // cannot match the other.
  face("p-speaker3", {1, 0, 0, 0});
  face("p-dana", {0, 1, 0, 0});
  // Each person in the pack gets a different appearance time, and at() uses it to find which
  // person in the library that entry was linked to.
  auto person = [](const std::string& name, std::int64_t time, json embeddings) {
    return json{{"name", name}, {"source", "pack-src"}, {"appearances", {{{"speaker", nullptr}, {"time", time}}}},
                {"embeddings", std::move(embeddings)}};
  };
  // Takes the base64 text instead of floats, so an unreadable vector can be passed too.
  auto emb = [](const std::string& v) { return json::array({{{"time", 0}, {"dim", 4}, {"v", v}, {"model", "face-test"}}}); };
  json asset = minimal_asset("ppl");
  // Bob has no vector and can match by name alone. Carol's {2,0,0,0} and Eve's {0,3,0,0} point the
  // same way as the faces of Speaker 3 and Dana, only longer. Frank's vector cannot be read and
  // his name is unknown.
  asset["people"] = {person("Person 3", 1, json::array()), person("Bob", 2, json::array()),
                     person("Carol", 3, emb(floats_b64({2, 0, 0, 0}))), person("Eve", 4, emb(floats_b64({0, 3, 0, 0}))),
                     person("Frank", 5, emb("!!not base64!!"))};
  const auto pack = in.file("people.orvixpack");
  write_pack(pack, manifest_of(json::array({asset})));
  ASSERT_EQ(import(pack)["imported"], 1);

  using Person = std::pair<std::string, std::string>;
  auto at = [&](int time) {
    auto stmt = lib.conn.prepare(
        "SELECT p.id, p.display_name FROM person_appearances a JOIN people p ON p.id = a.person_id "
        "WHERE a.time_ms = ?1 AND a.asset_id <> 'x1'");
    stmt.bind(1, time);
    EXPECT_TRUE(stmt.step());
    return std::pair(stmt.column_text(0), stmt.column_text(1));
  };
  // The library has a Person 3 as well, but equal placeholder names say nothing about being the
  // same person, so a new one is made.
  EXPECT_TRUE(at(1).first.starts_with("person-pack-"));
  EXPECT_EQ(at(1).second, "Person 3");
  EXPECT_EQ(at(2), Person("p-bob", "Bob"));
  // The match is by face, and the real name from the pack takes the place of the placeholder.
  EXPECT_EQ(at(3), Person("p-speaker3", "Carol"));
  // Also matched by face, but Dana is a real name already and is kept over Eve.
  EXPECT_EQ(at(4), Person("p-dana", "Dana"));
  EXPECT_TRUE(at(5).first.starts_with("person-pack-"));
  // The vector this person had before, plus the one that came with Carol.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM person_embeddings WHERE person_id = 'p-speaker3'"), 2);
}

TEST_F(PackImport, VectorsThatDoNotFitGoBackToTheQueue) {
  json asset = minimal_asset("v");
  // c has blanks around its text, and d is a camera line, which gets no vector of its own.
  asset["segments"] = {{"a", 0, 10, "utterance", "first line", nullptr},
                       {"b", 20, 30, "utterance", "second line", nullptr},
                       {"c", 40, 50, "utterance", " third line ", nullptr},
                       {"d", 60, 70, "camera", "camera tag", nullptr}};
  // Only the third entry fits. The others, in order: text that is not base64, four floats declared
  // as 8, a camera line, a segment number past the end, another model, and an entry naming neither
  // segment nor keyframe.
  asset["embeddings"] = {
      {{"segment", 0}, {"model", "hash-ngram-v1"}, {"dim", 4}, {"v", "***"}},
      {{"segment", 1}, {"model", "hash-ngram-v1"}, {"dim", 8}, {"v", floats_b64({1, 2, 3, 4})}},
      {{"segment", 2}, {"model", "hash-ngram-v1"}, {"dim", 4}, {"v", floats_b64({4, 3, 2, 1})}},
      {{"segment", 3}, {"model", "hash-ngram-v1"}, {"dim", 4}, {"v", floats_b64({1, 1, 1, 1})}},
      {{"segment", 9}, {"model", "hash-ngram-v1"}, {"dim", 4}, {"v", floats_b64({1, 1, 1, 1})}},
      {{"segment", 2}, {"model", "other-model"}, {"dim", 4}, {"v", floats_b64({1, 1, 1, 1})}},
      {{"model", "hash-ngram-v1"}, {"dim", 1}, {"v", floats_b64({1})}},
  };
  const auto pack = in.file("vectors.orvixpack");
  write_pack(pack, manifest_of(json::array({asset})));
  const auto reply = import(pack);
  EXPECT_EQ(reply["imported"], 1);
  // Seven vectors less the one taken over. The count includes entries that no segment can use, so
  // it is not the number of lines embedded again.
  EXPECT_EQ(reply["reembedded"], 6);

  // The start times rise from a to d, so ids[0] to ids[3] stand for them in that order.
  const auto ids = column(lib.conn, "SELECT id FROM segments ORDER BY start_ms");
  ASSERT_EQ(ids.size(), 4u);
  auto store = vector::open_store(lib.data);
  // Gives an empty list when the segment has no vector, which is how the camera line is checked.
  auto stored = [&](const std::string& segment) {
    auto stmt = store.prepare("SELECT vector FROM segment_embeddings WHERE segment_id = ?1");
    stmt.bind(1, segment);
    return stmt.step() ? vector::blob_floats(stmt.column_blob(0)) : std::vector<float>();
  };
  // Taken over: the pack's own floats.
  EXPECT_EQ(stored(ids[2]), (std::vector<float>{4, 3, 2, 1}));
  // Left to the embedding queue, which embedded the line itself after the commit.
  EXPECT_EQ(stored(ids[0]), vector::hash_embed("first line"));
  EXPECT_EQ(stored(ids[1]), vector::hash_embed("second line"));
  EXPECT_TRUE(stored(ids[3]).empty());
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embeddings WHERE dim = 0"), 0);
  // Nothing is left waiting: the queued lines were already embedded when the import returned.
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending'"), 0);
}

TEST_F(PackImport, AFailedBatchKeepsTheCommittedOnesAndTakesItsVectorsBack) {
  json assets = json::array();
  for (int i = 0; i < 1200; ++i) {
    json asset = minimal_asset("src-" + std::to_string(i));
    asset["segments"] = {{"s", 0, 10, "utterance", "line " + std::to_string(i), nullptr}};
    // Each asset brings a vector that fits, so the batch that fails also has vectors to take back.
    asset["embeddings"] = {{{"segment", 0}, {"model", "hash-ngram-v1"}, {"dim", 2}, {"v", floats_b64({1, 0})}}};
    if (i == 1099) asset.erase("kind");  // NOT NULL: the insert of asset 1,100 fails
    assets.push_back(std::move(asset));
  }
  const auto pack = in.file("many.orvixpack");
  write_pack(pack, manifest_of(assets));
  EXPECT_NE(error_of(pack), "<no error>");

  // The first 1,000 assets were committed as a batch. The bad one has index 1099, in the second
  // batch, so the 99 good ones before it are not kept.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets"), 1000);
  // The folder has to stay, unlike after a full refusal, because assets from it were committed.
  ASSERT_EQ(folders_under(packs()).size(), 1u);
  EXPECT_TRUE(fs::exists(folders_under(packs())[0] + "/manifest.json"));
  std::set<std::string> known;
  for (auto& id : column(lib.conn, "SELECT id FROM assets")) known.insert(id);
  auto store = vector::open_store(lib.data);
  // A table name cannot be a bound parameter, so it is joined into the statement.
  for (const char* table : {"segment_embeddings", "segment_embed_meta"}) {
    SCOPED_TRACE(table);
    const auto owners = column(store, std::string("SELECT DISTINCT asset_id FROM ") + table);
    // 1,000 different owners, each found among the 1,000 assets kept, means the two sets are
    // equal: no vector of the failed batch remains and none of the committed ones is lost.
    EXPECT_EQ(owners.size(), 1000u);
    for (const auto& owner : owners) EXPECT_TRUE(known.count(owner)) << owner;
  }
}

// ---- The row and text forms ---------------------------------------------------------

TEST(PackForms, Base64PadsShortGroups) {
  // One spare byte gives two padding signs and two give one: "f" is 0x66, which splits into 25 and
  // 32, so Z and g. The last case has high bytes and shows the alphabet with '/' in use.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& [in, want] : cases) {
    const std::vector<std::uint8_t> bytes(in.begin(), in.end());
    EXPECT_EQ(asset_pack::base64_encode(bytes), want);
    EXPECT_EQ(util::decode_base64(want), bytes);
  }
}

// Pack vectors are read exactly as the engine's base64 reading reads them:
// white space and padding anywhere, both alphabets, short last groups, and
// any other character making the vector unreadable.
TEST(PackForms, VectorTextsDecodeAsBase64Does) {
  // 1,024 floats are 4,096 bytes, which is 5,464 characters of base64 with two padding signs.
  std::vector<float> long_vector(1024);
  for (std::size_t i = 0; i < long_vector.size(); ++i) long_vector[i] = static_cast<float>(i) * -0.37f;
  const std::string long_text = floats_b64(long_vector);
  // Several of these do not fill whole floats: AACAPwA decodes to 5 bytes, one float and a byte
  // over, and both readers must treat the rest alike. The last text is broken after 17 characters,
  // so the line break falls inside a group of four.
  const std::vector<std::string> texts = {
      "", "AACAPw==", "AACAPw", "AACA\nPw==\r\n", " A A C A P w = = ", "AAC=APw", "AACAPwAAAEA=", "AAAA-_-_",
      "AAAA+/+/", "AACAPwA", "AACAPwAA", "AACAPwAAA", "A", "AACAP!==", "AACAPw==\v", "\xc3\xa9" "AAA", long_text,
      long_text.substr(0, 17) + "\n" + long_text.substr(17)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // Stays empty when the general reader throws, because decode_vector_b64 reports an unreadable
    // text as an empty vector.
    std::vector<float> want;
    try {
      want = vector::blob_floats(util::decode_base64(text));
    } catch (const Error&) {
    }
    const auto got = asset_pack::decode_vector_b64(text);
    // Has to stop the test, since the comparison below reads got.size() floats from both sides.
    ASSERT_EQ(got.size(), want.size());
    if (!got.empty()) {
      // Compares bits, because a NaN is not equal to itself and 0.0 equals -0.0.
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    }
  }
  // Fixed answers, because the loop above would also pass if both readers were wrong in the same
  // way.
  EXPECT_EQ(asset_pack::decode_vector_b64(long_text), long_vector);
  EXPECT_EQ(asset_pack::decode_vector_b64("AACAPw=="), std::vector<float>{1.0f});
  EXPECT_TRUE(asset_pack::decode_vector_b64("AACAP!==").empty());
}

TEST(PackForms, RowsMapEveryStorageClass) {
  testing::Library lib;
  // v has no declared type, so SQLite stores each value as it is given and every storage class can
  // occur in one column.
  lib.conn.exec("CREATE TABLE forms (asset_id TEXT, v)");
  lib.conn.execute("INSERT INTO forms VALUES ('a', NULL), ('a', 7), ('a', 2.5), ('a', 'plain'), ('a', 'b')");
  // Bound as a parameter, as SQL has no plain literal for infinity. JSON has no such number, so it
  // must come out as null.
  lib.conn.execute("INSERT INTO forms VALUES ('a', ?1)", std::numeric_limits<double>::infinity());
  // The text is "ok" followed by the byte FF, which is not valid UTF-8 and must turn into U+FFFD.
  // The blob 00 FF 10 becomes the base64 text AP8Q, with no padding for three bytes.
  lib.conn.execute("INSERT INTO forms VALUES ('a', CAST(X'6F6BFF' AS TEXT)), ('a', X'00FF10')");
  const auto rows = asset_pack::query_rows_as_json(lib.conn, "SELECT v FROM forms WHERE asset_id = ?1 ORDER BY rowid", "a");
  // A row is a list with one value per column, so each of these has a single element.
  EXPECT_EQ(rows, (json{{nullptr}, {7}, {2.5}, {"plain"}, {"b"}, {nullptr}, {"ok\xEF\xBF\xBD"}, {"AP8Q"}}));
  // A statement that cannot be prepared must throw instead of giving an empty list, which would
  // look like an asset without rows.
  EXPECT_THROW(asset_pack::query_rows_as_json(lib.conn, "SELECT nope FROM forms WHERE asset_id = ?1", "a"), Error);
}

}  // namespace asset_pack_test
}  // namespace orvix
