// Offline model packs: module checks of a manifest, the safe zip unpacking,
// the manifest search, the free-space check, and the import, registration and
// removal of packs as a client sees them over the engine's standard streams.
// Archives are written by Python's zipfile, some of them damaged on purpose.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config.hpp"
#include "disk_space.hpp"
#include "error.hpp"
#include "library_fixture.hpp"
#include "manifest.hpp"
#include "pack_import.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace offline_packs_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Writes a zip from [{"name", "data", "link", "deflate", "fault"}, ...]: a
// "link" entry is stored as a symbolic link whose target is its data; the
// fault "crc" flips the first stored byte, "crc-last" the last one, "size"
// declares one byte fewer than the entry holds (in both headers).
constexpr const char* kZipScript = R"PY(
import json, struct, sys, zipfile
out = sys.argv[1]
entries = json.load(sys.stdin)
with zipfile.ZipFile(out, "w") as archive:
    for entry in entries:
        info = zipfile.ZipInfo(entry["name"])
        info.compress_type = zipfile.ZIP_DEFLATED if entry.get("deflate") else zipfile.ZIP_STORED
        if entry.get("link"):
            info.create_system = 3
            info.external_attr = 0o120777 << 16
        archive.writestr(info, entry.get("data", "").encode())
data = bytearray(open(out, "rb").read())
with zipfile.ZipFile(out) as archive:
    infos = archive.infolist()
end = data.rfind(b"PK\x05\x06")
(count,) = struct.unpack_from("<H", data, end + 10)
(central,) = struct.unpack_from("<I", data, end + 16)
records = {}
for _ in range(count):
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, central + 28)
    (local,) = struct.unpack_from("<I", data, central + 42)
    records[local] = central
    central += 46 + name_len + extra_len + comment_len
for entry, info in zip(entries, infos):
    fault = entry.get("fault")
    local = info.header_offset
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    if fault == "crc":
        data[local + 30 + name_len + extra_len] ^= 0xFF
    elif fault == "crc-last":
        data[local + 30 + name_len + extra_len + info.compress_size - 1] ^= 0xFF
    elif fault == "size":
        struct.pack_into("<I", data, local + 22, info.file_size - 1)
        struct.pack_into("<I", data, records[local] + 24, info.file_size - 1)
open(out, "wb").write(bytes(data))
)PY";

// The entries travel as JSON on standard input and the path as the script's first argument. The
// script lets zipfile write a correct archive first and then changes bytes in the finished file,
// as zipfile would otherwise record a checksum and a size matching the data. A failing script
// throws with its error output, so a broken fixture is not taken for a failed check.
void write_zip(const std::string& path, const json& entries) {
  process::Command python("/usr/bin/python3");
  python.arg("-c").arg(kZipScript).arg(path);
  python.stdin_mode = process::Stream::pipe;
  auto result = process::run(python, entries.dump(), std::chrono::seconds(60));
  if (!result.success()) throw std::runtime_error("zip fixture " + path + ": " + result.err);
}

// A plain stored entry. Callers add "link", "deflate" or "fault" to the returned object where a
// test needs them.
json entry(const std::string& name, const std::string& data = "") { return json{{"name", name}, {"data", data}}; }

// Turns an exception into its message so that success and failure are compared in the same way; a
// body that finishes gives an empty string. What is not derived from std::exception passes through
// and fails the test.
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Values in `extra` replace the defaults of the same name: {"tier", "pro"} takes the place of
// "standard", and other keys are added.
json manifest_with(const json& modules, const json& extra = json::object()) {
  json manifest{{"manifestVersion", 1}, {"name", "Studio pack"}, {"tier", "standard"}, {"modules", modules}};
  manifest.update(extra);
  return manifest;
}

// Directory order is unspecified, hence the sorting. A folder that is absent or unreadable gives
// an empty list too, so an empty result alone does not prove that the folder exists. Names below
// the first level are not included.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Module checks ----------------------------------------------------------

