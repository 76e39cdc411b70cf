/*
 * Holds setting overrides in a process-wide map that is consulted before the environment, and
 * fills it from config.toml at start-up. Lookups, child commands and saves all go through that
 * map. Saving reaches the file only after `load_settings_file` has recorded its path; before that,
 * a saved value lives in the map alone. The map and the path have a lock each, and no function
 * here holds both at once.
 */
#include "config.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "error.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::config {
namespace {

// A name missing from the map falls through to the environment, whereas an entry without a value
// hides the environment's.
struct Entry {
  std::optional<std::string> value;  // nullopt is the unset mark
};

std::shared_mutex map_mutex;
// The transparent comparison lets a lookup by string_view work without building a string.
std::map<std::string, Entry, std::less<>> overrides;

std::shared_mutex path_mutex;
std::optional<std::string> file_path;

constexpr std::string_view kTarget = "orvix_engine::config";

void store(std::string name, std::optional<std::string> value) {
  std::unique_lock lock(map_mutex);
  overrides.insert_or_assign(std::move(name), Entry{std::move(value)});
}

}  // namespace

void set_setting_override(std::string_view name, std::string_view value) {
  store(std::string(name), std::string(value));
}
void set_setting_override_owned(std::string name, std::string value) { store(std::move(name), std::move(value)); }
void set_setting_override_from(std::string_view name, const std::string& value) { store(std::string(name), value); }
void unset_setting_override(std::string_view name) { store(std::string(name), std::nullopt); }

Override get_setting_override(std::string_view name) {
  std::shared_lock lock(map_mutex);
  auto it = overrides.find(name);
  if (it == overrides.end()) return {};
  if (!it->second.value) return {Override::Kind::unset, {}};
  return {Override::Kind::value, *it->second.value};
}

std::optional<std::string> setting_or_env(std::string_view name) {
  auto o = get_setting_override(name);
  if (o.kind == Override::Kind::value) return o.value;
  if (o.kind == Override::Kind::unset) return std::nullopt;
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* env = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 reads as not set.
  if (env == nullptr || !util::is_valid_utf8(env)) return std::nullopt;
  return std::string(env);
}

process::Command& apply_setting_overrides(process::Command& command) {
  std::shared_lock lock(map_mutex);
  // Unset marks are handed on as nullopt, not skipped, so the command hears about them too.
  for (const auto& [name, entry] : overrides) command.env[name] = entry.value;
  return command;
}

process::Command command_with_settings(std::string executable) {
  process::Command command(std::move(executable));
  apply_setting_overrides(command);
  return command;
}

LoadedSettings load_settings_file(const std::string& data_dir) {
  std::string path = util::join_path(data_dir, "config.toml");
  {
    std::unique_lock lock(path_mutex);
    // Recorded before the file is read, so the path stays known even if parsing throws.
    file_path = path;
  }
  toml::table table = read_toml(path);
  LoadedSettings loaded;
  if (auto* settings = table["settings"].as_table()) {
    for (const auto& [key, value] : *settings) {
      std::string name(key.str());
      // The map wins over the environment in lookups, so storing this name would hide the
      // variable. A variable set to empty text counts as present too.
      if (std::getenv(name.c_str()) != nullptr) continue;
      set_setting_override_owned(name, toml_value_text(value));
      loaded.applied.push_back(name);
    }
  }
  if (auto* watch = table["watch"].as_table()) {
    if (auto* folders = (*watch)["folders"].as_array()) {
      for (const auto& item : *folders) {
        if (auto s = item.as_string()) loaded.watch_folders.push_back(s->get());
      }
    }
  }
  return loaded;
}

std::optional<std::string> config_file_path() {
  std::shared_lock lock(path_mutex);
  return file_path;
}

void save_setting(std::string_view name, std::string_view value) {
  // The map comes first, so the new value holds in this process even when writing the file fails.
  set_setting_override(name, value);
  auto path = config_file_path();
  if (!path) return;
  try {
    toml::table table = read_toml(*path);
    if (!table.contains("settings")) table.insert("settings", toml::table{});
    auto* settings = table["settings"].as_table();
    if (settings == nullptr) throw Error("[settings] is not a table");
    // Compared as text: an integer 5 in the file equals the setting "5", so the file is not
    // rewritten and keeps its integer.
    if (auto* existing = settings->get(name); existing != nullptr && toml_value_text(*existing) == value) return;
    settings->insert_or_assign(name, std::string(value));
    // Relies on the path ending in ".toml", as the loader builds it: "/d/config.toml" gives
    // "/d/config.toml.tmp", in the same directory.
    std::string tmp = path->substr(0, path->size() - std::string_view(".toml").size()) + ".toml.tmp";
    // Mode 0600 lets only the owner read and write the file.
    util::write_file_replace(*path, toml_document_text(table), tmp, 0600);
  } catch (...) {
    log::warn(kTarget, "config.toml: could not save {}: {}", name, current_error().chained());
  }
}

void reset_for_tests() {
  {
    std::unique_lock lock(map_mutex);
    overrides.clear();
  }
  std::unique_lock lock(path_mutex);
  file_path.reset();
}

}  // namespace orvix::config
