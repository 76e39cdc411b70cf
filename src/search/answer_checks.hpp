// Checks of the language-model answers of "search.overview": whether an
// answer says the recordings do not hold it, and which colour words of an
// answer no excerpt states near the key phrase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cited.hpp"

namespace orvix::search {

// The not-found marker, or any clean sentence that is a negative answer.
bool answer_says_not_found(std::string_view answer);
// The not-found marker, or a negative first clean sentence.
bool answer_opens_not_found(std::string_view answer);
// Colour words of the answer (those the question names aside) that no
// excerpt states within 40 (Chinese) or 160 (English) characters of the key.
std::vector<std::string> unsupported_colour_terms(std::string_view answer, std::string_view question,
                                                  std::string_view key, const std::vector<cited::Excerpt>& excerpts);

}  // namespace orvix::search
