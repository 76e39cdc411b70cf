// Chat completions: request bodies, thinking-block removal, the history
// filter, yes probabilities, the decoding of streamed replies, when a reply
// is streamed, the one-shot generation entry, and the real chat role.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "error.hpp"
#include "llama_support.hpp"
#include "llm_gguf.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_internal.hpp"
#include "usage.hpp"

namespace orvix {
namespace llama_chat_test {

namespace ls = providers::llama_server;
using namespace std::chrono_literals;
using nlohmann::json;

// Lies under models/, so removing that folder takes the chat model away; the generation test ends
// that way.
constexpr const char* kChatModel = "models/llm/qwen3.5-2b-q4_k_m.gguf";
// Gives neither a length nor chunked coding, so the body of such a reply ends when the connection
// closes.
const std::string kSseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// dump() without indentation writes one line and escapes newlines inside strings, so an event is
// one data line, closed by a blank line.
std::string sse(const json& event) { return "data: " + event.dump() + "\n\n"; }
// The shape of one streamed token event: the text sits at choices[0].delta.content.
std::string piece(const std::string& content) {
  return sse({{"choices", {{{"delta", {{"content", content}}}, {"index", 0}}}}});
}
// One HTTP chunk: the size in hexadecimal, an optional extension that brings its own semicolon,
// the data, and a line end that the size does not count. "hello" becomes "5\r\nhello\r\n". Empty
// data would give the chunk that ends the body.
std::string chunk(const std::string& data, const std::string& extension = "") {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + extension + "\r\n" + data + "\r\n";
}

// Returns the delta texts in the order they were published. On the way it checks that each payload
// belongs to the expected stream and holds streamId and delta and nothing else, so a field added
// to the event fails the tests that call this.
std::vector<std::string> deltas(testing::EventRecorder& events, const std::string& stream_id) {
  std::vector<std::string> out;
  for (const auto& p : events.payloads()) {
    EXPECT_EQ(p["streamId"], stream_id);
    EXPECT_EQ(p.size(), 2u) << p.dump();
    out.push_back(p["delta"].get<std::string>());
  }
  return out;
}


// A block goes only when an opening tag is followed by its closing tag; a lone tag, or a closing
// tag before the opening one, stays as text. Trimming touches the ends alone, so the blanks on
// both sides of a removed block remain: "a  b  c" has double spaces.
TEST(ChatText, ThinkingBlocksAreRemoved) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"<think>plan</think>\n Answer ", "Answer"},
           {"a <think>x</think> b <think>y</think> c ", "a  b  c"},
           {"</think> early <think>late", "</think> early <think>late"},
           {"<think>never closed", "<think>never closed"},
           {" plain ", "plain"},
       })
    EXPECT_EQ(ls::strip_think(c.in), c.out) << c.in;
}

// The token limit is held between 16 and 4096: 0 is raised to 16, 100 passes unchanged and 100000
// is cut to 4096.
TEST(ChatText, CompletionBodyClampsTokensAndCarriesPictures) {
  for (auto [asked, sent] : std::vector<std::pair<std::uint32_t, int>>{{0, 16}, {100, 100}, {100000, 4096}})
    EXPECT_EQ(ls::completion_body("s", "p", {}, asked, 0.2F)["max_tokens"], sent) << asked;

  testing::TempDir dir;
  // The length is given because the text holds a nul byte, where a plain literal would end. The
  // last byte is not valid UTF-8, so the picture can travel in JSON only as base64.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  testing::write_text(dir.file("a.png"), bytes);
  testing::write_text(dir.file("b.jpg"), "jpeg bytes");
  json body = ls::completion_body("", "describe", {dir.file("a.png"), dir.file("b.jpg")}, 64, 0.2F);
  // The float must appear as 0.2. Widened to double without care it would be written as
  // 0.20000000298023224. Either a comma or a brace may follow, depending on where the key falls in
  // the object.
  EXPECT_EQ(body.dump().find("\"temperature\":0.2,") != std::string::npos ||
                body.dump().find("\"temperature\":0.2}") != std::string::npos,
            true)
      << body.dump();
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  // An empty system prompt is still sent as a message, so the user's message stays at index 1.
  EXPECT_EQ(body["messages"][0], (json{{"content", ""}, {"role", "system"}}));
  const json& parts = body["messages"][1]["content"];
  // The prompt's text comes first, then the pictures in the order given.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (json{{"text", "describe"}, {"type", "text"}}));
  // The data URL says image/jpeg for both files, the .png one too; the bytes are passed on
  // unchanged.
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/jpeg;base64," + ls::base64_encode(bytes));
  EXPECT_EQ(parts[2]["image_url"]["url"], "data:image/jpeg;base64," + ls::base64_encode("jpeg bytes"));
  // A picture that cannot be read fails the whole request instead of being left out.
  EXPECT_THROW(ls::completion_body("", "p", {dir.file("missing.jpg")}, 64, 0.2F), Error);
}

