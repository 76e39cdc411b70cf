// The load of bench/serve_load.cpp, small: desktop and read-scope clients on
// the real engine's socket at once, while one client imports a folder. Every
// reply arrives and carries its request's id; nothing is timed.
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "../bench/serve_load.hpp"
#include "gtest/gtest.h"
#include "serve_engine.hpp"
#include "support.hpp"

using json = nlohmann::json;

namespace serve_load_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

// Reads the token from the engine's own clients.json, so the engine must have written that file
// first. An unknown name gives an empty string.
std::string token_of(const std::string& data_dir, const std::string& name) {
  json clients = json::parse(read_text(data_dir + "/clients.json"));
  for (const auto& client : clients["clients"]) {
    if (client["name"] == name) return client["token"];
  }
  return {};
}

TEST(ServeLoad, EveryReplyArrivesWithItsIdWhileAnImportRuns) {
  TempDir dir;
  const std::string data_dir = dir.file("data");
  const std::string media = dir.file("media");
  std::filesystem::create_directories(media);
  for (int i = 0; i < 400; ++i) write_text(media + "/clip-" + std::to_string(i) + ".mp3", "frame " + std::to_string(i));

  // "--idle-exit 0" keeps the engine from leaving by itself during the run.
  ServeProcess engine(data_dir, {"--idle-exit", "0"}, {{"ORVIX_PIPELINE_WORKER", "off"}});
  ASSERT_TRUE(engine.ready()) << engine.stderr_text(200ms);
  load::Plan plan;
  plan.socket_path = data_dir + "/engine.sock";
  plan.desktop_token = token_of(data_dir, "desktop");
  plan.read_token = token_of(data_dir, "mcp");
  plan.desktop_clients = 6;
  plan.read_clients = 6;
  plan.requests = 40;
  // Runs before the import and the load start, so the collections are there when the clients
  // begin.
  ASSERT_TRUE(load::make_collections(plan));

  // std::launch::async matters: a deferred task would not start until get(), after the load had
  // ended, and nothing would overlap. The import has its own connection and a long limit, and
  // reports a failure as a JSON string, which the is_object check below catches.
  auto import = std::async(std::launch::async, [&] {
    load::LineClient client(plan.socket_path);
    auto hello = client.call(load::request("i0", "engine.hello", {{"token", plan.desktop_token}}), 60s);
    if (!hello || !hello->contains("result")) return json("not admitted");
    auto reply = client.call(load::request("i1", "library.importPaths", {{"paths", {media}}}), 300s);
    return reply ? *reply : json("no reply");
  });
  auto figures = load::run(plan);
  // Waits for the import, which uses plan by reference, before any check can leave the test.
  json imported = import.get();

  // 6 desktop and 6 read-scope clients with 40 requests each make 480.
  EXPECT_EQ(figures.sent, 12u * 40u);
  EXPECT_EQ(figures.answered, figures.sent);
  EXPECT_EQ(figures.mismatched, 0u);
  EXPECT_EQ(figures.errors, 0u);
  EXPECT_EQ(figures.samples, std::vector<std::string>{});
  ASSERT_TRUE(imported.is_object() && imported.contains("result")) << imported.dump();
  EXPECT_EQ(imported["id"], "i1");
  EXPECT_EQ(engine.stop(), 0) << engine.stderr_text();
}

}  // namespace serve_load_test
