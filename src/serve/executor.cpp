/*
 * Runs library requests on one of three kinds of database connection, picked by the lane that
 * comes with each request. Text requests are parsed and stripped of their restriction first, then
 * take the same path as ready-made ones. Read calls borrow a pooled connection and may be run
 * again on the shared write connection, default calls go straight to that one, and heavy calls
 * open their own. The remaining methods skip the lanes and use the write lock or the pool
 * directly.
 */
#include "serve/executor.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "extension.hpp"
#include "log.hpp"
#include "rpc/dispatch.hpp"

namespace orvix::serve {

using json = nlohmann::json;

namespace {

constexpr std::string_view kExecutorLogTarget = "orvix_engine::serve";

// A method name in its debug form: Some("name").
std::string debug_method(std::string_view method) { return "Some(" + extension::debug_quoted(method) + ")"; }

// Whether the request's text would hold a double quote followed by "watch."
// (the method, a key or a text starting so, or a text holding the quote).
bool mentions_watch(const json& value) {
  // Parsed text has lost its outer quotes, so a match at the start stands for the opening quote:
  // "watch.add" matches, "rewatch.add" does not.
  auto text_mentions = [](const std::string& text) {
    return text.starts_with("watch.") || text.find("\"watch.") != std::string::npos;
  };
  if (value.is_string()) return text_mentions(value.get_ref<const std::string&>());
  if (value.is_array()) return std::any_of(value.begin(), value.end(), mentions_watch);
  if (value.is_object()) {
    // Keys count as well as values, at any depth: {"calls": [{"method": "watch.add"}]} is found
    // through object, array and object.
    for (const auto& [key, member] : value.items()) {
      if (text_mentions(key) || mentions_watch(member)) return true;
    }
  }
  return false;
}

std::int64_t count_tasks(db::Connection& conn, std::string_view status) {
  return conn.query_int64("SELECT COUNT(*) FROM tasks WHERE status = ?1", status);
}

}  // namespace

LaneExecutor::LaneExecutor(std::string data_dir, std::string db_path, SharedWriteConnection write,
                           std::shared_ptr<db_pool::ReadPool> read_pool, WatcherNotify watcher)
    : data_dir_(std::move(data_dir)),
      db_path_(std::move(db_path)),
      write_(std::move(write)),
      read_pool_(std::move(read_pool)),
      watcher_(std::move(watcher)) {}

rpc::JsonRpcReply LaneExecutor::run(const rpc::JsonRpcRequest& request, const std::optional<std::string>& agent,
                                     rpc::Lane lane) const {
  switch (lane) {
    case rpc::Lane::read: {
      auto reply = read_pool_->with(
          [&](db::Connection& conn) { return rpc::handle_request(conn, data_dir_, request, agent); });
      // A flagged reply is dropped whole, and the request starts again from the beginning on the
      // write connection.
      if (!reply.readonly_failure) return reply;
      // The pooled connection is back in the pool before the write lock is
      // taken, so no call ever holds two connections.
      log::warn(kExecutorLogTarget, "{} is on the read lane but writes; rerunning on the write connection",
                debug_method(request.method));
      return rpc::run_on_write_connection(*write_, data_dir_, request, agent);
    }
    case rpc::Lane::default_: {
      auto reply = rpc::run_on_write_connection(*write_, data_dir_, request, agent);
      // Told only after the call has returned, so the watcher reads the roots as the call left
      // them. An error reply does not hold the message back.
      if (watcher_ && (request.method.starts_with("watch.") || mentions_watch(request.params))) watcher_();
      return reply;
    }
    case rpc::Lane::heavy: {
      std::optional<db::Connection> conn;
      try {
        // Opened for this one call and closed on return, so a long call takes neither the write
        // lock nor a pooled connection here.
        conn.emplace(db::open(db_path_));
      } catch (...) {
        return rpc::error_reply(request.id, rpc::kMethodError, "open db: " + current_error().chained());
      }
      return rpc::handle_request(*conn, data_dir_, request, agent);
    }
  }
  return rpc::error_reply(request.id, rpc::kHandlerPanicked, "handler panicked: unknown lane");
}

std::string LaneExecutor::run_on_lane(std::string_view text, rpc::Lane lane) const {
  rpc::ReadRequest read = rpc::read_request(text);
  if (!read.request) return rpc::reply_text(rpc::error_reply(nullptr, rpc::kParseError, "Parse error: " + read.message));
  std::optional<std::string> agent;
  // A reference, so the erase below changes the request that is run; the text is copied out before
  // its iterator becomes invalid.
  if (auto& params = read.request->params; params.is_object()) {
    if (auto it = params.find("_agentAccess"); it != params.end()) {
      if (it->is_string()) agent = it->get<std::string>();
      params.erase(it);
    }
  }
  return rpc::reply_text(run(*read.request, agent, lane));
}

bool LaneExecutor::has_queued_work() const {
  auto conn = write_->lock();
  try {
    if (count_tasks(*conn, "queued") > 0) return true;
  } catch (const Error&) {
  }
  // Counted in a try of its own, so a failed count of queued tasks still lets running ones be
  // seen.
  try {
    return count_tasks(*conn, "running") > 0;
  } catch (const Error&) {
    return false;
  }
}

json LaneExecutor::dispatch_on_write_connection(std::string_view method, const json& params) const {
  auto conn = write_->lock();
  // Unlike in the lanes, a failure here is thrown to the caller.
  return rpc::dispatch(*conn, data_dir_, method, params);
}

std::vector<std::string> LaneExecutor::enabled_watch_roots() const {
  try {
    return read_pool_->with([](db::Connection& conn) {
      std::vector<std::string> roots;
      auto stmt = conn.cached("SELECT path FROM watch_sources WHERE enabled = 1 ORDER BY created_at");
      while (stmt->step()) roots.push_back(stmt->column_text(0));
      return roots;
    });
  } catch (...) {
    // Rows read before the failure are dropped too, so a partial list is never returned.
    return {};
  }
}

}  // namespace orvix::serve
