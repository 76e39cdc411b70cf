/*
 * Limits what a named agent client can reach in the library, by a rule per client kept in a JSON
 * file in the data folder. A call made for an agent loads its rule; under a "selected" rule,
 * methods outside a fixed list are refused, the rule is turned into a set of asset ids, and
 * requests for one item are checked against it. The method then runs with that filter set for the
 * current thread, and its result is trimmed afterwards. A damaged rules file or an invalid mode
 * denies access, while a missing file counts as having no rules. The rest lists and changes the
 * rules and reads back the audit log.
 */
#include "agent_access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "audit_log.hpp"
#include "db/sqlite.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::agent_access {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::agent_access";
constexpr std::string_view kRulesFile = "agent-access.json";

json default_rules() { return json{{"clients", json::object()}, {"version", 1}}; }

std::string rules_path(const std::string& data_dir) { return util::join_path(data_dir, kRulesFile); }

// Anything but an array gives an empty list, and items that are blank or not text are dropped.
// Only neighbouring duplicates collapse: ["a", " a ", "b", "a"] becomes ["a", "b", "a"].
std::vector<std::string> clean_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    std::string text(util::trim(item.get_ref<const std::string&>()));
    if (text.empty()) continue;
    if (!out.empty() && out.back() == text) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Path components with "." dropped and ".." resolved; an absolute path starts
// with the component "/".
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so the caller's text must outlive them. "/a/./b/../c" gives
  // "/", "a", "c".
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  if (absolute) out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real component can be cancelled. In a relative path a leading ".." has nothing to
      // cancel and is kept, so "a/../../b" gives "..", "b".
      if (!out.empty() && out.back() != ".." && out.back() != "/") {
        out.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    out.push_back(part);
  }
  return out;
}