TEST(PackManifestCheck, EachModuleReportsWhatLiesOnDisk) {
  testing::TempDir dir;
  const std::string bytes = "model bytes";
  const std::string digest = util::sha256_hex(bytes);
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The pieces are 20, 30 and 14 characters long, together the 64 of a digest. The spaces, tab and
  // line breaks between them have to be ignored when it is read.
  std::string split = digest.substr(0, 20) + " \n\t" + digest.substr(20, 30) + "\r\n " + digest.substr(50);
  testing::write_text(dir.file("m.onnx"), bytes);
  testing::write_text(dir.file("empty.bin"), "");
  fs::create_directories(dir.file("folder"));
  // The link exists but its target does not, so a check that looked at the link itself would
  // report the module as present.
  fs::create_symlink(dir.file("gone"), dir.file("dangling"));
  const std::string manifest_path = dir.file("manifest.json");

  struct Case {
    json module;
    std::string status;
    std::string detail;
  };
  // A digest counts if it has 64 hexadecimal digits once white space is removed, in either letter
  // case. With 63 or 65 digits, a "g" among them or a number in place of text, the module is
  // treated as having no digest and passes by being present. A folder is not hashed, and a usable
  // digest on it changes nothing but the detail text.
  const std::vector<Case> cases = {
      {{{"path", "m.onnx"}, {"sha256", digest}}, "ok", "sha256 match"},
      {{{"path", "m.onnx"}, {"sha256", upper}}, "ok", "sha256 match"},
      {{{"path", "m.onnx"}, {"sha256", split}}, "ok", "sha256 match"},
      {{{"path", "empty.bin"}, {"sha256", util::sha256_hex("")}}, "ok", "sha256 match"},
      {{{"path", "m.onnx"}}, "ok", "file present (no sha256 in manifest)"},
      {{{"path", "m.onnx"}, {"sha256", " \n "}}, "ok", "file present (no sha256 in manifest)"},
      {{{"path", "m.onnx"}, {"sha256", nullptr}}, "ok", "file present (no sha256 in manifest)"},
      {{{"path", "m.onnx"}, {"sha256", digest.substr(1)}}, "ok", "file present (no sha256 in manifest)"},
      {{{"path", "m.onnx"}, {"sha256", "g" + digest.substr(1)}}, "ok", "file present (no sha256 in manifest)"},
      {{{"path", "m.onnx"}, {"sha256", digest + "0"}}, "ok", "file present (no sha256 in manifest)"},
      {{{"path", "m.onnx"}, {"sha256", 12}}, "ok", "file present (no sha256 in manifest)"},
      {{{"path", "m.onnx"}, {"sha256", util::sha256_hex("other")}}, "mismatch", "sha256 mismatch"},
      {{{"path", "folder"}}, "ok", "directory present"},
      {{{"path", "folder"}, {"sha256", digest}}, "ok", "directory present (sha256 not verified for dirs)"},
      {{{"path", "folder"}, {"sha256", digest.substr(1)}}, "ok", "directory present"},
      {{{"path", dir.file("m.onnx")}, {"sha256", digest}}, "ok", "sha256 match"},
      {{{"path", "dangling"}}, "missing", std::strerror(ENOENT)},
      {{{"path", "absent.onnx"}, {"sha256", digest}}, "missing", std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    json module = c.module;
    module["id"] = "asr";
    auto report = manifest::verify_manifest_modules(manifest_path, manifest_with(json::array({module})));
    SCOPED_TRACE(module.dump());
    ASSERT_EQ(report["modules"].size(), 1u);
    const auto& got = report["modules"][0];
    EXPECT_EQ(got["status"], c.status);
    EXPECT_EQ(got["detail"], c.detail);
    // Joining with fs::path keeps an absolute module path as it is and puts a relative one under
    // the manifest's folder, so one expression covers both kinds of case.
    EXPECT_EQ(got["resolvedPath"], (fs::path(dir.path()) / module["path"].get<std::string>()).string());
    EXPECT_EQ(report["ok"], c.status == "ok");
    EXPECT_EQ(report["baseDir"], dir.path());
    if (c.detail == "sha256 match") {
      // The digest reported is that of the file in lower case, however the manifest spelled it.
      EXPECT_EQ(got["sha256"], util::sha256_hex(testing::read_text(got["resolvedPath"])));
    }
  }

  // One mismatch among good modules fails the report and leaves the rest "ok".
  auto mixed = manifest::verify_manifest_modules(
      manifest_path, manifest_with(json::array({json{{"id", "a"}, {"path", "m.onnx"}, {"sha256", digest}},
                                                json{{"id", "b"}, {"path", "m.onnx"}, {"sha256", util::sha256_hex("x")}},
                                                json{{"id", "c"}, {"path", "folder"}}})));
  // The report's "ok" needs all modules to pass, but a failed one does not end the checks: the
  // folder after the mismatch still gets its own status.
  EXPECT_EQ(mixed["ok"], false);
  EXPECT_EQ(mixed["modules"][0]["status"], "ok");
  EXPECT_EQ(mixed["modules"][1]["status"], "mismatch");
  EXPECT_EQ(mixed["modules"][1]["expectedSha256"], util::sha256_hex("x"));
  EXPECT_EQ(mixed["modules"][1]["actualSha256"], digest);
  EXPECT_EQ(mixed["modules"][2]["status"], "ok");
}

// ---- Zip unpacking ----------------------------------------------------------

TEST(ZipEntryNames, RootsDrivesAndClimbsAreRefused) {
  // A backslash counts as a separator, and one letter with a colon at the start counts as a drive,
  // which is why "x:y" is refused. "a/.." is refused although it would stay inside the
  // destination: a ".." part is enough.
  const std::vector<std::string> unsafe = {"../evil",  "/etc/x",     "..\\evil",    "a/../../x", "a\\..\\b",
                                           "./../x",   "././../x",   "\\windows\\x", "C:/x",      "c:evil",
                                           "\\\\server\\share\\x", "a/..", "..", "x:y"};
  for (const auto& name : unsafe) {
    // Leading "./" parts are stripped before the name is judged, and the message shows what
    // remains: "././../x" is reported as "../x".
    std::string shown = name;
    while (shown.starts_with("./")) shown.erase(0, 2);
    EXPECT_EQ(failure_of([&] { pack_import::safe_entry_name(name); }), "unsafe zip path: " + shown) << name;
  }
  // Nothing but the leading "./" is removed. A "." further in stays, and so does the slash at the
  // end that marks a folder. Dots are harmless when they are not exactly ".." between separators,
  // and a colon is allowed after two letters or deeper in the path.
  const std::vector<std::pair<std::string, std::string>> safe = {
      {"./a/b.onnx", "a/b.onnx"}, {"././a", "a"}, {"a/./b", "a/./b"}, {"a..b", "a..b"}, {"...", "..."},
      {"a/b/", "a/b/"},           {"ab:c", "ab:c"}, {".hidden", ".hidden"}, {"a/c:d", "a/c:d"}};
  for (const auto& [name, cleaned] : safe) EXPECT_EQ(pack_import::safe_entry_name(name), cleaned) << name;
}

class ZipExtract : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string zip = dir.file("pack.zip");
  // One level below "out", so that a name climbing out by one step would land where a listing of
  // "out" shows it. The initialisers use `dir`, which has to stay the first member.
  std::string dest = dir.file("out/dest");

  // The archive is written outside failure_of, so a fixture that cannot be made throws instead of
  // passing for a message of the unpacking. The destination is not emptied between calls; a test
  // that needs it fresh removes "out" itself.
  std::string extract(const json& entries) {
    write_zip(zip, entries);
    return failure_of([&] { pack_import::extract_zip(zip, dest); });
  }
};

