// The short model call of cited answers and the reading of its replies.
#include <algorithm>
#include <charconv>

#include "cited.hpp"
#include "config.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "providers/llama_server.hpp"

namespace orvix::cited {
namespace {

// Blank input gives an empty view. The result points into s, so it must not outlive the text it
// was cut from.
std::string_view trim_ascii(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Folds ASCII letters on both sides; other bytes must match exactly. Only the prefix is compared,
// so "Yes, two of them" passes for YES.
bool starts_with_key(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto a = text[i], b = key[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// read_selection looks up the labels TOPIC and EXCERPTS, so a change to them here must be made
// there too.
constexpr std::string_view kSelectionSystem =
    "You check whether recordings answer a question. You get the question and numbered excerpts "
    "(speech-recognition output). Name the specific thing the question asks about (one to four words copied from "
    "the question), then list the numbers of the excerpts that say something about it which answers the question, "
    "or NONE if no excerpt does. An excerpt that only shares a general word with the question does not count. "
    "Reply in exactly two lines, like this:\nTOPIC: office printer\nEXCERPTS: 3, 6";

}  // namespace

// A taped reply is returned before a model is tried. Otherwise the server answers when both it and
// a model path are found, and llm_gguf::generate when not. Errors reach the caller, so callers
// that can go on without a reply must catch them.
std::string ask_short(const std::string& data_dir, const std::string& system, const std::string& user,
                      std::uint32_t max_tokens) {
  if (auto replayed = llm_gguf::replay_from_tape(system, user, max_tokens)) return *replayed;
  namespace llama = providers::llama_server;
  std::optional<std::string> reply;
  try {
    if (llama::find_llama_server(data_dir) && llama::llm_gguf_path(data_dir)) {
      reply = llama::complete(data_dir, system, user, {}, max_tokens, 0.0F);
    } else {
      reply = llm_gguf::generate(data_dir, system, user, max_tokens);
    }
  } catch (...) {
    // A failed call is taped with no reply before the error travels on.
    llm_gguf::record_on_tape(system, user, max_tokens, std::nullopt);
    throw;
  }
  llm_gguf::record_on_tape(system, user, max_tokens, reply);
  return *reply;
}

// Leading quotes and asterisks are dropped first, so "**Yes**, two" reads as YES.
bool reply_reads_as(std::string_view reply, std::string_view word) {
  auto text = trim_ascii(reply);
  while (!text.empty() && (text.front() == '"' || text.front() == '*' || text.front() == ' ')) text.remove_prefix(1);
  return starts_with_key(text, word);
}

// The first line that starts with the key wins, even if its value is empty; no such line gives an
// empty string. Bullets and bold marks are skipped on both sides of the key: "- **Topic:** office
// printer" with key TOPIC gives "office printer".
std::string reply_field(std::string_view reply, std::string_view key) {
  std::size_t from = 0;
  // After a trailing newline, from equals the size; substr accepts that position and yields an
  // empty line.
  while (from <= reply.size()) {
    auto nl = reply.find('\n', from);
    auto line = trim_ascii(reply.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    while (!line.empty() && (line.front() == ' ' || line.front() == '*' || line.front() == '-')) line.remove_prefix(1);
    if (starts_with_key(line, key)) {
      auto rest = line.substr(key.size());
      while (true) {
        if (!rest.empty() && (rest.front() == ':' || rest.front() == '*' || rest.front() == ' ')) {
          rest.remove_prefix(1);
        } else if (rest.starts_with("：")) {
          // The full-width colon takes several bytes in UTF-8 and must go as a whole.
          rest.remove_prefix(std::string_view("：").size());
        } else {
          break;
        }
      }
      return std::string(trim_ascii(rest));
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return {};
}

// Keeps the order of the text and drops repeats and numbers not in valid: "3, 6, 3, 12" with 1 to
// 8 valid gives 3 and 6.
std::vector<std::int64_t> parse_excerpt_numbers(std::string_view text, const std::vector<std::int64_t>& valid) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    auto j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, n);
    i = j;
    // A run of digits too long for 64 bits is skipped whole; i has already moved past it.
    if (ec != std::errc() || end != text.data() + j) continue;
    if (std::find(valid.begin(), valid.end(), n) != valid.end() && std::find(out.begin(), out.end(), n) == out.end()) {
      out.push_back(n);
    }
  }
  return out;
}

// An empty result means there is no selection, either because the setting is "0" or because the
// call failed; callers cannot tell which.
std::optional<std::string> ask_excerpt_selection(const std::string& data_dir, std::string_view question,
                                                 std::string_view excerpts_text) {
  if (auto setting = config::setting_or_env("ORVIX_ASK_SELECT"); setting && trim_ascii(*setting) == "0") {
    return std::nullopt;
  }
  auto user = "Question: " + std::string(question) + "\n\nExcerpts:\n" + std::string(excerpts_text);
  try {
    return ask_short(data_dir, std::string(kSelectionSystem), user, 48);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvix::cited
