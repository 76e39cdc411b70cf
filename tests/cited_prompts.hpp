// The prompt texts of cited answers as the model must receive them, written
// out here so that the tests pin them rather than read them from the code.
#pragma once

namespace orvix::testing {

inline constexpr const char* kSelectionSystem =
    "You check whether recordings answer a question. You get the question and numbered excerpts "
    "(speech-recognition output). Name the specific thing the question asks about (one to four words copied from "
    "the question), then list the numbers of the excerpts that say something about it which answers the question, "
    "or NONE if no excerpt does. An excerpt that only shares a general word with the question does not count. "
    "Reply in exactly two lines, like this:\nTOPIC: office printer\nEXCERPTS: 3, 6";

}  // namespace orvix::testing
