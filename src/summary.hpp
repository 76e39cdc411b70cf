// Summaries, translation, correction and chat through the language model.
#pragma once

#include "rpc/call.hpp"

namespace orvix::summary {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_chat = rpc::not_available;  // "llm.chat"
inline constexpr rpc::Handler handle_correct = rpc::not_available;  // "llm.correct"
inline constexpr rpc::Handler handle_overview = rpc::not_available;  // "llm.overview"
inline constexpr rpc::Handler handle_summarize = rpc::not_available;  // "llm.summarize"
inline constexpr rpc::Handler handle_translate = rpc::not_available;  // "llm.translate"
inline constexpr rpc::Handler handle_translate_text = rpc::not_available;  // "llm.translateText"
inline constexpr rpc::Handler handle_list_templates = rpc::not_available;  // "llm.listTemplates"

}  // namespace orvix::summary
