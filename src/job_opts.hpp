// Per-job analysis options of an asset: spoken language, translation target
// and whether speakers are told apart.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::db {
class Connection;
}

namespace orvix::job_opts {

struct JobOpts {
  std::optional<std::string> language;      // lower case; none: detect
  std::optional<std::string> translate_to;  // lower case; none: no translation
  bool speakers = true;

  bool operator==(const JobOpts&) const = default;
};

// Reads the "transcribe" object of an import. Never fails.
JobOpts from_params(const nlohmann::json& value);

// Stores the asset's options, replacing all three of a stored row. Throws the
// database error.
void save(db::Connection& conn, std::string_view asset_id, const JobOpts& opts);

// The stored options, or the defaults when there are none or they cannot be
// read. Never fails.
JobOpts load(db::Connection& conn, std::string_view asset_id);

}  // namespace orvix::job_opts
