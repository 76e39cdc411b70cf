// The scripted llama-server stand-in as the language model of a test
// library: a placeholder chat model file, the stand-in copied in as the
// server program, its script and its request log, and the engine
// environment that points at them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "support.hpp"

namespace orvix::testing {

inline constexpr const char* kStandInChatModel = "models/llm/qwen3.5-2b-q4_k_m.gguf";

struct StandIn {
  std::string script;
  std::string log;
  EnvList env;

  // `chat` is the list of chat replies the stand-in gives in order (the last
  // repeats), each as its script describes one.
  StandIn(Library& lib, const nlohmann::json& chat) : script(lib.dir.file("script.json")), log(lib.dir.file("requests.jsonl")) {
    namespace fs = std::filesystem;
    const auto model = lib.data + "/" + kStandInChatModel;
    fs::create_directories(fs::path(model).parent_path());
    write_text(model, std::string(4096, 'g'));
    const auto exe = lib.dir.file("llama-server");
    fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", exe,
                  fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    write_text(script, nlohmann::json({{"routes", {{"/v1/chat/completions", chat}}}}).dump());
    env = {{"ORVIX_LLAMA_SERVER_BIN", exe}, {"FAKE_LLAMA_SCRIPT", script}, {"FAKE_LLAMA_LOG", log},
           {"ORVIX_TIER", "standard"}};
  }

  // The bodies of the chat requests so far, in order.
  std::vector<nlohmann::json> chat_requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto record = nlohmann::json::parse(line);
      if (record.value("path", "") == "/v1/chat/completions" && record.contains("body")) out.push_back(record["body"]);
    }
    return out;
  }

  static std::string system_message(const nlohmann::json& body) {
    return body["messages"][0]["content"].get<std::string>();
  }
  static std::string user_text(const nlohmann::json& body) {
    return body["messages"][1]["content"][0]["text"].get<std::string>();
  }
};

// `env` with more entries added.
inline EnvList with(EnvList env, const EnvList& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

}  // namespace orvix::testing
