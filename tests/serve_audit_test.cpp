// The audit log writer: line form, params cut, rotation, concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "audit_log.hpp"
#include "serve/audit.hpp"
#include "support.hpp"

namespace orvix {
namespace serve_audit_test {

using nlohmann::json;
using testing::read_text;
using testing::TempDir;

// Parsing throws on a malformed line, so a torn or mixed line fails the calling test here, before
// any count is compared. A file that can't be opened gives an empty vector.
std::vector<json> lines_of(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

TEST(UtcTimestamp, FractionDigitsAsNeeded) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{3} + seconds{4};
  EXPECT_EQ(serve::utc_timestamp(base), "2024-05-01T12:03:04+00:00");
  // The fraction grows in steps of three digits: none for whole seconds, three for 120 ms, six for
  // 5 µs, nine for 7 ns.
  EXPECT_EQ(serve::utc_timestamp(base + milliseconds{120}), "2024-05-01T12:03:04.120+00:00");
  EXPECT_EQ(serve::utc_timestamp(base + microseconds{5}), "2024-05-01T12:03:04.000005+00:00");
  // The cast brings the sum to the system clock's own duration type; a clock coarser than
  // nanoseconds would drop the 7.
  EXPECT_EQ(serve::utc_timestamp(time_point_cast<system_clock::duration>(base + nanoseconds{7})),
            "2024-05-01T12:03:04.000000007+00:00");
}

TEST(AuditParams, TokenRemovedAndCutAt500Characters) {
  EXPECT_EQ(serve::audit_params_text(json{{"token", "secret"}, {"query", "x"}}), R"({"query":"x"})");
  EXPECT_EQ(serve::audit_params_text(std::nullopt), "null");
  // Only a top-level "token" is removed; a nested one stays in the text.
  EXPECT_EQ(serve::audit_params_text(json{{"a", {{"token", "kept"}}}}), R"({"a":{"token":"kept"}})");

  // {"q":"…"} is 8 characters around the value.
  auto with_value = [](std::size_t chars, const std::string& unit) {
    std::string value;
    for (std::size_t i = 0; i < chars; ++i) value += unit;
    return json{{"q", value}};
  };
  // 492 + 8 = 500 characters, exactly the limit, so nothing is cut.
  EXPECT_EQ(serve::audit_params_text(with_value(492, "a")).size(), 500u);
  std::string cut = serve::audit_params_text(with_value(493, "a"));
  // 493 + 8 = 501, so the closing brace is dropped and an ellipsis added. The ellipsis comes on
  // top of the 500 characters.
  EXPECT_EQ(cut, with_value(493, "a").dump().substr(0, 500) + "\xE2\x80\xA6");
  // Multi-byte characters count once and are never split.
  std::string wide = serve::audit_params_text(with_value(600, "\xE4\xBD\xA0"));
  std::string expected = "{\"q\":\"";
  // The opening {"q":" takes 6 of the 500 characters, which leaves 494 for the value, whatever
  // their size in bytes.
  for (int i = 0; i < 494; ++i) expected += "\xE4\xBD\xA0";
  EXPECT_EQ(wide, expected + "\xE2\x80\xA6");
}

TEST(Audit, WritesOrderedLinesWithMode0600) {
  TempDir dir;
  const std::string path = audit_log::path(dir.path());
  {
    serve::Audit audit(path);
    audit.record("mcp", "search.hybrid", json{{"query", "x"}, {"token", "t"}}, "ok", 12);
    audit.record("?", "engine.hello", std::nullopt, "denied", 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_text(path);
  EXPECT_EQ(text.find("t\"}"), std::string::npos);
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  std::string first = text.substr(0, text.find('\n'));
  // The whole line must match, which pins the key order. The params are a JSON string holding JSON
  // text, hence the escaped quotes inside them.
  const std::regex form(R"(\{"client":"mcp","method":"search.hybrid","ms":12,"outcome":"ok",)"
                        R"("params":"\{\\"query\\":\\"x\\"\}","ts":"[^"]+\+00:00"\})");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  // Absent params are logged as the string "null", not as a JSON null.
  EXPECT_EQ(lines[1]["params"], "null");
  EXPECT_EQ(lines[1]["client"], "?");
}

TEST(Audit, RotatesAFileJustOverTheLimit) {
  TempDir dir;
  const std::string path = audit_log::path(dir.path());
  const std::string old_path = audit_log::old_path(dir.path());
  std::filesystem::create_directories(dir.file("logs"));
  testing::write_text(old_path, "older\n");
  // The size is compared before a line is appended, and only a larger file rotates. So m1 still
  // goes into this file and pushes it over the limit.
  testing::write_text(path, std::string(serve::kAuditRotateBytes, 'x'));
  serve::Audit audit(path);
  // Exactly at the limit: no rotation.
  audit.record("a", "m1", std::nullopt, "ok", 0);
  EXPECT_EQ(read_text(old_path), "older\n");
  // Now over it: the next line starts a new file.
  audit.record("a", "m2", std::nullopt, "ok", 0);
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "m2");
  std::string old = read_text(old_path);
  EXPECT_EQ(old.substr(0, serve::kAuditRotateBytes), std::string(serve::kAuditRotateBytes, 'x'));
  EXPECT_NE(old.find("\"m1\""), std::string::npos);
  // One old file is kept: rotation replaces its earlier content.
  EXPECT_EQ(old.find("older"), std::string::npos);
}

TEST(Audit, OversizedFileFromAnEarlierRunRotatesOnTheFirstLine) {
  TempDir dir;
  const std::string path = audit_log::path(dir.path());
  std::filesystem::create_directories(dir.file("logs"));
  // The writer has written nothing yet, so it must go by the size of the file it finds, not by a
  // count of its own bytes.
  testing::write_text(path, std::string(serve::kAuditRotateBytes + 1, 'x'));
  serve::Audit audit(path);
  audit.record("a", "m", std::nullopt, "ok", 0);
  EXPECT_EQ(lines_of(path).size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(audit_log::old_path(dir.path())), serve::kAuditRotateBytes + 1);
}

TEST(Audit, UnwritablePlaceLosesTheLineAndRecoversLater) {
  TempDir dir;
  // "logs" is a file, so the log cannot be opened.
  testing::write_text(dir.file("logs"), "");
  serve::Audit audit(audit_log::path(dir.path()));
  // A failed open must not throw out of record; the line is simply dropped.
  audit.record("a", "lost", std::nullopt, "ok", 0);
  std::filesystem::remove(dir.file("logs"));
  // The writer has to try again on each record and create the missing directory itself, as nothing
  // else here does.
  audit.record("a", "kept", std::nullopt, "ok", 0);
  auto lines = lines_of(audit_log::path(dir.path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "kept");
}

TEST(Audit, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  const std::string path = audit_log::path(dir.path());
  serve::Audit audit(path);
  const json big = {{"query", std::string(400, 'q')}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) audit.record("c" + std::to_string(t), "m", big, "ok", 1);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 200 lines: the count shows that none was lost, and the parsing that none was mixed
  // with another.
  EXPECT_EQ(lines_of(path).size(), 800u);
}

}  // namespace serve_audit_test
}  // namespace orvix
