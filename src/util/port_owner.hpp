// Who holds a loopback TCP port, read from the kernel's socket tables. A child
// told to serve on a port may find it taken in the moment between the port's
// choice and its own bind; these tell the child's own server from another
// process answering there.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace orvix::util {

// Whether `pid`, or a process descended from it, holds a socket listening on
// 127.0.0.1:port (or on every IPv4 address at that port).
bool process_tree_listens_on(pid_t pid, std::uint16_t port);

// Whether another socket keeps 127.0.0.1:port from being bound now (one
// listening there, or bound without address reuse).
bool loopback_port_taken(std::uint16_t port);

}  // namespace orvix::util
