// The word rules of the search overview: the terms a query offers for naming
// a file, how well a file name matches them, the generic words that narrow
// nothing, a question's keywords and the character-pair overlap of two texts.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::search {

// From the lower-cased query: each run of alphanumeric characters outside the
// CJK ideographs and kana with more than 2 characters, and every substring of
// 2 or more characters of each CJK/kana run (by start, then by length), in
// the order found; repeats stay.
std::vector<std::string> overview_terms(std::string_view query);

// How strongly a file name is named by the terms: the longest CJK term the
// lower-cased name contains (a term under 3 characters only when no item of
// another file has it in its snippet but not in its file name), plus the
// lengths of the other terms equal to a whole word of the name. `items` are
// the search hits the names come from.
std::size_t file_name_match_score(std::string_view file_name, const std::vector<std::string>& terms,
                                  const nlohmann::json& items);

// True when the word occurs inside one of the overview's generic words
// (meeting, recording, 会议, ...): a generic word itself, a part of one, or
// the empty word.
bool is_overview_stop_word(std::string_view word);
void drop_overview_stop_words(std::vector<std::string>& words);

// Each text lower-cased.
std::vector<std::string> lowercase_tokens(std::vector<std::string> tokens);

// The text's word tokens and the words of its part-of-speech tagging that
// hold a letter or digit, lower-cased, sorted by bytes, without repeats.
std::vector<std::string> question_keywords(std::string_view text);

// Each two adjacent characters, in order.
std::vector<std::pair<char32_t, char32_t>> char_bigrams(std::u32string_view chars);

// The share of a's adjacent character pairs (with repeats) that also occur
// among b's; 0 when a has fewer than 2 characters.
double bigram_overlap(std::string_view a, std::string_view b);

}  // namespace orvix::search
