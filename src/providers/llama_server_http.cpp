// The HTTP client of the llama-server children: one request per loopback
// connection, the whole reply read until the server closes it.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_internal.hpp"
#include "util.hpp"

namespace orvix::providers::llama_server {
namespace detail {

// Sends one blocking request to a model server on the loopback address and turns the raw reply
// into a status and a body. http_request drives the steps: connect_loopback yields the socket, the
// read time-out is set before anything is sent, write_all sends what request_text built, and
// read_to_end collects the bytes that parse_http_reply splits, with parse_status and dechunk.
// Failed system calls end in fail_os, which throws the system's text together with the error
// number. No state is kept between requests.
[[noreturn]] void fail_os(int err) { throw Error(std::strerror(err)).with_code(ErrorKind::os, err); }

// Owns the list getaddrinfo allocates, so it is freed on both the return and the throwing paths of
// connect_loopback.
struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// Connects to 127.0.0.1:port, trying each resolved address and keeping the
// last error. No time-out: a loopback connect is answered at once.
util::UniqueFd connect_loopback(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrList addrs;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo("127.0.0.1", service.c_str(), &hints, &addrs.head);
  if (rc != 0) throw Error(gai_strerror(rc));
  // Reported only if the address list turns out empty; otherwise each failed attempt overwrites
  // it.
  int last_err = ECONNREFUSED;
  for (addrinfo* a = addrs.head; a != nullptr; a = a->ai_next) {
    // Close-on-exec keeps the socket from leaking into programs this process starts. A failed
    // attempt closes its socket when fd leaves scope.
    util::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last_err = errno;
      continue;
    }
    int r;
    do {
      r = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return fd;
    last_err = errno;
  }
  fail_os(last_err);
}

void set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  // At least 1 ms, because a zero timeval would switch the time-out off. For example, 1500 ms
  // becomes 1 s and 500000 us. The limit applies to each recv, not to the whole reply, so a slow
  // but steady reply can take longer.
  auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) fail_os(errno);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t recv_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A read time-out reports EAGAIN; name it as the time-out it is.
    if (errno == EAGAIN || errno == EWOULDBLOCK) fail_os(ETIMEDOUT);
    fail_os(errno);
  }
}

// Ends only when recv_some returns 0, that is, when the server closes the connection; a time-out
// or error throws and the bytes gathered so far are lost.
std::string read_to_end(int fd) {
  std::string raw;
  char buf[16384];
  while (std::size_t n = recv_some(fd, buf, sizeof buf)) raw.append(buf, n);
  return raw;
}

// The second white-space separated word of the head as a u16, else 0.
std::uint16_t parse_status(std::string_view head) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < head.size() && is_space(head[i])) ++i;
    std::size_t start = i;
    while (i < head.size() && !is_space(head[i])) ++i;
    // For "HTTP/1.1 200 OK" word 0 is the protocol and word 1 is "200". A value that is no number
    // or exceeds 65535 gives 0, which callers comparing with 200 treat as a failure.
    if (word == 1) {
      auto value = util::parse_unsigned(head.substr(start, i - start));
      if (!value || *value > UINT16_MAX) return 0;
      return static_cast<std::uint16_t>(*value);
    }
  }
  return 0;
}

// A hexadecimal chunk size with an optional leading "+"; none on anything else.
std::optional<std::size_t> parse_hex_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Checked before the shift, so no high digit is pushed out. "1a" gives 1, then 1 * 16 + 10 =
    // 26.
    if (value > (SIZE_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::size_t>(digit);
  }
  return value;
}

// "Connection: close" is what lets read_to_end finish, since it waits for the end of the stream.
// Content-Length counts bytes and is 0 for an empty payload.
std::string request_text(std::string_view method, std::string_view path, std::string_view payload) {
  std::string request;
  request.reserve(payload.size() + 160);
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(payload.size())).append("\r\nConnection: close\r\n\r\n");
  request.append(payload);
  return request;
}

}  // namespace detail

using namespace detail;

// Walks size line, data and line break in turn: "5\r\nhello\r\n0\r\n\r\n" yields "hello" and stops
// at the zero size. An unreadable size or a chunk longer than the remaining text also stops the
// loop, and the chunks gathered before it are returned without an error.
std::string dechunk(std::string_view rest) {
  std::string body;
  for (;;) {
    auto line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) break;
    auto size = parse_hex_size(util::trim(rest.substr(0, line_end)));
    if (!size) break;
    rest.remove_prefix(line_end + 2);
    if (*size == 0 || *size > rest.size()) break;
    body.append(rest.substr(0, *size));
    rest.remove_prefix(*size);
    while (rest.starts_with("\r\n")) rest.remove_prefix(2);
  }
  return body;
}

HttpReply parse_http_reply(std::string_view raw_bytes) {
  // head and rest are views into this string, so it must outlive them; the reply gets its own copy
  // of the body.
  const std::string text = util::lossy_utf8(raw_bytes);
  auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) throw Error("bad http response");
  std::string_view head(text.data(), head_end);
  std::string_view rest(text.data() + head_end + 4, text.size() - head_end - 4);
  HttpReply reply{parse_status(head), {}};
  // The head is lowered first because header names are case-insensitive.
  if (util::to_lower_ascii(head).find("transfer-encoding: chunked") != std::string::npos) {
    reply.body = dechunk(rest);
  } else {
    reply.body = std::string(rest);
  }
  return reply;
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view path,
                       const std::optional<std::string>& body, std::chrono::milliseconds read_timeout) {
  util::UniqueFd socket = connect_loopback(port);
  set_read_timeout(socket.get(), read_timeout);
  const std::string_view payload = body ? std::string_view(*body) : std::string_view{};
  write_all(socket.get(), request_text(method, path, payload));
  return parse_http_reply(read_to_end(socket.get()));
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes started: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
             std::uint32_t(std::uint8_t(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t left = bytes.size() - i;
  // One or two bytes remain and are padded to a full group of four. The single byte "A" (65) gives
  // the indexes 16 and 16, hence "QQ==".
  if (left > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace orvix::providers::llama_server
