// The client session README.md shows under "Using the engine", run as written
// against this build's engine: its shell blocks, one after the other in one
// shell, must print what its text blocks show, over the Unix socket and HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "support.hpp"

namespace orvix {
namespace readme_session_test {

using json = nlohmann::json;

// A value shown as "…" stands for any value (a path, a token), a bare … for
// any number (a pid).
constexpr std::string_view kAny = "\xE2\x80\xA6";
constexpr std::string_view kAnyNumber = "<any number>";

// The shown line as JSON, each bare … read as kAnyNumber.
json parse_shown(const std::string& shown) {
  std::string text;
  for (std::size_t i = 0; i < shown.size();) {
    if (shown.compare(i, kAny.size(), kAny) == 0 && (i == 0 || shown[i - 1] != '"')) {
      text += '"' + std::string(kAnyNumber) + '"';
      i += kAny.size();
    } else {
      text += shown[i++];
    }
  }
  return json::parse(text);
}

struct Session {
  std::string script;
  std::vector<std::string> expected;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "sh" and "text" fenced blocks of the README's section, in order.
Session readme_session() {
  std::ifstream in(std::string(testing::source_dir()) + "/README.md");
  std::stringstream whole;
  whole << in.rdbuf();
  const auto lines = lines_of(whole.str());
  Session session;
  bool in_section = false;
  std::string fence;
  for (const auto& line : lines) {
    if (line.starts_with("## ")) in_section = line == "## Using the engine";
    if (!in_section) continue;
    if (fence.empty()) {
      if (line.starts_with("```")) fence = line.substr(3);
      continue;
    }
    if (line == "```") {
      fence.clear();
    } else if (fence == "sh") {
      session.script += line + "\n";
    } else if (fence == "text") {
      session.expected.push_back(line);
    }
  }
  return session;
}

// Whether `actual` has the shape and values of `shown`, "…" matching anything.
bool matches(const json& shown, const json& actual) {
  if (shown.is_string() && shown.get<std::string>() == kAny) return true;
  if (shown.is_string() && shown.get<std::string>() == kAnyNumber) return actual.is_number();
  if (shown.is_object()) {
    if (!actual.is_object() || actual.size() != shown.size()) return false;
    for (const auto& [key, value] : shown.items()) {
      if (!actual.contains(key) || !matches(value, actual[key])) return false;
    }
    return true;
  }
  if (shown.is_array()) {
    if (!actual.is_array() || actual.size() != shown.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (!matches(shown[i], actual[i])) return false;
    }
    return true;
  }
  return shown == actual;
}

TEST(ReadmeSession, RunsAsWrittenOverTheSocketAndHttp) {
  const Session session = readme_session();
  ASSERT_FALSE(session.script.empty());
  ASSERT_NE(session.script.find("engine.hello"), std::string::npos) << session.script;
  ASSERT_NE(session.script.find("curl "), std::string::npos) << session.script;

  testing::TempDir dir;
  process::Command bash("/bin/bash");
  bash.args = {"-c", session.script};
  // From the source folder, as the README is read; `make serve` builds
  // nothing and starts this build's engine.
  bash.cwd = testing::source_dir();
  bash.set_env("ENGINE", testing::engine_bin());
  bash.set_env("SERVE_BUILD", "");
  bash.set_env("TMPDIR", dir.path());
  // A reader's shell, not the make that runs this suite: a make started from
  // another would print "Entering directory" ahead of the ready line.
  for (const char* name : {"MAKELEVEL", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES"}) bash.unset_env(name);
  const auto out = process::run(bash, {}, testing::kEngineLimit);
  ASSERT_FALSE(out.timed_out) << out.out << out.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;

  const auto printed = lines_of(out.out);
  ASSERT_EQ(printed.size(), session.expected.size()) << out.out << "\n" << out.err;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const auto& shown = session.expected[i];
    if (!shown.starts_with("{")) {
      EXPECT_EQ(printed[i], shown);
      continue;
    }
    const json actual = json::parse(printed[i], nullptr, false);
    EXPECT_TRUE(matches(parse_shown(shown), actual)) << "shown:   " << shown << "\nprinted: " << printed[i];
  }

  // The server had the models `make run` places, in the session's data directory.
  std::vector<std::filesystem::path> data_dirs;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (std::filesystem::exists(entry.path() / "clients.json")) data_dirs.push_back(entry.path());
  }
  ASSERT_EQ(data_dirs.size(), 1u) << "one data directory";
  for (const char* model : {"models/ocr/ppocr-lite/det.onnx", "models/ocr/ppocr-lite/rec.onnx",
                            "models/ocr/ppocr-lite/ppocr_keys_v1.txt", "models/vad/silero_vad.onnx"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dirs.front() / model)) << model;
  }
}

}  // namespace readme_session_test
}  // namespace orvix
