// Extensions: the install checks, schema steps and start hooks.
#include <gtest/gtest.h>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "extension.hpp"
#include "support.hpp"

namespace orvix {
namespace extension_test {

using extension::Method;
using testing::TempDir;

// Takes extensions through their three stages: check() validates ids, API number and method names,
// migrate_entries() brings each schema up to date from the version kept in ext_schema, and
// start_entries() runs the hooks. The entries returned by check() are the input of the other two.
// The fake's answers come from public fields, so a test shapes one extension by setting them
// before check() is called. Only the registry test touches process-wide state, and it needs a
// process in which nothing has been installed yet.
class FakeExtension : public extension::Extension {
 public:
  explicit FakeExtension(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::uint32_t api_version() const override { return api_; }
  std::vector<Method> methods() const override { return methods_; }
  std::vector<std::string> migrations() const override { return steps_; }
  void start(extension::Context& context) override {
    // The directory is recorded and the table created before the possible throw, so a test can
    // tell a hook that failed from one that was never entered.
    started_in_ = context.data_dir;
    context.conn.exec("CREATE TABLE IF NOT EXISTS started (id TEXT)");
    if (!start_failure_.empty()) throw Error(start_failure_);
  }

  std::string id_;
  std::uint32_t api_ = 0;
  std::vector<Method> methods_;
  std::vector<std::string> steps_;
  // Empty means that start() succeeds.
  std::string start_failure_;
  std::string started_in_;
};

// The concrete type is returned so that tests can go on changing its fields and read back what
// start() recorded.
std::shared_ptr<FakeExtension> ext(std::string id, std::vector<Method> methods = {}) {
  auto e = std::make_shared<FakeExtension>(std::move(id));
  e->methods_ = std::move(methods);
  return e;
}

// Turns the outcome into a string: the message of the first fault, or an empty string when the
// list is accepted.
std::string check_fault(const std::vector<std::shared_ptr<extension::Extension>>& list) {
  try {
    extension::check(list);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ExtensionInstall, IdsAndNamespaces) {
  // "notes2" passes although it begins with the core name "notes": core names are compared whole,
  // not as prefixes.
  for (const char* id : {"notes2", "my_ext", "a1", "z"}) EXPECT_EQ(check_fault({ext(id)}), "") << id;
  // A digit is fine later on but not first, so "a1" passes and "1abc" does not. In the message a
  // quote inside the id is escaped, while the bytes of é are printed as they are.
  const std::pair<const char*, const char*> refused[] = {
      {"notes", "extension id \"notes\" is a core namespace"},
      {"settings", "extension id \"settings\" is a core namespace"},
      {"rpc", "extension id \"rpc\" is a core namespace"},
      {"Notes", "extension id \"Notes\" must match [a-z][a-z0-9_]*"},
      {"1abc", "extension id \"1abc\" must match [a-z][a-z0-9_]*"},
      {"my-ext", "extension id \"my-ext\" must match [a-z][a-z0-9_]*"},
      {"", "extension id \"\" must match [a-z][a-z0-9_]*"},
      {"a\"b", "extension id \"a\\\"b\" must match [a-z][a-z0-9_]*"},
      {"caf\xc3\xa9", "extension id \"caf\xc3\xa9\" must match [a-z][a-z0-9_]*"},
  };
  for (const auto& [id, message] : refused) EXPECT_EQ(check_fault({ext(id)}), message) << id;

  // The repeat is found even though another extension stands between the two.
  EXPECT_EQ(check_fault({ext("foo"), ext("bar"), ext("foo")}), "extension \"foo\" installed twice");
  auto old = ext("foo");
  // The engine's API number is 0, so a higher one is refused.
  old->api_ = 3;
  EXPECT_EQ(check_fault({old}), "extension \"foo\" targets extension API 3, engine has 0");
}

TEST(ExtensionInstall, MethodNames) {
  // More dots are allowed after the id, and the methods keep their declared order and kinds.
  auto accepted = extension::check({ext("foo", {{"foo.bar", 0}, {"foo.baz.qux", 2}}), ext("other")});
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].methods, (std::vector<Method>{{"foo.bar", 0}, {"foo.baz.qux", 2}}));

  // Four ways to miss the rule: nothing after the dot, an id that only starts with "foo", another
  // extension's id, and no dot at all.
  for (const char* name : {"foo.", "foobar.x", "bar.x", "foo"}) {
    EXPECT_EQ(check_fault({ext("foo", {{name, 1}})}),
              "extension \"foo\" method \"" + std::string(name) + "\" must be named foo.<name>");
  }
  // The reverse prefix case: "notes2" must not be able to claim a method in the core's "notes"
  // namespace.
  EXPECT_EQ(check_fault({ext("notes2", {{"notes.x", 1}})}),
            "extension \"notes2\" method \"notes.x\" must be named notes2.<name>");
  // The two entries differ in kind and are not adjacent; the name alone makes them duplicates.
  EXPECT_EQ(check_fault({ext("foo", {{"foo.bar", 0}, {"foo.a", 1}, {"foo.bar", 2}})}),
            "extension \"foo\" declares \"foo.bar\" twice");
  // The first fault ends the whole check.
  EXPECT_EQ(check_fault({ext("good"), ext("bad", {{"x.y", 0}})}),
            "extension \"bad\" method \"x.y\" must be named bad.<name>");
}

TEST(ExtensionInstall, RegistryIsSetOnce) {
  EXPECT_TRUE(extension::installed().empty());
  // An empty list leaves nothing installed but still uses up the one permitted install, so the
  // registry has to remember the call itself and not just look at its contents.
  extension::install({});
  EXPECT_TRUE(extension::installed().empty());
  try {
    extension::install({});
    FAIL() << "second install accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "extensions already installed");
  }
  // A list that would pass the checks is refused as well, and none of it is kept.
  EXPECT_THROW(extension::install({ext("late")}), Error);
  EXPECT_TRUE(extension::installed().empty());
}

class ExtensionSchema : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = std::make_unique<db::Connection>(db::open(dir_.file("library.db"))); }

