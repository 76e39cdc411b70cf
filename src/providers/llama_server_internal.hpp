// Pieces of the model-server client shared between its files and their tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"

namespace orvix::providers::llama_server::detail {

// How much of a failed reply's body an error quotes, and how long an embedding query may take before it is
// logged as slow.
inline constexpr std::size_t kErrorBodyChars = 200;
inline constexpr auto kSlowQuery = std::chrono::milliseconds(500);

// ---- Query cache --------------------------------------------------------------
// First in, first out, at most 32 entries of (key, model id, vector); a hit
// does not move its entry. Text queries and picture queries share it.

inline constexpr std::size_t kQueryCacheSize = 32;

std::string query_cache_key(std::string_view model_id, std::string_view text_as_sent);
std::optional<std::pair<std::string, std::vector<float>>> query_cache_find(const std::string& key);
void query_cache_put(std::string key, std::string model_id, std::vector<float> vector);

// Query embeddings under way; document batches hold back while it is above 0.
extern std::atomic<int> QUERIES_IN_FLIGHT;

class QueryInFlight {
 public:
  QueryInFlight() { QUERIES_IN_FLIGHT.fetch_add(1); }
  ~QueryInFlight() { QUERIES_IN_FLIGHT.fetch_sub(1); }
  QueryInFlight(const QueryInFlight&) = delete;
  QueryInFlight& operator=(const QueryInFlight&) = delete;
};

// Size of a file in bytes, 0 when it cannot be read.
std::uint64_t file_bytes(const std::optional<std::string>& path);

// ---- Loopback connections ---------------------------------------------------------

[[noreturn]] void fail_os(int err);
// A connected socket to 127.0.0.1:port; throws the operating system's text.
util::UniqueFd connect_loopback(std::uint16_t port);
void set_read_timeout(int fd, std::chrono::milliseconds timeout);
void write_all(int fd, std::string_view data);
// One read of at most `size` bytes (0 at the end of the stream); a read
// time-out throws ETIMEDOUT's text.
std::size_t recv_some(int fd, char* buf, std::size_t size);
// "POST /path HTTP/1.1" with the client's headers and the payload.
std::string request_text(std::string_view method, std::string_view path, std::string_view payload);
// The second white-space separated word of a reply head as a u16, else 0.
std::uint16_t parse_status(std::string_view head);
// A hexadecimal chunk size with an optional leading "+"; none on anything else.
std::optional<std::size_t> parse_hex_size(std::string_view text);

// ---- Server-sent events of a streamed chat -------------------------------------
// Fed the body bytes of the reply as they arrive: undoes the chunked framing,
// keeps an incomplete UTF-8 character and an unfinished line for the next
// feed, and hands out the content pieces of the complete "data:" lines.

struct StreamUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

class StreamDecoder {
 public:
  explicit StreamDecoder(bool chunked) : chunked_(chunked) {}
  // The content pieces of the lines completed by `bytes`, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // The zero-size chunk of a chunked reply has been seen.
  bool last_chunk_seen() const { return last_chunk_; }
  const std::optional<StreamUsage>& usage() const { return usage_; }

 private:
  void dechunk(std::string& out);
  void take_lines(std::vector<std::string>& pieces);
  void handle_line(std::string_view line, std::vector<std::string>& pieces);

  bool chunked_;
  bool last_chunk_ = false;
  std::optional<std::size_t> chunk_left_;  // none: a size line is expected
  std::string raw_;
  std::string pending_utf8_;
  std::string text_;
  std::optional<StreamUsage> usage_;
};

}  // namespace orvix::providers::llama_server::detail
