// The task table as clients see it: every task with its status group.
#pragma once

#include "rpc/call.hpp"

namespace orvix::task_table {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_all = rpc::not_available;  // "tasks.listAll"

}  // namespace orvix::task_table
