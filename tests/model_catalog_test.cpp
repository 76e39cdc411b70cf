// The model catalog, presence rules, verified downloads over a loopback
// server, and pack installs from a small test catalog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "disk_space.hpp"
#include "error.hpp"
#include "model_catalog.hpp"
#include "range_server.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace model_catalog_test {

namespace fs = std::filesystem;
namespace mc = model_catalog;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::RangeServer;
using testing::TempDir;

// Tests model packs from catalog text to installed files: parsing and its strict schema, presence
// on disk, source order, then real curl downloads and whole installs. A loopback server publishes
// generated files whose true size and digest go into the download sources, so each download case
// ends in a digest match or a named error. The install tests add a small catalog that replaces the
// embedded one and drive background jobs, which they watch by polling the shared job table. Time
// scale, test catalog, disk measure and environment are process-wide, so whatever a test changes
// there has to be put back.
constexpr std::uint64_t R = mc::kRangeSize;

// Loads the whole file into memory. A size that cannot be read gives an empty string, so a missing
// file and an empty one look alike to callers, and both have the digest of zero bytes.
std::string read_bytes(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  std::string bytes(size, '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

std::string digest_of(const std::string& path) { return util::sha256_hex(read_bytes(path)); }

// A missing file counts as 0 bytes, which lets the polling loops and the upper-bound checks below
// run before or without the file.
std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Turns a throw into its text so cases can compare strings; "" means that nothing was thrown.
// Error is caught first so that its chained text, with the outer context, is returned rather than
// plain what().
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.chained();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Files served by one loopback server for the whole suite.
class Served : public ::testing::Test {
 protected:
  // GoogleTest runs this once for each suite, so Served and the derived Installs each get a fresh
  // directory and server. Tests of one suite share them, and a file one test adds under root_ is
  // still there for the next.
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    // 70 MiB is 73,400,320 bytes, which the downloader splits into three ranges; the cancel test
    // counts on exactly three curl processes.
    testing::write_pattern(root_->file("seventy.bin"), 70ull << 20, 1);
    // Three full ranges and 1000 bytes more, so the last part, number 3, is a short one.
    testing::write_pattern(root_->file("four.bin"), 3 * R + 1000, 2);
    testing::write_pattern(root_->file("small.bin"), 300'000, 3);
    server_ = std::make_unique<RangeServer>(root_->path());
    // Shrinks the downloader's waits to a thousandth so that retry cases finish quickly. The
    // teardown sets it back to 1.0, as the scale would otherwise stay in force for suites that run
    // later.
    mc::set_time_scale_for_tests(0.001);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory it serves from.
    server_.reset();
    root_.reset();
    mc::set_time_scale_for_tests(1.0);
  }
  static std::string served(const std::string& name) { return root_->file(name); }
  // The digest and size are those of the real file whatever the mode, so a mode that alters the
  // bytes has to be caught by the downloader's own checks. The file is read and hashed again on
  // each call.
  static mc::DownloadSource source(const std::string& mode, const std::string& name) {
    return mc::DownloadSource{server_->url(mode, name), digest_of(served(name)), size_of(served(name))};
  }

  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<RangeServer> server_;
  // A plain member, unlike root_: each test starts with its own empty data directory.
  TempDir work_;
};
std::unique_ptr<TempDir> Served::root_;
std::unique_ptr<RangeServer> Served::server_;

// ---- Catalog -------------------------------------------------------------------------

TEST(ModelCatalog, EmbeddedTextParsesWholeAndThisPlatformDropsTheWindowsPack) {
  // Parsing the text directly gives the seven packs of all platforms, while load_catalog below
  // keeps six, in catalog order. An edit to the embedded catalog has to change these counts and
  // the id list with it.
  const mc::Catalog all = mc::parse_catalog(mc::embedded_catalog_text());
  ASSERT_EQ(all.packs.size(), 7u);
  std::size_t files = 0, alts = 0;
  for (const auto& pack : all.packs) {
    files += pack.files.size();
    for (const auto& file : pack.files) {
      // A mirror is either a plain URL for the same bytes or an Alt with its own size and digest;
      // only the second kind is counted.
      for (const auto& mirror : file.mirrors) alts += std::holds_alternative<mc::Alt>(mirror) ? 1 : 0;
    }
  }
  EXPECT_EQ(files, 32u);
  EXPECT_EQ(alts, 3u);

  std::vector<std::string> ids;
  for (const auto& pack : mc::load_catalog().packs) ids.push_back(pack.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"asr-onnx", "vision-core", "llm-qwen3.5-2b", "embed-qwen3-vl-2b",
                                           "embed-qwen3-0.6b", "llm-qwen3.5-2b-q8"}));
}

