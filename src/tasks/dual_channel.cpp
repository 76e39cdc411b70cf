/*
 * Turns a two-channel call recording into one transcript in which the local voice and the remote
 * voices are labelled apart. Detection looks at the given probe, then at a sidecar file, then at
 * the file name. Transcription writes each channel to its own WAV in the cache folder and has the
 * two recognised one after the other. Only then are they compared, because a local row can be
 * judged an echo only against the finished remote rows. The surviving local rows and the remote
 * rows end up in one sorted list.
 */
#include "tasks/dual_channel.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <nlohmann/json.hpp>

#include "dual_track.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "punct.hpp"
#include "tasks/utterances.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::tasks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kDualChannelLogTarget = "orvix_engine::tasks";
// Compared with >=, so exactly 0.6 already counts as an echo; a lower value would drop more of the
// local speaker's rows.
constexpr double kEchoSimilarity = 0.6;

// The "channels" of the first audio stream in a probe; none when the probe
// has no audio stream or the count is not an unsigned number.
std::optional<std::uint64_t> audio_channels(std::string_view probe_json) {
  // The third argument turns parser exceptions off: malformed JSON comes back as a discarded value
  // and ends in none.
  auto probe = json::parse(probe_json, nullptr, false);
  if (probe.is_discarded() || !probe.is_object()) return std::nullopt;
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return std::nullopt;
  for (const auto& stream : *streams) {
    // The default is a JSON null, which differs from "audio", so a stream without a codec type is
    // skipped.
    if (!stream.is_object() || stream.value("codec_type", json()) != "audio") continue;
    auto channels = stream.find("channels");
    // The first audio stream decides alone; an unusable count ends the search rather than moving
    // on to a later stream.
    if (channels == stream.end() || !channels->is_number_unsigned()) return std::nullopt;
    return channels->get<std::uint64_t>();
  }
  return std::nullopt;
}

// The channel count of a file's first audio stream; none when it cannot be probed.
std::optional<std::uint64_t> first_audio_channels(const std::string& path) {
  try {
    return audio_channels(media::probe(path).json);
  } catch (const Error&) {
    // With none, extract_channel_wav skips its channel check and leaves the verdict to ffmpeg.
    return std::nullopt;
  }
}

// The sidecar's answer, or none when it cannot be read, is not JSON or has
// no "channels" array.
std::optional<bool> sidecar_says_dual(const fs::path& recording) {
  // Only the last extension is cut: "a.b.wav" looks for "a.b.orvix.json" in the same folder.
  auto sidecar = recording.parent_path() / (recording.stem().string() + ".orvix.json");
  auto text = util::read_file(sidecar.string());
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto channels = doc.find("channels");
  if (channels == doc.end() || !channels->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : *channels) {
    // Entries that are not strings are dropped before the comparison, but order counts: ["others",
    // "me"] gives false, which is an answer and not none.
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  }
  return names == std::vector<std::string>{"me", "others"};
}

// The prefix is case-sensitive and the extension is not: "Record_1.WAV" matches, "record_1.wav"
// does not.
bool named_like_a_call_recording(const fs::path& recording) {
  auto name = util::lossy_utf8(recording.filename().string());
  auto lower = util::to_lower_ascii(name);
  return name.starts_with("Record_") && lower.ends_with(".wav");
}

// The view points into the row, so it must not outlive the row or a change to its text. A row
// without text reads as empty.
std::string_view text_of(const SegmentWrite& row) { return row.text ? std::string_view(*row.text) : std::string_view(); }

std::vector<SegmentWrite> utterances_of(const std::optional<providers::AsrTranscript>& transcript,
                                        std::optional<std::int64_t> duration_ms) {
  if (!transcript) return {};
  return build_utterances(*transcript, duration_ms);
}

// The error code overload keeps a failed delete from throwing, so cleanup does not replace an
// error that is about to be rethrown.
void remove_quietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

bool detect_dual_track(const std::string& path, std::string_view probe_json) {
  if (env_paths::setting_is_off("ORVIX_DUAL_TRACK")) return false;
  // An empty count also differs from 2, so a probe without a usable audio stream is refused here
  // too.
  if (audio_channels(probe_json) != 2u) return false;
  const fs::path recording(path);
  // A readable sidecar has the last word, even when it says no; the name is consulted only when
  // the sidecar gives none.
  if (auto declared = sidecar_says_dual(recording)) return *declared;
  return named_like_a_call_recording(recording);
}

void extract_channel_wav(const std::string& source, const std::string& output, unsigned channel) {
  // ffmpeg's pan filter fills a channel the source lacks with silence and
  // still succeeds, so a missing channel is refused here.
  if (auto channels = first_audio_channels(source); channels && channel >= *channels) {
    throw Error("ffmpeg channel " + std::to_string(channel) + " extract failed for " + source);
  }
  const auto parent = fs::path(output).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw Error("create folder " + parent.string() + ": " + ec.message());
  }
  const auto ffmpeg = media::ffmpeg_bin();
  process::Output run;
  try {
    // The pan filter builds a mono output from one input channel, "pan=mono|c0=c1" for channel 1.
    // "-y" replaces a track left by an earlier run, which ffmpeg would otherwise not overwrite
    // unasked.
    run = media::run_ffmpeg(ffmpeg,
                            {"-y", "-loglevel", "error", "-i", media::file_arg(source), "-vn", "-af",
                             "pan=mono|c0=c" + std::to_string(channel), "-ar", "16000", "-f", "wav",
                             media::file_arg(output)},
                            media::decode_deadline(std::nullopt));
  } catch (...) {
    rethrow_with_context("spawn ffmpeg: " + ffmpeg);
  }
  if (!run.success()) {
    throw Error("ffmpeg channel " + std::to_string(channel) + " extract failed for " + source);
  }
}

