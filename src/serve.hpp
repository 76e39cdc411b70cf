// Server mode: engine lock, Unix socket, clients, idle exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvix::serve {

void run_serve(const std::string& data_dir, const std::optional<std::string>& http, std::uint64_t idle_exit_secs);

}  // namespace orvix::serve
