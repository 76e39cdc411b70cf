// The engine with one extension whose start-up work starts the chat role's
// model server (ORVIX_LLAMA_SERVER_BIN, model ROLE_ENGINE_MODEL) and writes
// the child's process id to "started-role.pid" in the data directory: a
// later failure of the start shows whether that child is stopped.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "error.hpp"
#include "extension.hpp"
#include "lib.hpp"
#include "providers/llama_server.hpp"

namespace {

class RoleAtStart : public orvix::extension::Extension {
 public:
  std::string id() const override { return "roleatstart"; }
  std::uint32_t api_version() const override { return orvix::extension::kApiVersion; }
  void start(orvix::extension::Context& context) override {
    const char* model = std::getenv("ROLE_ENGINE_MODEL");
    if (model == nullptr) throw orvix::Error("ROLE_ENGINE_MODEL is not set");
    orvix::providers::llama_server::launch_role(context.data_dir, "chat", model, std::nullopt, {});
    auto pid = orvix::providers::llama_server::role_pid("chat");
    if (!pid) throw orvix::Error("the chat role has no child");
    std::ofstream(context.data_dir + "/started-role.pid") << *pid << "\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  return orvix::lib::main_entry(argc, argv, {std::make_shared<RoleAtStart>()});
}
