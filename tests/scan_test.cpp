// Import and folder scan: file classes and exclusion rules, the folder walk,
// unchanged, moved and changed files, documents stored as passages, and the
// start-up re-read and tidy through the engine binary.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/write_connection.hpp"
#include "doc_text.hpp"
#include "library_fixture.hpp"
#include "rpc/call.hpp"
#include "rpc/dispatch.hpp"
#include "scan.hpp"
#include "scan_internal.hpp"
#include "stdio.hpp"
#include "support.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"
#include "vector.hpp"

namespace orvix {
namespace scan_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::EnvGuard;
using testing::Library;
using testing::TempDir;
using testing::write_text;

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  write_text(path, bytes);
}

// Byte i is (i * 31 + seed) % 251, so seed 1 starts 1, 32, 63. The same size and seed give the
// same bytes, and so the same content hash. Tests that need distinct files must vary one of the
// two, or the scan may see a copy or a moved file where a new one was meant. Size 0 gives an empty
// string.
std::string bytes_of(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
  return bytes;
}

// ---- File classes and exclusions -------------------------------------------

TEST(FileClasses, KindsByLowerCaseExtension) {
  // An empty kind stands for a name the library has no class for, whether the extension is unknown
  // or missing.
  struct Case {
    std::string name;
    std::optional<std::string> kind;
  };
  // The rows without a kind mark the edges: only the last extension counts (movie.MP4.part is a
  // "part" file), a name that is nothing but a dot and letters has no extension (.mp4), and
  // neither has a name that ends in its dot.
  const std::vector<Case> cases = {
      {"clip.mp4", "video"},     {"take.M2TS", "video"},     {"song.opus", "audio"}, {"x.Au", "audio"},
      {"p.HEIC", "image"},       {"report.PDF", "document"}, {"n.markdown", "document"},
      {"archive.zip", {}},       {"movie.MP4.part", {}},     {"README", {}},         {".mp4", {}},
      {"name.", {}},
  };
  for (const auto& c : cases) {
    auto ext = scan::extension_of("/m/" + c.name);
    std::optional<std::string> kind;
    // Both lookups may come back empty, and both cases must end as "no kind". The extension is
    // lowered here, between the two calls, so that take.M2TS is looked up as m2ts.
    if (ext) {
      if (auto k = scan::kind_of_extension(util::to_lower_ascii(*ext))) kind = std::string(*k);
    }
    EXPECT_EQ(kind, c.kind) << c.name;
  }
}

TEST(FileClasses, NameTests) {
  struct Case {
    std::string path;
    bool hidden, sensitive, boilerplate;
  };
  // Hidden means the "._" prefix or a __MACOSX folder, so a plain dot file such as .clip.mp4 is
  // not hidden. The sensitive test finds its word inside a longer name and ignores the kind of
  // file, which is why a tutorial video matches too. The boilerplate test needs the name itself to
  // fit: License.txt does, MY_LICENSE.txt does not.
  const std::vector<Case> cases = {
      {"/m/._clip.mp4", true, false, false},
      {"/Volumes/x/__MACOSX/clip.mp4", true, false, false},
      {"/m/.clip.mp4", false, false, false},
      {"/m/Bank passwords.xlsx", false, true, false},
      {"/m/seed-phrase backup.txt", false, true, false},
      {"/m/.env.local", false, true, false},
      {"/m/id_rsa.pub", false, true, false},
      {"/m/MY PASSWORD.txt", false, true, false},  // lower-cased before matching
      {"/m/我的密码.txt", false, true, false},
      {"/m/password-reset-tutorial.mp4", false, true, false},
      {"/m/LICENSE", false, false, true},
      {"/m/License.txt", false, false, true},
      {"/m/NOTICE.md", false, false, true},
      {"/m/THIRD_PARTY_NOTICES.txt", false, false, true},
      {"/m/changelog.md", false, false, true},
      {"/m/SHA256SUMS.asc", false, false, true},
      {"/m/MY_LICENSE.txt", false, false, false},
      {"/m/straße-license.txt", false, false, false},
      {"/m/notes.txt", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::is_hidden_file(c.path), c.hidden) << c.path;
    EXPECT_EQ(scan::is_sensitive_file(c.path), c.sensitive) << c.path;
    EXPECT_EQ(scan::is_boilerplate_file(c.path), c.boilerplate) << c.path;
  }
}

TEST(FileClasses, PathsAreMadeAbsoluteAndNormal) {
  const auto cwd = fs::current_path().string();
  // Only the components "." and ".." are folded; "..b", ".c." and "..." are ordinary names and
  // must survive. A trailing slash is dropped except for the root itself, and a relative path is
  // joined to the current folder before folding, so ./rel/../b.mp4 ends directly below it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/a/b.mp4", "/a/b.mp4"},
      {"/a//b.mp4", "/a/b.mp4"},
      {"/a/./b.mp4", "/a/b.mp4"},
      {"/a/x/../b.mp4", "/a/b.mp4"},
      {"/a/b/", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/.", "/"},
      {"/a/..b/.c./...", "/a/..b/.c./..."},
      {"rel/b.mp4", cwd + "/rel/b.mp4"},
      {"./rel/../b.mp4", cwd + "/b.mp4"},
  };
  for (const auto& [given, normal] : cases) EXPECT_EQ(scan::normalize_path(given), normal) << given;
}

// Gives each test a home folder of its own, since the location rules treat the home folder as a
// limit. The members depend on their order: home is built from dir, and the HOME guard from home.
// USERPROFILE is given no value, so that HOME alone decides where home is.
class Locations : public ::testing::Test {
 protected:
  TempDir dir;
  std::string home = dir.file("home");
  EnvGuard home_env{"HOME", home};
  EnvGuard profile_env{"USERPROFILE", std::nullopt};

  // The file has to exist before a location rule is asked about it, because the rules look at what
  // lies in the folders around it. The returned path is absolute and below the test's home.
  std::string doc(const std::string& rel) {
    auto path = home + "/" + rel;
    write_file(path, "text");
    return path;
  }
  void touch(const std::string& rel) { write_file(home + "/" + rel, "x"); }
};

TEST_F(Locations, ProjectsToolAndModelFolders) {
  // package.json and README.md together make the folder a project. The next block keeps README.md
  // alone and expects the folder to stay in, so one such marker is not enough.
  auto two_markers = doc("proj/notes.txt");
  touch("proj/package.json");
  touch("proj/README.md");
  EXPECT_TRUE(scan::is_excluded_location(two_markers));

  auto one_marker = doc("plain/notes.txt");
  touch("plain/README.md");
  EXPECT_FALSE(scan::is_excluded_location(one_marker));

  // A .git folder needs no second marker, and it works from above: the document lies in c, with b,
  // a and then repo above it, so the search has to climb to the fourth folder.
  auto git_three_up = doc("repo/a/b/c/notes.txt");
  fs::create_directories(home + "/repo/.git");
  EXPECT_TRUE(scan::is_excluded_location(git_three_up));

  // The seventh folder up is not looked at.
  auto git_seven_up = doc("far/1/2/3/4/5/6/notes.txt");
  // Counting the document's own folder 6 as the first, folders 5 to 1 are the second to the sixth,
  // and far is the seventh. A longer climb in the rule would turn this expectation around.
  fs::create_directories(home + "/far/.git");
  EXPECT_FALSE(scan::is_excluded_location(git_seven_up));

  // Nothing else is written into these two trees, so the folder names venv and node_modules alone
  // decide, at whatever level they appear above the document.
  EXPECT_TRUE(scan::is_excluded_location(doc("env/venv/lib/notes.txt")));
  EXPECT_TRUE(scan::is_excluded_location(doc("js/node_modules/pkg/readme.md")));

  auto model = doc("models/notes.txt");
  // One model file beside the document excludes the folder. The upper-case extension checks that
  // the comparison ignores case.
  touch("models/weights.GGUF");
  EXPECT_TRUE(scan::is_excluded_location(model));
}

TEST_F(Locations, OnlyTheFirst400ListedEntriesAreLookedAt) {
  auto path = doc("many/notes.txt");
  for (int i = 0; i < 420; ++i) touch("many/f" + std::to_string(i) + ".bin");
  // Where the model file lands in the listing is the file system's choice:
  // find out, then check the rule agrees with its position.
  touch("many/model.onnx");
  // Counts the entries listed before the model file, so position 399 means it is the 400th entry
  // and still seen, while 400 means it comes just after the limit. The folder must not change
  // between this listing and the check, or the two could see different orders.
  std::size_t position = 0;
  for (const auto& entry : fs::directory_iterator(home + "/many")) {
    if (entry.path().filename() == "model.onnx") break;
    ++position;
  }
  EXPECT_EQ(scan::is_excluded_location(path), position < 400) << position;
}

TEST_F(Locations, WithinAnImportEachFolderIsAnsweredOnce) {
  touch("proj/package.json");
  touch("proj/README.md");
  auto in_project = doc("proj/notes.txt");
  auto beside = doc("plain/notes.txt");
  auto below_project = doc("proj/sub/more.txt");
  {
    // While this object lives, the answer for a folder is kept and reused. The three calls below
    // fill it with one project folder, one plain folder and one folder that is excluded through
    // its parent.
    scan::LocationCache cache;
    EXPECT_TRUE(scan::is_excluded_location(in_project));
    EXPECT_FALSE(scan::is_excluded_location(beside));
    EXPECT_TRUE(scan::is_excluded_location(below_project));
    // The folder now has both project markers, yet the expected answer is still the earlier one.
    // other.txt was not asked about before, so it can only get that answer through its folder and
    // not through its own path.
    touch("plain/package.json");
    touch("plain/README.md");
    EXPECT_FALSE(scan::is_excluded_location(doc("plain/other.txt")));
  }
  // With the cache gone the folder is looked at afresh, and the markers added in the meantime
  // count.
  EXPECT_TRUE(scan::is_excluded_location(beside));
}

TEST_F(Locations, TheHomeFolderAndAboveAreNeverExcluded) {
  auto at_home = doc("notes.txt");
  // All these markers lie in the home folder itself. If they counted there, one stray .git or
  // package.json in a user's home would exclude every document below it, so the search must end
  // before home.
  fs::create_directories(home + "/.git");
  touch("package.json");
  touch("README.md");
  EXPECT_FALSE(scan::is_excluded_location(at_home));
  EXPECT_FALSE(scan::is_excluded_document(at_home));
}

