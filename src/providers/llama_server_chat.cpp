// Chat completions on the chat role: the one-shot completion with pictures,
// the multi-turn chat, thinking-block removal, token usage, the streamed
// exchange that forwards every generated piece as an "llmDelta" event, and
// the yes probability of a judged reply.
#include <charconv>
#include <cmath>

#include "error.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_internal.hpp"
#include "runtime/notify.hpp"
#include "usage.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::providers::llama_server {

// A new thread starts with this off, even when the thread that created it had it on.
thread_local bool STREAM_REPLIES = false;

namespace {

using nlohmann::json;

constexpr std::size_t kChatErrorChars = 300;
constexpr std::size_t kStreamReadSize = 4096;
// completion_body clamps the caller's token limit into this range: 0 becomes 16 and 10000 becomes
// 4096. chat does not use it, as its limit is fixed.
constexpr std::uint32_t kMinTokens = 16;
constexpr std::uint32_t kMaxTokens = 4096;

// The value a 32-bit float reads as in decimal (0.2f is sent as 0.2).
double shortest_decimal(float value) {
  // Widening 0.2f directly would give 0.20000000298..., and that is what the JSON would show.
  // Printing the float in its shortest form and reading the text back as a double gives 0.2. If
  // printing fails, the plain widened value is used.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return value;
  double out = value;
  std::from_chars(text, end, out);
  return out;
}

json thinking_off() { return {{"enable_thinking", false}}; }

// Throws when the file cannot be read, so a completion with a bad picture path fails before any
// request is sent.
std::string read_image(const std::string& path) {
  int err = 0;
  auto data = util::read_file(path, err);
  if (!data) throw os_error("read " + path, err);
  return *data;
}

// "choices"[0]."message"."content" when every step is there, else "".
std::string message_content(const json& reply) {
  const json* choices = reply.is_object() && reply.contains("choices") ? &reply["choices"] : nullptr;
  // Each level is tested before it is indexed, because indexing a const json with a missing key or
  // position is undefined.
  if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return "";
  const json& choice = (*choices)[0];
  if (!choice.contains("message") || !choice["message"].is_object()) return "";
  const json& message = choice["message"];
  if (!message.contains("content") || !message["content"].is_string()) return "";
  return message["content"].get<std::string>();
}

// The non-streamed exchange of `complete` and `chat`.
std::string post_chat(const std::string& data_dir, std::uint16_t port, const json& body) {
  HttpReply reply = http_request(port, "POST", "/v1/chat/completions", body.dump(), kChatTimeout);
  if (reply.status != 200)
    throw Error("llama-server HTTP " + std::to_string(reply.status) + ": " + take_chars(reply.body, kChatErrorChars));
  json parsed;
  try {
    // JSON errors are turned into Error here, so callers see one exception type for an HTTP
    // failure and an unreadable reply.
    parsed = json::parse(reply.body);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  // Usage is noted before the content is examined, so a reply with no usable text is still
  // counted.
  usage::note_reply_usage(data_dir, parsed, body);
  return strip_think(message_content(parsed));
}

// The reply head, read a byte at a time so that no body byte goes with it.
std::string read_head(int fd) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // A zero-length read means the peer has closed; without this throw the loop would never end on
    // a cut-off head.
    if (detail::recv_some(fd, &c, 1) == 0) throw Error("llama-server closed the stream");
    head.push_back(c);
  }
  return head;
}

// Anything but a string, including a turn that is no object, reads as "", which chat_messages then
// filters out.
std::string text_member(const json& turn, const char* name) {
  if (!turn.is_object() || !turn.contains(name) || !turn[name].is_string()) return "";
  return turn[name].get<std::string>();
}

// The largest log-probability among the entries whose token means `word`.
std::optional<double> best_logprob(const json& entries, std::string_view word) {
  std::optional<double> best;
  for (const json& entry : entries) {
    if (!entry.is_object() || !entry.contains("token") || !entry["token"].is_string()) continue;
    if (!entry.contains("logprob") || !entry["logprob"].is_number()) continue;
    // Trimming and lower-casing let " Yes", "yes" and "YES" all count as one word. The likeliest
    // of them is kept; their probabilities are not added.
    if (util::to_lower_ascii(util::trim(entry["token"].get<std::string>())) != word) continue;
    const double lp = entry["logprob"].get<double>();
    if (!best || lp > *best) best = lp;
  }
  return best;
}

}  // namespace