// Six of the seven entries drop out: blank text, another role, a role with a capital letter, no
// content, not an object, and content that is not a string. The one that is kept and the new
// message go out with their blanks, since blankness is tested but the text is not trimmed.
TEST(ChatText, HistoryKeepsOnlyUserAndAssistantTurnsWithText) {
  const std::vector<json> history = {
      {{"role", "user"}, {"content", "  "}},
      {{"role", "tool"}, {"content", "result"}},
      {{"role", "Assistant"}, {"content", "capital"}},
      {{"role", "assistant"}, {"content", " kept "}},
      {{"role", "user"}},
      "not an object",
      {{"role", "user"}, {"content", 5}},
  };
  EXPECT_EQ(ls::chat_messages("", history, " new "), (json{{{"content", ""}, {"role", "system"}},
                                                           {{"content", " kept "}, {"role", "assistant"}},
                                                           {{"content", " new "}, {"role", "user"}}}));
}

TEST(ChatText, YesProbabilityFromTopLogprobs) {
  struct Case {
    std::string name;
    json top;
    double expected;
  };
  // The expected values follow 1 / (1 + exp(no - yes)), with -30 in place of an answer that is
  // absent. With yes at -1 and no at -2 that is 1 / (1 + exp(-1)), about 0.73. With neither
  // present both sides are equal, which gives 0.5. Tokens match regardless of case and surrounding
  // blanks, and the likeliest of several yes tokens counts.
  const std::vector<Case> cases = {
      {"the larger yes wins", json::parse(R"([{"token":" Yes","logprob":-0.1},{"token":"yes","logprob":-0.5}])"),
       1.0 / (1.0 + std::exp(-30.0 + 0.1))},
      {"only no at 0", json::parse(R"([{"token":"no","logprob":0}])"), 1.0 / (1.0 + std::exp(30.0))},
      {"only yes at 0", json::parse(R"([{"token":"YES ","logprob":0}])"), 1.0 / (1.0 + std::exp(-30.0))},
      {"both", json::parse(R"([{"token":"No","logprob":-2},{"token":"yes","logprob":-1}])"), 1.0 / (1.0 + std::exp(-1.0))},
      {"neither", json::parse(R"([{"token":"maybe","logprob":-0.1}])"), 0.5},
      {"malformed entries are skipped", json::parse(R"([{"token":"yes"},{"token":1,"logprob":0},"no"])"), 0.5},
      {"not an array", json::object(), 0.5},
  };
  for (const auto& c : cases) EXPECT_NEAR(ls::yes_probability(c.top), c.expected, 1e-15) << c.name;
  // Checks the formula against a written number as well: 1 / (1 + exp(30)) is about 9.36e-14,
  // within 0.1e-14 of 9.4e-14.
  EXPECT_NEAR(ls::yes_probability(json::parse(R"([{"token":"no","logprob":0}])")), 9.4e-14, 0.1e-14);
}

// ---- Stream decoding -----------------------------------------------------------------

