// Package export folders: the engine's export over stdio followed by polling
// its status, the folder and file names it chooses, and the footage-log
// workbook as Debian's zipfile, openpyxl, xmllint and LibreOffice read it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "ocr_fixture.hpp"
#include "package_export.hpp"
#include "process.hpp"
#include "util.hpp"
#include "util/new_file.hpp"
#include "util/unicode.hpp"

namespace orvix {
namespace package_export_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using package_export::PkgAsset;

// ---- helpers ----

void mark_analysed(testing::Library& lib, const std::string& id, const std::string& status = "transcribed") {
  // The two placeholders are numbered, so id binds to ?1 and status to ?2 even though the
  // statement mentions ?2 first.
  lib.conn.execute("UPDATE assets SET status = ?2 WHERE id = ?1", id, status);
}

// Fills one asset with rows stored out of order or overlapping, so the texts expected later depend
// on the export's own sorting and merging. The segment at 65000 ms goes in before the one at 1500
// ms, and its padded text comes back trimmed.
void add_details(testing::Library& lib, const std::string& id) {
  db::insert_segment(lib.conn, id + "-s2", id, 65000, 70000, "utterance", std::string("  second line \n"),
                     std::nullopt);
  db::insert_segment(lib.conn, id + "-s1", id, 1500, 4000, "speech", std::string("first line"), std::nullopt);
  // On-screen text is a segment too, yet the expected transcript has no "slide text" line: just
  // the speech and utterance rows end up in the .txt file.
  db::insert_segment(lib.conn, id + "-ocr", id, 2000, 3000, "ocr", std::string("slide text"), std::nullopt);
  // 'beach' is both a topic tag and a user tag. The export is expected to list "beach, travel,
  // family": topic tags first, in alphabetical order rather than insertion order, then the user
  // tags not yet named.
  lib.conn.execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES (?1, 'travel'), (?1, 'beach')", id);
  lib.conn.execute(
      "INSERT INTO asset_user_tags (asset_id, tag, added_at) VALUES (?1, 'beach', 'x'), (?1, 'family', 'x')", id);
  // The brief summary is the older of the two, so a pick by newest created_at would give 'long
  // one'. The tests expect 'A day out.', which ties the choice to the template and not to the
  // date.
  lib.conn.execute(
      "INSERT INTO asset_summaries (asset_id, template_id, content, created_at) VALUES "
      "(?1, 'detailed_summary', 'long one', '2030-01-01'), (?1, 'brief_summary', 'A day out.', '2020-01-01')",
      id);
  // Chapter 1 is inserted before chapter 0. The key moments are expected as Arrival, then Lunch.
  lib.conn.execute(
      "INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES "
      "(?1, 1, 60000, 70000, 'Lunch'), (?1, 0, 0, 60000, 'Arrival')",
      id);
}

// Polls until the state is something other than "running", so "error", "cancelled" and "unknown"
// end the wait as well as "done"; callers must check which one they got. The lambda writes into
// status by reference, so the value returned is the very reply that ended the loop.
json wait_for_end(testing::StdioEngine& engine, const std::string& job_id) {
  json status;
  const bool ended = testing::eventually(
      [&] {
        status = engine.call("library.exportPackageStatus", {{"jobId", job_id}});
        return status["state"] != "running";
      },
      std::chrono::seconds(120));
  // Throwing makes a hung export fail the calling test at once, instead of handing it a
  // half-finished status to compare.
  if (!ended) throw std::runtime_error("export " + job_id + " still running");
  return status;
}

// Starts an export and follows it to its end: {reply, final status}.
std::pair<json, json> export_package(testing::StdioEngine& engine, const json& params) {
  json reply = engine.call("library.exportPackage", params);
  // A refused request has no job to follow, so the status half of the pair is a null json. Tests
  // that use it check the state first.
  if (!reply.contains("jobId")) return {reply, json()};
  return {reply, wait_for_end(engine, reply["jobId"].get<std::string>())};
}

json read_json(const fs::path& path) { return json::parse(testing::read_text(path.string())); }

// Lists what lies below root as relative paths, with a slash after folder names, such as
// "media/day1/". A set makes the comparison independent of the order in which the file system
// returns entries, and comparing whole sets also catches files that should not be there. A root
// that does not exist gives an empty set.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

// Reads a workbook back: its zip entries, each part's xmllint verdict and the
// sheet as openpyxl sees it.
constexpr const char* kWorkbookScript = R"PY(
import json, os, subprocess, sys, tempfile, zipfile
import openpyxl
path = sys.argv[1]
out = {"entries": [], "xmllint": {}}
with zipfile.ZipFile(path) as z, tempfile.TemporaryDirectory() as tmp:
    for info in z.infolist():
        data = z.read(info.filename)
        out["entries"].append([info.filename, info.compress_type, list(info.date_time), len(data)])
        part = os.path.join(tmp, "part.xml")
        with open(part, "wb") as f:
            f.write(data)
        lint = subprocess.run(["xmllint", "--noout", part], capture_output=True, text=True)
        out["xmllint"][info.filename] = lint.stderr if lint.returncode else "ok"
    out["sheetXml"] = z.read("xl/worksheets/sheet1.xml").decode("utf-8")
    out["workbookXml"] = z.read("xl/workbook.xml").decode("utf-8")
book = openpyxl.load_workbook(path)
out["sheets"] = book.sheetnames
sheet = book[book.sheetnames[0]]
out["freeze"] = sheet.freeze_panes
out["widths"] = [sheet.column_dimensions[c].width for c in "ABCDEFGHIJ"]
out["rows"] = [["" if v is None else v for v in row] for row in sheet.iter_rows(values_only=True)]
out["styles"] = [[c.font.b, c.alignment.wrap_text] for c in sheet[2]] if sheet.max_row > 1 else []
print(json.dumps(out))
)PY";

// Runs the script with "python3 -c", so the path arrives as sys.argv[1]. The script prints one
// JSON object on standard output. If the zip, a part or the workbook cannot be opened, Python
// exits with an error and its stderr becomes the exception text. Empty cells come back as ""
// instead of null, so rows can be compared with plain strings.
json inspect_workbook(const std::string& path) {
  process::Command python("/usr/bin/python3");
  python.arg("-c").arg(kWorkbookScript).arg(path);
  auto result = process::run(python, {}, std::chrono::seconds(120));
  if (!result.success()) throw std::runtime_error("inspect " + path + ": " + result.err);
  return json::parse(result.out);
}

// Without pipeline workers no deep-analysis backfill rebuilds the chapters
// the tests store while an export reads them.
testing::EnvList quiet_env(testing::Library& lib) {
  return {{"ORVIX_LLAMA_SERVER_BIN", lib.dir.file("absent")},
          {"ORVIX_LLAMA_BIN", lib.dir.file("absent")},
          {"ORVIX_PIPELINE_WORKER", "0"}};
}

