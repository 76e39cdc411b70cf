// Guards against made-up lines from speech recognisers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvix::db {
class Connection;
}

namespace orvix::asr_guard {

// Character counts of a transcript that decide whether it is Chinese.
struct ScriptCounts {
  std::uint64_t cjk = 0;    // CJK ideographs over all lines
  std::uint64_t latin = 0;  // Latin words over the lines holding an East Asian character
};

// CJK ideographs, kana and Hangul syllables.
bool is_east_asian(char32_t c);

// Adds one transcript line to the counts.
void count_line(ScriptCounts& counts, std::string_view line);

// At least 200 ideographs, with at most one Latin word per 100 of them.
bool is_chinese(const ScriptCounts& counts);

// A line that a recogniser is likely to have invented in a Chinese recording:
// no East Asian character, some ASCII letter, at most 8 words and 5.5 s.
bool is_stray_english(std::string_view text, std::int64_t length_ms);

// One-off start-up repair, recorded as "r042_drop_stray_english_lines":
// removes short profanity lines everywhere and stray English lines from
// Chinese recordings, with their vectors in "vectors.db"; returns the number
// of lines removed.
std::uint64_t drop_stray_english_lines(db::Connection& conn, const std::string& data_dir);

}  // namespace orvix::asr_guard