TEST(ModelCatalog, CarriedDictionaryAndTheDetectorDigestMatchTheRealFiles) {
  auto keys = mc::bundled_resource("ocr/ppocr_keys_v1.txt");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 26'250u);
  EXPECT_EQ(std::count(keys->begin(), keys->end(), '\n'), 6'623);
  // With the last byte a newline, the 6,623 newlines are exactly 6,623 lines, with no unterminated
  // one at the end.
  EXPECT_EQ(keys->back(), '\n');
  // The install test for the "latin" pack depends on this absence: it names the same resource and
  // expects the job to fail with "not bundled".
  EXPECT_FALSE(mc::bundled_resource("ocr/latin_keys.txt").has_value());

  const mc::Pack* vision = mc::find_pack("vision-core");
  ASSERT_NE(vision, nullptr);
  for (const auto& file : vision->files) {
    if (file.path == "ocr/ppocr-lite/det.onnx") {
      EXPECT_EQ(file.sha256, digest_of(testing::runtime_path("ocr-det")));
    }
    if (file.path == "ocr/ppocr-lite/ppocr_keys_v1.txt") {
      EXPECT_EQ(file.sha256, util::sha256_hex(*keys));
    }
  }
}

// Wraps the fields of one file in an otherwise valid catalog, so that a refusal can come only from
// those fields.
std::string one_file_catalog(const std::string& file_fields) {
  return R"({"packs": [{"id": "p", "name": "n", "description": "d", "tiers": [], "files": [{)" + file_fields +
         "}]}]}";
}

TEST(ModelCatalog, StrictSchemaRefusesTheWholeText) {
  const std::string digest(64, 'a');
  // The required fields without the closing brace, so a case can append more, such as a mirror
  // list or a second "path".
  const std::string good = R"("path": "a", "repo": "r", "file": "f", "size": 1, "sha256": ")" + digest + "\"";
  struct Case {
    std::string name, text, error;  // error empty: the text reads
  };
  // Unknown keys are ignored, even nested ones, but a repeated key, a wrong type or a missing
  // field refuses the text. An Alt mirror is held to the same rule: it must bring its own size and
  // digest.
  const std::vector<Case> cases = {
      {"complete", one_file_catalog(good + R"(, "unknown": [1, {"x": 2}])"), ""},
      {"mirrors of both kinds", one_file_catalog(good + R"(, "mirrors": ["https://m/a", {"url": "https://m/b", "size": 2, "sha256": ")" + digest + "\"}]"), ""},
      {"missing digest", one_file_catalog(R"("path": "a", "repo": "r", "file": "f", "size": 1)"), "\"sha256\" missing"},
      {"repeated key", one_file_catalog(good + R"(, "path": "b")"), "repeated key \"path\""},
      {"size as text", one_file_catalog(R"("path": "a", "repo": "r", "file": "f", "size": "1", "sha256": ")" + digest + "\""), "\"size\" is not an unsigned integer"},
      {"negative size", one_file_catalog(R"("path": "a", "repo": "r", "file": "f", "size": -1, "sha256": ")" + digest + "\""), "\"size\" is not an unsigned integer"},
      {"mirror neither kind", one_file_catalog(good + R"(, "mirrors": [3])"), "neither a URL nor an object"},
      {"alt without size", one_file_catalog(good + R"(, "mirrors": [{"url": "u", "sha256": ")" + digest + "\"}]"), "\"size\" missing"},
      {"upper-case digest", one_file_catalog(R"("path": "a", "repo": "r", "file": "f", "size": 1, "sha256": ")" + std::string(64, 'A') + "\""), "64 lower-case hex"},
      {"required not boolean", R"({"packs": [{"id": "p", "name": "n", "description": "d", "tiers": [], "required": 1, "files": []}]})", "\"required\" is not a boolean"},
      {"no packs", R"({"catalogVersion": 1})", "\"packs\" missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { mc::parse_catalog(c.text); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
  }
}

// ---- Presence ------------------------------------------------------------------------

mc::PackFile catalog_file(std::string path, std::uint64_t size, std::vector<mc::Mirror> mirrors = {}) {
  mc::PackFile file;
  file.path = std::move(path);
  file.repo = "owner/repo";
  file.file = "f";
  file.size = size;
  file.sha256 = std::string(64, '0');
  file.mirrors = std::move(mirrors);
  return file;
}

