// Live dictation chunks: one inline WAV chunk transcribed through a file of
// its own.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "asr.hpp"
#include "error.hpp"
#include "providers/asr_router.hpp"
#include "tasks/utterances.hpp"
#include "util.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"

namespace orvix::asr {

using json = nlohmann::json;

// The filters run on each segment before joining, so a dropped line leaves no stray space behind;
// when every line is dropped the result is empty.
std::string join_chunk_text(const std::vector<providers::AsrSegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    if (tasks::is_short_profanity(segment.text, segment.end_ms - segment.start_ms)) continue;
    auto text = util::trim(segment.text);
    if (text.empty() || tasks::is_subtitle_credit(text)) continue;
    util::append_spaced(out, text);
  }
  return out;
}

json transcribe_chunk(const std::string& data_dir, std::string_view base64) {
  auto bytes = util::decode_base64(base64);
  static constexpr std::uint8_t riff[] = {'R', 'I', 'F', 'F'};
  // 44 bytes is the size of a plain PCM WAV header, so 43 bytes are refused even when they start
  // with RIFF. The size is tested first because the comparison reads four bytes.
  if (bytes.size() < 44 || !std::equal(std::begin(riff), std::end(riff), bytes.begin())) {
    throw Error("expected a WAV chunk");
  }
  const std::string cache = util::join_path(data_dir, "cache");
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) throw os_error("create " + cache, ec.value());

  // A fresh UUID per chunk keeps overlapping calls apart, and the guard stands before the write so
  // that a failed one leaves no file.
  util::RemovedAtExit file(util::join_path(cache, util::uuid_v4() + ".wav"));
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    if (!out) throw os_error("write " + file.path(), errno);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only now; hence the second test before
    // the router reads the file.
    out.close();
    if (!out) throw os_error("write " + file.path(), errno);
  }
  auto transcript = providers::asr_router::transcribe(data_dir, file.path(), true);
  return json{{"text", transcript ? join_chunk_text(transcript->segments) : std::string()}};
}

json handle_transcribe_chunk(rpc::Call& call) {
  return transcribe_chunk(call.data_dir, call.required_text("wavBase64"));
}

}  // namespace orvix::asr
