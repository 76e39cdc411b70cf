// Running the queue's oldest task to its end on the calling thread, for a
// client that drives the pipeline itself.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rpc/call.hpp"
#include "tasks/services.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

// Runs the oldest queued task to its end on the calling thread, holding
// `conn` throughout: stages, persistence and post stages (whose progress is
// neither stored nor published). Gives the persistence's reply, or none when
// nothing was claimed. The thread's job options are cleared however it ends.
std::optional<nlohmann::json> process_next(db::Connection& conn, const std::string& data_dir,
                                           const Services& services = engine_services());

nlohmann::json handle_process_next(rpc::Call& call);  // "tasks.processNext"

}  // namespace orvix::tasks