TEST(ChatStream, DecoderJoinsSplitLinesCharactersAndChunks) {
  struct Case {
    std::string name;
    bool chunked;
    std::vector<std::string> feeds;
    std::vector<std::vector<std::string>> pieces;  // per feed
    bool last_chunk = false;
  };
  // This event is 61 bytes long, so its chunk starts with "3d\r\n". Cutting that chunk after three
  // characters, as one case does, splits the size line between its carriage return and its line
  // feed.
  const std::string line = piece("hello");
  const std::string euro = piece("\xE2\x82\xAC!");
  const std::size_t cut = euro.find("\xE2") + 1;
  const std::vector<Case> cases = {
      {"a line split across reads", false, {line.substr(0, 20), line.substr(20)}, {{}, {"hello"}}},
      {"a character split across reads", false, {euro.substr(0, cut), euro.substr(cut)}, {{}, {"\xE2\x82\xAC!"}}},
      {"a line split across chunks", true, {chunk(line.substr(0, 15)) + chunk(line.substr(15))}, {{"hello"}}},
      {"a chunk split across reads", true, {chunk(line).substr(0, 3), chunk(line).substr(3)}, {{}, {"hello"}}},
      {"chunk extensions are ignored", true, {chunk(line, ";name=value")}, {{"hello"}}},
      {"an invalid size line is dropped", true, {"zz\r\n" + chunk(line)}, {{"hello"}}},
      {"the zero-size chunk ends the body", true, {chunk(line) + "0\r\n\r\n" + chunk(piece("late"))}, {{"hello"}}, true},
      {"other lines are ignored",
       false,
       {": comment\nevent: x\ndata: not json\ndata: [DONE]\n" + piece("") + sse({{"choices", json::array()}}) + line},
       {{"hello"}}},
      {"a bad byte does not hold up the rest", false, {"\xFF\n" + line}, {{"hello"}}},
      {"pieces come in order", false, {piece("a") + piece("b"), piece("c")}, {{"a", "b"}, {"c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ls::detail::StreamDecoder decoder(c.chunked);
    // The same decoder takes all the feeds of a case, as it must keep unfinished lines and chunks
    // between reads. A feed returns the pieces completed by that read, so a first half gives an
    // empty list.
    for (std::size_t i = 0; i < c.feeds.size(); ++i) EXPECT_EQ(decoder.feed(c.feeds[i]), c.pieces[i]) << i;
    EXPECT_EQ(decoder.last_chunk_seen(), c.last_chunk);
  }

  // A later usage event replaces the earlier one as a whole. The second has no completion count,
  // so the result is 9 and 0, not 9 and the earlier 2.
  ls::detail::StreamDecoder decoder(false);
  decoder.feed(sse({{"choices", json::array()}, {"usage", {{"completion_tokens", 2}, {"prompt_tokens", 5}}}}));
  decoder.feed(sse({{"choices", json::array()}, {"usage", {{"prompt_tokens", 9}}}}));
  ASSERT_TRUE(decoder.usage());
  EXPECT_EQ(decoder.usage()->prompt, 9u);
  EXPECT_EQ(decoder.usage()->completion, 0u);
}

// ---- Against the stand-in -------------------------------------------------------------

class Chat : public testing::ModelServerTest {
 protected:
  void SetUp() override {
    ModelServerTest::SetUp();
    place(kChatModel);
  }
  // The stand-in answers the chat route with `replies` in order.
  void chat_replies(const json& replies) { install_stand_in({{"routes", {{"/v1/chat/completions", replies}}}}); }
  // Describes a reply as raw writes to the connection, HTTP head included. They are base64 because
  // a write may end in the middle of a character, and JSON text cannot carry half of one.
  json frames(const std::vector<std::string>& writes, int delay_ms = 0, bool hold_open = false) {
    json encoded = json::array();
    for (const auto& w : writes) encoded.push_back(ls::base64_encode(w));
    return {{"frames_b64", encoded}, {"frame_delay_ms", delay_ms}, {"hold_open", hold_open}};
  }
  // complete() streams only when a stream id and the switch are both set, so this sets the two.
  // They stay set after the call.
  std::string streamed(const std::string& stream_id = "s1") {
    ls::set_stream_id(stream_id);
    ls::STREAM_REPLIES = true;
    return ls::complete(dir.path(), "system", "prompt", {}, 64, 0.0F);
  }
};

TEST_F(Chat, StreamedPiecesArePublishedAsTheyArrive) {
  chat_replies({{{"stream", {"Hel", "lo", " there "}}}});
  testing::EventRecorder events("llmDelta");
  // The joined answer is trimmed at its end, while the last delta below still has its trailing
  // blank: deltas go out before the whole reply is known.
  EXPECT_EQ(streamed("req-7"), "Hello there");
  EXPECT_EQ(deltas(events, "req-7"), (std::vector<std::string>{"Hel", "lo", " there "}));
  auto sent = requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["stream"], true);
  EXPECT_EQ(sent[0]["body"]["stream_options"], (json{{"include_usage", true}}));
  // No usage chunk: the prompt estimate and one token per piece.
  EXPECT_EQ(tokens_in(), usage::estimate_tokens(sent[0]["body"]["messages"].dump()));
  EXPECT_EQ(tokens_out(), 3u);
}

TEST_F(Chat, SplitReadsChunksAndAnOpenConnection) {
  const std::string euro = piece("\xE2\x82\xAC and more");
  // Two bytes into the three-byte euro sign, so the first write ends with an incomplete character.
  const std::size_t cut = euro.find("\xE2") + 2;
  const std::string line = piece("once");
  const std::string usage_line =
      sse({{"choices", json::array()}, {"usage", {{"completion_tokens", 11}, {"prompt_tokens", 42}}}});
  // The first reply has no chunks and ends with its connection. In the second the event is cut
  // after 12 bytes, inside the word "choices", and its first chunk has an extension. The pauses of
  // 100 and 50 ms let the writes arrive as separate reads.
  chat_replies({frames({kSseHead + euro.substr(0, cut), euro.substr(cut)}, 100),
                frames({kChunkedHead + chunk(line.substr(0, 12), ";ext=1"), chunk(line.substr(12)),
                        chunk(usage_line) + chunk(sse("[DONE]")) + "0\r\n\r\n"},
                       50, true)});
  {
    // Each call has its own recorder, so the second list of deltas does not contain the first
    // call's.
    testing::EventRecorder events("llmDelta");
    EXPECT_EQ(streamed(), "\xE2\x82\xAC and more");
    EXPECT_EQ(deltas(events, "s1"), (std::vector<std::string>{"\xE2\x82\xAC and more"}));
  }
  {
    // The server keeps the connection open: the zero-size chunk ends the call.
    testing::EventRecorder events("llmDelta");
    // The totals already hold the first call's tokens, so the second is measured as a difference.
    const std::uint64_t in = tokens_in(), out = tokens_out();
    EXPECT_EQ(streamed(), "once");
    EXPECT_EQ(deltas(events, "s1"), (std::vector<std::string>{"once"}));
    EXPECT_EQ(tokens_in() - in, 42u);
    // 11 comes from the usage event; counting pieces would have given 1.
    EXPECT_EQ(tokens_out() - out, 11u);
  }
}

TEST_F(Chat, FailedStreamsPublishNothing) {
  // The error page contains a well-formed event line. If the body were decoded before the status
  // was checked, "leak" would be published as a delta.
  const std::string page = "<html><body>\n" + piece("leak") + "</body></html>\n";
  chat_replies({frames({"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n" + page}),
                frames({"HTTP/1.1 200 OK\r\n"})});
  testing::EventRecorder events("llmDelta");
  // A streamed request reports the bare status, without the page's text that an ordinary request
  // adds to its error.
  EXPECT_EQ(testing::error_text([&] { streamed(); }), "llama-server HTTP 500");
  EXPECT_EQ(testing::error_text([&] { streamed(); }), "llama-server closed the stream");
  EXPECT_TRUE(events.payloads().empty());
  EXPECT_EQ(tokens_in(), 0u);
}

TEST_F(Chat, OneShotRepliesStreamOnlyWhenAskedAndChatsWheneverAStreamIdIsSet) {
  // One listed reply serves all three calls of this test, the streamed one included.
  chat_replies({{{"content", "<think>hm</think> plain answer"}}});
  testing::EventRecorder events("llmDelta");
  // A stream id without the switch: an ordinary request (a side call of a
  // streamed request must not mix into its deltas).
  ls::set_stream_id("s1");
  EXPECT_EQ(ls::complete(dir.path(), "sys", "p", {}, 64, 0.2F), "plain answer");
  // The switch without a stream id: an ordinary request too.
  ls::set_stream_id(std::nullopt);
  ls::STREAM_REPLIES = true;
  EXPECT_EQ(ls::complete(dir.path(), "sys", "p", {}, 64, 0.2F), "plain answer");
  EXPECT_TRUE(events.payloads().empty());
  auto sent = requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  // An ordinary request leaves the key out altogether; it does not send false.
  for (const auto& r : sent) EXPECT_FALSE(r["body"].contains("stream")) << r["body"].dump();
  // The reply's own counts are recorded.
  EXPECT_EQ(tokens_in(), 14u);
  // The sums of two replies, so each one reported 7 prompt tokens and 3 completion tokens.
  EXPECT_EQ(tokens_out(), 6u);

  // The multi-turn chat streams with a stream id alone.
  ls::STREAM_REPLIES = false;
  ls::set_stream_id("s2");
  EXPECT_EQ(ls::chat(dir.path(), "sys", {{{"role", "user"}, {"content", "earlier"}}}, "now"), "plain answer");
  sent = requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 3u);
  const json& body = sent[2]["body"];
  EXPECT_EQ(body["stream"], true);
  // chat() takes no token limit or temperature from its caller; 512 and 0.2 are its own. The three
  // messages are the system prompt, the earlier turn and the new one.
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["messages"].size(), 3u);
  // Deltas carry the thinking block as the model wrote it; only the returned text has it removed.
  EXPECT_EQ(deltas(events, "s2"), (std::vector<std::string>{"<think>hm</think> plain answer"}));
}

