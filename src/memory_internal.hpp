// What the question-answering files of the memory module share.
#pragma once

#include <string>

namespace orvix::memory::detail {

// The cited-answer rules with a fourth: reply with the sentinel alone when
// the sources do not hold the answer.
std::string answer_rules();

}  // namespace orvix::memory::detail
