// Two-channel call recordings: the local voice on channel 0, everybody else
// on channel 1, each transcribed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/records.hpp"
#include "tasks/services.hpp"

namespace orvix::tasks {

inline constexpr std::string_view kLocalSpeakerId = "spk-me";
inline constexpr std::string_view kLocalSpeakerLabel = "Me";

// A stereo first audio stream, and either the sidecar "{stem}.orvix.json"
// with "channels" ["me", "others"], or (without a usable sidecar) a name
// "Record_*.wav". Off with ORVIX_DUAL_TRACK. Never fails.
bool detect_dual_track(const std::string& path, std::string_view probe_json);

// One channel of `source` as 16 kHz mono WAV at `output`.
void extract_channel_wav(const std::string& source, const std::string& output, unsigned channel);

// "<data dir>/cache/<asset id>.me.16k.wav" and ".others.16k.wav".
std::string me_track_path(std::string_view data_dir, std::string_view asset_id);
std::string others_track_path(std::string_view data_dir, std::string_view asset_id);

// "Other 3" for "spk-3"; ids without the "spk-" prefix are used whole.
std::string other_speaker_label(std::string_view speaker_id);

// A local row that repeats remote speech it overlaps by at least half its
// length (similarity at least 0.6 to one remote row, or to all of them joined).
bool is_echo(const SegmentWrite& local, const std::vector<SegmentWrite>& remote);

// Both channels transcribed, echoes of the remote voice dropped from the
// local one, the rows merged in time order; none when neither channel has a
// transcript. The remote channel's file stays for diarization.
std::optional<TranscriptResult> transcribe_dual(const std::string& data_dir, const std::string& path,
                                                std::string_view asset_id, std::optional<std::int64_t> duration_ms,
                                                const Services& services = engine_services());

}  // namespace orvix::tasks
