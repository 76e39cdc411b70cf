// The language-model files on disk (model choice, projector, vision), the
// context size, and the command-line route through a stand-in that echoes its arguments and the real tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"

namespace orvix {
namespace llama_files_test {

namespace fs = std::filesystem;
namespace ls = providers::llama_server;
using testing::TempDir;
using testing::write_text;

// Missing parent directories are created here, so a test can name a nested path straight away. The
// content is plain filler, which means the lookups under test can turn on a file's name and size
// but not on what is in it.
void write_size(const std::string& path, std::size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  write_text(path, std::string(bytes, 'g'));
}

// Unlike write_size, this does not create the parent directory, so the caller has to do that
// first. The mode 0755 lets the file be run as a program.
void write_script(const std::string& path, const std::string& text) {
  write_text(path, text);
  ::chmod(path.c_str(), 0755);
}

class LlamaFiles : public ::testing::Test {
 protected:
  // Each test starts from the standard tier with none of these names overridden. Expected values
  // such as the 8192 context size depend on that, so a new setting that affects model choice or
  // the command line belongs in this list.
  void SetUp() override {
    config::reset_for_tests();
    config::set_setting_override("ORVIX_TIER", "standard");
    for (auto name : {"ORVIX_GGUF_MODEL", "ORVIX_LLAMA_SERVER_BIN", "ORVIX_LLAMA_BIN", "ORVIX_LLAMA_CTX",
                      "ORVIX_LLAMA_FULL", "ORVIX_LLAMA_EXTRA_ARGS", "ORVIX_LLAMA_GPU"})
      config::unset_setting_override(name);
  }
  void TearDown() override { config::reset_for_tests(); }
  TempDir dir;
  std::string models() const { return dir.file("models/llm"); }
};

// Each case fills a folder of its own and names the file that should win, or nullopt when nothing
// in the folder qualifies.
TEST_F(LlamaFiles, ModelChoiceByTierCompletenessAndName) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files;
    std::string tier;
    std::optional<std::string> chosen;
  };
  // With both 2b files present, the tier decides: q4_k_m for standard, q8_0 for pro. A file must
  // be larger than 1024 bytes, so the 1024-byte 2b file loses to the 4b file of 1025. An .aria2
  // file beside a model rules that model out whatever its size. Among unknown names the last in
  // sort order wins, but zz-mmproj.gguf is passed over as a projector, which leaves b-model.gguf.
  const std::vector<Case> cases = {
      {"both 2b files, standard", {{"qwen3.5-2b-q4_k_m.gguf", 2048}, {"qwen3.5-2b-q8_0.gguf", 2048}}, "standard",
       "qwen3.5-2b-q4_k_m.gguf"},
      {"both 2b files, pro", {{"qwen3.5-2b-q4_k_m.gguf", 2048}, {"qwen3.5-2b-q8_0.gguf", 2048}}, "pro",
       "qwen3.5-2b-q8_0.gguf"},
      {"1024 bytes is not complete", {{"qwen3.5-2b-q4_k_m.gguf", 1024}, {"qwen3.5-4b-q4_k_m.gguf", 1025}}, "standard",
       "qwen3.5-4b-q4_k_m.gguf"},
      {"download marker", {{"qwen3.5-2b-q4_k_m.gguf", 2048}, {"qwen3.5-2b-q4_k_m.gguf.aria2", 10}, {"other.gguf", 2048}},
       "standard", "other.gguf"},
      {"other names: last sorted", {{"a-model.gguf", 2048}, {"b-model.gguf", 2048}, {"zz-mmproj.gguf", 4096}},
       "standard", "b-model.gguf"},
      {"extension is case-sensitive", {{"model.GGUF", 2048}, {"small.gguf", 100}}, "standard", std::nullopt},
      {"nothing", {}, "standard", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the files of one case from being candidates in the next.
    TempDir folder;
    for (const auto& [name, size] : c.files) write_size(folder.file(name), size);
    config::set_setting_override("ORVIX_TIER", c.tier);
    auto chosen = ls::pick_llm_gguf(folder.path());
    if (c.chosen) {
      EXPECT_EQ(chosen, folder.file(*c.chosen));
    } else {
      EXPECT_EQ(chosen, std::nullopt);
    }
  }
}

TEST_F(LlamaFiles, ProjectorBesideTheModelAndVision) {
  write_size(models() + "/qwen3.5-4b-q4_k_m.gguf", 4096);
  // The projector is spelt with capitals and the model without, so the match on the shared
  // beginning has to ignore case. The second projector is a decoy that must not be taken.
  write_size(models() + "/Qwen3.5-4B-mmproj-f16.gguf", 4096);
  write_size(models() + "/other-mmproj.gguf", 4096);
  const auto model = ls::llm_gguf_path(dir.path());
  // This has to be an assertion that stops the test, because the optional is dereferenced below.
  ASSERT_EQ(model, models() + "/qwen3.5-4b-q4_k_m.gguf");
  EXPECT_EQ(ls::find_mmproj(*model), models() + "/Qwen3.5-4B-mmproj-f16.gguf");

  // Vision needs a llama-server too.
  testing::EnvGuard path("PATH", "/nonexistent");
  const std::string server = dir.file("bin/llama-server");
  write_size(server, 10);
  // The file already exists under bin, yet it is not found until the setting names it. With PATH
  // pointing nowhere, a llama-server installed on the machine cannot change the result.
  ASSERT_EQ(ls::find_llama_server(dir.path()), std::nullopt);
  EXPECT_FALSE(ls::vision_available(dir.path()));
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", server);
  EXPECT_EQ(ls::find_llama_server(dir.path()), server);
  EXPECT_TRUE(ls::vision_available(dir.path()));
  // Model, projector and server are all still in place, so the lite tier alone turns vision off.
  // ORVIX_LLAMA_FULL then turns it back on while the tier stays lite.
  config::set_setting_override("ORVIX_TIER", "lite");
  EXPECT_FALSE(ls::vision_available(dir.path()));
  config::set_setting_override("ORVIX_LLAMA_FULL", "1");
  EXPECT_TRUE(ls::vision_available(dir.path()));

  // A projector that does not begin with the stem is not the model's.
  fs::remove(models() + "/Qwen3.5-4B-mmproj-f16.gguf");
  // The decoy other-mmproj.gguf is still in the folder, so an empty result shows that there is no
  // fallback to an unrelated projector. Vision goes with it, although the server and the full
  // setting are unchanged.
  EXPECT_EQ(ls::find_mmproj(*model), std::nullopt);
  EXPECT_FALSE(ls::vision_available(dir.path()));
}

TEST_F(LlamaFiles, ConfiguredModelMustBeCompleteAndNoProjector) {
  write_size(models() + "/qwen3.5-2b-q4_k_m.gguf", 4096);
  const std::string own = dir.file("own/model.gguf");
  const std::string projector = dir.file("own/model-mmproj.gguf");
  write_size(own, 4096);
  write_size(projector, 4096);
  config::set_setting_override("ORVIX_GGUF_MODEL", own);
  EXPECT_EQ(ls::llm_gguf_path(dir.path()), own);
  // At 4096 bytes the projector passes the size rule, so it is refused for its name, and the
  // choice falls back to the models folder. A configured path that does not exist falls back in
  // the same way.
  config::set_setting_override("ORVIX_GGUF_MODEL", projector);
  EXPECT_EQ(ls::llm_gguf_path(dir.path()), models() + "/qwen3.5-2b-q4_k_m.gguf");
  config::set_setting_override("ORVIX_GGUF_MODEL", dir.file("missing.gguf"));
  EXPECT_EQ(ls::llm_gguf_path(dir.path()), models() + "/qwen3.5-2b-q4_k_m.gguf");
  // The status row takes the configured path as it is.
  auto row = llm_gguf::resolve_gguf(dir.path());
  // The two lookups differ for the same setting: llm_gguf_path falls back to the 2b file, while
  // resolve_gguf reports the configured path as missing even though that model is on disk.
  EXPECT_EQ(row.status, providers::module_status::ModuleState::missing);
  EXPECT_EQ(row.detail, "gguf path missing: " + dir.file("missing.gguf"));
}

TEST_F(LlamaFiles, ContextSize) {
  // A leading plus is accepted, but a leading space is not trimmed, so " 512" gives the default.
  // So do an empty value, a word, and a number too large for 64 bits.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 8192}, {"16384", 16384}, {"+4096", 4096}, {"", 8192}, {"big", 8192}, {" 512", 8192},
      {"99999999999999999999999", 8192}};
  for (const auto& [value, size] : cases) {
    if (value) {
      config::set_setting_override("ORVIX_LLAMA_CTX", *value);
    } else {
      config::unset_setting_override("ORVIX_LLAMA_CTX");
    }
    EXPECT_EQ(ls::ctx_size(), size) << value.value_or("(unset)");
  }
  // The oversized number of the last case is still set, so 4096 is what the lite tier falls back
  // to when the value cannot be used.
  config::set_setting_override("ORVIX_TIER", "lite");
  EXPECT_EQ(ls::ctx_size(), 4096u);
}

