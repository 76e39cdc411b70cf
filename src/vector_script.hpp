// Shared by the embedders and writers of the store: one-shot Python scripts
// (started with the setting overrides, fed one request, polled until a
// deadline and killed there) and the vector row upsert.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "process.hpp"

namespace orvix::vector::detail {

// A Python command for `script` with the setting overrides applied.
process::Command python_script(const std::string& script);

// Runs the command to its end within `limit`, the standard streams piped.
// Fails with "spawn python3 {script}" over the start error, and with "{name}
// timed out after {} s" once the deadline has killed it.
process::Output run_script(const process::Command& command, const std::string& script, std::string_view name,
                           std::string_view input, std::chrono::seconds limit);

// Numbers as floats; any other element 0.0.
std::vector<float> floats_of(const nlohmann::json& values);

// Inserts or replaces the segment's vector row (model, dim, vector, time).
void write_vector(db::Connection& store, std::string_view segment_id, std::string_view asset_id,
                  std::string_view model_id, const std::vector<float>& values);

// Shortens the script deadlines; for tests only (zero restores the defaults).
void set_script_timeouts_for_tests(std::chrono::seconds embed, std::chrono::seconds siglip);

}  // namespace orvix::vector::detail
