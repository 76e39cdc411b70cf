// The word layer of cited answers: which tokens of a question are question or
// filler words that name no topic.
#pragma once

#include <string_view>

namespace orvix::cited {

// True for a question or filler token (lower-cased) that names no topic:
// Chinese question words and the words built on them, modal verbs the
// dictionary does not know, "this/that + measure word", and a fixed list of
// English function words.
bool is_question_word(std::string_view token);

}  // namespace orvix::cited
