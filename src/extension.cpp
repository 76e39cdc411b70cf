/*
 * Vets a list of extensions, publishes the accepted ones once for the whole process, and then
 * serves lookups, schema migration and start hooks from that list. The vetting touches no shared
 * state; install runs it and publishes the result. Functions that take no entry list read the
 * published one, so before install they find nothing and do nothing. Readers take no lock and get
 * references into the list, which works because it does not change once published.
 */
#include "extension.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "db/sqlite.hpp"
#include "error.hpp"
#include "log.hpp"

namespace orvix::extension {
namespace {

constexpr std::string_view kTarget = "orvix_engine::extension";

// The engine's own method namespaces and reserved words.
constexpr std::array<std::string_view, 27> kCoreNamespaces = {
    "agents", "asr",    "asset",  "clients", "collections", "engine", "events", "export", "library",
    "llm",    "memory", "models", "notes",   "people",      "rerank", "rpc",    "samples", "search",
    "settings", "system", "tags",  "tasks",   "usage",       "vad",    "vector", "visual",  "watch"};

bool valid_id(std::string_view id) {
  // The empty test comes first so that id[0] and begin() + 1 are valid. Ids hold no dot, so the
  // part of a method name before its first dot names one extension.
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::mutex registry_mutex;
std::vector<Installed> registry_storage;
// Null until install succeeds, then it points at registry_storage for good. The mutex only orders
// competing installs.
std::atomic<const std::vector<Installed>*> registry{nullptr};
const std::vector<Installed> no_extensions;

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::vector<Installed> check(const std::vector<std::shared_ptr<Extension>>& extensions) {
  std::vector<Installed> accepted;
  std::set<std::string, std::less<>> ids;
  for (const auto& extension : extensions) {
    const std::string id = extension->id();
    if (!valid_id(id)) throw Error(fmt::format("extension id {} must match [a-z][a-z0-9_]*", debug_quoted(id)));
    if (std::find(kCoreNamespaces.begin(), kCoreNamespaces.end(), id) != kCoreNamespaces.end()) {
      throw Error(fmt::format("extension id {} is a core namespace", debug_quoted(id)));
    }
    if (ids.count(id) != 0) throw Error(fmt::format("extension {} installed twice", debug_quoted(id)));
    if (auto version = extension->api_version(); version != kApiVersion) {
      throw Error(
          fmt::format("extension {} targets extension API {}, engine has {}", debug_quoted(id), version, kApiVersion));
    }
    std::vector<Method> methods = extension->methods();
    const std::string prefix = id + ".";
    std::set<std::string, std::less<>> names;
    for (const auto& method : methods) {
      // The size test refuses a name with nothing after the dot. For id "abc" the prefix is 4
      // characters long: "abc." fails, "abc.x" with 5 passes.
      if (method.name.size() <= prefix.size() || method.name.compare(0, prefix.size(), prefix) != 0) {
        throw Error(
            fmt::format("extension {} method {} must be named {}<name>", debug_quoted(id), debug_quoted(method.name), prefix));
      }
      if (!names.insert(method.name).second) {
        throw Error(fmt::format("extension {} declares {} twice", debug_quoted(id), debug_quoted(method.name)));
      }
    }
    ids.insert(id);
    accepted.push_back(Installed{std::move(methods), extension});
  }
  return accepted;
}

void install(std::vector<std::shared_ptr<Extension>> extensions) {
  std::vector<Installed> accepted = check(extensions);
  for (const auto& entry : accepted) {
    log::info(kTarget, "extension {} ({} methods)", entry.extension->id(), entry.methods.size());
  }
  std::lock_guard lock(registry_mutex);
  // A second install throws before it touches storage that readers may be using. The storage is
  // filled before the release store, so a reader whose acquire load sees the pointer also sees the
  // complete list.
  if (registry.load(std::memory_order_acquire) != nullptr) throw Error("extensions already installed");
  registry_storage = std::move(accepted);
  registry.store(&registry_storage, std::memory_order_release);
}

const std::vector<Installed>& installed() {
  const auto* entries = registry.load(std::memory_order_acquire);
  return entries != nullptr ? *entries : no_extensions;
}

void migrate_entries(const std::vector<Installed>& entries, db::Connection& conn) {
  if (entries.empty()) return;
  conn.exec("CREATE TABLE IF NOT EXISTS ext_schema (id TEXT PRIMARY KEY, version INTEGER NOT NULL)");
  for (const auto& entry : entries) {
    const std::string id = entry.extension->id();
    // A negative result counts as version 0, so the first step run is steps[0] at the earliest.
    const std::int64_t stored =
        std::max<std::int64_t>(0, conn.query_int64("SELECT version FROM ext_schema WHERE id = ?1", id));
    const std::vector<std::string> steps = entry.extension->migrations();
    const auto known = static_cast<std::int64_t>(steps.size());
    // The library is ahead of the steps known here, so none of this extension's steps run. Entries
    // earlier in the list have already been migrated by then.
    if (stored > known) {
      throw Error(fmt::format("library has extension {} schema v{}, this build knows v{}", debug_quoted(id), stored,
                              known));
    }
    // One transaction per step: a failing step leaves neither its changes nor
    // its version behind, and the steps before it stay applied.
    for (std::int64_t version = stored + 1; version <= known; ++version) {
      db::Transaction transaction(conn, db::Transaction::Mode::deferred);
      with_context(fmt::format("extension {} migration {}", debug_quoted(id), version),
                   [&] { conn.exec(steps[static_cast<std::size_t>(version - 1)]); });
      conn.execute("INSERT INTO ext_schema (id, version) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET version = ?2",
                   id, version);
      transaction.commit();
    }
  }
}

std::optional<int> declared_kind(std::string_view method) {
  for (const auto& entry : installed()) {
    for (const auto& declared : entry.methods) {
      // At most one entry can match, because check keeps ids unique and ties each method name to
      // its id.
      if (declared.name == method) return declared.kind;
    }
  }
  return std::nullopt;
}

std::vector<std::string> capabilities() {
  std::vector<std::string> names;
  for (const auto& entry : installed()) {
    // The returned vector is a temporary that lives until the loop ends, so its strings can be
    // moved out.
    for (auto& name : entry.extension->capabilities()) names.push_back(std::move(name));
  }
  return names;
}

void migrate(db::Connection& conn) { migrate_entries(installed(), conn); }

void start(Context& context) { start_entries(installed(), context); }

void start_entries(const std::vector<Installed>& entries, Context& context) {
  for (const auto& entry : entries) {
    with_context(fmt::format("extension {} start", debug_quoted(entry.extension->id())),
                 [&] { entry.extension->start(context); });
  }
}

}  // namespace orvix::extension