TEST(ModelCatalog, PresenceAndBytesOnDisk) {
  const std::uint64_t projector = 445'053'568;
  // Two sizes are valid for this one path: the catalog's own and the one of the Alt mirror. The
  // plain URL mirror adds none, as it stands for the same bytes.
  const mc::PackFile file = catalog_file("embed/m.gguf", projector, {"https://m/x", mc::Alt{"https://m/alt", 819'395'136, std::string(64, '1')}});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // below the data directory
    bool present;
    std::uint64_t bytes;
  };
  // Expected bytes follow three rules. An installed file reports the catalog size, even when the
  // larger alternative is on disk. Otherwise the larger of the joined part and the range parts
  // counts, not their sum: 10 bytes joined beside two ranges gives 2 * R. Range parts count only
  // from 0 upwards without a gap, so range 1 alone adds nothing and the 10 joined bytes remain.
  const std::vector<Case> cases = {
      {"exact size", {{"models/embed/m.gguf", projector}}, true, projector},
      {"one byte short", {{"models/embed/m.gguf", projector - 1}}, false, 0},
      {"alternative file", {{"models/embed/m.gguf", 819'395'136}}, true, projector},
      {"inside an offline pack", {{"models/packs/X/models/embed/m.gguf", projector}}, true, projector},
      {"offline pack of a wrong size", {{"models/packs/X/models/embed/m.gguf", 5}}, false, 0},
      {"joined part and two ranges", {{"models/embed/m.gguf.part", 10}, {"models/embed/m.gguf.part.0", R}, {"models/embed/m.gguf.part.1", R}}, false, 2 * R},
      {"range 1 without range 0", {{"models/embed/m.gguf.part", 10}, {"models/embed/m.gguf.part.1", R}}, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // Only path and size matter here: presence is settled by file size, without hashing, so the
    // files need no model content.
    for (const auto& [path, size] : c.files) testing::write_sparse(data.file(path), size);
    EXPECT_EQ(mc::file_installed(data.path(), file), c.present);
    mc::Pack pack;
    pack.id = "p";
    pack.files = {file};
    const json status = mc::pack_status(data.path(), {}, pack);
    EXPECT_EQ(status["bytesPresent"], c.bytes);
    EXPECT_EQ(status["installed"], c.present);
  }

  // Leftovers can exceed a small file: a part of R bytes for a 100-byte file has to be reported as
  // 100, or progress would pass the total.
  mc::PackFile small = catalog_file("t.txt", 100);
  TempDir data;
  testing::write_sparse(data.file("models/t.txt.part"), 10);
  testing::write_sparse(data.file("models/t.txt.part.0"), R);
  mc::Pack pack;
  pack.id = "p";
  pack.files = {small};
  EXPECT_EQ(mc::pack_status(data.path(), {}, pack)["bytesPresent"], 100) << "never more than the file's size";
}

TEST(ModelCatalog, ArchiveCountsOnlyThroughItsMarker) {
  TempDir data;
  mc::PackFile archive = catalog_file("dev-tools/a.zip", 1000);
  archive.extract_to = "dev-tools/a";
  // A complete zip of the right size under models/ is not enough, since it says nothing about
  // whether it was unpacked.
  testing::write_sparse(data.file("models/dev-tools/a.zip"), 1000);
  EXPECT_FALSE(mc::file_installed(data.path(), archive));
  EXPECT_EQ(mc::installed_marker_path(data.path(), archive), data.file("dev-tools/a/.a.zip.installed"));
  fs::create_directories(data.file("dev-tools/a"));
  // The marker lies in the extraction directory, outside models/, and is named after the archive.
  // Its existence is what counts here: the content "x" is accepted and the directory holds nothing
  // else.
  testing::write_text(data.file("dev-tools/a/.a.zip.installed"), "x");
  EXPECT_TRUE(mc::file_installed(data.path(), archive));
}