TEST_F(Chat, ErrorRepliesAndRepliesWithoutChoices) {
  const std::string page(1000, 'e');
  chat_replies({{{"status", 503}, {"raw", page}}, {{"body", {{"id", "x"}}}}});
  // The error quotes the first 300 characters of the 1000 in the page, so a long error body cannot
  // flood the message.
  EXPECT_EQ(testing::error_text([&] { ls::complete(dir.path(), "", "p", {}, 64, 0.2F); }),
            "llama-server HTTP 503: " + page.substr(0, 300));
  EXPECT_EQ(tokens_in(), 0u);
  // A reply without choices is an empty answer, not an error, and it counts as a request that was
  // served.
  EXPECT_EQ(ls::complete(dir.path(), "", "p", {}, 64, 0.2F), "");
  // Without counts in the reply, the request's messages are estimated.
  EXPECT_EQ(tokens_in(), usage::estimate_tokens(requests("/v1/chat/completions")[1]["body"]["messages"].dump()));
}

// ---- The one-shot generation entry -----------------------------------------------------

TEST_F(Chat, GenerationUsesTheChatRoleAndNeverFallsBackToTheCommandLine) {
  // A command-line tool that leaves a mark when it runs.
  const std::string cli = dir.file("cli/llama-cli");
  std::filesystem::create_directories(dir.file("cli"));
  // The script stores its fourth argument, the prompt, in cli-ran. printf adds no newline, so the
  // file can be compared exactly; whether it exists shows whether the tool ran.
  testing::write_text(cli, "#!/bin/sh\nprintf '%s' \"$4\" > " + dir.file("cli-ran") + "\necho cli reply\n");
  ::chmod(cli.c_str(), 0755);
  config::set_setting_override("ORVIX_LLAMA_BIN", cli);

  chat_replies({{{"status", 500}, {"raw", "boom"}}, {{"content", "served"}}});
  {
    testing::CaptureStderr err;
    EXPECT_EQ(testing::error_text([&] { llm_gguf::generate(dir.path(), "sys", "hello", 100); }), "llama-server HTTP 500: boom");
    const std::string text = err.text();
    // Finds the first log line and searches again from one character further on: the failure must
    // be logged exactly once.
    const auto first = text.find("llama-server chat failed: llama-server HTTP 500: boom");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("llama-server chat failed", first + 1), std::string::npos) << text;
  }
  // A server that answers with an error is not replaced by the tool: the error goes to the caller.
  EXPECT_FALSE(std::filesystem::exists(dir.file("cli-ran")));
  EXPECT_EQ(llm_gguf::generate(dir.path(), "sys", "hello", 100), "served");
  const json body = requests("/v1/chat/completions").back()["body"];
  EXPECT_EQ(body["max_tokens"], 100);
  // The user's content is a list of parts even when there are no pictures.
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "hello");
  EXPECT_TRUE(llm_gguf::llm_available(dir.path()));

  // Without llama-server the command-line tool answers.
  config::unset_setting_override("ORVIX_LLAMA_SERVER_BIN");
  EXPECT_EQ(llm_gguf::generate(dir.path(), "sys", "hello", 100), "cli reply");
  // The tool gets one text: system prompt, message and "Assistant:", parted by blank lines.
  EXPECT_EQ(testing::read_text(dir.file("cli-ran")), "sys\n\nhello\n\nAssistant:");

  // With neither a model nor a tool: the status row's detail.
  config::unset_setting_override("ORVIX_LLAMA_BIN");
  std::filesystem::remove_all(dir.file("models"));
  install_stand_in(json::object());
  EXPECT_EQ(testing::error_text([&] { llm_gguf::generate(dir.path(), "sys", "hello", 100); }),
            "gguf: heuristic llm.chat/correct/translate (no GGUF)");
  EXPECT_FALSE(llm_gguf::llm_available(dir.path()));
}

