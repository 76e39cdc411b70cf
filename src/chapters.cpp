#include "chapters.hpp"

namespace orvix::chapters {

// No language model can title chapters in this build yet, so nothing is
// rebuilt.
std::uint64_t rebuild_fallback_chapters(db::Connection&, const std::string&) { return 0; }

}  // namespace orvix::chapters