TEST_F(ZipExtract, EntriesLandWhereTheirNamesSay) {
  // Unpacking makes an ordinary file that contains the target's text. A real link would let a
  // later entry, or a reader of the pack, reach a file outside it.
  auto link = entry("weights.link", "../../../etc/passwd");
  link["link"] = true;
  auto deflated = entry("deep/er/m.onnx", std::string(300000, 'z'));
  deflated["deflate"] = true;
  // Many blocks of text that differ everywhere: a block reused before it was
  // written out would show.
  std::string numbers;
  // Counts upward until at least 19,000,000 bytes are reached. The running numbers make any two
  // stretches of the text differ.
  for (int i = 0; numbers.size() < 19'000'000; ++i) numbers += std::to_string(i) + "\n";
  ASSERT_EQ(extract(json::array({entry("./a/b.onnx", "ab"), entry("a/./c", "ac"), entry("empty/"), link, deflated,
                                 entry("top.txt", ""), entry("one.txt", "1"), entry("big.bin", numbers)})),
            "");
  // Compared as a plain condition because EXPECT_EQ would print both texts, some 19 MB each, on a
  // failure.
  EXPECT_TRUE(testing::read_text(dest + "/big.bin") == numbers);
  EXPECT_EQ(testing::read_text(dest + "/a/b.onnx"), "ab");
  EXPECT_EQ(testing::read_text(dest + "/a/c"), "ac");
  EXPECT_TRUE(fs::is_directory(dest + "/empty"));
  // symlink_status does not follow links, so a link to a regular file would not pass here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + "/weights.link")));
  EXPECT_EQ(testing::read_text(dest + "/weights.link"), "../../../etc/passwd");
  EXPECT_EQ(testing::read_text(dest + "/deep/er/m.onnx"), std::string(300000, 'z'));
  EXPECT_EQ(fs::file_size(dest + "/top.txt"), 0u);
  EXPECT_EQ(testing::read_text(dest + "/one.txt"), "1");
  EXPECT_EQ(listing(dest),
            (std::vector<std::string>{"a", "big.bin", "deep", "empty", "one.txt", "top.txt", "weights.link"}));
}

TEST_F(ZipExtract, UnsafeNamesStopTheUnpackingAndWriteNothingOutside) {
  for (const std::string& name : std::vector<std::string>{"../evil", "/etc/x", "..\\evil", "sub/../../evil"}) {
    // Removes what the previous name left, as ok.txt is expected to be written anew in each turn.
    fs::remove_all(dir.file("out"));
    auto message = extract(json::array({entry("ok.txt", "fine"), entry(name, "bad"), entry("after.txt", "no")}));
    // Names are judged entry by entry during the unpacking, not all beforehand. ok.txt is
    // therefore on disk when the bad name stops the work, and after.txt is not. Clearing up is
    // left to the caller.
    EXPECT_EQ(message, "unsafe zip path: " + name);
    EXPECT_EQ(listing(dir.file("out")), std::vector<std::string>{"dest"}) << name;
    EXPECT_EQ(listing(dest), std::vector<std::string>{"ok.txt"}) << name;
  }
}

TEST_F(ZipExtract, DamagedEntriesFail) {
  struct Case {
    const char* fault;
    bool deflate;
    std::string expected;
  };
  // A flipped byte in a stored entry keeps the length right, so the checksum alone reveals it. The
  // first and the last byte are both tried, so that a check missing either end would show. The
  // wrong size is tried stored and deflated, since the data's real end is found differently in the
  // two.
  const std::vector<Case> cases = {
      {"crc", false, "zip entry m.onnx: CRC error"},
      {"crc-last", false, "zip entry m.onnx: CRC error"},
      {"size", false, "zip entry m.onnx is larger than it says"},
      {"size", true, "zip entry m.onnx is larger than it says"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.file("out"));
    // 5000 characters and "tail" make 5004 bytes, of which the "size" fault declares 5003.
    auto damaged = entry("m.onnx", std::string(5000, 'q') + "tail");
    damaged["fault"] = c.fault;
    damaged["deflate"] = c.deflate;
    EXPECT_EQ(extract(json::array({damaged})), c.expected) << c.fault << " " << c.deflate;
    // A failed entry may or may not leave a partial file here; what matters is that it stays
    // within the declared size, which is also what a free-space check counts on.
    if (fs::exists(dest + "/m.onnx")) {
      // Never more than the declared size: all 5004 bytes, or one fewer when it says so.
      EXPECT_LE(fs::file_size(dest + "/m.onnx"), std::string(c.fault) == "size" ? 5003u : 5004u);
    }
  }
}

TEST_F(ZipExtract, LinksAlreadyInTheDestinationAreNeverWrittenThrough) {
  const std::string outside = dir.file("outside");
  fs::create_directories(outside);
  testing::write_text(outside + "/model.onnx", "precious");
  fs::create_directories(dest);
  // One link leads to a folder outside and the other to a file, so both a path that passes through
  // a link and a final name that is one are covered.
  fs::create_symlink(outside, dest + "/sub");
  fs::create_symlink(outside + "/model.onnx", dest + "/model.onnx");

  // In turn: a new file through the linked folder, a new folder below it, the linked file itself,
  // and a folder entry naming the link. The listing and the content outside are checked after
  // each, so a write that reports an error but still happened is noticed.
  for (const std::string& name : std::vector<std::string>{"sub/new.onnx", "sub/deeper/new.onnx", "model.onnx", "sub/"}) {
    auto message = extract(json::array({entry(name, "overwritten")}));
    EXPECT_EQ(message, "create " + dest + "/" + name) << name;
    EXPECT_EQ(listing(outside), std::vector<std::string>{"model.onnx"}) << name;
    EXPECT_EQ(testing::read_text(outside + "/model.onnx"), "precious") << name;
  }
  // A file where a folder is needed is no way out either.
  testing::write_text(dest + "/plain", "x");
  EXPECT_EQ(extract(json::array({entry("plain/inner", "y")})), "create " + dest + "/plain/inner");
}

TEST_F(ZipExtract, NotAZipAndMissingFilesNameTheStep) {
  testing::write_text(zip, "not a zip at all");
  // The two messages tell a file that opens but is no archive from one that cannot be opened.
  EXPECT_EQ(failure_of([&] { pack_import::extract_zip(zip, dest); }), "read zip");
  EXPECT_EQ(failure_of([&] { pack_import::extract_zip(dir.file("none.zip"), dest); }), "open zip");
}

// ---- Manifest search, folder copy and sizes ---------------------------------