TEST_F(Locations, DocumentRuleAndStartUpFilter) {
  auto config_doc = doc(".config/app/notes.txt");
  auto config_video = home + "/.config/app/clip.mp4";
  write_file(config_video, "v");
  // The document and the video lie in the same .config folder but only the document is excluded:
  // this rule looks at a file's kind first and leaves media alone. The lines below add the reasons
  // that need no special folder: the extensions log and json, and a boilerplate name.
  EXPECT_TRUE(scan::is_excluded_document(config_doc));
  EXPECT_FALSE(scan::is_excluded_document(config_video));
  EXPECT_TRUE(scan::is_excluded_document(doc("logs/run.log")));
  EXPECT_TRUE(scan::is_excluded_document(doc("data/items.json")));
  EXPECT_TRUE(scan::is_excluded_document(doc("LICENSE.md")));
  EXPECT_FALSE(scan::is_excluded_document(doc("work/plan.txt")));

  // The set names the entries to be judged as documents, and the second argument is looked up in
  // it. "doc" is in the set, so the document rules apply to its path; "video" is not, so its
  // .config path passes. The last check shows that the hidden-name test applies to both sorts.
  // True means the entry is filtered out.
  const std::set<std::string, std::less<>> documents = {"doc"};
  EXPECT_TRUE(scan::walk_filter(documents, "doc", config_doc));
  EXPECT_FALSE(scan::walk_filter(documents, "video", config_video));
  EXPECT_FALSE(scan::walk_filter(documents, "doc", home + "/work/plan.txt"));
  EXPECT_TRUE(scan::walk_filter(documents, "video", home + "/x/._clip.mp4"));
}

// ---- Content hash ----------------------------------------------------------

TEST(ContentHash, MatchesAnIndependentComputation) {
  TempDir dir;
  // Whole files up to 128 KiB, first and last 64 KiB above, and the
  // overlapping tail of a file just over 64 KiB; the sizes around 64 KiB and
  // 128 KiB are where a read ends at the file's end or at the 64 KiB wanted.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{70000}, std::size_t{131071}, std::size_t{131072},
                           std::size_t{131073}, std::size_t{300001}}) {
    auto path = dir.file("f" + std::to_string(size));
    write_text(path, bytes_of(size, 7));
    process::Command python("/usr/bin/python3");
    // The hash covers the size as eight little-endian bytes, the first 64 KiB, and a tail starting
    // at max(65536, n - 65536). For n = 70000 the tail starts at 65536 and holds 4464 bytes, so no
    // byte is hashed twice. For n = 131073 it starts at 65537, so byte 65536 is the first one that
    // neither part covers. The value is prefixed with "c1:".
    python.arg("-c").arg(
        "import hashlib,struct,sys\n"
        "p=sys.argv[1]; d=open(p,'rb').read(); n=len(d)\n"
        "h=hashlib.sha256(struct.pack('<Q',n))\n"
        "if n>0: h.update(d[:65536])\n"
        "if n>65536: h.update(d[max(65536,n-65536):][:65536])\n"
        "print('c1:'+h.hexdigest())\n").arg(path);
    auto out = process::run(python, {}, std::chrono::seconds(60));
    ASSERT_TRUE(out.success()) << out.err;
    // Python's print ends its line with a newline, which is added to our side so that the whole
    // output is compared.
    EXPECT_EQ(scan::content_hash(path, size) + "\n", out.out) << size;
  }
  // A file that cannot be read must raise an error. A hash made from the size alone would match
  // other unreadable files of that size.
  EXPECT_THROW(scan::content_hash(dir.file("missing"), 10), Error);
}

// ---- Import ----------------------------------------------------------------

class Import : public ::testing::Test {
 protected:
  Library lib;
  std::string root = lib.dir.file("tree");
  EnvGuard home{"HOME", lib.dir.path()};
  EnvGuard profile{"USERPROFILE", std::nullopt};

  // Calls the handler directly on lib.conn, without the dispatcher, so a refused request shows up
  // here as a thrown Error and not as an error reply. The tests of locking and of the wire format
  // go through rpc, stdio or the engine binary instead.
  json import(const json& params) {
    rpc::Call call{lib.conn, lib.data, "library.importPaths", params};
    return scan::handle_import_paths(call);
  }
  json import_root() { return import({{"paths", {root}}}); }
  // Takes a path relative to root and returns the absolute one, in the same spelling the import
  // stores, so results can be compared with it directly.
  std::string put(const std::string& rel, const std::string& bytes) {
    write_file(root + "/" + rel, bytes);
    return root + "/" + rel;
  }
  std::int64_t count(const std::string& sql) { return lib.conn.query_int64(sql); }
  // Turns the thrown error into its full chained message. The fixed text "no error" makes a
  // missing failure visible in an ordinary string comparison.
  std::string error_of(const json& params) {
    try {
      import(params);
    } catch (const Error& e) {
      return e.chained();
    }
    return "no error";
  }

  // The fixture tree of the folder walk.
  void make_tree() {
    put("a/v.mp4", bytes_of(1000, 1));
    // Only v.mp4 and this x.mp4 belong in the library. x.mp4 lies four folders below root and is
    // taken; y.mp4, one folder deeper, is beyond the walk's depth. The rest each meet a rule: dot
    // folders, __MACOSX, the "._" prefix, boilerplate and sensitive names, the two project markers
    // in proj, and an extension without a kind. The videos differ in size and seed, so none can
    // pass for a moved copy of another.
    put("a/b/c/d/x.mp4", bytes_of(1200, 2));
    put("a/b/c/d/e/y.mp4", bytes_of(1300, 3));
    put(".hidden/h.mp4", bytes_of(1400, 4));
    put(".git/g.mp4", bytes_of(1500, 5));
    put("__MACOSX/m.mp4", bytes_of(1600, 6));
    put("a/._clip.mp4", bytes_of(1700, 7));
    put("LICENSE.md", "licence text");
    put("My Passwords.docx", "not really office");
    put("proj/package.json", "{}");
    put("proj/README.md", "readme");
    put("proj/notes.txt", "project notes");
    put("a/unknown.zip", "zip");
  }
};

// Keeps the order of the reply, since many tests check the walk's order as well as its contents.
std::vector<std::string> paths_of(const json& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e["path"]);
  return paths;
}

TEST_F(Import, ParamsAreChecked) {
  EXPECT_EQ(error_of(json::object()), "paths array required");
  EXPECT_EQ(error_of({{"paths", "/x"}}), "paths array required");
  // Entries that are not strings, and a given path that does not exist, are passed over without a
  // skip entry. The reply still has both arrays, empty, so a client need not test for them.
  auto reply = import({{"paths", {1, nullptr, lib.dir.file("missing.mp4")}}});
  EXPECT_EQ(reply, (json{{"imported", json::array()}, {"skipped", json::array()}}));
}

TEST_F(Import, FolderWalkTakesOnlyWhatBelongs) {
  make_tree();
  auto reply = import_root();
  // Names are taken in sorted order within a folder: b comes before v.mp4, so the file deep below
  // b precedes the one beside it. Other tests rely on this when they take v.mp4 as entry 1.
  EXPECT_EQ(paths_of(reply["imported"]), (std::vector<std::string>{root + "/a/b/c/d/x.mp4", root + "/a/v.mp4"}));
  // Files that a rule leaves out are not reported. The skipped list is for files the import wanted
  // and could not take.
  EXPECT_EQ(reply["skipped"], json::array());
  for (const auto& entry : reply["imported"]) {
    EXPECT_EQ(entry["kind"], "video");
    EXPECT_EQ(entry["memoryChannel"], "media");
    EXPECT_TRUE(entry["taskId"].is_string());
    // A media file is stored as "pending" together with one queued task that points back to it by
    // asset_id. The reply's taskId and id must name that same pair.
    EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", entry["taskId"]), "queued");
    EXPECT_EQ(lib.text("SELECT asset_id FROM tasks WHERE id = ?1", entry["taskId"]), entry["id"]);
    EXPECT_EQ(lib.status(entry["id"]), "pending");
  }
  EXPECT_EQ(reply["imported"][1]["fileName"], "v.mp4");
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 2);
  EXPECT_EQ(count("SELECT COUNT(1) FROM assets"), 2);
  EXPECT_EQ(lib.text("SELECT ext FROM assets WHERE path = ?1", root + "/a/v.mp4"), "mp4");
}

// A tree of more files than the walk reads ahead of the import: every one is
// taken, each once, in the walk's order.
TEST_F(Import, ALargeTreeIsTakenWholeInWalkOrder) {
  std::vector<std::string> expected;
  for (int folder = 0; folder < 3; ++folder) {
    for (int i = 0; i < 120; ++i) {
      char name[64];
      // Three-digit numbers make the order of the names equal to the order of creation, so
      // expected can be filled while writing. The name is also the content, which keeps all 360
      // files distinct.
      std::snprintf(name, sizeof name, "f%d/clip%03d.mp3", folder, i);
      expected.push_back(put(name, std::string("clip ") + name));
    }
  }
  auto reply = import_root();
  EXPECT_EQ(paths_of(reply["imported"]), expected);
  EXPECT_EQ(reply["skipped"], json::array());
  EXPECT_EQ(count("SELECT COUNT(1) FROM assets"), 360);
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 360);
  auto again = import_root();
  EXPECT_EQ(paths_of(again["imported"]), expected);
  // value() returns false where the key is absent, so an entry that was imported again fails the
  // check instead of raising an error.
  for (const auto& entry : again["imported"]) EXPECT_EQ(entry.value("unchanged", false), true) << entry.dump();
}

// New media files are written together; a file whose row the library
// refuses is still a skip entry of its own, and the files around it go in
// with their tasks, in walk order.
TEST_F(Import, ARefusedRowSkipsOnlyItsFile) {
  // RAISE(ABORT) makes SQLite undo the statement that hit it and report the text "refused", which
  // is the error expected in the skip entry. The WHEN clause limits this to one file name.
  lib.conn.exec(
      "CREATE TRIGGER refuse_b BEFORE INSERT ON assets WHEN NEW.file_name = 'b.mp4' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Listed in walk order, with b.mp4 missing from second place. The text document among them
  // matters for the counts below: four assets but three tasks, as a document is stored without a
  // task.
  const std::vector<std::string> taken = {put("a.mp4", bytes_of(900, 1)), put("c.mp3", bytes_of(901, 3)),
                                          put("d.txt", "A short note."), put("e.png", bytes_of(903, 5))};
  const auto refused = put("b.mp4", bytes_of(902, 2));
  auto reply = import_root();
  EXPECT_EQ(paths_of(reply["imported"]), taken);
  EXPECT_EQ(reply["skipped"], (json::array({{{"path", refused}, {"error", "refused"}}})));
  EXPECT_EQ(count("SELECT COUNT(1) FROM assets"), 4);
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 3);
  for (const auto& entry : reply["imported"]) {
    if (entry["kind"] == "document") continue;
    EXPECT_EQ(lib.text("SELECT asset_id FROM tasks WHERE id = ?1", entry["taskId"]), entry["id"]);
  }
  // Nothing of the refused file was kept: the next import takes it up again.
  lib.conn.exec("DROP TRIGGER refuse_b");
  auto again = import_root();
  EXPECT_EQ(again["imported"].size(), 5u);
  EXPECT_EQ(again["imported"][1]["path"], refused);
  EXPECT_TRUE(again["imported"][1]["taskId"].is_string());
}