json completion_body(const std::string& system, const std::string& prompt, const std::vector<std::string>& images,
                     std::uint32_t max_tokens, float temperature) {
  // The user turn is a list of parts: the prompt text first, then one data URL for each picture in
  // the order given.
  json parts = json::array({{{"type", "text"}, {"text", prompt}}});
  for (const auto& path : images) {
    parts.push_back({{"type", "image_url"},
                     {"image_url", {{"url", "data:image/jpeg;base64," + base64_encode(read_image(path))}}}});
  }
  return {{"messages", json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", parts}}})},
          {"max_tokens", std::clamp(max_tokens, kMinTokens, kMaxTokens)},
          {"temperature", shortest_decimal(temperature)},
          {"chat_template_kwargs", thinking_off()}};
}

std::string complete(const std::string& data_dir, const std::string& system, const std::string& prompt,
                     const std::vector<std::string>& images, std::uint32_t max_tokens, float temperature) {
  // The guard must stay a named local: it is taken before the child is started and lives until the
  // reply is complete, which keeps the admission for the whole exchange.
  auto admission = ensure_chat_server(data_dir);
  const std::uint16_t port = chat_port(data_dir);
  json body = completion_body(system, prompt, images, max_tokens, temperature);
  // Only a caller that asked for its one-shot answer to be streamed gets it
  // streamed: the model calls a streamed request makes on the side (verdicts,
  // corrections) must not show up among the client's deltas.
  if (auto id = stream_id(); id && STREAM_REPLIES) return stream_chat(data_dir, port, std::move(body), *id);
  return post_chat(data_dir, port, body);
}

std::string strip_think(std::string_view text) {
  std::string out(text);
  for (;;) {
    const auto open = out.find("<think>");
    const auto close = out.find("</think>");
    // Stops at a block that is not closed and at a closing tag that stands before the first
    // opening one; the text then stays as it is from there. "<think>a</think> b" becomes "b".
    if (open == std::string::npos || close == std::string::npos || open > close) break;
    out.erase(open, close + std::string_view("</think>").size() - open);
  }
  return std::string(util::trim(out));
}

json chat_messages(const std::string& system, const std::vector<json>& history, const std::string& message) {
  json messages = json::array({{{"role", "system"}, {"content", system}}});
  for (const json& turn : history) {
    const std::string role = text_member(turn, "role");
    std::string content = text_member(turn, "content");
    // Turns with another role, such as a system turn in the history, and blank ones are dropped,
    // so the only system text is the caller's.
    if ((role == "user" || role == "assistant") && !util::trim(content).empty())
      messages.push_back({{"role", role}, {"content", std::move(content)}});
  }
  messages.push_back({{"role", "user"}, {"content", message}});
  return messages;
}

std::string chat(const std::string& data_dir, const std::string& system, const std::vector<json>& history,
                 const std::string& message) {
  auto admission = ensure_chat_server(data_dir);
  const std::uint16_t port = chat_port(data_dir);
  json body = {{"messages", chat_messages(system, history, message)},
               {"max_tokens", 512},
               {"temperature", 0.2},
               {"chat_template_kwargs", thinking_off()}};
  // Unlike complete, this does not look at STREAM_REPLIES: a stream id on the thread is enough.
  if (auto id = stream_id()) return stream_chat(data_dir, port, std::move(body), *id);
  return post_chat(data_dir, port, body);
}

std::string stream_chat(const std::string& data_dir, std::uint16_t port, json body, const std::string& stream_id) {
  body["stream"] = true;
  // Asks the server to send token counts with the stream; the decoder's usage() is read after the
  // loop.
  body["stream_options"] = {{"include_usage", true}};
  // A fallback count for a stream without usage, taken from the JSON text of the messages, so the
  // field names and encoded pictures are part of it.
  const std::uint64_t prompt_estimate =
      usage::estimate_tokens((body.contains("messages") ? body["messages"] : json()).dump());
  const std::string payload = body.dump();

  util::UniqueFd socket = detail::connect_loopback(port);
  detail::set_read_timeout(socket.get(), kChatTimeout);
  detail::write_all(socket.get(), detail::request_text("POST", "/v1/chat/completions", payload));
  const std::string head = util::lossy_utf8(read_head(socket.get()));
  const std::uint16_t status = detail::parse_status(head);
  // The head is lower-cased first because HTTP header names are case-insensitive. The answer tells
  // the decoder whether to expect chunk framing.
  const bool chunked = util::to_lower_ascii(head).find("transfer-encoding: chunked") != std::string::npos;

  detail::StreamDecoder decoder(chunked);
  std::string answer;
  std::uint64_t pieces = 0;
  char buf[kStreamReadSize];
  // A read may end in the middle of an event or a chunk, so the decoder lives across reads and one
  // read can give no piece or several.
  while (std::size_t n = detail::recv_some(socket.get(), buf, sizeof buf)) {
    for (std::string& piece : decoder.feed(std::string_view(buf, n))) {
      // An error reply is read to its end but publishes nothing.
      if (status != 200) continue;
      // Pieces go out as the decoder yields them, while strip_think runs only on the joined
      // answer, so the returned text can be shorter than the deltas together.
      runtime::notify::publish("llmDelta", {{"delta", piece}, {"streamId", stream_id}});
      answer += piece;
      ++pieces;
    }
    // The final chunk ends the reply, so there is no need to wait for the server to close the
    // connection.
    if (decoder.last_chunk_seen()) break;
  }
  if (status != 200) throw Error("llama-server HTTP " + std::to_string(status));
  if (const auto& seen = decoder.usage()) {
    usage::record_token_usage(data_dir, seen->prompt, seen->completion);
  } else {
    // Without reported usage, each content piece is counted as one completion token.
    usage::record_token_usage(data_dir, prompt_estimate, pieces);
  }
  return strip_think(answer);
}

double yes_probability(const json& top_logprobs) {
  if (!top_logprobs.is_array()) return 0.5;
  const auto yes = best_logprob(top_logprobs, "yes");
  const auto no = best_logprob(top_logprobs, "no");
  if (!yes && !no) return 0.5;
  // A two-way softmax of the log-probabilities: yes -0.1 and no -2.3 give 1 / (1 + exp(-2.2)),
  // about 0.90. A missing word counts as -30, so a lone yes comes out near 1 and a lone no near 0.
  return 1.0 / (1.0 + std::exp(no.value_or(-30.0) - yes.value_or(-30.0)));
}

}  // namespace orvix::providers::llama_server