// Absent, non-text and empty parameters all come back as empty text, so callers need no separate
// check for each.
std::string text_param(const json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Keeps the elements of result[member] (when it is an array) that `keep` accepts.
template <typename Keep>
void keep_elements(json& result, const char* member, Keep keep) {
  // A result without the member, or with another type there, is left as it is. `keep` gets a
  // mutable reference and runs before the move, so it may also edit an element it accepts.
  if (!result.is_object()) return;
  auto it = result.find(member);
  if (it == result.end() || !it->is_array()) return;
  json kept = json::array();
  for (auto& element : *it) {
    if (keep(element)) kept.push_back(std::move(element));
  }
  *it = std::move(kept);
}

// Unlike text_param, this tells a missing member from an empty one, which filter_result relies on.
std::optional<std::string> text_member(const json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Each thread has its own filter, so calls on different threads don't affect each other; work
// handed to another thread doesn't inherit it.
thread_local std::shared_ptr<const Filter> t_current_filter;

// Guards the read, change and write of the rules file in set_access, within this process only.
std::mutex& set_access_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool is_denied(const Error& error) { return error.kind() == ErrorKind::access_denied; }

bool is_filterable(std::string_view method) {
  return std::find(AGENT_FILTERABLE_METHODS.begin(), AGENT_FILTERABLE_METHODS.end(), method) !=
         AGENT_FILTERABLE_METHODS.end();
}

// Any mode other than "selected", even a misspelt one, leaves `selected` false. Both callers,
// rule_for and set_access, therefore check the mode before they come here.
Rule Rule::from_json(const json& value) {
  Rule rule;
  if (!value.is_object()) return rule;
  auto mode = value.find("mode");
  rule.selected = mode != value.end() && mode->is_string() && mode->get_ref<const std::string&>() == "selected";
  if (auto it = value.find("collections"); it != value.end()) rule.collections = clean_list(*it);
  if (auto it = value.find("folders"); it != value.end()) rule.folders = clean_list(*it);
  return rule;
}

// The lists are written in "all" mode too, although call_as doesn't consult them then.
json Rule::to_json() const {
  return json{{"collections", collections}, {"folders", folders}, {"mode", selected ? "selected" : "all"}};
}

// "selected" with both lists empty: allowed_assets then finds no asset.
Rule Rule::deny_all() {
  Rule rule;
  rule.selected = true;
  return rule;
}

// Whole components are compared, so "/media/talks2" is not under "/media/talks", while the folder
// itself is. A folder with no components, such as "" or ".", matches nothing. Only the text is
// compared; the disk is not consulted.
bool lies_under(std::string_view path, std::string_view folder) {
  auto base = components(folder);
  auto full = components(path);
  if (base.empty() || base.size() > full.size()) return false;
  return std::equal(base.begin(), base.end(), full.begin());
}

void set_current_filter(std::shared_ptr<const Filter> filter) { t_current_filter = std::move(filter); }
void clear_current_filter() { t_current_filter.reset(); }
std::shared_ptr<const Filter> current_filter() { return t_current_filter; }

// Keeps the filter that was in force so that scopes can nest. The destructor puts it back even
// when the call throws, and must run on the same thread, inner scopes first.
FilterScope::FilterScope(std::shared_ptr<const Filter> filter) : previous_(std::move(t_current_filter)) {
  t_current_filter = std::move(filter);
}
FilterScope::~FilterScope() { t_current_filter = std::move(previous_); }

// Problems with the file are reported in `damage` beside an empty rule set, so a caller must look
// at `damage` before trusting `doc`. A missing file is not damage.
Rules load_rules(const std::string& data_dir) {
  const std::string path = rules_path(data_dir);
  int err = 0;
  auto text = util::read_file(path, err);
  if (!text) {
    if (err == ENOENT) return Rules{default_rules(), std::nullopt};
    return Rules{default_rules(), fmt::format("cannot be read ({})", std::strerror(err))};
  }
  // With exceptions turned off, a syntax error gives a discarded value instead of throwing.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Rules{default_rules(), std::string("is not valid JSON")};
  if (!doc.is_object()) return Rules{default_rules(), std::string("is not a JSON object")};
  // A document without "clients" is accepted, so later lookups must cope with its absence.
  if (auto it = doc.find("clients"); it != doc.end() && !it->is_object()) {
    return Rules{default_rules(), std::string("has a \"clients\" member that is not an object")};
  }
  return Rules{std::move(doc), std::nullopt};
}

// The file is read again on each call, so a changed rule applies from the client's next call. A
// client without an entry gets the default rule; one whose entry can't be understood is denied,
// because falling back to the default would ignore a limit somebody had set.
Rule rule_for(const std::string& data_dir, std::string_view client) {
  Rules rules = load_rules(data_dir);
  if (rules.damage) {
    log::warn(kTarget, "{} {}; agent client {} is allowed nothing until it is repaired", kRulesFile, *rules.damage,
              client);
    return Rule::deny_all();
  }
  auto clients = rules.doc.find("clients");
  if (clients == rules.doc.end()) return Rule{};
  auto entry = clients->find(std::string(client));
  if (entry == clients->end()) return Rule{};
  // An entry that isn't an object also ends up with a null mode, and so is denied. The match is
  // exact: "Selected" is not a valid mode.
  const json* mode = entry->is_object() && entry->contains("mode") ? &(*entry)["mode"] : nullptr;
  bool known = mode != nullptr && mode->is_string() &&
               (mode->get_ref<const std::string&>() == "all" || mode->get_ref<const std::string&>() == "selected");
  if (!known) {
    log::warn(kTarget, "{}: the rule of agent client {} has no valid mode; it is allowed nothing until it is repaired",
              kRulesFile, client);
    return Rule::deny_all();
  }
  return Rule::from_json(*entry);
}

// The union of both lists: an asset counts if it is in a listed collection or its path lies under
// a listed folder. It is worked out anew for each limited call, so it follows changes to the
// library.
std::unordered_set<std::string> allowed_assets(db::Connection& conn, const Rule& rule) {
  std::unordered_set<std::string> allowed;
  for (const auto& collection : rule.collections) {
    auto stmt = conn.cached("SELECT asset_id FROM collection_items WHERE collection_id = ?1");
    stmt->bind(1, collection);
    while (stmt->step()) allowed.insert(stmt->column_text(0));
  }
  // The folder test reads every asset's path, so that scan is skipped when the rule names no
  // folder.
  if (!rule.folders.empty()) {
    auto stmt = conn.cached("SELECT id, path FROM assets");
    while (stmt->step()) {
      std::string path = stmt->column_text(1);
      for (const auto& folder : rule.folders) {
        if (lies_under(path, folder)) {
          allowed.insert(stmt->column_text(0));
          break;
        }
      }
    }
  }
  return allowed;
}

json call_with_filter(db::Connection& conn, const std::string& data_dir, std::string_view method, json params,
                      const Dispatch& dispatch) {
  std::optional<std::string> agent;
  if (params.is_object()) {
    if (auto it = params.find("_agentAccess"); it != params.end()) {
      if (it->is_string()) agent = it->get<std::string>();
      // The marker is removed before dispatch, so the method sees only its own parameters.
      params.erase(it);
    }
  }
  return call_as(conn, data_dir, method, params, agent, dispatch);
}

// Calls without an agent, or whose rule isn't "selected", go straight to dispatch with no filter
// and no trimming.
json call_as(db::Connection& conn, const std::string& data_dir, std::string_view method, const json& params,
             const std::optional<std::string>& agent, const Dispatch& dispatch) {
  if (!agent) return dispatch(params);
  Rule rule = rule_for(data_dir, *agent);
  if (!rule.selected) return dispatch(params);
  // Refused before any library query. A method must be on the filterable list to be reached by a
  // limited client.
  if (!is_filterable(method)) {
    throw Denied(
        fmt::format("{} is not available while {} is limited to selected collections and folders", method, *agent));
  }

  auto allowed = allowed_assets(conn, rule);
  // Requests naming one item are settled before dispatch. The answer is worded as for an item that
  // doesn't exist, not as a denial, so it doesn't reveal that the item is there.
  if (method == "collections.get") {
    if (!contains(rule.collections, text_param(params, "id"))) throw Error("collection not found");
  } else if (method == "library.getAsset") {
    if (allowed.count(text_param(params, "assetId")) == 0) return json{{"asset", nullptr}};
  } else if (method == "library.getSummary" || method == "library.listSegments" ||
             method == "library.listSpeakers" || method == "library.listChapters" ||
             method == "library.listPeopleForAsset") {
    if (allowed.count(text_param(params, "assetId")) == 0) throw Error("asset not found");
  }

  // The rule and the id set are moved into the filter, so the checks that use them must stay above
  // this line.
  auto filter = std::make_shared<const Filter>(*agent, std::move(rule), std::move(allowed));
  // In force while dispatch runs, so code it calls on this thread can ask current_filter().
  FilterScope scope(filter);
  json result = dispatch(params);
  filter_result(conn, method, result, *filter);
  return result;
}

// Edits the result in place. A method not named below passes through unchanged, so a new method
// that returns items from several assets needs a branch here.
void filter_result(db::Connection& conn, std::string_view method, json& result, const Filter& filter) {
  auto asset_allowed = [&](const json& element) {
    auto id = text_member(element, "assetId");
    // An item with no text "assetId" is kept here, while the clips of library.personMedia are
    // dropped in that case.
    return !id || filter.allows(*id);
  };
  if (method == "memory.ask" || method == "search.hybrid" || method == "search.overview") {
    keep_elements(result, "items", asset_allowed);
    keep_elements(result, "citations", asset_allowed);
  } else if (method == "collections.list") {
    keep_elements(result, "items", [&](const json& element) {
      auto id = text_member(element, "id");
      return id && contains(filter.rule().collections, *id);
    });
  } else if (method == "library.listPeople") {
    // Appearances are counted again over allowed assets only. A person with five rows, two of them
    // in allowed assets, is reported with 2; one with none is left out.
    std::unordered_map<std::string, std::int64_t> counts;
    auto stmt = conn.cached("SELECT person_id, asset_id FROM person_appearances");
    while (stmt->step()) {
      if (filter.allows(stmt->column_text(1))) ++counts[stmt->column_text(0)];
    }
    keep_elements(result, "items", [&](json& element) {
      auto id = text_member(element, "id");
      if (!id) return false;
      auto count = counts.find(*id);
      if (count == counts.end()) return false;
      element["appearanceCount"] = count->second;
      return true;
    });
  } else if (method == "library.personMedia") {
    keep_elements(result, "assets", [&](const json& element) {
      auto id = text_member(element, "id");
      return id && filter.allows(*id);
    });
    keep_elements(result, "clips", [&](const json& element) {
      auto id = text_member(element, "assetId");
      return id && filter.allows(*id);
    });
  }
}

// Clients from clients.json come first with their scope, except those with scope "full"; names
// found only in the rules file follow with a null scope.
json get_access(const std::string& data_dir) {
  json list = json::array();
  std::unordered_set<std::string> emitted;
  auto emit = [&](const std::string& name, json scope) {
    // Going through rule_for shows the rule as it is enforced: with a damaged file, each client
    // listed appears as "selected" with empty lists.
    json item = rule_for(data_dir, name).to_json();
    item["name"] = name;
    item["scope"] = std::move(scope);
    list.push_back(std::move(item));
    emitted.insert(name);
  };

  if (auto text = util::read_file(util::join_path(data_dir, "clients.json"))) {
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_object() && doc.contains("clients") && doc["clients"].is_array()) {
      for (const auto& entry : doc["clients"]) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        auto scope = entry.find("scope");
        json scope_value = scope != entry.end() ? *scope : json();
        if (scope_value == "full" || name == entry.end() || !name->is_string()) continue;
        emit(name->get<std::string>(), scope_value);
      }
    }
  }

  Rules rules = load_rules(data_dir);
  if (auto clients = rules.doc.find("clients"); clients != rules.doc.end() && clients->is_object()) {
    for (const auto& [name, rule] : clients->items()) {
      if (emitted.count(name) == 0) emit(name, nullptr);
    }
  }
  return json{{"clients", std::move(list)}};
}

