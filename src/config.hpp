// The settings layer: a process-wide override map in front of the environment,
// and the "[settings]" table of config.toml.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace orvix::config {

// Outcome of a query of the override map.
struct Override {
  enum class Kind { absent, unset, value } kind = Kind::absent;
  std::string value;
};

void set_setting_override(std::string_view name, std::string_view value);
void set_setting_override_owned(std::string name, std::string value);
void set_setting_override_from(std::string_view name, const std::string& value);
void unset_setting_override(std::string_view name);
Override get_setting_override(std::string_view name);

// Map first (a value, or the unset mark hiding the environment), then the
// process environment. Values are neither trimmed nor interpreted.
std::optional<std::string> setting_or_env(std::string_view name);
inline std::optional<std::string> setting_or_env_copy(const std::string& name) { return setting_or_env(name); }

// Applies the whole map to a child command's environment.
process::Command& apply_setting_overrides(process::Command& command);
process::Command command_with_settings(std::string executable);

// A missing file is an empty table; a syntax error, or a control character
// other than tab, CR and LF, reads "<path>: <message>".
toml::table read_toml(const std::string& path);

// The table as a TOML document: plain values first, then sections, with every
// number written so that it reads back (inf and nan by their TOML names).
std::string toml_document_text(const toml::table& table);

struct LoadedSettings {
  std::vector<std::string> applied;        // map order
  std::vector<std::string> watch_folders;  // file order
};

// Server start-up: remembers config.toml's path for later saves, then applies
// its [settings] where the environment lacks the name.
LoadedSettings load_settings_file(const std::string& data_dir);

// Stores the value in the map, then (server mode only) writes it into
// config.toml's [settings]; failures are logged, never returned.
void save_setting(std::string_view name, std::string_view value);

std::optional<std::string> config_file_path();

// The text form of a TOML value as a setting: a string unchanged, anything
// else as its TOML text.
std::string toml_value_text(const toml::node& node);

// Clears the map and the file path; for tests only.
void reset_for_tests();

}  // namespace orvix::config
