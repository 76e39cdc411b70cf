// The settings override map and config.toml.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "support.hpp"

namespace orvix {
namespace config_test {

using testing::EnvGuard;
using testing::TempDir;

// The config functions take no handle, so overrides and the remembered file path are shared by the
// whole process. Resetting on both sides keeps a test from seeing what an earlier one left and
// from leaving anything behind.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { config::reset_for_tests(); }
  void TearDown() override { config::reset_for_tests(); }
};

// Lets env print the environment that a child started with the current settings receives. This
// shows the override map from the child's side, where setting_or_env() cannot look.
std::string child_env() { return process::run(config::command_with_settings("/usr/bin/env")).out; }

TEST_F(Settings, MapComesBeforeTheEnvironment) {
  EnvGuard tier("ORVIX_TIER", "pro");
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), "pro");
  config::set_setting_override("ORVIX_TIER", "lite");
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), "lite");
  // The newlines on both sides tie the match to a whole line, so a longer name that ends in
  // ORVIX_TIER or a longer value does not count.
  EXPECT_NE(child_env().find("\nORVIX_TIER=lite\n"), std::string::npos);
  // Unsetting is a state of its own and not the removal of the override: the environment still
  // says "pro", yet the lookup gives nothing and the child does not receive the name.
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
  // nullopt takes the name out of the environment for the test, so a value set on the machine
  // cannot win over the file.
  EnvGuard workers("ORVIX_WORKERS", std::nullopt);
  EnvGuard tier("ORVIX_TIER", "standard");
  EnvGuard power("ORVIX_POWER_SAVE", std::nullopt);
  auto loaded = config::load_settings_file(dir.path());
  // The names come in alphabetical order, not in file order: the file has ORVIX_WORKERS first.
  // ORVIX_TIER is absent because the environment already has it.
  EXPECT_EQ(loaded.applied, (std::vector<std::string>{"ORVIX_POWER_SAVE", "ORVIX_WORKERS"}));
  // The 3 between the two paths is skipped, and the folders around it still count.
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
  // A [settings] entry of the wrong type does not stop the rest of the file from being read.
  EXPECT_EQ(loaded.watch_folders, std::vector<std::string>{"/w"});

  testing::CaptureStderr captured;
  // Saving does not throw when the file cannot take the value. It reports on stderr, leaves the
  // file alone and still applies the setting to the running process, as the last expectation
  // shows.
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
  // Equal text alone would not reveal a rewrite with the same bytes, so the modification time is
  // compared too.
  struct stat before{};
  ::stat(dir.file("config.toml").c_str(), &before);
  auto text_before = testing::read_text(dir.file("config.toml"));
  // The file holds the integer 3 and the caller passes the text "3". They count as equal, so the
  // integer is not turned into a string.
  config::save_setting("ORVIX_WORKERS", "3");
  EXPECT_EQ(testing::read_text(dir.file("config.toml")), text_before);
  struct stat after{};
  ::stat(dir.file("config.toml").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  config::save_setting("ORVIX_WORKERS", "4");
  auto table = config::read_toml(dir.file("config.toml"));
  // value<std::string>() gives nothing for an integer node, so this also shows that the changed
  // value is stored as a TOML string.
  EXPECT_EQ(table["settings"]["ORVIX_WORKERS"].value<std::string>(), "4");
  EXPECT_EQ(table["other"]["keep"].value<int64_t>(), 1);
  // The temporary name must not be left with content after a save. A missing file reads as empty.
  EXPECT_FALSE(testing::read_text(dir.file("config.toml.tmp")).size());
}

TEST_F(Settings, SavingCreatesAMissingFileInServerModeOnly) {
  TempDir dir;
  config::save_setting("ORVIX_TIER", "pro");  // stdio mode: no file path yet
  EXPECT_FALSE(std::ifstream(dir.file("config.toml")).good());
  // Loading from a folder without config.toml succeeds and still fixes the path for later saves.
  config::load_settings_file(dir.path());
  // The value already equals the override set above, yet it has to be written: what decides is the
  // content of the file, not the map.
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
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the path.
    EXPECT_EQ(std::string(e.what()).rfind(dir.file("config.toml") + ": ", 0), 0u) << e.what();
  }
  testing::CaptureStderr captured;
  // The failed load has still fixed the path. Saving reads the file again, meets the same syntax
  // error and must leave the user's text as it is.
  config::save_setting("ORVIX_TIER", "pro");
  EXPECT_NE(captured.text().find("could not save ORVIX_TIER: " + dir.file("config.toml") + ": "), std::string::npos);
  EXPECT_EQ(testing::read_text(dir.file("config.toml")), broken);
}

