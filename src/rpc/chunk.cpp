// Front-end handling of live dictation chunks.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "rpc.hpp"
#include "tasks.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::rpc {

using json = nlohmann::json;

namespace {

// Maps one character to its six bits, or -1 when it belongs to neither alphabet. The standard and
// the URL-safe alphabet are both accepted, even mixed in one text.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

// Drops ASCII whitespace and every "=", wherever it stands, so the decoder works out the tail from
// the number of characters left.
std::string strip_base64_padding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
    out += c;
  }
  return out;
}

// Collects four characters of six bits into 24 bits and emits three bytes: "TWFu" gives 0x4D616E,
// the bytes of "Man". A character outside the alphabets fails the whole text.
std::vector<std::uint8_t> decode_base64(std::string_view text) {
  const std::string stripped = strip_base64_padding(text);
  std::vector<std::uint8_t> out;
  out.reserve(stripped.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : stripped) {
    int v = base64_value(c);
    if (v < 0) throw Error("invalid base64");
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Shifting a short group up to 24 bits lets the tail use the same byte positions. "TWE=" leaves
  // three characters, 18 bits; shifted by 6 they give 0x4D and 0x61, and the two lowest bits are
  // dropped.
  if (count == 3) {
    group <<= 6;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
  } else if (count == 2) {
    group <<= 12;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
  } else if (count == 1) {
    // Six bits followed by two zero bits.
    out.push_back(static_cast<std::uint8_t>(group << 2));
  }
  return out;
}

std::string join_chunk_text(const std::vector<providers::AsrSegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    // The profanity test gets the untrimmed text with the segment's length in milliseconds; the
    // credit test below gets the trimmed text.
    if (tasks::is_short_profanity(segment.text, segment.end_ms - segment.start_ms)) continue;
    auto text = util::trim(segment.text);
    if (text.empty() || tasks::is_subtitle_credit(text)) continue;
    util::append_spaced(out, text);
  }
  return out;
}

json transcribe_chunk(const std::string& data_dir, std::string_view base64) {
  auto bytes = decode_base64(base64);
  static constexpr std::uint8_t riff[] = {'R', 'I', 'F', 'F'};
  // 44 bytes is the length of a plain PCM WAV header. The size is tested first so that the
  // comparison cannot read past the end of a shorter buffer.
  if (bytes.size() < 44 || !std::equal(std::begin(riff), std::end(riff), bytes.begin())) {
    throw Error("expected a WAV chunk");
  }
  const std::string cache = util::join_path(data_dir, "cache");
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) throw os_error("create " + cache, ec.value());

  // A fresh UUID keeps chunks handled at the same time from sharing a file. The guard is declared
  // outside the write block so that it lives until transcription is over.
  util::RemovedAtExit file(util::join_path(cache, util::uuid_v4() + ".wav"));
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    if (!out) throw os_error("write " + file.path(), errno);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a write that fails late, as on a full disk, shows in
    // the check that follows, before the file is transcribed.
    out.close();
    if (!out) throw os_error("write " + file.path(), errno);
  }
  auto transcript = providers::asr_router::transcribe(data_dir, file.path(), true);
  // No transcript is not an error: the reply then carries an empty text.
  return json{{"text", transcript ? join_chunk_text(transcript->segments) : std::string()}};
}

json handle_transcribe_chunk(Call& call) {
  return transcribe_chunk(call.data_dir, call.required_text("wavBase64"));
}

}  // namespace orvix::rpc