TEST(ModelCatalog, EndpointChoiceAndLabel) {
  struct Case {
    std::string name;
    std::optional<std::string> requested, orvix_setting, hf_setting;
    std::string base;
    bool explicit_choice;
  };
  // The order is request, ORVIX_HF_ENDPOINT, HF_ENDPOINT, default. The first value that is set
  // decides even when it is blank: a blank request or own setting gives the default and does not
  // fall through to the next one. Trailing slashes are dropped so that paths can be appended.
  const std::vector<Case> cases = {
      {"request wins, slashes dropped", "http://127.0.0.1:9/x//", "https://o", "https://h", "http://127.0.0.1:9/x", true},
      {"blank request is the default", "  ", "https://o", "https://h", std::string(mc::kDefaultEndpoint), false},
      {"own setting before the common one", std::nullopt, "https://o/", "https://h", "https://o", true},
      {"common setting", std::nullopt, std::nullopt, "https://h", "https://h", true},
      {"blank setting is the default", std::nullopt, " ", "https://h", std::string(mc::kDefaultEndpoint), false},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::string(mc::kDefaultEndpoint), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set for each case, also when the value is absent, so that the environment
    // of the person running the tests cannot decide the result.
    testing::EnvGuard own("ORVIX_HF_ENDPOINT", c.orvix_setting);
    testing::EnvGuard common("HF_ENDPOINT", c.hf_setting);
    auto endpoint = mc::download_endpoint(c.requested);
    EXPECT_EQ(endpoint.base, c.base);
    EXPECT_EQ(endpoint.explicit_choice, c.explicit_choice);
    if (c.explicit_choice) {
      EXPECT_EQ(mc::sources_label(c.requested), c.base);
    }
  }
  testing::EnvGuard own("ORVIX_HF_ENDPOINT", std::nullopt);
  testing::EnvGuard common("HF_ENDPOINT", std::nullopt);
  EXPECT_EQ(mc::sources_label(std::nullopt), "models.orvix.app / huggingface.co / hf-mirror.com");

  for (const std::string bad : {"file:///etc", "-o/tmp/x", "ftp://host/x", "HTTP://x"}) {
    EXPECT_EQ(error_of([&] { mc::check_endpoint(mc::download_endpoint(bad)); }),
              "endpoint must be an http:// or https:// address")
        << bad;
  }
}

TEST(ModelCatalog, SourcesFollowTheEndpointChoice) {
  // Size 5 belongs to the file and its plain mirror, size 7 to the Alt; printing the size beside
  // each URL shows that every source carries the right one.
  mc::PackFile file = catalog_file("a.onnx", 5, {"https://m/one", mc::Alt{"https://m/alt", 7, std::string(64, 'b')}});
  file.file = "dir/a.onnx";
  auto urls = [](const std::vector<mc::DownloadSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(s.url + " " + std::to_string(s.size));
    return out;
  };
  // An explicit endpoint is asked first and the mirrors follow; with the default endpoint the
  // mirrors come first and the built address is the last resort.
  EXPECT_EQ(urls(mc::download_sources(file, {"http://e", true})),
            (std::vector<std::string>{"http://e/owner/repo/resolve/main/dir/a.onnx 5", "https://m/one 5", "https://m/alt 7"}));
  EXPECT_EQ(urls(mc::download_sources(file, {"https://d", false})),
            (std::vector<std::string>{"https://m/one 5", "https://m/alt 7", "https://d/owner/repo/resolve/main/dir/a.onnx 5"}));
  // A file with its own url uses it in place of the address built from endpoint, repo and file
  // name.
  file.url = "https://release/a.onnx";
  EXPECT_EQ(urls(mc::download_sources(file, {"http://e", true}))[0], "https://release/a.onnx 5");
}

TEST(ModelCatalog, SpaceNeedCountsAnArchiveTwiceAndWhatIsOnDiskOnce) {
  TempDir data;
  mc::PackFile archive = catalog_file("dev-tools/a.zip", 100'000'000);
  archive.extract_to = "dev-tools/a";
  testing::write_sparse(data.file("models/dev-tools/a.zip.part.0"), 40'000'000);
  mc::Pack pack;
  pack.id = "p";
  pack.files = {archive, catalog_file("present.bin", 10)};
  testing::write_sparse(data.file("models/present.bin"), 10);
  // The archive still needs 100,000,000 - 40,000,000 = 60,000,000 bytes to download and another
  // 100,000,000 to unpack. The file already present adds nothing, and the last term is a fixed
  // reserve of 96 MiB.
  EXPECT_EQ(mc::install_space_need(data.path(), pack), 60'000'000u + 100'000'000u + 100'663'296u);
}

// ---- Downloads -----------------------------------------------------------------------

struct DownloadCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> sources;  // mode, served file
  std::function<void(const std::string& part)> before;       // leftovers of an earlier attempt
  std::string served;                                        // the file that must arrive; empty: it fails
  std::vector<std::string> error;                            // pieces of the failure text
};

