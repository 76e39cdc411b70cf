// The text an answer quotes for a search hit: what was said around it, with
// speaker labels, and the on-screen text near it, cut to a character budget
// around the hit's snippet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "search/hits.hpp"

namespace orvix::search {

// On-screen text is read this far around the hit, whatever the window.
inline constexpr std::int64_t kOnScreenWindowMs = 5000;
inline constexpr std::size_t kOnScreenMaxChars = 200;

// The speech lines within `window_ms` of the hit joined by " / " (the
// snippet when there is none), then " / On screen: " and the on-screen text
// when there is any, cut to `budget` characters starting a third of the
// budget before the snippet. None when the hit lacks a text "assetId" or an
// integer "startMs", when the speech cannot be read, and when one speech line
// or none comes without on-screen text: the caller then quotes the snippet.
std::optional<std::string> hit_context_text(db::Connection& conn, const Hit& hit, std::int64_t window_ms,
                                            std::size_t budget);

}  // namespace orvix::search
