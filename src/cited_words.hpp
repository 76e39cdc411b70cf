// The word layer of cited answers: how a text is cut into tokens, and which
// tokens of a question are question or filler words that name no topic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvix::cited {

// The lower-cased word tokens of a text, "_" removed: runs of alphanumeric
// characters, cut where Han and other characters meet; a Han run is cut again
// by the Chinese segmenter and only its pieces of 2 or more characters stay.
std::vector<std::string> tokenize(std::string_view text);

// True for a question or filler token (lower-cased) that names no topic:
// Chinese question words and the words built on them, modal verbs the
// dictionary does not know, "this/that + measure word", and a fixed list of
// English function words.
bool is_question_word(std::string_view token);

// The word with its irregular English verb forms: the base, every listed
// form of that base, then the word itself unless already there ("went" gives
// go, gone, went; a word not in the table gives just itself).
std::vector<std::string> word_forms(std::string_view word);

}  // namespace orvix::cited
