/*
 * Supplies the low-level helpers for text, numbers, hashes, files, identifiers and process facts.
 * The character-based text functions decode UTF-8 but copy the original byte ranges. The parsers
 * and file readers report failure as an empty optional, whereas the in-place writer throws. State
 * kept between calls belongs to uuid_v4: a store of random bytes per thread and a fork counter
 * shared by the process.
 */
#include "util.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "error.hpp"
#include "util/system_env.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace orvix::util {

bool is_valid_utf8(std::string_view text) {
  // The usual path or name is plain ASCII throughout.
  text.remove_prefix(ascii_prefix(text));
  for (Utf8Char c : Utf8Chars(text)) {
    if (!c.valid) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (Utf8Char c : Utf8Chars(text)) {
    if (!c.valid) {
      // Each malformed piece becomes U+FFFD, three bytes long, so the result can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(c.offset, c.size));
    }
  }
  return out;
}

// Takes one optional '+' and then decimal digits to the end; "", "+", "-1" and " 1" give none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At value
    // 1844674407370955161 a digit 5 still fits (UINT64_MAX), while a 6 lowers the bound to ...160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {
template <typename T>
std::optional<T> parse_floating(std::string_view text) {
  // from_chars takes no leading '+', and a second sign after it is no number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be used up, so "1.5x" gives none, as does the out-of-range "1e999". "inf"
  // and "nan" do parse, so a caller that needs a finite number must check.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<double> parse_f64(std::string_view text) { return parse_floating<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_floating<float>(text); }

// The result is a view into the caller's buffer and must not outlive it. A malformed byte counts
// as content and stops the scan from either side.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char c = utf8_char_at(text, begin);
    if (!c.valid || !is_white_space(c.value)) break;
    begin = c.end();
  }
  std::size_t end = text.size();
  while (end > begin) {
    Utf8Char c = utf8_char_before(text, end);
    if (!c.valid || !is_white_space(c.value)) break;
    end = c.offset;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside 'A'..'Z', so non-ASCII text passes through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Appends to `text` without clearing it, high nibble first: 0x4F adds "4f".
void hex_lower(std::span<const std::uint8_t> bytes, std::string& text) {
  static constexpr char digits[] = "0123456789abcdef";
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
}

std::string remove_whitespace(std::string_view text) {
  std::string out;
  for (Utf8Char c : Utf8Chars(text)) {
    if (c.valid && is_white_space(c.value)) continue;
    out.append(text.substr(c.offset, c.size));
  }
  return out;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (Utf8Char c : Utf8Chars(text)) {
    bool space = c.valid && is_white_space(c.value);
    // A word is counted at its first character, so runs of white space add nothing: " a  b" gives
    // 2. Malformed bytes count as word characters.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string utc_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // Rounding down keeps the fraction non-negative before 1970: -0.25 s becomes second -1 plus
  // 750000000 ns, printed as 23:59:59.750.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 250000000 ns gives
    // ".250", 250000 ns gives ".000250".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view data) {
  std::string out;
  hex_lower_array(sha256(data), out);
  return out;
}

namespace {

// The running state of SipHash-1-3: one round for each absorbed word, three at the end. Absorb all
// full words in order, then call finish once, as it alters the state.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  // `b` must stay within 1..63, because a shift by 64 is undefined.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The hash of `size` bytes whose last size % 8 are `tail` (little-endian).
  std::uint64_t finish(std::size_t size, std::uint64_t tail) {
    // The low byte of the length fills the top byte, which a tail of at most seven bytes leaves
    // free. It keeps inputs apart that differ only in trailing zero bytes.
    absorb((static_cast<std::uint64_t>(size & 0xff) << 56) | tail);
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Reads at most 8 bytes, first byte lowest: 01 02 gives 0x0201. Going byte by byte needs no
// alignment and gives the same value on any byte order; n = 0 gives 0.
std::uint64_t load_le64(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
  SipState s(k0, k1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // For 19 bytes `whole` is 16: two words are absorbed and three bytes are left as the tail.
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(bytes + i, 8));
  return s.finish(data.size(), load_le64(bytes + whole, data.size() - whole));
}

// Gives the same hash as siphash13 over the characters stored as four little-endian bytes each,
// without building that buffer.
std::uint64_t siphash13_le32(std::u32string_view chars, std::uint64_t k0, std::uint64_t k1) {
  SipState s(k0, k1);
  const auto word = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(chars[i])); };
  const std::size_t whole = chars.size() - chars.size() % 2;
  for (std::size_t i = 0; i < whole; i += 2) s.absorb(word(i) | (word(i + 1) << 32));
  // The length is in bytes and an odd last character forms the tail: three characters make one
  // full word, size 12 and a four-byte tail.
  return s.finish(chars.size() * 4, whole < chars.size() ? word(whole) : 0);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only the comparison of contents takes a time independent of
  // where they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty `dir` yields `name` alone, keeping it relative. A slash that starts `name` is kept, so
// "a" and "/b" give "a//b".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Resolving needs an existing path; on any error the caller gets its input back unchanged.
std::string canonical_or_same(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical.string();
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // An empty file gives an empty string, not none: inserting nothing only sets the buffer's fail
  // bit, which str() ignores.
  return buffer.str();
}

std::optional<std::string> read_file(const std::string& path, int& err) {
  // Cleared first, so a code left from an earlier call cannot pass for a failure of this one.
  err = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    err = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      // A failed read drops the text gathered so far, so the caller gets the whole file or none.
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void write_file_replace(const std::string& path, std::string_view content, const std::string& tmp_path,
                        unsigned mode) {
  system_env()->replace_file(path, content, tmp_path, mode);
}

void write_file_in_place(const std::string& path, std::string_view content) {
  // Truncation happens at open, so readers can meet an empty or partial file until the write ends.
  // The mode applies only to a newly created file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) throw os_error("write " + path, errno);
  int err = write_all(fd.get(), content);
  // The close runs whatever the write returned, but its error counts only if the write succeeded,
  // so the first failure is the one reported.
  if (int close_err = fd.close(); err == 0) err = close_err;
  if (err != 0) throw os_error("write " + path, err);
}

namespace {

// Random bytes for identifiers, drawn from OpenSSL's generator a few hundred
// at a time: each draw costs a lock and a process-id check, which an import
// of many files would pay for every row. A forked child must not hand out
// the bytes its parent still holds: the count of forks tells each thread's
// store that it is stale.
std::atomic<std::uint64_t> g_forks{0};

// Holds 512 bytes, enough for 32 identifiers per refill. `used` starts at the end, so the first
// take has to fill the store.
struct RandomStore {
  std::array<unsigned char, 16 * 32> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t forks = 0;

  // 16 fresh bytes, false when the generator fails.
  bool take(unsigned char* out) {
    // The static registers the handler once per process, and it runs only in the forked child,
    // where the raised count no longer matches the copied store.
    static const int registered = ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
    (void)registered;
    const auto now = g_forks.load(std::memory_order_relaxed);
    if (used + 16 > bytes.size() || forks != now) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Marks the store empty, since a failed draw may leave unusable bytes; the next call tries
        // again.
        used = bytes.size();
        return false;
      }
      used = 0;
      forks = now;
    }
    std::memcpy(out, bytes.data() + used, 16);
    // Wiped once handed out, so issued bytes do not linger in the store.
    OPENSSL_cleanse(bytes.data() + used, 16);
    used += 16;
    return true;
  }
};

}  // namespace

std::string uuid_v4() {
  // OpenSSL's generator keeps its state per thread; libuuid's random form
  // re-seeds and asks the kernel on every call.
  thread_local RandomStore store;
  uuid_t raw;
  if (store.take(raw)) {
    // Sets the version (4) and variant bits and leaves 122 random ones: 0xAB becomes 0x4B here,
    // and 0xFF becomes 0xBF in byte 8.
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);
  } else {
    uuid_generate_random(raw);
  }
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

// The result of unlink is ignored, so a file that is already gone does no harm.
RemovedAtExit::~RemovedAtExit() { ::unlink(path_.c_str()); }

unsigned cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this thread may run on, which can be fewer than the machine
  // has. The fallback can report 0 for unknown, hence the minimum of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void set_thread_name(std::string_view name) {
  // Linux allows 15 bytes plus the terminator and rejects longer names. The copy also supplies the
  // terminator that a view may lack.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::optional<std::string> executable_dir() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminator, so the length must come from `n`.
  std::string path(buffer, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // A binary directly under the root keeps its slash: "/app" gives "/", "/usr/bin/app" gives
  // "/usr/bin".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace orvix::util
