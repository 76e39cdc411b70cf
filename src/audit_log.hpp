// Where the audit log of agent clients lives: "logs/audit.jsonl" under the
// data directory, and the one older file a rotation keeps beside it. The
// socket front end writes it; the agents' methods read it.
#pragma once

#include <string>
#include <string_view>

namespace orvix::audit_log {

std::string path(std::string_view data_dir);
std::string old_path(std::string_view data_dir);

}  // namespace orvix::audit_log