  std::int64_t version(const std::string& id) {
    return conn_->query_int64("SELECT version FROM ext_schema WHERE id = ?1", id);
  }
  bool has_table(const std::string& name) {
    return conn_->query_int64("SELECT COUNT(1) FROM sqlite_master WHERE type = 'table' AND name = ?1", name) == 1;
  }
  std::string migrate_fault(const std::vector<extension::Installed>& entries) {
    try {
      extension::migrate_entries(entries, *conn_);
    } catch (const Error& e) {
      // chained() is used instead of what() because the expected text carries the underlying
      // database error after the step's own message.
      return e.chained();
    }
    return "";
  }

  // Declared before the connection so that it is destroyed after it: the database is closed before
  // its directory goes away.
  TempDir dir_;
  std::unique_ptr<db::Connection> conn_;
};

TEST_F(ExtensionSchema, NoExtensionsNoTable) {
  extension::migrate_entries({}, *conn_);
  EXPECT_FALSE(has_table("ext_schema"));
}

TEST_F(ExtensionSchema, StepsRunFromTheStoredVersion) {
  auto e = ext("notes2");
  // The third step holds two statements, which count as one version.
  e->steps_ = {"CREATE TABLE n1 (a)", "CREATE TABLE n2 (a)", "CREATE TABLE n3 (a); INSERT INTO n3 VALUES (1)"};
  auto entries = extension::check({e});
  // Version 1 is stored without creating n1. If the first step ran again, n1 would appear, so its
  // absence below proves that work starts at step two.
  conn_->exec("CREATE TABLE ext_schema (id TEXT PRIMARY KEY, version INTEGER NOT NULL);"
              "INSERT INTO ext_schema VALUES ('notes2', 1)");
  extension::migrate_entries(entries, *conn_);
  EXPECT_EQ(version("notes2"), 3);
  EXPECT_FALSE(has_table("n1"));
  EXPECT_TRUE(has_table("n2"));
  EXPECT_EQ(conn_->query_int64("SELECT COUNT(1) FROM n3"), 1);
  // Nothing more to do on the next start.
  extension::migrate_entries(entries, *conn_);
  // Running step two or three again would throw on its existing table, so an unchanged version
  // without an exception means that no step was repeated.
  EXPECT_EQ(version("notes2"), 3);
}

TEST_F(ExtensionSchema, AFailingStepIsRolledBackAndTriedAgainNextTime) {
  auto e = ext("my_ext");
  // The second step creates m2 before it fails, which gives the rollback something to undo.
  e->steps_ = {"CREATE TABLE m1 (a)", "CREATE TABLE m2 (a); INSERT INTO nowhere VALUES (1)", "CREATE TABLE m3 (a)"};
  auto entries = extension::check({e});
  auto fault = migrate_fault(entries);
  // rfind with position 0 is a prefix test, leaving room for whatever text follows the cause.
  // Steps are numbered from 1 in the message.
  EXPECT_EQ(fault.rfind("extension \"my_ext\" migration 2: no such table: nowhere", 0), 0u) << fault;
  // Each step is committed together with its version, so the first one stands when the second
  // fails.
  EXPECT_EQ(version("my_ext"), 1);
  EXPECT_TRUE(has_table("m1"));
  EXPECT_FALSE(has_table("m2"));
  EXPECT_FALSE(has_table("m3"));
  // A transaction left open here would catch up the caller's next statements.
  EXPECT_FALSE(conn_->in_transaction());

  e->steps_[1] = "CREATE TABLE m2 (a)";
  extension::migrate_entries(extension::check({e}), *conn_);
  // The retry resumes at step two; starting over would fail on the existing m1.
  EXPECT_EQ(version("my_ext"), 3);
}

TEST_F(ExtensionSchema, ALibraryFromANewerBuildIsRefused) {
  auto e = ext("notes2");
  e->steps_ = {"CREATE TABLE n1 (a)", "CREATE TABLE n2 (a)", "CREATE TABLE n3 (a)"};
  conn_->exec("CREATE TABLE ext_schema (id TEXT PRIMARY KEY, version INTEGER NOT NULL);"
              "INSERT INTO ext_schema VALUES ('notes2', 4)");
  // Stored version 4 exceeds the three known steps, and the refusal comes before any of them runs.
  EXPECT_EQ(migrate_fault(extension::check({e})), "library has extension \"notes2\" schema v4, this build knows v3");
  EXPECT_FALSE(has_table("n1"));
}

TEST_F(ExtensionSchema, StartHooksStopAtTheFirstFailure) {
  auto a = ext("a");
  auto b = ext("b");
  auto c = ext("c");
  b->start_failure_ = "no licence";
  // Hooks run in list order, so the failure in the middle splits the list into a started part and
  // an untouched part.
  auto entries = extension::check({a, b, c});
  extension::Context context{*conn_, dir_.path()};
  try {
    extension::start_entries(entries, context);
    FAIL() << "start accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.chained(), "extension \"b\" start: no licence");
  }
  EXPECT_EQ(a->started_in_, dir_.path());
  EXPECT_EQ(b->started_in_, dir_.path());
  // Still the initial empty string: c was never entered.
  EXPECT_EQ(c->started_in_, "");
  // What the hooks wrote before the failure stays; a failed start does not undo it.
  EXPECT_TRUE(has_table("started"));
}

}  // namespace extension_test
}  // namespace orvix