TEST(ManifestSearch, FixedNamesThenTopLevelCandidates) {
  const std::string valid = manifest_with(json::array({json{{"id", "asr"}, {"path", "m.onnx"}}})).dump();
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string found;  // empty: none found
  };
  // The fixed names are tried in order, and an unreadable one is passed over for the next. After
  // them come other names at the top level that end in ".json" or have no extension. The ending is
  // case-sensitive, subfolders are not searched, and a candidate has to be a valid manifest, so
  // "manifestVersion" 2 does not count.
  const std::vector<Case> cases = {
      {{{"manifest.json", "{broken"}, {"offline-manifest.json", valid}}, "offline-manifest.json"},
      {{{"orvix-manifest.json", valid}, {"manifest.json", valid}}, "manifest.json"},
      {{{"my-pack.json", valid}}, "my-pack.json"},
      {{{"MANIFEST", valid}}, "MANIFEST"},
      {{{"my-pack.JSON", valid}}, ""},
      {{{"pack.txt", valid}}, ""},
      {{{"pack/manifest.json", valid}}, ""},
      {{{"a.json", "{\"manifestVersion\":2}"}, {"notes", "plain text"}}, ""},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, since files of an earlier one would be candidates too.
    testing::TempDir dir;
    for (const auto& [name, text] : c.files) {
      fs::create_directories(fs::path(dir.file(name)).parent_path());
      testing::write_text(dir.file(name), text);
    }
    std::string found;
    auto message = failure_of([&] { found = pack_import::find_manifest_file(dir.path()); });
    if (c.found.empty()) {
      EXPECT_EQ(message, "no offline manifest in " + dir.path() +
                             " (expected one of [\"manifest.json\", \"offline-manifest.json\", \"orvix-manifest.json\"])")
          << c.files[0].first;
    } else {
      EXPECT_EQ(found, dir.file(c.found)) << message;
    }
  }
}

TEST(FolderCopy, CopiesFilesAndFoldersAndSkipsLinksAndSockets) {
  testing::TempDir dir;
  const std::string src = dir.file("src");
  fs::create_directories(src + "/sub/deeper");
  testing::write_text(src + "/a.onnx", "12345");
  testing::write_text(src + "/sub/deeper/b.bin", "abc");
  fs::create_symlink(src + "/a.onnx", src + "/link.onnx");
  fs::create_symlink("/etc", src + "/etc-link");
  // A socket in the folder: a listening Unix socket bound to a path.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = src + "/s.sock";
  // sun_path is a small fixed array and a temporary folder can have a long name. Strictly less
  // leaves room for the terminating zero that strcpy writes.
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  // 5 bytes in a.onnx and 3 in b.bin. Following link.onnx would add 5 more, and following the link
  // to /etc an unknown amount.
  EXPECT_EQ(pack_import::dir_size(src), 8u);
  // The folder "dest" does not exist yet, so the copy has to create the parents of its target.
  pack_import::copy_dir_all(src, dir.file("dest/copy"));
  ::close(sock);
  EXPECT_EQ(listing(dir.file("dest/copy")), (std::vector<std::string>{"a.onnx", "sub"}));
  EXPECT_EQ(testing::read_text(dir.file("dest/copy/sub/deeper/b.bin")), "abc");
  EXPECT_EQ(pack_import::dir_size(dir.file("dest/copy")), 8u);
  EXPECT_EQ(pack_import::dir_size(dir.file("absent")), 0u);
}

TEST(ZipSize, DeclaredSizesOfTheEntries) {
  testing::TempDir dir;
  // Deflated, so that its size in the archive is far below the 100000 bytes it declares. The
  // expected sum of 100005 adds the 5 bytes of "a" and nothing for the folder, and would not come
  // out if compressed sizes were counted.
  auto deflated = entry("b", std::string(100000, 'b'));
  deflated["deflate"] = true;
  write_zip(dir.file("p.zip"), json::array({entry("a", "12345"), deflated, entry("d/")}));
  EXPECT_EQ(pack_import::zip_unpacked_size(zip_archive::Archive::open(dir.file("p.zip"))), 100005u);
}

// ---- Free space ---------------------------------------------------------------