// Groups of more files than one statement's rows, with refused files at
// the edges of statements and groups: each refused file is a skip entry of
// its own, and the rows of the others come in walk order with their tasks.
TEST_F(Import, RefusedRowsInLargeGroups) {
  // The trigger looks paths up in a table, so each case can choose its refused files by inserting
  // rows, without replacing the trigger.
  lib.conn.exec(
      "CREATE TABLE refused_paths (path TEXT PRIMARY KEY);"
      "CREATE TRIGGER refuse BEFORE INSERT ON assets WHEN NEW.path IN (SELECT path FROM refused_paths) "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  struct Case {
    const char* name;
    int files;
    std::vector<int> refused;
    int document_every;  // every n-th file a text document; 0: none
  };
  // The refused positions count from 0, so in the second case 255 ends a group of 256 and 256
  // opens the next, while 0 and 299 are the first and last files of the folder. In the third, 150
  // is 128 + 16 + 4 + 2, which puts 130 in the second statement and 149 after the third. In the
  // mixed cases a document is every n-th file: 270 is one and 7 is not.
  const std::vector<Case> cases = {
      {"inside a group of 40", 40, {20}, 0},
      {"last rows of a group of 256 and first of the next", 300, {0, 255, 256, 299}, 0},
      {"in statements of 128, 16 and 4 rows", 150, {130, 149}, 0},
      {"media and documents together", 300, {7, 270}, 5},
      {"several chunks of the walk read at once", 700, {129, 600}, 3},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& test = cases[c];
    SCOPED_TRACE(test.name);
    // The library is shared by all cases, so each gets its own folder and the later queries select
    // by it. Contents do repeat between cases; as the earlier files are still on disk, they count
    // as copies and not as moved files.
    const auto folder = "case" + std::to_string(c);
    std::vector<std::string> taken, media;
    json skipped = json::array();
    for (int i = 0; i < test.files; ++i) {
      const bool document = test.document_every > 0 && i % test.document_every == 0;
      char name[64];
      std::snprintf(name, sizeof name, "/clip%03d.%s", i, document ? "txt" : "mp3");
      const auto path = put(folder + name, document ? "A note about clip " + std::to_string(i) + "."
                                                    : bytes_of(700 + static_cast<std::size_t>(i), 1));
      if (std::find(test.refused.begin(), test.refused.end(), i) != test.refused.end()) {
        // The path is entered before the import runs, and the file itself stays on disk. The
        // expected skip list grows in walk order, as the reply's does.
        lib.conn.execute("INSERT INTO refused_paths (path) VALUES (?1)", path);
        skipped.push_back({{"path", path}, {"error", "refused"}});
        continue;
      }
      taken.push_back(path);
      if (!document) media.push_back(path);
    }
    auto reply = import({{"paths", {root + "/" + folder}}});
    EXPECT_EQ(paths_of(reply["imported"]), taken);
    EXPECT_EQ(reply["skipped"], skipped);
    for (const auto& entry : reply["imported"]) {
      if (entry["kind"] == "document") continue;
      EXPECT_EQ(lib.text("SELECT asset_id FROM tasks WHERE id = ?1", entry["taskId"]), entry["id"]);
    }
    // Lists the stored rows below this case's folder. Ordering by rowid gives the order of
    // insertion, so the two checks after it prove that a refused row in the middle of a group did
    // not make the others go in out of order.
    auto paths = [&](const std::string& sql) {
      std::vector<std::string> out;
      auto stmt = lib.conn.prepare(sql);
      stmt.bind(1, root + "/" + folder + "/%");
      while (stmt.step()) out.push_back(stmt.column_text(0));
      return out;
    };
    EXPECT_EQ(paths("SELECT path FROM assets WHERE path LIKE ?1 ORDER BY rowid"), taken);
    EXPECT_EQ(paths("SELECT a.path FROM tasks t JOIN assets a ON a.id = t.asset_id WHERE a.path LIKE ?1 "
                    "ORDER BY t.rowid"),
              media);
  }
}

TEST_F(Import, TheConnectionsSettingsComeBackAfterAnImport) {
  make_tree();
  // Sets a value unlike SQLite's default before the import, so the check tells restoring the
  // caller's setting apart from merely resetting it. temp_store is compared with whatever it was.
  lib.conn.exec("PRAGMA cache_size = -3000");
  const auto temp_store = lib.conn.query_int64("PRAGMA temp_store");
  EXPECT_EQ(import_root()["imported"].size(), 2u);
  EXPECT_EQ(lib.conn.query_int64("PRAGMA cache_size"), -3000);
  EXPECT_EQ(lib.conn.query_int64("PRAGMA temp_store"), temp_store);
}

TEST_F(Import, LinksAreFollowedOnlyForTheGivenFolder) {
  put("real/clip.mp4", bytes_of(900, 1));
  put("other/song.mp3", bytes_of(901, 2));
  // The walked folder holds nothing but two links, one to a folder and one to a file, whose
  // targets are both importable. An empty result therefore means the links were not followed.
  fs::create_directories(lib.dir.file("walk"));
  fs::create_directory_symlink(root + "/other", lib.dir.file("walk/linked"));
  fs::create_symlink(root + "/real/clip.mp4", lib.dir.file("walk/clip-link.mp4"));
  fs::create_directory_symlink(root + "/real", lib.dir.file("via-link"));

  EXPECT_EQ(import({{"paths", {lib.dir.file("walk")}}})["imported"], json::array());
  // A link that was given as the path itself is followed, and the stored path keeps the name it
  // was given under, via-link, rather than the target's.
  EXPECT_EQ(paths_of(import({{"paths", {lib.dir.file("via-link")}}})["imported"]),
            std::vector<std::string>{lib.dir.file("via-link/clip.mp4")});
}

TEST_F(Import, StoredPathsAreAbsoluteAndNormal) {
  auto path = put("a/v.mp4", bytes_of(1000, 1));
  auto cwd = fs::current_path();
  fs::current_path(root);
  json reply;
  // A failure is recorded without leaving the test, because the current folder belongs to the
  // whole process and has to be set back before any assertion can return early.
  EXPECT_NO_THROW(reply = import({{"paths", {"./a/../a/v.mp4"}}}));
  fs::current_path(cwd);
  ASSERT_EQ(reply["imported"].size(), 1u);
  EXPECT_EQ(reply["imported"][0]["path"], path);
  EXPECT_EQ(lib.text("SELECT path FROM assets WHERE id = ?1", reply["imported"][0]["id"]), path);
  // The same file named another way is the same asset.
  auto again = import({{"paths", {root + "/a//v.mp4"}}});
  EXPECT_EQ(again["imported"][0]["unchanged"], true);
  // A trailing slash on a given folder must not end up as a double slash in the paths found below
  // it, which would make the same file a second asset.
  EXPECT_EQ(paths_of(import({{"paths", {root + "/"}}})["imported"]), std::vector<std::string>{path});
}

TEST_F(Import, UnchangedMovedAndChangedFiles) {
  make_tree();
  auto first = import_root();
  auto v_id = first["imported"][1]["id"];

  auto second = import_root();
  ASSERT_EQ(second["imported"].size(), 2u);
  // An unchanged file stays in the imported list, marked, but carries no taskId. That, with the
  // task count staying at 2, shows that importing a folder again queues no work.
  for (const auto& entry : second["imported"]) {
    EXPECT_EQ(entry["unchanged"], true);
    EXPECT_FALSE(entry.contains("taskId"));
  }
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 2);

  // The content now exists under a new name and the old path is gone. That pair of facts is what
  // makes it a move: the asset keeps its id, its path and file name are updated, and no task is
  // queued because nothing in the file has changed.
  fs::rename(root + "/a/v.mp4", root + "/a/w.mp4");
  auto moved = import_root();
  ASSERT_EQ(moved["imported"].size(), 2u);
  const auto& w = moved["imported"][1];
  EXPECT_EQ(w["path"], root + "/a/w.mp4");
  EXPECT_EQ(w["fileName"], "w.mp4");
  EXPECT_EQ(w["id"], v_id);
  EXPECT_EQ(w["relocatedFrom"], root + "/a/v.mp4");
  EXPECT_FALSE(w.contains("taskId"));
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 2);
  EXPECT_EQ(lib.text("SELECT file_name FROM assets WHERE id = ?1", v_id), "w.mp4");
}

TEST_F(Import, CopiesAreNewAssetsAndMissingFilesComeBackChanged) {
  auto original = put("a/v.mp4", bytes_of(1000, 1));
  auto id = import({{"paths", {original}}})["imported"][0]["id"];
  // The content matches a stored asset, but the original is still on disk, so this is a copy and
  // must get an id of its own. Treating it as a move would take the original out of the library.
  fs::copy_file(original, root + "/a/copy.mp4");
  auto copy = import({{"paths", {root + "/a/copy.mp4"}}})["imported"][0];
  EXPECT_NE(copy["id"], id);
  EXPECT_FALSE(copy.contains("relocatedFrom"));

  // The file's content is untouched, so only the "missing" status can bring it back to "pending"
  // with a task. The existing tasks are marked completed first, since a waiting task would be
  // reused and the count of queued ones would prove nothing.
  lib.conn.execute("UPDATE assets SET status = 'missing' WHERE id = ?1", id.get<std::string>());
  lib.conn.execute("UPDATE tasks SET status = 'completed'");
  auto back = import({{"paths", {original}}})["imported"][0];
  EXPECT_EQ(back["id"], id);
  EXPECT_TRUE(back.contains("taskId"));
  EXPECT_EQ(lib.status(id), "pending");
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks WHERE status = 'queued'"), 1);
}

TEST_F(Import, EditsInsideLargeFiles) {
  auto path = put("big.mp4", bytes_of(300000, 9));
  auto first = import({{"paths", {path}}})["imported"][0];
  const std::string task = first["taskId"];

  {  // Same size, a change in the middle: the hash does not see it.
    // Opened for reading and writing, so the file keeps its 300000 bytes. The hash reads bytes 0
    // to 65535 and those from 234464 on; the seven bytes at 150000 lie in between, so the file
    // counts as unchanged.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(150000);
    f.write("CHANGED", 7);
  }
  EXPECT_EQ(import({{"paths", {path}}})["imported"][0]["unchanged"], true);

  {  // One more byte: changed; the task still waiting is reused.
    // The appended byte changes both the hashed size and the hashed tail. The first task is still
    // queued and will read the file as it is when it runs, so a second one would only repeat the
    // work; hence the same task id and a count of 1.
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f.put('x');
  }
  auto changed = import({{"paths", {path}}})["imported"][0];
  EXPECT_FALSE(changed.contains("unchanged"));
  EXPECT_EQ(changed["taskId"], task);
  EXPECT_EQ(changed["id"], first["id"]);
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 1);
  EXPECT_EQ(lib.text("SELECT CAST(size_bytes AS TEXT) FROM assets WHERE id = ?1", first["id"]), "300001");

  // Once the task is done, a further change queues a new one.
  lib.conn.execute("UPDATE tasks SET status = 'completed'");
  {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f.put('y');
  }
  auto again = import({{"paths", {path}}})["imported"][0];
  EXPECT_NE(again["taskId"], task);
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks WHERE status = 'queued'"), 1);
}