std::string me_track_path(std::string_view data_dir, std::string_view asset_id) {
  // The id becomes part of a file name, so it is checked before the path is built.
  env_paths::check_asset_id(asset_id);
  return util::join_path(util::join_path(data_dir, "cache"), std::string(asset_id) + ".me.16k.wav");
}

std::string others_track_path(std::string_view data_dir, std::string_view asset_id) {
  env_paths::check_asset_id(asset_id);
  return util::join_path(util::join_path(data_dir, "cache"), std::string(asset_id) + ".others.16k.wav");
}

std::string other_speaker_label(std::string_view speaker_id) {
  if (speaker_id.size() > 3 && speaker_id.starts_with("spk-")) speaker_id.remove_prefix(4);
  return "Other " + std::string(speaker_id);
}

bool is_echo(const SegmentWrite& local, const std::vector<SegmentWrite>& remote) {
  std::vector<const SegmentWrite*> overlapping;
  std::int64_t overlap = 0;
  for (const auto& row : remote) {
    auto from = std::max(local.start_ms, row.start_ms);
    auto to = std::min(local.end_ms, row.end_ms);
    // Rows that merely touch do not overlap: local 0-1000 and remote 1000-2000 give from = to =
    // 1000.
    if (from < to) {
      overlapping.push_back(&row);
      overlap += to - from;
    }
  }
  if (overlapping.empty()) return false;
  // Overlaps with several remote rows add up. A local row of 2000 ms with 1100 ms of overlap goes
  // on to the text check (2200 >= 2000); with 900 ms it is kept as real speech (1800 < 2000).
  if (2 * overlap < std::max<std::int64_t>(local.end_ms - local.start_ms, 1)) return false;
  std::string joined;
  for (const auto* row : overlapping) {
    if (dual_track::text_similarity(text_of(local), text_of(*row)) >= kEchoSimilarity) return true;
    joined += text_of(*row);
  }
  // One local row may span several remote ones, none similar enough alone, so their texts are also
  // tried together, in row order and without a separator.
  return dual_track::text_similarity(text_of(local), joined) >= kEchoSimilarity;
}

std::optional<TranscriptResult> transcribe_dual(const std::string& data_dir, const std::string& path,
                                                std::string_view asset_id, std::optional<std::int64_t> duration_ms,
                                                const Services& services) {
  const auto me_path = me_track_path(data_dir, asset_id);
  const auto others_path = others_track_path(data_dir, asset_id);
  // Both channels are extracted before any recognition, so a source without channel 1 is refused
  // before that work starts.
  extract_channel_wav(path, me_path, 0);
  extract_channel_wav(path, others_path, 1);

  std::optional<providers::AsrTranscript> mine;
  try {
    mine = services.transcribe(data_dir, me_path);
  } catch (...) {
    remove_quietly(me_path);
    throw;
  }
  remove_quietly(me_path);
  auto theirs = services.transcribe(data_dir, others_path);
  if (!mine && !theirs) return std::nullopt;

  TranscriptResult result;
  // At least one transcript exists after the check above, so `theirs` is set whenever `mine` is
  // not.
  result.engine = mine ? mine->engine : theirs->engine;
  auto local = utterances_of(mine, duration_ms);
  auto remote = utterances_of(theirs, duration_ms);
  auto local_label = punct::punctuate(data_dir, local);
  auto remote_label = punct::punctuate(data_dir, remote);
  result.punctuation = local_label ? local_label : remote_label;

  const auto local_count = local.size();
  std::vector<SegmentWrite> merged;
  // This loop must run before the one below, which moves the remote rows away while is_echo still
  // needs their text.
  for (auto& row : local) {
    if (is_echo(row, remote)) continue;
    row.speaker_id = std::string(kLocalSpeakerId);
    row.speaker_label = std::string(kLocalSpeakerLabel);
    merged.push_back(std::move(row));
  }
  const auto kept = merged.size();
  const auto echoes = local_count - kept;
  for (auto& row : remote) {
    row.speaker_id = "spk-1";
    row.speaker_label = other_speaker_label("1");
    merged.push_back(std::move(row));
  }
  // The sort is stable and local rows were added first, so with equal start and end the local row
  // stays ahead of the remote one.
  std::stable_sort(merged.begin(), merged.end(), [](const SegmentWrite& a, const SegmentWrite& b) {
    return std::tie(a.start_ms, a.end_ms) < std::tie(b.start_ms, b.end_ms);
  });
  // Counted after the merge, so dropped echoes do not add to the total.
  for (const auto& row : merged) result.chars += util::char_count(text_of(row));

  // The remote rows were moved from one by one, but the vector keeps its length, so its size is
  // still the right count.
  log::info(kDualChannelLogTarget, "dual-track transcript for {} me={} echo={} others={}", asset_id, local_count, echoes,
            remote.size());
  result.note = " · dual-track (me " + std::to_string(kept) + ", echo dropped " + std::to_string(echoes) + ")";
  result.segments = std::move(merged);
  return result;
}

}  // namespace orvix::tasks
