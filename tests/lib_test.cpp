// Process preparation: legacy environment names and the data directory rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config.hpp"
#include "env_paths.hpp"
#include "lib.hpp"
#include "support.hpp"

namespace orvix {
namespace lib_test {

using testing::EnvGuard;
using testing::TempDir;

// Checks how the process settles its environment and data directory before work starts. Legacy
// variables fill in only for missing current ones, and a legacy folder is used only while the
// current one does not exist. An explicit ORVIX_DATA_DIR is taken as given, and without a home the
// working directory serves. The guards and temporary folders keep each case apart from the real
// environment.
TEST(LegacyEnv, CopiesOnlyWhereTheNewNameIsMissing) {
  EnvGuard legacy("TESMAR_TIER", "pro");
  EnvGuard current("ORVIX_TIER", std::nullopt);
  EnvGuard legacy_kept("TESMAR_PYTHON", "/legacy/python");
  EnvGuard current_kept("ORVIX_PYTHON", "/current/python");
  lib::copy_legacy_env();
  EXPECT_STREQ(std::getenv("ORVIX_TIER"), "pro");
  EXPECT_STREQ(std::getenv("ORVIX_PYTHON"), "/current/python");
  EXPECT_STREQ(std::getenv("TESMAR_TIER"), "pro");

  // The copied name reaches a child through the ordinary runner.
  auto out = process::run(config::command_with_settings("/usr/bin/env"));
  EXPECT_NE(out.out.find("\nORVIX_TIER=pro\n"), std::string::npos);
}

TEST(DataDir, LegacyFolderOnlyWhenCurrentIsAbsent) {
  TempDir home;
  EXPECT_EQ(lib::data_dir_under(home.path()), home.file(".orvix"));
  ::mkdir(home.file(".tesmar-rebuild").c_str(), 0700);
  EXPECT_EQ(lib::data_dir_under(home.path()), home.file(".tesmar-rebuild"));
  ::mkdir(home.file(".orvix").c_str(), 0700);
  // With both folders present the current one wins, so the answer changes as soon as .orvix
  // appears.
  EXPECT_EQ(lib::data_dir_under(home.path()), home.file(".orvix"));

  TempDir other;
  // A plain file under the legacy name does not count as a legacy folder.
  testing::write_text(other.file(".tesmar-rebuild"), "a file, not a folder");
  EXPECT_EQ(lib::data_dir_under(other.path()), other.file(".orvix"));
}

TEST(DataDir, ConfiguredFolderIsCreatedAsGiven) {
  TempDir root;
  std::string wanted = root.file("a/b/c");
  EnvGuard guard("ORVIX_DATA_DIR", wanted);
  EXPECT_EQ(lib::choose_data_dir(), wanted);
  EXPECT_TRUE(env_paths::is_directory(wanted));
}

TEST(DataDir, HomeFallsBackToWorkingDirectory) {
  EnvGuard data("ORVIX_DATA_DIR", std::nullopt);
  EnvGuard home("HOME", std::nullopt);
  EnvGuard profile("USERPROFILE", std::nullopt);
  TempDir cwd;
  auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back at the end, before the
  // temporary folder goes out of scope.
  std::filesystem::current_path(cwd.path());
  EXPECT_EQ(lib::choose_data_dir(), "./.orvix");
  EXPECT_TRUE(env_paths::is_directory(cwd.file(".orvix")));
  std::filesystem::current_path(old);
}

}  // namespace lib_test
}  // namespace orvix