TEST_F(Import, LegacyHashesAreRecognisedAndRewritten) {
  auto path = put("old.mp4", bytes_of(10000, 3));
  auto id = import({{"paths", {path}}})["imported"][0]["id"].get<std::string>();
  // The older form is 64 characters without the "c1:" prefix. Writing it into the row makes the
  // library look as if the file had been imported before the current form existed. The next import
  // must see the file as unchanged and replace the value, so that the slower comparison is not
  // needed again.
  auto legacy = scan::legacy_content_hash(path, path, 10000);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->size(), 64u);
  lib.conn.execute("UPDATE assets SET content_hash = ?1 WHERE id = ?2", *legacy, id);
  EXPECT_EQ(import({{"paths", {path}}})["imported"][0]["unchanged"], true);
  EXPECT_EQ(lib.text("SELECT content_hash FROM assets WHERE id = ?1", id), scan::content_hash(path, 10000));

  // A legacy value of a moved file matches through its recorded path.
  lib.conn.execute("UPDATE assets SET content_hash = ?1 WHERE id = ?2", *legacy, id);
  fs::rename(path, root + "/renamed.mp4");
  auto moved = import({{"paths", {root + "/renamed.mp4"}}})["imported"][0];
  EXPECT_EQ(moved["id"], id);
  EXPECT_EQ(moved["relocatedFrom"], path);
}

// A folder walk looks for legacy values among the moved files only when the
// library holds any: values below and above the current form's prefix are
// both found, and the current value replaces them.
TEST_F(Import, AFolderWalkFindsMovedFilesByTheirLegacyHashes) {
  struct Case {
    const char* name;
    bool (*in_range)(const std::string&);
  };
  // Current values all start with "c1:", and ";" is the character after ":" in ASCII. So every
  // other value is either below "c1:" or at or above "c1;", and the two cases together cover both
  // sides of that range.
  const Case cases[] = {
      {"below", [](const std::string& legacy) { return legacy < "c1:"; }},
      {"above", [](const std::string& legacy) { return legacy >= "c1;"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = root + "/" + c.name;
    // Contents whose legacy value falls in the case's range.
    std::string path, legacy;
    // Tries contents until one has an old-form value on the wanted side. Each try overwrites the
    // same path, so when the loop ends the file on disk is the one that legacy describes. The
    // seeds stay below 120, which fits a char whether or not it is signed.
    for (int seed = 1; seed < 120 && legacy.empty(); ++seed) {
      path = put(std::string(c.name) + "/old.mp4", bytes_of(5000, static_cast<char>(seed)));
      auto value = scan::legacy_content_hash(path, path, 5000);
      ASSERT_TRUE(value);
      if (c.in_range(*value)) legacy = *value;
    }
    ASSERT_FALSE(legacy.empty());
    auto id = import({{"paths", {path}}})["imported"][0]["id"].get<std::string>();
    lib.conn.execute("UPDATE assets SET content_hash = ?1 WHERE id = ?2", legacy, id);
    fs::rename(path, folder + "/new.mp4");
    // The folder is imported, not the file, because the walk has its own way of finding moved
    // files. It must recognise new.mp4 by the planted value, keep the id and store the current
    // form.
    auto reply = import({{"paths", {folder}}});
    ASSERT_EQ(reply["imported"].size(), 1u);
    EXPECT_EQ(reply["imported"][0]["id"], id);
    EXPECT_EQ(reply["imported"][0]["relocatedFrom"], path);
    EXPECT_EQ(lib.text("SELECT content_hash FROM assets WHERE id = ?1", id),
              scan::content_hash(folder + "/new.mp4", 5000));
  }
}

TEST_F(Import, ExplicitImportsAndExclusions) {
  make_tree();
  // An explicit import lifts the boilerplate rule, so the licence is taken as a document. The
  // sensitive-name rule still holds, and the password file stays out even when it is asked for by
  // name.
  auto licence = import({{"paths", {root + "/LICENSE.md", root + "/My Passwords.docx"}}, {"explicit", true}});
  ASSERT_EQ(licence["imported"].size(), 1u);
  EXPECT_EQ(licence["imported"][0]["kind"], "document");
  EXPECT_EQ(licence["imported"][0]["memoryChannel"], "documents");
  EXPECT_FALSE(licence["imported"][0].contains("taskId"));
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 0);
  // Not explicit, the same file given directly is left out.
  lib.conn.execute("DELETE FROM assets");
  EXPECT_EQ(import({{"paths", {root + "/LICENSE.md"}}})["imported"], json::array());

  auto v = root + "/a/v.mp4";
  // A row here marks a file the user removed from the library. It keeps the file out of a walk and
  // out of a plain import of its path. An explicit import overrules it and deletes the row, so
  // that later walks take the file again.
  lib.conn.execute("INSERT INTO library_exclusions (path, removed_at) VALUES (?1, datetime('now'))", v);
  EXPECT_EQ(paths_of(import_root()["imported"]), std::vector<std::string>{root + "/a/b/c/d/x.mp4"});
  EXPECT_EQ(import({{"paths", {v}}})["imported"], json::array());
  EXPECT_EQ(import({{"paths", {v}}, {"explicit", true}})["imported"].size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(1) FROM library_exclusions"), 0);
}

TEST_F(Import, JobOptionsAreSavedForEveryImportedAsset) {
  make_tree();
  // The options are stored in a cleaned form: " EN " is trimmed and lowered to "en", "auto" as the
  // target language becomes NULL, and false becomes 0.
  auto reply = import({{"paths", {root}},
                       {"transcribe", {{"language", " EN "}, {"translateTo", "auto"}, {"speakers", false}}}});
  ASSERT_EQ(reply["imported"].size(), 2u);
  for (const auto& entry : reply["imported"]) {
    auto stmt = lib.conn.prepare("SELECT language, translate_to, speakers FROM asset_transcribe_opts WHERE asset_id = ?1");
    stmt.bind(1, entry["id"].get<std::string>());
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_optional_text(0), "en");
    EXPECT_TRUE(stmt.is_null(1));
    EXPECT_EQ(stmt.column_int64(2), 0);
  }
  import({{"paths", {root}}});  // without "transcribe" nothing is written
  EXPECT_EQ(count("SELECT COUNT(1) FROM asset_transcribe_opts"), 2);
}

// ---- Documents -------------------------------------------------------------

struct Segment {
  std::int64_t start, end;
  std::string text;
  std::optional<std::string> anchor;
};

class Documents : public Import {
 protected:
  // A NULL text is returned as "<null>", so it cannot be confused with the empty text that a
  // document without content stores. The order by start_ms is the order of the passages in the
  // document.
  std::vector<Segment> segments(const std::string& asset_id) {
    std::vector<Segment> rows;
    auto stmt = lib.conn.prepare(
        "SELECT start_ms, end_ms, coalesce(text, '<null>'), anchor FROM segments "
        "WHERE asset_id = ?1 AND kind = 'document_body' ORDER BY start_ms");
    stmt.bind(1, asset_id);
    while (stmt.step()) rows.push_back({stmt.column_int64(0), stmt.column_int64(1), stmt.column_text(2),
                                        stmt.column_optional_text(3)});
    return rows;
  }
  // Reports a failed import and returns an empty id, rather than reaching into an empty array, so
  // the calling test ends with failed expectations and not with a crash.
  std::string import_one(const std::string& path) {
    auto reply = import({{"paths", {path}}});
    EXPECT_EQ(reply["imported"].size(), 1u) << reply;
    return reply["imported"].empty() ? "" : reply["imported"][0]["id"].get<std::string>();
  }
};

TEST_F(Documents, TextFileBecomesPassagesTenMinutesApart) {
  // Six paragraphs of twelve short sentences come to roughly 2,100 characters, enough to be split
  // into at least two passages.
  std::string text;
  for (int p = 0; p < 6; ++p) {
    for (int s = 0; s < 12; ++s) text += "Paragraph " + std::to_string(p) + " sentence " + std::to_string(s) + " here. ";
    text += "\n\n";
  }
  auto path = put("meeting-notes.txt", text);
  auto reply = import({{"paths", {path}}});
  ASSERT_EQ(reply["imported"].size(), 1u);
  const auto& entry = reply["imported"][0];
  // The word "meeting" in the file name picks the channel; the content has no part in it.
  EXPECT_EQ(entry["memoryChannel"], "meetings");
  EXPECT_EQ(entry["kind"], "document");
  EXPECT_FALSE(entry.contains("taskId"));
  const std::string id = entry["id"];
  auto rows = segments(id);
  ASSERT_GE(rows.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Passage i starts at i * 600000, so the third one is at 1200000, and it ends where it starts.
    // The spacing gives each passage a place of its own on the millisecond scale that recordings
    // use.
    EXPECT_EQ(rows[i].start, static_cast<std::int64_t>(i) * 600000);
    EXPECT_EQ(rows[i].end, rows[i].start);
    EXPECT_FALSE(rows[i].text.empty());
  }
  EXPECT_EQ(lib.status(id), "indexed");
  EXPECT_EQ(lib.text("SELECT probe_json FROM assets WHERE id = ?1", id), "{}");
  EXPECT_EQ(count("SELECT COUNT(1) FROM tasks"), 0);
  EXPECT_GT(count("SELECT COUNT(1) FROM segments_fts WHERE segments_fts MATCH 'sentence'"), 0);

  // A changed document replaces all its passages and its old embeddings.
  auto store = vector::open_store(lib.data);
  // Plants a queue row under a segment id the library does not have. It can only be found through
  // its asset_id, so its removal below shows that the old rows are cleared for the asset as a
  // whole.
  store.execute(
      "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
      "VALUES ('old', ?1, 'done', 'f', 'now')",
      id);
  write_text(path, "Short now.");
  // The id must stay the same: a changed document is updated in place, with its passages replaced,
  // and is not stored as a new asset.
  EXPECT_EQ(import_one(path), id);
  rows = segments(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "Short now.");
  EXPECT_EQ(count("SELECT COUNT(1) FROM segments"), 1);
  // The old queue row is gone; the new passage alone is queued and embedded.
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embed_meta WHERE segment_id = 'old'"), 0);
  EXPECT_EQ(store.query_text("SELECT group_concat(segment_id || ' ' || status) FROM segment_embed_meta WHERE asset_id = ?1",
                             id),
            lib.text("SELECT id FROM segments WHERE asset_id = ?1", id) + " indexed");
}

// A folder walk writes its new files together; what it stores of each is
// what importing the files one at a time stores.
TEST_F(Documents, AWalkStoresWhatFileByFileImportsStore) {
  std::string long_text;
  for (int s = 0; s < 200; ++s) long_text += "Sentence " + std::to_string(s) + " of the long report. ";
  const std::vector<std::string> files = {
      put("a.mp4", bytes_of(900, 1)),
      put("b-meeting.md", "# Agenda\n\nFirst the plan.\n\n## Budget\n\nThen the money."),
      put("c.txt", ""),
      put("d.txt", long_text),
      put("e.png", bytes_of(901, 2)),
  };
  // A second library over the same files on disk. Importing them here one call at a time gives the
  // reference that the walk's result is compared with, and as the libraries share nothing, neither
  // can see the other's files as known.
  Library single;
  for (const auto& file : files) {
    rpc::Call call{single.conn, single.data, "library.importPaths", json{{"paths", {file}}}};
    ASSERT_EQ(scan::handle_import_paths(call)["imported"].size(), 1u) << file;
  }
  const auto walked = import_root();
  ASSERT_EQ(paths_of(walked["imported"]), files);

  // Everything but ids and times, by path and passage order; times only as
  // whether they have SQLite's own form and agree where they should.
  auto rows_of = [](db::Connection& conn, const std::string& sql) {
    std::vector<std::string> rows;
    auto stmt = conn.prepare(sql);
    while (stmt.step()) rows.push_back(stmt.column_optional_text(0).value_or("<null>"));
    return rows;
  };
  // Ids differ between the libraries, so rows are joined to their path instead. Times are reduced
  // to yes or no: whether two of them agree, and whether datetime() returns the value unchanged,
  // which it does only for SQLite's own form. Ordering by rowid makes the order of insertion part
  // of the comparison.
  const std::vector<std::string> queries = {
      "SELECT json_array(path, file_name, ext, size_bytes, content_hash, kind, status, memory_channel, probe_json, "
      "imported_at = updated_at, imported_at = datetime(imported_at)) FROM assets ORDER BY rowid",
      "SELECT json_array(a.path, t.kind, t.status, t.progress, t.message, t.created_at = t.updated_at, "
      "t.created_at = datetime(t.created_at)) "
      "FROM tasks t JOIN assets a ON a.id = t.asset_id ORDER BY t.rowid",
      "SELECT json_array(a.path, s.start_ms, s.end_ms, s.kind, s.text, s.search_text, s.speaker_id, s.anchor, "
      "s.created_at = datetime(s.created_at)) "
      "FROM segments s JOIN assets a ON a.id = s.asset_id ORDER BY s.rowid",
      "SELECT json_array(a.path, f.text, f.start_ms, f.end_ms) FROM segments_fts f "
      "JOIN assets a ON a.id = f.asset_id ORDER BY f.rowid",
      "SELECT json_array(file_name) FROM asset_titles_fts ORDER BY rowid",
      "SELECT json_array(a.path, f.rowid = a.rowid) FROM asset_titles_fts f JOIN assets a ON a.id = f.asset_id "
      "WHERE asset_titles_fts MATCH 'txt OR md OR mp4 OR png' ORDER BY f.rowid",
  };
  for (const auto& sql : queries) EXPECT_EQ(rows_of(lib.conn, sql), rows_of(single.conn, sql)) << sql;
  // Two empty results would compare as equal, so this makes sure that passages were stored, and
  // more of them than there are documents, meaning the long text was split.
  EXPECT_GT(rows_of(lib.conn, queries[2]).size(), 4u);

  // Every passage is queued and embedded, by passage text.
  auto vectors_of = [&](Library& library) {
    std::vector<std::string> out;
    auto store = vector::open_store(library.data);
    auto stmt = library.conn.prepare("SELECT id, text FROM segments ORDER BY rowid");
    while (stmt.step()) {
      const auto id = stmt.column_text(0);
      out.push_back(stmt.column_text(1) + " | " +
                    store.query_text("SELECT status || ' ' || content_fingerprint FROM segment_embed_meta "
                                     "WHERE segment_id = ?1", id).value_or("<none>") + " | " +
                    store.query_text("SELECT model_id || ' ' || hex(vector) FROM segment_embeddings "
                                     "WHERE segment_id = ?1", id).value_or("<none>"));
    }
    return out;
  };
  EXPECT_EQ(vectors_of(lib), vectors_of(single));

  // What the import stored of the queue and the vectors is what the queue
  // itself leaves when it embeds every passage again.
  const auto imported = vectors_of(lib);
  // Embeds everything again through the queue. Equal results mean the import's own way of writing
  // vectors and the queue's way cannot drift apart unnoticed.
  vector::reindex_library(lib.conn, lib.data);
  EXPECT_EQ(vectors_of(lib), imported);
}

// An import embeds its documents' passages beside its writes; older rows
// still waiting in the queue get the same share of the import's turn as
// before, and a store that cannot be opened costs only the vectors.
TEST_F(Documents, TheQueueAroundAnImportsEmbedding) {
  const auto first = import_one(put("old.txt", "An older note about the garden."));
  auto store = vector::open_store(lib.data);
  const auto old_segment = lib.text("SELECT id FROM segments WHERE asset_id = ?1", first);
  // Puts an older passage back to how it looks before it is embedded: no vector, and a queue row
  // that is pending. old.txt lies outside the walk folder, so the import below does not read it,
  // and only the queue can bring it back to "indexed".
  store.execute("DELETE FROM segment_embeddings WHERE segment_id = ?1", old_segment);
  store.execute("UPDATE segment_embed_meta SET status = 'pending' WHERE segment_id = ?1", old_segment);

  put("walk/new-1.txt", "A new note about the kitchen.");
  put("walk/new-2.md", "# Plans\n\nThe roof, then the porch.");
  put("walk/clip.mp4", bytes_of(700, 9));
  ASSERT_EQ(import({{"paths", {root + "/walk"}}})["imported"].size(), 3u);
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embed_meta WHERE status != 'indexed'"), 0);
  // Passages whose text is blank get no vector, so they are left out of the expected number.
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embeddings"),
            count("SELECT COUNT(1) FROM segments WHERE trim(text) != ''"));

  Library other;
  // A folder under the database's name makes opening it fail. The import must still report all
  // three files and store both documents with their text, since vectors can be made later and a
  // lost document cannot.
  fs::create_directories(other.data + "/vectors.db");  // a store that cannot be opened
  rpc::Call call{other.conn, other.data, "library.importPaths", json{{"paths", {root + "/walk"}}}};
  const auto reply = scan::handle_import_paths(call);
  EXPECT_EQ(reply["imported"].size(), 3u);
  EXPECT_TRUE(reply["skipped"].empty());
  EXPECT_EQ(other.conn.query_int64("SELECT COUNT(1) FROM assets WHERE status = 'indexed'"), 2);
  EXPECT_EQ(other.conn.query_int64("SELECT COUNT(1) FROM segments"), 2);
}

