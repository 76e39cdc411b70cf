/*
 * Finds a port's owner by joining two views under /proc. The TCP table gives the inodes of the
 * sockets listening on the port, and the descriptor links of a process show whether it holds one
 * of them. The given process is looked at first, and its descendants only if it holds none. The
 * check for a taken port uses none of this: it tries a bind of its own.
 */
#include "util/port_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::util {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kListenState = "0A";

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The inodes of the IPv4 sockets listening on the port at 127.0.0.1 or at
// every address. The table prints an address as the hexadecimal of its
// network-order bytes read as one native word, and the port in host order.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  const auto table = read_file("/proc/net/tcp");
  // An unreadable table counts as no listener, so process_tree_listens_on answers false.
  if (!table) return inodes;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The queue pair and the timer pair are each joined by a colon and so read as one field, which
    // makes the inode the tenth.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != kListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto address = parse_hex(std::string_view(local).substr(0, colon));
    const auto local_port = parse_hex(std::string_view(local).substr(colon + 1));
    if (!address || !local_port || *local_port != port) continue;
    if (*address == htonl(INADDR_LOOPBACK) || *address == htonl(INADDR_ANY)) inodes.insert(inode);
  }
  return inodes;
}

std::optional<pid_t> parent_of(const std::string& pid) {
  const auto stat = read_file("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// Reads every process's parent once into a parent-to-children map, then walks it breadth first
// from the root. Processes may start or end during the scan, so the result is a snapshot; one
// whose stat cannot be read is left out.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    const auto pid = parse_unsigned(name);
    if (!pid) continue;
    if (auto parent = parent_of(name)) children.emplace(*parent, static_cast<pid_t>(*pid));
  }
  std::vector<pid_t> tree{root};
  // Goes by index because push_back may reallocate the vector and would invalidate iterators.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

bool holds_any(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  // A descriptor folder that cannot be opened, because the process ended or belongs to another
  // user, yields no entries and so counts as holding nothing.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
    // The prefix is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so 5
    // are taken from position 8, giving "12345".
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

bool process_tree_listens_on(pid_t pid, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  if (holds_any(pid, inodes)) return true;
  // A wrapper that starts the server without exec leaves it to a descendant.
  const auto tree = process_tree(pid);  // the root first, already looked at
  return std::any_of(tree.begin() + 1, tree.end(), [&](pid_t member) { return holds_any(member, inodes); });
}

bool loopback_port_taken(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // Address reuse keeps connections lingering in TIME_WAIT from making the port look taken; a
  // listening socket still blocks the bind.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Other bind failures, such as lacking permission for a low port, do not count as taken. The
  // descriptor closes on return, so the port is not reserved for the caller.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

}  // namespace orvix::util
