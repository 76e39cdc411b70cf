#include "search/answer_checks.hpp"

namespace orvix::search {

// The cited-answer core owns these walks; search names them for its callers.
bool answer_says_not_found(std::string_view answer) { return cited::has_negative_line(answer); }

bool answer_opens_not_found(std::string_view answer) { return cited::opens_negative(answer); }

std::vector<std::string> unsupported_colour_terms(std::string_view answer, std::string_view question,
                                                  std::string_view key, const std::vector<cited::Excerpt>& excerpts) {
  return cited::missing_key_terms(answer, question, key, excerpts);
}

}  // namespace orvix::search