// The deletion counter makes the next search rebuild its whole index: only an
// import that deleted vectors moves it.
TEST_F(Documents, OnlyDeletedVectorsMoveTheDeletionCounter) {
  auto path = put("plan.txt", "The first plan.");
  // The counter belongs to the process and other tests move it too, so each step compares it with
  // a value read just before and not with a fixed number.
  const auto before_new = vector::VECTORS_DELETED.load();
  const auto id = import_one(path);
  EXPECT_EQ(vector::VECTORS_DELETED.load(), before_new) << "a new document had no vectors to delete";

  // Changed without vectors stored: still nothing deleted.
  auto store = vector::open_store(lib.data);
  // Removes the vector directly in the store, which does not touch the counter. The next import
  // then replaces a passage that has no vector, and must not report a deletion that did not
  // happen.
  store.execute("DELETE FROM segment_embeddings WHERE asset_id = ?1", id);
  write_text(path, "The second plan.");
  const auto before_unembedded = vector::VECTORS_DELETED.load();
  EXPECT_EQ(import_one(path), id);
  EXPECT_EQ(vector::VECTORS_DELETED.load(), before_unembedded);

  // Changed with a vector stored: it goes, and the counter moves.
  store.execute(
      "INSERT OR REPLACE INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES ('old', ?1, 'hash-ngram-v1', 1, x'0000803f', datetime('now'))",
      id);
  write_text(path, "The third plan.");
  const auto before_embedded = vector::VECTORS_DELETED.load();
  EXPECT_EQ(import_one(path), id);
  // The check asks for a higher value and not for an exact step, because the second import may
  // have stored a vector of its own beside the planted one, and both would go.
  EXPECT_GT(vector::VECTORS_DELETED.load(), before_embedded);
  EXPECT_EQ(store.query_int64("SELECT COUNT(1) FROM segment_embeddings WHERE segment_id = 'old'"), 0);
}

TEST_F(Documents, ChannelsByFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"meeting-notes.pdf", "meetings"}, {"Chat.txt", "conversations"}, {"周例会.md", "meetings"},
      {"brainstorm.txt", "ideas"},       {"meetings/plan.txt", "documents"}};
  // Only the last part of the path is passed on, so meetings/plan.txt is judged as plan.txt and
  // stays in "documents": a folder's name does not choose the channel. The check below shows that
  // a video is "media" whatever its name says.
  for (const auto& [name, channel] : cases) EXPECT_EQ(scan::memory_channel("document", fs::path(name).filename().string()), channel) << name;
  EXPECT_EQ(scan::memory_channel("video", "meeting.mp4"), "media");
}

TEST_F(Documents, PdfPagesAndEmptyDocuments) {
  auto pdf = root + "/pages.pdf";
  fs::create_directories(root);
  // The null entry makes a page without text. It produces no passage, but the pages keep their
  // numbers: the second passage is anchored "p. 3" and starts at 600000, as its start follows its
  // place among the passages and not its page.
  testing::write_document_fixture("pdf", pdf, json::array({"First page text.", nullptr, "Third page text."}).dump());
  auto rows = segments(import_one(pdf));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].anchor, "p. 1");
  EXPECT_EQ(rows[1].anchor, "p. 3");
  EXPECT_EQ(rows[1].start, 600000);

  auto scan_pdf = root + "/scan.pdf";
  // A page that is only an image has no text to read. The document still gets one empty passage at
  // 0 and the status "indexed", so it counts as done and is not tried again by each import.
  testing::write_document_fixture("pdf", scan_pdf, json::array({"IMAGE"}).dump());
  auto id = import_one(scan_pdf);
  rows = segments(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start, 0);
  EXPECT_EQ(rows[0].end, 0);
  EXPECT_EQ(rows[0].text, "");
  EXPECT_EQ(lib.status(id), "indexed");

  // An unreadable file is still indexed, textless.
  auto broken = put("broken.pdf", "%PDF-1.4 nothing else");
  rows = segments(import_one(broken));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "");
}

