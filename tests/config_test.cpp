// The settings override map and config.toml.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config.hpp"
#include "error.hpp"
#include "support.hpp"

namespace orvix {
namespace {

using testing::EnvGuard;
using testing::TempDir;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { config::reset_for_tests(); }
  void TearDown() override { config::reset_for_tests(); }
};

std::string child_env() { return process::run(config::command_with_settings("/usr/bin/env")).out; }

TEST_F(Settings, MapComesBeforeTheEnvironment) {
  EnvGuard tier("ORVIX_TIER", "pro");
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), "pro");
  config::set_setting_override("ORVIX_TIER", "lite");
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), "lite");
  EXPECT_NE(child_env().find("\nORVIX_TIER=lite\n"), std::string::npos);
  config::unset_setting_override("ORVIX_TIER");
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), std::nullopt);
  EXPECT_EQ(config::get_setting_override("ORVIX_TIER").kind, config::Override::Kind::unset);
  EXPECT_EQ(child_env().find("ORVIX_TIER="), std::string::npos);
}

TEST_F(Settings, FileAppliesOnlyWhereTheEnvironmentLacksTheName) {
  TempDir dir;
  testing::write_text(dir.file("config.toml"),
                      "[settings]\nORVIX_WORKERS = 3\nORVIX_POWER_SAVE = true\nORVIX_TIER = \"pro\"\n"
                      "[watch]\nfolders = [\"/a\", 3, \"/b\"]\n");
  EnvGuard workers("ORVIX_WORKERS", std::nullopt);
  EnvGuard tier("ORVIX_TIER", "standard");
  EnvGuard power("ORVIX_POWER_SAVE", std::nullopt);
  auto loaded = config::load_settings_file(dir.path());
  EXPECT_EQ(loaded.applied, (std::vector<std::string>{"ORVIX_POWER_SAVE", "ORVIX_WORKERS"}));
  EXPECT_EQ(loaded.watch_folders, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(config::setting_or_env("ORVIX_WORKERS"), "3");
  EXPECT_EQ(config::setting_or_env("ORVIX_POWER_SAVE"), "true");
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), "standard");
}

TEST_F(Settings, SettingsThatAreNotATableApplyNothingAndAreNeverOverwritten) {
  TempDir dir;
  const std::string original = "settings = \"oops\"\n[watch]\nfolders = [\"/w\"]\n";
  testing::write_text(dir.file("config.toml"), original);
  auto loaded = config::load_settings_file(dir.path());
  EXPECT_TRUE(loaded.applied.empty());
  EXPECT_EQ(loaded.watch_folders, std::vector<std::string>{"/w"});

  testing::CaptureStderr captured;
  config::save_setting("ORVIX_TIER", "pro");
  EXPECT_NE(captured.text().find("config.toml: could not save ORVIX_TIER: [settings] is not a table"),
            std::string::npos);
  EXPECT_EQ(testing::read_text(dir.file("config.toml")), original);
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), "pro");
}

TEST_F(Settings, SavingWritesOnlyChangedValues) {
  TempDir dir;
  testing::write_text(dir.file("config.toml"), "[settings]\nORVIX_WORKERS = 3\n[other]\nkeep = 1\n");
  config::load_settings_file(dir.path());
  struct stat before{};
  ::stat(dir.file("config.toml").c_str(), &before);
  auto text_before = testing::read_text(dir.file("config.toml"));
  config::save_setting("ORVIX_WORKERS", "3");
  EXPECT_EQ(testing::read_text(dir.file("config.toml")), text_before);
  struct stat after{};
  ::stat(dir.file("config.toml").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  config::save_setting("ORVIX_WORKERS", "4");
  auto table = config::read_toml(dir.file("config.toml"));
  EXPECT_EQ(table["settings"]["ORVIX_WORKERS"].value<std::string>(), "4");
  EXPECT_EQ(table["other"]["keep"].value<int64_t>(), 1);
  EXPECT_FALSE(testing::read_text(dir.file("config.toml.tmp")).size());
}

TEST_F(Settings, SavingCreatesAMissingFileInServerModeOnly) {
  TempDir dir;
  config::save_setting("ORVIX_TIER", "pro");  // stdio mode: no file path yet
  EXPECT_FALSE(std::ifstream(dir.file("config.toml")).good());
  config::load_settings_file(dir.path());
  config::save_setting("ORVIX_TIER", "pro");
  auto table = config::read_toml(dir.file("config.toml"));
  EXPECT_EQ(table["settings"]["ORVIX_TIER"].value<std::string>(), "pro");
}

TEST_F(Settings, SyntaxErrorNamesThePath) {
  TempDir dir;
  const std::string broken = "[settings\nx = 1\n";
  testing::write_text(dir.file("config.toml"), broken);
  try {
    config::load_settings_file(dir.path());
    FAIL() << "expected a parse error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(dir.file("config.toml") + ": ", 0), 0u) << e.what();
  }
  testing::CaptureStderr captured;
  config::save_setting("ORVIX_TIER", "pro");
  EXPECT_NE(captured.text().find("could not save ORVIX_TIER: " + dir.file("config.toml") + ": "), std::string::npos);
  EXPECT_EQ(testing::read_text(dir.file("config.toml")), broken);
}

TEST_F(Settings, MissingFileIsAnEmptyTable) {
  TempDir dir;
  EXPECT_TRUE(config::read_toml(dir.file("nope.toml")).empty());
  EXPECT_THROW(config::read_toml(dir.path()), Error);  // a folder is a read error
}

}  // namespace
}  // namespace orvix
