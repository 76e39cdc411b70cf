// Token usage of the language models, in total and per asset, kept in
// "usage-tokens.json" in the data directory, and the token estimate used where
// a model reports no counts.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/call.hpp"

namespace orvix::usage {

inline constexpr std::string_view kFileName = "usage-tokens.json";
inline constexpr double kPriceInPerM = 2.5;
inline constexpr double kPriceOutPerM = 10;

using TokenCounts = std::pair<std::uint64_t, std::uint64_t>;  // (input, output)

// Ideographs (CJK, kana, Hangul syllables) count one each; every other
// character a quarter, rounded up over the text, where a white-space
// character that meets a boundary of four is free.
std::uint64_t estimate_tokens(std::string_view text);

// "usage"."prompt_tokens" and "completion_tokens" of a reply or stream chunk,
// when the prompt count is a non-negative integer.
std::optional<TokenCounts> reply_token_counts(const nlohmann::json& reply);

// Adds the counts to the totals and to the calling thread's current asset.
// Nothing is written for (0, 0). Failures are dropped: counting never fails a
// model request.
void record_token_usage(const std::string& data_dir, std::uint64_t input, std::uint64_t output);

// Records a chat completion: the reply's own counts, else the estimates of the
// request's "messages" (compact JSON) and of the reply's first message content.
void note_reply_usage(const std::string& data_dir, const nlohmann::json& reply, const nlohmann::json& request);

// {"costUsd", "in", "out", "priceInPerM", "priceOutPerM"}, the cost rounded to cents.
nlohmann::json usage_report(const std::string& data_dir);

// Asset id -> (input, output) tokens.
std::map<std::string, TokenCounts> read_usage_by_asset(const std::string& data_dir);

// Method handlers.
nlohmann::json handle_tokens(rpc::Call& call);  // "usage.tokens"

}  // namespace orvix::usage