TEST_F(Served, DownloadFaults) {
  // Cuts a true slice out of a served file. A seeded part has to hold the real bytes, or the
  // joined file would miss its digest; the 10 bytes at 3 * R leave 990 of part 3 to fetch.
  const auto pattern_at = [](const std::string& file, std::uint64_t offset, std::uint64_t size) {
    std::ifstream in(served(file), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/ok/small.bin";
  const std::vector<DownloadCase> cases = {
      {"three ranges", {{"ok", "seventy.bin"}}, nullptr, "seventy.bin", {}},
      {"part 3 resumes after its 10 bytes",
       {{"ok", "four.bin"}},
       [&](const std::string& part) {
         testing::write_text(part + ".3", pattern_at("four.bin", 3 * R, 10));
       },
       "four.bin",
       {}},
      {"a part larger than its range is fetched again",
       {{"ok", "seventy.bin"}},
       [](const std::string& part) { testing::write_sparse(part + ".0", R + 5); },
       "seventy.bin",
       {}},
      {"parts of another source are wiped",
       {{"ok", "small.bin"}},
       [](const std::string& part) {
         // The .src file records which source the parts belong to. This value matches no served
         // file, so the part written next has to be thrown away; joining it would spoil the
         // digest.
         testing::write_text(part + ".src", std::string(64, 'f'));
         testing::write_text(part + ".0", "not these bytes");
       },
       "small.bin",
       {}},
      {"wrong bytes hand over to the next source", {{"wrong", "small.bin"}, {"ok", "small.bin"}}, nullptr, "small.bin", {}},
      {"wrong bytes alone",
       {{"wrong", "small.bin"}},
       nullptr,
       "",
       {"every source failed: ", "/wrong/small.bin: sha256 mismatch (got "}},
      {"a dropped connection resumes", {{"drop", "small.bin"}}, nullptr, "small.bin", {}},
      {"ranges ignored",
       {{"norange", "seventy.bin"}},
       nullptr,
       "",
       {"every source failed: ", ": joined size mismatch for " + source("norange", "seventy.bin").url}},
      {"ranges ignored, then a good source", {{"norange", "seventy.bin"}, {"ok", "seventy.bin"}}, nullptr, "seventy.bin", {}},
      {"not found", {{"missing", "small.bin"}}, nullptr, "", {"range 0 of ", "kept failing: range 0: curl Some(22)"}},
      {"redirect to a local file", {{"redirect", "small.bin"}}, nullptr, "", {"every source failed: ", "curl Some("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string part = dir.file("model.bin.part");
    std::vector<mc::DownloadSource> sources;
    for (const auto& [mode, file] : c.sources) sources.push_back(source(mode, file));
    if (c.before) c.before(part);
    // Each case gets its own flag and child list, declared before the call so that both outlive
    // the curl processes it starts.
    std::atomic<bool> cancel{false};
    mc::ChildList children;
    const std::string error = error_of([&] { mc::download_file("curl", sources, part, cancel, children); });
    if (c.served.empty()) {
      for (const auto& piece : c.error) EXPECT_THAT(error, HasSubstr(piece));
      EXPECT_FALSE(fs::exists(part)) << "no unverified file is left";
      // Range parts may stay behind for a later attempt, but none longer than a range. Four
      // indexes cover the largest served file, and a missing part measures 0 and passes.
      for (std::size_t i = 0; i < 4; ++i) EXPECT_LE(size_of(mc::range_part_path(part, i)), R);
    } else {
      EXPECT_EQ(error, "");
      // The verified bytes end up at the .part path itself; moving them to the final name is left
      // to the install job.
      EXPECT_EQ(digest_of(part), digest_of(served(c.served)));
      EXPECT_FALSE(fs::exists(part + ".src"));
      EXPECT_FALSE(fs::exists(part + ".0"));
    }
  }
}

TEST_F(Served, UnreachableSourceFailsAfterTwoPassesAndLeavesNothing) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/ok/small.bin";
  const std::string part = dir.file("m.part");
  std::atomic<bool> cancel{false};
  mc::ChildList children;
  const std::string error = error_of([&] {
    mc::download_file("curl", {{url, std::string(64, 'a'), 300'000}}, part, cancel, children);
  });
  // Exit code 7 is curl's "could not connect", which is reported as unreachable; the 22 in the
  // fault table is an HTTP error status.
  EXPECT_THAT(error, HasSubstr("every source failed: " + url + ": unreachable: range 0: curl Some(7) "));
  EXPECT_FALSE(fs::exists(part + ".src"));
  EXPECT_FALSE(fs::exists(part + ".0"));

  // With a second source, the first is probed and skipped.
  const std::string second = error_of([&] {
    // Uses the same part path again, so this also shows that the failed attempt left nothing that
    // hinders the next.
    mc::download_file("curl", {{url, std::string(64, 'a'), 300'000}, source("ok", "small.bin")}, part, cancel, children);
  });
  EXPECT_EQ(second, "");
  EXPECT_EQ(digest_of(part), digest_of(served("small.bin")));
}

// ---- Installs ------------------------------------------------------------------------

// A zip holding `entries` (name, content), written with libzip.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(fs::path(path).parent_path());
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only when the
    // archive is closed. So `entries` has to stay alive and unchanged until zip_close returns.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// Returns a JSON null for an unknown id, which is how tests assert that no job was made. Finished
// jobs stay in the table, so a test that expects null needs a pack id that no earlier test in the
// process installed.
json job_of(const std::string& id) {
  std::lock_guard lock(mc::JOBS.mutex);
  auto it = mc::JOBS.jobs.find(id);
  if (it == mc::JOBS.jobs.end()) return nullptr;
  return json{{"state", it->second.state}, {"message", it->second.message}};
}

json wait_job(const std::string& id) {
  // Waits up to 60 seconds (6000 times 10 ms). On a timeout the unfinished state is returned and
  // the caller's comparison fails. With no install running it returns at once, so the job has to
  // be started before the call.
  for (int i = 0; i < 6000 && mc::is_install_running(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return job_of(id);
}

std::vector<pid_t> child_pids(const std::string& id) {
  std::lock_guard lock(mc::JOBS.mutex);
  auto it = mc::JOBS.jobs.find(id);
  std::vector<pid_t> pids;
  if (it == mc::JOBS.jobs.end()) return pids;
  // The table lock is taken first and the child list's lock inside it. The ids are copied out so
  // that neither lock is held while the test sleeps or waits for a process to end.
  std::lock_guard children(it->second.children->mutex);
  for (const auto& child : it->second.children->children) pids.push_back(child.pid());
  return pids;
}

class Installs : public Served {
 protected:
  void use_catalog(const std::vector<mc::Pack>& packs) { mc::set_catalog_for_tests(mc::Catalog{packs}); }
  // Runs after each test, as GoogleTest builds a new fixture for every one, and brings the
  // embedded catalog back even when an assertion ended the test early.
  ~Installs() override { mc::set_catalog_for_tests(std::nullopt); }

  // Size and digest come from the served file, so the install's verification can succeed. With
  // repo "r", the bytes have to be reachable at r/resolve/main/{name} below the server root unless
  // the test sets a url.
  mc::PackFile served_file(const std::string& path, const std::string& name) {
    mc::PackFile file = catalog_file(path, size_of(served(name)));
    file.repo = "r";
    file.file = name;
    file.sha256 = digest_of(served(name));
    return file;
  }
  static mc::Pack pack_of(std::string id, std::vector<mc::PackFile> files) {
    mc::Pack pack;
    pack.id = std::move(id);
    pack.name = "test";
    pack.files = std::move(files);
    return pack;
  }
  // The mode is the first path segment, so "stall" leads to {base}/stall/r/resolve/main/{file} and
  // the server's behaviour is chosen through the endpoint alone.
  std::string endpoint(const std::string& mode) { return server_->base() + "/" + mode; }
};

TEST_F(Installs, ArchiveIsUnpackedWithItsMarkerAndAnUnsafeOneIsRefused) {
  write_zip(root_->file("r/resolve/main/good.zip"), {{"bin/", ""}, {"bin/tool", "tool bytes"}, {"README", "hi"}});
  // The harmless entry comes first on purpose: it shows whether anything is left on disk when a
  // later entry is refused.
  write_zip(root_->file("r/resolve/main/evil.zip"), {{"ok.txt", "fine"}, {"../x", "escaped"}});
  mc::PackFile good = served_file("dev-tools/good.zip", "r/resolve/main/good.zip");
  good.repo = "";
  good.url = server_->url("ok", "r/resolve/main/good.zip");
  good.extract_to = "dev-tools/good";
  // Starts as a copy of the good file, so path, address, size, digest and target all have to be
  // replaced; the correct digest lets the download pass and leaves the refusal to the unpacking
  // step.
  mc::PackFile evil = good;
  evil.path = "dev-tools/evil.zip";
  evil.url = server_->url("ok", "r/resolve/main/evil.zip");
  evil.size = size_of(served("r/resolve/main/evil.zip"));
  evil.sha256 = digest_of(served("r/resolve/main/evil.zip"));
  evil.extract_to = "dev-tools/evil";
  use_catalog({pack_of("good", {good}), pack_of("evil", {evil})});

  const std::string data = work_.path();
  EXPECT_EQ(mc::start_install(data, "good", true, endpoint("ok"))["started"], true);
  EXPECT_EQ(wait_job("good"), (json{{"state", "done"}, {"message", "installed"}}));
  EXPECT_EQ(testing::read_text(data + "/dev-tools/good/bin/tool"), "tool bytes");
  // The marker holds the digest of the archive that was unpacked.
  EXPECT_EQ(testing::read_text(data + "/dev-tools/good/.good.zip.installed"), good.sha256);
  EXPECT_FALSE(fs::exists(data + "/models/dev-tools/good.zip.part"));

  EXPECT_EQ(mc::start_install(data, "evil", true, endpoint("ok"))["started"], true);
  const json job = wait_job("evil");
  EXPECT_EQ(job["state"], "error");
  EXPECT_EQ(job["message"], "unpack dev-tools/evil.zip: unsafe zip path: ../x");
  EXPECT_FALSE(fs::exists(data + "/dev-tools/evil/.evil.zip.installed"));
  // One bad name refuses the whole archive: the entry listed before it must not remain either, and
  // without a marker the pack does not count as installed.
  EXPECT_FALSE(fs::exists(data + "/dev-tools/evil/ok.txt"));
  EXPECT_FALSE(fs::exists(data + "/x"));
  EXPECT_FALSE(fs::exists(data + "/models/dev-tools/evil.zip.part"));
}

TEST_F(Installs, StartRefusalsComeBeforeAnyJob) {
  mc::PackFile bundled = catalog_file("ocr/latin_keys.txt", 2616);
  // This repo value makes the job read the file from the carried resources instead of the network.
  bundled.repo = "@bundled";
  bundled.file = "ocr/latin_keys.txt";
  use_catalog({pack_of("small", {served_file("small.bin", "small.bin")}), pack_of("latin", {bundled})});
  const std::string data = work_.path();
  struct Case {
    std::string name, id;
    bool network;
    std::optional<std::string> endpoint, path_env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown pack", "nope", true, std::nullopt, std::nullopt, "unknown model pack: nope"},
      {"network locked", "small", false, std::nullopt, std::nullopt,
       "network is locked (Fully offline mode): import an offline pack instead, or allow the download"},
      {"no curl", "small", true, endpoint("ok"), "/nonexistent", "curl not found"},
      {"file endpoint", "small", true, "file:///etc", std::nullopt, "endpoint must be an http:// or https:// address"},
      {"option endpoint", "small", true, "-o/tmp/x", std::nullopt, "endpoint must be an http:// or https:// address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard exists only for cases that change PATH and is destroyed at the end of the
    // iteration, so the next case finds curl again.
    std::optional<testing::EnvGuard> path;
    if (c.path_env) path.emplace("PATH", *c.path_env);
    EXPECT_EQ(error_of([&] { mc::start_install(data, c.id, c.network, c.endpoint); }), c.error);
    EXPECT_EQ(job_of(c.id), nullptr);
  }

  // Pretends that 1,000,000 bytes are free. The need is 300,000 for the file plus the reserve of
  // 100,663,296, together 100,963,296, shown as 101 MB.
  disk_space::set_measure_for_tests([](const std::string&) { return std::optional<std::uint64_t>(1'000'000); });
  EXPECT_THAT(error_of([&] { mc::start_install(data, "small", true, endpoint("ok")); }),
              HasSubstr("not enough disk space: needs 101 MB, 1 MB free on"));
  // Must be undone before the next start, which needs the same reserve and would be refused as
  // well.
  disk_space::set_measure_for_tests(nullptr);

  // A missing resource is no start refusal: the job begins and then ends in an error.
  EXPECT_EQ(mc::start_install(data, "latin", true, endpoint("ok"))["started"], true);
  EXPECT_EQ(wait_job("latin"), (json{{"state", "error"}, {"message", "ocr/latin_keys.txt: not bundled"}}));

  testing::write_pattern(data + "/models/small.bin", 0);
  fs::copy_file(served("small.bin"), data + "/models/small.bin", fs::copy_options::overwrite_existing);
  // With the network locked this still answers "installed", so presence is checked before the
  // lock; a pack on disk needs no download.
  EXPECT_EQ(mc::start_install(data, "small", false, std::nullopt), (json{{"started", false}, {"installed", true}}));
}

TEST_F(Installs, CancelDuringAStalledPassKeepsThePartsForTheResume) {
  use_catalog({pack_of("big", {served_file("big/seventy.bin", "seventy.bin")})});
  const std::string data = work_.path();
  // The explicit endpoint's primary address is {endpoint}/r/resolve/main/{file}.
  fs::create_directories(root_->file("r/resolve/main"));
  // Makes the large file reachable under the address built from the endpoint without a second 70
  // MiB copy.
  fs::create_symlink(served("seventy.bin"), root_->file("r/resolve/main/seventy.bin"));

  EXPECT_EQ(mc::start_install(data, "big", true, endpoint("stall"))["started"], true);
  std::vector<pid_t> pids;
  // The children appear some time after the start, so this polls for up to 30 seconds until all
  // three ranges have a process.
  for (int i = 0; i < 3000 && pids.size() < 3; ++i) {
    pids = child_pids("big");
    if (pids.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pids.size(), 3u);
  // The stalling server sends the start of each range, then nothing.
  const std::string part = data + "/models/big/seventy.bin.part";
  for (int i = 0; i < 3000; ++i) {
    // Cancelling before each part holds bytes would prove nothing about keeping them.
    if (size_of(part + ".0") > 0 && size_of(part + ".1") > 0 && size_of(part + ".2") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::uint64_t first_part = size_of(part + ".0");
  ASSERT_GT(first_part, 0u);
  // A second start of a running pack makes no new job and reports the one in progress.
  EXPECT_EQ(mc::start_install(data, "big", true, endpoint("stall")), (json{{"started", false}, {"running", true}}));
  EXPECT_EQ(mc::cancel_install("big"), (json{{"cancelled", true}}));
  // The processes themselves must end within a second; a cancelled state alone would not show that
  // the stalled curls were stopped.
  for (pid_t pid : pids) EXPECT_TRUE(testing::process_ends(pid, std::chrono::seconds(1))) << pid;
  EXPECT_EQ(wait_job("big"), (json{{"state", "cancelled"}, {"message", "cancelled"}}));
  EXPECT_EQ(mc::cancel_install("big"), (json{{"cancelled", false}}));
  EXPECT_TRUE(fs::exists(part + ".src"));
  // The server sends nothing more after the start of the range, so the size is steady and any
  // difference would come from the cancel itself.
  EXPECT_EQ(size_of(part + ".0"), first_part);

  EXPECT_EQ(mc::start_install(data, "big", true, endpoint("ok"))["started"], true);
  EXPECT_EQ(wait_job("big"), (json{{"state", "done"}, {"message", "installed"}}));
  EXPECT_EQ(digest_of(data + "/models/big/seventy.bin"), digest_of(served("seventy.bin")));
  EXPECT_FALSE(fs::exists(part + ".0"));
}

TEST_F(Installs, QueueChecksEveryIdFirst) {
  use_catalog({pack_of("asr-onnx", {served_file("q/small.bin", "small.bin")})});
  const std::string data = work_.path();
  // The known id stands before the unknown one, so the missing job checked next proves that the
  // whole list is looked up before anything starts.
  EXPECT_EQ(error_of([&] { mc::start_install_queue(data, {"asr-onnx", "nope"}, true, std::nullopt); }),
            "unknown model pack: nope");
  EXPECT_EQ(job_of("asr-onnx"), nullptr);
  // An empty list is still refused while the network is locked, yet accepted with an empty order
  // once it is allowed.
  EXPECT_EQ(error_of([&] { mc::start_install_queue(data, {}, false, std::nullopt); }),
            "network is locked (Fully offline mode): import an offline pack instead, or allow the download");
  EXPECT_EQ(mc::start_install_queue(data, {}, true, std::nullopt), (json{{"started", true}, {"order", json::array()}}));

  fs::create_directories(root_->file("r/resolve/main"));
  fs::copy_file(served("small.bin"), root_->file("r/resolve/main/small.bin"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(mc::start_install_queue(data, {"asr-onnx"}, true, endpoint("ok")),
            (json{{"started", true}, {"order", {"asr-onnx"}}}));
  // The queue call may return before the pack's job is running, and wait_job would then come back
  // at once with no result. Waiting for the final file first makes sure that the job exists.
  for (int i = 0; i < 6000 && !fs::exists(data + "/models/q/small.bin"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(wait_job("asr-onnx"), (json{{"state", "done"}, {"message", "installed"}}));
  // Reads the flag and clears it in one step, so the change is not seen again by a later reader.
  EXPECT_TRUE(mc::MODELS_CHANGED.exchange(false));
}

}  // namespace model_catalog_test
}  // namespace orvix
