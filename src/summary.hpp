// Summaries, translation, correction and chat through the language model.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::summary {

// Translates the asset's transcript into `target`: {"gguf": true when the
// language model made it, "target": the language, ...}. Translation is not
// part of this build yet: every call fails with "translation is not
// available yet".
nlohmann::json translate_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                               std::string_view target);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_chat = rpc::not_available;  // "llm.chat"
inline constexpr rpc::Handler handle_correct = rpc::not_available;  // "llm.correct"
inline constexpr rpc::Handler handle_overview = rpc::not_available;  // "llm.overview"
inline constexpr rpc::Handler handle_summarize = rpc::not_available;  // "llm.summarize"
inline constexpr rpc::Handler handle_translate = rpc::not_available;  // "llm.translate"
inline constexpr rpc::Handler handle_translate_text = rpc::not_available;  // "llm.translateText"
inline constexpr rpc::Handler handle_list_templates = rpc::not_available;  // "llm.listTemplates"

}  // namespace orvix::summary
