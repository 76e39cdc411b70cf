// The reading side of a streamed chat reply: chunked framing undone as bytes
// arrive, characters split between reads joined, and the content pieces and
// usage counts of the complete "data:" lines.
#include <nlohmann/json.hpp>

#include "providers/llama_server_internal.hpp"
#include "usage.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::providers::llama_server::detail {
namespace {

// Length of the bytes that cannot change any more: all of them, unless they
// end in the first bytes of a multi-byte character whose rest has not come.
std::size_t settled_length(std::string_view bytes) { return bytes.size() - util::incomplete_utf8_tail(bytes); }

}  // namespace

std::vector<std::string> StreamDecoder::feed(std::string_view bytes) {
  std::string decoded;
  if (!chunked_) {
    decoded.assign(bytes);
  } else if (!last_chunk_) {
    raw_.append(bytes);
    dechunk(decoded);
  }
  pending_utf8_ += decoded;
  const std::size_t settled = settled_length(pending_utf8_);
  // Bytes that can never form a character are replaced rather than kept
  // back, so one bad byte does not hold up the rest of the reply.
  text_ += util::lossy_utf8(std::string_view(pending_utf8_).substr(0, settled));
  pending_utf8_.erase(0, settled);
  std::vector<std::string> pieces;
  take_lines(pieces);
  return pieces;
}

void StreamDecoder::dechunk(std::string& out) {
  std::size_t pos = 0;
  while (!last_chunk_) {
    const std::size_t left = raw_.size() - pos;
    if (!chunk_left_) {
      if (left < 2) break;
      const auto line_end = raw_.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      std::string line = util::lossy_utf8(std::string_view(raw_).substr(pos, line_end - pos));
      pos = line_end + 2;
      if (auto semicolon = line.find(';'); semicolon != std::string::npos) line.resize(semicolon);
      auto size = parse_hex_size(util::trim(line));
      if (!size) continue;  // not a size line: still expecting one
      if (*size == 0) {
        last_chunk_ = true;
      } else {
        chunk_left_ = *size;
      }
    } else if (*chunk_left_ == 0) {
      if (left < 2) break;
      pos += 2;  // the line end after the chunk's data
      chunk_left_.reset();
    } else {
      if (left == 0) break;
      const std::size_t take = std::min(*chunk_left_, left);
      out.append(raw_, pos, take);
      pos += take;
      *chunk_left_ -= take;
    }
  }
  raw_.erase(0, pos);
}

void StreamDecoder::take_lines(std::vector<std::string>& pieces) {
  std::size_t start = 0;
  for (auto end = text_.find('\n'); end != std::string::npos; end = text_.find('\n', start)) {
    handle_line(util::trim(std::string_view(text_).substr(start, end - start)), pieces);
    start = end + 1;
  }
  text_.erase(0, start);
}

void StreamDecoder::handle_line(std::string_view line, std::vector<std::string>& pieces) {
  if (line.size() <= 4 || !line.starts_with("data:")) return;
  const std::string_view payload = util::trim(line.substr(5));
  if (payload == "[DONE]") return;
  const nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
  if (event.is_discarded()) return;
  if (auto counts = usage::reply_token_counts(event)) usage_ = StreamUsage{counts->first, counts->second};
  const nlohmann::json::json_pointer content_at("/choices/0/delta/content");
  if (!event.is_object() || !event.contains(content_at)) return;
  const nlohmann::json& content = event.at(content_at);
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) pieces.push_back(content.get<std::string>());
}

}  // namespace orvix::providers::llama_server::detail
