// The loopback HTTP endpoint's answer to raw request bytes, decided by the
// endpoint's own steps in their order: reading, the route, the Host and
// Origin check, then the Authorization header and the body. Any bytes end in
// one of the endpoint's statuses, or in a closed connection.
#include <boost/beast/http/parser.hpp>
#include <cstdlib>
#include <set>

#include "fuzz_support.hpp"
#include "serve/http.hpp"

namespace {

namespace http = orvix::serve::http;
constexpr std::uint16_t kPort = 8123;

// 0: the connection closes without an answer; 101: the WebSocket upgrade
// goes ahead; 200: the request reaches its session.
int status_for(std::string_view raw) {
  http::beast_http::request_parser<http::beast_http::string_body> parser;
  parser.body_limit(http::kBodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  boost::asio::const_buffer rest(raw.data(), raw.size());
  while (!ec && !parser.is_done() && rest.size() > 0) {
    std::size_t used = parser.put(rest, ec);
    if (ec == http::beast_http::error::need_more) ec = {};
    if (used == 0 && !ec) break;
    rest += used;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) {
    auto refusal = http::read_failure_response(ec);
    return refusal ? refusal->result_int() : 0;
  }
  const http::Request& request = parser.get();
  if (auto refusal = http::route_refusal(request)) return refusal->result_int();
  if (auto refusal = http::check_origin(request, kPort)) return refusal->result_int();
  if (request.method() == http::beast_http::verb::get) return 101;
  auto post = http::post_request(request, request.body());
  return post.refusal ? post.refusal->result_int() : 200;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<int> known = {0, 101, 200, 400, 401, 403, 404, 405, 413};
  if (known.count(status_for(orvix::fuzz::as_text(data, size))) == 0) std::abort();
  return 0;
}
