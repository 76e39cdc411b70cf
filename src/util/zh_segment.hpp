// Chinese word segmentation: a prefix dictionary with word frequencies gives
// the most probable cut of each run; runs of single characters that the
// dictionary does not know as a whole are guessed by a hidden Markov model
// over character positions (begin, middle, end, single).
//
// The dictionary and the model are embedded in the program, compressed, and
// loaded once on first use; every function here is safe to call from any
// number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::util::zh_segment {

// The accurate cut, with unknown runs guessed by the model.
std::vector<std::string> cut(std::string_view text);

// Search-mode cut: the accurate cut, with the dictionary words of two and
// three characters inside each longer word emitted before it.
std::vector<std::string> cut_for_search(std::string_view text);

// The dictionary's part-of-speech tag of a word ("n", "v", "nr", ...).
std::optional<std::string> word_tag(std::string_view word);

struct TaggedWord {
  std::string word;
  std::string tag;
};
// The accurate cut with a tag per word: the dictionary's tag where the word
// is known; otherwise "m" for a number, "eng" for Latin letters and digits,
// and "x" for anything else (white space, punctuation, guessed words).
std::vector<TaggedWord> cut_tagged(std::string_view text);

// Number of dictionary entries; loads the data when not yet loaded.
std::size_t dictionary_size();

}  // namespace orvix::util::zh_segment
