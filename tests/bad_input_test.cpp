// Bad params for every built-in method, sent to the real engine over its
// standard input: each call gets a reply with its id, a result (a documented
// default) or a clear -32000/-32602 error, never -32603 and never a crash;
// the engine goes on to the next call, and nothing is written outside its
// data directory (run under the sanitizers, a report ends the engine).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rpc/dispatch.hpp"
#include "rpc/reply.hpp"
#include "support.hpp"

using json = nlohmann::json;

namespace bad_input_test {
using namespace orvix;
using namespace orvix::testing;

// Parameter names the handlers read, each given the same bad value.
const std::vector<std::string> kParamNames = {
    "assetId", "assetIds", "client",     "collectionId", "collections", "content",      "deleted",  "domains",
    "endMs",   "explicit", "force",      "format",       "fromPersonId", "generate",    "hold",     "id",
    "includeTransient",    "intoPersonId", "itemIds",    "items",       "k",            "kind",     "label",
    "lang",    "libraryWide", "limit",   "manifestPath", "mediaOnly",   "mode",         "name",     "newPath",
    "noteId",  "offset",   "oldPath",    "outputDir",    "packageId",   "path",         "paths",    "personId",
    "powerSave", "query",  "segments",   "source",       "sourcePath",  "speakerId",    "startMs",  "status",
    "streamId", "tabs",    "tags",       "taskId",       "text",        "tier",         "timeMs",   "title",
    "topK",    "transcribe", "transcript", "watch",      "workers",
};

json every_param(const json& value) {
  json params = json::object();
  for (const auto& name : kParamNames) params[name] = value;
  return params;
}

struct Shape {
  std::string name;
  std::optional<json> params;  // none: no "params" member
};

std::vector<Shape> shapes() {
  return {
      {"no params", std::nullopt},
      {"null params", json(nullptr)},
      {"params an array", json::array({1, "two", nullptr})},
      {"params a text", json("x")},
      {"every param null", every_param(nullptr)},
      {"every param an object", every_param(json::object({{"a", 1}}))},
      {"every param a list of numbers", every_param(json::array({1, 2}))},
      {"every param a huge number", every_param(1e308)},
      {"every param past 64 bits", every_param(json::parse("184467440737095516160"))},
      {"every param negative", every_param(-1)},
      {"every param the lowest integer", every_param(std::numeric_limits<std::int64_t>::min())},
      {"every param a text with a NUL", every_param(std::string("a\0b", 3))},
      {"every param an empty text", every_param("")},
      {"every param a path with ..", every_param("../escape/a.txt")},
      {"every param a deep path with ..", every_param("x/../../../../escape/b")},
      {"every param an id with /", every_param("../../../escape-id")},
      {"every param a list of paths with ..", every_param(json::array({"../escape", "a/../../escape"}))},
  };
}

// Every entry below `root`, except the paths in `skip` (and what lies under them).
std::set<std::string> tree(const std::string& root, const std::vector<std::string>& skip) {
  std::set<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string path = it->path().string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || path == s;
    if (skipped) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    found.insert(path);
  }
  return found;
}

TEST(BadInput, EveryMethodAnswersBadParamsClearlyAndWritesOnlyItsDataDirectory) {
  TempDir root;
  // Deep enough that an id climbing four folders up from any folder of the
  // data directory still lands inside this test's folder, where it is seen.
  const std::string data_dir = root.file("a/b/c/data");
  const std::string cwd = root.file("cwd");
  std::filesystem::create_directories(data_dir);
  std::filesystem::create_directories(cwd);
  const std::string stderr_path = root.file("engine-stderr.txt");
  const std::vector<std::string> skip = {data_dir, stderr_path};
  const auto before = tree(root.path(), skip);

  auto command = engine_command({});
  command.set_env("ORVIX_DATA_DIR", data_dir);
  command.cwd = cwd;
  command.stdin_mode = process::Stream::pipe;
  command.stderr_file = stderr_path;
  auto child = process::Child::spawn(command);

  std::vector<std::string> faults;
  std::string pending;
  std::int64_t next_id = 0;
  bool engine_alive = true;
  const auto all_shapes = shapes();
  for (const auto& method : rpc::methods()) {
    for (const auto& shape : all_shapes) {
      json request = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method.name}};
      if (shape.params) request["params"] = *shape.params;
      const std::string what = std::string(method.name) + " (" + shape.name + ")";
      child.write_stdin(request.dump() + "\n");
      auto line = read_line(child.stdout_fd(), pending, std::chrono::seconds(60));
      if (!line) {
        faults.push_back(what + ": no reply");
        engine_alive = false;
        break;
      }
      json reply = json::parse(*line, nullptr, false);
      if (reply.is_discarded() || reply.value("id", json()) != next_id) {
        faults.push_back(what + ": " + *line);
        continue;
      }
      if (!reply.contains("error")) continue;
      int code = reply["error"].value("code", 0);
      if (code != rpc::kMethodError && code != -32602) faults.push_back(what + ": " + *line);
    }
    if (!engine_alive) break;
  }
  // Lines that are no request at all: invalid UTF-8 in a text, and the same
  // inside a method name.
  for (const std::string& line : {std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"library.getAsset\","
                                             "\"params\":{\"assetId\":\"\xff\xfe\"}}"),
                                 std::string("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"library.\xc3\"}")}) {
    if (!engine_alive) break;
    child.write_stdin(line + "\n");
    auto reply = read_line(child.stdout_fd(), pending, std::chrono::seconds(60));
    if (!reply) {
      faults.push_back("invalid UTF-8 line: no reply");
      engine_alive = false;
    } else if (json::parse(*reply)["error"]["code"] == -32603) {
      faults.push_back("invalid UTF-8 line: " + *reply);
    }
  }
  auto out = child.communicate({}, std::chrono::seconds(120));
  EXPECT_EQ(out.exit_code, 0) << out.status_text();
  EXPECT_EQ(faults, std::vector<std::string>{}) << read_text(stderr_path).substr(0, 20000);
  EXPECT_EQ(tree(root.path(), skip), before) << "written outside the data directory";
}

}  // namespace bad_input_test
