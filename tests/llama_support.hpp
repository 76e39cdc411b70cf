// Fixture of the model-server request tests: a fresh data directory, settings
// reset around each test, the scripted stand-in installed as "llama-server"
// with its request log, and the real llama-server with the tiny GGUF.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"
#include "usage.hpp"

namespace orvix::testing {

// Model files of the "embed" role under the data directory.
inline constexpr const char* kSmallEmbedFile = "models/embed/qwen3-embedding-0.6b/q8_0.gguf";
inline constexpr const char* kQwenVlQ4File = "models/embed/qwen3-vl-embedding-2b/q4_k_m.gguf";

// The outermost text of the error `body` throws; "(no error)" when it returns.
inline std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The bodies of the chat requests in the stand-in's request log at `log_path`.
inline std::vector<nlohmann::json> logged_chat_requests(const std::string& log_path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line);
    if (record.value("path", "") == "/v1/chat/completions") out.push_back(record["body"]);
  }
  return out;
}

// The text of a chat message, given as a string or as content parts.
inline std::string message_text(const nlohmann::json& message) {
  const auto& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  for (const auto& part : content) text += part.value("text", "");
  return text;
}

struct RealLlama {
  std::string exe, model;
};

// Settings that run every llama-server role on one thread. The tiny model
// needs no more, and more threads only wait on each other: while the suite runs
// in parallel on a busy machine each token then waits for the scheduler, and a
// reply of a few hundred tokens took minutes instead of a second.
inline std::vector<std::pair<std::string, std::string>> one_server_thread() {
  return {{"ORVIX_LLAMA_THREADS_CHAT", "1"},
          {"ORVIX_LLAMA_THREADS_EMBED", "1"},
          {"ORVIX_LLAMA_THREADS_EMBED_PIC", "1"},
          {"ORVIX_LLAMA_THREADS_RERANK", "1"}};
}
// The same as setting overrides, for servers the test process starts itself.
inline void use_one_server_thread() {
  for (const auto& [name, value] : one_server_thread()) config::set_setting_override(name, value);
}

// The fetched llama-server and tiny GGUF, none when they are not fetched.
inline std::optional<RealLlama> real_llama() {
  try {
    return RealLlama{runtime_path("llama-server"), runtime_path("tiny-gguf")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class ModelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_tests();
    providers::llama_server::reset_offload_for_tests();
    model_budget::reset_for_tests();
    config::set_setting_override("ORVIX_TIER", "standard");
    for (auto name : {"ORVIX_LLAMA_NGL", "ORVIX_VRAM_BUDGET_MB", "ORVIX_GGUF_MODEL", "ORVIX_EMBED_GGUF",
                      "ORVIX_EMBED_FAMILY", "ORVIX_EMBED_MAX_CHARS", "ORVIX_EMBED_SMALL_GPU", "ORVIX_LLAMA_BIN"})
      config::unset_setting_override(name);
  }
  void TearDown() override {
    providers::llama_server::stop_all(dir.path());
    providers::llama_server::set_stream_id(std::nullopt);
    providers::llama_server::STREAM_REPLIES = false;
    providers::llama_server::reset_offload_for_tests();
    model_budget::reset_for_tests();
    config::reset_for_tests();
  }

  // A model file of `bytes` bytes (complete: above 1024) at `rel` under the
  // data directory, or a copy of `source`; its path.
  std::string place(const std::string& rel, std::size_t bytes = 4096,
                    const std::optional<std::string>& source = std::nullopt) {
    const std::string path = dir.file(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (source) {
      std::filesystem::copy_file(*source, path, std::filesystem::copy_options::overwrite_existing);
    } else {
      write_text(path, std::string(bytes, 'g'));
    }
    return path;
  }

  // The stand-in as the llama-server of this data directory, following `script`.
  void install_stand_in(const nlohmann::json& script) {
    const std::string folder = dir.file("stand-in");
    std::filesystem::create_directories(folder);
    const std::string exe = folder + "/llama-server";
    std::filesystem::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", exe,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    write_text(dir.file("script.json"), script.dump());
    config::set_setting_override("FAKE_LLAMA_SCRIPT", dir.file("script.json"));
    config::set_setting_override("FAKE_LLAMA_LOG", request_log());
    config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", exe);
  }
  std::string request_log() const { return dir.file("fake-requests.jsonl"); }

  // Every record of the stand-in's log, in order.
  std::vector<nlohmann::json> log_records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(request_log());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The requests the stand-in received on `path`.
  std::vector<nlohmann::json> requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& record : log_records()) {
      if (record.contains("method") && record["path"] == path) out.push_back(record);
    }
    return out;
  }
  // The argument lists the stand-in was started with.
  std::vector<std::vector<std::string>> starts() const {
    std::vector<std::vector<std::string>> out;
    for (auto& record : log_records()) {
      if (record.contains("argv")) out.push_back(record["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

  std::uint64_t tokens_in() const { return usage::usage_report(dir.path())["in"].get<std::uint64_t>(); }
  std::uint64_t tokens_out() const { return usage::usage_report(dir.path())["out"].get<std::uint64_t>(); }

  TempDir dir;
};

}  // namespace orvix::testing