// ---- the export over the engine ----

TEST(PackageExport, TwoAssetsInTwoFoldersGiveTheWholePackage) {
  testing::Library lib;
  lib.add_asset("a1", "trip/day1/beach.m4a");
  // 3723000 ms is 3600 + 120 + 3 seconds, which the workbook must show as 01:02:03. The status
  // "indexed" passes as analysed, so this asset needs no mark_analysed call.
  lib.add_asset("a2", "trip/day2/beach.m4a", true, "indexed", 3723000);
  mark_analysed(lib, "a1");
  add_details(lib, "a1");
  lib.conn.execute("UPDATE assets SET title = 'Beach walk' WHERE id = 'a1'");
  const std::string dest = lib.dir.file("exports");

  testing::StdioEngine engine(lib.data, quiet_env(lib));
  // The number 17 among the ids is not a string and is dropped without an error: the total below
  // is 2, and the skipped list stays empty.
  auto [reply, status] = export_package(engine, {{"assetIds", {"a1", 17, "a2"}}, {"destDir", dest}, {"title", "Trip"}});
  ASSERT_TRUE(reply.contains("jobId")) << reply;
  EXPECT_EQ(reply["out"], dest + "/Trip");
  EXPECT_EQ(reply["jobId"].get<std::string>().size(), 36u);
  // The stage is a zero-based index into stages, so a finished job stands at 3, the last of the
  // four names. The whole object is compared, so a field added to the status has to be added here
  // too.
  EXPECT_EQ(status,
            json({{"state", "done"},
                  {"stage", 3},
                  {"stages", {"Freeze file list", "Copy original media", "Write Footage Log", "Finalize package"}},
                  {"done", 2},
                  {"total", 2},
                  {"error", nullptr},
                  {"out", dest + "/Trip"},
                  {"skipped", json::array()}}));

  const fs::path out = dest + "/Trip";
  // The folder shared by both sources, trip, is left out, and what remains below it (day1, day2)
  // keeps the two files named beach.m4a apart. Transcripts repeat the same relative folders.
  EXPECT_EQ(tree(out), (std::set<std::string>{
                           "media/", "media/day1/", "media/day1/beach.m4a", "media/day2/", "media/day2/beach.m4a",
                           "transcripts/", "transcripts/day1/", "transcripts/day1/beach.txt",
                           "transcripts/day1/beach.json", "transcripts/day2/", "transcripts/day2/beach.txt",
                           "transcripts/day2/beach.json", "Trip Footage Log.xlsx", "manifest.json"}));
  EXPECT_EQ(testing::read_text((out / "media/day1/beach.m4a").string()), "media of a1");
  // Clock marks round down to whole seconds: 1500 ms gives 00:00:01 and 65000 ms gives 00:01:05.
  // Lines are joined by a line feed, with none after the last.
  EXPECT_EQ(testing::read_text((out / "transcripts/day1/beach.txt").string()),
            "[00:00:01] first line\n[00:01:05] second line");
  // An asset without segments still gets its transcript file, with nothing in it.
  EXPECT_EQ(testing::read_text((out / "transcripts/day2/beach.txt").string()), "");

  const std::string transcript_json = testing::read_text((out / "transcripts/day1/beach.json").string());
  const json expected_transcript = {{"file", "beach.m4a"},
                                    {"keyMoments",
                                     {{{"startMs", 0}, {"time", "00:00:00"}, {"title", "Arrival"}},
                                      {{"startMs", 60000}, {"time", "00:01:00"}, {"title", "Lunch"}}}},
                                    {"summary", "A day out."},
                                    {"tags", {"beach", "travel", "family"}},
                                    {"title", "Beach walk"}};
  // Compared as text, not as parsed JSON, so the indent of two and the key order count as well.
  // nlohmann::json keeps object keys sorted, which is why the expected object can be written in
  // any order.
  EXPECT_EQ(transcript_json, expected_transcript.dump(2));
  EXPECT_EQ(read_json(out / "transcripts/day2/beach.json")["title"], nullptr);

  const json manifest = read_json(out / "manifest.json");
  // Parsing the file and dumping it again must give back the same bytes, so the manifest may have
  // no trailing line feed and no other spacing.
  EXPECT_EQ(testing::read_text((out / "manifest.json").string()), manifest.dump(2)) << "pretty, sorted keys";
  EXPECT_EQ(manifest["files"], json({{{"assetId", "a1"}, {"file", "beach.m4a"}, {"media", "media/day1/beach.m4a"}},
                                     {{"assetId", "a2"}, {"file", "beach.m4a"}, {"media", "media/day2/beach.m4a"}}}));
  EXPECT_EQ(manifest["generator"], "Orvix");
  EXPECT_EQ(manifest["title"], "Trip");
  const std::string created = manifest["createdAt"];
  // The time itself cannot be known in advance, so the test pins its form: an explicit +00:00
  // offset instead of "Z", and a year that begins with 20.
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  EXPECT_EQ(created.substr(0, 2), "20") << created;

  const json rows = inspect_workbook((out / "Trip Footage Log.xlsx").string())["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // Row 0 is the header, so the assets start at row 1. No duration was stored for a1, which leaves
  // its cell empty, while its few bytes round to "0.0". The excerpt is the transcript with clock
  // marks removed and lines joined by spaces.
  EXPECT_EQ(rows[1],
            json({"beach.m4a", "Beach walk", "media/day1/beach.m4a", "audio", "", "0.0", "beach, travel, family",
                  "A day out.", "00:00:00 Arrival\n00:01:00 Lunch", "first line second line"}));
  EXPECT_EQ(rows[2][4], "01:02:03");
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PackageExport, FolderNamesCountUpAndTitlesAreMadeSafe) {
  testing::Library lib;
  lib.add_asset("a1", "one.m4a");
  mark_analysed(lib, "a1");
  // Neither "nested" nor "exports" is made by the test, so the export has to create the parent
  // folders as well.
  const std::string dest = lib.dir.file("nested/exports");
  testing::StdioEngine engine(lib.data, quiet_env(lib));

  struct Case {
    json title;
    std::string folder;
    std::string safe_title;  // names the workbook
  };
  // The order matters, because the cases share one destination. The first four fall back to the
  // same name and so count up to (4). "..." has nothing left once its dots are gone. In "  Notes
  // ." the outer spaces go first and the dot after them, so the space before the dot survives as
  // "Notes ".
  const std::vector<Case> cases = {
      {json(), "Orvix package", "Orvix package"},
      {json(), "Orvix package (2)", "Orvix package"},
      {json(42), "Orvix package (3)", "Orvix package"},
      {json("..."), "Orvix package (4)", "Orvix package"},
      {json("a/b:c?"), "a_b_c_", "a_b_c_"},
      {json("  Notes ."), "Notes ", "Notes "},
  };
  for (const auto& c : cases) {
    json params = {{"assetIds", {"a1"}}, {"destDir", dest}};
    // A null title in the table means that the request has no title key at all; 42 stands for a
    // key with the wrong type.
    if (!c.title.is_null()) params["title"] = c.title;
    auto [reply, status] = export_package(engine, params);
    EXPECT_EQ(reply["out"], dest + "/" + c.folder) << c.title;
    EXPECT_EQ(status["state"], "done") << c.title;
    const fs::path out = fs::path(dest) / c.folder;
    const json manifest = read_json(out / "manifest.json");
    // Cleaning applies to the folder and workbook names alone. The manifest keeps a string title
    // untouched, such as "a/b:c?" or "...", and has the default name when the title was absent or
    // not a string.
    EXPECT_EQ(manifest["title"], c.title.is_string() ? c.title : json("Orvix package")) << "the title as given";
    EXPECT_EQ(manifest["files"][0]["media"], "media/one.m4a") << "a single asset sits right under media";
    EXPECT_TRUE(fs::exists(out / (c.safe_title + " Footage Log.xlsx"))) << c.title;
  }
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PackageExport, RequestErrorsAndUnknownJobs) {
  testing::Library lib;
  lib.add_asset("pending", "pending.m4a");
  lib.add_asset("picture", "picture.jpg", true, "failed");
  lib.add_asset("moved", "moved.m4a", true, "missing");
  const std::string dest = lib.dir.file("exports");
  testing::StdioEngine engine(lib.data, quiet_env(lib));

  // The first case combines three stored statuses that do not count as analysed with an id that is
  // not in the library. A plain string in place of the id array is treated as no ids. The last two
  // cases name an asset that is not ready either, yet get the destDir message, so the destination
  // is checked before the assets.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"assetIds", {"pending", "picture", "moved", "nobody"}}, {"destDir", dest}}, "No analyzed files are ready to export."},
      {{{"assetIds", "pending"}, {"destDir", dest}}, "No analyzed files are ready to export."},
      {{{"assetIds", {"pending"}}}, "destDir required"},
      {{{"assetIds", {"pending"}}, {"destDir", 3}}, "destDir required"},
  };
  for (const auto& [params, message] : cases) {
    EXPECT_EQ(engine.call("library.exportPackage", params), json({{"error", message}})) << params;
  }
  EXPECT_FALSE(fs::exists(dest)) << "nothing is created for a failed request";

  // Asking about a job that does not exist is an ordinary answer, "unknown" or ok false. A jobId
  // that is absent or not a string is an error instead.
  EXPECT_EQ(engine.call("library.exportPackageStatus", {{"jobId", "no-such-job"}}), json({{"state", "unknown"}}));
  EXPECT_EQ(engine.call("library.exportPackageCancel", {{"jobId", "no-such-job"}}), json({{"ok", false}}));
  EXPECT_EQ(engine.call("library.exportPackageStatus", json::object()), json({{"error", "jobId required"}}));
  EXPECT_EQ(engine.call("library.exportPackageCancel", {{"jobId", 5}}), json({{"error", "jobId required"}}));

  // A folder that cannot be made is the request's error.
  testing::write_text(lib.dir.file("plain-file"), "x");
  // The asset has to count as analysed now; otherwise the request would stop at "No analyzed files
  // are ready to export." and never try to make the folder. The running engine picks up the change
  // from the library's database.
  mark_analysed(lib, "pending");
  const json blocked =
      engine.call("library.exportPackage", {{"assetIds", {"pending"}}, {"destDir", lib.dir.file("plain-file/sub")}});
  ASSERT_TRUE(blocked.contains("error")) << blocked;
  EXPECT_EQ(blocked["error"], "create " + lib.dir.file("plain-file/sub") + ": Not a directory");
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PackageExport, VanishedMediaIsSkippedAndFlagsLeaveOutTheirParts) {
  testing::Library lib;
  lib.add_asset("here", "clips/here.m4a");
  // The false leaves the media file unwritten: the library has a row for it, but there is nothing
  // on disk to copy.
  lib.add_asset("gone", "clips/gone.m4a", false);
  lib.add_asset("pic", "clips/pic.jpg");
  lib.conn.execute("UPDATE assets SET kind = 'image', status = 'ready' WHERE id = 'pic'");
  mark_analysed(lib, "here");
  mark_analysed(lib, "gone", "indexed");
  db::insert_segment(lib.conn, "g1", "gone", 0, 1000, "utterance", std::string("still here"), std::nullopt);
  const std::string dest = lib.dir.file("exports");
  testing::StdioEngine engine(lib.data, quiet_env(lib));

  auto [reply, status] = export_package(engine, {{"assetIds", {"here", "gone", "pic"}}, {"destDir", dest}});
  ASSERT_EQ(status["state"], "done") << status;
  // The skipped list holds file names, not ids or paths. A skipped asset still counts as done,
  // hence 3 below, and still gets its transcript files.
  EXPECT_EQ(status["skipped"], json({"gone.m4a"}));
  EXPECT_EQ(status["done"], 3);
  const fs::path out = reply["out"].get<std::string>();
  EXPECT_EQ(testing::read_text((out / "transcripts/gone.txt").string()), "[00:00:00] still here");
  EXPECT_TRUE(fs::exists(out / "transcripts/gone.json"));
  EXPECT_TRUE(fs::exists(out / "media/pic.jpg")) << "a ready picture is analysed";
  const json files = read_json(out / "manifest.json")["files"];
  EXPECT_EQ(files[0]["media"], "media/here.m4a");
  // In the manifest a file that was not copied has a null media path. The workbook shows the
  // original absolute path in that place.
  EXPECT_EQ(files[1]["media"], nullptr);
  // The workbook lists the skipped file at its own place, though it was first
  // written beside the copies as if every copy would be made; nothing of
  // that first one is left.
  const json rows = inspect_workbook((out / "Orvix package Footage Log.xlsx").string())["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][2], "media/here.m4a");
  EXPECT_EQ(rows[2][2], lib.media + "/clips/gone.m4a");
  EXPECT_EQ(rows[3][2], "media/pic.jpg");
  // Folder names from tree end in a slash, which makes filename() empty for them, so this check
  // looks at the names of files.
  for (const auto& name : tree(out)) EXPECT_FALSE(util::is_temp_name(fs::path(name).filename().string())) << name;

  struct FlagCase {
    json flags;
    std::set<std::string> absent;
    std::set<std::string> present;
  };
  // A part is left out by the JSON value false and nothing else. The third case sends "no" for
  // media and still expects the media folder.
  const std::vector<FlagCase> cases = {
      {{{"media", false}}, {"media/"}, {"transcripts/", "Orvix package Footage Log.xlsx", "manifest.json"}},
      {{{"transcripts", false}}, {"transcripts/"}, {"media/", "Orvix package Footage Log.xlsx", "manifest.json"}},
      {{{"inventory", false}, {"media", "no"}},
       {"Orvix package Footage Log.xlsx"},
       {"media/", "transcripts/", "manifest.json"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A destination per case (exports0, exports1, exports2) keeps the package name at "Orvix
    // package", with no number added for an earlier export.
    const fs::path case_dest = dest + std::to_string(i);
    json params = cases[i].flags;
    params["assetIds"] = {"here", "gone"};
    params["destDir"] = case_dest.string();
    auto [case_reply, case_status] = export_package(engine, params);
    ASSERT_EQ(case_status["state"], "done") << case_status;
    const auto names = tree(case_reply["out"].get<std::string>());
    for (const auto& name : cases[i].absent) EXPECT_EQ(names.count(name), 0u) << cases[i].flags << name;
    for (const auto& name : cases[i].present) EXPECT_EQ(names.count(name), 1u) << cases[i].flags << name;
    const json case_files = read_json(fs::path(case_reply["out"].get<std::string>()) / "manifest.json")["files"];
    // Repeats the engine's rule for the expected value: comparing the string "no" with false is
    // not equal, so media stays on in that case.
    const bool media_off = cases[i].flags.contains("media") && cases[i].flags["media"] == false;
    EXPECT_EQ(case_files[0]["media"], media_off ? json(nullptr) : json("media/here.m4a"));
  }

  // Cancelling a finished job answers true and changes nothing.
  const std::string job = reply["jobId"];
  EXPECT_EQ(engine.call("library.exportPackageCancel", {{"jobId", job}}), json({{"ok", true}}));
  // The status compared is that of the first export, three exports ago: a finished job can still
  // be asked about, and a late cancel does not turn "done" into "cancelled".
  EXPECT_EQ(engine.call("library.exportPackageStatus", {{"jobId", job}}), status);
  EXPECT_EQ(engine.finish(), 0);
}

// Media analysed for real: a picture whose text the fetched models read, a
// recording and a video whose speech no model recognised, and a document.
TEST(PackageExport, EveryAnalysedKindIsPackaged) {
  testing::Library lib;
  // Keyed by file name because the ids are not known until the import replies; the statuses are
  // later looked up through each asset's file_name.
  const std::map<std::string, std::string> expected_status = {
      {"sign.jpg", "ocr_ready"}, {"talk.m4a", "vad_ready"}, {"clip.mp4", "vad_ready"}, {"notes.md", "indexed"}};
  testing::make_text_picture(lib.media + "/sign.jpg", 1280, 720, {{"ORVIX 2024", 0.5, 80}});
  testing::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac"}, lib.media + "/talk.m4a");
  testing::make_tone_video(lib.media + "/clip.mp4", 3);
  testing::write_text(lib.media + "/notes.md", "# Notes\n\nWhat the day held.\n");
  auto env = quiet_env(lib);
  // The OCR runtime and models are added on top of the quiet environment. Pipeline workers stay
  // off, so analysis moves forward through the processNext calls below.
  env.insert(env.end(), {{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")},
                         {"ORVIX_OCR_ONNX", testing::ocr::real_model_folder(lib.dir.file("ocr"), false)}});
  testing::StdioEngine engine(lib.data, env);

  std::vector<std::string> paths;
  for (const auto& [name, status] : expected_status) paths.push_back(lib.media + "/" + name);
  const json imported = engine.call("library.importPaths", {{"paths", paths}});
  ASSERT_TRUE(imported.contains("imported")) << imported;
  std::vector<std::string> ids;
  for (const auto& entry : imported["imported"]) ids.push_back(entry.at("id").get<std::string>());
  // Each call moves the task queue on until the reply says idle. A reply without that key counts
  // as not idle, so the loop goes on until the time limit.
  ASSERT_TRUE(testing::eventually([&] { return engine.call("tasks.processNext").value("idle", false); },
                                  std::chrono::seconds(300)));
  for (const auto& id : ids) {
    const auto name = lib.text("SELECT file_name FROM assets WHERE id = ?1", id);
    // at() throws for a name that is not in the table, so an unexpected asset fails the test
    // instead of passing unnoticed.
    EXPECT_EQ(lib.status(id), expected_status.at(name)) << name;
  }

  auto [reply, status] = export_package(engine, {{"assetIds", ids}, {"destDir", lib.dir.file("out")}});
  ASSERT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["total"], ids.size());
  EXPECT_EQ(status["skipped"], json::array());
  const fs::path out = reply["out"].get<std::string>();
  for (const auto& [name, unused] : expected_status) {
    // The four files share one folder, so their copies sit right under media. Whole contents are
    // compared, which shows that the copies are byte for byte the originals.
    EXPECT_EQ(testing::read_text((out / "media" / name).string()), testing::read_text(lib.media + "/" + name)) << name;
  }
  // Nothing was recognised of the recording: its transcript is there, empty.
  EXPECT_EQ(testing::read_text((out / "transcripts/talk.txt").string()), "");
  EXPECT_EQ(read_json(out / "manifest.json")["files"].size(), ids.size());
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PackageExport, NamesDifferingOnlyInExtensionKeepBothTranscripts) {
  testing::Library lib;
  lib.add_asset("mp4", "a.mp4");
  lib.add_asset("mov", "a.mov");
  for (const char* id : {"mp4", "mov"}) mark_analysed(lib, id);
  db::insert_segment(lib.conn, "m1", "mp4", 0, 1000, "utterance", std::string("from mp4"), std::nullopt);
  db::insert_segment(lib.conn, "m2", "mov", 0, 1000, "utterance", std::string("from mov"), std::nullopt);
  testing::StdioEngine engine(lib.data, quiet_env(lib));

  // The two media names differ by extension and need no number, but both transcripts would be
  // called "a". The first asset keeps that name and the second gets "a (2)". The repeated id at
  // the end then has to avoid both sets of names.
  auto [reply, status] =
      export_package(engine, {{"assetIds", {"mp4", "mov", "mp4"}}, {"destDir", lib.dir.file("out")}});
  ASSERT_EQ(status["state"], "done") << status;
  const fs::path out = reply["out"].get<std::string>();
  EXPECT_EQ(testing::read_text((out / "transcripts/a.txt").string()), "[00:00:00] from mp4");
  EXPECT_EQ(testing::read_text((out / "transcripts/a (2).txt").string()), "[00:00:00] from mov");
  // An id given twice is exported twice: its second copy is numbered, and so
  // are its transcripts, whose "a (2)" is taken already.
  EXPECT_EQ(testing::read_text((out / "transcripts/a (2) (2).txt").string()), "[00:00:00] from mp4");
  EXPECT_TRUE(fs::exists(out / "media/a (2).mp4"));
  EXPECT_EQ(read_json(out / "manifest.json")["files"][2]["media"], "media/a (2).mp4");
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PackageExport, AFailingStepEndsTheJobWithTheSystemText) {
  // "d.m4a" writes the transcript file "d.txt"; the next asset's transcripts
  // need a folder of that name. The assets after it are never started.
  testing::Library lib;
  // Both sources sit under the media root, so the relative names are d.m4a and d.txt/y.m4a. In
  // media they do not clash. Under transcripts the first asset has already made a plain file
  // called d.txt when the second needs it as a folder.
  lib.add_asset("file", "d.m4a");
  lib.add_asset("inside", "d.txt/y.m4a");
  std::vector<std::string> ids = {"file", "inside"};
  for (int n = 0; n < 8; ++n) {
    ids.push_back("later" + std::to_string(n));
    lib.add_asset(ids.back(), "later" + std::to_string(n) + ".m4a");
  }
  for (const auto& id : ids) mark_analysed(lib, id);
  testing::StdioEngine engine(lib.data, quiet_env(lib));
  auto [reply, status] = export_package(engine, {{"assetIds", ids}, {"destDir", lib.dir.file("out")}});
  EXPECT_EQ(status["state"], "error") << status;
  // A failure inside the running job is reported in its status, here as the bare system text. A
  // destination that cannot be made is refused in the reply itself, with the path in front.
  EXPECT_EQ(status["error"], "Not a directory") << status;
  // Transcripts are written during the copy stage, next to each asset's media, so a failing
  // transcript leaves the job at index 1, "Copy original media".
  EXPECT_EQ(status["stage"], 1);
  EXPECT_EQ(status["done"], 1) << "the first asset was handled";
  const fs::path out = reply["out"].get<std::string>();
  EXPECT_TRUE(fs::exists(out / "media/d.txt/y.m4a")) << "files written before the failure stay";
  EXPECT_FALSE(fs::exists(out / "manifest.json"));
  // The exact set also rules out a workbook, finished or temporary. The failing asset's own media
  // copy is there because it was written before its transcripts.
  EXPECT_EQ(tree(out), (std::set<std::string>{"media/", "media/d.m4a", "media/d.txt/", "media/d.txt/y.m4a",
                                              "transcripts/", "transcripts/d.txt", "transcripts/d.json"}))
      << "nothing of the assets after the failing one";
  EXPECT_EQ(engine.finish(), 0);
}

// A library filed in thousands of folders, packaged by an engine whose soft
// limit of open files is 256: the export holds a few folders at a time, not
// one for each, and ends "done" with every file.
TEST(PackageExport, ThousandsOfFoldersPackageUnderALowLimitOfOpenFiles) {
  constexpr int kFolders = 2000;
  testing::Library lib;
  std::vector<std::string> ids;
  // One transaction holds the 2000 inserts, which avoids a commit for each of them. It has to be
  // committed before the engine starts, because another connection cannot see uncommitted rows.
  lib.conn.execute("BEGIN");
  for (int n = 0; n < kFolders; ++n) {
    ids.push_back("a" + std::to_string(n));
    lib.add_asset(ids.back(), "day" + std::to_string(n) + "/clip.m4a", true, "transcribed");
  }
  lib.conn.execute("COMMIT");
  db::insert_segment(lib.conn, "a7-s", "a7", 0, 1000, "speech", std::string("said"), std::nullopt);
  testing::StdioEngine engine(lib.data, quiet_env(lib));
  struct rlimit limit {};
  // The first call passes no new limit and reads the current pair, so the second can lower the
  // soft limit and hand the hard limit back unchanged. The limit is set on the engine's process,
  // not on the test's, and before the export is requested.
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const json reply = engine.call("library.exportPackage", {{"assetIds", ids}, {"destDir", lib.dir.file("out")}});
  ASSERT_TRUE(reply.contains("jobId")) << reply;
  json status;
  // wait_for_end gives up after 120 seconds, so this test polls by itself with a longer limit.
  ASSERT_TRUE(testing::eventually(
      [&] {
        status = engine.call("library.exportPackageStatus", {{"jobId", reply["jobId"]}});
        return status["state"] != "running";
      },
      std::chrono::minutes(15)));
  EXPECT_EQ(status["state"], "done") << status;
  EXPECT_EQ(status["skipped"], json::array()) << status;
  const fs::path out = reply["out"].get<std::string>();
  for (int n = 0; n < kFolders; ++n) {
    const std::string day = "day" + std::to_string(n);
    EXPECT_EQ(testing::read_text((out / "media" / day / "clip.m4a").string()), "media of a" + std::to_string(n));
    EXPECT_TRUE(fs::exists(out / "transcripts" / day / "clip.json")) << day;
  }
  EXPECT_EQ(testing::read_text((out / "transcripts/day7/clip.txt").string()), "[00:00:00] said");
  EXPECT_EQ(read_json(out / "manifest.json")["files"].size(), static_cast<std::size_t>(kFolders));
  EXPECT_EQ(engine.finish(), 0);
}

// A cancel takes effect at the start of the next asset: every asset it
// leaves has all its files, and no asset after them has any. Each file waits
// at the engine's write gate until the test lets it go on; the cancel is made
// once the first asset is done, while the next write waits there. The run
// ends there, before the workbook and the manifest.
TEST(PackageExport, ACancelLeavesWholeAssetsAndNothingAfterThem) {
  testing::Library lib;
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const auto& id : ids) {
    lib.add_asset(id, "clips/" + id + ".m4a");
    mark_analysed(lib, id);
    db::insert_segment(lib.conn, id + "-s", id, 0, 1000, "utterance", "words of " + id, std::nullopt);
  }
  const std::string gate = lib.dir.file("gate");
  // The pipe exists before the engine starts, since the engine is given its path through the
  // environment.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto env = quiet_env(lib);
  env.emplace_back("ORVIX_WRITE_GATE", gate);
  testing::StdioEngine engine(lib.data, env);

  // Called directly because export_package would not return until the job had ended, and here the
  // job must be cancelled while it runs.
  const json reply = engine.call("library.exportPackage", {{"assetIds", ids}, {"destDir", lib.dir.file("out")}});
  ASSERT_TRUE(reply.contains("jobId")) << reply;
  const std::string job = reply["jobId"];
  const auto status = [&] { return engine.call("library.exportPackageStatus", {{"jobId", job}}); };
  bool cancelled = false;
  // Each turn meets one write held at the gate and runs the callback while it waits. As long as
  // done is 0 the write is let go and the loop meets the next one. Once the first asset counts as
  // done, the callback cancels the job and sets the flag that ends the loop.
  while (!cancelled) {
    ASSERT_TRUE(testing::through_write_gate(gate, [&] {
      if (status()["done"] == 0) return;
      EXPECT_EQ(engine.call("library.exportPackageCancel", {{"jobId", job}}), json({{"ok", true}}));
      cancelled = true;
    })) << "no write reached the gate: " << status();
  }
  // What the asset being written when the cancel came still writes passes
  // the gate too.
  json end;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // Opening a pipe for writing without blocking succeeds only while someone has it open for
        // reading, and fails at once otherwise. Opening and closing it in each poll therefore lets
        // a waiting write go on and never hangs the test when no write waits.
        const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        end = status();
        return end["state"] != "running";
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(end["state"], "cancelled") << end;
  const std::size_t handled = end["done"].get<std::size_t>();
  EXPECT_GE(handled, 1u) << end;
  // The cancel arrives with at least one asset done, and the asset then being written is completed
  // before the job stops. If all four were handled, the cancel would have had no effect.
  EXPECT_LT(handled, ids.size()) << "the cancel came while a write of the second asset at most waited";

  const fs::path out = reply["out"].get<std::string>();
  std::set<std::string> expected = {"media/", "transcripts/"};
  // The expected set is built from the reported count: with done at 2 it holds the three files of
  // a and the three of b. A workbook, manifest or temporary file would make the sets differ. The
  // second bound keeps the index valid, because the check on handled above does not stop the test.
  for (std::size_t i = 0; i < handled && i < ids.size(); ++i) {
    expected.insert({"media/" + ids[i] + ".m4a", "transcripts/" + ids[i] + ".txt", "transcripts/" + ids[i] + ".json"});
  }
  EXPECT_EQ(tree(out), expected);
  EXPECT_EQ(testing::read_text((out / "transcripts/a.txt").string()), "[00:00:00] words of a");
  EXPECT_EQ(testing::read_text((out / "media/a.m4a").string()), "media of a");
  EXPECT_EQ(engine.finish(), 0);
}

// ---- names ----

TEST(PackageNames, FolderSafeTitles) {
  // Each forbidden character becomes one underscore, counted by character and not by byte: the two
  // bytes of U+0085 give a single "_". Outer white space is trimmed before trailing dots, so "end
  // ." keeps its inner space. A title with nothing left gets the default name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Trip", "Trip"},
      {"<>:\"/\\|?*", "_________"},
      {"tab\there\x7f", "tab_here_"},
      {"\xc2\x85line", "_line"},  // U+0085, a C1 control
      {"   ", "Orvix package"},
      {"....", "Orvix package"},
      {"end .", "end "},
      {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},  // ideographic spaces trimmed
      {"caf\xc3\xa9.", "caf\xc3\xa9"},
      {"", "Orvix package"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(package_export::sanitize_name(title), name) << title;
}

TEST(PackageNames, CommonRootAndRelativeNames) {
  using package_export::common_root;
  // The root is the deepest folder shared by the files' parents; a single file gives its own
  // folder. Mixing relative and absolute paths gives no root at all, which differs from "/", the
  // answer for absolute paths with nothing else in common.
  EXPECT_EQ(common_root({"/m/trip/day1/a.mp4", "/m/trip/day2/b.mp4"}), fs::path("/m/trip"));
  EXPECT_EQ(common_root({"/m/trip/day1/a.mp4"}), fs::path("/m/trip/day1"));
  EXPECT_EQ(common_root({"/x/a.mp4", "/y/b.mp4"}), fs::path("/"));
  EXPECT_EQ(common_root({"rel/a.mp4", "/abs/b.mp4"}), std::nullopt);
  EXPECT_EQ(common_root({"a.mp4"}), std::nullopt);
  EXPECT_EQ(common_root({"a.mp4", "/m/x/b.mp4"}), fs::path("/m/x")) << "a path without a parent is ignored";

  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  // Numbers go before the extension, or at the end when there is none. The path with ".." starts
  // with the root /m/t, but its rest, x/../../../etc/a.mp4, would climb out, so just the file name
  // is kept. A "." component is dropped.
  const std::vector<Case> cases = {
      {{"/m/t/d1/a.mp4", "/m/t/d2/a.mp4"}, {"d1/a.mp4", "d2/a.mp4"}},
      {{"/m/t/a.mp4", "/m/t/a.mp4", "/m/t/a.mp4"}, {"a.mp4", "a (2).mp4", "a (3).mp4"}},
      {{"/m/t/notes", "/m/t/notes"}, {"notes", "notes (2)"}},
      {{"/m/t/x/../../../etc/a.mp4", "/m/t/b.mp4"}, {"a.mp4", "b.mp4"}},
      {{"/m/t/./c.mp4", "/m/t/d/c.mp4"}, {"c.mp4", "d/c.mp4"}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> paths(c.paths.begin(), c.paths.end());
    const auto root = common_root(paths);
    // One set serves all paths of a case. The test never adds to it: unique_file_name records the
    // names it hands out, which is how the third a.mp4 becomes "a (3).mp4".
    std::set<fs::path> used;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(package_export::unique_file_name(paths[i], root, used), fs::path(c.names[i])) << c.paths[i];
    }
  }
}

TEST(PackageNames, ParentComponentsNeverLeaveThePackage) {
  // Paths as a pack import may store them: the root is shared, and the rest
  // climbs out of it.
  testing::Library lib;
  // The stored path climbs two levels from media/in and so names a file beside the media folder.
  // The system can resolve it because a1's file makes the folder "in" exist.
  const std::string escape = lib.media + "/in/../../escaped.m4a";
  testing::write_text(lib.dir.file("escaped.m4a"), "outside");
  lib.add_asset("a1", "in/plain.m4a");
  // Inserted by hand because the path must be stored exactly as written, with its ".." components.
  // The size 7 is the length of "outside".
  lib.conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
      "VALUES ('a2', ?1, 'escaped.m4a', 'm4a', 7, 'audio', 'transcribed', datetime('now'), datetime('now'))",
      escape);
  mark_analysed(lib, "a1");
  testing::StdioEngine engine(lib.data, quiet_env(lib));
  auto [reply, status] = export_package(engine, {{"assetIds", {"a1", "a2"}}, {"destDir", lib.dir.file("out")}});
  ASSERT_EQ(status["state"], "done") << status;
  const fs::path out = reply["out"].get<std::string>();
  EXPECT_EQ(testing::read_text((out / "media/escaped.m4a").string()), "outside");
  EXPECT_TRUE(fs::exists(out / "transcripts/escaped.txt"));
  // With the root media/in, the rest of the path is ../../escaped.m4a. Joined to the package's
  // media folder it would land in the destination itself, beside the package, which is where this
  // looks.
  EXPECT_EQ(tree(lib.dir.file("out")).count("escaped.m4a"), 0u);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PackageNames, ExportsStartedTogetherGetFoldersOfTheirOwn) {
  testing::Library lib;
  lib.add_asset("a1", "one.m4a");
  mark_analysed(lib, "a1");
  // The assets are collected once, and start is called in this process, so the eight threads
  // really compete for the same folder name.
  const auto assets = package_export::collect_assets(lib.conn, {"a1"});
  ASSERT_EQ(assets.size(), 1u);
  const std::string dest = lib.dir.file("together");
  std::vector<json> replies(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      // The index is captured by value because the loop changes it while threads run. The vector
      // already has its eight elements and each thread writes its own, so no lock is needed; the
      // joins come before anything reads them. The three false flags switch off the optional
      // parts.
      threads.emplace_back([&, i] { replies[i] = package_export::start(assets, dest, "Same", {false, false, false}); });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> outs;
  for (const auto& reply : replies) {
    outs.insert(reply["out"].get<std::string>());
    // The result of the wait is not checked here: after a time-out the state is still "running",
    // and the next line fails.
    testing::eventually([&] { return package_export::status(reply["jobId"])["state"] != "running"; },
                        std::chrono::seconds(60));
    EXPECT_EQ(package_export::status(reply["jobId"])["state"], "done");
  }
  EXPECT_EQ(outs.size(), replies.size());
  EXPECT_EQ(outs.count(dest + "/Same"), 1u);
  // Eight distinct folders that include both "Same" and "Same (8)" show that the losers of a race
  // go on counting up instead of sharing a folder or failing.
  EXPECT_EQ(outs.count(dest + "/Same (8)"), 1u);
}

// ---- numbers and text ----

TEST(PackageText, ClockTextSizesAndEscaping) {
  // Negative times show as zero and parts of a second are cut, so 3599999 ms stays at 00:59:59.
  // Hours have at least two digits and may grow: 360000000 ms is 100:00:00. The largest 64-bit
  // value must pass without overflow.
  const std::vector<std::pair<std::int64_t, std::string>> clocks = {{-5, "00:00:00"},      {999, "00:00:00"},
                                                                    {61000, "00:01:01"},   {3599999, "00:59:59"},
                                                                    {3723000, "01:02:03"}, {359999999, "99:59:59"},
                                                                    {360000000, "100:00:00"},
                                                                    {std::numeric_limits<std::int64_t>::max(), "2562047788015:12:55"}};
  for (const auto& [ms, text] : clocks) EXPECT_EQ(package_export::clock_text(ms), text) << ms;

  // A megabyte is 1000000 bytes here, and exact halves go to the even digit: 1250000 gives 1.2 and
  // 1350000 gives 1.4. 1150000 must give 1.2, though the double nearest to 1.15 lies just below it
  // and would print as 1.1. A small negative size shows no minus sign, and the smallest 64-bit
  // value has no positive counterpart to negate to.
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {0, "0.0"},
      {49999, "0.0"},
      {50000, "0.0"},
      {50001, "0.1"},
      {150000, "0.2"},
      {1150000, "1.2"},
      {1250000, "1.2"},
      {1260000, "1.3"},
      {1350000, "1.4"},
      {2000000, "2.0"},
      {-1250000, "-1.2"},
      {-40000, "0.0"},
      {9223372036854775807, "9223372036854.8"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854.8"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(package_export::size_mb_text(bytes), text) << bytes;

  // Besides escaping markup, the function drops what a cell must not hold: carriage returns,
  // control characters other than tab and line feed, and U+FFFE and U+FFFF. U+FFFD is kept, and
  // also takes the place of a byte that is not valid UTF-8. Apostrophes stay as they are.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"<a href=\"x\">it's</a>", "&lt;a href=&quot;x&quot;&gt;it's&lt;/a&gt;"},
      {"line\r\nnext\ttab", "line\nnext\ttab"},
      {std::string("nul\0bell\x07", 9), "nulbell"},
      {"\xc2\x80\xc2\x9f kept \xc2\xa0", " kept \xc2\xa0"},
      {"non\xef\xbf\xbe\xef\xbf\xbf"
       "chars\xef\xbf\xbd",
       "nonchars\xef\xbf\xbd"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"\xf0\x9f\x8e\xac clap", "\xf0\x9f\x8e\xac clap"},
  };
  for (const auto& [text, escaped] : escapes) EXPECT_EQ(package_export::xml_escape(text), escaped) << text;
}

// ---- the workbook ----

PkgAsset full_asset() {
  PkgAsset a;
  a.id = "a1";
  a.path = "/src/trip/beach.mp4";
  a.file_name = "beach.mp4";
  a.kind = "video";
  a.duration_ms = 3723000;
  a.size_bytes = 1250000;
  a.title = "Sun & sand";
  a.tags = {"a", "b"};
  a.summary = "Waves\r\nand wind";
  a.moments = {{0, "Arrival"}, {61000, "Swim"}};
  // The second line has brackets of its own after the clock mark. Its excerpt must read "[sic]
  // second] part", so stripping may remove the leading mark but no later bracketed text.
  a.transcript = "[00:00:00] hello there\n[00:00:05] [sic] second] part";
  return a;
}

TEST(FootageLog, PartsAndSheetAsSpreadsheetReadersSeeThem) {
  testing::TempDir dir;
  PkgAsset bare;
  bare.id = "a2";
  bare.path = "/src/elsewhere/x.wav";
  bare.file_name = "x.wav";
  bare.kind = "audio";
  bare.size_bytes = 0;
  PkgAsset long_one = full_asset();
  long_one.size_bytes = 1260000;
  std::string words;
  // Two-byte letters make the byte and character counts differ, so a limit applied to bytes would
  // show up in the excerpt checks.
  for (int i = 0; words.size() < 3000; ++i) words += "\xc3\xa9t\xc3\xa9 " + std::to_string(i) + " ";
  const std::string first(util::first_chars(words, 400));
  // first.size() is in bytes and ends on a character boundary, so the rest starts with a whole
  // character.
  const std::string rest = words.substr(first.size());
  long_one.transcript = "[00:00:01] " + first + "\n[00:00:09] " + rest;
  long_one.summary = std::string(40000, 'z');

  // The title goes into the file name as given, so cleaning it is left to the caller. The flags
  // tell which files were copied: the second is false, so its row shows the source path even
  // though a package name is passed. The backslash in the third name must appear as "/" in the
  // sheet.
  package_export::write_footage_log(dir.path(), "My <Trip>", {full_asset(), bare, long_one},
                                    {"trip/beach.mp4", "x.wav", "trip\\beach (2).mp4"}, {true, false, true});
  const json book = inspect_workbook(dir.file("My <Trip> Footage Log.xlsx"));

  const json entries = book["entries"];
  const std::vector<std::string> names = {"[Content_Types].xml",        "_rels/.rels",   "xl/workbook.xml",
                                          "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"};
  ASSERT_EQ(entries.size(), names.size()) << entries;
  // These parts do not depend on the title or the assets, so their exact length is fixed. A
  // deliberate change to one of them means changing its number here.
  const std::map<std::string, int> constant_sizes = {
      {"[Content_Types].xml", 679}, {"_rels/.rels", 295}, {"xl/_rels/workbook.xml.rels", 423}, {"xl/styles.xml", 862}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i][0], names[i]);
    EXPECT_EQ(entries[i][1], 8) << names[i] << " is deflated";
    // The entries carry a fixed date, the earliest a zip file can hold, instead of the time of
    // writing.
    EXPECT_EQ(entries[i][2], json({1980, 1, 1, 0, 0, 0})) << names[i];
    if (constant_sizes.count(names[i])) {
      EXPECT_EQ(entries[i][3], constant_sizes.at(names[i])) << names[i];
    }
    EXPECT_EQ(book["xmllint"][names[i]], "ok") << names[i];
  }
  EXPECT_NE(book["workbookXml"].get<std::string>().find(R"(<sheet name="Footage Log" sheetId="1" r:id="rId1"/>)"),
            std::string::npos);

  EXPECT_EQ(book["sheets"], json({"Footage Log"}));
  EXPECT_EQ(book["freeze"], "A2");
  EXPECT_EQ(book["widths"], json({28, 28, 36, 8, 10, 10, 30, 60, 40, 60}));
  const json rows = book["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], json({"File", "Title", "Path in package", "Type", "Duration", "Size (MB)", "Tags", "AI summary",
                           "Key moments", "Transcript excerpt"}));
  EXPECT_EQ(rows[1], json({"beach.mp4", "Sun & sand", "media/trip/beach.mp4", "video", "01:02:03", "1.2", "a, b",
                           "Waves\nand wind", "00:00:00 Arrival\n00:01:01 Swim", "hello there [sic] second] part"}));
  EXPECT_EQ(rows[2], json({"x.wav", "", "/src/elsewhere/x.wav", "audio", "", "0.0", "", "", "", ""}));
  EXPECT_EQ(rows[3][2], "media/trip/beach (2).mp4");
  EXPECT_EQ(rows[3][5], "1.3");
  const std::string excerpt = rows[3][9];
  EXPECT_EQ(util::char_count(excerpt), 500u);
  // The excerpt runs across both transcript lines: 400 characters of the first, one space, and 99
  // of the second make 500.
  EXPECT_EQ(excerpt, std::string(util::first_chars(first + " " + rest, 500)));
  EXPECT_EQ(excerpt.find("[00:"), std::string::npos);
  EXPECT_EQ(rows[3][7].get<std::string>().size(), 32767u) << "cut to what spreadsheet applications open";
  EXPECT_EQ(book["styles"], json({{false, true},
                                  {false, true},
                                  {false, true},
                                  {false, true},
                                  {false, true},
                                  {false, true},
                                  {false, true},
                                  {false, true},
                                  {false, true},
                                  {false, true}}));

  const std::string sheet = book["sheetXml"];
  // The text sits inside the cell itself, which is why the package has no shared strings part. The
  // preserve attribute keeps spaces at either end of a value.
  EXPECT_NE(sheet.find(R"(<c r="B2" t="inlineStr" s="2"><is><t xml:space="preserve">Sun &amp; sand</t></is></c>)"),
            std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="A1" t="inlineStr" s="1"><is><t xml:space="preserve">File</t></is></c>)"),
            std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="B3" t="inlineStr" s="2"><is><t xml:space="preserve"></t></is></c>)"), std::string::npos)
      << "empty cells are still written";
  EXPECT_EQ(sheet.find('\r'), std::string::npos);
  EXPECT_EQ(sheet.find('\n') != std::string::npos, true) << "line feeds stay in values";
}

