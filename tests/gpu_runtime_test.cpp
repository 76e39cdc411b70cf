// Tool and GPU runtime folders beside the executable, seen by a child the
// engine starts (a copy of the engine in T/bin with a stand-in ffmpeg in
// T/dev-tools), and the two file-choice rules.
#include "gpu_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "model_runtime.hpp"
#include "support.hpp"

namespace orvix {
namespace gpu_runtime_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// T/bin/orvix-engine, T/dev-tools/ffmpeg/bin/ffmpeg (records its
// LD_LIBRARY_PATH in T/ffmpeg-ran and fails), a library with one picture.
class ShippedLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new testing::TempDir;
    fs::create_directories(root->file("bin"));
    std::error_code ec;  // a hard link when the build tree shares the file system, else a copy
    fs::create_hard_link(testing::engine_bin(), root->file("bin/orvix-engine"), ec);
    if (ec) fs::copy_file(testing::engine_bin(), root->file("bin/orvix-engine"));
    fs::create_directories(root->file("dev-tools/ffmpeg/bin"));
    // From dev-tools/ffmpeg/bin the three parent steps lead back to T, so the record lands in
    // T/ffmpeg-ran whatever the working directory is. The shell form without a colon prints
    // "<unset>" only when the variable is absent; a variable set to nothing would leave an empty
    // line instead.
    testing::write_text(root->file("dev-tools/ffmpeg/bin/ffmpeg"),
                        "#!/bin/sh\nprintf '%s\\n' \"${LD_LIBRARY_PATH-<unset>}\" > \"$(dirname \"$0\")/../../../ffmpeg-ran\"\n"
                        "exit 1\n");
    // The engine has to execute this script, so it needs the execute bit as well as its text.
    fs::permissions(root->file("dev-tools/ffmpeg/bin/ffmpeg"), fs::perms::owner_all);
    fs::create_directories(root->file("data"));
    testing::write_text(root->file("picture.jpg"), "not really a picture");
    auto conn = db::open(root->file("data/library.db"));
    db::migrate(conn);
    // This is the only asset, which is why a run can expect a failed count of exactly 1. The size
    // of 20 matches the bytes written to picture.jpg.
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES ('a1', ?1, 'picture.jpg', 'jpg', 20, 'image', 'ready', datetime('now'), datetime('now'))",
        root->file("picture.jpg"));
  }
  static void TearDownTestSuite() {
    delete root;
    root = nullptr;
  }
  void SetUp() override {
    fs::remove_all(root->file("runtime"));
    fs::remove_all(root->file("other-runtime"));
    fs::remove(root->file("ffmpeg-ran"));
  }

  struct Seen {
    std::optional<std::string> ld_library_path;  // as the stand-in ffmpeg saw it; none when it did not run
    std::string log;
  };

  // Starts the copied engine, asks it for thumbnails (which runs ffmpeg).
  Seen run(const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    process::Command command(root->file("bin/orvix-engine"));
    command.stdin_mode = process::Stream::pipe;
    command.set_env("ORVIX_DATA_DIR", root->file("data"));
    // The child would otherwise inherit these three from whoever runs the tests, and the results
    // would depend on that machine.
    command.unset_env("ORVIX_FFMPEG");
    command.unset_env("ORVIX_GPU_RUNTIME");
    command.unset_env("LD_LIBRARY_PATH");
    command.set_env("RUST_LOG", "info");
    // Applied after the defaults above, so a case can set again what was just unset, such as
    // LD_LIBRARY_PATH. An entry without a value removes the variable.
    for (const auto& [name, value] : env) {
      if (value) {
        command.set_env(name, *value);
      } else {
        command.unset_env(name);
      }
    }
    json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "library.generateThumbnails"}, {"params", {{"force", true}}}};
    auto out = process::run(command, request.dump() + "\n", 60s);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("\"failed\":1"), std::string::npos) << out.out << "\n" << out.err;
    Seen seen{std::nullopt, out.err};
    // A missing file leaves the optional empty, which keeps "did not run" apart from "ran with the
    // variable unset".
    if (fs::exists(root->file("ffmpeg-ran"))) {
      auto text = testing::read_text(root->file("ffmpeg-ran"));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      seen.ld_library_path = text;
    }
    return seen;
  }

  static testing::TempDir* root;
};
testing::TempDir* ShippedLayout::root = nullptr;

TEST_F(ShippedLayout, ShippedFfmpegIsTheOneRunWhenUnset) {
  auto seen = run({});
  // With no runtime folder present the engine must not add the variable at all, not even as an
  // empty value.
  EXPECT_EQ(seen.ld_library_path, "<unset>");
  EXPECT_EQ(seen.log.find("bundled GPU runtime"), std::string::npos);
}