json set_access(const std::string& data_dir, std::string_view client, const json& params) {
  std::string name(util::trim(client));
  if (name.empty()) throw Error("client required");
  std::string mode = text_param(params, "mode");
  if (mode != "all" && mode != "selected") throw Error(R"(mode must be "all" or "selected")");
  Rule rule = Rule::from_json(params);

  // One change at a time, so two calls never lose each other's rule.
  std::lock_guard lock(set_access_mutex());
  Rules rules = load_rules(data_dir);
  // Saving over a damaged file would replace it with a set holding just this one rule and lose the
  // others, so the change is refused.
  if (rules.damage) {
    throw Error(fmt::format("{} {}; repair or remove it before changing access", kRulesFile, *rules.damage));
  }
  // The loaded document is edited, not rebuilt, so other clients' rules and unknown members
  // survive.
  json doc = std::move(rules.doc);
  if (!doc.contains("clients") || !doc["clients"].is_object()) doc["clients"] = json::object();
  doc["version"] = 1;
  doc["clients"][name] = rule.to_json();

  const std::string path = rules_path(data_dir);
  // A name of its own, so no other writer of the folder can share it.
  const std::string tmp = path + "." + util::uuid_v4() + ".tmp";
  // Invalid UTF-8 in a name or list is written as replacement characters instead of making dump
  // throw. Mode 0600 leaves the file to its owner alone.
  util::write_file_replace(path, doc.dump(2, ' ', false, json::error_handler_t::replace), tmp, 0600);
  return json{{"access", rule.to_json()}, {"client", name}};
}