TEST(FootageLog, CellLimitCountsWhatSpreadsheetsCount) {
  testing::TempDir dir;
  PkgAsset a = full_asset();
  std::string emoji;
  // 20000 of these make 40000 UTF-16 units, over the limit of 32767. Because that number is odd,
  // the cut falls at 16383 whole characters, or 32766 units, and does not split the last one.
  for (int i = 0; i < 20000; ++i) emoji += "\xf0\x9f\x8e\xac";  // each two UTF-16 units
  a.summary = emoji;
  a.tags = {std::string(40000, 't')};
  package_export::write_footage_log(dir.path(), "t", {a}, {"beach.mp4"}, {true});
  const json rows = inspect_workbook(dir.file("t Footage Log.xlsx"))["rows"];
  EXPECT_EQ(util::char_count(rows[1][7].get<std::string>()), 16383u);
  EXPECT_EQ(rows[1][6].get<std::string>().size(), 32767u);
}

TEST(FootageLog, LibreOfficeReadsTheSheet) {
  testing::TempDir dir;
  package_export::write_footage_log(dir.path(), "Office", {full_asset()}, {"trip/beach.mp4"}, {true});
  const auto soffice_bin = process::which("soffice");
  // A machine without LibreOffice fails this test; it is not skipped.
  ASSERT_TRUE(soffice_bin) << "soffice comes with scripts/install-deps.sh";
  process::Command soffice(*soffice_bin);
  // A profile inside the temporary folder keeps the run apart from the user's own settings and
  // from a LibreOffice that is already open, which would hold the default profile.
  soffice.arg("-env:UserInstallation=file://" + dir.file("profile"))
      .arg("--headless")
      .arg("--convert-to")
      .arg("csv")
      .arg("--outdir")
      .arg(dir.file("csv"))
      .arg(dir.file("Office Footage Log.xlsx"));
  auto result = process::run(soffice, {}, std::chrono::seconds(240));
  ASSERT_TRUE(result.success()) << result.err;
  const std::string csv = testing::read_text(dir.file("csv/Office Footage Log.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "File,Title,Path in package,Type,Duration,Size (MB),Tags,AI summary,Key moments,Transcript excerpt");
  // The text checked stops at the tags, since the summary after them contains a line break. The
  // tags are in quotes because they contain a comma.
  EXPECT_NE(csv.find("beach.mp4,Sun & sand,media/trip/beach.mp4,video,01:02:03,1.2,\"a, b\""), std::string::npos)
      << csv;
}

}  // namespace package_export_test
}  // namespace orvix
