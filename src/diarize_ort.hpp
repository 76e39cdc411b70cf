// In-process speaker diarization over a segmentation model and a
// speaker-embedding model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvix::diarize_ort {

// One speaker's label ("spk-N") and its unit-length voice embedding.
using SpeakerVoice = std::pair<std::string, std::vector<float>>;

// Who speaks each transcript segment; the lists are parallel to the segments.
struct Diarization {
  std::vector<std::string> labels;          // "spk-N" per segment
  std::vector<std::string> speaker_labels;  // "Speaker N" per segment
  std::string engine;
  std::vector<SpeakerVoice> speakers;       // one per speaker
};

// Diarizes the 16 kHz WAV file `wav` over the segments (start and end in
// milliseconds); none when no speaker is found; throws on failure.
//
// Not part of this build yet: always fails with "in-process diarization is
// not available yet", so the driver goes on to the sidecar script.
std::optional<Diarization> diarize_file(const std::string& segmentation_model, const std::string& embedding_model,
                                        const std::string& wav,
                                        const std::vector<std::pair<std::int64_t, std::int64_t>>& segments);

}  // namespace orvix::diarize_ort