TEST_F(ShippedLayout, GpuRuntimeLibFolderGoesFirstOnTheChildsLibraryPathOnce) {
  const std::string default_lib = root->file("runtime/cuda12/lib");
  const std::string other = root->file("other-runtime");
  struct Case {
    const char* name;
    bool default_runtime, other_runtime;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string expected;
    // Text expected after "root=" in the log; empty means that the log line must be absent.
    std::string root_logged;
  } cases[] = {
      {"default folder", true, false, {}, default_lib, root->file("runtime/cuda12")},
      {"default folder before an existing path", true, false, {{"LD_LIBRARY_PATH", "/opt/a:/opt/b"}},
       default_lib + ":/opt/a:/opt/b", root->file("runtime/cuda12")},
      {"already in the middle", true, false, {{"LD_LIBRARY_PATH", "/opt/a:" + default_lib + ":/opt/b"}},
       default_lib + ":/opt/a:/opt/b", root->file("runtime/cuda12")},
      {"the same path spelled with a doubled slash", true, false,
       {{"LD_LIBRARY_PATH", "/opt/a:" + root->file("runtime//cuda12/lib")}}, default_lib + ":/opt/a",
       root->file("runtime/cuda12")},
      {"the setting", true, true, {{"ORVIX_GPU_RUNTIME", other}}, other + "/lib", other},
      {"a blank setting uses the default", true, false, {{"ORVIX_GPU_RUNTIME", "  "}}, default_lib,
       root->file("runtime/cuda12")},
      {"a setting without lib changes nothing", true, false,
       {{"ORVIX_GPU_RUNTIME", other}, {"LD_LIBRARY_PATH", "/opt/a"}}, "/opt/a", ""},
  };
  for (const auto& c : cases) {
    // The framework calls this once per test, not per case. Without this call the lib folder made
    // for "the setting" would still be there for "a setting without lib changes nothing".
    SetUp();
    if (c.default_runtime) fs::create_directories(default_lib);
    // The other folder exists in every case and only its lib is optional. The last case therefore
    // names a real folder without lib, and the default folder, though complete, is not used in its
    // place.
    fs::create_directories(other);
    if (c.other_runtime) fs::create_directories(other + "/lib");
    auto seen = run(c.env);
    // For "already in the middle", /opt/a:D:/opt/b becomes D:/opt/a:/opt/b, where D is the default
    // lib folder: the entry moves to the front and is not repeated.
    EXPECT_EQ(seen.ld_library_path, c.expected) << c.name;
    if (c.root_logged.empty()) {
      EXPECT_EQ(seen.log.find("bundled GPU runtime"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(seen.log.find("bundled GPU runtime root=" + c.root_logged), std::string::npos) << c.name << seen.log;
    }
  }
}

TEST_F(ShippedLayout, ASetFfmpegIsLeftAlone) {
  auto seen = run({{"ORVIX_FFMPEG", "/bin/false"}});
  EXPECT_EQ(seen.ld_library_path, std::nullopt);  // the shipped one did not run
}

TEST(GpuRuntimeFiles, LibraryPathJoin) {
  // In the third case the doubled slash in /r//lib counts as the same folder and is dropped, while
  // /r/lib/ with its trailing slash counts as different and stays. In the fourth, the colon in the
  // folder's name would split it into two entries, so there is no result.
  struct Case {
    const char* current;
    const char* lib;
    std::optional<std::string> joined;
  } cases[] = {
      {"", "/r/lib", "/r/lib"},
      {"/a", "/r/lib", "/r/lib:/a"},
      {"/r/lib:/a:/r/lib/:/r//lib", "/r/lib", "/r/lib:/a:/r/lib/"},
      {"/a:/b", "/r:x/lib", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_runtime::prepend_library_dir(c.current, c.lib), c.joined) << c.current;
}

TEST(GpuRuntimeFiles, OnnxRuntimeLibraryAndWhisperModelChoice) {
  testing::TempDir dir;
  for (auto name : {"libonnxruntime.1.19.2.dylib", "libonnxruntime.1.20.1.dylib", "libonnxruntime_providers_cuda.so",
                    "libonnxruntime.so.1.20.1", "libonnxruntime.so.1.19.2", "libonnxruntime_providers_shared.so"}) {
    testing::write_text(dir.file(name), "x");
  }
  // "libonnxruntime.so.*" sorts after "libonnxruntime.1.*"; providers libraries never count.
  EXPECT_EQ(gpu_runtime::list_dir_sorted(dir.path()), dir.file("libonnxruntime.so.1.20.1"));
  // With both .so files gone the choice falls to the two .dylib names, where 1.20.1 wins over
  // 1.19.2. The providers libraries are still in the folder and are still passed over.
  fs::remove(dir.file("libonnxruntime.so.1.20.1"));
  fs::remove(dir.file("libonnxruntime.so.1.19.2"));
  EXPECT_EQ(gpu_runtime::list_dir_sorted(dir.path()), dir.file("libonnxruntime.1.20.1.dylib"));

  std::vector<std::string> names{"ggml-base.bin", "ggml-large.bin", "ggml-small.bin", "ggml-base.en.bin",
                                 "ggml-tiny.bin"};
  // The small model moves to the front and the rest end up in name order, with ggml-base.bin ahead
  // of ggml-base.en.bin.
  gpu_runtime::sort_whisper_models(names);
  EXPECT_EQ(names, (std::vector<std::string>{"ggml-small.bin", "ggml-base.bin", "ggml-base.en.bin", "ggml-large.bin",
                                             "ggml-tiny.bin"}));

  testing::TempDir models;
  for (auto name : {"ggml-base.bin", "ggml-large.bin", "ggml-small.bin"}) testing::write_text(models.file(name), "x");
  EXPECT_EQ(model_runtime::find_ggml_bin(models.path()), models.file("ggml-small.bin"));
  // Removing the preferred model shows the next choice, base before large.
  fs::remove(models.file("ggml-small.bin"));
  EXPECT_EQ(model_runtime::find_ggml_bin(models.path()), models.file("ggml-base.bin"));
}

}  // namespace gpu_runtime_test
}  // namespace orvix
