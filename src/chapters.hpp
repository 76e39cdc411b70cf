// Chapters of recordings.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::chapters {

// Rebuilds the fixed-length fallback chapters that lack summaries once a
// language model can title them; returns the number of recordings rebuilt.
std::uint64_t rebuild_fallback_chapters(db::Connection& conn, const std::string& data_dir);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_chapters = rpc::not_available;  // "library.listChapters"

}  // namespace orvix::chapters
