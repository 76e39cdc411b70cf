/*
 * Joins the data directory, "logs" and a fixed file name on each call, keeping no state.
 */
#include "audit_log.hpp"

#include "util.hpp"

namespace orvix::audit_log {

std::string path(std::string_view data_dir) { return util::join_path(util::join_path(data_dir, "logs"), "audit.jsonl"); }

std::string old_path(std::string_view data_dir) {
  return util::join_path(util::join_path(data_dir, "logs"), "audit.1.jsonl");
}

}  // namespace orvix::audit_log
