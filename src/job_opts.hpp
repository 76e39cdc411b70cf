// Per-job analysis options of an asset: spoken language, translation target
// and whether speakers are told apart.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The options and the asset of the job the calling thread runs. Each thread
// starts with the defaults and no asset; work a job hands to another thread
// does not carry them along.
void set(JobOpts opts);
JobOpts current();
void clear();
void set_current_asset(std::optional<std::string> asset_id);
// Makes `asset_id` the thread's current asset and gives the previous one,
// for `restore_asset` to put back.
std::optional<std::string> enter_asset(std::string_view asset_id);
void restore_asset(std::optional<std::string> previous);
// The current asset for the lifetime of a scope: entered at construction,
// the previous one put back at destruction.
class AssetScope {
 public:
  explicit AssetScope(std::string_view asset_id) : previous_(enter_asset(asset_id)) {}
  ~AssetScope() { restore_asset(std::move(previous_)); }
  AssetScope(const AssetScope&) = delete;
  AssetScope& operator=(const AssetScope&) = delete;

 private:
  std::optional<std::string> previous_;
};
// The thread's current asset, for readers in other modules.
const std::optional<std::string>& current_asset_key();

// Clears the thread's options and current asset when a job's scope ends,
// however it ends.
class Guard {
 public:
  Guard() = default;
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// The payload of "asrPartial".
struct AsrPartialEvent {
  std::string asset_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;

  nlohmann::json to_json() const;
};

// Publishes a recogniser's partial result for the thread's current asset as
// "asrPartial" with the text trimmed. Nothing is published for a blank text
// or on a thread without a current asset.
void emit_asr_partial(std::int64_t start_ms, std::int64_t end_ms, std::string_view text);

}  // namespace orvix::job_opts
