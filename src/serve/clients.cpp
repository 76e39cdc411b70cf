/*
 * Keeps the list of clients, finds the one a token belongs to and decides which methods it may
 * call. load_clients reads clients.json, adds default entries when the desktop client is missing,
 * and returns a Clients object whose check method maps a token to a client. That client's scope
 * then feeds allowed or allowed_with_params, and hello_result describes the engine to it. The
 * remaining functions build and inspect reply texts. The watcher flag is atomic, as it is
 * process-wide state that changes while the engine runs.
 */
#include "serve/clients.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "extension.hpp"
#include "log.hpp"
#include "rpc/reply.hpp"
#include "serve/audit.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"
#include "version.hpp"

namespace orvix::serve {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::serve";

// With the replace handler, invalid UTF-8 becomes a replacement character instead of making dump
// throw.
std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The 16 raw bytes become 32 hex digits without hyphens.
std::string uuid_v4_hex() {
  uuid_t raw;
  uuid_generate_random(raw);
  std::string out;
  util::hex_lower(std::span<const std::uint8_t>(raw, sizeof raw), out);
  return out;
}

// Matches exactly, case included; none makes load_clients skip the entry.
std::optional<Scope> parse_scope(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "full") return Scope::full;
  if (text == "read") return Scope::read;
  return std::nullopt;
}

// Looks at the name alone, whatever the entry's token or scope.
bool names_desktop(const json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("name");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == "desktop";
}

json new_entry(std::string_view name, std::string_view scope, const std::string& now) {
  return json{{"createdAt", now}, {"name", name}, {"scope", scope}, {"token", new_token()}};
}

// The file holds every client's token: one that other users may read or
// write is made this user's alone before it is used. The mode is changed on
// the opened file, and only on a file with no other name, so no other file
// (one a link names) has its mode changed.
void close_to_others(int fd, const struct stat& info) {
  // The mask 077 covers the group and other bits: 0644 leaves 044 and goes on, 0600 leaves 0 and
  // returns.
  if ((info.st_mode & 077) == 0) return;
  const unsigned old_mode = info.st_mode & 07777;
  if (info.st_nlink > 1) {
    log::warn(kTarget, "clients.json is open to other users (mode {:o}) and has other names; its mode is left as it is",
              old_mode);
    return;
  }
  if (::fchmod(fd, 0600) != 0) {
    log::warn(kTarget, "clients.json is open to other users (mode {:o}) and could not be closed: {}", old_mode,
              std::strerror(errno));
    return;
  }
  log::warn(kTarget, "clients.json was open to other users (mode {:o}); its mode is now 600", old_mode);
}

// The text of clients.json, none when there is none. It is read only from a
// regular file of the data directory itself: a link there is refused, never
// followed.
std::optional<std::string> read_clients_file(const std::string& path) {
  constexpr std::uint64_t kLimit = 64ull << 20;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the S_ISREG test
  // below then refuses it.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    // O_NOFOLLOW makes open fail this way when the last part of the path is a link; links among
    // the directories above it are still followed.
    if (err == ELOOP) {
      throw Error(path + " is a symbolic link: the engine keeps its clients' tokens only in a file of its own");
    }
    throw os_error("read", err).context("read " + path);
  }
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) throw os_error("read", errno).context("read " + path);
  if (!S_ISREG(info.st_mode)) throw Error("not a regular file").context("read " + path);
  auto text = util::read_all(fd.get(), kLimit, "read " + path);
  // Problems with the mode are only logged, so the text is returned even when the mode stays as it
  // was.
  close_to_others(fd.get(), info);
  return text;
}

std::atomic<bool> g_watcher_started{false};

// What installed extensions add: whether the first extension declaring
// `method` puts it on the read lane, and their capability names in
// installation order.
std::optional<bool> extension_declares_read(std::string_view method) {
  auto kind = extension::declared_kind(method);
  if (!kind) return std::nullopt;
  // A method declared with another kind gives false, which differs from none: no extension
  // declares it.
  return *kind == static_cast<int>(extension::MethodKind::read);
}
std::vector<std::string> extension_capabilities() { return extension::capabilities(); }

}  // namespace

std::string_view scope_text(Scope scope) { return scope == Scope::full ? "full" : "read"; }

std::optional<Client> Clients::check(std::string_view token) const {
  // Refused up front, so an entry whose token is empty can never match.
  if (token.empty()) return std::nullopt;
  // No early exit: each entry costs the same whether or not an earlier one matched.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    bool same = util::constant_time_equal(list_[i].token, token);
    // When two entries share a token, the first in the list wins.
    if (same && !found) found = i;
  }
  if (!found) return std::nullopt;
  return list_[*found];
}

// Two random UUIDs give 64 hex digits, of which 244 bits are random, as each UUID fixes 6 of its
// 128.
std::string new_token() { return uuid_v4_hex() + uuid_v4_hex(); }

