// GPU offload levels of the llama-server roles: the build test, the argument
// rule, the budget fit with its one-way moves, the step-down event and the
// role status rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"

namespace orvix {
namespace llama_offload_test {

namespace fs = std::filesystem;
namespace ls = providers::llama_server;
using nlohmann::json;
using testing::TempDir;

// Checks how much of a model each server role puts on the GPU, and what is reported about it,
// without starting a server. The fixture holds two folders with a placeholder executable, one of
// them beside a CUDA library, and the tests point the settings at either. A role starts at the
// full GPU level and can move down to a partial level or to the CPU; its level decides the
// arguments, the budget answer and the status row. Settings and levels belong to the whole
// process, so they are reset before and after each test.
class LlamaOffload : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_tests();
    ls::reset_offload_for_tests();
    // On the lite tier gpu_build answers false even beside a CUDA library, so the tier is fixed.
    config::set_setting_override("ORVIX_TIER", "standard");
    for (auto name : {"ORVIX_LLAMA_NGL", "ORVIX_VRAM_BUDGET_MB", "ORVIX_METAL", "ORVIX_LLAMA_FULL"})
      config::unset_setting_override(name);
    fs::create_directories(dir.file("gpu"));
    fs::create_directories(dir.file("cpu"));
    testing::write_text(dir.file("gpu/llama-server"), "#!/bin/sh\n");
    // An empty file is enough: the library is found by name and not loaded.
    testing::write_text(dir.file("gpu/libggml-cuda.so"), "");
    testing::write_text(dir.file("cpu/llama-server"), "#!/bin/sh\n");
    config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", gpu_exe());
  }
  void TearDown() override {
    ls::reset_offload_for_tests();
    config::reset_for_tests();
  }
  std::string gpu_exe() const { return dir.file("gpu/llama-server"); }
  std::string cpu_exe() const { return dir.file("cpu/llama-server"); }
  TempDir dir;
};

TEST_F(LlamaOffload, GpuBuildNeedsABackEndLibraryOnThisPlatform) {
  EXPECT_TRUE(ls::gpu_build(gpu_exe()));
  EXPECT_FALSE(ls::gpu_build(cpu_exe()));
  // No built-in Metal back end outside macOS, whatever the setting says.
  config::set_setting_override("ORVIX_METAL", "1");
  EXPECT_FALSE(ls::gpu_build(cpu_exe()));
  config::set_setting_override("ORVIX_METAL", "0");
  EXPECT_FALSE(ls::gpu_build(cpu_exe()));
  // Each library stands alone in a fresh folder, with no executable beside it: the file names in
  // the folder decide the answer.
  for (auto lib : {"libggml-vulkan.so", "ggml-vulkan.dll", "ggml-cuda.dll"}) {
    TempDir other;
    testing::write_text(other.file(lib), "");
    EXPECT_TRUE(ls::gpu_build(other.file("llama-server"))) << lib;
  }
  EXPECT_FALSE(ls::gpu_build("llama-server"));  // no folder
  config::set_setting_override("ORVIX_LLAMA_NGL", "20");
  EXPECT_FALSE(ls::gpu_build(gpu_exe()));
  config::unset_setting_override("ORVIX_LLAMA_NGL");
  config::set_setting_override("ORVIX_TIER", "lite");
  EXPECT_FALSE(ls::gpu_build(gpu_exe()));

  EXPECT_TRUE(ls::cuda_backend_present(gpu_exe()));
  EXPECT_FALSE(ls::cuda_backend_present(cpu_exe()));
  TempDir versioned;
  testing::write_text(versioned.file("libggml-cuda.so.0"), "");
  EXPECT_TRUE(ls::cuda_backend_present(versioned.file("llama-server")));
  EXPECT_FALSE(ls::gpu_build(versioned.file("llama-server")));  // not a back end the build loads by name
}

TEST_F(LlamaOffload, GpuArgumentsByLevelAndSetting) {
  EXPECT_EQ(ls::gpu_args("chat", true), (std::vector<std::string>{"-ngl", "99"}));
  EXPECT_EQ(ls::gpu_args("chat", false), (std::vector<std::string>{"-ngl", "0"}));
  // A partial level leaves the number of layers to the server's own fitting, and the change stays
  // with its role: rerank keeps 99.
  ls::set_role_offload("chat", ls::Offload::gpu_partial, "r");
  EXPECT_EQ(ls::gpu_args("chat", true), (std::vector<std::string>{"-fit", "on"}));
  EXPECT_EQ(ls::gpu_args("rerank", true), (std::vector<std::string>{"-ngl", "99"}));
  // At the CPU level the GPU flag passed in no longer counts, and the devices are switched off on
  // top of the zero layer count.
  ls::set_role_offload("chat", ls::Offload::cpu, "r2");
  EXPECT_EQ(ls::gpu_args("chat", true), (std::vector<std::string>{"-ngl", "0", "--device", "none"}));
  // A layer count from the settings wins over both the level and the flag: chat is at the CPU
  // level here, and embed is asked for without the GPU.
  config::set_setting_override("ORVIX_LLAMA_NGL", "20");
  EXPECT_EQ(ls::gpu_args("chat", true), (std::vector<std::string>{"-ngl", "20"}));
  EXPECT_EQ(ls::gpu_args("embed", false), (std::vector<std::string>{"-ngl", "20"}));
}

