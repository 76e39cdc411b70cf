// The word rules of search: query tokens and terms, the full-text expression
// built from them, coverage counting with case and accent folding, and small
// text tests shared by the search methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::search {

// The query's pieces between white space, in first-seen order without
// repeats; a piece holding a CJK character contributes the Chinese
// segmenter's search-mode words before the piece itself.
std::vector<std::string> query_tokens(std::string_view query);

// The tokens trimmed of non-alphanumeric ends, without stop, filler and
// question words; when that leaves nothing, every trimmed token.
std::vector<std::string> query_terms(std::string_view query);

// True unless the term is a filler word, a Chinese function word or a
// question word.
bool is_topic_term(std::string_view term);

// The full-text expression of the query: every term a quoted phrase (inner
// quotes doubled, so nothing the user types is read as query syntax), most
// with a prefix star, joined by " OR "; a NUL separates terms. None when the query has no term.
std::optional<std::string> build_fts_match(std::string_view query);

// The token without the characters that are not alphanumeric at either end.
std::string trim_token(std::string_view token);

// A word form as a quoted full-text prefix term: its first
// min(max(n - 2, 4), n) characters without double quotes and NULs, then "*".
std::string fts_prefix_term(std::string_view word);
std::vector<std::string> fts_prefix_terms(const std::vector<std::string>& forms);

// Number of alphabetic or numeric characters.
std::size_t alnum_count(std::string_view text);

// True when the part of the name after its last "." is a document extension
// (ASCII case ignored).
bool is_document_path(std::string_view file_name);

// Full lower-case mapping, then the common Latin accented letters folded to
// their base letters (and ß to "ss").
std::string fold_case(std::string_view text);

// How many of the terms the text covers after folding, at least 1. An ASCII
// word must start at a word boundary; other terms may occur anywhere.
std::int64_t count_matches(std::string_view text, const std::vector<std::string>& terms);

// A text made only of ASCII letters, digits, apostrophes and hyphens.
bool is_ascii_word(std::string_view text);

}  // namespace orvix::search
