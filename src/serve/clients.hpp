// Server clients: the list in "clients.json", token look-up, what each scope
// may call, the "engine.hello" result and the connection-level reply texts.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::serve {

enum class Scope { full, read };

// "full" or "read".
std::string_view scope_text(Scope scope);

struct Client {
  std::string name;
  std::string token;
  Scope scope = Scope::read;
};

// The clients of "clients.json" in file order; immutable once loaded.
class Clients {
 public:
  Clients() = default;
  explicit Clients(std::vector<Client> list) : list_(std::move(list)) {}

  // The first client holding exactly `token`; none for the empty text. Every
  // entry is compared, in constant time each, so the time taken does not tell
  // which entry (or how much of a token) matched.
  std::optional<Client> check(std::string_view token) const;

  const std::vector<Client>& list() const { return list_; }

 private:
  std::vector<Client> list_;
};

// Loads "clients.json" from the data directory, creating it (with a "desktop"
// and an "mcp" client) on the first start, and adding a "desktop" client
// whenever none is named so. Throws when the file cannot be read, parsed or
// rewritten.
Clients load_clients(const std::string& data_dir);

// A new client token: two random version-4 UUIDs as 64 lower-case hex digits.
std::string new_token();

// The 25 methods a read-scope client may call, in their documented order.
const std::array<std::string_view, 25>& read_scope_methods();

// Whether a client of `scope` may call `method`; `message` is the whole
// parsed request (its "/params/generate" matters for "library.listChapters").
bool allowed(Scope scope, std::string_view method, const nlohmann::json& message);
// The same from the request's params alone.
bool allowed_with_params(Scope scope, std::string_view method, const nlohmann::json& params);

// The result member of the reply to "engine.hello".
nlohmann::json hello_result(const Client& client, const std::string& data_dir);

// The folder watcher calls this once it runs; "engine.hello" then lists the
// capability "watch" for the rest of the process.
void mark_watcher_started();
bool watcher_started();

// One complete JSON-RPC reply as compact JSON, members in byte order of their
// keys, without a line end.
std::string rpc_result(const nlohmann::json& id, const nlohmann::json& result);
std::string rpc_error(const nlohmann::json& id, std::int32_t code, std::string_view message);

// True for a reply text that does not parse or whose "error" is not null.
bool is_error_reply(std::string_view reply);

}  // namespace orvix::serve
