// A library seeded with transcript lines for the methods that ask the
// language model about an asset, with the scripted stand-in (or the real
// llama-server) as the engine's chat server and its request log.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"

namespace orvix::testing {

inline constexpr const char* kChatModelFile = "models/llm/qwen3.5-2b-q4_k_m.gguf";

struct ModelLibrary : Library {
  std::string log_path = dir.file("requests.jsonl");

  // An asset whose transcript lines are `texts`, ten seconds apart, each its
  // own segment "<asset>-s<i>" without a speaker.
  void add_lines(const std::string& asset, const std::vector<std::string>& texts) {
    add_asset(asset, asset + ".m4a", false);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto start = static_cast<std::int64_t>(i) * 10000;
      db::insert_segment(conn, asset + "-s" + std::to_string(i), asset, start, start + 9000, "utterance", texts[i],
                         std::nullopt);
    }
  }

  // A complete model file where the engine looks for the chat model.
  void place_chat_model(const std::optional<std::string>& source = std::nullopt) {
    const auto path = data + "/" + kChatModelFile;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (source) {
      std::filesystem::copy_file(*source, path, std::filesystem::copy_options::overwrite_existing);
    } else {
      write_text(path, std::string(4096, 'g'));
    }
  }

  // The engine settings that make the stand-in its llama-server, answering
  // each route with the scripted replies in order (the last one repeats).
  EnvList stand_in(const nlohmann::json& routes) {
    place_chat_model();
    const auto exe = dir.file("llama-server");
    std::filesystem::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", exe,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    const auto script = dir.file("script.json");
    write_text(script, nlohmann::json({{"routes", routes}}).dump());
    return {{"ORVIX_LLAMA_SERVER_BIN", exe},
            {"FAKE_LLAMA_SCRIPT", script},
            {"FAKE_LLAMA_LOG", log_path},
            {"ORVIX_TIER", "standard"},
            // No pipeline workers: their start-up deep backfill would ask the stand-in too.
            {"ORVIX_PIPELINE_WORKER", "0"}};
  }

  // The bodies of the chat completions the stand-in received, in order.
  std::vector<nlohmann::json> chat_requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto record = nlohmann::json::parse(line);
      if (record.value("path", "") == "/v1/chat/completions" && record.contains("body")) out.push_back(record["body"]);
    }
    return out;
  }
};

// A scripted chat completion answering `content`.
inline nlohmann::json answer(const std::string& content) { return {{"content", content}}; }
// A scripted failure with `status`.
inline nlohmann::json failure(int status) {
  return {{"status", status}, {"body", {{"error", {{"message", "scripted failure"}}}}}};
}

inline std::string system_text(const nlohmann::json& body) { return body["messages"][0]["content"].get<std::string>(); }
// The user turn of a one-shot completion (its text part) or of a chat (the last message).
inline std::string user_text(const nlohmann::json& body) {
  const auto& content = body["messages"].back()["content"];
  return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
}

}  // namespace orvix::testing
