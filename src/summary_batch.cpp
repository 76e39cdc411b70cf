// Many short texts transformed by the language model in JSON-array batches,
// each result kept tied to its input.
#include <algorithm>
#include <charconv>

#include "error.hpp"
#include "llm_gguf.hpp"
#include "log.hpp"
#include "summary.hpp"
#include "util.hpp"

namespace orvix::summary {
namespace {

// Starts with a blank because it is appended directly to the caller's instruction.
constexpr std::string_view kArraySentence =
    " The user sends a JSON array of strings. Reply with only a JSON array of the results, same length and order, "
    "one string per input string.";

std::optional<std::string> non_blank(std::string_view text) {
  auto trimmed = util::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The reply's array from its first "[" to its last "]", when it parses and
// has exactly `count` elements.
std::optional<BatchResults> read_array(std::string_view reply, std::size_t count) {
  // Searching from both ends skips prose or code fences around the array: for `Here: ["a","b"]
  // done` only `["a","b"]` is parsed.
  const auto open = reply.find('[');
  const auto close = reply.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto parsed = nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr, false);
  // A wrong length rejects the whole array, since nothing tells which element was lost or added
  // and later results could land on the wrong texts.
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != count) return std::nullopt;
  BatchResults results;
  results.reserve(count);
  for (const auto& element : parsed) {
    // A blank string or an element that is not a string becomes none but keeps its place, so its
    // neighbours stay aligned.
    results.push_back(element.is_string() ? non_blank(element.get_ref<const std::string&>()) : std::nullopt);
  }
  return results;
}

// "+12" or "12" as a number; none for anything else.
std::optional<std::size_t> line_number(std::string_view text) {
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too long for size_t end here as none instead of wrapping to a small, valid-looking
  // number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first ".", ":" or full-width colon of a line: its offset and length.
std::optional<std::pair<std::size_t, std::size_t>> first_separator(std::string_view line) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (std::string_view mark : {std::string_view("."), std::string_view(":"), std::string_view("：")}) {
    const auto at = line.find(mark);
    // The earliest mark wins, whatever its kind: "3: 2.5 km" splits at the colon, giving number 3
    // and the text "2.5 km". The length is kept because the full-width colon takes three bytes in
    // UTF-8.
    if (at != std::string_view::npos && (!found || at < found->first)) found = {{at, mark.size()}};
  }
  return found;
}

BatchResults read_numbered_lines(std::string_view reply, std::size_t count) {
  // Starts with none for every text, so numbers the reply leaves out stay none.
  BatchResults results(count);
  std::size_t start = 0;
  while (start <= reply.size()) {
    auto end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    while (!line.empty() && (line.front() == ' ' || line.front() == '*' || line.front() == '-')) line.remove_prefix(1);
    auto separator = first_separator(line);
    if (!separator) continue;
    auto number = line_number(util::trim(line.substr(0, separator->first)));
    auto text = non_blank(line.substr(separator->first + separator->second));
    // Numbers are 1-based and must lie within the batch. A numbered line with blank text is
    // skipped, so it does not erase an earlier result.
    if (!number || *number < 1 || *number > count || !text) continue;
    results[*number - 1] = std::move(text);
  }
  return results;
}

}  // namespace

// Both readers return exactly `count` entries, which the batch loop relies on to keep results in
// step with the texts.
BatchResults read_batch_reply(std::string_view reply, std::size_t count) {
  if (auto results = read_array(reply, count)) return std::move(*results);
  return read_numbered_lines(reply, count);
}

std::optional<BatchResults> llm_json_batch(const std::string& data_dir, std::string_view instruction,
                                           const std::vector<std::string>& texts, std::size_t batch_size,
                                           std::uint32_t max_tokens) {
  if (!llm_gguf::llm_available(data_dir)) return std::nullopt;
  // An instruction that already mentions a "JSON array" is taken to describe the format itself and
  // is sent unchanged.
  const std::string system = instruction.find("JSON array") != std::string_view::npos
                                 ? std::string(instruction)
                                 : std::string(instruction) + std::string(kArraySentence);
  // A size of 0 would never advance the loop below. Five texts in batches of two are sent as 2, 2
  // and 1.
  batch_size = std::max<std::size_t>(batch_size, 1);
  BatchResults output;
  output.reserve(texts.size());
  for (std::size_t first = 0; first < texts.size(); first += batch_size) {
    const std::size_t count = std::min(batch_size, texts.size() - first);
    nlohmann::json batch = nlohmann::json::array();
    for (std::size_t i = first; i < first + count; ++i) batch.push_back(std::string(util::trim(texts[i])));
    std::string reply;
    try {
      // Invalid UTF-8 in a text is written as the replacement character; the default handling
      // would throw and fail the batch.
      reply = llm_gguf::generate(data_dir, system, batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                 max_tokens);
    } catch (const std::exception&) {
      log::warn(kLogTarget, "batch of {} text(s) not transformed: {}", count, current_error().chained());
      // One failed call discards earlier batches too, so a caller gets either an entry for every
      // text or none at all.
      return std::nullopt;
    }
    auto results = read_batch_reply(util::trim(reply), count);
    std::move(results.begin(), results.end(), std::back_inserter(output));
  }
  return output;
}

}  // namespace orvix::summary
