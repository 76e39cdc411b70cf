// Chapters of recordings.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::db {
class Connection;
}

namespace orvix::chapters {

// Rebuilds the fixed-length fallback chapters that lack summaries once a
// language model can title them; returns the number of recordings rebuilt.
std::uint64_t rebuild_fallback_chapters(db::Connection& conn, const std::string& data_dir);

}  // namespace orvix::chapters
