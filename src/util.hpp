// Small shared helpers: text, hex, digests, files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvix::util {

bool is_valid_utf8(std::string_view text);
// Replaces every invalid byte sequence with U+FFFD.
std::string lossy_utf8(std::string_view text);

std::string_view trim(std::string_view text);  // ASCII and Unicode white space

// An unsigned decimal with at most one leading "+", nothing else around it;
// none when empty, signed otherwise, holding other characters or overflowing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// A whole text read as a floating-point number ("0.7", "+1e-3", "-1", "inf",
// "nan"), untrimmed; none for anything else. Each type is parsed on its own,
// so a 32-bit value is rounded once from the text.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Appends two lower-case hex digits per byte.
void hex_lower(std::span<const std::uint8_t> bytes, std::string& text);
template <std::size_t N>
void hex_lower_array(const std::array<std::uint8_t, N>& bytes, std::string& text) {
  hex_lower(std::span<const std::uint8_t>(bytes.data(), N), text);
}

// A copy without any character that Unicode classes as white space.
std::string remove_whitespace(std::string_view text);

// The number of words when the text is split at Unicode white space (runs of
// white space count as one break; none at the ends counts).
std::size_t count_words(std::string_view text);

// UTC time as RFC 3339 with the offset "+00:00", and 3, 6 or 9 fraction
// digits as needed (none when the fraction is zero).
std::string utc_rfc3339(std::chrono::system_clock::time_point time);

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// SipHash-1-3 (one compression round, three finalisation rounds) of `data`
// under the 128-bit key (k0, k1), as a 64-bit value.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// siphash13 of the characters' code points as 32-bit little-endian bytes,
// without writing those bytes out.
std::uint64_t siphash13_le32(std::u32string_view chars, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Constant-time equality of two texts (the time depends only on the lengths).
bool constant_time_equal(std::string_view a, std::string_view b);

std::string join_path(std::string_view dir, std::string_view name);

// The canonical absolute form of an existing path; the path as given when it
// cannot be resolved.
std::string canonical_or_same(const std::string& path);

std::optional<std::string> read_file(const std::string& path);
// The same, telling why it failed: `err` gets the errno (ENOENT when the file
// does not exist).
std::optional<std::string> read_file(const std::string& path, int& err);

// Writes `content` to `tmp_path` (created with `mode`), syncs it, and renames
// it over `path`. Throws with the failing step as context. Every state file is
// written this way, through the environment in use (util/system_env.hpp).
void write_file_replace(const std::string& path, std::string_view content, const std::string& tmp_path,
                        unsigned mode = 0644);

// Truncates or creates `path` (mode 0644) and writes `content` into it.
// Throws "write <path>: <reason>".
void write_file_in_place(const std::string& path, std::string_view content);

// A file path whose file (if any) is removed when the object goes, whatever
// was written to it meanwhile.
class RemovedAtExit {
 public:
  explicit RemovedAtExit(std::string path) : path_(std::move(path)) {}
  ~RemovedAtExit();
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// CPUs this process may run on (honours the affinity mask).
unsigned cpu_count();

// A new random version-4 UUID, hyphenated, lower-case hex.
std::string uuid_v4();

// Names the calling thread (cut to the 15 bytes the platform keeps).
void set_thread_name(std::string_view name);

// The folder holding the running executable, when it can be found.
std::optional<std::string> executable_dir();

}  // namespace orvix::util
