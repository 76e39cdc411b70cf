// What installed extensions add to scopes and to the hello result. The
// extension registry is process-wide, so this lives in its own test binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extension.hpp"
#include "serve/clients.hpp"

namespace orvix {
namespace serve_clients_extension_test {

using nlohmann::json;
using serve::Scope;

// Installs two made-up extensions and checks what a read scope may then call and which
// capabilities the hello result lists. Each extension hands back the id, methods and capabilities
// it was built with, so the test spells out the whole declaration in one place. Installing comes
// first, since both the scope checks and the hello result draw on what is installed. The hello
// result is then taken twice, before and after the watcher is marked as started.
class Declaring : public extension::Extension {
 public:
  Declaring(std::string id, std::vector<extension::Method> methods, std::vector<std::string> caps)
      : id_(std::move(id)), methods_(std::move(methods)), caps_(std::move(caps)) {}
  std::string id() const override { return id_; }
  std::uint32_t api_version() const override { return extension::kApiVersion; }
  std::vector<extension::Method> methods() const override { return methods_; }
  std::vector<std::string> capabilities() const override { return caps_; }

 private:
  std::string id_;
  std::vector<extension::Method> methods_;
  std::vector<std::string> caps_;
};

TEST(ExtensionScopes, ReadLaneDeclarationsOpenToReadScopeAndCapabilitiesFollowInOrder) {
  using extension::MethodKind;
  extension::install({
      std::make_shared<Declaring>("alpha",
                                  std::vector<extension::Method>{{"alpha.look", static_cast<int>(MethodKind::read)},
                                                                 {"alpha.write", static_cast<int>(MethodKind::write)}},
                                  std::vector<std::string>{"alpha-cap"}),
      std::make_shared<Declaring>("beta",
                                  std::vector<extension::Method>{{"beta.crunch", static_cast<int>(MethodKind::heavy)}},
                                  std::vector<std::string>{"beta-1", "beta-2"}),
  });
  EXPECT_TRUE(serve::allowed(Scope::read, "alpha.look", json::object()));
  EXPECT_FALSE(serve::allowed(Scope::read, "alpha.write", json::object()));
  // A heavy method is closed to read scope just as a write one is.
  EXPECT_FALSE(serve::allowed(Scope::read, "beta.crunch", json::object()));
  // Nobody declared this name: sharing the prefix of a readable method does not open it.
  EXPECT_FALSE(serve::allowed(Scope::read, "alpha.other", json::object()));
  EXPECT_TRUE(serve::allowed(Scope::full, "beta.crunch", json::object()));

  json hello = serve::hello_result({"mcp", "t", Scope::read}, "/d");
  // Install order, then declared order within one extension: alpha-cap, beta-1, beta-2.
  EXPECT_EQ(hello["capabilities"], json({"rpc", "events", "alpha-cap", "beta-1", "beta-2"}));
  // The mark outlives the call and changes later hello results, so the check without "watch" has
  // to come before it.
  serve::mark_watcher_started();
  hello = serve::hello_result({"mcp", "t", Scope::read}, "/d");
  EXPECT_EQ(hello["capabilities"], json({"rpc", "events", "watch", "alpha-cap", "beta-1", "beta-2"}));
}

}  // namespace serve_clients_extension_test
}  // namespace orvix