TEST_F(LlamaOffload, ExplicitLayerCount) {
  // So small a budget would refuse 999999 MB if it were consulted.
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "10");
  config::set_setting_override("ORVIX_LLAMA_NGL", "20");
  EXPECT_TRUE(ls::ngl_override(dir.path(), "chat"));
  EXPECT_TRUE(ls::choose_offload(dir.path(), "chat", 999999));  // no budget test
  // Zero is still an explicit choice, so it answers no without recording the role as moved down.
  config::set_setting_override("ORVIX_LLAMA_NGL", "0");
  EXPECT_FALSE(ls::ngl_override(dir.path(), "chat"));
  EXPECT_FALSE(ls::choose_offload(dir.path(), "chat", 999999));
  EXPECT_EQ(ls::role_offload_reason("chat"), std::nullopt);  // no row written
}

TEST_F(LlamaOffload, BudgetFitMovesTheRoleDownOnce) {
  struct Step {
    std::string name;
    std::optional<std::string> budget;
    std::string role;
    std::uint64_t need;
    bool gpu;
    ls::Offload level;
    std::optional<std::string> reason;
  };
  // The rows depend on their order, since a role's level outlives the row that set it. After chat
  // is refused 5000 MB against 4000, even 10 MB without a budget is answered no, and the first
  // reason stays. Rerank is a role of its own and still at the full level.
  const std::vector<Step> steps = {
      {"fits the budget", "4000", "chat", 3999, true, ls::Offload::gpu, std::nullopt},
      {"budget 0 means none", "0", "chat", 99999, true, ls::Offload::gpu, std::nullopt},
      {"over a set budget goes straight to cpu", "4000", "chat", 5000, false, ls::Offload::cpu,
       "needs about 5000 MB of GPU memory; budget is 4000 MB"},
      {"asking again changes nothing", "4000", "chat", 5000, false, ls::Offload::cpu,
       "needs about 5000 MB of GPU memory; budget is 4000 MB"},
      {"a cpu role never uses the GPU", std::nullopt, "chat", 10, false, ls::Offload::cpu,
       "needs about 5000 MB of GPU memory; budget is 4000 MB"},
      // Without a budget and without an NVIDIA answer (total 0) every need fits.
      {"no probe: fits", std::nullopt, "rerank", 99999, true, ls::Offload::gpu, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.budget) {
      config::set_setting_override("ORVIX_VRAM_BUDGET_MB", *s.budget);
    } else {
      config::unset_setting_override("ORVIX_VRAM_BUDGET_MB");
    }
    EXPECT_EQ(ls::choose_offload(dir.path(), s.role, s.need), s.gpu);
    EXPECT_EQ(ls::role_offload(s.role), s.level);
    EXPECT_EQ(ls::role_offload_reason(s.role), s.reason);
  }
  // A CPU-only build: never the GPU, and nothing written.
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", cpu_exe());
  // 5000 MB is far over this budget, so the missing reason shows that no budget move was made for
  // this build.
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "10");
  EXPECT_FALSE(ls::choose_offload(dir.path(), "embed", 5000));
  EXPECT_EQ(ls::role_offload_reason("embed"), std::nullopt);
}

TEST_F(LlamaOffload, StepDownPublishesAndStatusShowsIt) {
  testing::EventRecorder events("gpuFallback");
  // An event names the level moved to, not the one left.
  ls::step_down_offload("chat", ls::Offload::gpu, ls::Offload::gpu_partial, "first");
  ls::step_down_offload("chat", ls::Offload::gpu_partial, ls::Offload::cpu, "second");
  EXPECT_EQ(events.payloads(), (std::vector<json>{{{"offload", "gpu-partial"}, {"reason", "first"}, {"role", "chat"}},
                                                  {{"offload", "cpu"}, {"reason", "second"}, {"role", "chat"}}}));
  EXPECT_EQ(ls::gpu_args("chat", true), (std::vector<std::string>{"-ngl", "0", "--device", "none"}));

  // Embed then reads as CPU by choice: not degraded and without a reason, unlike chat, which was
  // moved down.
  ls::SMALL_EMBED_ON_CPU.store(true);
  const json expected = json::array(
      {{{"role", "chat"}, {"offload", "cpu"}, {"gpuBuild", true}, {"degraded", true}, {"reason", "second"}},
       {{"role", "embed"}, {"offload", "cpu"}, {"gpuBuild", true}, {"degraded", false}, {"reason", nullptr}},
       {{"role", "rerank"}, {"offload", "gpu"}, {"gpuBuild", true}, {"degraded", false}, {"reason", nullptr}}});
  EXPECT_EQ(ls::status_json(dir.path()), expected);

  // Without a GPU back end every role reads "cpu" and nothing is degraded.
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", cpu_exe());
  // Chat still holds its CPU level and reason from above, yet is not counted as degraded.
  for (const auto& row : ls::status_json(dir.path())) {
    EXPECT_EQ(row["offload"], "cpu");
    EXPECT_EQ(row["gpuBuild"], false);
    EXPECT_EQ(row["degraded"], false);
  }
  // No executable: no rows.
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", dir.file("none"));
  // The search path is emptied too, or an installed llama-server could still be found there.
  testing::EnvGuard path("PATH", "/nonexistent");
  config::set_setting_override("ORVIX_LLAMA_BIN", dir.file("none"));
  EXPECT_EQ(ls::status_json(dir.path()), json::array());
}

}  // namespace llama_offload_test
}  // namespace orvix
