// The GPU self test against stand-in CUDA llama-server scripts and the real
// CPU build of llama-server: what passes, which line a failure reports, the
// time limit, and that nothing the child started is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config.hpp"
#include "gpu_probe.hpp"
#include "support.hpp"

namespace orvix {
namespace gpu_self_test_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Status = gpu_probe::SelfTestState::Status;

// Shortens the self test's time limit for one scope. The destructor clears it even when an ASSERT
// leaves the test early, so later tests get the normal limit back. Copying is deleted because a
// copy's destructor would clear the limit while the first guard still stands.
struct LimitGuard {
  explicit LimitGuard(std::chrono::milliseconds limit) { gpu_probe::set_self_test_limit_for_tests(limit); }
  ~LimitGuard() { gpu_probe::set_self_test_limit_for_tests(std::nullopt); }
  LimitGuard(const LimitGuard&) = delete;
  LimitGuard& operator=(const LimitGuard&) = delete;
};

TEST(GpuSelfTest, OutputDecidesTheOutcome) {
  // 11 characters plus 400 make 411, well past the cut at 300.
  const std::string long_line = "cuda error " + std::string(400, 'x');
  // The exit code does not decide a pass: the second case exits with 3 and passes, because CUDA0
  // was printed, even without a line end. In the UTF-8 case the byte \377 can't occur in valid
  // text, so the CUDA0 before it does not count either.
  struct Case {
    const char* name;
    std::string body;
    Status status;
    std::string detail;
  } cases[] = {
      {"the first CUDA device on standard output", "echo 'Available devices:'\necho '  CUDA0: Fake GPU (8192 MiB)'",
       Status::passed, ""},
      {"the first CUDA device on standard error", "echo 'ggml_cuda_init: found 1 CUDA devices' >&2\n"
                                                  "printf 'dev CUDA0' >&2\nexit 3",
       Status::passed, ""},
      {"a CUDA failure line wins over an earlier error line",
       "echo 'load error: something else'\necho '  ggml_cuda_init: failed to initialize CUDA: insufficient driver  '",
       Status::failed, "ggml_cuda_init: failed to initialize CUDA: insufficient driver"},
      {"any letter case of cuda, the line as written", "echo 'backend Cuda FAILED to load' >&2\nexit 1",
       Status::failed, "backend Cuda FAILED to load"},
      {"a CUDA line without a failure word is not one", "echo 'using cuda'\necho 'Fatal ERROR: no backend'",
       Status::failed, "Fatal ERROR: no backend"},
      {"standard output comes before standard error", "echo 'error: second' >&2\necho 'error: first'",
       Status::failed, "error: first"},
      {"nothing printed, exit 1", "exit 1", Status::failed, "no CUDA device listed (exit 1)"},
      {"ended by a signal", "echo 'Available devices:'\nkill -9 $$", Status::failed, "no CUDA device listed (exit ?)"},
      {"a long line is cut to 300 characters", "echo '" + long_line + "'", Status::failed, long_line.substr(0, 300)},
      {"output that is not UTF-8 counts as empty", "printf 'CUDA0 \\377\\n'\nexit 2", Status::failed,
       "no CUDA device listed (exit 2)"},
      {"runs in its own folder with the setting overrides",
       "echo \"cuda error in $(pwd) with $ORVIX_SELF_TEST_PROBE\"", Status::failed, ""},
  };
  testing::TempDir data;
  // The override belongs to the whole process, so it is removed after the loop to keep it from
  // later tests.
  config::set_setting_override("ORVIX_SELF_TEST_PROBE", "override-seen");
  for (auto& c : cases) {
    auto exe = testing::write_cuda_llama_server(data.path(), c.body);
    // An empty detail on a failed case marks the one whose text depends on the script's folder,
    // known only once the script is written. This is why the loop takes its cases by non-const
    // reference.
    if (c.detail.empty() && c.status == Status::failed) {
      c.detail = "cuda error in " + fs::path(exe).parent_path().string() + " with override-seen";
    }
    auto outcome = gpu_probe::self_test(exe);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.detail;
    EXPECT_EQ(outcome.detail, c.detail) << c.name;
  }
  config::unset_setting_override("ORVIX_SELF_TEST_PROBE");
}

TEST(GpuSelfTest, ArgumentsAndDuration) {
  testing::TempDir data;
  // The script exits with 9 unless its single argument is --list-devices. The read then fails only
  // at end of input, so CUDA0 appears only if standard input is empty.
  auto exe = testing::write_cuda_llama_server(
      data.path(), "[ \"$#\" = 1 ] && [ \"$1\" = --list-devices ] || exit 9\nread line || echo CUDA0");
  auto began = std::chrono::steady_clock::now();
  auto outcome = gpu_probe::self_test(exe);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(outcome.status, Status::passed) << outcome.detail;  // the only argument, and no input
  // The outer clock starts before the call and stops after it, so it bounds the reported time from
  // above.
  EXPECT_LE(outcome.ms, static_cast<std::uint64_t>(elapsed.count()));
  EXPECT_EQ(gpu_probe::self_test_json(outcome), nlohmann::json({{"status", "passed"}, {"ms", outcome.ms}}));
}

TEST(GpuSelfTest, StartFailures) {
  testing::TempDir data;
  auto exe = testing::write_cuda_llama_server(data.path(), "echo CUDA0");
  // Without an execute bit the file exists but can't be started, which gives a different system
  // error from the missing path below.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string path;
    std::string detail;
  } cases[] = {
      {exe, "start failed: Permission denied"},
      {data.file("nowhere/llama-server"), "start failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto outcome = gpu_probe::self_test(c.path);
    EXPECT_EQ(outcome.status, Status::failed) << c.path;
    EXPECT_EQ(outcome.detail, c.detail) << c.path;
  }
}

TEST(GpuSelfTest, ChildThatNeverAnswersIsKilledWithWhatItStarted) {
  // Replaces the normal limit so that the test need not wait it out.
  LimitGuard limit(300ms);
  testing::TempDir data;
  // A helper of its own keeps both pipes open; the whole group must go.
  auto exe = testing::write_cuda_llama_server(data.path(), "sleep 600 &\necho $! > helper.pid\necho CUDA0\nwait");
  auto outcome = gpu_probe::self_test(exe);
  // CUDA0 was printed straight away, yet the outcome is a failure: the script is still in its wait
  // when the limit passes.
  EXPECT_EQ(outcome.status, Status::failed);
  EXPECT_EQ(outcome.detail, "no answer within 45 s");  // the real limit, whatever the test's
  // The script writes helper.pid to its working directory, which is the executable's own folder.
  auto helper = std::stoi(testing::read_text((fs::path(exe).parent_path() / "helper.pid").string()));
  EXPECT_TRUE(testing::process_ends(helper, 30s)) << helper;
}

TEST(GpuSelfTest, HelperLeftBehindByAFinishedChildIsKilled) {
  testing::TempDir data;
  auto exe = testing::write_cuda_llama_server(data.path(), "sleep 600 &\necho $! > helper.pid\necho CUDA0");
  auto outcome = gpu_probe::self_test(exe);
  // The script ends at once, but its sleep has inherited the output pipes. The test still passes,
  // so the sleep's 600 seconds are not waited for.
  EXPECT_EQ(outcome.status, Status::passed) << outcome.detail;
  auto helper = std::stoi(testing::read_text((fs::path(exe).parent_path() / "helper.pid").string()));
  // The helper would sleep for 600 seconds by itself, so ending within 30 means that it was
  // killed.
  EXPECT_TRUE(testing::process_ends(helper, 30s)) << helper;
}

TEST(GpuSelfTest, RealCpuBuildListsNoCudaDevice) {
  std::string real = testing::runtime_path("llama-server");
  testing::TempDir data;
  // The empty script only puts a file in the expected place; the real binary then overwrites it.
  auto exe = testing::write_cuda_llama_server(data.path(), "");
  fs::copy_file(real, exe, fs::copy_options::overwrite_existing);
  auto outcome = gpu_probe::self_test(exe);
  EXPECT_EQ(outcome.status, Status::failed);
  // A clean exit is not enough to pass: without a CUDA device in the list the result is a failure,
  // even with exit code 0.
  EXPECT_EQ(outcome.detail, "no CUDA device listed (exit 0)");
}

}  // namespace gpu_self_test_test
}  // namespace orvix