TEST_F(Settings, ControlCharactersOtherThanTabCrAndLfAreRefusedBeforeParsing) {
  struct Case {
    std::string text;
    std::string problem;  // empty: the text loads
  };
  // The explicit lengths matter for the text with a zero byte, where the plain constructor would
  // stop: 11 bytes for "[settings]" and its newline plus 10 for the second line give 21. The other
  // texts show that blank lines count towards the line number and that comments and literal
  // strings are searched too.
  const std::vector<Case> cases = {
      {std::string("[\x14se ", 5), "line 1 holds the control character U+0014"},
      {std::string("[settings]\nA = \"x\0y\"\n", 21), "line 2 holds the control character U+0000"},
      {"[settings]\n\n# note \x7f\nA = 1\n", "line 3 holds the control character U+007F"},
      {"[settings]\nA = 'a\x1b[0m'\n", "line 2 holds the control character U+001B"},
      {"[settings]\r\nORVIX_WORKERS\t= 2 # tab\there\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // SetUp runs once per test and not once per case, so the state has to be cleared here.
    config::reset_for_tests();
    TempDir dir;
    testing::write_text(dir.file("config.toml"), c.text);
    EnvGuard workers("ORVIX_WORKERS", std::nullopt);
    if (c.problem.empty()) {
      EXPECT_EQ(config::load_settings_file(dir.path()).applied, std::vector<std::string>{"ORVIX_WORKERS"});
      continue;
    }
    try {
      config::load_settings_file(dir.path());
      // ADD_FAILURE does not leave the test as FAIL would, so the remaining cases still run.
      ADD_FAILURE() << "expected the text to be refused";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(dir.file("config.toml") + ": " + c.problem, 0), 0u) << e.what();
    }
  }
}

TEST_F(Settings, EveryValueBecomesTheTomlTextThatReadsBack) {
  struct Case {
    std::string toml;
    std::string text;
  };
  // A string at the top level gives its bare content, while strings inside arrays keep their
  // quotes and escapes. Other values are brought to one form: +nan becomes nan, 1e300 becomes
  // 1e+300 and 'c\d' becomes "c\\d".
  const std::vector<Case> cases = {
      {"inf", "inf"},
      {"-inf", "-inf"},
      {"nan", "nan"},
      {"[inf, -inf, +nan, 1e-300, -9223372036854775808]", "[ inf, -inf, nan, 1e-300, -9223372036854775808 ]"},
      {"3.0", "3.0"},
      {"0.5", "0.5"},
      {"1e300", "1e+300"},
      {"-17", "-17"},
      {"true", "true"},
      {"\"plain \\\"text\\\"\"", "plain \"text\""},
      {"[\"a\\\"b\", 'c\\d', \"\\u0001\"]", "[ \"a\\\"b\", \"c\\\\d\", \"\\u0001\" ]"},
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"{ b = [], \"odd key\" = {} }", "{ b = [], \"odd key\" = {} }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto table = toml::parse("X = " + c.toml + "\n");
    auto text = config::toml_value_text(*table.get("X"));
    EXPECT_EQ(text, c.text);
    // Bare string content is not TOML, so only other values can be parsed again. The second
    // rendering is compared as text because nan does not equal itself.
    if (!table.get("X")->is_string()) {
      auto again = toml::parse("X = " + text + "\n");
      EXPECT_EQ(config::toml_value_text(*again.get("X")), text);
    }
  }
}

TEST_F(Settings, SavingKeepsEverythingElseInTheFileAsItReads) {
  TempDir dir;
  const std::string original =
      "top = 1\n"
      "[settings]\nORVIX_WORKERS = 3\nLIMITS = [inf, -inf, nan, 1e-300, -9223372036854775808]\n"
      "\"odd key\" = { a.b = 1 }\n"
      "[watch]\nfolders = [\"/a\", \"/b \\\"q\\\"\"]\n"
      "[deep.er.still]\nx = 1979-05-27\n"
      "[[runs]]\nid = 1\n[runs.detail]\nok = true\n[[runs]]\nid = 2\n";
  testing::write_text(dir.file("config.toml"), original);
  EnvGuard workers("ORVIX_WORKERS", std::nullopt);
  EnvGuard tier("ORVIX_TIER", std::nullopt);
  config::load_settings_file(dir.path());
  EXPECT_EQ(config::setting_or_env("LIMITS"), "[ inf, -inf, nan, 1e-300, -9223372036854775808 ]");

  config::save_setting("ORVIX_TIER", "pro");
  // The expected document is the original with just the one insertion. Both sides are compared as
  // rendered text, since the nan in LIMITS would make equal tables differ.
  auto expected = toml::parse(original);
  expected["settings"].as_table()->insert_or_assign("ORVIX_TIER", "pro");
  auto saved = config::read_toml(dir.file("config.toml"));
  EXPECT_EQ(config::toml_document_text(saved), config::toml_document_text(expected));
  EXPECT_EQ(saved["runs"][1]["id"].value<int64_t>(), 2);
  EXPECT_EQ(saved["runs"][0]["detail"]["ok"].value<bool>(), true);
  EXPECT_EQ(saved["watch"]["folders"][1].value<std::string>(), "/b \"q\"");
  // Layout is not kept, only content: tables are written in name order, so [deep.er.still] moves
  // ahead of [settings]. "top" has to stay before the first header, or it would belong to that
  // table.
  EXPECT_EQ(testing::read_text(dir.file("config.toml")).rfind("top = 1\n\n[deep.er.still]\n", 0), 0u)
      << testing::read_text(dir.file("config.toml"));
}

TEST_F(Settings, MissingFileIsAnEmptyTable) {
  TempDir dir;
  EXPECT_TRUE(config::read_toml(dir.file("nope.toml")).empty());
  // Only a missing file counts as empty. Other read failures must throw, or a save could take an
  // unreadable file for an empty one.
  EXPECT_THROW(config::read_toml(dir.path()), Error);  // a folder is a read error
}

}  // namespace config_test
}  // namespace orvix
