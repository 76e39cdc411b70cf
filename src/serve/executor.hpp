// The lane executor of server mode: every accepted call runs on the library
// connection its lane calls for, and a few callbacks share the same lock
// rules (the idle check for queued work, the folder watcher's method runner
// and its roots).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/write_connection.hpp"
#include "db_pool.hpp"
#include "rpc/lanes.hpp"
#include "rpc/reply.hpp"
#include "rpc/request.hpp"

namespace orvix::serve {

// The watcher's "read your roots again" message; absent when no watcher runs.
using WatcherNotify = std::function<void()>;

class LaneExecutor {
 public:
  LaneExecutor(std::string data_dir, std::string db_path, SharedWriteConnection write,
               std::shared_ptr<db_pool::ReadPool> read_pool, WatcherNotify watcher = {});

  // Runs one request on its lane's connection, for the restricted client
  // `agent` when there is one. Every failure of the call becomes an error
  // reply; only a broken invariant of the executor itself throws.
  rpc::JsonRpcReply run(const rpc::JsonRpcRequest& request, const std::optional<std::string>& agent,
                        rpc::Lane lane) const;

  // The same from a request text, the reply as one compact JSON text; a
  // restriction named in "_agentAccess" applies.
  std::string run_on_lane(std::string_view request, rpc::Lane lane) const;

  // Whether the task table holds queued or running tasks; false when the
  // query fails.
  bool has_queued_work() const;

  // Runs a library method directly on the write connection (no envelope, no
  // access rules), for the folder watcher.
  nlohmann::json dispatch_on_write_connection(std::string_view method, const nlohmann::json& params) const;

  // The enabled watch folders in the order they were added; empty when the
  // listing fails.
  std::vector<std::string> enabled_watch_roots() const;

 private:
  std::string data_dir_;
  std::string db_path_;
  SharedWriteConnection write_;
  std::shared_ptr<db_pool::ReadPool> read_pool_;
  WatcherNotify watcher_;
};

}  // namespace orvix::serve
