// The outside programs fetched by scripts/fetch-runtimes.sh run here for real: llama-server
// on the tiny GGUF model, whisper-cli; and the test doubles under tests/doubles behave as
// their descriptions say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "support.hpp"

namespace orvix {
namespace outside_programs_test {

using nlohmann::json;
using testing::free_port;
using testing::TempDir;

const std::string kDoubles = std::string(ORVIX_SOURCE_DIR) + "/tests/doubles";

struct Reply {
  // Stays 0 when no status could be read, which no real HTTP answer uses.
  int status = 0;
  std::string body;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of ending
  // the test with a throw.
  json parsed() const { return json::parse(body, nullptr, false); }
};

// One HTTP request with curl: the status and the whole body.
Reply http(int port, const std::string& path, const std::optional<json>& body = std::nullopt) {
  process::Command curl("curl");
  // -w appends a newline and the status after the body, so both arrive on one stream. Output of
  // "{}\n200" splits into the body "{}" and the status 200.
  curl.arg("-s").arg("-S").arg("-N").arg("--max-time").arg("60").arg("-o").arg("-").arg("-w").arg("\n%{http_code}");
  // Passing data turns the request into a POST; without a body it is a GET.
  if (body) curl.arg("-H").arg("Content-Type: application/json").arg("--data-binary").arg(body->dump());
  curl.arg("http://127.0.0.1:" + std::to_string(port) + path);
  // Longer than curl's own limit of 60 seconds, so curl normally gives up first and still reports
  // a status.
  auto out = process::run(curl, {}, std::chrono::seconds(90));
  Reply r;
  // The last newline is the one that counts, since a body, above all a streamed one, has newlines
  // of its own. Without a connection curl writes 000, which reads as 0.
  auto nl = out.out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.out.c_str() + nl + 1);
  r.body = out.out.substr(0, nl);
  return r;
}

// A server child on a loopback port, ready once /health answers 200.
struct Server {
  // The order matters: log_file is built from dir, so dir must come first. As members are
  // destroyed in reverse, the child also goes before the folder its log lies in.
  TempDir dir;
  int port = free_port();
  std::optional<process::Child> child;
  std::string log_file = dir.file("server.log");

