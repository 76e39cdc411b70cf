// The audit log of agent clients: one JSON object a line in
// "logs/audit.jsonl" under the data directory, kept to two files by size.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace orvix::serve {

// A file grows past this many bytes before the next line rotates it.
inline constexpr std::uint64_t kAuditRotateBytes = 5ull * 1024 * 1024;
inline constexpr std::size_t kAuditParamsChars = 500;

// UTC time as RFC 3339 with the offset "+00:00", and 3, 6 or 9 fraction
// digits as needed (none when the fraction is zero).
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// The params as an audit line holds them: compact JSON without a top-level
// "token" member, cut to 500 characters followed by "…".
std::string audit_params_text(const std::optional<nlohmann::json>& params);

class Audit {
 public:
  // `path` is the current file ("audit.jsonl"); nothing is opened yet.
  explicit Audit(std::string path);
  ~Audit();
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  // Appends one line. Never fails: a line that cannot be written is lost and
  // the next call opens the file again.
  void record(std::string_view client, std::string_view method, const std::optional<nlohmann::json>& params,
              std::string_view outcome, std::uint64_t ms) noexcept;

 private:
  void close_locked() noexcept;

  std::string path_;
  std::mutex mutex_;
  util::UniqueFd fd_;
};

}  // namespace orvix::serve