TEST_F(Documents, AFailedStorageKeepsTheOldPassages) {
  auto path = put("plan.txt", "The old plan.");
  auto id = import_one(path);
  write_text(path, "The new plan, longer.");
  // The fault strikes while the new passages are being stored. For a file given by itself the
  // error reaches the caller. It is cleared straight after the call, before any assertion could
  // leave the test with the fault still set for the next one.
  scan::set_passage_fault_for_testing([] { throw Error("disk trouble"); });
  std::string error = error_of({{"paths", {path}}});
  scan::set_passage_fault_for_testing(nullptr);
  EXPECT_EQ(error, "disk trouble");
  // The old text must still be there both in the table and in the search index, which means the
  // removal of the old passages was undone together with the failed write.
  auto rows = segments(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "The old plan.");
  EXPECT_EQ(count("SELECT COUNT(1) FROM segments_fts WHERE segments_fts MATCH 'old'"), 1);

  // Inside a folder walk the failure is a skip entry and the rest goes on.
  put("z-other.txt", "Another text.");
  scan::set_passage_fault_for_testing([] { throw Error("disk trouble"); });
  auto reply = import_root();
  scan::set_passage_fault_for_testing(nullptr);
  // Two entries: plan.txt, whose edit is still not stored, and the new z-other.txt. The asset
  // count of 1 shows that the new file's row was undone with its passages, so no document is left
  // in the library without text.
  EXPECT_EQ(reply["skipped"].size(), 2u);
  EXPECT_EQ(segments(id).at(0).text, "The old plan.");
  EXPECT_EQ(count("SELECT COUNT(1) FROM assets"), 1);

  // The failed attempts recorded nothing, so the next import takes the file up.
  EXPECT_EQ(import_one(path), id);
  EXPECT_EQ(segments(id).at(0).text, "The new plan, longer.");
}

// ---- Start-up re-read and tidy through the engine --------------------------

class StartUp : public Documents {
 protected:
  // Runs the real engine on the test's library with empty input, so it does its start-up work and
  // ends. The pipeline worker is off, so the media tasks left by an import are not started, and
  // the log level is info because one test looks for a message in the error output.
  process::Output start() {
    auto out = testing::run_engine({}, "", {{"ORVIX_DATA_DIR", lib.data}, {"ORVIX_PIPELINE_WORKER", "off"},
                                            {"HOME", lib.dir.path()}, {"RUST_LOG", "info"}});
    EXPECT_TRUE(out.success()) << out.status_text() << out.err;
    return out;
  }
};

TEST_F(StartUp, DocumentsOfAnOlderReaderAreReadAgainOnce) {
  auto id = import_one(put("notes.txt", "Current text of the notes."));
  auto other = import_one(put("same.txt", "Unchanged text."));
  // The row may or may not exist, so both cases are covered. Version 2 is older than the 3 that
  // the library records once the documents have been read again.
  lib.conn.execute("INSERT INTO app_settings (key, value) VALUES ('doc_text_version', '2') "
                   "ON CONFLICT(key) DO UPDATE SET value = '2'");
  lib.conn.execute("UPDATE segments SET text = 'text an older reader made' WHERE asset_id = ?1", id);

  auto first = start();
  // Both documents are there, but only the one whose stored text differs from its file is counted.
  // The second start must not print the message at all, which proves that the new version was
  // saved.
  EXPECT_NE(first.err.find("re-read the text of 1 document(s)"), std::string::npos) << first.err;
  EXPECT_EQ(lib.text("SELECT value FROM app_settings WHERE key = ?1", "doc_text_version"), "3");
  EXPECT_EQ(segments(id).at(0).text, "Current text of the notes.");
  EXPECT_EQ(segments(other).at(0).text, "Unchanged text.");

  auto second = start();
  EXPECT_EQ(second.err.find("re-read the text of"), std::string::npos) << second.err;
}

TEST_F(StartUp, VersionFlagsChooseWhatIsReadAgain) {
  auto empty = import_one(put("empty.txt", "Now there is text."));
  auto single = import_one(put("single.txt", "Fresh single text."));
  auto placeholder = import_one(put("placeholder.txt", "Placeholder replaced."));
  // Three states an older reader could have left: no text at all, a text that is out of date, and
  // a placeholder in square brackets. All three files hold good text, so whatever is read again is
  // easy to recognise.
  lib.conn.execute("UPDATE segments SET text = '' WHERE asset_id = ?1", empty);
  lib.conn.execute("UPDATE segments SET text = 'stale' WHERE asset_id = ?1", single);
  lib.conn.execute("UPDATE segments SET text = '[document indexed: 1 page]' WHERE asset_id = ?1", placeholder);
  lib.conn.execute("INSERT INTO app_settings (key, value) VALUES ('doc_text_version', '4')");

  // "4": empty documents and placeholders, not single ones.
  EXPECT_EQ(scan::upgrade_document_text(lib.conn, lib.data), 2u);
  EXPECT_EQ(segments(empty).at(0).text, "Now there is text.");
  EXPECT_EQ(segments(placeholder).at(0).text, "Placeholder replaced.");
  EXPECT_EQ(segments(single).at(0).text, "stale");
  EXPECT_EQ(lib.text("SELECT value FROM app_settings WHERE key = ?1", "doc_text_version"), "3");

  // No version: everything; a document whose file is gone is left alone.
  lib.conn.execute("DELETE FROM app_settings WHERE key = 'doc_text_version'");
  lib.conn.execute("UPDATE segments SET text = '' WHERE asset_id = ?1", empty);
  fs::remove(root + "/empty.txt");
  // Without a version every document is read, and the count is 1 because only the stale one
  // changes: the placeholder's text is already right, and empty.txt is gone. A document whose file
  // is missing keeps its row as it is, since the file may be on a disk that is not connected.
  EXPECT_EQ(scan::upgrade_document_text(lib.conn, lib.data), 1u);
  EXPECT_EQ(segments(single).at(0).text, "Fresh single text.");
  EXPECT_EQ(segments(empty).at(0).text, "");
  EXPECT_EQ(scan::upgrade_document_text(lib.conn, lib.data), 0u);
}

TEST_F(StartUp, TidyRemovesDocumentsTheRulesNowSkip) {
  auto folder = lib.dir.file(".config/app");
  auto doc = folder + "/notes.txt";
  auto video = folder + "/clip.mp4";
  write_file(doc, "settings notes");
  write_file(video, bytes_of(500, 1));
  // Taken in explicitly by the user, then left to the start-up rules.
  auto doc_id = import({{"paths", {doc, video}}, {"explicit", true}})["imported"][0]["id"].get<std::string>();
  ASSERT_EQ(count("SELECT COUNT(1) FROM assets"), 2);
  start();
  // The start-up tidy removes the document although it was taken in explicitly, and keeps the
  // video from the same folder, as the location rules apply to documents only.
  EXPECT_EQ(lib.text("SELECT COUNT(1) FROM assets WHERE id = ?1", doc_id), "0");
  EXPECT_EQ(lib.text("SELECT kind FROM assets WHERE path = ?1", video), "video");
}

// A document helper written in Python, in use for the life of the object:
// `body` is the script after its interpreter line.
struct ScriptHelper {
  // The current configuration is saved in the initialiser list, before the body replaces it; the
  // destructor puts it back, also when an assertion leaves the test early. The mode 0755 is needed
  // because the script is started as a program, through its interpreter line.
  ScriptHelper(const std::string& path, const std::string& body) : saved(doc_text::helper_config()) {
    write_text(path, "#!/usr/bin/python3\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    doc_text::set_helper({path, std::chrono::seconds(30), std::uint64_t{1} << 30});
  }
  ~ScriptHelper() { doc_text::set_helper(saved); }
  // A copy would restore the saved configuration when it ended, while the original is still meant
  // to be in use.
  ScriptHelper(const ScriptHelper&) = delete;
  ScriptHelper& operator=(const ScriptHelper&) = delete;
  doc_text::HelperConfig saved;
};

// An import on the write connection, as every front end runs it, reaches a
// document that only a helper process reads: while the helper works, the
// files before it are committed and another caller's write goes through at
// once instead of waiting for the helper.
TEST_F(Import, ASlowDocumentHoldsOnlyItsOwnImport) {
  const auto started = lib.dir.file("helper-started");
  const auto release = lib.dir.file("helper-release");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Says it has begun, then waits until the test lets it answer one page
  // (its end of the release pipe is open before it says so).
  ScriptHelper helper(lib.dir.file("slow-helper.py"),
                      "import os, select, sys\n"
                      "gate = os.open('" + release + "', os.O_RDONLY | os.O_NONBLOCK)\n"
                      "open('" + started + "', 'w').write('x')\n"
                      "select.select([gate], [], [])\n"
                      "page = 'text the slow helper read'\n"
                      "sys.stdout.write('ok\\n%d\\n%s' % (len(page), page))\n");

  const auto first = put("a.mp3", bytes_of(900, 1));
  put("m.txt", "A note read in process, before the slow one.");
  const auto slow = put("slow.pdf", "%PDF-1.4 slow");
  put("z.mp3", bytes_of(950, 2));
  put("zz.txt", "A note read after the slow one.");
  // A second connection to the same database file, used by the import and the note. lib.conn stays
  // outside it, so what lib.conn can read has really been committed.
  WriteConnection write(db::open(lib.data + "/library.db"));
  const auto request = [](int id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
  };
  auto import = std::async(std::launch::async, [&] {
    return rpc::run_on_write_connection(write, lib.data, request(1, "library.importPaths", {{"paths", {root}}}));
  });

  std::string said;
  // Opening and reading the FIFO waits until the helper writes to it, so from here on the import
  // is known to be in the middle of slow.pdf.
  std::ifstream(started) >> said;  // the helper is running
  ASSERT_EQ(said, "x");
  auto first_id = lib.text("SELECT id FROM assets WHERE path = ?1", first);
  ASSERT_NE(first_id, "<null>") << "the files before the document are not committed";

  const auto asked = std::chrono::steady_clock::now();
  auto note = rpc::run_on_write_connection(
      write, lib.data, request(2, "notes.add", {{"assetId", first_id}, {"content", "written meanwhile"}}));
  const auto waited = std::chrono::steady_clock::now() - asked;
  // A helper that is gone already (its time ran out) needs no letting go.
  if (util::UniqueFd gate(::open(release.c_str(), O_WRONLY | O_NONBLOCK)); gate.valid()) {
    ASSERT_EQ(::write(gate.get(), "go", 2), 2);
  }
  auto imported = import.get();

  // The results are checked only now that the helper has been let go and the import has ended. A
  // failed assertion before that would have to wait in the future's destructor for an import that
  // is itself waiting.
  ASSERT_TRUE(note.result) << (note.error ? note.error->message : "");
  EXPECT_LT(waited, std::chrono::seconds(1)) << "the note waited for the document helper";
  ASSERT_TRUE(imported.result) << (imported.error ? imported.error->message : "");
  EXPECT_EQ((*imported.result)["imported"].size(), 5u);
  EXPECT_EQ(lib.text("SELECT s.text FROM segments s JOIN assets a ON a.id = s.asset_id WHERE a.path = ?1", slow),
            "text the slow helper read");
  EXPECT_EQ(lib.text("SELECT content FROM asset_notes WHERE asset_id = ?1", first_id), "written meanwhile");
  // Every passage of the three documents, before and after the slow one, has its vector.
  std::vector<std::string> passages;
  auto rows = lib.conn.prepare("SELECT id FROM segments ORDER BY id");
  while (rows.step()) passages.push_back(rows.column_text(0));
  // One passage each for m.txt, slow.pdf and zz.txt; the two mp3 files have none. The comparison
  // below then requires exactly these segment ids in the vector store, both sorted the same way.
  EXPECT_EQ(passages.size(), 3u);
  std::vector<std::string> embedded;
  auto store = vector::open_store(lib.data);
  auto meta = store.prepare("SELECT segment_id FROM segment_embed_meta WHERE status = 'indexed' ORDER BY segment_id");
  while (meta.step()) embedded.push_back(meta.column_text(0));
  EXPECT_EQ(embedded, passages);
}

TEST_F(Import, TheEngineAnswersImportPaths) {
  make_tree();
  // Two requests, one per line: the first lacks its paths and must be answered with an error, and
  // the second must still be served. The replies are read in the order of the requests, and the
  // engine ends when its input does.
  std::string input = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "library.importPaths"}, {"params", json::object()}}
                          .dump() +
                      "\n" +
                      json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "library.importPaths"}, {"params", {{"paths", {root}}}}}
                          .dump() +
                      "\n";
  auto out = testing::run_engine({}, input, {{"ORVIX_DATA_DIR", lib.data}, {"ORVIX_PIPELINE_WORKER", "off"},
                                             {"HOME", lib.dir.path()}});
  ASSERT_TRUE(out.success()) << out.err;
  std::istringstream lines(out.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  auto error = json::parse(line);
  EXPECT_EQ(error["error"]["code"], -32000);
  EXPECT_EQ(error["error"]["message"], "paths array required");
  ASSERT_TRUE(std::getline(lines, line));
  auto reply = json::parse(line);
  EXPECT_EQ(paths_of(reply["result"]["imported"]),
            (std::vector<std::string>{root + "/a/b/c/d/x.mp4", root + "/a/v.mp4"}));
}

