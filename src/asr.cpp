/*
 * Turns one media file into a JSON transcript. The RPC handler passes the data directory and a
 * source path to the transcription, which first proves the source can be opened, extracts its
 * sound to a temporary WAV, sends that to the speech router and shapes the answer. The temporary
 * file lives until the function is left, so it outlasts the router's reading of it.
 */
#include "asr.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "error.hpp"
#include "media/media.hpp"
#include "providers/asr_router.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"

namespace orvix::asr {

namespace {

using json = nlohmann::json;

json reply(const providers::AsrResult& transcript, std::uint64_t compute_ms) {
  json segments = json::array();
  if (!transcript) return {{"computeMs", compute_ms}, {"engine", nullptr}, {"segments", segments}, {"text", ""}};
  for (const auto& segment : transcript->segments) {
    segments.push_back({{"endMs", segment.end_ms}, {"startMs", segment.start_ms}, {"text", segment.text}});
  }
  return {{"computeMs", compute_ms}, {"engine", transcript->engine}, {"segments", segments}, {"text", transcript->text}};
}

}  // namespace

json transcribe_file(const std::string& data_dir, const std::string& media_path) {
  // A file that is missing or unreadable is told as such, not as a failed
  // extraction ("open PATH: No such file or directory").
  (void)util::open_regular_file(media_path, "open " + media_path);
  const std::string cache = util::join_path(data_dir, "cache");
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) throw os_error("create " + cache, ec.value());
  // Owned before the extraction starts, so a partly written WAV goes away when the extraction
  // throws; the UUID keeps simultaneous calls off each other's file.
  util::RemovedAtExit wav(util::join_path(cache, "asr-file-" + util::uuid_v4() + ".wav"));
  media::extract_audio_wav(media_path, wav.path());
  // Timed from here so that "computeMs" leaves out the extraction.
  const auto started = std::chrono::steady_clock::now();
  auto transcript = providers::asr_router::transcribe(data_dir, wav.path(), false);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return reply(transcript, static_cast<std::uint64_t>(elapsed.count()));
}

json handle_transcribe_file(rpc::Call& call) { return transcribe_file(call.data_dir, call.source_file("path")); }

}  // namespace orvix::asr
