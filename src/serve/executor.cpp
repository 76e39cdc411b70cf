#include "serve/executor.hpp"

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "error.hpp"
#include "extension.hpp"
#include "log.hpp"

namespace orvix::serve {

using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "orvix_engine::serve";

// The method of a request text in its debug form: Some("name") or None.
std::string debug_method(std::string_view request) {
  try {
    json value = json::parse(request);
    if (value.is_object()) {
      auto it = value.find("method");
      if (it != value.end() && it->is_string()) {
        return "Some(" + extension::debug_quoted(it->get_ref<const std::string&>()) + ")";
      }
    }
  } catch (const json::exception&) {
  }
  return "None";
}

std::string serialise(const rpc::JsonRpcReply& reply) {
  try {
    return rpc::reply_text(reply);
  } catch (const std::exception& error) {
    json fallback = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32603}, {"message", error.what()}}}};
    return fallback.dump(-1, ' ', false, json::error_handler_t::replace);
  }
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

std::string LaneExecutor::run_on_lane(std::string_view request, rpc::Lane lane) const {
  rpc::JsonRpcReply reply;
  switch (lane) {
    case rpc::Lane::read: {
      reply = read_pool_->with([&](db::Connection& conn) { return rpc::handle_line(conn, data_dir_, request); });
      if (reply.readonly_failure) {
        // The pooled connection is back in the pool before the write lock is
        // taken, so no call ever holds two connections.
        log::warn(kTarget, "{} is on the read lane but writes; rerunning on the write connection",
                  debug_method(request));
        reply = rpc::run_on_write_connection(*write_, data_dir_, request);
      }
      break;
    }
    case rpc::Lane::default_: {
      reply = rpc::run_on_write_connection(*write_, data_dir_, request);
      if (watcher_ && request.find("\"watch.") != std::string_view::npos) watcher_();
      break;
    }
    case rpc::Lane::heavy: {
      std::optional<db::Connection> conn;
      try {
        conn.emplace(db::open(db_path_));
      } catch (...) {
        return serialise(rpc::error_reply_for(request, "open db: " + current_error().chained()));
      }
      reply = rpc::handle_line(*conn, data_dir_, request);
      break;
    }
  }
  return serialise(reply);
}

bool LaneExecutor::has_queued_work() const {
  auto conn = write_->lock();
  try {
    if (count_tasks(*conn, "queued") > 0) return true;
  } catch (const Error&) {
  }
  try {
    return count_tasks(*conn, "running") > 0;
  } catch (const Error&) {
    return false;
  }
}

json LaneExecutor::dispatch_on_write_connection(std::string_view method, const json& params) const {
  auto conn = write_->lock();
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
    return {};
  }
}

}  // namespace orvix::serve