// ---- The real chat role ----------------------------------------------------------------

class RealChat : public testing::ModelServerTest {
 protected:
  void SetUp() override {
    ModelServerTest::SetUp();
    real = testing::real_llama();
    // GTEST_SKIP returns from SetUp, so the lines below may use real, and the test body is not
    // run.
    if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
    config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", real->exe);
    testing::use_one_server_thread();
    place(kChatModel, 0, real->model);
  }
  std::optional<testing::RealLlama> real;
};

TEST_F(RealChat, RepeatableRepliesAndStreamedDeltasWithTheServersCounts) {
  const std::string first = ls::complete(dir.path(), "You answer briefly.", "Name a colour.", {}, 16, 0.0F);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(ls::complete(dir.path(), "You answer briefly.", "Name a colour.", {}, 16, 0.0F), first);
  // Both calls sent the same prompt, so half of the total is one call's count.
  const std::uint64_t prompt_tokens = tokens_in() / 2;
  // Two calls at the limit of 16 tokens each.
  EXPECT_EQ(tokens_out(), 32u);  // the tiny model always runs to max_tokens

  const std::uint64_t in = tokens_in(), out = tokens_out();
  testing::EventRecorder events("llmDelta");
  ls::set_stream_id("real-1");
  ls::STREAM_REPLIES = true;
  const std::string answer = ls::complete(dir.path(), "You answer briefly.", "Name a colour.", {}, 16, 0.0F);
  std::string joined;
  for (const auto& d : deltas(events, "real-1")) joined += d;
  EXPECT_GT(events.payloads().size(), 1u);
  // The deltas are raw, so the joined text must pass through strip_think() before it can equal the
  // answer.
  EXPECT_EQ(std::string(ls::strip_think(joined)), answer);
  EXPECT_EQ(answer, first);
  // The final usage chunk's counts, not the estimates.
  EXPECT_EQ(tokens_in() - in, prompt_tokens);
  EXPECT_EQ(tokens_out() - out, 16u);
  // Gives the comparison above its meaning: if the estimate equalled the server's count, that
  // check could not tell which of the two was recorded.
  EXPECT_NE(prompt_tokens, usage::estimate_tokens(ls::completion_body("You answer briefly.", "Name a colour.", {}, 16,
                                                                      0.0F)["messages"]
                                                      .dump()));
}

}  // namespace llama_chat_test
}  // namespace orvix
