// The numbered excerpts that language-model answers cite, their character
// budget within the chat server's context, and whether a question asks for
// one plain fact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "search/hits.hpp"

namespace orvix::search {

// (number, "[n] (file name, position) text").
using Excerpt = std::pair<std::uint64_t, std::string>;

// Tokens the excerpts may use of a context of `ctx_tokens`: nine tenths of
// what is left after 984 tokens for the rest of the prompt and the reply.
std::uint64_t excerpt_token_budget(std::uint64_t ctx_tokens);

// Characters per excerpt: three per budget token shared among `count`
// excerpts, kept within 700..6000.
std::size_t excerpt_char_budget(std::uint64_t ctx_tokens, std::size_t count);

// The citation's excerpt: its context text for the window (else its trimmed
// snippet) within `budget` characters, labelled with its number, file name
// and position (the anchor, "document" for a document, else whole seconds).
Excerpt excerpt_line(db::Connection& conn, const Hit& citation, std::int64_t window_ms, std::size_t budget);

// One excerpt per citation (a JSON array), each within the character budget
// of the chat server's context shared among them.
std::vector<Excerpt> excerpt_lines(db::Connection& conn, const nlohmann::json& citations, std::int64_t window_ms);

// The excerpts of the citations fitted to the chat server's context and
// joined by line breaks.
std::string build_excerpts(db::Connection& conn, const nlohmann::json& citations, std::int64_t window_ms);

// The leading excerpt lines whose estimated tokens (one more per line) fit
// the token budget of the chat server's context, joined by line breaks; a
// first line that alone overflows is cut by quarters until it fits or is 16
// characters or fewer.
std::string fit_excerpts_to_context(const std::vector<Excerpt>& excerpts);
std::string fit_excerpts_to_budget(const std::vector<Excerpt>& excerpts, std::uint64_t token_budget);

// A question after one plain fact (a date, an amount, a place, a person...)
// rather than what was discussed.
bool is_fact_question(std::string_view text);

}  // namespace orvix::search