// Only a missing file leads to a fresh document. One that cannot be read or parsed throws before
// anything is written, so a damaged file is not replaced and its tokens are not lost. A single
// malformed entry is merely skipped.
Clients load_clients(const std::string& data_dir) {
  const std::string path = util::join_path(data_dir, "clients.json");
  json doc;
  bool is_new = false;
  auto text = read_clients_file(path);
  if (!text) {
    doc = json{{"clients", json::array()}, {"version", 1}};
    is_new = true;
  } else {
    try {
      doc = json::parse(*text);
    } catch (const json::exception& e) {
      throw Error(e.what()).context("parse " + path);
    }
  }

  // The order matters: operator[] throws on most non-objects and would insert a null member for a
  // missing key.
  if (!doc.is_object() || !doc.contains("clients") || !doc["clients"].is_array()) {
    throw Error("clients.json: `clients` must be an array");
  }
  // A reference into doc, so entries added below are part of what is written back.
  json& entries = doc["clients"];

  bool has_desktop = false;
  for (const auto& entry : entries) has_desktop = has_desktop || names_desktop(entry);
  if (!has_desktop) {
    const std::string now = utc_timestamp(std::chrono::system_clock::now());
    entries.push_back(new_entry("desktop", "full", now));
    // Added only with a new file, so an "mcp" entry removed from an existing one does not come
    // back.
    if (is_new) entries.push_back(new_entry("mcp", "read", now));
    const std::string tmp = path + ".tmp";
    // The whole document is written, so malformed entries and members unknown to this code
    // survive.
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    try {
      util::write_file_replace(path, text, tmp, 0600);
    } catch (const Error& e) {
      // A failure to create the temporary file names it; the later steps carry
      // their own system error.
      if (e.chain().front().rfind("create ", 0) == 0) throw e.context("write " + tmp);
      throw;
    }
  }

  std::vector<Client> list;
  for (const auto& entry : entries) {
    std::optional<Scope> scope;
    if (entry.is_object()) {
      auto name = entry.find("name");
      auto token = entry.find("token");
      auto scope_it = entry.find("scope");
      if (scope_it != entry.end()) scope = parse_scope(*scope_it);
      if (name != entry.end() && name->is_string() && token != entry.end() && token->is_string() && scope) {
        list.push_back(Client{name->get<std::string>(), token->get<std::string>(), *scope});
        continue;
      }
    }
    // The token is erased from a copy, so it stays out of the log line while doc keeps the entry
    // whole.
    json shown = entry;
    if (shown.is_object()) shown.erase("token");
    log::warn(kTarget, "clients.json: skipping malformed entry {}", dump_compact(shown));
  }
  return Clients(std::move(list));
}

// Names are compared exactly. A read client is refused a method that is not listed here, unless an
// extension declares it as read.
const std::array<std::string_view, 25>& read_scope_methods() {
  static const std::array<std::string_view, 25> methods = {
      "engine.hello",          "search.query",          "search.hybrid",
      "search.smart",          "search.overview",       "memory.ask",
      "memory.searchMemory",   "llm.overview",          "library.getAsset",
      "library.listSegments",  "library.listSpeakers",  "library.listPeople",
      "library.listPeopleForAsset", "library.personMedia", "library.listRecent",
      "library.listFolder",    "library.listChapters",  "library.getSummary",
      "collections.list",      "collections.get",       "watch.list",
      "tasks.queueStats",      "tasks.list",            "events.subscribe",
      "events.unsubscribe",
  };
  return methods;
}

bool allowed(Scope scope, std::string_view method, const json& message) {
  // A null value stands in for absent params, so the pointer always has a target and nothing is
  // copied.
  static const json none;
  const json* params = &none;
  if (message.is_object()) {
    auto it = message.find("params");
    if (it != message.end()) params = &*it;
  }
  return allowed_with_params(scope, method, *params);
}

bool allowed_with_params(Scope scope, std::string_view method, const json& params) {
  if (scope == Scope::full) return true;
  bool generate = false;
  if (params.is_object()) {
    auto g = params.find("generate");
    // Only a boolean true counts; the string "true" or the number 1 leaves generate false.
    generate = g != params.end() && g->is_boolean() && g->get<bool>();
  }
  for (auto name : read_scope_methods()) {
    if (name != method) continue;
    // Leaves the loop without deciding: the extension lookup below has the last word, and the call
    // is refused if no extension declares the method as read.
    if (method == "library.listChapters" && generate) break;
    return true;
  }
  if (auto read_lane = extension_declares_read(method)) return *read_lane;
  return false;
}

json hello_result(const Client& client, const std::string& data_dir) {
  json capabilities = json::array({"rpc", "events"});
  // Read at the time of the call, so a client that says hello before the watcher starts does not
  // see "watch".
  if (watcher_started()) capabilities.push_back("watch");
  for (const auto& name : extension_capabilities()) capabilities.push_back(name);
  json result = {
      {"apiVersion", "1.0"},
      {"capabilities", std::move(capabilities)},
      {"client", client.name},
      {"engineVersion", kEngineVersion},
      {"scope", scope_text(client.scope)},
  };
  // A read client is not told where the data lives.
  if (client.scope == Scope::full) result["dataDir"] = data_dir;
  return result;
}

void mark_watcher_started() { g_watcher_started.store(true); }
bool watcher_started() { return g_watcher_started.load(); }

std::string rpc_result(const json& id, const json& result) {
  return rpc::reply_text(rpc::result_reply(id, result), rpc::KeyOrder::sorted);
}

std::string rpc_error(const json& id, std::int32_t code, std::string_view message) {
  return rpc::reply_text(rpc::error_reply(id, code, std::string(message)), rpc::KeyOrder::sorted);
}

bool is_error_reply(std::string_view reply) {
  // The false argument makes parse return a discarded value instead of throwing, and such
  // unreadable text counts as an error. Valid JSON that is not an object does not, nor does a null
  // "error" member.
  json value = json::parse(reply, nullptr, false);
  if (value.is_discarded()) return true;
  if (!value.is_object()) return false;
  auto it = value.find("error");
  return it != value.end() && !it->is_null();
}

}  // namespace orvix::serve