  void start(process::Command command) {
    // Nobody reads the server's output, and a pipe left unread could fill up and block it.
    command.stdout_mode = process::Stream::null;
    command.stderr_mode = process::Stream::null;
    child.emplace(process::Child::spawn(command));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that has already exited will never become healthy, so the wait ends at once
      // instead of running for the full minute.
      if (child->try_wait()) break;
      if (http(port, "/health").status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // FAIL returns only from start(), so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test as well.
    FAIL() << "server on port " << port << " never became healthy:\n" << testing::read_text(log_file);
  }
};

// Port and log file come from the Server, so the same object must be used to start the command;
// otherwise the health checks ask a port nobody serves.
process::Command llama_server(const Server& s, const std::vector<std::string>& extra) {
  process::Command command(testing::runtime_path("llama-server"));
  command.arg("-m").arg(testing::runtime_path("tiny-gguf"));
  command.arg("--host").arg("127.0.0.1").arg("--port").arg(std::to_string(s.port));
  command.arg("-t").arg("2").arg("--log-file").arg(s.log_file);
  for (const auto& a : extra) command.arg(a);
  return command;
}

json chat_request(bool stream) {
  // The 12 tokens and temperature 0 are what the chat test relies on: a reply cut at a known
  // length, and the same words each time.
  return {{"messages", {{{"role", "system"}, {"content", "You answer briefly."}},
                        {{"role", "user"}, {"content", "Name three colours."}}}},
          {"max_tokens", 12},
          {"temperature", 0},
          {"stream", stream}};
}

TEST(RealLlamaServer, PrintsItsVersion) {
  auto out = process::run(process::Command(testing::runtime_path("llama-server")).arg("--version"), {},
                          std::chrono::seconds(60));
  EXPECT_TRUE(out.success()) << out.err;
  // Both streams are searched, so it does not matter which one the program prints its version to.
  EXPECT_NE((out.out + out.err).find("version: "), std::string::npos) << out.out << out.err;
}

TEST(RealLlamaServer, AnswersHealthChatAndStreamedChat) {
  Server s;
  ASSERT_NO_FATAL_FAILURE(s.start(llama_server(s, {"--jinja", "-c", "8192"})));
  auto health = http(s.port, "/health");
  EXPECT_EQ(health.parsed()["status"], "ok");

  auto plain = http(s.port, "/v1/chat/completions", chat_request(false));
  ASSERT_EQ(plain.status, 200) << plain.body;
  json reply = plain.parsed();
  std::string content = reply["choices"][0]["message"]["content"];
  // The model does not stop by itself within 12 tokens, so the reason is the limit and the count
  // equals max_tokens.
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(reply["usage"]["completion_tokens"], 12);
  EXPECT_FALSE(content.empty());
  for (unsigned char c : content) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "unprintable byte " << int(c);
  // Temperature 0: the same question gets the same words.
  EXPECT_EQ(http(s.port, "/v1/chat/completions", chat_request(false)).parsed()["choices"][0]["message"]["content"],
            content);

  auto streamed = http(s.port, "/v1/chat/completions", chat_request(true));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  std::istringstream lines(streamed.body);
  std::string line, joined, last;
  while (std::getline(lines, line)) {
    // In an event stream each event is a "data: " line followed by an empty one, which carries
    // nothing.
    if (line.empty()) continue;
    ASSERT_EQ(line.rfind("data: ", 0), 0u) << line;
    // Stored before the end marker is skipped, so the check after the loop sees whether the marker
    // really came last. The marker is not JSON and must not reach the parser.
    last = line;
    if (line == "data: [DONE]") continue;
    json chunk = json::parse(line.substr(6));
    const json& delta = chunk["choices"][0]["delta"];
    // A chunk may come without text, or with null in its place, and then adds nothing to the
    // reply.
    if (delta.contains("content") && delta["content"].is_string()) joined += delta["content"].get<std::string>();
  }
  EXPECT_EQ(last, "data: [DONE]");
  // Streamed and plain replies to the same question must agree word for word, so no piece was lost
  // or doubled.
  EXPECT_EQ(joined, content);
}

TEST(RealLlamaServer, AnswersEmbeddingRequests) {
  Server s;
  ASSERT_NO_FATAL_FAILURE(
      s.start(llama_server(s, {"--embedding", "--pooling", "last", "-c", "2048", "-ub", "2048", "-b", "2048"})));
  auto out = http(s.port, "/v1/embeddings", json{{"input", {"the library", "a second text"}}});
  ASSERT_EQ(out.status, 200) << out.body;
  json data = out.parsed()["data"];
  ASSERT_EQ(data.size(), 2u);
  std::vector<float> first = data[0]["embedding"], second = data[1]["embedding"];
  EXPECT_EQ(first.size(), 64u);  // the model's width
  EXPECT_EQ(second.size(), 64u);
  // Different texts must give different vectors; a fixed answer would pass the size checks alone.
  EXPECT_NE(first, second);
  for (float v : first) EXPECT_TRUE(std::isfinite(v));
}

TEST(RealWhisperCli, PrintsItsVersion) {
  auto out = process::run(process::Command(testing::runtime_path("whisper-cli")).arg("--version"), {},
                          std::chrono::seconds(60));
  EXPECT_TRUE(out.success()) << out.err;
  EXPECT_NE((out.out + out.err).find("whisper.cpp version"), std::string::npos) << out.out << out.err;
}

TEST(RealWhisperCli, TranscribesWithTheTinyModel) {
  TempDir dir;
  std::string wav = dir.file("tone.wav");
  auto made = process::run(process::Command("ffmpeg").arg("-v").arg("error").arg("-f").arg("lavfi").arg("-i")
                               .arg("sine=frequency=300:duration=2").arg("-ar").arg("16000").arg("-ac").arg("1").arg(wav));
  ASSERT_TRUE(made.success()) << made.err;
  process::Command whisper(testing::runtime_path("whisper-cli"));
  whisper.arg("-m").arg(testing::runtime_path("tiny-whisper")).arg("-f").arg(wav).arg("-t").arg("2").arg("-l").arg("en");
  // -of takes the path without its extension, and -oj adds .json, hence out.json below. A beam and
  // a best-of count of 1 keep the decoding short.
  whisper.arg("-bs").arg("1").arg("-bo").arg("1").arg("-np").arg("-oj").arg("-of").arg(dir.file("out"));
  auto out = process::run(whisper, {}, std::chrono::seconds(120));
  ASSERT_TRUE(out.success()) << out.err;
  json result = json::parse(testing::read_text(dir.file("out.json")));
  EXPECT_EQ(result["model"]["vocab"], 51865);
  EXPECT_EQ(result["result"]["language"], "en");
  ASSERT_TRUE(result["transcription"].is_array());
  // The sound is a plain tone, so no words are expected: only the form of the result is checked,
  // and an empty list passes.
  for (const auto& segment : result["transcription"]) {
    EXPECT_LE(segment["offsets"]["from"].get<int>(), segment["offsets"]["to"].get<int>());
  }
}

// ---- test doubles ----------------------------------------------------------------------

std::vector<json> json_lines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(testing::read_text(path));
  for (std::string line; std::getline(in, line);) {
    // Parsing throws on a malformed line, so a damaged log fails the test instead of being
    // skipped.
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

TEST(FakeLlamaServer, ScriptedRepliesInOrderAndARequestLog) {
  Server s;
  std::string script = s.dir.file("script.json");
  std::string log = s.dir.file("requests.jsonl");
  // Each request to the route uses up one entry: first the 500, then "canned" after 20 ms, then
  // the two streamed pieces. The requests below have to keep this order.
  testing::write_text(script, json{{"routes",
                                    {{"/v1/chat/completions",
                                      {{{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}},
                                       {{"content", "canned"}, {"delay_ms", 20}},
                                       {{"stream", {"Hel", "lo"}}}}}}}}
                                  .dump());
  process::Command command("/usr/bin/python3");
  command.arg(kDoubles + "/fake_llama_server.py").arg("-m").arg("x.gguf").arg("--port").arg(std::to_string(s.port));
  command.set_env("FAKE_LLAMA_SCRIPT", script).set_env("FAKE_LLAMA_LOG", log);
  ASSERT_NO_FATAL_FAILURE(s.start(command));

  auto failed = http(s.port, "/v1/chat/completions", chat_request(false));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.parsed()["error"]["message"], "boom");
  EXPECT_EQ(http(s.port, "/v1/chat/completions", chat_request(false)).parsed()["choices"][0]["message"]["content"],
            "canned");
  auto streamed = http(s.port, "/v1/chat/completions", chat_request(true));
  EXPECT_NE(streamed.body.find("\"Hel\""), std::string::npos);
  // "data: [DONE]" is 12 characters and the two newlines make 14, so this compares the very end of
  // the stream.
  EXPECT_EQ(streamed.body.substr(streamed.body.size() - 14), "data: [DONE]\n\n");
  // The script has no entry for this route, and the double answers by itself with one vector for
  // each input.
  auto embedded = http(s.port, "/v1/embeddings", json{{"input", {"a", "b", "c"}}});
  EXPECT_EQ(embedded.parsed()["data"].size(), 3u);

  auto logged = json_lines(log);
  // The start line and four requests make five. It is a minimum, as the health checks made while
  // waiting may be logged too.
  ASSERT_GE(logged.size(), 5u);
  // The logged arguments leave out the program name: index 0 is "-m" and index 1 its value.
  EXPECT_EQ(logged[0]["argv"][1], "x.gguf");
  json last = logged.back();
  EXPECT_EQ(last["path"], "/v1/embeddings");
  EXPECT_EQ(last["body"]["input"][2], "c");
}

TEST(FakeNvidiaSmi, AnswersTheEngineQueriesAndLogsThem) {
  TempDir dir;
  std::string gpu_file = dir.file("gpu.json");
  std::string log = dir.file("calls.jsonl");
  testing::write_text(gpu_file, json{{"gpus", {{{"index", 0}, {"memory_total", 8192}, {"memory_free", 5000},
                                            {"display_active", "Disabled"}},
                                           {{"index", 1}, {"memory_total", 24576}, {"memory_free", 20000},
                                            {"display_active", "Disabled"}}}},
                                 {"apps", {{{"pid", 42}, {"polls", {900, 1200, nullptr}}}}}}
                                .dump());
  // Each call starts a new process, so the double's place in the list of polls has to last from
  // one call to the next.
  auto smi = [&](std::vector<std::string> args) {
    process::Command c(kDoubles + "/nvidia-smi");
    c.args = std::move(args);
    c.set_env("FAKE_NVIDIA_SMI", gpu_file).set_env("FAKE_NVIDIA_SMI_LOG", log);
    return process::run(c).out;
  };
  EXPECT_EQ(smi({"--query-gpu=index,memory.free", "--format=csv,noheader,nounits"}), "0, 5000\n1, 20000\n");
  // The columns follow the order of the query, and there is one row for each GPU.
  EXPECT_EQ(smi({"--query-gpu=memory.total,display_active", "--format=csv,noheader,nounits"}),
            "8192, Disabled\n24576, Disabled\n");
  std::vector<std::string> apps = {"--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"};
  // The same question moves through the polls: 900, then 1200, then null, which means the process
  // no longer has a row.
  EXPECT_EQ(smi(apps), "42, 900\n");
  EXPECT_EQ(smi(apps), "42, 1200\n");
  EXPECT_EQ(smi(apps), "");
  // Two GPU queries and three process queries.
  EXPECT_EQ(json_lines(log).size(), 5u);
}

TEST(FfmpegWrapper, LogsArgumentsAndRunsTheRealProgram) {
  TempDir dir;
  std::string log = dir.file("ffmpeg.jsonl");
  std::string wav = dir.file("tone.wav");
  process::Command ffmpeg(kDoubles + "/ffmpeg");
  ffmpeg.arg("-v").arg("error").arg("-f").arg("lavfi").arg("-i").arg("sine=frequency=440:duration=0.2").arg(wav);
  ffmpeg.set_env("FAKE_FFMPEG_LOG", log);
  auto made = process::run(ffmpeg, {}, std::chrono::seconds(60));
  ASSERT_TRUE(made.success()) << made.err;

  process::Command ffprobe(kDoubles + "/ffprobe");
  ffprobe.arg("-v").arg("error").arg("-show_entries").arg("format=duration").arg("-of").arg("csv=p=0").arg(wav);
  ffprobe.set_env("FAKE_FFMPEG_LOG", log);
  auto probed = process::run(ffprobe, {}, std::chrono::seconds(60));
  // Only the beginning is compared, since ffprobe prints more decimals and a newline after it.
  EXPECT_EQ(probed.out.substr(0, 3), "0.2");

  // The recording is still the valid one, so the failure comes from these two variables alone, and
  // the text must arrive without an added newline.
  ffprobe.set_env("FAKE_FFMPEG_EXIT", "1").set_env("FAKE_FFMPEG_STDERR", "Invalid data found");
  auto failed = process::run(ffprobe, {}, std::chrono::seconds(60));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "Invalid data found");

  auto logged = json_lines(log);
  // The call that was made to fail is logged as well, which makes three entries.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["tool"], "ffmpeg");
  EXPECT_EQ(logged[0]["argv"].back(), wav);
  EXPECT_EQ(logged[1]["tool"], "ffprobe");
}

}  // namespace outside_programs_test
}  // namespace orvix