// A llama tool that prints each argument on its own line, or fails as its
// mode setting says.
constexpr const char* kEchoCli = R"(#!/bin/sh
case "$FAKE_CLI_MODE" in
  exit3) echo "  model load failed  " >&2; exit 3 ;;
  blank) printf '\n   \n\n'; exit 0 ;;
  signal) kill -9 $$ ;;
esac
for a in "$@"; do printf '%s\n' "$a"; done
)";

TEST_F(LlamaFiles, CommandLineRouteThroughAStandIn) {
  const std::string tool = dir.file("bin/llama-cli");
  // write_script needs this directory to exist.
  fs::create_directories(dir.file("bin"));
  write_script(tool, kEchoCli);
  const std::string model = models() + "/qwen3.5-2b-q4_k_m.gguf";
  write_size(model, 4096);
  config::set_setting_override("ORVIX_LLAMA_BIN", tool);
  auto row = llm_gguf::resolve_gguf(dir.path());
  // The same row is handed to run_llama_cli below, which refuses one that is not ready, so the
  // test stops here if it is not.
  ASSERT_EQ(row.status, providers::module_status::ModuleState::ready);
  EXPECT_EQ(row.detail, "llama-cli inference: " + tool + " + " + model);
  EXPECT_TRUE(llm_gguf::cli_llm_available(dir.path()));

  struct Case {
    std::uint32_t limit;
    std::string n;
  };
  // The limit is held between 16 and 2048 before it becomes the -n argument: 4 is raised to 16,
  // 500 passes unchanged and 10000 is cut to 2048.
  for (const auto& c : std::vector<Case>{{4, "16"}, {16, "16"}, {500, "500"}, {10000, "2048"}}) {
    auto reply = llm_gguf::run_llama_cli(row, "Say hi", c.limit);
    // The tool prints one argument per line, so the reply shows the exact order, and "Say hi" on
    // one line shows that the prompt travels as a single argument. The final newline is trimmed
    // from the reply.
    EXPECT_EQ(reply, "-m\n" + model + "\n-p\nSay hi\n-n\n" + c.n + "\n--no-display-prompt") << c.limit;
  }
  // Runs of spaces and tabs separate the extra arguments and yield no empty ones, so this becomes
  // four arguments, placed after the built-in ones.
  config::set_setting_override("ORVIX_LLAMA_EXTRA_ARGS", "  --temp 0\t-s  7 ");
  EXPECT_TRUE(llm_gguf::run_llama_cli(row, "p", 20).ends_with("--no-display-prompt\n--temp\n0\n-s\n7"));
  config::unset_setting_override("ORVIX_LLAMA_EXTRA_ARGS");

  // Error output is trimmed before it joins the message. Blank output counts as a failure even
  // with exit code 0. A killed process has no exit code, hence None, and wrote nothing to follow
  // the colon.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"exit3", "llama exited Some(3): model load failed"},
      {"blank", "llama returned empty output"},
      {"signal", "llama exited None: "},
  };
  for (const auto& [mode, message] : failures) {
    // The script reads this name from its environment, so the case relies on the override reaching
    // the child process.
    config::set_setting_override("FAKE_CLI_MODE", mode);
    try {
      llm_gguf::run_llama_cli(row, "p", 20);
      ADD_FAILURE() << mode << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  config::unset_setting_override("FAKE_CLI_MODE");

  // A row that is not ready, or a tool that is gone.
  auto missing = llm_gguf::gguf_path_status(dir.file("nope.gguf"));
  // ORVIX_LLAMA_BIN still names the working script, so the refusal comes from the row, whose
  // detail is repeated after the prefix.
  try {
    llm_gguf::run_llama_cli(missing, "p", 20);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "gguf not ready: gguf path missing: " + dir.file("nope.gguf"));
  }
  config::set_setting_override("ORVIX_LLAMA_BIN", dir.file("gone"));
  EXPECT_FALSE(llm_gguf::cli_llm_available(dir.path()));
  // The model is still on disk and the tool is not, so the state is demo rather than missing, and
  // the detail names the setting to correct.
  auto blocked = llm_gguf::resolve_gguf(dir.path());
  EXPECT_EQ(blocked.status, providers::module_status::ModuleState::demo);
  EXPECT_EQ(blocked.detail, "GGUF on disk; inference blocked: ORVIX_LLAMA_BIN not found: " + dir.file("gone"));
}

TEST_F(LlamaFiles, CommandLineRouteWithTheRealTool) {
  std::string tool, model;
  try {
    tool = testing::runtime_path("llama-cli");
    model = testing::runtime_path("tiny-gguf");
  } catch (const std::exception& e) {
    // The skip also returns from the test, so nothing below runs without both the tool and the
    // model.
    GTEST_SKIP() << e.what();
  }
  config::set_setting_override("ORVIX_LLAMA_BIN", tool);
  config::set_setting_override("ORVIX_GGUF_MODEL", model);
  // Temperature 0 and a fixed seed keep the output of the real tool repeatable.
  config::set_setting_override("ORVIX_LLAMA_EXTRA_ARGS", "--temp 0 -s 1");
  auto row = llm_gguf::resolve_gguf(dir.path());
  ASSERT_EQ(row.status, providers::module_status::ModuleState::ready) << row.detail;
  auto reply = llm_gguf::run_llama_cli(row, "Hello", 4);
  // The words depend on the model, so the test asks just for some text. The limit of 4 passed
  // above reaches the tool as 16.
  EXPECT_FALSE(reply.empty());
}

}  // namespace llama_files_test
}  // namespace orvix