TEST(FreeSpace, ShortfallMessagesInWholeMegabytes) {
  struct Case {
    std::uint64_t need;
    std::optional<std::uint64_t> free;
    std::optional<std::string> message;
  };
  // A megabyte is 1,000,000 bytes and is rounded to the nearest, but the comparison uses exact
  // bytes: one byte too few fails although both numbers read 1000 MB. For the largest value,
  // adding half a megabyte before dividing would wrap round to 0 MB. An unknown free space gives
  // no message, whatever is needed.
  const std::vector<Case> cases = {
      {1'500'000'000, 1'000'000'000, "not enough disk space: needs 1500 MB, 1000 MB free on /p"},
      {1'000'000'000, 1'000'000'000, std::nullopt},
      {1'000'000'000, 999'999'999, "not enough disk space: needs 1000 MB, 1000 MB free on /p"},
      {2'500'000, 1'499'999, "not enough disk space: needs 3 MB, 1 MB free on /p"},
      {499'999, 0, "not enough disk space: needs 0 MB, 0 MB free on /p"},
      {UINT64_MAX, 0, "not enough disk space: needs 18446744073710 MB, 0 MB free on /p"},
      {UINT64_MAX, std::nullopt, std::nullopt},
      {0, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_space::shortfall_message(c.need, c.free, "/p"), c.message) << c.need;
}

// Replaces the measured free space for the life of the object, recording
// which folders were measured.
class FreeSpaceSeam {
 public:
  // The callback holds `this`, so the object must stay in place while it is installed; deleting
  // the copy operations also rules out moves.
  explicit FreeSpaceSeam(std::optional<std::uint64_t> free) {
    disk_space::set_measure_for_tests([this, free](const std::string& folder) {
      measured.push_back(folder);
      return free;
    });
  }
  // Clears the callback instead of restoring an earlier one, so two of these must not be nested.
  ~FreeSpaceSeam() { disk_space::set_measure_for_tests({}); }
  FreeSpaceSeam(const FreeSpaceSeam&) = delete;
  FreeSpaceSeam& operator=(const FreeSpaceSeam&) = delete;
  std::vector<std::string> measured;
};

class PackInstall : public ::testing::Test {
 protected:
  // These tests run the installation in the test process itself, so configuration kept in memory
  // is dropped before and after each of them.
  void SetUp() override { config::reset_for_tests(); }
  void TearDown() override { config::reset_for_tests(); }

  // A folder pack whose one module is a sparse file of `size` bytes.
  std::string sparse_pack(std::uint64_t size) {
    const std::string folder = lib.dir.file("sparse");
    fs::create_directories(folder);
    testing::write_text(folder + "/manifest.json",
                        manifest_with(json::array({json{{"id", "asr"}, {"path", "big.onnx"}}})).dump());
    // resize_file works on an existing file, so an empty one is made first.
    std::ofstream(folder + "/big.onnx").close();
    // The manifest's own bytes are taken off so that the whole folder measures exactly `size`,
    // which therefore must not be smaller than the manifest. Growing the file this way writes no
    // data, so a pack of a gigabyte costs next to no disk space.
    fs::resize_file(folder + "/big.onnx", size - fs::file_size(folder + "/manifest.json"));
    return folder;
  }
  std::string install_failure(const std::string& source) {
    return failure_of([&] { pack_import::install_offline_pack(lib.conn, lib.data, source); });
  }
  std::string packs_dir() const { return lib.data + "/models/packs"; }

  testing::Library lib;
};

TEST_F(PackInstall, ShortfallIsMeasuredAtTheNearestFolderAndNamesThePacksFolder) {
  ASSERT_FALSE(fs::exists(lib.data + "/models"));
  FreeSpaceSeam seam(1'000'000'000);
  // The margin is subtracted beforehand, so that pack and margin together need exactly
  // 1,500,000,000 bytes, whatever the margin is.
  auto source = sparse_pack(1'500'000'000 - pack_import::kSpaceMargin);
  EXPECT_EQ(install_failure(source),
            "not enough disk space: needs 1500 MB, 1000 MB free on " + packs_dir());
  // Neither models nor models/packs exists at this point, so the measuring goes up to the data
  // folder, while the message names the folder the pack was meant for. The refusal must not create
  // those folders either.
  EXPECT_EQ(seam.measured, std::vector<std::string>{lib.data});
  EXPECT_FALSE(fs::exists(lib.data + "/models"));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM model_packages"), 0);
}

TEST_F(PackInstall, TheMarginCountsAndAnUnknownFreeSpacePasses) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  {
    FreeSpaceSeam seam(kGiB);
    // The pack alone would fit exactly into the free 1,073,741,824 bytes, shown as 1074 MB; the
    // margin lifts the need to 1141 MB. Searching backwards from position 0 makes this a test of
    // the beginning, leaving the folder's path out.
    EXPECT_EQ(install_failure(sparse_pack(kGiB)).rfind("not enough disk space: needs 1141 MB, 1074 MB free on ", 0),
              0u);
  }
  testing::TempDir small;
  testing::write_text(small.file("m.onnx"), "m");
  testing::write_text(small.file("manifest.json"),
                      manifest_with(json::array({json{{"id", "asr"}, {"path", "m.onnx"}}})).dump());
  {
    FreeSpaceSeam seam(std::nullopt);
    // An unknown free space lets the installation go on, but the measuring still has to have been
    // attempted once.
    auto reply = pack_import::install_offline_pack(lib.conn, lib.data, small.path());
    EXPECT_EQ(reply["validation"]["ok"], true);
    EXPECT_EQ(seam.measured.size(), 1u);
  }
  {
    // Just enough: the pack's bytes plus the margin.
    FreeSpaceSeam seam(pack_import::dir_size(small.path()) + pack_import::kSpaceMargin);
    EXPECT_EQ(install_failure(small.path()), "");
  }
  // One row for each of the two small installations; the refused pack left none.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM model_packages"), 2);
}

// ---- The methods over standard streams ----------------------------------------

class OfflinePacks : public ::testing::Test {
 protected:
  testing::Library lib;
  testing::TempDir work;
  // Declared after the folders and so destroyed before them: the engine has ended by the time its
  // data folder is removed. It is optional because the engine starts with the first call, after a
  // test has prepared files and rows.
  std::optional<testing::EngineSession> session;
  int next_id = 0;

  // Gives the result itself, or an object holding just the error's message, so that tests can look
  // for "error" in either case. Comparing the ids catches a reply that belongs to another request.
  json call(const std::string& method, const json& params) {
    if (!session) session.emplace(std::vector<std::pair<std::string, std::string>>{{"ORVIX_DATA_DIR", lib.data}});
    json request = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", params}};
    auto reply = json::parse(session->request(request.dump()));
    EXPECT_EQ(reply["id"], next_id) << reply;
    return reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"];
  }
  json import(const std::string& path) { return call("models.importOfflinePack", {{"sourcePath", path}}); }

  std::string packs_dir() const { return lib.data + "/models/packs"; }
  // Counts through the test's own connection to the library file, so it sees what the engine has
  // committed and not what a reply claims.
  std::int64_t rows() { return lib.conn.query_int64("SELECT COUNT(1) FROM model_packages"); }

  // A zip holding a manifest (one module "models/asr.onnx" with its digest)
  // and that file.
  std::string good_zip(const std::string& name = "pack.zip") {
    const std::string model = "onnx weights";
    // The digest is taken from the same bytes that go into the archive, so an intact import ends
    // with "sha256 match".
    auto manifest = manifest_with(
        json::array({json{{"id", "asr"}, {"path", "models/asr.onnx"}, {"sha256", util::sha256_hex(model)}}}));
    const std::string path = work.file(name);
    write_zip(path, json::array({entry("manifest.json", manifest.dump()), entry("models/asr.onnx", model)}));
    return path;
  }
};

TEST_F(OfflinePacks, AZipIsInstalledVerifiedRecordedAndListed) {
  auto zip = good_zip();
  auto first = call("models.importOfflinePack", {{"archivePath", zip}});
  ASSERT_FALSE(first.contains("error")) << first;
  const std::string id = first["id"];
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b. The id also names the pack's folder, so its form matters beyond the
  // database.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(first["extractedTo"], packs_dir() + "/" + id);
  EXPECT_EQ(first["manifestPath"], packs_dir() + "/" + id + "/manifest.json");
  EXPECT_EQ(first["name"], "Studio pack");
  EXPECT_EQ(first["tier"], "standard");
  EXPECT_EQ(first["validation"]["ok"], true);
  EXPECT_EQ(first["validation"]["modules"][0]["detail"], "sha256 match");
  EXPECT_TRUE(first["envSync"].is_object());
  EXPECT_EQ(testing::read_text(packs_dir() + "/" + id + "/models/asr.onnx"), "onnx weights");

  auto stored = lib.conn.query_text("SELECT last_validation_json FROM model_packages WHERE id = ?1", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, json::parse(*stored).dump());  // compact, keys in byte order
  EXPECT_EQ(json::parse(*stored), first["validation"]);
  EXPECT_EQ(lib.conn.query_text("SELECT manifest_path FROM model_packages WHERE id = ?1", id), first["manifestPath"]);

  // Importing the same archive again is no duplicate to be merged: it gets an id, a folder and a
  // row of its own.
  auto second = import(zip);
  ASSERT_FALSE(second.contains("error")) << second;
  EXPECT_NE(second["id"], id);
  EXPECT_NE(second["extractedTo"], first["extractedTo"]);
  EXPECT_EQ(listing(packs_dir()).size(), 2u);

  auto listed = call("models.list", json::object())["items"];
  ASSERT_EQ(listed.size(), 2u);
  // Sorted on both sides because the order of the list is not part of what is tested.
  std::vector<std::string> ids = {listed[0]["id"], listed[1]["id"]};
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {id, second["id"]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(listed[0]["validation"]["ok"], true);

  // Letter case of the extension does not matter.
  fs::copy_file(zip, work.file("Pack.ZIP"));
  EXPECT_FALSE(import(work.file("Pack.ZIP")).contains("error"));
}

TEST_F(OfflinePacks, UnsafeOrDamagedZipsLeaveNoPackFolder) {
  const std::string manifest =
      manifest_with(json::array({json{{"id", "asr"}, {"path", "m.onnx"}}})).dump();
  auto damaged = [](const char* fault) {
    auto e = entry("m.onnx", std::string(4000, 'm'));
    e["fault"] = fault;
    return e;
  };
  struct Case {
    json entries;
    std::string error;
  };
  // The manifest comes first and is good in each archive, so what fails is the entry after it. In
  // the last case the entries are sound, but the manifest lies in a subfolder, where it is not
  // looked for.
  const std::vector<Case> cases = {
      {json::array({entry("manifest.json", manifest), entry("../evil", "x")}), "unsafe zip path: ../evil"},
      {json::array({entry("manifest.json", manifest), entry("/etc/x", "x")}), "unsafe zip path: /etc/x"},
      {json::array({entry("manifest.json", manifest), entry("..\\evil", "x")}), "unsafe zip path: ..\\evil"},
      {json::array({entry("manifest.json", manifest), damaged("crc")}), "zip entry m.onnx: CRC error"},
      {json::array({entry("manifest.json", manifest), damaged("size")}), "zip entry m.onnx is larger than it says"},
      {json::array({entry("pack/manifest.json", manifest)}), "no offline manifest in "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string zip = work.file("bad" + std::to_string(++n) + ".zip");
    write_zip(zip, c.entries);
    auto reply = import(zip);
    ASSERT_TRUE(reply.contains("error")) << reply;
    // Compared by its beginning, since the message about the absent manifest goes on with the path
    // of a pack folder whose id is not known here.
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply;
    // The unpacking leaves its earlier files behind on an error, so an empty packs folder shows
    // that the import cleared up after it. A leftover would take up space with no row to delete it
    // by.
    EXPECT_EQ(listing(packs_dir()), std::vector<std::string>{}) << c.error;
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(listing(lib.data + "/models"), std::vector<std::string>{"packs"});
  EXPECT_FALSE(fs::exists(lib.data + "/models/evil"));
  EXPECT_FALSE(fs::exists(work.file("evil")));
}

TEST_F(OfflinePacks, FoldersLoneManifestsAndOtherSources) {
  const std::string valid = manifest_with(json::array({json{{"id", "asr"}, {"path", "m.onnx"}}})).dump();
  fs::create_directories(work.file("both"));
  // A version alone does not make a valid manifest, so the search goes on to
  // offline-manifest.json.
  testing::write_text(work.file("both/manifest.json"), "{\"manifestVersion\":1}");
  testing::write_text(work.file("both/offline-manifest.json"), valid);
  testing::write_text(work.file("both/m.onnx"), "m");
  auto both = import(work.file("both"));
  ASSERT_FALSE(both.contains("error")) << both;
  EXPECT_EQ(both["manifestPath"], both["extractedTo"].get<std::string>() + "/offline-manifest.json");
  EXPECT_EQ(both["validation"]["ok"], true);

  fs::create_directories(work.file("mine"));
  testing::write_text(work.file("mine/my-pack.json"), valid);
  auto mine = import(work.file("mine"));
  EXPECT_EQ(mine["manifestPath"], mine["extractedTo"].get<std::string>() + "/my-pack.json") << mine;

  fs::create_directories(work.file("upper"));
  testing::write_text(work.file("upper/my-pack.JSON"), valid);
  auto upper = import(work.file("upper"));
  // The message names a folder under packs and not the source, as the manifest is looked for in
  // the copy.
  EXPECT_EQ(upper["error"].get<std::string>().rfind("no offline manifest in " + packs_dir() + "/", 0), 0u) << upper;

  // A lone manifest is copied alone: its relative modules are missing.
  testing::write_text(work.file("lone.json"), valid);
  // The copy is stored as manifest.json whatever the source was called. Absent modules do not stop
  // the import: it succeeds with a row, and the validation tells that the pack is not usable as it
  // stands.
  auto lone = import(work.file("lone.json"));
  ASSERT_FALSE(lone.contains("error")) << lone;
  EXPECT_EQ(lone["manifestPath"], lone["extractedTo"].get<std::string>() + "/manifest.json");
  EXPECT_EQ(listing(lone["extractedTo"]), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(lone["validation"]["ok"], false);
  EXPECT_EQ(lone["validation"]["modules"][0]["status"], "missing");

  testing::write_text(work.file("bad.json"), "{\"manifestVersion\":2}");
  testing::write_text(work.file("pack.tar"), "tar");
  testing::write_text(work.file("README"), "none");
  // Five MiB of trailing spaces keep the JSON valid, so the size of 4 MiB that may be read is the
  // one thing it breaks.
  testing::write_text(work.file("large.json"), valid + std::string(5u << 20, ' '));
  // The closing brace is cut off and a further member added before a new one. The byte 0xE9 is a
  // letter in Latin-1, but in UTF-8 it announces two more bytes that do not follow.
  testing::write_text(work.file("latin1.json"), valid.substr(0, valid.size() - 1) + ",\"x\":\"caf\xe9\"}");
  // A sourcePath that is present but no text is an error even beside a good archivePath: the
  // second name is not a fallback for a bad first one. A file with no extension leaves the gap of
  // two spaces in its message.
  const std::vector<std::pair<json, std::string>> failures = {
      // The reason stays under its context, as models.registerOffline keeps it.
      {{{"sourcePath", work.file("large.json")}}, "read manifest json: larger than 4194304 bytes"},
      {{{"sourcePath", work.file("latin1.json")}}, "read manifest json: stream did not contain valid UTF-8"},
      {{{"sourcePath", work.file("bad.json")}}, "unsupported manifestVersion: 2"},
      {{{"sourcePath", work.file("pack.tar")}}, "unsupported file type: tar (use .zip or manifest .json)"},
      {{{"sourcePath", work.file("README")}}, "unsupported file type:  (use .zip or manifest .json)"},
      {{{"sourcePath", work.file("absent.zip")}}, "source not found: " + work.file("absent.zip")},
      {{{"sourcePath", "/dev/null"}}, "not a file or directory"},
      {{{"sourcePath", 5}, {"archivePath", good_zip()}}, "sourcePath or archivePath required"},
      {{{"sourcePath", nullptr}, {"archivePath", good_zip()}}, "sourcePath or archivePath required"},
      {json::object(), "sourcePath or archivePath required"},
  };
  for (const auto& [params, error] : failures) EXPECT_EQ(call("models.importOfflinePack", params)["error"], error) << params;
  // Three imports succeeded above: "both", "mine" and the lone manifest. The refused sources added
  // neither a folder nor a row.
  EXPECT_EQ(listing(packs_dir()).size(), 3u);
  EXPECT_EQ(rows(), 3);
}

TEST_F(OfflinePacks, RegisteringAManifestWhereItLies) {
  testing::write_text(work.file("m.onnx"), "m");
  // A manifest without "name" and "tier" is no valid manifest: nothing is
  // registered, whatever the params say.
  testing::write_text(work.file("plain.json"),
                      json{{"manifestVersion", 1}, {"modules", json::array({json{{"id", "a"}, {"path", "m.onnx"}}})}}
                          .dump());
  auto bad = call("models.registerOffline", {{"manifestPath", work.file("plain.json")}, {"tier", "pro"}, {"name", "n"}});
  EXPECT_EQ(bad["error"], "name required");
  EXPECT_EQ(rows(), 0);

  const std::string path = work.file("pack.json");
  // The digest of 63 characters is no digest, so the second module passes by being present, just
  // as in the direct check of the manifest.
  testing::write_text(path, manifest_with(json::array({json{{"id", "a"}, {"path", "m.onnx"}},
                                                       json{{"id", "b"}, {"path", "m.onnx"},
                                                            {"sha256", std::string(63, 'a')}}}))
                                .dump());
  auto first = call("models.registerOffline", {{"manifestPath", path}});
  ASSERT_FALSE(first.contains("error")) << first;
  EXPECT_EQ(first["name"], "Studio pack");
  EXPECT_EQ(first["tier"], "standard");
  EXPECT_EQ(first["moduleCount"], 2);
  EXPECT_EQ(first["validation"]["ok"], true);
  EXPECT_EQ(first["validation"]["modules"][1]["status"], "ok");
  EXPECT_EQ(first["validation"]["modules"][1]["detail"], "file present (no sha256 in manifest)");
  EXPECT_EQ(first["validation"]["modules"][1]["resolvedPath"], work.file("m.onnx"));
  EXPECT_TRUE(first["envSync"].is_object());

  // Text given in the request goes before the manifest's values, and "Gold" is stored with its
  // capital letter. Registering the same path twice makes two rows.
  auto second = call("models.registerOffline", {{"manifestPath", path}, {"tier", "Gold"}, {"name", "Mine"}});
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(second["tier"], "Gold");
  EXPECT_EQ(lib.conn.query_text("SELECT tier FROM model_packages WHERE id = ?1", second["id"].get<std::string>()),
            "Gold");
  EXPECT_EQ(lib.conn.query_text("SELECT name FROM model_packages WHERE id = ?1", second["id"].get<std::string>()),
            "Mine");
  // Registration records the manifest where it lies and copies nothing, so the stored path is the
  // one the client gave.
  EXPECT_EQ(lib.conn.query_text("SELECT manifest_path FROM model_packages WHERE id = ?1",
                                first["id"].get<std::string>()),
            path);
  EXPECT_EQ(rows(), 2);
  auto listed = call("models.list", json::object())["items"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["validation"]["modules"][1]["detail"], "file present (no sha256 in manifest)");

  const std::vector<std::pair<json, std::string>> failures = {
      {json::object(), "manifestPath required"},
      {{{"manifestPath", 3}}, "manifestPath required"},
      {{{"manifestPath", work.file("none.json")}}, "manifest not found: " + work.file("none.json")},
      {{{"manifestPath", work.path()}}, "read manifest: not a regular file"},
  };
  for (const auto& [params, error] : failures) EXPECT_EQ(call("models.registerOffline", params)["error"], error);
  EXPECT_EQ(rows(), 2);
}

// A manifest that cannot be read says why: what is no regular file is
// refused without waiting on it, a file past the manifest limit without
// reading it whole, and text that is not UTF-8 as such. Nothing is recorded.
TEST_F(OfflinePacks, AnUnreadableManifestNamesItsReason) {
  const std::string valid = manifest_with(json::array({json{{"id", "a"}, {"path", "m.onnx"}}})).dump();
  const std::string fifo = work.file("pipe.json");
  // Opening a pipe for reading waits until someone opens it for writing, and nobody does here. An
  // engine that opened it before looking at its type would hang instead of replying.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(work.file("folder.json"));
  testing::write_text(work.file("large.json"), valid + std::string(5u << 20, ' '));
  testing::write_text(work.file("latin1.json"), valid.substr(0, valid.size() - 1) + ",\"x\":\"caf\xe9\"}");
  // /dev/zero opens at once but has no end, so reading it whole would not finish. The folder is
  // named like a manifest to show that the type decides and not the ending.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fifo, "read manifest: not a regular file"},
      {work.file("folder.json"), "read manifest: not a regular file"},
      {"/dev/zero", "read manifest: not a regular file"},
      {work.file("large.json"), "read manifest: larger than 4194304 bytes"},
      {work.file("latin1.json"), "read manifest: stream did not contain valid UTF-8"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("models.registerOffline", {{"manifestPath", path}})["error"], error);
  }
  EXPECT_EQ(rows(), 0);
  // The same manifest, readable, registers.
  testing::write_text(work.file("latin1.json"), valid);
  // The path is the one refused a moment ago, so it was the content that caused the refusal.
  EXPECT_FALSE(call("models.registerOffline", {{"manifestPath", work.file("latin1.json")}}).contains("error"));
}

TEST_F(OfflinePacks, RegistrationParamsThatAreNoTextKeepTheManifestsValues) {
  const std::string path = work.file("pack.json");
  testing::write_text(path, manifest_with(json::array({json{{"id", "a"}, {"path", "/nowhere"}}}),
                                          {{"tier", "pro"}, {"name", "Field kit"}})
                                .dump());
  // A number or a boolean counts as not given: no error is raised and the manifest's values stand.
  // The module's absolute path is kept as it is, and its absence does not prevent the
  // registration.
  auto reply = call("models.registerOffline", {{"manifestPath", path}, {"tier", 7}, {"name", false}});
  EXPECT_EQ(reply["tier"], "pro");
  EXPECT_EQ(reply["name"], "Field kit");
  EXPECT_EQ(reply["validation"]["modules"][0]["status"], "missing");
  EXPECT_EQ(reply["validation"]["modules"][0]["resolvedPath"], "/nowhere");
}

TEST_F(OfflinePacks, DeletingAPackRemovesItsRowAndFolder) {
  auto pack = import(good_zip());
  ASSERT_FALSE(pack.contains("error")) << pack;
  auto deleted = call("models.delete", {{"packageId", pack["id"]}});
  EXPECT_EQ(deleted["deleted"], 1);
  EXPECT_TRUE(deleted["envSync"].is_object());
  EXPECT_FALSE(fs::exists(pack["extractedTo"].get<std::string>()));
  EXPECT_EQ(rows(), 0);
  // Deleting what is already gone is no error but a count of 0, so a client may repeat the
  // request.
  EXPECT_EQ(call("models.delete", {{"packageId", pack["id"]}})["deleted"], 0);

  // Ids that could name something else than one pack folder delete the row only.
  fs::create_directories(packs_dir() + "/keep.me");
  fs::create_directories(packs_dir() + "/inner");
  // Joined to the packs folder, ".." would mean models and "inner/.." packs itself, so removing a
  // folder by such an id could take other packs along. "keep.me" names a folder that does exist,
  // which shows that an id with a dot is not followed either.
  for (const std::string& id : std::vector<std::string>{"keep.me", "..", "../packs", "", "inner/.."}) {
    // The rows are written directly, as an import makes up its own id and would not produce one of
    // these.
    lib.conn.execute("INSERT INTO model_packages (id, name, tier, manifest_path, installed_at) "
                     "VALUES (?1, 'x', 'lite', '', datetime('now'))",
                     id);
    EXPECT_EQ(call("models.delete", {{"packageId", id}})["deleted"], 1) << id;
  }
  EXPECT_EQ(listing(packs_dir()), (std::vector<std::string>{"inner", "keep.me"}));
  EXPECT_TRUE(fs::exists(lib.data + "/library.db"));
  EXPECT_EQ(call("models.delete", json::object())["error"], "packageId required");
}

TEST_F(OfflinePacks, ASourceHoldingThePacksFolderIsRefused) {
  // Gives the data folder a manifest that would otherwise be accepted, so that the refusal is due
  // to its place alone.
  testing::write_text(lib.data + "/manifest.json",
                      manifest_with(json::array({json{{"id", "asr"}, {"path", "library.db"}}})).dump());
  fs::create_directories(lib.data + "/models");
  // Copying such a source would put the new pack folder inside the tree being copied, and the copy
  // could meet its own output. The last spelling shows that the folders are compared by where they
  // lead, while the message repeats the source as given.
  for (const std::string& source : {lib.data, lib.data + "/models", lib.data + "/./models/"}) {
    EXPECT_EQ(import(source)["error"], "the pack folder would lie inside the source folder: " + source);
  }
  // Through a link to the data directory as well.
  fs::create_symlink(lib.data, work.file("data-link"));
  EXPECT_EQ(import(work.file("data-link"))["error"],
            "the pack folder would lie inside the source folder: " + work.file("data-link"));
  // The refusal comes before the packs folder is created.
  EXPECT_EQ(listing(lib.data + "/models"), std::vector<std::string>{});
  EXPECT_EQ(rows(), 0);
}

TEST_F(OfflinePacks, AFailedBindingsSyncLeavesNeitherFolderNorRow) {
  // The bindings report cannot be written where a folder takes its name.
  fs::create_directories(lib.data + "/config/model-bindings.json");
  auto reply = import(good_zip());
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_EQ(listing(packs_dir()), std::vector<std::string>{});
  EXPECT_EQ(rows(), 0);

  // Registration keeps its row: the manifest still lies where it was.
  testing::write_text(work.file("pack.json"),
                      manifest_with(json::array({json{{"id", "a"}, {"path", "m.onnx"}}})).dump());
  // The client gets an error although the row stays, so an error from this method does not mean
  // that nothing was recorded.
  EXPECT_TRUE(call("models.registerOffline", {{"manifestPath", work.file("pack.json")}}).contains("error"));
  EXPECT_EQ(rows(), 1);
}

}  // namespace offline_packs_test
}  // namespace orvix