// ---- Files that change under an import -------------------------------------

// Sets the import's test hook for the life of the object.
struct ImportHook {
  explicit ImportHook(std::function<void(scan::ImportPoint, const std::string&)> hook) {
    scan::set_import_hook_for_testing(std::move(hook));
  }
  ~ImportHook() { scan::set_import_hook_for_testing(nullptr); }
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;
};

// Puts a FIFO where the file at `path` was.
void swap_in_fifo(const std::string& path) {
  const auto fifo = path + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::rename(fifo.c_str(), path.c_str()), 0);
}

// Runs `body` on a thread of its own; a body still blocked at the deadline
// is set free by a writer opening and closing the FIFO at `fifo`.
template <typename Body>
json without_blocking(const std::string& fifo, Body body) {
  auto running = std::async(std::launch::async, body);
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the import waits on the FIFO at " << fifo;
    util::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  return running.get();
}

// An import run by the engine's stdio loop, with a ping in the same write
// and the input ending after them: the loop answers both and ends. Gives
// the import's result.
json import_over_stdio(const std::string& data_dir, const std::string& fifo, const json& params) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  util::UniqueFd in_read(in[0]), out_read(out[0]);
  {
    // The write end is closed at the end of this block, before the loop is started; that is how
    // the loop comes to the end of its input. Both requests are short enough to wait in the pipe
    // until then.
    util::UniqueFd in_write(in[1]);
    const std::string input =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "library.importPaths"}, {"params", params}}.dump() + "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
    EXPECT_EQ(::write(in_write.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  {
    // Replies go into a pipe that nobody reads until the loop has ended, so they have to fit into
    // its buffer. Leaving the block closes the write end, and without that the read loop below
    // would never see the end of the data.
    util::UniqueFd out_write(out[1]);
    BootState state{.data_dir = data_dir,
                    .db_path = data_dir + "/library.db",
                    .write = std::make_shared<WriteConnection>(db::open(data_dir + "/library.db"))};
    stdio::set_reply_fd(out_write.get());
    without_blocking(fifo, [&] {
      stdio::run_stdio_on(state, in_read.get());
      return json();
    });
    // The reply descriptor is a setting of the whole process. It goes back to standard output
    // while the pipe is still open, so that it does not point at a closed descriptor.
    stdio::set_reply_fd(STDOUT_FILENO);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_read.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream lines(text);
  json result;
  bool pinged = false;
  // The replies are told apart by id and not by position, because the ping may be answered while
  // the import is still running.
  for (std::string line; std::getline(lines, line);) {
    auto reply = json::parse(line);
    if (reply["id"] == 2) pinged = reply.contains("result");
    if (reply["id"] == 1) {
      EXPECT_TRUE(reply.contains("result")) << line;
      result = reply["result"];
    }
  }
  EXPECT_TRUE(pinged) << text;
  return result;
}

// A file that becomes a FIFO after the import opened and hashed it: the
// text is read through the descriptor opened first, and nothing waits on
// the FIFO, whether the file was given itself or found by a walk; the
// engine answers a ping sent with the import and ends with its input.
TEST_F(Import, AFileSwappedForAFifoNeverBlocks) {
  struct Case {
    std::string name;
    bool in_folder;
    std::string text;  // what the document's passage holds; none for a walked file
  } cases[] = {
      {"given.txt", false, "The note as it was opened."},
      {"given.html", false, "The page as it was opened."},
      {"given.pdf", false, "The PDF as it was opened."},
      {"given.mp3", false, ""},
      {"walked.txt", true, ""},
      {"walked.mp3", true, ""},
      {"walked.pdf", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = root + "/" + c.name + ".d";
    const auto path = folder + "/" + c.name;
    if (c.name.ends_with(".pdf")) {
      fs::create_directories(folder);
      testing::write_document_fixture("pdf", path, json::array({c.text.empty() ? "walked" : c.text}).dump());
    } else if (c.name.ends_with(".html")) {
      put(c.name + ".d/" + c.name, "<p>" + c.text + "</p>");
    } else if (c.name.ends_with(".txt")) {
      put(c.name + ".d/" + c.name, c.text.empty() ? "walked" : c.text);
    } else {
      put(c.name + ".d/" + c.name, bytes_of(700, 3));
    }
    // At this point the import has opened the file and computed its hash, so the swap comes after
    // its first look and before the text is read or the row written. Other paths pass through
    // untouched.
    ImportHook hook([&](scan::ImportPoint point, const std::string& at) {
      if (point == scan::ImportPoint::hashed && at == path) swap_in_fifo(path);
    });
    auto reply = import_over_stdio(lib.data, path, {{"paths", {c.in_folder ? folder : path}}});
    EXPECT_EQ(reply["skipped"], json::array());
    if (c.in_folder) {
      // Taken up again, the FIFO is no file the library takes.
      EXPECT_EQ(reply["imported"], json::array());
      EXPECT_EQ(lib.text("SELECT id FROM assets WHERE path = ?1", path), "<null>");
      continue;
    }
    ASSERT_EQ(reply["imported"].size(), 1u) << reply;
    const std::string id = reply["imported"][0]["id"];
    if (!c.text.empty()) {
      // A passage with the original text proves that the reader used the descriptor already open.
      // Opening the name again would have reached the FIFO.
      EXPECT_EQ(lib.text("SELECT group_concat(text) FROM segments WHERE asset_id = ?1", id), c.text);
    } else {
      EXPECT_EQ(lib.status(id), "pending");
    }
  }
}

// Files that change, go or turn into something else after the walk read
// them ahead and before the import writes them: what is written is what the
// name holds when it is written, and a file that is gone gets a skip entry
// and no row or task.
TEST_F(Import, FilesChangedAfterTheWalkReadThemAreTakenUpAgain) {
  // The three ways a changed file may end: gone gets a skip entry with the reason, no_entry gets
  // neither a row nor a skip entry because the name no longer holds a regular file, and imported
  // is stored as it was last found.
  enum class Outcome { gone, no_entry, imported };
  struct Case {
    std::string what, name;
    bool known_before;  // imported once before, then edited
    std::function<void(const std::string&)> change;
    Outcome outcome;
  } cases[] = {
      {"media removed", "clip.mp3", false, [](const std::string& p) { fs::remove(p); }, Outcome::gone},
      {"media replaced by a file of its size", "clip.mp3", false,
       [](const std::string& p) {
         // The replacement has the same 800 bytes in size but other contents, so comparing sizes
         // would not notice it.
         write_text(p + ".new", bytes_of(800, 9));
         fs::rename(p + ".new", p);
       },
       Outcome::imported},
      {"media grown", "clip.mp3", false,
       [](const std::string& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << "more bytes";
       },
       Outcome::imported},
      {"document rewritten", "notes.txt", false, [](const std::string& p) { write_text(p, "The text written last."); },
       Outcome::imported},
      {"known document rewritten", "notes.txt", true,
       [](const std::string& p) { write_text(p, "The text written last."); }, Outcome::imported},
      {"document removed", "notes.txt", false, [](const std::string& p) { fs::remove(p); }, Outcome::gone},
      {"document turned into a FIFO", "notes.txt", false, [](const std::string& p) { swap_in_fifo(p); },
       Outcome::no_entry},
      {"document turned into a link", "notes.txt", false,
       [](const std::string& p) {
         // The link is made to point at a name that only the rename after it brings into being.
         // The result is a link to a readable text file, so it is left out for being a link and
         // not for leading nowhere.
         write_text(p + ".other", "Text behind a link.");
         fs::remove(p);
         fs::create_symlink(p + ".other.txt", p);
         fs::rename(p + ".other", p + ".other.txt");
       },
       Outcome::no_entry},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = root + "/case" + std::to_string(index++);
    // put adds root by itself, so root and the slash are cut off first. The name a.mp3 sorts
    // before clip.mp3 and notes.txt; this file stays as it is and must be imported in every case.
    const auto bystander = put(folder.substr(root.size() + 1) + "/a.mp3", bytes_of(900, 1));
    const auto path = folder + "/" + c.name;
    write_file(path, c.name.ends_with(".mp3") ? bytes_of(800, 2) : "The text the walk read.");
    // The first import makes the file known, and the edit makes the walk read it as changed. The
    // hook then rewrites it once more, so there are three texts and only the last may end up in
    // the library.
    if (c.known_before) {
      ASSERT_EQ(import({{"paths", {folder}}})["imported"].size(), 2u);
      write_text(path, "The text of the second import's walk.");
    }
    std::atomic<bool> changed{false};
    ImportHook hook([&](scan::ImportPoint point, const std::string& at) {
      // exchange lets the change happen once: a file that is taken up again can pass this point a
      // second time, and must then be left as it is. It is evaluated last, so other files and
      // other points do not use it up.
      if (point == scan::ImportPoint::taking && at == path && !changed.exchange(true)) c.change(path);
    });
    auto reply = without_blocking(path, [&] { return import({{"paths", {folder}}}); });
    ASSERT_TRUE(changed.load());
    std::vector<std::string> imported = paths_of(reply["imported"]);
    if (c.outcome == Outcome::imported) {
      EXPECT_EQ(imported, (std::vector<std::string>{bystander, path}));
    } else {
      EXPECT_EQ(imported, std::vector<std::string>{bystander});
    }
    if (c.outcome == Outcome::gone) {
      ASSERT_EQ(reply["skipped"].size(), 1u) << reply;
      EXPECT_EQ(reply["skipped"][0]["path"], path);
      EXPECT_NE(reply["skipped"][0]["error"].get<std::string>().find("No such file or directory"), std::string::npos)
          << reply;
    } else {
      EXPECT_EQ(reply["skipped"], json::array());
    }
    if (c.outcome != Outcome::imported) {
      EXPECT_EQ(lib.text("SELECT id FROM assets WHERE path = ?1", path), "<null>");
      EXPECT_EQ(count("SELECT COUNT(1) FROM tasks t JOIN assets a ON a.id = t.asset_id WHERE a.path = '" + path + "'"),
                0);
      continue;
    }
    // The size, hash and text are compared with what is on disk now. A row that mixed the earlier
    // hash with the later text would make the next import see a change, or miss one.
    const auto size = static_cast<std::uint64_t>(fs::file_size(path));
    EXPECT_EQ(lib.text("SELECT content_hash FROM assets WHERE path = ?1", path), scan::content_hash(path, size));
    EXPECT_EQ(lib.text("SELECT size_bytes FROM assets WHERE path = ?1", path), std::to_string(size));
    if (c.name.ends_with(".txt")) {
      EXPECT_EQ(lib.text("SELECT group_concat(s.text) FROM segments s JOIN assets a ON a.id = s.asset_id "
                         "WHERE a.path = ?1",
                         path),
                "The text written last.");
    } else {
      EXPECT_EQ(lib.text("SELECT t.status FROM tasks t JOIN assets a ON a.id = t.asset_id WHERE a.path = ?1", path),
                "queued");
    }
  }
}

// Two clients import one folder at the same time: a document that a helper
// reads, without the write lock, is new in one reply and unchanged in the
// other, and stored once.
TEST_F(Import, TwoImportsOfOneFolderStoreASlowDocumentOnce) {
  ScriptHelper helper(lib.dir.file("page-helper.py"),
                      "import sys\n"
                      "page = 'the one page'\n"
                      "sys.stdout.write('ok\\n%d\\n%s' % (len(page), page))\n");
  put("a.mp3", bytes_of(900, 1));
  const auto slow = put("slow.pdf", "%PDF-1.4 slow");
  WriteConnection write(db::open(lib.data + "/library.db"));
  const auto request = [&](int id) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "library.importPaths"}, {"params", {{"paths", {root}}}}}
        .dump();
  };
  // The first import's helper has answered; before the first import looks at
  // the library again, the second runs whole.
  std::optional<rpc::JsonRpcReply> second;
  std::atomic<bool> started{false};
  ImportHook hook([&](scan::ImportPoint point, const std::string& at) {
    // The second import also passes this point; the exchange makes it return at once instead of
    // starting a third. The condition on the path keeps the flag unused until the slow document is
    // reached.
    if (point != scan::ImportPoint::slow_read || at != slow || started.exchange(true)) return;
    // Waiting here for a whole second import works because the first does not hold the write
    // connection while a helper reads. If it did, the two would wait for each other and the test
    // would not end.
    second = std::async(std::launch::async, [&] { return rpc::run_on_write_connection(write, lib.data, request(2)); })
                 .get();
  });
  auto first = rpc::run_on_write_connection(write, lib.data, request(1));
  ASSERT_TRUE(second);
  ASSERT_TRUE(first.result) << (first.error ? first.error->message : "");
  ASSERT_TRUE(second->result) << (second->error ? second->error->message : "");
  const auto entry_of = [&](const json& reply) {
    for (const auto& entry : reply["imported"]) {
      if (entry["path"] == slow) return entry;
    }
    return json();
  };
  const auto in_first = entry_of(*first.result);
  const auto in_second = entry_of(*second->result);
  // The second import ran to its end first, so it is the one that stores the document. The first
  // then has a page it read itself, but must look again, find the document already there and
  // report it as unchanged under the same id.
  EXPECT_FALSE(in_second.contains("unchanged")) << in_second;
  EXPECT_EQ(in_first["unchanged"], true) << in_first;
  EXPECT_EQ(in_first["id"], in_second["id"]);
  EXPECT_EQ(count("SELECT COUNT(1) FROM assets WHERE path = '" + slow + "'"), 1);
  EXPECT_EQ(lib.text("SELECT group_concat(s.text) FROM segments s JOIN assets a ON a.id = s.asset_id WHERE a.path = ?1",
                     slow),
            "the one page");
}

