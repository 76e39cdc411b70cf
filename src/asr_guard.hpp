// Guards against made-up lines from speech recognisers.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::db {
class Connection;
}

namespace orvix::asr_guard {

// One-off start-up repair: removes made-up Latin-only lines from recordings
// that are otherwise Chinese; returns the number of lines removed.
std::uint64_t drop_stray_english_lines(db::Connection& conn, const std::string& data_dir);

}  // namespace orvix::asr_guard
