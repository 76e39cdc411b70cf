// The interface offered to an application that embeds the engine: extensions
// add methods in a namespace of their own, schema steps of their own in the
// library, and start-up work.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::extension {

// The extension API version of this engine.
inline constexpr std::uint32_t kApiVersion = 0;

// How a method may touch the library: it decides the lane and whether
// read-scope clients may call it.
enum class MethodKind : int { read = 0, write = 1, heavy = 2 };

struct Method {
  std::string name;  // "<id>.<name>"
  int kind = 0;      // a MethodKind value; taken as declared

  bool operator==(const Method&) const = default;
};

// What `call` and `start` get: the connection to use (at start the write
// connection, held under its lock for the whole hook; for a call the
// connection of the call's lane) and the data directory.
struct Context {
  db::Connection& conn;
  std::string data_dir;
};

class Extension {
 public:
  virtual ~Extension() = default;
  // The extension's id, also the namespace of its methods.
  virtual std::string id() const = 0;
  // The extension API version the extension was written for.
  virtual std::uint32_t api_version() const = 0;
  virtual std::vector<Method> methods() const { return {}; }
  // Runs one method. No value: the extension does not handle it (answered
  // like an unknown method). A failure is thrown. Called from any request
  // thread at the same time.
  virtual std::optional<nlohmann::json> call(Context&, const std::string&, const nlohmann::json&) {
    return std::nullopt;
  }
  // Schema steps: the i-th text (from 1) brings the schema from version i-1
  // to version i.
  virtual std::vector<std::string> migrations() const { return {}; }
  // Capability names added to the "engine.hello" reply; asked anew each time.
  virtual std::vector<std::string> capabilities() const { return {}; }
  virtual void start(Context&) {}
};

// One accepted extension: its methods as declared at install time.
struct Installed {
  std::vector<Method> methods;
  std::shared_ptr<Extension> extension;
};

// Checks the list (ids, namespaces, API version, method names) and returns the
// accepted entries in order; throws with the first fault, accepting none.
std::vector<Installed> check(const std::vector<std::shared_ptr<Extension>>& extensions);

// Brings each extension's schema up to date, one transaction per step.
void migrate_entries(const std::vector<Installed>& entries, db::Connection& conn);

// Runs the start hooks in order; the first failure stops them.
void start_entries(const std::vector<Installed>& entries, Context& context);

// The process-wide registry: set once by `install`, then only read.
void install(std::vector<std::shared_ptr<Extension>> extensions);
// The registered extensions; empty until `install` has run.
const std::vector<Installed>& installed();
void migrate(db::Connection& conn);
void start(Context& context);

// The kind of the first declaration of exactly `method`, extensions in
// installation order; none when no extension declares it.
std::optional<int> declared_kind(std::string_view method);
// The capability names of every extension, in installation order, asked anew.
std::vector<std::string> capabilities();

// An id or method name as the messages show it: quoted, special characters
// escaped.
std::string debug_quoted(std::string_view text);

}  // namespace orvix::extension
