// A `serve` start that fails after start-up work has started model servers:
// the engine, started from its own entry with an extension that starts the
// chat role, cannot bind its socket and ends with status 1, and by then the
// model server is stopped and its pid file gone.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "serve_engine.hpp"
#include "support.hpp"
#include "util.hpp"

namespace serve_failure_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

std::string role_engine_bin() {
  return std::filesystem::path(engine_bin()).parent_path().string() + "/test-engines/orvix-role-engine";
}

TEST(ServeFailure, AStartFailingAfterAModelServerStartedLeavesNoChild) {
  TempDir dir;
  const std::string stand_in = dir.file("llama-server");
  std::filesystem::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", stand_in);
  ::chmod(stand_in.c_str(), 0755);
  write_text(dir.file("script.json"), "{}");
  write_text(dir.file("model.gguf"), std::string(4096, 'g'));
  // A folder holding a file where the socket goes: the bind fails after boot.
  const std::string data_dir = dir.file("data");
  std::filesystem::create_directories(data_dir + "/engine.sock");
  write_text(data_dir + "/engine.sock/keep", "");

  ServeProcess engine(data_dir, {"--idle-exit", "0"},
                     {{"ORVIX_LLAMA_SERVER_BIN", stand_in},
                      {"FAKE_LLAMA_SCRIPT", dir.file("script.json")},
                      {"ROLE_ENGINE_MODEL", dir.file("model.gguf")}},
                     role_engine_bin());
  EXPECT_FALSE(engine.ready());
  ASSERT_EQ(engine.wait_exit(60s), 1) << engine.stderr_text();
  EXPECT_NE(engine.stderr_text().find("bind " + data_dir + "/engine.sock"), std::string::npos) << engine.stderr_text();

  auto pid_text = util::read_file(data_dir + "/started-role.pid");
  ASSERT_TRUE(pid_text) << "the extension did not start the chat role: " << engine.stderr_text();
  pid_t child = static_cast<pid_t>(std::stol(*pid_text));
  // Gone when the engine has ended, not only once its watchdog notices.
  EXPECT_TRUE(process_ends(child, 0ms)) << "model server " << child << " outlived the engine";
  EXPECT_FALSE(std::filesystem::exists(data_dir + "/llama-server.chat.pid"));
  EXPECT_FALSE(std::filesystem::exists(data_dir + "/engine.json"));
}

}  // namespace serve_failure_test
