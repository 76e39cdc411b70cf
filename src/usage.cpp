#include "usage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "job_opts.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace orvix::usage {
namespace {

using nlohmann::json;

std::mutex& usage_lock() {
  static std::mutex lock;
  return lock;
}

bool is_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

std::uint64_t count_of(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return 0;
}

std::uint64_t member_count(const json& object, const char* key) {
  return object.is_object() && object.contains(key) ? count_of(object[key]) : 0;
}

TokenCounts entry_counts(const json& entry) {
  if (!entry.is_array()) return {0, 0};
  return {entry.size() > 0 ? count_of(entry[0]) : 0, entry.size() > 1 ? count_of(entry[1]) : 0};
}

std::string file_path(const std::string& data_dir) { return util::join_path(data_dir, kFileName); }

// The file by the reading rules: anything but a readable JSON object is empty.
json read_usage(const std::string& data_dir) {
  auto text = util::read_file(file_path(data_dir));
  if (!text) return json::object();
  json value = json::parse(*text, nullptr, false);
  return value.is_object() ? value : json::object();
}

// Two engines may share a data directory (a stdio engine takes no lock), so
// each write goes through a temporary name of its own before the rename.
void write_usage(const std::string& data_dir, const json& usage) {
  std::string path = file_path(data_dir);
  util::write_file_replace(path, usage.dump(), path + ".tmp-" + util::uuid_v4(), 0600);
}

// Two engines may count into one data directory at once; without a lock held
// across the read and the write, one of them would overwrite the other's
// counts. The lock is taken on the directory itself so no lock file is left
// beside the counts. Where it cannot be taken the count goes on unlocked.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  util::UniqueFd fd_;
};

// A whole number is written without a fraction ("10", not "10.0").
json price_number(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return static_cast<std::int64_t>(value);
  return value;
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t ideographs = 0, rest = 0;
  for (util::Utf8Char c : util::Utf8Chars(text)) {
    const char32_t ch = c.value;
    if (is_ideograph(ch))
      ++ideographs;
    else if (!util::is_white_space(ch) || rest % 4 != 0)
      ++rest;
  }
  return ideographs + (rest + 3) / 4;
}

std::optional<TokenCounts> reply_token_counts(const json& reply) {
  if (!reply.is_object() || !reply.contains("usage")) return std::nullopt;
  const json& usage = reply["usage"];
  if (!usage.is_object() || !usage.contains("prompt_tokens")) return std::nullopt;
  const json& prompt = usage["prompt_tokens"];
  bool non_negative = prompt.is_number_unsigned() || (prompt.is_number_integer() && prompt.get<std::int64_t>() >= 0);
  if (!non_negative) return std::nullopt;
  return TokenCounts{count_of(prompt), member_count(usage, "completion_tokens")};
}

void record_token_usage(const std::string& data_dir, std::uint64_t input, std::uint64_t output) {
  std::optional<std::string> asset = job_opts::current_asset_key();
  if (input == 0 && output == 0) return;
  try {
    std::lock_guard lock(usage_lock());
    DirectoryLock across_processes(data_dir);
    json usage = read_usage(data_dir);
    usage["in"] = member_count(usage, "in") + input;
    usage["out"] = member_count(usage, "out") + output;
    if (asset) {
      if (!usage.contains("byAsset") || !usage["byAsset"].is_object()) usage["byAsset"] = json::object();
      json& by_asset = usage["byAsset"];
      auto [old_in, old_out] = by_asset.contains(*asset) ? entry_counts(by_asset[*asset]) : TokenCounts{0, 0};
      by_asset[*asset] = json::array({old_in + input, old_out + output});
    }
    write_usage(data_dir, usage);
  } catch (const std::exception&) {
    // Counting never fails the model request it belongs to.
  }
}

void note_reply_usage(const std::string& data_dir, const json& reply, const json& request) {
  if (auto counts = reply_token_counts(reply)) {
    record_token_usage(data_dir, counts->first, counts->second);
    return;
  }
  std::string messages = request.is_object() && request.contains("messages") ? request["messages"].dump() : "null";
  std::string content;
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty()) {
    const json& choice = reply["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
        choice["message"].contains("content") && choice["message"]["content"].is_string())
      content = choice["message"]["content"].get<std::string>();
  }
  record_token_usage(data_dir, estimate_tokens(messages), estimate_tokens(content));
}

json usage_report(const std::string& data_dir) {
  json usage = read_usage(data_dir);
  std::uint64_t input = member_count(usage, "in"), output = member_count(usage, "out");
  double dollars = (static_cast<double>(input) * kPriceInPerM + static_cast<double>(output) * kPriceOutPerM) / 1e6;
  return {{"costUsd", price_number(std::round(dollars * 100) / 100)},
          {"in", input},
          {"out", output},
          {"priceInPerM", price_number(kPriceInPerM)},
          {"priceOutPerM", price_number(kPriceOutPerM)}};
}

std::map<std::string, TokenCounts> read_usage_by_asset(const std::string& data_dir) {
  json usage = read_usage(data_dir);
  std::map<std::string, TokenCounts> out;
  if (!usage.contains("byAsset") || !usage["byAsset"].is_object()) return out;
  for (const auto& [asset, entry] : usage["byAsset"].items()) out.emplace(asset, entry_counts(entry));
  return out;
}

json handle_tokens(rpc::Call& call) { return usage_report(call.data_dir); }

}  // namespace orvix::usage
