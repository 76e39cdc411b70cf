// Library-wide state that is not about one asset: registered model packages,
// watched folders and small engine settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace orvix::db {

// Registers a package, or re-registers it with the new facts and time.
void upsert_model_package(Connection& conn, std::string_view id, std::string_view name, std::string_view tier,
                          std::string_view manifest_path, std::string_view validation_json);
int delete_model_package(Connection& conn, std::string_view id);

// Adds a watched folder under a new id; a folder already there keeps its id
// and can be switched on, never off, this way.
void add_watch_source(Connection& conn, std::string_view path, bool enabled);

// An engine setting; none when absent or unreadable.
std::optional<std::string> get_setting(Connection& conn, std::string_view key);
void set_setting(Connection& conn, std::string_view key, std::string_view value);

}  // namespace orvix::db