// The library keeps paths as text: names that are not UTF-8, which would
// all read as one lossy name, are each refused with their reason.
TEST_F(Import, NamesThatAreNotUtf8AreSkippedWithTheirReason) {
  const auto fine = put("fine.txt", "A fine name.");
  // The bytes FF and FE do not occur in UTF-8, and both names turn into the same text once the
  // byte is replaced. Stored that way, two files would share one path. In the last of these the
  // folder has the bad name, so the file inside is refused although its own name is fine.
  put("a\xff.txt", "one");
  put("a\xfe.txt", "two");
  put("v\xff.mp4", bytes_of(900, 1));
  put("d\xff/inner.mp3", bytes_of(900, 2));
  // The second round must give the same reply as the first: refused files leave nothing behind
  // that would make them look known or unchanged.
  for (int round = 0; round < 2; ++round) {
    auto reply = import_root();
    EXPECT_EQ(paths_of(reply["imported"]), std::vector<std::string>{fine});
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& entry : reply["skipped"]) skipped.emplace_back(entry["path"], entry["error"]);
    // The UTF-8 form of U+FFFD, the replacement character. The path in the entry is made readable
    // with it, while the error text spells the byte itself as \xFE or \xFF, which is the only way
    // to tell the two files apart.
    const std::string lost = "\xEF\xBF\xBD";
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                           {root + "/a" + lost + ".txt", "path is not valid UTF-8: " + root + "/a\\xFE.txt"},
                           {root + "/a" + lost + ".txt", "path is not valid UTF-8: " + root + "/a\\xFF.txt"},
                           {root + "/d" + lost + "/inner.mp3",
                            "path is not valid UTF-8: " + root + "/d\\xFF/inner.mp3"},
                           {root + "/v" + lost + ".mp4", "path is not valid UTF-8: " + root + "/v\\xFF.mp4"},
                       }));
    EXPECT_EQ(count("SELECT COUNT(1) FROM assets"), 1);
  }
  // Given directly, as the watcher hands over names as the disk spells
  // them, such a file is refused the same way and the other paths go on.
  auto reply = import({{"paths", {root + "/a\xff.txt", fine}}});
  EXPECT_EQ(paths_of(reply["imported"]), std::vector<std::string>{fine});
  ASSERT_EQ(reply["skipped"].size(), 1u);
  EXPECT_EQ(reply["skipped"][0]["error"], "path is not valid UTF-8: " + root + "/a\\xFF.txt");
}

// A huge page read ahead by the walk costs the engine what its reader keeps,
// not the file's size, whether found in a folder or given itself.
TEST_F(Import, AHugeSparseDocumentStaysSmall) {
  struct Case {
    std::string page;
    std::string given;
  } cases[] = {
      {root + "/pages/huge.html", root + "/pages"},
      {root + "/given.html", root + "/given.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    write_file(c.page, "<p>The start of a huge page.</p>\n");
    // Extends the file to 6 GiB without writing: the added part reads as zeros and takes no room
    // on a file system with sparse files.
    ASSERT_EQ(::truncate(c.page.c_str(), off_t{6} << 30), 0);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto reply = import({{"paths", {c.given}}});
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(paths_of(reply["imported"]), std::vector<std::string>{c.page});
    EXPECT_EQ(reply["skipped"], json::array());
    // rfind with position 0 tests whether the text starts with the phrase. The rest of the passage
    // is left open, since it depends on how much of the zeros the reader keeps.
    EXPECT_EQ(lib.text("SELECT s.text FROM segments s JOIN assets a ON a.id = s.asset_id WHERE a.path = ?1 "
                       "ORDER BY s.start_ms LIMIT 1",
                       c.page)
                  .rfind("The start of a huge page.", 0),
              0u);
    // ru_maxrss is in KiB; reading the page whole would add gigabytes.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512 * 1024);
    fs::remove(c.page);
  }
}

// While the walk is behind the import (a reader still busy with a file), the
// import commits what it wrote and lets go of the write lock: another
// client's write does not wait for the walk.
TEST_F(Import, OthersWriteWhileTheWalkIsBehind) {
  // Lies beside root and not in it, so its asset exists before the big import and the note can be
  // attached to it without depending on what that import has committed.
  const auto other = lib.dir.file("other/n.mp3");
  write_file(other, bytes_of(600, 5));
  auto first = import({{"paths", {other}}});
  ASSERT_EQ(first["imported"].size(), 1u);
  const std::string asset_id = first["imported"][0]["id"];
  // The names f1000 to f1199 sort before late.mp3, so the import has plenty to write before it
  // comes to the file that is held back. Each size from 500 to 699 occurs once, so none passes for
  // a copy.
  for (int i = 0; i < 200; ++i) put("f" + std::to_string(1000 + i) + ".mp3", bytes_of(500 + i, 1));
  const auto late = put("late.mp3", bytes_of(480, 2));
  std::promise<void> reached;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Stops the reader of late.mp3 just after hashing, tells the test so, and waits. The walk is
  // then behind for as long as the test likes, while the files before it are already available to
  // be written.
  ImportHook hook([&](scan::ImportPoint point, const std::string& at) {
    if (point != scan::ImportPoint::hashed || at != late) return;
    reached.set_value();
    released.wait();
  });
  WriteConnection write(db::open(lib.data + "/library.db"));
  const auto request = [](int id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
  };
  auto importing = std::async(std::launch::async, [&] {
    return rpc::run_on_write_connection(write, lib.data, request(1, "library.importPaths", {{"paths", {root}}}));
  });
  reached.get_future().wait();
  // The note has a thread of its own, so that if the import does hold the lock the wait below runs
  // out and the test can go on.
  auto note = std::async(std::launch::async, [&] {
    return rpc::run_on_write_connection(write, lib.data,
                                        request(2, "notes.add", {{"assetId", asset_id}, {"content", "meanwhile"}}));
  });
  const bool noted = note.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The reader must be released before anything is checked. An assertion that left the test
  // earlier would wait in the future's destructor for an import that nobody lets go.
  release.set_value();
  EXPECT_TRUE(noted) << "the note waited for the walk";
  auto added = note.get();
  EXPECT_TRUE(added.result) << (added.error ? added.error->message : "");
  auto imported = importing.get();
  ASSERT_TRUE(imported.result) << (imported.error ? imported.error->message : "");
  EXPECT_EQ((*imported.result)["imported"].size(), 201u);
  EXPECT_EQ(lib.text("SELECT content FROM asset_notes WHERE asset_id = ?1", asset_id), "meanwhile");
}

}  // namespace scan_test
}  // namespace orvix