// Newest entries first: the current log, then the older one, each walked from its last line up
// until `limit` items are collected.
json read_audit(const std::string& data_dir, std::size_t limit, const std::optional<std::string>& client) {
  json items = json::array();
  for (const auto& path : {audit_log::path(data_dir), audit_log::old_path(data_dir)}) {
    if (items.size() >= limit) break;
    auto text = util::read_file(path);
    // A file that can't be read or isn't valid UTF-8 is skipped whole; the other one is still
    // used.
    if (!text || !util::is_valid_utf8(*text)) continue;
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      lines.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    for (auto line_it = lines.rbegin(); line_it != lines.rend() && items.size() < limit; ++line_it) {
      std::string_view line = *line_it;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      json value = json::parse(line, nullptr, false);
      // Blank and half-written lines fail to parse and are passed over without counting towards
      // the limit.
      if (value.is_discarded() || !value.is_object()) continue;
      if (client) {
        auto who = value.find("client");
        if (who == value.end() || !who->is_string() || who->get_ref<const std::string&>() != *client) continue;
      }
      // Successful greetings are left out; those with another outcome are still listed.
      if (value.value("method", json()) == "engine.hello" && value.value("outcome", json()) == "ok") continue;

      json summary;
      auto params = value.find("params");
      if (params != value.end() && params->is_string()) {
        const auto& params_text = params->get_ref<const std::string&>();
        json parsed = json::parse(params_text, nullptr, false);
        bool found = false;
        if (parsed.is_object()) {
          // "params" holds JSON as text, and the first of these keys with a text value wins, in
          // this order: {"id":"a","query":"x"} is summed up as "x".
          for (const char* key : {"query", "query_text", "assetId", "id"}) {
            auto it = parsed.find(key);
            if (it != parsed.end() && it->is_string()) {
              summary = *it;
              found = true;
              break;
            }
          }
        }
        // With no such key, or text that doesn't parse, the raw text is shown. Empty parameters
        // leave the summary null.
        if (!found && params_text != "{}" && params_text != "null") summary = params_text;
      }
      json item;
      for (const char* key : {"ts", "client", "method", "outcome", "ms"}) item[key] = value.value(key, json());
      item["summary"] = std::move(summary);
      items.push_back(std::move(item));
    }
  }
  return json{{"items", std::move(items)}};
}

}  // namespace orvix::agent_access
