// An extension installed in the process registry, as an embedding
// application would: its schema, start hook, method kinds and capabilities
// reach the rest of the engine.
#include <gtest/gtest.h>

#include <mutex>

#include "boot.hpp"
#include "db/open.hpp"
#include "error.hpp"
#include "extension.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "serve/clients.hpp"
#include "support.hpp"

namespace orvix {
namespace extension_registry_test {

// Puts one extension into the process-wide registry and follows its declarations through lane
// choice, scope checks, the hello reply, boot and dispatch. The registry accepts a single install
// per process, so each test goes through install_once() and can run alone or after the others. At
// boot the migrations have to come before the start hook, because the hook writes into the table
// they create.
class Notes2 : public extension::Extension {
 public:
  std::string id() const override { return "notes2"; }
  std::uint32_t api_version() const override { return 0; }
  std::vector<extension::Method> methods() const override {
    // The number is the method's kind: 0 goes to the read lane, 1 to the default lane and 2 to the
    // heavy lane.
    return {{"notes2.list", 0}, {"notes2.add", 1}, {"notes2.rebuild", 2}};
  }
  std::vector<std::string> migrations() const override {
    // The position in this list is the schema version, so two steps end at version 2. The default
    // on the added column lets start() insert a row without naming it.
    return {"CREATE TABLE notes2_items (id TEXT PRIMARY KEY, body TEXT)",
            "ALTER TABLE notes2_items ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0"};
  }
  std::vector<std::string> capabilities() const override { return {"notes2", "notes2-pins"}; }
  std::optional<nlohmann::json> call(extension::Context& context, const std::string& method,
                                     const nlohmann::json& params) override {
    // Echoing the data directory and the parameters lets the dispatch test see that both arrive
    // unchanged.
    if (method == "notes2.list") {
      return nlohmann::json{{"dataDir", context.data_dir}, {"params", params}};
    }
    // An empty result means "not handled", which dispatch reports as an unknown method even for
    // names declared above.
    return std::nullopt;
  }
  void start(extension::Context& context) override {
    // The hook runs at every boot of a library, so a plain INSERT would hit the primary key on the
    // second one.
    context.conn.execute("INSERT OR REPLACE INTO notes2_items (id, body) VALUES ('started', ?1)", context.data_dir);
  }
};

void install_once() {
  static std::once_flag once;
  // A second install throws, so the call has to be made once for the whole process, not once per
  // test.
  std::call_once(once, [] { extension::install({std::make_shared<Notes2>()}); });
}

TEST(InstalledExtension, DeclaredKindsAndCapabilities) {
  install_once();
  ASSERT_EQ(extension::installed().size(), 1u);
  EXPECT_EQ(extension::declared_kind("notes2.list"), 0);
  EXPECT_EQ(extension::declared_kind("notes2.rebuild"), 2);
  // Lookup is case-sensitive and by full name; a miss gives no kind instead of a default one.
  EXPECT_EQ(extension::declared_kind("notes2.List"), std::nullopt);
  EXPECT_EQ(extension::declared_kind("notes.list"), std::nullopt);

  EXPECT_EQ(rpc::lane("notes2.list", nullptr), rpc::Lane::read);
  EXPECT_EQ(rpc::lane("notes2.add", nullptr), rpc::Lane::default_);
  EXPECT_EQ(rpc::lane("notes2.rebuild", nullptr), rpc::Lane::heavy);
  EXPECT_TRUE(rpc::is_heavy_method("notes2.rebuild", false));
  EXPECT_FALSE(rpc::is_heavy_method("notes2.list", false));

  nlohmann::json message = {{"method", "notes2.list"}};
  // The same message is passed all three times, so the answers differ by the method name alone: a
  // read client gets kind 0 and is denied kinds 1 and 2.
  EXPECT_TRUE(serve::allowed(serve::Scope::read, "notes2.list", message));
  EXPECT_FALSE(serve::allowed(serve::Scope::read, "notes2.add", message));
  EXPECT_FALSE(serve::allowed(serve::Scope::read, "notes2.rebuild", message));

  auto hello = serve::hello_result(serve::Client{"desktop", "t", serve::Scope::full}, "/data");
  // Extension capabilities follow the engine's own, in the order in which they were declared.
  EXPECT_EQ(hello["capabilities"], nlohmann::json({"rpc", "events", "notes2", "notes2-pins"}));
}

TEST(InstalledExtension, BootMigratesAndStartsIt) {
  install_once();
  testing::TempDir dir;
  testing::EnvGuard data_dir("ORVIX_DATA_DIR", std::nullopt);
  testing::EnvGuard workers("ORVIX_PIPELINE_WORKER", "off");
  BootSteps steps;
  // The reread runs right here on the calling thread, and the returned thread is empty. The work
  // is therefore done when the step returns, with nothing running beside the checks below.
  steps.spawn_document_reread = [](const std::string& db, const std::string& dir) {
    boot_reread_documents(db, dir);
    return std::jthread();
  };
  auto state = boot_with(dir.path(), steps);
  // The lock is held until the test ends; state is declared earlier and so outlives it.
  auto conn = state.write->lock();
  EXPECT_EQ(conn->query_int64("SELECT version FROM ext_schema WHERE id = 'notes2'"), 2);
  EXPECT_EQ(conn->query_text("SELECT body FROM notes2_items WHERE id = 'started'"), dir.path());
  EXPECT_EQ(conn->query_int64("SELECT pinned FROM notes2_items WHERE id = 'started'"), 0);
}

TEST(InstalledExtension, DispatchReachesItsCall) {
  install_once();
  testing::TempDir dir;
  auto conn = db::open(dir.file("library.db"));
  auto result = rpc::dispatch(conn, dir.path(), "notes2.list", nlohmann::json{{"a", 1}});
  EXPECT_EQ(result, (nlohmann::json{{"dataDir", dir.path()}, {"params", {{"a", 1}}}}));
  // Declared but not handled, or not declared at all: an unknown method.
  for (const char* method : {"notes2.add", "notes2.List", "notes2.nothing"}) {
    // ADD_FAILURE records the fault without leaving the test, so the remaining names are still
    // tried.
    try {
      rpc::dispatch(conn, dir.path(), method, nullptr);
      ADD_FAILURE() << method;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown method: ") + method);
    }
  }
}

TEST(InstalledExtension, ASecondInstallIsRefused) {
  install_once();
  try {
    // Even an empty list counts as a second install, and the refusal leaves the first extension in
    // place.
    extension::install({});
    FAIL() << "second install accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "extensions already installed");
  }
  EXPECT_EQ(extension::installed().size(), 1u);
}

}  // namespace extension_registry_test
}  // namespace orvix
