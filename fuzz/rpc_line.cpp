// The JSON-RPC request reader and the line handler over an in-memory
// library: any line is answered with one reply carrying a code the
// front end documents, never -32603. Methods that read or write files (imports,
// exports, models, media) are only read, not run: the line handler runs the
// read-lane methods, which touch nothing but the library.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "fuzz_support.hpp"
#include "log.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "rpc/reply.hpp"
#include "rpc/request.hpp"

namespace {

bool runs_here(const orvix::rpc::ReadRequest& read) {
  if (!read.request) return true;
  auto methods = orvix::rpc::read_lane_methods();
  return std::find(methods.begin(), methods.end(), read.request->method) != methods.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvix::fuzz::PrivateDir dir;
  static orvix::db::Connection conn = [] {
    orvix::log::install("off");
    auto opened = orvix::db::open(":memory:");
    orvix::db::migrate(opened);
    return opened;
  }();
  std::string_view line = orvix::fuzz::as_text(data, size);
  auto read = orvix::rpc::read_request(line);
  if (!runs_here(read)) return 0;
  auto reply = orvix::rpc::handle_line(conn, dir.path(), line);
  if (reply.error) {
    static const std::set<int> codes = {orvix::rpc::kParseError, orvix::rpc::kMethodError, -32602,
                                        orvix::rpc::kAccessDenied};
    if (codes.count(reply.error->code) == 0) std::abort();
  } else if (!reply.result) {
    std::abort();
  }
  (void)orvix::rpc::reply_text(reply);
  return 0;
}
