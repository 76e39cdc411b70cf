// Agent access: limiting an agent client to chosen collections and folders.
// Rules live in "agent-access.json" in the data directory and are read anew
// on every call. A restricted call runs with a per-thread filter that search
// and memory handlers consult, and its result is cut to the allowed assets.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::agent_access {

// The error code that marks an access refusal (the JSON-RPC code it becomes).
inline constexpr int kDeniedCode = -32003;

// An access refusal. Its kind survives added context, so `is_denied` finds it
// anywhere in a chain.
class Denied : public Error {
 public:
  explicit Denied(std::string message) : Error(std::move(message)) { with_code(ErrorKind::access_denied, kDeniedCode); }
};
bool is_denied(const Error& error);

// The methods a restricted agent client may call.
inline constexpr std::array<std::string_view, 14> AGENT_FILTERABLE_METHODS = {
    "memory.ask",          "engine.hello",         "search.hybrid",        "search.overview",
    "collections.get",     "collections.list",     "library.getAsset",     "library.getSummary",
    "library.listPeople",  "library.personMedia",  "library.listSegments", "library.listSpeakers",
    "library.listChapters", "library.listPeopleForAsset",
};
bool is_filterable(std::string_view method);

struct Rule {
  bool selected = false;
  std::vector<std::string> collections;
  std::vector<std::string> folders;

  // "mode" exactly "selected" selects; each list keeps its text elements,
  // trimmed, without empty ones and without an element equal to the one
  // before it.
  static Rule from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;
  // A selected rule that allows nothing.
  static Rule deny_all();
};

// Whether `path` lies under `folder`, comparing whole path components after
// resolving "." and ".." in both ("/a/b" covers "/a/b/x" but not "/a/bc").
bool lies_under(std::string_view path, std::string_view folder);

// The restriction of one call of a restricted client.
class Filter {
 public:
  Filter(std::string client, Rule rule, std::unordered_set<std::string> allowed)
      : client_(std::move(client)), rule_(std::move(rule)), allowed_(std::move(allowed)) {}
  bool allows(std::string_view asset_id) const { return allowed_.count(std::string(asset_id)) != 0; }
  const std::string& client() const { return client_; }
  const Rule& rule() const { return rule_; }
  const std::unordered_set<std::string>& allowed() const { return allowed_; }

 private:
  std::string client_;
  Rule rule_;
  std::unordered_set<std::string> allowed_;
};

// The calling thread's current filter. It is per thread: code that hands a
// filtered call's work to another thread takes `current_filter()` along and
// installs it there with a `FilterScope`.
void set_current_filter(std::shared_ptr<const Filter> filter);
void clear_current_filter();
std::shared_ptr<const Filter> current_filter();

// Installs a filter on this thread for its lifetime, then puts back what was
// there before.
class FilterScope {
 public:
  explicit FilterScope(std::shared_ptr<const Filter> filter);
  ~FilterScope();
  FilterScope(const FilterScope&) = delete;
  FilterScope& operator=(const FilterScope&) = delete;

 private:
  std::shared_ptr<const Filter> previous_;
};

// The rule document. `damage` says why a file that exists could not be used;
// the document is then the empty default.
struct Rules {
  nlohmann::json doc;
  std::optional<std::string> damage;
};
Rules load_rules(const std::string& data_dir);

// The client's rule; the default (unrestricted) rule when it has none. A
// damaged file, or a rule that is not an object or names an unknown mode,
// gives a rule that allows nothing, with a warning.
Rule rule_for(const std::string& data_dir, std::string_view client);

// The assets a selected rule allows: the members of its collections and the
// assets whose path lies under one of its folders.
std::unordered_set<std::string> allowed_assets(db::Connection& conn, const Rule& rule);

// Runs the dispatcher for one call. When params carry "_agentAccess" (always
// removed before dispatch) naming a client whose rule is selected, the call is
// checked, run with the client's filter current, and its result filtered.
using Dispatch = std::function<nlohmann::json(const nlohmann::json& params)>;
nlohmann::json call_with_filter(db::Connection& conn, const std::string& data_dir, std::string_view method,
                                nlohmann::json params, const Dispatch& dispatch);
// The same for a call whose restricted client is known already: `agent`
// names it (none: unrestricted); params are passed on as they are.
nlohmann::json call_as(db::Connection& conn, const std::string& data_dir, std::string_view method,
                       const nlohmann::json& params, const std::optional<std::string>& agent, const Dispatch& dispatch);

// Removes from a filterable method's result what lies outside the filter.
void filter_result(db::Connection& conn, std::string_view method, nlohmann::json& result, const Filter& filter);

// "agents.getAccess": the rules of every non-full client of "clients.json",
// then of the other clients named in "agent-access.json". Never shows a token.
nlohmann::json get_access(const std::string& data_dir);

// "agents.setAccess": replaces one client's rule. Concurrent calls are
// serialised; the file is replaced in one rename; a damaged file is refused.
nlohmann::json set_access(const std::string& data_dir, std::string_view client, const nlohmann::json& params);

// "agents.audit": the newest audit lines first, over both files.
nlohmann::json read_audit(const std::string& data_dir, std::size_t limit, const std::optional<std::string>& client);

nlohmann::json handle_get_access(rpc::Call& call);  // "agents.getAccess"
nlohmann::json handle_set_access(rpc::Call& call);  // "agents.setAccess"
nlohmann::json handle_audit(rpc::Call& call);       // "agents.audit"

}  // namespace orvix::agent_access
